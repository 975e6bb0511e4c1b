// One session called from several threads at once, as a worker pool that (wrongly) shares it
// would: every call works or is refused with one of its texts, no thread is left holding a
// recording, and every replay that runs gives the recorded numbers. The races are bounded in
// iterations, never in time; the sanitizer pass runs them too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vexaNG/VEXAWorkSpace.h"

using vexaNG::VEXAFunctions;

namespace {

// y = x * x at x = 3 through the C interface on the calling thread's recording; replays give
// y = x^2 and dy/dx = 2x at any x.
struct Square {
    std::deque<double> cells;
    uint64_t x = 0, y = 0;
    void record() {
        cells.push_back(3.0);
        double* px = &cells.back();
        x = VEXAPI_MarkAsInput(px);
        cells.push_back(*px * *px);
        VEXAPI_Mtt(px, px, &cells.back());
        y = VEXAPI_MarkAsOutput(&cells.back());
    }
};

// The handles every recording of the square gets (the codes depend on the order of marking only).
Square squareCodes() {
    auto s = VEXAFunctions::create();
    Square q;
    s->startRecording();
    q.record();
    s->stopRecording();
    return q;
}

std::vector<uint8_t> squareBytes() {
    auto s = VEXAFunctions::create();
    Square q;
    s->startRecording();
    q.record();
    s->stopRecording();
    return s->saveTape();
}

// The beginnings of every text a racing call may be refused with.
const char* const kRefusals[] = {
    "vexaNG::VEXAFunctions::startRecording: this session is recording on another thread (thread ",
    "vexaNG::VEXAFunctions::startRecording called while already recording: this session records on this thread",
    "vexaNG::VEXAFunctions::stopRecording: this session records on another thread (thread ",
    "vexaNG::VEXAFunctions::stopRecording called while not recording",
    "vexaNG::VEXAFunctions::loadTape: this session is recording on another thread (thread ",
    "vexaNG::VEXAFunctions::loadTape: this session is recording -- stop the recording first",
    "vexaNG::VEXAFunctions::loadTape: stream refused",
    "vexaNG::VEXAFunctions::saveTape: nothing to save",
    "vexaNG::VEXAFunctions::createWorkSpace: the recording is still open",
    "vexaNG::VEXAFunctions::forward: the recording is still open",
    "vexaNG::VEXAFunctions::reverse: the recording is still open",
    "vexaNG::VEXAFunctions::createWorkSpace: this session records on another thread (thread ",
    "vexaNG::VEXAFunctions::forward: this session records on another thread (thread ",
    "vexaNG::VEXAFunctions::reverse: this session records on another thread (thread ",
    "vexaNG::VEXAFunctions::forward: the session holds no sealed tape",
    "vexaNG::VEXAFunctions::reverse: the session holds no sealed tape",
    "vexaNG::VEXAFunctions::forward: the workspace was made for another tape",
    "vexaNG::VEXAFunctions::reverse: the workspace was made for another tape",
    "VEXAWorkSpace: the recording session no longer holds the tape this workspace was bound to",
    // After another thread let go of the recording (dropRecording()) of this thread:
    "vexaNG::VEXAFunctions::stopRecording: the recording open on this thread belonged to a session that was dropped "
    "on another thread; it was discarded (no tape).",
};

bool documented(const std::string& text) {
    for (const char* r : kRefusals)
        if (text.rfind(r, 0) == 0) return true;
    return false;
}

// What the workers of one race share, and what they found.
struct Race {
    std::shared_ptr<VEXAFunctions> session = VEXAFunctions::create();
    Square codes = squareCodes();
    std::vector<uint8_t> bytes = squareBytes();
    std::atomic<uint64_t> replays{0};
    std::mutex lock;
    std::vector<std::string> faults;  // undocumented refusals, wrong numbers, threads left recording

    void fault(std::string what) {
        std::lock_guard<std::mutex> hold(lock);
        if (faults.size() < 20) faults.push_back(std::move(what));
    }

    // Runs fn; a refusal must be one of the documented ones.
    void attempt(const char* op, const std::function<void()>& fn) {
        try {
            fn();
        } catch (const std::exception& e) {
            if (!documented(e.what())) fault(std::string(op) + " threw: " + e.what());
        }
    }

    // Records the square when the start succeeds; true when it did.
    bool startAndRecord() {
        bool started = false;
        attempt("startRecording", [&] {
            session->startRecording();
            started = true;
        });
        if (!started) return false;
        Square q;
        q.record();
        return true;
    }

    // Records the square when the start succeeds, and stops it: the owner's stop works (`strict`),
    // or, where other threads may let go of the recording, is refused with a documented text.
    void recordOnce(bool strict) {
        if (!startAndRecord()) return;
        if (!strict) return attempt("the owner's stopRecording", [&] { session->stopRecording(); });
        try {
            session->stopRecording();
        } catch (const std::exception& e) {
            fault(std::string("the owner's stopRecording threw: ") + e.what());
        }
    }

    // Makes a workspace when the session lets it, and replays it at x = 2 + k: y = x^2, dy/dx = 2x.
    void replayOnce(unsigned k) {
        std::shared_ptr<vexaNG::VEXAWorkSpace<vexaNG::VEXAAvx2F64, 0>> ws;
        attempt("createWorkSpace", [&] { ws = session->createWorkSpace<vexaNG::VEXAAvx2F64>(); });
        if (!ws || !ws->boundTape()) return;  // made while the session held no tape: nothing to replay
        const double x = 2.0 + k;
        bool ran = false;
        attempt("replay", [&] {
            ws->setVal(codes.x, x);
            session->forward(*ws);
            const auto y = ws->val(codes.y);
            ws->setDiffAllLanes(codes.y, 1.0);
            session->reverse(*ws);
            const auto d = ws->diff(codes.x);
            for (unsigned j = 0; j < 4; ++j)
                if (y[j] != x * x || d[j] != 2.0 * x)
                    fault("replay at x = " + std::to_string(x) + " gave " + std::to_string(y[j]) + " and " +
                          std::to_string(d[j]));
            ran = true;
        });
        if (ran) replays.fetch_add(1, std::memory_order_relaxed);
    }

