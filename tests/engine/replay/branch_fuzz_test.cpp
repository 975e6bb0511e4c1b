// Random piecewise functions with early returns and if / elif / else chains on conditions that
// depend on the inputs, recorded once through the branch and masked-assignment exports (every arm
// runs masked, on a double, a bool and an integer destination) and replayed on four lanes whose
// inputs sit on, beside and between the thresholds: each lane's value is bit for bit the function
// evaluated directly on that lane's inputs, its bool and integer the directly evaluated ones, and
// its gradient the one carried through the direct evaluation.
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>
#include <deque>
#include <random>
#include <vector>

#include "replay/public_recording.h"
#include "replay/workspace_fixture.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

// A program over the inputs x, y, a double r (starts as x), a bool b (starts false) and an
// integer n (starts 0, passive).
struct Cond {
    int var;  // 0 x, 1 y, 2 r, 3 n
    double c;  // var < c (n < the integer 2c)
};
struct Expr {
    int kind;  // 0: r * c1 + v * c2; 1: r * v + c1; 2: r * c1 + double(n)
    int var;   // v: 0 x, 1 y
    double c1, c2;
};
// The integer statements: 0 n = trunc(v * c1); 1 n = n + trunc(v * c1); 2 n = the literal 4 c2,
// with e.var naming v as in Expr.
struct Stmt;
using Block = std::vector<Stmt>;
struct Arm {
    Cond cond;
    Block body;
};
struct Stmt {
    enum Kind { Assign, BoolAssign, Return, IntAssign, If } kind;
    Expr e{};
    Cond cond{};
    std::vector<Arm> arms;
    bool has_else = false;
    Block else_body;
};

const double kThresholds[] = {-1.0, -0.5, 0.0, 0.5, 1.0, 2.0};
const double kScales[] = {0.5, -1.5, 2.0, 0.75, -0.25, 3.0};

struct Generator {
    std::mt19937_64 rng;
    int pick(int n) { return static_cast<int>(rng() % static_cast<u64>(n)); }
    Cond cond() { return {pick(4), kThresholds[pick(6)]}; }
    Expr expr() { return {pick(3), pick(2), kScales[pick(6)], kScales[pick(6)]}; }
    Block block(int depth, int n) {
        Block b;
        for (int i = 0; i < n; ++i) {
            Stmt s;
            const int k = pick(depth < 2 ? 6 : 4);
            s.kind = k == 0 ? Stmt::Assign : k == 1 ? Stmt::BoolAssign : k == 2 ? Stmt::Return : k == 3 ? Stmt::IntAssign
                                                                                                      : Stmt::If;
            if (s.kind == Stmt::Return && depth == 0) s.kind = Stmt::Assign;  // returns sit inside arms
            s.e = expr();
            s.cond = cond();
            if (s.kind == Stmt::If) {
                const int arms = 1 + pick(3);
                for (int a = 0; a < arms; ++a) s.arms.push_back({cond(), block(depth + 1, 1 + pick(2))});
                s.has_else = pick(2);
                if (s.has_else) s.else_body = block(depth + 1, 1 + pick(2));
            }
            b.push_back(std::move(s));
        }
        return b;
    }
};

// The program's walk, shared by the direct evaluation and the recording; returns true when the
// function has returned for certain (the rest is skipped, open chains are closed).
template <class B>
bool run_block(B& be, const Block& body) {
    for (const Stmt& s : body) {
        switch (s.kind) {
            case Stmt::Assign: be.assign_r(be.expr(s.e)); break;
            case Stmt::BoolAssign: be.assign_b(be.less(s.cond)); break;
            case Stmt::IntAssign: be.assign_n(be.int_expr(s.e)); break;
            case Stmt::Return:
                be.assign_r(be.expr(s.e));
                if (be.ret()) return true;
                break;
            case Stmt::If: {
                auto chain = be.if_begin();
                bool returned = false;
                for (size_t i = 0; i < s.arms.size() && !returned; ++i) {
                    auto c = be.less(s.arms[i].cond);
                    if (be.arm(chain, c, i == 0)) returned = run_block(be, s.arms[i].body);
                }
                if (!returned && s.has_else && be.else_arm(chain)) returned = run_block(be, s.else_body);
                be.if_end(chain);
                if (returned) return true;
                break;
            }
        }
    }
    return false;
}

