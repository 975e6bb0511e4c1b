// Kernel blob tests: a three-segment model with a division, transcendental functions and state
// carried between segments; blob byte helpers (offsets, payload hash); a replay that reports the
// bits of every output value and checked adjoint and whether the kernels ran.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "compile/child_process.h"
#include "compile/kernel_blobs.h"
#include "compile/reverse_kernels_fixture.h"
#include "recording/constant_pool.h"

namespace vexang::test {

// q = x*y / s is born in segment 0 and read in segments 1 and 2, so the reverse kernel of
// segment 1 adds onto the adjoint segment 2's kernel left in q's cell. k is a constant of segment 1 (another k: another tape).
struct BlobModel : ReverseModel {
    explicit BlobModel(double k = 1.5) {
        double *x = cell(0.5), *y = cell(1.5), *s = cell(2.0);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        VEXAPI_MarkAsInputScalar(s);
        double *xy = cell(), *q = cell(), *e = cell(), *sn = cell();
        VEXAPI_Mtt(x, y, xy);
        VEXAPI_Dtt(xy, s, q);
        VEXAPI_CheckPoint();
        VEXAPI_Et(q, e);
        VEXAPI_Sint(x, sn);
        VEXAPI_Mtc(sn, k, out());
        VEXAPI_Att(e, q, out());
        VEXAPI_CheckPoint();
        VEXAPI_Mtt(q, y, out());
        finish(x, y, s, {});
    }
};

using Bytes = std::vector<u8>;

inline u64 rd64(const Bytes& b, u64 at) {
    u64 v = 0;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}
inline void wr64(Bytes& b, u64 at, u64 v) { std::memcpy(b.data() + at, &v, 8); }
inline void wr32(Bytes& b, u64 at, u32 v) { std::memcpy(b.data() + at, &v, 4); }

// The payload hash at offset 48 made to fit the bytes after the header again.
inline void rehash(Bytes& b) { wr64(b, 48, fnv1a64_bytes(b.data() + 72, b.size() - 72)); }

// Offset of record i (forward records first, then reverse ones) in a well-formed blob.
inline u64 record_at(const Bytes& b, u64 i) {
    const u64 forward = rd64(b, 24);
    u64 at = 72;
    for (u64 k = 0; k < i; ++k) at += (k < forward ? 92 : 100) + rd64(b, at + 84) + (k < forward ? 0 : 8 * rd64(b, at + 92 + rd64(b, at + 84)));
    return at;
}

// The carried-state count of the reverse record at `at`.
inline u64 carried_count_at(const Bytes& b, u64 at) { return rd64(b, at + 92 + rd64(b, at + 84)); }

// Index of the first reverse record that carries state (record count when none does).
inline u64 carrying_record(const Bytes& b) {
    const u64 forward = rd64(b, 24), all = forward + rd64(b, 32);
    for (u64 i = forward; i < all; ++i)
        if (carried_count_at(b, record_at(b, i)) > 0) return i;
    return all;
}

// 0 and the blob, or the extraction's code and nothing.
inline int extract(Tape* t, Bytes* out, u32* kind) {
    void* p = nullptr;
    u64 n = 0;
    *kind = 0;
    const int rc = VEXAPI_Ctl_TapeExtractBlobs(t, &p, &n, kind);
    out->assign(static_cast<const u8*>(p), static_cast<const u8*>(p) + n);
    VEXAPI_Ctl_ReleaseMem(p);
    return rc;
}

inline int reinstate(Tape* t, const Bytes& b, u32 kind) {
    // An exact-size copy: the sanitizer pass sees any read past the end.
    std::unique_ptr<u8[]> copy(new u8[b.size() ? b.size() : 1]);
    if (!b.empty()) std::memcpy(copy.get(), b.data(), b.size());
    return VEXAPI_Ctl_TapeReinstateBlobs(t, copy.get(), b.size(), kind);
}

// Compiles forward and reverse kernels of every segment with the ids.
inline void compile_both(Tape* t, u32 forward_id, u32 reverse_id) {
    VEXAPI_Ctl_TapeCompile(t, 0, t->checkpoints.size, static_cast<VEXAPI_CompileBackend>(forward_id));
    VEXAPI_Ctl_TapeCompileReverse(t, static_cast<VEXAPI_CompileBackend>(reverse_id));
}

inline u64 forward_kernel_count(const Tape* t) {
    u64 n = 0;
    for (u64 s = 0; s <= t->checkpoints.size; ++s) n += VEXAPI_Ctl_TapeSegmentCompiled(t, s);
    return n;
}

struct ReplayBits {
    std::string bits;  // hex of every output value and checked adjoint, all lanes
    bool forward_compiled = false, reverse_compiled = false;
};

// A forward and a reverse replay on the workspace kind of backend id `id` with fixed inputs and
// seeds, of the model's tape or of `other` (a tape of the same model, e.g. loaded from a stream).
inline ReplayBits replay_bits(BlobModel& m, u32 id, Tape* other = nullptr) {
    ReplayBits r;
    Tape* t = other ? other : m.tape();
    with_workspace_kind(workspace_of_id(id), [&](auto kd) {
        using K = decltype(kd);
        using E = typename K::E;
        KernelWorkspace<K> ws(t);
        for (int l = 0; l < K::W; ++l) {
            ws.set_value(m.cx, l, static_cast<E>(0.25 + 0.5 * l));
            ws.set_value(m.cy, l, static_cast<E>(-1.75 + l));
        }
        ws.set_value(m.cs, 0, static_cast<E>(3.0));
        ReplayStats fs{}, rs{};
        VEXAPI_Ctl_ForwardWS(t, ws.v, ws.d, &ws.flags, K::kind, &fs);
        ws.begin_seeds();
        for (const u64 code : m.out_codes)
            for (int l = 0; l < ((code & 4) ? K::W : 1); ++l) ws.seed(code, l, static_cast<E>(1.0 + l));
        VEXAPI_Ctl_ReverseWS(t, ws.v, ws.d, &ws.flags, K::kind, &rs);
        r.forward_compiled = VEXAPI_Ctl_WSLastForwardUsedCompiled(&fs);
        r.reverse_compiled = VEXAPI_Ctl_WSLastReverseUsedCompiled(&rs);
        char hex[24];
        auto put = [&](E v) {
            u64 bits = 0;
            std::memcpy(&bits, &v, sizeof v);
            std::snprintf(hex, sizeof hex, "%llx.", static_cast<unsigned long long>(bits));
            r.bits += hex;
        };
        for (const u64 code : m.out_codes)
            for (int l = 0; l < ((code & 4) ? K::W : 1); ++l) put(ws.value(code, l));
        for (const u64 code : m.checked)
            for (int l = 0; l < ((code & 4) ? K::W : 1); ++l) put(ws.adjoint(code, l));
    });
    return r;
}

}  // namespace vexang::test
