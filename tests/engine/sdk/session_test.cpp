// The recording session: option policy and texts, start and stop ownership, checks handed over at
// stop, save -> load -> save, the session-id exhaustion error, the destructor's thread rule, and a
// table of session orders (one thread and two, a recording stopped through the C interface, a thread
// that leaves its host, a client block whose destructor calls its session) after each of which the
// thread can still record.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "blocks/cb_node.h"
#include "recording/session.h"
#include "sdk/sdk_model.h"
#include "vexaNG/ComputeBlockT.h"
#include "vexaNG/VEXAFunctions.h"
#include "host_isa.h"

using vexaNG::VEXAFunctions;

namespace {

// Runs f and returns the text of the exception it threw, copied out before the exception object
// dies. The catch takes E and types derived from it; an exception of another type passes through
// to the caller, so a refusal of the wrong type fails the test instead of comparing as text.
template <class E, class F>
std::string thrownText(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    // Returned in place of a text, so a call that was wrongly accepted shows up in the failed
    // comparison as itself and not as an empty string.
    return "<nothing thrown>";
}

// The refused start names what holds the thread's recording.
const std::string kAlready = "vexaNG::VEXAFunctions::startRecording called while already recording: ";
// The middle part of the refusal: the tests join kAlready, one such part and kNothing. The paused
// and C interface cases write their own middle part where they need it.
const std::string kOtherSession =
    "another session records on this thread -- call stopRecording() on the session that started it, then start "
    "this one.";
const std::string kNothing = " Nothing was started.";

// Start, record and stop run on the calling thread, because m.record() writes to whatever
// recording is open on it. The model comes in by reference so that the caller keeps the codes
// (m.x, m.out and so on) which address the tape of the returned session.
std::shared_ptr<VEXAFunctions> recordedSession(vexang::testing_support::SdkModel& m, bool withCheck = true) {
    auto s = VEXAFunctions::create();
    s->startRecording();
    m.record(withCheck);
    s->stopRecording();
    return s;
}

// Key 2 is set, then key 3, then key 2 again: the second setting rewrites the entry in place, so
// the list has two entries with key 2 still first and its value now 0. A rejected setting throws
// std::invalid_argument and adds no entry.
TEST(SdkSession, OptionsAreCheckedAndKeptInOrderOfFirstSetting) {
    auto s = VEXAFunctions::create();
    s->setOption(2, 1);
    s->setOption(3, 1);
    s->setOption(2, 0);
    ASSERT_EQ(s->options().size(), 2u);
    EXPECT_EQ(s->options()[0].key, 2u);
    EXPECT_EQ(s->options()[0].value, 0u);
    EXPECT_EQ(s->options()[1].key, 3u);
    // The escaped bytes in the expected text are the UTF-8 form of a dash. The space after the
    // last one ends the hex escape; a hex digit directly behind it would be read as part of the
    // escape.
    EXPECT_EQ(thrownText<std::invalid_argument>([&] { s->setOption(5, 4); }),
              "vexaNG::VEXAFunctions::setOption: rejected option id 5 with value 4 \xe2\x80\x94 unknown option id or "
              "illegal value. The option was NOT applied, and the value was never rounded to the nearest legal "
              "size. The policy lives in the library: query VEXAPI_Ctl_RecordingOptionLegal(id, value) "
              "(documented in vexaNG/apiNG).");
    // The largest 64-bit value must be printed unsigned and in full. The space at the end of the
    // searched text makes sure that the number ends there.
    EXPECT_NE(thrownText<std::invalid_argument>([&] { s->setOption(1, ~uint64_t{0}); })
                  .find("rejected option id 1 with value 18446744073709551615 "),
              std::string::npos);
    // Still the entries for keys 2 and 3: neither of the two rejected settings left a trace.
    EXPECT_EQ(s->options().size(), 2u);
    // The stored options reach the engine: slot reuse off, call-site tracking on.
    s->startRecording();
    EXPECT_TRUE(VEXAPI_Ctl_IsRecording());
    s->stopRecording();
    EXPECT_NE(s->tape(), nullptr);
}

// Session a holds the thread's recording while b tries to start and to stop. Both calls are
// refused, each with its own text, and neither disturbs a, which can still stop normally.
TEST(SdkSession, StartAndStopFollowOwnership) {
    auto a = VEXAFunctions::create();
    auto b = VEXAFunctions::create();
    a->startRecording();
    EXPECT_EQ(thrownText<std::runtime_error>([&] { b->startRecording(); }), kAlready + kOtherSession + kNothing);
    // The refusal depends on the thread's state, not only on b: while a records, b is told it is
    // not the owner; once a has stopped, the same call below says that nothing is recording.
    EXPECT_EQ(thrownText<std::runtime_error>([&] { b->stopRecording(); }),
              "vexaNG::VEXAFunctions::stopRecording called on a kernel that didn't own the active recording");
    EXPECT_TRUE(a->ownsRecording());
    a->stopRecording();
    EXPECT_FALSE(VEXAPI_Ctl_IsRecording());
    EXPECT_EQ(thrownText<std::runtime_error>([&] { b->stopRecording(); }),
              "vexaNG::VEXAFunctions::stopRecording called while not recording");
    // b never completed a start, so it has no sealed tape to write, although a on the same thread
    // has one by now.
    EXPECT_EQ(thrownText<std::runtime_error>([&] { b->saveTape(); }),
              "vexaNG::VEXAFunctions::saveTape: nothing to save \xe2\x80\x94 no sealed tape owned (record + "
              "stopRecording first) or invalid serialize mode");
}

// Uses the model with its single error check, so the stop has one check to hand over. The count,
// the combined code and the records pointer are then read from the session, not from the open
// recording.
TEST(SdkSession, StopTakesTheChecksAndTheBlockCode) {
    vexang::testing_support::SdkModel m;
    auto s = recordedSession(m);
    ASSERT_NE(s->tape(), nullptr);
    EXPECT_EQ(s->checks().count, 1u);
    EXPECT_NE(s->checks().combined, 0u);
    EXPECT_NE(s->checks().records, nullptr);
    // Compared with the tape's own index and not with a fixed number, so the test asks that
    // session and tape agree, whatever index the engine picked.
    EXPECT_EQ(s->checks().blockAllOk, VEXAPI_Ctl_TapeCbAllOkIdx(s->tape()));
    EXPECT_EQ(s->rootBlockId(), 0u);
    EXPECT_FALSE(s->ownsRecording());
}

TEST(SdkSession, SaveLoadSaveGivesTheSameBytes) {
    vexang::testing_support::SdkModel m;
    auto s = recordedSession(m);
    const std::vector<uint8_t> first = s->saveTape();
    // An ASSERT, because the lines below read bytes 0 to 3 and 12 to 15; a shorter stream must end
    // the test before those reads.
    ASSERT_GE(first.size(), 32u);
    EXPECT_EQ(std::string(first.begin(), first.begin() + 4), "VNGS");
    // Starts at 1 so that the expected 0 can only come from the stream. memcpy reads the field
    // without asking for alignment at that offset in the byte vector.
    uint32_t mode = 1;
    std::memcpy(&mode, first.data() + 12, 4);
    EXPECT_EQ(mode, 0u);

    // A fresh session, so what it saves below can only come from the loaded stream and not from a
    // recording of its own.
    auto t = VEXAFunctions::create();
    t->loadTape(first.data(), first.size());
    // Comparing whole byte vectors covers each section of the stream at once: anything lost or
    // reordered by the load changes the second save.
    EXPECT_EQ(t->saveTape(), first);
    EXPECT_EQ(t->checks().count, 1u);
    EXPECT_EQ(t->checks().combined, s->checks().combined);

    // A refused stream leaves the loaded tape in place and error 4 set.
    Tape* held = t->tape();
    // Works on a copy with only the first byte changed, 'V' to 'X', so the magic is the one thing
    // wrong with the stream.
    std::vector<uint8_t> bad(first);
    bad[0] = 'X';
    EXPECT_EQ(thrownText<std::runtime_error>([&] { t->loadTape(bad.data(), bad.size()); }),
              "vexaNG::VEXAFunctions::loadTape: stream refused (bad magic / stream or IR version mismatch / "
              "truncation / malformed section) - a version mismatch prints the offending and expected versions on "
              "stderr");
    // The same pointer as before the refused call: the session did not drop its tape before it
    // knew that the new stream could be read.
    EXPECT_EQ(t->tape(), held);
    // The refusal is reported twice, as an exception and as the engine's error code. The code is
    // cleared afterwards so that it does not carry over into a later test that reads it.
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 4);
    VEXAPI_Ctl_ClearError();
}

