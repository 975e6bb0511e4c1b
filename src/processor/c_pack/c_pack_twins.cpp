// Printing the x86 routine step lists as C++ lane-pack statements.
#include "processor/c_pack/c_pack_twins.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "processor/asm_x86/routine_cores.h"
#include "processor/asm_x86/routine_dd.h"

namespace vexang::processor {

using rp::Op;
using rp::Operand;
using rp::Program;

// Turns routine step lists into C++ text in two passes over the same steps. A first pass without
// output tracks whether each of six registers holds a pack or a mask, and rejects a list it can't
// express. A second pass then appends the statements to the context's buffer, so a rejected list
// leaves no partial text behind. Whole routines come from the shared programs selected here; a
// single block is either built afresh or cut out of a routine, then goes through the same printer.
// The declaration text has to precede a routine's statements, since these assume its e and em
// variables exist.
const rp::Program* twin_program(TwinRoutine r) {
    switch (r) {
        case TwinRoutine::Exp: return &rp::exp_program();
        case TwinRoutine::Log: return &rp::log_program();
        case TwinRoutine::Pow: return &rp::pow_program();
        case TwinRoutine::Sinh: return &rp::sinh_program();
        case TwinRoutine::Cosh: return &rp::cosh_program();
        case TwinRoutine::Tanh: return &rp::tanh_program();
        case TwinRoutine::Atan: return &rp::atan_program();
        case TwinRoutine::Asin: return &rp::asin_program();
        case TwinRoutine::Acos: return &rp::acos_program();
        case TwinRoutine::Div: return &rp::div_program();
        case TwinRoutine::Sin: return &rp::sin_program();
        case TwinRoutine::Cos: return &rp::cos_program();
        case TwinRoutine::Tan: return &rp::tan_program();
        case TwinRoutine::Erf: return &rp::erf_program();
        case TwinRoutine::Erfc: return &rp::erfc_program();
        case TwinRoutine::Asinh: return &rp::asinh_program();
        case TwinRoutine::Acosh: return &rp::acosh_program();
        case TwinRoutine::Atanh: return &rp::atanh_program();
        default: return nullptr;
    }
}

// Declared ahead of its definition because compose uses it to decide whether a block gets its own
// level of descent.
const char* block_twin_name(rp::Block b);

namespace {

// One pass over the steps: with out null it only types the registers and checks every step.
class TwinPrinter {
public:
    // Bit r of entry_masks makes register r start as a mask; the others start as packs. A list
    // that reads a mask made before its first step needs this, or its first use of that register
    // would be typed as a pack.
    TwinPrinter(const MathRoutineEmitContext& c, ByteBuffer* out, bool single_mask, u8 entry_masks = 0)
        : c_(c), out_(out), single_(single_mask) {
        // Bits 6 and 7 are dropped, as there are only six registers.
        for (int r = 0; r < 6; ++r) mask_[r] = (entry_masks >> r) & 1;
    }

    // Stops at the first step that can't be expressed. The typing is flow dependent, so the steps
    // must run in order from the start of the list.
    bool run(const Program& p) {
        for (const rp::Step& s : p.steps)
            if (!step(s)) return false;
        return true;
    }
    // Bit r is set once mask register r has been named, as a source or as a destination. It is
    // meaningful only after the steps have run.
    u8 masks_used() const { return used_; }

    // Prints steps [begin, end) of p, each block at the given depth through the printer of its name.
    void compose(const Program& p, u32 begin, u32 end, u32 depth);

private:
    // Held by reference, so the context must outlive the printer.
    const MathRoutineEmitContext& c_;
    ByteBuffer* out_;
    // When set, the mask name loses its register number, which is only correct for a list using a
    // single mask register.
    bool single_;
    // The current type of each register. The number r stands for two C++ variables, e<r> and
    // em<r>; this flag tells which of them holds the live value, and changes each time a step
    // writes the other kind.
    bool mask_[6] = {};
    u8 used_ = 0;
    // Two buffers, because a statement may name two operands and both texts must survive until the
    // line is formatted.
    char a_[96], b_[96];

    // Constant rows are four elements apart and one element is broadcast, so row 3 with a group
    // base of 100 is printed as index 112.
    unsigned long long krow(u32 k) const { return c_.group_base + 4ull * k; }
    // Scratch rows are numbered one by one, unlike the constant rows; the index is passed to loadu
    // and storeu as it stands.
    unsigned long long srow(u32 i) const { return c_.scratch_base + i; }

