// Error-check registry: registration of checks and contexts, the combined check, the marking of
// the comparisons that decide a check, and the hand-over and copies of the check buffers.
#include "recording/error_checks.h"

#include <cstdio>
#include <cstring>

#include "recording/emitters.h"
#include "recording/marking.h"
#include "recording/slots.h"

namespace vexang {

namespace {

// Packed records put their 8-byte fields at odd offsets such as 1, 9 and 19, so fields are read
// and written through memcpy and never through a cast u64 pointer.
u64 load_u64(const u8* p) {
    u64 v;
    std::memcpy(&v, p, 8);
    return v;
}

void store_u64(u8* p, u64 v) { std::memcpy(p, &v, 8); }

// Fills exactly kEntryBytes (9): the type byte, then the payload directly after it without
// padding. The caller provides the room.
void put_entry(u8* p, u8 type, u64 payload) {
    p[0] = type;
    store_u64(p + 1, payload);
}

// The check texts, made on their first use in a recording (most recordings register no check).
CallSiteRegistry& check_texts(RecordingContext* c) {
    // Go through this accessor rather than the member: the registry is unusable until the flag
    // shows that it has been initialised.
    if (!c->check_texts_made) {
        call_site_registry_init(&c->check_texts);
        c->check_texts_made = 1;
    }
    return c->check_texts;
}

// Offset of a NUL-terminated text in the check texts; 0 (the empty string) for null or empty.
u64 intern_text(RecordingContext* c, const char* s) {
    return s ? string_pool_intern(&check_texts(c), s, std::strlen(s)) : 0;
}

// The root record is the first one appended, so its id, which is its byte offset in the context
// buffer, is 0. Its parent field stays 0 from the zeroed array, and its single entry holds the
// text "ROOT". The root_made flag makes later calls do nothing.
void init_root_context(RecordingContext* c) {
    ErrorCheckLiveState& live = c->checks;
    if (live.root_made) return;
    u8 rec[kContextHeadBytes + kEntryBytes] = {};
    rec[8] = 1;
    put_entry(rec + kContextHeadBytes, kEntryOffset, intern_text(c, "ROOT"));
    vec_append(live.contexts, rec, sizeof(rec));
    vec_push(live.context_stack, u64{0});
    live.root_made = 1;
}

// Context ids are byte offsets into the context buffer. An empty stack gives 0, the same id as the
// root.
u64 innermost_context(const RecordingContext* c) {
    const GrowArray<u64>& s = c->checks.context_stack;
    return s.size ? s.data[s.size - 1] : 0;
}

// The entry types that checks and contexts store alike: texts (3, 4) interned as {5, offset},
// integers and doubles (6, 7) copied. False for any other type.
bool convert_plain_entry(RecordingContext* c, u8 type, u64 payload, u8* out) {
    switch (type) {
        case kEntryText:
        case kEntryTextArg:
            put_entry(out, kEntryOffset, intern_text(c, reinterpret_cast<const char*>(payload)));
            return true;
        case kEntryInteger:
        case kEntryDouble:
            put_entry(out, type, payload);
            return true;
        default:
            return false;
    }
}

u64 entry_payload(const ErrorCheckEntry& e) {
    return load_u64(reinterpret_cast<const u8*>(&e) + 1);
}

// One argument entry of a check in its stored form; false when it is left out. An address of a
// client double names its variable when one is bound there, else carries the double's bits.
bool convert_check_entry(RecordingContext* c, const ErrorCheckEntry& in, u8* out) {
    // The order matters: plain types are settled first, then everything but an address is reported
    // and left out, so the code below deals with addresses alone. A left-out entry does not fail
    // the recording.
    const u64 payload = entry_payload(in);
    if (convert_plain_entry(c, in.type, payload, out)) return true;
    if (in.type != kEntryAddress) {
        std::fprintf(stderr, "VEXA-NG: VEXAPI_RegisterErrorCheck: unknown error_type %u\n",
                     static_cast<unsigned>(in.type));
        return false;
    }
    const auto* address = reinterpret_cast<const double*>(payload);
    if (!address) {
        // A null address is stored as a double with all bits zero, that is 0.0, so the entry keeps
        // its place in the argument list.
        put_entry(out, kEntryDouble, 0);
    } else if (u64 v = shadow_lookup(c, address)) {
        // The record refers to the variable by its code, so its value has to be marked as needed
        // for the check's arguments.
        var_mark_needed(&c->tape, v, 0);
        put_entry(out, kEntryVariable, v);
    } else {
        // The double is read now and its bits are stored, so the record keeps no pointer into
        // client memory.
        put_entry(out, kEntryDouble, load_u64(reinterpret_cast<const u8*>(address)));
    }
    return true;
}

// One entry of a context in its stored form; false when it is left out.
bool append_context_entry(RecordingContext* c, const ErrorCheckEntry& in, u8* out) {
    // A context takes only the plain types. An address is reported with its own message and, like
    // an unknown type, left out.
    if (convert_plain_entry(c, in.type, entry_payload(in), out)) return true;
    if (in.type == kEntryAddress)
        std::fputs("VEXA-NG: context msg: idouble msg in context unsupported \xE2\x80\x94 skipping entry\n", stderr);
    else
        std::fprintf(stderr, "VEXA-NG: context msg: unknown error_type %u\n", static_cast<unsigned>(in.type));
    return false;
}

// Takes a byte buffer out of the live state for the client: data and sizes where asked for,
// freed where the pointer output is null; the state keeps an empty buffer.
void hand_over(GrowArray<u8>& a, u8** data, u64* len, u64* cap) {
    // Ownership passes to the client together with the pointer. Without a pointer output the
    // buffer is freed, though its sizes are still reported. The reset at the end keeps the state
    // from using or freeing the same memory again.
    if (data) *data = a.data; else engine_free(a.data);
    if (len) *len = a.size;
    if (cap) *cap = a.capacity;
    a = GrowArray<u8>{};
}

// A copy in a new allocation (null for an empty buffer); false when the allocation failed.
bool copy_out(const GrowArray<u8>& a, u8** out) {
    *out = nullptr;
    // An empty buffer counts as success with a null pointer, so callers must test the return value
    // and not the pointer to detect a failed allocation.
    if (a.size == 0) return true;
    *out = static_cast<u8*>(malloc_or_fail(a.size));
    if (!*out) return false;
    std::memcpy(*out, a.data, a.size);
    return true;
}

template <class T>
void zero_out(T* p) {
    if (p) *p = T{};
}

}  // namespace

// A nonzero combined_code doubles as the "already made" mark. Any earlier binding of combined_byte
// is dropped before the new start variable is bound there, and the code is stored last.
void ensure_combined_check(RecordingContext* c) {
    ErrorCheckLiveState& live = c->checks;
    if (live.combined_code != 0) return;
    Tape* t = &c->tape;
    shadow_unbind(c, &live.combined_byte);
    u64 r = make_code(slot_alloc_fresh(t, 1), 1);
    var_mark_needed(t, r, 0);
    shadow_bind_result(c, &live.combined_byte, r);
    record_output_value(c, r, 1.0);
    live.combined_code = r;
}

void fold_check_condition(RecordingContext* c, u64 cond, double value) {
    ErrorCheckLiveState& live = c->checks;
    u64 combined = live.combined_code;
    // Bit 0 of a code marks a random variable. Without a start variable, without a condition code,
    // or with neither side random, there is nothing to fold.
    if (combined == 0 || cond == 0 || !((combined | cond) & 1)) return;
    Tape* t = &c->tape;
    // The op reads the old combined code, so it is recorded before the byte is bound to the
    // result. Conditions thus form a chain: after checks c1 and c2 the value is (start AND c1) AND
    // c2.
    u64 r = emit_op<BoolAnd>(t, combined, cond, live.combined_byte ? 1.0 : 0.0, value, 0.0, nullptr, 0);
    // emit_op returns 0 when it recorded nothing; the previous combined code then stays in force.
    if (r == 0) return;
    var_mark_needed(t, r, 0);
    var_add_ref(t, r);
    shadow_bind_result(c, &live.combined_byte, r);
    live.combined_code = r;
}

// Walks backwards from cond through the bool ops that produced it, using an explicit stack, until
// it reaches comparisons. For (x < y) && !(z > 0) it takes the BoolAnd, then the BoolNot, then z >
// 0 and finally x < y, and marks the row of each comparison. It returns at once when no rows
// exist.
void mark_assert_switches(Tape* t, u64 cond) {
    if (t->switch_rows.size == 0) return;
    // bound is the tape position of the op that read this code. The operand must have been
    // produced before it, so a slot that was given out again later is recognised and skipped, and
    // positions strictly fall along every path.
    struct Pair {
        u64 code;
        u64 bound;
    };
    // This limits both the stack and the number of codes visited. Comparisons beyond it in a very
    // large condition stay unmarked.
    constexpr int kMaxPairs = 64;
    Pair stack[kMaxPairs];
    int depth = 0;
    stack[depth++] = Pair{cond, ~u64{0}};
    for (int taken = 0; depth > 0 && taken < kMaxPairs; ++taken) {
        const Pair p = stack[--depth];
        const u8 bank = code_bank(p.code);
        const u64 slot = code_slot(p.code);
        // Constants, slot 0 and slots outside the bank's table have no producing op to decode.
        if (p.code == 0 || bank == 0 || slot == 0 || slot >= t->slot_tables[bank].size) continue;
        // birth is the tape byte position of the slot's producer. Op records start at multiples of
        // 16, so a position with low bits set, or one at or past the tape's end, cannot be decoded
        // as an op.
        const u64 birth = t->slot_tables[bank].data[slot].birth;
        if (birth >= p.bound || birth >= t->byte_pos || (birth & 15)) continue;
        DecodedEntry e;
        decode_entry_at(t, &e, birth);
        // The decoded op must really produce this code; otherwise the birth position says nothing
        // about the condition.
        if (e.result != p.code) continue;
        switch (e.opcode) {
            case CmpLT: case CmpLE: case CmpGT: case CmpGE: case CmpEQ: case CmpNE: {
                // Rows are in recording order, so their entry indexes never decrease.
                const u64 index = birth / 16;
                // Lower-bound search: lo ends at the first row whose entry_index is not below
                // index. A birth of 480, for example, looks for entry 30.
                u64 lo = 0, hi = t->switch_rows.size;
                while (lo < hi) {
                    u64 mid = lo + (hi - lo) / 2;
                    if (t->switch_rows.data[mid].entry_index < index) lo = mid + 1; else hi = mid;
                }
                if (lo < t->switch_rows.size) {
                    CmpSwitch& row = t->switch_rows.data[lo];
                    // The search may stop at a later entry when the comparison has no row, so both
                    // the index and the result code must match before the row is marked.
                    if (row.entry_index == index && row.result == p.code) row.is_assert = 1;
                }
                break;
            }
            case BoolAnd: case BoolOr: case BoolXor:
                // Each turn pops one code and pushes at most two, so the stack can first fill up
                // on turn 64, the last one. An operand dropped here would not have been visited
                // anyway.
                if (depth < kMaxPairs) stack[depth++] = Pair{e.operand1, birth};
                if (depth < kMaxPairs) stack[depth++] = Pair{e.operand2, birth};
                break;
            case BoolNot:
                if (depth < kMaxPairs) stack[depth++] = Pair{e.operand1, birth};
                break;
            default:
                break;
        }
    }
}

u64 register_block_failed_check(RecordingContext* c, const char* name, u64 node_index) {
    Tape* t = &c->tape;
    // The all-ok code is shared by all block checks of the tape, and its nonzero value shows that
    // it exists.
    if (t->checks.cb_all_ok_idx == 0) {
        u64 all_ok = make_code(slot_alloc_fresh(t, 13), 13);
        var_mark_needed(t, all_ok, 0);
        t->checks.cb_all_ok_idx = all_ok;
    }
    u64 code = make_code(slot_alloc_fresh(t, 13), 13);
    var_mark_needed(t, code, 0);
    u8 rec[kCheckHeadBytes + kEntryBytes] = {};
    rec[0] = kCheckKindBlockFailed;
    store_u64(rec + 1, code);
    // The name is interned at once, so this field already holds an offset. No message_offsets
    // entry is pushed for it: that list runs parallel to the kind-1 records only. The line field
    // at bytes 17 and 18 stays 0.
    store_u64(rec + 9, intern_text(c, name ? name : "?"));
    store_u64(rec + 19, node_index);
    rec[27] = 1;
    put_entry(rec + kCheckHeadBytes, kEntryOffset, intern_text(c, "compute block failed"));
    vec_append(c->checks.records, rec, sizeof(rec));
    c->checks.count += 1;
    return code;
}

void check_strings_to_offsets(GrowArray<u8>& records, const GrowArray<u64>& message_offsets, u64 strings_size) {
    // Counts kind-1 records only, in step with message_offsets. With kinds 1, 10, 1 and offsets
    // {5, 20}, the first record gets 5, the block record is passed over and the last gets 20.
    u64 next_message = 0;
    walk_check_records(records.data, records.size, [&](u8* head) {
        if (head[0] != kCheckKindPointer) return;
        u64 off = next_message < message_offsets.size ? message_offsets.data[next_message] : 0;
        ++next_message;
        head[0] = kCheckKindOffset;
        // An offset that is not inside the copied strings is replaced by 0, so the stored message
        // never points past them.
        store_u64(head + 9, off < strings_size ? off : 0);
    }, [](u8*) {});
}

void copy_checks_to_tape(RecordingContext* c) {
    ErrorCheckLiveState& live = c->checks;
    ErrorCheckState& dst = c->tape.checks;
    // A tape that already holds check records keeps them, and an empty live buffer copies nothing,
    // not even the combined code.
    if (dst.check_records.size != 0 || live.records.size == 0) return;
    // All three copies are made in local arrays first. If one fails they are freed and the tape's
    // members are left as they were.
    GrowArray<u8> records{}, strings{}, contexts{};
    const GrowArray<u8>& pool = check_texts(c).pool;
    bool ok = vec_append(records, live.records.data, live.records.size) &&
              vec_append(strings, pool.data, pool.size) &&
              vec_append(contexts, live.contexts.data, live.contexts.size);
    if (!ok) {
        vec_free(records);
        vec_free(strings);
        vec_free(contexts);
        return;
    }
    check_strings_to_offsets(records, live.message_offsets, strings.size);
    vec_free(dst.check_records);
    vec_free(dst.check_strings);
    vec_free(dst.context_records);
    // From here the tape owns the three buffers, so they must not be freed through the local
    // arrays.
    dst.check_records = records;
    dst.check_strings = strings;
    dst.context_records = contexts;
    dst.combined_error_idx = live.combined_code;
    dst.check_count = live.count;
}

}  // namespace vexang