// Values and gradients of one replay at fixed inputs (every lane), and whether a kernel ran.
struct Replay {
    // Filled in a fixed order: the lanes of out, the lanes of side, then the gradients for x, y
    // and z. That is 5 * lanes numbers, 20 for a four-lane workspace, so two replays of the same
    // kind can be compared position by position.
    std::vector<double> numbers;
    // Taken from the statistics of the forward pass alone; it says nothing about which way the
    // reverse pass ran.
    bool compiled = false;
};

// Replays the session's tape once in a new workspace of kind K, so no values or gradients carry
// over between calls. The codes come from m, which must be the model that the tape was recorded
// from, directly or before a save and load.
template <class K = vexaNG::VEXAScalarF64>
Replay replay(const std::shared_ptr<VEXAFunctions>& s, const vexang::testing_support::SdkModel& m) {
    auto ws = s->createWorkSpace<K>();
    for (unsigned j = 0; j < K::lanes; ++j) {
        // x differs per lane, 0.625 in lane 0 up to 1.375 in lane 3 of four, so mixed-up lanes
        // would change the numbers. With y at -0.375 the model's divisor y + 2 is 1.625, well away
        // from zero.
        ws->setVal(m.x, j, 0.625 + 0.25 * j);
        ws->setVal(m.y, j, -0.375);
    }
    s->forward(*ws);
    Replay r;
    r.compiled = ws->stats().forward_used_compiled != 0;
    // A one-lane workspace gives a plain number and a wider one gives a range. The choice is made
    // at compile time because a double has no begin() and the other branch would not compile for
    // it.
    auto keep = [&](const auto& lanes) {
        if constexpr (K::lanes == 1)
            r.numbers.push_back(lanes);
        else
            r.numbers.insert(r.numbers.end(), lanes.begin(), lanes.end());
    };
    keep(ws->val(m.out));
    keep(ws->val(m.side));
    // Only out is seeded, so the gradients read below are those of out; side contributes its value
    // but no derivative.
    ws->setDiffAllLanes(m.out, 1.0);
    s->reverse(*ws);
    for (uint64_t code : {m.x, m.y, m.z}) keep(ws->diff(code));
    return r;
}

// Stricter than comparing with ==: 0.0 and -0.0 count as different, and two NaNs with the same
// bits count as equal. The sizes are compared first, which keeps memcmp inside both vectors.
bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Restores VEXANG_SERIAL_COMPILE when a test ends.
struct SerialCompileVariable {
    // A copy and not the pointer from getenv, which a later setenv or unsetenv of the variable may
    // leave dangling.
    std::string saved;
    // Tells a variable that was set to an empty text from one that was not set at all; saved is
    // empty in both cases.
    bool was_set = false;
    SerialCompileVariable() {
        if (const char* v = std::getenv("VEXANG_SERIAL_COMPILE")) {
            saved = v;
            was_set = true;
        }
    }
    // Being a destructor, this also runs when a failed ASSERT leaves the test early, so the
    // changed variable does not reach the tests that follow in the process.
    ~SerialCompileVariable() {
        if (was_set)
            setenv("VEXANG_SERIAL_COMPILE", saved.c_str(), 1);
        else
            unsetenv("VEXANG_SERIAL_COMPILE");
    }
};

// Takes the interpreter's numbers first, compiles, and asks the compiled replay for the same bits.
// The order matters: once the tape has kernels, a replay uses them and no longer gives an
// independent baseline.
TEST(SdkSession, CompileCountsTheTapesKernels) {
    // A session without a tape answers with zero counts; compile() does not throw here as
    // saveTape() does.
    EXPECT_EQ(VEXAFunctions::create()->compile(13), (std::pair<uint64_t, uint64_t>{0, 0}));
    vexang::testing_support::SdkModel m;
    auto s = recordedSession(m, false);
    const std::vector<uint8_t> bytes = s->saveTape();
    const Replay interpreted = replay(s, m);
    // Makes sure that the baseline really came from the interpreter; otherwise the comparison at
    // the end would set kernels against kernels.
    ASSERT_FALSE(interpreted.compiled);

    // The C++ source backend (serial path): every segment gets a forward kernel, the counts
    // describe the tape, a second compile changes nothing, and saves stay kernel-free.
    const auto counts = s->compile(0);
    // Checkpoints separate segments, so there is one segment more than there are checkpoints. The
    // model places two, which gives 2 + 1 = 3 forward kernels.
    EXPECT_EQ(counts.first, VEXAPI_Ctl_TapeCheckPointCount(s->tape()) + 1);
    EXPECT_EQ(counts, s->kernelCounts());
    EXPECT_EQ(s->compile(0), counts);
    // Byte equality with the save made before compiling shows that installed kernels do not end up
    // in the stream.
    EXPECT_EQ(s->saveTape(), bytes);
    const Replay compiled = replay(s, m);
    EXPECT_TRUE(compiled.compiled);
    EXPECT_TRUE(sameBits(compiled.numbers, interpreted.numbers));
}

