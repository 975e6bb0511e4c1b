// Diagnostics channels: per-recording channel mask and level floors, event texts, file and
// client sinks, and the configuration from VEXANG_DIAG.
#include "recording/diagnostics.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace vexang {

namespace {

// Names accepted in VEXANG_DIAG; channel 11 has none.
constexpr std::string_view kChannelNames[] = {"recording", "tape",       "a2p",        "bool",
                                              "compute_blk", "lm",       "fwd_replay", "rev_replay",
                                              "ladder",    "fd_check",   "print"};
// A name's index is its level number, so the order must match DiagLevel: "warn" is found at 3, the
// value of kDiagWarn.
constexpr std::string_view kLevelNames[] = {"trace", "debug", "info", "warn", "error"};

// Counts the terminating zero, so the longest path accepted is 1,023 characters.
constexpr size_t kMaxPathChars = 1024;

// Exact, case-sensitive match. The index returned serves directly as channel or level number,
// which ties the order of the name tables to the enums; -1 means no match.
int find_name(std::string_view name, const std::string_view* table, int count) {
    for (int i = 0; i < count; ++i)
        if (table[i] == name) return i;
    return -1;
}

// Events carry their arguments as u64, so a double travels as its bit pattern and is copied back
// here without a numeric conversion.
double bits_to_double(u64 bits) {
    double d;
    std::memcpy(&d, &bits, sizeof(d));
    return d;
}

// Opens path for appending with line buffering; null on failure.
FILE* open_append(const char* path) {
    FILE* f = std::fopen(path, "a");
    if (f) std::setvbuf(f, nullptr, _IOLBF, 0);
    return f;
}

// A file sink is recognised by its function's address; only then is user known to be a FILE* that
// may be passed to fclose.
bool is_file_sink(const DiagSink& s) { return s.fn == &diag_file_sink_write; }

// Clears the record whatever its kind, but closes only file sinks: a client's user pointer is
// dropped untouched. Because the record is cleared, a second close of the same record does
// nothing.
void sink_close(DiagSink* s) {
    if (is_file_sink(*s) && s->user) std::fclose(static_cast<FILE*>(s->user));
    *s = DiagSink{};
}

}  // namespace

void diag_file_sink_write(void* user, u32, u32, u32, u64, u32, u64, u64, u64, const char* text) {
    if (!user || !text) return;
    auto* f = static_cast<FILE*>(user);
    std::fputs(text, f);
    // The newline ends the event and, with the line buffering set in open_append, also pushes the
    // line out to the file.
    std::fputc('\n', f);
}

void diag_state_init(DiagState* s) {
    std::memset(static_cast<void*>(s), 0, sizeof(*s));
    // Floors are single bytes, so a byte fill sets each one to info (2). The mask stays 0, so
    // every channel starts disabled.
    std::memset(s->floors, kDiagInfo, sizeof(s->floors));
}

// The thread state receives pointers into *s, not copies: later changes to mask or floors show at
// once, and *s must stay alive until another bind or diag_unbind. A null s clears all three
// pointers. The out parameters are optional and get the former binding, which the caller needs if
// it wants to restore it.
void diag_bind(DiagState* s, DiagState** old_state, const u32** old_mask) {
    ThreadRecordingState& t = thread_state();
    if (old_state) *old_state = t.diag_state;
    if (old_mask) *old_mask = t.channel_mask;
    t.diag_state = s;
    t.channel_mask = s ? &s->mask : nullptr;
    t.level_floors = s ? s->floors : nullptr;
}

DiagState* diag_bound_state() { return thread_state().diag_state; }

// Acts only on a sink the state opened itself; a sink installed by the client remains in place and
// open. Unbinding does not do this, so the file needs this separate call.
void diag_close_owned_sink(DiagState* s) {
    if (!s || !s->owned) return;
    sink_close(&s->sink);
    s->owned = 0;
}

void diag_unbind() { diag_bind(nullptr, nullptr, nullptr); }

