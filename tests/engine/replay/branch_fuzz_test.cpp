// Random piecewise functions with early returns and if / elif / else chains on conditions that
// depend on the inputs, recorded once through the branch and masked-assignment exports (every arm
// runs masked) and replayed on four lanes whose inputs sit on, beside and between the thresholds:
// each lane's value is bit for bit the function evaluated directly on that lane's inputs, its bool
// the directly evaluated bool, and its gradient the one carried through the direct evaluation.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <deque>
#include <random>
#include <vector>

#include "replay/public_recording.h"
#include "replay/workspace_fixture.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

// A program over the inputs x, y, a double r (starts as x) and a bool b (starts false).
struct Cond {
    int var;  // 0 x, 1 y, 2 r
    double c;  // var < c
};
struct Expr {
    int kind;  // 0: r * c1 + v * c2; 1: r * v + c1
    int var;   // v: 0 x, 1 y
    double c1, c2;
};
struct Stmt;
using Block = std::vector<Stmt>;
struct Arm {
    Cond cond;
    Block body;
};
struct Stmt {
    enum Kind { Assign, BoolAssign, Return, If } kind;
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
    Cond cond() { return {pick(3), kThresholds[pick(6)]}; }
    Expr expr() { return {pick(2), pick(2), kScales[pick(6)], kScales[pick(6)]}; }
    Block block(int depth, int n) {
        Block b;
        for (int i = 0; i < n; ++i) {
            Stmt s;
            const int k = pick(depth < 2 ? 5 : 3);
            s.kind = k == 0 ? Stmt::Assign : k == 1 ? Stmt::BoolAssign : k == 2 ? Stmt::Return : Stmt::If;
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

// Direct evaluation with derivatives by x and y.
struct Dual {
    double v, dx, dy;
};
struct Direct {
    Dual x, y, r;
    bool b = false;
    const Dual& var(int k) const { return k == 0 ? x : k == 1 ? y : r; }
    Dual expr(const Expr& e) {
        const Dual& v = var(e.var);
        if (e.kind == 0) {
            const double p = r.v * e.c1, q = v.v * e.c2;
            return {p + q, r.dx * e.c1 + v.dx * e.c2, r.dy * e.c1 + v.dy * e.c2};
        }
        const double p = r.v * v.v;
        return {p + e.c1, r.dx * v.v + r.v * v.dx, r.dy * v.v + r.v * v.dy};
    }
    bool less(const Cond& c) { return var(c.var).v < c.c; }
    void assign_r(const Dual& d) { r = d; }
    void assign_b(bool c) { b = c; }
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
    BranchScope f{};
    std::deque<bool> bools{};
    std::deque<IfScope> scopes{};
    double* var(int k) { return k == 0 ? x : k == 1 ? y : &r; }
    double* expr(const Expr& e) {
        double* v = var(e.var);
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
    bool* less(const Cond& c) {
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
    int arms_seen = 0;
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
        // The record-time values are the direct evaluation at the recorded inputs.
        Direct d0{{*x, 1, 0}, {*y, 0, 1}, {*x, 1, 0}};
        run_block(d0, program);
        ASSERT_EQ(r.r, d0.r.v);
        ASSERT_EQ(r.b, d0.b);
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
                const double tol = 1e-12 * (1 + std::fabs(w.r.dx) + std::fabs(w.r.dy));
                ASSERT_NEAR(ws.adjoint(cx, l), w.r.dx, tol) << "lane " << l;
                ASSERT_NEAR(ws.adjoint(cy, l), w.r.dy, tol) << "lane " << l;
                arms_seen += w.r.dy != 0;
            }
        }
    }
    EXPECT_GT(arms_seen, 0);
}

}  // namespace
