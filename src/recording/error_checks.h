// Error-check registry: validity conditions recorded on the tape with their messages, payload
// entries and contexts, folded into one combined check that a replay evaluates per lane.
//
// Live state (RecordingContext::checks): the packed check records and context records, the
// context stack rooted in "ROOT", the combined check (a bool bound at the address of
// checks.combined_byte) and the texts, interned in the context's own string pool (check_texts).
// VEXAPI_Ctl_GetRegisteredChecks hands the buffers to the client and leaves a copy in the tape in
// which every text is an offset into the tape's copy of that pool, never a client pointer.
#pragma once

#include "recording/recording_context.h"

namespace vexang {

// Record kinds.
inline constexpr u8 kCheckKindPointer = 1;       // message is a text pointer
inline constexpr u8 kCheckKindOffset = 2;        // message is an offset into the check strings
inline constexpr u8 kCheckKindBlockFailed = 10;  // compute-block failure check

// Entry types.
inline constexpr u8 kEntryText = 3;       // text pointer
inline constexpr u8 kEntryTextArg = 4;    // text pointer, arguments only
inline constexpr u8 kEntryOffset = 5;     // offset of a string in the check strings
inline constexpr u8 kEntryInteger = 6;
inline constexpr u8 kEntryDouble = 7;     // bits of a double
inline constexpr u8 kEntryAddress = 8;    // address of a client double, arguments only
inline constexpr u8 kEntryVariable = 9;   // varIdx of an active double

inline constexpr u64 kCheckHeadBytes = 28;    // record head including the entry count
inline constexpr u64 kContextHeadBytes = 9;   // parent id and entry count
inline constexpr u64 kEntryBytes = 9;

// A check for a compute block that is not sequential: a fresh bank-13 code (the block's check
// code, set per lane by the block drive) and a kind-10 record naming the block. The first call of
// a recording also makes the tape's compute-block all-ok code. Called on the recording thread.
u64 register_block_failed_check(RecordingContext* c, const char* name, u64 node_index);

// Once per recording: the combined check's start variable, a bank-1 slot recorded as an output
// value 1.0 so that every replay starts it true.
void ensure_combined_check(RecordingContext* c);

// combined = combined AND cond (a BoolAnd op); value is cond's record-time value.
void fold_check_condition(RecordingContext* c, u64 cond, double value);

// Marks the CmpSwitch rows of the comparisons that decide cond (at most 64 codes visited).
void mark_assert_switches(Tape* t, u64 cond);

// Turns the kind-1 records of a copy of the live records into kind 2: each message becomes the
// offset of the text interned when the check was registered (message_offsets, in record order),
// so the copy never keeps or reads a client pointer. Contexts need nothing: their texts were
// interned at registration. The walk stops at the buffer's length.
void check_strings_to_offsets(GrowArray<u8>& records, const GrowArray<u64>& message_offsets, u64 strings_size);

// Once per recording: copies the live records, contexts and texts into the tape's members, with
// kind-1 messages turned into offsets of their texts.
void copy_checks_to_tape(RecordingContext* c);

// Calls visit(head) for every whole record of a packed check-record buffer (head points at its
// kind byte), then visit_entry(entry) for each of its entries; a record whose head or entries
// would pass len ends the walk. Returns the bytes walked.
template <class Head, class Entry>
u64 walk_check_records(u8* records, u64 len, Head&& visit, Entry&& visit_entry) {
    u64 pos = 0;
    while (records && len - pos >= kCheckHeadBytes) {
        u64 n = records[pos + kCheckHeadBytes - 1];
        if (n * kEntryBytes > len - pos - kCheckHeadBytes) break;
        visit(records + pos);
        for (u64 i = 0; i < n; ++i) visit_entry(records + pos + kCheckHeadBytes + i * kEntryBytes);
        pos += kCheckHeadBytes + n * kEntryBytes;
    }
    return pos;
}

// The same for a context buffer (9-byte heads).
template <class Entry>
u64 walk_check_contexts(u8* contexts, u64 len, Entry&& visit_entry) {
    u64 pos = 0;
    while (contexts && len - pos >= kContextHeadBytes) {
        u64 n = contexts[pos + kContextHeadBytes - 1];
        if (n * kEntryBytes > len - pos - kContextHeadBytes) break;
        for (u64 i = 0; i < n; ++i) visit_entry(contexts + pos + kContextHeadBytes + i * kEntryBytes);
        pos += kContextHeadBytes + n * kEntryBytes;
    }
    return pos;
}

}  // namespace vexang
