// The math routines of the AVX-512 assembly text on their own: every body assembles with GNU as
// without a warning and stays inside its registers (zmm0-zmm5, k1-k3, rax, rcx; rdx and r8 in sin,
// cos and tan); built with a small wrapper per routine into a library, each routine called on 8
// lanes gives the lane math's bits (NaN-ness where the NaN comes out of the arithmetic, the fixed
// pattern where a final blend sets it) and keeps zmm6-zmm31, k4-k7 and the general registers it
// must keep. The same again under VEXANG_DIVLESS (a child): no divide instruction, the same bits.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cfloat>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "codegen/codegen_context.h"
#include "compile/host_gate.h"
#include "processor/asm_x86/asm_avx512_routines.h"
#include "processor/asm_avx512_routine_library.h"
#include "processor/routines_math_sweep.h"
#include "host_isa.h"

namespace vexang::test {
namespace {

namespace rp = processor::rp;
using processor::kAsmRoutineCount;
using namespace avx512_routines;

// Divide steps of each routine, in the routine order.
constexpr u32 kDivides[kAsmRoutineCount] = {0, 1, 1, 0, 1, 1, 2, 1, 1, 0, 0, 1, 1, 1, 1, 3, 3, 2, 1, 0};

// Every routine's text assembled by GNU as with warnings fatal; the text's register use.
void check_texts(bool divless) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string all = "    .intel_syntax noprefix\n";
    for (u32 r = 0; r < kAsmRoutineCount; ++r) {
        const std::string t = routine_text(r);
        all += t;
        const size_t body = t.find("mov     rcx, [rdi+96]\n");
        const std::string b = t.substr(body);
        SCOPED_TRACE(kNames[r]);
        size_t divides = 0;
        for (size_t at = b.find("vdivpd"); at != std::string::npos; at = b.find("vdivpd", at + 1)) ++divides;
        EXPECT_EQ(divides, divless ? 0u : kDivides[r]);
        for (int z = 6; z < 32; ++z) EXPECT_EQ(b.find("zmm" + std::to_string(z) + ","), std::string::npos) << z;
        for (int z = 6; z < 32; ++z) EXPECT_EQ(b.find("zmm" + std::to_string(z) + "\n"), std::string::npos) << z;
        for (const char* k : {"k0", "k4", "k5", "k6", "k7", "{k0}"}) EXPECT_EQ(b.find(std::string(k) + ","), std::string::npos) << k;
        for (const char* g : {"rbx", "rbp", "rsi", "rsp", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "push", "pop",
                              "call", "jmp", ".error", "ymm", "xmm"})
            EXPECT_EQ(b.find(g), std::string::npos) << g;
        EXPECT_EQ(b.find("rdx") != std::string::npos, trig(r));
        EXPECT_EQ(b.find("r8") != std::string::npos, trig(r));
        // exp: k1 alone, its result in zmm1; every other routine k2 and k3 (k1 only as a third).
        EXPECT_EQ(b.find("{k1}") != std::string::npos, r == processor::kAsmExp);
        if (r == processor::kAsmExp) {
            EXPECT_EQ(b.find("k2"), std::string::npos);
            EXPECT_NE(b.find("    vmovapd zmm0, zmm1\n    ret\n"), std::string::npos);
        }
        if (trig(r)) {
            // The 8-lane table gather: lane 7 of the index row and of the fourth entry row.
            EXPECT_NE(b.find("    mov rdx, [rcx+1208]\n    mov r8, [rax+rdx*8+12264]\n    mov [rcx+1272], r8\n"),
                      std::string::npos);
            EXPECT_NE(b.find("    mov r8, [rax+rdx*8+12288]\n    mov [rcx+1464], r8\n"), std::string::npos);
        }
    }
    all += "\n.section .note.GNU-stack,\"\",@progbits\n";
    std::ofstream(dir.path + "/r.s", std::ios::binary) << all;
    const ToolRun as = run("as --64 --fatal-warnings -o '" + dir.path + "/r.o' '" + dir.path + "/r.s'", dir.path);
    EXPECT_EQ(as.status, 0) << as.messages;
    EXPECT_EQ(as.messages, "");
}

double oracle(u32 r, double x, double y) {
    switch (r) {
        case processor::kAsmExp: return vexa_exp_impl(x);
        case processor::kAsmLog: return vexa_log_impl(x);
        case processor::kAsmPow: return vexa_pow_impl(x, y);
        case processor::kAsmDiv: return x / y;
        case processor::kAsmSinh: return vexa_sinh_impl(x);
        case processor::kAsmCosh: return vexa_cosh_impl(x);
        case processor::kAsmTanh: return vexa_tanh_impl(x);
        case processor::kAsmErf: return vexa_erf_impl(x);
        case processor::kAsmErfc: return vexa_erfc_impl(x);
        case processor::kAsmSin: return vexa_sin_impl(x);
        case processor::kAsmCos: return vexa_cos_impl(x);
        case processor::kAsmTan: return vexa_tan_impl(x);
        case processor::kAsmAtan: return vexa_atan_impl(x);
        case processor::kAsmAsin: return vexa_asin_impl(x);
        case processor::kAsmAcos: return vexa_acos_impl(x);
        case processor::kAsmAsinh: return vexa_asinh_impl(x);
        case processor::kAsmAcosh: return vexa_acosh_impl(x);
        case processor::kAsmAtanh: return vexa_atanh_impl(x);
        case processor::kAsmAtan2: return vexa_atan2_impl(x, y);
        default: return vexa_cbrt_impl(x);
    }
}

// NaN results with a pattern a final blend fixes (compared bit for bit); the others come out of the
// arithmetic (NaN-ness only).
bool fixed_nan(u32 r) {
    return !(r == processor::kAsmExp || r == processor::kAsmAtan || r == processor::kAsmAsin ||
             r == processor::kAsmAcos || trig(r));
}

// The arguments: the named edges of every routine with their neighbours, the specials (zeros,
// infinities, NaNs, subnormals, DBL_MAX) and a log-uniform sweep; the second argument of pow,
// div and atan2 crosses the specials with the first, then runs over a shuffled sweep.
void arguments(u32 r, std::vector<double>& x, std::vector<double>& y) {
    const std::vector<double> edges = {15.0, 1e14, 1e300, 709.782712893384, 709.79, 710.0, 710.476, 18.714973875, 18.7,
                                       2.5, 2.2, 4.2, 6.0, 27.2, 27.3, 1e-8, 1e-9, 0.5, 0.7, 2.0, 8.0, 745.1, 1000.0,
                                       1.3407807929942596e154, 1.35e154, 5.56268464626801e-309, 0x1p52 + 1, 0x1p53,
                                       DBL_MAX, 0x1p-1022, 5e-324, 1e-300, 1e-310};
    x = sweep_inputs(500 + r, 24000, -40, 40, edges);
    if (!two_arguments(r)) {
        y.assign(x.size(), 1.0);
        return;
    }
    const std::vector<double> specials = {0.0, -0.0, 1.0, -1.0, kInf, -kInf, kNaN, 2.0, -2.0, 0.5, 3.0, -3.0, 1.0 / 3,
                                          0x1p52 + 1, 1e300, 1e-300, 5e-324, DBL_MAX, 1e-308, 5.56268464626801e-309};
    std::vector<double> sx, sy;
    for (double a : specials)
        for (double b : specials) sx.push_back(a), sy.push_back(b);
    std::vector<double> ys = sweep_inputs(600 + r, x.size(), -40, 40, edges);
    std::mt19937_64 rng(700 + r);
    std::shuffle(ys.begin(), ys.end(), rng);
    if (r == processor::kAsmPow)
        for (size_t i = 0; i < ys.size(); i += 3) ys[i] = std::nearbyint(std::fmod(ys[i], 64.0));  // integral exponents
    sx.insert(sx.end(), x.begin(), x.end());
    sy.insert(sy.end(), ys.begin(), ys.end());
    x = sx;
    y = sy;
}

// Lanes that differ from the lane math, after running every routine on every argument 8 lanes a
// call; calls that changed a register the routine must keep.
void check_routines_against_the_lane_math() {
    RoutineLibrary lib;
    ASSERT_TRUE(lib.ready()) << lib.messages();
    EXPECT_EQ(lib.messages(), "");
    for (u32 r = 0; r < kAsmRoutineCount; ++r) {
        SCOPED_TRACE(kNames[r]);
        std::vector<double> x, y;
        arguments(r, x, y);
        while (x.size() % 8) x.push_back(x[0]), y.push_back(y[0]);
        size_t mismatches = 0, clobbers = 0;
        for (size_t i = 0; i < x.size(); i += 8) {
            alignas(64) double out[8];
            if (!lib.call(r, &x[i], &y[i], out)) ++clobbers;
            for (int l = 0; l < 8; ++l) {
                const double want = oracle(r, x[i + l], y[i + l]);
                const u64 w = bits(want), g = bits(out[l]);
                bool same = w == g;
                if (std::isnan(want)) {
                    same = fixed_nan(r) ? (r == processor::kAsmDiv ? g == 0x7FF8000000000000u : w == g) : std::isnan(out[l]);
                }
                if (!same && ++mismatches <= 5)
                    ADD_FAILURE() << kNames[r] << "(" << x[i + l] << ", " << y[i + l] << ") lane " << l << ": " << out[l]
                                  << " (0x" << std::hex << g << ") vs " << want << " (0x" << w << std::dec << ")";
            }
        }
        EXPECT_EQ(mismatches, 0u);
        EXPECT_EQ(clobbers, 0u) << "a register the routine must keep changed";
    }
}

// The mnemonic of a line ("" for a label or directive).
std::string mnemonic(const std::string& line) {
    if (line.rfind("    ", 0) != 0 || line[4] == '.') return "";
    return line.substr(4, line.find(' ', 4) - 4);
}

// Each AVX-512 line against the AVX2 line of the same step: the AVX-512 form of its mnemonic.
bool same_step(const std::string& m512, const std::string& m2) {
    static const std::pair<const char*, const char*> forms[] = {
        {"vbroadcastsd", "vmovupd"}, {"vpxorq", "vxorpd"},   {"vporq", "vorpd"},       {"vpandq", "vpand"},
        {"vpandq", "vandpd"},        {"vpcmpq", "vpcmpgtq"}, {"vblendmpd", "vblendvpd"}, {"korw", "vorpd"},
        {"kandw", "vandpd"},         {"kandw", "vpand"},     {"kxorw", "vxorpd"},      {"vrndscalepd", "vroundpd"}};
    if (m512 == m2) return true;
    for (const auto& [a, b] : forms)
        if (m512 == a && m2 == b) return true;
    return false;
}

// Every AVX-512 body is the AVX2 body of the same step list line for line, except the table
// gather of sin, cos and tan, which reads 4 more lanes (36 more lines).
TEST(AsmAvx512Routines, EachLineRendersTheAvx2Step) {
    for (u32 r = 0; r < kAsmRoutineCount; ++r) {
        SCOPED_TRACE(kNames[r]);
        ByteBuffer b2, b5;
        const u64 base = kBases[processor::asm_routine_group(r)];
        processor::asm_avx2_routine_body(r)(MathRoutineEmitContext{&b2, base, 8});
        processor::asm_avx512_routine_body(r)(MathRoutineEmitContext{&b5, base, 8});
        std::istringstream in2(std::string(b2.data, b2.length)), in5(std::string(b5.data, b5.length));
        std::vector<std::string> l2, l5;
        for (std::string l; std::getline(in2, l);) l2.push_back(mnemonic(l));
        for (std::string l; std::getline(in5, l);) l5.push_back(mnemonic(l));
        ASSERT_EQ(l5.size(), l2.size() + (trig(r) ? 36u : 0u));
        size_t j = 0;
        for (size_t i = 0; i < l2.size(); ++i, ++j) {
            if (l2[i] == "mov") {
                // The gather block: 36 lines on AVX2, 72 on AVX-512; skip both whole.
                size_t n2 = 0, n5 = 0;
                while (i + n2 < l2.size() && l2[i + n2] == "mov") ++n2;
                while (j + n5 < l5.size() && l5[j + n5] == "mov") ++n5;
                EXPECT_EQ(n2, 36u);
                EXPECT_EQ(n5, 72u);
                i += n2 - 1;
                j += n5 - 1;
                continue;
            }
            EXPECT_TRUE(same_step(l5[j], l2[i])) << "line " << j << ": " << l5[j] << " for " << l2[i];
        }
    }
}

// The mask lines of one line of text: "c<predicate>" for a floating compare, "gt" for an integer
// compare, "b" for a select, the mask operation's mnemonic; "" for any other line.
std::string mask_word(const std::string& line) {
    const std::string m = mnemonic(line);
    if (m == "vcmppd") return std::string("c").append(line, line.rfind(' ') + 1, std::string::npos);
    if (m == "vpcmpq") return "gt";
    if (m == "vblendmpd") return "b";
    if (m == "korw" || m == "kandw" || m == "kxorw") return m;
    return "";
}

// The sub-sequences whose text holds masks print the compares and selects of their outline (the
// double-double steps, the integer view, the fused rows, the logk2 core and the sine tail none),
// wherever a routine calls them.
TEST(AsmAvx512Routines, MaskLinesOfTheSubsequences) {
    using B = rp::Block;
    const std::pair<B, const char*> expected[] = {
        {B::Rint2, "c30 b"},
        {B::Rint2Reg, "c30 b"},
        {B::ErfCoefSelect, "c30 b"},
        {B::ErfDdcoefSelect, "c30 b b"},
        {B::ErfcCoefSelect, "c17 b c17 b c17 b"},
        {B::Rempisub, "c30 b c30 b"},
        {B::DdBlend, "b b"},
        {B::PowYclass, "c30 b c30 b c12 c0 kandw"},
        {B::HypTail, "c30 c3 korw b c3 b"},
        {B::Expk2Core, "c17 b b"},
        {B::ErfExpk, "c17 b"},
        {B::ErfcExpk2, "c17 b b"},
        {B::AsinAcosHead, "c17 b c17 b b c0 b b"},
        {B::Atan2kUnitCore, "c30 b b b"},
        {B::Atan2kCore, "c17 b b c17 b b b b b c17 b b"},
        {B::Rempi, "gt b gt b c30 b c30 b c30 b c30 b c17 b b"},
        {B::DdAdd2Dd, ""}, {B::DdMulDd, ""}, {B::DdSqu, ""}, {B::DdDiv, ""}, {B::DdSqrt, ""}, {B::IntView, ""},
        {B::FmaRows, ""}, {B::Logk2Core, ""}, {B::SincosTail, ""},
    };
    const rp::Program& (*const programs[kAsmRoutineCount])() = {
        rp::exp_program,  rp::log_program,  rp::pow_program,   rp::div_program,   rp::sinh_program,
        rp::cosh_program, rp::tanh_program, rp::erf_program,   rp::erfc_program,  rp::sin_program,
        rp::cos_program,  rp::tan_program,  rp::atan_program,  rp::asin_program,  rp::acos_program,
        rp::asinh_program, rp::acosh_program, rp::atanh_program, rp::atan2_program, rp::cbrt_program};
    std::vector<int> found(std::size(expected), 0);
    for (u32 r = 0; r < kAsmRoutineCount; ++r) {
        const rp::Program& p = programs[r]();
        ByteBuffer b;
        rp::render_avx512(p, MathRoutineEmitContext{&b, kBases[processor::asm_routine_group(r)], 8});
        std::istringstream in(std::string(b.data, b.length));
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        // The first line of each step: one line a step, 72 for the table gather.
        std::vector<size_t> first(p.steps.size() + 1, 0);
        for (size_t i = 0; i < p.steps.size(); ++i) first[i + 1] = first[i] + (p.steps[i].op == rp::Op::Gather ? 72 : 1);
        ASSERT_EQ(first.back(), lines.size()) << kNames[r];
        for (const rp::BlockMark& m : p.blocks)
            for (size_t e = 0; e < std::size(expected); ++e) {
                if (m.block != expected[e].first) continue;
                std::string words;
                for (size_t i = first[m.begin]; i < first[m.end]; ++i) {
                    const std::string w = mask_word(lines[i]);
                    if (w.empty()) continue;
                    if (!words.empty()) words += ' ';
                    words += w;
                }
                EXPECT_EQ(words, expected[e].second) << kNames[r] << " block " << e;
                ++found[e];
            }
    }
    for (size_t e = 0; e < std::size(expected); ++e) EXPECT_GT(found[e], 0) << "block " << e << " not met";
}

TEST(AsmAvx512Routines, LabelsAndBodies) {
    for (u32 r = 0; r < kAsmRoutineCount; ++r) {
        EXPECT_EQ(std::string(processor::asm_avx512_routine_label(r)), std::string("vexa_") + kNames[r] + "v_avx512");
        EXPECT_NE(processor::asm_avx512_routine_body(r), nullptr);
    }
    EXPECT_STREQ(processor::asm_avx512_routine_label(kAsmRoutineCount), "");
    EXPECT_EQ(processor::asm_avx512_routine_body(kAsmRoutineCount), nullptr);
}

// The mask plan refuses lists it cannot print: a blend on a value's sign bit, a mask read as a
// value, more live masks than registers.
TEST(AsmAvx512Routines, MaskPlanRefusals) {
    static const u8 kPool[2] = {2, 3};
    rp::Program sign_blend;
    sign_blend.load(1, rp::K(0));
    sign_blend.blend(0, 1, 2, 0);
    EXPECT_FALSE(rp::plan_masks(sign_blend, kPool, 2).ok);
    rp::Program mask_as_value;
    mask_as_value.cmp(2, 0, rp::K(0), 17);
    mask_as_value.op(rp::Op::Add, 0, 0, rp::R(2));
    EXPECT_FALSE(rp::plan_masks(mask_as_value, kPool, 2).ok);
    rp::Program three_live;
    for (u8 m = 2; m <= 4; ++m) three_live.cmp(m, 0, rp::K(m), 17);
    for (u8 m = 2; m <= 4; ++m) three_live.blend(1, m, 0, 1);
    EXPECT_FALSE(rp::plan_masks(three_live, kPool, 2).ok);
    static const u8 kThree[3] = {2, 3, 1};
    const rp::MaskPlan p = rp::plan_masks(three_live, kThree, 3);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.k[0], 2);
    EXPECT_EQ(p.k[1], 3);
    EXPECT_EQ(p.k[2], 1);
    EXPECT_EQ(p.src_a[3], 2);
    EXPECT_EQ(p.src_a[5], 1);
}

