// The plain block: its gaps and children replayed in order, forward and backwards.
#pragma once

#include "blocks/cb_node.h"

namespace vexang {

struct CBSequentialNode final : CBNode {
    void destroy(u32 free_node) override { cb_destroy_as(this, free_node); }
    bool is_sequential() const override { return true; }
    CBStateSlot forward(CBDrive* drive) override {
        forward_sequential(this, drive);
        return CBStateSlot{};
    }
    void reverse(CBDrive* drive, void*) override { reverse_sequential(this, drive, 0); }
    void describe_state(CBView*, void*, void*, VEXAPI_CBEmitFn) override {}
};

}  // namespace vexang