// Follows one tape through the shared reference `held` while its session moves on to a new
// recording and then to a loaded stream. The bytes and the variable count are taken up front, so
// there is something to compare with after the session has let go.
TEST(SdkSession, ASharedTapeOutlivesTheSessionsNextTape) {
    vexang::testing_support::SdkModel m;
    auto s = recordedSession(m, false);
    EXPECT_EQ(VEXAFunctions::create()->sharedTape(), nullptr);
    std::shared_ptr<Tape> held = s->sharedTape();
    // Both accessors must name the same tape; sharedTape() hands out a share in it and not a copy.
    ASSERT_EQ(held.get(), s->tape());
    const std::vector<uint8_t> bytes = s->saveTape();
    const uint64_t vars = VEXAPI_Ctl_TapeNumVars(held.get());

    // A new recording and then a loaded tape replace the session's tape; the held one stays whole
    // (the sanitizer build reads it after both) and compiles on its own.
    s->startRecording();
    // The old tape leaves the session at the start of the recording, not at its end, so between
    // start and stop there is no tape to ask for.
    EXPECT_EQ(s->tape(), nullptr);
    EXPECT_EQ(s->sharedTape(), nullptr);
    m.record(false);
    s->stopRecording();
    // This comparison of addresses means something because `held` keeps the first tape alive: its
    // memory cannot have been reused for the new one.
    EXPECT_NE(s->tape(), held.get());
    s->loadTape(bytes.data(), bytes.size());
    EXPECT_NE(s->tape(), held.get());
    EXPECT_EQ(VEXAPI_Ctl_TapeNumVars(held.get()), vars);
    // The static form needs no session, which is what lets a tape that its session has given up
    // still be compiled.
    const auto counts = VEXAFunctions::compileTape(held.get(), 0);
    EXPECT_EQ(counts.first, VEXAPI_Ctl_TapeCheckPointCount(held.get()) + 1);
    // The session's present tape came from bytes saved without kernels, and compiling the held one
    // did not touch it, hence zero for both directions.
    EXPECT_EQ(VEXAFunctions::kernelCountsOf(s->tape()), (std::pair<uint64_t, uint64_t>{0, 0}));
    // Only the held reference keeps it now; letting go of it frees it.
    std::weak_ptr<Tape> watch = held;
    // The session goes first. The tape must survive that, since the session holds another tape by
    // now, and must die with `held` two lines on; the weak reference observes both without keeping
    // it alive.
    s.reset();
    EXPECT_FALSE(watch.expired());
    held.reset();
    EXPECT_TRUE(watch.expired());
}

// Compiles the same bytes once with VEXANG_SERIAL_COMPILE set and once without it, each in a
// session of its own, then compares kernel counts and replayed bits, with the interpreter as the
// third opinion.
TEST(SdkSession, SerialAndThreadedCompileGiveTheSameKernels) {
    SerialCompileVariable restore;
    vexang::testing_support::SdkModel m;
    // The recording session is a temporary that is gone after this line. Only the bytes remain,
    // while m still holds the codes that the replays need.
    const std::vector<uint8_t> bytes = recordedSession(m, false)->saveTape();
    // Each call gives a new session with a kernel-free tape, so the kernels of one compile cannot
    // be counted or run in place of the other's.
    auto load = [&] {
        auto t = VEXAFunctions::create();
        t->loadTape(bytes.data(), bytes.size());
        return t;
    };
    // `kind` is passed only for its type: it ties a backend id to the workspace on which that
    // backend's kernels are replayed, 13 to the AVX2 workspace and 16 to the scalar one.
    auto check = [&](uint32_t id, auto kind) {
        using K = decltype(kind);
        // On a host that cannot run the backend the pair is left out without a failure, because no
        // kernel of it could be replayed there.
        if (!vexa_test::host_runs_backend(id)) return;
        const Replay interpreted = replay<K>(load(), m);
        // The variable belongs to the whole process, so it is set just for this one compile and
        // removed before the threaded one; `restore` brings back the user's value at the end.
        setenv("VEXANG_SERIAL_COMPILE", "1", 1);
        auto serial = load();
        const auto serialCounts = serial->compile(id);
        unsetenv("VEXANG_SERIAL_COMPILE");
        auto threaded = load();
        const auto threadedCounts = threaded->compile(id);
        EXPECT_EQ(serialCounts, threadedCounts) << id;
        EXPECT_EQ(threadedCounts, threaded->kernelCounts()) << id;
        // Without this, two compiles that installed nothing would pass as equal with counts of
        // zero.
        EXPECT_GE(threadedCounts.first, 1u) << id;
        const Replay a = replay<K>(serial, m), b = replay<K>(threaded, m);
        // Both replays must have run kernels. Otherwise the bit comparisons below could hold
        // merely because each had fallen back to the interpreter.
        EXPECT_TRUE(a.compiled && b.compiled) << id;
        EXPECT_TRUE(sameBits(a.numbers, b.numbers)) << id;
        EXPECT_TRUE(sameBits(a.numbers, interpreted.numbers)) << id;
    };
    check(13, vexaNG::VEXAAvx2F64{});
    check(16, vexaNG::VEXAScalarF64{});
}

