// A block driven through a client's CBClientTable. A client node rebuilt from a saved tape has an
// all-null table and its not-installed byte set until VEXAPI_Ctl_CBReinstallVTable gives it one;
// drives refuse it until then.
#pragma once

#include "blocks/cb_node.h"

namespace vexang {

struct CBClientNode final : CBNode {
    CBClientTable table{};
    u8 not_installed = 0;

    // With a table: a copy of it and its kinds. Null: the not-installed form of a loaded tape.
    explicit CBClientNode(const CBClientTable* t) {
        if (t) {
            table = *t;
            supported_kinds = t->supported_kinds;
        } else {
            not_installed = 1;
        }
    }

    void destroy(u32 free_node) override;
    bool is_sequential() const override { return false; }
    CBStateSlot forward(CBDrive* drive) override;
    void reverse(CBDrive* drive, void* state) override;
    void describe_state(CBView* view, void* state, void* context, VEXAPI_CBEmitFn emit) override;
    CBClientTable* client_table() override { return &table; }
    CBClientNode* as_client() override { return this; }
};

}  // namespace vexang
