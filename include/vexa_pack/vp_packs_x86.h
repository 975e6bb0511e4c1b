/* vexa_pack: the AVX2 and AVX-512 packs and masks (double and float) on the vector registers.
   (Part of vexa_pack.h; included only through it.)

   When a unit defines VEXA_HAVE_AVX2 and is compiled with AVX2 and FMA enabled (-mavx2 -mfma),
   Avx2Pack holds one __m256d and Avx2Mask one ymm register of all-ones or all-zero lanes, and the
   operations below are single vector instructions. Every one gives the bits of the portable
   lane loop it replaces: IEEE operations round once per lane, the fused forms are the FMA
   instructions, max and min swap their operands so that the instruction's second-source rule
   returns the first operand on ties and NaN, ne is the unordered not-equal (true with a NaN
   operand), and the lane sum keeps the fixed halving order. The integer view shares the register
   (a union), so operations without a vector instruction here (64-bit multiply, conversions) stay
   lane loops. The float packs (8 lanes of __m256, 16 of __m512 with a 16-bit k mask) follow the
   same rules on 32-bit lanes. Without those build flags the portable packs serve, with the same
   results. */
#if defined(VEXA_HAVE_AVX2) && defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
/* Defined only inside this branch, so a test for the macro tells whether the AVX2 specializations
   below exist in the unit. */
#define VEXA_AVX2_VECTOR_PACKS 1

/* The meaning of idx depends on the method. Whole-pack forms (loadu, storeu, loadi, storei, dadd)
   count packs, while one-value forms (bcast, store1, storei1, load_lane0, the reduce stores) count
   single elements. With idx 3, loadu reads doubles 12 to 15 and bcast reads double 3. */
template <>
struct VexaLanes<double, 4> {
    /* W times ElemBytes is 32, the size of the register. The literal 4 in the index arithmetic
       below has to stay equal to W. */
    enum { W = 4, ElemBytes = 8 };
    typedef double Elem;
    typedef long long IElem;
    typedef unsigned long long UElem;
    /* Both views cover the same 32 bytes, so iv[l] is the bit pattern of double lane l, not its
       value converted to an integer. */
    union {
        __m256d v;
        long long iv[4];
    };

    /* A raw register becomes a pack here, and the one assignment to v fills both views of the
       union. */
    static VEXA_AINLINE VexaLanes make(__m256d x) {
        VexaLanes r;
        r.v = x;
        return r;
    }
    /* A cast changes only the type: a lane holding 1.0 reads as 0x3FF0000000000000, not as 1.
       of_ints is the exact inverse, so a round trip keeps all bits, NaN payloads included. */
    static VEXA_AINLINE __m256i ints(VexaLanes a) { return _mm256_castpd_si256(a.v); }
    static VEXA_AINLINE VexaLanes of_ints(__m256i x) { return make(_mm256_castsi256_pd(x)); }

    /* The unaligned form puts no 32-byte alignment demand on base, but all four doubles have to be
       readable. Index 2 starts at double 8. */
    static VEXA_AINLINE VexaLanes loadu(const void* base, size_t idx) {
        return make(_mm256_loadu_pd((const double*)base + idx * 4));
    }
    static VEXA_AINLINE void storeu(void* base, size_t idx, VexaLanes a) { _mm256_storeu_pd((double*)base + idx * 4, a.v); }
    /* Copies one double into all four lanes. Here idx steps by one element, not by a pack. */
    static VEXA_AINLINE VexaLanes bcast(const void* base, size_t idx) { return set1(((const double*)base)[idx]); }
    /* Same as bcast because the element is already a double. In the float packs this name reads a
       double and narrows it, so code written for either element type can use one call for double
       constants. */
    static VEXA_AINLINE VexaLanes bcast_f64(const void* base, size_t idx) { return set1(((const double*)base)[idx]); }
    static VEXA_AINLINE VexaLanes set1(double c) { return make(_mm256_set1_pd(c)); }
    /* The bits go through an integer load and a cast, so they land in the register without any
       conversion. storei is the mirror image. */
    static VEXA_AINLINE VexaLanes loadi(const void* base, size_t idx) {
        return of_ints(_mm256_loadu_si256((const __m256i*)((const long long*)base + idx * 4)));
    }
    static VEXA_AINLINE void storei(void* base, size_t idx, VexaLanes a) {
        _mm256_storeu_si256((__m256i*)((long long*)base + idx * 4), ints(a));
    }
    /* Writes only lane 0, taken from the low half of the register, so eight bytes at element idx
       change and the neighbours are untouched. */
    static VEXA_AINLINE void storei1(void* base, size_t idx, VexaLanes a) {
        ((long long*)base)[idx] = _mm_cvtsi128_si64(_mm256_castsi256_si128(ints(a)));
    }
    static VEXA_AINLINE VexaLanes bcasti(const void* base, size_t idx) { return seti1(((const long long*)base)[idx]); }
    static VEXA_AINLINE VexaLanes seti1(long long c) { return of_ints(_mm256_set1_epi64x(c)); }
    /* Reads just one double, so it may be used on the last element of an array where loadu would
       run past the end. */
    static VEXA_AINLINE VexaLanes load_lane0(const void* base, size_t idx) {
        /* _mm256_set_pd lists the highest lane first, so the last argument is lane 0. Lanes 1 to 3
           become +0.0. */
        return make(_mm256_set_pd(0.0, 0.0, 0.0, ((const double*)base)[idx]));
    }
    /* Writes lane 0 only, the counterpart of load_lane0. The upper three lanes are dropped. */
    static VEXA_AINLINE void store1(void* base, size_t idx, VexaLanes a) {
        _mm_store_sd((double*)base + idx, _mm256_castpd256_pd128(a.v));
    }
    /* (t0 + t2) + (t1 + t3): the upper half onto the lower half, then the last pair. */
    static VEXA_AINLINE double reduce_add(VexaLanes a) {
        /* Lanes 1, 2, 3, 4 give h = {1+3, 2+4} = {4, 6}. The pairing is part of the result: for
           1e16, 1, -1e16, 1 it yields 0 + 2 = 2, while a left-to-right sum loses the first 1 to
           rounding and yields 1. */
        const __m128d h = _mm_add_pd(_mm256_castpd256_pd128(a.v), _mm256_extractf128_pd(a.v, 1));
        /* The unpack brings the upper lane of h down to lane 0, and the scalar add then forms 4 +
           6 = 10 from the example. */
        return _mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h)));
    }
    /* Stores one double at element idx, not a whole pack. */
    static VEXA_AINLINE void store_reduce(void* base, size_t idx, VexaLanes a) { ((double*)base)[idx] = reduce_add(a); }
    /* The lanes are summed first and the total is added to memory in one last rounding. Adding the
       lanes to memory one by one could give different bits. */
    static VEXA_AINLINE void add_reduce(void* base, size_t idx, VexaLanes a) {
        ((double*)base)[idx] = ((double*)base)[idx] + reduce_add(a);
    }
    /* Adds lane by lane into four doubles in memory, with no horizontal sum, and idx counts packs.
       The load, add and store are separate steps, so the update is not atomic. */
    static VEXA_AINLINE void dadd(void* base, size_t idx, VexaLanes a) {
        double* p = (double*)base + idx * 4;
        _mm256_storeu_pd(p, _mm256_add_pd(_mm256_loadu_pd(p), a.v));
    }
    /* Spills the lanes to an ordinary array in lane order, for code that works on one lane at a
       time. The buffer needs room for four doubles but no special alignment. */
    static VEXA_AINLINE void store_dlanes(double* buf, VexaLanes a) { _mm256_storeu_pd(buf, a.v); }
    /* Same spill for the integer view. The long long values are the raw lane bits. */
    static VEXA_AINLINE void store_ilanes(long long* buf, VexaLanes a) { _mm256_storeu_si256((__m256i*)buf, ints(a)); }
    static VEXA_AINLINE VexaLanes load_dlanes(const double* buf) { return make(_mm256_loadu_pd(buf)); }
    /* Reverses store_ilanes, so lanes computed as integers in a buffer return to the register bit
       for bit. */
    static VEXA_AINLINE VexaLanes load_ilanes(const long long* buf) {
        return of_ints(_mm256_loadu_si256((const __m256i*)buf));
    }
};
/* The mask specialization below is keyed on this type, which ties each mask to a pack with the
   same lane count and width. */
typedef VexaLanes<double, 4> VexaAvx2D;

/* The mask register is kept in its integer view, so that a lane reads 0 or -1 as in the
   portable masks. */