// compile() and compileSerial() with an id the engine refuses: nothing compiled, the refusal said
// once per call (the host's notice once per id in the process), and every segment left to the
// next compile, whose kernels the replay then runs.
TEST(SdkSession, ARefusedCompileSaysSoOnceAndLeavesTheTapeToTheNext) {
    SerialCompileVariable restore;
    // With the variable set, compile() would go the serial way too, and the rows for compile() and
    // compileSerial() would no longer cover two paths.
    unsetenv("VEXANG_SERIAL_COMPILE");
    const std::string unknown =
        "[vexa] backend id 99 is not a backend of this engine (engine 2.22.1 has ids 0 to 23) - no kernels were "
        "installed for it.\n[vexa] Those segments replay on the interpreter and stay untried: compile them with one "
        "of the ids VEXAPI_CompileBackend lists.\n";
    const std::string block =
        "[vexa] the AVX2 JIT backend compiles for the avx2-f64 workspace kind, on which block 'top' (node 0) of this "
        "tape does not replay - no kernels were installed for it.\n[vexa] The segments stay untried: compile them "
        "with a backend of a workspace kind that every block of the tape supports.\n";
    // One row is one refused call, the notice it must print, and the id of a compile that has to
    // work afterwards on the same tape.
    struct Case {
        const char* name;
        uint32_t id;
        bool serial;
        // When set, the test narrows the root block's supported kinds after recording, so the tape
        // itself refuses id 13 even though the host could run it.
        bool scalarOnly;  // the root block replays on scalar workspaces only
        const std::string* notice;  // null: the host's notice, at most once
        // Must fit the row's tape: 13 where the root block is untouched, 16 where it replays on
        // scalar workspaces only.
        uint32_t next;  // the id of the compile after it
    };
    const Case cases[] = {
        {"compile(99)", 99, false, false, &unknown, 13},
        {"compileSerial(99)", 99, true, false, &unknown, 13},
        {"compile(15)", 15, false, false, nullptr, 13},
        {"compileSerial(17)", 17, true, false, nullptr, 13},
        {"compile(13) on a scalar-only block", 13, false, true, &block, 16},
        {"compileSerial(13) on a scalar-only block", 13, true, true, &block, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // On a host that cannot run id 13 the refusal would be about the CPU and not about the
        // block, so the two scalar-only rows have nothing to check there.
        if (c.id == 13 && !vexa_test::host_runs_backend(13)) continue;
        // These two ids are refused only for lack of the CPU feature; where the host has it, the
        // compile would succeed and there would be no refusal to look at.
        if ((c.id == 15 || c.id == 17) && VEXAPI_Ctl_HostSupportsBackend(c.id)) continue;  // an AArch64 host
        vexang::testing_support::SdkModel m;
        // A new recording for each row, so neither a changed mask nor installed kernels pass from
        // one row to the next.
        auto s = recordedSession(m, false);
        // The mask has one bit per workspace kind; leaving just the scalar bit drops the AVX2 kind
        // from node 0. It has to happen before the compile, which is where the kinds are looked
        // at.
        if (c.scalarOnly) vexang::cb_node_at(s->tape(), 0)->supported_kinds = 1u << VEXAPI_WS_ScalarF64;
        // Capturing begins after the recording and ends right after the compile, so the exact
        // comparison sees the output of that one call.
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.serial ? s->compileSerial(c.id) : s->compile(c.id), (std::pair<uint64_t, uint64_t>{0, 0}));
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.notice) {
            EXPECT_EQ(err, *c.notice);
        } else {
            // The name is asked of the engine for the row's id, so one pattern serves both
            // host-refused rows.
            const std::string host = std::string("[vexa] the ") + vexang::backend_display_name(c.id) +
                                     " backend needs a CPU with AArch64 Advanced SIMD and this host does not have it "
                                     "(engine 2.22.1) - no kernels were installed for it.\n[vexa] Those segments "
                                     "replay on the interpreter: identical results, slower. Ask "
                                     "VEXAPI_Ctl_HostSupportsBackend() before selecting a vector backend, or "
                                     "VEXAPI_Ctl_HostScalarJitBackend() for the one native to this host.\n";
            EXPECT_TRUE(err.empty() || err == host) << err;  // once per id in the process
        }
        // Looks at each direction and each segment, with <= because segments outnumber checkpoints
        // by one: two checkpoints give segments 0, 1 and 2, hence six queries. State 0 for the
        // next id means that the refused compile did not mark the segment as tried.
        for (uint32_t dir = 0; dir < 2; ++dir)
            for (uint64_t seg = 0; seg <= VEXAPI_Ctl_TapeCheckPointCount(s->tape()); ++seg)
                EXPECT_EQ(VEXAPI_Ctl_TapeSegmentKernelState(s->tape(), seg, dir, c.next, nullptr), 0) << dir << seg;
        // The checks on the refusal are done by now; without a host for the next backend only the
        // follow-up compile is left out.
        if (!vexa_test::host_runs_backend(c.next)) continue;
        const auto counts = s->compile(c.next);
        EXPECT_EQ(counts.first, VEXAPI_Ctl_TapeCheckPointCount(s->tape()) + 1);
        // The workspace must be of the kind that the backend compiles for, or the kernels would
        // not be picked up: AVX2 for id 13, scalar for id 16.
        const bool ran = c.next == 13 ? replay<vexaNG::VEXAAvx2F64>(s, m).compiled : replay(s, m).compiled;
        EXPECT_TRUE(ran);
    }
}

// Puts the process-wide counter at its end, checks that a start is refused without side effects,
// and puts the counter back. The checks in between are EXPECTs, which do not return, so a failed
// one still reaches the restore.
TEST(SdkSession, ExhaustedSessionIdsRefuseTheStart) {
    const uint64_t saved = vexang::g_session_counter.load();
    // 0xFFFFFF is 16777215, that is 2^24 - 1, the point at which the limit named in the text is
    // reached.
    VEXAPI_Ctl_Test_SetSessionCounter(0xFFFFFF);
    auto s = VEXAFunctions::create();
    EXPECT_EQ(thrownText<std::runtime_error>([&] { s->startRecording(); }),
              "vexaNG: out of idoubleNGG recording-session ids (2^24 per process). Recording was NOT started. "
              "Restart the process.");
    // The refused start must leave nothing half done: the session owns no recording, the thread
    // has none open, and the engine's error code stays 0 because the exception alone carries the
    // refusal.
    EXPECT_FALSE(s->ownsRecording());
    EXPECT_FALSE(VEXAPI_Ctl_IsRecording());
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 0);
    VEXAPI_Ctl_Test_SetSessionCounter(saved);
}

// Two ways for a recording session to die. On the recording thread its destructor ends the
// recording; on another thread it must leave the recording alone, since that is open on a thread
// which the destructor is not running on.
TEST(SdkSession, DestructorStopsOnlyOnTheRecordingThread) {
    {
        auto s = VEXAFunctions::create();
        s->startRecording();
    }
    EXPECT_FALSE(VEXAPI_Ctl_IsRecording());

    auto s = VEXAFunctions::create();
    s->startRecording();
    // The reference is moved into the thread's function and reset there, so the last one dies on
    // that thread and not here. `mutable` is needed because reset() changes the captured pointer.
    std::thread other([owned = std::move(s)]() mutable { owned.reset(); });
    other.join();
    EXPECT_TRUE(VEXAPI_Ctl_IsRecording());
    // No session is left to stop this recording, so the test ends it through the C interface and
    // frees the tape it gets, leaving the thread clear for the next test.
    VEXAPI_Ctl_FreeTape(VEXAPI_Ctl_StopRecording());
}

// Reads the passive warnings twice, once from the open recording and once from the sealed tape,
// and expects the one row both times, so the stop must carry the row over.
TEST(SdkSession, PassiveWarningsAndSwitchesOfATape) {
    auto s = VEXAFunctions::create();
    // With neither a tape nor a recording the answer is an empty list and not an exception.
    EXPECT_TRUE(s->cmpSwitches().empty());
    s->startRecording();
    double x = 2.0;
    VEXAPI_MarkAsInput(&x);
    char flagged = 0;
    // The name, the 12 and the 3 come back below as the row's site, line and kind.
    VEXAPI_iVarExtractPassive(&x, "model.c", 12, 3, 1, &flagged);
    ASSERT_EQ(s->passiveWarnings().size(), 1u);  // the live recording's rows
    s->stopRecording();
    const std::vector<PassiveWarning> rows = s->passiveWarnings();
    ASSERT_EQ(rows.size(), 1u);
    // Compares characters and not pointers, so it does not matter where the tape keeps the name.
    EXPECT_STREQ(rows[0].site, "model.c");
    EXPECT_EQ(rows[0].line, 12u);
    EXPECT_EQ(rows[0].kind, 3u);
}

