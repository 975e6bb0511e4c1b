// The view operations through which client callbacks and solvers read and write the values and
// adjoints of a running block, replay the block's own body and report errors. Codes and lanes come
// from callbacks and from stored solver configurations: a slot beyond its bank or a lane at or
// beyond the view's lanes reads 0.0 and writes nothing. Cells are read by their class: doubles, or
// floats in single-precision kinds; bool bytes as 1.0 / 0.0; integers (int64, or int32 in
// single-precision kinds) as their value. Bool and integer cells are never written.
#include <cstring>

#include "blocks/cb_exec.h"
#include "replay/workspace_tables.h"

namespace vexang {

namespace {

// Where a code's value or adjoint lives in a view, once its slot and lane are known to be in range.
struct CellAt {
    u64 index;     // element index in the bank's plane
    bool single;   // 4-byte elements (single-precision kinds)
};

// Whether the view has a tape and a kind of 0-7 and the lane lies below its lanes (never more
// than the kind's).
bool lane_ok(const CBView* view, u32 lane) {
    if (!view->tape || view->kind >= 8) return false;
    const u32 w = lanes_of_kind(view->kind);
    return lane < (view->lanes < w ? view->lanes : w);
}

// The cell of a code in the view's planes: false when the lane is refused or the slot lies
// beyond its bank's slots.
bool cell_of(const CBView* view, u64 code, u32 lane, CellAt* out) {
    if (!lane_ok(view, lane)) return false;
    const u8 bank = code_bank(code);
    const u32 w = lanes_of_kind(view->kind);
    const u64 slot = code_slot(code);
    if (slot >= view->tape->next_fresh[bank]) return false;
    out->index = kind_per_lane(bank) ? slot * w + lane : slot;
    out->single = view->kind & 1;
    return true;
}

// Banks 0, 4, 12 and 14 hold no workspace variables; the frozen banks are read through read_fixed.
bool workspace_bank(u8 bank) { return !(bank == 0 || bank == 4 || bank == 12 || bank == 14 || bank_is_frozen(bank)); }

// The banks that carry adjoints: the double banks other than the constants and bank 4.
bool adjoint_bank(u8 bank) { return !(bank == 0 || bank == 4 || kind_discrete(bank)); }

double read_element(const void* plane, const CellAt& c) {
    if (c.single) {
        float f;
        std::memcpy(&f, static_cast<const u8*>(plane) + 4 * c.index, 4);
        return f;
    }
    double x;
    std::memcpy(&x, static_cast<const u8*>(plane) + 8 * c.index, 8);
    return x;
}

void write_element(void* plane, const CellAt& c, double value) {
    if (c.single) {
        const float f = static_cast<float>(value);
        std::memcpy(static_cast<u8*>(plane) + 4 * c.index, &f, 4);
    } else {
        std::memcpy(static_cast<u8*>(plane) + 8 * c.index, &value, 8);
    }
}

// A constant or frozen value: the tape's constant pool for bank 0, else the 8-byte cell of the
// frozen plane below the bank's frozen count; bools as 1.0 / 0.0, integers as their value.
double read_fixed(const CBView* view, u64 code, u32 lane) {
    if (!lane_ok(view, lane)) return 0.0;
    const Tape* t = view->tape;
    const u8 bank = code_bank(code);
    const u64 slot = code_slot(code);
    u64 bits;
    if (bank == 0) {
        if (slot >= t->constants.size) return 0.0;
        bits = t->constants.data[slot];
    } else {
        const u64* plane = static_cast<const u64*>(view->values[bank]);
        if (!plane || slot >= t->frozen_planes[bank].size || slot >= t->next_fresh[bank]) return 0.0;
        std::memcpy(&bits, plane + slot, 8);
    }
    if (kind_discrete(bank) && (bank & 2)) return static_cast<double>(static_cast<i64>(bits));
    double x;
    std::memcpy(&x, &bits, 8);
    if (kind_discrete(bank)) return x != 0.0 ? 1.0 : 0.0;
    return x;
}

}  // namespace

}  // namespace vexang

using namespace vexang;

