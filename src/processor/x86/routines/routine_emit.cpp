/*
 * Turns each vector operation into one VEX instruction appended to the routine's buffer. The
 * methods choose map, W, opcode and operand places; op fixes the 256-bit length and 66 prefix and
 * picks the encoder by the kind of the last source. Immediate bytes must follow directly after op,
 * since they end the instruction.
 */
#include "processor/x86/routines/routine_emit.h"

#include "processor/x86/bin_avx2_processor.h"

namespace vexang::rt {

namespace {
constexpr u32 k66 = 1;
}  // namespace

// 256-bit, prefix 66: register form, or memory form with the row as ModRM r/m.
void Emitter::op(u32 map, u32 w, u8 opcode, u32 d, u32 s1, Src s2) {
    if (s2.mem) {
        BinAvx2F64Processor::vex3_mem(b, map, w, k66, 1, opcode, d, s1, s2.m.base, s2.m.disp);
    } else {
        BinAvx2F64Processor::vex3_rr(b, map, w, k66, 1, opcode, d, s1, s2.reg);
    }
}

// Without a second source s1 is 0, which the encoder inverts into the 1111 that VEX.vvvv must hold
// here.
void Emitter::load(Ymm d, Mem m) { op(1, 0, 0x10, d.n, 0, m); }
void Emitter::store(Mem m, Ymm s) { op(1, 0, 0x11, s.n, 0, m); }
void Emitter::mov(Ymm d, Ymm s) { op(1, 0, 0x28, d.n, 0, s); }
void Emitter::zero(Ymm d) { op(1, 0, 0x57, d.n, d.n, d); }

void Emitter::add(Ymm d, Ymm a, Src s) { op(1, 0, 0x58, d.n, a.n, s); }
void Emitter::sub(Ymm d, Ymm a, Src s) { op(1, 0, 0x5C, d.n, a.n, s); }
void Emitter::mul(Ymm d, Ymm a, Src s) { op(1, 0, 0x59, d.n, a.n, s); }
void Emitter::div(Ymm d, Ymm a, Src s) { op(1, 0, 0x5E, d.n, a.n, s); }
void Emitter::sqrt(Ymm d, Src s) { op(1, 0, 0x51, d.n, 0, s); }
// d is also the addend, so it must be loaded first: d = 1, a = 2, s = 3 leaves 7.
void Emitter::fma(Ymm d, Ymm a, Src s) { op(2, 1, 0xB8, d.n, a.n, s); }

void Emitter::and_(Ymm d, Ymm a, Src s) { op(1, 0, 0x54, d.n, a.n, s); }
void Emitter::or_(Ymm d, Ymm a, Src s) { op(1, 0, 0x56, d.n, a.n, s); }
void Emitter::xor_(Ymm d, Ymm a, Src s) { op(1, 0, 0x57, d.n, a.n, s); }
void Emitter::iand(Ymm d, Ymm a, Src s) { op(1, 0, 0xDB, d.n, a.n, s); }
void Emitter::iadd(Ymm d, Ymm a, Src s) { op(1, 0, 0xD4, d.n, a.n, s); }
void Emitter::isub(Ymm d, Ymm a, Src s) { op(1, 0, 0xFB, d.n, a.n, s); }
void Emitter::igt(Ymm d, Ymm a, Src s) { op(2, 0, 0x37, d.n, a.n, s); }
void Emitter::ieq(Ymm d, Ymm a, Src s) { op(2, 0, 0x29, d.n, a.n, s); }

// The shift by an immediate takes its destination in VEX.vvvv and the kind of shift in ModRM.reg.
void Emitter::shl(Ymm d, Ymm a, u8 n) {
    op(1, 0, 0x73, 6, d.n, a);
    b.put_u8(n);
}
void Emitter::shr(Ymm d, Ymm a, u8 n) {
    op(1, 0, 0x73, 2, d.n, a);
    b.put_u8(n);
}

void Emitter::cmp(Ymm d, Ymm a, Src s, u8 pred) {
    op(1, 0, 0xC2, d.n, a.n, s);
    b.put_u8(pred);
}

void Emitter::sel(Ymm d, Ymm mask, Src t, Ymm f) {
    // The blend takes its last source where the mask's sign bit is set, hence f before t.
    op(3, 0, 0x4B, d.n, f.n, t);
    // The mask register goes in the immediate's high four bits: ymm3 gives 0x30.
    b.put_u8(static_cast<u8>(mask.n << 4));
}

}  // namespace vexang::rt