// ---- session orders ----

// y = x * x recorded at x = 3 through the C interface on the calling thread's recording.
struct Square {
    // A deque, because its push_back leaves earlier elements where they are: the pointer to the
    // input is still good after the output's cell is added. A vector could move the input.
    std::deque<double> cells;
    uint64_t x = 0, y = 0;
    // Recording is split in two so that a test can do something between input and output. This
    // half has to run first, on the thread that holds the recording.
    void recordInput() {
        cells.push_back(3.0);
        x = VEXAPI_MarkAsInput(&cells.back());
    }
    void recordOutput() {
        // The input is the first cell because recordInput() pushed it; calling this half on an
        // empty deque would be undefined. With 3.0 there, the new cell gets 9.0.
        double* px = &cells.front();
        cells.push_back(*px * *px);
        VEXAPI_Mtt(px, px, &cells.back());
        y = VEXAPI_MarkAsOutput(&cells.back());
    }
};

// The session's tape replays y = 9 and dy/dx = 6 at x = 3.
void expectSquare(const std::shared_ptr<VEXAFunctions>& s, const Square& q) {
    // An ASSERT returns only from this helper; the caller goes on after the failure has been
    // noted.
    ASSERT_NE(s->tape(), nullptr);
    auto ws = s->createWorkSpace<vexaNG::VEXAScalarF64>();
    ws->setVal(q.x, 3.0);
    s->forward(*ws);
    // Exact comparison is right here: 3 * 3 = 9 and 2 * 3 = 6 have exact doubles.
    EXPECT_EQ(ws->val(q.y), 9.0);
    ws->setDiffAllLanes(q.y, 1.0);
    s->reverse(*ws);
    EXPECT_EQ(ws->diff(q.x), 6.0);
}

// f records y = x * x on the calling thread with `between` done after the input is marked.
void recordSquareAround(const std::shared_ptr<VEXAFunctions>& f, const std::function<void()>& between) {
    // Owns the cells whose addresses go to the interface, so it stays alive across `between` and
    // until the recording has stopped.
    Square q;
    f->startRecording();
    q.recordInput();
    // Whatever runs here must leave f's recording open and not paused, as checked next. The
    // square's second half then shows that a refused call in between did no harm to the recording.
    between();
    EXPECT_TRUE(VEXAPI_Ctl_IsRecording());
    q.recordOutput();
    f->stopRecording();
    expectSquare(f, q);
}

// What fn throws on a thread of its own.
std::string thrownOnAnotherThread(const std::function<void()>& fn) {
    std::string said;
    // The text is written on the other thread and read after the join, so it needs no lock. An
    // exception that is not a std::runtime_error would leave the thread's function and end the
    // process.
    std::thread other([&] { said = thrownText<std::runtime_error>(fn); });
    other.join();
    return said;
}

// Writes the id the way the session's texts show it. It names the thread it is called on, so a
// test must call it on the thread that the refusal is expected to name.
std::string thisThread() {
    std::ostringstream text;
    text << std::this_thread::get_id();
    return text.str();
}

const std::string kNotOwner =
    "vexaNG::VEXAFunctions::stopRecording called on a kernel that didn't own the active recording";

// A session starts recording on this thread; its last reference then dies on another thread.
void startThenDropOnAnotherThread() {
    // The join makes the order certain: when the function returns, the session is gone and its
    // recording is still open on this thread with no session to stop it.
    auto f = VEXAFunctions::create();
    f->startRecording();
    std::thread([owned = std::move(f)]() mutable { owned.reset(); }).join();
}

std::vector<uint8_t> squareBytes() {
    auto s = VEXAFunctions::create();
    Square q;
    s->startRecording();
    q.recordInput();
    q.recordOutput();
    s->stopRecording();
    return s->saveTape();
}

// A client block that is never replayed; its destructor (user code, run when the engine destroys
// the recording that holds it) calls `session`, on its own thread or on a thread of its own.
struct CallingBlock final : vexaNG::ComputeBlockT<CallingBlock> {
    // A strong reference, so the session is still alive when the destructor calls it. It forms a
    // ring of session, recording and block, which opens when the engine destroys the recording.
    std::shared_ptr<VEXAFunctions> session;
    bool fromAnotherThread = false;
    // This and the pointers below lead to results outside the block, since the block is gone by
    // the time they are read. The destructor follows them without a null check, so they have to be
    // set before the block can die.
    std::atomic<int>* calls = nullptr;  // what returned
    std::string* refusal = nullptr;     // what its stopRecording() was told
    VEXAFunctions::RecordingPlace* place = nullptr;
    bool* rawStopGaveATape = nullptr;  // on the destroying thread: what the C interface's stop returned

    ~CallingBlock() override {
        auto call = [this] {
            *place = session->recordingPlace();
            (void)session->ownsRecording();
            *refusal = thrownText<std::runtime_error>([&] { session->stopRecording(); });
            // Counted last, so a count of 1 means that each of the session calls above came back.
            calls->fetch_add(1);
        };
        // The engine's own stop, called back while it destroys this recording: nothing is open.
        if (!fromAnotherThread) *rawStopGaveATape = VEXAPI_Ctl_StopRecording() != nullptr;
        // The destructor waits for the helper thread. If the session's lock were held during the
        // destruction, the helper would wait for the lock and this thread for the helper, which is
        // the hang that returnsInTime() detects. The direct call tests the same on the destroying
        // thread.
        if (fromAnotherThread)
            std::thread(call).join();
        else
            call();
    }
    // Empty bodies are enough, as only the destruction of this block is tested and no replay
    // reaches it.
    void forwardScalar(ScalarWorkSpace&) {}
    void reverseScalar(ScalarWorkSpace&) {}
    void forwardAvx2(Avx2WorkSpace&) {}
    void reverseAvx2(Avx2WorkSpace&) {}
};

