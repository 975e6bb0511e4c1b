// The array lookups of the x86 assembly texts, shared by the AVX2 text (ymm registers, vector
// masks, 4 lanes) and the AVX-512 text (zmm registers, k masks, 8 lanes): a read of an element list
// or of a constant table by a per-lane index, and the lower bound of a per-lane key in a constant
// table or an element list. Index and result lanes are int64, elements and keys doubles, so they
// exist only in double-precision kernels. Nothing loops at run time: every candidate and every
// search pass is unrolled as the text is printed.
//
// Scratch: AVX2 ymm0-ymm5, ymm15 and rax; AVX-512 zmm0-zmm5, k1-k3 and rax (the reads use only the
// lower part of it: ymm0, ymm1, ymm15 / zmm0-zmm2, k1). The destination is written last (a search)
// or after the index has been copied (a read), so it may be the index or key register.
#pragma once

#include "codegen/byte_buffer.h"
#include "codegen/segment_emitter.h"

namespace vexang::processor {

// What a lookup needs of the text processor that prints it.
struct X86ArrayText {
    ByteBuffer* text;
    bool avx512;  // zmm and k registers, 64-byte rows; else ymm, 32-byte rows
    void* processor;
    // The register holding the base pointer of plane `plane` of v (side 0): prints its load first
    // when the processor's cache had to bind it.
    const char* (*bank_pointer)(void* processor, u32 side, u32 plane);
};

template <class P>
X86ArrayText x86_array_text(P& p, ByteBuffer* text, bool avx512) {
    return {text, avx512, &p, [](void* q, u32 side, u32 plane) { return static_cast<P*>(q)->bank_pointer(side, plane); }};
}

// The most elements a select_by_index prints (one compare-and-blend group each).
inline constexpr i64 kX86TextMaxSelectElements = 4096;
// The most elements of a lower_bound_vars list that is not consecutive slots of one plane (every
// pass prints a group per element).
inline constexpr i64 kX86TextMaxScatteredElements = 8;

// Each prints one lookup of a double-precision kernel and returns true, or returns false having
// printed nothing of it when the lookup cannot be printed; the caller then marks its kernel
// unsupported.
//
// d = element clamp(index, 0, n - 1) of the list. Refused for n <= 0, n above
// kX86TextMaxSelectElements, a bool-plane element, or an element beyond a 2 GiB displacement.
bool x86_text_select_by_index(const X86ArrayText& t, u16 d, const ArrayElementRef* elements, i64 n, u16 index);
// d = pool[offset + stride * clamp(index, 0, n - 1)]; n <= 0 reads nothing and gives 0. Refused
// for a stride other than 1 or 2 and an offset above 0xFFFFFFF.
bool x86_text_read_table(const X86ArrayText& t, u16 d, u64 offset, u32 stride, i64 n, u16 index);
// d = the lower bound of x among pool[offset + stride * j], j < n: 1 + floor(log2 n) passes; n <= 0
// gives 0. A NaN key or entry never counts as less. Refused as x86_text_read_table.
bool x86_text_lower_bound_table(const X86ArrayText& t, u16 d, u64 offset, u32 stride, i64 n, u16 x);
// The same over an element list: consecutive slots of one plane are gathered, any other list is
// assembled per lane from its elements in every pass. Refused for n <= 0, a bool-plane element, a
// list that is not consecutive with more than kX86TextMaxScatteredElements elements, and a first
// element beyond a 2 GiB displacement.
bool x86_text_lower_bound_vars(const X86ArrayText& t, u16 d, const ArrayElementRef* elements, i64 n, u16 x);

}  // namespace vexang::processor
