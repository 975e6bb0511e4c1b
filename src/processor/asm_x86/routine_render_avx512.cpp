// Printing routine step lists as AVX-512 text: the steps of render_avx2 on zmm registers and 8 lanes,
// constants as broadcasts of a row's first qword, scratch rows of 64 bytes, compares into k
// registers and blends under them, and the 2/pi table gather over 8 lanes.
//
// A step list keeps a compare's result in a vector register and blends on it; here the compare
// writes a mask register instead and the vector register keeps its old contents, which no step
// reads (the lists never read a compare's result as a value). The masks of a list are given k2 and
// k3 by their live ranges (k1 when a third is live; exp uses k1 alone), so a routine overwrites k1
// to k3 at most.
#include <cstdio>
#include <vector>

#include "codegen/codegen_context.h"
#include "processor/asm_x86/asm_avx512_routines.h"

namespace vexang::processor::rp {

namespace {

bool makes_mask(Op o) { return o == Op::Cmp || o == Op::PCmpEq || o == Op::PCmpGt; }
bool is_logic(Op o) { return o == Op::And || o == Op::Or || o == Op::Xor || o == Op::PAnd; }

// Whether the step writes vector register s.d (stores and the gather write memory only).
bool writes_register(const Step& s) { return s.op != Op::Store && s.op != Op::Gather; }

}  // namespace

MaskPlan plan_masks(const Program& p, const u8* pool, u32 pool_size) {
    const size_t n = p.steps.size();
    MaskPlan plan;
    plan.k.assign(n, 0);
    // Which steps define a mask (a compare, or a logic step over two masks), and each such
    // definition's last reader. holder[r] is the step whose mask register r holds, -1 for a value.
    std::vector<int> holder(6, -1);
    std::vector<long> last_use(n, -1);
    std::vector<u8> defines(n, 0);
    const auto value = [&](u32 r) { return holder[r] < 0; };
    for (size_t i = 0; i < n; ++i) {
        const Step& s = p.steps[i];
        const bool reg_s = s.s.kind == 0;
        bool ok = true;
        if (s.op == Op::Blend) {
            ok = !value(s.m) && value(s.a) && (!reg_s || value(s.s.n));  // no blend on a value's sign bit
            if (ok) last_use[holder[s.m]] = static_cast<long>(i);
        } else if (is_logic(s.op) && reg_s && !value(s.a) && !value(s.s.n)) {
            last_use[holder[s.a]] = static_cast<long>(i);
            last_use[holder[s.s.n]] = static_cast<long>(i);
            defines[i] = 1;
        } else if (s.op != Op::Zero && s.op != Op::Gather) {
            // Every other step reads its registers as values.
            const bool reads_a = s.op != Op::Load && s.op != Op::Sqrt && s.op != Op::Trunc;
            ok = (!reads_a || value(s.a)) && (!reg_s || value(s.s.n)) && (s.op != Op::Fma231 || value(s.d)) && (s.op != Op::Fma213 || value(s.d));
        }
        if (!ok) {
            plan.ok = false;
            return plan;
        }
        if (makes_mask(s.op)) defines[i] = 1;
        if (writes_register(s)) holder[s.d] = defines[i] ? static_cast<int>(i) : -1;
    }
    // A divide step under VEXANG_DIVLESS runs the divide list, which takes k registers of its own.
    for (size_t i = 0; i < n; ++i)
        if (defines[i])
            for (long j = static_cast<long>(i) + 1; j < last_use[i]; ++j)
                if (p.steps[j].op == Op::Div) plan.live_across_divide = true;
    // Linear scan: a definition takes the first register of the pool that no live mask holds; a
    // mask read for the last time by this very step is free for its result.
    std::vector<long> busy_until(8, -1);
    for (size_t i = 0; i < n; ++i) {
        if (!defines[i]) continue;
        u8 chosen = 0;
        for (u32 j = 0; j < pool_size && !chosen; ++j)
            if (busy_until[pool[j]] <= static_cast<long>(i)) chosen = pool[j];
        if (!chosen) {
            plan.ok = false;
            return plan;
        }
        plan.k[i] = chosen;
        busy_until[chosen] = last_use[i];
        if (chosen > plan.highest) plan.highest = chosen;
    }
    // The k register each blend and logic step reads: the one its mask's definition got.
    std::fill(holder.begin(), holder.end(), -1);
    plan.src_a.assign(n, 0);
    plan.src_s.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
        const Step& s = p.steps[i];
        if (s.op == Op::Blend) plan.src_a[i] = plan.k[holder[s.m]];
        if (defines[i] && is_logic(s.op)) {
            plan.src_a[i] = plan.k[holder[s.a]];
            plan.src_s[i] = plan.k[holder[s.s.n]];
        }
        if (writes_register(s)) holder[s.d] = defines[i] ? static_cast<int>(i) : -1;
    }
    return plan;
}

