/*
 * Tests the per-thread state of code generation, the divide switch read from the environment, and
 * the marking of a kernel as unsupported. The thread test holds two workers at a barrier so that
 * both contexts are set at the same time. The switch is fixed by its first query in a process, so
 * its test starts its own executable once per value and tells the child by an environment variable
 * what to expect.
 */
#include "codegen/codegen_context.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace vexang {
namespace {

TEST(CodegenThreadContext, EachThreadHasItsOwn) {
    // Counts the workers that have set their context. Without this wait one thread could finish
    // before the other began, and a context shared by both would still pass.
    std::atomic<int> ready{0};
    auto worker = [&ready](u64 base, u64* seen_at_start, u64* seen) {
        seen_at_start[0] = codegen_tls_div_const_base();
        seen_at_start[1] = codegen_tls_scratch_base();
        seen_at_start[2] = codegen_tls_spill_base();
        set_codegen_tls_context(base, base + 1, base + 2);
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();  // both have set theirs
        seen[0] = codegen_tls_div_const_base();
        seen[1] = codegen_tls_scratch_base();
        seen[2] = codegen_tls_spill_base();
    };
    u64 start_a[3], start_b[3], a[3], b[3];
    std::thread ta(worker, kSoftDivideConstBase, start_a, a);
    std::thread tb(worker, 100, start_b, b);
    ta.join();
    tb.join();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(start_a[i], 0u);
        EXPECT_EQ(start_b[i], 0u);
        EXPECT_EQ(a[i], kSoftDivideConstBase + i);
        EXPECT_EQ(b[i], 100u + i);
    }
    set_codegen_tls_context(kSoftDivideConstBase, kSoftDivideScratchBaseScalar, kSoftDivideSpillBaseScalar);
    // Pins the values of the three constants, so a change to any of them is noticed here.
    EXPECT_EQ(codegen_tls_div_const_base(), 5953u);
    EXPECT_EQ(codegen_tls_scratch_base(), 58u);
    EXPECT_EQ(codegen_tls_spill_base(), 79u);
    // Puts the main thread back to zeros, as tests run later on it share this context.
    set_codegen_tls_context(0, 0, 0);
}

// VEXANG_DIVLESS is read once per process: each value is checked in a child process, which also
// changes the variable after its first query and sees no effect.
TEST(DivideSwitch, ReadOncePerProcess) {
    // This branch runs in the child process only. It returns before the table, so a child does not
    // start children of its own.
    if (const char* expect = std::getenv("VEXA_TEST_DIVLESS_EXPECT")) {
        const bool on = expect[0] == '1';
        EXPECT_EQ(divless_enabled(), on);
        // Flips the variable to the opposite value, so a second read of the environment would
        // change the answer.
        setenv("VEXANG_DIVLESS", on ? "0" : "1", 1);
        EXPECT_EQ(divless_enabled(), on) << "changes after the first query have no effect";
        return;
    }
    // A leading '1' switches it on whatever follows; an empty, unset or other value, even one with
    // a blank before the 1, leaves it off.
    struct Case {
        const char* value;  // null: unset
        bool on;
    } cases[] = {{"1", true},     {"10", true},  {"1abc", true}, {"0", false},
                 {"", false},     {"true", false}, {" 1", false}, {nullptr, false}};
    for (const Case& c : cases) {
        std::vector<std::string> vars;
        // Copies the environment without both test variables, so an inherited setting cannot reach
        // the child; 15 and 18 are the lengths of the two prefixes.
        for (char** p = environ; *p; ++p)
            if (std::strncmp(*p, "VEXANG_DIVLESS=", 15) != 0 && std::strncmp(*p, "VEXA_TEST_DIVLESS_", 18) != 0)
                vars.emplace_back(*p);
        if (c.value) vars.push_back(std::string("VEXANG_DIVLESS=") + c.value);
        vars.push_back(std::string("VEXA_TEST_DIVLESS_EXPECT=") + (c.on ? "1" : "0"));
        // Built only after vars is complete: growing vars could move its strings and leave these
        // pointers dangling.
        std::vector<char*> env;
        for (std::string& v : vars) env.push_back(v.data());
        env.push_back(nullptr);
        // The running test binary starts itself, filtered to this one test.
        const char* argv[] = {"/proc/self/exe", "--gtest_filter=DivideSwitch.ReadOncePerProcess", nullptr};
        pid_t pid;
        ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), env.data()), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The child's checks arrive here as its exit status, which is nonzero when a test in it
        // fails.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "VEXANG_DIVLESS=" << (c.value ? c.value : "(unset)");
    }
}

// Adds a field behind the common head, so a write past the head's failed flag can be noticed.
struct FakeGenerator : GeneratorHead {
    int other_state = 7;
};

TEST(SetUnsupported, MarksTheKernelFailedAndNothingElse) {
    FakeGenerator g{};
    std::strcpy(g.entry_name, "vexang_seg_3");
    g.other_state = 7;
    EXPECT_EQ(g.failed, 0);
    set_unsupported(&g, 5, 6);
    EXPECT_EQ(g.failed, 1);
    // A second report must leave the mark set; it does not toggle or clear it.
    set_unsupported(&g, 0, 0);
    EXPECT_EQ(g.failed, 1);
    EXPECT_STREQ(g.entry_name, "vexang_seg_3");
    EXPECT_EQ(g.other_state, 7);
}

}  // namespace
}  // namespace vexang
