// Marking exports of the address family and of the handle family.
#include "recording/marking.h"

#include <cstring>

#include "recording/constant_pool.h"
#include "recording/emitters.h"
#include "recording/shadow_map.h"
#include "module_api/vexaNG_module.h"

namespace vexang {

namespace {

// The diff entry points hand one of these four texts down to the shared helpers. They differ only
// in the marking function they name and in the tap function they point the caller to.
constexpr const char* kDiffMsg =
    "markAsDiff on a LIVE variable freezes it at its record-time value, dropping whatever fed it (a producer edge, "
    "or an input binding on a leaf) \u2014 use markAdjointTap() to keep the chain";
constexpr const char* kDiffScalarMsg =
    "markAsDiffScalar on a LIVE variable freezes it at its record-time value, dropping whatever fed it (a producer "
    "edge, or an input binding on a leaf) \u2014 use markAdjointTapScalar() to keep the chain";
constexpr const char* kGDiffMsg =
    "idoubleNGG::markAsDiff on a LIVE variable freezes it at its record-time value, dropping whatever fed it (a "
    "producer edge, or an input binding on a leaf) \u2014 use markAdjointTap() to keep the chain";
constexpr const char* kGDiffScalarMsg =
    "idoubleNGG::markAsDiffScalar on a LIVE variable freezes it at its record-time value, dropping whatever fed it "
    "(a producer edge, or an input binding on a leaf) \u2014 use markAdjointTapScalar() to keep the chain";

// The flag bytes are kept per bank and may be shorter than the slot number asked for. A slot past
// the end reads as having no flag, so a query never grows the array; only slot_flag_set can fail.
bool slot_has_flag(const Tape* t, u64 code, u8 bit) {
    const GrowArray<u8>& f = t->slot_flags[code_bank(code)];
    u64 s = code_slot(code);
    return s < f.size && (f.data[s] & bit);
}

// Binds the address to an input of the given kind and returns its code, or 0 when no recording is
// open. Marking the same address twice appends a second entry to input_values, which is a list in
// marking order, not a table by address.
u64 mark_input_address(void* address, u8 kind) {
    RecordingContext* c = active_recording_context();
    if (!c) return 0;
    const u64 code = shadow_mark_input(c, address, kind);
    // A double input's value as marked: what the record-time forward of an LM block reads for it
    // once no address holds it.
    if (code && !kind_discrete(code_bank(code)) && !c->input_values.failed) {
        // The eight bytes are copied as a bit pattern, so a NaN payload or the sign of -0.0
        // survives. VEXAPI_Internal_MarkedInputsHold compares these values bit for bit.
        OutputValue v{code, 0.0};
        std::memcpy(&v.value, address, 8);
        vec_push(c->input_values, v);
    }
    return code;
}

// The handle counterpart of mark_input_address. It has no address to read, so it adds nothing to
// input_values. The caller's handle is rewritten and afterwards names the new input.
u64 mark_input_handle(u64* handle, u8 kind) {
    RecordingContext* c = active_recording_context();
    if (!c || !handle) return 0;
    u64 code = g_handle_mark_input(c, *handle, kind, ~u64{0});
    *handle = g_handle_make(code);
    return code;
}

// After a _DBG marking: the call site and record-time value of the input mark; with `frozen`
// (diff leaves, tap fallbacks) also the frozen value while tracking. Returns the code.
u64 dbg_capture(u64 code, const CallSiteRecord* site, const double* address, bool frozen = false) {
    // A zero code means the marking did nothing, so there is nothing to capture and the address is
    // not read. The code is passed through on every path, so a _DBG export returns what its plain
    // form returns.
    if (!site || !code) return code;
    RecordingContext* c = active_recording_context();
    if (!c) return code;
    input_mark_capture(c, site, code, *address);
    if (frozen && c->tape.opt_call_sites) frozen_value_set(&c->tape, code, *address);
    return code;
}

// Makes the address a diff leaf and first reports when that cuts a live chain. Only kinds 1, 3, 5
// and 7 count as live: a code ending in 5 is reported, while one ending in 6, an earlier diff
// leaf, is re-marked silently.
u64 mark_diff_address(void* address, u8 kind, const char* message) {
    RecordingContext* c = active_recording_context();
    if (!c) return 0;
    if (code_live_random(shadow_lookup(c, address))) report_active_to_passive(7, message, 0, 0);
    // The report may run a client handler; the recording must still be open afterwards.
    c = active_recording_context();
    if (!c) return 0;
    return shadow_mark_input(c, address, kind);
}

u64 mark_diff_handle(u64* handle, u8 kind, const char* message) {
    RecordingContext* c = active_recording_context();
    if (!c || !handle) return 0;
    // The code is resolved before the report, and the same code is handed to g_handle_mark_input
    // after it.
    u64 code = g_handle_resolve(*handle);
    if (code_live_random(code)) report_active_to_passive(7, message, 0, 0);
    c = active_recording_context();
    if (!c) return 0;
    u64 leaf = g_handle_mark_input(c, *handle, kind, code);
    *handle = g_handle_make(leaf);
    return leaf;
}

// Keeps the tap list and the slot flag in step: a code gets both or neither. A code already
// flagged succeeds without a second entry. False means memory for one of the two could not be had.
bool adjoint_tap_register(RecordingContext* c, u64 code) {
    Tape* t = &c->tape;
    if (slot_has_flag(t, code, kSlotFlagAdjointTap)) return true;
    if (!vec_push(t->adjoint_taps, code)) return false;
    if (!slot_flag_set(t, code, kSlotFlagAdjointTap)) {
        // The entry pushed just above is the last one, so shortening the list by one undoes it.
        t->adjoint_taps.size -= 1;
        return false;
    }
    return true;
}

// Puts a copy of the live variable in the address, so the original stays on the tape as the
// producer and the chain is kept. Returns the copy's code, or 0 after a registration failure.
u64 adjoint_tap_copy(RecordingContext* c, void* address, u64 code) {
    Tape* t = &c->tape;
    var_mark_needed(t, code, 0);
    // The mask drops the slot number and keeps the kind, and the OR sets the diff bit: kind 5
    // gives (5 & 13) | 2 = 7 and kind 1 gives 3. The low bit stays set, which the _DBG exports use
    // to recognise a real tap.
    u64 tap = emit_copy_of_kind(t, code, static_cast<u32>((code & 0xD) | 2), 0.0);
    // Registration comes before the exchange, so after a failure the address still holds its old
    // code.
    if (!adjoint_tap_register(c, tap)) {
        record_failure();
        return 0;
    }
    // From here the address holds the tap. The reference it had on the old code is released only
    // after the copy has been emitted from that code; codes below 16, such as 0 for an unbound
    // address, are not released.
    u64 old = shadow_exchange(c, address, tap);
    var_mark_needed(t, tap, 0);
    if (old >= 16) var_release(t, old);
    return tap;
}

// A live variable is tapped through a copy; with anything else there is no chain to keep, and the
// address becomes a diff leaf of kind 6. The low bit of the result tells the two apart: odd for a
// copy, even for a leaf.
u64 mark_tap_address(void* address) {
    RecordingContext* c = active_recording_context();
    if (!c) return 0;
    u64 code = shadow_lookup(c, address);
    if (code_live_random(code)) return adjoint_tap_copy(c, address, code);
    return shadow_mark_input(c, address, 6);
}

// Picks one of three outcomes from the kind. Kinds 1 and 3 are copied to a tap of kind 3. Kinds 4
// to 7 have the non-scalar bit and are refused. Kind 0, kind 2 and kinds with bit 8 become a fresh
// leaf of kind 2.
u64 mark_tap_scalar_address(void* address) {
    RecordingContext* c = active_recording_context();
    if (!c) return 0;
    u64 code = shadow_lookup(c, address);
    u8 k = code & 15;
    if (k != 0 && !(k & 8)) {
        if (k & 4) {
            // The refusal sets a thread error flag and leaves the address bound as it was.
            thread_state().err_scalar_tap = 1;
            return 0;
        }
        if (k & 1) return adjoint_tap_copy(c, address, code);
    }
    return shadow_mark_input(c, address, 2);
}

void print_mark_append(RecordingContext* c, u64 code, const char* label, u64 word) {
    Tape* t = &c->tape;
    const SlotRecord* r = slot_record(t, code);
    vec_push(t->print_marks, PrintMark{code, r ? r->birth : 0, ~u64{0}, label, word});
    // This has to follow the push, because it reads the size of the print mark list. With a mark
    // present the floors become all ones, which sends releases to the out-of-line context_release.
    context_sync_release_floors(c);
}

}  // namespace

// A value for a frozen bank always goes to the frozen store, and reaches output_values only if its
// slot is marked as captured. Values of other banks are always appended.
void record_output_value(RecordingContext* c, u64 code, double value) {
    Tape* t = &c->tape;
    u8 bank = code_bank(code);
    if (bank_is_frozen(bank)) {
        frozen_store(t, code, value);
        const GrowArray<u8>& cap = t->frozen_captured[bank];
        u64 s = code_slot(code);
        // A slot beyond the end of the captured array counts as not captured.
        if (!(s < cap.size && cap.data[s])) return;
    }
    vec_push(t->output_values, OutputValue{code, value});
}

// Adds a code to the outputs at most once. The slot flag normally answers that at once; if it
// cannot be set, the list itself is searched, so a code without a flag is still not listed twice.
void output_list_add(RecordingContext* c, u64 code) {
    Tape* t = &c->tape;
    if (slot_has_flag(t, code, kSlotFlagOutput)) return;
    if (!slot_flag_set(t, code, kSlotFlagOutput)) {
        for (u64 i = 0; i < t->outputs.size; ++i)
            if (t->outputs.data[i] == code) return;
    }
    vec_push(t->outputs, code);
}

namespace {

// Output marking on the code an address or handle holds; `rebind` moves the holder's reference
// to a copy when a non-random output sits in a reused slot.
template <class Rebind>
u64 mark_output_code(RecordingContext* c, u64 code, double value, Rebind rebind) {
    Tape* t = &c->tape;
    // The holder has no recorded variable, so the passed value becomes a constant and that
    // constant is the output. The holder is not rebound.
    if (code == 0) {
        code = constant_code(t, value);
        output_list_add(c, code);
        return code;
    }
    // Only codes with bits 8 and 1 both clear are copied: kind 6 in a reused slot is, kind 7 in
    // the same slot is not.
    if (!(code & 8) && !(code & 1) && slot_is_reused(t, code)) {
        u64 copy = emit_copy(t, code);
        // The holder's reference on the copy is taken before rebind, which gives up its reference
        // on the old code.
        var_add_ref(t, copy);
        rebind(copy);
        code = copy;
    }
    var_mark_needed(t, code, 0);
    // A code with the low bit set is listed as an output but gets no stored value.
    if (!(code & 1)) record_output_value(c, code, value);
    output_list_add(c, code);
    return code;
}

}  // namespace

u64 mark_output_address(RecordingContext* c, void* address, u32, double value) {
    return mark_output_code(c, shadow_lookup(c, address), value, [&](u64 copy) {
        u64 old = shadow_exchange(c, address, copy);
        if (old >= 16) var_release(&c->tape, old);
    });
}

// The passed value is used only when the handle resolves to 0; it then becomes a constant. Unlike
// mark_output_code, a reused slot keeps its code here.
u64 g_handle_mark_output(RecordingContext* c, const u64* handle, double value) {
    Tape* t = &c->tape;
    u64 code = g_handle_resolve(*handle);
    if (code) {
        var_mark_needed(t, code, 0);
    } else {
        code = constant_code(t, value);
    }
    output_list_add(c, code);
    return code;
}

}  // namespace vexang