template <>
struct VexaLaneMask<VexaAvx2D> {
    /* Signed and as wide as a double, so that one mask lane covers exactly one data lane. */
    typedef long long I;
    /* Each lane has to be all ones or all zeros. get, vexa_blend and vexa_store_b look only at the
       top bit of a lane, while the logical operations combine all bits, so a partly set lane would
       be read in different ways. */
    __m256i m;
    /* The AVX compare already delivers all-ones or all-zero lanes, so a change of register type is
       enough. */
    static VEXA_AINLINE VexaLaneMask make(__m256d x) { return of_ints(_mm256_castpd_si256(x)); }
    static VEXA_AINLINE VexaLaneMask of_ints(__m256i x) {
        VexaLaneMask r;
        r.m = x;
        return r;
    }
    /* Reinterprets the mask as doubles because movemask and blendv take that type. The values are
       meaningless as numbers, and only their sign bits are used. */
    VEXA_AINLINE __m256d d() const { return _mm256_castsi256_pd(m); }
    /* Normalizes the argument. With truth = 2 the lanes become -1, whereas broadcasting the 2
       itself would leave the sign bit clear and the lane would read as false. */
    static VEXA_AINLINE VexaLaneMask imm(int truth) {
        return of_ints(_mm256_set1_epi64x(truth ? -1LL : 0LL));
    }
    /* movemask packs the four sign bits into bits 0 to 3. Lanes {-1, 0, -1, 0} give 5, and get(2)
       computes (5 >> 2) & 1 = 1. l has to be in 0 to 3. */
    VEXA_AINLINE bool get(int l) const { return ((_mm256_movemask_pd(d()) >> l) & 1) != 0; }
    /* The lane number is known only at run time, while the insert instructions need a constant, so
       the mask goes through a stack array. l has to be in 0 to 3, since it indexes that array
       directly. */
    VEXA_AINLINE void set(int l, bool t) {
        long long x[4];
        _mm256_storeu_si256((__m256i*)x, m);
        x[l] = t ? -1LL : 0LL;
        m = _mm256_loadu_si256((const __m256i*)x);
    }
    /* The ordered compares are false in a lane where either operand is NaN, and a quiet NaN raises
       no invalid flag. So vexa_not(lt(a, b)) is not the same as ge(a, b): with a NaN the first is
       true and the second false. */
    static VEXA_AINLINE VexaLaneMask lt(VexaAvx2D a, VexaAvx2D b) { return make(_mm256_cmp_pd(a.v, b.v, _CMP_LT_OQ)); }
    static VEXA_AINLINE VexaLaneMask le(VexaAvx2D a, VexaAvx2D b) { return make(_mm256_cmp_pd(a.v, b.v, _CMP_LE_OQ)); }
    static VEXA_AINLINE VexaLaneMask gt(VexaAvx2D a, VexaAvx2D b) { return make(_mm256_cmp_pd(a.v, b.v, _CMP_GT_OQ)); }
    static VEXA_AINLINE VexaLaneMask ge(VexaAvx2D a, VexaAvx2D b) { return make(_mm256_cmp_pd(a.v, b.v, _CMP_GE_OQ)); }
    /* Compares values, not bits: +0.0 equals -0.0, and a NaN does not equal itself. */
    static VEXA_AINLINE VexaLaneMask eq(VexaAvx2D a, VexaAvx2D b) { return make(_mm256_cmp_pd(a.v, b.v, _CMP_EQ_OQ)); }
    /* Exact complement of eq in every lane, since the unordered case counts as true here and as
       false there. */
    static VEXA_AINLINE VexaLaneMask ne(VexaAvx2D a, VexaAvx2D b) { return make(_mm256_cmp_pd(a.v, b.v, _CMP_NEQ_UQ)); }
    /* AVX2 has a signed 64-bit greater-than but no less-than, so a < b is computed as b > a. The
       comparison is signed: -1 is less than 0. */
    static VEXA_AINLINE VexaLaneMask ilt(VexaAvx2D a, VexaAvx2D b) {
        return of_ints(_mm256_cmpgt_epi64(VexaAvx2D::ints(b), VexaAvx2D::ints(a)));
    }
    static VEXA_AINLINE VexaLaneMask igt(VexaAvx2D a, VexaAvx2D b) {
        return of_ints(_mm256_cmpgt_epi64(VexaAvx2D::ints(a), VexaAvx2D::ints(b)));
    }
    /* Works on bit patterns, unlike eq. +0.0 and -0.0 differ here, and two NaNs with the same bits
       are equal. */
    static VEXA_AINLINE VexaLaneMask ieq(VexaAvx2D a, VexaAvx2D b) {
        return of_ints(_mm256_cmpeq_epi64(VexaAvx2D::ints(a), VexaAvx2D::ints(b)));
    }
    /* Comparing a value with itself is unordered exactly when it is NaN, so no constant is needed. */
    static VEXA_AINLINE VexaLaneMask is_nan(VexaAvx2D a) { return make(_mm256_cmp_pd(a.v, a.v, _CMP_UNORD_Q)); }
    /* Clears the sign bit, so -infinity (0xFFF0000000000000) becomes 0x7FF0000000000000. The
       result is never negative as an integer, which is what lets the signed compares in is_finite
       and is_inf order it correctly. */
    static VEXA_AINLINE __m256i magnitude_(VexaAvx2D a) {
        return _mm256_and_si256(VexaAvx2D::ints(a), _mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFLL));
    }
    /* Infinity and NaN have all exponent bits set, so their magnitude is at least
       0x7FF0000000000000. For -1.0 the magnitude is 0x3FF0000000000000, which is below the limit
       and gives true. Infinity equals the limit and NaN exceeds it, so both give false. */
    static VEXA_AINLINE VexaLaneMask is_finite(VexaAvx2D a) {
        return of_ints(_mm256_cmpgt_epi64(_mm256_set1_epi64x(0x7FF0000000000000LL), magnitude_(a)));
    }
    /* Only infinity has a full exponent with a zero fraction, so equality separates it from NaN.
       Both signs match because the magnitude is compared. */
    static VEXA_AINLINE VexaLaneMask is_inf(VexaAvx2D a) {
        return of_ints(_mm256_cmpeq_epi64(magnitude_(a), _mm256_set1_epi64x(0x7FF0000000000000LL)));
    }
    /* Reads one byte per lane, and idx counts groups of four: index 2 covers bytes 8 to 11. */
    static VEXA_AINLINE VexaLaneMask load_b(const void* base, size_t idx) {
        int bytes;
        /* memcpy reads exactly four bytes at any address without alignment or aliasing rules
           getting in the way. */
        memcpy(&bytes, (const unsigned char*)base + idx * 4, 4);
        /* Each byte is zero-extended to a 64-bit lane. x86 is little-endian, so the first byte in
           memory becomes lane 0. */
        const __m256i wide = _mm256_cvtepu8_epi64(_mm_cvtsi32_si128(bytes));
        /* The compare marks the zero bytes, and the xor turns that round. Bytes {1, 0, 7, 0}
           compare as {0, -1, 0, -1} and end as {-1, 0, -1, 0}, so any nonzero byte counts as true. */
        return of_ints(_mm256_xor_si256(_mm256_cmpeq_epi64(wide, _mm256_setzero_si256()), _mm256_set1_epi64x(-1LL)));
    }
    /* One byte decides all lanes, and idx counts single bytes here. */
    static VEXA_AINLINE VexaLaneMask load_b_scalar(const void* base, size_t idx) {
        return imm(((const unsigned char*)base)[idx] != 0);
    }
};

/* In the arithmetic operators no lane affects another. A division by zero gives an infinity or NaN
   in its own lane, and the neighbours keep their normal results. */
VEXA_AINLINE VexaAvx2D operator+(VexaAvx2D a, VexaAvx2D b) { return VexaAvx2D::make(_mm256_add_pd(a.v, b.v)); }
VEXA_AINLINE VexaAvx2D operator-(VexaAvx2D a, VexaAvx2D b) { return VexaAvx2D::make(_mm256_sub_pd(a.v, b.v)); }
VEXA_AINLINE VexaAvx2D operator*(VexaAvx2D a, VexaAvx2D b) { return VexaAvx2D::make(_mm256_mul_pd(a.v, b.v)); }
VEXA_AINLINE VexaAvx2D operator/(VexaAvx2D a, VexaAvx2D b) { return VexaAvx2D::make(_mm256_div_pd(a.v, b.v)); }
/* Flipping the sign bit turns +0.0 into -0.0, which the subtraction 0.0 - a would not do. It also
   never rounds. */
VEXA_AINLINE VexaAvx2D operator-(VexaAvx2D a) { return VexaAvx2D::make(_mm256_xor_pd(a.v, _mm256_set1_pd(-0.0))); }
/* andnot inverts its first operand, so this keeps everything except the sign bit. -0.0 becomes
   +0.0, and a NaN stays a NaN. */
VEXA_AINLINE VexaAvx2D vexa_fabs(VexaAvx2D a) { return VexaAvx2D::make(_mm256_andnot_pd(_mm256_set1_pd(-0.0), a.v)); }
/* The result depends on the argument order with NaN: vexa_max(NaN, 1) is NaN and vexa_max(1, NaN)
   is 1. Passing a and b in their natural order would reverse both. */
VEXA_AINLINE VexaAvx2D vexa_max(VexaAvx2D a, VexaAvx2D b) { return VexaAvx2D::make(_mm256_max_pd(b.v, a.v)); }
/* Zeros of opposite sign compare as equal, so the first argument wins: vexa_min(+0.0, -0.0) is
   +0.0. */
VEXA_AINLINE VexaAvx2D vexa_min(VexaAvx2D a, VexaAvx2D b) { return VexaAvx2D::make(_mm256_min_pd(b.v, a.v)); }
/* Correctly rounded in each lane. A negative input gives NaN, except that -0.0 stays -0.0. */
VEXA_AINLINE VexaAvx2D vexa_sqrt(VexaAvx2D a) { return VexaAvx2D::make(_mm256_sqrt_pd(a.v)); }
/* The direction is part of the instruction, so the current rounding mode has no influence, and
   NO_EXC keeps the inexact flag from being raised. -2.7 becomes -2.0. */
VEXA_AINLINE VexaAvx2D vexa_trunc(VexaAvx2D a) {
    return VexaAvx2D::make(_mm256_round_pd(a.v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC));
}
/* Rounds towards minus infinity, so -2.1 becomes -3.0 where vexa_trunc gives -2.0. */
VEXA_AINLINE VexaAvx2D vexa_floor(VexaAvx2D a) {
    return VexaAvx2D::make(_mm256_round_pd(a.v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC));
}
/* Rounds towards plus infinity. -2.9 becomes -2.0, and -0.5 becomes -0.0 because the sign is kept. */
VEXA_AINLINE VexaAvx2D vexa_ceil(VexaAvx2D a) {
    return VexaAvx2D::make(_mm256_round_pd(a.v, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC));
}
/* The product is not rounded before c is added. For a = 2, b = 3, c = 10 the three fused forms
   give 16 here, -4 in vexa_fms and 4 in vexa_fnma. */
