// Printing and executing routine step lists.
#include "processor/asm_x86/routine_program.h"

#include "codegen/codegen_context.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace vexang::processor::rp {

namespace {

// Registers and constants are held as raw 64-bit patterns, and memcpy reinterprets one as a double
// without breaking the aliasing rules.
double as_double(u64 b) {
    double x;
    std::memcpy(&x, &b, 8);
    return x;
}
u64 as_bits(double x) {
    u64 b;
    std::memcpy(&b, &x, 8);
    return b;
}

// Ordered quiet predicates 0, 12, 17, 30 and 3 (unordered).
bool compare(double a, double b, u8 pred) {
    // The numbers are the vcmppd immediates that the step lists carry. Predicate 12 is spelled as
    // two orderings because a != b would be true for a NaN operand, where the ordered form must be
    // false.
    switch (pred) {
        case 0: return a == b;
        case 12: return a < b || a > b;
        case 17: return a < b;
        case 30: return a > b;
        // A value differs from itself only when it is NaN, so this holds if either operand is NaN.
        case 3: return a != a || b != b;
        default: return false;
    }
}

// Covers the operations whose text has the plain d, a, source shape, plus the two shifts; the
// renderer spells the others out in cases of their own.
const char* mnemonic(Op o) {
    switch (o) {
        case Op::Add: return "vaddpd";
        case Op::Sub: return "vsubpd";
        case Op::Mul: return "vmulpd";
        case Op::Div: return "vdivpd";
        case Op::Fma231: return "vfmadd231pd";
        case Op::Fma213: return "vfmadd213pd";
        case Op::And: return "vandpd";
        case Op::Or: return "vorpd";
        case Op::Xor: return "vxorpd";
        case Op::PAnd: return "vpand";
        case Op::PAdd: return "vpaddq";
        case Op::PSub: return "vpsubq";
        case Op::PCmpEq: return "vpcmpeqq";
        case Op::PCmpGt: return "vpcmpgtq";
        case Op::Shl: return "vpsllq";
        case Op::Shr: return "vpsrlq";
        default: return "";
    }
}

}  // namespace

// Keeps the row counts at one past the highest row used, so a store to row 22 makes scratch_rows
// at least 23. The evaluator sizes its scratch memory from that count.
void Program::push(const Step& s) {
    if (s.s.kind == 1 && s.s.n + 1 > constant_rows) constant_rows = s.s.n + 1;
    if (s.s.kind == 2 && s.s.n + 1 > scratch_rows) scratch_rows = s.s.n + 1;
    // A gather's operand names only its index row. The four rows it writes start at imm, so imm =
    // 10 needs 14 rows.
    if (s.op == Op::Gather && s.imm + 4u > scratch_rows) scratch_rows = s.imm + 4u;
    steps.push_back(s);
}

// Remembers the mark by index, not by pointer, because a nested scope appends to the same vector
// and may reallocate it. The end stays 0 until the scope closes.
BlockScope::BlockScope(Program& p, Block b, std::initializer_list<u32> args) : p_(p), at_(p.blocks.size()) {
    BlockMark m{b, p.depth, static_cast<u32>(p.steps.size()), 0, {}};
    u32 i = 0;
    for (u32 a : args) m.arg[i++ & 7] = a;
    p.blocks.push_back(m);
    ++p.depth;
}

// Scopes must close in the reverse order of opening for depth to stay right, which nested C++
// locals guarantee.
BlockScope::~BlockScope() {
    --p_.depth;
    p_.blocks[at_].end = static_cast<u32>(p_.steps.size());
}

