// The coefficient rows that generated sin, cos, tan, asin, acos, atan, atan2, erf, erfc and cbrt
// routines read from the transcendental constant table are the literals the prelude bodies
// compute with: every such row's value stands as a double literal in the prelude text.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>

#include "math/prelude_text.h"
#include "math/transc_const_table.h"

using namespace vexang;

TEST(TrigTableLiterals, EveryCoefficientRowIsAPreludeLiteral) {
    // Magnitudes of the double literals of the prelude (float literals, suffixed f, left out).
    std::set<uint64_t> literals;
    const std::string text = prelude_text();
    const std::regex number(R"((\d+\.\d*(?:[eE][-+]?\d+)?|\d+[eE][-+]?\d+)(f?))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), number); it != std::sregex_iterator(); ++it)
        if ((*it)[2].length() == 0) literals.insert(std::bit_cast<uint64_t>(std::strtod((*it)[1].str().c_str(), nullptr)));

    struct Run {
        const char* what;
        uint64_t base, first, last;
    };
    const Run runs[] = {
        {"xsin_u1 series and -1/6", kTranscBaseTrig, 54, 61},
        {"xtan_u1 series", kTranscBaseTrig, 62, 70},
        {"atan2k_u1 series", kTranscBaseInverseTrig, 17, 36},
        {"xasin_u1 series", kTranscBaseInverseTrig, 37, 48},
        {"atan2k_u1 series (atan2 group)", kTranscBaseAtan2Cbrt, 19, 38},
        {"cube roots of 2 and 4, xcbrt_u1 series", kTranscBaseAtan2Cbrt, 50, 59},
        {"xerf_u1 sets and pairs", kTranscBaseErf, 44, 97},
        {"xerfc_u15 steps and pairs", kTranscBaseErf, 98, 193},
    };
    const double* table = transc_const_table();
    int checked = 0;
    for (const Run& r : runs) {
        for (uint64_t k = r.first; k <= r.last; ++k) {
            const double v = table[r.base + 4 * k];
            EXPECT_TRUE(literals.count(std::bit_cast<uint64_t>(std::fabs(v)))) << r.what << ": row " << k << " = " << v;
            ++checked;
        }
    }
    EXPECT_EQ(checked, 8 + 9 + 20 + 12 + 20 + 10 + 54 + 96);
}
