// What the solver-block tests share: recording arithmetic on Recs, the drives over a workspace with
// the output seeded 1 on every lane, the describe rows and the errors of the last drive.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "blocks/cb_fixture.h"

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
inline std::vector<ErrorRow> errors(CBExec* e) {
    std::vector<ErrorRow> out;
    for (u64 i = 0; i < VEXAPI_Ctl_CBExecErrorCount(e); ++i)
        out.push_back({VEXAPI_Ctl_CBExecErrorAtCode(e, i), VEXAPI_Ctl_CBExecErrorAtBlock(e, i),
                       VEXAPI_Ctl_CBExecErrorAtMessage(e, i)});
    return out;
}

}  // namespace vexang::testing_support
