// Compute-block nodes owned by a tape. Every node class offers destroy first: the tape calls it
// with flags 1 (free the node itself as well) when it is freed.
#pragma once

#include "recording/tape.h"

namespace vexang {

struct CBNode {
    virtual void destroy(u32 flags) = 0;

    char* name = nullptr;          // owned
    u8 supported_kinds = 255;      // bit k: workspace kind k
    u64 seg_begin = 0;             // segments [seg_begin, seg_end)
    u64 seg_end = 0;
    u64 index = 0;
    i64 parent = -1;

protected:
    ~CBNode() = default;
};

// The root block "top": opened as the last step of a start, sealed at stop.
void cb_open_root(Tape* t);
void cb_seal_root(Tape* t);

}  // namespace vexang