VEXA_AINLINE VexaAvx2D vexa_fma(VexaAvx2D a, VexaAvx2D b, VexaAvx2D c) {
    return VexaAvx2D::make(_mm256_fmadd_pd(a.v, b.v, c.v));
}
/* Computes a * b - c, so c is the value subtracted. */
VEXA_AINLINE VexaAvx2D vexa_fms(VexaAvx2D a, VexaAvx2D b, VexaAvx2D c) {
    return VexaAvx2D::make(_mm256_fmsub_pd(a.v, b.v, c.v));
}
/* Computes c - a * b: the product is negated, not the whole result. */
VEXA_AINLINE VexaAvx2D vexa_fnma(VexaAvx2D a, VexaAvx2D b, VexaAvx2D c) {
    return VexaAvx2D::make(_mm256_fnmadd_pd(a.v, b.v, c.v));
}
/* Wraps modulo 2^64 on overflow, with no undefined behaviour as in a signed scalar addition.
   vexa_isub wraps in the same way. */
VEXA_AINLINE VexaAvx2D vexa_iadd(VexaAvx2D a, VexaAvx2D b) {
    return VexaAvx2D::of_ints(_mm256_add_epi64(VexaAvx2D::ints(a), VexaAvx2D::ints(b)));
}
VEXA_AINLINE VexaAvx2D vexa_isub(VexaAvx2D a, VexaAvx2D b) {
    return VexaAvx2D::of_ints(_mm256_sub_epi64(VexaAvx2D::ints(a), VexaAvx2D::ints(b)));
}
/* The bitwise forms can use the double-typed instructions because these act on raw bits. No lane
   is treated as a number, so NaN patterns pass unchanged. */
VEXA_AINLINE VexaAvx2D vexa_iand(VexaAvx2D a, VexaAvx2D b) { return VexaAvx2D::make(_mm256_and_pd(a.v, b.v)); }
VEXA_AINLINE VexaAvx2D vexa_ior(VexaAvx2D a, VexaAvx2D b) { return VexaAvx2D::make(_mm256_or_pd(a.v, b.v)); }
VEXA_AINLINE VexaAvx2D vexa_ixor(VexaAvx2D a, VexaAvx2D b) { return VexaAvx2D::make(_mm256_xor_pd(a.v, b.v)); }
/* One count serves all lanes. A count of 64 or more clears them, unlike a C shift, where it is
   undefined. A negative n also clears them, because the move zero-extends it into a very large
   unsigned count. */
VEXA_AINLINE VexaAvx2D vexa_ishl(VexaAvx2D a, int n) {
    return VexaAvx2D::of_ints(_mm256_sll_epi64(VexaAvx2D::ints(a), _mm_cvtsi32_si128(n)));
}
/* A logical shift: zeros enter from the left, and the sign is not copied. -1 shifted right by 60
   gives 15. */
VEXA_AINLINE VexaAvx2D vexa_ishr(VexaAvx2D a, int n) {
    return VexaAvx2D::of_ints(_mm256_srl_epi64(VexaAvx2D::ints(a), _mm_cvtsi32_si128(n)));
}

typedef VexaLaneMask<VexaAvx2D> VexaAvx2DMask;
/* Works on whole lanes of ones or zeros, so the result keeps the same form. The same holds for
   vexa_or and vexa_xor. */
VEXA_AINLINE VexaAvx2DMask vexa_and(VexaAvx2DMask a, VexaAvx2DMask b) {
    return VexaAvx2DMask::of_ints(_mm256_and_si256(a.m, b.m));
}
VEXA_AINLINE VexaAvx2DMask vexa_or(VexaAvx2DMask a, VexaAvx2DMask b) {
    return VexaAvx2DMask::of_ints(_mm256_or_si256(a.m, b.m));
}
VEXA_AINLINE VexaAvx2DMask vexa_xor(VexaAvx2DMask a, VexaAvx2DMask b) {
    return VexaAvx2DMask::of_ints(_mm256_xor_si256(a.m, b.m));
}
/* The xor inverts every bit, so it yields a valid mask only when the input lanes are all ones or
   all zeros. */
VEXA_AINLINE VexaAvx2DMask vexa_not(VexaAvx2DMask a) {
    return VexaAvx2DMask::of_ints(_mm256_xor_si256(a.m, _mm256_set1_epi64x(-1LL)));
}
/* Takes a where the mask is true and b elsewhere. blendv picks its second operand when the sign
   bit is set, which is why b is passed first. */
VEXA_AINLINE VexaAvx2D vexa_blend(VexaAvx2DMask m, VexaAvx2D a, VexaAvx2D b) {
    return VexaAvx2D::make(_mm256_blendv_pd(b.v, a.v, m.d()));
}
/* Writes one byte per lane, exactly 0 or 1, to the group of four that load_b reads with the same
   idx. */
VEXA_AINLINE void vexa_store_b(void* base, size_t idx, VexaAvx2DMask m) {
    /* Mask lanes {-1, 0, -1, 0} give bits = 5, and the loop writes the bytes 1, 0, 1, 0. */
    const int bits = _mm256_movemask_pd(m.d());
    unsigned char* p = (unsigned char*)base + idx * 4;
    for (int l = 0; l < 4; ++l) p[l] = (unsigned char)((bits >> l) & 1);
}
/* Stores lane 0 alone as one byte at byte idx. The other lanes are ignored, even if they differ. */
VEXA_AINLINE void vexa_store_b_scalar(void* base, size_t idx, VexaAvx2DMask m) {
    ((unsigned char*)base)[idx] = (unsigned char)(_mm256_movemask_pd(m.d()) & 1);
}

/* The AVX2 float pack: one __m256 of 8 lanes with the int view in the same register, its mask
   all-ones or all-zero 32-bit lanes; the same rules as the double pack. */
template <>
struct VexaLanes<float, 8> {
    /* Eight lanes of four bytes fill the same 32-byte register. The literal 8 in the whole-pack
       index arithmetic below has to match W. */
    enum { W = 8, ElemBytes = 4 };
    typedef float Elem;
    typedef int IElem;
    typedef unsigned int UElem;
    /* iv[l] holds the bits of float lane l, which lets per-lane integer code and vector code work
       on one object. */
    union {
        __m256 v;
        int iv[8];
    };

    static VEXA_AINLINE VexaLanes make(__m256 x) {
        VexaLanes r;
        r.v = x;
        return r;
    }
    /* Keeps the bits: a lane with 1.0f reads as 0x3F800000. Conversion by value is done by
       vexa_itod instead. */
    static VEXA_AINLINE __m256i ints(VexaLanes a) { return _mm256_castps_si256(a.v); }
    static VEXA_AINLINE VexaLanes of_ints(__m256i x) { return make(_mm256_castsi256_ps(x)); }

    /* Needs 32 readable bytes at any alignment. Index 2 starts at float 16. */
    static VEXA_AINLINE VexaLanes loadu(const void* base, size_t idx) {
        return make(_mm256_loadu_ps((const float*)base + idx * 8));
    }
    static VEXA_AINLINE void storeu(void* base, size_t idx, VexaLanes a) { _mm256_storeu_ps((float*)base + idx * 8, a.v); }
    static VEXA_AINLINE VexaLanes bcast(const void* base, size_t idx) { return set1(((const float*)base)[idx]); }
    /* The source array holds doubles, so idx steps by eight bytes even though this is a float
       pack. The value is rounded to float once, before the broadcast, so all lanes get identical
       bits. */
    static VEXA_AINLINE VexaLanes bcast_f64(const void* base, size_t idx) { return set1((float)((const double*)base)[idx]); }
    static VEXA_AINLINE VexaLanes set1(float c) { return make(_mm256_set1_ps(c)); }
    static VEXA_AINLINE VexaLanes loadi(const void* base, size_t idx) {
        return of_ints(_mm256_loadu_si256((const __m256i*)((const int*)base + idx * 8)));
    }
    /* Writes the raw 32-bit patterns of all eight lanes, with idx counting groups of eight ints. */
    static VEXA_AINLINE void storei(void* base, size_t idx, VexaLanes a) {
        _mm256_storeu_si256((__m256i*)((int*)base + idx * 8), ints(a));
    }
    /* Only lane 0 is written, as one int at element idx. */
    static VEXA_AINLINE void storei1(void* base, size_t idx, VexaLanes a) {
        ((int*)base)[idx] = _mm_cvtsi128_si32(_mm256_castsi256_si128(ints(a)));
    }
    static VEXA_AINLINE VexaLanes bcasti(const void* base, size_t idx) { return seti1(((const int*)base)[idx]); }
    static VEXA_AINLINE VexaLanes seti1(int c) { return of_ints(_mm256_set1_epi32(c)); }
    /* The setr form lists lane 0 first, the reverse of the set form used in the double pack, so
       the loaded value comes first here. A single float is read. */
    static VEXA_AINLINE VexaLanes load_lane0(const void* base, size_t idx) {
        return make(_mm256_setr_ps(((const float*)base)[idx], 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f));
    }
    static VEXA_AINLINE void store1(void* base, size_t idx, VexaLanes a) {
        _mm_store_ss((float*)base + idx, _mm256_castps256_ps128(a.v));
    }
    /* t_i + t_(i+4), then (a0 + a2) + (a1 + a3). */
    static VEXA_AINLINE float reduce_add(VexaLanes a) {
        /* Lanes 1 to 8 give q = {1+5, 2+6, 3+7, 4+8} = {6, 8, 10, 12}. */
        const __m128 q = _mm_add_ps(_mm256_castps256_ps128(a.v), _mm256_extractf128_ps(a.v, 1));
        /* movehl copies the upper pair of q onto the lower one, so the low lanes of h are 6+10 =
           16 and 8+12 = 20. The upper two lanes of h are not used afterwards. */
        const __m128 h = _mm_add_ps(q, _mm_movehl_ps(q, q));
        /* The shuffle moves lane 1 of h to lane 0, and the scalar add gives 16 + 20 = 36. Changing
           the order of these steps could change the rounding. */
        return _mm_cvtss_f32(_mm_add_ss(h, _mm_shuffle_ps(h, h, 1)));
    }
    static VEXA_AINLINE void store_reduce(void* base, size_t idx, VexaLanes a) { ((float*)base)[idx] = reduce_add(a); }
    /* Rounds the lane total to float before it meets the value in memory, so the memory operand
       takes part in just one addition. */
    static VEXA_AINLINE void add_reduce(void* base, size_t idx, VexaLanes a) {
        ((float*)base)[idx] = ((float*)base)[idx] + reduce_add(a);
    }
    /* Adds each lane to its own float in memory. add_reduce, by contrast, adds the sum of the
       lanes to one float. */
    static VEXA_AINLINE void dadd(void* base, size_t idx, VexaLanes a) {
        float* p = (float*)base + idx * 8;
        _mm256_storeu_ps(p, _mm256_add_ps(_mm256_loadu_ps(p), a.v));
    }
    /* The name is shared with the double pack, but the buffer here holds eight floats. */
    static VEXA_AINLINE void store_dlanes(float* buf, VexaLanes a) { _mm256_storeu_ps(buf, a.v); }
    static VEXA_AINLINE void store_ilanes(int* buf, VexaLanes a) { _mm256_storeu_si256((__m256i*)buf, ints(a)); }
    static VEXA_AINLINE VexaLanes load_dlanes(const float* buf) { return make(_mm256_loadu_ps(buf)); }
    static VEXA_AINLINE VexaLanes load_ilanes(const int* buf) { return of_ints(_mm256_loadu_si256((const __m256i*)buf)); }
};
/* Names the pack type that the mask specialization and the float overloads below take. */
typedef VexaLanes<float, 8> VexaAvx2F;

