// Start and stop of recordings: options, session generations, sealing, chunk shrink, failures,
// passive warnings and the break-on-op position.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "recording/session.h"
#include "recording_fixture.h"

extern char** environ;

using namespace vexang;
using vexang::testing_support::RecordingTest;

namespace {

// One start request and the option values the tape must then hold. The fields after the list
// follow the order of the braced initialisers in option_cases, so a reordering here would silently
// change what each row expects.
struct OptionCase {
    std::vector<RecordingOption> options;
    u64 chunk_bytes;
    u8 reuse, call_sites, inputs_random, switch_mask;
};

// Combines the recording fixture, which supplies tape() and stop(), with one OptionCase for each
// run of the test body.
class StartOptions : public RecordingTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(StartOptions, AppliedInOrderWhenLegal) {
    const OptionCase& c = GetParam();
    // An empty list is passed as a null pointer with count 0, so the row without options also
    // covers a start that has no array at all.
    VEXAPI_Ctl_StartRecordingWithOptions(c.options.empty() ? nullptr : c.options.data(), c.options.size());
    ASSERT_TRUE(VEXAPI_Ctl_IsRecording());
    EXPECT_EQ(tape()->chunk_bytes, c.chunk_bytes);
    EXPECT_EQ(tape()->opt_slot_reuse, c.reuse);
    EXPECT_EQ(tape()->opt_call_sites, c.call_sites);
    EXPECT_EQ(tape()->opt_inputs_random, c.inputs_random);
    EXPECT_EQ(tape()->opt_switch_classes, c.switch_mask);
    // A round trip through a few ops keeps the options on the sealed tape.
    double x = 1.5, y = 0;
    VEXAPI_MarkAsInput(&x);
    // One multiplication of x by itself. Marking the input and the output adds no op, which is why
    // the sealed tape has size 1 below.
    record2<MulTT>(&x, &x, &y);
    VEXAPI_MarkAsOutput(&y);
    Tape* t = stop();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(VEXAPI_Ctl_TapeChunkBytes(t), c.chunk_bytes);
    EXPECT_EQ(t->opt_slot_reuse, c.reuse);
    EXPECT_EQ(t->opt_call_sites, c.call_sites);
    EXPECT_EQ(t->opt_inputs_random, c.inputs_random);
    EXPECT_EQ(t->opt_switch_classes, c.switch_mask);
    EXPECT_EQ(VEXAPI_Ctl_TapeSize(t), 1u);
    EXPECT_FALSE(VEXAPI_Ctl_IsRecording());
}

// Rows with an illegal value or an unknown key expect the default, 0x400000 bytes with slot reuse
// on: such an option is skipped and does not fail the start. Legal ones apply in order and the
// last wins. With 64, 48 and 50 for key 1, 48 replaces 64 and 50 is refused, so 48 stays.
std::vector<OptionCase> option_cases() {
    std::vector<OptionCase> v = {
        {{}, 0x400000, 1, 0, 0, 0},
        {{{1, 1000}}, 0x400000, 1, 0, 0, 0},
        {{{1, 16}}, 0x400000, 1, 0, 0, 0},
        {{{1, 0x40000010}}, 0x400000, 1, 0, 0, 0},
        {{{1, 32}}, 32, 1, 0, 0, 0},
        {{{1, 0x40000000}}, 0x40000000, 1, 0, 0, 0},
        {{{2, 1}}, 0x400000, 0, 0, 0, 0},
        {{{2, 2}}, 0x400000, 1, 0, 0, 0},
        {{{5, 4}}, 0x400000, 1, 0, 0, 0},
        {{{9, 1}}, 0x400000, 1, 0, 0, 0},
        {{{3, 1}, {3, 0}}, 0x400000, 1, 0, 0, 0},
        {{{1, 64}, {1, 48}, {1, 50}}, 48, 1, 0, 0, 0},
        {{{4, 1}, {5, 3}}, 0x400000, 1, 0, 1, 3},
    };
    // Every combination of the four byte options.
    for (u64 m = 0; m < 4 * 2 * 2 * 2; ++m) {
        // The bits of m pick the values: bit 0 for key 2, bit 1 for key 3, bit 2 for key 4 and the
        // rest, 0 to 3, for key 5. For m = 13 that gives reuse_off 1, sites 0, random 1 and mask
        // 1.
        u64 reuse_off = m & 1, sites = (m >> 1) & 1, random = (m >> 2) & 1, mask = m >> 3;
        // Key 2 is inverted: value 1 turns slot reuse off, so the expected reuse byte is the
        // negation of the value passed.
        v.push_back({{{1, 96}, {2, reuse_off}, {3, sites}, {4, random}, {5, mask}}, 96, static_cast<u8>(!reuse_off),
                     static_cast<u8>(sites), static_cast<u8>(random), static_cast<u8>(mask)});
    }
    return v;
}
INSTANTIATE_TEST_SUITE_P(Recording, StartOptions, ::testing::ValuesIn(option_cases()));

// The chunk sizes probe both ends of the range and its step: 32 and 0x40000000 pass, 16 and
// 0x40000010 lie just outside, and 1000 is in range but no multiple of 16. Keys 0, 6 and the
// largest u64 are refused whatever their value.
TEST(RecordingOptions, Legality) {
    struct {
        u64 key, value;
        int legal;
    } cases[] = {{1, 32, 1},  {1, 16, 0}, {1, 1000, 0}, {1, 0x40000000, 1}, {1, 0x40000010, 0}, {1, 0, 0},
                 {2, 0, 1},   {2, 1, 1},  {2, 2, 0},    {3, 1, 1},          {4, 1, 1},          {4, 7, 0},
                 {5, 3, 1},   {5, 4, 0},  {0, 0, 0},    {6, 0, 0},          {~u64{0}, 1, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(VEXAPI_Ctl_RecordingOptionLegal(c.key, c.value), c.legal) << c.key << " " << c.value;
}

TEST_F(RecordingTest, SessionGenerationsAndExhaustion) {
    u64 saved = g_session_counter.load();
    // One below the last generation: the next start takes 0xFFFFFF and the one after it has none
    // left.
    VEXAPI_Ctl_Test_SetSessionCounter(0xFFFFFE);
    VEXAPI_Ctl_StartRecording();
    EXPECT_EQ(VEXAPI_Ctl_Test_GetSessionGen(), 0xFFFFFFu);
    VEXAPI_Ctl_StartRecording();  // a second start keeps the first recording
    EXPECT_EQ(VEXAPI_Ctl_Test_GetSessionGen(), 0xFFFFFFu);
    ASSERT_NE(stop(), nullptr);
    VEXAPI_Ctl_StartRecording();
    // An exhausted start creates no context at all, unlike a failed allocation in the middle of a
    // start, which leaves a paused one behind.
    EXPECT_EQ(ctx(), nullptr);
    EXPECT_FALSE(VEXAPI_Ctl_IsRecording());
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 3);
    EXPECT_EQ(VEXAPI_Ctl_StopRecording(), nullptr);
    // The counter goes back to just above its old value, so that later recordings in this process
    // get generations again and do not repeat those handed out before the test.
    VEXAPI_Ctl_Test_SetSessionCounter(saved + 10);
    VEXAPI_Ctl_StartRecording();
    EXPECT_EQ(VEXAPI_Ctl_Test_GetSessionGen(), saved + 11);
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 3);  // a start leaves the sessions-exhausted byte alone
    VEXAPI_Ctl_ClearError();
}

TEST_F(RecordingTest, StartClearsRecordingErrorsAndStopHandlesEveryState) {
    EXPECT_EQ(VEXAPI_Ctl_StopRecording(), nullptr);  // no recording
    // Several error bytes are raised by hand before the start. The check after it shows that a
    // start does not wipe them all: code 4 is still reported.
    thread_state().err_failure = 1;
    thread_state().err_code_overflow = 1;
    thread_state().err_scalar_tap = 1;
    thread_state().err_load_failed = 1;
    VEXAPI_Ctl_StartRecording();
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 4);
    VEXAPI_Ctl_ClearError();
    // 7 is neither of the two flag values, so reading 1 afterwards proves that registration itself
    // writes the current state and does not wait for the next start or stop.
    uint8_t flag = 7;
    VEXAPI_Ctl_RegisterRecordingFlag(&flag);
    EXPECT_EQ(flag, 1);
    VEXAPI_Ctl_PauseRecording();
    // The flag follows the recording count of the process, not this thread alone. It drops to 0 on
    // pause unless recordings counted in base_count_ are still open.
    EXPECT_EQ(flag, base_count_ > 0 ? 1 : 0);
    Tape* t = stop();  // a paused recording still yields its tape
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(ctx(), nullptr);
    // The library holds the address of a local variable, so the flag has to be unregistered before
    // the function returns.
    VEXAPI_Ctl_UnregisterRecordingFlag(&flag);
    // The tape is sealed: root block sealed, recording-only members dropped, fast path closed.
    EXPECT_EQ(t->fast_limit, 0u);
    // The constant index and the captured lists serve recording alone; a sealed tape has to have
    // given their storage back.
    EXPECT_EQ(t->constant_index.data, nullptr);
    for (int b = 0; b < 16; ++b) EXPECT_EQ(t->frozen_captured[b].data, nullptr);
    EXPECT_EQ(t->owned_objects.size, 1u);
    EXPECT_EQ(t->open_blocks.size, 0u);
}

