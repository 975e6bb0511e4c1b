// Attributes of the interpreter's walks that jump through a table per record.
#pragma once

// Keeps each rule's own jump to the next entry: gcc would otherwise merge those tails back into
// one shared dispatch jump, which predicts worse. clang has no such per-function switch; its
// builds take the walks as it lays them out (the bits are the same either way).
#if defined(__clang__)
#define VEXA_KEEP_RULE_TAILS
#else
#define VEXA_KEEP_RULE_TAILS gnu::optimize("no-crossjumping", "no-tree-tail-merge")
#endif
