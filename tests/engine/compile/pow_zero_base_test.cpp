// The partials of a power at a zero base: bases {0, -0, 1.5, -2} x exponents {0, 0.5, 1, 1.5, 2, 3,
// -1}, with adjoints 1, -2.5 and 0, on lanes that mix them. x^y with both operands variable, x^k
// for each constant exponent and c^y for each constant base, each reading its own tapped copies
// of the inputs so that every partial shows alone. The interpreter on every workspace kind
// against the closed forms (y x^(y-1), x^y ln x) and, at +0 and -0, the function's limits: base
// partial 0 where y > 1 or y = 0, a where y = 1, a y (+inf) where 0 < y < 1, as written where
// y < 0; exponent partial 0 where y > 0, as written where y <= 0; +0 wherever the adjoint is 0.
// Then every compiled id the host runs, bit for bit against the interpreter of its kind.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "compile/host_gate.h"
#include "compile/reverse_kernels_fixture.h"
#include "host_isa.h"

namespace vexang::test {
namespace {

const double kBases[] = {0.0, -0.0, 1.5, -2.0};
const double kExponents[] = {0.0, 0.5, 1.0, 1.5, 2.0, 3.0, -1.0};
const double kAdjoints[] = {1.0, -2.5, 0.0};
constexpr int kNB = 4, kNE = 7, kNA = 3;
constexpr int kCases = kNB * kNE * kNA;  // case p: base p % 4, exponent (p / 4) % 7, adjoint p / 28

double base_of(int p) { return kBases[p % kNB]; }
double exponent_of(int p) { return kExponents[(p / kNB) % kNE]; }
double adjoint_of_case(int p) { return kAdjoints[(p / (kNB * kNE)) % kNA]; }

struct PowModel {
    testing_support::PublicRecording rec;
    u64 cx = 0, cy = 0;
    u64 out_xy = 0, tap_xy_x = 0, tap_xy_y = 0;
    std::vector<u64> out_xk, tap_xk;  // per exponent k: x^k and the copy of x it reads
    std::vector<u64> out_cy, tap_cy;  // per base c: c^y and the copy of y it reads
    std::vector<u64> outs, taps;
    PowModel() {
        double *x = rec.cell(1.5), *y = rec.cell(2.0);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        // A copy that keeps -0 (x * 1), tapped so that its adjoint is one op's partial.
        auto copy = [&](double* v) {
            double* c = rec.cell(*v);
            VEXAPI_Mtc(v, 1.0, c);
            VEXAPI_MarkAdjointTap(c);
            taps.push_back(rec.code(c));
            return c;
        };
        auto out = [&](double* r) {
            VEXAPI_MarkAsOutput(r);
            outs.push_back(rec.code(r));
            return outs.back();
        };
        // Three segments: both operands, constant exponents (no math routine), constant bases.
        VEXAPI_CheckPoint();
        {
            double *a = copy(x), *b = copy(y), *r = rec.cell(std::pow(*a, *b));
            VEXAPI_Powtt(a, b, r);
            out_xy = out(r);
            tap_xy_x = rec.code(a);
            tap_xy_y = rec.code(b);
        }
        VEXAPI_CheckPoint();
        for (double k : kExponents) {
            double *a = copy(x), *r = rec.cell(std::pow(*a, k));
            VEXAPI_Powtc(a, k, r);
            out_xk.push_back(out(r));
            tap_xk.push_back(rec.code(a));
        }
        VEXAPI_CheckPoint();
        for (double c : kBases) {
            double *b = copy(y), *r = rec.cell(std::pow(c, *b));
            VEXAPI_Powct(c, b, r);
            out_cy.push_back(out(r));
            tap_cy.push_back(rec.code(b));
        }
        cx = rec.code(x);
        cy = rec.code(y);
        rec.stop();
    }
    Tape* tape() { return rec.tape; }
};

// What a partial must be: bits where the base is zero (the limits are exact), else the closed form
// to a relative tolerance. The formulas' own value at a zero base with y < 0 (or y <= 0 for the
// exponent) is "as written", computed here in the element type.
struct Want {
    double value;
    bool exact;
};

template <class E>
Want base_partial(double b, double e, double a) {
    if (a == 0) return {0.0, true};
    if (b == 0) {
        if (e < 0) {
            const E r = std::pow(static_cast<E>(b), static_cast<E>(e));
            return {static_cast<double>(((static_cast<E>(a) * static_cast<E>(e)) * r) / static_cast<E>(b)), true};
        }
        if (e == 0 || e > 1) return {0.0, true};
        if (e == 1) return {a, true};
        return {a * e * std::numeric_limits<double>::infinity(), true};
    }
    return {a * e * std::pow(b, e - 1), false};
}

template <class E>
Want exponent_partial(double b, double e, double a) {
    if (a == 0) return {0.0, true};
    if (b == 0) {
        if (e > 0) return {0.0, true};
        const E r = std::pow(static_cast<E>(b), static_cast<E>(e));
        return {static_cast<double>(-std::numeric_limits<E>::infinity() * (static_cast<E>(a) * r)), true};
    }
    return {a * std::pow(b, e) * std::log(b), false};
}

template <class E>
std::string judge(const char* what, int p, E got, Want want) {
    const double g = static_cast<double>(got);
    bool ok;
    if (std::isnan(want.value)) {
        ok = std::isnan(g);
    } else if (want.exact) {
        ok = g == want.value && std::signbit(g) == std::signbit(want.value);
    } else {
        const double tol = (sizeof(E) == 4 ? 2e-6 : 1e-14) * std::fmax(std::fabs(want.value), 1.0);
        ok = std::fabs(g - want.value) <= tol;
    }
    if (ok) return "";
    return std::string(what) + " at base " + std::to_string(base_of(p)) + (std::signbit(base_of(p)) ? " (-)" : "") +
           ", exponent " + std::to_string(exponent_of(p)) + ", adjoint " + std::to_string(adjoint_of_case(p)) +
           ": got " + std::to_string(g) + ", want " + std::to_string(want.value);
}

// Forward (interpreter) and reverse of one run of W cases; the workspace then holds the partials.
template <class K>
void replay_run(PowModel& m, KernelWorkspace<K>& ws, int run, ReplayStats* stats) {
    using E = typename K::E;
    for (int l = 0; l < K::W; ++l) {
        const int p = (run * K::W + l) % kCases;
        ws.set_value(m.cx, l, static_cast<E>(base_of(p)));
        ws.set_value(m.cy, l, static_cast<E>(exponent_of(p)));
    }
    VEXAPI_Ctl_ForwardWS(m.tape(), ws.v, ws.d, &ws.flags, K::kind, nullptr);
    ws.begin_seeds();
    for (u64 code : m.outs)
        for (int l = 0; l < K::W; ++l) ws.seed(code, l, static_cast<E>(adjoint_of_case((run * K::W + l) % kCases)));
    VEXAPI_Ctl_ReverseWS(m.tape(), ws.v, ws.d, &ws.flags, K::kind, stats);
}

// Every partial of one run against the closed forms and the limits; the first failure, or "".
template <class K>
std::string check_run(PowModel& m, const KernelWorkspace<K>& ws, int run) {
    using E = typename K::E;
    for (int l = 0; l < K::W; ++l) {
        const int p = (run * K::W + l) % kCases;
        const double b = base_of(p), e = exponent_of(p), a = adjoint_of_case(p);
        std::string f = judge<E>("x^y d/dx", p, ws.adjoint(m.tap_xy_x, l), base_partial<E>(b, e, a));
        if (f.empty()) f = judge<E>("x^y d/dy", p, ws.adjoint(m.tap_xy_y, l), exponent_partial<E>(b, e, a));
        // x^k with k the case's exponent; c^y with c the case's base.
        if (f.empty())
            f = judge<E>("x^k d/dx", p, ws.adjoint(m.tap_xk[(p / kNB) % kNE], l), base_partial<E>(b, e, a));
        if (f.empty()) f = judge<E>("c^y d/dy", p, ws.adjoint(m.tap_cy[p % kNB], l), exponent_partial<E>(b, e, a));
        if (!f.empty()) return "lane " + std::to_string(l) + ": " + f;
    }
    return "";
}

template <class K>
int runs_for() {
    return (kCases + K::W - 1) / K::W;
}

TEST(PowZeroBase, InterpreterGivesTheLimitsOnEveryKind) {
    PowModel m;
    for (const WorkspaceKindInfo& info : kWorkspaceKinds) {
        with_workspace_kind(info.kind, [&](auto kd) {
            using K = decltype(kd);
            for (int run = 0; run < runs_for<K>(); ++run) {
                KernelWorkspace<K> ws(m.tape());
                replay_run(m, ws, run, nullptr);
                EXPECT_EQ(check_run(m, ws, run), "") << "workspace kind " << info.kind << " run " << run;
            }
        });
    }
}

// Every id with a code generator: the C++ source ids, the assembly text ids, the machine-code ids.
const u32 kCompiledIds[] = {0, 1, 2, 11, 12, 18, 19, 20, 3, 4, 5, 6, 7, 8, 13, 14, 15, 16, 17, 21, 22, 23};

bool is_cpp_source_id(u32 id) { return id <= 2 || (id >= 11 && id <= 12) || (id >= 18 && id <= 20); }

class PowZeroBaseCompiled : public ::testing::TestWithParam<u32> {};

// The id's kernels against the interpreter of the same kind, bit for bit (NaN as NaN), and both
// against the limits. Segments whose rule needs a routine the generator lacks (the log of the
// exponent partial in some single-precision kinds) stay interpreted; at least the constant-exponent
// segment is compiled on every id.
TEST_P(PowZeroBaseCompiled, EqualsTheInterpreterAndTheLimits) {
    const u32 id = GetParam();
    if (!vexa_test::host_runs_backend(id)) GTEST_SKIP() << "[host-skip] backend id " << id;
    if (is_cpp_source_id(id) && host_has_aarch64())
        GTEST_SKIP() << "[host-skip] C++ source kernels are built by the x86-64 system compiler in this lane";
    PowModel compiled, plain;
    const u64 installed = VEXAPI_Ctl_TapeCompileReverse(compiled.tape(), static_cast<VEXAPI_CompileBackend>(id));
    ASSERT_GE(installed, 1u) << "id " << id;
    with_workspace_kind(workspace_kind_of_id(id), [&](auto kd) {
        using K = decltype(kd);
        for (int run = 0; run < runs_for<K>(); ++run) {
            KernelWorkspace<K> want(plain.tape()), got(compiled.tape());
            ReplayStats ws{}, gs{};
            replay_run(plain, want, run, &ws);
            replay_run(compiled, got, run, &gs);
            ASSERT_TRUE(VEXAPI_Ctl_WSLastReverseUsedCompiled(&gs)) << "id " << id;
            for (size_t i = 0; i < plain.taps.size(); ++i)
                for (int l = 0; l < K::W; ++l)
                    ASSERT_TRUE(same_bits(want.adjoint(plain.taps[i], l), got.adjoint(compiled.taps[i], l)))
                        << "id " << id << " run " << run << " tap " << i << " lane " << l << ": interpreter "
                        << want.adjoint(plain.taps[i], l) << ", kernel " << got.adjoint(compiled.taps[i], l);
            EXPECT_EQ(check_run(compiled, got, run), "") << "id " << id << " run " << run;
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Ids, PowZeroBaseCompiled, ::testing::ValuesIn(kCompiledIds),
                         [](const ::testing::TestParamInfo<u32>& i) { return "id" + std::to_string(i.param); });

}  // namespace
}  // namespace vexang::test