TEST_F(RecordingTest, ChunksLessThanFourFifthsFullShrinkAtStop) {
    // 80 bytes hold five ops of 16 bytes. The four recorded first leave room for one more, so it
    // is the checkpoint that ends chunk 0, not a lack of space.
    RecordingOption o{1, 80};
    VEXAPI_Ctl_StartRecordingWithOptions(&o, 1);
    double x = 2, y = 0;
    VEXAPI_MarkAsInput(&x);
    for (int i = 0; i < 4; ++i) record2<AddTT>(&x, &x, &y);  // chunk 0: 64 of 80 bytes
    VEXAPI_CheckPoint();
    for (int i = 0; i < 3; ++i) record2<AddTT>(&x, &x, &y);  // chunk 1: 48 of 80 bytes
    VEXAPI_CheckPoint();
    VEXAPI_CheckPoint();  // chunk 2 opened? no: checkpoints leave the sealed chunk as the last one
    record2<AddTT>(&x, &x, &y);  // chunk 2: 16 bytes
    Tape* t = stop();
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(VEXAPI_Ctl_TapeChunkCount(t), 3u);
    // Four fifths of 80 is 64. Chunk 0 uses exactly 64, which is not less, and keeps its 80 bytes;
    // chunks 1 and 2 use 48 and 16 and shrink to fit.
    EXPECT_EQ(t->chunks.data[0]->capacity, 80u);
    EXPECT_EQ(t->chunks.data[1]->capacity, 48u);
    EXPECT_EQ(t->chunks.data[2]->capacity, 16u);
    EXPECT_EQ(VEXAPI_Ctl_TapeReservedBytes(t), 80u + 48u + 16u);
    // The bytes used are 64 + 48 + 16 = 128, against 144 reserved. The gap of 16 is the unused end
    // of chunk 0.
    EXPECT_EQ(VEXAPI_Ctl_TapeBytes(t), 128u);
}

