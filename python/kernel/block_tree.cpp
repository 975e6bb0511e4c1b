/*
 * Walks, names and prints a tape's tree of blocks by asking the engine about one node at a time.
 * Small wrappers turn a failed query into a neutral value, so the code built on them tests for -1
 * or 0 instead of handling errors. The iterator derives its pre-order from child and parent
 * queries, and both the name search and the printed outline run on it. Paths are built by climbing
 * from a node to its root and resolved by descending from node 0.
 */
#include "kernel/block_tree.h"

#include <cstdio>
#include <cstring>

namespace vexa_py {

namespace {

using ull = unsigned long long;

// Two missing names count as equal, while a missing name differs from an empty one; the null test
// also keeps strcmp away from null pointers.
bool sameName(const char* a, const char* b) {
    if (!a || !b) return a == b;
    return std::strcmp(a, b) == 0;
}

// The text is a slice of a longer path with no terminator of its own, so lengths are compared
// before bytes. An empty slice matches nothing, because a display name has at least one character.
bool displayNameIs(const Tape* tape, int64_t node, const char* text, size_t length) {
    const char* n = blockDisplayName(tape, node);
    return std::strlen(n) == length && std::memcmp(n, text, length) == 0;
}

// Closes `levels` levels of the outline, from `node` (printed at width) up through its parents:
// a node with children whose last child ends before the node does gets the trailing gap line.
void closeLevels(const Tape* tape, int64_t node, int width, int levels) {
    // Width and node move up together. With a node at depth 3 followed by one at depth 1, the
    // outline passes width 8 and levels 3, which covers depths 3, 2 and 1 at widths 8, 6 and 4.
    for (int k = 0; k < levels && node != -1; ++k, width -= 2) {
        const uint64_t children = blockChildCount(tape, node);
        BlockRange r;
        if (children > 0 && blockRange(tape, node, &r)) {
            const uint64_t last = lastChildEnd(tape, node, children);
            // A node [10..50) whose last child ends at 40 prints [40..50); a child ending at 50
            // leaves no gap and no line.
            if (last < r.end) std::printf("%*s(inline [%llu..%llu))\n", width, "", ull(last), ull(r.end));
        }
        node = blockParent(tape, node);
    }
}

// Where the gap before a child starts: the end of its nearest readable earlier sibling, else the
// parent's begin.
uint64_t leadingEdge(const Tape* tape, int64_t node) {
    const int64_t parent = blockParent(tape, node);
    const uint64_t n = blockChildCount(tape, parent);
    uint64_t k = 0;
    while (k < n && blockChildAt(tape, parent, k) != node) ++k;
    // Testing before decrementing lets the unsigned counter stop at 0, and a first child (k = 0)
    // skips the loop and falls back to the parent's begin.
    for (uint64_t j = k; j-- > 0;) {
        BlockRange r;
        const int64_t sibling = blockChildAt(tape, parent, j);
        if (sibling != -1 && blockRange(tape, sibling, &r)) return r.end;
    }
    BlockRange r;
    return blockRange(tape, parent, &r) ? r.begin : 0;
}

}  // namespace

bool blockRange(const Tape* tape, int64_t node, BlockRange* range) {
    // Negative ids must be refused before the cast, which would turn -1 into the largest uint64_t.
    if (node < 0) return false;
    uint64_t b = 0, e = 0;
    if (!VEXAPI_Ctl_CBNodeRange(tape, static_cast<uint64_t>(node), &b, &e)) return false;
    // A null range makes the call a plain test of whether the node can be read; on failure the
    // caller's struct is left untouched.
    if (range) *range = BlockRange{b, e};
    return true;
}

int64_t blockParent(const Tape* tape, int64_t node) {
    int64_t parent = -1;
    // Any negative parent becomes -1, so callers can compare with that one value.
    if (node < 0 || !VEXAPI_Ctl_CBNodeParent(tape, static_cast<uint64_t>(node), &parent) || parent < 0) return -1;
    return parent;
}

uint64_t blockChildCount(const Tape* tape, int64_t node) {
    uint64_t count = 0;
    if (node < 0 || !VEXAPI_Ctl_CBNodeChildCount(tape, static_cast<uint64_t>(node), &count)) return 0;
    return count;
}

int64_t blockChildAt(const Tape* tape, int64_t node, uint64_t k) {
    uint64_t child = 0;
    // An id above INT64_MAX would not fit the signed type, where negative values mean "no node".
    if (node < 0 || !VEXAPI_Ctl_CBNodeChildAt(tape, static_cast<uint64_t>(node), k, &child) ||
        child > static_cast<uint64_t>(INT64_MAX))
        return -1;
    return static_cast<int64_t>(child);
}

const char* blockDisplayName(const Tape* tape, int64_t node) {
    const char* n = node < 0 ? nullptr : VEXAPI_Ctl_CBNodeName(tape, static_cast<uint64_t>(node));
    return (n && *n) ? n : "?";
}

bool blockIsSequential(const Tape* tape, int64_t node) {
    int32_t flag = 0;
    return node >= 0 && VEXAPI_Ctl_CBNodeIsSequential(tape, static_cast<uint64_t>(node), &flag) && flag != 0;
}

uint32_t blockSupportedKinds(const Tape* tape, int64_t node) {
    uint32_t mask = 0;
    if (node < 0 || !VEXAPI_Ctl_CBNodeSupportedKinds(tape, static_cast<uint64_t>(node), &mask)) return 0;
    return mask;
}

int blockDepth(const Tape* tape, int64_t node) {
    int depth = 0;
    // The cap ends the climb even if the parent links form a cycle.
    for (int64_t p = blockParent(tape, node); p != -1 && depth <= kBlockDepthCap; p = blockParent(tape, p)) ++depth;
    return depth;
}

int64_t nextAfterSubtree(const Tape* tape, int64_t node) {
    // Bounded like the depth, so that a malformed parent chain cannot hold the walk.
    for (int step = 0; node != -1 && step <= kBlockDepthCap; ++step) {
        const int64_t parent = blockParent(tape, node);
        if (parent == -1) return -1;
        const uint64_t n = blockChildCount(tape, parent);
        for (uint64_t k = 0; k < n; ++k) {
            if (blockChildAt(tape, parent, k) != node) continue;
            // A last child, or one whose next sibling cannot be read, leads up to the parent for
            // another try. If 0 has children 1 and 4, and 1 has 2 and 3, then node 3 climbs to 1
            // and yields 4, while 4 yields -1.
            if (k + 1 < n) {
                const int64_t next = blockChildAt(tape, parent, k + 1);
                if (next != -1) return next;
            }
            break;
        }
        node = parent;
    }
    return -1;
}

uint64_t lastChildEnd(const Tape* tape, int64_t node, uint64_t childCount) {
    for (uint64_t k = childCount; k-- > 0;) {
        const int64_t child = blockChildAt(tape, node, k);
        BlockRange r;
        if (child != -1 && blockRange(tape, child, &r)) return r.end;
    }
    BlockRange own;
    return blockRange(tape, node, &own) ? own.begin : 0;
}

// The end marker is the first node outside the subtree, so the walk needs no stack or depth count.
// An unreadable start leaves the iterator done from the outset.
BlockIterator::BlockIterator(const Tape* tape, int64_t start) : tape_(tape), current_(-1), end_(-1) {
    if (!blockRange(tape, start, nullptr)) return;
    current_ = start;
    end_ = nextAfterSubtree(tape, start);
}

void BlockIterator::advance() {
    if (done()) return;
    current_ = blockChildCount(tape_, current_) > 0 ? blockChildAt(tape_, current_, 0)
                                                    : nextAfterSubtree(tape_, current_);
}

std::string blockPath(const Tape* tape, int64_t node) {
    if (!blockRange(tape, node, nullptr)) return std::string();
    std::vector<int64_t> chain{node};
    for (int64_t p = blockParent(tape, node); p != -1; p = blockParent(tape, p)) {
        chain.push_back(p);
        // Also ends the climb when parent links form a cycle, before the chain can grow without
        // limit.
        if (chain.size() >= static_cast<size_t>(kBlockDepthCap) + 1) return std::string();
    }
    std::string path;
    // The chain runs from node to root, so it is read backwards to put the root first.
    for (size_t i = chain.size(); i-- > 0;) {
        const int64_t n = chain[i];
        if (i + 1 < chain.size()) path += '/';
        path += blockDisplayName(tape, n);
        if (i + 1 == chain.size()) continue;  // the root carries no index
        const int64_t parent = chain[i + 1];
        const char* name = VEXAPI_Ctl_CBNodeName(tape, static_cast<uint64_t>(n));
        const uint64_t children = blockChildCount(tape, parent);
        uint64_t same = 0, position = 0;
        for (uint64_t k = 0; k < children; ++k) {
            const int64_t c = blockChildAt(tape, parent, k);
            const char* other = c == -1 ? nullptr : VEXAPI_Ctl_CBNodeName(tape, static_cast<uint64_t>(c));
            if (c == -1 || !sameName(name, other)) continue;
            // The position is the number of same-named siblings seen before this node.
            if (c == n) position = same;
            ++same;
        }
        // Only a shared name gets an index: three "newton" children become newton[0] to newton[2],
        // a single one stays "newton".
        if (same > 1) {
            char index[24];
            std::snprintf(index, sizeof index, "[%llu]", ull(position));
            path += index;
        }
    }
    return path;
}

int64_t blockByPath(const Tape* tape, const char* path, size_t length) {
    if (!path || length == 0) return -1;
    int64_t current = -1;
    size_t start = 0;
    for (bool first = true;; first = false) {
        size_t stop = start;
        while (stop < length && path[stop] != '/') ++stop;
        // One component [start, stop): "name[k]" or "name".
        size_t nameLength = stop - start;
        uint64_t index = 0;
        const char* open = static_cast<const char*>(std::memchr(path + start, '[', stop - start));
        // Without a closing bracket at the end of the component, a '[' stays part of the name and
        // the index remains 0.
        if (open && stop > start && path[stop - 1] == ']') {
            nameLength = static_cast<size_t>(open - (path + start));
            for (const char* d = open + 1; d < path + stop - 1 && *d >= '0' && *d <= '9'; ++d)
                index = index * 10 + static_cast<uint64_t>(*d - '0');
        }
        const char* name = path + start;
        if (first) {
            // The first component must name node 0, with no index or with [0].
            if (!displayNameIs(tape, 0, name, nameLength) || !blockRange(tape, 0, nullptr) || index != 0) return -1;
            current = 0;
        } else {
            const uint64_t children = blockChildCount(tape, current);
            if (children == 0) return -1;
            int64_t found = -1;
            uint64_t count = 0;
            for (uint64_t k = 0; k < children && found == -1; ++k) {
                const int64_t c = blockChildAt(tape, current, k);
                if (c == -1 || !displayNameIs(tape, c, name, nameLength)) continue;
                // Matches are counted from 0, so "newton[2]" takes the third child of that name.
                if (count++ == index) found = c;
            }
            if (found == -1) return -1;
            current = found;
        }
        // A trailing slash gives one more, empty component, which matches no child and yields -1.
        if (stop >= length) return current;
        start = stop + 1;
    }
}

std::vector<int64_t> findBlocksByName(const Tape* tape, const char* name, size_t length) {
    std::vector<int64_t> ids;
    for (BlockIterator it(tape, 0); !it.done(); it.advance()) {
        const char* n = VEXAPI_Ctl_CBNodeName(tape, static_cast<uint64_t>(it.node()));
        // The raw name is compared here, so nodes without a name are not found under "?".
        if (n && std::strlen(n) == length && std::memcmp(n, name, length) == 0) ids.push_back(it.node());
    }
    return ids;
}

void printBlockTree(const Tape* tape, int64_t root) {
    if (!blockRange(tape, root, nullptr)) {
        std::printf("(no block tree)\n");
        return;
    }
    const int rootDepth = blockDepth(tape, root);
    int64_t previous = -1;
    int e = -1;
    for (BlockIterator it(tape, root); !it.done(); it.advance()) {
        const int64_t c = it.node();
        const int i = blockDepth(tape, c) - rootDepth;
        // A node no deeper than the previous one means that subtrees have ended; their trailing
        // gaps must be printed before this node's own lines.
        if (previous != -1 && e >= i) closeLevels(tape, previous, 2 * e + 2, e - i + 1);
        BlockRange r;
        const bool readable = blockRange(tape, c, &r);
        if (i >= 1) {
            if (!readable) {
                std::printf("%*s(no block tree)\n", 2 * i, "");
                // Recorded even for an unreadable node, so that the next closing starts from the
                // right depth.
                previous = c;
                e = i;
                continue;
            }
            const uint64_t edge = leadingEdge(tape, c);
            if (edge < r.begin) std::printf("%*s(inline [%llu..%llu))\n", 2 * i, "", ull(edge), ull(r.begin));
        }
        const uint32_t m = blockSupportedKinds(tape, c);
        // Mask 5 prints kinds{scalar,avx2}; without bit 1 the list opens with "none", so mask 4
        // prints kinds{none,avx2}.
        std::printf("%*s%s '%s' [%llu..%llu) kinds{%s%s%s%s%s%s%s%s}\n", 2 * i, "", c == root ? "root" : "block",
                    blockDisplayName(tape, c), ull(r.begin), ull(r.end), (m & 1) ? "scalar" : "none",
                    (m & 4) ? ",avx2" : "", (m & 16) ? ",avx512" : "", (m & 64) ? ",arm64" : "",
                    (m & 2) ? ",scalar-f32" : "", (m & 8) ? ",avx2-f32" : "", (m & 32) ? ",avx512-f32" : "",
                    (m & 128) ? ",arm64-f32" : "");
        previous = c;
        e = i;
    }
    // No later node triggers the last closing, so e + 1 levels are closed here, up to and
    // including the root.
    if (previous != -1) closeLevels(tape, previous, 2 * e + 2, e + 1);
}

}  // namespace vexa_py
