// The AArch64 sub-sequences: each builds the x86 block of the same name as a step list with the
// negation row of asm_arm64_routines.h and prints it through the AArch64 rendering.
#include "processor/asm_a64/asm_arm64_subsequences.h"

#include "math/transc_const_table.h"
#include "processor/asm_a64/asm_arm64_routines.h"
#include "processor/asm_x86/routine_dd.h"

namespace vexang {

namespace {

namespace rp = processor::rp;
using rp::K;
using rp::S;
constexpr u32 N = kArm64NegateRow;

template <class Build>
void print(A64Ctx& c, Build build) {
    rp::Program p;
    build(p);
    render_arm64_program(p, c);
}

struct RintRows {
    u32 sign, abs, two52;
};
RintRows rint_rows(const A64Ctx& c) {
    if (c.const_base == kTranscBasePow) return {41, 42, 46};
    return {7, 8, 11};
}

}  // namespace

void emit_dd_add2_dd(A64Ctx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 bh, u32 bl) {
    print(c, [&](rp::Program& p) { rp::emit_dd_add2_dd(p, oh, ol, ah, al, bh, bl); });
}
void emit_dd_add2_ds(A64Ctx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 b) {
    print(c, [&](rp::Program& p) { rp::emit_dd_add2_ds(p, oh, ol, ah, al, b); });
}
void emit_dd_add2_cs(A64Ctx& c, u32 oh, u32 ol, u32 row, u32 s) {
    print(c, [&](rp::Program& p) { rp::emit_dd_add2_cs(p, oh, ol, row, s); });
}
namespace {
// (v2, v4) = two-sum of v0 and v1.
void two_sum(rp::Program& p) {
    p.op(rp::Op::Add, 2, 0, rp::R(1));
    p.op(rp::Op::Sub, 3, 2, rp::R(0));
    p.op(rp::Op::Sub, 4, 2, rp::R(3));
    p.op(rp::Op::Sub, 4, 0, rp::R(4));
    p.op(rp::Op::Sub, 5, 1, rp::R(3));
    p.op(rp::Op::Add, 4, 4, rp::R(5));
}
}  // namespace

void emit_dd_add2_ss(A64Ctx& c, u32 oh, u32 ol, u32 a, u32 b) {
    print(c, [&](rp::Program& p) {
        p.load(0, S(a));
        p.load(1, S(b));
        two_sum(p);
        p.store(oh, 2);
        p.store(ol, 4);
    });
}
void emit_dd_add2_dc(A64Ctx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 row) {
    print(c, [&](rp::Program& p) {
        p.load(0, S(ah));
        p.load(1, K(row));
        two_sum(p);
        p.load(5, S(al));
        p.op(rp::Op::Add, 4, 4, rp::R(5));
        p.store(oh, 2);
        p.store(ol, 4);
    });
}
void emit_int_view(A64Ctx& c, u32 out, u32 in) {
    print(c, [&](rp::Program& p) {
        p.load(0, S(in));
        p.op(rp::Op::Add, 0, 0, K(12));
        p.op(rp::Op::PSub, 0, 0, K(12));
        p.store(out, 0);
    });
}
void emit_fma_rows(A64Ctx& c, u32 out, u32 a, u32 b, u32 cc) {
    print(c, [&](rp::Program& p) {
        p.load(0, S(a));
        p.load(1, S(b));
        p.load(2, S(cc));
        p.fma(2, 0, rp::R(1));
        p.store(out, 2);
    });
}

void emit_dd_add_dd(A64Ctx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 bh, u32 bl) {
    print(c, [&](rp::Program& p) { rp::emit_dd_add_dd(p, oh, ol, ah, al, bh, bl); });
}
void emit_dd_add_cd(A64Ctx& c, u32 oh, u32 ol, u32 row, u32 bh, u32 bl) {
    print(c, [&](rp::Program& p) { rp::emit_dd_add_cd(p, oh, ol, row, bh, bl); });
}
void emit_dd_add_ds(A64Ctx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 b) {
    print(c, [&](rp::Program& p) { rp::emit_dd_add_ds(p, oh, ol, ah, al, b); });
}
void emit_dd_add_ss(A64Ctx& c, u32 oh, u32 ol, u32 a, u32 b) {
    print(c, [&](rp::Program& p) { rp::emit_dd_add_ss(p, oh, ol, a, b); });
}
void emit_dd_sub_dd(A64Ctx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 bh, u32 bl) {
    print(c, [&](rp::Program& p) { rp::emit_dd_sub_dd(p, oh, ol, ah, al, bh, bl); });
}
void emit_dd_mul_dd(A64Ctx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 bh, u32 bl) {
    print(c, [&](rp::Program& p) { rp::emit_dd_mul_dd(p, N, oh, ol, ah, al, S(bh), S(bl)); });
}
void emit_dd_mul_ds(A64Ctx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 b) {
    print(c, [&](rp::Program& p) { rp::emit_dd_mul_ds(p, N, oh, ol, S(ah), S(al), S(b)); });
}
void emit_dd_mul_ss(A64Ctx& c, u32 oh, u32 ol, u32 a, u32 b) {
    print(c, [&](rp::Program& p) { rp::emit_dd_mul_ss(p, N, oh, ol, a, b); });
}
void emit_dd_mul_const(A64Ctx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 row) {
    print(c, [&](rp::Program& p) { rp::emit_dd_mul_ds(p, N, oh, ol, S(ah), S(al), K(row)); });
}
void emit_ddconst_mul_s(A64Ctx& c, u32 oh, u32 ol, u32 row_h, u32 row_l, u32 b) {
    print(c, [&](rp::Program& p) { rp::emit_dd_mul_ds(p, N, oh, ol, K(row_h), K(row_l), S(b)); });
}
void emit_dd_squ(A64Ctx& c, u32 oh, u32 ol, u32 ah, u32 al) {
    print(c, [&](rp::Program& p) { rp::emit_dd_squ(p, N, oh, ol, ah, al); });
}
void emit_dd_rec(A64Ctx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 one) {
    print(c, [&](rp::Program& p) { rp::emit_dd_rec(p, N, oh, ol, ah, al, one); });
}
void emit_dd_rec_s(A64Ctx& c, u32 oh, u32 ol, u32 a, u32 one) {
    print(c, [&](rp::Program& p) { rp::emit_dd_rec_s(p, N, oh, ol, a, one); });
}
void emit_dd_div(A64Ctx& c, u32 oh, u32 ol, u32 nh, u32 nl, u32 dh, u32 dl, u32 one) {
    print(c, [&](rp::Program& p) { rp::emit_dd_div(p, N, oh, ol, nh, nl, dh, dl, one); });
}
void emit_dd_blend(A64Ctx& c, u32 oh, u32 ol, u32 m, u32 th, u32 tl, u32 fh, u32 fl) {
    print(c, [&](rp::Program& p) { rp::emit_dd_blend(p, oh, ol, static_cast<u8>(m), th, tl, fh, fl); });
}

void emit_rint2(A64Ctx& c, u32 out, u32 in) {
    const RintRows r = rint_rows(c);
    print(c, [&](rp::Program& p) { rp::emit_rint2(p, out, in, r.sign, r.abs, r.two52); });
}

// y odd: rint2(y) == y and rint2(y / 2) != y / 2, the second test unordered (true on NaN) but
// and'ed with the first, which is clear wherever y is NaN.
void emit_pow_yclass(A64Ctx& c, u32 m) {
    const RintRows r = rint_rows(c);
    print(c, [&](rp::Program& p) {
        rp::emit_rint2(p, 13, 1, r.sign, r.abs, r.two52);
        p.load(0, S(1));
        p.op(rp::Op::Mul, 0, 0, K(39));  // 0.5
        p.store(14, 0);
        rp::emit_rint2(p, 15, 14, r.sign, r.abs, r.two52);
        const u8 mm = static_cast<u8>(m), t = m == 0 ? 1 : 0;
        p.load(t, S(15));
        p.cmp(t, t, S(14), 12);
        p.load(mm, S(13));
        p.cmp(mm, mm, S(1), 0);
        p.op(rp::Op::And, mm, t, rp::R(mm));
    });
}

}  // namespace vexang
