// The AVX2 assembly text generator's text: the frame's exact lines, the exact forms of the scalar
// adjoint store, the fused multiply-adds and the bool store, the routine call sequences, refused
// names and kinds; every text it prints assembles with GNU as without a warning, and a library
// built from one keeps the stack non-executable.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "codegen/codegen_context.h"
#include "compile/artifact_install.h"
#include "processor/asm_x86/asm_avx2_processor.h"

namespace vexang::test {
namespace {

using processor::AsmAvx2F64Processor;

// A body with no text has a null data pointer, for instance after take_artifact has handed the
// text over. That reads as an empty string instead of building a std::string from null.
std::string text_of(const AsmAvx2F64Processor& p) { return std::string(p.body().data ? p.body().data : ""); }

std::vector<std::string> lines_of(const std::string& t) {
    std::vector<std::string> out;
    std::istringstream in(t);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// The search resumes one character after each hit, so overlapping occurrences count separately.
size_t count_of(const std::string& t, const std::string& what) {
    size_t n = 0;
    for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++n;
    return n;
}

// The text an emitter call appends.
template <class F>
std::string emitted(u8 kind, F f) {
    AsmAvx2F64Processor p(kind);
    // The header is printed before the length is noted, so the substring holds just what f
    // appends. end_kernel is not called, which keeps the epilogue and the routine bodies out of
    // the result.
    p.begin_kernel("k", 15, 15, 0);
    const size_t before = p.body().length;
    f(p);
    return text_of(p).substr(before);
}

// GNU as over a text file: exit status and what it printed.
struct AsResult {
    // Stays -1 when no temporary directory could be made or the assembler did not exit normally,
    // so a check for 0 fails in those cases too.
    int status = -1;
    std::string messages;
};
AsResult assemble(const std::string& text) {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/vexa_asm_text_XXXXXX";
    AsResult r;
    if (!mkdtemp(dir)) return r;
    const std::string d = dir;
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before the assembler opens it.
    std::ofstream(d + "/k.s", std::ios::binary) << text;
    // With --fatal-warnings a mere warning also gives a nonzero exit status. Standard error goes
    // to a file so that the messages can be read back.
    const int rc = std::system(("as --64 --fatal-warnings -o '" + d + "/k.o' '" + d + "/k.s' 2>'" + d + "/err'").c_str());
    r.status = rc != -1 && WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    std::ifstream in(d + "/err");
    std::stringstream s;
    s << in.rdbuf();
    r.messages = s.str();
    // rmdir needs an empty directory, so the files go first. After a failed run k.o may not exist,
    // and its unlink result is ignored.
    for (const char* f : {"/k.s", "/k.o", "/err"}) unlink((d + f).c_str());
    rmdir(dir);
    return r;
}

TEST(AsmAvx2Frame, HeaderEpilogueMasksAndNote) {
    for (const u8 kind : {ProcAsmAvx2F64, ProcAsmAvx2F32}) {
        AsmAvx2F64Processor p(kind);
        p.begin_kernel("vexang_seg_3", 15, 15, 0);
        p.add(1, 2, 3);
        p.end_kernel();
        const std::string t = text_of(p);
        const std::vector<std::string> l = lines_of(t);
        // Guards the fixed indices below, the highest of which is 7, the first instruction after
        // the header.
        ASSERT_GE(l.size(), 8u);
        EXPECT_EQ(l[0], "    .intel_syntax noprefix");
        EXPECT_EQ(l[3], "    .globl vexang_seg_3");
        EXPECT_EQ(l[4], "    .type  vexang_seg_3, @function");
        EXPECT_EQ(l[5], "vexang_seg_3:");
        EXPECT_EQ(l[7], kind == ProcAsmAvx2F64 ? "    vaddpd ymm1, ymm2, ymm3" : "    vaddps ymm1, ymm2, ymm3");
        EXPECT_EQ(l.back(), ".section .note.GNU-stack,\"\",@progbits");
        EXPECT_EQ(t.find("sub rsp"), std::string::npos) << "no routine, no stack adjustment";
        EXPECT_EQ(t.find("add rsp"), std::string::npos);
        EXPECT_EQ(t.find("SLEEF"), std::string::npos) << "no routine, no notice";
        EXPECT_NE(t.find("    vzeroupper\n    ret\n    .size vexang_seg_3, .-vexang_seg_3\n"), std::string::npos);
        EXPECT_NE(t.find(".Lvexa_half:"), std::string::npos);
        // The single-precision masks follow the double ones directly.
        EXPECT_EQ(t.find(".Lvexa_signmask32:") != std::string::npos, kind == ProcAsmAvx2F32);
        EXPECT_FALSE(p.unsupported);
        KernelArtifact a;
        // t was copied out beforehand, so it can still be compared once the artifact has taken the
        // text and the processor's body and name are empty.
        p.take_artifact(&a);
        EXPECT_EQ(a.kind, kind);
        EXPECT_STREQ(a.entry_name, "vexang_seg_3");
        EXPECT_EQ(std::string(a.source_text, a.source_length), t);
        EXPECT_EQ(a.cpp_source, 0);
        EXPECT_EQ(a.compiler_flags, nullptr);
        EXPECT_EQ(p.body().length, 0u) << "the artifact owns the text";
        EXPECT_EQ(p.kernel_name[0], 0);
        artifact_destroy(&a);
    }
}

TEST(AsmAvx2Frame, NamesAreCutOrRefused) {
    // Of the 70 characters, 63 are kept, and the same cut name must appear in the .globl line, the
    // label and the .size line, or the symbol would not match its definition. Searching for 64
    // letters in a row finds any place that printed more.
    const std::string long_name(70, 'a');
    AsmAvx2F64Processor p(ProcAsmAvx2F64);
    p.begin_kernel(long_name.c_str(), 15, 15, 0);
    p.end_kernel();
    const std::string cut(63, 'a');
    const std::string t = text_of(p);
    EXPECT_NE(t.find("    .globl " + cut + "\n"), std::string::npos);
    EXPECT_NE(t.find("\n" + cut + ":\n"), std::string::npos);
    EXPECT_NE(t.find("    .size " + cut + ", .-" + cut + "\n"), std::string::npos);
    EXPECT_EQ(t.find(cut + "a"), std::string::npos);
    EXPECT_FALSE(p.unsupported);
    KernelArtifact a;
    p.take_artifact(&a);
    EXPECT_EQ(std::string(a.entry_name), cut);
    artifact_destroy(&a);

    // These cover a statement separator, an empty name, a leading digit, a newline, a space, a dot
    // and a dollar sign. Printed as they are, some would inject assembler statements of their own.
    for (const char* bad : {"k; .globl x", "", "9k", "k\nret", "k x", "k.s", "k$"}) {
        AsmAvx2F64Processor q(ProcAsmAvx2F64);
        q.begin_kernel(bad, 15, 15, 0);
        q.end_kernel();
        EXPECT_TRUE(q.unsupported) << bad;
        // An empty string is found at position 0 of any text, so the absence check makes sense
        // just for the other names.
        if (*bad) {
            EXPECT_EQ(text_of(q).find(bad), std::string::npos) << "the name is not printed: " << bad;
        }
    }
}

TEST(AsmAvx2Forms, ScalarAdjointStoreFmaAndBoolStore) {
    // Expected addresses follow from the arguments. The plane picks an 8-byte pointer: plane 2 is
    // at rsi + 16, plane 7 at rsi + 56, bool plane 13 at rdi + 104. The slot is scaled by its
    // size: slot 5 is 40 bytes in for a double, 20 for a float, 160 for a 32-byte vector, and bool
    // slot 3 is 12 bytes in at four one-byte lanes.
    struct Case {
        // For the fused multiply-add, the form depends on which input the destination overlaps.
        // 231 adds a * b to a destination already holding c; 132 multiplies the destination by the
        // last operand and adds the middle one. A fresh destination first receives a copy of c.
        // Choosing the wrong form would overwrite an input before it is used.
        const char* what;
        u8 kind;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*emit)(AsmAvx2F64Processor&);
        // In the bool store, the multiplier has bits 0, 7, 14 and 21 set, so lane bit i lands at
        // bit 8 * i and the mask keeps one bit per byte. Lanes 0 and 2 true give 5, the product
        // 0x00A14285 and the stored value 0x00010001. For max, vmaxpd returns its last operand
        // when either input is NaN or both are zeros, so swapping the operands makes the result
        // register 2 in those cases.
        std::string want;
    } cases[] = {
        {"store_d scalar f64", ProcAsmAvx2F64, [](AsmAvx2F64Processor& p) { p.store_d(3, 5, 2); },
         "    mov    r8, qword ptr [rsi + 16]\n    vextractf128 xmm15, ymm3, 1\n    vaddpd  xmm3, xmm3, xmm15\n"
         "    vhaddpd xmm3, xmm3, xmm3\n    vmovsd  [r8 + 40], xmm3\n"},
        {"store_d scalar f32", ProcAsmAvx2F32, [](AsmAvx2F64Processor& p) { p.store_d(3, 5, 2); },
         "    mov    r8, qword ptr [rsi + 16]\n    vextractf128 xmm15, ymm3, 1\n    vaddps  xmm3, xmm3, xmm15\n"
         "    vmovhlps xmm15, xmm3, xmm3\n    vaddps  xmm3, xmm3, xmm15\n    vhaddps xmm3, xmm3, xmm3\n"
         "    vmovss  [r8 + 20], xmm3\n"},
        {"store_d vector", ProcAsmAvx2F64, [](AsmAvx2F64Processor& p) { p.store_d(3, 5, 7); },
         "    mov    r8, qword ptr [rsi + 56]\n    vmovupd [r8 + 160], ymm3\n"},
        {"fma d = c", ProcAsmAvx2F64, [](AsmAvx2F64Processor& p) { p.fma(4, 1, 2, 4); },
         "    vfmadd231pd ymm4, ymm1, ymm2\n"},
        {"fma d = a", ProcAsmAvx2F64, [](AsmAvx2F64Processor& p) { p.fma(1, 1, 2, 4); },
         "    vfmadd132pd ymm1, ymm4, ymm2\n"},
        {"fma d = b", ProcAsmAvx2F32, [](AsmAvx2F64Processor& p) { p.fma(2, 1, 2, 4); },
         "    vfmadd132ps ymm2, ymm4, ymm1\n"},
        {"fma fresh d", ProcAsmAvx2F64, [](AsmAvx2F64Processor& p) { p.fma(7, 1, 2, 4); },
         "    vmovapd     ymm7, ymm4\n    vfmadd231pd ymm7, ymm1, ymm2\n"},
        {"bool store f64", ProcAsmAvx2F64, [](AsmAvx2F64Processor& p) { p.store_bool(6, 3, 13); },
         "    mov    r8, qword ptr [rdi + 104]\n    vmovmskpd eax, ymm6\n    imul  eax, eax, 0x00204081\n"
         "    and   eax, 0x01010101\n    mov   dword ptr [r8 + 12], eax\n"},
        {"set_imm 1.0", ProcAsmAvx2F64, [](AsmAvx2F64Processor& p) { p.set_imm(2, 1.0); },
         "    mov    rax, 4607182418800017408\n    vmovq  xmm2, rax\n    vbroadcastsd ymm2, xmm2\n"},
        {"set_imm 1.0f", ProcAsmAvx2F32, [](AsmAvx2F64Processor& p) { p.set_imm(2, 1.0); },
         "    mov    eax, 1065353216\n    vmovd  xmm2, eax\n    vbroadcastss ymm2, xmm2\n"},
        {"set_int_imm -1 f32", ProcAsmAvx2F32, [](AsmAvx2F64Processor& p) { p.set_int_imm(2, -1); },
         "    mov    eax, 4294967295\n    vmovd  xmm2, eax\n    vbroadcastss ymm2, xmm2\n"},
        {"cmp_ne true on NaN", ProcAsmAvx2F64, [](AsmAvx2F64Processor& p) { p.cmp_ne(1, 2, 3); },
         "    vcmppd ymm1, ymm2, ymm3, 4\n"},
        {"max second operand first", ProcAsmAvx2F64, [](AsmAvx2F64Processor& p) { p.max_(1, 2, 3); },
         "    vmaxpd ymm1, ymm3, ymm2\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(emitted(c.kind, c.emit), c.want) << c.what;
}

TEST(AsmAvx2Routines, CallSequencesFrameAndBodies) {
    AsmAvx2F64Processor p(ProcAsmAvx2F64);
    p.begin_kernel("k", 15, 15, 0);
    p.load_v(6, 1, 5);
    // The three exp calls cover separate registers, source and destination both 0, and a final
    // call whose argument is the first one's result. Moves to or from ymm0 are printed just where
    // the register differs.
    p.exp_(7, 6);
    p.exp_(0, 0);
    p.exp_(8, 7);
    p.load_v(6, 2, 5);  // r8 still holds plane 5
    p.sin_(9, 6);
    p.load_v(6, 3, 5);  // sin overwrote r8: loaded again
    p.end_kernel();
    const std::string t = text_of(p);
    // One adjustment serves all the calls. On entry the return address leaves rsp 8 bytes off a
    // 16-byte boundary, and subtracting 8 restores the alignment that the System V ABI requires at
    // a call.
    EXPECT_EQ(count_of(t, "    sub rsp, 8\n"), 1u);
    EXPECT_LT(t.find("    sub rsp, 8\n"), t.find("    call vexa_expv_avx2\n"));
    EXPECT_EQ(count_of(t, "    call vexa_expv_avx2\n"), 3u);
    EXPECT_NE(t.find("    vmovapd ymm0, ymm6\n    call vexa_expv_avx2\n    vmovapd ymm7, ymm0\n"), std::string::npos);
    EXPECT_NE(t.find("    vmovapd ymm7, ymm0\n    call vexa_expv_avx2\n    vmovapd ymm0, ymm7\n"), std::string::npos)
        << "source and destination 0: the call line only";
    EXPECT_EQ(count_of(t, "vexa_expv_avx2:\n"), 1u) << "one body per routine";
    // Plane 5 sits at rdi + 40. Three loads use it but two pointer loads are expected: the first
    // one, and the one after sin.
    EXPECT_EQ(count_of(t, "    mov    r8, qword ptr [rdi + 40]\n"), 2u);
    EXPECT_NE(t.find("    add rsp, 8\n    # "), std::string::npos);
    EXPECT_NE(t.find("\n# SLEEF - vector libm.\n"), std::string::npos);
    // exp's body comes before sin's (routine order), each with its two table loads.
    EXPECT_LT(t.find("vexa_expv_avx2:\n    mov     rax, [rdi+32]\n    mov     rcx, [rdi+96]\n"),
              t.find("vexa_sinv_avx2:\n"));
    EXPECT_FALSE(p.unsupported) << "every routine has a body";

    struct Two {
        // a must end up in ymm0 and b in ymm1. When b starts in ymm0 it has to move out before a
        // is written there, and the full swap (1, 0) needs ymm2 as a temporary.
        u16 a, b;
        std::string moves;
    } twos[] = {{0, 1, ""},
                {1, 0, "    vmovapd ymm2, ymm0\n    vmovapd ymm0, ymm1\n    vmovapd ymm1, ymm2\n"},
                {6, 7, "    vmovapd ymm0, ymm6\n    vmovapd ymm1, ymm7\n"},
                {0, 7, "    vmovapd ymm1, ymm7\n"},
                {6, 0, "    vmovapd ymm1, ymm0\n    vmovapd ymm0, ymm6\n"}};
    for (const Two& w : twos) {
        // Each case starts a fresh kernel, so its first routine call also prints the stack
        // adjustment.
        const std::string s = emitted(ProcAsmAvx2F64, [&](AsmAvx2F64Processor& q) { q.pow_(9, w.a, w.b); });
        EXPECT_EQ(s, "    sub rsp, 8\n" + w.moves + "    call vexa_powv_avx2\n    vmovapd ymm9, ymm0\n") << w.a << w.b;
    }
    // The divide routine alone brings no notice.
    AsmAvx2F64Processor d(ProcAsmAvx2F64);
    d.begin_kernel("k", 15, 15, 0);
    d.call_two(processor::kAsmDiv, 6, 7, 8);
    d.end_kernel();
    EXPECT_NE(text_of(d).find("vexa_divv_avx2:\n"), std::string::npos);
    EXPECT_EQ(text_of(d).find("SLEEF"), std::string::npos);

    // Single-precision kernels refuse routine calls and print nothing for them.
    AsmAvx2F64Processor f(ProcAsmAvx2F32);
    f.begin_kernel("k", 15, 15, 0);
    const size_t before = f.body().length;
    f.exp_(7, 6);
    f.atan2_(7, 6, 8);
    EXPECT_TRUE(f.unsupported);
    // An unchanged length shows that both refused calls left the text alone, including the stack
    // adjustment.
    EXPECT_EQ(f.body().length, before);
}

// Every operation in both kinds, with the registers the lowering hands out, then the routine calls.
void emit_everything(AsmAvx2F64Processor& p, bool single) {
    p.begin_kernel("vexang_seg_0", 15, 15, 0);
    // Both adjoint store shapes are reached here: plane 2 takes the lane sum into one slot, while
    // plane 7 stores the whole vector.
    for (u32 plane : {1u, 2u, 3u, 5u, 6u, 7u}) {
        p.load_v(6, 9, plane);
        p.store_v(6, 10, plane);
        p.load_scalar(7, 11, plane);
        p.load_d(8, 12, plane);
        p.store_d(8, 13, plane);
    }
    for (u32 plane : {9u, 13u}) {
        p.load_bool(9, 3, plane);
        p.store_bool(9, 4, plane);
    }
    p.load_const(10, 5);
    if (single) p.load_int_const(11, 6);
    // Negative zero has a nonzero bit pattern, and 1e300 lies beyond the float range, so the
    // immediates are also printed at awkward values.
    p.set_imm(12, -0.0);
    p.set_imm(12, 1e300);
    p.set_int_imm(13, -1);
    // The 64-bit extremes do not fit the 32-bit lanes of the single-precision kind, yet its text
    // must still assemble.
    p.set_int_imm(13, INT64_MIN);
    p.set_int_imm(13, INT64_MAX);
    p.mask_imm(14, 1);
    p.mask_imm(14, 0);
    p.add(1, 2, 3);
    p.sub(1, 2, 3);
    p.mul(1, 2, 3);
    p.div(1, 2, 3);
    p.max_(1, 2, 3);
    p.min_(1, 2, 3);
    // The four calls take the destination as a fresh register, then as a, as b and as c, which
    // reaches each instruction form.
    p.fma(1, 2, 3, 4);
    p.fma(1, 1, 3, 4);
    p.fma(1, 2, 1, 4);
    p.fma(1, 2, 3, 1);
    p.neg(1, 2);
    p.fabs_(1, 2);
    p.sqrt_(1, 2);
    p.floor_(1, 2);
    p.ceil_(1, 2);
    p.trunc_(1, 2);
    p.mov(1, 14);
    p.cmp_lt(1, 2, 3);
    p.cmp_le(1, 2, 3);
    p.cmp_gt(1, 2, 3);
    p.cmp_ge(1, 2, 3);
    p.cmp_eq(1, 2, 3);
    p.cmp_ne(1, 2, 3);
    p.is_nan(1, 2);
    p.is_finite(1, 2);
    p.is_inf(1, 2);
    p.mask_and(1, 2, 3);
    p.mask_or(1, 2, 3);
    p.mask_xor(1, 2, 3);
    p.mask_not(0, 2);
    p.blend(1, 2, 3, 4);
    p.iadd(1, 2, 3);
    p.isub(1, 2, 3);
    p.imul(1, 2, 3);
    p.cmp_ilt(1, 2, 3);
    p.cmp_igt(1, 2, 3);
    p.cmp_ieq(1, 2, 3);
    // Conversions run with separate registers and then in place, since overlapping source and
    // destination may need a different sequence.
    p.iround(4, 5);
    p.iround(4, 4);
    p.itrunc(4, 5);
    p.itod(4, 5);
    p.itod(4, 4);
    // Single-precision kernels refuse routines and would be marked unsupported, so these calls are
    // for doubles. pow_ with inputs 1 and 0 takes the swap path.
    if (!single) {
        p.exp_(6, 7);
        p.pow_(6, 1, 0);
        p.sin_(6, 7);
        p.cbrt_(6, 7);
        p.call_two(processor::kAsmDiv, 6, 7, 8);
    }
    p.end_kernel();
}

TEST(AsmAvx2Assembly, EveryTextAssemblesWithoutWarnings) {
    for (const u8 kind : {ProcAsmAvx2F64, ProcAsmAvx2F32}) {
        AsmAvx2F64Processor p(kind);
        emit_everything(p, kind == ProcAsmAvx2F32);
        const AsResult r = assemble(text_of(p));
        // The cast prints the kind as a number; a u8 would be streamed as a character.
        EXPECT_EQ(r.status, 0) << int(kind) << "\n" << r.messages;
        EXPECT_EQ(r.messages, "") << int(kind);
    }
}

// The gate of the library path: a kernel built and loaded through the installer, whose program
// headers keep the stack non-executable.
TEST(AsmAvx2Assembly, BuiltLibraryHasANonExecutableStack) {
    AsmAvx2F64Processor p(ProcAsmAvx2F64);
    p.begin_kernel("vexang_seg_5", 15, 15, 0);
    p.load_v(1, 1, 5);
    p.add(2, 1, 1);
    p.store_v(2, 2, 5);
    p.end_kernel();
    KernelArtifact a;
    p.take_artifact(&a);
    // install must succeed before entry and the library path are read, and the asserts stop the
    // test before a null path reaches std::string.
    ASSERT_TRUE(processor::install(a));
    ASSERT_NE(a.entry, nullptr);
    ASSERT_NE(a.temp_library_path, nullptr);
    const std::string out = std::string(a.temp_library_path) + ".readelf";
    // The wide option keeps each program header on one line, so the flags can be read from the
    // same line as GNU_STACK.
    ASSERT_EQ(std::system(("readelf -lW '" + std::string(a.temp_library_path) + "' > '" + out + "'").c_str()), 0);
    std::ifstream in(out);
    std::string line, stack;
    while (std::getline(in, line))
        if (line.find("GNU_STACK") != std::string::npos) stack = line;
    unlink(out.c_str());
    // A missing header must fail as well, because the loader may then fall back to an executable
    // stack.
    ASSERT_NE(stack, "") << "a GNU_STACK header";
    EXPECT_NE(stack.find(" RW "), std::string::npos) << stack;
    EXPECT_EQ(stack.find("RWE"), std::string::npos) << stack;
    artifact_destroy(&a);
}

}  // namespace
}  // namespace vexang::test
