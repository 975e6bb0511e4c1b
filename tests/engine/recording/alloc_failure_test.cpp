// Every allocation failure on the recording path reports error 1, pauses the recording and leaks
// nothing (the sanitizer pass checks the leaks).
#include <gtest/gtest.h>

#include "blocks/cb_node.h"
#include "recording/constant_pool.h"
#include "recording/recording_context.h"
#include "recording/slots.h"

using namespace vexang;

namespace {

// A recording that exercises every growth of the tape store: chunks, checkpoints, slot tables,
// free lists, the release log, slot flags, frozen planes, the constant index and arrays.
void scenario(Tape* t) {
    cb_open_root(t);
    for (int i = 0; i < 300; ++i) {
        u8* p = tape_reserve_op(t);
        if (p) op_record_pack(p, AddTT, make_code(i + 1, 3), 0x13, 0x23);
        u64 s = slot_alloc(t, static_cast<u8>(1 + i % 7));
        u64 code = make_code(s, static_cast<u8>(1 + i % 7));
        if (i % 3 == 0) var_release(t, code);
        if (i % 5 == 0) frozen_store(t, make_code(slot_alloc(t, 2), 2), i * 0.5);
        if (i % 11 == 0) slot_flag_set(t, code, kSlotFlagOutput);
        constant_lookup(t, i * 0.25);
        if (i % 50 == 49) record_checkpoint(t);
        if (i % 40 == 0) {
            u64 v[4] = {u64(i), 1, 2, 3};
            array_intern(t, 1, 4, v, 4);
        }
        if (i == 150) vec_push(t->print_marks, PrintMark{code, 0, ~u64{0}, nullptr, 0});
    }
    cb_seal_root(t);
}

}  // namespace

TEST(AllocationFailure, EveryFailureIsReportedAndLeaksNothing) {
    // Count the allocations of one clean run.
    test_fail_nth_allocation(0);
    {
        RecordingContext* c = context_new(256);
        scenario(&c->tape);
        context_discard(c);
    }
    u64 total = test_fail_nth_allocation(0);
    ASSERT_GT(total, 50u);
    ASSERT_EQ(VEXAPI_Ctl_GetLastError(), 0);

    for (u64 n = 1; n <= total; ++n) {
        ThreadRecordingState& s = thread_state();
        test_fail_nth_allocation(n);
        RecordingContext* c = context_new(256);
        bool failed_in_init = VEXAPI_Ctl_GetLastError() != 0;
        if (c && !failed_in_init) {
            s.context = c;
            s.active = 1;
            recording_count_up();
        }
        if (c) scenario(&c->tape);
        test_fail_nth_allocation(0);
        EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 1) << "allocation " << n;
        EXPECT_EQ(s.active, 0) << "allocation " << n << ": the recording is paused";
        EXPECT_EQ(recording_count(), 0);
        s.context = nullptr;
        context_discard(c);
        VEXAPI_Ctl_ClearError();
    }
}

TEST(AllocationFailure, FailedChunkRolloverStopsTheFastPath) {
    Tape t;
    tape_init(&t, 32);
    tape_reserve_op(&t);
    tape_reserve_op(&t);
    test_fail_nth_allocation(1);
    EXPECT_EQ(tape_reserve_op(&t), nullptr);
    test_fail_nth_allocation(0);
    EXPECT_EQ(t.current_chunk, nullptr);
    EXPECT_EQ(tape_position(&t), 32u) << "nothing was appended";
    tape_destroy(&t);
    VEXAPI_Ctl_ClearError();
}

TEST(AllocationFailure, ConstantsAreAppendedWhenTheIndexCannotGrow) {
    Tape t;
    tape_init(&t, 64);
    test_fail_nth_allocation(1);  // the index's first allocation
    u64 a = constant_lookup(&t, 3.5);
    test_fail_nth_allocation(0);
    EXPECT_NE(a, 0u);
    EXPECT_EQ(t.constants.data[a], 0x400C000000000000ull);
    VEXAPI_Ctl_ClearError();
    tape_destroy(&t);
}
