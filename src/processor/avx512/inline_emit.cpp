#include "processor/avx512/inline_emit.h"

namespace vexang::avx512_math {

namespace {
using P = BinAvx512F64Processor;
constexpr u8 k66 = 1, kL512 = 2;
}  // namespace

void Emitter::op(u8 map, u8 opcode, u32 d, u32 s1, Src s2, u8 mask, u8 w) {
    if (s2.mem)
        P::evex_mem(b, map, w, k66, kL512, opcode, static_cast<u16>(d), static_cast<u16>(s1),
                    static_cast<u16>(s2.m.base), s2.m.disp, mask, s2.m.constant ? 1 : 0);
    else
        P::evex_rr(b, map, w, k66, kL512, opcode, static_cast<u16>(d), static_cast<u16>(s1),
                   static_cast<u16>(s2.reg), mask);
}

void Emitter::load(Z d, Mem m) {
    if (m.constant)
        P::evex_mem(b, 2, 1, k66, kL512, 0x19, static_cast<u16>(d.n), 0, static_cast<u16>(m.base), m.disp, 0, 0);
    else
        P::evex_mem(b, 1, 1, k66, kL512, 0x10, static_cast<u16>(d.n), 0, static_cast<u16>(m.base), m.disp, 0, 0);
}
void Emitter::store(Mem m, Z s) {
    P::evex_mem(b, 1, 1, k66, kL512, 0x11, static_cast<u16>(s.n), 0, static_cast<u16>(m.base), m.disp, 0, 0);
}
void Emitter::mov(Z d, Z s) { op(1, 0x28, d.n, 0, s); }
void Emitter::zero(Z d) { op(1, 0xEF, d.n, d.n, d); }

void Emitter::add(Z d, Z a, Src s) { op(1, 0x58, d.n, a.n, s); }
void Emitter::sub(Z d, Z a, Src s) { op(1, 0x5C, d.n, a.n, s); }
void Emitter::mul(Z d, Z a, Src s) { op(1, 0x59, d.n, a.n, s); }
void Emitter::div(Z d, Z a, Src s) { op(1, 0x5E, d.n, a.n, s); }
void Emitter::fma(Z d, Z a, Src s) { op(2, 0xB8, d.n, a.n, s); }

void Emitter::and_(Z d, Z a, Src s) { op(1, 0xDB, d.n, a.n, s); }
void Emitter::or_(Z d, Z a, Src s) { op(1, 0xEB, d.n, a.n, s); }
void Emitter::xor_(Z d, Z a, Src s) { op(1, 0xEF, d.n, a.n, s); }
void Emitter::iadd(Z d, Z a, Src s) { op(1, 0xD4, d.n, a.n, s); }
void Emitter::isub(Z d, Z a, Src s) { op(1, 0xFB, d.n, a.n, s); }

// The shift by an immediate takes its destination in EVEX.vvvv and the kind of shift in ModRM.reg.
void Emitter::shl(Z d, Z a, u8 n) {
    op(1, 0x73, 6, d.n, a);
    b.put_u8(n);
}
void Emitter::shr(Z d, Z a, u8 n) {
    op(1, 0x73, 2, d.n, a);
    b.put_u8(n);
}

void Emitter::cmp(Kmask k, Z a, Src s, u8 pred) {
    op(1, 0xC2, k.n, a.n, s);
    b.put_u8(pred);
}
void Emitter::ieq(Kmask k, Z a, Src s) { op(2, 0x29, k.n, a.n, s); }
void Emitter::sel(Z d, Kmask m, Src t, Z f) { op(2, 0x65, d.n, f.n, t, static_cast<u8>(m.n)); }

void Emitter::kop(u8 opcode, Kmask d, Kmask a, Kmask c) {
    P::vex2_rr(b, opcode, 1, static_cast<u16>(d.n), static_cast<u16>(a.n), static_cast<u16>(c.n));
}
void Emitter::kor(Kmask d, Kmask a, Kmask c) { kop(0x45, d, a, c); }
void Emitter::kand(Kmask d, Kmask a, Kmask c) { kop(0x41, d, a, c); }
void Emitter::kxor(Kmask d, Kmask a, Kmask c) { kop(0x47, d, a, c); }

void Emitter::to_mask(Kmask k, Z z) { P::evex_rr(b, 2, 1, 2, kL512, 0x39, static_cast<u16>(k.n), 0, static_cast<u16>(z.n), 0); }
void Emitter::to_lanes(Z d, Kmask k) { P::evex_rr(b, 2, 1, 2, kL512, 0x38, static_cast<u16>(d.n), 0, static_cast<u16>(k.n), 0); }
void Emitter::cmp(Z d, Z a, Src s, u8 pred) {
    cmp(k3, a, s, pred);
    to_lanes(d, k3);
}
void Emitter::ieq(Z d, Z a, Src s) {
    ieq(k3, a, s);
    to_lanes(d, k3);
}
void Emitter::igt(Z d, Z a, Src s) {
    op(2, 0x37, 3, a.n, s);
    to_lanes(d, k3);
}
void Emitter::sel(Z d, Z m, Src t, Z f) {
    to_mask(k3, m);
    sel(d, k3, t, f);
}
void Emitter::sqrt(Z d, Src s) { op(1, 0x51, d.n, 0, s); }
void Emitter::trunc(Z d, Z a) {
    op(3, 0x09, d.n, 0, a);
    b.put_u8(11);
}

}  // namespace vexang::avx512_math
