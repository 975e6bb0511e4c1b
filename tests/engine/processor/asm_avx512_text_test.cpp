// The AVX-512 assembly text generator's text: the frame and its 64-byte mask blocks, the exact forms
// of the operations whose text differs from the AVX2 twin beyond the register names (k masks, the
// scalar adjoint store, bool loads and stores, the conversions, not-equal true on NaN), the routine
// call sequences and refusals; every operation of both kinds, forward and reverse, assembles with
// GNU as without a warning.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "codegen/codegen_context.h"
#include "compile/artifact_install.h"
#include "gnu_tools.h"
#include "processor/asm_x86/asm_avx512_processor.h"
#include "processor/asm_x86/asm_avx512_routines.h"

namespace vexang::test {
namespace {

using processor::AsmAvx512F64Processor;

// A kernel with no text yet has null data, which would be undefined behaviour for std::string, so
// it maps to an empty string. Otherwise the copy runs to the first zero byte and does not use the
// stored length, so it relies on the buffer being zero-terminated.
std::string text_of(const AsmAvx512F64Processor& p) { return std::string(p.body().data ? p.body().data : ""); }

// getline drops the newline and adds no empty element after a final one, so back() is the last
// printed line. Blank lines inside the text stay as empty elements and count towards the fixed
// indexes the frame test uses.
std::vector<std::string> lines_of(const std::string& t) {
    std::vector<std::string> out;
    std::istringstream in(t);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

size_t count_of(const std::string& t, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after the last match, not after its end, so overlapping
    // matches count too: "aa" is found twice in "aaa". Callers pass whole lines with their
    // newline, which keeps a longer line with the same beginning from matching.
    for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++n;
    return n;
}

// The text an emitter call appends.
template <class F>
std::string emitted(u8 kind, F f, bool reverse = false) {
    // Each call builds a new processor, so nothing carries over between cases: every expected text
    // starts with its own pointer load or its own "sub rsp, 8", whatever ran before it.
    AsmAvx512F64Processor p(kind);
    p.reverse_kernel = reverse ? 1 : 0;
    p.begin_kernel("k", 32, 8, 0);
    // Measured after begin_kernel, so the substring leaves the header out. end_kernel is not
    // called, so the epilogue, the mask tables and the routine bodies are absent as well, and the
    // result is the operation's own lines alone.
    const size_t before = p.body().length;
    f(p);
    return text_of(p).substr(before);
}

// One class serves both kinds, and the kind sets the lane width: 8 doubles or 16 floats in a zmm
// register. That is why slot 3 of a bool plane lies at byte 24 (3 * 8) in f64 kernels and at byte
// 48 (3 * 16) in f32 ones.
constexpr u8 kF64 = ProcAsmAvx512F64, kF32 = ProcAsmAvx512F32;

TEST(AsmAvx512Frame, HeaderEpilogueMasksAndNote) {
    for (const u8 kind : {kF64, kF32}) {
        AsmAvx512F64Processor p(kind);
        p.begin_kernel("vexang_seg_3", 32, 8, 0);
        // Registers 17 and 31 exist only in the EVEX encoding, so the line also shows that
        // register numbers above 15 are printed as given.
        p.add(17, 2, 31);
        p.end_kernel();
        const std::string t = text_of(p);
        const std::vector<std::string> l = lines_of(t);
        // Guards the fixed indexes below, the highest of which is 7. An ASSERT is needed because
        // reading past the end of the vector would be undefined, while an EXPECT would carry on.
        ASSERT_GE(l.size(), 8u);
        EXPECT_EQ(l[0], "    .intel_syntax noprefix");
        EXPECT_EQ(l[3], "    .globl vexang_seg_3");
        EXPECT_EQ(l[5], "vexang_seg_3:");
        EXPECT_EQ(l[7], kind == kF64 ? "    vaddpd zmm17, zmm2, zmm31" : "    vaddps zmm17, zmm2, zmm31");
        EXPECT_EQ(l.back(), ".section .note.GNU-stack,\"\",@progbits");
        // The stack adjustment is printed at the first routine call, so a kernel with only an add
        // must not contain it. RefusalsAndBodies checks the other side, one "sub" and one "add"
        // for a kernel that calls a routine.
        EXPECT_EQ(t.find("sub rsp"), std::string::npos) << "no routine, no stack adjustment";
        EXPECT_EQ(t.find("SLEEF"), std::string::npos) << "no routine, no notice";
        EXPECT_NE(t.find("    vzeroupper\n    ret\n    .size vexang_seg_3, .-vexang_seg_3\n"), std::string::npos);
        EXPECT_NE(t.find("    .section .rodata\n    .p2align 6\n.Lvexa_signmask512:\n"), std::string::npos);
        // The two rows of four quads make one 64-byte block, matching the .p2align 6 above the
        // tables. The string also fixes the order, with the absmask label directly after the ones.
        EXPECT_NE(t.find(".Lvexa_qones512:\n    .quad 1, 1, 1, 1\n    .quad 1, 1, 1, 1\n.Lvexa_absmask512:\n"),
                  std::string::npos);
        // Only the f32 store_bool reads this table, since it needs a one in each 32-bit lane
        // before narrowing to bytes; f64 kernels use the quad ones.
        EXPECT_EQ(t.find(".Lvexa_dones512:") != std::string::npos, kind == kF32);
        EXPECT_EQ(t.find(".Lvexa_signmask:"), std::string::npos) << "no 32-byte masks";
        EXPECT_FALSE(p.unsupported);
        KernelArtifact a;
        // The artifact takes over the text and the processor is left with length 0, so the
        // comparison uses t, which was copied beforehand. From here the artifact must be released
        // with artifact_destroy.
        p.take_artifact(&a);
        EXPECT_EQ(a.kind, kind);
        EXPECT_STREQ(a.entry_name, "vexang_seg_3");
        EXPECT_EQ(std::string(a.source_text, a.source_length), t);
        EXPECT_EQ(p.body().length, 0u) << "the artifact owns the text";
        artifact_destroy(&a);
    }
    // The kernel name goes unquoted into directives and the label, so a semicolon or a newline in
    // it would start a statement of its own, and an empty name would leave a bare colon. Such
    // names set unsupported.
    for (const char* bad : {"k; .globl x", "", "k\nret"}) {
        AsmAvx512F64Processor q(kF64);
        q.begin_kernel(bad, 32, 8, 0);
        q.end_kernel();
        EXPECT_TRUE(q.unsupported) << bad;
    }
}

TEST(AsmAvx512Forms, TextsThatDifferFromTheAvx2Twin) {
    struct Case {
        const char* what;
        u8 kind;
        bool reverse;
        // A plain function pointer, so the lambdas in the table cannot capture anything; each case
        // has to spell out its registers and constants itself.
        void (*emit)(AsmAvx512F64Processor&);
        std::string want;
    } cases[] = {
        {"cmp_ne is true on NaN", kF64, false, [](AsmAvx512F64Processor& p) { p.cmp_ne(1, 2, 3); },
         "    vcmppd k1, zmm2, zmm3, 4\n"},
        {"cmp_ilt", kF64, false, [](AsmAvx512F64Processor& p) { p.cmp_ilt(4, 20, 21); },
         "    vpcmpq k4, zmm20, zmm21, 1\n"},
        {"cmp_igt f32", kF32, false, [](AsmAvx512F64Processor& p) { p.cmp_igt(4, 20, 21); },
         "    vpcmpd k4, zmm20, zmm21, 6\n"},
        {"is_finite", kF64, false, [](AsmAvx512F64Processor& p) { p.is_finite(3, 7); },
         "    vpandq zmm0, zmm7, zmmword ptr [rip + .Lvexa_absmask512]\n"
         "    vcmppd k0, zmm0, zmmword ptr [rip + .Lvexa_inf512], 17\n    vcmppd k3, zmm7, zmm7, 7\n"
         "    kandw  k3, k3, k0\n"},
        {"mask_imm true sets all sixteen bits", kF64, false, [](AsmAvx512F64Processor& p) { p.mask_imm(4, 1); },
         "    kxnorw k4, k4, k4\n"},
        {"blend", kF64, false, [](AsmAvx512F64Processor& p) { p.blend(6, 4, 7, 8); },
         "    vblendmpd zmm6 {k4}, zmm8, zmm7\n"},
        {"iblend f32", kF32, false, [](AsmAvx512F64Processor& p) { p.iblend(6, 4, 7, 8); },
         "    vpblendmd zmm6 {k4}, zmm8, zmm7\n"},
        {"load_bool forward", kF64, false, [](AsmAvx512F64Processor& p) { p.load_bool(2, 3, 5); },
         "    mov    r8, qword ptr [rdi + 40]\n    vpmovzxbq zmm0, qword ptr [r8 + 24]\n    vptestmq  k2, zmm0, zmm0\n"},
        {"load_bool reverse widens through zmm15", kF64, true, [](AsmAvx512F64Processor& p) { p.load_bool(2, 3, 5); },
         "    mov    r8, qword ptr [rdi + 40]\n    vpmovzxbq zmm15, qword ptr [r8 + 24]\n"
         "    vptestmq  k2, zmm15, zmm15\n"},
        {"load_bool f32", kF32, false, [](AsmAvx512F64Processor& p) { p.load_bool(2, 3, 5); },
         "    mov    r8, qword ptr [rdi + 40]\n    vpmovzxbd zmm0, xmmword ptr [r8 + 48]\n    vptestmd  k2, zmm0, zmm0\n"},
        {"load_bool scalar", kF64, false, [](AsmAvx512F64Processor& p) { p.load_bool(2, 3, 1); },
         "    mov    r8, qword ptr [rdi + 8]\n    movzx eax, byte ptr [r8 + 3]\n    neg   eax\n    sbb   eax, eax\n"
         "    kmovw k2, eax\n"},
        {"store_bool writes 8 bytes", kF64, false, [](AsmAvx512F64Processor& p) { p.store_bool(2, 3, 5); },
         "    mov    r8, qword ptr [rdi + 40]\n    vmovdqu64 zmm0 {k2}{z}, zmmword ptr [rip + .Lvexa_qones512]\n"
         "    vpmovqb   qword ptr [r8 + 24], zmm0\n"},
        {"store_bool f32 writes 16 bytes", kF32, false, [](AsmAvx512F64Processor& p) { p.store_bool(2, 3, 5); },
         "    mov    r8, qword ptr [rdi + 40]\n    vmovdqu32 zmm0 {k2}{z}, zmmword ptr [rip + .Lvexa_dones512]\n"
         "    vpmovdb   xmmword ptr [r8 + 48], zmm0\n"},
        {"store_bool scalar", kF64, false, [](AsmAvx512F64Processor& p) { p.store_bool(2, 3, 1); },
         "    mov    r8, qword ptr [rdi + 8]\n    kmovw eax, k2\n    and   eax, 1\n    mov   byte ptr [r8 + 3], al\n"},
        {"store_d scalar f64", kF64, true, [](AsmAvx512F64Processor& p) { p.store_d(17, 5, 2); },
         "    mov    r8, qword ptr [rsi + 16]\n    vextractf64x4 ymm15, zmm17, 1\n    vaddpd  ymm17, ymm17, ymm15\n"
         "    vextractf32x4 xmm15, ymm17, 1\n    vaddpd  xmm17, xmm17, xmm15\n    vshufpd xmm15, xmm17, xmm17, 1\n"
         "    vaddsd  xmm17, xmm17, xmm15\n    vmovsd  [r8 + 40], xmm17\n"},
        {"store_d scalar f32", kF32, true, [](AsmAvx512F64Processor& p) { p.store_d(17, 5, 2); },
         "    mov    r8, qword ptr [rsi + 16]\n    vextractf64x4 ymm15, zmm17, 1\n    vaddps  ymm17, ymm17, ymm15\n"
         "    vextractf32x4 xmm15, ymm17, 1\n    vaddps  xmm17, xmm17, xmm15\n    vmovhlps xmm15, xmm17, xmm17\n"
         "    vaddps  xmm17, xmm17, xmm15\n    vmovshdup xmm15, xmm17\n    vaddss  xmm17, xmm17, xmm15\n"
         "    vmovss  [r8 + 20], xmm17\n"},
        {"vector planes are 64-byte rows", kF64, false, [](AsmAvx512F64Processor& p) { p.load_v(9, 3, 5); },
         "    mov    r8, qword ptr [rdi + 40]\n    vmovupd zmm9, [r8 + 192]\n"},
        {"set_int_imm -1 unsigned", kF64, false, [](AsmAvx512F64Processor& p) { p.set_int_imm(5, -1); },
         "    mov    rax, 18446744073709551615\n    vmovq  xmm5, rax\n    vbroadcastsd zmm5, xmm5\n"},
        {"set_int_imm -1 f32", kF32, false, [](AsmAvx512F64Processor& p) { p.set_int_imm(5, -1); },
         "    mov    eax, 4294967295\n    vmovd  xmm5, eax\n    vbroadcastss zmm5, xmm5\n"},
        {"imul", kF64, false, [](AsmAvx512F64Processor& p) { p.imul(6, 7, 8); }, "    vpmullq zmm6, zmm7, zmm8\n"},
        {"itod", kF64, false, [](AsmAvx512F64Processor& p) { p.itod(6, 7); }, "    vcvtqq2pd  zmm6, zmm7\n"},
        {"itrunc", kF64, false, [](AsmAvx512F64Processor& p) { p.itrunc(6, 7); }, "    vcvttpd2qq zmm6, zmm7\n"},
        {"iround rounds toward zero after the half", kF64, false, [](AsmAvx512F64Processor& p) { p.iround(9, 8); },
         "    vpandq zmm1, zmm8, zmmword ptr [rip + .Lvexa_signmask512]\n"
         "    vporq  zmm1, zmm1, zmmword ptr [rip + .Lvexa_half512]\n    vaddpd zmm1, zmm8, zmm1, {rz-sae}\n"
         "    vcvttpd2qq zmm9, zmm1\n"},
        {"floor", kF32, false, [](AsmAvx512F64Processor& p) { p.floor_(6, 7); }, "    vrndscaleps zmm6, zmm7, 9\n"},
        {"neg", kF64, false, [](AsmAvx512F64Processor& p) { p.neg(6, 7); },
         "    vpxorq zmm6, zmm7, zmmword ptr [rip + .Lvexa_signmask512]\n"},
        {"pow swaps through zmm2", kF64, false, [](AsmAvx512F64Processor& p) { p.pow_(0, 1, 0); },
         "    sub rsp, 8\n    vmovapd zmm2, zmm0\n    vmovapd zmm0, zmm1\n    vmovapd zmm1, zmm2\n"
         "    call vexa_powv_avx512\n"},
        {"pow in place", kF64, false, [](AsmAvx512F64Processor& p) { p.pow_(0, 0, 1); },
         "    sub rsp, 8\n    call vexa_powv_avx512\n"},
        {"exp, two calls, one adjustment", kF64, false,
         [](AsmAvx512F64Processor& p) {
             // Register 8 has to be moved into zmm0 and the result out to zmm7, while the second
             // call already has its argument and destination in zmm0 and prints no moves. The
             // stack is adjusted only before the first call.
             p.exp_(7, 8);
             p.exp_(0, 0);
         },
         "    sub rsp, 8\n    vmovapd zmm0, zmm8\n    call vexa_expv_avx512\n    vmovapd zmm7, zmm0\n"
         "    call vexa_expv_avx512\n"},
        {"a single-precision routine call prints nothing", kF32, false, [](AsmAvx512F64Processor& p) { p.exp_(7, 8); },
         ""},
    };
    // The whole emitted text is compared, not searched, so an extra move or a missing line fails
    // just as a wrong mnemonic does.
    for (const Case& c : cases) EXPECT_EQ(emitted(c.kind, c.emit, c.reverse), c.want) << c.what;
}

// A routine call is refused while its body is missing (and always in single-precision kernels); the
// kernel carries one body per routine however often it is called; expm1, log1p and, in f64 kernels,
// integer constants of their own are refused.
TEST(AsmAvx512Calls, RefusalsAndBodies) {
    AsmAvx512F64Processor p(kF64);
    p.begin_kernel("k", 32, 8, 0);
    p.sin_(7, 8);
    p.load_v(9, 1, 5);  // sin overwrites r8: the pointer is loaded again
    p.sin_(7, 8);
    p.end_kernel();
    const std::string t = text_of(p);
    const bool has_body = processor::asm_avx512_routine_body(processor::kAsmSin) != nullptr;
    // The refusal must match the missing body exactly: unsupported is set if and only if the
    // library has no sin body to append.
    EXPECT_EQ(p.unsupported != 0, !has_body);
    EXPECT_EQ(count_of(t, "    call vexa_sinv_avx512\n"), 2u);
    // The leading newline and the colon make this match the label and not the call lines. The
    // first two lines of the body read through rdi, so rdi must still hold the kernel's argument
    // pointer at every call.
    EXPECT_EQ(count_of(t, "\nvexa_sinv_avx512:\n    mov     rax, [rdi+32]\n    mov     rcx, [rdi+96]\n"), 1u);
    // At entry the return address leaves rsp 8 bytes off a 16-byte boundary, and subtracting 8
    // restores the alignment for the calls. One adjustment serves both calls, and the epilogue
    // must undo it exactly once before ret.
    EXPECT_EQ(count_of(t, "    sub rsp, 8\n"), 1u);
    EXPECT_EQ(count_of(t, "    add rsp, 8\n"), 1u);
    EXPECT_NE(t.find("SLEEF"), std::string::npos) << "a routine other than the divide brings the notice";
    EXPECT_NE(t.find("    mov    r8, qword ptr [rdi + 40]\n    vmovupd zmm9, [r8 + 64]\n"), std::string::npos);

    for (const u8 kind : {kF64, kF32}) {
        AsmAvx512F64Processor q(kind);
        q.begin_kernel("k", 32, 8, 0);
        q.expm1_(6, 7);
        EXPECT_TRUE(q.unsupported);
        // A second processor is used because q is already marked unsupported by expm1_, which
        // would hide whether load_int_const is refused.
        AsmAvx512F64Processor r(kind);
        r.begin_kernel("k", 32, 8, 0);
        r.load_int_const(6, 3);
        EXPECT_EQ(r.unsupported != 0, kind == kF64) << "integer constants of their own only in f32 kernels";
    }
}

// Every operation of both kinds, forward and reverse, on low and high registers and both plane
// kinds, in one text per kind that GNU as takes without a warning.
TEST(AsmAvx512Assembles, EveryOperationWithoutWarnings) {
    GnuTools as;
    ASSERT_TRUE(as.ready());
    for (const u8 kind : {kF64, kF32}) {
        for (const bool reverse : {false, true}) {
            AsmAvx512F64Processor p(kind);
            p.reverse_kernel = reverse;
            p.begin_kernel("vexang_seg_0", 32, 8, 0);
            for (const u16 r : {u16{6}, u16{17}, u16{31}}) {
                // Picks operands distinct from r that mix both register halves: r = 6 gives a = 7,
                // b = 30; r = 17 gives a = 18, b = 7; r = 31 gives a = 16, b = 7, as r + 1 would
                // be 32, which does not exist.
                const u16 a = static_cast<u16>(r == 31 ? 16 : r + 1), b = static_cast<u16>(r == 6 ? 30 : 7);
                for (const u32 plane : {1u, 5u, 3u, 7u}) {
                    p.load_v(r, 3, plane);
                    // The mask turns planes 5 and 7 into 1 and 3, so load_scalar is given only
                    // those two plane numbers while the other loads and stores see all four.
                    p.load_scalar(a, 4, plane & 3);
                    p.store_v(r, 2, plane);
                    p.load_d(b, 2, plane);
                    p.store_d(b, 2, plane);
                    p.load_bool(5, 6, plane);
                    p.store_bool(5, 6, plane);
                }
                p.load_const(a, 9);
                if (kind == kF32) p.load_int_const(a, 9);
                // Negative zero compares equal to zero but has its sign bit set, so it is not the
                // all-zero pattern.
                p.set_imm(r, -0.0);
                p.set_int_imm(a, -7);
                p.mask_imm(4, 1);
                p.mask_imm(7, 0);
                p.add(r, a, b);
                p.sub(r, a, b);
                p.mul(r, a, b);
                p.div(r, a, b);
                p.max_(r, a, b);
                p.min_(r, a, b);
                // An x86 fused multiply-add overwrites one of its three inputs, so the text
                // depends on which operand shares the destination. The four calls cover the last,
                // the first, the second and none; register 9 never equals r, a or b here.
                p.fma(r, a, b, r);
                p.fma(r, r, a, b);
                p.fma(r, a, r, b);
                p.fma(r, a, b, 9);
                p.neg(r, a);
                p.fabs_(r, a);
                p.sqrt_(r, a);
                p.floor_(r, a);
                p.ceil_(r, a);
                p.trunc_(r, a);
                p.mov(r, a);
                // The comparisons write k1 to k7 in turn. k0 is left out as a destination because
                // the encoding cannot name it as a write mask, and the f64 is_finite uses it as
                // scratch.
                p.cmp_lt(1, a, b);
                p.cmp_le(2, a, b);
                p.cmp_gt(3, a, b);
                p.cmp_ge(4, a, b);
                p.cmp_eq(5, a, b);
                p.cmp_ne(6, a, b);
                p.is_nan(7, a);
                p.is_finite(4, a);
                p.is_inf(5, a);
                p.mask_and(4, 5, 6);
                p.mask_or(4, 5, 6);
                p.mask_xor(4, 5, 6);
                p.mask_not(4, 5);
                p.blend(r, 4, a, b);
                p.iblend(r, 4, a, b);
                p.iadd(r, a, b);
                p.isub(r, a, b);
                p.imul(r, a, b);
                p.cmp_ilt(4, a, b);
                p.cmp_igt(5, a, b);
                p.cmp_ieq(6, a, b);
                p.iround(r, a);
                p.itrunc(r, a);
                p.itod(r, a);
            }
            // Routine calls are refused in single-precision kernels, so only f64 makes them.
            // atan2_(0, 1, 0) has its two arguments in each other's registers, and sin_(6, 6)
            // returns its result to the register it was read from.
            if (kind == kF64) {
                p.exp_(6, 7);
                p.pow_(6, 7, 8);
                p.atan2_(0, 1, 0);
                p.sin_(6, 6);
            }
            p.end_kernel();
            // Stays true only if all four routines called above have a body. If one is missing the
            // f64 kernel is refused by design, so the supported check is skipped for it; f32
            // kernels call no routine and must always pass it.
            bool with_bodies = true;
            for (const u32 r : {processor::kAsmExp, processor::kAsmPow, processor::kAsmAtan2, processor::kAsmSin})
                with_bodies = with_bodies && processor::asm_avx512_routine_body(r) != nullptr;
            if (kind == kF32 || with_bodies) {
                EXPECT_FALSE(p.unsupported) << int(kind);
            }
            std::string messages;
            EXPECT_TRUE(as.assembles_cleanly(text_of(p), messages))
                << "kind " << int(kind) << (reverse ? " reverse" : " forward") << ":\n" << messages;
        }
    }
}

}  // namespace
}  // namespace vexang::test