// Runs fn on a thread of its own and waits for it a generous while: a call that never returns (a
// session's lock held while the block's destructor calls that session) fails the test instead of
// hanging it; the stuck thread is then left behind.
bool returnsInTime(std::function<void()> fn) {
    // Shared with the detached thread, which may finish long after this function has given up
    // waiting; a promise on this stack would be gone by then. For the same reason fn must own what
    // it uses.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> returned = done->get_future();
    std::thread([fn = std::move(fn), done] {
        fn();
        done->set_value();
    }).detach();
    // False after 60 seconds without an answer. A finished fn makes the future ready at once, so
    // the normal case does not wait.
    return returned.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

// Each way the engine destroys a recording that holds a CallingBlock of the session f: the stop of
// a recording that failed (an integer read as a double: the engine fails it), and the discard of a
// recording that f let go of on another thread (dropRecording()) at the thread's next start or stop.
void aBlockDestructorCallsItsSession() {
    // The first way runs the block's destructor inside the session's own stop; the other two run
    // it while a recording that the session has already let go of is being discarded.
    enum class Way { FailedStop, OrphanAtStart, OrphanAtStop };
    // What the block's destructor and the recording thread saw; kept by a thread that never returns.
    struct Seen {
        std::atomic<int> calls{0};
        std::string refusal, said, thread;
        VEXAFunctions::RecordingPlace place = VEXAFunctions::RecordingPlace::None;
        bool rawStopGaveATape = false;
    };
    // Three ways times two calling threads make six runs, each with a new session, block and set
    // of results.
    for (Way way : {Way::FailedStop, Way::OrphanAtStart, Way::OrphanAtStop}) {
        for (bool fromAnotherThread : {false, true}) {
            SCOPED_TRACE(testing::Message() << "way " << int(way)
                                            << (fromAnotherThread ? ", from another thread" : ""));
            // Captured by value in the function below, so a thread that hangs keeps the results
            // alive after this loop has moved on.
            auto seen = std::make_shared<Seen>();
            testing::internal::CaptureStderr();
            const bool returned = returnsInTime([seen, way, fromAnotherThread] {
                auto f = VEXAFunctions::create();
                f->startRecording();
                // Taken on the recording thread, because the refusal checked below must name this
                // thread and not the test's own.
                seen->thread = thisThread();
                auto block = std::make_shared<CallingBlock>();
                block->session = f;
                block->fromAnotherThread = fromAnotherThread;
                block->calls = &seen->calls;
                block->refusal = &seen->refusal;
                block->place = &seen->place;
                block->rawStopGaveATape = &seen->rawStopGaveATape;
                CallingBlock::attach(block, "calls its session");
                // From here on, destroying the recording destroys the block, so its destructor
                // runs inside the engine's call and not at the end of this function.
                block.reset();  // the recording holds the block's one reference
                if (way == Way::FailedStop) {
                    int64_t i = 3;
                    double out = 0;
                    VEXAPI_iIntMarkAsInput(&i);
                    // Hands the engine the address that was marked as an integer, which fails the
                    // recording with error 8. The stop below then yields no tape and destroys the
                    // block on the way.
                    VEXAPI_Et(reinterpret_cast<const double*>(&i), &out);
                    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 8);
                    f->stopRecording();
                    EXPECT_EQ(f->tape(), nullptr);
                    VEXAPI_Ctl_ClearError();
                } else {
                    // Let go of from another thread, the recording cannot be ended there. It stays
                    // open on this one until this thread's next start or stop discards it.
                    std::thread([&] { f->dropRecording(); }).join();
                    if (way == Way::OrphanAtStart) {
                        f->startRecording();
                        // The start discards the old recording, with the block's destructor
                        // calling this very session on the way, and must still end up owning the
                        // new one.
                        EXPECT_TRUE(f->ownsRecording());
                        f->stopRecording();
                        EXPECT_NE(f->tape(), nullptr);
                    } else {
                        seen->said = thrownText<std::runtime_error>([&] { f->stopRecording(); });
                    }
                }
                EXPECT_FALSE(f->ownsRecording());
                EXPECT_FALSE(VEXAPI_Ctl_IsRecordingOpen());
            });
            const std::string err = testing::internal::GetCapturedStderr();
            // After a timeout the stuck thread may still write to the results, so they are not
            // read; the loop goes on to the next case.
            if (!returned) {
                ADD_FAILURE() << "the session's call did not return: its lock is held while the block's destructor "
                                 "calls the session";
                continue;
            }
            // Exactly one: the block was destroyed once, and its calls to the session returned.
            EXPECT_EQ(seen->calls.load(), 1);
            // Set only when the destructor calls on its own thread; in the other runs it keeps its
            // initial false.
            EXPECT_FALSE(seen->rawStopGaveATape);
            if (way == Way::FailedStop) {
                // The stop under way is the recording thread's: the session reads as recording there.
                EXPECT_EQ(seen->place, fromAnotherThread ? VEXAFunctions::RecordingPlace::OtherThread
                                                         : VEXAFunctions::RecordingPlace::ThisThread);
                EXPECT_EQ(seen->refusal,
                          fromAnotherThread
                              ? "vexaNG::VEXAFunctions::stopRecording: this session records on another thread "
                                    "(thread " + seen->thread +
                                    "); a recording belongs to the thread that started it -- call stopRecording() on "
                                    "that thread. Nothing was stopped."
                              : "vexaNG::VEXAFunctions::stopRecording: this session's recording is already being "
                                "stopped on this thread (the call came from code that the stop runs, such as a "
                                "compute block's destructor); that stop takes the tape. Nothing was stopped.");
            } else {
                // The drop had already separated the session from that recording, so the block's
                // destructor finds it with none, whichever thread asks.
                EXPECT_EQ(seen->place, VEXAFunctions::RecordingPlace::None);  // f let go of that recording
            }
            if (way == Way::OrphanAtStart) {
                EXPECT_EQ(err,
                          "[vexa] startRecording: the recording open on this thread belonged to a session that was "
                          "dropped on another thread; it was discarded (no tape) before the new recording started.\n");
            }
            if (way == Way::OrphanAtStop) {
                EXPECT_EQ(seen->said,
                          "vexaNG::VEXAFunctions::stopRecording: the recording open on this thread belonged to a "
                          "session that was dropped on another thread; it was discarded (no tape). This thread can "
                          "record again: startRecording() on a live session.");
            }
        }
    }
}

struct OrderCase {
    // Becomes the last part of the test's name through orderName(), so it must be unique in the
    // table and made of characters that gtest accepts there.
    const char* name;
    std::function<void()> run;  // the order, with its own checks, on the test's thread
};

std::string orderName(const ::testing::TestParamInfo<OrderCase>& info) { return info.param.name; }

class SdkSessionOrder : public ::testing::TestWithParam<OrderCase> {};