template <>
struct VexaLaneMask<VexaAvx2F> {
    /* As wide as a float, so eight mask lanes line up with eight data lanes. */
    typedef int I;
    /* Holds eight lanes of 0 or -1. vexa_not and the other logical operations rely on whole lanes,
       while get and vexa_blend read just the sign bits. */
    __m256i m;
    static VEXA_AINLINE VexaLaneMask make(__m256 x) { return of_ints(_mm256_castps_si256(x)); }
    static VEXA_AINLINE VexaLaneMask of_ints(__m256i x) {
        VexaLaneMask r;
        r.m = x;
        return r;
    }
    VEXA_AINLINE __m256 f() const { return _mm256_castsi256_ps(m); }
    /* Any nonzero truth becomes -1 in each lane, so the sign bit is set for the operations that
       test it. */
    static VEXA_AINLINE VexaLaneMask imm(int truth) { return of_ints(_mm256_set1_epi32(truth ? -1 : 0)); }
    /* movemask returns eight bits, with bit l belonging to lane l. l has to be in 0 to 7. */
    VEXA_AINLINE bool get(int l) const { return ((_mm256_movemask_ps(f()) >> l) & 1) != 0; }
    /* Goes through memory because l is a run-time value. An l outside 0 to 7 would write beyond
       the array x. */
    VEXA_AINLINE void set(int l, bool t) {
        int x[8];
        _mm256_storeu_si256((__m256i*)x, m);
        x[l] = t ? -1 : 0;
        m = _mm256_loadu_si256((const __m256i*)x);
    }
    /* False in lanes with a NaN, as are le, gt, ge and eq. Negating one of them is therefore not
       the same as using the opposite compare. */
    static VEXA_AINLINE VexaLaneMask lt(VexaAvx2F a, VexaAvx2F b) { return make(_mm256_cmp_ps(a.v, b.v, _CMP_LT_OQ)); }
    static VEXA_AINLINE VexaLaneMask le(VexaAvx2F a, VexaAvx2F b) { return make(_mm256_cmp_ps(a.v, b.v, _CMP_LE_OQ)); }
    static VEXA_AINLINE VexaLaneMask gt(VexaAvx2F a, VexaAvx2F b) { return make(_mm256_cmp_ps(a.v, b.v, _CMP_GT_OQ)); }
    static VEXA_AINLINE VexaLaneMask ge(VexaAvx2F a, VexaAvx2F b) { return make(_mm256_cmp_ps(a.v, b.v, _CMP_GE_OQ)); }
    static VEXA_AINLINE VexaLaneMask eq(VexaAvx2F a, VexaAvx2F b) { return make(_mm256_cmp_ps(a.v, b.v, _CMP_EQ_OQ)); }
    static VEXA_AINLINE VexaLaneMask ne(VexaAvx2F a, VexaAvx2F b) { return make(_mm256_cmp_ps(a.v, b.v, _CMP_NEQ_UQ)); }
    /* Swaps the operands of the signed greater-than, since AVX2 offers no 32-bit less-than. */
    static VEXA_AINLINE VexaLaneMask ilt(VexaAvx2F a, VexaAvx2F b) {
        return of_ints(_mm256_cmpgt_epi32(VexaAvx2F::ints(b), VexaAvx2F::ints(a)));
    }
    static VEXA_AINLINE VexaLaneMask igt(VexaAvx2F a, VexaAvx2F b) {
        return of_ints(_mm256_cmpgt_epi32(VexaAvx2F::ints(a), VexaAvx2F::ints(b)));
    }
    /* Bitwise equality: +0.0f and -0.0f are different here but equal under eq. */
    static VEXA_AINLINE VexaLaneMask ieq(VexaAvx2F a, VexaAvx2F b) {
        return of_ints(_mm256_cmpeq_epi32(VexaAvx2F::ints(a), VexaAvx2F::ints(b)));
    }
    static VEXA_AINLINE VexaLaneMask is_nan(VexaAvx2F a) { return make(_mm256_cmp_ps(a.v, a.v, _CMP_UNORD_Q)); }
    /* Removes the sign, which leaves a non-negative int. Without this step every negative float
       would pass the signed test in is_finite, even -infinity. */
    static VEXA_AINLINE __m256i magnitude_(VexaAvx2F a) {
        return _mm256_and_si256(VexaAvx2F::ints(a), _mm256_set1_epi32(0x7FFFFFFF));
    }
    /* 0x7F800000 is the pattern of infinity. 1.0f has magnitude 0x3F800000 and passes, while
       infinity is equal and NaN is larger, so both fail. */
    static VEXA_AINLINE VexaLaneMask is_finite(VexaAvx2F a) {
        return of_ints(_mm256_cmpgt_epi32(_mm256_set1_epi32(0x7F800000), magnitude_(a)));
    }
    /* Equality with the infinity pattern excludes NaN, whose fraction bits are not all zero. */
    static VEXA_AINLINE VexaLaneMask is_inf(VexaAvx2F a) {
        return of_ints(_mm256_cmpeq_epi32(magnitude_(a), _mm256_set1_epi32(0x7F800000)));
    }
    /* Eight bytes make one mask, so index 1 covers bytes 8 to 15. */
    static VEXA_AINLINE VexaLaneMask load_b(const void* base, size_t idx) {
        long long bytes;
        /* The memcpy makes the eight-byte read valid at any address. */
        memcpy(&bytes, (const unsigned char*)base + idx * 8, 8);
        /* Widens each byte to a 32-bit lane, with the first byte in lane 0. The move from a 64-bit
           general register needs a 64-bit target. */
        const __m256i wide = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(bytes));
        /* Lanes equal to zero become -1 and the xor flips them, so a byte of 1 and a byte of 255
           both give a full true lane. */
        return of_ints(_mm256_xor_si256(_mm256_cmpeq_epi32(wide, _mm256_setzero_si256()), _mm256_set1_epi32(-1)));
    }
    static VEXA_AINLINE VexaLaneMask load_b_scalar(const void* base, size_t idx) {
        return imm(((const unsigned char*)base)[idx] != 0);
    }
};
typedef VexaLaneMask<VexaAvx2F> VexaAvx2FMask;

VEXA_AINLINE VexaAvx2F operator+(VexaAvx2F a, VexaAvx2F b) { return VexaAvx2F::make(_mm256_add_ps(a.v, b.v)); }
VEXA_AINLINE VexaAvx2F operator-(VexaAvx2F a, VexaAvx2F b) { return VexaAvx2F::make(_mm256_sub_ps(a.v, b.v)); }
VEXA_AINLINE VexaAvx2F operator*(VexaAvx2F a, VexaAvx2F b) { return VexaAvx2F::make(_mm256_mul_ps(a.v, b.v)); }
VEXA_AINLINE VexaAvx2F operator/(VexaAvx2F a, VexaAvx2F b) { return VexaAvx2F::make(_mm256_div_ps(a.v, b.v)); }
/* -0.0f has only the sign bit set, so the xor negates zeros, infinities and NaNs as well without
   rounding. */
VEXA_AINLINE VexaAvx2F operator-(VexaAvx2F a) { return VexaAvx2F::make(_mm256_xor_ps(a.v, _mm256_set1_ps(-0.0f))); }
VEXA_AINLINE VexaAvx2F vexa_fabs(VexaAvx2F a) { return VexaAvx2F::make(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), a.v)); }
/* With vexa_max(1, NaN) the result is 1, and with the arguments exchanged it is NaN. Callers that
   care about NaN have to choose the order. */
VEXA_AINLINE VexaAvx2F vexa_max(VexaAvx2F a, VexaAvx2F b) { return VexaAvx2F::make(_mm256_max_ps(b.v, a.v)); }
VEXA_AINLINE VexaAvx2F vexa_min(VexaAvx2F a, VexaAvx2F b) { return VexaAvx2F::make(_mm256_min_ps(b.v, a.v)); }
VEXA_AINLINE VexaAvx2F vexa_sqrt(VexaAvx2F a) { return VexaAvx2F::make(_mm256_sqrt_ps(a.v)); }
/* Uses a fixed direction in place of the current rounding mode, as vexa_floor and vexa_ceil do.
   For -1.5f the three give -1, -2 and -1. */
VEXA_AINLINE VexaAvx2F vexa_trunc(VexaAvx2F a) {
    return VexaAvx2F::make(_mm256_round_ps(a.v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC));
}
VEXA_AINLINE VexaAvx2F vexa_floor(VexaAvx2F a) {
    return VexaAvx2F::make(_mm256_round_ps(a.v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC));
}
VEXA_AINLINE VexaAvx2F vexa_ceil(VexaAvx2F a) {
    return VexaAvx2F::make(_mm256_round_ps(a.v, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC));
}
VEXA_AINLINE VexaAvx2F vexa_fma(VexaAvx2F a, VexaAvx2F b, VexaAvx2F c) { return VexaAvx2F::make(_mm256_fmadd_ps(a.v, b.v, c.v)); }
VEXA_AINLINE VexaAvx2F vexa_fms(VexaAvx2F a, VexaAvx2F b, VexaAvx2F c) { return VexaAvx2F::make(_mm256_fmsub_ps(a.v, b.v, c.v)); }
/* Subtracts the product from c with a single rounding. A separate multiply and subtract would
   round twice and could differ in the last bit. */
