// The array recorders: reads of a client array by an active index and lower-bound searches in it.
// Every call classifies the whole array (one ShadowMap lookup per element), interns it as a
// descriptor with its items in the constant pool, and records one op whose operand 2 is the
// descriptor's index as an integer constant, when the index or key is random.
#include "record/discrete/array_recorders.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "record/discrete/recorder_frame.h"
#include "recording/constant_pool.h"
#include "recording/shadow_map.h"

namespace vexang {

namespace {

// Element i's address, and the 2 x count items of the pair kinds, without overflow: false when
// the array does not fit the address space.
bool array_extent_ok(const void* base, u64 stride, u64 count) {
    if (count == 0) return true;
    const u64 last = count - 1;
    if (stride != 0 && last > UINT64_MAX / 8 / stride) return false;
    const u64 span = last * stride * 8;
    if (reinterpret_cast<std::uintptr_t>(base) > UINTPTR_MAX - span - 7) return false;
    return count <= UINT64_MAX / 2;
}

inline const u8* element_address(const void* base, u64 stride, u64 i) {
    return static_cast<const u8*>(base) + i * stride * 8;
}

// The class bits of one element code: 1 passive, 2 random non-differentiable, 4 frozen
// differentiable, 8 random differentiable. An active element of none of these (a frozen integer,
// bool or non-differentiable double) is read by its value like a passive one.
inline u8 element_class(u64 e) {
    if (e == 0) return 1;
    const bool diff = (e & 0xA) == 2;
    if (e & 1) return diff ? 8 : 2;
    return diff ? 4 : 1;
}

// The code kept for an element: 0 for the elements read by their value.
inline u64 kept_code(u64 e) { return element_class(e) == 1 ? 0 : e; }

// Never creates a page to unbind; releases the reference the address held.
void unbind(RecordingContext* c, void* out) { shadow_bind_result_int(c, out, 0); }

}  // namespace

ClassifiedArray array_classify(RecordingContext* c, i64 count, const void* base, u64 stride) {
    ClassifiedArray r{};
    r.ok = 1;
    if (count < 0 || !array_extent_ok(base, stride, static_cast<u64>(count))) {
        r.ok = 0;
        return r;
    }
    const u64 n = static_cast<u64>(count);
    GrowArray<u64> codes{};
    if (!vec_resize_zero(codes, n)) {
        vec_free(codes);
        r.ok = 0;
        return r;
    }
    u8 present = 0;
    for (u64 i = 0; i < n; ++i) {
        const u64 e = recorder_lookup(c, element_address(base, stride, i));
        codes.data[i] = e;
        const u8 cls = element_class(e);
        present |= cls;
        if (cls != 1) r.kind_or |= e & 15;
    }
    switch (present & 14) {
        case 0: r.kind = 0; break;
        case 2: r.kind = (present & 1) ? 4 : 1; break;
        case 4: r.kind = (present & 1) ? 4 : 2; break;
        case 8: r.kind = (present & 1) ? 4 : 3; break;
        default: r.kind = 4; break;
    }
    const bool pairs = r.kind == 2 || r.kind == 4;
    if (!vec_resize_zero(r.items, pairs ? 2 * n : n)) {
        r.ok = 0;
    } else {
        for (u64 i = 0; i < n; ++i) {
            u64 value;
            std::memcpy(&value, element_address(base, stride, i), 8);
            const u64 e = codes.data[i];
            switch (r.kind) {
                case 0: r.items.data[i] = value; break;
                case 1:
                case 3: r.items.data[i] = e; break;
                default:
                    r.items.data[2 * i] = kept_code(e);
                    r.items.data[2 * i + 1] = value;
                    break;
            }
        }
    }
    vec_free(codes);
    return r;
}

namespace {

// The classified and interned array: its descriptor index, or -1 (out is then unbound).
struct InternedArray {
    ClassifiedArray a;
    i64 descriptor;
};

InternedArray classify_and_intern(RecordingContext* c, i64 count, const void* base, u64 stride) {
    InternedArray ia{array_classify(c, count, base, stride), -1};
    if (ia.a.ok)
        ia.descriptor = array_intern(&c->tape, ia.a.kind, static_cast<u64>(count), ia.a.items.data, ia.a.items.size);
    return ia;
}

// The bank-0 code of the descriptor index as a raw integer constant.
u64 descriptor_constant(Tape* t, i64 d) {
    const u64 bits = static_cast<u64>(d);
    const u32 slot = constant_cache_slot(bits);
    const ConstantCache& cc = t->constant_cache;
    if (cc.keys[slot] == bits && cc.values[slot] != 0) return cc.values[slot] << 4;
    return constant_intern(t, bits, std::bit_cast<double>(bits), slot) << 4;
}

constexpr u8 kGetOpcode[2][5] = {{ArrayGetD0, ArrayGetD1, ArrayGetD2, ArrayGetD3, ArrayGetD4},
                                 {ArrayGetI0, ArrayGetI1, ArrayGetI2, ArrayGetI3, ArrayGetI4}};

void record_array_get(RecordingContext* c, const InternedArray& ia, const void* base, u64 stride, i64 count,
                      const i64* index, void* out, bool integer) {
    // An empty array has no element to read, by any index.
    if (ia.descriptor < 0 || count == 0) {
        unbind(c, out);
        return;
    }
    Tape* t = &c->tape;
    const u64 ci = recorder_lookup(c, index);
    const i64 iv = *index;
    if (ci != 0 && (ci & 1)) {
        const u64 dc = descriptor_constant(t, ia.descriptor);
        const u8 op = kGetOpcode[integer ? 1 : 0][ia.a.kind];
        const u64 hint = integer ? (ia.a.kind_or & 5) : (ia.a.kind_or & 7);
        const u64 r = record_g_op(t, op, ci, dc, std::bit_cast<double>(static_cast<u64>(iv)), 0.0, 0.0, nullptr, hint);
        // The reverse of a read from differentiable elements needs the index of every lane.
        if (!integer && (ia.a.kind_or & 2) && r) {
            var_mark_needed(t, r, 0);
            var_mark_needed(t, ci, 0);
        }
        shadow_bind_result_int(c, out, r);
        return;
    }
    const u64 n = static_cast<u64>(count);
    const u64 k = iv < 0 ? 0 : static_cast<u64>(iv) >= n ? n - 1 : static_cast<u64>(iv);
    VEXAPI_Assign(element_address(base, stride, k), out, 0);
}

void record_lower_bound(RecordingContext* c, const InternedArray& ia, const double* key, i64* out) {
    if (ia.descriptor < 0) {
        unbind(c, out);
        return;
    }
    Tape* t = &c->tape;
    const double kv = *key;
    u64 ck = recorder_lookup(c, key);
    if (ck == 0) {
        if ((ia.a.kind_or & 5) == 0) {
            unbind(c, out);
            return;
        }
        ck = constant_code(t, kv);
    }
    const u64 dc = descriptor_constant(t, ia.descriptor);
    // emit_op gives (key kind & 5) | (hint & 5) | 0xA, and records nothing when it is not random.
    const u64 r = emit_op<LowerBound>(t, ck, dc, kv, 0.0, 0.0, nullptr, ia.a.kind_or & 5);
    shadow_bind_result_int(c, out, r);
}

// The common frame of the three exports: the gate (the out address cleared in a paused
// recording), the classification and interning, the read, and the items freed.
template <class Read>
void with_interned_array(const void* base, u64 stride, i64 count, const void* out, Read&& read) {
    RecordingContext* c = write_gate_for(out);
    if (!c) return;
    InternedArray ia = classify_and_intern(c, count, base, stride);
    read(c, ia);
    vec_free(ia.a.items);
}

void record_array_get(const void* base, u64 stride, i64 count, const i64* index, void* out, bool integer) {
    with_interned_array(base, stride, count, out, [&](RecordingContext* c, const InternedArray& ia) {
        record_array_get(c, ia, base, stride, count, index, out, integer);
    });
}

void record_lower_bound(const double* base, u64 stride, i64 count, const double* key, i64* out) {
    with_interned_array(base, stride, count, out,
                        [&](RecordingContext* c, const InternedArray& ia) { record_lower_bound(c, ia, key, out); });
}

}  // namespace

}  // namespace vexang

