// The embedded prelude text stands alone: it compiles with the system compiler and nothing from
// the engine, refuses a body over the wrong precision, and a unit built from it computes the same
// bits as the engine's lane math.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "math/lane_math.h"
#include "math/prelude_text.h"

using namespace vexang;

namespace {

// Writes small C++ units around the prelude text into a temporary directory and hands them to an
// external compiler. Each test gets a fresh directory from SetUp, and compile() puts the source
// and the log there. Most tests look only at whether compilation succeeds and at the messages; the
// last one also runs the program it built and compares the printed result bits with direct calls
// to the engine.
class PreludeText : public ::testing::Test {
protected:
    void SetUp() override {
        const char* t = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset; otherwise the directory would be created at the file
        // system root.
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/vexa_prelude_XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a writable buffer ending in a
        // null byte.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir_ = buf.data();
    }
    void TearDown() override {
        // dir_ stays empty when SetUp fails, and TearDown still runs then, so the check keeps rm
        // from being given an empty path.
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    // Writes defines + prelude + body into a unit and runs the compiler with flags; returns the
    // exit status and collects the compiler's output.
    int compile(const std::string& name, const std::string& defines, const std::string& body, const std::string& flags,
                std::string* output = nullptr) {
        std::string src = dir_ + "/" + name + ".cpp";
        // The defines come first because the prelude tests those macros as it is read. The stream
        // is a temporary, so the file is flushed and closed at the end of this statement, before
        // the compiler opens it.
        std::ofstream(src) << defines << prelude_text() << "\n" << body;
        std::string log = dir_ + "/" + name + ".log";
        // Contraction is off because fusing a * b + c into one rounding would change result bits.
        // With -Werror, a mere warning in the prelude also fails the compilation.
        std::string cmd = std::string(VEXA_TEST_CXX) + " -std=c++20 -ffp-contract=off -Wall -Wextra -Werror " + flags +
                          " '" + src + "' > '" + log + "' 2>&1";
        // The value is the status from std::system, not a plain exit code; callers only compare it
        // with zero.
        int rc = std::system(cmd.c_str());
        if (output) {
            std::stringstream ss;
            ss << std::ifstream(log).rdbuf();
            *output = ss.str();
        }
        return rc;
    }
    std::string dir_;
};

// Templates are checked in full only when instantiated, so each unit has to call these with its
// own pack types. The f32 version leaves out vexa_expm1 and vexa_log1p.
const char* kUseEveryPack = R"(
template <class P> P use_f64(P a) { return vexa_exp(a) + vexa_log(a) + vexa_pow(a, a) + vexa_sinh(a) + vexa_cosh(a)
    + vexa_tanh(a) + vexa_asinh(a) + vexa_acosh(a) + vexa_atanh(a) + vexa_div(a, a) + vexa_expm1(a) + vexa_log1p(a); }
template <class P> P use_f32(P a) { return vexa_exp(a) + vexa_log(a) + vexa_pow(a, a) + vexa_sinh(a) + vexa_cosh(a)
    + vexa_tanh(a) + vexa_asinh(a) + vexa_acosh(a) + vexa_atanh(a) + vexa_div(a, a); }
)";

}  // namespace