// After every order the thread records, replays and differentiates y = x * x.
TEST_P(SdkSessionOrder, LeavesTheThreadAbleToRecord) {
    // The order runs first with its own checks. The lines after it are the shared part: no
    // recording may be left open, and a new session must be able to record on this thread.
    GetParam().run();
    EXPECT_FALSE(VEXAPI_Ctl_IsRecording());
    auto s = VEXAFunctions::create();
    testing::internal::CaptureStderr();
    recordSquareAround(s, [] {});
    // Empty output means that the start found nothing to discard, so the order left no abandoned
    // recording behind.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Sdk, SdkSessionOrder,
    ::testing::Values(
        OrderCase{"LoadWhileRecording",
                  [] {
                      // Made before f starts, because squareBytes() records on this same thread
                      // and a thread holds one recording at a time.
                      const std::vector<uint8_t> bytes = squareBytes();
                      auto f = VEXAFunctions::create();
                      recordSquareAround(f, [&] {
                          EXPECT_EQ(thrownText<std::runtime_error>([&] { f->loadTape(bytes.data(), bytes.size()); }),
                                    "vexaNG::VEXAFunctions::loadTape: this session is recording -- stop the "
                                    "recording first (stopRecording()), then load. Nothing was loaded; the "
                                    "recording goes on.");
                          EXPECT_TRUE(f->ownsRecording());
                          // Neither the start nor the refused load gave f a tape; it gets one at
                          // the stop in recordSquareAround().
                          EXPECT_EQ(f->tape(), nullptr);
                      });
                  }},
        OrderCase{"LoadFromAnotherThreadWhileRecording",
                  [] {
                      const std::vector<uint8_t> bytes = squareBytes();
                      auto f = VEXAFunctions::create();
                      recordSquareAround(f, [&] {
                          // Only the load runs on the other thread. The expected text is built
                          // here, on the recording thread, so thisThread() gives the id that the
                          // refusal must name.
                          EXPECT_EQ(thrownOnAnotherThread([&] { f->loadTape(bytes.data(), bytes.size()); }),
                                    "vexaNG::VEXAFunctions::loadTape: this session is recording on another thread "
                                    "(thread " + thisThread() +
                                        ") -- stop the recording first (stopRecording() on that thread), then load. "
                                        "Nothing was loaded; the recording goes on.");
                      });
                  }},
        OrderCase{"StartFromAnotherThread",
                  [] {
                      auto f = VEXAFunctions::create();
                      recordSquareAround(f, [&] {
                          // Starts as true, so the check below passes only if the catch block ran
                          // and found no recording on the other thread.
                          bool recordedThere = true;
                          EXPECT_EQ(thrownOnAnotherThread([&] {
                                        try {
                                            f->startRecording();
                                        } catch (...) {
                                            // Must be asked on the refused thread, before the
                                            // exception travels on to thrownText(); asked on the
                                            // test's thread, it would be about f's own recording.
                                            recordedThere = VEXAPI_Ctl_IsRecording();
                                            throw;
                                        }
                                    }),
                                    "vexaNG::VEXAFunctions::startRecording: this session is recording on another "
                                    "thread (thread " + thisThread() +
                                        "); a recording belongs to the thread that started it -- stop it there "
                                        "with stopRecording(), or record on this thread with another session. "
                                        "Nothing was started.");
                          EXPECT_FALSE(recordedThere);
                          // The same session on its own thread gets a different refusal, since
                          // here the caller can stop the recording itself.
                          EXPECT_EQ(thrownText<std::runtime_error>([&] { f->startRecording(); }),
                                    kAlready + "this session records on this thread -- call stopRecording() on it "
                                               "first." + kNothing);
                      });
                  }},
        OrderCase{"StopFromAnotherThread",
                  [] {
                      auto f = VEXAFunctions::create();
                      recordSquareAround(f, [&] {
                          EXPECT_EQ(thrownOnAnotherThread([&] { f->stopRecording(); }),
                                    "vexaNG::VEXAFunctions::stopRecording: this session records on another thread "
                                    "(thread " + thisThread() +
                                        "); a recording belongs to the thread that started it -- call "
                                        "stopRecording() on that thread. Nothing was stopped.");
                      });
                  }},
        OrderCase{"DroppedOnAnotherThreadThenStart",
                  [] {
                      startThenDropOnAnotherThread();
                      EXPECT_TRUE(VEXAPI_Ctl_IsRecording());  // left open on its thread, to be discarded
                      auto g = VEXAFunctions::create();
                      testing::internal::CaptureStderr();
                      recordSquareAround(g, [] {});
                      EXPECT_EQ(testing::internal::GetCapturedStderr(),
                                "[vexa] startRecording: the recording open on this thread belonged to a session "
                                "that was dropped on another thread; it was discarded (no tape) before the new "
                                "recording started.\n");
                  }},
        OrderCase{"DroppedOnAnotherThreadThenStop",
                  [] {
                      startThenDropOnAnotherThread();
                      auto g = VEXAFunctions::create();
                      // This stop both discards the abandoned recording and throws. The second
                      // stop below then finds nothing open and gets the plain text, so the discard
                      // is reported once.
                      EXPECT_EQ(thrownText<std::runtime_error>([&] { g->stopRecording(); }),
                                "vexaNG::VEXAFunctions::stopRecording: the recording open on this thread belonged "
                                "to a session that was dropped on another thread; it was discarded (no tape). This "
                                "thread can record again: startRecording() on a live session.");
                      EXPECT_FALSE(VEXAPI_Ctl_IsRecording());
                      EXPECT_EQ(thrownText<std::runtime_error>([&] { g->stopRecording(); }),
                                "vexaNG::VEXAFunctions::stopRecording called while not recording");
                  }},
        OrderCase{"StartInsidePause",
                  [] {
                      auto f = VEXAFunctions::create();
                      auto g = VEXAFunctions::create();
                      recordSquareAround(f, [&] {
                          // A pause does not free the thread: f's recording still occupies it, so
                          // g is refused with a text that mentions the pause.
                          VEXAPI_Ctl_PauseRecording();
                          EXPECT_EQ(thrownText<std::runtime_error>([&] { g->startRecording(); }),
                                    kAlready + "another session records on this thread, paused "
                                               "(VEXAPI_Ctl_PauseRecording) -- call stopRecording() on the session "
                                               "that started it, then start this one." + kNothing);
                          EXPECT_EQ(thrownText<std::runtime_error>([&] { g->stopRecording(); }), kNotOwner);
                          EXPECT_FALSE(g->ownsRecording());
                          EXPECT_EQ(g->tape(), nullptr);
                          // Needed before returning: recordSquareAround() checks that recording is
                          // active and then records the output.
                          VEXAPI_Ctl_ResumeRecording();
                      });
                  }},
        OrderCase{"StartInsidePauseOfAnEngineRecording",
                  [] {
                      auto g = VEXAFunctions::create();
                      // Gives g a tape first, so that the check after the refused start has
                      // something to lose.
                      recordSquareAround(g, [] {});
                      Tape* held = g->tape();
                      VEXAPI_Ctl_StartRecording();
                      VEXAPI_Ctl_PauseRecording();
                      EXPECT_EQ(thrownText<std::runtime_error>([&] { g->startRecording(); }),
                                kAlready + "a recording started through the C interface (VEXAPI_Ctl_StartRecording) "
                                           "is open on this thread, paused (VEXAPI_Ctl_PauseRecording) -- end it "
                                           "with VEXAPI_Ctl_StopRecording() and free its tape, then start this one." +
                                    kNothing);
                      EXPECT_EQ(g->tape(), held);  // a refused start keeps the session's tape
                      EXPECT_FALSE(g->ownsRecording());
                      VEXAPI_Ctl_ResumeRecording();
                      // The recording belongs to no session, so the test that started it ends it
                      // and frees the tape.
                      VEXAPI_Ctl_FreeTape(VEXAPI_Ctl_StopRecording());
                  }},
        OrderCase{"ThreadEndsWhileRecording",
                  [] {
                      auto f = VEXAFunctions::create();
                      std::string thread;
                      std::thread([&] {
                          // The thread's function returns without a stop. The join then guarantees
                          // that the thread has ended before f is asked, and that `thread` can be
                          // read here.
                          f->startRecording();
                          thread = thisThread();
                      }).join();
                      const std::string lost = "the recording of this session was discarded when the thread that "
                                               "started it (thread " + thread + ") ended without stopping it";
                      EXPECT_EQ(f->recordingPlace(), VEXAFunctions::RecordingPlace::ThreadEnded);
                      // Asking for a workspace reports the loss but does not settle it: the first
                      // stop below still tells the same story, and only the stop after that finds
                      // nothing to report.
                      EXPECT_EQ(thrownText<std::runtime_error>([&] { f->createWorkSpace<vexaNG::VEXAScalarF64>(); }),
                                "vexaNG::VEXAFunctions::createWorkSpace: " + lost +
                                    "; there is no tape -- record again (startRecording() ... stopRecording() on one "
                                    "thread) or loadTape(). No workspace was made.");
                      EXPECT_EQ(thrownText<std::runtime_error>([&] { f->stopRecording(); }),
                                "vexaNG::VEXAFunctions::stopRecording: " + lost +
                                    "; no tape was made -- record again with startRecording() and stopRecording() "
                                    "on one thread.");
                      EXPECT_EQ(thrownText<std::runtime_error>([&] { f->stopRecording(); }),
                                "vexaNG::VEXAFunctions::stopRecording called while not recording");
                      recordSquareAround(f, [] {});
                  }},
        OrderCase{"StoppedThroughTheCInterface",
                  [] {
                      const std::string stopped =
                          "vexaNG::VEXAFunctions::stopRecording: the recording of this session was stopped through "
                          "the C interface (VEXAPI_Ctl_StopRecording); no tape was made -- record again with "
                          "startRecording() and stopRecording() on one thread.";
                      auto f = VEXAFunctions::create();
                      // Gives f a tape, so the null tape checked further down shows that the later
                      // start gave it up and that the stop through the C interface did not bring
                      // one back.
                      recordSquareAround(f, [] {});
                      f->startRecording();
                      VEXAPI_Ctl_FreeTape(VEXAPI_Ctl_StopRecording());
                      EXPECT_EQ(thrownText<std::runtime_error>([&] { f->stopRecording(); }), stopped);
                      EXPECT_FALSE(f->ownsRecording());
                      EXPECT_EQ(f->tape(), nullptr);
                      // A recording started through the C interface after that is not the session's.
                      f->startRecording();
                      VEXAPI_Ctl_FreeTape(VEXAPI_Ctl_StopRecording());
                      // Opened before f has noticed the loss of its own recording. f's stop must
                      // tell the two apart: it reports its loss and leaves this recording running.
                      VEXAPI_Ctl_StartRecording();
                      EXPECT_EQ(thrownText<std::runtime_error>([&] { f->stopRecording(); }),
                                stopped + " The recording open on this thread now is not this session's and goes on.");
                      EXPECT_TRUE(VEXAPI_Ctl_IsRecording());
                      // Having reported its loss, f is still refused a start, now because of the C
                      // interface's recording, which has to be ended first.
                      EXPECT_EQ(thrownText<std::runtime_error>([&] { f->startRecording(); }),
                                kAlready + "a recording started through the C interface (VEXAPI_Ctl_StartRecording) "
                                           "is open on this thread -- end it with VEXAPI_Ctl_StopRecording() and "
                                           "free its tape, then start this one." +
                                    kNothing);
                      VEXAPI_Ctl_FreeTape(VEXAPI_Ctl_StopRecording());
                      recordSquareAround(f, [] {});
                  }},
        OrderCase{"ThreadLeavesItsHostThenTheSessionRecordsElsewhere",
                  [] {
                      // A thread of C code records through its host, which lets go of the thread's
                      // state between two calls; the session records on this thread meanwhile. Back
                      // in its host, that thread's next start discards its recording and records.
                      auto f = VEXAFunctions::create();
                      // The two promises fix the order: the worker leaves its host and gives its
                      // id, then waits while this thread uses f, and only goes on to record with g
                      // when told.
                      std::promise<std::string> left;
                      std::promise<void> goOn;
                      std::string said;
                      std::thread worker([&] {
                          f->startRecording();
                          // Stands for the host letting go of the thread's state. The thread
                          // itself lives on, which is why the session reports ThreadLeftHost here
                          // and not ThreadEnded.
                          vexaNG::detail::noteHostThreadStateCleared(true);
                          left.set_value(thisThread());
                          goOn.get_future().wait();
                          auto g = VEXAFunctions::create();
                          // gtest captures stderr for the whole process, one capture at a time;
                          // the test's thread takes none while the worker runs.
                          testing::internal::CaptureStderr();
                          Square q;
                          g->startRecording();
                          said = testing::internal::GetCapturedStderr();
                          q.recordInput();
                          q.recordOutput();
                          g->stopRecording();
                          expectSquare(g, q);
                      });
                      // Blocks until the worker has left its host, so the state read next is
                      // settled.
                      const std::string thread = left.get_future().get();
                      EXPECT_EQ(f->recordingPlace(), VEXAFunctions::RecordingPlace::ThreadLeftHost);
                      EXPECT_EQ(thrownText<std::runtime_error>([&] { f->createWorkSpace<vexaNG::VEXAScalarF64>(); }),
                                "vexaNG::VEXAFunctions::createWorkSpace: the recording of this session was lost when "
                                "the thread that started it (thread " + thread +
                                    ") left the host interpreter without stopping it; there is no tape -- record "
                                    "again (startRecording() ... stopRecording() on one thread) or loadTape(). No "
                                    "workspace was made.");
                      // Runs while the worker is still waiting with its old recording open, so f
                      // records here before that recording has been discarded on its own thread.
                      recordSquareAround(f, [] {});
                      goOn.set_value();
                      // The join comes before `said` is read and before the locals that the worker
                      // holds by reference go out of scope.
                      worker.join();
                      EXPECT_EQ(said,
                                "[vexa] startRecording: the recording open on this thread was let go by its session "
                                "on another thread while this thread was out of the host interpreter; it was "
                                "discarded (no tape).\n");
                  }},
        OrderCase{"ABlockDestructorCallsItsSession", aBlockDestructorCallsItsSession}),
    orderName);

}  // namespace
