// The operation set every code generator offers to the segment lowering and to the reverse-kernel
// compiler. The caller owns register allocation and names registers by number (u16, destination
// first) and tape storage by (slot, bank); the generator owns instruction choice, its private
// scratch registers, plane-pointer caching, math routine placement, chunking and the hand-over of
// the finished kernel as a KernelArtifact.
//
// The lowering is one template over the generator, so every call binds statically to the
// generator's own member. SegmentEmitter is what every generator has; the optional operations
// (integer loads and stores of their own, the integer blend, the integer forms of the array reads
// and the chunking operations) are separate concepts that a lowering instance tests for.
//
// Lanes and registers, in short: a value register holds W floating lanes or W integer lanes of the
// same width (int64 in f64 kernels, int32 in f32 kernels); a mask is per lane true or false, held
// in a value register (all bits of a lane set for true) or in a mask register file of its own.
// Register 0 and mask register 0 belong to no pool: any operation may overwrite them, except that
// mask_and, mask_or, mask_xor and mask_not leave register 0 alone unless they write it.
#pragma once

#include <concepts>

#include "codegen/kernel_artifact.h"

namespace vexang {

// One element of an element list (array reads and lower bounds over variables): a variable
// (bank, slot) or a constant (constant-pool index of its value).
struct ArrayElementRef {
    u8 is_variable;      // 1 variable element, 0 constant element
    u8 bank;             // the variable's bank nibble (0 for a constant element)
    u64 slot;            // the variable's slot (0 for a constant element)
    u64 constant_index;  // the pool index of a constant element's value (0 for a variable element)
};
static_assert(sizeof(ArrayElementRef) == 24, "ArrayElementRef is 24 bytes");

// The 78 operations every generator has. expm1_ and log1p_ are among them: every generator but the
// C++ source generator answers them like set_unsupported (the kernel is marked failed).
template <class G>
concept SegmentEmitter = requires(G& g, const char* name, KernelArtifact* artifact, u16 r, u64 slot, u32 bank,
                                  u64 index, u32 stride, i64 count, double x, i64 n, u8 truth,
                                  const ArrayElementRef* elements) {
    // Framing and hand-over.
    g.begin_kernel(name, u32{}, u32{}, u32{});  // name, value count, mask count, spare count
    g.end_kernel();
    g.take_artifact(artifact);
    g.set_unsupported(r, r);

    // Loads, stores and immediates.
    g.load_v(r, slot, bank);
    g.load_scalar(r, slot, bank);
    g.load_const(r, index);
    g.load_int_const(r, index);
    g.load_bool(r, slot, bank);
    g.store_v(r, slot, bank);
    g.store_bool(r, slot, bank);
    g.load_d(r, slot, bank);
    g.store_d(r, slot, bank);
    g.set_imm(r, x);
    g.set_int_imm(r, n);
    g.mask_imm(r, truth);

    // Floating point.
    g.add(r, r, r);
    g.sub(r, r, r);
    g.mul(r, r, r);
    g.div(r, r, r);
    g.pow_(r, r, r);
    g.atan2_(r, r, r);
    g.max_(r, r, r);
    g.min_(r, r, r);
    g.fma(r, r, r, r);
    g.neg(r, r);
    g.fabs_(r, r);
    g.sqrt_(r, r);
    g.exp_(r, r);
    g.log_(r, r);
    g.sin_(r, r);
    g.cos_(r, r);
    g.tan_(r, r);
    g.asin_(r, r);
    g.acos_(r, r);
    g.atan_(r, r);
    g.sinh_(r, r);
    g.cosh_(r, r);
    g.tanh_(r, r);
    g.asinh_(r, r);
    g.acosh_(r, r);
    g.atanh_(r, r);
    g.erf_(r, r);
    g.erfc_(r, r);
    g.cbrt_(r, r);
    g.expm1_(r, r);
    g.log1p_(r, r);
    g.floor_(r, r);
    g.ceil_(r, r);
    g.trunc_(r, r);
    g.mov(r, r);

    // Comparisons and masks.
    g.cmp_lt(r, r, r);
    g.cmp_le(r, r, r);
    g.cmp_gt(r, r, r);
    g.cmp_ge(r, r, r);
    g.cmp_eq(r, r, r);
    g.cmp_ne(r, r, r);
    g.is_nan(r, r);
    g.is_finite(r, r);
    g.is_inf(r, r);
    g.mask_and(r, r, r);
    g.mask_or(r, r, r);
    g.mask_xor(r, r, r);
    g.mask_not(r, r);
    g.blend(r, r, r, r);

    // Integers.
    g.iadd(r, r, r);
    g.isub(r, r, r);
    g.imul(r, r, r);
    g.cmp_ilt(r, r, r);
    g.cmp_igt(r, r, r);
    g.cmp_ieq(r, r, r);
    g.iround(r, r);
    g.itod(r, r);
    g.itrunc(r, r);

    // Array reads and lower bounds.
    g.select_by_index(r, elements, count, r);
    g.read_table(r, index, stride, count, r);
    g.lower_bound_table(r, index, stride, count, r);
    g.lower_bound_vars(r, elements, count, r);
};

// Integer loads and stores of their own (the C++ source and AArch64 text generators); every other
// generator uses load_v and store_v for integer variables.
template <class G>
concept EmitterHasIntLoads = requires(G& g, u16 r, u64 slot, u32 bank) {
    g.load_int(r, slot, bank);
    g.store_int(r, slot, bank);
};

// The integer blend under a mask (the AVX-512 generators); the others blend integers with blend.
template <class G>
concept EmitterHasIblend = requires(G& g, u16 r) { g.iblend(r, r, r, r); };

// The integer-element form of select_by_index.
template <class G>
concept EmitterHasSelectByIndexInt = requires(G& g, u16 r, i64 count, const ArrayElementRef* elements) {
    g.select_by_index_int(r, elements, count, r);
};

// The integer form of read_table (the C++ source generator only).
template <class G>
concept EmitterHasReadTableInt = requires(G& g, u16 r, u64 index, u32 stride, i64 count) {
    g.read_table_int(r, index, stride, count, r);
};

// Generators that cut long kernels into chunks: the lowering asks before an op whether it must
// start a new chunk (argument: the MathRoutineId the op calls, or -1).
template <class G>
concept EmitterChunks = requires(G& g, i32 routine) {
    { g.would_overflow_chunk(routine) } -> std::convertible_to<bool>;
    g.close_chunk();
};

// Chunking machine-code generators hand chunk i + 1 over as its own artifact.
template <class G>
concept EmitterHandsOverChunks = requires(G& g, KernelArtifact* artifact, u64 i) { g.chunk_processor(artifact, i); };

// All 86 operations: what the reference emulator under tests offers.
template <class G>
concept CompleteSegmentEmitter = SegmentEmitter<G> && EmitterHasIntLoads<G> && EmitterHasIblend<G> &&
                                 EmitterHasSelectByIndexInt<G> && EmitterHasReadTableInt<G> && EmitterChunks<G> &&
                                 EmitterHandsOverChunks<G>;

}  // namespace vexang