TEST_F(RecordingTest, EmptyTrailingChunkLosesItsStorage) {
    RecordingOption o{1, 32};
    VEXAPI_Ctl_StartRecordingWithOptions(&o, 1);
    Tape* t = stop();
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->chunks.size, 1u);
    // The chunk entry stays in the list, so its count is still 1, but data is null and capacity 0.
    // Code that walks the chunks of a sealed tape must accept an entry without storage.
    EXPECT_EQ(t->chunks.data[0]->data, nullptr);
    EXPECT_EQ(t->chunks.data[0]->capacity, 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeSize(t), 0u);
}

// Every allocation of a small recording failed in turn: the recording stops with no tape and
// error 1 (or, for the one failure that is not an error, the chunk shrink, with a full tape);
// nothing leaks (the sanitizer pass checks) and the recording count comes back.
TEST_F(RecordingTest, EveryAllocationFailureGivesANullTapeWithoutLeaks) {
    // Touches as many kinds of tape storage as a short recording can: inputs, a scalar input, a
    // diff leaf, a constant operand, a print mark, a tap, outputs and a second chunk after the
    // checkpoint. No result is checked on the way, because an allocation may fail at any step and
    // the remaining calls must cope with a recording that has already stopped.
    auto script = [this]() -> Tape* {
        // Small chunks and call sites are switched on to bring more allocations into the run.
        RecordingOption o[] = {{1, 48}, {3, 1}};
        VEXAPI_Ctl_StartRecordingWithOptions(o, 2);
        double x[3] = {1.0, 2.0, 3.0}, y = 0, z = 0;
        VEXAPI_MarkAsInput(&x[0]);
        VEXAPI_MarkAsInputScalar(&x[1]);
        VEXAPI_MarkAsDiff(&x[2]);
        record2<MulTT>(&x[0], &x[1], &y);
        record2<DivTT>(&y, &x[2], &z);
        VEXAPI_CheckPoint();
        record2<PowTT>(&z, &x[0], &y);
        record2<AddTT>(&y, &x[1], &y);
        // c is never marked, so the tape has to store it as a constant.
        double c = 0.25;
        record2<MulTT>(&y, &c, &z);
        VEXAPI_MarkAsPrint(&z, "z");
        VEXAPI_MarkAdjointTap(&y);
        VEXAPI_MarkAsOutput(&y);
        VEXAPI_MarkAsOutput(&z);
        return VEXAPI_Ctl_StopRecording();
    };
    // Zero turns the injected failure off and restarts the count. The same call after the script
    // returns how many allocations it made, which sets the range of the loop below.
    test_fail_nth_allocation(0);
    Tape* clean = script();
    u64 total = test_fail_nth_allocation(0);
    ASSERT_NE(clean, nullptr);
    // The size of the undisturbed tape is the yardstick for runs that survive their failure: they
    // must hold the same number of ops, not a truncated recording.
    u64 clean_ops = VEXAPI_Ctl_TapeSize(clean);
    VEXAPI_Ctl_FreeTape(clean);
    // Guards against a sweep that proves nothing: were the counter not hooked up, total would be 0
    // and the loop would never run.
    ASSERT_GT(total, 10u);
    int nulls = 0;
    for (u64 n = 1; n <= total; ++n) {
        // Resets the error left by the previous round, so that the code checked below belongs to
        // this one.
        VEXAPI_Ctl_ClearError();
        test_fail_nth_allocation(n);
        Tape* t = script();
        // Injection ends before the checks, so a failure still pending cannot strike outside the
        // script.
        test_fail_nth_allocation(0);
        // Whether or not a tape came back, the thread must be left without a context and the
        // process count at its starting value.
        EXPECT_EQ(thread_state().context, nullptr);
        EXPECT_FALSE(VEXAPI_Ctl_IsRecording());
        EXPECT_EQ(recording_count(), base_count_) << "allocation " << n;
        if (t) {
            EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 0) << "allocation " << n;
            EXPECT_EQ(VEXAPI_Ctl_TapeSize(t), clean_ops);
            VEXAPI_Ctl_FreeTape(t);
        } else {
            ++nulls;
            EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 1) << "allocation " << n;
        }
    }
    // At most seven runs may still yield a tape. With a total of 30, for example, nulls has to be
    // at least 23. Without this bound, a failure that goes unnoticed and gives a full tape would
    // pass the loop.
    EXPECT_GT(nulls, static_cast<int>(total) - 8);
}

