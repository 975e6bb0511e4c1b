// Kernels of single operations that the forward lowering does not reach (the adjoint slots with
// their lane sums, fma, the reverse kernels' scratch register) and the platform contract of every
// kernel entry (d8-d15 kept), run on an AArch64 host against the interpreter's lane operations.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "lane_pack/workspace_kinds.h"
#include "math/math_routines.h"
#include "processor/a64_harness.h"
#include "host_isa.h"

namespace vexang::test {
namespace {

using P = BinArm64F64Processor;

#define SKIP_OFF_A64() \
    if (!kA64Host) GTEST_SKIP() << vexa_test::host_skip_text(vexa_test::HostIsa::Aarch64, "AArch64 kernels (the AArch64 lane runs them under qemu)")

// Bank nibbles: per-lane and scalar random doubles.
constexpr u32 kRowD = 7, kCellD = 3;

#if defined(__aarch64__)
// Calls fn(values, adjoints) with d8-d15 holding in[0..7]; out receives d8-d15 after the call.
void call_with_d8_d15(KernelEntryFn fn, void* const* values, void* const* adjoints, const u64 in[8], u64 out[8]) {
    asm volatile(
        "ldp d8, d9, [%[in]]\n\tldp d10, d11, [%[in], #16]\n\tldp d12, d13, [%[in], #32]\n\t"
        "ldp d14, d15, [%[in], #48]\n\tmov x0, %[v]\n\tmov x1, %[a]\n\tblr %[fn]\n\t"
        "stp d8, d9, [%[out]]\n\tstp d10, d11, [%[out], #16]\n\tstp d12, d13, [%[out], #32]\n\t"
        "stp d14, d15, [%[out], #48]"
        :
        : [in] "r"(in), [out] "r"(out), [v] "r"(values), [a] "r"(adjoints), [fn] "r"(fn)
        : "x0", "x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9", "x10", "x11", "x12", "x13", "x14", "x15", "x16",
          "x17", "x30", "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10", "v11", "v12", "v13", "v14",
          "v15", "v16", "v17", "v18", "v19", "v20", "v21", "v22", "v23", "v24", "v25", "v26", "v27", "v28", "v29",
          "v30", "v31", "memory", "cc");
}
#endif

TEST(A64Kernels, EntryKeepsD8ToD15) {
    SKIP_OFF_A64();
#if defined(__aarch64__)
    // The kernel writes every register v7-v31 and stores one of them.
    A64Kernel k(ProcJitArm64F64, [](P& p) {
        for (u16 r = 7; r < 32; ++r) p.set_imm(r, 1.0 + r);
        for (u16 r = 8; r < 16; ++r) p.add(7, 7, r);
        p.store_v(7, 0, kRowD);
    });
    ASSERT_TRUE(k.ready());
    A64Tables t;
    const u64 sentinels[8] = {0x1111111111111111, 0x2222222222222222, 0x3333333333333333, 0x4444444444444444,
                              0x5555555555555555, 0x6666666666666666, 0x7777777777777777, 0x0123456789ABCDEF};
    u64 after[8] = {};
    call_with_d8_d15(k.artifact().entry, t.values, t.adjoints, sentinels, after);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(after[i], sentinels[i]) << "d" << 8 + i;
    EXPECT_EQ(t.plane<double>(kRowD)[0], 8.0 + 9 + 10 + 11 + 12 + 13 + 14 + 15 + 16);
    // The body alone (its first word) does not keep them: the thunk is what does.
    call_with_d8_d15(reinterpret_cast<KernelEntryFn>(k.artifact().module_or_base), t.values, t.adjoints, sentinels,
                     after);
    EXPECT_EQ(after[0], bits_of(9.0));
#endif
}

// store_d of a scalar slot sums the lanes in a fixed order: kind 13 l0 + l1, kind 14
// (l0 + l2) + (l1 + l3); load_d of a scalar slot gives (value, 0...), kind 21 both lanes.
TEST(A64Kernels, AdjointSlotsAndLaneSums) {
    SKIP_OFF_A64();
    {
        A64Kernel k(ProcJitArm64F32, [](P& p) {
            p.load_d(20, 0, kRowD);
            p.store_d(20, 0, kCellD);
            p.load_d(21, 1, kRowD);
            p.store_d(21, 1, kCellD);
            p.load_d(22, 2, kCellD);
            p.store_d(22, 3, kRowD);
        });
        ASSERT_TRUE(k.ready());
        A64Tables t;
        float* row = t.plane<float>(kRowD, true);
        const float lanes[8] = {1, 2, 3, 4, 1e8f, 1, -1e8f, 1};
        for (int i = 0; i < 8; ++i) row[i] = lanes[i];
        t.plane<float>(kCellD, true)[2] = 5.5f;
        k(t);
        EXPECT_EQ(t.plane<float>(kCellD, true)[0], 10.0f);
        EXPECT_EQ(t.plane<float>(kCellD, true)[1], (1e8f + -1e8f) + (1.0f + 1.0f));  // 2, where (l0 + l1) + (l2 + l3) gives 0
        for (int i = 0; i < 4; ++i) EXPECT_EQ(row[12 + i], i == 0 ? 5.5f : 0.0f) << i;
    }
    {
        A64Kernel k(ProcJitArm64F64, [](P& p) {
            p.load_d(31, 0, kRowD);
            p.store_d(31, 0, kCellD);
            p.load_d(16, 1, kCellD);
            p.store_d(16, 2, kRowD);
            p.load_d(17, 1, kCellD);
            p.store_d(17, 3, kCellD);
        });
        ASSERT_TRUE(k.ready());
        A64Tables t;
        t.plane<double>(kRowD, true)[0] = 1e16;
        t.plane<double>(kRowD, true)[1] = 1.0;
        t.plane<double>(kCellD, true)[1] = -2.5;
        k(t);
        EXPECT_EQ(t.plane<double>(kCellD, true)[0], 1e16 + 1.0);
        EXPECT_EQ(t.plane<double>(kRowD, true)[4], -2.5);
        EXPECT_EQ(t.plane<double>(kRowD, true)[5], 0.0);
        EXPECT_EQ(t.plane<double>(kCellD, true)[3], -2.5);  // value + 0
    }
    {
        A64Kernel k(ProcJitArm64ScalarF64, [](P& p) {
            p.load_d(7, 1, kRowD);  // a per-lane bank is one cell in kind 21
            p.store_d(7, 2, kCellD);
        });
        ASSERT_TRUE(k.ready());
        A64Tables t;
        t.plane<double>(kRowD, true)[1] = 3.25;
        t.plane<double>(kRowD, true)[2] = 99.0;
        k(t);
        EXPECT_EQ(t.plane<double>(kCellD, true)[2], 3.25);
    }
}

// fma with one rounding (d = c and d != c), and max_ / min_ of reverse kernels (scratch v15), against
// the interpreter's rules over special values.
template <class K>
void fma_and_reverse_max_min(u8 kind) {
    using E = typename K::E;
    constexpr int W = K::W;
    A64Kernel k(kind, [](P& p) {
        p.load_v(7, 0, kRowD);
        p.load_v(8, 1, kRowD);
        p.load_v(9, 2, kRowD);
        p.mov(10, 9);
        p.fma(10, 7, 8, 10);
        p.store_v(10, 3, kRowD);
        p.fma(11, 7, 8, 9);
        p.store_v(11, 4, kRowD);
        p.max_(12, 7, 8);
        p.store_v(12, 5, kRowD);
        p.min_(8, 7, 8);
        p.store_v(8, 6, kRowD);
    }, true);
    ASSERT_TRUE(k.ready());
    const E inf = std::numeric_limits<E>::infinity(), nan = std::numeric_limits<E>::quiet_NaN();
    const E xs[] = {E(0), -E(0), E(1), E(-2.5), inf, -inf, nan, E(1e-30), E(3), std::numeric_limits<E>::max()};
    const int n = sizeof xs / sizeof xs[0];
    const int lanes = kind == ProcJitArm64ScalarF64 ? 1 : W;
    for (int at = 0; at < n * n; at += lanes) {
        A64Tables t;
        E* row = t.plane<E>(kRowD);
        E a[4], b[4], c[4];
        for (int l = 0; l < lanes; ++l) {
            const int i = (at + l) % (n * n);
            a[l] = xs[i / n];
            b[l] = xs[i % n];
            c[l] = xs[(i * 7 + 3) % n];
            row[0 * lanes + l] = a[l];
            row[1 * lanes + l] = b[l];
            row[2 * lanes + l] = c[l];
        }
        k(t);
        for (int l = 0; l < lanes; ++l) {
            const E f = std::fma(a[l], b[l], c[l]);
            EXPECT_TRUE(same_value(row[3 * lanes + l], f)) << a[l] << " " << b[l] << " " << c[l];
            EXPECT_TRUE(same_value(row[4 * lanes + l], f)) << a[l] << " " << b[l] << " " << c[l];
            EXPECT_EQ(bits_of(row[5 * lanes + l]), bits_of(b[l] > a[l] ? b[l] : a[l])) << a[l] << " " << b[l];
            EXPECT_EQ(bits_of(row[6 * lanes + l]), bits_of(b[l] < a[l] ? b[l] : a[l])) << a[l] << " " << b[l];
        }
    }
}

TEST(A64Kernels, FmaAndReverseMaxMin) {
    SKIP_OFF_A64();
    fma_and_reverse_max_min<KindArm64F64>(ProcJitArm64F64);
    fma_and_reverse_max_min<KindArm64F32>(ProcJitArm64F32);
    fma_and_reverse_max_min<KindScalarF64>(ProcJitArm64ScalarF64);
}

// Math calls in the float kind and of functions without a routine body, expm1 and log1p, the f64
// integer-constant load and the float indexed operations fail the kernel; the segment then
// replays on the interpreter.
TEST(A64Kernels, RefusedOperationsFailTheKernel) {
    const auto fails = [](u8 kind, const std::function<void(P&)>& op) {
        P p(kind);
        p.begin_kernel("k", 32, 15, 0);
        const u64 before = p.code->length;
        op(p);
        return p.failed != 0 && p.code->length == before;  // nothing emitted
    };
    const ArrayElementRef e{1, 5, 0, 0};
    for (u8 kind : {ProcJitArm64F64, ProcJitArm64F32, ProcJitArm64ScalarF64}) {
        EXPECT_EQ(fails(kind, [](P& p) { p.exp_(7, 8); }), kind == ProcJitArm64F32);
        EXPECT_EQ(fails(kind, [](P& p) { p.pow_(7, 8, 9); }), kind == ProcJitArm64F32);
        const auto refused = [&](i32 id) { return kind == ProcJitArm64F32 || !P::routine_has_body(id); };
        EXPECT_EQ(fails(kind, [](P& p) { p.sin_(7, 8); }), refused(MathSin));
        EXPECT_EQ(fails(kind, [](P& p) { p.atan2_(7, 8, 9); }), refused(MathAtan2));
        EXPECT_EQ(fails(kind, [](P& p) { p.erf_(7, 8); }), refused(MathErf));
        EXPECT_TRUE(fails(kind, [](P& p) { p.expm1_(7, 8); }));
        EXPECT_TRUE(fails(kind, [](P& p) { p.log1p_(7, 8); }));
        EXPECT_TRUE(fails(kind, [](P& p) { p.read_table(7, 0, 3, 4, 8); }));
        EXPECT_TRUE(fails(kind, [&](P& p) { p.select_by_index(7, &e, 0, 8); }));
        EXPECT_TRUE(fails(kind, [&](P& p) { p.lower_bound_vars(7, &e, 0, 8); }));
    }
    EXPECT_TRUE(fails(ProcJitArm64F64, [](P& p) { p.load_int_const(7, 0); }));
    EXPECT_TRUE(fails(ProcJitArm64F32, [&](P& p) { p.select_by_index(7, &e, 1, 8); }));
    EXPECT_TRUE(fails(ProcJitArm64F32, [](P& p) { p.lower_bound_table(7, 0, 1, 4, 8); }));
    // Nine scattered variables fail; nine consecutive slots are a run and take 4 rounds.
    ArrayElementRef scattered[9], run[9];
    for (u64 j = 0; j < 9; ++j) {
        scattered[j] = {1, 5, 2 * j, 0};
        run[j] = {1, 5, j + 3, 0};
    }
    EXPECT_TRUE(fails(ProcJitArm64F64, [&](P& p) { p.lower_bound_vars(7, scattered, 9, 8); }));
    P p(ProcJitArm64F64);
    p.begin_kernel("k", 32, 15, 0);
    p.lower_bound_vars(7, run, 9, 8);
    EXPECT_EQ(p.failed, 0);
    // A kernel without math calls has no frame: no STP or LDP of x29 and x30.
    p.end_kernel();
    for (u64 at = 0; at < p.code->length; at += 4) {
        u32 w;
        std::memcpy(&w, p.code->data + at, 4);
        EXPECT_NE(w, 0xA9A37BFDu);
        EXPECT_NE(w, 0xA8DD7BFDu);
    }
}

// The hand-over and the chunk rules: names cut to 63 characters, the code moves into the artifact,
// chunk limits below 16384 are raised, an empty chunk is never closed, chunks are named K_c<k>.
TEST(A64Lifecycle, HandOverAndChunks) {
    P p(ProcJitArm64F32);
    const std::string longname(70, 'n');
    p.begin_kernel(longname.c_str(), 32, 15, 0);
    p.add(7, 8, 9);
    p.end_kernel();
    KernelArtifact a;
    p.take_artifact(&a);
    EXPECT_EQ(a.kind, ProcJitArm64F32);
    EXPECT_EQ(std::string(a.entry_name), longname.substr(0, 63));
    EXPECT_EQ(a.code_length, 8u);  // FADD, RET
    EXPECT_EQ(a.win64_entry_offset, 0u);
    EXPECT_EQ(p.code->data, nullptr);
    EXPECT_EQ(p.code->length, 0u);
    EXPECT_EQ(p.name[0], 0);
    artifact_destroy(&a);

    P c(ProcJitArm64ScalarF64);
    c.set_chunk_limit(1);
    EXPECT_EQ(c.chunk_limit, 16384u);
    c.set_chunk_limit(0);
    EXPECT_EQ(c.chunk_limit, 0u);
    c.set_chunk_limit(20000);
    c.begin_kernel("K", 32, 15, 0);
    EXPECT_FALSE(c.would_overflow_chunk(-1));  // empty
    u64 closes = 0;
    for (int i = 0; i < 3000; ++i) {
        if (c.would_overflow_chunk(-1)) {
            c.close_chunk();
            ++closes;
            EXPECT_FALSE(c.would_overflow_chunk(-1));
        }
        c.load_v(7, 0, kRowD);  // after a close the plane base is loaded again
        c.store_v(7, 1, kRowD);
    }
    c.end_kernel();
    ASSERT_EQ(closes, 2u);
    ASSERT_EQ(c.chunk_count(), 3u);
    KernelArtifact k, k1, k2;
    c.take_artifact(&k);
    c.chunk_processor(&k1, 0);
    c.chunk_processor(&k2, 1);
    EXPECT_EQ(std::string(k.entry_name), "K");
    EXPECT_EQ(std::string(k1.entry_name), "K_c1");
    EXPECT_EQ(std::string(k2.entry_name), "K_c2");
    for (KernelArtifact* x : {&k, &k1, &k2}) {
        EXPECT_EQ(x->kind, ProcJitArm64ScalarF64);
        ASSERT_GE(x->code_length, 12u);
        u32 first, last;
        std::memcpy(&first, x->code, 4);
        std::memcpy(&last, x->code + x->code_length - 4, 4);
        EXPECT_EQ(first, 0xF9401C0Eu);  // LDR x14, [x0, #56]
        EXPECT_EQ(last, 0xD65F03C0u);   // RET
        EXPECT_LE(x->code_length, 20000u - 2560u + 12u + 4u);  // one step past the test, then RET
        artifact_destroy(x);
    }
}

}  // namespace
}  // namespace vexang::test