VEXA_AINLINE VexaAvx2F vexa_fnma(VexaAvx2F a, VexaAvx2F b, VexaAvx2F c) {
    return VexaAvx2F::make(_mm256_fnmadd_ps(a.v, b.v, c.v));
}
VEXA_AINLINE VexaAvx2F vexa_iadd(VexaAvx2F a, VexaAvx2F b) {
    return VexaAvx2F::of_ints(_mm256_add_epi32(VexaAvx2F::ints(a), VexaAvx2F::ints(b)));
}
VEXA_AINLINE VexaAvx2F vexa_isub(VexaAvx2F a, VexaAvx2F b) {
    return VexaAvx2F::of_ints(_mm256_sub_epi32(VexaAvx2F::ints(a), VexaAvx2F::ints(b)));
}
/* Keeps the low 32 bits of each product, which are the same for signed and unsigned operands.
   65536 * 65536 gives 0. */
VEXA_AINLINE VexaAvx2F vexa_imul(VexaAvx2F a, VexaAvx2F b) {
    return VexaAvx2F::of_ints(_mm256_mullo_epi32(VexaAvx2F::ints(a), VexaAvx2F::ints(b)));
}
VEXA_AINLINE VexaAvx2F vexa_iand(VexaAvx2F a, VexaAvx2F b) { return VexaAvx2F::make(_mm256_and_ps(a.v, b.v)); }
VEXA_AINLINE VexaAvx2F vexa_ior(VexaAvx2F a, VexaAvx2F b) { return VexaAvx2F::make(_mm256_or_ps(a.v, b.v)); }
VEXA_AINLINE VexaAvx2F vexa_ixor(VexaAvx2F a, VexaAvx2F b) { return VexaAvx2F::make(_mm256_xor_ps(a.v, b.v)); }
/* Counts of 32 or more, and negative ones, give zero in all lanes. */
VEXA_AINLINE VexaAvx2F vexa_ishl(VexaAvx2F a, int n) {
    return VexaAvx2F::of_ints(_mm256_sll_epi32(VexaAvx2F::ints(a), _mm_cvtsi32_si128(n)));
}
/* Fills with zeros from the left, so a negative lane becomes non-negative for counts of 1 and up:
   -1 shifted by 28 gives 15. */
VEXA_AINLINE VexaAvx2F vexa_ishr(VexaAvx2F a, int n) {
    return VexaAvx2F::of_ints(_mm256_srl_epi32(VexaAvx2F::ints(a), _mm_cvtsi32_si128(n)));
}
/* Converts by value, from the int view to float. Integers beyond 2^24 may not fit exactly:
   16777217 becomes 16777216 under the default rounding. */
VEXA_AINLINE VexaAvx2F vexa_itod(VexaAvx2F a) { return VexaAvx2F::make(_mm256_cvtepi32_ps(VexaAvx2F::ints(a))); }
VEXA_AINLINE VexaAvx2FMask vexa_and(VexaAvx2FMask a, VexaAvx2FMask b) { return VexaAvx2FMask::of_ints(_mm256_and_si256(a.m, b.m)); }
VEXA_AINLINE VexaAvx2FMask vexa_or(VexaAvx2FMask a, VexaAvx2FMask b) { return VexaAvx2FMask::of_ints(_mm256_or_si256(a.m, b.m)); }
VEXA_AINLINE VexaAvx2FMask vexa_xor(VexaAvx2FMask a, VexaAvx2FMask b) { return VexaAvx2FMask::of_ints(_mm256_xor_si256(a.m, b.m)); }
VEXA_AINLINE VexaAvx2FMask vexa_not(VexaAvx2FMask a) { return VexaAvx2FMask::of_ints(_mm256_xor_si256(a.m, _mm256_set1_epi32(-1))); }
/* b comes first in the instruction because a set sign bit selects the second operand, which has to
   be a. */
VEXA_AINLINE VexaAvx2F vexa_blend(VexaAvx2FMask m, VexaAvx2F a, VexaAvx2F b) {
    return VexaAvx2F::make(_mm256_blendv_ps(b.v, a.v, m.f()));
}
/* Produces bytes of 0 or 1 in lane order, which load_b turns back into the same mask. */
VEXA_AINLINE void vexa_store_b(void* base, size_t idx, VexaAvx2FMask m) {
    const int bits = _mm256_movemask_ps(m.f());
    unsigned char* p = (unsigned char*)base + idx * 8;
    for (int l = 0; l < 8; ++l) p[l] = (unsigned char)((bits >> l) & 1);
}
/* Takes bit 0 of the sign bits, so lane 0 alone decides the stored byte. */
VEXA_AINLINE void vexa_store_b_scalar(void* base, size_t idx, VexaAvx2FMask m) {
    ((unsigned char*)base)[idx] = (unsigned char)(_mm256_movemask_ps(m.f()) & 1);
}

#endif /* AVX2 double packs on the vector registers */

/* The AVX-512 double pack on the zmm registers and its mask on a k register, when a unit defines
   VEXA_HAVE_AVX512 and is compiled with AVX-512F and FMA. Only AVX-512F instructions: the 64-bit
   integer and double conversions stay lane loops on the shared integer view. */
#if defined(VEXA_HAVE_AVX512) && defined(__AVX512F__) && defined(__FMA__)
#include <immintrin.h>
/* Independent of the AVX2 macro: a unit may have one of them, both or neither, depending on its
   defines and build flags. */
#define VEXA_AVX512_VECTOR_PACKS 1

/* Follows the index rules of the AVX2 packs: idx counts groups of eight doubles in whole-pack
   forms and single elements in one-value forms. */
template <>
struct VexaLanes<double, 8> {
    /* Eight lanes of eight bytes make the 64 bytes of the register. */
    enum { W = 8, ElemBytes = 8 };
    typedef double Elem;
    typedef long long IElem;
    typedef unsigned long long UElem;
    /* The integer array gives lane loops access to the same 64 bytes, so they need no separate
       copy for their input or result. */
    union {
        __m512d v;
        long long iv[8];
    };

    static VEXA_AINLINE VexaLanes make(__m512d x) {
        VexaLanes r;
        r.v = x;
        return r;
    }
    /* A change of type without a change of bits. Much of the code below passes through here,
       because the integer instructions do the bitwise work. */
    static VEXA_AINLINE __m512i ints(VexaLanes a) { return _mm512_castpd_si512(a.v); }
    static VEXA_AINLINE VexaLanes of_ints(__m512i x) { return make(_mm512_castsi512_pd(x)); }

    static VEXA_AINLINE VexaLanes loadu(const void* base, size_t idx) {
        return make(_mm512_loadu_pd((const double*)base + idx * 8));
    }
    static VEXA_AINLINE void storeu(void* base, size_t idx, VexaLanes a) { _mm512_storeu_pd((double*)base + idx * 8, a.v); }
    static VEXA_AINLINE VexaLanes bcast(const void* base, size_t idx) { return set1(((const double*)base)[idx]); }
    static VEXA_AINLINE VexaLanes bcast_f64(const void* base, size_t idx) { return set1(((const double*)base)[idx]); }
    static VEXA_AINLINE VexaLanes set1(double c) { return make(_mm512_set1_pd(c)); }
    static VEXA_AINLINE VexaLanes loadi(const void* base, size_t idx) {
        return of_ints(_mm512_loadu_si512((const void*)((const long long*)base + idx * 8)));
    }
    static VEXA_AINLINE void storei(void* base, size_t idx, VexaLanes a) {
        _mm512_storeu_si512((void*)((long long*)base + idx * 8), ints(a));
    }
    static VEXA_AINLINE void storei1(void* base, size_t idx, VexaLanes a) {
        ((long long*)base)[idx] = _mm_cvtsi128_si64(_mm512_castsi512_si128(ints(a)));
    }
    static VEXA_AINLINE VexaLanes bcasti(const void* base, size_t idx) { return seti1(((const long long*)base)[idx]); }
    static VEXA_AINLINE VexaLanes seti1(long long c) { return of_ints(_mm512_set1_epi64(c)); }
    /* The mask lets only lane 0 be read. The other lanes are set to zero, and their memory is not
       touched, so the load is valid on the last element of an array. */
    static VEXA_AINLINE VexaLanes load_lane0(const void* base, size_t idx) {
        return make(_mm512_maskz_loadu_pd((__mmask8)1, (const double*)base + idx));
    }
    static VEXA_AINLINE void store1(void* base, size_t idx, VexaLanes a) {
        _mm_store_sd((double*)base + idx, _mm512_castpd512_pd128(a.v));
    }
    /* a_i = t_i + t_(i+4), then (a0 + a2) + (a1 + a3). */
    static VEXA_AINLINE double reduce_add(VexaLanes a) {
        /* 0xEE selects 128-bit blocks 2, 3, 2, 3, which brings the upper half down. Lanes 1 to 8
           then add to q = {6, 8, 10, 12}. */
        const __m256d q = _mm256_add_pd(_mm512_castpd512_pd256(a.v), _mm512_castpd512_pd256(_mm512_shuffle_f64x2(a.v, a.v, 0xEE)));
        /* Halves again: h = {6+10, 8+12} = {16, 20}. */
        const __m128d h = _mm_add_pd(_mm256_castpd256_pd128(q), _mm256_extractf128_pd(q, 1));
        /* Adds the last two values, 16 + 20 = 36. From q onwards the steps match the four-lane
           double pack. */
        return _mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h)));
    }
    static VEXA_AINLINE void store_reduce(void* base, size_t idx, VexaLanes a) { ((double*)base)[idx] = reduce_add(a); }
    static VEXA_AINLINE void add_reduce(void* base, size_t idx, VexaLanes a) {
        ((double*)base)[idx] = ((double*)base)[idx] + reduce_add(a);
    }
    /* Updates eight consecutive doubles in memory, each with its own lane. */
    static VEXA_AINLINE void dadd(void* base, size_t idx, VexaLanes a) {
        double* p = (double*)base + idx * 8;
        _mm512_storeu_pd(p, _mm512_add_pd(_mm512_loadu_pd(p), a.v));
    }
    static VEXA_AINLINE void store_dlanes(double* buf, VexaLanes a) { _mm512_storeu_pd(buf, a.v); }
    static VEXA_AINLINE void store_ilanes(long long* buf, VexaLanes a) { _mm512_storeu_si512((void*)buf, ints(a)); }
    static VEXA_AINLINE VexaLanes load_dlanes(const double* buf) { return make(_mm512_loadu_pd(buf)); }
    static VEXA_AINLINE VexaLanes load_ilanes(const long long* buf) { return of_ints(_mm512_loadu_si512((const void*)buf)); }
};
typedef VexaLanes<double, 8> VexaAvx512D;