// Direct evaluation with derivatives by x and y. Integers wrap; truncation out of range (or of a
// NaN) gives the most negative integer.
struct Dual {
    double v, dx, dy;
};
i64 trunc_to_int(double d) {
    return d >= -9223372036854775808.0 && d < 9223372036854775808.0 ? static_cast<i64>(d) : INT64_MIN;
}
i64 int_threshold(double c) { return static_cast<i64>(2 * c); }
i64 int_literal(double c2) { return static_cast<i64>(4 * c2); }
struct Direct {
    Dual x, y, r;
    bool b = false;
    i64 n = 0;
    const Dual& var(int k) const { return k == 0 ? x : k == 1 ? y : r; }
    Dual expr(const Expr& e) {
        const Dual& v = var(e.var);
        if (e.kind == 2) {
            const double p = r.v * e.c1, q = static_cast<double>(n);
            return {p + q, r.dx * e.c1, r.dy * e.c1};
        }
        if (e.kind == 0) {
            const double p = r.v * e.c1, q = v.v * e.c2;
            return {p + q, r.dx * e.c1 + v.dx * e.c2, r.dy * e.c1 + v.dy * e.c2};
        }
        const double p = r.v * v.v;
        return {p + e.c1, r.dx * v.v + r.v * v.dx, r.dy * v.v + r.v * v.dy};
    }
    bool less(const Cond& c) { return c.var == 3 ? n < int_threshold(c.c) : var(c.var).v < c.c; }
    i64 int_expr(const Expr& e) {
        if (e.kind == 2) return int_literal(e.c2);
        const i64 k = trunc_to_int(var(e.var).v * e.c1);
        return e.kind == 0 ? k : static_cast<i64>(static_cast<u64>(n) + static_cast<u64>(k));
    }
    void assign_r(const Dual& d) { r = d; }
    void assign_b(bool c) { b = c; }
    void assign_n(i64 v) { n = v; }
    bool ret() { return true; }
    struct Chain {
        bool taken = false;
    };
    Chain if_begin() { return {}; }
    bool arm(Chain& ch, bool c, bool) {
        const bool run = !ch.taken && c;
        ch.taken |= run;
        return run;
    }
    bool else_arm(Chain& ch) { return !ch.taken; }
    void if_end(Chain&) {}
};

// The recording: the client's own values at fixed addresses, each operation reported.
struct Recorder {
    PublicRecording& rec;
    double* x;
    double* y;
    double r = 0;
    bool b = false;
    i64 n = 0;
    BranchScope f{};
    std::deque<bool> bools{};
    std::deque<i64> ints{};
    std::deque<IfScope> scopes{};
    double* var(int k) { return k == 0 ? x : k == 1 ? y : &r; }
    i64* int_cell(i64 v) {
        ints.push_back(v);
        return &ints.back();
    }
    double* expr(const Expr& e) {
        double* v = var(e.var);
        if (e.kind == 2) {
            double* p = rec.cell(r * e.c1);
            VEXAPI_Mtc(&r, e.c1, p);
            double* q = rec.cell(static_cast<double>(n));
            VEXAPI_iIntToDouble(&n, q);
            double* s = rec.cell(*p + *q);
            VEXAPI_Att(p, q, s);
            return s;
        }
        if (e.kind == 0) {
            double* p = rec.cell(r * e.c1);
            VEXAPI_Mtc(&r, e.c1, p);
            double* q = rec.cell(*v * e.c2);
            VEXAPI_Mtc(v, e.c2, q);
            double* s = rec.cell(*p + *q);
            VEXAPI_Att(p, q, s);
            return s;
        }
        double* p = rec.cell(r * *v);
        VEXAPI_Mtt(&r, v, p);
        double* s = rec.cell(*p + e.c1);
        VEXAPI_Atc(p, e.c1, s);
        return s;
    }
    // The literal statement has no source: it is assigned here and gives null.
    i64* int_expr(const Expr& e) {
        if (e.kind == 2) {
            const i64 old = n;
            n = int_literal(e.c2);
            VEXAPI_iIntAssignLiteral(n, &n, old);
            return nullptr;
        }
        double* v = var(e.var);
        double* p = rec.cell(*v * e.c1);
        VEXAPI_Mtc(v, e.c1, p);
        i64* k = int_cell(trunc_to_int(*p));
        VEXAPI_iIntTruncFromDouble(p, k);
        if (e.kind == 0) return k;
        i64* s = int_cell(static_cast<i64>(static_cast<u64>(n) + static_cast<u64>(*k)));
        VEXAPI_iIntAtt(&n, k, s);
        return s;
    }
    bool* less(const Cond& c) {
        if (c.var == 3) {
            i64* k = int_cell(int_threshold(c.c));
            bools.push_back(n < *k);
            VEXAPI_iIntCmpLT(&n, k, &bools.back());
            return &bools.back();
        }
        double* a = var(c.var);
        double* k = rec.cell(c.c);
        bools.push_back(*a < c.c);
        VEXAPI_CmpLT(a, k, &bools.back());
        return &bools.back();
    }
    void assign_r(double* src) {
        const double old = r;
        r = *src;
        VEXAPI_VarMaskAssign(src, &r, 0, old);
    }
    void assign_b(bool* c) {
        const bool old = b;
        b = *c;
        VEXAPI_BoolMaskAssign(c, &b, old);
    }
    void assign_n(i64* src) {
        if (!src) return;
        const i64 old = n;
        n = *src;
        VEXAPI_iIntMaskAssign(src, &n, false, old);
    }
    bool ret() {
        uint8_t now = 0;
        VEXAPI_iVarBranchFunctionReturn(&f, &now);
        return now != 0;
    }
    IfScope* if_begin() {
        scopes.push_back(IfScope{});
        VEXAPI_iVarBranchIfBegin(&scopes.back(), &f);
        return &scopes.back();
    }
    bool arm(IfScope* s, bool* c, bool first) {
        uint8_t run = 0;
        if (first) VEXAPI_iVarBranchIf(c, &f, s, &run);
        else VEXAPI_iVarBranchIfElse(c, &f, s, &run);
        return run != 0;
    }
    bool else_arm(IfScope* s) {
        uint8_t run = 0;
        VEXAPI_iVarBranchElse(&f, s, &run);
        return run != 0;
    }
    void if_end(IfScope* s) { VEXAPI_iVarBranchIfEnd(&f, s); }
};

