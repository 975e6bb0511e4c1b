// The text of AsmArm64F64Processor: exact lines of the frame, call sites, far offsets, plane
// pointers, immediates and array operations; every text it prints (every operation in both kinds,
// forward and reverse, and the lowered segments of a model) assembled by GNU as for AArch64
// without a message.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "compile/a64_driver.h"
#include "compile/driver_arm64_asm.h"
#include "processor/asm_a64/asm_arm64_processor.h"
#include "processor/asm_a64/asm_arm64_routines.h"
#include "processor/asm_a64/asm_arm64_subsequences.h"
#include "math/math_routines.h"
#include <regex>
#include "processor/asm_a64_model.h"
#include "host_isa.h"

namespace vexang::test {
namespace {

using Body = std::function<void(AsmArm64F64Processor&)>;

// Takes a kernel through its whole life, from begin_kernel to the artifact, and returns the
// complete text with prologue, epilogue and any math routines. Use it where the frame or the
// routines matter; printed shows just the lines of a call.
std::string kernel_text(u8 kind, const Body& body, bool reverse = false, bool* unsupported = nullptr) {
    AsmArm64F64Processor p(kind);
    for (int i = 0; i < 9; ++i) p.group_base[i] = kArm64GroupBase[i];  // as the driver stores them
    p.reverse_kernel = reverse ? 1 : 0;
    p.begin_kernel("k", 32, 15, 0);
    body(p);
    p.end_kernel();
    // The flag is read before take_artifact, which hands the text over and resets the processor.
    if (unsupported) *unsupported = p.unsupported != 0;
    KernelArtifact a;
    p.take_artifact(&a);
    // The string is a copy, made before artifact_destroy releases the artifact.
    std::string s(a.source_text ? a.source_text : "", a.source_length);
    artifact_destroy(&a);
    return s;
}

// The lines one call prints (after whatever `before` printed).
std::string printed(u8 kind, const Body& call, const Body& before = {}, bool reverse = false) {
    AsmArm64F64Processor p(kind);
    p.reverse_kernel = reverse ? 1 : 0;
    p.begin_kernel("k", 32, 15, 0);
    if (before) before(p);
    // Whatever begin_kernel and `before` printed lies in front of this mark and is cut off.
    // `before` thus sets up state, such as a bound plane pointer or a pushed frame, without its
    // lines showing. The kernel is not ended, so neither epilogue nor routines appear.
    const u64 at = p.text->length;
    call(p);
    return std::string(p.text->data + at, p.text->length - at);
}

// The search resumes one character after each hit, so overlapping matches count too: \"aa\" occurs
// twice in \"aaa\".
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// GNU as for AArch64; ready() false when it is missing.
class GnuAs {
public:
    GnuAs() {
        char tmpl[] = "/tmp/vexa_asm_a64_XXXXXX";
        // mkdtemp writes the final name into the array, which is why tmpl is not a pointer to a
        // literal. On failure it returns null, dir_ stays empty and ready() is false.
        if (const char* d = mkdtemp(tmpl)) dir_ = d;
#if defined(__aarch64__)
        const char* as = "as";
#else
        const char* as = "aarch64-linux-gnu-as";
#endif
        // The shell's command -v exits with 0 only when the assembler can be found, so as_ stays
        // empty otherwise.
        if (std::system((std::string("command -v ") + as + " >/dev/null 2>&1").c_str()) == 0) as_ = as;
    }
    ~GnuAs() {
        // rmdir removes only an empty directory, so the files go first. Unlinking a file that was
        // never written just fails without harm to the rest.
        for (const char* f : {"a.s", "a.o", "e.txt"}) unlink((dir_ + "/" + f).c_str());
        rmdir(dir_.c_str());
    }
    bool ready() const { return !dir_.empty() && !as_.empty(); }
    // "" when the text assembles without any message, else the messages.
    std::string check(const std::string& text) {
        // The stream is a temporary that ends with this statement, so the file is flushed and
        // closed before the assembler reads it.
        std::ofstream(dir_ + "/a.s", std::ios::binary) << text;
        const int rc = std::system((as_ + " -o '" + dir_ + "/a.o' '" + dir_ + "/a.s' 2>'" + dir_ + "/e.txt'").c_str());
        std::ifstream in(dir_ + "/e.txt");
        std::stringstream e;
        e << in.rdbuf();
        // The assembler can print a warning and still exit with 0, so any message counts as a
        // failure. rc is the raw status from system(), where an exit code of 1 normally shows as
        // 256.
        if (rc != 0 || !e.str().empty()) return "rc " + std::to_string(rc) + ": " + e.str();
        return "";
    }

private:
    std::string dir_, as_;
};

// One element on vector plane 5, one constant and one on scalar plane 1. Slot 40000 of doubles is
// byte 320000, beyond the 32760 a direct load can reach, so the list also needs the far address
// form.
const ArrayElementRef kScattered[3] = {{1, 5, 3, 0}, {0, 0, 0, 7}, {1, 1, 40000, 0}};

// Every operation, with near and far slots of vector, scalar and bool planes.
void every_operation(AsmArm64F64Processor& p) {
    // Slot 3 is reached directly. Slot 5000 of a scalar double plane is byte 40000, too far for
    // the load but small enough for one movz; slot 70000 is byte 560000 and needs a movk as well.
    for (u64 slot : {u64{3}, u64{5000}, u64{70000}}) {
        p.load_v(7, slot, 5);
        p.load_v(8, slot, 1);
        p.load_int(9, slot, 13);
        p.load_int(10, slot, 9);
        p.load_scalar(11, slot, 2);
        p.load_const(12, slot);
        p.load_bool(13, slot, 7);
        p.load_bool(14, slot, 3);
        p.store_v(7, slot, 5);
        p.store_v(8, slot, 1);
        p.store_int(9, slot, 13);
        p.store_bool(13, slot, 7);
        p.store_bool(14, slot, 3);
        p.load_d(16, slot, 5);
        p.load_d(17, slot, 1);
        p.store_d(16, slot, 5);
        p.store_d(17, slot, 1);
    }
    // Double kernels refuse this operation, so it is asked for in single precision only.
    if (p.single_precision) p.load_int_const(18, 9);
    p.set_imm(7, 1.0);
    p.set_imm(8, -0.0);
    // All four 16-bit pieces of the bits of 0.1 are nonzero, so a double kernel needs the longest
    // immediate sequence here; 1.0 and -0.0 have just their top piece set.
    p.set_imm(9, 0.1);
    p.set_int_imm(10, -5);
    p.mask_imm(11, 1);
    p.mask_imm(12, 0);
    p.add(7, 8, 9);
    p.sub(7, 8, 9);
    p.mul(7, 8, 9);
    p.div(7, 8, 9);
    p.max_(7, 8, 9);
    p.min_(9, 8, 9);
    // fmla adds into its destination. Here the addend is already there; in the next call it is not
    // and has to be copied first.
    p.fma(7, 8, 9, 7);
    p.fma(10, 8, 9, 7);
    p.neg(7, 8);
    p.fabs_(7, 8);
    p.sqrt_(7, 8);
    p.floor_(7, 8);
    p.ceil_(7, 8);
    p.trunc_(7, 8);
    p.mov(7, 8);
    p.cmp_lt(7, 8, 9);
    p.cmp_le(7, 8, 9);
    p.cmp_gt(7, 8, 9);
    p.cmp_ge(7, 8, 9);
    p.cmp_eq(7, 8, 9);
    p.cmp_ne(7, 8, 9);
    p.is_nan(7, 8);
    p.is_finite(7, 8);
    p.is_inf(7, 8);
    p.mask_and(7, 8, 9);
    p.mask_or(7, 8, 9);
    p.mask_xor(7, 8, 9);
    p.mask_not(7, 8);
    // The destination is in turn the mask, the first value, the second value and a register of its
    // own, since the choice of instruction depends on which operand it already holds.
    for (u16 d : {7, 8, 9, 10}) p.blend(d, 7, 8, 9);
    p.iadd(7, 8, 9);
    p.isub(7, 8, 9);
    p.imul(7, 8, 9);
    p.cmp_ilt(7, 8, 9);
    p.cmp_igt(7, 8, 9);
    p.cmp_ieq(7, 8, 9);
    p.itod(7, 8);
    p.itrunc(7, 8);
    p.iround(9, 9);
    if (!p.single_precision) {
        p.select_by_index(7, kScattered, 3, 8);
        p.select_by_index_int(8, kScattered, 3, 8);
        // Destination and index share register 9, so the index must be consumed before the result
        // is written. Element 600 lies at byte 4800, past the 4095 that an add immediate can hold.
        p.read_table(9, 600, 2, 5, 9);
        p.read_table(10, 3, 1, 5, 9);
        p.lower_bound_table(11, 7, 2, 9, 12);
        p.lower_bound_table(11, 7000, 1, 0, 12);
        p.lower_bound_vars(13, kScattered, 3, 12);
        // The same plane with slots 10, 11, 12 in a row forms a run; srun below does the same on a
        // scalar plane.
        const ArrayElementRef run[3] = {{1, 5, 10, 0}, {1, 5, 11, 0}, {1, 5, 12, 0}};
        p.lower_bound_vars(14, run, 3, 12);
        const ArrayElementRef srun[2] = {{1, 1, 10, 0}, {1, 1, 11, 0}};
        p.lower_bound_vars(15, srun, 2, 12);
    }
    p.exp_(7, 7);
    // From here on the operands sit in or around v0 and v1, where the routines take their
    // arguments, so that moves are left out, swapped or doubled. CallSiteMoves checks the exact
    // lines.
    p.log_(0, 0);
    p.pow_(7, 1, 0);
    p.pow_(7, 0, 1);
    p.pow_(7, 0, 0);
    p.pow_(7, 8, 9);
    p.atan2_(7, 8, 0);
    for (auto op : {&AsmArm64F64Processor::sin_, &AsmArm64F64Processor::cos_, &AsmArm64F64Processor::tan_,
                    &AsmArm64F64Processor::asin_, &AsmArm64F64Processor::acos_, &AsmArm64F64Processor::atan_,
                    &AsmArm64F64Processor::sinh_, &AsmArm64F64Processor::cosh_, &AsmArm64F64Processor::tanh_,
                    &AsmArm64F64Processor::asinh_, &AsmArm64F64Processor::acosh_, &AsmArm64F64Processor::atanh_,
                    &AsmArm64F64Processor::erf_, &AsmArm64F64Processor::erfc_, &AsmArm64F64Processor::cbrt_})
        (p.*op)(9, 10);
}

TEST(AsmA64Text, EveryTextAssemblesWithoutMessages) {
    GnuAs as;
    if (!as.ready()) VEXA_SKIP_FOR_TOOL("aarch64-linux-gnu-as (binutils-aarch64-linux-gnu)");
    for (u8 kind : {ProcAsmArm64F64, ProcAsmArm64F32})
        for (bool reverse : {false, true}) {
            // The single-precision kernel refuses the math calls in this body, yet the text it did
            // print must still assemble.
            const std::string text = kernel_text(kind, every_operation, reverse);
            EXPECT_EQ(as.check(text), "") << "kind " << int(kind) << " reverse " << reverse << "\n" << text;
        }
    AsmModel m;
    Tape* t = m.tape();
    // The loop below indexes the checkpoints by segment, so a wrong number has to stop the test
    // here.
    ASSERT_EQ(t->checkpoints.size, 3u);
    for (u8 kind : {ProcAsmArm64F64, ProcAsmArm64F32})
        for (u64 seg = 0; seg < 4; ++seg) {
            const auto [begin, end] = asm_segment_range(t, seg);
            KernelArtifact a;
            const bool built = lower_segment_arm64_asm_text(t, "vexang_seg_0", begin, end, kind, &a);
            // Float kernels refuse the arrays; nine scattered elements are refused in both kinds.
            EXPECT_EQ(built, seg < 2 || (seg == 2 && kind == ProcAsmArm64F64)) << "kind " << int(kind) << " seg " << seg;
            if (built) {
                EXPECT_EQ(as.check(std::string(a.source_text, a.source_length)), "") << "seg " << seg;
                EXPECT_EQ(a.kind, kind);
                EXPECT_STREQ(a.entry_name, "vexang_seg_0");
            }
            // Runs for refused segments as well, so a lowering that returns false must still leave
            // an artifact that can be destroyed.
            artifact_destroy(&a);
        }
}

TEST(AsmA64Text, FrameWithoutCallsAndWithCalls) {
    bool unsupported = true;
    // The AArch64 calling convention makes a callee preserve the low halves of v8 to v15. The
    // prologue stores all eight, four pairs of 16 bytes in a 64-byte frame, even though this body
    // touches only v7 to v9.
    const std::string plain = kernel_text(ProcAsmArm64F64, [](AsmArm64F64Processor& p) { p.add(7, 8, 9); }, false,
                                          &unsupported);
    EXPECT_FALSE(unsupported);
    EXPECT_EQ(plain,
              "    .text\n    .global k\n    .type   k, %function\nk:\n"
              "    // \xE2\x94\x80\xE2\x94\x80 kernel body (x0 = v_banks, x1 = d_banks) \xE2\x94\x80\xE2\x94\x80\n"
              "    stp     d8, d9, [sp, #-64]!\n    stp     d10, d11, [sp, #16]\n"
              "    stp     d12, d13, [sp, #32]\n    stp     d14, d15, [sp, #48]\n"
              "    fadd    v7.2d, v8.2d, v9.2d\n"
              "    ldp     d10, d11, [sp, #16]\n    ldp     d12, d13, [sp, #32]\n"
              "    ldp     d14, d15, [sp, #48]\n    ldp     d8, d9, [sp], #64\n"
              "    ret\n    .size k, .-k\n\n.section .note.GNU-stack,\"\",%progbits\n");
    // Without a call x30 still holds the return address at ret, so no second frame is needed.
    EXPECT_EQ(count(plain, "x29"), 0u);
    // Three calls: one frame push before the first, one pop before the return.
    const std::string calls = kernel_text(ProcAsmArm64F64, [](AsmArm64F64Processor& p) {
        p.cos_(7, 8);
        p.exp_(9, 9);
        p.sin_(0, 0);
    }, false, &unsupported);
    EXPECT_FALSE(unsupported);
    // The first call pushes the frame and later ones reuse it. Its 464 bytes are 29 * 16, which
    // keeps sp aligned to 16 as the architecture demands, and the pop must come before d10 to d15
    // are reloaded relative to sp.
    EXPECT_EQ(count(calls, "    stp     x29, x30, [sp, #-464]!\n"), 1u);
    EXPECT_EQ(count(calls, "    ldp     x29, x30, [sp], #464\n    ldp     d10, d11, [sp, #16]\n"), 1u);
    EXPECT_LT(calls.find("stp     x29"), calls.find("bl      vexa_cosv_arm64"));
    EXPECT_NE(calls.find("// SLEEF"), std::string::npos);
    // Kind 8: no call, no frame, refused.
    const std::string f32 = kernel_text(ProcAsmArm64F32, [](AsmArm64F64Processor& p) { p.exp_(7, 8); }, false,
                                        &unsupported);
    EXPECT_TRUE(unsupported);
    EXPECT_EQ(count(f32, "x29"), 0u);
    EXPECT_EQ(count(f32, "bl "), 0u);
    // The first two are functions the double kernel has no call for, the third belongs to single
    // precision. Only the flag matters, so the returned text is dropped.
    for (const Body& refused : {Body([](AsmArm64F64Processor& p) { p.expm1_(7, 8); }),
                               Body([](AsmArm64F64Processor& p) { p.log1p_(7, 8); }),
                               Body([](AsmArm64F64Processor& p) { p.load_int_const(7, 1); })}) {
        kernel_text(ProcAsmArm64F64, refused, false, &unsupported);
        EXPECT_TRUE(unsupported);
    }
}

TEST(AsmA64Text, CallSiteMoves) {
    const u8 k7 = ProcAsmArm64F64;
    // Arguments go in v0 and v1 and the result comes back in v0. This is the first call of the
    // kernel, so the frame push is printed with it.
    EXPECT_EQ(printed(k7, [](auto& p) { p.exp_(9, 9); }),
              "    stp     x29, x30, [sp, #-464]!\n    mov     v0.16b, v9.16b\n    bl      vexa_expv_arm64\n"
              "    mov     v9.16b, v0.16b\n");
    // One call made beforehand pushes the frame, so the comparisons below see the moves and the
    // branch alone.
    const Body framed = [](auto& p) { p.log_(7, 7); };
    EXPECT_EQ(printed(k7, [](auto& p) { p.exp_(0, 0); }, framed), "    bl      vexa_expv_arm64\n");
    // Base and exponent sit in each other's registers. Copying v1 to v0 first would destroy the
    // exponent, so it is parked in v2.
    EXPECT_EQ(printed(k7, [](auto& p) { p.pow_(7, 1, 0); }, framed),
              "    mov     v2.16b, v0.16b\n    mov     v0.16b, v1.16b\n    mov     v1.16b, v2.16b\n"
              "    bl      vexa_powv_arm64\n    mov     v7.16b, v0.16b\n");
    // Both arguments and the result are already in place, so nothing but the branch is left.
    EXPECT_EQ(printed(k7, [](auto& p) { p.pow_(0, 0, 1); }, framed), "    bl      vexa_powv_arm64\n");
    EXPECT_EQ(printed(k7, [](auto& p) { p.pow_(0, 0, 0); }, framed),
              "    mov     v1.16b, v0.16b\n    bl      vexa_powv_arm64\n");
    EXPECT_EQ(printed(k7, [](auto& p) { p.atan2_(8, 9, 10); }, framed),
              "    mov     v0.16b, v9.16b\n    mov     v1.16b, v10.16b\n    bl      vexa_atan2v_arm64\n"
              "    mov     v8.16b, v0.16b\n");
    // The exponent is in v0, so it must move to v1 before the base overwrites v0. The atan2 call
    // above has no such conflict and fills v0 first.
    EXPECT_EQ(printed(k7, [](auto& p) { p.pow_(8, 9, 0); }, framed),
              "    mov     v1.16b, v0.16b\n    mov     v0.16b, v9.16b\n    bl      vexa_powv_arm64\n"
              "    mov     v8.16b, v0.16b\n");
}

TEST(AsmA64Text, FarOffsetsAndPlanePointers) {
    const u8 k7 = ProcAsmArm64F64;
    // Binds scalar plane 1 to x14 in advance, so the load of the plane pointer is not among the
    // compared lines.
    const Body bound = [](auto& p) { p.bank_pointer(0, 1); };
    // Scalar double plane 1: 'd' at slot * 8.
    EXPECT_EQ(printed(k7, [](auto& p) { p.load_v(7, 4096, 1); }, bound),
              "    movz    x13, #32768\n    add     x13, x14, x13\n    ldr     d7, [x13, #0]\n"
              "    dup     v7.2d, v7.d[0]\n");
    // A load encodes its offset as a 12-bit count of elements, so the last direct double is 4095 *
    // 8 = 32760. Slot 4096 above is the first that needs x13. The q, s and h cases below meet the
    // same limit at 65520, 16380 and 8190.
    EXPECT_EQ(printed(k7, [](auto& p) { p.load_v(7, 4095, 1); }, bound),
              "    ldr     d7, [x14, #32760]\n    dup     v7.2d, v7.d[0]\n");
    EXPECT_EQ(printed(k7, [](auto& p) { p.emit_mem_access("ldr", 'q', 7, "x14", 65520); }),
              "    ldr     q7, [x14, #65520]\n");
    // 65536 is 1 << 16, so the low piece is 0. The movz is printed all the same, because it clears
    // the rest of the register before movk fills in a piece.
    EXPECT_EQ(printed(k7, [](auto& p) { p.emit_mem_access("str", 'q', 7, "x14", 65536); }),
              "    movz    x13, #0\n    movk    x13, #1, lsl #16\n    add     x13, x14, x13\n    str     q7, [x13, #0]\n");
    // This path prints every piece up to the highest one in use, including the zero in the middle;
    // the bool store further down skips such pieces.
    EXPECT_EQ(printed(k7, [](auto& p) { p.emit_mem_access("str", 'd', 7, "x15", u64{1} << 32); }),
              "    movz    x13, #0\n    movk    x13, #0, lsl #16\n    movk    x13, #1, lsl #32\n"
              "    add     x13, x15, x13\n    str     d7, [x13, #0]\n");
    EXPECT_EQ(printed(k7, [](auto& p) { p.emit_mem_access("ldr", 's', 7, "x15", 16384); }),
              "    movz    x13, #16384\n    add     x13, x15, x13\n    ldr     s7, [x13, #0]\n");
    EXPECT_EQ(printed(k7, [](auto& p) { p.emit_mem_access("ldr", 'h', 7, "x15", 8190); }),
              "    ldr     h7, [x15, #8190]\n");
    // Scalar bool plane: byte offsets, direct up to 4095; zero movk chunks are left out.
    EXPECT_EQ(printed(k7, [](auto& p) { p.load_bool(7, 4095, 3); }),
              "    ldr     x14, [x0, #24]\n    ldrb    w9, [x14, #4095]\n    cmp     w9, #0\n    csetm   x9, ne\n"
              "    dup     v7.2d, x9\n");
    // The mask is cut to its lowest bit so that memory holds 0 or 1. The offset 2^32 + 4096 has
    // the pieces 4096, 0 and 1, and the zero one is left out.
    EXPECT_EQ(printed(k7, [](auto& p) { p.store_bool(7, (u64{1} << 32) + 4096, 3); }),
              "    ldr     x14, [x0, #24]\n    umov    x9, v7.d[0]\n    and     x9, x9, #1\n    movz    x13, #4096\n"
              "    movk    x13, #1, lsl #32\n    add     x13, x14, x13\n    strb    w9, [x13]\n");
    // A third plane takes the least recently used register and loads it again.
    EXPECT_EQ(printed(k7, [](auto& p) {
                  p.load_v(7, 1, 5);
                  p.load_v(8, 1, 1);
                  p.load_v(9, 2, 5);
                  p.load_d(10, 1, 1);
                  p.load_v(11, 3, 1);
              }),
              "    ldr     x14, [x0, #40]\n    ldr     q7, [x14, #16]\n"
              "    ldr     x15, [x0, #8]\n    ldr     d8, [x15, #8]\n    dup     v8.2d, v8.d[0]\n"
              "    ldr     q9, [x14, #32]\n"
              "    ldr     x15, [x1, #8]\n    ldr     d10, [x15, #8]\n"
              "    ldr     x14, [x0, #8]\n    ldr     d11, [x14, #24]\n    dup     v11.2d, v11.d[0]\n");
}

TEST(AsmA64Text, ImmediatesIntegersAndLaneForms) {
    const u8 k7 = ProcAsmArm64F64, k8 = ProcAsmArm64F32;
    // The bits of 1.0 are 0x3FF0 followed by zeros, and 16368 is 0x3FF0, so one movk at bit 48 is
    // enough.
    EXPECT_EQ(printed(k7, [](auto& p) { p.set_imm(7, 1.0); }),
              "    movz    x9, #0\n    movk    x9, #16368, lsl #48\n    dup     v7.2d, x9\n");
    EXPECT_EQ(printed(k7, [](auto& p) { p.set_imm(7, 0.0); }), "    movz    x9, #0\n    dup     v7.2d, x9\n");
    // In single precision 1.0 is 0x3F800000, and 16256 is its upper half, 0x3F80.
    EXPECT_EQ(printed(k8, [](auto& p) { p.set_imm(7, 1.0); }),
              "    movz    w9, #0\n    movk    w9, #16256, lsl #16\n    dup     v7.4s, w9\n");
    EXPECT_EQ(printed(k8, [](auto& p) { p.set_int_imm(7, -1); }),
              "    movz    w9, #65535\n    movk    w9, #65535, lsl #16\n    dup     v7.4s, w9\n");
    const std::string imul = printed(k7, [](auto& p) { p.imul(7, 8, 9); });
    // Advanced SIMD has no multiply for 64-bit lanes, so each lane passes through general
    // registers: four lines for each of two lanes. The 32-bit lanes below do it in one
    // instruction.
    EXPECT_EQ(count(imul, "\n"), 8u);
    EXPECT_EQ(imul.rfind("    umov    x9, v8.d[0]\n    umov    x10, v9.d[0]\n    mul     x11, x9, x10\n    ins     v7.d[0], x11\n"
                         "    umov    x9, v8.d[1]\n",
                         0),
              0u);
    EXPECT_EQ(printed(k8, [](auto& p) { p.imul(7, 8, 9); }), "    mul     v7.4s, v8.4s, v9.4s\n");
    // Unequal is printed as the inverse of equal. fcmeq is false when a NaN takes part, so the
    // inversion makes NaN unequal to everything, itself included.
    EXPECT_EQ(printed(k8, [](auto& p) { p.cmp_ne(7, 8, 9); }),
              "    fcmeq   v7.4s, v8.4s, v9.4s\n    not     v7.16b, v7.16b\n");
    // x - x is NaN for an infinity and for NaN, so the first compare marks finite lanes and the
    // second marks lanes that are not NaN. Clearing the first from the second leaves the
    // infinities: finite gives 1 and not 1 = 0, infinity 1 and not 0 = 1, NaN 0 and not 0 = 0.
    EXPECT_EQ(printed(k7, [](auto& p) { p.is_inf(7, 8); }, {}, true),
              "    fsub    v6.2d, v8.2d, v8.2d\n    fcmeq   v6.2d, v6.2d, v6.2d\n    fcmeq   v7.2d, v8.2d, v8.2d\n"
              "    bic     v7.16b, v7.16b, v6.16b\n");
    // Blends by the operand already in the destination; max_ scratch v6, v15 in reverse kernels.
    EXPECT_EQ(printed(k7, [](auto& p) { p.blend(7, 7, 8, 9); }), "    bsl     v7.16b, v8.16b, v9.16b\n");
    EXPECT_EQ(printed(k7, [](auto& p) { p.blend(10, 7, 8, 9); }),
              "    mov     v10.16b, v9.16b\n    bit     v10.16b, v8.16b, v7.16b\n");
    // The second operand replaces the first only where it is strictly greater. A compare with NaN
    // is false, so the first operand stays whenever either one is NaN.
    EXPECT_EQ(printed(k7, [](auto& p) { p.max_(7, 7, 8); }, {}, true),
              "    fcmgt   v15.2d, v8.2d, v7.2d\n    bit     v7.16b, v8.16b, v15.16b\n");
    // A scalar cell receives the sum over all lanes. With lanes a, b, c, d the upper pair is added
    // to the lower, giving a + c and b + d, and faddp joins those into one float stored at 3 * 4 =
    // 12.
    EXPECT_EQ(printed(k8, [](auto& p) { p.store_d(17, 3, 1); }, [](auto& p) { p.bank_pointer(1, 1); }),
              "    dup     v15.2d, v17.d[1]\n    fadd    v17.4s, v17.4s, v15.4s\n    faddp   s17, v17.2s\n"
              "    str     s17, [x14, #12]\n");
    EXPECT_EQ(printed(k7, [](auto& p) { p.fma(7, 8, 9, 10); }),
              "    mov     v7.16b, v10.16b\n    fmla    v7.2d, v8.2d, v9.2d\n");
    // Two lanes of bools at slot 3 start at byte 6 and are read as one halfword. Three widenings
    // turn each byte into a 64-bit lane, and cmtst makes every nonzero lane all ones.
    EXPECT_EQ(printed(k7, [](auto& p) { p.load_bool(7, 3, 7); }),
              "    ldr     x14, [x0, #56]\n    ldr     h7, [x14, #6]\n    ushll   v7.8h, v7.8b, #0\n"
              "    ushll   v7.4s, v7.4h, #0\n    ushll   v7.2d, v7.2s, #0\n    cmtst   v7.2d, v7.2d, v7.2d\n");
}

TEST(AsmA64Text, ArrayOperations) {
    const u8 k7 = ProcAsmArm64F64, k8 = ProcAsmArm64F32;
    const Body bound = [](auto& p) { p.bank_pointer(0, 0); };
    // An empty table has no element to compare, so the result is index 0 and no search is printed.
    EXPECT_EQ(printed(k7, [](auto& p) { p.lower_bound_table(9, 4, 1, 0, 8); }, bound), "    movi    v9.2d, #0\n");
    const std::string one = printed(k7, [](auto& p) { p.lower_bound_table(9, 4, 1, 1, 8); }, bound);
    // Each step of the search halves the remaining count with one ushr, so counting that line
    // counts the steps.
    EXPECT_EQ(count(one, "ushr    v1.2d, v1.2d, #1"), 1u);
    // Table addresses: byte offset 4088 by one add, 4096 through a movz.
    EXPECT_NE(printed(k7, [](auto& p) { p.read_table(9, 511, 1, 3, 8); }, bound).find("    add     x13, x14, #4088\n"),
              std::string::npos);
    // Stride 2 doubles the index before it is scaled. Element 512 starts at byte 4096, one beyond
    // what an add immediate can hold, so the address goes through x13.
    EXPECT_NE(printed(k7, [](auto& p) { p.read_table(9, 512, 2, 3, 8); }, bound)
                  .find("    add     v6.2d, v6.2d, v6.2d\n    movz    x13, #4096\n    add     x13, x14, x13\n"),
              std::string::npos);
    // Lower bound over variables: nine scattered elements refused; nine consecutive slots of a
    // vector plane searched in 4 iterations, lane 1 reading the slot's second half.
    std::vector<ArrayElementRef> scattered(9), run(9);
    for (int k = 0; k < 9; ++k) {
        // Slots 0, 2, 4 up to 16 leave gaps, so there is no common base to index from; slots 20 to
        // 28 have one.
        scattered[k] = {1, 5, u64(2 * k), 0};
        run[k] = {1, 5, u64(20 + k), 0};
    }
    bool unsupported = false;
    kernel_text(k7, [&](auto& p) { p.lower_bound_vars(9, scattered.data(), 9, 8); }, false, &unsupported);
    EXPECT_TRUE(unsupported);
    const std::string search = kernel_text(k7, [&](auto& p) { p.lower_bound_vars(9, run.data(), 9, 8); }, false,
                                           &unsupported);
    EXPECT_FALSE(unsupported);
    // Nine elements have ten possible answers, 0 to 9, and four halvings tell up to 16 apart.
    EXPECT_EQ(count(search, "ushr    v1.2d, v1.2d, #1"), 4u);
    // A vector slot holds two doubles, so element k of lane 1 is double 2 * k + 1 from the base.
    // This pair of adds computes it once in each step.
    EXPECT_EQ(count(search, "    add     x9, x9, x9\n    add     x9, x9, #1\n"), 4u);
    // The run starts at slot 20, and 20 * 16 = 320.
    EXPECT_NE(search.find("    add     x13, x14, #320\n"), std::string::npos);
    // The index is built up in v6 and copied to the destination once, as the last line before the
    // epilogue.
    EXPECT_NE(search.find("    mov     v9.16b, v6.16b\n    ldp     d10"), std::string::npos);
    // Float kernels and bad strides refuse.
    for (const Body& refused : {Body([](auto& p) { p.select_by_index(7, kScattered, 3, 8); }),
                               Body([](auto& p) { p.read_table(7, 0, 1, 3, 8); }),
                               Body([](auto& p) { p.lower_bound_table(7, 0, 1, 3, 8); }),
                               Body([](auto& p) { p.lower_bound_vars(7, kScattered, 3, 8); })}) {
        kernel_text(k8, refused, false, &unsupported);
        EXPECT_TRUE(unsupported);
    }
    // Strides 1 and 2 are printed in the tests above; 3 is refused. The next call is refused
    // because a list of no elements leaves nothing to select.
    kernel_text(k7, [](auto& p) { p.read_table(7, 0, 3, 3, 8); }, false, &unsupported);
    EXPECT_TRUE(unsupported);
    kernel_text(k7, [](auto& p) { p.select_by_index(7, kScattered, 0, 8); }, false, &unsupported);
    EXPECT_TRUE(unsupported);
}

TEST(AsmA64Text, NamesAndHandOver) {
    const std::string long_name(70, 'a');
    AsmArm64F64Processor p(ProcAsmArm64F32);
    p.begin_kernel(long_name.c_str(), 32, 15, 0);
    // The name is cut to 63 characters, and the artifact below carries the same cut name, so the
    // label and the entry name agree.
    EXPECT_EQ(std::string(p.kernel_name), long_name.substr(0, 63));
    EXPECT_FALSE(p.unsupported);
    p.end_kernel();
    KernelArtifact a;
    p.take_artifact(&a);
    EXPECT_EQ(a.kind, ProcAsmArm64F32);
    EXPECT_EQ(std::string(a.entry_name), long_name.substr(0, 63));
    EXPECT_EQ(a.cpp_source, 0);
    EXPECT_EQ(a.compiler_flags, nullptr);
    // Handing over the artifact empties the processor: neither text nor name remains.
    EXPECT_EQ(p.text->length, 0u);
    EXPECT_EQ(p.kernel_name[0], 0);
    artifact_destroy(&a);
    // The name is printed into the assembler text as a label. A leading digit or a space does not
    // make a plain symbol, and a semicolon or a line break would end the statement and start
    // another one.
    for (const char* bad : {"1abc", "a b", "k;ret", "", "x\n.global y"}) {
        AsmArm64F64Processor q(ProcAsmArm64F64);
        q.begin_kernel(bad, 32, 15, 0);
        EXPECT_TRUE(q.unsupported) << bad;
        // A refused name must not reach the text either. The empty name would be found in any
        // text, so a byte that does not occur there is searched for instead.
        EXPECT_EQ(std::string(q.text->data).find(bad[0] ? bad : "\x01"), std::string::npos) << bad;
    }
    // No driver sets a chunk limit: the chunk test never fires.
    AsmArm64F64Processor r(ProcAsmArm64F64);
    r.begin_kernel("k", 32, 15, 0);
    for (int i = 0; i < 2000; ++i) r.add(7, 8, 9);
    EXPECT_FALSE(r.would_overflow_chunk(0));
}


// The routines printed after a kernel, one call of each in its own kernel: every body assembles;
// result moves, far constant loads, divide counts, and the registers and stack bytes a body names.
struct RoutineCase {
    i32 id;
    const char* label;
    // Exactly one of the two pointers is set, by the number of arguments; the tests take `two`
    // when `one` is null.
    void (AsmArm64F64Processor::*one)(u16, u16);
    void (AsmArm64F64Processor::*two)(u16, u16, u16);
    int fdivs;
};
// The composition test picks cosh as element 10, so new rows belong at the end unless that index
// changes too.
const RoutineCase kRoutines[] = {
    {MathExp, "vexa_expv_arm64", &AsmArm64F64Processor::exp_, nullptr, 0},
    {MathLog, "vexa_logv_arm64", &AsmArm64F64Processor::log_, nullptr, 1},
    {MathPow, "vexa_powv_arm64", nullptr, &AsmArm64F64Processor::pow_, 1},
    {MathSin, "vexa_sinv_arm64", &AsmArm64F64Processor::sin_, nullptr, 0},
    {MathCos, "vexa_cosv_arm64", &AsmArm64F64Processor::cos_, nullptr, 0},
    {MathTan, "vexa_tanv_arm64", &AsmArm64F64Processor::tan_, nullptr, 1},
    {MathAsin, "vexa_asinv_arm64", &AsmArm64F64Processor::asin_, nullptr, 1},
    {MathAcos, "vexa_acosv_arm64", &AsmArm64F64Processor::acos_, nullptr, 1},
    {MathAtan, "vexa_atanv_arm64", &AsmArm64F64Processor::atan_, nullptr, 1},
    {MathSinh, "vexa_sinhv_arm64", &AsmArm64F64Processor::sinh_, nullptr, 1},
    {MathCosh, "vexa_coshv_arm64", &AsmArm64F64Processor::cosh_, nullptr, 1},
    {MathTanh, "vexa_tanhv_arm64", &AsmArm64F64Processor::tanh_, nullptr, 2},
    {MathAsinh, "vexa_asinhv_arm64", &AsmArm64F64Processor::asinh_, nullptr, 3},
    {MathAcosh, "vexa_acoshv_arm64", &AsmArm64F64Processor::acosh_, nullptr, 3},
    {MathAtanh, "vexa_atanhv_arm64", &AsmArm64F64Processor::atanh_, nullptr, 2},
    {MathErf, "vexa_erfv_arm64", &AsmArm64F64Processor::erf_, nullptr, 1},
    {MathErfc, "vexa_erfcv_arm64", &AsmArm64F64Processor::erfc_, nullptr, 1},
    {MathAtan2, "vexa_atan2v_arm64", nullptr, &AsmArm64F64Processor::atan2_, 1},
    {MathCbrt, "vexa_cbrtv_arm64", &AsmArm64F64Processor::cbrt_, nullptr, 0},
};

// False both for a routine listed without a body and for one that is not in the table.
bool has_body(i32 id) {
    for (const Arm64RoutineTableEntry& e : kArm64MathRoutineTable)
        if (e.routine_id == id) return e.body != nullptr;
    return false;
}

// The lines between the routine's ldr of x8 and its ret.
std::string routine_body(const std::string& text, const std::string& label) {
    // The colon sets the label's definition apart from the bl lines that name it. x8 is loaded
    // from entry 4 of the table at x0 and is the base for the constants in the body. An unknown
    // label gives an empty string.
    const std::string head = label + ":\n    ldr     x8, [x0, #32]\n";
    const size_t at = text.find(head);
    if (at == std::string::npos) return "";
    const size_t from = at + head.size();
    const size_t to = text.find("    ret\n", from);
    return text.substr(from, to - from);
}

TEST(AsmA64Text, RoutineBodies) {
    GnuAs as;
    int printed_routines = 0;
    for (const RoutineCase& r : kRoutines) {
        bool unsupported = true;
        const std::string text = kernel_text(ProcAsmArm64F64, [&](AsmArm64F64Processor& p) {
            if (r.one) {
                (p.*r.one)(7, 8);
            } else {
                (p.*r.two)(7, 8, 9);
            }
        }, false, &unsupported);
        // A routine without a step list keeps its kernel off the installer.
        EXPECT_EQ(unsupported, !has_body(r.id)) << r.label;
        if (!has_body(r.id)) continue;
        ++printed_routines;
        if (as.ready()) {
            EXPECT_EQ(as.check(text), "") << r.label;
        }
        const std::string body = routine_body(text, r.label);
        ASSERT_FALSE(body.empty()) << r.label;
        // The notice precedes the routine.
        EXPECT_LT(text.find("// SLEEF"), text.find(std::string(r.label) + ":")) << r.label;
        EXPECT_EQ(count(body, "fdiv"), static_cast<size_t>(r.fdivs)) << r.label;
        // A constant's offset must fit a single movz, so it stays below 65536 bytes.
        EXPECT_EQ(count(body, "movk"), 0u) << r.label;
        // x14 and x15 hold the kernel's plane pointers, which it goes on using after the call, and
        // x29 and x30 belong to the frame, so a body must not name any of them.
        EXPECT_EQ(count(body, "x14") + count(body, "x15") + count(body, "x29") + count(body, "x30"), 0u) << r.label;
        // exp leaves its result in v1 and is the only routine that moves it into v0.
        const size_t ret = text.find("    ret\n    .size " + std::string(r.label));
        // ret points just past a line break. Starting the search two characters back skips that
        // break and finds the one before it, which gives the start of the last line before ret.
        const size_t last = text.rfind('\n', ret - 2) + 1;
        EXPECT_EQ(text.substr(last, ret - last) == "    mov     v0.16b, v1.16b\n", r.id == MathExp) << r.label;
        EXPECT_EQ(text.substr(last, 20) == "    mov     v0.16b, ", r.id == MathExp) << r.label;
        const std::regex vreg(R"(\b[vqd](\d+)\b)"), xreg(R"(\b[xw](\d+)\b)"), stack(R"(\[sp(, #(\d+))?\])");
        for (auto it = std::sregex_iterator(body.begin(), body.end(), vreg); it != std::sregex_iterator(); ++it)
            EXPECT_LE(std::stoi((*it)[1]), 6) << r.label << ": " << (*it)[0];
        for (auto it = std::sregex_iterator(body.begin(), body.end(), xreg); it != std::sregex_iterator(); ++it) {
            const int x = std::stoi((*it)[1]);
            EXPECT_TRUE(x >= 8 && x <= 13) << r.label << ": " << (*it)[0];
        }
        for (auto it = std::sregex_iterator(body.begin(), body.end(), stack); it != std::sregex_iterator(); ++it) {
            const int off = (*it)[2].matched ? std::stoi((*it)[2]) : 0;
            // The first 16 bytes of the frame hold x29 and x30, and a 16-byte access must end
            // within the 464. A bare [sp] counts as offset 0 and fails.
            EXPECT_TRUE(off >= 16 && off + 16 <= 464) << r.label << ": " << (*it)[0];
        }
        if (r.id == MathAtan) {
            // The first constant row read is row 7 (the magnitude mask) of the far group at 5413.
            const size_t first = std::min(body.find("    movz"), body.find("[x8,"));
            ASSERT_NE(first, std::string::npos);
            // A row takes four doubles, so row 7 is 28 doubles into the group, at byte 5441 * 8 =
            // 43528. That is past 32760, so the far form through x13 must appear.
            const std::string want = "    movz    x13, #" + std::to_string((5413 + 28) * 8) +
                                     "\n    add     x13, x8, x13\n    ldr     d6, [x13, #0]\n    dup     v6.2d, v6.d[0]\n";
            EXPECT_EQ(body.substr(first, want.size()), want);
        }
    }
    EXPECT_EQ(printed_routines, 19);
}

// A kernel calling every routine that is printed assembles as one text.
TEST(AsmA64Text, EveryPrintedRoutineInOneKernel) {
    GnuAs as;
    if (!as.ready()) VEXA_SKIP_FOR_TOOL("aarch64-linux-gnu-as (binutils-aarch64-linux-gnu)");
    bool unsupported = true;
    // All routines share one text here, so a label defined twice or a clash between neighbours
    // shows up, which the separate kernels of RoutineBodies cannot reveal.
    const std::string text = kernel_text(ProcAsmArm64F64, [&](AsmArm64F64Processor& p) {
        for (const RoutineCase& r : kRoutines) {
            if (!has_body(r.id)) continue;
            if (r.one) {
                (p.*r.one)(7, 8);
            } else {
                (p.*r.two)(7, 8, 9);
            }
        }
    }, false, &unsupported);
    EXPECT_FALSE(unsupported);
    EXPECT_EQ(as.check(text), "");
}


// The sub-sequences print once for every group: products negate with fneg and name no constant
// row, so their lines are the same in every group; all of them assemble and keep to v0-v6 and the
// routine slots.
TEST(AsmA64Text, SubsequencesWithoutGroupCopies) {
    // Runs an emitter alone, outside any kernel. base is the place of the routine's constant group
    // in the table, counted in doubles, and it shows in the text only through the offsets of
    // constant loads.
    const auto print = [](u64 base, const std::function<void(Arm64RoutineEmitContext&)>& f) {
        ByteBuffer out;
        Arm64RoutineEmitContext c{&out, base};
        f(c);
        return std::string(out.data, out.length);
    };
    // The checks below address this list by position (8 to 16 are the products, square,
    // reciprocals and quotient), so an emitter added in the middle shifts them.
    const std::vector<std::function<void(Arm64RoutineEmitContext&)>> blocks = {
        [](auto& c) { emit_dd_add2_dd(c, 3, 4, 5, 6, 7, 8); },  [](auto& c) { emit_dd_add2_ds(c, 3, 4, 5, 6, 7); },
        [](auto& c) { emit_dd_add2_cs(c, 3, 4, 2, 7); },        [](auto& c) { emit_dd_add_dd(c, 3, 4, 5, 6, 7, 8); },
        [](auto& c) { emit_dd_add_cd(c, 3, 4, 2, 7, 8); },      [](auto& c) { emit_dd_add_ds(c, 3, 4, 5, 6, 7); },
        [](auto& c) { emit_dd_add_ss(c, 3, 4, 5, 6); },         [](auto& c) { emit_dd_sub_dd(c, 3, 4, 5, 6, 7, 8); },
        [](auto& c) { emit_dd_mul_dd(c, 3, 4, 5, 6, 7, 8); },  [](auto& c) { emit_dd_mul_ds(c, 3, 4, 5, 6, 7); },
        [](auto& c) { emit_dd_mul_ss(c, 3, 4, 5, 6); },         [](auto& c) { emit_dd_mul_const(c, 3, 4, 5, 6, 14); },
        [](auto& c) { emit_ddconst_mul_s(c, 3, 4, 2, 3, 7); },  [](auto& c) { emit_dd_squ(c, 3, 4, 5, 6); },
        [](auto& c) { emit_dd_rec(c, 3, 4, 5, 6, 1); },         [](auto& c) { emit_dd_rec_s(c, 3, 4, 5, 1); },
        [](auto& c) { emit_dd_div(c, 3, 4, 5, 6, 7, 8, 1); },  [](auto& c) { emit_dd_blend(c, 3, 4, 5, 9, 10, 11, 12); },
        [](auto& c) { emit_rint2(c, 2, 1); },                   [](auto& c) { emit_pow_yclass(c, 5); },
        [](auto& c) { emit_dd_add2_ss(c, 3, 4, 5, 6); },        [](auto& c) { emit_dd_add2_dc(c, 3, 4, 5, 6, 2); },
        [](auto& c) { emit_int_view(c, 3, 4); },                [](auto& c) { emit_fma_rows(c, 3, 4, 5, 6); },
        [](auto& c) { emit_dd_sqrt(c, 2, 3, 14, 15); },         [](auto& c) { emit_rint2_reg(c); },
        [](auto& c) { emit_erf_coef_select(c, 8, 2, 1); },      [](auto& c) { emit_erf_ddcoef_select(c, 7, 8, 1, 1); },
        [](auto& c) { emit_erfc_coef_select(c, 4, 98, 1); },    [](auto& c) { emit_hyp_head(c); },
        [](auto& c) { emit_expk2_core(c); },                    [](auto& c) { emit_hyp_tail(c, 23, 21, true); },
        [](auto& c) { emit_logk2_core(c); },                    [](auto& c) { emit_asin_acos_head(c); },
        [](auto& c) { emit_atan2k_unit_core(c); },              [](auto& c) { emit_atan2k_core(c); },
        [](auto& c) { emit_erf_expk(c, 19, 15, 16); },          [](auto& c) { emit_erfc_expk2(c, 13, 14, 7, 8); },
        [](auto& c) { emit_rempi(c); },                         [](auto& c) { emit_rempisub(c, 6, 6, 8); },
        [](auto& c) { emit_sincos_tail(c); },
    };
    std::string all;
    for (const auto& b : blocks) {
        // Group 373 starts at byte 2984, where loads reach the constants directly. Group 5609
        // starts at byte 44872, beyond 32760, so its loads have to go through x13.
        const std::string hyp = print(373, b), far = print(5609, b);
        EXPECT_FALSE(hyp.empty());
        // Only the table lookup of the Payne-Hanek reduction addresses through x13 near the table.
        if (hyp.find("    add     x9, x8, x13\n") == std::string::npos) {
            EXPECT_EQ(count(hyp, "x13"), 0u) << hyp;
        }
        all += hyp + far;
    }
    // The products, square and quotient negate with fneg in every group: no eor in their lines.
    for (size_t i = 8; i <= 16; ++i) EXPECT_EQ(count(print(5713, blocks[i]), "eor"), 0u) << i;
    const std::string mul_hyp = print(373, blocks[8]), mul_trig = print(1249, blocks[8]);
    // Equal text for two different groups shows that the product loads no constant, since an
    // offset would differ with the base.
    EXPECT_EQ(mul_hyp, mul_trig);
    EXPECT_EQ(count(mul_hyp, "    fneg    v3.2d, v2.2d\n"), 1u) << mul_hyp;
    EXPECT_EQ(count(mul_hyp, "[x8"), 0u);
    // The constant dd times a slot reads its two rows; the dd times a constant row reads one.
    EXPECT_EQ(count(print(373, blocks[12]), "ldr     d"), 2u);
    EXPECT_EQ(count(print(373, blocks[11]), "ldr     d"), 1u);
    EXPECT_EQ(count(print(373, blocks[16]), "fdiv"), 1u);
    const std::regex vreg(R"(\b[vqd](\d+)\b)");
    for (auto it = std::sregex_iterator(all.begin(), all.end(), vreg); it != std::sregex_iterator(); ++it)
        EXPECT_LE(std::stoi((*it)[1]), 6) << (*it)[0];
    GnuAs as;
    if (as.ready()) {
        // The blocks are strung together just to check their syntax; run in this order they would
        // compute nothing meaningful.
        EXPECT_EQ(as.check("    .text\nf:\n" + all + "    ret\n"), "");
    }
}

// The routine bodies are compositions of the sub-sequence emitters: each routine's body holds the
// lines its blocks print on their own, and cosh is exactly head, reciprocal, sum, the five-step
// half sum and tail.
std::string emitted(u64 base, const std::function<void(Arm64RoutineEmitContext&)>& f) {
    ByteBuffer out;
    Arm64RoutineEmitContext c{&out, base};
    f(c);
    // A block that failed halfway could still be found in a body, so the failure is checked before
    // its text is used.
    EXPECT_FALSE(c.failed);
    return std::string(out.data, out.length);
}

std::string body_of(const RoutineCase& r) {
    const std::string text = kernel_text(ProcAsmArm64F64, [&](AsmArm64F64Processor& p) {
        if (r.one) {
            (p.*r.one)(7, 8);
        } else {
            (p.*r.two)(7, 8, 9);
        }
    });
    return routine_body(text, r.label);
}

TEST(AsmA64Text, BodiesAreCompositionsOfTheSubsequences) {
    using E = std::function<void(Arm64RoutineEmitContext&)>;
    // The base must be that of the routine's own group: offsets are printed as numbers, so the
    // right emitter with another base would not match.
    struct Use {
        i32 id;
        u64 base;
        E emitter;
    };
    constexpr u64 kHyp = 373, kErf = 473, kTrig = 1249, kInvTrig = 5413, kAtan2 = 5713, kInvHyp = 5609, kPow = 181;
    const Use uses[] = {
        {MathSinh, kHyp, [](auto& c) { emit_hyp_head(c); }},
        {MathSinh, kHyp, [](auto& c) { emit_hyp_tail(c, 23, 21, true); }},
        {MathTanh, kHyp, [](auto& c) { emit_expk2_core(c); }},
        {MathTanh, kHyp, [](auto& c) { emit_hyp_tail(c, 24, 16, true); }},
        {MathTanh, kHyp, [](auto& c) { emit_dd_mul_const(c, 3, 4, 7, 8, 14); }},
        {MathAsinh, kInvHyp, [](auto& c) { emit_dd_sqrt(c, 2, 3, 14, 15); }},
        {MathAsinh, kInvHyp, [](auto& c) { emit_logk2_core(c); }},
        {MathAcosh, kInvHyp, [](auto& c) { emit_dd_sqrt(c, 9, 10, 14, 15); }},
        {MathAcosh, kInvHyp, [](auto& c) { emit_logk2_core(c); }},
        {MathAtanh, kInvHyp, [](auto& c) { emit_logk2_core(c); }},
        {MathAsin, kInvTrig, [](auto& c) { emit_asin_acos_head(c); }},
        {MathAcos, kInvTrig, [](auto& c) { emit_asin_acos_head(c); }},
        {MathAtan, kInvTrig, [](auto& c) { emit_atan2k_unit_core(c); }},
        {MathAtan, kInvTrig, [](auto& c) { emit_ddconst_mul_s(c, 5, 6, 9, 10, 21); }},
        {MathAtan2, kAtan2, [](auto& c) { emit_atan2k_core(c); }},
        {MathErf, kErf, [](auto& c) { emit_erf_expk(c, 19, 15, 16); }},
        {MathErf, kErf, [](auto& c) { emit_erf_coef_select(c, 8, 0, 1); }},
        {MathErf, kErf, [](auto& c) { emit_erf_ddcoef_select(c, 7, 8, 2, 1); }},
        {MathErf, kErf, [](auto& c) { emit_fma_rows(c, 11, 8, 3, 7); }},
        {MathErfc, kErf, [](auto& c) { emit_erfc_expk2(c, 13, 14, 7, 8); }},
        {MathErfc, kErf, [](auto& c) { emit_erfc_coef_select(c, 4, 98, 1); }},
        {MathSin, kTrig, [](auto& c) { emit_rempi(c); }},
        {MathSin, kTrig, [](auto& c) { emit_rempisub(c, 6, 6, 8); }},
        {MathSin, kTrig, [](auto& c) { emit_int_view(c, 8, 15); }},
        {MathSin, kTrig, [](auto& c) { emit_sincos_tail(c); }},
        {MathSin, kTrig, [](auto& c) { emit_rint2_reg(c); }},
        {MathCos, kTrig, [](auto& c) { emit_sincos_tail(c); }},
        {MathCos, kTrig, [](auto& c) { emit_rint2_reg(c); }},
        {MathTan, kTrig, [](auto& c) { emit_rempi(c); }},
        {MathPow, kPow, [](auto& c) { emit_pow_yclass(c, 2); }},
        {MathPow, kPow, [](auto& c) { emit_rint2(c, 13, 1); }},
    };
    for (const Use& u : uses) {
        const RoutineCase* r = nullptr;
        for (const RoutineCase& k : kRoutines)
            if (k.id == u.id) r = &k;
        ASSERT_NE(r, nullptr);
        const std::string block = emitted(u.base, u.emitter);
        // This shows that the block occurs in the body as one piece, not where or how often. Only
        // the cosh check below fixes the order.
        EXPECT_NE(body_of(*r).find(block), std::string::npos) << r->label << " lacks\n" << block;
    }
    // cosh: emit_hyp_head, emit_dd_rec (5, 6) of (3, 4) with row 16, emit_dd_add_dd into (3, 4),
    // S[3] + S[4] times row 15, emit_hyp_tail (23, 21, no sign).
    const std::string cosh = body_of(kRoutines[10]);
    ASSERT_EQ(std::string(kRoutines[10].label), "vexa_coshv_arm64");
    // Stack slot k lies at 16 + 16 * k, so S[3] and S[4] are at 64 and 80. Row 15 of the group is
    // at byte (373 + 60) * 8 = 3464, near enough for a direct load.
    const std::string half = "    ldr     q0, [sp, #64]\n    ldr     q1, [sp, #80]\n    fadd    v0.2d, v0.2d, v1.2d\n"
                             "    ldr     d1, [x8, #" + std::to_string((373 + 4 * 15) * 8) +
                             "]\n    dup     v1.2d, v1.d[0]\n    fmul    v0.2d, v0.2d, v1.2d\n";
    // The comparison is exact, so a single extra line between two blocks fails it.
    EXPECT_EQ(cosh, emitted(kHyp, [](auto& c) { emit_hyp_head(c); }) +
                        emitted(kHyp, [](auto& c) { emit_dd_rec(c, 5, 6, 3, 4, 16); }) +
                        emitted(kHyp, [](auto& c) { emit_dd_add_dd(c, 3, 4, 3, 4, 5, 6); }) + half +
                        emitted(kHyp, [](auto& c) { emit_hyp_tail(c, 23, 21, false); }));
}

TEST(AsmA64Text, PayneHanekGather) {
    ByteBuffer out;
    Arm64RoutineEmitContext c{&out, 1249};
    emit_payne_hanek_gather(c);
    const std::string t(out.data, out.length);
    // Two lines form the table address, then each lane reads its index and copies four table words
    // with three lines apiece: 2 + 2 * (1 + 4 * 3) = 28.
    EXPECT_EQ(count(t, "\n"), 28u);
    // The table lies 284 doubles into the group: (1249 + 284) * 8 = 12264, too large for an add
    // immediate.
    EXPECT_EQ(t.rfind("    movz    x13, #12264\n    add     x9, x8, x13\n    ldr     x10, [sp, #176]\n", 0), 0u) << t;
    // Lane 1 takes its index from the upper half of the slot at 176 and writes to the upper halves
    // of the result slots: word 0 goes to 192 + 8 = 200, and word 3, checked next, to 240 + 8 =
    // 248.
    EXPECT_NE(t.find("    ldr     x10, [sp, #184]\n    add     x12, x9, #0\n    ldr     x11, [x12, x10, lsl #3]\n"
                     "    str     x11, [sp, #200]\n"),
              std::string::npos);
    EXPECT_NE(t.find("    add     x12, x9, #24\n    ldr     x11, [x12, x10, lsl #3]\n    str     x11, [sp, #248]\n"),
              std::string::npos);
    ByteBuffer near;
    Arm64RoutineEmitContext n{&near, 100};
    emit_payne_hanek_gather(n);
    // With base 100 the table is at (100 + 284) * 8 = 3072, which fits the immediate, so one add
    // replaces the movz and add.
    EXPECT_EQ(std::string(near.data, near.length).rfind("    add     x9, x8, #3072\n    ldr     x10", 0), 0u);
    GnuAs as;
    if (as.ready()) {
        EXPECT_EQ(as.check("    .text\nf:\n" + t + "    ret\n"), "");
    }
}

}  // namespace
}  // namespace vexang::test
