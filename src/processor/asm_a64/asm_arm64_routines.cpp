// Printing the routine step lists as AArch64 text (see asm_arm64_routines.h).
#include "processor/asm_a64/asm_arm64_routines.h"

#include "math/transc_const_table.h"
#include "processor/asm_a64/asm_arm64_subsequences.h"
#include "processor/asm_x86/routine_program.h"

#include <algorithm>

namespace vexang {

namespace {

namespace rp = processor::rp;
using rp::Op;
using rp::Operand;

constexpr u32 kSlots = 28;          // [sp, #16] .. [sp, #463]
constexpr u64 kSignBits = 0x8000000000000000ull;

// Slot 0 starts at byte 16, above the saved x29 and x30, and slot 27 at byte 448, so the last slot
// ends with the 464-byte frame.
unsigned long long slot_offset(u32 s) { return 16ull * (s + 1); }

// Tells whether row k holds the sign mask, so that an Xor with it can be printed as fneg without
// loading a constant. kArm64NegateRow is tested first because it is accepted without looking in
// the table; a row beyond the table's end is simply not a sign row.
bool is_sign_row(const Arm64RoutineEmitContext& ctx, u32 k) {
    if (k == kArm64NegateRow) return true;
    const double* t = transc_const_table();
    const u64 at = ctx.const_base + 4ull * k;
    if (at >= kTranscTableSize) return false;
    u64 b;
    // The bits are compared rather than the doubles, since the mask is the pattern of -0.0 and
    // would compare equal to 0.0.
    __builtin_memcpy(&b, &t[at], 8);
    return b == kSignBits;
}

// Prints one step at a time. Step registers map to v0 to v5 under the same numbers, and v6 is the
// scratch for operands that are not in a register. A step with no rendering sets ctx.failed, which
// ends the loop in render_arm64_steps.
struct Printer {
    Arm64RoutineEmitContext& ctx;

    void line3(const char* m, u32 d, u32 a, u32 b, const char* arr) {
        ctx.out->appendf("    %-7s v%u.%s, v%u.%s, v%u.%s\n", m, d, arr, a, arr, b, arr);
    }
    // Routine bodies work on two double lanes, so the arithmetic arrangement is fixed, unlike in
    // the kernel's own operations.
    void f3(const char* m, u32 d, u32 a, u32 b) { line3(m, d, a, b, "2d"); }
    void b3(const char* m, u32 d, u32 a, u32 b) { line3(m, d, a, b, "16b"); }
    void mov(u32 d, u32 a) { ctx.out->appendf("    mov     v%u.16b, v%u.16b\n", d, a); }

    // The register an operand is in: a constant or scratch operand is loaded into v6 first.
    u32 operand(const Operand& s) {
        // Kind 0 is a register and needs no text; kind 1 is a constant row and kind 2 a stack
        // slot.
        if (s.kind == 0) return s.n;
        // A step has one such operand at most and its registers stop at v5, so v6 is free here.
        // Its content lasts only until the next operand that needs loading.
        load(6, s);
        return 6;
    }
    void load(u32 d, const Operand& s) {
        if (s.kind == 1) {
            AsmArm64F64Processor::load_routine_constant(ctx, static_cast<int>(d), static_cast<int>(s.n));
        } else if (s.kind == 2) {
            // The line is still appended after a failure; the flag makes render_arm64_program
            // return -1, so the text must not be used.
            if (s.n >= kSlots) ctx.failed = true;
            ctx.out->appendf("    ldr     q%u, [sp, #%llu]\n", d, slot_offset(s.n));
        } else if (d != s.n) {
            mov(d, s.n);
        }
    }

