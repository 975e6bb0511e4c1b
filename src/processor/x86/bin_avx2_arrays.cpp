// Array reads by a run-time index and lower bounds (kinds 11 and 20; refused in kind 12). The
// index lanes are int64; they are clamped to [0, n - 1] before any element is read.
#include "processor/x86/x86_forms.h"

namespace vexang {

using namespace x86;

namespace {

constexpr u64 kMaxDisplacement = 0x7FFFFFFF;
// A scattered search cannot gather, so this bounds its code: 8 elements give 4 steps, each with 7
// compare-and-blend rounds.
constexpr i64 kMaxScatteredElements = 8;

// floor(log2 n) + 1 halvings bring [0, n] down to one candidate.
u32 search_step_count(i64 n) { return 64u - static_cast<u32>(__builtin_clzll(static_cast<u64>(n))); }

// rax = k, then every lane of reg = k.
void broadcast_counter(ByteBuffer& b, u32 reg, u64 k) {
    mov_rax_imm64(b, k);
    vmovq_x_rax(b, reg);
    vbroadcastsd_rr(b, reg, reg);
}

}  // namespace

// Leaves the clamped index in ymm15 and overwrites ymm0 and ymm1, so index must be in neither.
// With n = 5 the lanes -3, 2 and 9 become 0, 2 and 4; n <= 0 gives 0 in every lane.
void BinAvx2F64Processor::clamp_index(u16 index, i64 n) {
    ByteBuffer& b = *code;
    vpxor(b, 0, 0, 0);
    vpcmpgtq(b, 1, 0, index);
    vpandn(b, kScratch, 1, index);  // negative lanes become 0
    broadcast_imm64(b, 0, static_cast<u64>(n > 0 ? n - 1 : 0));
    vpcmpgtq(b, 1, kScratch, 0);
    vblendvpd(b, kScratch, kScratch, 0, 1);
}

// Cells are read as 8-byte doubles, so callers refuse kind 12 first. When the displacement does
// not fit, failed is set and no load is emitted.
void BinAvx2F64Processor::load_element(u16 d, const ArrayElementRef& e) {
    i32 disp;
    if (e.is_variable) {
        if ((e.bank & 4) && !scalar_kind) {
            if (!displacement(e.slot, 32, 0, disp)) return;
            const u32 r = bank_base(0, e.bank);
            vex3_mem(*code, 1, 0, k66, 1, 0x10, d, 0, r, disp);
        } else {
            if (!displacement(e.slot, 8, 0, disp)) return;
            const u32 r = bank_base(0, e.bank);
            vex3_mem(*code, 2, 0, k66, 1, 0x19, d, 0, r, disp);
        }
    } else {
        if (!displacement(e.constant_index, 8, 0, disp)) return;
        const u32 r = bank_base(0, 0);
        vex3_mem(*code, 2, 0, k66, 1, 0x19, d, 0, r, disp);
    }
}

// Lanes may want different elements, so every element is loaded and blended in where the clamped
// index equals its number. With n = 3 an index of 7 becomes 2, keeps element 0 through k = 1 and
// takes element 2 last. d may be the index register, which is not read after the clamp, but not
// ymm0, ymm1 or ymm15.
void BinAvx2F64Processor::select_by_index(u16 d, const ArrayElementRef* elements, i64 n, u16 index) {
    if (f32 || n <= 0) {
        failed = 1;
        return;
    }
    ByteBuffer& b = *code;
    clamp_index(index, n);
    load_element(d, elements[0]);
    for (i64 k = 1; k < n; ++k) {
        broadcast_counter(b, 0, static_cast<u64>(k));
        vpcmpeqq(b, 0, kScratch, 0);
        load_element(1, elements[k]);
        vblendvpd(b, d, d, 1, 0);
    }
}

// Integer elements can share the double path because loads, broadcasts and blends move the 64 bits
// unchanged.
void BinAvx2F64Processor::select_by_index_int(u16 d, const ArrayElementRef* elements, i64 n, u16 index) {
    select_by_index(d, elements, n, index);
}

void BinAvx2F64Processor::read_table(u16 d, u64 table, u32 stride, i64 n, u16 index) {
    if (f32 || (stride != 1 && stride != 2) || table > kMaxDisplacement / 8) {
        failed = 1;
        return;
    }
    ByteBuffer& b = *code;
    clamp_index(index, n);
    if (stride == 2) vpaddq(b, kScratch, kScratch, kScratch);
    const u32 r = bank_base(0, 0);
    // The gather loads only lanes whose mask is set, hence all ones; d, index and mask must be
    // three different registers.
    vpcmpeqd(b, 0, 0, 0);
    vex3_gather(b, d, r, kScratch, 0, static_cast<i32>(table * 8));
}

// The binary search over [lo, hi) = [ymm15, ymm0): per step, mid in ymm1, the candidate in ymm2.
void BinAvx2F64Processor::lower_bound_table(u16 d, u64 table, u32 stride, i64 n, u16 x) {
    if (f32 || (stride != 1 && stride != 2) || table > kMaxDisplacement / 8) {
        failed = 1;
        return;
    }
    ByteBuffer& b = *code;
    if (n <= 0) {
        vpxor(b, d, d, d);
        return;
    }
    const u32 r = bank_base(0, 0);
    vpxor(b, kScratch, kScratch, kScratch);
    broadcast_imm64(b, 0, static_cast<u64>(n));
    // The step count depends on n alone, so lanes that finish early idle through the rest. With n
    // = 5 and only entries 0 to 2 below x, the 3 steps narrow [0, 5) to [3, 5), [3, 4) and [3, 3),
    // giving 3.
    const u32 steps = search_step_count(n);
    for (u32 s = 0; s < steps; ++s) {
        vpaddq(b, 1, kScratch, 0);
        vpsrlq(b, 1, 1, 1);
        if (stride == 2) vpaddq(b, 4, 1, 1);
        // Only lanes with lo < hi are read: a finished lane can have mid = n, one past the last
        // entry.
        vpcmpgtq(b, 3, 0, kScratch);
        vex3_gather(b, 2, r, stride == 2 ? 4 : 1, 3, static_cast<i32>(table * 8));
        // The compare is ordered, so a NaN in x goes left at every step and ends at 0.
        vcmppd(b, 2, 2, x, 17);
        // The gather clears its mask while loading, so the mask of unfinished lanes is built
        // again.
        vpcmpgtq(b, 3, 0, kScratch);
        vpand(b, 2, 2, 3);   // go right
        vpandn(b, 3, 2, 3);  // go left
        vblendvpd(b, 0, 0, 1, 3);
        // A set mask lane is -1, so subtracting it gives mid + 1 where the search goes right. hi
        // must have taken the plain mid before this.
        vpsubq(b, 1, 1, 2);
        vblendvpd(b, kScratch, kScratch, 1, 2);
    }
    vmovapd(b, d, kScratch);
}

void BinAvx2F64Processor::lower_bound_vars(u16 d, const ArrayElementRef* elements, i64 n, u16 x) {
    if (f32 || n <= 0) {
        failed = 1;
        return;
    }
    bool contiguous = elements[0].is_variable != 0;
    for (i64 k = 1; contiguous && k < n; ++k) {
        contiguous = elements[k].is_variable && elements[k].bank == elements[0].bank &&
                     elements[k].slot == elements[0].slot + static_cast<u64>(k);
    }
    if (!contiguous && n > kMaxScatteredElements) {
        failed = 1;
        return;
    }
    ByteBuffer& b = *code;
    const bool rows = contiguous && (elements[0].bank & 4) && !scalar_kind;
    u32 r = 0;
    i32 e = 0;
    if (contiguous) {
        if (!displacement(elements[0].slot, rows ? 32 : 8, 0, e)) return;
        r = bank_base(0, elements[0].bank);
    }
    vpxor(b, kScratch, kScratch, kScratch);
    broadcast_imm64(b, 0, static_cast<u64>(n));
    if (rows) {
        const u8 lane_numbers[5] = {0xB8, 0x00, 0x01, 0x02, 0x03};  // mov eax, 0x03020100
        b.append_n(lane_numbers, sizeof lane_numbers);
        vex3_rr(b, 1, 0, k66, 0, 0x6E, 5, 0, kRax);  // vmovd xmm5, eax
        r2(b, 0, 0x32, 5, 0, 5);                    // vpmovzxbq ymm5, xmm5
    }
    const u32 steps = search_step_count(n);
    for (u32 s = 0; s < steps; ++s) {
        vpaddq(b, 1, kScratch, 0);
        vpsrlq(b, 1, 1, 1);
        if (rows) {
            // A row holds four doubles, so the gather index is 4 * mid + lane: mid 3 in lane 2
            // reads double 14 counted from the first slot.
            vpsllq(b, 4, 1, 2);
            vpaddq(b, 4, 4, 5);
            vpcmpgtq(b, 3, 0, kScratch);
            vex3_gather(b, 2, r, 4, 3, e);
        } else if (contiguous) {
            vmovapd(b, 4, 1);
            vpcmpgtq(b, 3, 0, kScratch);
            vex3_gather(b, 2, r, 4, 3, e);
        } else {
            // A finished lane with mid = n matches no k and keeps element 0; the lo < hi mask
            // below discards its comparison.
            load_element(2, elements[0]);
            for (i64 k = 1; k < n; ++k) {
                broadcast_counter(b, 3, static_cast<u64>(k));
                vpcmpeqq(b, 3, 1, 3);
                load_element(4, elements[k]);
                vblendvpd(b, 2, 2, 4, 3);
            }
        }
        vpcmpgtq(b, 3, 0, kScratch);
        vcmppd(b, 4, 2, x, 17);
        vpand(b, 4, 4, 3);
        vpandn(b, 3, 4, 3);
        vblendvpd(b, 0, 0, 1, 3);
        vpsubq(b, 1, 1, 4);
        vblendvpd(b, kScratch, kScratch, 1, 4);
    }
    // d is written only here, so it may be the register of x, which every step reads.
    vmovapd(b, d, kScratch);
}

}  // namespace vexang
