/*
 * Turns the routine vocabulary into A64 words: each operation first resolves its last source to a
 * register, then appends one or a few NEON instructions to the code buffer. Slots and constants
 * pass through the scratch register v6, so that load has to be emitted ahead of the instruction
 * using it. Nothing is computed here; the call order is the instruction order of the emitted
 * routine.
 */
#include "processor/a64/routines/a64_routine_emit.h"

#include "processor/a64/a64_words.h"

namespace vexang::a64rt {

using namespace a64;

namespace {
constexpr u32 kSp = 31, kTmp = 6;
constexpr u32 kD = 1;  // FP size bit of .2d
constexpr u32 kI = 3;  // integer size field of .2d
}  // namespace

// The result is valid only until the next slot or constant operand, which overwrites v6. An
// instruction can therefore take just one such source.
u32 Emitter::reg_of(Src s) {
    if (!s.mem) return s.reg;
    load(Vr{kTmp}, s.m);
    return kTmp;
}

void Emitter::load(Vr d, Mem m) {
    // The slot index is biased by one, leaving the 16 bytes at sp itself out of reach: S(3) is at
    // sp + 64.
    if (m.stack) BinArm64F64Processor::ldr_q(b, d.n, kSp, 16ull * (m.index + 1));
    else BinArm64F64Processor::load_routine_const(writer, d.n, m.index);
}

void Emitter::store(Mem m, Vr s) { BinArm64F64Processor::str_q(b, s.n, kSp, 16ull * (m.index + 1)); }

void Emitter::mov(Vr d, Vr s) {
    if (d.n != s.n) w(mov_v(d.n, s.n));
}

void Emitter::zero(Vr d) { w(movi_2d_zero(d.n)); }

void Emitter::add(Vr d, Vr a, Src s) { const u32 r = reg_of(s); w(fadd(kD, d.n, a.n, r)); }
void Emitter::sub(Vr d, Vr a, Src s) { const u32 r = reg_of(s); w(fsub(kD, d.n, a.n, r)); }
void Emitter::mul(Vr d, Vr a, Src s) { const u32 r = reg_of(s); w(fmul(kD, d.n, a.n, r)); }
void Emitter::div(Vr d, Vr a, Src s) { const u32 r = reg_of(s); w(fdiv(kD, d.n, a.n, r)); }
void Emitter::sqrt(Vr d, Src s) { const u32 r = reg_of(s); w(fsqrt(kD, d.n, r)); }
void Emitter::neg(Vr d, Vr a) { w(fneg(kD, d.n, a.n)); }
void Emitter::trunc(Vr d, Vr a) { w(frintz(kD, d.n, a.n)); }
// d is also the addend, so it must be loaded before this call.
void Emitter::fma(Vr d, Vr a, Src s) { const u32 r = reg_of(s); w(fmla(kD, d.n, a.n, r)); }

void Emitter::and_(Vr d, Vr a, Src s) { const u32 r = reg_of(s); w(and_v(d.n, a.n, r)); }
void Emitter::or_(Vr d, Vr a, Src s) { const u32 r = reg_of(s); w(orr_v(d.n, a.n, r)); }
void Emitter::xor_(Vr d, Vr a, Src s) { const u32 r = reg_of(s); w(eor_v(d.n, a.n, r)); }
void Emitter::iadd(Vr d, Vr a, Src s) { const u32 r = reg_of(s); w(add_vi(kI, d.n, a.n, r)); }
void Emitter::isub(Vr d, Vr a, Src s) { const u32 r = reg_of(s); w(sub_vi(kI, d.n, a.n, r)); }
void Emitter::igt(Vr d, Vr a, Src s) { const u32 r = reg_of(s); w(cmgt(kI, d.n, a.n, r)); }
// Compares bit patterns, unlike EqOq: +0 and -0 differ, and a NaN equals an identical NaN.
void Emitter::ieq(Vr d, Vr a, Src s) { const u32 r = reg_of(s); w(cmeq(kI, d.n, a.n, r)); }
void Emitter::shl(Vr d, Vr a, u32 n) { w(shl_2d(d.n, a.n, n)); }
void Emitter::shr(Vr d, Vr a, u32 n) { w(ushr_2d(d.n, a.n, n)); }

void Emitter::cmp(Vr d, Vr a, Src s, Cmp pred) {
    switch (pred) {
        case Cmp::EqOq: { const u32 r = reg_of(s); w(fcmeq(kD, d.n, a.n, r)); return; }
        case Cmp::GtOq: { const u32 r = reg_of(s); w(fcmgt(kD, d.n, a.n, r)); return; }
        // a < s is emitted as s > a, with the operands swapped.
        case Cmp::LtOq: { const u32 r = reg_of(s); w(fcmgt(kD, d.n, r, a.n)); return; }
        case Cmp::NeqOq: {
            // |a - s| > 0: false where either is NaN and where a equals s (infinities included:
            // inf - inf is NaN); the difference of two distinct doubles is never 0.
            const u32 r = reg_of(s);
            // v6 may hold s here; it is read before being overwritten, and d stays untouched until
            // the last step.
            w(fsub(kD, kTmp, a.n, r));
            w(fabs_v(kD, kTmp, kTmp));
            w(fcmgt_zero(kD, d.n, kTmp));
            return;
        }
        case Cmp::UnordQ: {
            // NOT(a == a AND s == s): true where either is NaN.
            if (!s.mem && s.reg == a.n) {
                w(fcmeq(kD, d.n, a.n, a.n));
            } else {
                const u32 r = reg_of(s);
                // s is tested before d is written, so d may share a register with s.
                w(fcmeq(kD, kTmp, r, r));
                w(fcmeq(kD, d.n, a.n, a.n));
                w(and_v(d.n, d.n, kTmp));
            }
            w(not_v(d.n, d.n));
            return;
        }
    }
}

void Emitter::sel(Vr d, Vr mask, Src t, Vr f) {
    const u32 r = reg_of(t);
    // BSL, BIT and BIF each overwrite a different input, so the form is picked by which one d
    // already holds.
    if (d.n == mask.n) {
        w(bsl_v(d.n, r, f.n));
    } else if (d.n == f.n) {
        w(bit_v(d.n, r, mask.n));
    } else if (d.n == r) {
        w(bif_v(d.n, f.n, mask.n));
    } else {
        // d is none of the inputs here, so copying the mask into it destroys nothing BSL still
        // needs.
        w(mov_v(d.n, mask.n));
        w(bsl_v(d.n, r, f.n));
    }
}

}  // namespace vexang::a64rt
