// VEXAPI_Ctl_TapeReport: validates the options, builds the chosen form and copies it out.
#include <cstring>

#include "report/report_shape.h"
#include "report/report_state.h"

using namespace vexang;

namespace {

bool options_valid(const VEXAPI_ReportOptions* o) {
    // The size is judged first, since it decides which of the other fields were filled by the
    // caller.
    if (o->size != VEXAPI_ReportOptions_Size && o->size != VEXAPI_ReportOptions_SizeWithValues) return false;
    if (o->kind > VEXAPI_Report_Range) return false;
    if (o->flags & ~u32{VEXAPI_ReportFlag_SourceModel | VEXAPI_ReportFlag_NoSource | VEXAPI_ReportFlag_LoadedSource})
        return false;
    if (o->input_count && !o->inputs) return false;
    if (o->output_count && !o->outputs) return false;
    if (o->size == VEXAPI_ReportOptions_SizeWithValues && o->input_value_count && !o->input_values) return false;
    return true;
}

// Returns the full length even when the text was cut, so a call with a null dst tells how large a
// buffer is needed. With 500 bytes of text and a capacity of 100, 100 bytes are copied and 500 is
// returned; no terminating NUL is added.
u64 copy_out(const ReportText& text, char* dst, u64 capacity) {
    if (dst && capacity) std::memcpy(dst, text.data, text.length < capacity ? text.length : capacity);
    return text.length;
}

}  // namespace

extern "C" VEXAPI uint64_t VEXAPI_Ctl_TapeReport(const Tape* tape, const VEXAPI_ReportOptions* options, char* dst,
                                                 uint64_t capacity) {
    if (!tape || !options) return 0;
    // Only the size field is read before the layout is known: a 72-byte record ends at output_count.
    VEXAPI_ReportOptions o{};
    std::memcpy(&o, options, sizeof o.size);
    // The record starts zeroed, so fields past a shorter layout stay 0. An unknown size copies
    // nothing more and is then rejected by options_valid.
    if (o.size == VEXAPI_ReportOptions_Size || o.size == VEXAPI_ReportOptions_SizeWithValues)
        std::memcpy(&o, options, static_cast<size_t>(o.size));
    if (!options_valid(&o)) return 0;

    if (o.kind == VEXAPI_Report_Shape) {
        ShapeState s{};
        s.tape = tape;
        s.title = o.title;
        tape_report_shape(&s);
        u64 length = s.failed || s.text.failed ? 0 : copy_out(s.text, dst, capacity);
        shape_state_free(&s);
        return length;
    }

    ReportState s;
    report_state_init(&s, tape, &o);
    // The forward values run only after a successful gather. A failure sets the flag instead of
    // returning, because report_state_free must still run.
    if (!report_gather(&s) || !report_forward_values(&s)) s.failed = 1;
    if (!s.failed) tape_report_full(&s);
    u64 length = s.failed || s.text.failed ? 0 : copy_out(s.text, dst, capacity);
    report_state_free(&s);
    return length;
}
