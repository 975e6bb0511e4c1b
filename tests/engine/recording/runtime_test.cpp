// Thread state, failure policy, recording flags, versions and GrowArray.
#include <gtest/gtest.h>

#include <thread>

#include "recording/grow_array.h"
#include "recording/recording_context.h"
#include "recording/runtime.h"
#include "recording/session.h"
#include "vexaNG/apiNG.h"

using namespace vexang;

namespace {

// Puts a minimal open recording on the calling thread (what a start does to the thread state).
void open_test_recording() {
    ThreadRecordingState& s = thread_state();
    s.context = context_new(kDefaultChunkBytes);
    ASSERT_NE(s.context, nullptr);
    s.active = 1;
    recording_count_up();
    thread_exit_guard_arm();
}

void close_test_recording() {
    ThreadRecordingState& s = thread_state();
    if (s.active) {
        s.active = 0;
        recording_count_down();
    }
    context_discard(s.context);
    s.context = nullptr;
}

}  // namespace

TEST(Runtime, VersionAnswers) {
    EXPECT_STREQ(VEXAPI_Ctl_Version(), "2.22.1");
    EXPECT_EQ(VEXAPI_Ctl_AbiRevision(), 3);
    EXPECT_EQ(VEXAPI_Ctl_IRVersion(), 20);
}

TEST(Runtime, LastErrorPriority) {
    struct Case {
        u8 load, failure, tap, overflow, sessions;
        int expected;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 3}, {0, 1, 0, 1, 0, 2}, {1, 1, 1, 0, 0, 4},
        {0, 1, 1, 0, 0, 1}, {0, 0, 1, 0, 0, 6}, {1, 0, 0, 1, 0, 2}, {0, 0, 0, 0, 1, 3},
    };
    for (const Case& c : cases) {
        ThreadRecordingState& s = thread_state();
        s.err_load_failed = c.load;
        s.err_failure = c.failure;
        s.err_scalar_tap = c.tap;
        s.err_code_overflow = c.overflow;
        s.err_sessions_exhausted = c.sessions;
        EXPECT_EQ(VEXAPI_Ctl_GetLastError(), c.expected);
        VEXAPI_Ctl_ClearError();
        EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 0);
    }
}

TEST(Runtime, CodeOverflowSetsTwoErrorsAndPauses) {
    open_test_recording();
    record_code_overflow();
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 2);
    EXPECT_FALSE(VEXAPI_Ctl_IsRecording());
    EXPECT_EQ(recording_count(), 0);
    VEXAPI_Ctl_ClearError();
    close_test_recording();
}

TEST(Runtime, PauseResumeAndFailure) {
    uint8_t flag = 7;
    VEXAPI_Ctl_RegisterRecordingFlag(&flag);
    EXPECT_EQ(flag, 0);

    VEXAPI_Ctl_PauseRecording();  // no context: nothing changes
    EXPECT_EQ(recording_count(), 0);

    open_test_recording();
    EXPECT_EQ(flag, 1);
    EXPECT_TRUE(VEXAPI_Ctl_IsRecording());
    VEXAPI_Ctl_PauseRecording();
    VEXAPI_Ctl_PauseRecording();
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(recording_count(), 0);
    VEXAPI_Ctl_ResumeRecording();
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(active_recording_context(), thread_state().context);

    record_failure();  // pauses; resume refused until the error is cleared
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(active_recording_context(), nullptr);
    VEXAPI_Ctl_ResumeRecording();
    EXPECT_FALSE(VEXAPI_Ctl_IsRecording());
    VEXAPI_Ctl_ClearError();
    VEXAPI_Ctl_ResumeRecording();
    EXPECT_TRUE(VEXAPI_Ctl_IsRecording());
    EXPECT_EQ(flag, 1);

    close_test_recording();
    EXPECT_EQ(flag, 0);
    VEXAPI_Ctl_UnregisterRecordingFlag(&flag);
}

