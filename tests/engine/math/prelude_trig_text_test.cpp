// A kernel unit built by the external compiler from the embedded prelude text alone computes the
// engine's bits for the trigonometric, inverse, error and cube-root bodies, at one lane and at the
// widest pack widths, with lanes of different reduction regimes in one pack.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "math/lane_math.h"
#include "math/prelude_text.h"
#include "host_isa.h"

using namespace vexang;

// The unit prints each result as one hexadecimal line and the test reads those lines back through
// a pipe, recomputing each value in process. Nothing in the stream names a value, so the loops
// below must visit function, lane and input in the order in which the unit's main prints them.
TEST(PreludeTrigText, GeneratedUnitMatchesTheEngineAtEveryWidth) {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/vexa_trig_XXXXXX";
    // mkdtemp overwrites the six trailing X characters in place, so it needs a writable,
    // null-terminated copy rather than the string itself.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    const std::string dir = buf.data();

    const double xs[16] = {0.0, -0.0, 1e-310, 0.3, -0.75, 1.0, 2.4, 14.99, 15.01, -1e14, 1e22, 1e300, 27.3, -5.5, 124.9, 125.1};
    // Both macros stand ahead of the prelude so that they are already defined when its text is
    // preprocessed.
    std::string src = "#define VEXA_HAVE_AVX2 1\n#define VEXA_HAVE_AVX512 1\n";
    src += prelude_text();
    src += "\n#include <stdio.h>\nstatic const double xs[16] = {";
    char num[64];
    for (double x : xs) {
        // %a writes a hexadecimal literal that reproduces the double exactly, where a short
        // decimal could round to a neighbour: 0.3 becomes 0x1.3333333333333p-2. The sign of -0.0
        // survives too, and the trailing comma is legal in an initializer.
        std::snprintf(num, sizeof num, "%a, ", x);
        src += num;
    }
    // run prints all lanes of one function before the next function. The mask keeps the low 32
    // bits of a float lane, whatever widening to 64 bits put above them.
    src += R"(};
template <class P, class T> void run(const T* x, const T* y) {
    P a = P::load_dlanes(x), b = P::load_dlanes(y);
    P r[8] = {vexa_sin(a), vexa_cos(a), vexa_tan(a), vexa_asin(a), vexa_acos(a), vexa_atan(a), vexa_erf(a), vexa_erfc(a)};
    for (int k = 0; k < 8; ++k)
        for (int l = 0; l < P::W; ++l) printf("%llx\n", (unsigned long long)r[k].iv[l] & (sizeof(T) == 8 ? ~0ull : 0xFFFFFFFFull));
    (void)b;
}
template <class P> void run2(const double* x, const double* y) {
    P a = P::load_dlanes(x), b = P::load_dlanes(y);
    P r[2] = {vexa_cbrt(a), vexa_atan2(a, b)};
    for (int k = 0; k < 2; ++k)
        for (int l = 0; l < P::W; ++l) printf("%llx\n", (unsigned long long)r[k].iv[l]);
}
int main() {
    double y[16];
    float xf[16], yf[16];
    for (int i = 0; i < 16; ++i) { y[i] = xs[(i + 5) % 16]; xf[i] = (float)xs[i]; yf[i] = (float)y[i]; }
    for (int i = 0; i < 16; ++i) run<ScalarPack>(xs + i, y + i);
    for (int i = 0; i < 16; i += 8) run<Avx512Pack>(xs + i, y + i);
    for (int i = 0; i < 16; i += 4) run2<Avx2Pack>(xs + i, y + i);
    for (int i = 0; i < 16; ++i) run<ScalarF32Pack>(xf + i, yf + i);
    run<Avx512F32Pack>(xf, yf);
    return 0;
}
)";
    const std::string cpp = dir + "/unit.cpp", exe = dir + "/unit", log = dir + "/unit.log";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the compiler opens it.
    std::ofstream(cpp) << src;
    std::string flags = "-O2";
#if defined(__x86_64__)
    // The unit runs its wide packs with or without these flags; they only widen the instruction
    // set that the compiler may use for them.
    if (vexa_test::host_runs(vexa_test::HostIsa::Avx512, "the AVX-512 build of the unit")) flags += " -mavx512f -mavx2 -mfma";
