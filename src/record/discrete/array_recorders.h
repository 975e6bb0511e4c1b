// Classification of a client array read by an active index.
#pragma once

#include "recording/recording_context.h"

namespace vexang {

// A client array as the tape stores it: the ArrayKind (0 values, 1 random non-differentiable
// codes, 2 frozen differentiable {code, value} pairs, 3 random differentiable codes, 4 mixed
// pairs with code 0 for an element read by its value), its items, ok (0: the classification
// failed) and the OR of the kind nibbles of the coded elements. The caller frees the items.
struct ClassifiedArray {
    u8 kind;
    GrowArray<u64> items;
    u8 ok;
    u64 kind_or;
};

// Element i of the array lives at base + i * stride * 8. A negative count, an array whose
// addresses or items overflow, or a failed allocation gives ok 0.
ClassifiedArray array_classify(RecordingContext* c, i64 count, const void* base, u64 stride);

}  // namespace vexang
