// Compute-block nodes: the tree of named blocks of a recording, each covering the tape segments
// [seg_begin, seg_end). The tape owns every node of its node list and destroys each through its
// destroy operation with flag 1. A node class fills the ten operations of the base; a node whose
// is_sequential is false is SPECIALIZED: it runs its whole range itself.
#pragma once

#include <new>

#include "recording/tape.h"
#include "vexaNG/apiNG.h"

namespace vexang {

struct RecordingContext;
struct CBExec;
struct CBNewtonNode;
struct CBBrentNode;
struct CBLMNode;
struct CBClientNode;

// The per-run state of one specialized block, kept in the execution record's slot of the block's
// seg_begin. Empty: all three null.
struct CBStateSlot {
    void* value;
    void (*destructor)(void* context, void* value);
    void* context;
};
static_assert(sizeof(CBStateSlot) == 24);

// The drive record handed to a node's forward and reverse, built on the stack by each drive entry
// and by the self replays of a view. A drive serving a self replay goes on past errors raised for
// single lanes; every other drive stops at the first latched error.
struct CBDrive {
    CBExec* exec;
    ValueTable values;
    AdjointTable adjoints;
    AdjFlagPlanes* flags;
    u32 kind;
    u32 lanes;
    u8 self_replay;
};

// Lanes of a workspace kind: 1, 1, 4, 8, 8, 16, 2, 4 for kinds 0-7; 1 for any other value.
inline u32 lanes_of_kind(i64 kind) {
    static constexpr u32 kLanes[8] = {1, 1, 4, 8, 8, 16, 2, 4};
    return kind >= 0 && kind < 8 ? kLanes[kind] : 1;
}

struct CBNode {
    // 1 destroy: releases what the node owns, and the node itself when bit 0 of free_node is set.
    virtual void destroy(u32 free_node) = 0;
    // 2 true for a block that replays its own segments in order.
    virtual bool is_sequential() const = 0;
    // 3, 4 the block in a forward drive (its new per-run state) and in a reverse drive.
    virtual CBStateSlot forward(CBDrive* drive) = 0;
    virtual void reverse(CBDrive* drive, void* state) = 0;
    // 5 reports the named rows of a per-run state through emit.
    virtual void describe_state(CBView* view, void* state, void* context, VEXAPI_CBEmitFn emit) = 0;
    // 5b reports a block the last forward drive (on `lanes` lanes) did not reach: a solver emits the
    // rows of its state with every figure NaN (nothing was computed) and no lane converged; false
    // for a block with no such rows (a client block is then described without a state).
    virtual bool describe_unreached(u32 lanes, void* context, VEXAPI_CBEmitFn emit) {
        (void)lanes;
        (void)context;
        (void)emit;
        return false;
    }
    // 6 - 10 the class queries: non-null only on their own class.
    virtual CBNewtonNode* as_newton() { return nullptr; }
    virtual CBBrentNode* as_brent() { return nullptr; }
    virtual CBLMNode* as_lm() { return nullptr; }
    virtual CBClientTable* client_table() { return nullptr; }
    virtual CBClientNode* as_client() { return nullptr; }

    char* name = nullptr;          // owned copy; null when none was given
    u64 seg_begin = 0;
    u64 seg_end = 0;               // 0 while open (the root: until the tree is sealed)
    u32 supported_kinds = 255;     // bit k: workspace kind k
    i64 index = 0;                 // position in the tape's node list
    i64 parent = -1;               // -1 for the root
    u64 check_code = 0;            // the block's error-check bool; 0 for sequential blocks
    GrowArray<CBNode*> children{}; // borrowed, in attach order

    // The body of a sequential block: its gaps through the range replays, its children driven in
    // order; the reverse runs the same backwards (the range replays seeded when seeded is not 0).
    static void forward_sequential(CBNode* node, CBDrive* drive);
    static void reverse_sequential(CBNode* node, CBDrive* drive, i32 seeded);

    // Frees the name and the children array: the part of every destroy that the base owns.
    void release_base();

protected:
    ~CBNode() = default;
};

// Ends a node of class T: releases its members, then the node itself when bit 0 is set.
template <class T>
inline void cb_destroy_as(T* node, u32 free_node) {
    node->release_base();
    if (free_node & 1) {
        node->~T();
        engine_free(node);
    }
}

// Constructs a node of class T in engine memory; null (failure error set) when it cannot be had.
template <class T, class... A>
inline T* cb_new_node(A&&... args) {
    void* mem = malloc_or_fail(sizeof(T));
    return mem ? new (mem) T(static_cast<A&&>(args)...) : nullptr;
}

// The node list of a tape.
inline u64 cb_node_count(const Tape* t) { return t ? t->owned_objects.size : 0; }
inline CBNode* cb_node_at(const Tape* t, u64 i) { return i < cb_node_count(t) ? t->owned_objects.data[i] : nullptr; }
// Whether the tape has a tree whose root is sealed.
inline bool cb_tree_sealed(const Tape* t) {
    const CBNode* root = cb_node_at(t, 0);
    return root && root->seg_end != 0;
}

// Root block "top": opened by the start of a recording (and by a tape rebuild), sealed at stop.
void cb_open_root(Tape* t);
void cb_seal_root(Tape* t);

// Attaches a constructed node under the innermost open block of the recording: cuts a checkpoint,
// names it, links it and, for a specialized node, registers its error check. Its node index, or -1
// when no block is open (the caller then destroys the node).
i64 cb_attach_node(RecordingContext* ctx, CBNode* node, const char* name, bool leaf);

// A client node (table given) or a sequential node attached to the thread's recording; -1 when
// nothing records or the node cannot be made or attached (the table's user stays the caller's).
i64 cb_make_node(const char* name, const CBClientTable* table, bool leaf);

// True when the node and all its descendants are sequential.
bool cb_all_sequential(const CBNode* node);

}  // namespace vexang