// The channel selects the meaning of a0 to a2: plain integers, double bit patterns, or a text
// pointer. Channels without a case of their own get a generic hexadecimal line.
size_t diag_format_event(char* buffer, size_t size, u32 code, u64 a0, u64 a1, u64 a2) {
    if (!buffer || size == 0) return 0;
    const u32 channel = (code >> 16) & 31;
    const unsigned sub = code & 0xFFFF;
    using ull = unsigned long long;
    int n = -1;
    switch (channel) {
        case kDiagRecording:
            switch (sub) {
                case 0: n = std::snprintf(buffer, size, "recording started"); break;
                case 1: n = std::snprintf(buffer, size, "recording stopped"); break;
                case 2: n = std::snprintf(buffer, size, "recording paused"); break;
                case 3: n = std::snprintf(buffer, size, "recording resumed"); break;
                default: n = std::snprintf(buffer, size, "recording event sub=%u", sub); break;
            }
            break;
        case kDiagA2P: {
            // On this channel a2 is the address of a zero-terminated string, or 0 for none, so
            // whoever fires such an event must keep the string alive during the call.
            const char* text = a2 ? reinterpret_cast<const char*>(a2) : "<unknown>";
            n = std::snprintf(buffer, size, "%llu %llu %s", ull{a0}, ull{a1}, text);
            break;
        }
        case kDiagLM:
            if (sub == 0)
                n = std::snprintf(buffer, size, "[lm.fwd] iter=%llu residual=%.6g step=%.6g", ull{a0},
                                  bits_to_double(a1), bits_to_double(a2));
            else if (sub == 1)
                n = std::snprintf(buffer, size, "[lm.rev] block=%llu raw=%.6g used=%.6g", ull{a0},
                                  bits_to_double(a1), bits_to_double(a2));
            else
                n = std::snprintf(buffer, size, "[lm] sub=%u", sub);
            break;
        case kDiagSegReplay:
            if (sub == 0)
                n = std::snprintf(buffer, size,
                                  "[seg-replay] %llu carried-state var(s) (escaping, reverse-live, alive at stop, "
                                  "unmarked \xE2\x80\x94 likely wanted markAsOutput); first varIdx=0x%llx, "
                                  "segments=%llu",
                                  ull{a0}, ull{a1}, ull{a2});
            else
                n = std::snprintf(buffer, size, "[seg-replay] sub=%u", sub);
            break;
        default:
            n = std::snprintf(buffer, size, "ch=%u sub=%u a0=0x%llx a1=0x%llx a2=0x%llx", unsigned{channel}, sub,
                              ull{a0}, ull{a1}, ull{a2});
            break;
    }
    if (n < 0) {
        buffer[0] = '\0';
        return 0;
    }
    // snprintf returns the length the full text would have had. With size 512, a text of 600
    // characters is cut and 511 is returned; one of 40 returns 40.
    return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

void diag_fire_bool_read_as_passive(u64 position, u64 value, const char* file, u64 line, u64 column) {
    DiagState* s = diag_bound_state();
    // The event has trace level (0), so any floor above 0 stops it: with the initial floor of
    // info, setting the mask bit alone is not enough.
    if (!s || !(s->mask & (1u << kDiagA2P)) || kDiagTrace < s->floors[kDiagA2P]) return;
    char site[256];
    if (std::snprintf(site, sizeof(site), "%s:%llu:%llu", file ? file : "<unknown>",
                      static_cast<unsigned long long>(line), static_cast<unsigned long long>(column)) < 0)
        site[0] = '\0';
    // The address of the local site buffer travels as a2 and is valid only until this call
    // returns, so a sink must not keep it.
    VEXAPI_Ctl_DiagFire(diag_code(kDiagTrace, kDiagA2P, 0), position, value, reinterpret_cast<u64>(site));
}

void diag_fire_carried_state(u64 count, u64 first_var, u64 segments) {
    DiagState* s = diag_bound_state();
    // Only the mask is tested here; the floor is left to VEXAPI_Ctl_DiagFire. This channel has no
    // name in kChannelNames, so VEXANG_DIAG cannot enable it.
    if (!s || !(s->mask & (1u << kDiagSegReplay))) return;
    VEXAPI_Ctl_DiagFire(diag_code(kDiagWarn, kDiagSegReplay, 0), count, first_var, segments);
}

}  // namespace vexang

using namespace vexang;