TEST(Runtime, FlagsFollowRecordingCountAcrossThreads) {
    uint8_t a = 0, b = 0;
    VEXAPI_Ctl_RegisterRecordingFlag(&a);
    VEXAPI_Ctl_RegisterRecordingFlag(&a);  // registered twice
    open_test_recording();
    VEXAPI_Ctl_RegisterRecordingFlag(&b);  // registered while recording: reads 1 at once
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);

    std::atomic<int> stage{0};
    std::thread other([&] {
        open_test_recording();
        stage = 1;
        while (stage != 2) std::this_thread::yield();
        VEXAPI_Ctl_PauseRecording();
        close_test_recording();
    });
    while (stage != 1) std::this_thread::yield();
    EXPECT_EQ(recording_count(), 2);
    close_test_recording();
    EXPECT_EQ(a, 1) << "the other thread still records";
    stage = 2;
    other.join();
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);

    // One unregistration removes only the first copy of a twice-registered flag.
    VEXAPI_Ctl_UnregisterRecordingFlag(&a);
    open_test_recording();
    EXPECT_EQ(a, 1);
    VEXAPI_Ctl_UnregisterRecordingFlag(&a);
    a = 0;
    close_test_recording();
    open_test_recording();
    EXPECT_EQ(a, 0) << "no longer registered";
    close_test_recording();
    VEXAPI_Ctl_UnregisterRecordingFlag(&b);
    VEXAPI_Ctl_UnregisterRecordingFlag(&b);  // not registered: nothing happens
}

TEST(Runtime, ThreadExitWhileRecordingReleasesFlagsAndContext) {
    uint8_t flag = 0;
    VEXAPI_Ctl_RegisterRecordingFlag(&flag);
    std::thread t([] {
        open_test_recording();
        // exits without stopping
    });
    t.join();
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(recording_count(), 0);
    VEXAPI_Ctl_UnregisterRecordingFlag(&flag);
    // A leaked context would be reported by the sanitizer pass.
}

TEST(Runtime, SessionCounterHook) {
    EXPECT_EQ(VEXAPI_Ctl_Test_GetSessionGen(), thread_state().session_generation);
    u64 saved = g_session_counter.load();
    VEXAPI_Ctl_Test_SetSessionCounter(41);
    EXPECT_EQ(g_session_counter.load(), 41u);
    VEXAPI_Ctl_Test_SetSessionCounter(saved);
}

TEST(GrowArrayTest, GrowthAndResize) {
    GrowArray<u64> a{};
    vec_push(a, u64{1});
    EXPECT_EQ(a.capacity, 4u);
    for (u64 i = 2; i <= 4; ++i) vec_push(a, i);
    EXPECT_EQ(a.capacity, 4u);
    vec_push(a, u64{5});
    EXPECT_EQ(a.capacity, 8u);
    EXPECT_EQ(a.size, 5u);

    GrowArray<u64> b{};
    vec_reserve(b, 4);
    vec_resize_fill(b, 9, u64{7});
    EXPECT_EQ(b.capacity, 16u);
    EXPECT_EQ(b.size, 9u);
    EXPECT_EQ(b.data[8], 7u);
    u64* storage = b.data;
    vec_resize_fill(b, 2, u64{0});
    EXPECT_EQ(b.size, 2u);
    EXPECT_EQ(b.capacity, 16u);
    EXPECT_EQ(b.data, storage) << "shrinking keeps the storage";
    vec_free(a);
    vec_free(b);
}

TEST(GrowArrayTest, FailureIsSticky) {
    GrowArray<u32> a{};
    for (u32 i = 0; i < 4; ++i) vec_push(a, i);
    test_fail_nth_allocation(1);
    EXPECT_FALSE(vec_push(a, 99u));
    test_fail_nth_allocation(0);
    EXPECT_TRUE(a.failed);
    EXPECT_EQ(a.size, 4u);
    EXPECT_EQ(a.data[3], 3u);
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 1);
    EXPECT_FALSE(vec_push(a, 100u)) << "no growth after a failure, even when memory is back";
    EXPECT_FALSE(vec_resize_fill(a, 10, 0u));
    EXPECT_TRUE(vec_resize_fill(a, 2, 0u)) << "shrinking needs no memory";
    VEXAPI_Ctl_ClearError();
    vec_free(a);
}

