// The block tree of a recording: the root "top", attaching and closing blocks (each cuts the
// current segment, so block ranges are whole segments), the recording-time exports and the tree
// queries.
#include <cstring>

#include "blocks/cb_client_node.h"
#include "blocks/cb_sequential_node.h"
#include "recording/error_checks.h"
#include "recording/recording_context.h"

namespace vexang {

// Frees the node's own name copy and its array of child pointers. The children themselves are left
// alone, because each attached node is owned by the tape's owned_objects, not by its parent.
void CBNode::release_base() {
    engine_free(name);
    name = nullptr;
    vec_free(children);
}

namespace {

// A heap copy of a name; null for null, and null (failure error set) when it cannot be allocated.
char* copy_name(const char* name) {
    if (!name) return nullptr;
    const u64 n = std::strlen(name) + 1;
    char* copy = static_cast<char*>(malloc_or_fail(n));
    if (copy) std::memcpy(copy, name, n);
    return copy;
}

// The tape a query reads: the given one, or the calling thread's recording for null.
const Tape* query_tape(const Tape* t) {
    if (t) return t;
    RecordingContext* ctx = active_recording_context();
    return ctx ? context_tape(ctx) : nullptr;
}

}  // namespace

void cb_open_root(Tape* t) {
    // The root must be object 0 of the tape, so a tape that already owns anything is left as it
    // is, which also makes a second call harmless.
    if (t->owned_objects.size != 0) return;
    CBSequentialNode* root = cb_new_node<CBSequentialNode>();
    if (!root) return;
    root->name = copy_name("top");
    root->seg_begin = 0;
    root->seg_end = 0;
    root->supported_kinds = 255;
    root->index = 0;
    root->parent = -1;
    if (!tape_own_object(t, root)) {
        // The tape did not take the node, so it is freed here.
        root->destroy(1);
        return;
    }
    t->open_blocks.size = 0;
    if (t->open_blocks.capacity == 0) vec_reserve(t->open_blocks, 4);
    vec_push(t->open_blocks, u64{0});
}

void cb_seal_root(Tape* t) {
    // More than one entry means a block besides the root is still open, and the root's range
    // cannot be fixed yet.
    if (t->owned_objects.size == 0 || t->open_blocks.size > 1) return;
    // n checkpoints cut the recording into segments 0 to n and seg_end is exclusive: 3 checkpoints
    // give segments 0-3 and an end of 4.
    t->owned_objects.data[0]->seg_end = t->checkpoints.size + 1;
    // With the stack empty, cb_attach_node refuses further blocks.
    t->open_blocks.size = 0;
}

i64 cb_attach_node(RecordingContext* ctx, CBNode* node, const char* name, bool leaf) {
    Tape* t = context_tape(ctx);
    if (t->open_blocks.size == 0) return -1;
    // The checkpoint ends the enclosing block's current segment, so the new block starts on the
    // next one. If b is 2, the block begins at segment 3; a leaf gets the empty range [3, 3),
    // while an open block keeps end 0 until VEXAPI_Ctl_CBClose sets it.
    const u64 b = context_checkpoint(ctx);
    node->name = copy_name(name);
    node->seg_begin = b + 1;
    node->seg_end = leaf ? b + 1 : 0;
    // Read before tape_own_object appends the node, so it equals the position the node is about to
    // take.
    node->index = static_cast<i64>(t->owned_objects.size);
    const u64 parent_index = t->open_blocks.data[t->open_blocks.size - 1];
    node->parent = static_cast<i64>(parent_index);
    CBNode* parent = cb_node_at(t, parent_index);
    const bool linked = parent && vec_push(parent->children, node);
    if (!tape_own_object(t, node)) {
        // Nobody would own the node: unlink it again and let the caller free it.
        if (linked) parent->children.size -= 1;
        return -1;
    }
    // Pushed only once the tape owns the node, so a failed attach leaves the stack unchanged. A
    // leaf is never pushed: the next block becomes its sibling, not its child.
    if (!leaf) vec_push(t->open_blocks, static_cast<u64>(node->index));
    if (!node->is_sequential()) node->check_code = register_block_failed_check(ctx, name, static_cast<u64>(node->index));
    return node->index;
}

// A null table makes a sequential block, any other a client block. Returns the node's index, or -1
// on failure.
i64 cb_make_node(const char* name, const CBClientTable* table, bool leaf) {
    RecordingContext* ctx = active_recording_context();
    if (!ctx) return -1;
    CBNode* node = nullptr;
    if (table) {
        node = cb_new_node<CBClientNode>(table);
    } else {
        node = cb_new_node<CBSequentialNode>();
    }
    if (!node) return -1;
    const i64 r = cb_attach_node(ctx, node, name, leaf);
    if (r == -1) {
        // The caller keeps the table's user pointer: free the node without its client destructor.
        if (CBClientNode* client = node->as_client()) client->table.client_destructor = nullptr;
        node->destroy(1);
        return -1;
    }
    return r;
}

// One non-sequential block at any depth makes the result false; a sequential block without
// children gives true.
bool cb_all_sequential(const CBNode* node) {
    if (!node->is_sequential()) return false;
    for (u64 i = 0; i < node->children.size; ++i)
        if (!cb_all_sequential(node->children.data[i])) return false;
    return true;
}

}  // namespace vexang

