// Navigation of a tape's compute-block tree, written over the engine's node queries only: depth,
// pre-order walk, paths such as "top/pricer/newton[2]" and their lookup, and the printed outline.
// A failed query reads as no range, parent -1, no children, child -1, no name, not sequential and
// mask 0; nothing here caches.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vexaNG/apiNG.h"

namespace vexa_py {

// Deepest chain the helpers follow: a node 4096 or more levels down has no path.
constexpr int kBlockDepthCap = 4096;

struct BlockRange {
    uint64_t begin = 0;
    uint64_t end = 0;
};

bool blockRange(const Tape* tape, int64_t node, BlockRange* range);
int64_t blockParent(const Tape* tape, int64_t node);
uint64_t blockChildCount(const Tape* tape, int64_t node);
int64_t blockChildAt(const Tape* tape, int64_t node, uint64_t k);
// The node's name, "?" when it has none or an empty one.
const char* blockDisplayName(const Tape* tape, int64_t node);
bool blockIsSequential(const Tape* tape, int64_t node);
uint32_t blockSupportedKinds(const Tape* tape, int64_t node);

// Parent steps from the node to the root, at most kBlockDepthCap + 1.
int blockDepth(const Tape* tape, int64_t node);
// The node that follows the node's whole subtree in pre-order, or -1.
int64_t nextAfterSubtree(const Tape* tape, int64_t node);
// The range end of the node's last readable child, or the node's own begin when none can be read.
uint64_t lastChildEnd(const Tape* tape, int64_t node, uint64_t childCount);

// Pre-order walk over the subtree of a start node.
class BlockIterator {
public:
    BlockIterator(const Tape* tape, int64_t start);
    bool done() const { return current_ == -1 || current_ == end_; }
    int64_t node() const { return current_; }
    void advance();

private:
    const Tape* tape_;
    int64_t current_;
    int64_t end_;
};

// "top/x/newton[1]"; empty when the node's range cannot be read or it lies too deep.
std::string blockPath(const Tape* tape, int64_t node);
// The id a path names, or -1.
int64_t blockByPath(const Tape* tape, const char* path, size_t length);
// Every node whose name is exactly the given text, in pre-order.
std::vector<int64_t> findBlocksByName(const Tape* tape, const char* name, size_t length);
// Prints the outline of the subtree to the C library's standard output (not flushed).
void printBlockTree(const Tape* tape, int64_t root);

}  // namespace vexa_py