TEST_F(RecordingTest, FailureDuringStartLeavesThePausedContextThatStopsWithNoTape) {
    test_fail_nth_allocation(2);  // the context succeeds, the tape's first chunk fails
    VEXAPI_Ctl_StartRecording();
    test_fail_nth_allocation(0);
    // The context outlives the failed start but is not recording. The stop is still needed: it
    // returns no tape and removes the context.
    EXPECT_NE(ctx(), nullptr);
    EXPECT_FALSE(VEXAPI_Ctl_IsRecording());
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 1);
    EXPECT_EQ(VEXAPI_Ctl_StopRecording(), nullptr);
    EXPECT_EQ(ctx(), nullptr);
}

// A thread that ends with its recording open does not leave the recording flags raised and does
// not leak its context (the sanitizer pass checks the latter).
TEST_F(RecordingTest, ThreadEndingWhileRecordingDiscardsItsRecording) {
    // Registered on this thread but driven by the other one, which shows that the flags are shared
    // by the process and not kept per thread.
    uint8_t flag = 0;
    VEXAPI_Ctl_RegisterRecordingFlag(&flag);
    std::thread th([] {
        VEXAPI_Ctl_StartRecording();
        double x = 1;
        VEXAPI_MarkAsInput(&x);
    });
    // The cleanup happens as the thread ends, so count and flag can be checked once join has
    // returned.
    th.join();
    EXPECT_EQ(recording_count(), base_count_);
    EXPECT_EQ(flag, base_count_ > 0 ? 1 : 0);
    VEXAPI_Ctl_UnregisterRecordingFlag(&flag);
}

// Passive warnings.
struct HandlerLog {
    std::vector<u32> kinds;
};
// user is the HandlerLog given when the handler was installed. The signature must match
// VEXAPI_A2PHandler, since the function's address is stored as one.
void log_handler(uint32_t kind, void* user) { static_cast<HandlerLog*>(user)->kinds.push_back(kind); }