using namespace vexang;

VEXAPI void VEXAPI_iIntArrayGetD(const double* base, uint64_t stride, int64_t count, const int64_t* index, double* out) {
    record_array_get(base, stride, count, index, out, false);
}
VEXAPI void VEXAPI_iIntArrayGetD_DBG(const double* base, uint64_t stride, int64_t count, const int64_t* index,
                                     double* out, const CallSiteRecord*) {
    record_array_get(base, stride, count, index, out, false);
}
VEXAPI void VEXAPI_iIntArrayGetI(const int64_t* base, uint64_t stride, int64_t count, const int64_t* index,
                                 int64_t* out) {
    record_array_get(base, stride, count, index, out, true);
}
VEXAPI void VEXAPI_iIntArrayGetI_DBG(const int64_t* base, uint64_t stride, int64_t count, const int64_t* index,
                                     int64_t* out, const CallSiteRecord*) {
    record_array_get(base, stride, count, index, out, true);
}
VEXAPI void VEXAPI_iIntLowerBound(const double* base, uint64_t stride, int64_t count, const double* key, int64_t* out) {
    record_lower_bound(base, stride, count, key, out);
}
VEXAPI void VEXAPI_iIntLowerBound_DBG(const double* base, uint64_t stride, int64_t count, const double* key,
                                      int64_t* out, const CallSiteRecord*) {
    record_lower_bound(base, stride, count, key, out);
}
