// What the solver-block tests share: recording arithmetic on Recs, the drives over a workspace with
// the output seeded 1 on every lane, the describe rows and the errors of the last drive.
#pragma once

#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "blocks/cb_fixture.h"
#include "compile/backend_ids.h"
#include "lane_pack/workspace_kinds.h"

namespace vexang::testing_support {

inline Rec mul(ModelRecorder& m, Rec a, Rec b) { return m.op(MulTT, a, b, a.value * b.value); }
inline Rec add(ModelRecorder& m, Rec a, Rec b) { return m.op(AddTT, a, b, a.value + b.value); }
inline Rec sub(ModelRecorder& m, Rec a, Rec b) { return m.op(SubTT, a, b, a.value - b.value); }

// Lane l of code gets v[l mod |v|].
template <class K>
void set_lanes(Workspace<K>& ws, u64 code, const std::vector<double>& v) {
    for (int l = 0; l < K::W; ++l) ws.set_value(code, l, v[static_cast<size_t>(l) % v.size()]);
}

template <class K>
void forward(CBExec* e, Workspace<K>& ws) {
    VEXAPI_Ctl_CBForwardBlock(e, ws.v, ws.d, &ws.flags, K::kind, 0);
}

// The reverse drive with the output z seeded 1 on every lane.
template <class K>
void reverse(CBExec* e, Workspace<K>& ws, u64 z) {
    ws.begin_seeds();
    for (int l = 0; l < K::W; ++l) ws.seed(z, l, 1.0);
    VEXAPI_Ctl_CBReverseBlock(e, ws.v, ws.d, &ws.flags, K::kind, 0);
}

using Rows = std::vector<std::pair<std::string, std::vector<double>>>;
inline void collect_row(void* context, const char* name, const double* values, uint32_t count) {
    static_cast<Rows*>(context)->push_back({name, std::vector<double>(values, values + count)});
}

// The (code, block, message) of every error of the last drive.
struct ErrorRow {
    int32_t code;
    int64_t block;
    std::string message;
    bool operator==(const ErrorRow&) const = default;
};
inline void PrintTo(const ErrorRow& r, std::ostream* os) {
    *os << "{" << r.code << ", " << r.block << ", \"" << r.message << "\"}";
}
// A Newton lane's out-of-iterations text with its last step and |f| masked as "#" (they depend on
// the iterates; the tests that need them read them from the lane's state).
inline std::string mask_newton_numbers(std::string text) {
    static const std::string kHead = "core Newton: lane hit max_iter (";
    if (text.compare(0, kHead.size(), kHead) != 0) return text;
    for (const char* field : {"|dx| ", "|f| "}) {
        const size_t at = text.find(field);
        if (at == std::string::npos) continue;
        const size_t from = at + std::char_traits<char>::length(field);
        const size_t to = text.find_first_of(",)", from);
        if (to != std::string::npos) text.replace(from, to - from, "#");
    }
    return text;
}
inline std::vector<ErrorRow> errors(CBExec* e) {
    std::vector<ErrorRow> out;
    for (u64 i = 0; i < VEXAPI_Ctl_CBExecErrorCount(e); ++i)
        out.push_back({VEXAPI_Ctl_CBExecErrorAtCode(e, i), VEXAPI_Ctl_CBExecErrorAtBlock(e, i),
                       mask_newton_numbers(VEXAPI_Ctl_CBExecErrorAtMessage(e, i))});
    return out;
}
// The text of a Newton lane that ran out of max_iter iterations at tol (numbers masked as above).
inline std::string newton_ran_out(int max_iter, const char* tol) {
    return "core Newton: lane hit max_iter (" + std::to_string(max_iter) +
           ") without converging (last |dx| #, |f| #). Its value is the NewtonConfig fallback (root_scalar's "
           "record-time root), not a root. |dx| < tol " + tol + " is ABSOLUTE.";
}

// The text of the record a drive ended by a lane's error adds when it leaves values uncomputed.
inline std::string forward_ended(int64_t block, const std::string& name, int lane) {
    return "forward drive ended by the error of block " + std::to_string(block) + " (\"" + name + "\") on lane " +
           std::to_string(lane) + ": the rest of the tape was not replayed on any lane, so every lane is flagged and "
           "its later values are stale";
}
inline std::string reverse_ended(int64_t block, const std::string& name, int lane) {
    return "reverse drive ended by the error of block " + std::to_string(block) + " (\"" + name + "\") on lane " +
           std::to_string(lane) + ": the tape before that point was not reversed on any lane, so every lane is "
           "flagged and its adjoints are incomplete";
}

// Where a solver block's unknown is made: marked as an input inside the block (as the client SDK
// records it), marked as an input before the block, or computed before it from an input.
enum class XMade { Inside, BeforeInput, BeforeComputed };
inline void PrintTo(XMade m, std::ostream* os) {
    *os << (m == XMade::Inside ? "inside" : m == XMade::BeforeInput ? "input before" : "computed before");
}

// The workspace kind of a backend id's kernels; the avx2 kind for -1 (no compile).
inline i32 workspace_kind_of_id(int id) {
    if (id < 0) return VEXAPI_WS_Avx2F64;
    for (const WorkspaceKindInfo& k : kWorkspaceKinds)
        if (k.tag == backend_dispatch_tag(static_cast<u32>(id))) return k.kind;
    return VEXAPI_WS_ScalarF64;
}

// Compiles every segment of the tape, forward and reverse, with backend id (nothing for -1).
inline void compile_for(Tape* t, int id) {
    if (id < 0) return;
    const auto backend = static_cast<VEXAPI_CompileBackend>(id);
    EXPECT_GT(VEXAPI_Ctl_TapeCompile(t, 0, VEXAPI_Ctl_TapeCheckPointCount(t), backend), 0u);
    EXPECT_GT(VEXAPI_Ctl_TapeCompileReverse(t, backend), 0u);
}

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace vexang::testing_support