// Lane `lane` of an integer cell of an f64 kind.
template <class K>
i64 int_lane(const Workspace<K>& ws, u64 code, int lane) {
    return std::bit_cast<i64>(ws.value(code, lane));
}

// Inputs on each threshold, one ulp either side, and between thresholds.
std::vector<double> input_values() {
    std::vector<double> v;
    for (double t : kThresholds) {
        v.push_back(t);
        v.push_back(std::nextafter(t, -10.0));
        v.push_back(std::nextafter(t, 10.0));
        v.push_back(t + 0.25);
    }
    v.push_back(-3.0);
    return v;
}

TEST(BranchFuzz, ReplayedLanesEqualDirectEvaluation) {
    using K = KindAvx2F64;
    const std::vector<double> inputs = input_values();
    int arms_seen = 0, ints_seen = 0;
    for (u64 seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Generator g{std::mt19937_64(seed)};
        const Block program = g.block(0, 3 + g.pick(4));

        PublicRecording rec;
        double* x = rec.cell(0.3);
        double* y = rec.cell(-0.7);
        const u64 cx = VEXAPI_MarkAsInput(x);
        const u64 cy = VEXAPI_MarkAsInput(y);
        Recorder r{rec, x, y};
        VEXAPI_iVarBranchFunctionBegin(&r.f);
        VEXAPI_Assign(x, &r.r, 0);
        r.r = *x;
        run_block(r, program);
        VEXAPI_iVarBranchFunctionEnd(&r.f);
        const u64 out_r = VEXAPI_MarkAsOutput(&r.r);
        const u64 out_b = VEXAPI_BoolMarkAsOutput(&r.b);
        const u64 out_n = VEXAPI_iIntMarkAsOutput(&r.n);
        // The record-time values are the direct evaluation at the recorded inputs.
        Direct d0{{*x, 1, 0}, {*y, 0, 1}, {*x, 1, 0}};
        run_block(d0, program);
        ASSERT_EQ(r.r, d0.r.v);
        ASSERT_EQ(r.b, d0.b);
        ASSERT_EQ(r.n, d0.n);
        ASSERT_NE(rec.stop(), nullptr);
        ASSERT_EQ(out_r & 1, 1u);

        Workspace<K> ws(rec.tape);
        std::mt19937_64 pick(seed * 7919);
        for (int batch = 0; batch < 16; ++batch) {
            Direct want[K::W];
            for (int l = 0; l < K::W; ++l) {
                const double xv = inputs[pick() % inputs.size()], yv = inputs[pick() % inputs.size()];
                ws.set_value(cx, l, xv);
                ws.set_value(cy, l, yv);
                want[l] = Direct{{xv, 1, 0}, {yv, 0, 1}, {xv, 1, 0}};
                run_block(want[l], program);
            }
            VEXAPI_Ctl_ForwardWS(rec.tape, ws.v, ws.d, &ws.flags, K::kind, nullptr);
            ws.begin_seeds();
            for (int l = 0; l < K::W; ++l) ws.seed(out_r, l, 1.0);
            VEXAPI_Ctl_ReverseWS(rec.tape, ws.v, ws.d, &ws.flags, K::kind, nullptr);
            for (int l = 0; l < K::W; ++l) {
                const Direct& w = want[l];
                ASSERT_EQ(std::bit_cast<u64>(ws.value(out_r, l)), std::bit_cast<u64>(w.r.v))
                    << "lane " << l << " x " << ws.value(cx, l) << " y " << ws.value(cy, l);
                if (out_b & 1) {
                    ASSERT_EQ(ws.bool_byte(out_b, l), w.b ? 1 : 0) << "lane " << l;
                }
                if (out_n & 1) {
                    ASSERT_EQ(int_lane(ws, out_n, l), w.n) << "lane " << l;
                    ints_seen += w.n != d0.n;
                } else {
                    ASSERT_EQ(w.n, d0.n) << "lane " << l;  // n does not depend on the inputs
                }
                const double tol = 1e-12 * (1 + std::fabs(w.r.dx) + std::fabs(w.r.dy));
                ASSERT_NEAR(ws.adjoint(cx, l), w.r.dx, tol) << "lane " << l;
                ASSERT_NEAR(ws.adjoint(cy, l), w.r.dy, tol) << "lane " << l;
                arms_seen += w.r.dy != 0;
            }
        }
    }
    EXPECT_GT(arms_seen, 0);
    EXPECT_GT(ints_seen, 0);
}

}  // namespace