TEST_F(RecordingTest, PassiveWarningsCountPerSiteAndGoToTheTape) {
    HandlerLog log;
    VEXAPI_Ctl_SetCustomA2PHandler(&log_handler, &log);
    VEXAPI_A2PHandler h = nullptr;
    void* u = nullptr;
    VEXAPI_Ctl_GetCustomA2PHandler(&h, &u);
    EXPECT_EQ(h, &log_handler);
    EXPECT_EQ(u, &log);
    report_active_to_passive(3, "a.cpp", 1, 2);  // not recording: handler only
    EXPECT_EQ(log.kinds.size(), 1u);
    VEXAPI_Ctl_StartRecording();
    // Two arrays with equal text but different addresses. Rows are keyed by the site pointer, not
    // by its characters, so the same line reported through each of them gives two rows.
    static const char site[] = "model.cpp";
    static const char same_text[] = "model.cpp";
    report_active_to_passive(3, site, 10, 4);
    report_active_to_passive(5, site, 10, 4);
    report_active_to_passive(7, site, 10, 4);
    report_active_to_passive(7, same_text, 10, 4);
    report_active_to_passive(6, site, 11, 4);
    report_active_to_passive(6, nullptr, 11, 4);
    // One call before the start and six during the recording: the handler runs for each report,
    // merged or not.
    EXPECT_EQ(log.kinds.size(), 7u);
    ASSERT_EQ(VEXAPI_Ctl_GetPassiveWarningsCount(), 3u);
    PassiveWarning w{};
    ASSERT_TRUE(VEXAPI_Ctl_GetPassiveWarning(0, &w));
    EXPECT_EQ(w.site, site);
    EXPECT_EQ(w.count, 3u);
    // The row keeps the kind of its first report, 3, even though kinds 5 and 7 were added to it
    // later.
    EXPECT_EQ(w.kind, 3u);
    EXPECT_FALSE(VEXAPI_Ctl_GetPassiveWarning(3, &w));
    EXPECT_FALSE(VEXAPI_Ctl_GetPassiveWarning(0, nullptr));
    // Kind 7 has severity 3 and the other kinds used here have 4, so row 1 falls out at threshold
    // 4 and two rows remain. A threshold of 9 gives the same answer as 4, the highest severity,
    // and not zero.
    EXPECT_EQ(VEXAPI_Ctl_GetPassiveWarningsCountAtLeast(9), 2u);
    EXPECT_EQ(VEXAPI_Ctl_GetPassiveWarningsCountAtLeast(4), 2u);
    EXPECT_EQ(VEXAPI_Ctl_GetPassiveWarningsCountAtLeast(3), 3u);
    EXPECT_EQ(VEXAPI_Ctl_GetPassiveWarningsCountAtLeast(0), 3u);
    Tape* t = stop();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(VEXAPI_Ctl_GetTapePassiveWarningsCount(t), 3u);
    EXPECT_EQ(VEXAPI_Ctl_GetTapePassiveWarningsCountAtLeast(t, 4), 2u);
    // Index 1 on the tape is still the row of same_text: the rows keep the order of their first
    // report when the recording stops.
    ASSERT_TRUE(VEXAPI_Ctl_GetTapePassiveWarning(t, 1, &w));
    EXPECT_EQ(w.site, same_text);
    EXPECT_EQ(w.kind, 7u);
    EXPECT_FALSE(VEXAPI_Ctl_GetTapePassiveWarning(t, 3, &w));
    EXPECT_FALSE(VEXAPI_Ctl_GetTapePassiveWarning(nullptr, 0, &w));
    VEXAPI_Ctl_ClearTapePassiveWarnings(t);
    EXPECT_EQ(VEXAPI_Ctl_GetTapePassiveWarningsCount(t), 0u);
    VEXAPI_Ctl_ClearTapePassiveWarnings(nullptr);
    // The rows went to the tape at the stop, so the query for the current recording finds none.
    EXPECT_EQ(VEXAPI_Ctl_GetPassiveWarningsCount(), 0u);
    // A null handler brings back the default hook and discards the user pointer passed along with
    // it, which is why u reads null and not &log.
    VEXAPI_Ctl_SetCustomA2PHandler(nullptr, &log);
    VEXAPI_Ctl_GetCustomA2PHandler(&h, &u);
    // The hook returns a value and the handler type returns void, so the two pointers have
    // different types and are compared as plain addresses.
    EXPECT_EQ(reinterpret_cast<void*>(h), reinterpret_cast<void*>(&VEXAPI_Ctl_DebugStopHook));
    EXPECT_EQ(u, nullptr);
}

