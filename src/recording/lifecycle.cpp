/*
 * Keeps the links between client addresses, handles and tape variables in step as client values
 * are constructed, copied, assigned and destroyed. A bound address or a live handle holds a
 * counted reference to the variable its code names, and code 0 stands for a passive value. The
 * exports at the end fetch the thread's context and pass control on: to the assignment and select
 * helpers while recording is active, to the pause steps while it is paused. Masked forms first ask
 * branch_mask_state whether to assign, restore the old value or record a select. A select is
 * recorded before the references to its operands are dropped.
 */
#include "recording/lifecycle.h"

#include <bit>
#include <cstring>

#include "recording/constant_pool.h"
#include "recording/emitters.h"
#include "recording/recording_control.h"
#include "recording/selects.h"
#include "recording/slots.h"

namespace vexang {

// A copy takes a reference of its own and a move adopts the caller's; the destination's previous
// reference is dropped last. The new reference already counts by then, so assigning a variable to
// an address that already names it cannot bring its count to zero on the way.
void assign_code(RecordingContext* c, u64 code, void* destination, u8 move) {
    if (code == 0) {
        shadow_unbind(c, destination);
        return;
    }
    Tape* t = &c->tape;
    if (!move) var_add_ref(t, code);
    // The exchange of shadow_exchange, in line on a cached page.
    u64* e = shadow_cached_entry(c, destination, true);
    if (!e) return;
    u64 old = *e;
    *e = code;
    // The low four bits of a code are its kind and the slot number sits above them, so a value
    // below 16, such as the 0 of a passive address, has no slot to release.
    if (old >= 16) var_release_floored(t, c->release_floor, old);
}

namespace {

// assign_address when an address is missing from the private cache.
// The context passed last (as to context_release).
[[gnu::noinline]] void assign_address_uncached(const void* source, void* destination, u8 move, RecordingContext* c) {
    // Without this test a move onto itself would store the code back and then clear it as the
    // source's entry, losing the binding.
    if (source == destination) return;
    // A null entry reads as code 0, a passive source, and assign_code then unbinds the
    // destination.
    u64* from = shadow_cached_entry(c, source, false);
    u64 code = from ? *from : 0;
    assign_code(c, code, destination, move);
    // The entry is looked up a second time because assign_code's own lookup of the destination may
    // have evicted the source's page from the cache, leaving the first pointer stale.
    if (code && move) {
        // The source's reference now belongs to the destination: clear without releasing.
        if ((from = shadow_cached_entry(c, source, false))) *from = 0;
    }
}

// Both addresses in the private cache: the steps in line, each entry found once (no lookup in
// between can evict the source's), as a leaf; anything else out of line. An address assigned to
// itself needs no test here: a move clears the entry and stores the code back, releasing
// nothing; a copy adds a reference and releases it again.
[[gnu::always_inline]] inline void assign_address_inline(RecordingContext* c, const void* source, void* destination,
                                                         u8 move) {
    const uintptr_t s = reinterpret_cast<uintptr_t>(source), d = reinterpret_cast<uintptr_t>(destination);
    const u64 is = shadow_cache_index(s), id = shadow_cache_index(d);
    // Both keys must match. Two addresses on different pages that share one cache index fail here,
    // since the single key held there can match only one of them.
    if (c->shadow_cache.key[is] != shadow_cache_key(s) || c->shadow_cache.key[id] != shadow_cache_key(d)) [[unlikely]]
        return assign_address_uncached(source, destination, move, c);
    u64* from = shadow_cache_entry(c->shadow_cache, is, s);
    u64* e = shadow_cache_entry(c->shadow_cache, id, d);
    Tape* t = &c->tape;
    const u64 code = *from;
    if (move) *from = 0;  // the source's reference (if any) now belongs to the destination
    else var_add_ref(t, code);
    // This read must follow the clearing of the source. When both addresses are the same, a move
    // then finds 0 here and releases nothing, while a copy finds the code it has just added a
    // reference to.
    u64 old = *e;
    *e = code;
    if (old >= 16) context_release_floored(c, old);
}

}  // namespace

void assign_address(RecordingContext* c, const void* source, void* destination, u8 move) {
    assign_address_inline(c, source, destination, move);
}

u64 mask_select(Tape* t, u8 select, u64 m, double mv, u64 x, double xv, u64 y, double yv,
                const CallSiteRecord* site) {
    // Code 0 means that the side is passive, so its record-time value is interned to give the
    // select a real operand.
    if (!x) x = constant_code(t, xv);
    if (!y) y = constant_code(t, yv);
    return record_select(t, select, m, x, y, mv, xv, yv, 0.0, site);
}

// A consumed source's reference ends up in one place on each path: handed to *destination when the
// assignment takes effect, otherwise released here.
bool handle_mask_assign(RecordingContext* c, u8 select, u64 source, double value, u64* destination,
                        double destination_value, u8 consume) {
    Tape* t = &c->tape;
    u64 m = 0;
    double mv = 0.0;
    switch (branch_mask_state(c, &m, &mv)) {
        case MaskState::None:
        case MaskState::PassiveTrue: {
            u64 s = g_handle_resolve(source);
            // The reference is added before the old destination is released, so a variable that
            // both handles name survives the exchange.
            if (!consume) var_add_ref(t, s);
            var_release(t, g_handle_resolve_quiet(*destination));  // let go, not read
            *destination = g_handle_make(s);
            return true;
        }
        case MaskState::PassiveFalse:
            // The assignment does not happen, but the caller has given its handle away, so the
            // reference must still be dropped.
            if (consume) var_release(t, g_handle_resolve_quiet(source));
            return false;
        case MaskState::Random: {
            u64 s = g_handle_resolve(source);
            u64 d = g_handle_resolve(*destination);
            u64 r = mask_select(t, select, m, mv, s, value, d, destination_value);
            // The select reads both operands, so their references are let go only once it is
            // recorded.
            var_release(t, d);
            if (consume) var_release(t, s);
            *destination = g_handle_make(r);
            // The client's number must agree with the select at record time. With a mask value of
            // 1.0 the caller stores the source's value; with 0.0 it keeps the old one.
            return mv != 0.0;
        }
    }
    return false;
}

// *code is written only for a random mask and *value only when a mask is active, so callers set
// both to zero first.
MaskState branch_mask_state(RecordingContext* c, u64* code, double* value) {
    if (!c->branch.active) return MaskState::None;
    // The condition byte is itself a bound address: its number lives in the context and its
    // variable is found through the shadow lookup like that of a client bool.
    u64 m = shadow_lookup(c, &c->branch.condition);
    *value = c->branch.condition ? 1.0 : 0.0;
    // Bit 1 of the code marks a random variable. A condition bound with low bits 5 gives Random,
    // while one with low bits 6 is judged by its byte alone, like an unbound one.
    if (m && (m & 1)) {
        *code = m;
        return MaskState::Random;
    }
    return c->branch.condition ? MaskState::PassiveTrue : MaskState::PassiveFalse;
}

namespace {

// A double select on the random mask m.
u64 select_on_mask(Tape* t, u64 m, double mv, u64 x, double xv, u64 y, double yv) {
    return mask_select(t, kSelectDouble, m, mv, x, xv, y, yv);
}

// Copies the bit pattern unchanged rather than converting the number: 0x3FF0000000000000 becomes
// 1.0.
double from_bits(u64 bits) {
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

// The out-of-line step of unbind_address, the context passed last (as to context_release): the
// address stays in the register it came in and the context takes the next, so that the common
// path moves neither.
[[gnu::noinline]] void unbind_uncached(const void* address, RecordingContext* c) {
    shadow_unbind(c, const_cast<void*>(address));
}

// The address's entry is cleared through the private cache, its variable released in line: the
// path of every destructor of a client temporary.
// Every other case is one tail call, so the common path saves no registers.
[[gnu::always_inline]] inline void unbind_in(RecordingContext* c, const void* address) {
    uintptr_t a = reinterpret_cast<uintptr_t>(address);
    u64 i = shadow_cache_index(a);
    if (c->shadow_cache.key[i] != shadow_cache_key(a)) return unbind_uncached(address, c);
    u64* e = shadow_cache_entry(c->shadow_cache, i, a);
    u64 old = *e;
    *e = 0;
    // The entry is already 0 at this point, so it cannot go on naming a slot that the release
    // gives up.
    if (old >= 16) context_release_floored(c, old);
}

// Uses lifetime_context, which also answers during a pause, because a value that dies there must
// still give its reference back. With no context there is no binding to clear.
void unbind_address(const void* address) {
    RecordingContext* c = lifetime_context();
    if (!c) return;
    unbind_in(c, address);
}

// The handle returned owns a reference of its own, so it stays valid after the address is unbound;
// it is given back by the handle destructor or by an assignment that consumes it. A passive
// address yields handle 0.
GHandle handle_from_address(const void* address) {
    RecordingContext* c = active_recording_context();
    if (!c) return 0;
    u64 code = shadow_lookup(c, address);
    if (!code) return 0;
    var_add_ref(&c->tape, code);
    return g_handle_make(code);
}

// Only the low byte of move counts, here and on the path outside recording: 1 hands the reference
// over, while 256 narrows to 0 and copies.
void assign_handle(GHandle source, void* destination, int move) {
    RecordingContext* c = active_recording_context();
    if (!c) return handle_assigned_outside_recording(source, move, destination);
    assign_code(c, g_handle_resolve(source), destination, static_cast<u8>(move));
}

}  // namespace

void written_in_pause(const void* address, RecordingContext* c) { unbind_in(c, address); }

void assigned_in_pause(const void* source, const void* destination, RecordingContext* c) {
    // A self-assignment writes nothing, so the address keeps the variable it had before the pause.
    if (source != destination) unbind_in(c, destination);
}

// The address and the handle hold separate references, so both can be dropped even when they name
// the same variable.
void handle_assigned_in_pause(u64 source, u8 consume, const void* destination, RecordingContext* c) {
    unbind_in(c, destination);
    // Releasing is not a use: a handle of an earlier recording is let go without a warning.
    if (consume) var_release(&c->tape, g_handle_resolve_quiet(source));
}

namespace {

// A value in the cell form of a select code as the select takes it (a bool as 1.0 or 0.0, an
// integer as its 64-bit pattern).
double cell_value(u8 select, u64 bits) { return select == kSelectBool ? (bits ? 1.0 : 0.0) : from_bits(bits); }

// The cell form of the value at a client cell of the select's type.
u64 cell_bits_at(u8 select, const void* p) {
    // The bool is read as a byte and reduced to 0 or 1, so a byte of 7 gives 1.
    if (select == kSelectBool) return *static_cast<const u8*>(p) != 0;
    u64 bits;
    std::memcpy(&bits, p, 8);
    return bits;
}

void cell_store(u8 select, void* p, u64 bits) {
    // A bool cell is one byte wide; the eight-byte copy used for the other types would overwrite
    // its neighbours.
    if (select == kSelectBool) *static_cast<u8*>(p) = bits ? 1 : 0;
    else std::memcpy(p, &bits, 8);
}

}  // namespace

// Relies on the caller having already stored the new number at destination: a write that takes
// effect only drops the binding, and one that does not puts before_bits back.
void masked_written_in_pause(u8 select, const void* source, u64 value_bits, void* destination, u64 before_bits,
                             RecordingContext* c) {
    // The source cell is read before destination is written on any path below.
    if (source) value_bits = cell_bits_at(select, source);
    u64 m = 0;
    double mv = 0.0;
    switch (branch_mask_state(c, &m, &mv)) {
        case MaskState::None:
        case MaskState::PassiveTrue:
            unbind_in(c, destination);
            return;
        case MaskState::PassiveFalse:
            cell_store(select, destination, before_bits);
            return;
        case MaskState::Random: {
            u64 d = shadow_lookup(c, destination);
            // The written number is passed with code 0, which makes mask_select enter it as a
            // constant even if its source address is bound. The old side keeps its variable d, or
            // becomes a constant too when d is 0.
            u64 r = mask_select(&c->tape, select, m, mv, 0, cell_value(select, value_bits), d,
                                cell_value(select, before_bits));
            shadow_bind_result(c, destination, r);
            // Brings the cell into line with the select. Writing 5.0 over 2.0 with a mask value of
            // 0.0 records m ? 5.0 : 2.0, so the cell must hold 2.0 again.
            if (mv == 0.0) cell_store(select, destination, before_bits);
            return;
        }
    }
}

void handle_masked_in_pause(u8 select, u64 source, u8 consume, u64 value_bits, void* destination, u64 before_bits,
                            RecordingContext* c) {
    // A null source makes the value come from value_bits. The handle's variable takes no part in
    // the select, so its reference can simply be dropped afterwards.
    masked_written_in_pause(select, nullptr, value_bits, destination, before_bits, c);
    // Releasing is not a use: a handle of an earlier recording is let go without a warning.
    if (consume) var_release(&c->tape, g_handle_resolve_quiet(source));
}

// Unlike the address form, this one never writes the client's number; the result tells the caller
// whether to store it.
bool handle_destination_masked_in_pause(u8 select, u64 source, u8 consume, u64 value_bits, u64* destination,
                                        const void* destination_value, RecordingContext* c) {
    Tape* t = &c->tape;
    u64 m = 0;
    double mv = 0.0;
    bool store = true;
    switch (branch_mask_state(c, &m, &mv)) {
        case MaskState::None:
        case MaskState::PassiveTrue:
            // The written value is a constant, so the old variable is released and the handle
            // becomes 0, which is passive.
            var_release(t, g_handle_resolve_quiet(*destination));
            *destination = 0;
            break;
        case MaskState::PassiveFalse:
            store = false;
            break;
        case MaskState::Random: {
            // The old variable is an operand of the select, so this is a real use and takes the
            // ordinary resolve, not the quiet one.
            u64 d = g_handle_resolve(*destination);
            u64 r = mask_select(t, select, m, mv, 0, cell_value(select, value_bits), d,
                                cell_value(select, cell_bits_at(select, destination_value)));
            // Released only after the select has been recorded from it.
            var_release(t, d);
            *destination = g_handle_make(r);
            store = mv != 0.0;
            break;
        }
    }
    // Reached under every mask state, so a consumed handle is given back even when the write did
    // not take effect.
    if (consume) var_release(t, g_handle_resolve_quiet(source));
    return store;
}

}  // namespace vexang

using namespace vexang;

extern "C" {

// Constructors clear the address as destructors do, because memory reused for a new object may
// still carry the binding of an earlier one. The debug forms in this group ignore their call-site
// record.
VEXAPI void VEXAPI_VarConstructor(const void* address) { unbind_address(address); }
VEXAPI void VEXAPI_VarDestructor(const void* address) { unbind_address(address); }
VEXAPI void VEXAPI_VarDestructor_DBG(const void* address, const CallSiteRecord*) { unbind_address(address); }
VEXAPI void VEXAPI_BoolConstructor(const void* address) { unbind_address(address); }
VEXAPI void VEXAPI_BoolConstructor_DBG(const void* address, const CallSiteRecord*) { unbind_address(address); }
VEXAPI void VEXAPI_BoolDestructor(const void* address) { unbind_address(address); }
VEXAPI void VEXAPI_BoolDestructor_DBG(const void* address, const CallSiteRecord*) { unbind_address(address); }
VEXAPI void VEXAPI_BoolConstructorConst(const void* address) { unbind_address(address); }
VEXAPI void VEXAPI_BoolConstructorConst_DBG(const void* address, const CallSiteRecord*) { unbind_address(address); }

// With call-site tracking on, a constructed double becomes a traced leaf: a random input when the
// recording traces inputs as random, else a diff leaf with its frozen value.
VEXAPI void VEXAPI_VarConstructor_DBG(double* address, const CallSiteRecord* site) {
    // The address is cleared even when the checks below end the call, so without tracking this
    // acts like the plain constructor.
    unbind_address(address);
    RecordingContext* c = active_recording_context();
    if (!c || !site || !c->tape.opt_call_sites) return;
    if (c->tape.opt_inputs_random) {
        u64 code = VEXAPI_MarkAsInput(address);
        // The context is fetched again after the marking call, and nothing is captured if the
        // recording is no longer active by then.
        if ((c = active_recording_context())) input_mark_capture(c, site, code, *address);
    } else {
        u64 code = VEXAPI_MarkAsDiff(address);
        if ((c = active_recording_context())) {
            input_mark_capture(c, site, code, *address);
            frozen_value_set(&c->tape, code, *address);
        }
    }
}

VEXAPI void VEXAPI_Assign(const void* source, void* destination, int move) {
    // Only bindings change here; the number at destination is left to the caller. Outside active
    // recording a paused context still gets the destination unbound.
    if (RecordingContext* c = active_recording_context())
        assign_address_inline(c, source, destination, static_cast<u8>(move));
    else
        assigned_outside_recording(source, destination);
}
VEXAPI void VEXAPI_Assign_DBG(const void* source, void* destination, int move, const CallSiteRecord*) {
    VEXAPI_Assign(source, destination, move);
}
// The double, bool and integer forms can share assign_handle because it works on codes alone and
// touches no client number.
VEXAPI void VEXAPI_AssignG(GHandle source, void* destination, int move) { assign_handle(source, destination, move); }
VEXAPI void VEXAPI_AssignG_DBG(GHandle source, void* destination, int move, const CallSiteRecord*) {
    assign_handle(source, destination, move);
}
VEXAPI void VEXAPI_BoolAssignG(GHandle source, void* destination, int move) { assign_handle(source, destination, move); }
VEXAPI void VEXAPI_BoolAssignG_DBG(GHandle source, void* destination, int move, const CallSiteRecord*) {
    assign_handle(source, destination, move);
}
VEXAPI void VEXAPI_iIntAssignG(GHandle source, void* destination, int move) { assign_handle(source, destination, move); }
VEXAPI void VEXAPI_iIntAssignG_DBG(GHandle source, void* destination, int move, const CallSiteRecord*) {
    assign_handle(source, destination, move);
}

// One helper serves all three value types, since a code is looked up by address whatever the cell
// holds.
VEXAPI GHandle VEXAPI_G_FromVar(const void* address) { return handle_from_address(address); }
VEXAPI GHandle VEXAPI_G_FromVar_DBG(const void* address, const CallSiteRecord*) { return handle_from_address(address); }
VEXAPI GHandle VEXAPI_G_BoolFromVar(const void* address) { return handle_from_address(address); }
VEXAPI GHandle VEXAPI_G_BoolFromVar_DBG(const void* address, const CallSiteRecord*) {
    return handle_from_address(address);
}
VEXAPI GHandle VEXAPI_G_iIntFromVar(const void* address) { return handle_from_address(address); }
VEXAPI GHandle VEXAPI_G_iIntFromVar_DBG(const void* address, const CallSiteRecord*) {
    return handle_from_address(address);
}

VEXAPI void VEXAPI_VarGAddRef(GHandle handle) {
    RecordingContext* c = active_recording_context();
    if (!c) return;
    // A handle that resolves to 0 names no variable, so there is no count to raise.
    if (u64 code = g_handle_resolve(handle)) var_add_ref(&c->tape, code);
}
VEXAPI void VEXAPI_VarGAddRef_DBG(GHandle handle, const CallSiteRecord*) { VEXAPI_VarGAddRef(handle); }

// Also in a paused stretch: the handle's reference is let go wherever its value dies.
VEXAPI void VEXAPI_VarGDestructor(GHandle handle) {
    RecordingContext* c = lifetime_context();
    if (!c) return;
    // Releasing is not a use: a handle of an earlier recording is let go without a warning.
    var_release(&c->tape, g_handle_resolve_quiet(handle));
}
VEXAPI void VEXAPI_VarGDestructor_DBG(GHandle handle, const CallSiteRecord*) { VEXAPI_VarGDestructor(handle); }

// Makes sure that the variable at address has the requested kind bits and is marked as needed, and
// returns its code. A variable that lacks a bit is not altered: a copy with the wider kind takes
// its place at the address.
VEXAPI varIdx VEXAPI_PinVar(double* address, unsigned bits) {
    RecordingContext* c = active_recording_context();
    if (!c) return 0;
    Tape* t = &c->tape;
    u64 code = shadow_lookup(c, address);
    // With neither of the two low bits requested this is a plain query, and nothing is marked.
    if ((bits & 3) == 0) return code;
    // Bit 4 is added to whatever is requested: bits 1, 2 and 3 give kinds 5, 6 and 7.
    u8 k = static_cast<u8>((bits & 3) | 4);
    // For a code with bit 8 set, a request for bit 2 is not carried out. Asking for 2 alone
    // returns the code unchanged, and asking for 3 reduces k from 7 to 5.
    if (code & 8) {
        if (!(bits & 1)) return code;
        k &= ~2u;
    }
    if (code) {
        if ((code & k) == k) {
            var_mark_needed(t, code, 0);
            return code;
        }
        // The copy keeps the old kind bits and adds the missing ones. Low bits 5 with a request
        // for 2 give k = 6; 5 & 6 is 4, not 6, so a copy of kind 5 | 6 = 7 is made.
        u64 copy = emit_copy_of_kind(t, code, static_cast<u32>((code & 15) | k), *address);
        u64 old = shadow_exchange(c, address, copy);
        var_mark_needed(t, copy, 0);
        // The exchange hands back the address's former reference, which is dropped once the copy
        // has been made from it and bound.
        if (old >= 16) var_release(t, old);
        return copy;
    }
    // A passive address has nothing to copy, so it gets a new slot of kind k.
    u64 fresh = make_code(slot_alloc(t, k), k);
    var_mark_needed(t, fresh, 0);
    shadow_bind_result(c, address, fresh);
    return fresh;
}
VEXAPI varIdx VEXAPI_PinVar_DBG(double* address, unsigned bits, const CallSiteRecord*) {
    return VEXAPI_PinVar(address, bits);
}

// The literal itself is never stored here, so the caller must already have written it at address.
// The gate returns null outside active recording, after doing a paused recording's work itself.
VEXAPI void VEXAPI_VarAssignLiteral(double literal, double* address, double old_value) {
    RecordingContext* c = masked_write_gate_for(kSelectDouble, std::bit_cast<u64>(literal), address,
                                                std::bit_cast<u64>(old_value));
    if (!c) return;
    u64 m = 0;
    double mv = 0.0;
    switch (branch_mask_state(c, &m, &mv)) {
        case MaskState::None:
        case MaskState::PassiveTrue:
            shadow_unbind(c, address);
            return;
        case MaskState::PassiveFalse:
            *address = old_value;
            return;
        case MaskState::Random: {
            Tape* t = &c->tape;
            u64 d = shadow_lookup(c, address);
            // The literal goes in with code 0 and so becomes a constant, while the old side uses
            // the variable bound at address, if there is one.
            u64 r = select_on_mask(t, m, mv, 0, literal, d, old_value);
            shadow_bind_result(c, address, r);
            if (mv == 0.0) *address = old_value;
            return;
        }
    }
}
VEXAPI void VEXAPI_VarAssignLiteral_DBG(double literal, double* address, double old_value, const CallSiteRecord*) {
    VEXAPI_VarAssignLiteral(literal, address, old_value);
}

// Under a passive false mask the assignment did not happen: the caller has already copied the
// source's value over, so the destination gets its old value back and keeps its binding.
VEXAPI void VEXAPI_VarMaskAssign(double* source, double* destination, int move, double old_value) {
    RecordingContext* c = active_recording_context();
    if (!c) return masked_assigned_outside_recording(kSelectDouble, source, destination, std::bit_cast<u64>(old_value));
    u64 m = 0;
    double mv = 0.0;
    switch (branch_mask_state(c, &m, &mv)) {
        case MaskState::None:
        case MaskState::PassiveTrue:
            assign_address(c, source, destination, static_cast<u8>(move));
            return;
        case MaskState::PassiveFalse:
            *destination = old_value;
            return;
        // move is not consulted here or under a passive false mask: the source keeps its binding
        // and reference until it is itself unbound or reassigned. Its number is read before
        // old_value is put back, which matters if both pointers are the same.
        case MaskState::Random: {
            u64 s = shadow_lookup(c, source);
            u64 d = shadow_lookup(c, destination);
            u64 r = select_on_mask(&c->tape, m, mv, s, *source, d, old_value);
            shadow_bind_result(c, destination, r);
            if (mv == 0.0) *destination = old_value;
            return;
        }
    }
}
VEXAPI void VEXAPI_VarMaskAssign_DBG(double* source, double* destination, int move, double old_value,
                                     const CallSiteRecord*) {
    VEXAPI_VarMaskAssign(source, destination, move, old_value);
}

// Works like the address form, except that a consumed handle has no later destructor to rely on,
// so its reference must be settled before returning.
VEXAPI void VEXAPI_VarMaskAssignG(GHandle source, double value, double* destination, int move, uint64_t old_bits) {
    RecordingContext* c = active_recording_context();
    if (!c)
        return handle_masked_outside_recording(kSelectDouble, source, move, std::bit_cast<u64>(value), destination,
                                               old_bits);
    u64 s = g_handle_resolve(source);
    u64 m = 0;
    double mv = 0.0;
    MaskState state = branch_mask_state(c, &m, &mv);
    // assign_code adopts the handle's reference on a move, so this path must return before the
    // release at the end, which would drop it a second time.
    if (state == MaskState::None || state == MaskState::PassiveTrue) {
        assign_code(c, s, destination, static_cast<u8>(move));
        return;
    }
    if (state == MaskState::PassiveFalse) {
        // Copying the raw pattern restores the old number bit for bit.
        std::memcpy(destination, &old_bits, 8);
    } else {
        u64 d = shadow_lookup(c, destination);
        u64 r = select_on_mask(&c->tape, m, mv, s, value, d, from_bits(old_bits));
        shadow_bind_result(c, destination, r);
        if (mv == 0.0) std::memcpy(destination, &old_bits, 8);
    }
    // Tests the same low byte that assign_code receives, so all paths agree on whether the handle
    // is consumed.
    if (move & 0xFF) var_release(&c->tape, s);  // the handle is consumed
}
VEXAPI void VEXAPI_VarMaskAssignG_DBG(GHandle source, double value, double* destination, int move,
                                      uint64_t old_bits, const CallSiteRecord*) {
    VEXAPI_VarMaskAssignG(source, value, destination, move, old_bits);
}

VEXAPI void VEXAPI_G_MaskAssign(GHandle source, double value, GHandle* destination, double* destination_value,
                                int move) {
    if (!destination || !destination_value) return;
    RecordingContext* c = active_recording_context();
    if (!c) {
        if (handle_destination_masked_outside_recording(kSelectDouble, source, move, std::bit_cast<u64>(value),
                                                        destination, destination_value))
            *destination_value = value;
        return;
    }
    // The old number is passed by value before it can be overwritten, as a select needs it for its
    // other side. Here the new number is stored only if the assignment takes effect, so there is
    // nothing to restore.
    if (handle_mask_assign(c, kSelectDouble, source, value, destination, *destination_value, static_cast<u8>(move)))
        *destination_value = value;
}
VEXAPI void VEXAPI_G_MaskAssign_DBG(GHandle source, double value, GHandle* destination, double* destination_value,
                                    int move, const CallSiteRecord*) {
    VEXAPI_G_MaskAssign(source, value, destination, destination_value, move);
}

VEXAPI void VEXAPI_iVarExtractPassive(const void* address, const char* site, uint64_t line, uint64_t column,
                                      int include_diff, char* flag) {
    RecordingContext* c = active_recording_context();
    if (!flag || !c || !address) return;
    u64 code = shadow_lookup(c, address);
    // A random variable counts on its own. With include_diff's low byte set, so does one with bit
    // 2 and without bit 8: low bits 6 give 6 & 0xA = 2 and match, while 14 gives 10 and does not.
    if (code && ((code & 1) || ((include_diff & 0xFF) && (code & 0xA) == 2))) {
        *flag = 1;
        report_active_to_passive(3, site, line, column);
    }
}
VEXAPI void VEXAPI_iVarExtractPassive_DBG(const void* address, const char* site, uint64_t line, uint64_t column,
                                          int include_diff, char* flag, const void*, const CallSiteRecord* record) {
    // A record that names a file replaces the whole position, so file, line and column come from
    // the same place.
    if (record && record->file) {
        site = record->file;
        line = record->line;
        column = record->column;
    }
    VEXAPI_iVarExtractPassive(address, site, line, column, include_diff, flag);
}

// Applies the scalar form's test to each element but sends one report for the whole array,
// carrying the number of matches, which is also the result. No report is sent when nothing
// matches.
VEXAPI uint64_t VEXAPI_iVarArrayExtractPassive(const double* first, uint64_t count, const char* site, uint64_t line,
                                               uint64_t column, int include_diff) {
    RecordingContext* c = active_recording_context();
    if (!c || !first) return 0;
    u64 found = 0;
    for (u64 i = 0; i < count; ++i) {
        u64 code = shadow_lookup(c, first + i);
        if (code && ((code & 1) || ((include_diff & 0xFF) && (code & 0xA) == 2))) ++found;
    }
    if (found) report_active_to_passive(4, site, line, column, found);
    return found;
}

VEXAPI void VEXAPI_Test_SetActiveAssignMask(const char* address, int set) {
    RecordingContext* c = active_recording_context();
    if (!c) return;
    if (set) {
        // The byte is set before the assignment, which then brings the variable at address to the
        // condition's own address, where branch_mask_state looks for it.
        c->branch.condition = static_cast<u8>(*address);
        c->branch.active = 1;
        VEXAPI_BoolAssign(reinterpret_cast<const bool*>(address), reinterpret_cast<bool*>(&c->branch.condition), 0);
    } else {
        // The condition's reference is dropped along with the mask, so no binding is left there
        // for the next mask to inherit.
        shadow_unbind(c, &c->branch.condition);
        c->branch.condition = 0;
        c->branch.active = 0;
    }
}
VEXAPI void VEXAPI_Test_SetActiveAssignMask_DBG(const char* address, int set, const CallSiteRecord*) {
    VEXAPI_Test_SetActiveAssignMask(address, set);
}

}  // extern "C"
