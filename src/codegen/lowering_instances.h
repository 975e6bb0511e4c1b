// The lowering instances of the seven generators: their pool configurations and differences as
// traits over lower_segment, and the named entry points, thin wrappers over the generator class
// (each generator binds its own instance; tests run them on the emulator's profiles).
#pragma once

#include "codegen/lowering_variant.h"
#include "codegen/segment_lowering.h"

namespace vexang {

// AVX2 assembly text: the x86 machine-code pools, no chunk test, select_by_index for integer
// elements as well.
template <u16 First>
struct Avx2AsmLoweringTraits : X64JitLoweringTraits<First> {
    static constexpr bool chunks = false;
    static constexpr bool select_by_index_int = false;
};

// AVX-512 text (Jit false) and machine code (Jit true): values in zmm ValueFirst..31, bools only in
// mask registers k MaskFirst..7, iblend for the integer selects, no chunks, both pools written back.
template <u16 ValueFirst, u16 MaskFirst, bool Jit>
struct Avx512LoweringTraits {
    static constexpr u16 value_first = ValueFirst;
    static constexpr u16 value_count = 32 - ValueFirst;
    static constexpr bool mask_pool = true;
    static constexpr u16 mask_first = MaskFirst;
    static constexpr u16 mask_count = 8 - MaskFirst;
    static constexpr u16 max_value_register = 31;
    static constexpr u16 max_mask_register = 7;
    static constexpr bool chunks = false;
    static constexpr bool int_loads = false;
    static constexpr bool iblend = true;
    static constexpr bool select_by_index_int = Jit;
    static constexpr bool read_table_int = false;
    static constexpr bool native_expm1 = false;
    static constexpr u32 begin_values = 32;
    static constexpr u32 begin_masks = 8;
};
template <bool Jit> using Avx512V1Traits = Avx512LoweringTraits<1, 1, Jit>;
template <bool Jit> using Avx512V2Traits = Avx512LoweringTraits<2, 1, Jit>;
template <bool Jit> using Avx512V3Traits = Avx512LoweringTraits<4, 1, Jit>;
template <bool Jit> using Avx512V4Traits = Avx512LoweringTraits<4, 4, Jit>;
template <bool Jit> using Avx512V5Traits = Avx512LoweringTraits<6, 4, Jit>;

// C++ source: Pack variables r1..r31, Mask variables m1..m15 (r0 and m0 in no pool), integer banks
// through load_int/store_int, expm1 and log1p computed, the integer forms of the array reads.
struct CLoweringTraits {
    static constexpr u16 value_first = 1;
    static constexpr u16 value_count = 31;
    static constexpr bool mask_pool = true;
    static constexpr u16 mask_first = 1;
    static constexpr u16 mask_count = 15;
    static constexpr u16 max_value_register = 31;
    static constexpr u16 max_mask_register = 15;
    static constexpr bool chunks = false;
    static constexpr bool int_loads = true;
    static constexpr bool iblend = false;
    static constexpr bool select_by_index_int = true;
    static constexpr bool read_table_int = true;
    static constexpr bool native_expm1 = true;
    static constexpr u32 begin_values = 32;
    static constexpr u32 begin_masks = 16;
};

// AArch64 text (Text true: integer banks through load_int/store_int) and machine code: v7..v31,
// masks among them, the chunk test (only the machine-code generator ever has a limit).
template <bool Text>
struct Arm64LoweringTraits {
    static constexpr u16 value_first = 7;
    static constexpr u16 value_count = 25;
    static constexpr bool mask_pool = false;
    static constexpr u16 mask_first = 1;
    static constexpr u16 mask_count = 0;
    static constexpr u16 max_value_register = 31;
    static constexpr u16 max_mask_register = 7;
    static constexpr bool chunks = true;
    static constexpr bool int_loads = Text;
    static constexpr bool iblend = false;
    static constexpr bool select_by_index_int = true;
    static constexpr bool read_table_int = false;
    static constexpr bool native_expm1 = false;
    static constexpr u32 begin_values = 32;
    static constexpr u32 begin_masks = 15;  // as the x86 machine-code instance; only the value count differs
};

// The named entry points (generator, entry name, sealed tape, start, end[, last-use cache]).
#define VEXA_LOWERING_INSTANCE_(fn, traits)                                                                 \
    template <class G>                                                                                      \
    bool fn(G& g, const char* name, const Tape* tape, u64 start, u64 end, LastUseCache* cache = nullptr) { \
        return lower_segment<G, traits>(g, name, tape, start, end, cache);                                 \
    }
VEXA_LOWERING_INSTANCE_(lower_segment_x64_jit_v1, X64JitLoweringTraits<1>)
VEXA_LOWERING_INSTANCE_(lower_segment_x64_jit_v2, X64JitLoweringTraits<2>)
VEXA_LOWERING_INSTANCE_(lower_segment_x64_jit_v3, X64JitLoweringTraits<4>)
VEXA_LOWERING_INSTANCE_(lower_segment_x64_jit_v4, X64JitLoweringTraits<6>)
VEXA_LOWERING_INSTANCE_(lower_segment_avx2_asm_v1, Avx2AsmLoweringTraits<1>)
VEXA_LOWERING_INSTANCE_(lower_segment_avx2_asm_v2, Avx2AsmLoweringTraits<2>)
VEXA_LOWERING_INSTANCE_(lower_segment_avx2_asm_v3, Avx2AsmLoweringTraits<4>)
VEXA_LOWERING_INSTANCE_(lower_segment_avx2_asm_v4, Avx2AsmLoweringTraits<6>)
VEXA_LOWERING_INSTANCE_(lower_segment_avx512_asm_v1, Avx512V1Traits<false>)
VEXA_LOWERING_INSTANCE_(lower_segment_avx512_asm_v2, Avx512V2Traits<false>)
VEXA_LOWERING_INSTANCE_(lower_segment_avx512_asm_v3, Avx512V3Traits<false>)
VEXA_LOWERING_INSTANCE_(lower_segment_avx512_asm_v4, Avx512V4Traits<false>)
VEXA_LOWERING_INSTANCE_(lower_segment_avx512_asm_v5, Avx512V5Traits<false>)
VEXA_LOWERING_INSTANCE_(lower_segment_avx512_jit_v1, Avx512V1Traits<true>)
VEXA_LOWERING_INSTANCE_(lower_segment_avx512_jit_v2, Avx512V2Traits<true>)
VEXA_LOWERING_INSTANCE_(lower_segment_avx512_jit_v3, Avx512V3Traits<true>)
VEXA_LOWERING_INSTANCE_(lower_segment_avx512_jit_v4, Avx512V4Traits<true>)
VEXA_LOWERING_INSTANCE_(lower_segment_avx512_jit_v5, Avx512V5Traits<true>)
VEXA_LOWERING_INSTANCE_(lower_segment_c, CLoweringTraits)
VEXA_LOWERING_INSTANCE_(lower_segment_arm64_asm, Arm64LoweringTraits<true>)
VEXA_LOWERING_INSTANCE_(lower_segment_arm64_jit, Arm64LoweringTraits<false>)
#undef VEXA_LOWERING_INSTANCE_

}  // namespace vexang