TEST(AsmAvx512Routines, TextsAssembleAndKeepToTheirRegisters) {
    set_codegen_tls_context(5953, 232, 253);
    ASSERT_FALSE(divless_enabled());
    check_texts(false);
    // The exact lines of a few steps: a broadcast load, a compare and blend in k1 (exp), a
    // constant operand broadcast and a 64-byte scratch row.
    const std::string e = routine_text(processor::kAsmExp);
    EXPECT_NE(e.find("    vbroadcastsd zmm1, qword ptr [rax+40]\n    vmovupd [rcx+512], zmm0\n"
                     "    vfmadd213pd zmm0, zmm1, [rax+8]{1to8}\n"),
              std::string::npos)
        << e;
    EXPECT_NE(e.find("    vcmppd k1, zmm0, [rax+584]{1to8}, 30\n"), std::string::npos);
    EXPECT_NE(e.find("    vblendmpd zmm1 {k1}, zmm1, zmm3\n    vmovapd zmm0, zmm1\n    ret\n"), std::string::npos);
}

TEST(AsmAvx512Routines, RoutinesEqualTheLaneMath) {
    VEXA_REQUIRE_HOST(vexa_test::HostIsa::Avx512);
    set_codegen_tls_context(5953, 232, 253);
    check_routines_against_the_lane_math();
}