#endif
    // Contraction stays off because fusing a product and a sum into one operation skips a rounding
    // and would change result bits. With -Werror, a warning in the prelude text also fails the
    // build.
    const std::string cmd = std::string(VEXA_TEST_CXX) + " -std=c++20 -ffp-contract=off -Wall -Wextra -Werror " + flags + " '" + cpp +
                            "' -o '" + exe + "' > '" + log + "' 2>&1";
    // The log is read into memory before the directory goes, and FAIL then leaves the test, so a
    // unit that did not build is never started.
    if (std::system(cmd.c_str()) != 0) {
        std::stringstream ss;
        ss << std::ifstream(log).rdbuf();
        std::system(("rm -rf '" + dir + "'").c_str());
        FAIL() << ss.str();
    }
    FILE* p = popen(("'" + exe + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    // The order must match the array r in the unit's run, since k is the only link between a
    // printed line and its function.
    double (*const f64[8])(double) = {vexang::vexa_sin_impl, vexang::vexa_cos_impl, vexang::vexa_tan_impl, vexang::vexa_asin_impl,
                                      vexang::vexa_acos_impl, vexang::vexa_atan_impl, vexang::vexa_erf_impl, vexang::vexa_erfc_impl};
    float (*const f32[8])(float) = {vexang::vexa_sin_implf, vexang::vexa_cos_implf, vexang::vexa_tan_implf, vexang::vexa_asin_implf,
                                    vexang::vexa_acos_implf, vexang::vexa_atan_implf, vexang::vexa_erf_implf, vexang::vexa_erfc_implf};
    auto next = [&]() {
        unsigned long long v = 0;
        EXPECT_EQ(std::fscanf(p, "%llx", &v), 1);
        return v;
    };
    // The line is consumed before the NaN test, so skipping the bit comparison for an expected NaN
    // keeps later reads aligned.
    auto check64 = [&](double want, const char* what, int i) {
        unsigned long long got = next();
        if (!std::isnan(want)) {
            EXPECT_EQ(got, std::bit_cast<uint64_t>(want)) << what << " x=" << xs[i];
        }
    };
    auto check32 = [&](float want, int k, int i) {
        unsigned long long got = next();
        if (!std::isnan(want)) {
            EXPECT_EQ(got, std::bit_cast<uint32_t>(want)) << "f32 fn " << k << " x=" << xs[i];
        }
    };
    // One-lane units, then the eight-lane pack (lanes of both halves).
    for (int i = 0; i < 16; ++i)
        for (int k = 0; k < 8; ++k) check64(f64[k](xs[i]), "scalar", i);
    // Pack start, then function, then lane: h = 8, k = 2, l = 3 is the tangent of xs[11], which is
    // 1e300.
    for (int h = 0; h < 16; h += 8)
        for (int k = 0; k < 8; ++k)
            for (int l = 0; l < 8; ++l) check64(f64[k](xs[h + l]), "avx512", h + l);
    // The second atan2 argument repeats the unit's rotation by five: index 12 pairs 27.3 with
    // xs[17 % 16], which is -0.0.
    for (int h = 0; h < 16; h += 4) {
        for (int l = 0; l < 4; ++l) check64(vexang::vexa_cbrt_impl(xs[h + l]), "cbrt", h + l);
        for (int l = 0; l < 4; ++l) check64(vexang::vexa_atan2_impl(xs[h + l], xs[(h + l + 5) % 16]), "atan2", h + l);
    }
    for (int i = 0; i < 16; ++i)
        for (int k = 0; k < 8; ++k) check32(f32[k](static_cast<float>(xs[i])), k, i);
    for (int k = 0; k < 8; ++k)
        for (int l = 0; l < 16; ++l) check32(f32[k](static_cast<float>(xs[l])), k, l);
    // pclose waits for the unit and returns its exit status, so a crash after the last line still
    // fails the test.
    EXPECT_EQ(pclose(p), 0);
    std::system(("rm -rf '" + dir + "'").c_str());
}