// The recording gate every export reads first is the context exactly while the active byte is
// set, through every writer of the byte or the context: start, pause, resume, failure, stop and
// direct writes of the two fields. Exports called while the gate is null leave bindings alone,
// except that a destructor in a paused stretch still clears its address (a failed recording's
// bindings stay: it ends with no tape).
TEST(Runtime, GateFollowsActiveByteAndContext) {
    ThreadRecordingState& s = thread_state();
    auto expected = [&]() -> RecordingContext* { return (s.active != 0 && s.context) ? s.context.value : nullptr; };
    ASSERT_EQ(active_recording_context(), nullptr);

    VEXAPI_Ctl_StartRecording();
    ASSERT_NE(s.context, nullptr);
    RecordingContext* c = s.context;
    EXPECT_EQ(active_recording_context(), c);
    double x = 1.5;
    const u64 code = VEXAPI_MarkAsInput(&x);
    ASSERT_NE(code, 0u);

    double y = 2.5, z = 0.5;
    const u64 ycode = VEXAPI_MarkAsInput(&y);
    ASSERT_NE(ycode, 0u);
    ASSERT_NE(VEXAPI_MarkAsInput(&z), 0u);
    const u64 pos = c->tape.byte_pos;
    EXPECT_EQ(write_gate(), c);
    VEXAPI_Ctl_PauseRecording();
    EXPECT_EQ(active_recording_context(), nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(write_gate()), kPausedWriteGate);
    VEXAPI_Mtt(&x, &x, &y);  // paused: records nothing, and the value written is a constant
    EXPECT_EQ(shadow_lookup(c, &y), 0u);
    EXPECT_EQ(c->tape.byte_pos, pos);
    EXPECT_EQ(shadow_lookup(c, &x), code);
    VEXAPI_VarDestructor(&z);  // paused: a value's death still clears its address
    EXPECT_EQ(shadow_lookup(c, &z), 0u);
    VEXAPI_Ctl_ResumeRecording();
    EXPECT_EQ(active_recording_context(), c);

    record_failure();
    EXPECT_EQ(active_recording_context(), nullptr);
    EXPECT_EQ(write_gate(), nullptr);
    VEXAPI_VarDestructor(&x);
    VEXAPI_Mtt(&x, &x, &x);  // a failed recording: no binding changes
    EXPECT_EQ(shadow_lookup(c, &x), code);
    VEXAPI_Ctl_ResumeRecording();  // refused while the error stands
    EXPECT_EQ(active_recording_context(), nullptr);
    VEXAPI_Ctl_ClearError();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(write_gate()), kPausedWriteGate);
    VEXAPI_Ctl_ResumeRecording();
    EXPECT_EQ(active_recording_context(), c);
    EXPECT_EQ(write_gate(), c);

    // Direct writes of either field keep the gate in step.
    s.active = 0;
    EXPECT_EQ(active_recording_context(), expected());
    EXPECT_EQ(active_recording_context(), nullptr);
    s.active = 1;
    EXPECT_EQ(active_recording_context(), c);
    s.context = nullptr;
    EXPECT_EQ(active_recording_context(), nullptr);
    EXPECT_EQ(write_gate(), nullptr);
    s.context = c;
    EXPECT_EQ(active_recording_context(), c);
    VEXAPI_VarDestructor(&x);
    EXPECT_EQ(shadow_lookup(c, &x), 0u);

    Tape* t = VEXAPI_Ctl_StopRecording();
    EXPECT_EQ(s.context, nullptr);
    EXPECT_EQ(active_recording_context(), nullptr);
    EXPECT_EQ(write_gate(), nullptr);
    s.active = 1;  // a set byte without a context opens nothing
    EXPECT_EQ(active_recording_context(), expected());
    EXPECT_EQ(active_recording_context(), nullptr);
    s.active = 0;
    VEXAPI_Ctl_FreeTape(t);
    VEXAPI_Ctl_ClearError();
}