/* Holds one bit per lane instead of a full-width lane, so a mask is a small integer and the lane
   methods are plain bit operations. */
template <>
struct VexaKMask<VexaAvx512D, unsigned char> {
    typedef long long I;
    /* Bit l belongs to lane l. All eight bits are in use, so any value of the byte is a valid
       mask. */
    unsigned char k;
    static VEXA_AINLINE VexaKMask make(__mmask8 x) {
        VexaKMask r;
        r.k = (unsigned char)x;
        return r;
    }
    /* True sets all eight bits, not just bit 0, since each lane has its own. */
    static VEXA_AINLINE VexaKMask imm(int truth) { return make(truth ? (__mmask8)0xFF : (__mmask8)0); }
    VEXA_AINLINE bool get(int l) const { return ((k >> l) & 1u) != 0; }
    /* The shift and the bit operations happen in unsigned int, so the result is narrowed back to a
       byte. From k = 5, set(1, true) gives 7, and set(0, false) then gives 6. */
    VEXA_AINLINE void set(int l, bool t) { k = t ? (unsigned char)(k | (1u << l)) : (unsigned char)(k & ~(1u << l)); }
    /* The compare writes its bits directly to a mask, with a NaN lane giving 0. Predicates are the
       same as in the AVX2 masks, so both widths agree on NaN. */
    static VEXA_AINLINE VexaKMask lt(VexaAvx512D a, VexaAvx512D b) { return make(_mm512_cmp_pd_mask(a.v, b.v, _CMP_LT_OQ)); }
    static VEXA_AINLINE VexaKMask le(VexaAvx512D a, VexaAvx512D b) { return make(_mm512_cmp_pd_mask(a.v, b.v, _CMP_LE_OQ)); }
    static VEXA_AINLINE VexaKMask gt(VexaAvx512D a, VexaAvx512D b) { return make(_mm512_cmp_pd_mask(a.v, b.v, _CMP_GT_OQ)); }
    static VEXA_AINLINE VexaKMask ge(VexaAvx512D a, VexaAvx512D b) { return make(_mm512_cmp_pd_mask(a.v, b.v, _CMP_GE_OQ)); }
    static VEXA_AINLINE VexaKMask eq(VexaAvx512D a, VexaAvx512D b) { return make(_mm512_cmp_pd_mask(a.v, b.v, _CMP_EQ_OQ)); }
    static VEXA_AINLINE VexaKMask ne(VexaAvx512D a, VexaAvx512D b) { return make(_mm512_cmp_pd_mask(a.v, b.v, _CMP_NEQ_UQ)); }
    /* AVX-512 has a direct signed less-than, so the operands keep their order here. */
    static VEXA_AINLINE VexaKMask ilt(VexaAvx512D a, VexaAvx512D b) {
        return make(_mm512_cmplt_epi64_mask(VexaAvx512D::ints(a), VexaAvx512D::ints(b)));
    }
    static VEXA_AINLINE VexaKMask igt(VexaAvx512D a, VexaAvx512D b) {
        return make(_mm512_cmpgt_epi64_mask(VexaAvx512D::ints(a), VexaAvx512D::ints(b)));
    }
    static VEXA_AINLINE VexaKMask ieq(VexaAvx512D a, VexaAvx512D b) {
        return make(_mm512_cmpeq_epi64_mask(VexaAvx512D::ints(a), VexaAvx512D::ints(b)));
    }
    static VEXA_AINLINE VexaKMask is_nan(VexaAvx512D a) { return make(_mm512_cmp_pd_mask(a.v, a.v, _CMP_UNORD_Q)); }
    /* Drops the sign bit so that both infinities share one pattern and the signed compares below
       see non-negative numbers. */
    static VEXA_AINLINE __m512i magnitude_(VexaAvx512D a) {
        return _mm512_and_si512(VexaAvx512D::ints(a), _mm512_set1_epi64(0x7FFFFFFFFFFFFFFFLL));
    }
    /* Below the infinity pattern means finite. Subnormals and zeros pass, while infinity and NaN
       do not. */
    static VEXA_AINLINE VexaKMask is_finite(VexaAvx512D a) {
        return make(_mm512_cmplt_epi64_mask(magnitude_(a), _mm512_set1_epi64(0x7FF0000000000000LL)));
    }
    static VEXA_AINLINE VexaKMask is_inf(VexaAvx512D a) {
        return make(_mm512_cmpeq_epi64_mask(magnitude_(a), _mm512_set1_epi64(0x7FF0000000000000LL)));
    }
    /* Collects one bit per byte in a scalar loop, since byte compares into a mask belong to
       AVX-512BW and not to AVX-512F. */
    static VEXA_AINLINE VexaKMask load_b(const void* base, size_t idx) {
        unsigned bitsv = 0;
        /* Bytes {1, 0, 9, 0, 0, 0, 0, 1} set bits 0, 2 and 7, which gives 1 + 4 + 128 = 133. The
           test against zero comes before the shift, so a 9 contributes a single bit. */
        for (int l = 0; l < 8; ++l) bitsv |= (unsigned)(((const unsigned char*)base)[idx * 8 + l] != 0) << l;
        return make((__mmask8)bitsv);
    }
    static VEXA_AINLINE VexaKMask load_b_scalar(const void* base, size_t idx) {
        return imm(((const unsigned char*)base)[idx] != 0);
    }
};
typedef VexaKMask<VexaAvx512D, unsigned char> VexaAvx512DMask;

VEXA_AINLINE VexaAvx512D operator+(VexaAvx512D a, VexaAvx512D b) { return VexaAvx512D::make(_mm512_add_pd(a.v, b.v)); }
VEXA_AINLINE VexaAvx512D operator-(VexaAvx512D a, VexaAvx512D b) { return VexaAvx512D::make(_mm512_sub_pd(a.v, b.v)); }
VEXA_AINLINE VexaAvx512D operator*(VexaAvx512D a, VexaAvx512D b) { return VexaAvx512D::make(_mm512_mul_pd(a.v, b.v)); }
VEXA_AINLINE VexaAvx512D operator/(VexaAvx512D a, VexaAvx512D b) { return VexaAvx512D::make(_mm512_div_pd(a.v, b.v)); }
/* Goes through the integer view because the 512-bit xor on doubles needs AVX-512DQ. The constant
   is the sign bit alone, so +0.0 becomes -0.0. */
VEXA_AINLINE VexaAvx512D operator-(VexaAvx512D a) {
    return VexaAvx512D::of_ints(_mm512_xor_si512(VexaAvx512D::ints(a), _mm512_set1_epi64((long long)0x8000000000000000ULL)));
}
/* Clears the sign with an integer and, for the same reason: the double-typed form is not in
   AVX-512F. */
VEXA_AINLINE VexaAvx512D vexa_fabs(VexaAvx512D a) {
    return VexaAvx512D::of_ints(_mm512_and_si512(VexaAvx512D::ints(a), _mm512_set1_epi64(0x7FFFFFFFFFFFFFFFLL)));
}
/* The instruction returns its second operand for equal zeros or a NaN. With b first, that operand
   is a, as in the AVX2 packs. */
VEXA_AINLINE VexaAvx512D vexa_max(VexaAvx512D a, VexaAvx512D b) { return VexaAvx512D::make(_mm512_max_pd(b.v, a.v)); }
VEXA_AINLINE VexaAvx512D vexa_min(VexaAvx512D a, VexaAvx512D b) { return VexaAvx512D::make(_mm512_min_pd(b.v, a.v)); }
/* All eight mask bits are set, so the zeroing form computes every lane and clears none. The same
   full mask appears in the rounding and shift functions below. */
VEXA_AINLINE VexaAvx512D vexa_sqrt(VexaAvx512D a) { return VexaAvx512D::make(_mm512_maskz_sqrt_pd((__mmask8)0xFF, a.v)); }
/* roundscale can keep some fraction bits, with their number in the upper four bits of the
   immediate. These are zero here, so it rounds to whole numbers: 2.7 becomes 2.0. */
