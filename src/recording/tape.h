// The Tape: the recording itself, and after stop the sealed tape that the caller owns.
// This is the one record shared by recording, replay, compilation and persistence.
#pragma once

#include <cstring>

#include "recording/grow_array.h"
#include "recording/var_codes.h"
#include "record/double/opcodes.h"
#include "vexaNG/apiNG.h"

namespace vexang {

struct CBNode;
struct CompiledKernelTable;
struct ReverseKernelTable;
struct SegStateIndex;
struct DerivedPlanes;
struct ReverseForm;
struct CallSiteRegistry;

// A byte array of whole OpRecords, allocated on its own; capacity = the recording's chunk bytes.
using TapeChunk = GrowArray<u8>;

struct SlotRecord {
    u64 references;  // 2 per reference; bit 0 set when the slot's value is needed
    u64 birth;       // tape byte position when handed out
    u64 death;       // byte position + 1 at the last release; 0 while alive
    u8 reused;       // 1 when taken from the free list
    u8 pad[7];
};
static_assert(sizeof(SlotRecord) == 32);

// Slot-flag bits.
inline constexpr u8 kSlotFlagOutput = 1;
inline constexpr u8 kSlotFlagValueRead = 2;
inline constexpr u8 kSlotFlagAdjointTap = 4;

struct CheckPointRecord {
    u64 start_chunk;      // chunk where the next segment starts
    u64 next_fresh[16];   // per-bank next-fresh counters at the checkpoint
    u64 zero;
    u64 release_log_length;
};
static_assert(sizeof(CheckPointRecord) == 19 * 8);

struct OutputValue {
    u64 var;
    double value;
};
static_assert(sizeof(OutputValue) == 16);

struct PrintMark {
    u64 var;
    u64 first;   // byte position at which the slot was born
    u64 end;     // all ones while open
    const char* label;
    u64 user;
};
static_assert(sizeof(PrintMark) == 40);

// Stored form of a CallSiteRecord: string-pool offsets (0 = none), line, column, extra integer.
struct CallSiteRow {
    u32 file, function, text5, text6, via, text1, text2, text3, text4;
    u32 line;
    u32 column;
    i32 extra;
};
static_assert(sizeof(CallSiteRow) == 48);

struct ConstantCache {
    u64 keys[8];
    u64 values[8];
};

struct ErrorCheckState {
    u64 cb_all_ok_idx;
    GrowArray<u8> check_records;
    GrowArray<u8> check_strings;
    GrowArray<u8> context_records;
    u64 combined_error_idx;
    u64 check_count;
};

struct Tape {
    GrowArray<CBNode*> owned_objects;                 // 1
    GrowArray<u64> open_blocks;                       // 2
    ErrorCheckState checks;                           // 3
    u64 generation;                                   // 4
    CompiledKernelTable* forward_kernels;             // 5
    ReverseKernelTable* reverse_kernels;              // 6
    SegStateIndex* seg_state_index;                   // 7  built on first query, CAS-published
    DerivedPlanes* derived_planes;                    // 8  built on first query, CAS-published
    GrowArray<u64> constants;                         // 9  double bit patterns; entry 0 is +0.0
    u8 uses_transc;                                   // 10
    u8 uses_div;
    GrowArray<OutputValue> output_values;             // 11
    GrowArray<u64> outputs;                           // 12
    GrowArray<PassiveWarning> passive_warnings;       // 13
    GrowArray<u8> warning_text;                       // 14
    GrowArray<CmpSwitch> switch_rows;                 // 15
    GrowArray<u8> slot_flags[16];                     // 16
    GrowArray<u64> adjoint_taps;                      // 17
    GrowArray<ArrayDescriptor> array_descriptors;     // 18
    GrowArray<i32> array_index;
    GrowArray<u64> array_hashes;
    u64 array_index_mask;
    u64 array_index_occupied;
    GrowArray<i32> constant_index;                    // 19 recording only
    u64 constant_index_mask;
    u64 constant_index_occupied;
    TapeChunk* current_chunk;                         // 20
    u64 chunk_bytes;                                  // 21
    u64 fast_limit;                                   // 22
    TapeChunk* fast_chunk;                            // a recording's current_chunk, or when it has
                                                      // none g_chunk_no_room: never null
    u8 sealed;                                        // 23
    GrowArray<TapeChunk*> chunks;                     // 24
    GrowArray<u64> chunk_starts;                      // 25
    GrowArray<SlotRecord> slot_tables[16];            // 26
    GrowArray<u64> free_lists[16];                    // 27
    u8 opt_slot_reuse;                                // 28
    u8 opt_call_sites;
    u8 opt_inputs_random;
    u8 opt_switch_classes;
    u64 next_fresh[16];                               // 29
    u64 watermark[16];                                // 30
    GrowArray<CheckPointRecord> checkpoints;          // 31
    u8 loaded;                                        // 32
    GrowArray<u64> release_log;                       // 33
    GrowArray<u64> frozen_planes[16];                 // 34
    GrowArray<u8> frozen_captured[16];                // 35 recording only
    u64 last_checkpoint_pos;                          // 36
    GrowArray<PrintMark> print_marks;                 // 37
    ConstantCache constant_cache;                     // 38
    u64 byte_pos;                                     // 39
    GrowArray<void*> per_op_aux;                      // 40 never filled by this engine
    GrowArray<const CallSiteRecord*> per_op_sites;    // 41
    GrowArray<i32> input_mark_sites[16];              // 42
    GrowArray<double> input_mark_values[16];          // 43
    GrowArray<CallSiteRow> call_site_rows;            // 44
    GrowArray<u8> call_site_strings;                  // 45
    CallSiteRegistry* call_site_registry;             // 46
    GrowArray<i32> per_op_site_ids;                   // 47
    GrowArray<CallSiteRecord*> site_record_cache;     // 48
    u64 site_record_cache_key0;
    u64 site_record_cache_key1;
    ReverseForm* reverse_form;                        // the one-lane reverse walk's, CAS-published
};
static_assert(std::is_trivial_v<Tape>, "Tape is a plain record: moved with tape_move");

inline constexpr u64 kDefaultChunkBytes = 0x400000;

// The chunk a recording's common paths see while it has no current chunk: its size is past every
// limit, so that their room test fails without a test for a missing chunk. Never written.
extern TapeChunk g_chunk_no_room [[gnu::visibility("hidden")]];

void tape_init(Tape* t, u64 chunk_bytes);
Tape* tape_new();
void tape_move(Tape* dst, Tape* src);
void tape_destroy(Tape* t);
bool tape_own_object(Tape* t, CBNode* object);

void* tape_chunk_rollover(Tape* t, u64 n);
u64 record_checkpoint(Tape* t);

inline u64 tape_position(const Tape* t) { return t->byte_pos; }
inline u64 op_count(const Tape* t) { return t->byte_pos / 16; }

// How far ahead of the write position the op-record stream asks for its cache lines. A recording
// writes its tape once, front to back, into memory it has not touched for a long while (a pooled
// chunk of megabytes): without the request each new line's fetch before the write (one every four
// ops) holds up the stores behind it and, with them, the recorder. 2 KiB is about a hundred ops
// ahead, longer than a fetch from memory takes. A prefetch never faults, so the lines past the end
// of a chunk cost nothing but the request.
inline constexpr u64 kTapeWriteAhead = 2048;
// (The address is formed as an integer: it may lie past the end of the block.)
[[gnu::always_inline]] inline void tape_write_ahead(const void* at) {
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(at) + kTapeWriteAhead), 1, 3);
}

