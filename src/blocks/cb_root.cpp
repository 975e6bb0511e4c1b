/*
 * Manages a tape's root block. Opening puts a node at index 0 of the empty node list and makes it
 * the sole open block; sealing sets its end segment and empties the open-block stack.
 */
#include <cstring>
#include <new>

#include "blocks/cb_node.h"

namespace vexang {

namespace {

// A block whose body runs its children and the gaps between them in order.
struct CBSequentialNode final : CBNode {
    GrowArray<u64> children{};

    void destroy(u32 flags) override {
        engine_free(name);
        name = nullptr;
        vec_free(children);
        if (flags & 1) {
            this->~CBSequentialNode();
            engine_free(this);
        }
    }
};

}  // namespace

void cb_open_root(Tape* t) {
    if (t->owned_objects.size != 0) return;
    void* mem = malloc_or_fail(sizeof(CBSequentialNode));
    char* name = static_cast<char*>(malloc_or_fail(4));
    if (!mem || !name) {
        engine_free(mem);
        engine_free(name);
        return;
    }
    std::memcpy(name, "top", 4);
    auto* root = new (mem) CBSequentialNode();
    root->name = name;
    root->supported_kinds = 255;
    root->seg_begin = 0;
    root->seg_end = 0;
    root->index = 0;
    root->parent = -1;
    // Until the tape accepts the node it is owned here, so a refusal destroys it together with its
    // name.
    if (!tape_own_object(t, root)) {
        record_failure();
        root->destroy(1);
        return;
    }
    t->open_blocks.size = 0;
    vec_push(t->open_blocks, u64{0});
}

void cb_seal_root(Tape* t) {
    // Two or more entries mean a nested block is still open, and the root stays unsealed.
    if (t->owned_objects.size == 0 || t->open_blocks.size >= 2) return;
    // Three checkpoints give 4, none gives 1: never 0, which would read as open.
    t->owned_objects.data[0]->seg_end = t->checkpoints.size + 1;
    t->open_blocks.size = 0;
}

}  // namespace vexang
