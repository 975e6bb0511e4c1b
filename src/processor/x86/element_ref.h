// The element of an element list (array reads and lower bounds over variables), as the segment
// emitter contract defines it.
#pragma once

#if __has_include("codegen/segment_emitter.h")
#include "codegen/segment_emitter.h"
#else
#include "recording/runtime.h"

namespace vexang {

// A variable (bank, slot) or a constant (constant-pool index of its value).
struct ArrayElementRef {
    u8 is_variable;      // 1 variable element, 0 constant element
    u8 bank;             // the variable's bank nibble (0 for a constant element)
    u64 slot;            // the variable's slot (0 for a constant element)
    u64 constant_index;  // the pool index of a constant element's value (0 for a variable element)
};
static_assert(sizeof(ArrayElementRef) == 24, "ArrayElementRef is 24 bytes");

}  // namespace vexang
#endif
