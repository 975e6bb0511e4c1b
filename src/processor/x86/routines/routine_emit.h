// The small vocabulary every math routine body and building block of the x86-64 generator is
// written in: scratch rows S(i) and constant rows K(k) of the routine being emitted, and single
// packed-double instructions on ymm0-ymm5 whose last source may be such a row.
//
// Inside a routine rax holds the transcendental constant table (value plane 4) and rcx the
// scratch plane (value plane 12). S(i) is the 32-byte row at rcx + (scratch base + i) * 32, K(k)
// the row of four equal doubles at rax + (group base + 4k) * 8; both are addressed with a 32-bit
// displacement. The call sites guard those displacements, so the vocabulary checks nothing.
#pragma once

#include "codegen/byte_buffer.h"

namespace vexang {

// What a routine body or a building block is given: where to append, the double index of its
// constant group in the transcendental table and its first scratch row.
struct MathRoutineEmitContext {
    ByteBuffer* code;
    u64 group_base;
    u64 scratch_base;
};

// The constant groups whose routines share the double-double blocks; the blocks negate an operand
// by XOR with the group's sign-mask row (-0.0), whose index each group fixes.
enum class RoutineGroup : u8 { Erf, InverseHyperbolic, InverseTrig, Trig, Atan2Cbrt, Hyperbolic, Pow };

constexpr u32 sign_mask_index(RoutineGroup g) {
    switch (g) {
        case RoutineGroup::Erf: return 4;
        case RoutineGroup::InverseHyperbolic: return 5;
        case RoutineGroup::InverseTrig: return 6;
        case RoutineGroup::Trig: return 7;
        case RoutineGroup::Atan2Cbrt: return 8;
        case RoutineGroup::Hyperbolic: return 19;
        case RoutineGroup::Pow: return 41;
    }
    return 0;
}

namespace rt {

struct Ymm {
    u32 n;
    friend constexpr bool operator==(Ymm a, Ymm b) { return a.n == b.n; }
};
inline constexpr Ymm y0{0}, y1{1}, y2{2}, y3{3}, y4{4}, y5{5};

// [base + disp32]; base is a general register number (0 rax, 1 rcx).
struct Mem {
    u32 base;
    i32 disp;
};

// A source operand: a register or a row.
struct Src {
    bool mem;
    u32 reg;
    Mem m;
    constexpr Src(Ymm r) : mem(false), reg(r.n), m{0, 0} {}
    constexpr Src(Mem r) : mem(true), reg(0), m(r) {}
};

// Comparison predicates (vcmppd imm8).
inline constexpr u8 kEqOq = 0x00, kUnordQ = 0x03, kLtOq = 0x11, kGtOq = 0x1E;
inline constexpr u8 kNeqOq = 0x0C;

class Emitter {
public:
    explicit Emitter(const MathRoutineEmitContext& c) : b(*c.code), group(c.group_base), scratch(c.scratch_base) {}

    Mem S(u64 i) const { return {1, static_cast<i32>(static_cast<u32>((scratch + i) * 32))}; }
    Mem K(u64 k) const { return {0, static_cast<i32>(static_cast<u32>((group + 4 * k) * 8))}; }

    void load(Ymm d, Mem m);    // vmovupd d, m
    void store(Mem m, Ymm s);   // vmovupd m, s
    void mov(Ymm d, Ymm s);     // vmovapd
    void zero(Ymm d);           // vxorpd d, d, d

    // d = a op s, one rounding each (vaddpd, vsubpd, vmulpd, vdivpd, vsqrtpd).
    void add(Ymm d, Ymm a, Src s);
    void sub(Ymm d, Ymm a, Src s);
    void mul(Ymm d, Ymm a, Src s);
    void div(Ymm d, Ymm a, Src s);
    void sqrt(Ymm d, Src s);
    // d = a * s + d, one rounding (vfmadd231pd).
    void fma(Ymm d, Ymm a, Src s);

    // Bitwise on the whole lane (vandpd, vorpd, vxorpd, vpand).
    void and_(Ymm d, Ymm a, Src s);
    void or_(Ymm d, Ymm a, Src s);
    void xor_(Ymm d, Ymm a, Src s);
    void iand(Ymm d, Ymm a, Src s);
    // 64-bit integer lanes: vpaddq, vpsubq, vpcmpgtq (signed a > s), vpsllq / vpsrlq by n.
    void iadd(Ymm d, Ymm a, Src s);
    void isub(Ymm d, Ymm a, Src s);
    void igt(Ymm d, Ymm a, Src s);
    void ieq(Ymm d, Ymm a, Src s);  // vpcmpeqq
    void shl(Ymm d, Ymm a, u8 n);
    void shr(Ymm d, Ymm a, u8 n);

    // d = a pred s as an all-ones / all-zeros lane mask (vcmppd).
    void cmp(Ymm d, Ymm a, Src s, u8 pred);
    // d = where the sign bit of mask is set: t, else f (vblendvpd d, f, t, mask).
    void sel(Ymm d, Ymm mask, Src t, Ymm f);

    ByteBuffer& b;
    u64 group;
    u64 scratch;

private:
    void op(u32 map, u32 w, u8 opcode, u32 d, u32 s1, Src s2);
};

}  // namespace rt
}  // namespace vexang
