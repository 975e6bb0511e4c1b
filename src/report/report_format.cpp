/*
 * Turns doubles, counters and paths into text for the reports. Numbers are found by trial: print
 * with rising precision, parse back and keep the first text that gives the same double, so simple
 * values stay short without losing bits. The two formatters build their text in local buffers and
 * cut it to the caller's size at the end, writing nothing for size 0, while a base name is a
 * pointer into the given path and lives only as long as it.
 */
#include "report/report_format.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vexang {

namespace {

constexpr size_t kNumberBuffer = 64;

// Formats x with "%.*<conv>" into buf; false when the text did not fit (it then is no candidate).
bool format_candidate(char* buf, const char* format, int precision, double x) {
    int n = std::snprintf(buf, kNumberBuffer, format, precision, x);
    return n >= 0 && static_cast<size_t>(n) < kNumberBuffer;
}

bool reads_back(const char* text, double x) { return std::strtod(text, nullptr) == x; }

}  // namespace

void format_number(double x, char* out, size_t size) {
    char best[kNumberBuffer];
    char candidate[kNumberBuffer];
    // NaN compares unequal to itself, so no candidate passes for it and this text stays.
    std::snprintf(best, sizeof best, "%.17g", x);
    for (int p = 1; p <= 17; ++p) {
        if (format_candidate(candidate, "%.*g", p, x) && reads_back(candidate, x)) {
            std::memcpy(best, candidate, sizeof best);
            break;
        }
    }
    // 100000 first yields 1e+05, which this pass replaces with 100000; 1e+300 keeps its exponent,
    // because the fixed form outgrows the buffer.
    if (std::strchr(best, 'e')) {
        for (int p = 0; p <= 17; ++p) {
            if (format_candidate(candidate, "%.*f", p, x) && std::strlen(candidate) <= 24 &&
                reads_back(candidate, x)) {
                std::memcpy(best, candidate, sizeof best);
                break;
            }
        }
    }
    if (size) std::snprintf(out, size, "%s", best);
}

void format_grouped(u64 value, char* out, size_t size) {
    char digits[24];
    int n = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
    char grouped[32];
    int k = 0;
    for (int i = 0; i < n; ++i) {
        // For 12345, n is 5, so the comma falls before i = 2 and gives 12,345.
        if (i > 0 && (n - i) % 3 == 0) grouped[k++] = ',';
        grouped[k++] = digits[i];
    }
    grouped[k] = 0;
    if (size) std::snprintf(out, size, "%s", grouped);
}

const char* path_base_name(const char* path) {
    if (!path) return nullptr;
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    return base;
}

}  // namespace vexang