u32 render_avx512(const Program& p, const MathRoutineEmitContext& c) {
    static const u8 kPool[3] = {2, 3, 1};
    static const u8 kExpPool[1] = {1};
    const bool exp = &p == &exp_program();
    const MaskPlan plan = exp ? plan_masks(p, kExpPool, 1) : plan_masks(p, kPool, 3);
    ByteBuffer& out = *c.code;
    if (!plan.ok) {
        // Not a list this renderer can print (every routine's list is; the tests hold it so).
        out.append("    .error \"routine step list has no AVX-512 mask form\"\n");
        return p.result;
    }
    const auto row = [&](const Operand& s) -> unsigned long long {
        return s.kind == 1 ? (c.group_base + 4ull * s.n) * 8 : (c.scratch_base + s.n) * 64ull;
    };
    // "zmm%u", "[rax+%llu]{1to8}" or "[rcx+%llu]".
    const auto src = [&](const Operand& s, char* buf, size_t n) {
        if (s.kind == 0)
            std::snprintf(buf, n, "zmm%u", s.n);
        else if (s.kind == 1)
            std::snprintf(buf, n, "[rax+%llu]{1to8}", row(s));
        else
            std::snprintf(buf, n, "[rcx+%llu]", row(s));
        return buf;
    };
    char b[48];
    for (size_t i = 0; i < p.steps.size(); ++i) {
        const Step& s = p.steps[i];
        const char* m = nullptr;
        switch (s.op) {
            case Op::Load:
                if (s.s.kind == 1)
                    out.appendf("    vbroadcastsd zmm%d, qword ptr [rax+%llu]\n", s.d, row(s.s));
                else if (s.s.kind == 2)
                    out.appendf("    vmovupd zmm%d, [rcx+%llu]\n", s.d, row(s.s));
                else
                    out.appendf("    vmovapd zmm%d, zmm%u\n", s.d, s.s.n);
                break;
            case Op::Store: out.appendf("    vmovupd [rcx+%llu], zmm%d\n", row(s.s), s.a); break;
            case Op::Mov: out.appendf("    vmovapd zmm%d, zmm%d\n", s.d, s.a); break;
            case Op::Zero: out.appendf("    vpxorq zmm%d, zmm%d, zmm%d\n", s.d, s.d, s.d); break;
            case Op::Shl:
            case Op::Shr:
                out.appendf("    %s zmm%d, zmm%d, %d\n", s.op == Op::Shl ? "vpsllq" : "vpsrlq", s.d, s.a, s.imm);
                break;
            case Op::Cmp:
                out.appendf("    vcmppd k%d, zmm%d, %s, %d\n", plan.k[i], s.a, src(s.s, b, sizeof b), s.imm);
                break;
            case Op::PCmpEq: out.appendf("    vpcmpeqq k%d, zmm%d, %s\n", plan.k[i], s.a, src(s.s, b, sizeof b)); break;
            case Op::PCmpGt: out.appendf("    vpcmpq k%d, zmm%d, %s, 6\n", plan.k[i], s.a, src(s.s, b, sizeof b)); break;
            case Op::Blend:
                out.appendf("    vblendmpd zmm%d {k%d}, zmm%d, %s\n", s.d, plan.src_a[i], s.a, src(s.s, b, sizeof b));
                break;
            case Op::Div:
                if (divless_enabled() && s.s.kind == 0) {
                    render_spilled_divide_avx512(out, s.d, s.a, s.s.n);
                    break;
                }
                out.appendf("    vdivpd zmm%d, zmm%d, %s\n", s.d, s.a, src(s.s, b, sizeof b));
                break;
            case Op::Sqrt: out.appendf("    vsqrtpd zmm%d, %s\n", s.d, src(s.s, b, sizeof b)); break;
            case Op::Trunc: out.appendf("    vrndscalepd zmm%d, %s, 3\n", s.d, src(s.s, b, sizeof b)); break;
            case Op::Gather:
                for (u32 l = 0; l < 8; ++l) {
                    out.appendf("    mov rdx, [rcx+%llu]\n", row(s.s) + 8 * l);
                    for (u32 k = 0; k < 4; ++k) {
                        out.appendf("    mov r8, [rax+rdx*8+%llu]\n", (c.group_base + kRempiTableOffset + k) * 8ull);
                        out.appendf("    mov [rcx+%llu], r8\n", (c.scratch_base + s.imm + k) * 64ull + 8 * l);
                    }
                }
                break;
            case Op::And:
            case Op::PAnd:
            case Op::Or:
            case Op::Xor:
                if (plan.k[i]) {
                    m = s.op == Op::Or ? "korw" : s.op == Op::Xor ? "kxorw" : "kandw";
                    out.appendf("    %s k%d, k%d, k%d\n", m, plan.k[i], plan.src_a[i], plan.src_s[i]);
                    break;
                }
                m = s.op == Op::Or ? "vporq" : s.op == Op::Xor ? "vpxorq" : "vpandq";
                out.appendf("    %s zmm%d, zmm%d, %s\n", m, s.d, s.a, src(s.s, b, sizeof b));
                break;
            default:
                m = s.op == Op::Add     ? "vaddpd"
                    : s.op == Op::Sub   ? "vsubpd"
                    : s.op == Op::Mul   ? "vmulpd"
                    : s.op == Op::PAdd  ? "vpaddq"
                    : s.op == Op::PSub  ? "vpsubq"
                    : s.op == Op::Fma213 ? "vfmadd213pd"
                                        : "vfmadd231pd";
                out.appendf("    %s zmm%d, zmm%d, %s\n", m, s.d, s.a, src(s.s, b, sizeof b));
                break;
        }
    }
    return p.result;
}

void render_spilled_divide_avx512(ByteBuffer& out, u32 d, u32 a, u32 b) {
    render_spilled_divide_as(out, d, a, b, "zmm", 64, render_avx512);
}

}  // namespace vexang::processor::rp
