// The vocabulary the inline math kernels of the AVX-512 generator are written in: constant C(k) of
// the kernel's group, scratch row S(j) of the kernel, and single 512-bit instructions on zmm0-zmm5
// and the mask registers k1-k3, whose last source may be a constant (an embedded {1to8} broadcast)
// or a row.
//
// Inside a kernel rax holds the transcendental constant table (value plane 4) and rcx the scratch
// plane (value plane 12). C(k) is the first double of the row at rax + 8 (G + 4k), S(j) the 64-byte
// row at rcx + 64 (S + j); both always as 32-bit displacements, which the call sites have checked.
#pragma once

#include "processor/avx512/bin_avx512_processor.h"

namespace vexang::avx512_math {

struct Z {
    u32 n;
};
struct Kmask {
    u32 n;
};
inline constexpr Z z0{0}, z1{1}, z2{2}, z3{3}, z4{4}, z5{5};
inline constexpr Kmask k1{1}, k2{2}, k3{3};

// [rax or rcx + disp32]; a constant is read as one double broadcast to the eight lanes.
struct Mem {
    u32 base;
    u32 disp;
    bool constant;
};

// A last source operand: a register, a constant or a row.
struct Src {
    bool mem;
    u32 reg;
    Mem m;
    constexpr Src(Z r) : mem(false), reg(r.n), m{0, 0, false} {}
    constexpr Src(Mem r) : mem(true), reg(0), m(r) {}
};

// Compare predicates (vcmppd imm8): ordered, non-signalling, and the unordered test.
inline constexpr u8 kEq = 0x00, kUnord = 0x03, kNeq = 0x0C, kLt = 0x11, kGt = 0x1E;

class Emitter {
public:
    explicit Emitter(const InlineKernelContext& c) : b(*c.code), group(c.group_base), scratch(c.scratch_base) {}

    Mem S(u64 j) const { return {1, static_cast<u32>((scratch + j) * 64), false}; }
    Mem C(u64 k) const { return {0, static_cast<u32>((group + 4 * k) * 8), true}; }

    void load(Z d, Mem m);   // vmovupd d, row; vbroadcastsd d, constant
    void store(Mem m, Z s);  // vmovupd row, s
    void mov(Z d, Z s);      // vmovapd
    void zero(Z d);          // vpxorq d, d, d

    // d = a op s, one rounding each.
    void add(Z d, Z a, Src s);
    void sub(Z d, Z a, Src s);
    void mul(Z d, Z a, Src s);
    void div(Z d, Z a, Src s);
    // d = a * s + d, one rounding (vfmadd231pd).
    void fma(Z d, Z a, Src s);

    // Whole-lane bit operations and 64-bit integer lanes.
    void and_(Z d, Z a, Src s);
    void or_(Z d, Z a, Src s);
    void xor_(Z d, Z a, Src s);
    void iadd(Z d, Z a, Src s);
    void isub(Z d, Z a, Src s);
    void shl(Z d, Z a, u8 n);
    void shr(Z d, Z a, u8 n);

    // k = a pred s (vcmppd); k = (a == s as 64-bit integers) (vpcmpeqq).
    void cmp(Kmask k, Z a, Src s, u8 pred);
    void ieq(Kmask k, Z a, Src s);
    // d = m ? t : f per lane (vblendmpd d{m}, f, t).
    void sel(Z d, Kmask m, Src t, Z f);
    // d = a op b on the 16-bit masks (korw, kandw, kxorw).
    void kor(Kmask d, Kmask a, Kmask b);
    void kand(Kmask d, Kmask a, Kmask b);
    void kxor(Kmask d, Kmask a, Kmask b);

    // Masks kept as lanes of all ones or all zeros, so that they can live in rows and be combined
    // by and_, or_ and xor_: d = a pred s; d = (a == s), (a > s) as signed 64-bit integers; d = the
    // sign bit of m set ? t : f. Each goes through k3; a blend right after the compare or blend
    // that left its mask in k3 (nothing else between but instructions writing neither k3 nor
    // that register) reads k3 as it is.
    void cmp(Z d, Z a, Src s, u8 pred);
    void ieq(Z d, Z a, Src s);
    void igt(Z d, Z a, Src s);
    void sel(Z d, Z m, Src t, Z f);
    // k = the sign bits of the lanes of z (vpmovq2m); d = k as lanes (vpmovm2q).
    void to_mask(Kmask k, Z z);
    void to_lanes(Z d, Kmask k);
    // d = sqrt(s), correctly rounded; d = a rounded toward zero (vrndscalepd 11).
    void sqrt(Z d, Src s);
    void trunc(Z d, Z a);

    ByteBuffer& b;
    u64 group;
    u64 scratch;

private:
    void op(u8 map, u8 opcode, u32 d, u32 s1, Src s2, u8 mask = 0, u8 w = 1);
    // k3 holds the sign bits of zmm k3_reg while the buffer ends at k3_mark.
    bool k3_live() const { return b.length == k3_mark; }
    void after(bool live, i32 written, bool writes_k3) {
        k3_mark = live && !writes_k3 && (written < 0 || static_cast<u32>(written) != k3_reg) ? b.length : ~0ull;
    }
    u64 k3_mark = ~0ull;
    u32 k3_reg = 0;
    void kop(u8 opcode, Kmask d, Kmask a, Kmask c);
};

}  // namespace vexang::avx512_math
