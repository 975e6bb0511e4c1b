#include "persist/cb_node_stream.h"

#include "blocks/cb_client_node.h"
#include "blocks/cb_sequential_node.h"
#include "persist/stream_codes.h"

namespace vexang {

// The Newton, Brent and Levenberg-Marquardt node classes fill their entries here.
const SolverNodeHooks kSolverNodeHooks = {};

u32 cb_stream_kind(CBNode* node) {
    if (node->as_newton()) return kNodeNewton;
    if (node->as_brent()) return kNodeBrent;
    if (node->as_lm()) return kNodeLM;
    if (node->client_table()) return kNodeClient;
    return kNodeSequential;
}

void cb_write_node_config(StreamWriter& w, CBNode* node, u32 kind) {
    const SolverNodeHooks& h = kSolverNodeHooks;
    if (kind == kNodeNewton) {
        NewtonStreamConfig c{};
        if (h.newton_get) h.newton_get(node, &c);
        w.put_u64(c.x);
        w.put_u64(c.residual);
        w.put_u64(c.guess);
        w.put_f64(c.fallback);
        w.put_f64(c.tolerance);
        w.put_u32(c.max_iterations);
        w.put_u32(0);
    } else if (kind == kNodeBrent) {
        BrentStreamConfig c{};
        if (h.brent_get) h.brent_get(node, &c);
        w.put_u64(c.x);
        w.put_u64(c.residual);
        w.put_u64(c.lower);
        w.put_u64(c.upper);
        w.put_f64(c.fallback);
        w.put_f64(c.tolerance);
        w.put_u32(c.max_iterations);
        w.put_u32(0);
    } else if (kind == kNodeLM) {
        LMStreamConfig c{};
        if (!h.lm_get || !h.lm_get(node, &c)) c = LMStreamConfig{};
        w.put_u32(c.nx);
        w.put_u32(c.ny);
        w.put_i32(c.max_fev);
        w.put_u32(c.flags);
        w.put_f64(c.ftol);
        w.put_f64(c.xtol);
        w.put_f64(c.gtol);
        for (u32 i = 0; i < c.nx; ++i) w.put_u64(c.x_codes[i]);
        for (u32 i = 0; i < c.ny; ++i) w.put_u64(c.residual_codes[i]);
        for (u32 i = 0; i < c.nx; ++i) w.put_f64(c.initial[i]);
    }
}

namespace {

CBNode* read_newton(StreamCursor& c, const Tape* t) {
    NewtonStreamConfig n{};
    n.x = c.get_u64();
    n.residual = c.get_u64();
    n.guess = c.get_u64();
    n.fallback = c.get_f64();
    n.tolerance = c.get_f64();
    n.max_iterations = c.get_u32();
    c.get_u32();
    if (!c.ok || !kSolverNodeHooks.newton_make) return nullptr;
    // The solved-for variable and the residual are variables; the guess may be a constant.
    if (!valid_var_code(t, n.x) || !valid_var_code(t, n.residual) || !valid_operand_code(t, n.guess)) return nullptr;
    return kSolverNodeHooks.newton_make(n);
}

CBNode* read_brent(StreamCursor& c, const Tape* t) {
    BrentStreamConfig b{};
    b.x = c.get_u64();
    b.residual = c.get_u64();
    b.lower = c.get_u64();
    b.upper = c.get_u64();
    b.fallback = c.get_f64();
    b.tolerance = c.get_f64();
    b.max_iterations = c.get_u32();
    c.get_u32();
    if (!c.ok || !kSolverNodeHooks.brent_make) return nullptr;
    if (!valid_var_code(t, b.x) || !valid_var_code(t, b.residual) || !valid_operand_code(t, b.lower) ||
        !valid_operand_code(t, b.upper))
        return nullptr;
    return kSolverNodeHooks.brent_make(b);
}

CBNode* read_lm(StreamCursor& c, const Tape* t) {
    LMStreamConfig m{};
    m.nx = c.get_u32();
    m.ny = c.get_u32();
    m.max_fev = c.get_i32();
    m.flags = c.get_u32();
    m.ftol = c.get_f64();
    m.xtol = c.get_f64();
    m.gtol = c.get_f64();
    // The arrays' bytes must be there before anything is allocated for them.
    const u64 words = u64{m.nx} * 2 + m.ny;
    if (!c.fits(words, 8) || !kSolverNodeHooks.lm_make) return nullptr;
    GrowArray<u64> codes{};
    GrowArray<double> initial{};
    CBNode* node = nullptr;
    if (vec_resize_zero(codes, u64{m.nx} + m.ny) && vec_resize_zero(initial, m.nx)) {
        bool ok = true;
        for (u64 i = 0; i < codes.size; ++i) {
            codes.data[i] = c.get_u64();
            ok = ok && valid_var_code(t, codes.data[i]);
        }
        for (u64 i = 0; i < initial.size; ++i) initial.data[i] = c.get_f64();
        if (ok && c.ok) {
            m.x_codes = codes.data;
            m.residual_codes = codes.data + m.nx;
            m.initial = initial.data;
            node = kSolverNodeHooks.lm_make(m);
        }
    }
    vec_free(codes);
    vec_free(initial);
    return node;
}

}  // namespace

CBNode* cb_read_node(StreamCursor& c, const Tape* t, u32 kind) {
    switch (kind) {
        case kNodeSequential: return cb_new_node<CBSequentialNode>();
        case kNodeClient: return cb_new_node<CBClientNode>(nullptr);
        case kNodeNewton: return read_newton(c, t);
        case kNodeBrent: return read_brent(c, t);
        case kNodeLM: return read_lm(c, t);
        default: return nullptr;
    }
}

}  // namespace vexang
