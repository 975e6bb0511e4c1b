// Single AVX-512 kernels built from emitter calls, installed and run on hand-made planes: the lane
// sum order of store_d, scalar loads and bools, fma forms, signs and class tests, the inline math
// call sites (with stand-in kernels), and the structure of every kernel: no call, jump or stack
// access (objdump), and every register outside an operation's scratch list kept (a sentinel run).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "compile/artifact_install.h"
#include "compile/host_gate.h"
#include "math/math_routines.h"
#include "processor/avx512/bin_avx512_processor.h"
#include "processor/gnu_tools.h"
#include "processor/kernel_harness.h"
#include "host_isa.h"

namespace vexang::test {
namespace {

using P = BinAvx512F64Processor;

// Each test that executes a kernel puts this guard on its first line. MathCallSites goes without
// it because it compares emitted bytes and never runs them.
#define VEXA_REQUIRE_AVX512() VEXA_REQUIRE_BACKEND(14)

// Owns one kernel from emission to destruction. The constructor runs begin_kernel, the body,
// end_kernel, take_artifact and install in that order, and the destructor gives the artifact back.
// Copying is deleted because two owners would destroy the same artifact. Check ready() before
// calling the kernel: after a failed emission there is no entry to call.
class Kernel512 {
public:
    Kernel512(u8 kind, const std::function<void(P&)>& body, bool reverse = false) {
        // Zeroed before anything can fail: on the failed path take_artifact is never reached, yet
        // the destructor still passes a_ to artifact_destroy.
        std::memset(&a_, 0, sizeof a_);
        P p(kind);
        // Moves the scratch register of some operations: the sentinel cases list zmm0 for a plain
        // load_bool and zmm15 for a reversed one. It is set before begin_kernel so that the whole
        // kernel is emitted one way.
        p.reverse_kernel = reverse ? 1 : 0;
        p.scratch_base = 8;
        p.begin_kernel("avx512_test_kernel", 32, 8, 0);
        body(p);
        p.end_kernel();
        // Operations report trouble through this flag instead of returning an error, so one check
        // after end_kernel covers the whole body.
        failed_ = p.failed != 0;
        if (failed_) return;
        p.take_artifact(&a_);
        installed_ = processor::install(a_);
    }
    ~Kernel512() { artifact_destroy(&a_); }
    Kernel512(const Kernel512&) = delete;
    Kernel512& operator=(const Kernel512&) = delete;
    bool ready() const { return !failed_ && installed_; }
    // The entry takes the two plane pointer tables, which arrive in rdi and rsi under the System V
    // calling convention.
    void operator()(Workspace& w) const { a_.entry(w.values, w.adjoints); }
    // The raw machine code with its explicit length, since code bytes may contain zeros. The
    // structure test disassembles it.
    std::string bytes() const { return std::string(reinterpret_cast<const char*>(a_.code), a_.code_length); }
    const KernelArtifact& artifact() const { return a_; }

private:
    KernelArtifact a_;
    bool failed_ = true;
    bool installed_ = false;
};

// ---- lane sums, scalar loads and bools ------------------------------------------------------------

TEST(Avx512Kernels, StoreDSumsTheLanesInTheFixedOrder) {
    VEXA_REQUIRE_AVX512();
    // Lanes where the order of the additions changes the result.
    const double lanes[8] = {1e16, 1.0, -1e16, 1.0, 3.0, -1.0, 1.0, 1e-3};
    // Folds lanes 4 apart, then 2, then 1. Doubles near 1e16 are 2 apart, so 1e16 + 3 rounds to
    // 1e16 + 4 and -1e16 + 1 rounds back to -1e16. The even half is therefore 4, the odd half 0 +
    // 1.001, and the total about 5.001. Adding from left to right loses the first 1.0 and ends
    // near 4.001.
    const double fixed = ((lanes[0] + lanes[4]) + (lanes[2] + lanes[6])) + ((lanes[1] + lanes[5]) + (lanes[3] + lanes[7]));
    double in_order = 0;
    for (double v : lanes) in_order += v;
    // Guards the test data: if both orders gave the same value, the bit comparison below could not
    // tell them apart.
    ASSERT_NE(fixed, in_order);
    Workspace w;
    // load_d and store_d work on the planes fetched with the second argument true, while load_v
    // and store_v in the later tests use those fetched without it. A row is one full vector, so
    // row 2 starts at element 8 * 2.
    std::memcpy(w.plane<double>(kRowD, true) + 8 * 2, lanes, sizeof lanes);
    const double ones[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::memcpy(w.plane<double>(kRowD, true) + 8 * 3, ones, sizeof ones);
    Kernel512 k(ProcJitAvx512F64, [](P& p) {
        p.load_d(20, 2, kRowD);
        p.store_d(20, 4, kCellD);
        p.load_d(21, 3, kRowD);
        p.store_d(21, 5, kCellD);
        p.store_d(21, 6, kRowD);  // what the source register holds afterwards
        p.load_d(22, 4, kCellD);
        p.store_d(22, 7, kRowD);  // a scalar cell loads into lane 0, the other lanes 0
    });
    ASSERT_TRUE(k.ready());
    k(w);
    EXPECT_EQ(bits_of(w.plane<double>(kCellD, true)[4]), bits_of(fixed));
    // 1 + 2 + ... + 8 = 36 is exact in any order, so this checks that every lane is counted once.
    EXPECT_EQ(w.plane<double>(kCellD, true)[5], 36.0);
    // Row 6 was written from zmm21 after its cell store, so store_d to a cell leaves the sum in
    // lane 0 of its own source register. A caller that still needs the separate lanes must use
    // them before the store.
    EXPECT_EQ(w.plane<double>(kRowD, true)[8 * 6], 36.0);
    EXPECT_EQ(bits_of(w.plane<double>(kRowD, true)[8 * 7]), bits_of(fixed));
    // Compares bits with 0 rather than values, so a -0.0 in an upper lane would fail too.
    for (int l = 1; l < 8; ++l) EXPECT_EQ(bits_of(w.plane<double>(kRowD, true)[8 * 7 + l]), 0u) << l;

    // Sixteen floats: (((x0+x8)+(x4+x12)) + ((x2+x10)+(x6+x14))) + (((x1+x9)+(x5+x13)) + ((x3+x11)+(x7+x15))).
    float f[16];
    // Floats near 1e8 are 8 apart, so 1e8f + 1.0f is 1e8f again and the pairing of the lanes can
    // show in the rounded sum.
    for (int l = 0; l < 16; ++l) f[l] = (l % 3 == 0) ? 1e8f : (l % 3 == 1 ? 1.0f : -1e8f + l);
    auto s = [&](int a, int b) { return f[a] + f[b]; };
    // The same halving as for doubles with one more level: lanes 8 apart, then 4, 2 and 1. The
    // lambda returns float, so each pair is rounded to float before the next addition.
    const float want = ((s(0, 8) + s(4, 12)) + (s(2, 10) + s(6, 14))) + ((s(1, 9) + s(5, 13)) + (s(3, 11) + s(7, 15)));
    std::memcpy(w.plane<float>(kRowD, true) + 16 * 9, f, sizeof f);
    Kernel512 k32(ProcJitAvx512F32, [](P& p) {
        p.load_d(20, 9, kRowD);
        p.store_d(20, 11, kCellD);
        p.load_d(21, 11, kCellD);
        p.store_d(21, 10, kRowD);
    });
    ASSERT_TRUE(k32.ready());
    k32(w);
    EXPECT_EQ(bits_of(w.plane<float>(kCellD, true)[11]), bits_of(want));
    for (int l = 1; l < 16; ++l) EXPECT_EQ(bits_of(w.plane<float>(kRowD, true)[16 * 10 + l]), 0u) << l;
}

TEST(Avx512Kernels, ScalarBoolsAndLoads) {
    VEXA_REQUIRE_AVX512();
    // Both widths run the same body, since a bool row has one byte per lane: 8 for f64 and 16 for
    // f32.
    for (u8 kind : {u8{ProcJitAvx512F64}, u8{ProcJitAvx512F32}}) {
        const int W = kind == ProcJitAvx512F64 ? 8 : 16;
        Workspace w;
        w.plane<u8>(kCellB)[3] = 1;
        w.plane<u8>(kCellB)[4] = 0;
        // Lanes 0, 3, 6 and so on are true. Lane 0 being true makes cell 7 come out as 1 and its
        // negation in cell 8 as 0, so the two cell stores cannot pass with one constant.
        for (int l = 0; l < W; ++l) w.plane<u8>(kRowB)[W * 1 + l] = static_cast<u8>(l % 3 == 0);
        Kernel512 k(kind, [](P& p) {
            p.load_bool(3, 3, kCellB);  // a scalar 1: every lane true
            p.store_bool(3, 5, kRowB);
            p.load_bool(4, 4, kCellB);
            p.store_bool(4, 6, kRowB);
            p.load_bool(5, 1, kRowB);
            p.store_bool(5, 7, kCellB);  // lane 0 only
            // The negation is stored both as a cell and as a row. The row check needs exactly 0 or
            // 1 in each byte, not just zero or nonzero.
            p.mask_not(6, 5);
            p.store_bool(6, 8, kCellB);
            p.store_bool(6, 9, kRowB);
        });
        ASSERT_TRUE(k.ready());
        k(w);
        for (int l = 0; l < W; ++l) {
            EXPECT_EQ(w.plane<u8>(kRowB)[W * 5 + l], 1) << l;
            EXPECT_EQ(w.plane<u8>(kRowB)[W * 6 + l], 0) << l;
            EXPECT_EQ(w.plane<u8>(kRowB)[W * 9 + l], l % 3 != 0) << l;
        }
        EXPECT_EQ(w.plane<u8>(kCellB)[7], 1);
        EXPECT_EQ(w.plane<u8>(kCellB)[8], 0);
    }
}

// ---- arithmetic forms -------------------------------------------------------------------------

TEST(Avx512Kernels, FmaFormsSignsAndClassTests) {
    VEXA_REQUIRE_AVX512();
    // Several lanes tell a fused operation from a multiply followed by an add. In lane 1 the
    // product 1e309 is finite before rounding, so adding -INFINITY gives -INFINITY, where a
    // separate multiply would overflow and give NaN. In lane 6 the double nearest 1/3 times 3 is 1
    // - 2^-54, so the fused result is -2^-54 and the two-step result 0.
    const double a[8] = {0.1, 1e308, -0.0, 3.0, NAN, INFINITY, 1.0 / 3, -2.5};
    const double b[8] = {0.7, 10.0, 5.0, 1e-300, 1.0, -1.0, 3.0, -0.0};
    const double c[8] = {-0.07, -INFINITY, 0.0, 1.0, 2.0, 1.0, -1.0, 0.0};
    Workspace w;
    std::memcpy(w.plane<double>(kRowD) + 0, a, 64);
    std::memcpy(w.plane<double>(kRowD) + 8, b, 64);
    std::memcpy(w.plane<double>(kRowD) + 16, c, 64);
    // Forms by operand identity: d == c, d == a, d == b, and d distinct.
    Kernel512 k(ProcJitAvx512F64, [](P& p) {
        // The operands are loaded again for each form because the first three forms overwrite one
        // of them: zmm12, zmm10 and zmm11 in turn.
        for (int form = 0; form < 4; ++form) {
            p.load_v(10, 0, kRowD);
            p.load_v(11, 1, kRowD);
            p.load_v(12, 2, kRowD);
            // An x86 fused multiply-add overwrites one of its three inputs, so the emitter must
            // handle a destination that is the addend, either factor, or a fourth register. zmm20
            // is the fourth register.
            const u16 d = form == 0 ? 12 : form == 1 ? 10 : form == 2 ? 11 : 20;
            p.fma(d, 10, 11, 12);
            p.store_v(d, static_cast<u64>(3 + form), kRowD);
        }
        p.load_v(13, 0, kRowD);
        p.neg(14, 13);
        p.store_v(14, 7, kRowD);
        // Takes the negated value as input, so lanes that were positive in a now arrive with the
        // sign bit set and fabs_ has to clear it.
        p.fabs_(15, 14);
        p.store_v(15, 8, kRowD);
        p.is_finite(4, 13);
        p.store_bool(4, 0, kRowB);
        p.is_inf(5, 13);
        p.store_bool(5, 1, kRowB);
        p.is_nan(6, 13);
        p.store_bool(6, 2, kRowB);
    });
    ASSERT_TRUE(k.ready());
    k(w);
    for (int form = 0; form < 4; ++form)
        for (int l = 0; l < 8; ++l) {
            const double want = std::fma(a[l], b[l], c[l]), got = w.plane<double>(kRowD)[8 * (3 + form) + l];
            // Any NaN matches any other NaN, because payloads may differ between std::fma and the
            // instruction. Everything else must match bit for bit, which also separates +0.0 from
            // -0.0.
            EXPECT_TRUE((want != want && got != got) || bits_of(want) == bits_of(got)) << form << " " << l;
        }
    for (int l = 0; l < 8; ++l) {
        const u64 n = bits_of(w.plane<double>(kRowD)[8 * 7 + l]);
        EXPECT_EQ(n, bits_of(a[l]) ^ 0x8000000000000000ull) << l;  // neg of +0.0 is -0.0, NaN flips its sign
        EXPECT_EQ(bits_of(w.plane<double>(kRowD)[8 * 8 + l]), bits_of(a[l]) & 0x7FFFFFFFFFFFFFFFull) << l;
        // In a, lane 4 is the NaN and lane 5 the infinity, so is_finite is 0 in those two lanes
        // and each of the other two tests is 1 in exactly one lane.
        EXPECT_EQ(w.plane<u8>(kRowB)[l], std::isfinite(a[l])) << l;
        EXPECT_EQ(w.plane<u8>(kRowB)[8 + l], std::isinf(a[l])) << l;
        EXPECT_EQ(w.plane<u8>(kRowB)[16 + l], std::isnan(a[l])) << l;
    }
}

// Lower bounds over a table: stride 2 reads every second pool entry; an empty table gives 0 in every
// lane without reading it; a NaN key gives 0, a key above every element n.
TEST(Avx512Kernels, TableLowerBounds) {
    VEXA_REQUIRE_AVX512();
    Workspace w;
    const double pool[8] = {99, 1.0, 99, 2.0, 99, 2.0, 99, 5.0};  // members 1, 3, 5, 7: 1, 2, 2, 5
    std::memcpy(w.plane<double>(0), pool, sizeof pool);
    const double keys[8] = {0.5, 1.0, 1.5, 2.0, 3.0, 6.0, NAN, -INFINITY};
    std::memcpy(w.plane<double>(kRowD), keys, sizeof keys);
    Kernel512 k(ProcJitAvx512F64, [](P& p) {
        p.load_v(20, 0, kRowD);
        // Writes to zmm21 the lower bounds of the keys in zmm20 over 4 elements, starting at pool
        // entry 1 with stride 2. The 99s lie between the members, so a wrong start or stride
        // changes the counts.
        p.lower_bound_table(21, 1, 2, 4, 20);
        p.store_v(21, 1, kRowI);
        // Seeds the destination with 77, so the zeros expected below have to be written by the
        // empty search and cannot be left over.
        p.set_int_imm(22, 77);
        p.lower_bound_table(22, 0, 1, 0, 20);
        p.store_v(22, 2, kRowI);
    });
    ASSERT_TRUE(k.ready());
    k(w);
    // Each lane is the number of elements smaller than the key. Key 2.0 gives 1, the first of the
    // two equal members; 3.0 gives 3; 6.0 passes all and gives 4. NaN compares less than nothing
    // and gives 0.
    const i64 want[8] = {0, 0, 1, 1, 3, 4, 0, 0};
    for (int l = 0; l < 8; ++l) {
        EXPECT_EQ(w.plane<i64>(kRowI)[8 + l], want[l]) << l;
        EXPECT_EQ(w.plane<i64>(kRowI)[16 + l], 0) << l;
    }
}

// ---- inline math call sites -----------------------------------------------------------------------

// Stand-in kernels: twice the argument (zmm1 = zmm0 + zmm0), and for two arguments zmm0 - zmm1.
u32 twice(const InlineKernelContext& c) {
    const u8 b[6] = {0x62, 0xF1, 0xFD, 0x48, 0x58, 0xC8};  // vaddpd zmm1, zmm0, zmm0
    c.code->append_n(b, sizeof b);
    return 1;
}
// Subtraction is not commutative, so swapped operands would show in the result.
u32 difference(const InlineKernelContext& c) {
    const u8 b[6] = {0x62, 0xF1, 0xFD, 0x48, 0x5C, 0xC1};  // vsubpd zmm0, zmm0, zmm1
    c.code->append_n(b, sizeof b);
    return 0;
}

class StandIn512 {
public:
    StandIn512(i32 id, InlineKernelEmitter e) : id_(id), previous_(set_avx512_inline_kernel_stand_in(id, e)) {}
    ~StandIn512() { set_avx512_inline_kernel_stand_in(id_, previous_); }

private:
    i32 id_;
    InlineKernelEmitter previous_;
};

// Returns the bytes emitted so far as hex text, or "failed". It stops before end_kernel, so the
// text holds only the opening loads and the operation itself, and nothing is installed or run.
std::string emitted(const std::function<void(P&)>& body, u8 kind = ProcJitAvx512F64) {
    P p(kind);
    p.scratch_base = 8;
    p.begin_kernel("k", 32, 8, 0);
    body(p);
    // The data pointer can be null when nothing was emitted, and a std::string must not be built
    // from a null pointer.
    return p.failed ? "failed" : hex(std::string(p.code->data ? p.code->data : "", p.code->length));
}

TEST(Avx512Kernels, MathCallSites) {
    // Until the inline kernels land every math op marks the kernel failed and emits nothing.
    if (!avx512_inline_kernel(MathExp)) {
        EXPECT_EQ(emitted([](P& p) { p.exp_(7, 8); }), "failed");
    }
    if (!avx512_inline_kernel(MathAtan2)) {
        EXPECT_EQ(emitted([](P& p) { p.atan2_(7, 8, 9); }), "failed");
    }
    StandIn512 e(MathExp, twice), s(MathSin, twice), w(MathPow, difference);
    // mov rax, [rdi + 0x20] and mov rcx, [rdi + 0x60], which fetch entries 4 and 12 of the values
    // table. Later tests put the constant table in entry 4.
    const std::string loads = "48 8B 47 20 48 8B 4F 60";
    // The argument already in zmm0 and the destination zmm1: no move before or after.
    EXPECT_EQ(emitted([](P& p) { p.exp_(1, 0); }), loads + " 62 F1 FD 48 58 C8");
    EXPECT_EQ(emitted([](P& p) { p.exp_(7, 9); }),
              loads + " 62 D1 FD 48 28 C1 62 F1 FD 48 58 C8 62 F1 FD 48 28 F9");  // moves in and out
    // pow with x in zmm1 and y in zmm0: swapped through zmm2.
    EXPECT_EQ(emitted([](P& p) { p.pow_(0, 1, 0); }),
              loads + " 62 F1 FD 48 28 D0 62 F1 FD 48 28 C1 62 F1 FD 48 28 CA 62 F1 FD 48 5C C1");
    EXPECT_EQ(emitted([](P& p) { p.pow_(0, 0, 1); }), loads + " 62 F1 FD 48 5C C1");
    // f32 kernels refuse every math op.
    EXPECT_EQ(emitted([](P& p) { p.exp_(1, 0); }, ProcJitAvx512F32), "failed");
    // A scratch base whose rows pass 0x7FFFFFFF refuses.
    EXPECT_EQ(emitted([](P& p) {
                  // Rows are 64 bytes, so this base puts the first scratch row at 0x7FFFFFC0,
                  // which still fits a signed 32-bit displacement. The next row would start at
                  // 0x80000000, which does not.
                  p.scratch_base = 0x7FFFFFFF / 64;
                  p.exp_(1, 0);
              }),
              "failed");
    // After sin_ the next plane access loads its base register again; after exp_ it does not.
    P p(ProcJitAvx512F64);
    p.begin_kernel("k", 32, 8, 0);
    p.load_v(9, 0, 7);
    p.exp_(10, 9);
    u64 at = p.code->length;
    p.load_v(11, 1, 7);
    // Ten bytes are the vector load alone: exp_ left the cached plane base in its register.
    EXPECT_EQ(p.code->length - at, 10u);
    p.sin_(12, 11);
    at = p.code->length;
    p.load_v(13, 2, 7);
    // Seven bytes more than after exp_: the base pointer is fetched again before the vector load.
    // Without it the load would go through a register that sin_ may have overwritten.
    EXPECT_EQ(p.code->length - at, 17u);
    EXPECT_EQ(p.failed, 0);
}

// A kernel reading the value plane before and after sin_ (whose 2/pi table fetch overwrites r8, the
// plane's cached base): the reads after it load the base again and see the plane.
TEST(Avx512Kernels, PlaneReadsAroundSinSeeThePlane) {
    VEXA_REQUIRE_AVX512();
    Workspace w;
    // The math kernels find their constants through entry 4 of the values table. The cast is
    // needed only because that table holds non-const pointers.
    w.values[4] = const_cast<double*>(VEXAPI_Ctl_TranscConstTable());
    // 1e14 and 1e300 are far outside the range of a simple reduction by pi/2, and -0.0 checks that
    // the sign of zero survives.
    const double x[8] = {0.5, -1.25, 3.0, 1e14, 1e300, -0.0, 20.0, 7.5};
    double* plane = w.plane<double>(kRowD);
    for (int l = 0; l < 8; ++l) {
        plane[l] = x[l];
        // Known markers in row 2, which the kernel reads only after sin_. With a stale base
        // register the copy in row 3 would not show them.
        plane[16 + l] = 100.0 + l;
    }
    Kernel512 k(ProcJitAvx512F64, [](P& p) {
        p.trig_base = 1249;  // where the trigonometric group starts in the constant table
        p.load_v(20, 0, kRowD);
        p.sin_(21, 20);
        p.store_v(21, 1, kRowD);
        p.load_v(22, 2, kRowD);
        p.store_v(22, 3, kRowD);
    });
    ASSERT_TRUE(k.ready());
    k(w);
    for (int l = 0; l < 8; ++l) {
        // The tolerance is relative, about one unit in the last place. For -0.0 it is 0, so the
        // difference must be exactly 0.
        EXPECT_NEAR(plane[8 + l], std::sin(x[l]), 2e-16 * std::fabs(std::sin(x[l]))) << x[l];
        EXPECT_EQ(plane[24 + l], 100.0 + l) << l;
    }
    // EXPECT_NEAR treats -0.0 and +0.0 as equal, so the sign needs its own bit comparison.
    EXPECT_EQ(bits_of(plane[8 + 5]), bits_of(-0.0));
}

// ---- structure ------------------------------------------------------------------------------------

// void vexa_avx512_sentinel_call(entry, values, adjoints, state): zmm0-31 and k1-k7 from state
// (2048 bytes of registers, then 8 words of masks), rbx, rbp, r12-r15 set to sentinels; after the
// call every vector and mask register goes back into state and rbx, rbp, r12-r15, rdi, rsi follow
// at byte 2112.
extern "C" void vexa_avx512_sentinel_call(void* entry, void* const* values, void* const* adjoints, u64* state);
// entry moves to rax, and values and adjoints shift into rdi and rsi, where a kernel expects them.
// state is pushed last so that [rsp] finds it again after the call, whatever the kernel did to
// r11. Seven pushes and the return address make 64 bytes, which keeps rsp 16-byte aligned at the
// call. k0 is stored afterwards but never loaded. The pops must mirror the pushes, or the caller's
// registers come back wrong.
asm(R"(
    .intel_syntax noprefix
    .text
    .p2align 4
vexa_avx512_sentinel_call:
    push rbx
    push rbp
    push r12
    push r13
    push r14
    push r15
    push rcx
    mov rax, rdi
    mov rdi, rsi
    mov rsi, rdx
    mov r11, rcx
    vmovdqu64 zmm0, [r11 + 0]
    vmovdqu64 zmm1, [r11 + 64]
    vmovdqu64 zmm2, [r11 + 128]
    vmovdqu64 zmm3, [r11 + 192]
    vmovdqu64 zmm4, [r11 + 256]
    vmovdqu64 zmm5, [r11 + 320]
    vmovdqu64 zmm6, [r11 + 384]
    vmovdqu64 zmm7, [r11 + 448]
    vmovdqu64 zmm8, [r11 + 512]
    vmovdqu64 zmm9, [r11 + 576]
    vmovdqu64 zmm10, [r11 + 640]
    vmovdqu64 zmm11, [r11 + 704]
    vmovdqu64 zmm12, [r11 + 768]
    vmovdqu64 zmm13, [r11 + 832]
    vmovdqu64 zmm14, [r11 + 896]
    vmovdqu64 zmm15, [r11 + 960]
    vmovdqu64 zmm16, [r11 + 1024]
    vmovdqu64 zmm17, [r11 + 1088]
    vmovdqu64 zmm18, [r11 + 1152]
    vmovdqu64 zmm19, [r11 + 1216]
    vmovdqu64 zmm20, [r11 + 1280]
    vmovdqu64 zmm21, [r11 + 1344]
    vmovdqu64 zmm22, [r11 + 1408]
    vmovdqu64 zmm23, [r11 + 1472]
    vmovdqu64 zmm24, [r11 + 1536]
    vmovdqu64 zmm25, [r11 + 1600]
    vmovdqu64 zmm26, [r11 + 1664]
    vmovdqu64 zmm27, [r11 + 1728]
    vmovdqu64 zmm28, [r11 + 1792]
    vmovdqu64 zmm29, [r11 + 1856]
    vmovdqu64 zmm30, [r11 + 1920]
    vmovdqu64 zmm31, [r11 + 1984]
    kmovw k1, word ptr [r11 + 2056]
    kmovw k2, word ptr [r11 + 2064]
    kmovw k3, word ptr [r11 + 2072]
    kmovw k4, word ptr [r11 + 2080]
    kmovw k5, word ptr [r11 + 2088]
    kmovw k6, word ptr [r11 + 2096]
    kmovw k7, word ptr [r11 + 2104]
    movabs rbx, 0x1111111111111111
    movabs rbp, 0x2222222222222222
    movabs r12, 0x3333333333333333
    movabs r13, 0x4444444444444444
    movabs r14, 0x5555555555555555
    movabs r15, 0x6666666666666666
    call rax
    mov r11, [rsp]
    vmovdqu64 [r11 + 0], zmm0
    vmovdqu64 [r11 + 64], zmm1
    vmovdqu64 [r11 + 128], zmm2
    vmovdqu64 [r11 + 192], zmm3
    vmovdqu64 [r11 + 256], zmm4
    vmovdqu64 [r11 + 320], zmm5
    vmovdqu64 [r11 + 384], zmm6
    vmovdqu64 [r11 + 448], zmm7
    vmovdqu64 [r11 + 512], zmm8
    vmovdqu64 [r11 + 576], zmm9
    vmovdqu64 [r11 + 640], zmm10
    vmovdqu64 [r11 + 704], zmm11
    vmovdqu64 [r11 + 768], zmm12
    vmovdqu64 [r11 + 832], zmm13
    vmovdqu64 [r11 + 896], zmm14
    vmovdqu64 [r11 + 960], zmm15
    vmovdqu64 [r11 + 1024], zmm16
    vmovdqu64 [r11 + 1088], zmm17
    vmovdqu64 [r11 + 1152], zmm18
    vmovdqu64 [r11 + 1216], zmm19
    vmovdqu64 [r11 + 1280], zmm20
    vmovdqu64 [r11 + 1344], zmm21
    vmovdqu64 [r11 + 1408], zmm22
    vmovdqu64 [r11 + 1472], zmm23
    vmovdqu64 [r11 + 1536], zmm24
    vmovdqu64 [r11 + 1600], zmm25
    vmovdqu64 [r11 + 1664], zmm26
    vmovdqu64 [r11 + 1728], zmm27
    vmovdqu64 [r11 + 1792], zmm28
    vmovdqu64 [r11 + 1856], zmm29
    vmovdqu64 [r11 + 1920], zmm30
    vmovdqu64 [r11 + 1984], zmm31
    kmovw word ptr [r11 + 2048], k0
    kmovw word ptr [r11 + 2056], k1
    kmovw word ptr [r11 + 2064], k2
    kmovw word ptr [r11 + 2072], k3
    kmovw word ptr [r11 + 2080], k4
    kmovw word ptr [r11 + 2088], k5
    kmovw word ptr [r11 + 2096], k6
    kmovw word ptr [r11 + 2104], k7
    mov [r11 + 2112], rbx
    mov [r11 + 2120], rbp
    mov [r11 + 2128], r12
    mov [r11 + 2136], r13
    mov [r11 + 2144], r14
    mov [r11 + 2152], r15
    mov [r11 + 2160], rdi
    mov [r11 + 2168], rsi
    pop rcx
    pop r15
    pop r14
    pop r13
    pop r12
    pop rbp
    pop rbx
    vzeroupper
    ret
    .att_syntax prefix
)");

// One operation with the registers it may change. A register missing from the lists must keep its
// sentinel, so an operation that gains a scratch register needs its entry extended here and its
// callers checked.
struct SentinelCase {
    const char* what;
    std::function<void(P&)> body;
    std::vector<u16> written;  // destination and scratch vector registers
    std::vector<u16> masks;    // mask registers written
    bool reverse = false;
};

TEST(Avx512Kernels, KernelsKeepEveryRegisterOutsideTheirScratch) {
    VEXA_REQUIRE_AVX512();
    // Static storage lets the captureless lambdas below name these arrays. list mixes different
    // kinds of element, while row holds rows 4, 5 and 6 of one plane, so lower_bound_vars runs on
    // both shapes.
    static const ArrayElementRef list[4] = {{1, kRowD, 0, 0}, {1, kRowD, 1, 0}, {0, 0, 0, 2}, {1, kCellD, 1, 0}};
    static const ArrayElementRef row[3] = {{1, kRowD, 4, 0}, {1, kRowD, 5, 0}, {1, kRowD, 6, 0}};
    // Most destinations lie at zmm20 and above, clear of the low scratch registers. The wrapper's
    // vzeroupper does not touch that range, so a stray write there is seen in all 512 bits.
    const SentinelCase cases[] = {
        {"add", [](P& p) { p.add(20, 21, 22); }, {20}, {}},
        {"fabs_", [](P& p) { p.fabs_(20, 21); }, {20, 0}, {}},
        {"neg reverse", [](P& p) { p.neg(20, 21); }, {20, 15}, {}, true},
        {"load_bool", [](P& p) { p.load_bool(4, 1, kRowB); }, {0}, {4}},
        {"load_bool reverse", [](P& p) { p.load_bool(5, 1, kRowB); }, {15}, {5}, true},
        {"store_bool", [](P& p) { p.store_bool(4, 2, kRowB); }, {0}, {}},
        {"store_d", [](P& p) { p.store_d(20, 3, kCellD); }, {20, 15}, {}},
        {"is_finite", [](P& p) { p.is_finite(3, 21); }, {0, 1}, {3, 0}},
        {"is_inf", [](P& p) { p.is_inf(3, 21); }, {0, 1}, {3}},
        {"iround", [](P& p) { p.iround(20, 21); }, {20, 0, 1}, {}},
        {"itrunc itod", [](P& p) { p.itrunc(20, 21); p.itod(22, 20); }, {20, 22}, {}},
        {"cmp_ne blend", [](P& p) { p.cmp_ne(2, 21, 22); p.blend(23, 2, 21, 22); p.iblend(24, 2, 22, 21); }, {23, 24}, {2}},
        {"masks", [](P& p) { p.mask_and(2, 4, 5); p.mask_not(0, 2); p.mask_or(3, 0, 6); p.mask_imm(7, 1); }, {}, {0, 2, 3, 7}},
        {"select_by_index", [](P& p) { p.select_by_index(20, list, 4, 21); }, {20, 0, 1, 2}, {1}},
        {"read_table", [](P& p) { p.read_table(20, 1, 2, 2, 21); }, {20, 0, 1}, {1}},
        {"lower_bound_vars", [](P& p) { p.lower_bound_vars(20, list, 4, 21); }, {20, 0, 1, 2, 3, 4, 5}, {1, 2, 3}},
        {"lower_bound_vars row", [](P& p) { p.lower_bound_vars(20, row, 3, 21); }, {20, 0, 1, 2, 3, 4, 5}, {1, 2, 3}},
        {"lower_bound_table", [](P& p) { p.lower_bound_table(20, 0, 2, 3, 21); }, {20, 0, 1, 2, 3, 4}, {1, 2, 3}},
        {"set_imm", [](P& p) { p.set_imm(20, 2.5); p.set_int_imm(21, -7); }, {20, 21}, {}},
        {"exp_", [](P& p) { p.exp_(20, 22); }, {20, 0, 1, 2, 3, 4, 5}, {1}},
        {"log_", [](P& p) { p.log_(20, 22); }, {20, 0, 1, 2, 3, 4, 5}, {2, 3}},
        {"pow_", [](P& p) { p.pow_(20, 22, 21); }, {20, 0, 1, 2, 3, 4, 5}, {2, 3}},
        {"sinh_", [](P& p) { p.sinh_(20, 22); }, {20, 0, 1, 2, 3, 4, 5}, {2, 3}},
        {"cosh_", [](P& p) { p.cosh_(20, 22); }, {20, 0, 1, 2, 3, 4, 5}, {2, 3}},
        {"tanh_", [](P& p) { p.tanh_(20, 22); }, {20, 0, 1, 2, 3, 4, 5}, {2, 3}},
        {"cbrt_", [](P& p) { p.cbrt_(20, 22); }, {20, 0, 1, 2, 3, 4, 5}, {2, 3}},
        {"sin_", [](P& p) { p.sin_(20, 22); }, {20, 0, 1, 2, 3, 4, 5}, {2, 3}},
        {"cos_", [](P& p) { p.cos_(20, 22); }, {20, 0, 1, 2, 3, 4, 5}, {2, 3}},
        {"tan_", [](P& p) { p.tan_(20, 22); }, {20, 0, 1, 2, 3, 4, 5}, {2, 3}},
        {"atan_", [](P& p) { p.atan_(20, 22); }, {20, 0, 1, 2, 3, 4, 5}, {2, 3}},
        {"asin_", [](P& p) { p.asin_(20, 22); }, {20, 0, 1, 2, 3, 4, 5}, {2, 3}},
        {"acos_", [](P& p) { p.acos_(20, 22); }, {20, 0, 1, 2, 3, 4, 5}, {2, 3}},
        {"atan2_", [](P& p) { p.atan2_(20, 22, 21); }, {20, 0, 1, 2, 3, 4, 5}, {2, 3}},
        {"erf_", [](P& p) { p.erf_(20, 22); }, {20, 0, 1, 2, 3, 4, 5}, {2, 3}},
        {"erfc_", [](P& p) { p.erfc_(20, 22); }, {20, 0, 1, 2, 3, 4, 5}, {2, 3}},
        {"asinh_", [](P& p) { p.asinh_(20, 22); }, {20, 0, 1, 2, 3, 4, 5}, {2, 3}},
        {"acosh_", [](P& p) { p.acosh_(20, 22); }, {20, 0, 1, 2, 3, 4, 5}, {2, 3}},
        {"atanh_", [](P& p) { p.atanh_(20, 22); }, {20, 0, 1, 2, 3, 4, 5}, {2, 3}},
        // The spilled soft divide with dst = a = b = zmm2: zmm2 = 1.0, zmm0, zmm1 and zmm3-zmm5 kept.
        {"soft divide spilled", [](P& p) {
             // All three operands are zmm2, so the divide must read its inputs before it
             // overwrites them. zmm0, zmm1 and zmm3 to zmm5 are left out of the list because here
             // they have to come back unchanged.
             p.soft_div_inline(2, 2, 2);
         }, {2}, {2, 3}},
    };
    // The math kernels read the constant table; a nested soft divide the thread's rows.
    set_codegen_tls_context(kSoftDivideConstBase, kSoftDivideScratchBase, kSoftDivideSpillBase);
    Workspace w;
    // Ascending values, so rows 4, 5 and 6 are sorted in each lane, as a lower bound search needs.
    // Plane 0 is filled in ascending order below for the table searches.
    for (int i = 0; i < 64; ++i) w.plane<double>(kRowD)[i] = i * 0.5;
    for (int i = 0; i < 8; ++i) w.plane<double>(kCellD)[i] = 1.0 + i;
    for (int i = 0; i < 8; ++i) w.plane<double>(0)[i] = 2.0 * i;
    w.values[4] = const_cast<double*>(VEXAPI_Ctl_TranscConstTable());
    GnuTools tools;
    ASSERT_TRUE(tools.ready());
    for (const SentinelCase& c : cases) {
        Kernel512 k(ProcJitAvx512F64, c.body, c.reverse);
        ASSERT_TRUE(k.ready()) << c.what;
        for (const std::string& line : tools.disassemble(k.bytes())) {
            // The mnemonic is the text up to the first space. A line without a space is taken
            // whole.
            const std::string m = line.substr(0, line.find(' '));
            // A leading j covers every conditional jump. Kernels have to be straight-line code,
            // with the math inlined rather than called.
            EXPECT_TRUE(m != "call" && m != "jmp" && m[0] != 'j' && m != "push" && m != "pop") << c.what << ": " << line;
            EXPECT_EQ(line.find("rsp"), std::string::npos) << c.what << ": " << line;
            EXPECT_EQ(line.find("rbp"), std::string::npos) << c.what << ": " << line;
            // objdump prints (bad) for bytes it cannot decode, which would mean an emitter wrote
            // an invalid encoding.
            EXPECT_EQ(line.find("(bad)"), std::string::npos) << c.what << ": " << line;
        }
        // 264 words cover the 2112 bytes of vector and mask state, and 8 more take rbx, rbp, r12
        // to r15, rdi and rsi, in words 264 to 271.
        std::vector<u64> state(2112 / 8 + 8, 0);
        // Every qword gets a value made from its register and position, such as 0x5E00000000000302
        // for qword 2 of zmm3, so a copy from another register is noticed as well as an overwrite.
        for (int r = 0; r < 32; ++r)
            for (int q = 0; q < 8; ++q) state[r * 8 + q] = 0x5E000000ull << 32 | static_cast<u64>(r) << 8 | q;
        // Seven different 16-bit patterns, such as 0x4B4B for k1 and 0x7878 for k2. The count
        // starts at 1 because the wrapper does not load k0.
        for (int m = 1; m < 8; ++m) state[256 + m] = 0x5A5A ^ (m * 0x1111);
        // Index and key registers hold small integers and doubles the operations read.
        for (int q = 0; q < 8; ++q) {
            state[21 * 8 + q] = static_cast<u64>(q % 3);
            state[22 * 8 + q] = bits_of(1.5 * q);
        }
        // Copied after all seeding and before the call, because the wrapper writes the final
        // registers over state.
        const std::vector<u64> before = state;
        vexa_avx512_sentinel_call(reinterpret_cast<void*>(k.artifact().entry), w.values, w.adjoints, state.data());
        auto listed = [](const std::vector<u16>& v, u16 r) {
            for (u16 x : v)
                if (x == r) return true;
            return false;
        };
        // vzeroupper clears bits 128-511 of zmm0-zmm15 (caller-saved everywhere): their low 128 bits
        // and all of zmm16-zmm31 must hold the sentinels.
        for (u16 r = 0; r < 32; ++r) {
            if (listed(c.written, r)) continue;
            for (int q = 0; q < (r < 16 ? 2 : 8); ++q)
                EXPECT_EQ(state[r * 8 + q], before[r * 8 + q]) << c.what << " zmm" << r << " qword " << q;
        }
        if (std::string(c.what) == "soft divide spilled") {
            // The sentinels in zmm2 are finite nonzero doubles, so each divided by itself is
            // exactly 1.0. Only the low two qwords are compared, as the upper ones are cleared
            // before the wrapper returns.
            for (int q = 0; q < 2; ++q) EXPECT_EQ(state[2 * 8 + q], bits_of(1.0)) << "zmm2 qword " << q;
        }
        for (u16 m = 1; m < 8; ++m) {
            if (listed(c.masks, m)) continue;
            // kmovw transfers 16 bits, so only those are compared.
            EXPECT_EQ(state[256 + m] & 0xFFFF, before[256 + m] & 0xFFFF) << c.what << " k" << m;
        }
        // In the order the wrapper stores them: rbx, rbp, r12, r13, r14, r15.
        const u64 kept[6] = {0x1111111111111111ull, 0x2222222222222222ull, 0x3333333333333333ull,
                             0x4444444444444444ull, 0x5555555555555555ull, 0x6666666666666666ull};
        for (int g = 0; g < 6; ++g) EXPECT_EQ(state[264 + g], kept[g]) << c.what << " general register " << g;
        // The calling convention would let a function change rdi and rsi, but kernels must keep
        // them: any later operation in the same kernel may load a plane base through them.
        EXPECT_EQ(state[270], reinterpret_cast<u64>(w.values)) << c.what << " rdi";
        EXPECT_EQ(state[271], reinterpret_cast<u64>(w.adjoints)) << c.what << " rsi";
    }
}

}  // namespace
}  // namespace vexang::test