TEST_F(PreludeText, IsOneSelfContainedText) {
    const std::string text = prelude_text();
    EXPECT_EQ(text.size(), prelude_text_length());
    // Only quoted includes are ruled out; system headers in angle brackets are allowed.
    EXPECT_EQ(text.find("#include \""), std::string::npos);
    EXPECT_NE(text.find("#ifndef VEXANG_VEXA_PACK_H"), std::string::npos);
    EXPECT_NE(text.find("static const double vexa_rempitab[3880]"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
}

TEST_F(PreludeText, CompilesStandaloneForEveryPackConfiguration) {
    std::string out;
    // With no macros defined, the scalar packs and the scalar k-mask must still exist.
    EXPECT_EQ(compile("scalar", "", std::string(kUseEveryPack) + R"(
typedef ScalarPack Pack; typedef ScalarKMask Mask;
ScalarPack f(ScalarPack a) { return vexa_blend(Mask::lt(a, a), a, use_f64(a)); }
ScalarF32Pack g(ScalarF32Pack a) { return use_f32(a); }
)", "-fsyntax-only", &out), 0) << out;
    EXPECT_EQ(compile("avx2", "#define VEXA_HAVE_AVX2 1\n", std::string(kUseEveryPack) + R"(
typedef Avx2Pack Pack; typedef Avx2Mask Mask;
Avx2Pack f(Avx2Pack a) { return use_f64(a); }
Avx2F32Pack g(Avx2F32Pack a) { return use_f32(a); }
)", "-fsyntax-only", &out), 0) << out;
    // Avx2KMask is used here with both the AVX2 and the AVX512VL macros set; a later check shows
    // that AVX2 alone does not provide it.
    EXPECT_EQ(compile("avx512", "#define VEXA_HAVE_AVX512 1\n#define VEXA_HAVE_AVX2 1\n#define VEXA_HAVE_AVX512VL 1\n",
                      std::string(kUseEveryPack) + R"(
typedef Avx512Pack Pack; typedef Avx512Mask Mask;
Avx512Pack f(Avx512Pack a) { return use_f64(a); }
Avx512F32Pack g(Avx512F32Pack a) { return use_f32(a); }
Avx2KMask h(Avx2Pack a) { return Avx2KMask::lt(a, a); }
)", "-fsyntax-only", &out), 0) << out;
    EXPECT_EQ(compile("avx512only", "#define VEXA_HAVE_AVX512 1\n", std::string(kUseEveryPack) + R"(
typedef Avx512Pack Pack; typedef Avx512Mask Mask;
Avx512Pack f(Avx512Pack a) { return use_f64(a); }
)", "-fsyntax-only", &out), 0) << out;
    // A pair whose macros are missing does not exist.
    EXPECT_NE(compile("missing", "", "Avx2Pack f(Avx2Pack a) { return a; }\n", "-fsyntax-only"), 0);
    EXPECT_NE(compile("nokmask", "#define VEXA_HAVE_AVX2 1\n", "Avx2KMask f(Avx2Pack a) { return Avx2KMask::lt(a, a); }\n",
                      "-fsyntax-only"), 0);
    // The macros do not imply one another: AVX512 without AVX2 leaves the Avx2 pack undeclared.
    EXPECT_NE(compile("noavx2", "#define VEXA_HAVE_AVX512 1\n", "Avx2Pack f(Avx2Pack a) { return a; }\n", "-fsyntax-only"), 0);
}

TEST_F(PreludeText, RefusesABodyOverTheWrongPrecision) {
    std::string out;
    EXPECT_NE(compile("wrong64", "", "ScalarF32Pack f(ScalarF32Pack a) { return vexa_exp_impl(a); }\n", "-fsyntax-only", &out), 0);
    // Matching the message shows that the precision check itself rejected the code, not some
    // unrelated compile error.
    EXPECT_NE(out.find("f64 transcendental body instantiated over a 4-byte (f32) pack"), std::string::npos) << out;
    EXPECT_NE(compile("wrong32", "", "ScalarPack f(ScalarPack a) { return vexa_log_implf(a); }\n", "-fsyntax-only", &out), 0);
    EXPECT_NE(out.find("f32 transcendental body instantiated over an 8-byte (f64) pack"), std::string::npos) << out;
}

// A scalar unit built from the text alone, by the external compiler with its default flags,
// gives the engine's bits.
TEST_F(PreludeText, StandaloneScalarUnitMatchesTheEngine) {
    const double xs[] = {0.0, -0.0, 1e-310, 0.3, -0.75, 1.0, 1.5, 2.0, -3.25, 17.0, 100.5, -700.0, 709.7, 1e10, -1e154};
    std::string body = "#include <stdio.h>\nstatic const double xs[] = {";
    char buf[64];
    for (double x : xs) {
        // %a prints the double in hexadecimal, so the unit's literals hold exactly these values,
        // including -0.0 and the subnormal 1e-310.
        std::snprintf(buf, sizeof buf, "%a, ", x);
        body += buf;
    }
    // The program prints raw integer bits, so no decimal rounding comes between the two sides.
    // Each input gives ten f64 lines and then nine f32 lines, and the reading loop below depends
    // on that order.
    body += R"(};
int main() {
    for (unsigned i = 0; i < sizeof xs / sizeof xs[0]; ++i) {
        ScalarPack a = ScalarPack::set1(xs[i]), b = ScalarPack::set1(xs[(i + 3) % (sizeof xs / sizeof xs[0])] * 0.125);
        ScalarF32Pack af = ScalarF32Pack::set1((float)xs[i]);
        ScalarPack r[10] = {vexa_exp(a), vexa_log(a), vexa_pow(a, b), vexa_sinh(a), vexa_cosh(a), vexa_tanh(a),
                            vexa_asinh(a), vexa_acosh(a), vexa_atanh(a), vexa_div(a, b)};
        for (int k = 0; k < 10; ++k) printf("%llx\n", (unsigned long long)r[k].iv[0]);
        ScalarF32Pack rf[9] = {vexa_exp(af), vexa_log(af), vexa_pow(af, ScalarF32Pack::set1((float)b.v[0])), vexa_sinh(af),
                               vexa_cosh(af), vexa_tanh(af), vexa_asinh(af), vexa_acosh(af), vexa_atanh(af)};
        for (int k = 0; k < 9; ++k) printf("%x\n", (unsigned)rf[k].iv[0]);
    }
    return 0;
}
)";
    std::string out;
    ASSERT_EQ(compile("unit", "", body, "-O2 -o '" + dir_ + "/unit'", &out), 0) << out;
    FILE* p = popen(("'" + dir_ + "/unit'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    const size_t n = sizeof xs / sizeof xs[0];
    for (size_t i = 0; i < n; ++i) {
        // The second operand must be formed just as in the generated program: for i = 0 it is 0.3
        // * 0.125, and for i = 12 the index wraps to 0 and vexa_div divides by zero.
        const double x = xs[i], y = xs[(i + 3) % n] * 0.125;
        const float xf = static_cast<float>(x);
        const double want[10] = {vexang::vexa_exp_impl(x), vexang::vexa_log_impl(x), vexang::vexa_pow_impl(x, y), vexang::vexa_sinh_impl(x), vexang::vexa_cosh_impl(x), vexang::vexa_tanh_impl(x),
                                 vexang::vexa_asinh_impl(x), vexang::vexa_acosh_impl(x), vexang::vexa_atanh_impl(x), vexang::vexa_div_impl(x, y)};
        // The pow exponent is scaled as a double and then narrowed, the same order as in the unit.
        const float wantf[9] = {vexang::vexa_exp_implf(xf), vexang::vexa_log_implf(xf), vexang::vexa_pow_implf(xf, static_cast<float>(y)), vexang::vexa_sinh_implf(xf),
                                vexang::vexa_cosh_implf(xf), vexang::vexa_tanh_implf(xf), vexang::vexa_asinh_implf(xf), vexang::vexa_acosh_implf(xf), vexang::vexa_atanh_implf(xf)};
        for (int k = 0; k < 10; ++k) {
            unsigned long long got = 0;
            // The value is read even when the expected result is NaN, or later reads would be
            // matched with the wrong function. NaN results, such as the log of -0.75, are not
            // compared.
            ASSERT_EQ(std::fscanf(p, "%llx", &got), 1);
            if (!std::isnan(want[k])) {
                EXPECT_EQ(got, std::bit_cast<uint64_t>(want[k])) << "x=" << x << " fn " << k;
            }
        }
        for (int k = 0; k < 9; ++k) {
            unsigned got = 0;
            ASSERT_EQ(std::fscanf(p, "%x", &got), 1);
            if (!std::isnan(wantf[k])) {
                EXPECT_EQ(got, std::bit_cast<uint32_t>(wantf[k])) << "x=" << xf << " fnf " << k;
            }
        }
    }
    // pclose waits for the program and returns its status, so a crash after the last line of
    // output still fails the test.
    EXPECT_EQ(pclose(p), 0);
}
