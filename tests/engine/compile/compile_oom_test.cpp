// Out of memory while compiling: every allocation point of a whole forward and reverse compile
// fails once (the engine's allocation-failure hook), on each code generator the host runs. The
// process never aborts, nothing leaks (the sanitizer pass), the tape's other segments still compile
// when they can, and every replay gives the interpreter's bits.
#include <gtest/gtest.h>

#include <string>

#include "host_isa.h"
#include "random_tape.h"

using namespace vexang;
using namespace vexang::test;

namespace {

// One tape with math, selects, integers and two checkpoints (every third seed has table reads).
constexpr u64 kSeed = 20261216;
constexpr TapeShape kShape{24, 3, 0};

// Forward and reverse on the tape against an uncompiled copy of it; "" when the bits agree.
std::string replay_difference(u32 id, RandomTape& compiled, RandomTape& plain) {
    std::string out;
    with_workspace_kind(workspace_kind_of_id(id), [&](auto kd) {
        using K = decltype(kd);
        KernelWorkspace<K> want(plain.tape), got(compiled.tape);
        write_inputs(want, plain, kSeed);
        write_inputs(got, compiled, kSeed);
        VEXAPI_Ctl_ForwardWS(plain.tape, want.v, want.d, &want.flags, K::kind, nullptr);
        VEXAPI_Ctl_ForwardWS(compiled.tape, got.v, got.d, &got.flags, K::kind, nullptr);
        want.begin_seeds();
        got.begin_seeds();
        for (u64 c : plain.outputs)
            if (!(c & 8) && (c & 2)) {
                want.seed(c, 0, 1);
                got.seed(c, 0, 1);
            }
        VEXAPI_Ctl_ReverseWS(plain.tape, want.v, want.d, &want.flags, K::kind, nullptr);
        VEXAPI_Ctl_ReverseWS(compiled.tape, got.v, got.d, &got.flags, K::kind, nullptr);
        for (u64 c : plain.outputs)
            if (!(c & 8)) {
                const auto a = want.value(c), b = got.value(c);
                if (std::memcmp(&a, &b, sizeof a) != 0 && !(a != a && b != b)) out = "value of " + std::to_string(c);
            }
        for (u64 c : plain.double_inputs)
            if (c & 2) {
                const auto a = want.adjoint(c), b = got.adjoint(c);
                if (std::memcmp(&a, &b, sizeof a) != 0 && !(a != a && b != b) && !(a == 0 && b == 0) &&
                    !(K::W > 1 && !(c & 4)))
                    out = "adjoint of " + std::to_string(c);
            }
    });
    return out;
}

u64 compile_all(Tape* t, u32 id, bool reverse) {
    const auto b = static_cast<VEXAPI_CompileBackend>(id);
    u64 n = VEXAPI_Ctl_TapeCompile(t, 0, t->checkpoints.size, b);
    if (reverse) n += VEXAPI_Ctl_TapeCompileReverse(t, b);
    return n;
}

class CompileOutOfMemory : public ::testing::TestWithParam<u32> {};

TEST_P(CompileOutOfMemory, EveryAllocationPointFailsOnceWithoutAbortOrLeak) {
    const u32 id = GetParam();
    if (!vexa_test::host_runs_backend(id)) GTEST_SKIP();
    setenv("VEXANG_QUIET_BACKEND_MISMATCH", "1", 1);
    // The text generators run the system compiler or assembler on every kernel that survives:
    // forward only, on one segment (their reverse kernels share the buffers swept on the others).
    const bool text = !processor_kind_is_machine_code(backend_processor_kind(id));
    const bool reverse = !text;
    const TapeShape shape = text ? TapeShape{16, 1, 0} : kShape;
    auto plain = record_random_tape(kSeed, shape);
    u64 points = 0, compiled_whole = 0;
    {
        auto t = record_random_tape(kSeed, shape);
        test_fail_nth_allocation(0);
        compiled_whole = compile_all(t->tape, id, reverse);
        points = test_fail_nth_allocation(0);
    }
    ASSERT_GT(compiled_whole, 0u) << "id " << id << " compiles nothing of the tape";
    ASSERT_GT(points, 0u);
    u64 fewer = 0;
    for (u64 k = 1; k <= points; ++k) {
        auto t = record_random_tape(kSeed, shape);
        ::testing::internal::CaptureStderr();
        test_fail_nth_allocation(k);
        const u64 n = compile_all(t->tape, id, reverse);
        test_fail_nth_allocation(0);
        ::testing::internal::GetCapturedStderr();
        fewer += n < compiled_whole;
        ASSERT_EQ(replay_difference(id, *t, *plain), "") << "id " << id << ", allocation " << k << " of " << points;
    }
    std::printf("id %u: %llu allocation points, %llu of them cost kernels\n", id,
                static_cast<unsigned long long>(points), static_cast<unsigned long long>(fewer));
    EXPECT_GT(fewer, 0u);
}

// One id per code generator: AVX2 and x64 scalar machine code, AVX-512 machine code, the x86
// assembly texts, C++ source, and the AArch64 machine code and text (run where the host runs them,
// under qemu on x86-64 builds).
INSTANTIATE_TEST_SUITE_P(Generators, CompileOutOfMemory, ::testing::Values(13u, 16u, 21u, 14u, 3u, 4u, 0u, 15u, 7u),
                         [](const ::testing::TestParamInfo<u32>& i) { return "id" + std::to_string(i.param); });

}  // namespace
