// Operations on registers only: arithmetic, comparisons, classifications, mask logic, blend and
// rounding to integral values. Kinds 11 and 20 use the double forms, kind 12 the single forms.
#include "codegen/codegen_context.h"
#include "processor/x86/routines/soft_divide.h"
#include "processor/x86/x86_forms.h"

namespace vexang {

using namespace x86;

namespace {

// Comparison predicates: ordered and quiet, except not-equal, which is true on NaN.
constexpr u8 kLtOq = 17, kLeOq = 18, kGtOq = 30, kGeOq = 29, kEqOq = 0, kNeqUq = 4, kUnordQ = 3, kOrdQ = 7;
// Rounding immediates with the precision exception suppressed.
constexpr u8 kRoundDown = 9, kRoundUp = 10, kRoundTruncate = 11;

}  // namespace

#define VEXANG_PP (f32 ? kNone : k66)

void BinAvx2F64Processor::add(u16 d, u16 a, u16 b) { r1(*code, VEXANG_PP, 0x58, d, a, b); }
void BinAvx2F64Processor::sub(u16 d, u16 a, u16 b) { r1(*code, VEXANG_PP, 0x5C, d, a, b); }
void BinAvx2F64Processor::mul(u16 d, u16 a, u16 b) { r1(*code, VEXANG_PP, 0x59, d, a, b); }

void BinAvx2F64Processor::div(u16 d, u16 a, u16 b) {
    // With the software-divide switch on, kinds 11 and 20 divide inline without a divide
    // instruction, keeping every register but d; kind 12 has no software divide.
    if (divless_enabled()) {
        if (f32) failed = 1;
        else emit_inline_soft_divide(*this, d, a, b);
        return;
    }
    r1(*code, VEXANG_PP, 0x5E, d, a, b);
}

// The instruction returns its second source (a) where a lane is unordered or both are zeros,
// which is the interpreter's b > a ? b : a (and b < a ? b : a).
void BinAvx2F64Processor::max_(u16 d, u16 a, u16 b) { r1(*code, VEXANG_PP, 0x5F, d, b, a); }
void BinAvx2F64Processor::min_(u16 d, u16 a, u16 b) { r1(*code, VEXANG_PP, 0x5D, d, b, a); }

void BinAvx2F64Processor::fma(u16 d, u16 a, u16 b, u16 c) {
    const u32 w = f32 ? 0 : 1;
    if (d == c) {
        r2(*code, w, 0xB8, d, a, b);  // vfmadd231: d = a * b + d
    } else if (d == a) {
        r2(*code, w, 0x98, d, c, b);  // vfmadd132: d = d * b + c
    } else if (d == b) {
        r2(*code, w, 0x98, d, c, a);
    } else {
        vmovapd(*code, d, c);
        r2(*code, w, 0xB8, d, a, b);
    }
}

void BinAvx2F64Processor::neg(u16 d, u16 a) {
    vpcmpeqd(*code, kScratch, kScratch, kScratch);
    r1(*code, k66, f32 ? 0x72 : 0x73, 6, kScratch, kScratch);  // sign bit of every lane
    code->put_u8(f32 ? 31 : 63);
    r1(*code, VEXANG_PP, 0x57, d, a, kScratch);
}

void BinAvx2F64Processor::fabs_(u16 d, u16 a) {
    vpcmpeqd(*code, kScratch, kScratch, kScratch);
    r1(*code, k66, f32 ? 0x72 : 0x73, 2, kScratch, kScratch);  // all bits but the sign
    code->put_u8(1);
    r1(*code, VEXANG_PP, 0x54, d, a, kScratch);
}

void BinAvx2F64Processor::sqrt_(u16 d, u16 a) { r1(*code, VEXANG_PP, 0x51, d, 0, a); }
void BinAvx2F64Processor::floor_(u16 d, u16 a) { r3i(*code, 0, f32 ? 0x08 : 0x09, d, 0, a, kRoundDown); }
void BinAvx2F64Processor::ceil_(u16 d, u16 a) { r3i(*code, 0, f32 ? 0x08 : 0x09, d, 0, a, kRoundUp); }
void BinAvx2F64Processor::trunc_(u16 d, u16 a) { r3i(*code, 0, f32 ? 0x08 : 0x09, d, 0, a, kRoundTruncate); }
void BinAvx2F64Processor::mov(u16 d, u16 a) { vmovapd(*code, d, a); }

void BinAvx2F64Processor::expm1_(u16, u16) { failed = 1; }
void BinAvx2F64Processor::log1p_(u16, u16) { failed = 1; }

#define VEXANG_CMP(name, pred)                                          \
    void BinAvx2F64Processor::name(u16 d, u16 a, u16 b) {               \
        r1(*code, VEXANG_PP, 0xC2, d, a, b);                            \
        code->put_u8(pred);                                             \
    }
VEXANG_CMP(cmp_lt, kLtOq)
VEXANG_CMP(cmp_le, kLeOq)
VEXANG_CMP(cmp_gt, kGtOq)
VEXANG_CMP(cmp_ge, kGeOq)
VEXANG_CMP(cmp_eq, kEqOq)
VEXANG_CMP(cmp_ne, kNeqUq)
#undef VEXANG_CMP

void BinAvx2F64Processor::is_nan(u16 d, u16 a) {
    r1(*code, VEXANG_PP, 0xC2, d, a, a);
    code->put_u8(kUnordQ);
}

namespace {

// ymm15 = |a| and ymm0 = +inf in every lane, through rax.
void abs_and_infinity(ByteBuffer& b, bool f32, u32 a) {
    if (f32) {
        P::broadcast_imm32(b, kScratch, 0x7FFFFFFFu);
        r1(b, kNone, 0x54, kScratch, a, kScratch);
        P::broadcast_imm32(b, 0, 0x7F800000u);
    } else {
        P::broadcast_imm64(b, kScratch, 0x7FFFFFFFFFFFFFFFull);
        r1(b, k66, 0x54, kScratch, a, kScratch);
        P::broadcast_imm64(b, 0, 0x7FF0000000000000ull);
    }
}

}  // namespace

void BinAvx2F64Processor::is_finite(u16 d, u16 a) {
    ByteBuffer& b = *code;
    abs_and_infinity(b, f32, a);
    r1(b, VEXANG_PP, 0xC2, kScratch, kScratch, 0);  // |a| < inf
    b.put_u8(kLtOq);
    r1(b, VEXANG_PP, 0xC2, d, a, a);  // a ordered
    b.put_u8(kOrdQ);
    r1(b, VEXANG_PP, 0x54, d, d, kScratch);
}

void BinAvx2F64Processor::is_inf(u16 d, u16 a) {
    ByteBuffer& b = *code;
    abs_and_infinity(b, f32, a);
    r1(b, VEXANG_PP, 0xC2, d, kScratch, 0);
    b.put_u8(kEqOq);
}

void BinAvx2F64Processor::mask_and(u16 d, u16 a, u16 b) { vandpd(*code, d, a, b); }
void BinAvx2F64Processor::mask_or(u16 d, u16 a, u16 b) { vorpd(*code, d, a, b); }
void BinAvx2F64Processor::mask_xor(u16 d, u16 a, u16 b) { vxorpd(*code, d, a, b); }

void BinAvx2F64Processor::mask_not(u16 d, u16 a) {
    vpcmpeqd(*code, kScratch, kScratch, kScratch);
    vxorpd(*code, d, a, kScratch);
}

void BinAvx2F64Processor::mask_imm(u16 d, u8 truth) {
    if (scalar_kind) {
        broadcast_imm64(*code, d, truth ? ~u64{0} : 0);
    } else if (truth) {
        vpcmpeqd(*code, d, d, d);
    } else {
        vxorpd(*code, d, d, d);
    }
}

void BinAvx2F64Processor::blend(u16 d, u16 mask, u16 if_true, u16 if_false) {
    r3i(*code, 0, f32 ? 0x4A : 0x4B, d, if_false, if_true, static_cast<u8>(mask << 4));
}

#undef VEXANG_PP

}  // namespace vexang