extern "C" {

VEXAPI double VEXAPI_Ctl_CBVal(const CBView* view, uint64_t code, uint32_t lane) {
    if (!view || !view->values || code == 0) return 0.0;
    const u8 bank = code_bank(code);
    if (bank == 0 || bank_is_frozen(bank)) return read_fixed(view, code, lane);
    CellAt c;
    if (!workspace_bank(bank) || !cell_of(view, code, lane, &c)) return 0.0;
    const void* plane = view->values[bank];
    if (!plane) return 0.0;
    if (!kind_discrete(bank)) return read_element(plane, c);
    if (!(bank & 2)) return static_cast<const u8*>(plane)[c.index] ? 1.0 : 0.0;
    if (c.single) {
        i32 x;
        std::memcpy(&x, static_cast<const u8*>(plane) + 4 * c.index, 4);
        return static_cast<double>(x);
    }
    i64 x;
    std::memcpy(&x, static_cast<const u8*>(plane) + 8 * c.index, 8);
    return static_cast<double>(x);
}

VEXAPI void VEXAPI_Ctl_CBSetVal(const CBView* view, uint64_t code, uint32_t lane, double value) {
    if (!view || !view->values || code == 0 || kind_discrete(code_bank(code))) return;
    CellAt c;
    if (!workspace_bank(code_bank(code)) || !cell_of(view, code, lane, &c)) return;
    if (void* plane = view->values[code_bank(code)]) write_element(plane, c, value);
}

VEXAPI double VEXAPI_Ctl_CBDiff(const CBView* view, uint64_t code, uint32_t lane) {
    if (!view || !view->adjoints || !view->flags || code == 0) return 0.0;
    const u8 bank = code_bank(code);
    const u8* fp = view->flags->planes[bank];
    const void* plane = view->adjoints[bank];
    CellAt c;
    if (!adjoint_bank(bank) || !fp || !plane || !cell_of(view, code, lane, &c)) return 0.0;
    return fp[code_slot(code)] ? read_element(plane, c) : 0.0;
}

VEXAPI void VEXAPI_Ctl_CBSetDiff(const CBView* view, uint64_t code, uint32_t lane, double value) {
    if (!view || !view->adjoints || !view->flags || code == 0) return;
    const u8 bank = code_bank(code);
    u8* fp = view->flags->planes[bank];
    void* plane = view->adjoints[bank];
    CellAt c;
    if (!adjoint_bank(bank) || !fp || !plane || !cell_of(view, code, lane, &c)) return;
    // The first seed of a run clears stale flags once; every adjoint written counts as a value.
    const u8 state = adj_flags_state(view->flags);
    if (state != VEXAPI_ADJ_SEEDED) {
        if (state == VEXAPI_ADJ_STALE) clear_adj_flags(view->tape, view->flags);
        for (u8* p : view->flags->planes)
            if (p) p[0] = VEXAPI_ADJ_SEEDED;
    }
    // A slot without a flag reads 0.0 on every lane, whatever its cells hold from an earlier run; its
    // first write defines the whole slot, so the lanes not written here stay at 0.0 once it is flagged
    // (a per-lane sum of contributions must not start from another run's adjoint).
    const u64 slot = code_slot(code);
    if (!fp[slot] && kind_per_lane(bank)) {
        const u32 w = lanes_of_kind(view->kind);
        CellAt lane_cell{slot * w, c.single};
        for (u32 j = 0; j < w; ++j, ++lane_cell.index) write_element(plane, lane_cell, 0.0);
    }
    write_element(plane, c, value);
    fp[slot] = 1;
}

VEXAPI void VEXAPI_Ctl_CBResetDiffSegmentRange(const CBView* view, uint64_t first, uint64_t end) {
    if (!view || !view->tape || !view->flags) return;
    VEXAPI_Ctl_ScopedResetDiff(view->tape, first, end, view->flags->planes);
}

VEXAPI void VEXAPI_Ctl_CBReplaySelfForward(const CBView* view) {
    if (!view || !view->exec || !view->exec->tape) return;
    CBNode* node = cb_node_at(view->exec->tape, view->node);
    if (!node) return;
    CBDrive drive{view->exec, view->values, view->adjoints, view->flags, view->kind, view->lanes, 1};
    CBNode::forward_sequential(node, &drive);
}

VEXAPI void VEXAPI_Ctl_CBReplaySelfReverse(const CBView* view, int32_t seeded) {
    if (!view || !view->exec || !view->exec->tape) return;
    CBNode* node = cb_node_at(view->exec->tape, view->node);
    if (!node) return;
    CBDrive drive{view->exec, view->values, view->adjoints, view->flags, view->kind, view->lanes, 1};
    CBNode::reverse_sequential(node, &drive, seeded);
}

VEXAPI void VEXAPI_Ctl_CBSetError(const CBView* view, int32_t code, const char* message) {
    if (view && view->exec && code != 0) CBExec::add_error(view->exec, code, message, static_cast<i64>(view->node), -1);
}

VEXAPI void VEXAPI_Ctl_CBSetErrorLane(const CBView* view, int32_t code, const char* message, int32_t lane) {
    if (view && view->exec && code != 0) CBExec::add_error(view->exec, code, message, static_cast<i64>(view->node), lane);
}

}  // extern "C"
