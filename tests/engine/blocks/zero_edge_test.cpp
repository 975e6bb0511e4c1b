// The edge of f's 0s as both root doors judge it (VexaZeroEdge), driven here on plain doubles: each f's verdict is
// what its mathematics says it is. A hinge on a computed quantity and a power's fall at any resolved power are roots
// at tol, however f's rounding holds its values over neighbouring doubles; 0s reached through f's subnormals are its
// underflow; a rounding tail's fall stops at a value it holds (read where f is resolved, Newton's steps keep their
// length); f that keeps its value onto its 0s is a step. The narrowed edge lies within tol, f's last value at its
// nonzero end and 0 at the other, and the reading ends within its stated bound of probes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "module_api/vexa_zero_edge.h"

namespace {

struct Read {
    VexaZeroEdge::Verdict verdict;
    double lo, flo, hi;
    int probes;
};

Read judge(const std::function<double(double)>& f, double lo, double hi, double tol) {
    VexaZeroEdge edge;
    int probes = 0;
    VexaZeroEdge::Verdict v = edge.begin(lo, f(lo), hi, tol);
    while (v == VexaZeroEdge::kReadsOn && probes < 100000) {
        v = edge.take(f(edge.probe()));
        ++probes;
    }
    return Read{v, edge.lo(), edge.flo(), edge.hi(), probes};
}

struct Case {
    const char* name;
    std::function<double(double)> f;
    double lo, hi, tol;
    VexaZeroEdge::Verdict expected;
};

const char* name(VexaZeroEdge::Verdict v) {
    switch (v) {
        case VexaZeroEdge::kRoot: return "root";
        case VexaZeroEdge::kUnderflow: return "underflow";
        case VexaZeroEdge::kTail: return "tail";
        case VexaZeroEdge::kStep: return "step";
        case VexaZeroEdge::kCrosses: return "crosses";
        default: return "reads on";
    }
}

TEST(ZeroEdge, EachEdgeReadsAsItsMathematicsSays) {
    const Case cases[] = {
        // f rounds to multiples of 105's last unit beside the edge, a line at tol
        {"max(0, 100 exp(x) - 105), tol 1e-12", [](double x) { return std::fmax(0.0, 100.0 * std::exp(x) - 105.0); },
         1.05, -0.5, 1e-12, VexaZeroEdge::kRoot},
        {"max(0, 100 exp(x) - 105), tol 1e-15", [](double x) { return std::fmax(0.0, 100.0 * std::exp(x) - 105.0); },
         1.05, -0.5, 1e-15, VexaZeroEdge::kRoot},
        {"max(0, 105 - 100 (1 + r)^5)", [](double r) { return std::fmax(0.0, 105.0 - 100.0 * std::pow(1.0 + r, 5.0)); },
         -0.5, 0.5, 1e-12, VexaZeroEdge::kRoot},
        {"max(0, 1 - x)^(1/2048)", [](double x) { return std::pow(std::fmax(0.0, 1.0 - x), 1.0 / 2048.0); }, 0.0,
         2.0, 1e-12, VexaZeroEdge::kRoot},
        {"max(0, 1 - x)^4", [](double x) { return std::pow(std::fmax(0.0, 1.0 - x), 4.0); }, 0.0, 2.0, 1e-12,
         VexaZeroEdge::kRoot},
        // the 4PL curve rounds to 0 on [0, 2.3e-10]: its fall of power 1.5 continues into that band
        {"2 - 2/(1 + (x/10)^1.5)", [](double x) { return 2.0 - 2.0 / (1.0 + std::pow(x / 10.0, 1.5)); }, 10.0, 1e-10,
         1e-12, VexaZeroEdge::kRoot},
        // a staircase of cents: read where it stands 16 cents high, a line
        {"round(100 max(0, 100 - x)) / 100, tol 1e-3",
         [](double x) { return std::round(100.0 * std::fmax(0.0, 100.0 - x)) / 100.0; }, 50.0, 120.0, 1e-3,
         VexaZeroEdge::kRoot},
        {"exp(-x)", [](double x) { return std::exp(-x); }, 700.0, 800.0, 1e-12, VexaZeroEdge::kUnderflow},
        {"erfc(x), tol 0.01", [](double x) { return std::erfc(x); }, 20.0, 30.0, 0.01, VexaZeroEdge::kUnderflow},
        {"exp(-x) + exp(x - 2000) from below", [](double x) { return std::exp(-x) + std::exp(x - 2000.0); }, 700.0,
         1000.0, 1e-12, VexaZeroEdge::kUnderflow},
        // its last values 1.8e-180 are normal, held as exp's subnormals step: an exponential's steps behind them
        {"x^50 exp(-x)", [](double x) { return std::pow(x, 50.0) * std::exp(-x); }, 700.0, 800.0, 1e-12,
         VexaZeroEdge::kTail},
        {"tanh(x) - 1", [](double x) { return std::tanh(x) - 1.0; }, 18.0, 25.0, 1e-12, VexaZeroEdge::kTail},
        {"tanh(x) - 1, tol 0.3", [](double x) { return std::tanh(x) - 1.0; }, 10.0, 25.0, 0.3, VexaZeroEdge::kTail},
        {"1 - erf(x)", [](double x) { return 1.0 - std::erf(x); }, 5.0, 10.0, 1e-12, VexaZeroEdge::kTail},
        {"(x + exp(-x)) - x", [](double x) { return (x + std::exp(-x)) - x; }, 30.0, 40.0, 1e-12,
         VexaZeroEdge::kTail},
        {"1 if x < 1 else 0", [](double x) { return x < 1.0 ? 1.0 : 0.0; }, 0.0, 2.0, 1e-15, VexaZeroEdge::kStep},
        {"2 - exp(x) if x < 0 else 0", [](double x) { return x < 0.0 ? 2.0 - std::exp(x) : 0.0; }, -1.0, 1.0, 1e-12,
         VexaZeroEdge::kStep},
    };
    for (const Case& c : cases) {
        const Read r = judge(c.f, c.lo, c.hi, c.tol);
        EXPECT_STREQ(name(r.verdict), name(c.expected)) << c.name;
        // (an underflow is told at the narrowed edge, the others behind it)
        EXPECT_NE(r.flo, 0.0) << c.name;
        EXPECT_EQ(c.f(r.hi), 0.0) << c.name;
        EXPECT_EQ(c.f(r.lo), r.flo) << c.name;
        EXPECT_TRUE(std::fabs(r.hi - r.lo) <= c.tol || std::nextafter(r.lo, r.hi) == r.hi) << c.name;
        EXPECT_LE(r.probes, kVexaEdgeSteps + 300) << c.name;
    }
}

// f of the other sign while the edge narrows moves the edge's nonzero end there: the edge beside the 0s is read.
// 1 - (1 - exp(-t))^2 rounds to 0 beyond t = 37.4 and crosses 0 at -ln 2; from t = -241, where f is -5e209, the
// edge read is the rounding tail's at 37.4.
TEST(ZeroEdge, ASignChangeOnTheWayMovesTheEdgeBesideTheZeros) {
    auto f = [](double t) {
        const double u = 1.0 - std::exp(-t);
        return 1.0 - u * u;
    };
    const Read r = judge(f, -241.0, 40.0, 1e-12);
    EXPECT_EQ(r.verdict, VexaZeroEdge::kTail);
    EXPECT_GT(r.flo, 0.0);
    EXPECT_GT(r.lo, 37.0);
    EXPECT_LT(r.hi, 38.0);
}

// Behind the edge, f of the other sign is a sign change on the way, which the door reads as one: x - 0.25 below 0.5
// and 0 from there on, read from 0.3, jumps from 0.25 onto 0 and crosses 0 at 0.25 behind its edge.
TEST(ZeroEdge, ASignChangeBehindTheEdgeIsKeptAsOne) {
    auto g = [](double x) { return x < 0.5 ? x - 0.25 : 0.0; };
    const Read r = judge(g, 0.3, 1.0, 1e-12);
    EXPECT_EQ(r.verdict, VexaZeroEdge::kCrosses);
}

}  // namespace