VEXA_AINLINE VexaAvx512D vexa_trunc(VexaAvx512D a) {
    return VexaAvx512D::make(_mm512_maskz_roundscale_pd((__mmask8)0xFF, a.v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC));
}
VEXA_AINLINE VexaAvx512D vexa_floor(VexaAvx512D a) {
    return VexaAvx512D::make(_mm512_maskz_roundscale_pd((__mmask8)0xFF, a.v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC));
}
VEXA_AINLINE VexaAvx512D vexa_ceil(VexaAvx512D a) {
    return VexaAvx512D::make(_mm512_maskz_roundscale_pd((__mmask8)0xFF, a.v, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC));
}
VEXA_AINLINE VexaAvx512D vexa_fma(VexaAvx512D a, VexaAvx512D b, VexaAvx512D c) {
    return VexaAvx512D::make(_mm512_fmadd_pd(a.v, b.v, c.v));
}
VEXA_AINLINE VexaAvx512D vexa_fms(VexaAvx512D a, VexaAvx512D b, VexaAvx512D c) {
    return VexaAvx512D::make(_mm512_fmsub_pd(a.v, b.v, c.v));
}
/* Gives c - a * b, rounded once. */
VEXA_AINLINE VexaAvx512D vexa_fnma(VexaAvx512D a, VexaAvx512D b, VexaAvx512D c) {
    return VexaAvx512D::make(_mm512_fnmadd_pd(a.v, b.v, c.v));
}
VEXA_AINLINE VexaAvx512D vexa_iadd(VexaAvx512D a, VexaAvx512D b) {
    return VexaAvx512D::of_ints(_mm512_add_epi64(VexaAvx512D::ints(a), VexaAvx512D::ints(b)));
}
VEXA_AINLINE VexaAvx512D vexa_isub(VexaAvx512D a, VexaAvx512D b) {
    return VexaAvx512D::of_ints(_mm512_sub_epi64(VexaAvx512D::ints(a), VexaAvx512D::ints(b)));
}
/* Integer forms serve for and, or and xor because the 512-bit double-typed versions require
   AVX-512DQ. */
VEXA_AINLINE VexaAvx512D vexa_iand(VexaAvx512D a, VexaAvx512D b) {
    return VexaAvx512D::of_ints(_mm512_and_si512(VexaAvx512D::ints(a), VexaAvx512D::ints(b)));
}
VEXA_AINLINE VexaAvx512D vexa_ior(VexaAvx512D a, VexaAvx512D b) {
    return VexaAvx512D::of_ints(_mm512_or_si512(VexaAvx512D::ints(a), VexaAvx512D::ints(b)));
}
VEXA_AINLINE VexaAvx512D vexa_ixor(VexaAvx512D a, VexaAvx512D b) {
    return VexaAvx512D::of_ints(_mm512_xor_si512(VexaAvx512D::ints(a), VexaAvx512D::ints(b)));
}
/* Shares one count among the lanes, and a count outside 0 to 63 leaves zeros. The full mask itself
   clears nothing. */
VEXA_AINLINE VexaAvx512D vexa_ishl(VexaAvx512D a, int n) {
    return VexaAvx512D::of_ints(_mm512_maskz_sll_epi64((__mmask8)0xFF, VexaAvx512D::ints(a), _mm_cvtsi32_si128(n)));
}
/* Shifts in zeros, so the lanes behave as unsigned numbers. */
VEXA_AINLINE VexaAvx512D vexa_ishr(VexaAvx512D a, int n) {
    return VexaAvx512D::of_ints(_mm512_maskz_srl_epi64((__mmask8)0xFF, VexaAvx512D::ints(a), _mm_cvtsi32_si128(n)));
}
/* A set bit picks the second data operand, so a is passed last and wins where the mask is true. */
VEXA_AINLINE VexaAvx512D vexa_blend(VexaAvx512DMask m, VexaAvx512D a, VexaAvx512D b) {
    return VexaAvx512D::make(_mm512_mask_blend_pd((__mmask8)m.k, b.v, a.v));
}

/* The AVX-512 float pack: one __m512 of 16 lanes, its mask one k register (16 bits). */
template <>
struct VexaLanes<float, 16> {
    /* Sixteen lanes of four bytes fill the register, and the literal 16 in the index arithmetic
       has to agree with W. */
    enum { W = 16, ElemBytes = 4 };
    typedef float Elem;
    typedef int IElem;
    typedef unsigned int UElem;
    /* The int view overlays the floats lane for lane, as raw bits. */
    union {
        __m512 v;
        int iv[16];
    };

    static VEXA_AINLINE VexaLanes make(__m512 x) {
        VexaLanes r;
        r.v = x;
        return r;
    }
    static VEXA_AINLINE __m512i ints(VexaLanes a) { return _mm512_castps_si512(a.v); }
    static VEXA_AINLINE VexaLanes of_ints(__m512i x) { return make(_mm512_castsi512_ps(x)); }

    static VEXA_AINLINE VexaLanes loadu(const void* base, size_t idx) {
        return make(_mm512_loadu_ps((const float*)base + idx * 16));
    }
    static VEXA_AINLINE void storeu(void* base, size_t idx, VexaLanes a) { _mm512_storeu_ps((float*)base + idx * 16, a.v); }
    static VEXA_AINLINE VexaLanes bcast(const void* base, size_t idx) { return set1(((const float*)base)[idx]); }
    /* Reads a double and narrows it before the broadcast, as in the AVX2 float pack, so the same
       constant gives the same float at both widths. */
    static VEXA_AINLINE VexaLanes bcast_f64(const void* base, size_t idx) { return set1((float)((const double*)base)[idx]); }
    static VEXA_AINLINE VexaLanes set1(float c) { return make(_mm512_set1_ps(c)); }
    static VEXA_AINLINE VexaLanes loadi(const void* base, size_t idx) {
        return of_ints(_mm512_loadu_si512((const void*)((const int*)base + idx * 16)));
    }
    static VEXA_AINLINE void storei(void* base, size_t idx, VexaLanes a) {
        _mm512_storeu_si512((void*)((int*)base + idx * 16), ints(a));
    }
    static VEXA_AINLINE void storei1(void* base, size_t idx, VexaLanes a) {
        ((int*)base)[idx] = _mm_cvtsi128_si32(_mm512_castsi512_si128(ints(a)));
    }
    static VEXA_AINLINE VexaLanes bcasti(const void* base, size_t idx) { return seti1(((const int*)base)[idx]); }
    static VEXA_AINLINE VexaLanes seti1(int c) { return of_ints(_mm512_set1_epi32(c)); }
    /* Touches four bytes of memory only. Lanes 1 to 15 are zeroed by the mask. */
    static VEXA_AINLINE VexaLanes load_lane0(const void* base, size_t idx) {
        return make(_mm512_maskz_loadu_ps((__mmask16)1, (const float*)base + idx));
    }
    static VEXA_AINLINE void store1(void* base, size_t idx, VexaLanes a) {
        _mm_store_ss((float*)base + idx, _mm512_castps512_ps128(a.v));
    }
    /* t_i + t_(i+8), then as the AVX2 float pack. */
    static VEXA_AINLINE float reduce_add(VexaLanes a) {
        /* Copies the upper eight floats into the lower half by selecting 128-bit blocks 2 and 3. */
        const __m512 hi = _mm512_shuffle_f32x4(a.v, a.v, 0xEE);
        /* Lanes 1 to 16 give o = {1+9, ..., 8+16} = {10, 12, 14, 16, 18, 20, 22, 24}. */
        const __m256 o = _mm256_add_ps(_mm512_castps512_ps256(a.v), _mm512_castps512_ps256(hi));
        /* Folds o to q = {28, 32, 36, 40}. */
        const __m128 q = _mm_add_ps(_mm256_castps256_ps128(o), _mm256_extractf128_ps(o, 1));
        /* The low lanes of h become 28+36 = 64 and 32+40 = 72, and the rest is ignored. */
        const __m128 h = _mm_add_ps(q, _mm_movehl_ps(q, q));
        /* Returns 64 + 72 = 136. Each level pairs lanes half a width apart, and that order fixes
           the rounding. */
        return _mm_cvtss_f32(_mm_add_ss(h, _mm_shuffle_ps(h, h, 1)));
    }
    static VEXA_AINLINE void store_reduce(void* base, size_t idx, VexaLanes a) { ((float*)base)[idx] = reduce_add(a); }
    static VEXA_AINLINE void add_reduce(void* base, size_t idx, VexaLanes a) {
        ((float*)base)[idx] = ((float*)base)[idx] + reduce_add(a);
    }
    static VEXA_AINLINE void dadd(void* base, size_t idx, VexaLanes a) {
        float* p = (float*)base + idx * 16;
        _mm512_storeu_ps(p, _mm512_add_ps(_mm512_loadu_ps(p), a.v));
    }
    static VEXA_AINLINE void store_dlanes(float* buf, VexaLanes a) { _mm512_storeu_ps(buf, a.v); }
    static VEXA_AINLINE void store_ilanes(int* buf, VexaLanes a) { _mm512_storeu_si512((void*)buf, ints(a)); }
    static VEXA_AINLINE VexaLanes load_dlanes(const float* buf) { return make(_mm512_loadu_ps(buf)); }
    static VEXA_AINLINE VexaLanes load_ilanes(const int* buf) { return of_ints(_mm512_loadu_si512((const void*)buf)); }
};
typedef VexaLanes<float, 16> VexaAvx512F;

