/*
 * Checks whether each compute block of a tape can replay on the workspace kind behind a dispatch
 * tag, and prints the refusal when one cannot. Both functions map the tag to its table row first;
 * the compile API passes the block found by the check to the notice.
 */
#include "compile/block_kinds.h"

#include <cstdio>

#include "blocks/cb_node.h"
#include "compile/backend_ids.h"
#include "lane_pack/workspace_kinds.h"

namespace vexang {

namespace {

const WorkspaceKindInfo* kind_of_tag(u8 tag) {
    for (const WorkspaceKindInfo& k : kWorkspaceKinds)
        if (k.tag == tag) return &k;
    return nullptr;
}

}  // namespace

const CBNode* block_refusing_tag(const Tape* tape, u8 tag) {
    const WorkspaceKindInfo* kind = kind_of_tag(tag);
    if (!kind) return nullptr;
    const u64 n = cb_node_count(tape);
    for (u64 i = 0; i < n; ++i) {
        const CBNode* node = cb_node_at(tape, i);
        // The mask is indexed by the row's kind number, not by the tag: kind 3 tests bit 3, value
        // 8. Null nodes are skipped.
        if (node && !((node->supported_kinds >> kind->kind) & 1)) return node;
    }
    return nullptr;
}

void block_refusal_notice(u32 id, const CBNode* node) {
    const WorkspaceKindInfo* kind = kind_of_tag(backend_dispatch_tag(id));
    std::fprintf(stderr,
                 "[vexa] the %s backend compiles for the %s workspace kind, on which block '%s' (node %lld) of "
                 "this tape does not replay - no kernels were installed for it.\n[vexa] The segments stay "
                 "untried: compile them with a backend of a workspace kind that every block of the tape "
                 "supports.\n",
                 backend_display_name(id), kind ? kind->short_name : "?", node->name ? node->name : "",
                 static_cast<long long>(node->index));
    std::fflush(stderr);
}

}  // namespace vexang
