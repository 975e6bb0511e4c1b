/*
 * Sorts array opcodes into lowering forms and expands an interned array's pool entries into a list
 * of variables and constants. An opcode without a case gets an all-zero class, so a zero array_op
 * marks it as not an array op.
 */
#include "codegen/array_lowering.h"

#include "record/double/opcodes.h"
#include "recording/runtime.h"

namespace vexang {

ArrayOpClass array_op_class(u8 opcode) {
    switch (opcode) {
        case ArrayGetD0: return {1, 0, 1, 0, 0, 0, 0};
        case ArrayGetD1: case ArrayGetD3: return {1, 0, 0, 0, 0, 1, 0};
        case ArrayGetD2: return {1, 0, 1, 0, 1, 0, 0};
        case ArrayGetI0: return {1, 1, 1, 0, 0, 0, 0};
        case ArrayGetI1: case ArrayGetI3: return {1, 1, 0, 0, 0, 1, 0};
        case ArrayGetI2: return {1, 1, 1, 0, 1, 0, 0};
        case LowerBound: return {1, 1, 1, 1, 0, 0, 0};
        case ArrayGetD4: return {1, 0, 0, 0, 0, 1, 1};
        case ArrayGetI4: return {1, 1, 0, 0, 0, 1, 1};
        default: return {};
    }
}

ArrayElementRef* array_element_refs(const u64* pool, const ArrayDescriptor& d, bool pairs) {
    // Keeps the byte count below 2^63, so the multiplication in the allocation cannot wrap.
    if (d.length == 0 || d.length > (~u64{0} >> 1) / sizeof(ArrayElementRef)) return nullptr;
    auto* refs = static_cast<ArrayElementRef*>(engine_malloc(d.length * sizeof(ArrayElementRef)));
    if (!refs) return nullptr;
    for (u64 i = 0; i < d.length; ++i) {
        ArrayElementRef& e = refs[i];
        const u64 code = pool[pairs ? d.pool_offset + 2 * i : d.pool_offset + i];
        // A code packs a number above four low bits: 0x35 gives 5 and 3. With pairs, an even code
        // means a constant, recorded as the pool index of its value.
        if (!pairs || (code != 0 && (code & 1))) {
            e = {1, static_cast<u8>(code & 15), code >> 4, 0};
        } else {
            e = {0, 0, 0, d.pool_offset + 2 * i + 1};
        }
    }
    return refs;
}

void array_element_refs_free(ArrayElementRef* refs) { engine_free(refs); }

}  // namespace vexang