TEST_F(RecordingTest, ClearPassiveWarningsAndSeverities) {
    EXPECT_EQ(VEXAPI_Ctl_A2PSeverityOf(7), 3);
    // Kinds outside the known range, such as 0 and 1000, get severity 4 as well and so stay
    // visible at the strictest threshold.
    for (u32 k : {0u, 3u, 5u, 6u, 8u, 1000u}) EXPECT_EQ(VEXAPI_Ctl_A2PSeverityOf(k), 4);
    VEXAPI_Ctl_StartRecording();
    report_active_to_passive(6, "x", 0, 0);
    VEXAPI_Ctl_PauseRecording();
    report_active_to_passive(6, "y", 0, 0);  // paused: not recorded
    EXPECT_EQ(VEXAPI_Ctl_GetPassiveWarningsCount(), 1u);  // readable while paused
    VEXAPI_Ctl_ClearPassiveWarnings();
    EXPECT_EQ(VEXAPI_Ctl_GetPassiveWarningsCount(), 0u);
}

// An array read as plain doubles: one kind-4 row counting the elements that hold a variable (the
// handler once per read); nothing for an array of constants, a paused or no recording.
TEST_F(RecordingTest, ArrayReadAsPlainDoublesCountsItsVariablesInOneRow) {
    HandlerLog log;
    VEXAPI_Ctl_SetCustomA2PHandler(&log_handler, &log);
    // Cells 0 and 3 become inputs and cell 4 a diff leaf, while cells 1 and 2 stay constants. The
    // counts below follow from this layout.
    double cells[5] = {1.0, 2.0, 3.0, 4.0, 5.0};
    static const char site[] = "model.py";
    EXPECT_EQ(VEXAPI_iVarArrayExtractPassive(cells, 5, site, 7, 0, 0), 0u);  // not recording
    VEXAPI_Ctl_StartRecording();
    VEXAPI_MarkAsInput(&cells[0]);
    VEXAPI_MarkAsInput(&cells[3]);
    VEXAPI_MarkAsDiff(&cells[4]);
    EXPECT_EQ(VEXAPI_iVarArrayExtractPassive(cells + 1, 2, site, 7, 0, 0), 0u);  // constants only
    EXPECT_EQ(VEXAPI_Ctl_GetPassiveWarningsCount(), 0u);
    // A null array gives 0 even with a nonzero length, and leaves no row.
    EXPECT_EQ(VEXAPI_iVarArrayExtractPassive(nullptr, 5, site, 7, 0, 0), 0u);
    EXPECT_EQ(VEXAPI_iVarArrayExtractPassive(cells, 5, site, 7, 0, 0), 2u);
    // The last argument makes the diff leaf count: cells 0, 3 and 4 give 3, where the read before
    // gave 2.
    EXPECT_EQ(VEXAPI_iVarArrayExtractPassive(cells, 5, site, 7, 0, 1), 3u);  // the leaf counts too
    EXPECT_EQ(log.kinds, (std::vector<u32>{4u, 4u}));
    VEXAPI_Ctl_PauseRecording();
    EXPECT_EQ(VEXAPI_iVarArrayExtractPassive(cells, 5, site, 7, 0, 0), 0u);
    VEXAPI_Ctl_ResumeRecording();
    ASSERT_EQ(VEXAPI_Ctl_GetPassiveWarningsCount(), 1u);
    PassiveWarning w{};
    ASSERT_TRUE(VEXAPI_Ctl_GetPassiveWarning(0, &w));
    EXPECT_EQ(w.site, site);
    EXPECT_EQ(w.line, 7u);
    // Both reads came from the same site and line, so their counts add up in one row, 2 + 3 = 5.
    // The read made while paused added nothing.
    EXPECT_EQ(w.count, 5u);
    EXPECT_EQ(w.kind, 4u);
    EXPECT_EQ(VEXAPI_Ctl_A2PSeverityOf(4), 4);
    Tape* t = stop();
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(VEXAPI_Ctl_GetTapePassiveWarning(t, 0, &w));
    EXPECT_EQ(w.count, 5u);
}

TEST_F(RecordingTest, BreakOnBoolConversionPrintsTheBreakLine) {
    // No recording is started here: the break line is printed for a conversion on an idle thread
    // too.
    VEXAPI_Ctl_SetBreakOnActiveBoolConversion(1);
    struct {
        u32 kind;
        const char* site;
        const char* expected;
    } cases[] = {
        {5, "m.cpp", "VEXA-NG: Break on iboolNG->bool at m.cpp:12:3\n"},
        {3, "m.cpp", "VEXA-NG: Break on idoubleNG->double at m.cpp:12:3\n"},
        {6, "m.cpp", "VEXA-NG: Break on active->passive at m.cpp:12:3\n"},
        {7, nullptr, "VEXA-NG: Break on active->passive at <unknown>:12:3\n"},
    };
    // Kinds 5 and 3 name their own conversion and the other two share the general text. Capturing
    // around one call at a time makes the comparison exact, so a second line would fail it.
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        report_active_to_passive(c.kind, c.site, 12, 3);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.expected);
    }
}

