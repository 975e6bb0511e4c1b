// A64 instruction words of the AArch64 machine-code generator: each function returns one 32-bit
// word with its register fields filled. Vector forms are the 128-bit ones (Q = 1). sz is the
// floating lane size bit (0 .4s, 1 .2d); size the integer lane size field (2 .4s, 3 .2d).
#pragma once

#include "recording/runtime.h"

namespace vexang::a64 {

constexpr u32 rd_rn(u32 base, u32 d, u32 n) { return base | (n & 31) << 5 | (d & 31); }
constexpr u32 rd_rn_rm(u32 base, u32 d, u32 n, u32 m) { return base | (m & 31) << 16 | (n & 31) << 5 | (d & 31); }

// Floating-point three-register forms.
constexpr u32 fadd(u32 sz, u32 d, u32 n, u32 m) { return rd_rn_rm(0x4E20D400 | sz << 22, d, n, m); }
constexpr u32 fsub(u32 sz, u32 d, u32 n, u32 m) { return rd_rn_rm(0x4EA0D400 | sz << 22, d, n, m); }
constexpr u32 fmul(u32 sz, u32 d, u32 n, u32 m) { return rd_rn_rm(0x6E20DC00 | sz << 22, d, n, m); }
constexpr u32 fdiv(u32 sz, u32 d, u32 n, u32 m) { return rd_rn_rm(0x6E20FC00 | sz << 22, d, n, m); }
constexpr u32 fmla(u32 sz, u32 d, u32 n, u32 m) { return rd_rn_rm(0x4E20CC00 | sz << 22, d, n, m); }
constexpr u32 fcmeq(u32 sz, u32 d, u32 n, u32 m) { return rd_rn_rm(0x4E20E400 | sz << 22, d, n, m); }
constexpr u32 fcmge(u32 sz, u32 d, u32 n, u32 m) { return rd_rn_rm(0x6E20E400 | sz << 22, d, n, m); }
constexpr u32 fcmgt(u32 sz, u32 d, u32 n, u32 m) { return rd_rn_rm(0x6EA0E400 | sz << 22, d, n, m); }
constexpr u32 fcmgt_zero(u32 sz, u32 d, u32 n) { return rd_rn(0x4EA0C800 | sz << 22, d, n); }  // Vn > 0.0

// Floating-point two-register forms.
constexpr u32 fneg(u32 sz, u32 d, u32 n) { return rd_rn(0x6EA0F800 | sz << 22, d, n); }
constexpr u32 fabs_v(u32 sz, u32 d, u32 n) { return rd_rn(0x4EA0F800 | sz << 22, d, n); }
constexpr u32 fsqrt(u32 sz, u32 d, u32 n) { return rd_rn(0x6EA1F800 | sz << 22, d, n); }
constexpr u32 frintm(u32 sz, u32 d, u32 n) { return rd_rn(0x4E219800 | sz << 22, d, n); }
constexpr u32 frintp(u32 sz, u32 d, u32 n) { return rd_rn(0x4EA18800 | sz << 22, d, n); }
constexpr u32 frintz(u32 sz, u32 d, u32 n) { return rd_rn(0x4EA19800 | sz << 22, d, n); }
constexpr u32 scvtf(u32 sz, u32 d, u32 n) { return rd_rn(0x4E21D800 | sz << 22, d, n); }
constexpr u32 fcvtzs(u32 sz, u32 d, u32 n) { return rd_rn(0x4EA1B800 | sz << 22, d, n); }
constexpr u32 fcvtas(u32 sz, u32 d, u32 n) { return rd_rn(0x4E21C800 | sz << 22, d, n); }
constexpr u32 fcvtl_2d(u32 d, u32 n) { return rd_rn(0x0E617800, d, n); }   // FCVTL Vd.2d, Vn.2s
constexpr u32 fcvtl2_2d(u32 d, u32 n) { return rd_rn(0x4E617800, d, n); }  // FCVTL2 Vd.2d, Vn.4s
// Pairwise sums into a scalar: FADDP Dd, Vn.2d and FADDP Sd, Vn.2s.
constexpr u32 faddp_d(u32 d, u32 n) { return rd_rn(0x7E70D800, d, n); }
constexpr u32 faddp_s(u32 d, u32 n) { return rd_rn(0x7E30D800, d, n); }

// Bitwise forms (.16b).
constexpr u32 and_v(u32 d, u32 n, u32 m) { return rd_rn_rm(0x4E201C00, d, n, m); }
constexpr u32 orr_v(u32 d, u32 n, u32 m) { return rd_rn_rm(0x4EA01C00, d, n, m); }
constexpr u32 eor_v(u32 d, u32 n, u32 m) { return rd_rn_rm(0x6E201C00, d, n, m); }
constexpr u32 bic_v(u32 d, u32 n, u32 m) { return rd_rn_rm(0x4E601C00, d, n, m); }
constexpr u32 bit_v(u32 d, u32 n, u32 m) { return rd_rn_rm(0x6EA01C00, d, n, m); }
constexpr u32 bif_v(u32 d, u32 n, u32 m) { return rd_rn_rm(0x6EE01C00, d, n, m); }
constexpr u32 bsl_v(u32 d, u32 n, u32 m) { return rd_rn_rm(0x6E601C00, d, n, m); }
constexpr u32 not_v(u32 d, u32 n) { return rd_rn(0x6E205800, d, n); }
constexpr u32 mov_v(u32 d, u32 n) { return orr_v(d, n, n); }

// Integer lane forms.
constexpr u32 add_vi(u32 size, u32 d, u32 n, u32 m) { return rd_rn_rm(0x4E208400 | size << 22, d, n, m); }
constexpr u32 sub_vi(u32 size, u32 d, u32 n, u32 m) { return rd_rn_rm(0x6E208400 | size << 22, d, n, m); }
constexpr u32 mul_vi(u32 size, u32 d, u32 n, u32 m) { return rd_rn_rm(0x4E209C00 | size << 22, d, n, m); }
constexpr u32 cmeq(u32 size, u32 d, u32 n, u32 m) { return rd_rn_rm(0x6E208C00 | size << 22, d, n, m); }
constexpr u32 cmgt(u32 size, u32 d, u32 n, u32 m) { return rd_rn_rm(0x4E203400 | size << 22, d, n, m); }
constexpr u32 cmtst(u32 size, u32 d, u32 n, u32 m) { return rd_rn_rm(0x4E208C00 | size << 22, d, n, m); }
// USHR by `shift` of 64-bit (.2d) or 32-bit (.4s) lanes.
constexpr u32 ushr_2d(u32 d, u32 n, u32 shift) { return rd_rn(0x6F000400 | (128 - shift) << 16, d, n); }
constexpr u32 ushr_4s(u32 d, u32 n, u32 shift) { return rd_rn(0x6F000400 | (64 - shift) << 16, d, n); }
// SHL by `shift` of 64-bit lanes.
constexpr u32 shl_2d(u32 d, u32 n, u32 shift) { return rd_rn(0x4F005400 | (64 + shift) << 16, d, n); }
// Widening by zero extension with shift 0: USHLL Vd.8h, Vn.8b; Vd.4s, Vn.4h; Vd.2d, Vn.2s.
constexpr u32 ushll_8h(u32 d, u32 n) { return rd_rn(0x2F08A400, d, n); }
constexpr u32 ushll_4s(u32 d, u32 n) { return rd_rn(0x2F10A400, d, n); }
constexpr u32 ushll_2d(u32 d, u32 n) { return rd_rn(0x2F20A400, d, n); }
// Narrowing to the low halves: XTN Vd.2s, Vn.2d; Vd.4h, Vn.4s; Vd.8b, Vn.8h; XTN2 Vd.4s, Vn.2d.
constexpr u32 xtn_2s(u32 d, u32 n) { return rd_rn(0x0EA12800, d, n); }
constexpr u32 xtn_4h(u32 d, u32 n) { return rd_rn(0x0E612800, d, n); }
constexpr u32 xtn_8b(u32 d, u32 n) { return rd_rn(0x0E212800, d, n); }
constexpr u32 xtn2_4s(u32 d, u32 n) { return rd_rn(0x4EA12800, d, n); }

// Lane moves.
constexpr u32 dup_2d_x(u32 d, u32 xn) { return rd_rn(0x4E080C00, d, xn); }     // DUP Vd.2d, Xn
constexpr u32 dup_4s_w(u32 d, u32 wn) { return rd_rn(0x4E040C00, d, wn); }     // DUP Vd.4s, Wn
constexpr u32 dup_2d_lane(u32 d, u32 n, u32 i) { return rd_rn(0x4E080400 | i << 20, d, n); }  // Vn.d[i]
constexpr u32 dup_4s_lane0(u32 d, u32 n) { return rd_rn(0x4E040400, d, n); }   // Vn.s[0]
constexpr u32 umov_x(u32 xd, u32 n, u32 i) { return rd_rn(0x4E083C00 | i << 20, xd, n); }    // Xd = Vn.d[i]
constexpr u32 ins_x(u32 d, u32 i, u32 xn) { return rd_rn(0x4E081C00 | i << 20, d, xn); }     // Vd.d[i] = Xn
constexpr u32 movi_2d_zero(u32 d) { return 0x6F00E400 | (d & 31); }
constexpr u32 movi_2d_ones(u32 d) { return 0x6F07E7E0 | (d & 31); }

// General registers.
constexpr u32 movz_x(u32 d, u32 imm16, u32 hw) { return 0xD2800000 | hw << 21 | (imm16 & 0xFFFF) << 5 | (d & 31); }
constexpr u32 movk_x(u32 d, u32 imm16, u32 hw) { return 0xF2800000 | hw << 21 | (imm16 & 0xFFFF) << 5 | (d & 31); }
constexpr u32 movn_x(u32 d, u32 imm16) { return 0x92800000 | (imm16 & 0xFFFF) << 5 | (d & 31); }
constexpr u32 movz_w(u32 d, u32 imm16, u32 hw) { return 0x52800000 | hw << 21 | (imm16 & 0xFFFF) << 5 | (d & 31); }
constexpr u32 movk_w(u32 d, u32 imm16, u32 hw) { return 0x72800000 | hw << 21 | (imm16 & 0xFFFF) << 5 | (d & 31); }
constexpr u32 add_x(u32 d, u32 n, u32 m) { return rd_rn_rm(0x8B000000, d, n, m); }
constexpr u32 add_x_imm(u32 d, u32 n, u32 imm12) { return rd_rn(0x91000000 | (imm12 & 0xFFF) << 10, d, n); }
constexpr u32 mul_x(u32 d, u32 n, u32 m) { return rd_rn_rm(0x9B007C00, d, n, m); }
constexpr u32 and_x_1(u32 d, u32 n) { return rd_rn(0x92400000, d, n); }         // AND Xd, Xn, #1
constexpr u32 cmp_w_zero(u32 n) { return 0x7100001F | (n & 31) << 5; }           // CMP Wn, #0
constexpr u32 csetm_x_ne(u32 d) { return 0xDA9F03E0 | (d & 31); }                // CSETM Xd, NE
// LDR Xt, [Xn, Xm, LSL #3] and LDR Xt, [Xn, #8 * field].
constexpr u32 ldr_x_reg_lsl3(u32 t, u32 n, u32 m) { return rd_rn_rm(0xF8607800, t, n, m); }
constexpr u32 ldr_x_imm(u32 t, u32 n, u32 field) { return rd_rn(0xF9400000 | (field & 0xFFF) << 10, t, n); }
// STR Xt, [Xn, #8 * field].
constexpr u32 str_x_imm(u32 t, u32 n, u32 field) { return rd_rn(0xF9000000 | (field & 0xFFF) << 10, t, n); }

// Unsigned-offset loads and stores (the offset field is filled by the caller, scaled).
inline constexpr u32 kLdrQ = 0x3DC00000, kStrQ = 0x3D800000;
inline constexpr u32 kLdrD = 0xFD400000, kStrD = 0xFD000000;
inline constexpr u32 kLdrS = 0xBD400000, kStrS = 0xBD000000;
inline constexpr u32 kLdrH = 0x7D400000, kStrH = 0x7D000000;
inline constexpr u32 kLdrB = 0x39400000, kStrB = 0x39000000;  // LDRB / STRB Wt

// Fixed words.
inline constexpr u32 kStpFrame = 0xA9A37BFD;  // STP x29, x30, [sp, #-464]!
inline constexpr u32 kLdpFrame = 0xA8DD7BFD;  // LDP x29, x30, [sp], #464
inline constexpr u32 kRet = 0xD65F03C0;
inline constexpr u32 kLdrX8Consts = 0xF9401008;  // LDR x8, [x0, #32]
inline constexpr u32 kBl = 0x94000000;

}  // namespace vexang::a64