u32 render_avx2(const Program& p, const MathRoutineEmitContext& c) {
    ByteBuffer& out = *c.code;
    // Gives byte offsets. A constant row is four qwords, so row 3 of a group at qword 100 lies at
    // (100 + 12) * 8 = 896; scratch row 3 with base 10 lies at 13 * 32 = 416.
    const auto row = [&](const Operand& s) -> unsigned long long {
        return s.kind == 1 ? (c.group_base + 4ull * s.n) * 8 : (c.scratch_base + s.n) * 32ull;
    };
    // "ymm%d", "[rax+%llu]" or "[rcx+%llu]".
    const auto src = [&](const Operand& s, char* buf, size_t n) {
        if (s.kind == 0)
            std::snprintf(buf, n, "ymm%u", s.n);
        else
            std::snprintf(buf, n, "[%s+%llu]", s.kind == 1 ? "rax" : "rcx", row(s));
        return buf;
    };
    // Shared by every src call, so a printed line can have at most one operand formatted through
    // it.
    char b[48];
    for (const Step& s : p.steps) {
        switch (s.op) {
            case Op::Load: out.appendf("    vmovupd ymm%d, %s\n", s.d, src(s.s, b, sizeof b)); break;
            case Op::Store: out.appendf("    vmovupd [rcx+%llu], ymm%d\n", row(s.s), s.a); break;
            case Op::Mov: out.appendf("    vmovapd ymm%d, ymm%d\n", s.d, s.a); break;
            case Op::Zero: out.appendf("    vxorpd ymm%d, ymm%d, ymm%d\n", s.d, s.d, s.d); break;
            case Op::Shl:
            case Op::Shr: out.appendf("    %s ymm%d, ymm%d, %d\n", mnemonic(s.op), s.d, s.a, s.imm); break;
            case Op::Cmp: out.appendf("    vcmppd ymm%d, ymm%d, %s, %d\n", s.d, s.a, src(s.s, b, sizeof b), s.imm); break;
            // vblendvpd takes the value for a clear mask bit first and the one for a set bit
            // second, which is why a precedes s.
            case Op::Blend: out.appendf("    vblendvpd ymm%d, ymm%d, %s, ymm%d\n", s.d, s.a, src(s.s, b, sizeof b), s.m); break;
            case Op::Div:
                // The spilled form takes register numbers for both operands, hence the test on the
                // operand kind.
                if (divless_enabled() && s.s.kind == 0) {
                    render_spilled_divide(out, s.d, s.a, s.s.n);
                    break;
                }
                out.appendf("    vdivpd ymm%d, ymm%d, %s\n", s.d, s.a, src(s.s, b, sizeof b));
                break;
            case Op::Sqrt: out.appendf("    vsqrtpd ymm%d, %s\n", s.d, src(s.s, b, sizeof b)); break;
            case Op::Trunc: out.appendf("    vroundpd ymm%d, %s, 3\n", s.d, src(s.s, b, sizeof b)); break;
            // Turns four consecutive table qwords per lane into one lane of four rows: for lane 2
            // and k = 1, the qword at index + 1 goes to byte 16 of row imm + 1. The index is
            // loaded before its lane is written.
            case Op::Gather:
                for (u32 j = 0; j < 4; ++j) {
                    out.appendf("    mov rdx, [rcx+%llu]\n", row(s.s) + 8 * j);
                    for (u32 k = 0; k < 4; ++k) {
                        out.appendf("    mov r8, [rax+rdx*8+%llu]\n", (c.group_base + kRempiTableOffset + k) * 8ull);
                        out.appendf("    mov [rcx+%llu], r8\n", (c.scratch_base + s.imm + k) * 32ull + 8 * j);
                    }
                }
                break;
            default: out.appendf("    %s ymm%d, ymm%d, %s\n", mnemonic(s.op), s.d, s.a, src(s.s, b, sizeof b)); break;
        }
    }
    return p.result;
}

// Saves registers 0-5, moves the operands into 0 and 1 where the divide program expects them,
// prints that program, then puts the quotient in d and restores the rest.
void render_spilled_divide_as(ByteBuffer& out, u32 d, u32 a, u32 b, const char* reg, u32 row_bytes,
                              u32 (*render)(const Program&, const MathRoutineEmitContext&)) {
    const unsigned long long q = codegen_tls_spill_base(), w = row_bytes;
    for (u32 j = 0; j < 6; ++j) out.appendf("    vmovupd [rcx+%llu], %s%d\n", w * (q + j), reg, j);
    // Operands below 6 come from their saved rows, since register 0 is overwritten first. With a =
    // 1 and b = 0, register 0 receives the old register 1, and the next line still finds the old
    // register 0 in its row.
    if (a < 6) out.appendf("    vmovupd %s%d, [rcx+%llu]\n", reg, 0, w * (q + a));
    else out.appendf("    vmovapd %s0, %s%u\n", reg, reg, a);
    if (b < 6) out.appendf("    vmovupd %s%d, [rcx+%llu]\n", reg, 1, w * (q + b));
    else out.appendf("    vmovapd %s1, %s%u\n", reg, reg, b);
    // The divide program itself divides nowhere.
    const MathRoutineEmitContext body{&out, codegen_tls_div_const_base(), codegen_tls_scratch_base()};
    const u32 r = render(div_program(), body);
    if (r != 0) out.appendf("    vmovapd %s0, %s%u\n", reg, reg, r);
    // A destination above 5 must be written before the restore, which reloads register 0 over the
    // quotient.
    if (d < 6) out.appendf("    vmovupd [rcx+%llu], %s%d\n", w * (q + d), reg, 0);
    else out.appendf("    vmovapd %s%u, %s0\n", reg, d, reg);
    // Row d holds the quotient, so the six loads bring it into d and the rest back.
    for (u32 j = 0; j < 6; ++j) out.appendf("    vmovupd %s%d, [rcx+%llu]\n", reg, j, w * (q + j));
}

void render_spilled_divide(ByteBuffer& out, u32 d, u32 a, u32 b) {
    render_spilled_divide_as(out, d, a, b, "ymm", 32, render_avx2);
}