extern "C" {

// Parses comma-separated items of the form channel:level or channel:level@path into the bound
// state. For example, "tape:debug@/tmp/x,lm:warn" sets mask bits 1 and 5 (0x22), floors[1] = 1 and
// floors[5] = 3, and opens /tmp/x for both. Items with an unknown name are skipped, together with
// their path.
VEXAPI void VEXAPI_Ctl_DiagInitFromEnv(void) {
    DiagState* s = diag_bound_state();
    if (!s) return;
    const char* value = std::getenv("VEXANG_DIAG");
    if (!value || !*value) return;

    std::string_view rest(value);
    bool path_taken = false;
    std::string_view path;
    while (true) {
        size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        if (!item.empty()) {
            // The first colon splits the item, so a path may contain further colons, but not a
            // comma, which ends the item.
            size_t colon = item.find(':');
            if (colon != std::string_view::npos) {
                std::string_view channel_name = item.substr(0, colon);
                std::string_view after = item.substr(colon + 1);
                size_t at = after.find('@');
                std::string_view level_name = after.substr(0, at);
                int channel = find_name(channel_name, kChannelNames, static_cast<int>(std::size(kChannelNames)));
                int level = find_name(level_name, kLevelNames, static_cast<int>(std::size(kLevelNames)));
                if (channel >= 0 && level >= 0) {
                    s->mask |= 1u << channel;
                    s->floors[channel] = static_cast<u8>(level);
                    // One sink serves all channels, so the first valid item with an '@' decides
                    // the path. An empty path counts too: later paths are then ignored and no file
                    // is opened.
                    if (at != std::string_view::npos && !path_taken) {
                        path_taken = true;
                        path = after.substr(at + 1);
                    }
                }
            }
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }

    // From here on a failure costs only the file: the mask and floors set above remain in force.
    if (!path_taken || path.empty() || path.size() >= kMaxPathChars) return;
    char name[kMaxPathChars];
    std::memcpy(name, path.data(), path.size());
    name[path.size()] = '\0';
    FILE* f = open_append(name);
    if (!f) return;
    // The new file is already open at this point, so a failed open leaves the earlier sink
    // working.
    if (s->owned) sink_close(&s->sink);
    s->sink = DiagSink{&diag_file_sink_write, f};
    s->owned = 1;
}

VEXAPI void VEXAPI_Ctl_DiagEnable(uint16_t channel, uint8_t level) {
    DiagState* s = diag_bound_state();
    // The bound check must precede the floor write, since floors has entries for channels 0 to 30
    // only.
    if (!s || channel >= kDiagChannels) return;
    s->mask |= 1u << channel;
    s->floors[channel] = level;
}

VEXAPI void VEXAPI_Ctl_DiagDisable(uint16_t channel) {
    DiagState* s = diag_bound_state();
    if (!s || channel >= kDiagChannels) return;
    // The floor is left as it was, while enabling the channel again overwrites it.
    s->mask &= ~(1u << channel);
}

VEXAPI void VEXAPI_Ctl_DiagDisableAll(void) {
    if (DiagState* s = diag_bound_state()) s->mask = 0;
}

// Gives direct access to the bound state's mask; the pointer is null without a bound state and
// lasts no longer than that state.
VEXAPI uint32_t* VEXAPI_Ctl_DiagMaskPtr(void) {
    DiagState* s = diag_bound_state();
    return s ? &s->mask : nullptr;
}

VEXAPI uint8_t* VEXAPI_Ctl_DiagFloorPtr(void) {
    DiagState* s = diag_bound_state();
    return s ? s->floors : nullptr;
}

// Copies the client's record, so the record itself need not outlive the call, but what its user
// points to must. Null removes the sink.
VEXAPI void VEXAPI_Ctl_DiagSetSink(const DiagSink* sink) {
    DiagState* s = diag_bound_state();
    if (!s) return;
    // An owned file is closed before its record is overwritten, as the state holds its FILE*.
    // Clearing owned keeps the client's sink from being closed as if it were the state's.
    if (s->owned) {
        sink_close(&s->sink);
        s->owned = 0;
    }
    s->sink = sink ? *sink : DiagSink{};
}

VEXAPI bool VEXAPI_Ctl_DiagSinkInitFile(DiagSink* sink, const char* path) {
    // Without a record to hold it an opened file could never be closed: nothing is opened.
    if (!sink) return false;
    *sink = DiagSink{};
    if (!path || !*path) return false;
    FILE* f = open_append(path);
    if (!f) return false;
    *sink = DiagSink{&diag_file_sink_write, f};
    return true;
}

// Clears only the record passed in. A state that got a copy through VEXAPI_Ctl_DiagSetSink still
// holds the FILE*, so replace that sink before closing.
VEXAPI void VEXAPI_Ctl_DiagSinkClose(DiagSink* sink) {
    if (sink) sink_close(sink);
}

// Unpacks the fields packed by diag_code: 0x030B0000 is level 3, channel 11, sub 0. The mask is
// not consulted here, so testing it is up to the caller.
VEXAPI void VEXAPI_Ctl_DiagFire(uint32_t code, uint64_t a0, uint64_t a1, uint64_t a2) {
    DiagState* s = diag_bound_state();
    if (!s || !s->sink.fn) return;
    const u32 channel = (code >> 16) & 31;
    const u32 level = (code >> 24) & 15;
    // Channel 31 has neither a mask bit nor a floor: its events are never delivered.
    if (channel >= kDiagChannels || level < s->floors[channel]) return;
    char text[kDiagTextBytes];
    diag_format_event(text, sizeof(text), code, a0, a1, a2);
    // The text lives on this stack frame, so a sink that needs it later must copy it.
    s->sink.fn(s->sink.user, channel, level, code, 0, 0, a0, a1, a2, text);
}

}  // extern "C"
