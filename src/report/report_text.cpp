/*
 * Builds a report's text in one growing, NUL-terminated buffer. The append functions get their
 * space from text_room, write behind the current length and then move the length on. A failure
 * sets a sticky byte that turns later appends into no-ops, so a writer can append freely and check
 * once at the end.
 */
#include "report/report_text.h"

#include <cstdarg>
#include <cstdio>

namespace vexang {

namespace {

// Grows the text so that `needed` bytes plus the NUL fit.
bool text_room(ReportText* t, u64 needed) {
    if (t->failed) return false;
    // With needed at UINT64_MAX, needed + 1 would wrap to 0 and pass the capacity test below.
    if (needed == UINT64_MAX) {
        t->failed = 1;
        return false;
    }
    if (t->capacity >= needed + 1) return true;
    u64 c = t->capacity == 0 ? 256 : t->capacity;
    while (c < needed + 1) {
        if (c > UINT64_MAX / 2) {
            c = needed + 1;
            break;
        }
        c *= 2;
    }
    // The result goes to a local first, so on failure t->data still holds the old block for
    // text_free.
    char* block = static_cast<char*>(engine_realloc(t->data, c));
    if (!block) {
        t->failed = 1;
        return false;
    }
    t->data = block;
    t->capacity = c;
    return true;
}

}  // namespace

void text_append(ReportText* t, const char* bytes, u64 count) {
    if (count == 0 || t->failed) return;
    if (t->length > UINT64_MAX - count || !text_room(t, t->length + count)) {
        t->failed = 1;
        return;
    }
    std::memcpy(t->data + t->length, bytes, count);
    t->length += count;
    t->data[t->length] = 0;
}

void text_puts(ReportText* t, const char* s) {
    if (s) text_append(t, s, std::strlen(s));
}

void text_repeat(ReportText* t, char c, u64 count) {
    if (count == 0 || t->failed) return;
    if (t->length > UINT64_MAX - count || !text_room(t, t->length + count)) {
        t->failed = 1;
        return;
    }
    std::memset(t->data + t->length, c, count);
    t->length += count;
    t->data[t->length] = 0;
}

void text_printf(ReportText* t, const char* format, ...) {
    if (t->failed) return;
    va_list args;
    va_start(args, format);
    va_list again;
    // Measuring consumes args, so the second formatting pass needs its own copy.
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        t->failed = 1;
        return;
    }
    if (n > 0 && text_room(t, t->length + static_cast<u64>(n))) {
        std::vsnprintf(t->data + t->length, static_cast<size_t>(n) + 1, format, again);
        t->length += static_cast<u64>(n);
    }
    va_end(again);
}

void text_free(ReportText* t) {
    engine_free(t->data);
    *t = ReportText{};
}

}  // namespace vexang