template <>
struct VexaKMask<VexaAvx512F, unsigned short> {
    typedef int I;
    /* Sixteen bits for sixteen lanes, so no bit is spare and no value is invalid. */
    unsigned short k;
    static VEXA_AINLINE VexaKMask make(__mmask16 x) {
        VexaKMask r;
        r.k = (unsigned short)x;
        return r;
    }
    static VEXA_AINLINE VexaKMask imm(int truth) { return make(truth ? (__mmask16)0xFFFF : (__mmask16)0); }
    VEXA_AINLINE bool get(int l) const { return ((k >> l) & 1u) != 0; }
    /* The casts bring the unsigned int result back to 16 bits. ~(1u << l) also has ones above bit
       15, but the and with k removes them. */
    VEXA_AINLINE void set(int l, bool t) { k = t ? (unsigned short)(k | (1u << l)) : (unsigned short)(k & ~(1u << l)); }
    static VEXA_AINLINE VexaKMask lt(VexaAvx512F a, VexaAvx512F b) { return make(_mm512_cmp_ps_mask(a.v, b.v, _CMP_LT_OQ)); }
    static VEXA_AINLINE VexaKMask le(VexaAvx512F a, VexaAvx512F b) { return make(_mm512_cmp_ps_mask(a.v, b.v, _CMP_LE_OQ)); }
    static VEXA_AINLINE VexaKMask gt(VexaAvx512F a, VexaAvx512F b) { return make(_mm512_cmp_ps_mask(a.v, b.v, _CMP_GT_OQ)); }
    static VEXA_AINLINE VexaKMask ge(VexaAvx512F a, VexaAvx512F b) { return make(_mm512_cmp_ps_mask(a.v, b.v, _CMP_GE_OQ)); }
    static VEXA_AINLINE VexaKMask eq(VexaAvx512F a, VexaAvx512F b) { return make(_mm512_cmp_ps_mask(a.v, b.v, _CMP_EQ_OQ)); }
    static VEXA_AINLINE VexaKMask ne(VexaAvx512F a, VexaAvx512F b) { return make(_mm512_cmp_ps_mask(a.v, b.v, _CMP_NEQ_UQ)); }
    /* Signed compare on the raw lane bits, without the operand swap that AVX2 needs. */
    static VEXA_AINLINE VexaKMask ilt(VexaAvx512F a, VexaAvx512F b) {
        return make(_mm512_cmplt_epi32_mask(VexaAvx512F::ints(a), VexaAvx512F::ints(b)));
    }
    static VEXA_AINLINE VexaKMask igt(VexaAvx512F a, VexaAvx512F b) {
        return make(_mm512_cmpgt_epi32_mask(VexaAvx512F::ints(a), VexaAvx512F::ints(b)));
    }
    /* Compares bits, so equal NaN patterns match and zeros of different sign do not. */
    static VEXA_AINLINE VexaKMask ieq(VexaAvx512F a, VexaAvx512F b) {
        return make(_mm512_cmpeq_epi32_mask(VexaAvx512F::ints(a), VexaAvx512F::ints(b)));
    }
    static VEXA_AINLINE VexaKMask is_nan(VexaAvx512F a) { return make(_mm512_cmp_ps_mask(a.v, a.v, _CMP_UNORD_Q)); }
    static VEXA_AINLINE __m512i magnitude_(VexaAvx512F a) {
        return _mm512_and_si512(VexaAvx512F::ints(a), _mm512_set1_epi32(0x7FFFFFFF));
    }
    /* Uses the infinity pattern as an exclusive upper limit for the magnitude, so infinity itself
       is not finite. */
    static VEXA_AINLINE VexaKMask is_finite(VexaAvx512F a) {
        return make(_mm512_cmplt_epi32_mask(magnitude_(a), _mm512_set1_epi32(0x7F800000)));
    }
    static VEXA_AINLINE VexaKMask is_inf(VexaAvx512F a) {
        return make(_mm512_cmpeq_epi32_mask(magnitude_(a), _mm512_set1_epi32(0x7F800000)));
    }
    static VEXA_AINLINE VexaKMask load_b(const void* base, size_t idx) {
        unsigned bitsv = 0;
        /* Byte l of the group sets bit l. With idx 1 the loop reads bytes 16 to 31, and any
           nonzero byte counts as true. */
        for (int l = 0; l < 16; ++l) bitsv |= (unsigned)(((const unsigned char*)base)[idx * 16 + l] != 0) << l;
        return make((__mmask16)bitsv);
    }
    static VEXA_AINLINE VexaKMask load_b_scalar(const void* base, size_t idx) {
        return imm(((const unsigned char*)base)[idx] != 0);
    }
};
typedef VexaKMask<VexaAvx512F, unsigned short> VexaAvx512FMask;

VEXA_AINLINE VexaAvx512F operator+(VexaAvx512F a, VexaAvx512F b) { return VexaAvx512F::make(_mm512_add_ps(a.v, b.v)); }
VEXA_AINLINE VexaAvx512F operator-(VexaAvx512F a, VexaAvx512F b) { return VexaAvx512F::make(_mm512_sub_ps(a.v, b.v)); }
VEXA_AINLINE VexaAvx512F operator*(VexaAvx512F a, VexaAvx512F b) { return VexaAvx512F::make(_mm512_mul_ps(a.v, b.v)); }
VEXA_AINLINE VexaAvx512F operator/(VexaAvx512F a, VexaAvx512F b) { return VexaAvx512F::make(_mm512_div_ps(a.v, b.v)); }
/* Flips the sign bit in the integer view, since the float-typed xor at this width is not part of
   AVX-512F. */
VEXA_AINLINE VexaAvx512F operator-(VexaAvx512F a) {
    return VexaAvx512F::of_ints(_mm512_xor_si512(VexaAvx512F::ints(a), _mm512_set1_epi32((int)0x80000000u)));
}
VEXA_AINLINE VexaAvx512F vexa_fabs(VexaAvx512F a) {
    return VexaAvx512F::of_ints(_mm512_and_si512(VexaAvx512F::ints(a), _mm512_set1_epi32(0x7FFFFFFF)));
}
/* Equal zeros or a NaN lead to a, the first argument, as at the other widths. */
VEXA_AINLINE VexaAvx512F vexa_max(VexaAvx512F a, VexaAvx512F b) { return VexaAvx512F::make(_mm512_max_ps(b.v, a.v)); }
VEXA_AINLINE VexaAvx512F vexa_min(VexaAvx512F a, VexaAvx512F b) { return VexaAvx512F::make(_mm512_min_ps(b.v, a.v)); }
VEXA_AINLINE VexaAvx512F vexa_sqrt(VexaAvx512F a) { return VexaAvx512F::make(_mm512_maskz_sqrt_ps((__mmask16)0xFFFF, a.v)); }
/* The upper immediate bits are zero, so no fraction bits are kept, and the rounding direction does
   not depend on the current mode. */
VEXA_AINLINE VexaAvx512F vexa_trunc(VexaAvx512F a) {
    return VexaAvx512F::make(_mm512_maskz_roundscale_ps((__mmask16)0xFFFF, a.v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC));
}
VEXA_AINLINE VexaAvx512F vexa_floor(VexaAvx512F a) {
    return VexaAvx512F::make(_mm512_maskz_roundscale_ps((__mmask16)0xFFFF, a.v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC));
}
VEXA_AINLINE VexaAvx512F vexa_ceil(VexaAvx512F a) {
    return VexaAvx512F::make(_mm512_maskz_roundscale_ps((__mmask16)0xFFFF, a.v, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC));
}
VEXA_AINLINE VexaAvx512F vexa_fma(VexaAvx512F a, VexaAvx512F b, VexaAvx512F c) {
    return VexaAvx512F::make(_mm512_fmadd_ps(a.v, b.v, c.v));
}
VEXA_AINLINE VexaAvx512F vexa_fms(VexaAvx512F a, VexaAvx512F b, VexaAvx512F c) {
    return VexaAvx512F::make(_mm512_fmsub_ps(a.v, b.v, c.v));
}
VEXA_AINLINE VexaAvx512F vexa_fnma(VexaAvx512F a, VexaAvx512F b, VexaAvx512F c) {
    return VexaAvx512F::make(_mm512_fnmadd_ps(a.v, b.v, c.v));
}
VEXA_AINLINE VexaAvx512F vexa_iadd(VexaAvx512F a, VexaAvx512F b) {
    return VexaAvx512F::of_ints(_mm512_add_epi32(VexaAvx512F::ints(a), VexaAvx512F::ints(b)));
}
VEXA_AINLINE VexaAvx512F vexa_isub(VexaAvx512F a, VexaAvx512F b) {
    return VexaAvx512F::of_ints(_mm512_sub_epi32(VexaAvx512F::ints(a), VexaAvx512F::ints(b)));
}
/* Overflow is cut to the low 32 bits, matching the AVX2 version lane for lane. */
VEXA_AINLINE VexaAvx512F vexa_imul(VexaAvx512F a, VexaAvx512F b) {
    return VexaAvx512F::of_ints(_mm512_mullo_epi32(VexaAvx512F::ints(a), VexaAvx512F::ints(b)));
}
VEXA_AINLINE VexaAvx512F vexa_iand(VexaAvx512F a, VexaAvx512F b) {
    return VexaAvx512F::of_ints(_mm512_and_si512(VexaAvx512F::ints(a), VexaAvx512F::ints(b)));
}
VEXA_AINLINE VexaAvx512F vexa_ior(VexaAvx512F a, VexaAvx512F b) {
    return VexaAvx512F::of_ints(_mm512_or_si512(VexaAvx512F::ints(a), VexaAvx512F::ints(b)));
}
VEXA_AINLINE VexaAvx512F vexa_ixor(VexaAvx512F a, VexaAvx512F b) {
    return VexaAvx512F::of_ints(_mm512_xor_si512(VexaAvx512F::ints(a), VexaAvx512F::ints(b)));
}
/* Counts from 0 to 31 shift, and anything else gives zero. */
VEXA_AINLINE VexaAvx512F vexa_ishl(VexaAvx512F a, int n) {
    return VexaAvx512F::of_ints(_mm512_maskz_sll_epi32((__mmask16)0xFFFF, VexaAvx512F::ints(a), _mm_cvtsi32_si128(n)));
}
VEXA_AINLINE VexaAvx512F vexa_ishr(VexaAvx512F a, int n) {
    return VexaAvx512F::of_ints(_mm512_maskz_srl_epi32((__mmask16)0xFFFF, VexaAvx512F::ints(a), _mm_cvtsi32_si128(n)));
}
/* Rounds by the current mode when an int has more than 24 significant bits. The full mask converts
   all sixteen lanes. */
VEXA_AINLINE VexaAvx512F vexa_itod(VexaAvx512F a) {
    return VexaAvx512F::make(_mm512_maskz_cvtepi32_ps((__mmask16)0xFFFF, VexaAvx512F::ints(a)));
}
/* Each mask bit chooses for its lane: 1 takes a and 0 takes b. Swapping the last two arguments of
   the intrinsic would invert the choice. */
VEXA_AINLINE VexaAvx512F vexa_blend(VexaAvx512FMask m, VexaAvx512F a, VexaAvx512F b) {
    return VexaAvx512F::make(_mm512_mask_blend_ps((__mmask16)m.k, b.v, a.v));
}

#endif /* AVX-512 double packs on the vector registers */
