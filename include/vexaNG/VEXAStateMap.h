// vexaNG::stateMap: the per-run state rows of one compute block, as the block's describeState
// callback reports them for the most recent drive of a workspace.
#pragma once

#include "vexaNG/VEXAWorkSpace.h"

#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexaNG {

// Row name -> values, in ascending byte order of the names.
using StateMap = std::map<std::string, std::vector<double>>;

struct StateRowContext {
    StateMap* rows = nullptr;
    uint8_t ok = 1;
};

// The row callback handed to the engine: one call per named state field. A repeated name keeps
// the last row; a null name, null values with a count, or an allocation failure clears ok.
inline void collectStateRow(void* context, const char* name, const double* values, uint32_t count) {
    auto* c = static_cast<StateRowContext*>(context);
    if (!c) return;
    if (!name || (!values && count > 0)) {
        c->ok = 0;
        return;
    }
    try {
        std::vector<double> row(values, values + count);
        (*c->rows)[name] = std::move(row);
    } catch (...) {
        c->ok = 0;
    }
}

template <class K>
StateMap stateMap(const VEXAWorkSpace<K, 0>& ws, uint64_t block) {
    StateMap rows;
    StateRowContext context{&rows, 1};
    if (ws.exec()) {
        VEXAPI_Ctl_CBDescribeState(ws.exec(), block, &context, &collectStateRow);
        if (!context.ok)
            throw std::runtime_error(
                "vexaNG::stateMap: could not collect the block's describeState rows (allocation failure or a null "
                "key)");
    }
    return rows;
}

}  // namespace vexaNG