using namespace vexang;

extern "C" {

VEXAPI void VEXAPI_InitRootErrorCheckContext(void) {
    if (RecordingContext* c = active_recording_context()) init_root_context(c);
}
// The _DBG entry points take a call site and ignore it; they behave exactly like the plain ones.
VEXAPI void VEXAPI_InitRootErrorCheckContext_DBG(const CallSiteRecord*) { VEXAPI_InitRootErrorCheckContext(); }

VEXAPI void VEXAPI_RegisterErrorCheck(const ErrorCheckInput* check, uint64_t count, const ErrorCheckEntry* entries) {
    RecordingContext* c = active_recording_context();
    // Only the low byte of the count is used: 300 reads as 44, and 256 as 0, which registers
    // nothing. This bounds n by 255, which the stack buffer and the one-byte stored count rely on.
    const u64 n = count & 0xFF;
    if (!c || !check || !entries || n == 0) return;
    // The input is packed like a record head: condition address at byte 1, message pointer at 9,
    // line at 17.
    const auto* in = reinterpret_cast<const u8*>(check);
    const auto* cond_address = reinterpret_cast<const u8*>(load_u64(in + 1));
    const u64 message = load_u64(in + 9);
    u16 line;
    std::memcpy(&line, in + 17, 2);
    // A check without a condition byte cannot be evaluated, at record time or on replay.
    if (!cond_address) return;

    Tape* t = &c->tape;
    u64 cond = shadow_lookup(c, cond_address);
    double cond_value = *cond_address ? 1.0 : 0.0;
    bool with_branch;
    // A random condition is checked anywhere. One that is not random matters only inside an active
    // branch, where the mask can still make the check vary; outside a branch it is dropped.
    if (cond != 0 && (cond & 1)) {
        with_branch = c->branch.active != 0;
        // Marking uses the client's own condition, before the branch mask is joined to it, so
        // comparisons that decide only the mask are not marked by this call.
        mark_assert_switches(t, cond);
        ensure_combined_check(c);
        // The root context has to exist before the innermost context is read for the record.
        init_root_context(c);
    } else {
        if (!c->branch.active) return;
        ensure_combined_check(c);
        init_root_context(c);
        with_branch = true;
    }
    // Inside a branch the check holds where the branch is not taken: !mask || cond.
    u8 t2 = 0;
    if (with_branch) {
        // t1 is the inverted mask and t2 the condition that is checked. With the branch taken (1),
        // t1 is 0 and t2 equals the client's condition; with it not taken (0), t1 is 1 and t2 is
        // 1, so the check holds.
        u8 t1 = c->branch.condition ? 0 : 1;
        VEXAPI_BoolNot(reinterpret_cast<const bool*>(&c->branch.condition), reinterpret_cast<bool*>(&t1));
        t2 = (t1 || *cond_address) ? 1 : 0;
        VEXAPI_BoolOr(reinterpret_cast<const bool*>(&t1), reinterpret_cast<const bool*>(cond_address),
                      reinterpret_cast<bool*>(&t2));
        // t1 has served its purpose once the Or is recorded. It is a stack byte, so its address
        // must not stay bound after this call.
        VEXAPI_BoolConstructor(&t1);
        cond = shadow_lookup(c, &t2);
        cond_value = t2 ? 1.0 : 0.0;
        if (cond == 0 || !(cond & 1)) {
            // Nothing to check; the temporary must not stay bound (its address is this frame's).
            VEXAPI_BoolConstructor(&t2);
            return;
        }
    }
    // From here cond is the code that goes on the tape: the client's condition, or !mask || cond
    // inside a branch.
    var_mark_needed(t, cond, 0);
    fold_check_condition(c, cond, cond_value);

    // Sized for the largest record: 28 + 255 * 9 = 2323 bytes. Only the part actually filled is
    // appended.
    u8 rec[kCheckHeadBytes + 255 * kEntryBytes];
    rec[0] = kCheckKindPointer;
    store_u64(rec + 1, cond);
    store_u64(rec + 9, message);
    std::memcpy(rec + 17, &line, 2);
    store_u64(rec + 19, innermost_context(c));
    // t2 stays bound while its code is marked and folded, and is released only now, before the
    // frame ends.
    if (with_branch) VEXAPI_BoolConstructor(&t2);

    // A refused entry does not advance kept, so the next one overwrites its place. Three entries
    // with an unknown second one give kept = 2 and a record of 28 + 18 = 46 bytes.
    u64 kept = 0;
    for (u64 i = 0; i < n; ++i)
        if (convert_check_entry(c, entries[i], rec + kCheckHeadBytes + kept * kEntryBytes)) ++kept;
    // The message text is kept now, while the client's pointer is surely valid; the tape's copy
    // refers to it by offset.
    const u64 message_offset = intern_text(c, reinterpret_cast<const char*>(message));
    rec[27] = static_cast<u8>(kept);
    // The offset is pushed only if the record was appended, which keeps message_offsets in step
    // with the kind-1 records.
    if (vec_append(c->checks.records, rec, kCheckHeadBytes + kept * kEntryBytes))
        vec_push(c->checks.message_offsets, message_offset);
    c->checks.count += 1;
}
VEXAPI void VEXAPI_RegisterErrorCheck_DBG(const ErrorCheckInput* check, uint64_t count, const ErrorCheckEntry* entries,
                                          const CallSiteRecord*) {
    VEXAPI_RegisterErrorCheck(check, count, entries);
}

// Opens a context and returns its id for the matching End call. Checks registered until then store
// this id, unless a nested context is opened. A return of 0 means that no context was opened.
VEXAPI uint64_t VEXAPI_RegisterErrorCheckContextBegin(uint32_t count, const ErrorCheckEntry* entries) {
    RecordingContext* c = active_recording_context();
    const u64 n = count & 0xFF;
    if (!c || !entries || n == 0) return 0;
    init_root_context(c);
    ErrorCheckLiveState& live = c->checks;
    // The id is the offset at which the record is about to be appended. The root takes 9 + 9 = 18
    // bytes, so a first context directly after it gets id 18 and parent 0.
    const u64 id = live.contexts.size;
    // The parent must be read before the push below, or the context would name itself as its
    // parent.
    const u64 parent = innermost_context(c);
    vec_push(live.context_stack, id);
    u8 rec[kContextHeadBytes + 255 * kEntryBytes];
    store_u64(rec, parent);
    u64 kept = 0;
    for (u64 i = 0; i < n; ++i)
        if (append_context_entry(c, entries[i], rec + kContextHeadBytes + kept * kEntryBytes)) ++kept;
    // The count of kept entries is stored, not n, because walk_check_contexts finds the next
    // record from this byte.
    rec[8] = static_cast<u8>(kept);
    vec_append(live.contexts, rec, kContextHeadBytes + kept * kEntryBytes);
    return id;
}
VEXAPI uint64_t VEXAPI_RegisterErrorCheckContextBegin_DBG(uint32_t count, const ErrorCheckEntry* entries,
                                                          const CallSiteRecord*) {
    return VEXAPI_RegisterErrorCheckContextBegin(count, entries);
}

VEXAPI void VEXAPI_RegisterErrorCheckContextEnd(uint64_t id) {
    RecordingContext* c = active_recording_context();
    if (!c) return;
    GrowArray<u64>& stack = c->checks.context_stack;
    // Contexts close in reverse order of opening. An id that is not on top is reported and the
    // stack stays unchanged.
    if (stack.size && stack.data[stack.size - 1] == id) {
        stack.size -= 1;
        return;
    }
    std::fprintf(stderr, "VEXA-NG: VEXAPI_RegisterErrorCheckContextEnd: mismatched context end (ctx_id=%llu)\n",
                 static_cast<unsigned long long>(id));
}
VEXAPI void VEXAPI_RegisterErrorCheckContextEnd_DBG(uint64_t id, const CallSiteRecord*) {
    VEXAPI_RegisterErrorCheckContextEnd(id);
}

VEXAPI void VEXAPI_Ctl_GetRegisteredChecks(uint64_t* combined, uint8_t** records, uint64_t* records_len,
                                           uint64_t* records_cap, uint64_t* count, uint8_t** strings,
                                           uint64_t* strings_len, uint8_t** contexts, uint64_t* contexts_len,
                                           uint64_t* contexts_cap) {
    // Outputs are cleared first, so a call without an active recording still leaves defined
    // values. Each output pointer may be null.
    zero_out(combined);
    zero_out(records);
    zero_out(records_len);
    zero_out(records_cap);
    zero_out(count);
    zero_out(strings);
    zero_out(strings_len);
    zero_out(contexts);
    zero_out(contexts_len);
    zero_out(contexts_cap);
    RecordingContext* c = active_recording_context();
    if (!c) return;
    ErrorCheckLiveState& live = c->checks;
    if (combined) *combined = live.combined_code;
    if (count) *count = live.count;
    // The tape's copy must be made before the hand-over below, which empties the live buffers. The
    // client's records keep kind 1 with message pointers, while the tape's copy holds offsets.
    copy_checks_to_tape(c);
    // Asking for any one of the three outputs takes the records out of the live state. The message
    // offsets describe those records and go with them.
    if (records || records_len || records_cap) {
        hand_over(live.records, records, records_len, records_cap);
        vec_free(live.message_offsets);
    }
    if (contexts || contexts_len || contexts_cap) hand_over(live.contexts, contexts, contexts_len, contexts_cap);
    if (strings || strings_len) {
        hand_over(check_texts(c).pool, strings, strings_len, nullptr);
        // The pool's bytes now belong to the client or are freed. The rest of the registry is
        // released and initialised again, so that later texts can still be interned.
        call_site_registry_free_arrays(&c->check_texts);
        call_site_registry_init(&c->check_texts);
    }
}

// Replaces the text pointers left in client-held records and contexts by offsets into one string
// buffer. A first walk measures, a second one copies and rewrites. Converted items change type, so
// a repeated call finds nothing to do.
VEXAPI void VEXAPI_Ctl_CollectAllStaticStrings(uint8_t* records, uint64_t records_len, uint8_t* contexts,
                                               uint64_t contexts_len, uint8_t** strings, uint64_t* strings_len) {
    if (!strings || !strings_len) return;
    auto text_bytes = [](u64 pointer) -> u64 {
        // Each text takes its length plus the NUL; a null pointer takes one byte, for the NUL
        // alone.
        return pointer ? std::strlen(reinterpret_cast<const char*>(pointer)) + 1 : 1;
    };
    u64 need = 0;
    walk_check_records(records, records_len,
                       [&](u8* head) { if (head[0] == kCheckKindPointer) need += text_bytes(load_u64(head + 9)); },
                       [&](u8* e) { if (e[0] == kEntryText) need += text_bytes(load_u64(e + 1)); });
    walk_check_contexts(contexts, contexts_len,
                        [&](u8* e) { if (e[0] == kEntryText) need += text_bytes(load_u64(e + 1)); });
    // Without any pointers to convert, the client's string buffer is left as it is.
    if (need == 0) return;
    const u64 old_len = *strings ? *strings_len : 0;
    if (need > UINT64_MAX - old_len) {
        record_failure();
        return;
    }
    // Nothing has been rewritten yet, so a failed allocation leaves records, contexts and strings
    // unchanged.
    auto* blob = static_cast<u8*>(malloc_or_fail(old_len + need));
    if (!blob) return;
    // The old strings stay at the front, which keeps offsets already stored in entries valid. With
    // 20 old bytes, a new text "abc" lands at 20 and the next one at 24.
    if (old_len) std::memcpy(blob, *strings, old_len);
    u64 end = old_len;
    const u64 limit = old_len + need;
    // Appends a text with its NUL and returns its offset; a text that grew since it was measured
    // is cut to the room measured for it.
    auto append = [&](u64 pointer) -> u64 {
        u64 at = end;
        if (at >= limit) return 0;
        u64 n = pointer ? std::strlen(reinterpret_cast<const char*>(pointer)) : 0;
        // One byte is reserved for the NUL. With limit 10 and at 7, a text of 5 characters is cut
        // to 2, its NUL goes to byte 9 and end becomes 10.
        if (n > limit - at - 1) n = limit - at - 1;
        if (n) std::memcpy(blob + at, reinterpret_cast<const void*>(pointer), n);
        blob[at + n] = 0;
        end = at + n + 1;
        return at;
    };
    auto entry = [&](u8* e) {
        if (e[0] != kEntryText) return;
        u64 off = append(load_u64(e + 1));
        put_entry(e, kEntryOffset, off);
    };
    walk_check_records(records, records_len, [&](u8* head) {
        if (head[0] != kCheckKindPointer) return;
        u64 off = append(load_u64(head + 9));
        head[0] = kCheckKindOffset;
        store_u64(head + 9, off);
    }, entry);
    walk_check_contexts(contexts, contexts_len, entry);
    // The old buffer is released with the engine's own free, so it must have come from the
    // engine's allocator, as the strings handed over by VEXAPI_Ctl_GetRegisteredChecks do.
    engine_free(*strings);
    *strings = blob;
    *strings_len = end;
}

// Copies a finished tape's checks without changing the tape. Returns 1 when outputs were filled; 0
// leaves them all zero.
VEXAPI int VEXAPI_Ctl_TapeCopyErrorChecks(const Tape* tape, uint64_t* combined, uint8_t** records,
                                          uint64_t* records_len, uint64_t* count, uint8_t** strings,
                                          uint64_t* strings_len, uint8_t** contexts, uint64_t* contexts_len) {
    zero_out(combined);
    zero_out(records);
    zero_out(records_len);
    zero_out(count);
    zero_out(strings);
    zero_out(strings_len);
    zero_out(contexts);
    zero_out(contexts_len);
    if (!tape) return 0;
    const ErrorCheckState& s = tape->checks;
    // A tape that has only a combined code or an all-ok code still counts as having checks, so a
    // return of 1 can come with null buffers.
    if (s.check_records.size == 0 && s.combined_error_idx == 0 && s.cb_all_ok_idx == 0) return 0;
    u8 *r = nullptr, *x = nullptr, *k = nullptr;
    // All copies are made before any output is written, so a failed allocation never leaves the
    // caller with a partial set.
    if (!copy_out(s.check_records, &r) || !copy_out(s.check_strings, &x) || !copy_out(s.context_records, &k)) {
        engine_free(r);
        engine_free(x);
        engine_free(k);
        return 0;
    }
    if (combined) *combined = s.combined_error_idx;
    // The caller owns each copy it asked for; a copy whose output pointer is null is freed here.
    if (records) *records = r; else engine_free(r);
    if (records_len) *records_len = s.check_records.size;
    if (count) *count = s.check_count;
    if (strings) *strings = x; else engine_free(x);
    if (strings_len) *strings_len = s.check_strings.size;
    if (contexts) *contexts = k; else engine_free(k);
    if (contexts_len) *contexts_len = s.context_records.size;
    return 1;
}

}  // extern "C"
