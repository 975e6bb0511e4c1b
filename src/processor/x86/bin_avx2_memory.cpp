// Loads and stores between the workspace planes and the registers, immediates, and the integer
// lane operations.
//
// A per-lane bank (nibble bit 2) keeps one 32-byte row per slot in kinds 11 and 12; every other
// bank, and every bank in kind 20, one cell per slot (8 bytes; 4 in kind 12). Bool banks keep one
// byte per lane (per-lane rows) or one byte per slot.
#include <cstring>
#include <initializer_list>

#include "processor/x86/x86_forms.h"

namespace vexang {

using namespace x86;

namespace {

constexpr u64 kMaxDisplacement = 0x7FFFFFFF;
constexpr u32 kValueSide = 0, kAdjointSide = 1;
constexpr u32 kConstantPlane = 0, kSinglePlaneOffset = 16, kIntConstantPlane = 32;

void legacy_disp(ByteBuffer& b, std::initializer_list<u8> head, i32 disp) {
    for (u8 x : head) b.put_u8(x);
    b.put_u32(static_cast<u32>(disp));
}

// imul eax, eax, 0x00204081; and eax, 0x01010101: mask bits 0-3 of eax become bytes 0-3 (1 or 0).
void spread_mask_bits(ByteBuffer& b) {
    const u8 bytes[11] = {0x69, 0xC0, 0x81, 0x40, 0x20, 0x00, 0x25, 0x01, 0x01, 0x01, 0x01};
    b.append_n(bytes, sizeof bytes);
}

}  // namespace

bool BinAvx2F64Processor::displacement(u64 slot, u64 size, u64 extra, i32& out) {
    u64 bytes;
    if (__builtin_mul_overflow(slot, size, &bytes) || __builtin_add_overflow(bytes, extra, &bytes) ||
        bytes > kMaxDisplacement) {
        failed = 1;
        return false;
    }
    out = static_cast<i32>(bytes);
    return true;
}

// ---- loads and stores ------------------------------------------------------------------------------

void BinAvx2F64Processor::load_v(u16 d, u64 slot, u32 bank) {
    i32 disp;
    if ((bank & 4) && !scalar_kind) {
        if (!displacement(slot, 32, 0, disp)) return;
        const u32 r = bank_base(kValueSide, bank);
        vex3_mem(*code, 1, 0, k66, 1, 0x10, d, 0, r, disp);  // vmovupd
    } else {
        if (!displacement(slot, f32 ? 4 : 8, 0, disp)) return;
        const u32 r = bank_base(kValueSide, bank);
        vex3_mem(*code, 2, 0, k66, 1, f32 ? 0x18 : 0x19, d, 0, r, disp);  // vbroadcastss / sd
    }
}

void BinAvx2F64Processor::load_scalar(u16 d, u64 slot, u32 bank) {
    i32 disp;
    if (!displacement(slot, f32 ? 4 : 8, 0, disp)) return;
    const u32 r = bank_base(kValueSide, f32 ? bank + kSinglePlaneOffset : bank);
    vex3_mem(*code, 2, 0, k66, 1, f32 ? 0x18 : 0x19, d, 0, r, disp);
}

void BinAvx2F64Processor::load_const(u16 d, u64 index) {
    i32 disp;
    if (!displacement(index, f32 ? 4 : 8, 0, disp)) return;
    const u32 r = bank_base(kValueSide, f32 ? kConstantPlane + kSinglePlaneOffset : kConstantPlane);
    vex3_mem(*code, 2, 0, k66, 1, f32 ? 0x18 : 0x19, d, 0, r, disp);
}

void BinAvx2F64Processor::load_int_const(u16 d, u64 index) {
    i32 disp;
    if (!f32) {
        failed = 1;
        return;
    }
    if (!displacement(index, 4, 0, disp)) return;
    const u32 r = bank_base(kValueSide, kIntConstantPlane);
    vex3_mem(*code, 2, 0, k66, 1, 0x58, d, 0, r, disp);  // vpbroadcastd
}

void BinAvx2F64Processor::store_v(u16 s, u64 slot, u32 bank) {
    i32 disp;
    if ((bank & 4) && !scalar_kind) {
        if (!displacement(slot, 32, 0, disp)) return;
        const u32 r = bank_base(kValueSide, bank);
        vex3_mem(*code, 1, 0, k66, 1, 0x11, s, 0, r, disp);  // vmovupd
    } else if (f32) {
        if (!displacement(slot, 4, 0, disp)) return;
        const u32 r = bank_base(kValueSide, bank);
        vex3_mem(*code, 1, 0, kF3, 0, 0x11, s, 0, r, disp);  // vmovss
    } else {
        if (!displacement(slot, 8, 0, disp)) return;
        const u32 r = bank_base(kValueSide, bank);
        vex3_mem(*code, 1, 0, k66, 0, 0x13, s, 0, r, disp);  // vmovlpd
    }
}

void BinAvx2F64Processor::load_bool(u16 d, u64 slot, u32 bank) {
    ByteBuffer& b = *code;
    i32 disp;
    if ((bank & 4) && !scalar_kind) {
        if (!displacement(slot, f32 ? 8 : 4, 0, disp)) return;
        const u32 r = bank_base(kValueSide, bank);
        vex3_mem(b, 2, 0, k66, 1, f32 ? 0x31 : 0x32, d, 0, r, disp);  // vpmovzxbd / vpmovzxbq
        vpxor(b, kScratch, kScratch, kScratch);
        if (f32) {
            r1(b, k66, 0x66, d, d, kScratch);  // vpcmpgtd
        } else {
            vpcmpgtq(b, d, d, kScratch);
        }
        return;
    }
    if (!displacement(slot, 1, 0, disp)) return;
    const u32 r = bank_base(kValueSide, bank);
    legacy_disp(b, {0x49, 0x0F, 0xB6, static_cast<u8>(0x80 | (r & 7))}, disp);  // movzx rax, byte [r + disp]
    const u8 to_mask[6] = {0x48, 0xF7, 0xD8, 0x48, 0x19, 0xC0};                 // neg rax; sbb rax, rax
    b.append_n(to_mask, sizeof to_mask);
    vmovq_x_rax(b, d);
    vbroadcastsd_rr(b, d, d);
}

void BinAvx2F64Processor::store_bool(u16 s, u64 slot, u32 bank) {
    ByteBuffer& b = *code;
    i32 disp;
    if ((bank & 4) && !scalar_kind) {
        if (!displacement(slot, f32 ? 8 : 4, 0, disp)) return;
        if (f32) {
            i32 unused;
            if (!displacement(slot, 8, 4, unused)) return;
        }
        const u32 r = bank_base(kValueSide, bank);
        const u8 rex = r >= 8 ? 0x41 : 0x40;
        const u8 modrm = static_cast<u8>(0x80 | (r & 7));
        r1(b, f32 ? kNone : k66, 0x50, 0, 0, s);  // vmovmskps / vmovmskpd eax, ymm s
        if (f32) {
            const u8 and15[3] = {0x83, 0xE0, 0x0F};
            b.append_n(and15, sizeof and15);
        }
        spread_mask_bits(b);
        legacy_disp(b, {rex, 0x89, modrm}, disp);  // mov [r + disp], eax
        if (f32) {
            r1(b, kNone, 0x50, 0, 0, s);
            const u8 shr4[3] = {0xC1, 0xE8, 0x04};
            b.append_n(shr4, sizeof shr4);
            spread_mask_bits(b);
            legacy_disp(b, {rex, 0x89, modrm}, disp + 4);
        }
        return;
    }
    if (!displacement(slot, 1, 0, disp)) return;
    const u32 r = bank_base(kValueSide, bank);
    vex3_rr(b, 1, 1, k66, 0, 0x7E, s, 0, kRax);  // vmovq rax, xmm s
    const u8 and1[3] = {0x83, 0xE0, 0x01};
    b.append_n(and1, sizeof and1);
    legacy_disp(b, {static_cast<u8>(r >= 8 ? 0x41 : 0x40), 0x88, static_cast<u8>(0x80 | (r & 7))}, disp);
}

void BinAvx2F64Processor::load_d(u16 d, u64 slot, u32 bank) {
    i32 disp;
    if ((bank & 4) && !scalar_kind) {
        if (!displacement(slot, 32, 0, disp)) return;
        const u32 r = bank_base(kAdjointSide, bank);
        vex3_mem(*code, 1, 0, k66, 1, 0x10, d, 0, r, disp);
    } else if (f32) {
        if (!displacement(slot, 4, 0, disp)) return;
        const u32 r = bank_base(kAdjointSide, bank);
        vex3_mem(*code, 1, 0, kF3, 0, 0x10, d, 0, r, disp);  // vmovss: lane 0, the others 0
    } else if (scalar_kind) {
        if (!displacement(slot, 8, 0, disp)) return;
        const u32 r = bank_base(kAdjointSide, bank);
        vex3_mem(*code, 2, 0, k66, 1, 0x19, d, 0, r, disp);  // vbroadcastsd
    } else {
        if (!displacement(slot, 8, 0, disp)) return;
        const u32 r = bank_base(kAdjointSide, bank);
        vex3_mem(*code, 1, 0, kF2, 0, 0x10, d, 0, r, disp);  // vmovsd: lane 0, the others 0
    }
}

void BinAvx2F64Processor::store_d(u16 s, u64 slot, u32 bank) {
    ByteBuffer& b = *code;
    i32 disp;
    if ((bank & 4) && !scalar_kind) {
        if (!displacement(slot, 32, 0, disp)) return;
        const u32 r = bank_base(kAdjointSide, bank);
        vex3_mem(b, 1, 0, k66, 1, 0x11, s, 0, r, disp);
        return;
    }
    if (!displacement(slot, f32 ? 4 : 8, 0, disp)) return;
    const u32 r = bank_base(kAdjointSide, bank);
    if (f32) {
        // ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7))
        r3i(b, 0, 0x19, s, 0, kScratch, 1);          // vextractf128 xmm15, ymm s, 1
        r1x(b, kNone, 0x58, s, s, kScratch);         // vaddps
        r1x(b, kNone, 0x12, kScratch, s, s);         // vmovhlps xmm15, xmm s, xmm s
        r1x(b, kNone, 0x58, s, s, kScratch);         // vaddps
        r1x(b, kF2, 0x7C, s, s, s);                  // vhaddps
        vex3_mem(b, 1, 0, kF3, 0, 0x11, s, 0, r, disp);  // vmovss
    } else {
        if (!scalar_kind) {
            // (l0 + l2) + (l1 + l3)
            r3i(b, 0, 0x19, s, 0, kScratch, 1);  // vextractf128 xmm15, ymm s, 1
            r1x(b, k66, 0x58, s, s, kScratch);   // vaddpd xmm
            r1x(b, k66, 0x7C, s, s, s);          // vhaddpd xmm
        }
        vex3_mem(b, 1, 0, kF2, 0, 0x11, s, 0, r, disp);  // vmovsd
    }
}

// ---- immediates ------------------------------------------------------------------------------------

void BinAvx2F64Processor::set_imm(u16 d, double x) {
    if (f32) {
        const float f = static_cast<float>(x);
        u32 bits;
        std::memcpy(&bits, &f, 4);
        broadcast_imm32(*code, d, bits);
    } else {
        u64 bits;
        std::memcpy(&bits, &x, 8);
        broadcast_imm64(*code, d, bits);
    }
}

void BinAvx2F64Processor::set_int_imm(u16 d, i64 bits) {
    if (f32) {
        broadcast_imm32(*code, d, static_cast<u32>(static_cast<u64>(bits)));
    } else {
        broadcast_imm64(*code, d, static_cast<u64>(bits));
    }
}

// ---- integer lanes -------------------------------------------------------------------------------

void BinAvx2F64Processor::iadd(u16 d, u16 a, u16 b) { r1(*code, k66, f32 ? 0xFE : 0xD4, d, a, b); }
void BinAvx2F64Processor::isub(u16 d, u16 a, u16 b) { r1(*code, k66, f32 ? 0xFA : 0xFB, d, a, b); }

void BinAvx2F64Processor::imul(u16 d, u16 a, u16 b) {
    ByteBuffer& c = *code;
    if (f32) {
        r2(c, 0, 0x40, d, a, b);  // vpmulld
        return;
    }
    vpsrlq(c, kScratch, a, 32);
    vpmuludq(c, kScratch, kScratch, b);  // a_hi * b_lo
    vpsrlq(c, 0, b, 32);
    vpmuludq(c, 0, 0, a);  // b_hi * a_lo
    vpaddq(c, kScratch, kScratch, 0);
    vpsllq(c, kScratch, kScratch, 32);
    vpmuludq(c, 0, a, b);  // a_lo * b_lo
    vpaddq(c, d, kScratch, 0);
}

void BinAvx2F64Processor::cmp_ieq(u16 d, u16 a, u16 b) {
    if (f32) {
        r1(*code, k66, 0x76, d, a, b);
    } else {
        vpcmpeqq(*code, d, a, b);
    }
}

void BinAvx2F64Processor::cmp_igt(u16 d, u16 a, u16 b) {
    if (f32) {
        r1(*code, k66, 0x66, d, a, b);
    } else {
        vpcmpgtq(*code, d, a, b);
    }
}

void BinAvx2F64Processor::cmp_ilt(u16 d, u16 a, u16 b) { cmp_igt(d, b, a); }

void BinAvx2F64Processor::itod(u16 d, u16 a) {
    ByteBuffer& c = *code;
    if (f32) {
        r1(c, kNone, 0x5B, d, 0, a);  // vcvtdq2ps
        return;
    }
    // lo + 2^52 and hi * 2^32 - 2^52, both exact, then one rounded sum.
    broadcast_imm64(c, kScratch, 0x4330000000000000ull);
    r3i(c, 0, 0x02, kScratch, kScratch, a, 0x55);  // vpblendd: low halves under the exponent of 2^52
    vpsrlq(c, 0, a, 32);
    broadcast_imm64(c, d, 0x4530000080000000ull);
    vpxor(c, 0, 0, d);
    broadcast_imm64(c, d, 0x4530000080100000ull);
    vsubpd(c, 0, 0, d);
    vaddpd(c, d, 0, kScratch);
}

// The int64 value of each double lane of src, rounded (halves away from zero) or truncated;
// INT64_MIN for NaN, infinities and lanes outside [-2^63, 2^63). src is read only by the first two
// instructions, dst is written only after them (dst may be src); t and u are temporaries distinct
// from src and dst.
void BinAvx2F64Processor::convert_to_i64(u32 src, u32 dst, u32 t, u32 u, bool round) {
    ByteBuffer& c = *code;
    vroundpd(c, t, src, 11);  // t = trunc(x)
    if (round) {
        // x - t is exact, and trunc(2 (x - t)) is +-1 exactly where |x - t| >= 0.5, else +-0.
        vsubpd(c, u, src, t);
        vaddpd(c, u, u, u);
        vroundpd(c, u, u, 11);
        vaddpd(c, t, t, u);  // exact: the step is 0 once |t| >= 2^52
    }
    // NaN, -inf and values below -2^63 become -2^63 (vmaxpd returns its second source on NaN),
    // values from 2^63 up as well.
    broadcast_imm64(c, dst, 0xC3E0000000000000ull);
    vmaxpd(c, t, t, dst);
    broadcast_imm64(c, u, 0x43E0000000000000ull);
    vcmppd(c, u, t, u, 29);
    vblendvpd(c, t, t, dst, u);
    // t = hi * 2^32 + lo with hi = floor(t / 2^32) in [-2^31, 2^31) and lo in [0, 2^32).
    broadcast_imm64(c, dst, 0x3DF0000000000000ull);  // 2^-32
    vmulpd(c, u, t, dst);
    vroundpd(c, u, u, 9);
    broadcast_imm64(c, dst, 0x41F0000000000000ull);  // 2^32
    vmulpd(c, dst, u, dst);
    vsubpd(c, t, t, dst);
    broadcast_imm64(c, dst, 0x4330000000000000ull);  // 2^52: lo's bits under its exponent
    vaddpd(c, t, t, dst);
    vpxor(c, t, t, dst);
    vcvttpd2dq(c, u, u);
    vpmovsxdq(c, u, u);
    vpsllq(c, u, u, 32);
    vpaddq(c, dst, u, t);
}

void BinAvx2F64Processor::itrunc(u16 d, u16 a) {
    if (f32) {
        r1(*code, kF3, 0x5B, d, 0, a);  // vcvttps2dq
        return;
    }
    convert_to_i64(a, d, 0, kScratch, false);
}

void BinAvx2F64Processor::iround(u16 d, u16 a) {
    if (!f32) {
        convert_to_i64(a, d, 0, kScratch, true);
        return;
    }
    ByteBuffer& c = *code;
    // Each float widened to double and rounded to int64; the lanes keep the low 32 bits.
    r1(c, kNone, 0x5A, 1, 0, a);  // vcvtps2pd ymm1, xmm a
    r3i(c, 0, 0x19, a, 0, 0, 1);  // vextractf128 xmm0, ymm a, 1
    r1(c, kNone, 0x5A, 0, 0, 0);  // vcvtps2pd ymm0, xmm0
    convert_to_i64(1, 1, kScratch, d, true);
    convert_to_i64(0, 0, kScratch, d, true);
    r1(c, kNone, 0xC6, d, 1, 0);  // vshufps d, ymm1, ymm0: dwords 0 and 2 of each
    c.put_u8(0x88);
    P::vex3_rr(c, 3, 1, k66, 1, 0x00, d, 0, d);  // vpermq d, d, 0xD8: qwords 0, 2, 1, 3
    c.put_u8(0xD8);
}

}  // namespace vexang
