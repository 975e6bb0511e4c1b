#include "recording/switches.h"

#include "recording/constant_pool.h"
#include "recording/emitters.h"
#include "recording/marking.h"

namespace vexang {

void record_switch(RecordingContext* c, u32 origin, u32 op, u64 result, u64 a, double va, u64 b, double vb) {
    Tape* t = &c->tape;
    u64 n = op_count(t);
    if (result == 0 || !(result & 1) || n == 0) return;
    u64 g;
    double g_record;
    if (op == SwitchAbs) {
        g = a;
        g_record = va;
    } else {
        g_record = va - vb;
        // g = a - b in source order; a passive side enters as a constant. The subtraction carries
        // no call site of its own.
        u64 ga = a ? a : constant_code(t, va);
        u64 gb = b ? b : constant_code(t, vb);
        g = emit_op<SubTT>(t, ga, gb, va, vb, 0.0, nullptr, 0);
    }
    if (g == 0) return;
    var_mark_needed(t, g, 0);
    output_list_add(c, g);
    CmpSwitch row{};
    row.g = g;
    row.result = result;
    row.entry_index = n - 1;
    row.op = op;
    row.origin = origin;
    row.a_is_const = a == 0;
    row.b_is_const = b == 0 && op != SwitchAbs;
    row.is_assert = 0;
    row.g_record = g_record;
    vec_push(t->switch_rows, row);
}

}  // namespace vexang