    // The switch covers the operations with a rendering, and any other one fails the routine.
    void step(const rp::Step& s) {
        switch (s.op) {
            case Op::Load: load(s.d, s.s); break;
            case Op::Store:
                // A store takes its source register from s.a, while s.s names the slot.
                if (s.s.n >= kSlots) ctx.failed = true;
                ctx.out->appendf("    str     q%u, [sp, #%llu]\n", s.a, slot_offset(s.s.n));
                break;
            case Op::Mov: mov(s.d, s.a); break;
            case Op::Zero: ctx.out->appendf("    movi    v%u.2d, #0\n", s.d); break;
            // operand() is evaluated as an argument, so its load is appended before the
            // instruction that reads v6.
            case Op::Add: f3("fadd", s.d, s.a, operand(s.s)); break;
            case Op::Sub: f3("fsub", s.d, s.a, operand(s.s)); break;
            case Op::Mul: f3("fmul", s.d, s.a, operand(s.s)); break;
            case Op::Div: f3("fdiv", s.d, s.a, operand(s.s)); break;
            // This form accumulates into d, d = d + a * s, which is just what fmla does, so no
            // copy is needed.
            case Op::Fma231: f3("fmla", s.d, s.a, operand(s.s)); break;
            case Op::Fma213:
                // d = d * a + s: accumulate into v6 holding s, then move back.
                if (s.s.kind == 0) mov(6, s.s.n);
                else load(6, s.s);
                // d is a factor here and must stay intact until the product is formed. With d = 2,
                // a = 3 and s = 1, v6 goes from 1 to 7 and is then copied to d.
                f3("fmla", 6, s.d, s.a);
                mov(s.d, 6);
                break;
            case Op::Sqrt: ctx.out->appendf("    fsqrt   v%u.2d, v%u.2d\n", s.d, operand(s.s)); break;
            case Op::And:
            case Op::PAnd: b3("and", s.d, s.a, operand(s.s)); break;
            case Op::Or: b3("orr", s.d, s.a, operand(s.s)); break;
            case Op::Xor:
                // A flip of the sign bit by the group's sign-mask row is a negation.
                if (s.s.kind == 1 && is_sign_row(ctx, s.s.n))
                    ctx.out->appendf("    fneg    v%u.2d, v%u.2d\n", s.d, s.a);
                else
                    b3("eor", s.d, s.a, operand(s.s));
                break;
            case Op::PAdd: f3("add", s.d, s.a, operand(s.s)); break;
            case Op::PSub: f3("sub", s.d, s.a, operand(s.s)); break;
            case Op::PCmpEq: f3("cmeq", s.d, s.a, operand(s.s)); break;
            case Op::Shl:
                // shl accepts counts from 0 to 63; larger ones shift every bit out, so a zero
                // register is printed.
                if (s.imm >= 64) ctx.out->appendf("    movi    v%u.2d, #0\n", s.d);
                else ctx.out->appendf("    shl     v%u.2d, v%u.2d, #%d\n", s.d, s.a, s.imm);
                break;
            case Op::Shr:
                // ushr accepts counts from 1 to 64, so a shift by 0 becomes a copy and one above
                // 64 a zero.
                if (s.imm == 0) mov(s.d, s.a);
                else if (s.imm > 64) ctx.out->appendf("    movi    v%u.2d, #0\n", s.d);
                else ctx.out->appendf("    ushr    v%u.2d, v%u.2d, #%d\n", s.d, s.a, s.imm);
                break;
            case Op::PCmpGt: f3("cmgt", s.d, s.a, operand(s.s)); break;
            case Op::Trunc: ctx.out->appendf("    frintz  v%u.2d, v%u.2d\n", s.d, operand(s.s)); break;
            case Op::Gather:
                // The table lookup reads its index from slot 10 into slots 11 to 14.
                if (s.s.kind != 2 || s.s.n != 10 || s.imm != 11) ctx.failed = true;
                else emit_payne_hanek_gather(ctx);
                break;
            case Op::Cmp: compare(s); break;
            case Op::Blend: blend(s); break;
            default: ctx.failed = true; break;
        }
    }

