/*
 * Encodes the kernels' vector and mask operations as machine code appended to a code buffer. The
 * methods that take lane masks go through k3 and remember which zmm register mirrors it, so a
 * following blend can skip reloading the mask. That memory is tied to the buffer length: bytes
 * appended by another Emitter on the same buffer, as in the emit_dd_* calls between a kernel's own
 * instructions, make the lengths differ and the record lapses by itself.
 */
#include "processor/avx512/inline_emit.h"

namespace vexang::avx512_math {

namespace {
using P = BinAvx512F64Processor;
// EVEX prefix fields: pp = 1 stands for the 66 prefix, and vector length 2 for 512 bits.
constexpr u8 k66 = 1, kL512 = 2;
}  // namespace

// Leaves the k3 record alone, so callers must sample and renew it around this call and any
// immediate byte. A constant sets the broadcast flag to fill eight lanes from one double; a row is
// read as 64 bytes.
void Emitter::op(u8 map, u8 opcode, u32 d, u32 s1, Src s2, u8 mask, u8 w) {
    if (s2.mem)
        P::evex_mem(b, map, w, k66, kL512, opcode, static_cast<u16>(d), static_cast<u16>(s1),
                    static_cast<u16>(s2.m.base), s2.m.disp, mask, s2.m.constant ? 1 : 0);
    else
        P::evex_rr(b, map, w, k66, kL512, opcode, static_cast<u16>(d), static_cast<u16>(s1),
                   static_cast<u16>(s2.reg), mask);
}

void Emitter::load(Z d, Mem m) {
    // Sampled before emitting, because the new bytes move the buffer length past k3_mark.
    const bool live = k3_live();
    // vbroadcastsd replicates by itself, so the embedded broadcast flag stays 0.
    if (m.constant)
        P::evex_mem(b, 2, 1, k66, kL512, 0x19, static_cast<u16>(d.n), 0, static_cast<u16>(m.base), m.disp, 0, 0);
    else
        P::evex_mem(b, 1, 1, k66, kL512, 0x10, static_cast<u16>(d.n), 0, static_cast<u16>(m.base), m.disp, 0, 0);
    after(live, static_cast<i32>(d.n), false);
}
void Emitter::store(Mem m, Z s) {
    const bool live = k3_live();
    P::evex_mem(b, 1, 1, k66, kL512, 0x11, static_cast<u16>(s.n), 0, static_cast<u16>(m.base), m.disp, 0, 0);
    // -1 means no zmm register was written, so a live record survives.
    after(live, -1, false);
}
void Emitter::mov(Z d, Z s) {
    const bool live = k3_live();
    op(1, 0x28, d.n, 0, s);
    after(live, static_cast<i32>(d.n), false);
}
void Emitter::zero(Z d) {
    const bool live = k3_live();
    op(1, 0xEF, d.n, d.n, d);
    after(live, static_cast<i32>(d.n), false);
}

void Emitter::add(Z d, Z a, Src s) {
    const bool live = k3_live();
    op(1, 0x58, d.n, a.n, s);
    after(live, static_cast<i32>(d.n), false);
}
void Emitter::sub(Z d, Z a, Src s) {
    const bool live = k3_live();
    op(1, 0x5C, d.n, a.n, s);
    after(live, static_cast<i32>(d.n), false);
}
void Emitter::mul(Z d, Z a, Src s) {
    const bool live = k3_live();
    op(1, 0x59, d.n, a.n, s);
    after(live, static_cast<i32>(d.n), false);
}
void Emitter::div(Z d, Z a, Src s) {
    const bool live = k3_live();
    op(1, 0x5E, d.n, a.n, s);
    after(live, static_cast<i32>(d.n), false);
}
// d must already hold the addend, which the result overwrites.
void Emitter::fma(Z d, Z a, Src s) {
    const bool live = k3_live();
    op(2, 0xB8, d.n, a.n, s);
    after(live, static_cast<i32>(d.n), false);
}

void Emitter::and_(Z d, Z a, Src s) {
    const bool live = k3_live();
    op(1, 0xDB, d.n, a.n, s);
    after(live, static_cast<i32>(d.n), false);
}
void Emitter::or_(Z d, Z a, Src s) {
    const bool live = k3_live();
    op(1, 0xEB, d.n, a.n, s);
    after(live, static_cast<i32>(d.n), false);
}
void Emitter::xor_(Z d, Z a, Src s) {
    const bool live = k3_live();
    op(1, 0xEF, d.n, a.n, s);
    after(live, static_cast<i32>(d.n), false);
}
void Emitter::iadd(Z d, Z a, Src s) {
    const bool live = k3_live();
    op(1, 0xD4, d.n, a.n, s);
    after(live, static_cast<i32>(d.n), false);
}
void Emitter::isub(Z d, Z a, Src s) {
    const bool live = k3_live();
    op(1, 0xFB, d.n, a.n, s);
    after(live, static_cast<i32>(d.n), false);
}

// The shift by an immediate takes its destination in EVEX.vvvv and the kind of shift in ModRM.reg.
void Emitter::shl(Z d, Z a, u8 n) {
    const bool live = k3_live();
    op(1, 0x73, 6, d.n, a);
    // The immediate must precede after(), or the mark would fall one byte short and the record
    // would be lost.
    b.put_u8(n);
    after(live, static_cast<i32>(d.n), false);
}
void Emitter::shr(Z d, Z a, u8 n) {
    const bool live = k3_live();
    op(1, 0x73, 2, d.n, a);
    b.put_u8(n);
    after(live, static_cast<i32>(d.n), false);
}

void Emitter::cmp(Kmask k, Z a, Src s, u8 pred) {
    const bool live = k3_live();
    op(1, 0xC2, k.n, a.n, s);
    b.put_u8(pred);
    after(live, -1, k.n == 3);
}
void Emitter::ieq(Kmask k, Z a, Src s) {
    const bool live = k3_live();
    op(2, 0x29, k.n, a.n, s);
    after(live, -1, k.n == 3);
}
void Emitter::sel(Z d, Kmask m, Src t, Z f) {
    const bool live = k3_live();
    // m must not be k0, which EVEX reads as no masking and would give t in all lanes.
    op(2, 0x65, d.n, f.n, t, static_cast<u8>(m.n));
    after(live, static_cast<i32>(d.n), false);
}

void Emitter::kop(u8 opcode, Kmask d, Kmask a, Kmask c) {
    const bool live = k3_live();
    P::vex2_rr(b, opcode, 1, static_cast<u16>(d.n), static_cast<u16>(a.n), static_cast<u16>(c.n));
    after(live, -1, d.n == 3);
}
void Emitter::kor(Kmask d, Kmask a, Kmask c) { kop(0x45, d, a, c); }
void Emitter::kand(Kmask d, Kmask a, Kmask c) { kop(0x41, d, a, c); }
void Emitter::kxor(Kmask d, Kmask a, Kmask c) { kop(0x47, d, a, c); }

void Emitter::to_mask(Kmask k, Z z) {
    const bool live = k3_live();
    P::evex_rr(b, 2, 1, 2, kL512, 0x39, static_cast<u16>(k.n), 0, static_cast<u16>(z.n), 0);
    after(live, -1, k.n == 3);
    // Set after after(), which has just cleared the mark because k3 was written.
    if (k.n == 3) k3_reg = z.n, k3_mark = b.length;
}
void Emitter::to_lanes(Z d, Kmask k) {
    const bool live = k3_live();
    P::evex_rr(b, 2, 1, 2, kL512, 0x38, static_cast<u16>(d.n), 0, static_cast<u16>(k.n), 0);
    after(live, static_cast<i32>(d.n), false);
    // The lanes of d are now all ones or zeros copied from k3, so their sign bits match it.
    if (k.n == 3) k3_reg = d.n, k3_mark = b.length;
}
void Emitter::cmp(Z d, Z a, Src s, u8 pred) {
    cmp(k3, a, s, pred);
    to_lanes(d, k3);
}
void Emitter::ieq(Z d, Z a, Src s) {
    ieq(k3, a, s);
    to_lanes(d, k3);
}
// Needs no sampling of its own: the compare's bytes already outdate the old record, and to_lanes
// starts a new one for d.
void Emitter::igt(Z d, Z a, Src s) {
    op(2, 0x37, 3, a.n, s);
    to_lanes(d, k3);
}
void Emitter::sel(Z d, Z m, Src t, Z f) {
    // After cmp(z2, ...), sel(z0, z2, ...) emits only the blend, and a second sel on z2 does too;
    // had the first written z2, the mask would be reloaded.
    if (!(k3_live() && k3_reg == m.n)) to_mask(k3, m);
    sel(d, k3, t, f);
}
void Emitter::sqrt(Z d, Src s) {
    const bool live = k3_live();
    op(1, 0x51, d.n, 0, s);
    after(live, static_cast<i32>(d.n), false);
}
void Emitter::trunc(Z d, Z a) {
    const bool live = k3_live();
    op(3, 0x09, d.n, 0, a);
    // 11 = 8 + 3: truncate to a whole number with the precision exception suppressed, so -2.7
    // gives -2.
    b.put_u8(11);
    after(live, static_cast<i32>(d.n), false);
}

}  // namespace vexang::avx512_math