using namespace vexang;

extern "C" {

VEXAPI int64_t VEXAPI_Ctl_CBOpenRoot(void) {
    RecordingContext* ctx = active_recording_context();
    if (!ctx) return -1;
    cb_open_root(context_tape(ctx));
    // cb_open_root returns nothing, so success is read from the tape; 0 is also the root's index.
    return context_tape(ctx)->owned_objects.size ? 0 : -1;
}

VEXAPI void VEXAPI_Ctl_CBSealRoot(void) {
    RecordingContext* ctx = active_recording_context();
    if (ctx && context_tape(ctx)->owned_objects.size) cb_seal_root(context_tape(ctx));
}

VEXAPI int64_t VEXAPI_Ctl_CBOpen(const char* name, const CBClientTable* table) { return cb_make_node(name, table, false); }

VEXAPI int64_t VEXAPI_Ctl_CBAttachEmpty(const char* name, const CBClientTable* table) {
    return cb_make_node(name, table, true);
}

VEXAPI void VEXAPI_Ctl_CBClose(uint64_t index) {
    RecordingContext* ctx = active_recording_context();
    // ~0 is the -1 of a failed VEXAPI_Ctl_CBOpen converted to unsigned, so callers may pass that
    // result on unchecked.
    if (!ctx || index == ~u64{0}) return;
    Tape* t = context_tape(ctx);
    // Blocks close strictly innermost first: with 0, 3, 5 open, closing 3 does nothing, not even a
    // checkpoint, until 5 is closed.
    if (t->open_blocks.size == 0 || t->open_blocks.data[t->open_blocks.size - 1] != index) return;
    const u64 b = context_checkpoint(ctx);
    // Segment b is the block's last and the end is exclusive: begin 3 and b = 5 give [3, 6),
    // segments 3 to 5.
    if (CBNode* node = cb_node_at(t, index)) node->seg_end = b + 1;
    t->open_blocks.size -= 1;
}

VEXAPI int VEXAPI_Ctl_CBTreeSealed(const Tape* tape) { return cb_tree_sealed(tape) ? 1 : 0; }

VEXAPI int VEXAPI_Ctl_CBNodeChildCount(const Tape* tape, uint64_t index, uint64_t* count) {
    const CBNode* node = cb_node_at(query_tape(tape), index);
    if (!node) return 0;
    if (count) *count = node->children.size;
    return 1;
}

// k is a position in the parent's list, in order of attachment; the value written is the child's
// index on the tape.
VEXAPI int VEXAPI_Ctl_CBNodeChildAt(const Tape* tape, uint64_t index, uint64_t k, uint64_t* child) {
    const CBNode* node = cb_node_at(query_tape(tape), index);
    if (!node || k >= node->children.size) return 0;
    if (child) *child = static_cast<u64>(node->children.data[k]->index);
    return 1;
}

// The root yields 1 with a parent of -1, so only the return value tells whether the node exists.
VEXAPI int VEXAPI_Ctl_CBNodeParent(const Tape* tape, uint64_t index, int64_t* parent) {
    const CBNode* node = cb_node_at(query_tape(tape), index);
    if (!node) return 0;
    if (parent) *parent = node->parent;
    return 1;
}

// The range is half-open. An end of 0 marks a block not yet closed, or a root not yet sealed.
VEXAPI int VEXAPI_Ctl_CBNodeRange(const Tape* tape, uint64_t index, uint64_t* begin, uint64_t* end) {
    const CBNode* node = cb_node_at(query_tape(tape), index);
    if (!node) return 0;
    if (begin) *begin = node->seg_begin;
    if (end) *end = node->seg_end;
    return 1;
}

VEXAPI int VEXAPI_Ctl_CBNodeSupportedKinds(const Tape* tape, uint64_t index, uint32_t* mask) {
    const CBNode* node = cb_node_at(query_tape(tape), index);
    if (!node) return 0;
    if (mask) *mask = node->supported_kinds;
    return 1;
}

VEXAPI int VEXAPI_Ctl_CBNodeIsSequential(const Tape* tape, uint64_t index, int32_t* flag) {
    const CBNode* node = cb_node_at(query_tape(tape), index);
    if (!node) return 0;
    if (flag) *flag = node->is_sequential() ? 1 : 0;
    return 1;
}

// The pointer is the node's own copy, freed with the node: callers must not free it.
VEXAPI const char* VEXAPI_Ctl_CBNodeName(const Tape* tape, uint64_t index) {
    const CBNode* node = cb_node_at(query_tape(tape), index);
    return node ? node->name : nullptr;
}

VEXAPI int32_t VEXAPI_Ctl_CBReinstallVTable(Tape* tape, uint64_t index, const CBClientTable* table) {
    if (!tape || !table) return 0;
    CBNode* node = cb_node_at(tape, index);
    CBClientNode* client = node ? node->as_client() : nullptr;
    // Only a client block still marked not_installed accepts a table, so a second install on the
    // same block returns 0.
    if (!client || !client->not_installed) return 0;
    client->table = *table;
    // Kept in step with the table because VEXAPI_Ctl_CBNodeSupportedKinds reads the node's field.
    client->supported_kinds = table->supported_kinds;
    client->not_installed = 0;
    return 1;
}

}  // extern "C"
