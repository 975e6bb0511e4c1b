// The vocabulary the math routine bodies of BinArm64F64Processor are written in: stack slots S(i)
// and constant rows K(k) of the routine being emitted, and single NEON instructions on the two
// double lanes of v0-v5 whose last source may be such a slot or constant (loaded into v6 first).
//
// Inside a routine x8 holds the transcendental constant table (value plane 4): K(k) is the first
// double of row k of the routine's group, read with LDR D (through x13 beyond the immediate's
// reach) and broadcast with DUP. S(i) is the 16-byte slot at [sp, #16 * (i + 1)] of the frame the
// kernel pushed at its first call. A routine writes only v0-v6, x8, x13 and its slots; the
// Payne-Hanek gather of sin, cos and tan also x9-x12.
#pragma once

#include "processor/a64/bin_arm64_processor.h"

namespace vexang::a64rt {

struct Vr {
    u32 n;
    friend constexpr bool operator==(Vr a, Vr b) { return a.n == b.n; }
};
inline constexpr Vr v0{0}, v1{1}, v2{2}, v3{3}, v4{4}, v5{5};

// A slot of the frame (stack) or a constant row of the group.
struct Mem {
    bool stack;
    u32 index;
};

// A source operand: a register, a slot or a constant.
struct Src {
    bool mem;
    u32 reg;
    Mem m;
    constexpr Src(Vr r) : mem(false), reg(r.n), m{false, 0} {}
    constexpr Src(Mem r) : mem(true), reg(0), m(r) {}
};

// Comparison predicates, named as the ordered compares of the routine templates.
enum class Cmp : u8 { EqOq, LtOq, GtOq, NeqOq, UnordQ };
inline constexpr Cmp kEqOq = Cmp::EqOq, kLtOq = Cmp::LtOq, kGtOq = Cmp::GtOq, kNeqOq = Cmp::NeqOq,
                     kUnordQ = Cmp::UnordQ;

class Emitter {
public:
    explicit Emitter(const RoutineWriter& w) : b(*w.code), writer(w) {}

    static constexpr Mem S(u32 i) { return {true, i}; }
    static constexpr Mem K(u32 k) { return {false, k}; }

    void load(Vr d, Mem m);
    void store(Mem m, Vr s);  // m is a slot
    void mov(Vr d, Vr s);
    void zero(Vr d);

    // d = a op s, one rounding each.
    void add(Vr d, Vr a, Src s);
    void sub(Vr d, Vr a, Src s);
    void mul(Vr d, Vr a, Src s);
    void div(Vr d, Vr a, Src s);
    void sqrt(Vr d, Src s);
    void neg(Vr d, Vr a);  // FNEG: the sign bit flipped, NaN included
    void trunc(Vr d, Vr a);  // FRINTZ: rounded toward zero
    // d = a * s + d, one rounding (FMLA).
    void fma(Vr d, Vr a, Src s);

    // Bitwise on the whole lane.
    void and_(Vr d, Vr a, Src s);
    void or_(Vr d, Vr a, Src s);
    void xor_(Vr d, Vr a, Src s);
    void iand(Vr d, Vr a, Src s) { and_(d, a, s); }
    // 64-bit integer lanes: ADD, SUB, CMGT (signed a > s), CMEQ, SHL and USHR by n.
    void iadd(Vr d, Vr a, Src s);
    void isub(Vr d, Vr a, Src s);
    void igt(Vr d, Vr a, Src s);
    void ieq(Vr d, Vr a, Src s);
    void shl(Vr d, Vr a, u32 n);
    void shr(Vr d, Vr a, u32 n);

    // d = a pred s as an all-ones / all-zeros lane mask. UnordQ takes a register s.
    void cmp(Vr d, Vr a, Src s, Cmp pred);
    // d = mask ? t : f per bit (masks are whole-lane compare results).
    void sel(Vr d, Vr mask, Src t, Vr f);

    ByteBuffer& b;
    RoutineWriter writer;

private:
    u32 reg_of(Src s);  // s's register, loading a slot or constant into v6
    void w(u32 word) { BinArm64F64Processor::put_word(b, word); }
};

}  // namespace vexang::a64rt