using namespace vexang;

extern "C" {

// The kinds are sums of bits: 1 for random, 2 for differentiable, 4 for the non-scalar form. So 7
// has all three, 5 drops the derivative, 3 is the scalar form with it and 1 the scalar form
// without.
VEXAPI uint64_t VEXAPI_MarkAsInput(double* x) { return mark_input_address(x, 7); }
VEXAPI uint64_t VEXAPI_MarkAsInputNoDiff(double* x) { return mark_input_address(x, 5); }
VEXAPI uint64_t VEXAPI_MarkAsInputScalar(double* x) { return mark_input_address(x, 3); }
VEXAPI uint64_t VEXAPI_MarkAsInputScalarNoDiff(double* x) { return mark_input_address(x, 1); }

VEXAPI uint64_t VEXAPI_MarkAsInputWithFlags(double* x, int kind) {
    // Only the low four bits count: 0x17 is taken as 7 and accepted, while 6 is turned away with 0
    // before anything is marked.
    u8 k = static_cast<u8>(kind & 15);
    if (!input_kind_allowed(k)) return 0;
    return mark_input_address(x, k);
}

VEXAPI uint64_t VEXAPI_MarkAsInput_DBG(double* x, const CallSiteRecord* site) {
    return dbg_capture(VEXAPI_MarkAsInput(x), site, x);
}
VEXAPI uint64_t VEXAPI_MarkAsInputNoDiff_DBG(double* x, const CallSiteRecord* site) {
    return dbg_capture(VEXAPI_MarkAsInputNoDiff(x), site, x);
}
VEXAPI uint64_t VEXAPI_MarkAsInputScalar_DBG(double* x, const CallSiteRecord* site) {
    return dbg_capture(VEXAPI_MarkAsInputScalar(x), site, x);
}
VEXAPI uint64_t VEXAPI_MarkAsInputScalarNoDiff_DBG(double* x, const CallSiteRecord* site) {
    return dbg_capture(VEXAPI_MarkAsInputScalarNoDiff(x), site, x);
}
VEXAPI uint64_t VEXAPI_MarkAsInputWithFlags_DBG(double* x, int kind, const CallSiteRecord* site) {
    return dbg_capture(VEXAPI_MarkAsInputWithFlags(x, kind), site, x);
}

VEXAPI uint64_t VEXAPI_G_MarkAsInput(GHandle* h) { return mark_input_handle(h, 7); }
VEXAPI uint64_t VEXAPI_G_MarkAsInputNoDiff(GHandle* h) { return mark_input_handle(h, 5); }
VEXAPI uint64_t VEXAPI_G_MarkAsInputScalar(GHandle* h) { return mark_input_handle(h, 3); }
VEXAPI uint64_t VEXAPI_G_MarkAsInputScalarNoDiff(GHandle* h) { return mark_input_handle(h, 1); }
VEXAPI uint64_t VEXAPI_G_MarkAsInputWithFlags(GHandle* h, int kind) {
    u8 k = static_cast<u8>(kind & 15);
    if (!input_kind_allowed(k)) return 0;
    return mark_input_handle(h, k);
}
// The handle forms accept a call site but ignore it, so they capture neither site nor value.
VEXAPI uint64_t VEXAPI_G_MarkAsInput_DBG(GHandle* h, const CallSiteRecord*) { return mark_input_handle(h, 7); }
VEXAPI uint64_t VEXAPI_G_MarkAsInputNoDiff_DBG(GHandle* h, const CallSiteRecord*) { return mark_input_handle(h, 5); }
VEXAPI uint64_t VEXAPI_G_MarkAsInputScalar_DBG(GHandle* h, const CallSiteRecord*) { return mark_input_handle(h, 3); }
VEXAPI uint64_t VEXAPI_G_MarkAsInputScalarNoDiff_DBG(GHandle* h, const CallSiteRecord*) { return mark_input_handle(h, 1); }
VEXAPI uint64_t VEXAPI_G_MarkAsInputWithFlags_DBG(GHandle* h, int kind, const CallSiteRecord*) {
    return VEXAPI_G_MarkAsInputWithFlags(h, kind);
}

// Kinds 6 and 2 are the input kinds 7 and 3 without the random bit.
VEXAPI uint64_t VEXAPI_MarkAsDiff(double* x) { return mark_diff_address(x, 6, kDiffMsg); }
VEXAPI uint64_t VEXAPI_MarkAsDiffScalar(double* x) { return mark_diff_address(x, 2, kDiffScalarMsg); }
VEXAPI uint64_t VEXAPI_MarkAsDiff_DBG(double* x, const CallSiteRecord* site) {
    return dbg_capture(VEXAPI_MarkAsDiff(x), site, x, true);
}
VEXAPI uint64_t VEXAPI_MarkAsDiffScalar_DBG(double* x, const CallSiteRecord* site) {
    return dbg_capture(VEXAPI_MarkAsDiffScalar(x), site, x, true);
}
VEXAPI uint64_t VEXAPI_G_MarkAsDiff(GHandle* h) { return mark_diff_handle(h, 6, kGDiffMsg); }
VEXAPI uint64_t VEXAPI_G_MarkAsDiffScalar(GHandle* h) { return mark_diff_handle(h, 2, kGDiffScalarMsg); }
VEXAPI uint64_t VEXAPI_G_MarkAsDiff_DBG(GHandle* h, const CallSiteRecord*) { return mark_diff_handle(h, 6, kGDiffMsg); }
VEXAPI uint64_t VEXAPI_G_MarkAsDiffScalar_DBG(GHandle* h, const CallSiteRecord*) { return mark_diff_handle(h, 2, kGDiffScalarMsg); }

VEXAPI uint64_t VEXAPI_MarkAdjointTap(double* x) { return mark_tap_address(x); }
VEXAPI uint64_t VEXAPI_MarkAdjointTapScalar(double* x) { return mark_tap_scalar_address(x); }
VEXAPI uint64_t VEXAPI_MarkAdjointTap_DBG(double* x, const CallSiteRecord* site) {
    u64 code = mark_tap_address(x);
    // An even code is the leaf fallback, whose value is frozen and so captured as such; an odd one
    // is a live tap. A failed tap returns 0, which is even too, but dbg_capture stops at a zero
    // code.
    return dbg_capture(code, site, x, !(code & 1));
}
VEXAPI uint64_t VEXAPI_MarkAdjointTapScalar_DBG(double* x, const CallSiteRecord* site) {
    u64 code = mark_tap_scalar_address(x);
    return dbg_capture(code, site, x, !(code & 1));
}

VEXAPI uint64_t VEXAPI_MarkAsOutput(double* x) {
    RecordingContext* c = active_recording_context();
    if (!c) return 0;
    // The double is read only once a recording is known to be open.
    return mark_output_address(c, x, 1, *x);
}
VEXAPI uint64_t VEXAPI_MarkAsOutput_DBG(double* x, const CallSiteRecord* site) {
    return dbg_capture(VEXAPI_MarkAsOutput(x), site, x);
}

VEXAPI uint64_t VEXAPI_G_MarkAsOutput(GHandle* h, double value) {
    RecordingContext* c = active_recording_context();
    if (!c || !h) return 0;
    // The rebind lambda refers to this local. mark_output_code changes only its own parameter, so
    // the code released there is the one the handle held on entry.
    u64 code = g_handle_resolve(*h);
    return mark_output_code(c, code, value, [&](u64 copy) {
        var_release(&c->tape, code);  // the handle's reference moves to the copy
        *h = g_handle_make(copy);
    });
}
VEXAPI uint64_t VEXAPI_G_MarkAsOutput_DBG(GHandle* h, double value, const CallSiteRecord*) { return VEXAPI_G_MarkAsOutput(h, value); }

VEXAPI uint64_t VEXAPI_MarkAsPrintWithDbg(const void* x, const char* label, uint64_t user) {
    RecordingContext* c = active_recording_context();
    if (!c) return 0;
    u64 code = shadow_lookup(c, x);
    // An address without a recorded variable gets no print mark, and the caller sees 0.
    if (!code) return 0;
    print_mark_append(c, code, label, user);
    return code;
}
VEXAPI uint64_t VEXAPI_MarkAsPrintWithDbg_DBG(const void* x, const char* label, uint64_t user, const CallSiteRecord*) {
    return VEXAPI_MarkAsPrintWithDbg(x, label, user);
}
VEXAPI uint64_t VEXAPI_MarkAsPrint(const void* x, const char* label) { return VEXAPI_MarkAsPrintWithDbg(x, label, 0); }
VEXAPI uint64_t VEXAPI_MarkAsPrint_DBG(const void* x, const char* label, const CallSiteRecord*) {
    return VEXAPI_MarkAsPrintWithDbg(x, label, 0);
}

VEXAPI uint64_t VEXAPI_G_MarkAsPrintWithDbg(const GHandle* h, const char* label, uint64_t user) {
    RecordingContext* c = active_recording_context();
    if (!c || !h) return 0;
    u64 code = g_handle_resolve(*h);
    if (!code) return 0;
    print_mark_append(c, code, label, user);
    return code;
}
VEXAPI uint64_t VEXAPI_G_MarkAsPrintWithDbg_DBG(const GHandle* h, const char* label, uint64_t user, const CallSiteRecord*) {
    return VEXAPI_G_MarkAsPrintWithDbg(h, label, user);
}
VEXAPI uint64_t VEXAPI_G_MarkAsPrint(const GHandle* h, const char* label) {
    return VEXAPI_G_MarkAsPrintWithDbg(h, label, 0);
}
VEXAPI uint64_t VEXAPI_G_MarkAsPrint_DBG(const GHandle* h, const char* label, const CallSiteRecord*) {
    return VEXAPI_G_MarkAsPrintWithDbg(h, label, 0);
}

// Returns 1 when the given values occur as one unbroken run, in order, in the list of marked
// address inputs. With inputs 1, 2, 3, 4 the values 2, 3 match from index 1, while 2, 4 do not. An
// empty query or a list that lost an entry gives 0.
VEXAPI int32_t VEXAPI_Internal_MarkedInputsHold(const double* values, uint64_t count) {
    RecordingContext* c = active_recording_context();
    if (!c || !values || count == 0 || c->input_values.failed) return 0;
    const GrowArray<OutputValue>& inputs = c->input_values;
    if (inputs.size < count) return 0;
    // Comparing bits makes a NaN equal to an identical NaN, and keeps 0.0 and -0.0 apart.
    auto same = [](double a, double b) { return std::memcmp(&a, &b, 8) == 0; };
    for (u64 first = 0; first + count <= inputs.size; ++first) {
        u64 k = 0;
        while (k < count && same(inputs.data[first + k].value, values[k])) ++k;
        if (k == count) return 1;
    }
    return 0;
}

}  // extern "C"
