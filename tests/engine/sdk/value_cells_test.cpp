// The SDK's value cells in the code C++ clients write: each case is a model of two inputs built on
// NgReal through scopes, copies, returns, captures and containers, recorded once and replayed on
// four lanes at other points; every lane's value must be the model run with no recording open, and
// its derivatives the model's central differences. On plain doubles each of these models seals a
// tape that computes another function (a binding left at a dead address, a copy that carries the
// value but not the variable, a reused node inheriting an erased one's variable). The helpers that
// fill a result cell are also run with the result cell one of their operands. The file is built
// twice, unoptimised and optimised.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vexaNG/VEXAFunctions.h"

using vexaNG::NgBool;
using vexaNG::NgInt;
using vexaNG::NgReal;

// Rebinding is always explicit: no assignment, so no std::swap and no std::sort of cells.
static_assert(!std::is_copy_assignable_v<NgReal> && !std::is_move_assignable_v<NgReal>);
static_assert(!std::is_copy_assignable_v<NgBool> && !std::is_copy_assignable_v<NgInt>);
static_assert(!std::is_swappable_v<NgReal> && !std::is_swappable_v<NgBool> && !std::is_swappable_v<NgInt>);
static_assert(std::is_copy_constructible_v<NgReal> && std::is_nothrow_copy_constructible_v<NgReal>);
static_assert(sizeof(NgReal) == sizeof(double) && sizeof(NgBool) == 1 && sizeof(NgInt) == 8);

