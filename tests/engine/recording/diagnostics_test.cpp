/*
 * Drives the diagnostics of a recording from configuration to delivered text, through a DiagState
 * bound to the running thread. Setting VEXANG_DIAG, or calling the exported functions, fills a
 * channel mask, a floor per channel and a sink; a fired event then has to pass the floor before it
 * is formatted and handed to the sink. The sink is either a function that collects events in a
 * vector or a log file. The tests separate files opened from the environment, which the state owns
 * and closes, from sinks that belong to the client. A state must be bound before it is configured,
 * and its owned file closed before it is unbound.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "recording/diagnostics.h"

using namespace vexang;
namespace fs = std::filesystem;

namespace {

// Counts the entries of /proc/self/fd, so it works on Linux only. The iterator's own descriptor is
// part of the result, so a single count means little; the tests compare two counts, where that
// extra one cancels out.
size_t open_fd_count() {
    size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
    return n;
}

// A file that cannot be opened gives an empty string rather than an exception, so a comparison
// with expected text fails normally.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The arguments of one sink call, in the order of the sink's parameters. The text is copied into a
// string, so a test can read it after the call has returned.
struct Delivered {
    void* user;
    u32 channel, level, code;
    u64 zero64;
    u32 zero32;
    u64 a0, a1, a2;
    std::string text;
};

// The cast relies on user being the address of a vector of Delivered, as the fixture's client sink
// sets it. A null text would be undefined behaviour here, because a std::string is built from it.
void recording_sink(void* user, u32 channel, u32 level, u32 code, u64 zero64, u32 zero32, u64 a0, u64 a1, u64 a2,
                    const char* text) {
    static_cast<std::vector<Delivered>*>(user)->push_back(
        Delivered{user, channel, level, code, zero64, zero32, a0, a1, a2, text});
}

// A bound DiagState as a recording has between start and stop, and a private directory.
struct DiagFixture : ::testing::Test {
    DiagState state;
    fs::path dir;
    std::vector<Delivered> events;
    // Holds the address of events, so a copy of this sink still delivers into the same vector.
    DiagSink client{&recording_sink, &events};

    // The variable is removed first so that a value inherited from the shell cannot configure the
    // state. The state is initialised before it is bound, since binding makes it visible to the
    // exported functions.
    void SetUp() override {
        unsetenv("VEXANG_DIAG");
        diag_state_init(&state);
        diag_bind(&state, nullptr, nullptr);
        std::string tmpl = (fs::temp_directory_path() / "vexa_diag_XXXXXX").string();
        // mkdtemp writes the chosen name over the six X characters in the string's own buffer,
        // which is why dir is taken from tmpl afterwards.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    // The owned file is closed before its directory is deleted, and the thread is unbound before
    // the state member dies, which would otherwise leave the thread with dangling pointers to the
    // mask and floors.
    void TearDown() override {
        diag_close_owned_sink(&state);
        diag_unbind();
        unsetenv("VEXANG_DIAG");
        fs::remove_all(dir);
    }
    // The last argument of setenv asks for replacement, so a test can call this repeatedly with
    // new values.
    void init_from(const std::string& value) {
        setenv("VEXANG_DIAG", value.c_str(), 1);
        VEXAPI_Ctl_DiagInitFromEnv();
    }
};

}  // namespace

TEST_F(DiagFixture, InitialStateDeliversNothing) {
    VEXAPI_Ctl_DiagInitFromEnv();
    EXPECT_EQ(state.mask, 0u);
    for (u8 f : state.floors) EXPECT_EQ(f, kDiagInfo);
    EXPECT_EQ(state.sink.fn, nullptr);
    EXPECT_EQ(VEXAPI_Ctl_DiagMaskPtr(), &state.mask);
    EXPECT_EQ(VEXAPI_Ctl_DiagFloorPtr(), state.floors);
    EXPECT_EQ(thread_state().level_floors, state.floors);

    diag_unbind();
    EXPECT_EQ(VEXAPI_Ctl_DiagMaskPtr(), nullptr);
    EXPECT_EQ(VEXAPI_Ctl_DiagFloorPtr(), nullptr);
    EXPECT_EQ(thread_state().channel_mask, nullptr);
    // With no state bound these three calls have nothing to act on. Binding the state again
    // further down shows that neither its mask nor its sink was touched.
    VEXAPI_Ctl_DiagEnable(2, 0);
    VEXAPI_Ctl_DiagSetSink(&client);
    VEXAPI_Ctl_DiagFire(diag_code(kDiagError, 1, 0), 0, 0, 0);
    EXPECT_TRUE(events.empty());
    DiagState* old = nullptr;
    const u32* old_mask = nullptr;
    diag_bind(&state, &old, &old_mask);
    EXPECT_EQ(old, nullptr);
    EXPECT_EQ(state.mask, 0u);
    EXPECT_EQ(state.sink.fn, nullptr);
}

// The mask and floors list only what the value itself should set, with floors as channel and level
// pairs. The test adds the expectation for channel 7, which it enables before parsing.
struct ParseCase {
    const char* value;   // null: unset; {0} {1} {2} stand for three file paths
    u32 mask;
    std::vector<std::pair<int, int>> floors;
    int opened;          // which file becomes the sink, -1 none
};

class DiagEnvParse : public DiagFixture, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(DiagEnvParse, AppliesNamedPairsAndTheFirstPath) {
    const ParseCase& c = GetParam();
    fs::path files[3] = {dir / "f0.log", dir / "f1.log", dir / "f2.log"};
    // A channel the value does not name keeps its bit and floor.
    VEXAPI_Ctl_DiagEnable(7, 4);
    if (c.value) {
        std::string v = c.value;
        // Puts real paths in place of the markers, since the directory is known only at run time.
        // The inner loop repeats until the marker is gone, so it relies on the path not containing
        // that marker itself.
        for (int i = 0; i < 3; ++i) {
            char key_text[8];
            std::snprintf(key_text, sizeof key_text, "{%d}", i);
            const std::string key = key_text;
            for (size_t p; (p = v.find(key)) != std::string::npos;) v.replace(p, key.size(), files[i].string());
        }
        init_from(v);
    } else {
        VEXAPI_Ctl_DiagInitFromEnv();
    }
    EXPECT_EQ(state.mask, c.mask | 1u << 7);
    // There are 31 floors, for channels 0 to 30. Channels the value leaves out are expected at
    // info.
    u8 expect[31];
    std::memset(expect, kDiagInfo, sizeof(expect));
    expect[7] = 4;
    // Applied after the entry for channel 7, so a value that names that channel wins:
    // rev_replay:trace turns the expected floor from 4 into 0.
    for (auto [ch, lv] : c.floors) expect[ch] = static_cast<u8>(lv);
    EXPECT_EQ(std::memcmp(state.floors, expect, sizeof(expect)), 0);

    if (c.opened < 0) {
        EXPECT_EQ(state.sink.fn, nullptr);
        EXPECT_EQ(state.owned, 0);
    } else {
        EXPECT_EQ(state.sink.fn, &diag_file_sink_write);
        EXPECT_EQ(state.owned, 1);
        // Error is level 4, which passes every floor in these cases. The sink is closed before the
        // file is read, so the line has reached the file even if writing is buffered.
        VEXAPI_Ctl_DiagFire(diag_code(kDiagError, kDiagRecording, 0), 0, 0, 0);
        diag_close_owned_sink(&state);
        EXPECT_EQ(state.sink.fn, nullptr);
        EXPECT_EQ(read_file(files[c.opened]), "recording started\n");
    }
    // A path that was not chosen must not leave even an empty file behind.
    for (int i = 0; i < 3; ++i) {
        if (i == c.opened) continue;
        EXPECT_FALSE(fs::exists(files[i])) << files[i];
    }
}

// Names and levels match exactly: in "A2P:trace@{0},a2p:debug@{1}" the first pair is refused
// together with its path, so f1 becomes the sink. An empty path still takes the place of the first
// one, so "print:warn@,a2p:trace@{0}" sets bits 10 and 2 but opens nothing. When a channel is
// repeated the later level holds while the earlier path stays, as the fd_check case shows with
// floor 0 and f2.
INSTANTIATE_TEST_SUITE_P(
    Values, DiagEnvParse,
    ::testing::Values(
        ParseCase{nullptr, 0, {}, -1}, ParseCase{"", 0, {}, -1},
        ParseCase{"a2p:trace@{0}", 1u << 2, {{2, 0}}, 0},
        ParseCase{"recording:debug,tape:error", 3u, {{0, 1}, {1, 4}}, -1},
        ParseCase{"compute_blk:info,ladder:warn,rev_replay:trace,fwd_replay:debug,print:error",
                  1u << 4 | 1u << 8 | 1u << 7 | 1u << 6 | 1u << 10, {{4, 2}, {8, 3}, {7, 0}, {6, 1}, {10, 4}}, -1},
        ParseCase{"a2p:trace,tape:info@{0},bool:warn@{1}", 1u << 2 | 1u << 1 | 1u << 3, {{2, 0}, {1, 2}, {3, 3}}, 0},
        ParseCase{"A2P:trace@{0},a2p:debug@{1}", 1u << 2, {{2, 1}}, 1},
        ParseCase{" a2p:trace@{0}", 0, {}, -1}, ParseCase{"seg-replay:warn@{0}", 0, {}, -1},
        ParseCase{"a2p:Trace@{0},lm:verbose@{1},lm: warn@{2}", 0, {}, -1},
        ParseCase{"a2p@{0}", 0, {}, -1}, ParseCase{"a2p:trace:x@{0}", 0, {}, -1},
        ParseCase{"print:warn@,a2p:trace@{0}", 1u << 10 | 1u << 2, {{10, 3}, {2, 0}}, -1},
        ParseCase{",,lm:error,", 1u << 5, {{5, 4}}, -1},
        ParseCase{"fd_check:info@{2},fd_check:trace", 1u << 9, {{9, 0}}, 2}));

// The pair still takes effect when its file cannot be opened: the mask bit is set although no sink
// appears.
TEST_F(DiagFixture, UnusablePathsOpenNothing) {
    init_from("lm:warn@" + (dir / "missing" / "x.log").string());
    EXPECT_EQ(state.mask, 1u << 5);
    EXPECT_EQ(state.sink.fn, nullptr);

    // Paths of 1,024 characters or more are not opened; 1,023 are.
    fs::path deep = dir;
    while (deep.string().size() < 800) deep /= std::string(150, 'n');
    fs::create_directories(deep);
    // The extra one is the separator before the file name. With a 21-character dir, six components
    // of 151 characters each give 927, so base is 928 and the two names have 96 and 95 characters.
    // Directory names of 150 characters keep each component within the usual limit of 255.
    const size_t base = deep.string().size() + 1;
    const std::string at_limit = (deep / std::string(1024 - base, 'a')).string();
    const std::string below = (deep / std::string(1023 - base, 'b')).string();
    ASSERT_EQ(at_limit.size(), 1024u);
    init_from("lm:warn@" + at_limit);
    EXPECT_EQ(state.sink.fn, nullptr);
    EXPECT_FALSE(fs::exists(at_limit));
    init_from("lm:warn@" + below);
    EXPECT_EQ(state.sink.fn, &diag_file_sink_write);
    EXPECT_TRUE(fs::exists(below));
    diag_close_owned_sink(&state);

    // A client sink stays when the environment's file cannot be opened.
    VEXAPI_Ctl_DiagSetSink(&client);
    init_from("lm:warn@" + (dir / "missing" / "y.log").string());
    EXPECT_EQ(state.sink.fn, &recording_sink);
    EXPECT_EQ(state.owned, 0);
}

TEST_F(DiagFixture, FileSinkAppendsOneLinePerEventAndIsClosedAtStop) {
    fs::path p = dir / "diag.log";
    { std::ofstream(p) << "earlier line\n"; }
    // Taken before the variable is read, so the two later counts show exactly one descriptor
    // however often the file is reopened.
    size_t fds = open_fd_count();
    init_from("a2p:trace@" + p.string());
    EXPECT_EQ(open_fd_count(), fds + 1);
    // A second start reads the variable again; the first file is closed, not leaked.
    init_from("a2p:trace@" + p.string());
    EXPECT_EQ(open_fd_count(), fds + 1);

    diag_fire_bool_read_as_passive(32, 1, "m.cpp", 7, 9);
    diag_fire_bool_read_as_passive(48, 0, nullptr, 1, 2);
    diag_close_owned_sink(&state);
    EXPECT_EQ(open_fd_count(), fds);
    EXPECT_EQ(state.owned, 0);
    // The earlier line survives two openings, so the file is appended to and not truncated. A null
    // file name is written as <unknown>.
    EXPECT_EQ(read_file(p), "earlier line\n32 1 m.cpp:7:9\n48 0 <unknown>:1:2\n");
}

// The owned flag decides who closes a file: one opened from the environment is closed when it is
// replaced, while one the client opened stays open until the client calls
// VEXAPI_Ctl_DiagSinkClose.
TEST_F(DiagFixture, SetSinkClosesOnlyAnEnvironmentFile) {
    fs::path p = dir / "env.log", q = dir / "client.log";
    size_t fds = open_fd_count();
    init_from("bool:info@" + p.string());
    ASSERT_EQ(open_fd_count(), fds + 1);
    VEXAPI_Ctl_DiagSetSink(&client);
    EXPECT_EQ(open_fd_count(), fds);
    EXPECT_EQ(state.owned, 0);
    EXPECT_EQ(state.sink.user, &events);

    // Starts with the collecting function in place, to show that a successful init replaces it
    // with the file writer.
    DiagSink file_sink{&recording_sink, &events};
    ASSERT_TRUE(VEXAPI_Ctl_DiagSinkInitFile(&file_sink, q.c_str()));
    EXPECT_EQ(file_sink.fn, &diag_file_sink_write);
    VEXAPI_Ctl_DiagSetSink(&file_sink);
    VEXAPI_Ctl_DiagFire(diag_code(kDiagInfo, kDiagBool, 1), 1, 2, 3);
    VEXAPI_Ctl_DiagSetSink(nullptr);
    EXPECT_EQ(state.sink.fn, nullptr);
    diag_close_owned_sink(&state);            // as at stop: a client's file stays open
    EXPECT_EQ(open_fd_count(), fds + 1);
    VEXAPI_Ctl_DiagSinkClose(&file_sink);
    EXPECT_EQ(open_fd_count(), fds);
    EXPECT_EQ(file_sink.fn, nullptr);
    EXPECT_EQ(read_file(q), "ch=3 sub=1 a0=0x1 a1=0x2 a2=0x3\n");

    // Closing a client sink empties it without calling it.
    DiagSink other = client;
    VEXAPI_Ctl_DiagSinkClose(&other);
    EXPECT_EQ(other.fn, nullptr);
    EXPECT_TRUE(events.empty());

    // Starts as a working sink, so the null check below proves that a failed init empties it.
    DiagSink s = client;
    EXPECT_FALSE(VEXAPI_Ctl_DiagSinkInitFile(&s, ""));
    EXPECT_EQ(s.fn, nullptr);
    EXPECT_FALSE(VEXAPI_Ctl_DiagSinkInitFile(&s, (dir / "no" / "such.log").c_str()));
    // A null sink is refused before the path is opened; otherwise orphan.log would exist.
    EXPECT_FALSE(VEXAPI_Ctl_DiagSinkInitFile(nullptr, (dir / "orphan.log").c_str()));
    EXPECT_FALSE(fs::exists(dir / "orphan.log"));
    EXPECT_EQ(open_fd_count(), fds);
}

struct TextCase {
    u32 code;
    u64 a0, a1, a2;
    const char* text;
};

// Event arguments are 64-bit integers, so a double travels as its bit pattern; 0.5 becomes
// 0x3FE0000000000000. Copying the bytes avoids reading a double through an integer pointer.
u64 dbits(double d) {
    u64 b;
    std::memcpy(&b, &d, 8);
    return b;
}

TEST(DiagText, EveryEventFormatVerbatim) {
    static const char kSite[] = "model.cpp:12:3";
    const u64 site = reinterpret_cast<u64>(kSite);
    // The code holds the sub-code in bits 0 to 15, the channel in bits 16 to 20 and the level in
    // bits 24 to 27. So 0x030B0000 is level 3, channel 11, sub 0, and 0x00010102 is channel 1 with
    // sub 0x102, printed as 258. The level does not show in the text.
    const TextCase cases[] = {
        {0x00000000, 0, 0, 0, "recording started"},
        {0x04000001, 0, 0, 0, "recording stopped"},
        {0x00000002, 0, 0, 0, "recording paused"},
        {0xF0E00003, 0, 0, 0, "recording resumed"},   // bits outside the fields are ignored
        {0x00000104, 0, 0, 0, "recording event sub=260"},
        {0x00020000, 32, 1, site, "32 1 model.cpp:12:3"},
        {0x0302FFFF, 5, 0, 0, "5 0 <unknown>"},
        {0x00050000, 3, dbits(0.5), dbits(1e-7), "[lm.fwd] iter=3 residual=0.5 step=1e-07"},
        {0x01050001, 2, dbits(1234567.0), dbits(-0.25), "[lm.rev] block=2 raw=1.23457e+06 used=-0.25"},
        {0x00050002, 0, 0, 0, "[lm] sub=2"},
        {0x030B0000, 3, 0x31, 4,
         "[seg-replay] 3 carried-state var(s) (escaping, reverse-live, alive at stop, unmarked \xE2\x80\x94 likely "
         "wanted markAsOutput); first varIdx=0x31, segments=4"},
        {0x000B0007, 0, 0, 0, "[seg-replay] sub=7"},
        {0x00010102, 1, 0xFF, 0, "ch=1 sub=258 a0=0x1 a1=0xff a2=0x0"},
        {0x0F1F0000, 0, 0, ~u64{0}, "ch=31 sub=0 a0=0x0 a1=0x0 a2=0xffffffffffffffff"},
        {0x00030009, 16, 1, 0, "ch=3 sub=9 a0=0x10 a1=0x1 a2=0x0"},
    };
    for (const TextCase& c : cases) {
        char buf[512];
        size_t n = diag_format_event(buf, sizeof(buf), c.code, c.a0, c.a1, c.a2);
        EXPECT_STREQ(buf, c.text) << std::hex << c.code;
        EXPECT_EQ(n, std::strlen(c.text));
    }
    // Eight bytes hold seven characters and the terminator. The result is the stored length, 7,
    // and not the 17 characters of the full text as snprintf would return.
    char small[8];
    EXPECT_EQ(diag_format_event(small, sizeof(small), 0, 0, 0, 0), 7u);
    EXPECT_STREQ(small, "recordi");
}

TEST_F(DiagFixture, DeliveryTestsOnlyTheFloorAndNeverReadsPastIt) {
    VEXAPI_Ctl_DiagFire(diag_code(kDiagError, kDiagTape, 0), 0, 0, 0);   // no sink: nothing
    VEXAPI_Ctl_DiagSetSink(&client);
    VEXAPI_Ctl_DiagFire(diag_code(kDiagDebug, kDiagBool, 5), 1, 2, 3);   // below the floor
    EXPECT_TRUE(events.empty());
    VEXAPI_Ctl_DiagFire(diag_code(kDiagInfo, kDiagBool, 5), 1, 2, 3);    // mask bit clear, still delivered
    ASSERT_EQ(events.size(), 1u);
    const Delivered& d = events[0];
    EXPECT_EQ(d.user, &events);
    EXPECT_EQ(d.channel, 3u);
    EXPECT_EQ(d.level, 2u);
    // Level 2 shifted by 24, channel 3 shifted by 16, and sub 5.
    EXPECT_EQ(d.code, 0x02030005u);
    EXPECT_EQ(d.zero64, 0u);
    EXPECT_EQ(d.zero32, 0u);
    EXPECT_EQ(d.a0, 1u);
    EXPECT_EQ(d.a1, 2u);
    EXPECT_EQ(d.a2, 3u);
    EXPECT_EQ(d.text, "ch=3 sub=5 a0=0x1 a1=0x2 a2=0x3");

    // Channel 31 has no floor: never delivered, at any level.
    for (u32 level = 0; level < 16; ++level) VEXAPI_Ctl_DiagFire(level << 24 | 31u << 16, 0, 0, 0);
    EXPECT_EQ(events.size(), 1u);

    // Enable/Disable of channels past 30 change nothing.
    DiagState before = state;
    VEXAPI_Ctl_DiagEnable(31, 0);
    VEXAPI_Ctl_DiagEnable(0xFFFF, 0);
    VEXAPI_Ctl_DiagDisable(31);
    EXPECT_EQ(std::memcmp(&before, &state, sizeof(state)), 0);
    VEXAPI_Ctl_DiagEnable(30, 9);
    EXPECT_EQ(state.mask, 1u << 30);
    EXPECT_EQ(state.floors[30], 9);
    // Disabling clears only the mask bit; the floor of 9 remains.
    VEXAPI_Ctl_DiagDisable(30);
    EXPECT_EQ(state.mask, 0u);
    EXPECT_EQ(state.floors[30], 9);
    VEXAPI_Ctl_DiagEnable(4, 0);
    VEXAPI_Ctl_DiagEnable(6, 0);
    VEXAPI_Ctl_DiagDisableAll();
    EXPECT_EQ(state.mask, 0u);

    // Texts are cut to 511 characters.
    std::string big(600, 'x');
    VEXAPI_Ctl_DiagFire(diag_code(kDiagError, kDiagA2P, 0), 1, 2, reinterpret_cast<u64>(big.c_str()));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].text.size(), 511u);
    // The prefix "1 2 " takes 4 characters, which leaves 507 of the 600 for the site text.
    EXPECT_EQ(events[1].text, "1 2 " + big.substr(0, 507));
}

// The engine's own sites have two gates: the channel's mask bit, tested at the site, and then the
// floor. VEXAPI_Ctl_DiagFire has only the second, so enabling a channel matters here and not
// there.
TEST_F(DiagFixture, EngineSitesTestTheirChannel) {
    VEXAPI_Ctl_DiagSetSink(&client);
    diag_fire_bool_read_as_passive(16, 1, "f.cpp", 3, 4);   // a2p not enabled
    diag_fire_carried_state(2, 0x21, 5);                    // channel 11 not enabled
    VEXAPI_Ctl_DiagEnable(kDiagA2P, kDiagDebug);
    diag_fire_bool_read_as_passive(16, 1, "f.cpp", 3, 4);   // trace below the floor
    EXPECT_TRUE(events.empty());

    VEXAPI_Ctl_DiagEnable(kDiagA2P, kDiagTrace);
    diag_fire_bool_read_as_passive(16, 1, "f.cpp", 3, 4);
    std::string long_file(300, 'p');
    // The 300-character name fills the site buffer by itself, so the ":1:1" that should follow it
    // is lost.
    diag_fire_bool_read_as_passive(32, 0, long_file.c_str(), 1, 1);
    VEXAPI_Ctl_DiagEnable(kDiagSegReplay, kDiagWarn);
    diag_fire_carried_state(2, 0x21, 5);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].code, 0x00020000u);
    EXPECT_EQ(events[0].text, "16 1 f.cpp:3:4");
    EXPECT_EQ(events[1].text, "32 0 " + long_file.substr(0, 255));   // site text built in 256 bytes
    EXPECT_EQ(events[2].code, 0x030B0000u);
    EXPECT_EQ(events[2].channel, 11u);
    EXPECT_EQ(events[2].level, 3u);
    EXPECT_EQ(events[2].text,
              "[seg-replay] 2 carried-state var(s) (escaping, reverse-live, alive at stop, unmarked \xE2\x80\x94 "
              "likely wanted markAsOutput); first varIdx=0x21, segments=5");
}