// Room for one 16-byte op record: one comparison on the fast path, the rollover otherwise.
// Null means no record is written (the recording has failed).
inline u8* tape_reserve_op(Tape* t) {
    TapeChunk* c = t->current_chunk;
    if (c && c->size + 16 <= t->fast_limit) {
        u8* p = c->data + c->size;
        tape_write_ahead(p);
        c->size += 16;
        t->byte_pos += 16;
        return p;
    }
    return static_cast<u8*>(tape_chunk_rollover(t, 16));
}

// OpRecord packing: bits 0-7 opcode, 8-47 result, 48-87 operand 1, 88-127 operand 2.
inline void op_record_pack(u8* dst, u8 opcode, u64 result, u64 a, u64 b) {
    u64 w0 = u64{opcode} | (result & kCodeMask40) << 8 | (a & 0xFFFF) << 48;
    u64 w1 = ((a >> 16) & 0xFFFFFF) | (b & kCodeMask40) << 24;
    std::memcpy(dst, &w0, 8);
    std::memcpy(dst + 8, &w1, 8);
}

// The two 8-byte words of an op record of codes that fit 40 bits (the appends test this first):
// op_record_pack's words without the masks. The result only sits in w0.
struct OpRecordWords {
    u64 w0, w1;
};
[[gnu::always_inline]] inline OpRecordWords op_record_words_narrow(u8 opcode, u64 result, u64 a, u64 b) {
    return {u64{opcode} | result << 8 | a << 48, a >> 16 | b << 24};
}
// w0 of a record packed without its result, with the result's bits added.
[[gnu::always_inline]] inline u64 op_record_w0_with_result(u64 w0, u64 result) { return w0 | result << 8; }

// op_record_pack of codes that fit 40 bits: the same bytes without the masks.
[[gnu::always_inline]] inline void op_record_pack_narrow(u8* dst, u8 opcode, u64 result, u64 a, u64 b) {
    const OpRecordWords w = op_record_words_narrow(opcode, result, a, b);
    std::memcpy(dst, &w.w0, 8);
    std::memcpy(dst + 8, &w.w1, 8);
}

// The fields of a packed op record: opcode, result, operand 1, operand 2 (operands as stored;
// the decoders clear the ones the opcode's arity does not use).
struct OpFields {
    u8 opcode;
    u64 result, a, b;
};
inline OpFields op_record_unpack(const u8* src) {
    u64 w0, w1;
    std::memcpy(&w0, src, 8);
    std::memcpy(&w1, src + 8, 8);
    return {static_cast<u8>(w0 & 0xFF), (w0 >> 8) & kCodeMask40, ((w1 & 0xFFFFFF) << 16) | (w0 >> 48), w1 >> 24};
}

void decode_record(DecodedEntry* out, const TapeChunk* chunk, u64 offset);
void decode_record_before(DecodedEntry* out, const TapeChunk* chunk, u64 offset, u64* out_offset);
void decode_entry_at(const Tape* t, DecodedEntry* out, u64 position);
void decode_entry_before(const Tape* t, DecodedEntry* out, u64 position, u64* out_position);
u64 tape_copy_bytes(const Tape* t, void* buffer, u64 capacity);

void print_marks_close(Tape* t);
void tape_drop_recording_state(Tape* t);

// Sets the usage flags for an opcode being recorded.
inline void tape_note_opcode(Tape* t, u8 opcode) {
    if (opcode_uses_transc(opcode)) t->uses_transc = 1;
    if (opcode_uses_div(opcode)) t->uses_div = 1;
}

}  // namespace vexang
