/*
 * Turns compute-block nodes into tape stream records and back. On the way out, cb_stream_kind
 * picks a node's kind and cb_write_node_config copies its settings through a get hook into a plain
 * record, then puts the fields out in a fixed order. On the way in, cb_read_node runs the kind's
 * reader, which takes the fields in that same order, checks the codes against the loaded tape and
 * only then calls the make hook. Nothing in the stream marks a field, so each list of puts and its
 * list of gets must change together.
 */
#include "persist/cb_node_stream.h"

#include "blocks/cb_client_node.h"
#include "blocks/cb_sequential_node.h"
#include "blocks/cb_solver_codes.h"
#include "blocks/cb_solver_node.h"
#include "persist/stream_codes.h"

namespace vexang {

namespace {

bool newton_get(CBNode* node, NewtonStreamConfig* out) {
    // The cast doubles as the class test: a node of another class gives null, and out is left
    // untouched.
    CBNewtonNode* n = node->as_newton();
    if (!n) return false;
    const NewtonConfig& c = n->config;
    *out = NewtonStreamConfig{c.x, c.residual, c.initial_guess, c.fallback, c.tol, static_cast<u32>(c.max_iter)};
    return true;
}

CBNode* newton_make(const NewtonStreamConfig& s) {
    CBNewtonNode* n = cb_new_node<CBNewtonNode>();
    if (!n) return nullptr;
    n->config.x = s.x;
    n->config.residual = s.residual;
    n->config.initial_guess = s.guess;
    n->config.fallback = s.fallback;
    n->config.tol = s.tolerance;
    // read_newton has refused counts above 0x7FFFFFFF, so the cast cannot turn negative. A
    // negative limit in a node would be written as a huge count (-1 as 0xFFFFFFFF) and refused on
    // reading.
    n->config.max_iter = static_cast<i32>(s.max_iterations);
    return n;
}

bool brent_get(CBNode* node, BrentStreamConfig* out) {
    CBBrentNode* b = node->as_brent();
    if (!b) return false;
    const BrentConfig& c = b->config;
    *out = BrentStreamConfig{c.x, c.residual, c.lo, c.hi, c.fallback, c.tol, static_cast<u32>(c.max_iter)};
    return true;
}

CBNode* brent_make(const BrentStreamConfig& s) {
    CBBrentNode* b = cb_new_node<CBBrentNode>();
    if (!b) return nullptr;
    b->config.x = s.x;
    b->config.residual = s.residual;
    b->config.lo = s.lower;
    b->config.hi = s.upper;
    b->config.fallback = s.fallback;
    b->config.tol = s.tolerance;
    b->config.max_iter = static_cast<i32>(s.max_iterations);
    return b;
}

bool lm_get(CBNode* node, LMStreamConfig* out) {
    CBLMNode* m = node->as_lm();
    if (!m) return false;
    // The three arrays always agree in length after a configure; a node they disagree on is
    // written with the lengths its arrays have in common.
    const u64 nx = m->unknowns.size < m->initial_values.size ? m->unknowns.size : m->initial_values.size;
    // nx bounds both the code list and the initial values when they are written, so the shorter
    // array decides: 3 unknowns with 2 initial values are written as 2 of each.
    out->nx = static_cast<u32>(nx);
    out->ny = static_cast<u32>(m->residuals.size);
    out->max_fev = m->max_fev;
    out->flags = (m->configured ? 1u : 0u) | (m->unusable ? 2u : 0u);
    out->ftol = m->ftol;
    out->xtol = m->xtol;
    out->gtol = m->gtol;
    // These three pointers stay good only while the node's arrays are neither changed nor freed.
    out->x_codes = m->unknowns.data;
    out->residual_codes = m->residuals.data;
    out->initial = m->initial_values.data;
    return true;
}

CBNode* lm_make(const LMStreamConfig& s) {
    CBLMNode* m = cb_new_node<CBLMNode>();
    if (!m) return nullptr;
    // The elements are copied into the node's own arrays, so the caller may free its scratch once
    // this returns.
    for (u32 i = 0; i < s.nx; ++i) {
        vec_push(m->unknowns, s.x_codes[i]);
        vec_push(m->initial_values, s.initial[i]);
    }
    for (u32 k = 0; k < s.ny; ++k) vec_push(m->residuals, s.residual_codes[k]);
    // The pushes are not checked one by one; a failure in any of them shows here. The partly
    // filled node is destroyed because the caller gets only null and could not release it.
    if (m->unknowns.failed || m->initial_values.failed || m->residuals.failed) {
        m->destroy(1);
        return nullptr;
    }
    m->max_fev = s.max_fev;
    m->configured = (s.flags & 1u) != 0;
    m->unusable = (s.flags & 2u) != 0;
    m->ftol = s.ftol;
    m->xtol = s.xtol;
    m->gtol = s.gtol;
    return m;
}

}  // namespace

const SolverNodeHooks kSolverNodeHooks = {newton_get, newton_make, brent_get, brent_make, lm_get, lm_make};

u32 cb_stream_kind(CBNode* node) {
    // The solver classes are asked first, so a client table counts only for a node that is none of
    // them. A node that matches no test is written as sequential, without a configuration.
    if (node->as_newton()) return kNodeNewton;
    if (node->as_brent()) return kNodeBrent;
    if (node->as_lm()) return kNodeLM;
    if (node->client_table()) return kNodeClient;
    return kNodeSequential;
}

void cb_write_node_config(StreamWriter& w, CBNode* node, u32 kind) {
    const SolverNodeHooks& h = kSolverNodeHooks;
    if (kind == kNodeNewton) {
        // Zeroed first, so that a get that fails still yields a record of full length and the
        // reader stays in step.
        NewtonStreamConfig c{};
        if (h.newton_get) h.newton_get(node, &c);
        w.put_u64(c.x);
        w.put_u64(c.residual);
        w.put_u64(c.guess);
        w.put_f64(c.fallback);
        w.put_f64(c.tolerance);
        w.put_u32(c.max_iterations);
        // Fills the record up to 48 bytes, a whole number of 8-byte words; read_newton takes this
        // word and ignores its value.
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
        // Without a filled record both counts must be 0, so that the loops below never follow the
        // null array pointers.
        if (!h.lm_get || !h.lm_get(node, &c)) c = LMStreamConfig{};
        w.put_u32(c.nx);
        w.put_u32(c.ny);
        w.put_i32(c.max_fev);
        w.put_u32(c.flags);
        w.put_f64(c.ftol);
        w.put_f64(c.xtol);
        w.put_f64(c.gtol);
        // After the 40-byte head come unknown codes, residual codes, then initial values: nx = 2
        // and ny = 3 give 40 + 16 + 24 + 16 = 96 bytes.
        for (u32 i = 0; i < c.nx; ++i) w.put_u64(c.x_codes[i]);
        for (u32 i = 0; i < c.ny; ++i) w.put_u64(c.residual_codes[i]);
        for (u32 i = 0; i < c.nx; ++i) w.put_f64(c.initial[i]);
    }
}

namespace {

// The largest iteration limit a recording configures (the configuration records keep an int32).
inline constexpr u32 kMaxSolverIterations = 0x7FFFFFFFu;

CBNode* read_newton(StreamCursor& c, const Tape* t) {
    NewtonStreamConfig n{};
    n.x = c.get_u64();
    n.residual = c.get_u64();
    n.guess = c.get_u64();
    n.fallback = c.get_f64();
    n.tolerance = c.get_f64();
    n.max_iterations = c.get_u32();
    c.get_u32();
    // The gets above are not tested singly; a short read is caught here, before any field is used.
    if (!c.ok || !kSolverNodeHooks.newton_make) return nullptr;
    // The codes as the configure export admits them, and, for a frozen double, its cell in the
    // loaded frozen plane (a recording's covers every slot). The limit is a signed 32-bit count
    // when recorded: a larger one is no limit a recording makes.
    if (!newton_codes_admitted(t, n.x, n.residual, n.guess) || !readable_operand_code(t, n.x) ||
        !readable_operand_code(t, n.residual) || !readable_operand_code(t, n.guess) ||
        n.max_iterations > kMaxSolverIterations)
        return nullptr;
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
    // The same checks as read_newton's, with the two bounds in place of the guess.
    if (!brent_codes_admitted(t, b.x, b.residual, b.lower, b.upper) || !readable_operand_code(t, b.x) ||
        !readable_operand_code(t, b.residual) || !readable_operand_code(t, b.lower) ||
        !readable_operand_code(t, b.upper) || b.max_iterations > kMaxSolverIterations)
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
    // The node keeps its lengths as int32.
    if (m.nx > 0x7fffffffu || m.ny > 0x7fffffffu) return nullptr;
    // nx counts twice, for a code and an initial value each. The sum is taken in 64 bits because
    // two counts at their limit give 6442450941, which 32 bits cannot hold.
    const u64 words = u64{m.nx} * 2 + m.ny;
    if (!c.fits(words, 8) || !kSolverNodeHooks.lm_make) return nullptr;
    // From here on, every path must reach the two vec_free calls below, so failures leave node
    // null instead of returning.
    GrowArray<u64> codes{};
    GrowArray<double> initial{};
    CBNode* node = nullptr;
    // One array holds both code lists, the residuals starting at index nx: with nx = 2 and ny = 3,
    // entries 0 and 1 are unknowns and 2 to 4 residuals.
    if (vec_resize_zero(codes, u64{m.nx} + m.ny) && vec_resize_zero(initial, m.nx)) {
        bool ok = true;
        for (u64 i = 0; i < codes.size; ++i) {
            codes.data[i] = c.get_u64();
            ok = ok && readable_operand_code(t, codes.data[i]);
        }
        for (u64 i = 0; i < initial.size; ++i) initial.data[i] = c.get_f64();
        ok = ok && lm_codes_admitted(t, codes.data, m.nx, codes.data + m.nx, m.ny);
        if (ok && c.ok) {
            // The record only borrows the scratch arrays; lm_make copies them before they are
            // freed.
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
        // Sequential and client nodes take no bytes from the cursor, matching the writer, which
        // puts none for them.
        case kNodeSequential: return cb_new_node<CBSequentialNode>();
        case kNodeClient: return cb_new_node<CBClientNode>(nullptr);
        case kNodeNewton: return read_newton(c, t);
        case kNodeBrent: return read_brent(c, t);
        case kNodeLM: return read_lm(c, t);
        default: return nullptr;
    }
}

}  // namespace vexang
