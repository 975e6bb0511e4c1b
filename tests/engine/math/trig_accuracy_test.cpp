// Accuracy of the trigonometric, inverse trigonometric, error-function and cube-root bodies
// against the committed high-precision references (scripts/gen_lane_math2_ref.py, mpmath): at
// most 1 ulp (erfc 1.5 ulp) over every regime, huge arguments included.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "lane_bits.h"
#include "math/lane_math.h"

using namespace vexang;

namespace {

using test::ulp_error;

using D1 = double (*)(double);
using F1 = float (*)(float);

// Keys are the names used in the reference file. atan2 is missing because it takes two arguments
// and has its own branch in the test.
const std::map<std::string, D1> kDouble = {
    {"sin", vexang::vexa_sin_impl},   {"cos", vexang::vexa_cos_impl},   {"tan", vexang::vexa_tan_impl},
    {"asin", vexang::vexa_asin_impl}, {"acos", vexang::vexa_acos_impl}, {"atan", vexang::vexa_atan_impl},
    {"erf", vexang::vexa_erf_impl},   {"erfc", vexang::vexa_erfc_impl}, {"cbrt", vexang::vexa_cbrt_impl},
};
const std::map<std::string, F1> kFloat = {
    {"sinf", vexang::vexa_sin_implf},   {"cosf", vexang::vexa_cos_implf},   {"tanf", vexang::vexa_tan_implf},
    {"asinf", vexang::vexa_asin_implf}, {"acosf", vexang::vexa_acos_implf}, {"atanf", vexang::vexa_atan_implf},
    {"erff", vexang::vexa_erf_implf},   {"erfcf", vexang::vexa_erfc_implf},
};

}  // namespace

// Each line is one case, evaluated and measured on its own, while the worst error and the count
// per function are collected for the summary.
TEST(LaneMathAccuracy, TrigInverseErfCbrtWithinTheirUlpClass) {
    std::ifstream in(std::string(VEXA_TEST_DATA_DIR) + "/lane_math2_ref.txt");
    ASSERT_TRUE(in.good());
    std::map<std::string, double> worst;
    std::map<std::string, int> count;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string fn, xs, ys, ref;
        // Arguments are stored as hexadecimal bit patterns so that they are exact. In an atan2
        // line the first column is y and the second is x.
        ls >> fn >> xs >> ys >> ref;
        // Parsed as long double, so that where this type is wider than double the reference does
        // not itself round away the fractions of an ulp being measured.
        long double exact = std::strtold(ref.c_str(), nullptr);
        uint64_t xb = std::stoull(xs, nullptr, 16);
        double err;
        if (fn == "atan2") {
            double y = std::bit_cast<double>(xb), x = std::bit_cast<double>(std::stoull(ys, nullptr, 16));
            err = ulp_error(vexang::vexa_atan2_impl(y, x), exact);
        } else if (kFloat.count(fn)) {
            err = ulp_error(kFloat.at(fn)(std::bit_cast<float>(static_cast<uint32_t>(xb))), exact);
        } else {
            ASSERT_TRUE(kDouble.count(fn)) << line;
            err = ulp_error(kDouble.at(fn)(std::bit_cast<double>(xb)), exact);
        }
        count[fn]++;
        if (err > worst[fn]) worst[fn] = err;
        // rfind with position 0 acts as a prefix test, so erfc and erfcf get the wider limit but
        // erf and erff do not.
        EXPECT_LE(err, fn.rfind("erfc", 0) == 0 ? 1.5 : 1.0) << line;
    }
    // Nine double functions, eight float functions and atan2; a function missing from the
    // reference file fails here.
    EXPECT_EQ(count.size(), 18u);
    for (const auto& [fn, w] : worst) std::printf("  %-7s %5d cases, max error %.4f ulp\n", fn.c_str(), count[fn], w);
}