// VEXANG_DIVLESS is read once per process: the texts and the runs again in a child.
TEST(AsmAvx512Routines, UnderTheSoftDivide) {
    // The routines without a divide print the same text either way.
    const u32 no_divide[] = {processor::kAsmExp, processor::kAsmDiv, processor::kAsmSin, processor::kAsmCos,
                             processor::kAsmCbrt};
    if (!running_as_child()) {
        const ChildRun r = run_child("AsmAvx512Routines.UnderTheSoftDivide", {{"VEXANG_DIVLESS", "1"}});
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        EXPECT_EQ(child_value(r.out, "checked"), "yes") << r.out << r.err;
        for (u32 k : no_divide)
            EXPECT_EQ(child_value(r.out, std::string("text_") + kNames[k]),
                      std::to_string(std::hash<std::string>()(routine_text(k))))
                << kNames[k];
        EXPECT_NE(child_value(r.out, "text_log"), std::to_string(std::hash<std::string>()(routine_text(processor::kAsmLog))));
        if (r.out.find("skipped=") != std::string::npos) GTEST_SKIP() << child_value(r.out, "skipped");
        return;
    }
    ASSERT_TRUE(divless_enabled());
    set_codegen_tls_context(5953, 232, 253);
    for (u32 k : no_divide) std::printf("text_%s=%zu\n", kNames[k], std::hash<std::string>()(routine_text(k)));
    std::printf("text_log=%zu\n", std::hash<std::string>()(routine_text(processor::kAsmLog)));
    check_texts(true);
    // The spilled divide keeps zmm0-zmm5 but the destination in its 64-byte spill rows.
    const std::string t = routine_text(processor::kAsmLog);
    EXPECT_NE(t.find("    vmovupd [rcx+16192], zmm0\n"), std::string::npos);
    EXPECT_NE(t.find("    vmovupd zmm5, [rcx+16512]\n"), std::string::npos);
    if (!vexa_test::host_has(vexa_test::HostIsa::Avx512)) {
        std::printf("skipped=%s\nchecked=yes\n", vexa_test::host_skip_text(vexa_test::HostIsa::Avx512, "routines").c_str());
        return;
    }
    check_routines_against_the_lane_math();
    if (::testing::Test::HasFailure()) return;
    std::printf("checked=yes\n");
}

}  // namespace
}  // namespace vexang::test
