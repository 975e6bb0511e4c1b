// Floating-point lanes, compares into mask registers, mask logic and blends, and the loads and
// stores between the workspace planes and the registers.
//
// A per-lane bank (nibble bit 2) keeps one 64-byte row per slot (8 doubles or 16 floats); every
// other bank one cell per slot (8 bytes, 4 in kind 25). Bool banks keep one byte per lane
// (per-lane rows: 8 bytes, 16 in kind 25) or one byte per slot.
#include <cstring>
#include <initializer_list>

#include "processor/avx512/bin_avx512_processor.h"

namespace vexang {

namespace {

constexpr u8 kNone = 0, k66 = 1, kF3 = 2, kF2 = 3;
constexpr u8 kValueSide = 0, kAdjointSide = 1;
constexpr u32 kConstantPlane = 0, kSinglePlaneOffset = 16, kIntConstantPlane = 32;
constexpr u8 kL512 = 2, kL256 = 1, kL128 = 0;

// Compare predicates.
constexpr u8 kEqOq = 0, kUnordQ = 3, kNeqUq = 4, kOrdQ = 7, kLtOq = 17, kLeOq = 18, kGeOq = 29,
             kGtOq = 30;

void put_bytes(ByteBuffer& b, std::initializer_list<u8> bytes) {
    for (u8 x : bytes) b.put_u8(x);
}

}  // namespace

// ---- floating point --------------------------------------------------------------------------------

// Packed-double form in kind 19, packed-single (no prefix, W0) in kind 25.
#define VEXA_PACKED(op, d, s1, s2) evex_rr(1, f32 ? 0 : 1, f32 ? kNone : k66, kL512, op, d, s1, s2, 0)

void BinAvx512F64Processor::add(u16 d, u16 a, u16 b) { VEXA_PACKED(0x58, d, a, b); }
void BinAvx512F64Processor::sub(u16 d, u16 a, u16 b) { VEXA_PACKED(0x5C, d, a, b); }
void BinAvx512F64Processor::mul(u16 d, u16 a, u16 b) { VEXA_PACKED(0x59, d, a, b); }
// The operands swapped: a where either is NaN or both are zeros, as the interpreter's rule.
void BinAvx512F64Processor::max_(u16 d, u16 a, u16 b) { VEXA_PACKED(0x5F, d, b, a); }
void BinAvx512F64Processor::min_(u16 d, u16 a, u16 b) { VEXA_PACKED(0x5D, d, b, a); }
void BinAvx512F64Processor::sqrt_(u16 d, u16 a) { VEXA_PACKED(0x51, d, 0, a); }
void BinAvx512F64Processor::mov(u16 d, u16 a) { evex_rr(1, 1, k66, kL512, 0x28, d, 0, a, 0); }  // vmovapd

void BinAvx512F64Processor::div(u16 d, u16 a, u16 b) {
    if (divless_enabled()) {
        soft_div_inline(d, a, b);
        return;
    }
    VEXA_PACKED(0x5E, d, a, b);
}

#undef VEXA_PACKED

// vrndscalepd / vrndscaleps with the mode in bits 1-0 and bit 3 (no precision exception).
#define VEXA_ROUND(mode)                                                              \
    do {                                                                              \
        evex_rr(3, f32 ? 0 : 1, k66, kL512, f32 ? 0x08 : 0x09, d, 0, a, 0);           \
        code->put_u8(mode);                                                           \
    } while (0)
void BinAvx512F64Processor::floor_(u16 d, u16 a) { VEXA_ROUND(9); }
void BinAvx512F64Processor::ceil_(u16 d, u16 a) { VEXA_ROUND(10); }
void BinAvx512F64Processor::trunc_(u16 d, u16 a) { VEXA_ROUND(11); }
#undef VEXA_ROUND

void BinAvx512F64Processor::fabs_(u16 d, u16 a) {
    const u16 s = sign_scratch();
    const u8 w = f32 ? 0 : 1;
    evex_rr(3, w, k66, kL512, 0x25, s, s, s, 0);  // vpternlog s, s, s, 0xFF: all ones
    code->put_u8(0xFF);
    evex_rr(1, w, k66, kL512, f32 ? 0x72 : 0x73, 2, s, s, 0);  // vpsrl s, s, 1
    code->put_u8(1);
    evex_rr(1, w, k66, kL512, 0xDB, d, a, s, 0);  // vpand d, a, s
}

void BinAvx512F64Processor::neg(u16 d, u16 a) {
    const u16 s = sign_scratch();
    const u8 w = f32 ? 0 : 1;
    evex_rr(3, w, k66, kL512, 0x25, s, s, s, 0);
    code->put_u8(0xFF);
    evex_rr(1, w, k66, kL512, f32 ? 0x72 : 0x73, 6, s, s, 0);  // vpsll s, s, 63 (31)
    code->put_u8(f32 ? 31 : 63);
    evex_rr(1, w, k66, kL512, 0xEF, d, a, s, 0);  // vpxor d, a, s
}

void BinAvx512F64Processor::fma(u16 d, u16 a, u16 b, u16 c) {
    const u8 w = f32 ? 0 : 1;
    if (d == c) {
        evex_rr(2, w, k66, kL512, 0xB8, d, a, b, 0);  // vfmadd231: d = a * b + d
    } else if (d == a) {
        evex_rr(2, w, k66, kL512, 0x98, d, c, b, 0);  // vfmadd132: d = d * b + c
    } else if (d == b) {
        evex_rr(2, w, k66, kL512, 0x98, d, c, a, 0);
    } else {
        mov(d, c);
        evex_rr(2, w, k66, kL512, 0xB8, d, a, b, 0);
    }
}

// ---- compares and masks ------------------------------------------------------------------------

#define VEXA_CMP(k, a, b, p)                                                          \
    do {                                                                              \
        evex_rr(1, f32 ? 0 : 1, f32 ? kNone : k66, kL512, 0xC2, k, a, b, 0);          \
        code->put_u8(p);                                                              \
    } while (0)

void BinAvx512F64Processor::cmp_lt(u16 k, u16 a, u16 b) { VEXA_CMP(k, a, b, kLtOq); }
void BinAvx512F64Processor::cmp_le(u16 k, u16 a, u16 b) { VEXA_CMP(k, a, b, kLeOq); }
void BinAvx512F64Processor::cmp_gt(u16 k, u16 a, u16 b) { VEXA_CMP(k, a, b, kGtOq); }
void BinAvx512F64Processor::cmp_ge(u16 k, u16 a, u16 b) { VEXA_CMP(k, a, b, kGeOq); }
void BinAvx512F64Processor::cmp_eq(u16 k, u16 a, u16 b) { VEXA_CMP(k, a, b, kEqOq); }
// Not-equal, unordered: true where an operand is NaN, as the interpreter.
void BinAvx512F64Processor::cmp_ne(u16 k, u16 a, u16 b) { VEXA_CMP(k, a, b, kNeqUq); }
void BinAvx512F64Processor::is_nan(u16 k, u16 a) { VEXA_CMP(k, a, a, kUnordQ); }

// zmm1 = |a| and zmm0 = +inf in every lane.
#define VEXA_ABS_AND_INF(a)                                                                          \
    do {                                                                                             \
        if (f32) {                                                                                   \
            broadcast_imm32(1, 0x7FFFFFFFu);                                                         \
            evex_rr(1, 0, k66, kL512, 0xDB, 1, a, 1, 0);                                             \
            broadcast_imm32(0, 0x7F800000u);                                                         \
        } else {                                                                                     \
            broadcast_imm64(1, 0x7FFFFFFFFFFFFFFFull);                                               \
            evex_rr(1, 1, k66, kL512, 0xDB, 1, a, 1, 0);                                             \
            broadcast_imm64(0, 0x7FF0000000000000ull);                                               \
        }                                                                                            \
    } while (0)

void BinAvx512F64Processor::is_inf(u16 k, u16 a) {
    VEXA_ABS_AND_INF(a);
    VEXA_CMP(k, 1, 0, kEqOq);
}

void BinAvx512F64Processor::is_finite(u16 k, u16 a) {
    VEXA_ABS_AND_INF(a);
    VEXA_CMP(0, 1, 0, kLtOq);
    VEXA_CMP(k, a, a, kOrdQ);
    vex2_rr(0x41, 1, k, k, 0);  // kandw k, k, k0
}
#undef VEXA_ABS_AND_INF
#undef VEXA_CMP

void BinAvx512F64Processor::mask_and(u16 k, u16 a, u16 b) { vex2_rr(0x41, 1, k, a, b); }
void BinAvx512F64Processor::mask_or(u16 k, u16 a, u16 b) { vex2_rr(0x45, 1, k, a, b); }
void BinAvx512F64Processor::mask_xor(u16 k, u16 a, u16 b) { vex2_rr(0x47, 1, k, a, b); }
void BinAvx512F64Processor::mask_not(u16 k, u16 a) { vex2_rr(0x44, 0, k, 0, a); }

void BinAvx512F64Processor::mask_imm(u16 k, u8 truth) {
    vex2_rr(truth ? 0x46 : 0x47, 1, k, k, k);  // kxnorw (all ones) / kxorw (zero)
}

// vblendmpd d{m}, if_false, if_true.
void BinAvx512F64Processor::blend(u16 d, u16 m, u16 if_true, u16 if_false) {
    evex_rr(2, f32 ? 0 : 1, k66, kL512, 0x65, d, if_false, if_true, static_cast<u8>(m & 7));
}

// ---- loads and stores -------------------------------------------------------------------------

void BinAvx512F64Processor::load_v(u16 d, u64 slot, u32 bank) {
    u32 disp;
    if (bank & 4) {
        if (!displacement(slot, 64, disp)) return;
        evex_mem(1, 1, k66, kL512, 0x10, d, 0, bank_base(kValueSide, static_cast<u8>(bank)), disp, 0, 0);  // vmovupd
    } else {
        if (!displacement(slot, f32 ? 4 : 8, disp)) return;
        evex_mem(2, f32 ? 0 : 1, k66, kL512, f32 ? 0x18 : 0x19, d, 0, bank_base(kValueSide, static_cast<u8>(bank)),
                 disp, 0, 0);  // vbroadcastss / vbroadcastsd
    }
}

void BinAvx512F64Processor::load_scalar(u16 d, u64 slot, u32 bank) {
    u32 disp;
    if (!displacement(slot, f32 ? 4 : 8, disp)) return;
    const u8 plane = static_cast<u8>(f32 ? bank + kSinglePlaneOffset : bank);
    evex_mem(2, f32 ? 0 : 1, k66, kL512, f32 ? 0x18 : 0x19, d, 0, bank_base(kValueSide, plane), disp, 0, 0);
}

void BinAvx512F64Processor::load_const(u16 d, u64 index) {
    u32 disp;
    if (!displacement(index, f32 ? 4 : 8, disp)) return;
    const u8 plane = static_cast<u8>(f32 ? kConstantPlane + kSinglePlaneOffset : kConstantPlane);
    evex_mem(2, f32 ? 0 : 1, k66, kL512, f32 ? 0x18 : 0x19, d, 0, bank_base(kValueSide, plane), disp, 0, 0);
}

void BinAvx512F64Processor::load_int_const(u16 d, u64 index) {
    u32 disp;
    if (!f32) {
        failed = 1;  // integer constants of f64 kernels are 64-bit patterns in the double pool
        return;
    }
    if (!displacement(index, 4, disp)) return;
    evex_mem(2, 0, k66, kL512, 0x58, d, 0, bank_base(kValueSide, kIntConstantPlane), disp, 0, 0);  // vpbroadcastd
}

void BinAvx512F64Processor::load_d(u16 d, u64 slot, u32 bank) {
    u32 disp;
    if (bank & 4) {
        if (!displacement(slot, 64, disp)) return;
        evex_mem(1, 1, k66, kL512, 0x10, d, 0, bank_base(kAdjointSide, static_cast<u8>(bank)), disp, 0, 0);
    } else {
        if (!displacement(slot, f32 ? 4 : 8, disp)) return;
        // vmovsd / vmovss: lane 0 takes the cell, every other lane 0.
        evex_mem(1, f32 ? 0 : 1, f32 ? kF3 : kF2, kL128, 0x10, d, 0, bank_base(kAdjointSide, static_cast<u8>(bank)),
                 disp, 0, 0);
    }
}

void BinAvx512F64Processor::load_bool(u16 k, u64 slot, u32 bank) {
    u32 disp;
    if (bank & 4) {
        if (!displacement(slot, f32 ? 16 : 8, disp)) return;
        const u16 s = sign_scratch();
        const u8 base = bank_base(kValueSide, static_cast<u8>(bank));
        evex_mem(2, 0, k66, kL512, f32 ? 0x31 : 0x32, s, 0, base, disp, 0, 0);  // vpmovzxbd / vpmovzxbq
        evex_rr(2, f32 ? 0 : 1, k66, kL512, 0x27, k, s, s, 0);                    // vptestmd / vptestmq
        return;
    }
    if (!displacement(slot, 1, disp)) return;
    const u8 base = bank_base(kValueSide, static_cast<u8>(bank));
    put_bytes(*code, {0x41, 0x0F, 0xB6, static_cast<u8>(0x80 | (base & 7))});  // movzx eax, byte [base + disp32]
    code->put_u32(disp);
    put_bytes(*code, {0xF7, 0xD8, 0x19, 0xC0});                                    // neg eax; sbb eax, eax
    put_bytes(*code, {0xC5, 0xF8, 0x92, static_cast<u8>(0xC0 | (k & 7) << 3)});  // kmovw k, eax
}

void BinAvx512F64Processor::store_v(u16 s, u64 slot, u32 bank) {
    u32 disp;
    if (bank & 4) {
        if (!displacement(slot, 64, disp)) return;
        evex_mem(1, 1, k66, kL512, 0x11, s, 0, bank_base(kValueSide, static_cast<u8>(bank)), disp, 0, 0);
    } else {
        if (!displacement(slot, f32 ? 4 : 8, disp)) return;
        evex_mem(1, f32 ? 0 : 1, f32 ? kF3 : kF2, kL128, 0x11, s, 0, bank_base(kValueSide, static_cast<u8>(bank)),
                 disp, 0, 0);  // vmovss / vmovsd: lane 0
    }
}

void BinAvx512F64Processor::store_bool(u16 k, u64 slot, u32 bank) {
    u32 disp;
    if (bank & 4) {
        if (!displacement(slot, f32 ? 16 : 8, disp)) return;
        const u8 base = bank_base(kValueSide, static_cast<u8>(bank));
        const u8 w = f32 ? 0 : 1;
        evex_rr(3, w, k66, kL512, 0x25, 0, 0, 0, 0);  // vpternlog zmm0, zmm0, zmm0, 0xFF
        code->put_u8(0xFF);
        evex_rr(1, w, k66, kL512, f32 ? 0x72 : 0x73, 2, 0, 0, 0);  // vpsrl zmm0, zmm0, 63 (31): ones
        code->put_u8(f32 ? 31 : 63);
        // vmovdqa64 / vmovdqa32 zmm0{k}{z}, zmm0: lanes outside k become 0.
        put_bytes(*code, {0x62, 0xF1, static_cast<u8>(f32 ? 0x7D : 0xFD), static_cast<u8>(0xC8 | (k & 7)), 0x6F, 0xC0});
        evex_mem(2, 0, kF3, kL512, f32 ? 0x31 : 0x32, 0, 0, base, disp, 0, 0);  // vpmovdb / vpmovqb [mem], zmm0
        return;
    }
    if (!displacement(slot, 1, disp)) return;
    const u8 base = bank_base(kValueSide, static_cast<u8>(bank));
    put_bytes(*code, {0xC5, 0xF8, 0x93, static_cast<u8>(0xC0 | (k & 7))});  // kmovw eax, k
    put_bytes(*code, {0x83, 0xE0, 0x01});                                  // and eax, 1
    put_bytes(*code, {0x41, 0x88, static_cast<u8>(0x80 | (base & 7))});    // mov [base + disp32], al
    code->put_u32(disp);
}

void BinAvx512F64Processor::store_d(u16 s, u64 slot, u32 bank) {
    u32 disp;
    if (bank & 4) {
        if (!displacement(slot, 64, disp)) return;
        evex_mem(1, 1, k66, kL512, 0x11, s, 0, bank_base(kAdjointSide, static_cast<u8>(bank)), disp, 0, 0);
        return;
    }
    if (!displacement(slot, f32 ? 4 : 8, disp)) return;
    const u8 base = bank_base(kAdjointSide, static_cast<u8>(bank));
    const u8 w = f32 ? 0 : 1, pp = f32 ? kNone : k66;
    evex_rr(3, 1, k66, kL512, 0x1B, s, 0, 15, 0);  // vextractf64x4 ymm15, zmm s, 1
    code->put_u8(1);
    evex_rr(1, w, pp, kL256, 0x58, s, s, 15, 0);   // vaddpd / vaddps ymm
    evex_rr(3, 0, k66, kL256, 0x19, s, 0, 15, 0);  // vextractf32x4 xmm15, ymm s, 1
    code->put_u8(1);
    evex_rr(1, w, pp, kL128, 0x58, s, s, 15, 0);  // vaddpd / vaddps xmm
    if (f32) {
        evex_rr(1, 0, kNone, kL128, 0x12, 15, s, s, 0);  // vmovhlps xmm15, xmm s, xmm s
        evex_rr(1, 0, kNone, kL128, 0x58, s, s, 15, 0);  // vaddps
        evex_rr(1, 0, kF3, kL128, 0x16, 15, 0, s, 0);    // vmovshdup xmm15, xmm s
        evex_rr(1, 0, kF3, kL128, 0x58, s, s, 15, 0);    // vaddss
    } else {
        evex_rr(1, 1, k66, kL128, 0xC6, 15, s, s, 0);  // vshufpd xmm15, xmm s, xmm s, 1
        code->put_u8(1);
        evex_rr(1, 1, kF2, kL128, 0x58, s, s, 15, 0);  // vaddsd
    }
    evex_mem(1, w, f32 ? kF3 : kF2, kL128, 0x11, s, 0, base, disp, 0, 0);  // vmovss / vmovsd
}

// ---- immediates -----------------------------------------------------------------------------------

void BinAvx512F64Processor::set_imm(u16 d, double x) {
    if (f32) {
        const float f = static_cast<float>(x);
        u32 bits;
        std::memcpy(&bits, &f, 4);
        broadcast_imm32(d, bits);
    } else {
        u64 bits;
        std::memcpy(&bits, &x, 8);
        broadcast_imm64(d, bits);
    }
}

void BinAvx512F64Processor::set_int_imm(u16 d, i64 v) {
    if (f32)
        broadcast_imm32(d, static_cast<u32>(static_cast<u64>(v)));
    else
        broadcast_imm64(d, static_cast<u64>(v));
}

}  // namespace vexang