    // s.imm selects the predicate. 30 prints a > b, 17 prints a < b through swapped operands, and
    // 0 prints equality; all three are false on NaN lanes. A value without a case fails the
    // routine.
    void compare(const rp::Step& s) {
        const u32 b = operand(s.s);
        switch (s.imm) {
            case 30: f3("fcmgt", s.d, s.a, b); break;
            case 17: f3("fcmgt", s.d, b, s.a); break;
            case 0: f3("fcmeq", s.d, s.a, b); break;
            case 3:
                // The NaN test of a register against itself only.
                if (b != s.a) ctx.failed = true;
                [[fallthrough]];
            case 12:
                // Not equal, NaN included: in the step lists the ordered form only feeds pow's y-odd
                // mask, which is and'ed with a mask that is clear on every NaN lane.
                f3("fcmeq", s.d, s.a, b);
                ctx.out->appendf("    not     v%u.16b, v%u.16b\n", s.d, s.d);
                break;
            default: ctx.failed = true; break;
        }
    }

    // d = m ? s : a.
    void blend(const rp::Step& s) {
        // The operand has to be loaded before the select is printed. d is never v6, so the d == t
        // form below arises only for a register operand.
        const u32 t = operand(s.s), m = s.m;
        if (s.d == s.a) {
            b3("bit", s.d, t, m);
        } else if (s.d == t) {
            b3("bif", s.d, s.a, m);
        } else if (s.d == m) {
            b3("bsl", s.d, t, s.a);
        } else {
            // d matches none of the inputs here, so copying a into it loses nothing that bit still
            // needs.
            mov(s.d, s.a);
            b3("bit", s.d, t, m);
        }
    }
};

int render(const rp::Program& p, Arm64RoutineEmitContext& ctx) { return render_arm64_program(p, ctx); }

}  // namespace

// Prints the steps from `from` up to `to`, handing each marked block at this depth to its own
// emitter where there is one. Nested blocks are reached by recursion with depth + 1, and the walk
// stops at the first failure.
void render_arm64_steps(const rp::Program& p, Arm64RoutineEmitContext& ctx, u32 from, u32 to, u32 depth) {
    Printer pr{ctx};
    // Blocks are listed in the order they begin; the first one at or after the current step.
    auto next = std::lower_bound(p.blocks.begin(), p.blocks.end(), from,
                                 [](const rp::BlockMark& m, u32 at) { return m.begin < at; });
    for (u32 i = from; i < to && !ctx.failed;) {
        while (next != p.blocks.end() && (next->begin < i || (next->begin == i && next->depth < depth))) ++next;
        if (next != p.blocks.end() && next->begin == i && next->depth == depth) {
            const rp::BlockMark& m = *next;
            ++next;
            // A block without an emitter of its own prints its steps, the blocks inside it through theirs.
            if (!emit_marked_block(ctx, m)) render_arm64_steps(p, ctx, m.begin, m.end, depth + 1u);
            // The whole block is done either way, so the walk resumes at its end.
            i = m.end;
            continue;
        }
        const rp::Step& s = p.steps[i];
        // v6 is the printer's scratch, so a step naming a register above 5 would collide with it.
        // d, a and m are tested even if the operation ignores them; s.n is a register only for
        // kind 0.
        if (s.d > 5 || s.a > 5 || s.m > 5 || (s.s.kind == 0 && s.s.n > 5)) ctx.failed = true;
        if (ctx.failed) break;
        pr.step(s);
        ++i;
    }
}

// The flag is cleared first because a failure left by an earlier routine would stop the loop
// before its first step. Both results are merged afterwards, so the context remembers any failure
// while the return value speaks for this program alone: its result register, or -1.
int render_arm64_program(const rp::Program& p, Arm64RoutineEmitContext& ctx) {
    const bool failed_before = ctx.failed;
    ctx.failed = false;
    render_arm64_steps(p, ctx, 0, static_cast<u32>(p.steps.size()), 0);
    const bool failed = ctx.failed;
    ctx.failed = failed_before || failed;
    return failed ? -1 : p.result;
}

// Uses x9 to x13 and expects x8 to hold the constant table.
void emit_payne_hanek_gather(Arm64RoutineEmitContext& ctx) {
    ByteBuffer& out = *ctx.out;
    // Byte offset of a table that starts 284 doubles into the group. With const_base 0 it is 2272
    // and fits the immediate of add; with const_base 300 it is 4672 and is built in x13.
    const unsigned long long t = (ctx.const_base + 284) * 8;
    if (t <= 4094) {
        out.appendf("    add     x9, x8, #%llu\n", t);
    } else {
        out.appendf("    movz    x13, #%llu\n", t & 0xFFFF);
        // Stops once no higher bits remain, since movz has already cleared them.
        for (int shift = 16; shift < 64 && (t >> shift) != 0; shift += 16)
            out.appendf("    movk    x13, #%llu, lsl #%d\n", (t >> shift) & 0xFFFF, shift);
        out.append("    add     x9, x8, x13\n");
    }
    for (unsigned lane = 0; lane < 2; ++lane) {
        // The two lanes of slot 10 are at sp + 176 and sp + 184, each holding an integer index
        // counted in doubles.
        out.appendf("    ldr     x10, [sp, #%llu]\n", slot_offset(10) + 8ull * lane);
        // Copies four consecutive doubles, one to each of the slots 11 to 14, in the same lane as
        // the index. For index 5 these are entries 5 to 8, so index + 3 must still lie inside the
        // table.
        for (u32 k = 0; k < 4; ++k) {
            // The indexed load cannot also take a constant offset, so 8 * k is added to the base
            // in x12 first.
            out.appendf("    add     x12, x9, #%u\n", 8 * k);
            out.append("    ldr     x11, [x12, x10, lsl #3]\n");
            out.appendf("    str     x11, [sp, #%llu]\n", slot_offset(11 + k) + 8ull * lane);
        }
    }
}

// The body emitters from here on share one contract: they append the routine's instructions to
// ctx.out and return the result register, or -1 with ctx.failed set.
int emit_exp_body(Arm64RoutineEmitContext& ctx) { return render(rp::exp_program(), ctx); }
int emit_log_body(Arm64RoutineEmitContext& ctx) { return render(rp::log_program(), ctx); }
int emit_pow_body(Arm64RoutineEmitContext& ctx) { return render(rp::pow_program(), ctx); }
int emit_sinh_body(Arm64RoutineEmitContext& ctx) { return render(rp::sinh_program(), ctx); }
int emit_cosh_body(Arm64RoutineEmitContext& ctx) { return render(rp::cosh_program(), ctx); }
int emit_tanh_body(Arm64RoutineEmitContext& ctx) { return render(rp::tanh_program(), ctx); }
int emit_atan_body(Arm64RoutineEmitContext& ctx) { return render(rp::atan_program(), ctx); }
int emit_asin_body(Arm64RoutineEmitContext& ctx) { return render(rp::asin_program(), ctx); }
int emit_acos_body(Arm64RoutineEmitContext& ctx) { return render(rp::acos_program(), ctx); }
int emit_sin_body(Arm64RoutineEmitContext& ctx) { return render(rp::sin_program(), ctx); }
int emit_cos_body(Arm64RoutineEmitContext& ctx) { return render(rp::cos_program(), ctx); }
int emit_tan_body(Arm64RoutineEmitContext& ctx) { return render(rp::tan_program(), ctx); }
int emit_asinh_body(Arm64RoutineEmitContext& ctx) { return render(rp::asinh_program(), ctx); }
int emit_acosh_body(Arm64RoutineEmitContext& ctx) { return render(rp::acosh_program(), ctx); }
int emit_atanh_body(Arm64RoutineEmitContext& ctx) { return render(rp::atanh_program(), ctx); }
int emit_erf_body(Arm64RoutineEmitContext& ctx) { return render(rp::erf_program(), ctx); }
int emit_erfc_body(Arm64RoutineEmitContext& ctx) { return render(rp::erfc_program(), ctx); }
int emit_atan2_body(Arm64RoutineEmitContext& ctx) { return render(rp::atan2_program(), ctx); }
int emit_cbrt_body(Arm64RoutineEmitContext& ctx) { return render(rp::cbrt_program(), ctx); }

}  // namespace vexang
