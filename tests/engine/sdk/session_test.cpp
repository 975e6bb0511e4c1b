// The recording session: option policy and texts, start and stop ownership, checks handed over at
// stop, save -> load -> save, the session-id exhaustion error, and the destructor's thread rule.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <cstring>
#include <thread>

#include "recording/session.h"
#include "sdk/sdk_model.h"
#include "vexaNG/VEXAFunctions.h"

using vexaNG::VEXAFunctions;

namespace {

template <class E, class F>
std::string thrownText(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

std::shared_ptr<VEXAFunctions> recordedSession(vexang::testing_support::SdkModel& m) {
    auto s = VEXAFunctions::create();
    s->startRecording();
    m.record();
    s->stopRecording();
    return s;
}

TEST(SdkSession, OptionsAreCheckedAndKeptInOrderOfFirstSetting) {
    auto s = VEXAFunctions::create();
    s->setOption(2, 1);
    s->setOption(3, 1);
    s->setOption(2, 0);
    ASSERT_EQ(s->options().size(), 2u);
    EXPECT_EQ(s->options()[0].key, 2u);
    EXPECT_EQ(s->options()[0].value, 0u);
    EXPECT_EQ(s->options()[1].key, 3u);
    EXPECT_EQ(thrownText<std::invalid_argument>([&] { s->setOption(5, 4); }),
              "vexaNG::VEXAFunctions::setOption: rejected option id 5 with value 4 \xe2\x80\x94 unknown option id or "
              "illegal value. The option was NOT applied, and the value was never rounded to the nearest legal "
              "size. The policy lives in the library: query VEXAPI_Ctl_RecordingOptionLegal(id, value) "
              "(documented in vexaNG/apiNG).");
    EXPECT_NE(thrownText<std::invalid_argument>([&] { s->setOption(1, ~uint64_t{0}); })
                  .find("rejected option id 1 with value 18446744073709551615 "),
              std::string::npos);
    EXPECT_EQ(s->options().size(), 2u);
    // The stored options reach the engine: slot reuse off, call-site tracking on.
    s->startRecording();
    EXPECT_TRUE(VEXAPI_Ctl_IsRecording());
    s->stopRecording();
    EXPECT_NE(s->tape(), nullptr);
}

TEST(SdkSession, StartAndStopFollowOwnership) {
    auto a = VEXAFunctions::create();
    auto b = VEXAFunctions::create();
    a->startRecording();
    EXPECT_EQ(thrownText<std::runtime_error>([&] { b->startRecording(); }),
              "vexaNG::VEXAFunctions::startRecording called while already recording");
    EXPECT_EQ(thrownText<std::runtime_error>([&] { b->stopRecording(); }),
              "vexaNG::VEXAFunctions::stopRecording called on a kernel that didn't own the active recording");
    EXPECT_TRUE(a->ownsRecording());
    a->stopRecording();
    EXPECT_FALSE(VEXAPI_Ctl_IsRecording());
    EXPECT_EQ(thrownText<std::runtime_error>([&] { b->stopRecording(); }),
              "vexaNG::VEXAFunctions::stopRecording called while not recording");
    EXPECT_EQ(thrownText<std::runtime_error>([&] { b->saveTape(); }),
              "vexaNG::VEXAFunctions::saveTape: nothing to save \xe2\x80\x94 no sealed tape owned (record + "
              "stopRecording first) or invalid serialize mode");
}

TEST(SdkSession, StopTakesTheChecksAndTheBlockCode) {
    vexang::testing_support::SdkModel m;
    auto s = recordedSession(m);
    ASSERT_NE(s->tape(), nullptr);
    EXPECT_EQ(s->checks().count, 1u);
    EXPECT_NE(s->checks().combined, 0u);
    EXPECT_NE(s->checks().records, nullptr);
    EXPECT_EQ(s->checks().blockAllOk, VEXAPI_Ctl_TapeCbAllOkIdx(s->tape()));
    EXPECT_EQ(s->rootBlockId(), 0u);
    EXPECT_FALSE(s->ownsRecording());
}

TEST(SdkSession, SaveLoadSaveGivesTheSameBytes) {
    vexang::testing_support::SdkModel m;
    auto s = recordedSession(m);
    const std::vector<uint8_t> first = s->saveTape();
    ASSERT_GE(first.size(), 32u);
    EXPECT_EQ(std::string(first.begin(), first.begin() + 4), "VNGS");
    uint32_t mode = 1;
    std::memcpy(&mode, first.data() + 12, 4);
    EXPECT_EQ(mode, 0u);

    auto t = VEXAFunctions::create();
    t->loadTape(first.data(), first.size());
    EXPECT_EQ(t->saveTape(), first);
    EXPECT_EQ(t->checks().count, 1u);
    EXPECT_EQ(t->checks().combined, s->checks().combined);

    // A refused stream leaves the loaded tape in place and error 4 set.
    Tape* held = t->tape();
    std::vector<uint8_t> bad(first);
    bad[0] = 'X';
    EXPECT_EQ(thrownText<std::runtime_error>([&] { t->loadTape(bad.data(), bad.size()); }),
              "vexaNG::VEXAFunctions::loadTape: stream refused (bad magic / stream or IR version mismatch / "
              "truncation / malformed section) - a version mismatch prints the offending and expected versions on "
              "stderr");
    EXPECT_EQ(t->tape(), held);
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 4);
    VEXAPI_Ctl_ClearError();
}

TEST(SdkSession, ExhaustedSessionIdsRefuseTheStart) {
    const uint64_t saved = vexang::g_session_counter.load();
    VEXAPI_Ctl_Test_SetSessionCounter(0xFFFFFF);
    auto s = VEXAFunctions::create();
    EXPECT_EQ(thrownText<std::runtime_error>([&] { s->startRecording(); }),
              "vexaNG: out of idoubleNGG recording-session ids (2^24 per process). Recording was NOT started. "
              "Restart the process.");
    EXPECT_FALSE(s->ownsRecording());
    EXPECT_FALSE(VEXAPI_Ctl_IsRecording());
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 0);
    VEXAPI_Ctl_Test_SetSessionCounter(saved);
}

TEST(SdkSession, DestructorStopsOnlyOnTheRecordingThread) {
    {
        auto s = VEXAFunctions::create();
        s->startRecording();
    }
    EXPECT_FALSE(VEXAPI_Ctl_IsRecording());

    auto s = VEXAFunctions::create();
    s->startRecording();
    std::thread other([owned = std::move(s)]() mutable { owned.reset(); });
    other.join();
    EXPECT_TRUE(VEXAPI_Ctl_IsRecording());
    VEXAPI_Ctl_FreeTape(VEXAPI_Ctl_StopRecording());
}

TEST(SdkSession, PassiveWarningsAndSwitchesOfATape) {
    auto s = VEXAFunctions::create();
    EXPECT_TRUE(s->cmpSwitches().empty());
    s->startRecording();
    double x = 2.0;
    VEXAPI_MarkAsInput(&x);
    char flagged = 0;
    VEXAPI_iVarExtractPassive(&x, "model.c", 12, 3, 1, &flagged);
    ASSERT_EQ(s->passiveWarnings().size(), 1u);  // the live recording's rows
    s->stopRecording();
    const std::vector<PassiveWarning> rows = s->passiveWarnings();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_STREQ(rows[0].site, "model.c");
    EXPECT_EQ(rows[0].line, 12u);
    EXPECT_EQ(rows[0].kind, 3u);
}

}  // namespace