    // After its last call a worker can stop what it started, and records with a session of its
    // own (whose start discards a recording another thread let go of); then it holds none.
    void leaveWorker() {
        if (session->recordingPlace() == VEXAFunctions::RecordingPlace::ThisThread)
            attempt("the last stopRecording", [&] { session->stopRecording(); });
        try {
            auto own = VEXAFunctions::create();
            Square q;
            own->startRecording();
            q.record();
            own->stopRecording();
        } catch (const std::exception& e) {
            fault(std::string("a worker could not record afterwards: ") + e.what());
        }
        if (VEXAPI_Ctl_IsRecordingOpen()) fault("a worker was left with a recording open");
    }
};

struct RaceCase {
    const char* name;
    unsigned workers;
    // One iteration of worker w.
    std::function<void(Race&, unsigned w, std::mt19937& pick)> step;
};

std::string raceName(const ::testing::TestParamInfo<RaceCase>& info) { return info.param.name; }

class SdkSessionRace : public ::testing::TestWithParam<RaceCase> {};

constexpr unsigned kIterations = 200;

TEST_P(SdkSessionRace, EveryCallWorksOrIsRefusedAndNoThreadIsStranded) {
    Race race;
    std::atomic<unsigned> ready{0};
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < GetParam().workers; ++w) {
        pool.emplace_back([&, w] {
            std::mt19937 pick(1234 + w);
            // Start together, so that the calls overlap from the first one.
            ready.fetch_add(1);
            while (ready.load() < GetParam().workers) std::this_thread::yield();
            for (unsigned i = 0; i < kIterations; ++i) GetParam().step(race, w, pick);
            race.leaveWorker();
        });
    }
    for (std::thread& t : pool) t.join();
    for (const std::string& f : race.faults) ADD_FAILURE() << f;
    // The session is usable afterwards on this thread: it records and replays the square.
    testing::internal::CaptureStderr();  // the notices of discarded recordings
    race.recordOnce(true);
    testing::internal::GetCapturedStderr();
    const uint64_t before = race.replays.load();
    race.replayOnce(1);
    EXPECT_EQ(race.replays.load(), before + 1);
    EXPECT_TRUE(race.faults.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Sdk, SdkSessionRace,
    ::testing::Values(
        // The worker pool of a new user: every worker records through the one session.
        RaceCase{"StartStopFromEveryWorker", 4, [](Race& r, unsigned, std::mt19937&) { r.recordOnce(true); }},
        // Every member at once: records, loads (of the square and of junk), saves, compiles, replays,
        // stops from the wrong thread, lets go of the recording, and reads the tape's rows.
        RaceCase{"EveryMemberFromEveryWorker", 4,
                 [](Race& r, unsigned w, std::mt19937& pick) {
                     const std::shared_ptr<VEXAFunctions>& s = r.session;
                     switch (pick() % 12) {
                         case 0: r.recordOnce(false); break;
                         case 1: r.attempt("loadTape", [&] { s->loadTape(r.bytes.data(), r.bytes.size()); }); break;
                         case 2: {
                             const uint8_t junk[16] = {'j', 'u', 'n', 'k'};
                             r.attempt("loadTape", [&] { s->loadTape(junk, sizeof junk); });
                             break;
                         }
                         case 3: r.attempt("saveTape", [&] { (void)s->saveTape(); }); break;
                         case 4: (void)s->compile(static_cast<uint32_t>(VEXAPI_Ctl_HostScalarJitBackend())); break;
                         case 5: r.replayOnce(w); break;
                         case 6: r.attempt("stopRecording", [&] { s->stopRecording(); }); break;
                         case 7: r.startAndRecord(); break;
                         case 8:
                             (void)s->kernelCounts();
                             (void)s->passiveWarnings();
                             (void)s->cmpSwitches();
                             (void)s->sharedChecks()->count;  // checks() holds only while no one re-records
                             break;
                         case 9: r.attempt("setOption", [&] { s->setOption(2, w & 1); }); break;
                         case 10: {
                             auto replica = s->replica();
                             auto ws = replica->createWorkSpace<vexaNG::VEXAScalarF64>();
                             if (replica->tape()) {
                                 ws->setVal(r.codes.x, 3.0);
                                 replica->forward(*ws);
                                 if (ws->val(r.codes.y) != 9.0) r.fault("a replica's replay was off");
                             }
                             break;
                         }
                         default: s->dropRecording(); break;
                     }
                 }},
        // One thread records the session anew while three make workspaces of it and replay them.
        RaceCase{"ReRecordWhileOthersReplay", 4,
                 [](Race& r, unsigned w, std::mt19937&) {
                     if (w == 0)
                         r.recordOnce(true);
                     else
                         r.replayOnce(w);
                 }},
        // One thread loads the session's tape again and again while three replay it.
        RaceCase{"LoadWhileOthersReplay", 4,
                 [](Race& r, unsigned w, std::mt19937&) {
                     if (w == 0)
                         r.attempt("loadTape", [&] { r.session->loadTape(r.bytes.data(), r.bytes.size()); });
                     else
                         r.replayOnce(w);
                 }}),
    raceName);

}  // namespace
