// What the segment lowering needs to turn the array ops (reads of an interned client array by an
// active index, and lower bounds of an active key in one) into table or element-list operations.
#pragma once

#include "codegen/segment_emitter.h"
#include "vexaNG/apiNG.h"

namespace vexang {

// The form of an array op; all zero for opcodes outside 43-53.
struct ArrayOpClass {
    u8 array_op;        // 0: 43-53
    u8 integer_result;  // 1: the result is an integer
    u8 constant_table;  // 2: the elements are read from the pool as a table
    u8 lower_bound;     // 3: LowerBound (its form follows the descriptor's kind)
    u8 table_of_pairs;  // 4: stride 2, from the second entry of the first pair
    u8 element_list;    // 5: an element list
    u8 element_pairs;   // 6: the element list is built from {code, value} pairs
};
static_assert(sizeof(ArrayOpClass) == 7);

ArrayOpClass array_op_class(u8 opcode);

// The element list of a descriptor: a newly allocated array of `length` refs (engine_free), or null
// when the length is 0 (or does not fit memory) or the allocation fails. Without pairs every
// element is the variable whose code sits at offset + i; with pairs, the pair at offset + 2i gives
// a variable when its code is not 0 and has bit 0 set, else the constant at offset + 2i + 1.
// The pool entries are not bounds-checked here: the caller has checked offset and length.
ArrayElementRef* array_element_refs(const u64* pool, const ArrayDescriptor& d, bool pairs);
void array_element_refs_free(ArrayElementRef* refs);

}  // namespace vexang
