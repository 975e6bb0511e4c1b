/*
 * Turns the value or adjoint increment of a marked variable into a print record and hands it to
 * one process-wide handler. Both trace functions first look for a mark covering the variable at
 * the op's position and return silently when there is none. Otherwise they fill a record on their
 * own stack and pass it on. The exported functions switch printing, replace the handler and read a
 * tape's marks back.
 */
#include "replay/value_trace.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace vexang {

namespace {

// Process-wide, changed by a plain store and read for every record: a change takes effect from
// the next record on every thread.
std::atomic<PrintHandler> g_print_handler{&print_value_default};
std::atomic<u8> g_print_enabled{1};

// The switch is tested only here, so turning printing off silences the handler but still pays for
// the mark lookup and the record. The record lives on the caller's stack: a handler that keeps it
// must copy it.
void deliver(const PrintRecord* record) {
    if (!g_print_enabled.load(std::memory_order_relaxed)) return;
    PrintHandler h = g_print_handler.load(std::memory_order_relaxed);
    if (h) h(record);
}

// The value of a result cell as a trace shows it: a double cell's value; an integer cell's
// integer value; a bool cell's byte as 1.0 or 0.0.
double traced_cell_value(void* const* values, u64 code) {
    const u8 n = code_bank(code);
    const u8* cell = static_cast<const u8*>(values[n]);
    const u64 s = code_slot(code);
    if (!kind_discrete(n)) {
        double d;
        std::memcpy(&d, cell + s * 8, 8);
        return d;
    }
    if (n & 2) {
        int64_t i;
        std::memcpy(&i, cell + s * 8, 8);
        // Magnitudes above 2^53 may round: 9007199254740993 is shown as 9007199254740992.
        return static_cast<double>(i);
    }
    return cell[s] != 0 ? 1.0 : 0.0;
}

}  // namespace

// Linear scan in array order, so the earlier of two overlapping marks wins. The range is
// half-open: first 10 and end 20 cover positions 10 to 19. The result points into the tape's own
// array.
const PrintMark* find_print_mark(const Tape* tape, u64 code, u64 position) {
    const GrowArray<PrintMark>& marks = tape->print_marks;
    for (u64 i = 0; i < marks.size; ++i) {
        const PrintMark& m = marks.data[i];
        if (m.var == code && m.first <= position && position < m.end) return &m;
    }
    return nullptr;
}

// Decodes the whole entry for its site alone; the forward trace calls it only once a mark has
// matched.
const CallSiteRecord* op_call_site_at(const Tape* tape, u64 position) {
    DecodedEntry e;
    decode_entry_at(tape, &e, position);
    return e.site;
}

void trace_forward_value(const Tape* tape, void* const* values, u64 code, u64 position) {
    const PrintMark* m = find_print_mark(tape, code, position);
    if (!m) return;
    PrintRecord r;
    std::memset(&r, 0, sizeof r);
    r.kind = 0;
    r.slot = code_slot(m->var);
    r.label = m->label;
    r.value = traced_cell_value(values, code);
    r.increment = 0.0;
    r.call_site = op_call_site_at(tape, position);
    r.dbg = m->user;
    r.position = position;
    deliver(&r);
}

// Expects the cell already updated: adding 0.5 to 2 arrives as cell_after 2.5 and increment 0.5.
// The call site comes from the context, with no decoding here.
void trace_adjoint_increment(const AdjTraceContext* context, u64 code, double cell_after, double increment) {
    if (!context || !context->active) return;
    const PrintMark* m = find_print_mark(context->tape, code, context->position);
    if (!m) return;
    PrintRecord r;
    std::memset(&r, 0, sizeof r);
    r.kind = 1;
    r.slot = code_slot(m->var);
    r.label = m->label;
    r.value = cell_after;
    r.increment = increment;
    r.call_site = context->call_site;
    r.dbg = m->user;
    r.position = context->position;
    deliver(&r);
}

void print_value_default(const PrintRecord* record) {
    const char* label = record->label ? record->label : "v[?]";
    const char* file = "?";
    const char* function = "?";
    unsigned line = 0;
    if (const CallSiteRecord* site = record->call_site) {
        if (site->file) file = site->file;
        if (site->function) function = site->function;
        line = site->line;
    }
    if (record->kind == 0) {
        std::fprintf(stderr, "[fwd] %s = %.9g  at %s:%u %s  op@%llu\n", label, record->value, file, line, function,
                     static_cast<unsigned long long>(record->position));
    } else {
        std::fprintf(stderr, "[adj] adj[%s] += %.9g -> %.9g  (op at %s:%u  op@%llu)\n", label, record->increment,
                     record->value, file, line, static_cast<unsigned long long>(record->position));
    }
}

}  // namespace vexang

using namespace vexang;

extern "C" {

VEXAPI void VEXAPI_Ctl_SetPrintEnabled(uint8_t enabled) { g_print_enabled.store(enabled, std::memory_order_relaxed); }

// Null selects the default printer. The return value is the handler now in force, not the one
// replaced.
VEXAPI PrintHandler VEXAPI_Ctl_SetPrintHandler(PrintHandler handler) {
    PrintHandler h = handler ? handler : &print_value_default;
    g_print_handler.store(h, std::memory_order_relaxed);
    return h;
}

// A null tape counts as zero marks, so a loop up to the count does nothing.
VEXAPI uint64_t VEXAPI_Ctl_GetPrintMarkCount(const Tape* tape) { return tape ? tape->print_marks.size : 0; }

// On false, out is left untouched.
VEXAPI bool VEXAPI_Ctl_GetPrintMark(const Tape* tape, uint64_t index, PrintMarkInfo* out) {
    if (!tape || !out || index >= tape->print_marks.size) return false;
    const PrintMark& m = tape->print_marks.data[index];
    out->slot = code_slot(m.var);
    out->label = m.label;
    out->dbg = m.user;
    out->first = m.first;
    out->end = m.end;
    return true;
}

}  // extern "C"