namespace {

// --- The README's three C++ programs as functions, composed in one recording. ---------------------

// exp(x / 2) * y + sin(y)
NgReal straight(const NgReal& x, const NgReal& y) {
    NgReal t{0.5 * x.value};              VEXAPI_Mtc(&x.value, 0.5, &t.value);
    NgReal e{std::exp(t.value)};          VEXAPI_Et(&t.value, &e.value);
    NgReal p{e.value * y.value};          VEXAPI_Mtt(&e.value, &y.value, &p.value);
    NgReal s{std::sin(y.value)};          VEXAPI_Sint(&y.value, &s.value);
    NgReal out{p.value + s.value};        VEXAPI_Att(&p.value, &s.value, &out.value);
    return out;
}

// Halves while above 1, triples otherwise, three times over; each replay decides per lane.
NgReal loop(const NgReal& x) {
    NgReal y{x};
    const NgReal one{1.0};  // made from a number: whatever a dead local left bound there is cleared
    for (int i = 0; i < 3; ++i) {
        NgBool above{y.value > one.value};    VEXAPI_CmpGT(&y.value, &one.value, above.asBool());
        NgReal half{0.5 * y.value};           VEXAPI_Mtc(&y.value, 0.5, &half.value);
        NgReal triple{3.0 * y.value};         VEXAPI_Mtc(&y.value, 3.0, &triple.value);
        NgReal next{0.0};
        NgReal::select(above, half, triple, next);
        y.maskAssign(next);
    }
    return y;
}

// 3 paths of 4 steps, each a per-path sum of x * c kept in a vector that grows while recording.
NgReal paths(const NgReal& x) {
    std::vector<NgReal> sums;
    for (int p = 0; p < 3; ++p) {
        NgReal sum{0.0};
        for (int t = 0; t < 4; ++t) {
            const double c = 1.0 + p + 0.1 * t;
            NgReal s{x.value * c};            VEXAPI_Mtc(&x.value, c, &s.value);
            VEXAPI_Att(&sum.value, &s.value, &sum.value);  sum.value += s.value;
        }
        sums.push_back(sum);
    }
    NgReal total{0.0};
    for (const NgReal& v : sums) { VEXAPI_Att(&total.value, &v.value, &total.value);  total.value += v.value; }
    return total;
}

NgReal readmeComposed(const NgReal& x, const NgReal& y) {
    NgReal a = straight(x, y);
    NgReal b = loop(a);
    return paths(b);
}

// --- Patterns of ordinary C++. ----------------------------------------------------------------------

NgReal mul(const NgReal& a, const NgReal& b) {
    NgReal r{a.value * b.value};  VEXAPI_Mtt(&a.value, &b.value, &r.value);
    return r;
}
NgReal add(const NgReal& a, const NgReal& b) {
    NgReal r{a.value + b.value};  VEXAPI_Att(&a.value, &b.value, &r.value);
    return r;
}
NgReal sin_(const NgReal& a) {
    NgReal r{std::sin(a.value)};  VEXAPI_Sint(&a.value, &r.value);
    return r;
}

// A per-path sum declared in a loop, kept in a vector grown without reserve (it reallocates four
// times), then summed with a weight per path.
NgReal vectorOfSums(const NgReal& x, const NgReal& y) {
    std::vector<NgReal> sums;
    for (int p = 0; p < 9; ++p) {
        NgReal sum{0.0};
        for (int t = 0; t < 3; ++t) {
            NgReal s = mul(x, NgReal{1.0 + 0.25 * p + 0.5 * t});
            NgReal u = mul(s, y);
            VEXAPI_Att(&sum.value, &u.value, &sum.value);  sum.value += u.value;
        }
        sums.push_back(sum);
    }
    NgReal total{0.0};
    for (size_t p = 0; p < sums.size(); ++p) {
        NgReal w = mul(sums[p], NgReal{1.0 / (1.0 + p)});
        VEXAPI_Att(&total.value, &w.value, &total.value);  total.value += w.value;
    }
    return total;
}

// Returns by value, one of two locals (no return-value optimisation), nested in calls.
NgReal pick(const NgReal& a, const NgReal& b, bool first) {
    NgReal u = mul(a, b);
    NgReal v = add(a, b);
    if (first) return u;
    return v;
}
NgReal returnsByValue(const NgReal& x, const NgReal& y) {
    NgReal a = pick(x, y, true);
    NgReal b = pick(sin_(x), a, false);
    NgInt k{3};
    NgInt k2{k};
    NgReal three{0.0};
    three.fromInt(k2);  // a passive integer: the constant 3
    return add(mul(b, pick(a, three, false)), sin_(y));
}

// A lambda capturing by value, and a std::function made from it, called after the originals changed.
NgReal captures(const NgReal& x, const NgReal& y) {
    NgReal s = sin_(x);
    auto f = [s, y](const NgReal& z) { return add(mul(s, z), y); };
    std::function<NgReal(const NgReal&)> g = f;
    NgReal a = f(x);
    NgReal b = g(y);
    return mul(a, b);
}

// A struct of cells copied by its defaulted copy constructor (and passed by value).
struct Quote {
    NgReal bid, ask;
};
NgReal spread(Quote q) { return add(q.ask, mul(q.bid, NgReal{-1.0})); }
NgReal structCopy(const NgReal& x, const NgReal& y) {
    Quote q{mul(x, x), add(x, y)};
    Quote r = q;
    std::vector<Quote> book(3, r);
    return mul(spread(book[2]), add(r.bid, q.ask));
}

// A std::map of cells: inserts, erases and inserts again while recording, so new nodes take the
// memory of erased ones.
NgReal mapOfCells(const NgReal& x, const NgReal& y) {
    std::map<int, NgReal> m;
    for (int k = 0; k < 6; ++k) m.emplace(k, mul(x, NgReal{1.0 + k}));
    m.erase(1);
    m.erase(4);
    m.emplace(10, mul(y, y));
    m.try_emplace(11, 0.5);  // a constant
    m.emplace(12, sin_(y));
    m.erase(0);
    NgReal total{0.0};
    for (const auto& [k, v] : m) {
        NgReal w = mul(v, NgReal{1.0 + 0.1 * k});
        VEXAPI_Att(&total.value, &w.value, &total.value);  total.value += w.value;
    }
    return total;
}

// --- Helpers whose result cell is one of their operands (the in-place forms). ----------------------

NgBool above(const NgReal& x, const NgReal& q) {
    NgBool c{x.value > q.value};  VEXAPI_CmpGT(&x.value, &q.value, c.asBool());
    return c;
}

// y = x > q ? x / 2 : y, with y = 3x: the result is the else-arm.
NgReal selectOverElse(const NgReal& x, const NgReal& q) {
    NgReal y = mul(x, NgReal{3.0});
    NgReal half = mul(x, NgReal{0.5});
    NgReal::select(above(x, q), half, y, y);
    return mul(y, x);
}

// y = x > q ? y : x q, with y = 3x: the result is the then-arm.
NgReal selectOverThen(const NgReal& x, const NgReal& q) {
    NgReal y = mul(x, NgReal{3.0});
    NgReal::select(above(x, q), y, mul(x, q), y);
    return mul(y, q);
}

// y = x > q ? y : y.
NgReal selectOverBoth(const NgReal& x, const NgReal& q) {
    NgReal y = sin_(x);
    NgReal::select(above(x, q), y, y, y);
    return add(y, q);
}

// t = |x - q|, then t x.
NgReal fabsInPlace(const NgReal& x, const NgReal& q) {
    NgReal t{x.value - q.value};  VEXAPI_Stt(&x.value, &q.value, &t.value);
    vexaNG::recordFabs(t, t);
    return mul(t, x);
}

// h = x > q ? x / 2 : h, with h the handle temporary of x q.
NgReal handleSelectOverElse(const NgReal& x, const NgReal& q) {
    vexaNG::idoubleNGG h(x.value * q.value, VEXAPI_G_Mtt(&x.value, &q.value));
    NgReal half = mul(x, NgReal{0.5});
    vexaNG::idoubleNGG::select(above(x, q), half, h, h);
    NgReal out{vexaNG::kResultCell};
    out.assignG(h);
    return mul(out, x);
}

using Model = NgReal (*)(const NgReal&, const NgReal&);

struct CellCase {
    const char* name;
    Model model;
    double x0, y0;                  // the recording's inputs
    double xs[4], ys[4];            // the replay points, one per lane
};

// The lanes of the composed README programs take other branches than the recording (the loop's
// intermediate values stay away from its threshold 1, where the model has a jump).
const CellCase kCases[] = {
    {"ReadmeProgramsComposed", readmeComposed, 1.0, 2.0, {0.5, 2.0, 0.2, 1.3}, {1.5, 2.5, 0.3, 1.1}},
    {"VectorOfSumsGrownWithoutReserve", vectorOfSums, 1.0, 2.0, {0.5, 1.5, -0.7, 2.0}, {1.5, 0.3, 2.0, -1.0}},
    {"ReturnByValue", returnsByValue, 1.0, 2.0, {0.5, 1.5, -0.7, 2.0}, {1.5, 0.3, 2.0, -1.0}},
    {"LambdaCaptureAndStdFunction", captures, 1.0, 2.0, {0.5, 1.5, -0.7, 2.0}, {1.5, 0.3, 2.0, -1.0}},
    {"StructCopiedByDefaultedCopyConstructor", structCopy, 1.0, 2.0, {0.5, 1.5, -0.7, 2.0}, {1.5, 0.3, 2.0, -1.0}},
    {"MapWithErasesAndInserts", mapOfCells, 1.0, 2.0, {0.5, 1.5, -0.7, 2.0}, {1.5, 0.3, 2.0, -1.0}},
    // Recorded on each arm in turn; the lanes take both.
    {"SelectOverElseRecordedOnThen", selectOverElse, 3.0, 1.0, {0.5, 3.0, 0.8, 2.5}, {1.0, 1.0, 1.0, 1.0}},
    {"SelectOverElseRecordedOnElse", selectOverElse, 0.5, 1.0, {0.5, 3.0, 0.8, 2.5}, {1.0, 1.0, 1.0, 1.0}},
    {"SelectOverThenRecordedOnThen", selectOverThen, 3.0, 1.0, {0.5, 3.0, 0.8, 2.5}, {1.0, 1.5, 1.0, 2.0}},
    {"SelectOverThenRecordedOnElse", selectOverThen, 0.5, 1.0, {0.5, 3.0, 0.8, 2.5}, {1.0, 1.5, 1.0, 2.0}},
    {"SelectOverBothArms", selectOverBoth, 3.0, 1.0, {0.5, 3.0, 0.8, 2.5}, {1.0, 1.5, 1.0, 2.0}},
    {"FabsInPlaceRecordedAbove", fabsInPlace, 3.0, 2.0, {0.5, 3.0, 1.2, 2.5}, {2.0, 2.0, 2.0, 2.0}},
    {"FabsInPlaceRecordedBelow", fabsInPlace, 0.5, 2.0, {0.5, 3.0, 1.2, 2.5}, {2.0, 2.0, 2.0, 2.0}},
    {"HandleSelectOverElseRecordedOnThen", handleSelectOverElse, 3.0, 1.0, {0.5, 3.0, 0.8, 2.5}, {1.0, 1.0, 1.5, 2.0}},
    {"HandleSelectOverElseRecordedOnElse", handleSelectOverElse, 0.5, 1.0, {0.5, 3.0, 0.8, 2.5}, {1.0, 1.0, 1.5, 2.0}},
};

void PrintTo(const CellCase& c, std::ostream* os) { *os << c.name; }

class ValueCells : public ::testing::TestWithParam<CellCase> {};

double run(Model m, double x, double y) { return m(NgReal{x}, NgReal{y}).value; }

TEST_P(ValueCells, TapeIsTheModelOnEveryLane) {
    const CellCase& c = GetParam();
    auto f = vexaNG::VEXAFunctions::create();
    double recorded = 0.0;
    {
        NgReal x{c.x0}, y{c.y0};
        f->startRecording();
        EXPECT_EQ(VEXAPI_cell_lifetime_flag, 1);
        EXPECT_EQ(VEXAPI_cell_record_flag, 1);
        const uint64_t ax = VEXAPI_MarkAsInput(&x.value), ay = VEXAPI_MarkAsInput(&y.value);
        NgReal out = c.model(x, y);
        const uint64_t r = VEXAPI_MarkAsOutput(&out.value);
        recorded = out.value;
        f->stopRecording();
        EXPECT_EQ(VEXAPI_cell_lifetime_flag, 0);
        EXPECT_EQ(VEXAPI_cell_record_flag, 0);
        ASSERT_NE(f->tape(), nullptr);
        EXPECT_TRUE(f->passiveWarnings().empty()) << c.name;

        auto ws = f->createWorkSpace<vexaNG::VEXAAvx2F64>();
        for (unsigned j = 0; j < 4; ++j) {
            ws->setVal(ax, j, c.xs[j]);
            ws->setVal(ay, j, c.ys[j]);
        }
        f->forward(*ws);
        ws->setDiffAllLanes(r, 1.0);
        f->reverse(*ws);
        const auto v = ws->val(r), dx = ws->diff(ax), dy = ws->diff(ay);
        for (unsigned j = 0; j < 4; ++j) {
            const double xj = c.xs[j], yj = c.ys[j], h = 1e-6;
            const double ref = run(c.model, xj, yj);
            const double fx = (run(c.model, xj + h, yj) - run(c.model, xj - h, yj)) / (2 * h);
            const double fy = (run(c.model, xj, yj + h) - run(c.model, xj, yj - h)) / (2 * h);
            EXPECT_NEAR(v[j], ref, 1e-12 * (std::fabs(ref) + 1.0)) << c.name << " lane " << j;
            EXPECT_NEAR(dx[j], fx, 1e-6 * (std::fabs(fx) + 1.0)) << c.name << " lane " << j;
            EXPECT_NEAR(dy[j], fy, 1e-6 * (std::fabs(fy) + 1.0)) << c.name << " lane " << j;
        }
    }
    // The recording's own value, from the model run without a recording.
    EXPECT_NEAR(recorded, run(c.model, c.x0, c.y0), 1e-12 * (std::fabs(recorded) + 1.0));
}

INSTANTIATE_TEST_SUITE_P(Patterns, ValueCells, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CellCase>& i) { return std::string(i.param.name); });

}  // namespace
