/*
 * Checks the list of recording threads that a debugger reads through two exported pointers, one to
 * the head of the list and one to the sole recording thread. Worker threads enter and leave the
 * registry in a fixed order, and the main thread inspects the pointers between their steps. The
 * pool test needs an unused process, so the test binary starts itself again with an environment
 * variable set and judges the exit status. The last test runs nm and objdump on the built library
 * to check the exported symbols and the code of the stop hook.
 */
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "recording/debugger_registry.h"
#include "vexaNG/apiNG.h"

extern char** environ;

using namespace vexang;

namespace {

// A thread that runs the calls handed to it one at a time, so that the test can interleave the
// starts and stops of several recording threads.
class Worker {
public:
    // The thread starts inside the constructor and uses the mutex, the condition variable and
    // pending_ at once. thread_ is therefore the last member, so that the others are initialised
    // before it.
    Worker() : thread_([this] { loop(); }) {}
    ~Worker() {
        // An empty function is the signal to stop. It passes through the same handshake as a job,
        // so the loop has finished its work before the join.
        run(nullptr);
        thread_.join();
    }
    // Returns after the job has finished, so the caller may read whatever the job wrote. The job
    // runs with m_ held; calling run on the same worker from inside it would deadlock.
    void run(std::function<void()> f) {
        std::unique_lock<std::mutex> g(m_);
        job_ = std::move(f);
        pending_ = true;
        cv_.notify_all();
        cv_.wait(g, [this] { return !pending_; });
    }

private:
    void loop() {
        for (;;) {
            std::unique_lock<std::mutex> g(m_);
            cv_.wait(g, [this] { return pending_; });
            // Noted before pending_ is cleared: the stop request must be acknowledged like a job,
            // or the run call in the destructor would wait forever.
            bool stop = !job_;
            if (job_) job_();
            pending_ = false;
            cv_.notify_all();
            if (stop) return;
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::function<void()> job_;
    bool pending_ = false;
    std::thread thread_;
};

RecordingThreadRecord* head() { return static_cast<RecordingThreadRecord*>(VEXAPI_dbg_ptr_map_head); }

// Takes no lock while it walks the list, so call it when no thread is registering; the tests
// ensure this by waiting for their workers first. Records store next as an integer, hence the
// cast.
size_t list_length() {
    size_t n = 0;
    for (auto* r = head(); r; r = reinterpret_cast<RecordingThreadRecord*>(r->next)) ++n;
    return n;
}

// The sole pointer holds the address of the version field, not of the record's start, so
// comparisons have to go through this.
void* version_of(RecordingThreadRecord* r) { return &r->version; }

// Reads the state of the calling thread, which is why the tests call it inside a worker's job and
// carry the pointer out.
RecordingThreadRecord* own_record() { return thread_state().debugger_record; }

// Gives an empty string if the command cannot be started, and ignores its exit status. Callers
// notice a failure because the text they search for is missing.
std::string run_output(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace

TEST(DebuggerRegistry, SolePointerFollowsTheRecordingThreads) {
    Worker a, b;
    RecordingThreadRecord *ra = nullptr, *rb = nullptr;
    u64 tid_a = 0;
    a.run([&] {
        dbg_registry_enter_map(0x10000);
        ra = own_record();
        tid_a = platform::current_thread_id();
    });
    ASSERT_NE(ra, nullptr);
    EXPECT_EQ(head(), ra);
    EXPECT_EQ(VEXAPI_dbg_ptr_map_sole, version_of(ra));
    EXPECT_EQ(ra->thread_id, tid_a);
    EXPECT_EQ(ra->version, 1u);
    EXPECT_EQ(ra->shard_count, 8u);
    EXPECT_EQ(ra->buckets_per_shard, 4096u);
    EXPECT_EQ(ra->page_index_bits, 17u);
    EXPECT_EQ(ra->bucket_bytes, 16u);
    EXPECT_EQ(ra->page_entry_bytes, 8u);
    EXPECT_EQ(ra->address_grain, 8u);
    EXPECT_EQ(ra->address_shift, 3u);
    // 4096 buckets of 16 bytes make 65536, and the stride from one shard to the next is 24 bytes
    // more.
    EXPECT_EQ(ra->shard_stride, 65560u);
    EXPECT_EQ(ra->map_address, 0x10000u);
    // Measured, not assumed to be 1: records stay in the list after their threads leave, so
    // earlier tests in the same process may have added some.
    size_t length = list_length();

    b.run([&] {
        dbg_registry_enter_map(0x20000);
        rb = own_record();
    });
    EXPECT_EQ(head(), rb);
    EXPECT_EQ(rb->next, reinterpret_cast<u64>(ra));
    // With two threads recording there is no sole one, so the pointer is null until one of them
    // leaves.
    EXPECT_EQ(VEXAPI_dbg_ptr_map_sole, nullptr);

    a.run([] { dbg_registry_leave(); });
    // Leaving clears the map address but keeps the record linked, ready for the thread's next
    // recording.
    EXPECT_EQ(ra->map_address, 0u);
    EXPECT_EQ(VEXAPI_dbg_ptr_map_sole, version_of(rb));
    b.run([] { dbg_registry_leave(); });
    EXPECT_EQ(VEXAPI_dbg_ptr_map_sole, nullptr);

    // Recording again reuses the thread's record.
    a.run([&] {
        dbg_registry_enter_map(0x30000);
        EXPECT_EQ(own_record(), ra);
    });
    // Only b's record was added since the length was taken; a's second recording found its old
    // one.
    EXPECT_EQ(list_length(), length + 1);
    EXPECT_EQ(ra->map_address, 0x30000u);
    EXPECT_EQ(VEXAPI_dbg_ptr_map_sole, version_of(ra));
    a.run([] { dbg_registry_leave(); });
    EXPECT_EQ(VEXAPI_dbg_ptr_map_sole, nullptr);
}

// Runs in a fresh process (the pool is process-wide and never shrinks).
TEST(DebuggerRegistryChild, PoolOf64Records) {
    if (!std::getenv("VEXA_TEST_DBG_CHILD")) GTEST_SKIP() << "run by DebuggerRegistry.PoolExhaustion";
    // Proves that the process is fresh. A record left by another test would shift the count at
    // which the pool runs out.
    ASSERT_EQ(head(), nullptr);
    Worker keeper;   // keeps its record while the pool runs out
    RecordingThreadRecord* kept = nullptr;
    keeper.run([&] {
        dbg_registry_enter_map(0x1000);
        kept = own_record();
        dbg_registry_leave();
    });
    std::set<u64> tids{kept->thread_id};
    // Sixty-three short threads, one after another, plus the keeper fill the 64 records. Each has
    // ended before the next begins, yet its record is not handed on.
    for (int i = 1; i < 64; ++i) {
        std::thread([&, i] {
            dbg_registry_enter_map(0x1000 + 16 * u64(i));
            RecordingThreadRecord* r = own_record();
            EXPECT_EQ(VEXAPI_dbg_ptr_map_sole, version_of(r));
            tids.insert(r->thread_id);
            dbg_registry_leave();
        }).join();
    }
    EXPECT_EQ(list_length(), 64u);
    EXPECT_EQ(tids.size(), 64u);

    Worker late;   // the 65th thread
    late.run([] {
        dbg_registry_enter_map(0x9000);
        // The value 1 in place of a pointer marks a thread that asked for a record and got none.
        // It must not be dereferenced.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(own_record()), 1u);
        EXPECT_EQ(thread_state().counted_unregistered, 1);
    });
    // The unregistered thread is still counted as recording. Otherwise the pointer could name
    // another thread as the sole one while two are recording.
    EXPECT_EQ(VEXAPI_dbg_ptr_map_sole, nullptr);   // the only recording thread, yet no record
    EXPECT_EQ(list_length(), 64u);
    keeper.run([] { dbg_registry_enter_map(0x2000); });
    EXPECT_EQ(VEXAPI_dbg_ptr_map_sole, nullptr);
    late.run([] {
        dbg_registry_leave();
        EXPECT_EQ(thread_state().counted_unregistered, 0);
    });
    EXPECT_EQ(VEXAPI_dbg_ptr_map_sole, version_of(kept));
    // Recording again stays unregistered, and is counted once.
    late.run([] {
        // Two enters followed by a single leave: the sole pointer returns to the keeper below only
        // if the second enter did not raise the count again.
        dbg_registry_enter_map(0x9000);
        dbg_registry_enter_map(0x9000);
    });
    EXPECT_EQ(VEXAPI_dbg_ptr_map_sole, nullptr);
    late.run([] { dbg_registry_leave(); });
    EXPECT_EQ(VEXAPI_dbg_ptr_map_sole, version_of(kept));
    keeper.run([] { dbg_registry_leave(); });
    EXPECT_EQ(VEXAPI_dbg_ptr_map_sole, nullptr);
}

TEST(DebuggerRegistry, PoolExhaustion) {
    char self[4096];
    // readlink does not terminate its result, so one byte is held back for the zero written below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    // Without this variable the child would skip its test and still exit with 0, and the run would
    // prove nothing.
    env.emplace_back("VEXA_TEST_DBG_CHILD=1");
    std::vector<char*> envp;
    // The pointers are taken once the vector is complete; growing it afterwards could move the
    // strings and leave them dangling.
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=DebuggerRegistryChild.PoolOf64Records";
    char* argv[] = {self, filter.data(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The hook must stay a real function in the shipped library: exported, and reading its value
// from memory rather than returning a folded constant.
TEST(DebugStopHook, IsARealBreakpointTarget) {
    EXPECT_EQ(VEXAPI_Ctl_DebugStopHook(100, nullptr), 1);
    EXPECT_EQ(VEXAPI_Ctl_DebugStopHook(5, &thread_state()), 1);

    const std::string lib = VEXA_ENGINE_LIBRARY;
    std::string symbols = run_output("nm -D --defined-only '" + lib + "'");
    // T marks exported code and B zero-initialised data. The newline in the search text ties the
    // match to the end of the name, so a longer symbol with the same beginning does not count.
    EXPECT_NE(symbols.find(" T VEXAPI_Ctl_DebugStopHook\n"), std::string::npos);
    EXPECT_NE(symbols.find(" B VEXAPI_dbg_ptr_map_head\n"), std::string::npos);
    EXPECT_NE(symbols.find(" B VEXAPI_dbg_ptr_map_sole\n"), std::string::npos);

    std::string code =
        run_output("objdump -d --no-show-raw-insn --disassemble=VEXAPI_Ctl_DebugStopHook '" + lib + "'");
    size_t at = code.find("<VEXAPI_Ctl_DebugStopHook>:");
    ASSERT_NE(at, std::string::npos) << code;
    std::string body = code.substr(at);
    // An operand relative to %rip shows that the value is loaded from memory, and the next check
    // rules out a constant 1 placed straight into the return register. Both patterns assume x86-64
    // and the AT&T syntax of objdump.
    EXPECT_NE(body.find("(%rip)"), std::string::npos) << body;
    EXPECT_EQ(body.find("$0x1,%eax"), std::string::npos) << body;
    EXPECT_NE(body.find("ret"), std::string::npos) << body;
}
