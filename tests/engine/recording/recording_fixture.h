// A fixture for tests that open recordings on the test thread: every test starts without a
// recording and with clear errors, and whatever it leaves open is stopped and freed.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "recording/constant_pool.h"
#include "recording/emitters.h"
#include "recording/marking.h"
#include "recording/recording_context.h"
#include "recording/shadow_map.h"
#include "vexaNG/apiNG.h"

namespace vexang::testing_support {

class RecordingTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_fail_nth_allocation(0);
        VEXAPI_Ctl_ClearError();
        ASSERT_EQ(thread_state().context, nullptr);
        base_count_ = recording_count();
    }
    void TearDown() override {
        test_fail_nth_allocation(0);
        if (thread_state().context) VEXAPI_Ctl_FreeTape(VEXAPI_Ctl_StopRecording());
        for (Tape* t : owned_) VEXAPI_Ctl_FreeTape(t);
        VEXAPI_Ctl_ClearError();
        VEXAPI_Ctl_SetCustomA2PHandler(nullptr, nullptr);
        VEXAPI_Ctl_SetBreakOnActiveBoolConversion(0);
        EXPECT_EQ(recording_count(), base_count_);
    }

    RecordingContext* ctx() { return thread_state().context; }
    Tape* tape() { return &thread_state().context->tape; }

    // Stops the recording; the tape is freed at the end of the test.
    Tape* stop() {
        Tape* t = VEXAPI_Ctl_StopRecording();
        if (t) owned_.push_back(t);
        return t;
    }

    // Records a two-operand op on the values bound at a and b (constants when passive) and
    // binds the result to out, as a recorder on addresses does.
    template <u8 Op>
    u64 record2(const double* a, const double* b, double* out) {
        RecordingContext* c = active_recording_context();
        if (!c) return 0;
        u64 ca = shadow_lookup(c, a), cb = shadow_lookup(c, b);
        if (!ca && !cb) {
            shadow_unbind(c, out);
            return 0;
        }
        if (!ca) ca = constant_code(&c->tape, *a);
        if (!cb) cb = constant_code(&c->tape, *b);
        u64 r = emit_op<Op>(&c->tape, ca, cb, *a, *b, *out, nullptr, 0);
        shadow_bind_result(c, out, r);
        return r;
    }

    std::vector<Tape*> owned_;
    int base_count_ = 0;
};

}  // namespace vexang::testing_support
