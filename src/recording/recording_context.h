// RecordingContext: everything one recording thread needs, from a successful start to its stop.
// Its leading member is the Tape being recorded, so a context pointer is also a Tape pointer.
#pragma once

#include "recording/call_sites.h"
#include "recording/diagnostics.h"
#include "recording/shadow_map.h"
#include "recording/slots.h"
#include "recording/tape.h"

namespace vexang {

// The current branch condition (a bool the ShadowMap may bind) and its companion flag.
struct BranchMask {
    u8 condition;
    u8 active;
};

// Error checks registered while recording (see error_checks.h).
struct ErrorCheckLiveState {
    GrowArray<u8> records;          // live check records (packed bytes)
    u64 count;
    u8 combined_byte;               // 1 at start; its address names the combined check in the map
    u64 combined_code;              // varIdx of the combined check; 0 until the first check
    GrowArray<u8> contexts;         // check-context records (packed bytes)
    GrowArray<u64> context_stack;
    u8 root_made;
    GrowArray<u64> message_offsets; // per kind-1 record, in order: its message text in the check texts
};

struct RecordingContext {
    Tape tape;                              // first: a context pointer is a Tape pointer
    ShadowMap map;
    DiagState diag;
    BranchMask branch;
    GrowArray<PassiveWarning> warnings;     // live active-to-passive reports
    ErrorCheckLiveState checks;
    CallSiteRegistry check_texts;           // the texts of the error checks
    u8 check_texts_made;                    // check_texts initialised (on first use)
    ShadowCache shadow_cache;               // private lookup cache in front of the map
    u64 made_pages;                         // the last page the map made (a list through the tails)
    ReleaseFloor release_floor[16];         // per bank: var_release_floored's floor
    u64 reuse_floor;                        // the common path takes a freed slot from a free list
                                            // longer than this: 0 with slot reuse, else all ones
    GrowArray<OutputValue> input_values;    // each input marked at an address, with its value then:
                                            // what a replay at the recording's inputs reads for it
                                            // (the record-time forward of an LM block); `failed` when
                                            // a push ran out of memory (the list is then not used)
    void* lm_record;                        // what the record-time forward of LM blocks kept from
                                            // the blocks before (null until the first); freed with
                                            // lm_record_free when the context is destroyed
    void (*lm_record_free)(void*);
    u8 failure_code;                        // the error code (1, 2, 8) of the first failure that
                                            // dropped an operation of this recording, else 0; no
                                            // clear of the error bytes resets it, so the stop of a
                                            // recording that failed makes no tape
};
static_assert(offsetof(RecordingContext, tape) == 0);

// The context that owns a map (every map lives in a context).
inline RecordingContext* context_of_map(ShadowMap& m) {
    return reinterpret_cast<RecordingContext*>(reinterpret_cast<char*>(&m) - offsetof(RecordingContext, map));
}

// The entry of address in the context's map through the private cache: one compare on a hit.
// Null when the address's region has no page (with create: when none can be had).
[[gnu::always_inline]] inline u64* shadow_cached_entry(RecordingContext* c, const void* address, bool create) {
    uintptr_t a = reinterpret_cast<uintptr_t>(address);
    u64 i = shadow_cache_index(a);
    if (c->shadow_cache.key[i] == shadow_cache_key(a)) [[likely]]
        return shadow_cache_entry(c->shadow_cache, i, a);
    return shadow_cached_entry_slow(c, address, create);
}

inline Tape* context_tape(RecordingContext* c) { return &c->tape; }

// The release floors after the tape's print marks, checkpoints or watermarks changed: each
// bank's watermark, or all ones once the tape has a print mark or a checkpoint. Every writer of
// those calls it (start, print marks, checkpoints).
inline void context_sync_release_floors(RecordingContext* c) {
    const Tape* t = &c->tape;
    const bool logged = (t->print_marks.size | t->checkpoints.size) != 0;
    for (int b = 0; b < 16; ++b) c->release_floor[b].floor = logged ? ~u64{0} : t->watermark[b];
}

// var_release of the context's tape, the code first and the context last: the out-of-line step of
// the releases on the common paths, whose arguments then stay in the registers they came in.
void context_release(u64 code, RecordingContext* c);

// var_release_floored on the context's floors, its out-of-line step context_release.
[[gnu::always_inline]] inline void context_release_floored(RecordingContext* c, u64 code) {
    var_release_with(
        &c->tape, code, [c](u64, u64 slot, u64 bank_offset) { return slot >= release_floor_at(c->release_floor, bank_offset); },
        [c](Tape*, u64 code) { context_release(code, c); });
}

// A checkpoint of the context's tape (record_checkpoint), the release floors kept in step.
inline u64 context_checkpoint(RecordingContext* c) {
    const u64 b = record_checkpoint(&c->tape);
    context_sync_release_floors(c);
    return b;
}

// Address of the context's ShadowMap, as the debugger registry publishes it.
const void* context_shadow_map_address(RecordingContext* c);

// A new context: zero-filled (an empty address map), its tape initialised with the chunk bytes,
// its error-check state, call-site registry and diagnostics state ready. Null (failure error set)
// when the block cannot be allocated; a failure inside leaves the failure error set.
RecordingContext* context_new(u64 chunk_bytes);

// Frees everything the context owns (its call-site arrays, error-check state, live warnings, the
// map's pages, then its tape); with bit 0 of flags also the context block. The diagnostics
// state's file sink is not touched.
void context_destroy(RecordingContext* c, u32 flags);

// Keeps the block of a destroyed context (flags without bit 0) for the next context_new, which
// then needs no allocation; the block kept before is freed.
void context_recycle(RecordingContext* c);

// Abandons a recording whose thread ends while it is open: closes its diagnostics sink, leaves
// the debugger registry and destroys the context with its tape.
void context_discard(RecordingContext* c);

}  // namespace vexang
