// Short names for the instruction forms the operations of BinAvx2F64Processor write: each one is a
// single call of the encoders with the form's map, prefix, W and L fixed.
#pragma once

#include "processor/x86/bin_avx2_processor.h"

namespace vexang::x86 {

using P = BinAvx2F64Processor;

inline constexpr u32 kScratch = 15;  // ymm15: scratch register of single operations
inline constexpr u32 kRax = 0;

// pp field values
inline constexpr u32 kNone = 0, k66 = 1, kF3 = 2, kF2 = 3;

// 256-bit register form, map 1, W 0: d = op(s1, s2).
inline void r1(ByteBuffer& b, u32 pp, u8 op, u32 d, u32 s1, u32 s2) { P::vex3_rr(b, 1, 0, pp, 1, op, d, s1, s2); }
// 128-bit register form, map 1, W 0.
inline void r1x(ByteBuffer& b, u32 pp, u8 op, u32 d, u32 s1, u32 s2) { P::vex3_rr(b, 1, 0, pp, 0, op, d, s1, s2); }
// 256-bit, map 2 (0F38), prefix 66.
inline void r2(ByteBuffer& b, u32 w, u8 op, u32 d, u32 s1, u32 s2) { P::vex3_rr(b, 2, w, k66, 1, op, d, s1, s2); }
// 256-bit, map 3 (0F3A), prefix 66, with an immediate byte.
inline void r3i(ByteBuffer& b, u32 w, u8 op, u32 d, u32 s1, u32 s2, u8 imm) {
    P::vex3_rr(b, 3, w, k66, 1, op, d, s1, s2);
    b.put_u8(imm);
}

inline void vmovapd(ByteBuffer& b, u32 d, u32 s) { r1(b, k66, 0x28, d, 0, s); }
inline void vpcmpeqd(ByteBuffer& b, u32 d, u32 s1, u32 s2) { r1(b, k66, 0x76, d, s1, s2); }
inline void vpxor(ByteBuffer& b, u32 d, u32 s1, u32 s2) { r1(b, k66, 0xEF, d, s1, s2); }
inline void vpand(ByteBuffer& b, u32 d, u32 s1, u32 s2) { r1(b, k66, 0xDB, d, s1, s2); }
inline void vpandn(ByteBuffer& b, u32 d, u32 s1, u32 s2) { r1(b, k66, 0xDF, d, s1, s2); }
inline void vandpd(ByteBuffer& b, u32 d, u32 s1, u32 s2) { r1(b, k66, 0x54, d, s1, s2); }
inline void vorpd(ByteBuffer& b, u32 d, u32 s1, u32 s2) { r1(b, k66, 0x56, d, s1, s2); }
inline void vxorpd(ByteBuffer& b, u32 d, u32 s1, u32 s2) { r1(b, k66, 0x57, d, s1, s2); }
inline void vaddpd(ByteBuffer& b, u32 d, u32 s1, u32 s2) { r1(b, k66, 0x58, d, s1, s2); }
inline void vsubpd(ByteBuffer& b, u32 d, u32 s1, u32 s2) { r1(b, k66, 0x5C, d, s1, s2); }
inline void vmulpd(ByteBuffer& b, u32 d, u32 s1, u32 s2) { r1(b, k66, 0x59, d, s1, s2); }
inline void vmaxpd(ByteBuffer& b, u32 d, u32 s1, u32 s2) { r1(b, k66, 0x5F, d, s1, s2); }
inline void vcmppd(ByteBuffer& b, u32 d, u32 s1, u32 s2, u8 pred) {
    r1(b, k66, 0xC2, d, s1, s2);
    b.put_u8(pred);
}
inline void vpaddq(ByteBuffer& b, u32 d, u32 s1, u32 s2) { r1(b, k66, 0xD4, d, s1, s2); }
inline void vpsubq(ByteBuffer& b, u32 d, u32 s1, u32 s2) { r1(b, k66, 0xFB, d, s1, s2); }
inline void vpmuludq(ByteBuffer& b, u32 d, u32 s1, u32 s2) { r1(b, k66, 0xF4, d, s1, s2); }
inline void vpcmpeqq(ByteBuffer& b, u32 d, u32 s1, u32 s2) { r2(b, 0, 0x29, d, s1, s2); }
inline void vpcmpgtq(ByteBuffer& b, u32 d, u32 s1, u32 s2) { r2(b, 0, 0x37, d, s1, s2); }
// Shifts by an immediate: the ModRM reg field selects the shift (2 right, 6 left), vvvv is d.
inline void vpsrlq(ByteBuffer& b, u32 d, u32 s, u8 n) {
    r1(b, k66, 0x73, 2, d, s);
    b.put_u8(n);
}
inline void vpsllq(ByteBuffer& b, u32 d, u32 s, u8 n) {
    r1(b, k66, 0x73, 6, d, s);
    b.put_u8(n);
}
inline void vroundpd(ByteBuffer& b, u32 d, u32 s, u8 mode) { r3i(b, 0, 0x09, d, 0, s, mode); }
inline void vblendvpd(ByteBuffer& b, u32 d, u32 s1, u32 s2, u32 mask) {
    r3i(b, 0, 0x4B, d, s1, s2, static_cast<u8>(mask << 4));
}
inline void vcvttpd2dq(ByteBuffer& b, u32 d, u32 s) { r1(b, k66, 0xE6, d, 0, s); }  // xmm d, ymm s
inline void vpmovsxdq(ByteBuffer& b, u32 d, u32 s) { r2(b, 0, 0x25, d, 0, s); }    // ymm d, xmm s
inline void vmovq_x_rax(ByteBuffer& b, u32 d) { P::vex3_rr(b, 1, 1, k66, 0, 0x6E, d, 0, kRax); }
inline void vbroadcastsd_rr(ByteBuffer& b, u32 d, u32 s) { r2(b, 0, 0x19, d, 0, s); }

// mov rax, imm64
inline void mov_rax_imm64(ByteBuffer& b, u64 v) {
    b.put_u8(0x48);
    b.put_u8(0xB8);
    b.put_u64(v);
}

}  // namespace vexang::x86
