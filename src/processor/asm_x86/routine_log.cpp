// log (vexa_log_impl) as a step list of the log group: subnormals pre-scaled by 2^64, the exponent
// split d = m 2^e with m in [0.75, 1.5), u = (m - 1) / (m + 1) as a double-double quotient (the
// routine's one divide), the atanh series in u^2, ln 2 e + 2u + u^3 t in double-double, and the
// specials +inf -> +inf, negative or NaN -> the quiet NaN row, +-0 -> -inf.
// Scratch rows: 0 x, 1 e as a double, 2-3 m - 1, 4-5 m + 1 then u then the sum, 6 u^3 t, 7 m.
#include "processor/asm_x86/routine_dd.h"

namespace vexang::processor::rp {

namespace {

constexpr u32 kSign = kSignRowLog;

Program build_log() {
    Program p;
    p.store(0, 0);
    // Subnormals and zero pre-scaled by 2^64.
    p.cmp(5, 0, K(0), 17);
    p.op(Op::Mul, 1, 0, K(1));
    p.blend(1, 5, 1, 0);             // d
    // e = exponent of d * 4/3; m = d / 2^e
    p.op(Op::Mul, 2, 1, K(2));
    p.shift(Op::Shr, 2, 2, 52);
    p.op(Op::PAnd, 2, 2, K(3));
    p.op(Op::PSub, 2, 2, K(4));
    p.shift(Op::Shl, 3, 2, 52);
    p.op(Op::PSub, 3, 1, R(3));      // m
    p.op(Op::PSub, 4, 2, K(5));
    p.blend(2, 5, 4, 2);
    p.op(Op::PAdd, 2, 2, K(6));
    p.op(Op::Sub, 2, 2, K(7));
    p.store(1, 2);                   // e as a double
    p.store(7, 3);                   // m
    emit_dd_add2_cs(p, 2, 3, 8, 7);       // m - 1
    emit_dd_add2_cs(p, 4, 5, 9, 7);       // m + 1
    emit_dd_div(p, kSign, 4, 5, 2, 3, 4, 5, 9);  // u
    // u^2, u^4, u^8 and the series t
    p.load(0, S(4));
    p.op(Op::Mul, 1, 0, R(0));
    p.store(6, 1);
    p.op(Op::Mul, 2, 1, R(1));
    p.op(Op::Mul, 3, 2, R(2));
    fma_kk(p, 4, 1, 17, 16);
    p.load(5, K(18));
    p.fma(4, 2, R(5));               // u4 K18 + (u2 K17 + K16)
    fma_kk(p, 5, 1, 15, 14);
    fma_kk(p, 0, 1, 13, 12);
    p.fma(0, 2, R(5));               // u4 (u2 K15 + K14) + (u2 K13 + K12)
    p.fma(0, 3, R(4));               // u8 (...) + (...)
    // c = (u2 u.hi) t
    p.load(1, S(6));
    p.load(2, S(4));
    p.op(Op::Mul, 1, 1, R(2));
    p.op(Op::Mul, 1, 1, R(0));
    p.store(6, 1);
    // 2u; ln 2 e; the sums
    p.load(0, S(4));
    p.op(Op::Mul, 0, 0, K(10));
    p.load(1, S(5));
    p.op(Op::Mul, 1, 1, K(10));
    p.store(2, 0);
    p.store(3, 1);
    emit_dd_mul_ds(p, kSign, 4, 5, K(19), K(20), S(1));
    emit_dd_add_dd(p, 4, 5, 4, 5, 2, 3);
    emit_dd_add_ds(p, 4, 5, 4, 5, 6);
    p.load(0, S(4));
    p.load(1, S(5));
    p.op(Op::Add, 0, 0, R(1));
    // +inf; negative or NaN: quiet NaN; +-0: -inf
    p.load(1, S(0));
    p.cmp(2, 1, K(21), 0);
    p.load(3, K(21));
    p.blend(0, 2, 3, 0);
    p.cmp(2, 1, K(24), 17);
    p.cmp(3, 1, R(1), 3);
    p.op(Op::Or, 2, 2, R(3));
    p.load(3, K(22));
    p.blend(0, 2, 3, 0);
    p.cmp(2, 1, K(24), 0);
    p.load(3, K(23));
    p.blend(0, 2, 3, 0);
    p.result = 0;
    return p;
}

}  // namespace

const Program& log_program() {
    static const Program p = build_log();
    return p;
}

}  // namespace vexang::processor::rp