    // Naming a mask also records it in used_. The buffer must hold 96 characters, the size given
    // to snprintf.
    const char* m(u32 r, char* buf) {
        used_ |= static_cast<u8>(1u << r);
        if (single_) std::snprintf(buf, 96, "em");
        else std::snprintf(buf, 96, "em%u", r);
        return buf;
    }
    // A pack operand: a temporary, a broadcast constant row or a loaded scratch row.
    const char* pack(const Operand& s, char* buf) {
        // This names the pack variable whatever the register's current type, so a step must rule
        // out a mask operand first; otherwise the text would read a stale e variable.
        if (s.kind == 0) std::snprintf(buf, 96, "e%u", s.n);
        else if (s.kind == 1) std::snprintf(buf, 96, "Pack::bcast(xc, %lluULL)", krow(s.n));
        else std::snprintf(buf, 96, "Pack::loadu(xs, %lluULL)", srow(s.n));
        return buf;
    }
    // Constant and scratch rows always count as packs, since Store refuses to write a mask to a
    // row.
    bool is_mask(const Operand& s) const { return s.kind == 0 && mask_[s.n]; }
    template <class... A>
    void line(const char* f, A... a) {
        // Without a buffer nothing is formatted, but the arguments have still been evaluated by
        // then. The typing pass relies on that, because the calls of m in the argument lists are
        // what fill used_.
        if (out_) out_->appendf(f, a...);
    }
    void set(u8 d, bool is_m) { mask_[d] = is_m; }

public:
    // Returns false for a step with no C++ form under the current register types. Types are
    // updated after the operands have been read, so a destination may share its number with a
    // source, as in em2 = Mask::ieq(e2, ...).
    bool step(const rp::Step& s) {
        // Both types are looked up before the operation is known, so a step's field a must be
        // below 6 even where the operation doesn't use it.
        const bool am = mask_[s.a], sm = is_mask(s.s);
        switch (s.op) {
            case Op::Load:
            case Op::Mov:
                // Copying a register that holds a mask copies the em variable and passes the mask
                // type on to the destination. Treated as a pack copy, it would move the old
                // contents of the e variable.
                if (s.s.kind == 0 && mask_[s.s.n]) {
                    char d[96];
                    line("      %s = %s;\n", m(s.d, d), m(s.s.n, a_));
                    set(s.d, true);
                    return true;
                }
                if (s.s.kind == 0) line("      e%u = e%u;\n", s.d, s.s.n);
                else line("      e%u = %s;\n", s.d, pack(s.s, a_));
                set(s.d, false);
                return true;
            case Op::Store:
                // Scratch rows hold packs only, so a mask can't be spilled. Here the operand's
                // number is the target row and field a is the source register.
                if (am) return false;
                line("      Pack::storeu(xs, %lluULL, e%u);\n", srow(s.s.n), s.a);
                return true;
            case Op::Zero: line("      e%u = Pack::set1(0.0);\n", s.d); set(s.d, false); return true;
            case Op::Add:
            case Op::Sub:
            case Op::Mul:
            case Op::Div: {
                if (am || sm) return false;
                const char o = s.op == Op::Add ? '+' : s.op == Op::Sub ? '-' : s.op == Op::Mul ? '*' : '/';
                line("      e%u = e%u %c %s;\n", s.d, s.a, o, pack(s.s, a_));
                set(s.d, false);
                return true;
            }
            case Op::Fma231:
                // The destination is also an input, here the addend, so it must already be a pack.
                // That is also why no type update follows.
                if (am || sm || mask_[s.d]) return false;
                line("      e%u = vexa_fma(e%u, %s, e%u);\n", s.d, s.a, pack(s.s, a_), s.d);
                return true;
            case Op::Fma213:
                // The same rule as above, but the old destination is now a factor and the operand
                // is the addend.
                if (am || sm || mask_[s.d]) return false;
                line("      e%u = vexa_fma(e%u, e%u, %s);\n", s.d, s.d, s.a, pack(s.s, a_));
                return true;
            case Op::Sqrt:
                // Only the operand is read, so the type of register a doesn't matter.
                if (sm) return false;
                line("      e%u = vexa_sqrt(%s);\n", s.d, pack(s.s, a_));
                set(s.d, false);
                return true;
            case Op::And:
            case Op::PAnd:
            case Op::Or:
            case Op::Xor: {
                const bool is_and = s.op == Op::And || s.op == Op::PAnd;
                // On x86 a comparison result is an ordinary register, so one bitwise operation
                // serves masks and numbers alike. In C++ these are separate types: two masks take
                // the mask function, two packs take the bitwise function on integer lanes, and a
                // mixture is refused.
                if (am && sm) {
                    char d[96];
                    const char* fn = is_and ? "vexa_and" : s.op == Op::Or ? "vexa_or" : "vexa_xor";
                    line("      %s = %s(%s, %s);\n", m(s.d, d), fn, m(s.a, a_), m(s.s.n, b_));
                    set(s.d, true);
                    return true;
                }
                if (am || sm) return false;
                const char* fn = is_and ? "vexa_iand" : s.op == Op::Or ? "vexa_ior" : "vexa_ixor";
                line("      e%u = %s(e%u, %s);\n", s.d, fn, s.a, pack(s.s, a_));
                set(s.d, false);
                return true;
            }
            case Op::PAdd:
            case Op::PSub:
                if (am || sm) return false;
                line("      e%u = %s(e%u, %s);\n", s.d, s.op == Op::PAdd ? "vexa_iadd" : "vexa_isub", s.a, pack(s.s, a_));
                set(s.d, false);
                return true;
            case Op::Shl:
            case Op::Shr:
                // The shift count is the immediate, so the second operand isn't consulted.
                if (am) return false;
                line("      e%u = %s(e%u, %d);\n", s.d, s.op == Op::Shl ? "vexa_ishl" : "vexa_ishr", s.a, s.imm);
                set(s.d, false);
                return true;
            case Op::Cmp:
            case Op::PCmpEq: {
                if (am || sm) return false;
                char d[96];
                // The mask name is formed once here, as each branch below prints it as the
                // destination.
                m(s.d, d);
                if (s.op == Op::PCmpEq) {
                    line("      %s = Mask::ieq(e%u, %s);\n", d, s.a, pack(s.s, a_));
                } else if (s.imm == 3) {
                    // The unordered test is true where either operand is NaN. Comparing a register
                    // with itself is the usual NaN check, so one test is enough in that case.
                    if (s.s.kind == 0 && s.s.n == s.a) line("      %s = Mask::is_nan(e%u);\n", d, s.a);
                    else line("      %s = vexa_or(Mask::is_nan(e%u), Mask::is_nan(%s));\n", d, s.a, pack(s.s, a_));
                } else if (s.imm == 12) {
                    // Ordered inequality has to be false where an operand is NaN, while Mask::ne
                    // is true there. With a NaN lane both lt and gt give false, so their union
                    // keeps the x86 result; for 1 and 2, lt alone makes it true.
                    pack(s.s, a_);
                    line("      %s = vexa_or(Mask::lt(e%u, %s), Mask::gt(e%u, %s));\n", d, s.a, a_, s.a, a_);
                } else {
                    // A predicate number outside those handled here is refused, which rejects the
                    // whole list instead of printing a different comparison.
                    const char* pred = s.imm == 0 ? "eq" : s.imm == 17 ? "lt" : s.imm == 30 ? "gt" : nullptr;
                    if (!pred) return false;
                    line("      %s = Mask::%s(e%u, %s);\n", d, pred, s.a, pack(s.s, a_));
                }
                set(s.d, true);
                return true;
            }
            case Op::PCmpGt: {
                if (am || sm) return false;
                char d[96];
                line("      %s = Mask::igt(e%u, %s);\n", m(s.d, d), s.a, pack(s.s, a_));
                set(s.d, true);
                return true;
            }
            case Op::Trunc:
                if (sm) return false;
                line("      e%u = vexa_trunc(%s);\n", s.d, pack(s.s, a_));
                set(s.d, false);
                return true;
            case Op::Gather: {
                // The table gather, lane by lane over every width: four table doubles from the
                // index in the row's integer lanes, into four scratch rows.
                const unsigned long long idx = srow(s.s.n), tab = c_.group_base + 284;
                // The braces keep the local arrays private, so one body can hold several gathers.
                // Results go to four consecutive scratch rows starting at the immediate, and no
                // register changes its value or type.
                line("      { long long _ib[Pack::W]; double _g0[Pack::W],_g1[Pack::W],_g2[Pack::W],_g3[Pack::W];\n"
                     "        Pack::store_ilanes(_ib, Pack::loadu(xs, %lluULL));\n"
                     "        const double* _tab = (const double*)xc + %lluULL;\n"
                     "        for (int _l=0;_l<(int)Pack::W;++_l){ long long _t=_ib[_l];\n"
                     "          _g0[_l]=_tab[_t]; _g1[_l]=_tab[_t+1]; _g2[_l]=_tab[_t+2]; _g3[_l]=_tab[_t+3]; }\n"
                     "        Pack::storeu(xs, %lluULL, Pack::load_dlanes(_g0));\n"
                     "        Pack::storeu(xs, %lluULL, Pack::load_dlanes(_g1));\n"
                     "        Pack::storeu(xs, %lluULL, Pack::load_dlanes(_g2));\n"
                     "        Pack::storeu(xs, %lluULL, Pack::load_dlanes(_g3)); }\n",
                     idx, tab, srow(s.imm), srow(s.imm + 1u), srow(s.imm + 2u), srow(s.imm + 3u));
                return true;
            }
            case Op::Blend: {
                // The selector must be a mask and both choices must be packs. A list that receives
                // its selector from outside passes only if entry_masks declared it.
                if (!mask_[s.m] || am || sm) return false;
                char d[96];
                // The x86 blend takes its second source where the mask is set, so the operand is
                // printed before register a.
                line("      e%u = vexa_blend(%s, %s, e%u);\n", s.d, m(s.m, d), pack(s.s, a_), s.a);
                set(s.d, false);
                return true;
            }
        }
        // Operations without a case above end here and are refused.
        return false;
    }
};

int mask_count(u8 used) {
    int n = 0;
    for (int r = 0; r < 6; ++r) n += (used >> r) & 1;
    return n;
}

// Runs the typing pass and returns the set of mask registers named. 0xFF reports failure and can't
// be mistaken for a set, since six registers give at most 0x3F.
u8 masks_of(const Program& p, u8 entry_masks = 0) {
    ByteBuffer* none = nullptr;
    // The zero bases only enter index values that are never printed in this pass.
    const MathRoutineEmitContext c{none, 0, 0};
    TwinPrinter t(c, nullptr, false, entry_masks);
    if (!t.run(p)) return 0xFF;
    return t.masks_used();
}

// The sub-sequence printers by block: each prints the steps of its block, the blocks nested in it
// through their own printers in turn. Inside a routine a printer works on the routine's own steps
// (the builder's call recorded in the step list); called on its own it builds them first.
const char* const kTwinNames[] = {
    "emit_dd_add2_dd_twin", "emit_dd_add2_ds_twin", "emit_dd_add2_cs_twin", "emit_dd_add2_ss_twin", "emit_dd_add2_dc_twin",
    "emit_dd_add_dd_twin", "emit_dd_add_cd_twin", "emit_dd_add_ds_twin", "emit_dd_add_ss_twin", "emit_dd_sub_dd_twin",
    "emit_dd_mul_dd_twin", "emit_dd_mul_ds_twin", "emit_dd_mul_ss_twin", "emit_dd_squ_twin", "emit_dd_rec_twin",
    "emit_dd_rec_s_twin", "emit_dd_div_twin", "emit_dd_sqrt_twin", "emit_dd_blend_twin", "emit_rint2_twin",
    "emit_rint2_reg_twin", "emit_int_view_twin", "emit_fma_rows_twin", "emit_erf_coef_select_twin",
    "emit_erf_ddcoef_select_twin", "emit_erfc_coef_select_twin", "emit_pow_yclass_twin", "emit_hyp_head_twin",
    "emit_expk2_core_twin", "emit_hyp_tail_twin", "emit_logk2_core_twin", "emit_asin_acos_head_twin",
    "emit_atan2k_unit_core_twin", nullptr /* atan2's core: atan2 has no twin */, "emit_erf_expk_twin",
    "emit_erfc_expk2_twin", "emit_rempi_twin", "emit_rempisub_twin", "emit_sincos_tail_twin", "emit_dd_sqrt_s_twin",
    "emit_div_pow2_pair_twin",
};
// The table is indexed by the enumerator's value, so its order must follow rp::Block. This check
// catches a missing or surplus entry, but not two entries that have been swapped.
static_assert(sizeof kTwinNames / sizeof kTwinNames[0] == static_cast<size_t>(rp::Block::DivPow2Pair) + 1);

// Walks the steps in order and descends one level for each named block it meets. Say [2,6) has
// depth 1 and [2,4) has depth 2: a call at depth 1 enters the first at step 2, that call enters
// the second, steps 4 and 5 follow, and the outer walk resumes at 6. The register types live in
// the printer, so they carry across levels.
void TwinPrinter::compose(const Program& p, u32 begin, u32 end, u32 depth) {
    size_t b = 0;
    for (u32 i = begin; i < end;) {
        while (b < p.blocks.size() && p.blocks[b].begin < i) ++b;
        const rp::BlockMark* blk = nullptr;
        // Several nested blocks may begin at the same step, so the depth picks the right one.
        // Requiring an end beyond i excludes empty blocks, which would leave the walk stuck at the
        // same step.
        for (size_t k = b; k < p.blocks.size() && p.blocks[k].begin == i && !blk; ++k)
            if (p.blocks[k].depth == depth && p.blocks[k].end > i && block_twin_name(p.blocks[k].block)) blk = &p.blocks[k];
        if (blk) {
            compose(p, blk->begin, blk->end, depth + 1u);  // the block's printer
            i = blk->end;
        } else {
            // The result is ignored here, so callers must have passed the same list, with the same
            // entry masks, through masks_of beforehand.
            step(p.steps[i]);
            ++i;
        }
    }
}

// A sub-sequence printer called on its own: its masks are named by register (em2 ...), the mask
// registers it reads on entry given by entry_masks. A block that cannot be typed prints nothing.
template <class Build>
void standalone(const MathRoutineEmitContext& c, Build build, u8 entry_masks = 0) {
    // The program is local to this call, so nothing the builder stores in it, such as a result
    // register, reaches the caller.
    Program f;
    build(f);
    if (masks_of(f, entry_masks) == 0xFF) return;
    TwinPrinter t(c, c.code, false, entry_masks);
    t.compose(f, 0, static_cast<u32>(f.steps.size()), 1);  // depth 0 is the block itself
}

// Only exp, whose one mask register is ymm5, calls its mask em; every other list (and every
// sub-sequence printed on its own) names masks by register, so a block prints the same statements
// on its own as inside its routine.
bool lone_mask(const Program& p, u8 used) { return &p == &rp::exp_program() && mask_count(used) == 1; }

u8 block_entry_masks(const rp::BlockMark& b) {
    // A pair blend reads a mask computed before the block starts, and its third recorded argument
    // is that register: 3 gives the bit set 8. Without it, the first blend step of the cut-out
    // block would be refused.
    return b.block == rp::Block::DdBlend ? static_cast<u8>(1u << (b.arg[2] & 7)) : 0;
}

}  // namespace

// Declares the variables for render_twin's statements. It chooses mask names by the same lone_mask
// test, so the two must stay in step. A set of 0b100100 gives "Mask em2, em5;", while a list with
// no masks, or one that can't be typed, gets the packs alone.
std::string twin_declaration(const Program& p) {
    std::string s = "      Pack e0, e1, e2, e3, e4, e5;";
    const u8 used = masks_of(p);
    if (used == 0xFF || used == 0) return s + "\n";
    if (lone_mask(p, used)) return s + " Mask em;\n";
    s += " Mask ";
    bool first = true;
    for (int r = 0; r < 6; ++r) {
        if (!((used >> r) & 1)) continue;
        if (!first) s += ", ";
        s += "em" + std::to_string(r);
        first = false;
    }
    return s + ";\n";
}

// Returns null for a block with no printer and for a value beyond the table; callers treat both as
// a block without a twin.
const char* block_twin_name(rp::Block b) {
    const size_t i = static_cast<size_t>(b);
    return i < sizeof kTwinNames / sizeof kTwinNames[0] ? kTwinNames[i] : nullptr;
}

// Prints one block of a routine by itself. Each false return comes before any output, so the
// caller's buffer is then unchanged.
bool render_block_twin(const Program& p, const rp::BlockMark& b, const MathRoutineEmitContext& c) {
    if (!block_twin_name(b.block)) return false;
    Program f;
    // The steps are copied so that positions start at 0, which is why the marks below need
    // shifting as well.
    f.steps.assign(p.steps.begin() + b.begin, p.steps.begin() + b.end);
    // Keeps the marks nested in b and makes them relative to it: with b at [10,20) and depth 1, a
    // block at [12,15) and depth 2 becomes [2,5) and depth 1, the level at which compose starts
    // below. Copying in the original order keeps them sorted.
    for (const rp::BlockMark& m : p.blocks)
        if (m.begin >= b.begin && m.end <= b.end && m.depth >= b.depth && &m != &b) {
            rp::BlockMark n = m;
            n.begin -= b.begin;
            n.end -= b.begin;
            n.depth = static_cast<u8>(m.depth - b.depth);
            f.blocks.push_back(n);
        }
    const u8 entry = block_entry_masks(b);
    if (masks_of(f, entry) == 0xFF) return false;
    TwinPrinter t(c, c.code, false, entry);
    t.compose(f, 0, static_cast<u32>(f.steps.size()), 1);
    return true;
}

// Returns the program's result register number, or -1 with nothing printed if the list can't be
// typed. The walk starts at depth 0 because the list is the routine itself, so its outermost
// blocks are real children.
int render_twin(const Program& p, const MathRoutineEmitContext& c) {
    const u8 used = masks_of(p);
    if (used == 0xFF) return -1;
    TwinPrinter t(c, c.code, lone_mask(p, used));
    t.compose(p, 0, static_cast<u32>(p.steps.size()), 0);
    return p.result;
}

// These wrappers dereference the lookup unchecked, which holds because each routine they name has
// a case in twin_program. A new wrapper needs a new case there as well.
int emit_exp_twin(const MathRoutineEmitContext& c) { return render_twin(*twin_program(TwinRoutine::Exp), c); }
int emit_log_twin(const MathRoutineEmitContext& c) { return render_twin(*twin_program(TwinRoutine::Log), c); }
int emit_pow_twin(const MathRoutineEmitContext& c) { return render_twin(*twin_program(TwinRoutine::Pow), c); }
int emit_div_twin(const MathRoutineEmitContext& c) { return render_twin(*twin_program(TwinRoutine::Div), c); }
int emit_sinh_twin(const MathRoutineEmitContext& c) { return render_twin(*twin_program(TwinRoutine::Sinh), c); }
int emit_cosh_twin(const MathRoutineEmitContext& c) { return render_twin(*twin_program(TwinRoutine::Cosh), c); }
int emit_tanh_twin(const MathRoutineEmitContext& c) { return render_twin(*twin_program(TwinRoutine::Tanh), c); }
int emit_atan_twin(const MathRoutineEmitContext& c) { return render_twin(*twin_program(TwinRoutine::Atan), c); }
int emit_asin_twin(const MathRoutineEmitContext& c) { return render_twin(*twin_program(TwinRoutine::Asin), c); }
int emit_acos_twin(const MathRoutineEmitContext& c) { return render_twin(*twin_program(TwinRoutine::Acos), c); }
int emit_sin_twin(const MathRoutineEmitContext& c) { return render_twin(*twin_program(TwinRoutine::Sin), c); }
int emit_cos_twin(const MathRoutineEmitContext& c) { return render_twin(*twin_program(TwinRoutine::Cos), c); }
int emit_tan_twin(const MathRoutineEmitContext& c) { return render_twin(*twin_program(TwinRoutine::Tan), c); }
int emit_erf_twin(const MathRoutineEmitContext& c) { return render_twin(*twin_program(TwinRoutine::Erf), c); }
int emit_erfc_twin(const MathRoutineEmitContext& c) { return render_twin(*twin_program(TwinRoutine::Erfc), c); }
int emit_asinh_twin(const MathRoutineEmitContext& c) { return render_twin(*twin_program(TwinRoutine::Asinh), c); }
int emit_acosh_twin(const MathRoutineEmitContext& c) { return render_twin(*twin_program(TwinRoutine::Acosh), c); }
int emit_atanh_twin(const MathRoutineEmitContext& c) { return render_twin(*twin_program(TwinRoutine::Atanh), c); }

using Ctx = MathRoutineEmitContext;

// In these block wrappers the numeric arguments go straight to the builder, which records the
// steps that standalone then types and prints. The lambda captures by reference, which is fine
// because it runs before standalone returns.
void emit_dd_add2_dd_twin(const Ctx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 bh, u32 bl) {
    standalone(c, [&](Program& p) { rp::emit_dd_add2_dd(p, oh, ol, ah, al, bh, bl); });
}
void emit_dd_add2_ds_twin(const Ctx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 b) { standalone(c, [&](Program& p) { rp::emit_dd_add2_ds(p, oh, ol, ah, al, b); }); }
void emit_dd_add2_ss_twin(const Ctx& c, u32 oh, u32 ol, u32 a, u32 b) { standalone(c, [&](Program& p) { rp::emit_dd_add2_ss(p, oh, ol, a, b); }); }
void emit_dd_add2_cs_twin(const Ctx& c, u32 oh, u32 ol, u32 row, u32 s) { standalone(c, [&](Program& p) { rp::emit_dd_add2_cs(p, oh, ol, row, s); }); }
void emit_dd_add2_dc_twin(const Ctx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 row) {
    standalone(c, [&](Program& p) { rp::emit_dd_add2_dc(p, oh, ol, ah, al, row); });
}
void emit_dd_add_dd_twin(const Ctx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 bh, u32 bl) {
    standalone(c, [&](Program& p) { rp::emit_dd_add_dd(p, oh, ol, ah, al, bh, bl); });
}
void emit_dd_add_cd_twin(const Ctx& c, u32 oh, u32 ol, u32 row, u32 bh, u32 bl) { standalone(c, [&](Program& p) { rp::emit_dd_add_cd(p, oh, ol, row, bh, bl); }); }
void emit_dd_add_ds_twin(const Ctx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 b) { standalone(c, [&](Program& p) { rp::emit_dd_add_ds(p, oh, ol, ah, al, b); }); }
void emit_dd_add_ss_twin(const Ctx& c, u32 oh, u32 ol, u32 a, u32 b) { standalone(c, [&](Program& p) { rp::emit_dd_add_ss(p, oh, ol, a, b); }); }
void emit_dd_sub_dd_twin(const Ctx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 bh, u32 bl) {
    standalone(c, [&](Program& p) { rp::emit_dd_sub_dd(p, oh, ol, ah, al, bh, bl); });
}
// The second factor is passed as operands, not register numbers, so it may also be a constant or
// scratch row.
void emit_dd_mul_dd_twin(const Ctx& c, u32 sign, u32 oh, u32 ol, u32 ah, u32 al, rp::Operand bh, rp::Operand bl) {
    standalone(c, [&](Program& p) { rp::emit_dd_mul_dd(p, sign, oh, ol, ah, al, bh, bl); });
}
void emit_dd_mul_ds_twin(const Ctx& c, u32 sign, u32 oh, u32 ol, rp::Operand ah, rp::Operand al, rp::Operand b) {
    standalone(c, [&](Program& p) { rp::emit_dd_mul_ds(p, sign, oh, ol, ah, al, b); });
}
void emit_dd_mul_ss_twin(const Ctx& c, u32 sign, u32 oh, u32 ol, u32 a, u32 b) { standalone(c, [&](Program& p) { rp::emit_dd_mul_ss(p, sign, oh, ol, a, b); }); }
void emit_dd_squ_twin(const Ctx& c, u32 sign, u32 oh, u32 ol, u32 ah, u32 al) { standalone(c, [&](Program& p) { rp::emit_dd_squ(p, sign, oh, ol, ah, al); }); }
void emit_dd_rec_twin(const Ctx& c, u32 sign, u32 oh, u32 ol, u32 ah, u32 al, u32 one) {
    standalone(c, [&](Program& p) { rp::emit_dd_rec(p, sign, oh, ol, ah, al, one); });
}
void emit_dd_rec_s_twin(const Ctx& c, u32 sign, u32 oh, u32 ol, u32 a, u32 one) { standalone(c, [&](Program& p) { rp::emit_dd_rec_s(p, sign, oh, ol, a, one); }); }
void emit_dd_div_twin(const Ctx& c, u32 sign, u32 oh, u32 ol, u32 nh, u32 nl, u32 dh, u32 dl, u32 one) {
    standalone(c, [&](Program& p) { rp::emit_dd_div(p, sign, oh, ol, nh, nl, dh, dl, one); });
}
void emit_dd_sqrt_twin(const Ctx& c, u32 sign, u32 oh, u32 ol, u32 ah, u32 al) { standalone(c, [&](Program& p) { rp::emit_dd_sqrt(p, sign, oh, ol, ah, al); }); }
void emit_dd_sqrt_s_twin(const Ctx& c, u32 row, u32 one, u32 half) { standalone(c, [&](Program& p) { rp::emit_dd_sqrt_s(p, row, one, half); }); }
void emit_dd_blend_twin(const Ctx& c, u32 oh, u32 ol, u8 mask, u32 th, u32 tl, u32 fh, u32 fl) {
    // The selecting mask is an input of this block, so it is declared as an entry mask, matching
    // what block_entry_masks does for a block cut from a routine.
    standalone(c, [&](Program& p) { rp::emit_dd_blend(p, oh, ol, mask, th, tl, fh, fl); }, static_cast<u8>(1u << (mask & 7)));
}
void emit_int_view_twin(const Ctx& c, u32 out, u32 in, u32 round) { standalone(c, [&](Program& p) { rp::emit_int_view(p, out, in, round); }); }
void emit_rint2_twin(const Ctx& c, u32 out, u32 in, u32 sign, u32 abs, u32 two52) {
    standalone(c, [&](Program& p) { rp::emit_rint2(p, out, in, sign, abs, two52); });
}
int emit_rint2_reg_twin(const Ctx& c, u32 sign, u32 abs, u32 two52) {
    standalone(c, [&](Program& p) { rp::emit_rint2_reg(p, sign, abs, two52); });
    // A fixed value, not a success flag: standalone reports nothing back, even when it refuses the
    // block.
    return 0;
}
void emit_rempi_twin(const Ctx& c) { standalone(c, [&](Program& p) { rp::emit_rempi(p); }); }
void emit_rempisub_twin(const Ctx& c, u32 in, u32 out, u32 count) { standalone(c, [&](Program& p) { rp::emit_rempisub(p, in, out, count); }); }
int emit_sincos_tail_twin(const Ctx& c) {
    standalone(c, [&](Program& p) { rp::emit_sincos_tail(p); });
    return 0;
}
void emit_erf_coef_select_twin(const Ctx& c, u32 out, u32 i, u32 r) { standalone(c, [&](Program& p) { rp::emit_erf_coef_select(p, out, i, r); }); }
void emit_erf_ddcoef_select_twin(const Ctx& c, u32 oh, u32 ol, u32 j, u32 r) {
    standalone(c, [&](Program& p) { rp::emit_erf_ddcoef_select(p, oh, ol, j, r); });
}
void emit_erf_expk_twin(const Ctx& c, u32 out, u32 ah, u32 al) { standalone(c, [&](Program& p) { rp::emit_erf_expk(p, out, ah, al); }); }
void emit_erfc_coef_select_twin(const Ctx& c, u32 out, u32 k, u32 r) { standalone(c, [&](Program& p) { rp::emit_erfc_coef_select(p, out, k, r); }); }
void emit_erfc_expk2_twin(const Ctx& c, u32 oh, u32 ol, u32 ah, u32 al) { standalone(c, [&](Program& p) { rp::emit_erfc_expk2(p, oh, ol, ah, al); }); }
void emit_fma_rows_twin(const Ctx& c, u32 out, u32 a, u32 b, u32 cc) { standalone(c, [&](Program& p) { rp::emit_fma_rows(p, out, a, b, cc); }); }
void emit_expk2_core_twin(const Ctx& c) { standalone(c, [&](Program& p) { rp::emit_expk2_core(p); }); }
void emit_hyp_head_twin(const Ctx& c) { standalone(c, [&](Program& p) { rp::emit_hyp_head(p); }); }
int emit_hyp_tail_twin(const Ctx& c, u32 limit, u32 value, bool with_sign) {
    // The builder's arguments decide which steps are recorded, so typing is done anew for each
    // call and not once per block kind.
    standalone(c, [&](Program& p) { rp::emit_hyp_tail(p, limit, value, with_sign); });
    return 0;
}
void emit_logk2_core_twin(const Ctx& c) { standalone(c, [&](Program& p) { rp::emit_logk2_core(p); }); }
void emit_asin_acos_head_twin(const Ctx& c) { standalone(c, [&](Program& p) { rp::emit_asin_acos_head(p); }); }
void emit_atan2k_unit_core_twin(const Ctx& c) { standalone(c, [&](Program& p) { rp::emit_atan2k_unit_core(p); }); }
// The mask register is only handed to the builder and not declared on entry, so the recorded steps
// must write it before they use it as a mask.
void emit_pow_yclass_twin(const Ctx& c, u8 mask) { standalone(c, [&](Program& p) { rp::emit_pow_yclass(p, mask); }); }
void emit_div_pow2_pair_twin(const Ctx& c, u32 pos, u32 neg) { standalone(c, [&](Program& p) { rp::emit_div_pow2_pair(p, pos, neg); }); }

}  // namespace vexang::processor