TEST_F(RecordingTest, MapChunkCountWhileActive) {
    // With no recording open, the chunk count reads 0 but the op count reads all ones, which keeps
    // it apart from a recording with no ops.
    EXPECT_EQ(VEXAPI_Ctl_MapChunkCount(), 0u);
    EXPECT_EQ(VEXAPI_Ctl_MapOpCount(), ~u64{0});
    VEXAPI_Ctl_StartRecording();
    double a = 1, b = 2;
    VEXAPI_MarkAsInput(&a);
    VEXAPI_MarkAsInput(&b);
    // Two variables share a map chunk if they lie in the same 1 MiB region and have the same
    // offset within 8 bytes. The stack decides where a and b go: at 0x7ffffff8 and 0x80000000 the
    // shifted addresses are 0x7ff and 0x800, and two chunks are right.
    u64 expected = (reinterpret_cast<uintptr_t>(&a) >> 20) == (reinterpret_cast<uintptr_t>(&b) >> 20) &&
                           (reinterpret_cast<uintptr_t>(&a) & 7) == (reinterpret_cast<uintptr_t>(&b) & 7)
                       ? 1
                       : 2;
    EXPECT_EQ(VEXAPI_Ctl_MapChunkCount(), expected);
    VEXAPI_Ctl_PauseRecording();
    EXPECT_EQ(VEXAPI_Ctl_MapChunkCount(), 0u);
}

// The exports' common paths after a print mark, a checkpoint or the first tracked call site:
// a last release takes the logged path (the print mark closes; a slot born before the checkpoint
// goes to the release log and is never reused), and every later op adds its call-site entry.
TEST_F(RecordingTest, CommonPathsFollowPrintMarksCheckpointsAndTheCallSiteList) {
    VEXAPI_Ctl_StartRecording();
    Tape* t = tape();
    double x = 1.5, y = 0, z = 0, w = 0;
    VEXAPI_MarkAsInput(&x);
    VEXAPI_Mtt(&x, &x, &z);
    VEXAPI_VarDestructor(&z);  // the free list now has room
    VEXAPI_Mtt(&x, &x, &y);
    // The code has to be read while y is alive. Its low four bits select the free list that the
    // slot returns to.
    const u64 cy = shadow_lookup(ctx(), &y);
    ASSERT_TRUE(cy & 1);
    VEXAPI_MarkAsPrint(&y, "y");
    VEXAPI_Att(&x, &y, &w);
    VEXAPI_VarDestructor(&y);
    ASSERT_EQ(t->print_marks.size, 1u);
    EXPECT_EQ(t->print_marks.data[0].end, t->byte_pos) << "the mark closes at the release";
    // y took the slot that z gave back, which emptied the list, and w needed a new one. The
    // release of y therefore brings the list to exactly one entry.
    EXPECT_EQ(t->free_lists[cy & 15].size, 1u) << "without a checkpoint the slot is still freed";
    ASSERT_NE(stop(), nullptr);

    VEXAPI_Ctl_StartRecording();  // a new recording: no print mark
    t = tape();
    VEXAPI_MarkAsInput(&x);
    VEXAPI_Mtt(&x, &x, &z);
    VEXAPI_VarDestructor(&z);  // the free list now has room
    VEXAPI_Mtt(&x, &x, &y);
    const u64 cy2 = shadow_lookup(ctx(), &y);
    VEXAPI_CheckPoint();
    VEXAPI_VarDestructor(&y);
    ASSERT_EQ(t->release_log.size, 1u) << "born before the checkpoint, released after it";
    EXPECT_EQ(t->release_log.data[0], cy2);
    // z's slot went to y and y's release went to the log, so the list stays empty and the next op
    // has to take a fresh slot.
    EXPECT_EQ(t->free_lists[cy2 & 15].size, 0u);
    VEXAPI_Mtt(&x, &x, &z);
    EXPECT_NE(code_slot(shadow_lookup(ctx(), &z)), code_slot(cy2));

    // Call sites: once the first tracked site starts the list, ops on the common path add theirs.
    static CallSiteRecord site{};  // read again when the recording stops
    site.file = "f.cpp";
    // The option is raised in the middle of the recording, so the list starts late and has to line
    // up with ops recorded before it existed.
    t->opt_call_sites = 1;
    // An op takes 16 bytes, so the byte position divided by 16 is the index of the next op. Three
    // multiplications precede it here, which makes op 3.
    const u64 op = t->byte_pos / 16;
    VEXAPI_Mtt_DBG(&x, &z, &w, &site);
    for (int i = 0; i < 3; ++i) VEXAPI_Att(&x, &w, &w);
    // One op with a site and three without bring the list to op + 4 = 7 entries. The earlier ops
    // must have entries too, otherwise the index into the list would no longer be the op's number.
    ASSERT_EQ(t->per_op_sites.size, op + 4);
    EXPECT_EQ(t->per_op_sites.data[op], &site);
    for (u64 i = op + 1; i < op + 4; ++i) EXPECT_EQ(t->per_op_sites.data[i], nullptr);
    EXPECT_EQ(t->byte_pos, (op + 4) * 16);
    ASSERT_NE(stop(), nullptr);
}

