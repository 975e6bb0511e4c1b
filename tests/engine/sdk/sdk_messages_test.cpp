// What the SDK says when a call cannot be served: a lane past the workspace's lane count is named
// as such (with the lane count), a code of no input keeps the wrong-handle text, a replay on a
// session without a sealed tape (none recorded, or the recording still open) throws at the drive
// instead of replaying nothing and leaving a later reader to blame the handle, a workspace bound to
// no tape says so at its first setter, and a workspace asked of a session that records on another
// thread names that thread and how to go on.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "sdk/sdk_model.h"
#include "vexaNG/VEXAWorkSpace.h"

using namespace vexaNG;
using vexang::testing_support::SdkModel;

namespace {

struct MessageCase {
    const char* name;
    // Does the failing call; the model gives the codes of a sealed tape.
    std::function<void(SdkModel&, const std::shared_ptr<VEXAFunctions>&)> call;
    std::function<std::string(const SdkModel&)> expected;  // the whole text
};

std::string describe(const ::testing::TestParamInfo<MessageCase>& info) { return info.param.name; }

class SdkMessages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(SdkMessages, SaysWhatWentWrong) {
    SdkModel m;
    auto s = VEXAFunctions::create();
    s->startRecording();
    m.record();
    s->stopRecording();
    std::string said = "<nothing thrown>";
    try {
        GetParam().call(m, s);
    } catch (const std::exception& e) {
        said = e.what();
    }
    EXPECT_EQ(said, GetParam().expected(m));
}

const std::string kNoTape =
    ": the session holds no sealed tape (none was recorded or loaded, or the recording failed) -- record one "
    "(startRecording() ... stopRecording()) or loadTape() first. Nothing was replayed.";
const std::string kOpen =
    ": the recording is still open -- call stopRecording() first; a workspace replays the sealed tape. Nothing "
    "was replayed.";
const std::string kForwardNoTape = "vexaNG::VEXAFunctions::forward" + kNoTape;
const std::string kReverseNoTape = "vexaNG::VEXAFunctions::reverse" + kNoTape;
const std::string kForwardOpen = "vexaNG::VEXAFunctions::forward" + kOpen;
const std::string kReverseOpen = "vexaNG::VEXAFunctions::reverse" + kOpen;

const char* const kBanks[16] = {"c", "r", "d", "rd", "C", "R", "D", "RD", "b", "br", "i", "ir", "B", "BR", "I", "IR"};

std::function<std::string(const SdkModel&)> text(std::string t) {
    return [t](const SdkModel&) { return t; };
}

// Runs drive on a workspace of a session that holds no tape; with `open`, while that session's
// recording is open (stopped afterwards whatever happens). The workspace is made before the start:
// the session makes none while it records.
void driveWithoutTape(bool open, bool reverse) {
    auto s = VEXAFunctions::create();
    auto ws = s->createWorkSpace<VEXAAvx2F64>();
    if (open) s->startRecording();
    try {
        if (reverse)
            s->reverse(*ws);
        else
            s->forward(*ws);
    } catch (...) {
        if (open) s->stopRecording();
        throw;
    }
    if (open) s->stopRecording();
}

INSTANTIATE_TEST_SUITE_P(
    Sdk, SdkMessages,
    ::testing::Values(
        MessageCase{"SetValLanePastAvx2",
                    [](SdkModel& m, const std::shared_ptr<VEXAFunctions>& s) {
                        s->createWorkSpace<VEXAAvx2F64>()->setVal(m.x, 4, 1.0);
                    },
                    text("VEXAWorkSpace::setVal: lane 4 is out of range -- this workspace has 4 lanes (0 to 3)")},
        MessageCase{"SetValLanePastScalar",
                    [](SdkModel& m, const std::shared_ptr<VEXAFunctions>& s) {
                        s->createWorkSpace<VEXAScalarF64>()->setVal(m.y, 1, 1.0);
                    },
                    text("VEXAWorkSpace::setVal: lane 1 is out of range -- this workspace has 1 lane (lane 0)")},
        MessageCase{"SetDiffLanePastAvx512",
                    [](SdkModel& m, const std::shared_ptr<VEXAFunctions>& s) {
                        s->createWorkSpace<VEXAAvx512F64>()->setDiff(m.out, 8, 1.0);
                    },
                    text("VEXAWorkSpace::setDiff: lane 8 is out of range -- this workspace has 8 lanes (0 to 7)")},
        MessageCase{"ValbLanePastArm64",
                    [](SdkModel& m, const std::shared_ptr<VEXAFunctions>& s) {
                        s->createWorkSpace<VEXAArm64F64>()->valb(m.x, 2);
                    },
                    text("VEXAWorkSpace::valb: lane 2 is out of range -- this workspace has 2 lanes (0 to 1)")},
        // An output is no input, whatever the lane: the wrong-handle text comes first.
        MessageCase{"SetValOfAnOutput",
                    [](SdkModel& m, const std::shared_ptr<VEXAFunctions>& s) {
                        s->createWorkSpace<VEXAAvx2F64>()->setVal(m.out, 9, 1.0);
                    },
                    [](const SdkModel& m) {
                        return "VEXAWorkSpace::setVal: code " + std::to_string(m.out) + " names slot " +
                               std::to_string(m.out >> 4) + " of bank " + kBanks[m.out & 15] +
                               ", which is no input of this tape -- not a handle this kernel minted";
                    }},
        MessageCase{"ForwardWithoutTape", [](SdkModel&, const std::shared_ptr<VEXAFunctions>&) {
                        driveWithoutTape(false, false);
                    }, text(kForwardNoTape)},
        MessageCase{"ReverseWithoutTape", [](SdkModel&, const std::shared_ptr<VEXAFunctions>&) {
                        driveWithoutTape(false, true);
                    }, text(kReverseNoTape)},
        MessageCase{"ForwardWhileRecording", [](SdkModel&, const std::shared_ptr<VEXAFunctions>&) {
                        driveWithoutTape(true, false);
                    }, text(kForwardOpen)},
        MessageCase{"ReverseWhileRecording", [](SdkModel&, const std::shared_ptr<VEXAFunctions>&) {
                        driveWithoutTape(true, true);
                    }, text(kReverseOpen)},
        MessageCase{"CreateWorkSpaceWhileRecording", [](SdkModel&, const std::shared_ptr<VEXAFunctions>& s) {
                        s->startRecording();
                        try {
                            s->createWorkSpace<VEXAScalarF64>();
                        } catch (...) {
                            s->stopRecording();
                            throw;
                        }
                        s->stopRecording();
                    }, text("vexaNG::VEXAFunctions::createWorkSpace: the recording is still open -- call "
                            "stopRecording() first; a workspace replays the sealed tape. No workspace was made.")},
        // A worker asks for a workspace while another thread records the session anew.
        MessageCase{"CreateWorkSpaceWhileAnotherThreadRecords",
                    [](SdkModel&, const std::shared_ptr<VEXAFunctions>& s) {
                        std::promise<std::string> recording;
                        std::promise<void> done;
                        std::thread other([&] {
                            s->startRecording();
                            std::ostringstream id;
                            id << std::this_thread::get_id();
                            recording.set_value(id.str());
                            done.get_future().wait();
                            s->stopRecording();
                        });
                        const std::string thread = recording.get_future().get();
                        std::string said;
                        try {
                            s->createWorkSpace<VEXAScalarF64>();
                        } catch (const std::exception& e) {
                            said = e.what();
                        }
                        done.set_value();
                        other.join();
                        const std::string named = "(thread " + thread + ")";  // the recording thread, by its id
                        const size_t at = said.find(named);
                        if (at != std::string::npos) said.replace(at, named.size(), "(thread <T>)");
                        throw std::runtime_error(said);
                    },
                    text("vexaNG::VEXAFunctions::createWorkSpace: this session records on another thread (thread "
                         "<T>) and holds no sealed tape until that thread's stopRecording() -- wait for that stop, or "
                         "replay through a replica() of this session taken after a stop (a session of its own over "
                         "the tape held then, which a new recording of this session leaves alone). No workspace was "
                         "made.")},
        // A replica taken while its origin records holds no tape, nor does a workspace it makes.
        MessageCase{"SetValOnAWorkspaceBoundToNoTape",
                    [](SdkModel& m, const std::shared_ptr<VEXAFunctions>& s) {
                        s->startRecording();
                        auto replica = s->replica();
                        s->stopRecording();
                        replica->createWorkSpace<VEXAScalarF64>()->setVal(m.x, 1.0);
                    },
                    text("VEXAWorkSpace::setVal: this workspace is bound to no tape -- it was made while its session "
                         "held none (nothing recorded or loaded yet, its recording failed or was discarded, or the "
                         "session is a replica() taken while its origin recorded anew), so no code names a slot of "
                         "it. Make the workspace once the session holds a sealed tape (after stopRecording() or "
                         "loadTape(); a replica() taken after the stop keeps that tape).")}),
    describe);

}  // namespace
