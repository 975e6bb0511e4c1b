// Shared pieces of the tape-stream tests: tapes recorded through the public exports (a small one
// and one that fills every section this engine records), a parser of the stream layout written
// from the format alone, and replays of a tape on every workspace kind as bytes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "blocks/cb_node.h"
#include "lane_pack/workspace_kinds.h"
#include "recording/recording_context.h"
#include "recording/shadow_map.h"
#include "replay/workspace_fixture.h"
#include "vexaNG/apiNG.h"

namespace vexang::testing_support {

using Bytes = std::vector<u8>;

inline u32 rd32(const Bytes& b, u64 at) {
    u32 v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
inline u64 rd64(const Bytes& b, u64 at) {
    u64 v;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}
inline void wr32(Bytes& b, u64 at, u32 v) { std::memcpy(b.data() + at, &v, 4); }
inline void wr64(Bytes& b, u64 at, u64 v) { std::memcpy(b.data() + at, &v, 8); }

struct ParsedSection {
    u32 tag;
    u64 head;     // offset of the section head
    u64 payload;  // offset of the payload
    u64 length;
};

// Parses the layout: header fields, then sections at multiples of 8 with zero padding, the
// final padding present. Failures are reported as test failures.
inline std::vector<ParsedSection> parse_stream(const Bytes& b, u32 mode = 0) {
    std::vector<ParsedSection> out;
    EXPECT_GE(b.size(), 32u);
    if (b.size() < 32) return out;
    EXPECT_EQ(std::memcmp(b.data(), "VNGS", 4), 0);
    EXPECT_EQ(rd32(b, 4), 6u);
    EXPECT_EQ(rd32(b, 8), 20u);
    EXPECT_EQ(rd32(b, 12), mode);
    EXPECT_EQ(rd64(b, 16), b.size());
    EXPECT_EQ(rd64(b, 24), 0u);
    EXPECT_EQ(b.size() % 8, 0u);
    u64 off = 32;
    while (off < b.size()) {
        EXPECT_EQ(off % 8, 0u);
        if (b.size() - off < 16) {
            ADD_FAILURE() << "short section head at " << off;
            break;
        }
        ParsedSection s{rd32(b, off), off, off + 16, rd64(b, off + 8)};
        EXPECT_EQ(rd32(b, off + 4), 0u);
        if (s.length > b.size() - s.payload) {
            ADD_FAILURE() << "section " << s.tag << " runs past the end";
            break;
        }
        out.push_back(s);
        u64 end = s.payload + s.length;
        while (end % 8) {
            EXPECT_EQ(b[end], 0) << "padding of section " << s.tag;
            ++end;
        }
        off = end;
    }
    EXPECT_EQ(off, b.size());
    // Tags 1 to 11 in order, then a subsequence of 12, 13, 14, 20, 16, 17, 18, 19.
    const std::vector<u32> optional = {12, 13, 14, 20, 16, 17, 18, 19};
    size_t next_optional = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        if (i < 11) {
            EXPECT_EQ(out[i].tag, i + 1);
            continue;
        }
        while (next_optional < optional.size() && optional[next_optional] != out[i].tag) ++next_optional;
        EXPECT_LT(next_optional, optional.size()) << "tag " << out[i].tag << " out of order";
        ++next_optional;
    }
    return out;
}

inline const ParsedSection* find_section(const std::vector<ParsedSection>& s, u32 tag) {
    for (const ParsedSection& p : s)
        if (p.tag == tag) return &p;
    return nullptr;
}

// Offset of the payload of the section with the tag (0 when there is none).
inline u64 payload(const std::vector<ParsedSection>& s, u32 tag) {
    const ParsedSection* p = find_section(s, tag);
    return p ? p->payload : 0;
}

// Offsets in section 11 of node n's kind word, its span (first segment), its child count and its
// configuration.
struct NodeAt {
    u64 kind, first, count, config;
};
inline NodeAt node_at(const Bytes& b, const std::vector<ParsedSection>& s, u64 n) {
    u64 p = payload(s, 11) + 8;
    for (u64 i = 0;; ++i) {
        const u64 kind = p;
        const u64 name = rd32(b, p + 4);
        p += 8 + name;
        p = (p + 7) & ~u64{7};
        const u64 children = rd64(b, p + 24);
        NodeAt at{kind, p, p + 24, p + 32 + 8 * children};
        if (i == n) return at;
        p = at.config;
        // Kinds 0 and 2 carry no configuration.
        switch (rd32(b, kind)) {
            case 1: p += 48; break;
            case 3: p += 56; break;
            case 4: p += 40 + 8 * (2 * u64{rd32(b, p)} + rd32(b, p + 4)); break;
            default: break;
        }
    }
}

inline Bytes save(const Tape* t, int mode = 0) {
    const u64 n = VEXAPI_Ctl_TapeSaveBytes(t, mode, nullptr, 0);
    Bytes b(n);
    EXPECT_EQ(VEXAPI_Ctl_TapeSaveBytes(t, mode, b.data(), b.size()), n);
    return b;
}

// The recorded inputs and outputs of a test tape.
struct TapeModel {
    Tape* tape = nullptr;
    std::vector<u64> inputs;   // double inputs
    std::vector<u64> outputs;  // double outputs
    i64 client_block = -1;
    std::vector<i64> solver_blocks;  // Newton, Brent, LM
};

inline CallSiteRecord* test_site(int line) {
    static std::deque<CallSiteRecord> sites;
    CallSiteRecord r{};
    r.file = "model.cpp";
    r.function = "model";
    r.via = "op";
    r.line = static_cast<u32>(line);
    r.column = 3;
    sites.push_back(r);
    return &sites.back();
}

// x, y inputs; z = sin(x * y) + 2, one output.
inline TapeModel record_small() {
    TapeModel m;
    VEXAPI_Ctl_StartRecording();
    static double x, y, p, s, z;
    x = 0.75;
    y = 1.5;
    m.inputs = {VEXAPI_MarkAsInput(&x), VEXAPI_MarkAsInput(&y)};
    p = x * y;
    VEXAPI_Mtt(&x, &y, &p);
    s = std::sin(p);
    VEXAPI_Sint(&p, &s);
    z = s + 2.0;
    VEXAPI_Atc(&s, 2.0, &z);
    m.outputs = {VEXAPI_MarkAsOutput(&z)};
    m.tape = VEXAPI_Ctl_StopRecording();
    return m;
}

inline void* forward_nothing(void*, CBView*) { return nullptr; }
inline void reverse_nothing(void*, CBView*, void*) {}

inline ErrorCheckEntry check_entry(u8 type, u64 payload) {
    ErrorCheckEntry e{};
    e.type = type;
    e.payload = payload;
    return e;
}

// A tape with checkpoints, a plain and a client block, call sites, input marks, frozen values,
// comparisons with switch rows, kinks, bool and integer ops, a select, an error check inside a
// context, an adjoint tap, a passive warning, an array read and a lower bound by active index,
// and a Newton, a Brent and a Levenberg-Marquardt block. depth > 0 adds that many nested plain blocks.
inline TapeModel record_rich(int depth = 0) {
    TapeModel m;
    const RecordingOption opts[] = {{3, 1}, {5, 3}};
    VEXAPI_Ctl_StartRecordingWithOptions(opts, 2);
    static double x, y, d, a, b, c, e, f, g, h, k, w, z1, z2, z3;
    static bool lt, both, notlt, ok;
    static int64_t ix, iy, isum;
    x = 0.75;
    y = 1.5;
    d = 0.25;
    m.inputs = {VEXAPI_MarkAsInput_DBG(&x, test_site(1)), VEXAPI_MarkAsInputScalar_DBG(&y, test_site(2))};
    VEXAPI_MarkAsDiff_DBG(&d, test_site(3));  // a frozen differentiable leaf
    a = x * y;
    VEXAPI_Mtt_DBG(&x, &y, &a, test_site(4));
    b = a * d;
    VEXAPI_Mtt_DBG(&a, &d, &b, test_site(5));
    c = std::exp(b);
    VEXAPI_Et_DBG(&b, &c, test_site(6));
    VEXAPI_CheckPoint();
    for (int i = 0; i < depth; ++i) VEXAPI_Ctl_CBOpen("nest", nullptr);
    const i64 plain = VEXAPI_Ctl_CBOpen("plain", nullptr);
    e = c / y;
    VEXAPI_Dtt_DBG(&c, &y, &e, test_site(7));
    lt = x < e;
    VEXAPI_CmpLT_DBG(&x, &e, &lt, test_site(8));
    f = x > e ? x : e;
    VEXAPI_Maxtt_DBG(&x, &e, &f, test_site(9));
    VEXAPI_Ctl_CBClose(static_cast<u64>(plain));
    for (int i = 1; i <= depth; ++i) VEXAPI_Ctl_CBClose(static_cast<u64>(plain - i));
    static CBClientTable table{};
    table.supported_kinds = 255;
    table.forward = forward_nothing;
    table.reverse = reverse_nothing;
    m.client_block = VEXAPI_Ctl_CBOpen("client", &table);
    g = f * f;
    VEXAPI_Mtt(&f, &f, &g);
    VEXAPI_Ctl_CBClose(static_cast<u64>(m.client_block));
    notlt = !lt;
    VEXAPI_BoolNot(&lt, &notlt);
    both = lt && notlt;
    VEXAPI_BoolAnd(&lt, &notlt, &both);
    h = lt ? g : c;
    VEXAPI_If(&lt, &g, &c, &h);
    ix = std::llround(h * 4);
    k = h * 4;
    VEXAPI_Mtc(&h, 4.0, &k);
    VEXAPI_iIntRoundFromDouble(&k, &ix);
    iy = 3;
    isum = ix + iy;
    VEXAPI_iIntAtt(&ix, &iy, &isum);
    w = static_cast<double>(isum);
    VEXAPI_iIntToDouble(&isum, &w);
    // An error check inside a context: h stays positive.
    const char* ctx_text = "in the model";
    ErrorCheckEntry ce = check_entry(4, reinterpret_cast<u64>(ctx_text));
    const u64 context = VEXAPI_RegisterErrorCheckContextBegin(1, &ce);
    static double zero = 0.0;
    ok = h > zero;
    VEXAPI_CmpGT(&h, &zero, &ok);
    ErrorCheckEntry entries[2] = {check_entry(4, reinterpret_cast<u64>("h must be positive")),
                                  check_entry(8, reinterpret_cast<u64>(&h))};
    ErrorCheckInput in{};
    in.condition = reinterpret_cast<u64>(&ok);
    in.message = reinterpret_cast<u64>("model.cpp");
    in.line = 42;
    VEXAPI_RegisterErrorCheck(&in, 2, entries);
    VEXAPI_RegisterErrorCheckContextEnd(context);
    VEXAPI_CheckPoint();
    z1 = h + w;
    VEXAPI_Att(&h, &w, &z1);
    z2 = std::sin(e) * x;
    z3 = std::sin(e);
    VEXAPI_Sint(&e, &z3);
    VEXAPI_Mtt(&z3, &x, &z2);
    VEXAPI_MarkAdjointTap(&a);
    // Reads of a passive table by an active index and an active key.
    static const double grid[4] = {0.5, 1.25, 2.0, 3.5};
    static double lk, wpos, z6;
    static int64_t ipos;
    VEXAPI_iIntArrayGetD(grid, 1, 4, &ix, &lk);
    VEXAPI_iIntLowerBound(grid, 1, 4, &k, &ipos);
    VEXAPI_iIntToDouble(&ipos, &wpos);
    static double z6a;
    z6a = lk + wpos;
    VEXAPI_Att(&lk, &wpos, &z6a);
    z6 = z6a * x;
    VEXAPI_Mtt(&z6a, &x, &z6);
    // The solver blocks, their unknowns marked inside them as the client SDK does.
    auto code = [](const void* p) { return shadow_lookup(active_recording_context(), p); };
    // Newton: xn^2 - y = 0 from the guess y.
    static double xn, xn2, yn;
    const i64 newton = VEXAPI_Ctl_CBOpenNewton("newton");
    xn = std::sqrt(y);
    VEXAPI_MarkAsInput(&xn);
    xn2 = xn * xn;
    VEXAPI_Mtt(&xn, &xn, &xn2);
    yn = xn2 - y;
    VEXAPI_Stt(&xn2, &y, &yn);
    VEXAPI_Ctl_CBClose(static_cast<u64>(newton));
    const NewtonConfig nc{code(&xn), code(&yn), code(&y), -1.0, 1e-13, 40, 0};
    EXPECT_EQ(VEXAPI_Ctl_CBNewtonConfigure(static_cast<u64>(newton), &nc), 1);
    // Brent: xb^3 - x = 0 on [x - 5, x + 5].
    static double lo, hi, xb, xb2, xb3, yb;
    lo = x - 5.0;
    VEXAPI_Atc(&x, -5.0, &lo);
    hi = x + 5.0;
    VEXAPI_Atc(&x, 5.0, &hi);
    const i64 brent = VEXAPI_Ctl_CBOpenBrent("brent");
    xb = std::cbrt(x);
    VEXAPI_MarkAsInput(&xb);
    xb2 = xb * xb;
    VEXAPI_Mtt(&xb, &xb, &xb2);
    xb3 = xb2 * xb;
    VEXAPI_Mtt(&xb2, &xb, &xb3);
    yb = xb3 - x;
    VEXAPI_Stt(&xb3, &x, &yb);
    VEXAPI_Ctl_CBClose(static_cast<u64>(brent));
    const BrentConfig bc{code(&xb), code(&yb), code(&lo), code(&hi), -2.0, 1e-13, 100, 0};
    EXPECT_EQ(VEXAPI_Ctl_CBBrentConfigure(static_cast<u64>(brent), &bc), 1);
    // LM: the line u0 + u1 t fitted to d_k = x t_k^2 at t = 0, 1, 2.
    static double dk[3], u[2], mk[3], sk[3], rk[3];
    for (int i = 0; i < 3; ++i) {
        dk[i] = x * i * i;
        VEXAPI_Mtc(&x, double(i * i), &dk[i]);
    }
    const i64 lm = VEXAPI_Ctl_CBOpenLM("lm");
    u[0] = 0.0;
    u[1] = 1.0;
    VEXAPI_MarkAsInput(&u[0]);
    VEXAPI_MarkAsInput(&u[1]);
    u64 residuals[3];
    for (int i = 0; i < 3; ++i) {
        mk[i] = u[1] * i;
        VEXAPI_Mtc(&u[1], double(i), &mk[i]);
        sk[i] = u[0] + mk[i];
        VEXAPI_Att(&u[0], &mk[i], &sk[i]);
        rk[i] = sk[i] - dk[i];
        VEXAPI_Stt(&sk[i], &dk[i], &rk[i]);
        residuals[i] = code(&rk[i]);
    }
    VEXAPI_Ctl_CBClose(static_cast<u64>(lm));
    const u64 unknowns[2] = {code(&u[0]), code(&u[1])};
    const double start[2] = {0.0, 1.0};
    const LMConfig lc{unknowns, residuals, start, 2, 3, 1e-12, 1e-12, 1e-12, 200, 0};
    EXPECT_EQ(VEXAPI_Ctl_CBLMConfigure(static_cast<u64>(lm), &lc), 1);
    m.solver_blocks = {newton, brent, lm};
    static double z4, z5;
    z4 = xn * xb;
    VEXAPI_Mtt(&xn, &xb, &z4);
    z5 = u[0] + u[1];
    VEXAPI_Att(&u[0], &u[1], &z5);
    // A passive read of an active bool leaves a warning.
    u8 was_active = 0;
    VEXAPI_BoolExtractPassive(&lt, "model.cpp", 77, 5, &was_active);
    m.outputs = {VEXAPI_MarkAsOutput(&z1), VEXAPI_MarkAsOutput(&z2), VEXAPI_MarkAsOutput(&f),
                 VEXAPI_MarkAsOutput(&z4), VEXAPI_MarkAsOutput(&z5), VEXAPI_MarkAsOutput(&z6)};
    // The client fetches the checks before the stop, which leaves their copy in the tape.
    VEXAPI_Ctl_GetRegisteredChecks(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr);
    m.tape = VEXAPI_Ctl_StopRecording();
    return m;
}

// The stream without the sections of the given tags (the total size fixed).
inline Bytes drop_sections(const Bytes& b, const std::vector<ParsedSection>& secs, std::initializer_list<u32> tags) {
    Bytes out(b.begin(), b.begin() + 32);
    for (const ParsedSection& s : secs) {
        if (std::find(tags.begin(), tags.end(), s.tag) != tags.end()) continue;
        const u64 end = (s.payload + s.length + 7) & ~u64{7};
        out.insert(out.end(), b.begin() + s.head, b.begin() + end);
    }
    wr64(out, 16, out.size());
    return out;
}

// The stream with the payload of one section replaced (the total size fixed).
inline Bytes replace_section(const Bytes& b, const std::vector<ParsedSection>& secs, u32 tag, const Bytes& payload) {
    Bytes out(b.begin(), b.begin() + 32);
    for (const ParsedSection& s : secs) {
        const u64 end = (s.payload + s.length + 7) & ~u64{7};
        if (s.tag != tag) {
            out.insert(out.end(), b.begin() + s.head, b.begin() + end);
            continue;
        }
        out.insert(out.end(), b.begin() + s.head, b.begin() + s.payload);
        wr64(out, out.size() - 8, payload.size());
        out.insert(out.end(), payload.begin(), payload.end());
        out.resize((out.size() + 7) & ~size_t{7}, 0);
    }
    wr64(out, 16, out.size());
    return out;
}

// Forward and reverse of the whole tape on one kind; the value, adjoint and flag planes as bytes.
// With `compiled`: whether both replays ran a compiled kernel.
template <class K>
Bytes replay_bytes(Tape* t, const std::vector<u64>& inputs, const std::vector<u64>& outputs, bool* compiled = nullptr) {
    Workspace<K> ws(t);
    for (size_t i = 0; i < inputs.size(); ++i)
        for (int l = 0; l < K::W; ++l)
            ws.set_value(inputs[i], (inputs[i] & 4) ? l : 0, static_cast<typename K::E>(0.5 + 0.25 * i + 0.125 * l));
    ReplayStats fs{}, rs{};
    VEXAPI_Ctl_ForwardWS(t, ws.v, ws.d, &ws.flags, K::kind, &fs);
    ws.begin_seeds();
    for (size_t i = 0; i < outputs.size(); ++i)
        for (int l = 0; l < K::W; ++l)
            if (ws.d[outputs[i] & 15] && ((outputs[i] & 4) || l == 0)) ws.seed(outputs[i], l, static_cast<typename K::E>(1.0 + i));
    VEXAPI_Ctl_ReverseWS(t, ws.v, ws.d, &ws.flags, K::kind, &rs);
    if (compiled) *compiled = VEXAPI_Ctl_WSLastForwardUsedCompiled(&fs) && VEXAPI_Ctl_WSLastReverseUsedCompiled(&rs);
    Bytes out;
    for (auto* store : {&ws.value_store, &ws.adj_store, &ws.flag_store})
        for (const std::vector<u8>& plane : *store) out.insert(out.end(), plane.begin(), plane.end());
    return out;
}

// Whether node n of the tape is a solver block.
inline bool is_solver_node(const Tape* t, u64 n) {
    CBNode* node = cb_node_at(t, n);
    return node && (node->as_newton() || node->as_brent() || node->as_lm());
}

// The block drives of each solver block on one kind: after a whole-tape forward has filled the
// values, the block's forward, then its reverse from a seed on every differentiable slot; the
// drive's error code and the value, adjoint and flag planes as bytes.
template <class K>
Bytes block_drive_bytes(Tape* t, const std::vector<u64>& inputs) {
    Bytes out;
    for (u64 n = 0; n < cb_node_count(t); ++n) {
        if (!is_solver_node(t, n)) continue;
        Workspace<K> ws(t);
        for (size_t i = 0; i < inputs.size(); ++i)
            for (int l = 0; l < K::W; ++l)
                ws.set_value(inputs[i], (inputs[i] & 4) ? l : 0, static_cast<typename K::E>(0.5 + 0.25 * i + 0.125 * l));
        VEXAPI_Ctl_ForwardWS(t, ws.v, ws.d, &ws.flags, K::kind, nullptr);
        CBExec* e = VEXAPI_Ctl_CBExecCreate(t);
        VEXAPI_Ctl_CBForwardBlock(e, ws.v, ws.d, &ws.flags, K::kind, n);
        ws.begin_seeds();
        for (int b : {1, 2, 3, 5, 6, 7})
            if (ws.d[b])
                for (u64 slot = 1; slot <= ws.count[b]; ++slot) ws.seed(make_code(slot, static_cast<u8>(b)), 0, 1.0f);
        VEXAPI_Ctl_CBReverseBlock(e, ws.v, ws.d, &ws.flags, K::kind, n);
        const i32 error = VEXAPI_Ctl_CBExecError(e);
        VEXAPI_Ctl_CBExecDestroy(e);
        out.insert(out.end(), reinterpret_cast<const u8*>(&error), reinterpret_cast<const u8*>(&error) + 4);
        for (auto* store : {&ws.value_store, &ws.adj_store, &ws.flag_store})
            for (const std::vector<u8>& plane : *store) out.insert(out.end(), plane.begin(), plane.end());
    }
    return out;
}

inline Bytes replay_all_kinds(Tape* t, const std::vector<u64>& inputs, const std::vector<u64>& outputs) {
    Bytes out;
    for (const Bytes& b : {replay_bytes<KindScalarF64>(t, inputs, outputs), replay_bytes<KindScalarF32>(t, inputs, outputs),
                           replay_bytes<KindAvx2F64>(t, inputs, outputs), replay_bytes<KindAvx2F32>(t, inputs, outputs),
                           replay_bytes<KindAvx512F64>(t, inputs, outputs), replay_bytes<KindAvx512F32>(t, inputs, outputs),
                           replay_bytes<KindArm64F64>(t, inputs, outputs), replay_bytes<KindArm64F32>(t, inputs, outputs)})
        out.insert(out.end(), b.begin(), b.end());
    for (const Bytes& b : {block_drive_bytes<KindScalarF64>(t, inputs), block_drive_bytes<KindScalarF32>(t, inputs),
                           block_drive_bytes<KindAvx2F64>(t, inputs), block_drive_bytes<KindAvx2F32>(t, inputs),
                           block_drive_bytes<KindAvx512F64>(t, inputs), block_drive_bytes<KindAvx512F32>(t, inputs),
                           block_drive_bytes<KindArm64F64>(t, inputs), block_drive_bytes<KindArm64F32>(t, inputs)})
        out.insert(out.end(), b.begin(), b.end());
    return out;
}

}  // namespace vexang::testing_support
