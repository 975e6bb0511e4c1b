// BinAvx2F64Processor from construction to hand-over: kinds, configuration, names, chunks, failed
// kernels; and whole operations against GNU as (plane loads, the legacy byte sequences, lane sums).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "processor/gnu_tools.h"
#include "processor/x86/bin_avx2_processor.h"

namespace vexang {
namespace {

using P = BinAvx2F64Processor;
using test::hex;

// vzeroupper (C5 F8 77) and ret (C3), the four bytes that end a chunk whose frame_used is 0.
constexpr const char* kEpilogue = "C5 F8 77 C3";

// Callers pass win64_entry_offset as the length, which cuts off the Windows adapter and leaves the
// routine's own bytes.
std::string code_hex(const u8* data, u64 length) { return hex(std::string(reinterpret_cast<const char*>(data), length)); }

// With no operation between begin_kernel and end_kernel, the artifact holds the 4-byte epilogue
// and the adapter behind it, so the adapter starts at offset 4 in all three kinds.
TEST(Lifecycle, KindFlagsAndArtifactKinds) {
    const struct {
        u8 kind;
        u8 scalar, f32;
    } kinds[] = {{ProcJitAvx2F64, 0, 0}, {ProcJitAvx2F32, 0, 1}, {ProcJitX64ScalarF64, 1, 0}};
    for (const auto& k : kinds) {
        P p(k.kind);
        EXPECT_EQ(p.scalar_kind, k.scalar);
        EXPECT_EQ(p.f32, k.f32);
        EXPECT_EQ(p.failed, 0);
        EXPECT_EQ(p.chunk_limit, 0u);
        p.begin_kernel("vexang_seg_7", 15, 0, 0);
        p.end_kernel();
        KernelArtifact a;
        // Filling with 0xEE first makes a field that take_artifact leaves unwritten show up as a
        // wrong value in the checks for zero and null below.
        std::memset(&a, 0xEE, sizeof a);
        p.take_artifact(&a);
        EXPECT_EQ(a.kind, k.kind);
        EXPECT_EQ(a.cpp_source, 0);
        EXPECT_STREQ(a.entry_name, "vexang_seg_7");
        EXPECT_EQ(a.source_text, nullptr);
        EXPECT_EQ(a.compiler_flags, nullptr);
        EXPECT_EQ(a.entry, nullptr);
        EXPECT_EQ(a.reserved_offset, 0u);
        EXPECT_EQ(code_hex(a.code, a.win64_entry_offset), kEpilogue);
        EXPECT_EQ(a.win64_entry_offset, 4u);
        EXPECT_EQ(a.code_length, 4u + kWin64EntryThunkBytes);
        EXPECT_EQ(a.code_capacity, 0u);
        // take_artifact moves the code out: the processor ends with an empty buffer and a cleared
        // name, and the artifact must be released with artifact_destroy.
        EXPECT_EQ(p.code->data, nullptr);
        EXPECT_EQ(p.code->length, 0u);
        EXPECT_EQ(p.entry_name[0], 0);
        artifact_destroy(&a);
    }
}

TEST(Lifecycle, ChunkLimitAndScratchBase) {
    // Pairs of requested and stored limit. Zero stays zero, a small nonzero request is raised to
    // 0x10000 (1 and 0xFFFF both are), and larger ones are kept.
    const u64 limits[][2] = {{0, 0}, {1, 0x10000}, {0xFFFF, 0x10000}, {0x10000, 0x10000}, {0xA00000, 0xA00000}};
    for (const auto& l : limits) {
        P p(ProcJitAvx2F64);
        p.set_chunk_limit(l[0]);
        EXPECT_EQ(p.chunk_limit, l[1]) << l[0];
    }
    // The scalar kind stores 2 when asked for 8 but keeps 1; both vector kinds keep 8.
    const struct {
        u8 kind;
        u64 n, stored;
    } bases[] = {{ProcJitAvx2F64, 8, 8}, {ProcJitAvx2F32, 8, 8}, {ProcJitX64ScalarF64, 8, 2}, {ProcJitX64ScalarF64, 1, 1}};
    for (const auto& b : bases) {
        P p(b.kind);
        p.set_scratch_base(b.n);
        EXPECT_EQ(p.scratch_base, b.stored);
    }
}

// close_chunk ends the current chunk and opens the next, and end_kernel ends the last one, so two
// closes give three chunks. Each has its own epilogue and adapter.
TEST(Lifecycle, TwoClosesGiveThreeNamedChunks) {
    P p(ProcJitAvx2F64);
    p.begin_kernel("vexang_seg_3", 15, 0, 0);
    p.load_v(9, 1, 7);  // plane load + load
    p.close_chunk();
    p.load_v(9, 1, 7);  // the bank cache was reset: the plane is loaded again
    // Setting the flag by hand makes this chunk's epilogue start with add rsp, 8 (48 83 C4 08).
    // The flag belongs to one chunk: the third has the plain epilogue again, and the flag reads 0
    // at the end.
    p.frame_used = 1;   // as after a routine call
    p.close_chunk();
    p.mov(3, 4);
    p.end_kernel();
    ASSERT_EQ(p.failed, 0);
    ASSERT_EQ(p.chunk_count(), 3u);
    EXPECT_EQ(p.frame_used, 0);

    KernelArtifact a, b, c;
    // The first chunk comes from take_artifact under the plain name. chunk_processor counts from
    // the one after it, so index 0 yields the chunk named _c1 and index 1 the one named _c2.
    p.take_artifact(&a);
    p.chunk_processor(&b, 0);
    p.chunk_processor(&c, 1);
    EXPECT_STREQ(a.entry_name, "vexang_seg_3");
    EXPECT_STREQ(b.entry_name, "vexang_seg_3_c1");
    EXPECT_STREQ(c.entry_name, "vexang_seg_3_c2");
    // mov r8, [rdi + 0x38] fetches the pointer of plane 7 (7 * 8 = 56), then vmovupd ymm9, [r8 +
    // 0x20] reads slot 1 (1 * 4 lanes * 8 bytes = 32).
    const std::string load = "4C 8B 87 38 00 00 00 C4 41 7D 10 88 20 00 00 00";
    EXPECT_EQ(code_hex(a.code, a.win64_entry_offset), load + " " + kEpilogue);
    EXPECT_EQ(code_hex(b.code, b.win64_entry_offset), load + " 48 83 C4 08 " + kEpilogue);
    EXPECT_EQ(code_hex(c.code, c.win64_entry_offset), std::string("C4 E1 7D 28 DC ") + kEpilogue);
    for (KernelArtifact* x : {&a, &b, &c}) EXPECT_EQ(x->win64_entry_offset + kWin64EntryThunkBytes, x->code_length);
    KernelArtifact beyond;
    p.chunk_processor(&beyond, 2);  // there is no fourth chunk
    EXPECT_EQ(beyond.code, nullptr);
    EXPECT_EQ(beyond.entry_name[0], 0);
    for (KernelArtifact* x : {&a, &b, &c}) {
        EXPECT_EQ(x->kind, ProcJitAvx2F64);
        artifact_destroy(x);
    }
}

// A name of 70 characters is kept as its first 63, and so are the chunk names built from it.
TEST(Lifecycle, LongNamesAreCutAt63) {
    // Sixty letters leave room for three of the ten digits, so the cut shows as a trailing "012".
    const std::string long_name(60, 'k');
    P p(ProcJitAvx2F64);
    p.begin_kernel((long_name + "0123456789").c_str(), 15, 0, 0);
    EXPECT_EQ(std::string(p.entry_name), long_name + "012");
    p.close_chunk();
    p.end_kernel();
    KernelArtifact a, b;
    p.take_artifact(&a);
    p.chunk_processor(&b, 0);
    EXPECT_EQ(std::string(a.entry_name), long_name + "012");
    EXPECT_EQ(std::string(b.entry_name), long_name + "012");  // "..._c1" cut at 63
    artifact_destroy(&a);
    artifact_destroy(&b);
}

// The failure comes in the second chunk, after the first was closed successfully. The first must
// survive in the chunk list while the second gets an epilogue but no adapter and is not added.
TEST(Lifecycle, FailedKernelKeepsOnlyItsEpilogue) {
    P p(ProcJitAvx2F64);
    p.begin_kernel("k", 15, 0, 0);
    p.mov(3, 4);
    p.close_chunk();
    p.mov(5, 6);
    p.load_int_const(3, 0);  // refused in kind 11
    p.end_kernel();
    EXPECT_EQ(p.failed, 1);
    EXPECT_EQ(p.chunk_count(), 1u);  // the last chunk is not pushed
    // C4 E1 7D 28 EE is vmovapd ymm5, ymm6, the move emitted before the refusal; the refused load
    // added no bytes.
    EXPECT_EQ(code_hex(reinterpret_cast<u8*>(p.code->data), p.code->length), std::string("C4 E1 7D 28 EE ") + kEpilogue);
    EXPECT_EQ(p.win64_entry_offset + kWin64EntryThunkBytes, p.chunks.data[0].length);  // not moved by the failed chunk
}

// Whole operations against GNU as: the plane-pointer loads, the legacy byte sequences of the bool
// loads and stores, the immediates and the lane sums.
TEST(Lifecycle, OperationSequencesEqualGnuAs) {
    // One operation and the Intel-syntax text it must match byte for byte. A null listing stands
    // for the whole epilogue and adapter, which the loop below builds itself.
    struct Sequence {
        const char* what;
        u8 kind;
        std::function<void(P&)> emit;
        const char* listing;
    };
    // {vex3} and {disp32} hold GNU as to three-byte VEX prefixes and four-byte displacements,
    // where it would pick shorter forms and the bytes would differ. In the bool stores,
    // multiplying by 0x00204081 adds copies of the lane mask shifted by 0, 7, 14 and 21, which
    // puts mask bit i at bit 8 * i, and the and keeps one bit per byte. Copies of more than seven
    // bits would overlap, so the f32 store handles its eight lanes as two groups of four.
    const Sequence sequences[] = {
        {"load_bool cell", ProcJitAvx2F64, [](P& p) { p.load_bool(3, 5, 8); },
         "{disp32} mov r8, qword ptr [rdi + 64]\n{disp32} movzx rax, byte ptr [r8 + 5]\nneg rax\nsbb rax, rax\n"
         "{vex3} vmovq xmm3, rax\n{vex3} vbroadcastsd ymm3, xmm3"},
        {"load_bool row", ProcJitAvx2F64, [](P& p) { p.load_bool(11, 3, 12); },
         "{disp32} mov r8, qword ptr [rdi + 96]\n{vex3} {disp32} vpmovzxbq ymm11, dword ptr [r8 + 12]\n"
         "{vex3} vpxor ymm15, ymm15, ymm15\n{vex3} vpcmpgtq ymm11, ymm11, ymm15"},
        {"store_bool row", ProcJitAvx2F64, [](P& p) { p.store_bool(4, 2, 12); },
         "{disp32} mov r8, qword ptr [rdi + 96]\n{vex3} vmovmskpd eax, ymm4\nimul eax, eax, 0x00204081\n"
         "and eax, 0x01010101\n{disp32} mov dword ptr [r8 + 8], eax"},
        {"store_bool row f32", ProcJitAvx2F32, [](P& p) { p.store_bool(4, 2, 12); },
         "{disp32} mov r8, qword ptr [rdi + 96]\n{vex3} vmovmskps eax, ymm4\nand eax, 15\nimul eax, eax, 0x00204081\n"
         "and eax, 0x01010101\n{disp32} mov dword ptr [r8 + 16], eax\n{vex3} vmovmskps eax, ymm4\nshr eax, 4\n"
         "imul eax, eax, 0x00204081\nand eax, 0x01010101\n{disp32} mov dword ptr [r8 + 20], eax"},
        {"store_bool cell", ProcJitAvx2F64, [](P& p) { p.store_bool(12, 7, 8); },
         "{disp32} mov r8, qword ptr [rdi + 64]\n{vex3} vmovq rax, xmm12\nand eax, 1\n"
         "{disp32} mov byte ptr [r8 + 7], al"},
        {"store_d cell", ProcJitAvx2F64, [](P& p) { p.store_d(6, 3, 3); },
         "{disp32} mov r8, qword ptr [rsi + 24]\n{vex3} vextractf128 xmm15, ymm6, 1\n"
         "{vex3} vaddpd xmm6, xmm6, xmm15\n{vex3} vhaddpd xmm6, xmm6, xmm6\n"
         "{vex3} {disp32} vmovsd qword ptr [r8 + 24], xmm6"},
        {"store_d cell f32", ProcJitAvx2F32, [](P& p) { p.store_d(6, 3, 3); },
         "{disp32} mov r8, qword ptr [rsi + 24]\n{vex3} vextractf128 xmm15, ymm6, 1\n"
         "{vex3} vaddps xmm6, xmm6, xmm15\n{vex3} vmovhlps xmm15, xmm6, xmm6\n{vex3} vaddps xmm6, xmm6, xmm15\n"
         "{vex3} vhaddps xmm6, xmm6, xmm6\n{vex3} {disp32} vmovss dword ptr [r8 + 12], xmm6"},
        {"load_d cell", ProcJitAvx2F64, [](P& p) { p.load_d(2, 1, 3); },
         "{disp32} mov r8, qword ptr [rsi + 24]\n{vex3} {disp32} vmovsd xmm2, qword ptr [r8 + 8]"},
        {"load_scalar f32", ProcJitAvx2F32, [](P& p) { p.load_scalar(2, 1, 2); },
         "{disp32} mov r8, qword ptr [rdi + 144]\n{vex3} {disp32} vbroadcastss ymm2, dword ptr [r8 + 4]"},
        {"load_int_const", ProcJitAvx2F32, [](P& p) { p.load_int_const(13, 2); },
         "{disp32} mov r8, qword ptr [rdi + 256]\n{vex3} {disp32} vpbroadcastd ymm13, dword ptr [r8 + 8]"},
        {"store_v cell", ProcJitAvx2F64, [](P& p) { p.store_v(10, 2, 3); },
         "{disp32} mov r8, qword ptr [rdi + 24]\n{vex3} {disp32} vmovlpd qword ptr [r8 + 16], xmm10"},
        {"set_imm", ProcJitAvx2F64, [](P& p) { p.set_imm(2, 0.5); },
         "movabs rax, 0x3fe0000000000000\n{vex3} vmovq xmm2, rax\n{vex3} vbroadcastsd ymm2, xmm2"},
        {"set_imm f32", ProcJitAvx2F32, [](P& p) { p.set_imm(2, 0.1); },
         "mov eax, 0x3dcccccd\n{vex3} vmovd xmm2, eax\n{vex3} vbroadcastss ymm2, xmm2"},
        {"neg", ProcJitAvx2F64, [](P& p) { p.neg(3, 9); },
         "{vex3} vpcmpeqd ymm15, ymm15, ymm15\n{vex3} vpsllq ymm15, ymm15, 63\n{vex3} vxorpd ymm3, ymm9, ymm15"},
        {"fma copies c", ProcJitAvx2F64, [](P& p) { p.fma(3, 4, 5, 6); },
         "{vex3} vmovapd ymm3, ymm6\n{vex3} vfmadd231pd ymm3, ymm4, ymm5"},
        {"fma all equal", ProcJitAvx2F64, [](P& p) { p.fma(3, 3, 3, 3); }, "{vex3} vfmadd231pd ymm3, ymm3, ymm3"},
        {"fma d = b", ProcJitAvx2F32, [](P& p) { p.fma(5, 4, 5, 6); }, "{vex3} vfmadd132ps ymm5, ymm6, ymm4"},
        {"cmp_ne", ProcJitAvx2F64, [](P& p) { p.cmp_ne(3, 4, 5); }, "{vex3} vcmpneq_uqpd ymm3, ymm4, ymm5"},
        {"blend", ProcJitAvx2F64, [](P& p) { p.blend(3, 12, 4, 5); }, "{vex3} vblendvpd ymm3, ymm5, ymm4, ymm12"},
        {"mask_imm scalar", ProcJitX64ScalarF64, [](P& p) { p.mask_imm(3, 1); },
         "movabs rax, 0xffffffffffffffff\n{vex3} vmovq xmm3, rax\n{vex3} vbroadcastsd ymm3, xmm3"},
        {"frame epilogue", ProcJitAvx2F64,
         [](P& p) {
             // end_kernel is called in this row alone; the other rows compare the bare operation,
             // without epilogue or adapter.
             p.frame_used = 1;
             p.end_kernel();
         },
         nullptr},
    };
    // One temporary directory serves all rows, its files being overwritten on each pass. ready()
    // tells that the directory exists, not that as and objcopy are installed.
    test::GnuTools tools;
    ASSERT_TRUE(tools.ready());
    for (const Sequence& s : sequences) {
        P p(s.kind);
        p.begin_kernel("k", 15, 0, 0);
        s.emit(p);
        ASSERT_EQ(p.failed, 0) << s.what;
        std::string theirs, error;
        // The label start must be at offset 0, because the adapter's call goes to the kernel's
        // first byte and its encoded distance depends on what lies between.
        const std::string listing =
            s.listing ? std::string(s.listing) : "start:\nadd rsp, 8\nvzeroupper\nret\n" + test::win64_thunk_listing();
        ASSERT_TRUE(tools.assemble(listing, theirs, error)) << s.what << ": " << error;
        // Comparing as hex text makes a mismatch readable in the failure message.
        EXPECT_EQ(hex(std::string(p.code->data, p.code->length)), hex(theirs)) << s.what;
    }
}

}  // namespace
}  // namespace vexang