// VEXA_BREAK_ON_OP_POS is read once per process, at the first start: checked in a child process.
TEST(BreakOnOp, EnvironmentReadAtFirstStart) {
    // The same test plays both parts. With this variable set it is the child, which checks the
    // value and returns before the loop that would spawn further processes.
    if (std::getenv("VEXA_TEST_BREAK_CHILD")) {
        const char* expect = std::getenv("VEXA_TEST_BREAK_EXPECT");
        EXPECT_EQ(VEXAPI_Ctl_GetBreakOnOpPos(), ~u64{0});
        VEXAPI_Ctl_StartRecording();
        EXPECT_EQ(VEXAPI_Ctl_GetBreakOnOpPos(), std::strtoull(expect, nullptr, 10));
        VEXAPI_Ctl_FreeTape(VEXAPI_Ctl_StopRecording());
        // The position is put back to all ones, meaning no break, so that a second reading of the
        // environment would show up as 77.
        VEXAPI_Ctl_SetBreakOnOpPos(~u64{0});
        setenv("VEXA_BREAK_ON_OP_POS", "77", 1);
        VEXAPI_Ctl_StartRecording();  // not read again
        EXPECT_EQ(VEXAPI_Ctl_GetBreakOnOpPos(), ~u64{0});
        VEXAPI_Ctl_FreeTape(VEXAPI_Ctl_StopRecording());
        return;
    }
    struct {
        const char* value;
        const char* expect;
    } cases[] = {{"48", "48"}, {"", "18446744073709551615"}, {"abc", "18446744073709551615"}, {"32x", "32"}};
    // An empty or non-numeric value leaves the break off, shown as the largest u64, while "32x"
    // counts as its leading digits, 32.
    for (const auto& c : cases) {
        // env stores pointers into v and e, so both strings have to live until the spawn call has
        // returned.
        std::string v = std::string("VEXA_BREAK_ON_OP_POS=") + c.value;
        std::string e = std::string("VEXA_TEST_BREAK_EXPECT=") + c.expect;
        std::vector<char*> env;
        for (char** p = environ; *p; ++p) env.push_back(*p);
        env.push_back(const_cast<char*>("VEXA_TEST_BREAK_CHILD=1"));
        env.push_back(v.data());
        env.push_back(e.data());
        env.push_back(nullptr);
        std::string self = "/proc/self/exe";
        // The filter limits the child to this one test, so its exit status speaks for these checks
        // alone.
        const char* argv[] = {self.c_str(), "--gtest_filter=BreakOnOp.EnvironmentReadAtFirstStart", nullptr};
        pid_t pid;
        ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, const_cast<char* const*>(argv), env.data()), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A failed expectation in the child appears here as a nonzero exit status, and a crash as
        // a process that did not exit normally.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "VEXA_BREAK_ON_OP_POS=" << c.value;
    }
}

TEST(BreakOnOp, PositionRoundTrip) {
    // The old position is restored at the end, so that the 32 set here does not cause a break in a
    // later recording.
    u64 saved = VEXAPI_Ctl_GetBreakOnOpPos();
    VEXAPI_Ctl_SetBreakOnOpPos(32);
    EXPECT_EQ(VEXAPI_Ctl_GetBreakOnOpPos(), 32u);
    EXPECT_EQ(VEXAPI_Ctl_DebugStopHook(100, nullptr), 1);
    VEXAPI_Ctl_SetBreakOnOpPos(saved);
}

}  // namespace