// Interprets the list on four lanes of bit patterns, so integer, logic and floating-point steps
// share the same registers.
Lanes evaluate(const Program& p, const u64* table, u64 group_base, Lanes x, Lanes y) {
    u64 r[6][4] = {};
    // The extra row keeps the buffer non-empty for a program without scratch rows.
    std::vector<u64> scratch(4 * (p.scratch_rows + 1), 0);
    std::memcpy(r[0], x.v, sizeof x.v);
    std::memcpy(r[1], y.v, sizeof y.v);
    for (const Step& s : p.steps) {
        // The source is copied before anything is written, so a step may name the same register as
        // source and destination.
        u64 v[4];
        for (int l = 0; l < 4; ++l) {
            v[l] = s.s.kind == 0   ? r[s.s.n][l]
                   : s.s.kind == 1 ? table[group_base + 4 * s.s.n + l]
                                   : scratch[4 * s.s.n + l];
        }
        // d may alias a or the mask register, because each lane expression reads only its own lane
        // before writing it.
        u64* d = r[s.d];
        const u64* a = r[s.a];
        // One switch a step, the four lanes inside each case.
#define VEXA_LANES(expr) for (int l = 0; l < 4; ++l) d[l] = (expr)
#define VEXA_FA as_double(a[l])
#define VEXA_FS as_double(v[l])
        switch (s.op) {
            case Op::Load: VEXA_LANES(v[l]); break;
            case Op::Store: for (int l = 0; l < 4; ++l) scratch[4 * s.s.n + l] = a[l]; break;
            case Op::Mov: VEXA_LANES(a[l]); break;
            case Op::Zero: VEXA_LANES(u64{0}); break;
            case Op::Add: VEXA_LANES(as_bits(VEXA_FA + VEXA_FS)); break;
            case Op::Sub: VEXA_LANES(as_bits(VEXA_FA - VEXA_FS)); break;
            case Op::Mul: VEXA_LANES(as_bits(VEXA_FA * VEXA_FS)); break;
            case Op::Div: VEXA_LANES(as_bits(VEXA_FA / VEXA_FS)); break;
            case Op::Sqrt: VEXA_LANES(as_bits(std::sqrt(VEXA_FS))); break;
            case Op::Trunc: VEXA_LANES(as_bits(std::trunc(VEXA_FS))); break;
            // std::fma rounds once, as the instruction does; a separate multiply and add would
            // round twice and lose the low part that double-double steps rely on.
            case Op::Fma231: VEXA_LANES(as_bits(std::fma(VEXA_FA, VEXA_FS, as_double(d[l])))); break;
            case Op::Fma213: VEXA_LANES(as_bits(std::fma(as_double(d[l]), VEXA_FA, VEXA_FS))); break;
            case Op::And:
            case Op::PAnd: VEXA_LANES(a[l] & v[l]); break;
            case Op::Or: VEXA_LANES(a[l] | v[l]); break;
            case Op::Xor: VEXA_LANES(a[l] ^ v[l]); break;
            case Op::PAdd: VEXA_LANES(a[l] + v[l]); break;
            case Op::PSub: VEXA_LANES(a[l] - v[l]); break;
            // Shifting by 64 or more is undefined in C++, while the vector instruction yields 0.
            case Op::Shl: VEXA_LANES(s.imm < 64 ? a[l] << s.imm : 0); break;
            // Shifting logically by 52 brings down the sign and exponent field: 1.0 is
            // 0x3FF0000000000000 and gives 1023.
            case Op::Shr: VEXA_LANES(s.imm < 64 ? a[l] >> s.imm : 0); break;
            case Op::Cmp: VEXA_LANES(compare(VEXA_FA, VEXA_FS, s.imm) ? ~u64{0} : 0); break;
            case Op::PCmpEq: VEXA_LANES(a[l] == v[l] ? ~u64{0} : 0); break;
            case Op::PCmpGt: VEXA_LANES(static_cast<int64_t>(a[l]) > static_cast<int64_t>(v[l]) ? ~u64{0} : 0); break;
            // Only bit 63 of the mask counts, as in vblendvpd, so an all-ones compare result
            // selects s and zero selects a.
            case Op::Blend: VEXA_LANES((r[s.m][l] >> 63) ? v[l] : a[l]); break;
            case Op::Gather:
                // v already holds the four indices as integers, so scratch rows can be overwritten
                // here without disturbing a later lane's index.
                for (int l = 0; l < 4; ++l)
                    for (u32 k = 0; k < 4; ++k) scratch[4 * (s.imm + k) + l] = table[group_base + kRempiTableOffset + v[l] + k];
                break;
        }
#undef VEXA_LANES
#undef VEXA_FA
#undef VEXA_FS
    }
    Lanes out;
    std::memcpy(out.v, r[p.result], sizeof out.v);
    return out;
}

}  // namespace vexang::processor::rp
