/*
 * Checks which kernel backends the engine accepts on a host, comparing its answers with a
 * requirement string kept here and with the compiler runtime's CPU probes. Where a test needs
 * another environment, the parent starts a child test through test::run_child, the child prints
 * key=value lines, and the parent picks them out with test::child_value. A separate process is
 * needed because the switch and the chunk size are expected to keep their first value for the life
 * of a process. The notices on stderr are compared byte for byte, so the order in which the child
 * gates its ids matters.
 */
#include "compile/host_gate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "child_process.h"
#include "compile/artifact_install.h"

namespace vexang {
namespace {

// The requirement of every id, written out independently of the engine's table:
// '-' none, '2' AVX2, '5' AVX-512 (F+DQ+VL), 'a' AArch64; ids 0..23, then id 99.
constexpr const char kRequirements[] = "-252525aa---525a2a-2525a-";
// Paired with kRequirements by position, not by id: index 24 is id 99, an id expected to have no
// requirement. A new id needs an entry at the same place in both.
constexpr u32 kIds[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 99};

// The host's instruction sets as the compiler's runtime sees them: an oracle apart from our probes.
bool oracle_avx2() {
    __builtin_cpu_init();
    // FMA is asked for along with AVX2, so a host with AVX2 alone counts as lacking the '2'
    // requirement.
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
bool oracle_avx512() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512vl");
}

// '1'/'0' per id of kIds, for a host with the given instruction sets.
std::string expected_support(bool avx2, bool avx512) {
    std::string s;
    for (size_t i = 0; i < sizeof kIds / sizeof kIds[0]; ++i) {
        const char r = kRequirements[i];
        // An 'a' matches no clause and gives '0' whatever the flags. With avx2 true and avx512
        // false, ids 0 to 8 give "110101000".
        const bool yes = r == '-' || (r == '2' && avx2) || (r == '5' && avx512);
        s += yes ? '1' : '0';
    }
    return s;
}

std::string support_string() {
    std::string s;
    for (u32 id : kIds) s += VEXAPI_Ctl_HostSupportsBackend(id) ? '1' : '0';
    return s;
}

// Whole text for one backend, engine version included; a change of wording in the engine must be
// repeated here.
std::string notice(const char* name, const char* isa) {
    return std::string("[vexa] the ") + name + " backend needs a CPU with " + isa +
           " and this host does not have it (engine 2.22.1) - no kernels were installed for it.\n"
           "[vexa] Those segments replay on the interpreter: identical results, slower. Ask "
           "VEXAPI_Ctl_HostSupportsBackend() before selecting a vector backend, or "
           "VEXAPI_Ctl_HostScalarJitBackend() for the one native to this host.\n";
}

TEST(HostGate, SupportFollowsTheRequirementsOnThisHost) {
    // The CPU probes ignore this variable, so a set switch would make the two sides differ.
    if (std::getenv("VEXANG_HOST_ISA_DISABLE")) GTEST_SKIP() << "the environment disables instruction sets";
    EXPECT_EQ(support_string(), expected_support(oracle_avx2(), oracle_avx512()));
    // Id 16 has requirement '2' in the table, so the expected answer follows AVX2 alone.
    EXPECT_EQ(VEXAPI_Ctl_HostScalarJitBackend(), oracle_avx2() ? 16 : 0);
    EXPECT_EQ(host_has_avx2(), oracle_avx2());
    EXPECT_EQ(host_has_avx512(), oracle_avx512());
}

// Bit 0 is AVX2, bit 1 AVX-512 and bit 2 arm64. "avx2" gives 3 because it takes AVX-512 down with
// it. Words are matched whole and in lower case, separated by commas, spaces or tabs; a semicolon
// does not separate, and unknown words are skipped, so "foo,avx512,bar" still gives 2.
TEST(HostGate, DisableValues) {
    struct Case {
        const char* value;
        int mask;
    } cases[] = {
        {nullptr, 0},         {"", 0},          {"avx2", 3},           {"AVX2", 0},         {"avx2x", 0},
        {"xavx2", 0},         {"avx512", 2},    {"arm64", 4},          {"all", 7},          {"ALL", 0},
        {"avx512,,arm64", 6}, {"avx512 arm64", 6}, {"\tavx512\t", 2},  {"avx2,", 3},        {",,, ,\t", 0},
        {"arm64 avx2", 7},    {"avx51", 0},     {"avx2;avx512", 0},    {"foo,avx512,bar", 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_isa_disable_value(c.value), c.mask) << (c.value ? c.value : "(unset)");
}

// Child: reports what the switch in its environment gives, gates ids without a requirement, the
// AArch64 ids 7 and 15 (15 twice), 13 (twice, one thread) and 14 (two threads at once), then
// changes the switch and reports again.
TEST(HostGateChild, Report) {
    if (!test::running_as_child()) GTEST_SKIP() << "runs as a child of HostGate.EnvironmentSwitch";
    std::printf("supports=%s\n", support_string().c_str());
    std::printf("scalarjit=%d\n", VEXAPI_Ctl_HostScalarJitBackend());
    std::printf("chunk=%llu\n", static_cast<unsigned long long>(kernel_chunk_bytes()));
    for (u32 id : {0u, 9u, 99u}) EXPECT_TRUE(host_gate_backend(id)) << id;
    // The AArch64 ids pass only on an AArch64 host; elsewhere each has its notice.
    for (u32 id : {7u, 15u, 15u}) EXPECT_EQ(host_gate_backend(id), host_has_aarch64()) << id;
    std::printf("gate13=%d\n", host_gate_backend(13) ? 1 : 0);
    host_gate_backend(13);
    // Each thread writes its own element and both are joined before the reads, so no lock is
    // needed. The parent expects one notice for id 14 although two threads ask at once.
    bool gate14[2] = {};
    std::thread a([&] { gate14[0] = host_gate_backend(14); });
    std::thread b([&] { gate14[1] = host_gate_backend(14); });
    a.join();
    b.join();
    std::printf("gate14=%d%d\n", gate14[0] ? 1 : 0, gate14[1] ? 1 : 0);
    // Either value would show if it were read again: an empty switch disables nothing, and 4096 is
    // a valid chunk size.
    setenv("VEXANG_HOST_ISA_DISABLE", "", 1);
    setenv("VEXANG_KERNEL_CHUNK_BYTES", "4096", 1);
    std::printf("supports_after=%s\n", support_string().c_str());
    std::printf("chunk_after=%llu\n", static_cast<unsigned long long>(kernel_chunk_bytes()));
}

TEST(HostGate, EnvironmentSwitch) {
    const bool avx2 = oracle_avx2(), avx512 = oracle_avx512();
    struct Case {
        const char* value;
        bool avx2, avx512;
    } cases[] = {
        {"avx2", false, false},         {"AVX2", avx2, avx512},         {"avx2x", avx2, avx512},
        {"avx512,,arm64", avx2, false}, {"avx512 arm64", avx2, false},  {"all", false, false},
        {nullptr, avx2, avx512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // The chunk size ends in a letter on purpose: the leading digits count and the rest is
        // dropped, giving 65536.
        const test::ChildRun r = test::run_child(
            "HostGateChild.Report", {{"VEXANG_HOST_ISA_DISABLE", c.value}, {"VEXANG_KERNEL_CHUNK_BYTES", "65536x"}});
        ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
        const std::string want = expected_support(c.avx2, c.avx512);
        EXPECT_EQ(test::child_value(r.out, "supports"), want);
        EXPECT_EQ(test::child_value(r.out, "supports_after"), want) << "the switch is read once per process";
        EXPECT_EQ(test::child_value(r.out, "scalarjit"), c.avx2 ? "16" : "0");
        EXPECT_EQ(test::child_value(r.out, "chunk"), "65536");
        EXPECT_EQ(test::child_value(r.out, "chunk_after"), "65536");
        EXPECT_EQ(test::child_value(r.out, "gate13"), c.avx2 ? "1" : "0");
        EXPECT_EQ(test::child_value(r.out, "gate14"), c.avx512 ? "11" : "00");
        // Appended in the order the child first gates the ids: 7, 15, 13, 14. The repeated calls
        // for 15, 13 and 14 add nothing.
        std::string err;
        if (!host_has_aarch64()) {
            err += notice("arm64 NEON assembly", "AArch64 Advanced SIMD");
            err += notice("arm64 NEON JIT", "AArch64 Advanced SIMD");
        }
        if (!c.avx2) err += notice("AVX2 JIT", "AVX2");
        if (!c.avx512) err += notice("AVX-512 JIT", "AVX-512 (F+DQ+VL)");
        EXPECT_EQ(r.err, err) << "one notice per id, byte for byte";
    }
    // With the variable unset the default applies, 10 * 1024 * 1024 bytes.
    const test::ChildRun unset = test::run_child("HostGateChild.Report", {{"VEXANG_KERNEL_CHUNK_BYTES", nullptr}});
    ASSERT_EQ(unset.exit_status, 0);
    EXPECT_EQ(test::child_value(unset.out, "chunk"), "10485760");
}

}  // namespace
}  // namespace vexang
