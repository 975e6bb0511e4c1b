/* vexa_pack: lane packs and masks, double and float.
   (Part of vexa_pack.h; included only through it.)

   One template serves every pack: VexaLanes<T, N> holds N lanes of T (double or float) with the
   integer view of the same bits (long long or int). The named packs are its instances:

     ScalarPack    = VexaLanes<double, 1>    ScalarF32Pack = VexaLanes<float, 1>
     Avx2Pack      = VexaLanes<double, 4>    Avx2F32Pack   = VexaLanes<float, 8>
     Avx512Pack    = VexaLanes<double, 8>    Avx512F32Pack = VexaLanes<float, 16>

   Masks: VexaLaneMask<P> holds a full-width truth value per lane (0 or all ones): ScalarMask,
   Avx2Mask, ScalarF32Mask, Avx2F32Mask. VexaKMask<P, K> holds one bit per lane in the integer K,
   like a mask register: ScalarKMask, Avx2KMask, Avx512Mask, Avx512F32Mask. */

/* Every lane loop of the generic packs. A one-lane pack gets no loop at all: its only lane, 0, is
   written out, so that a long scalar kernel reaches the compiler as straight-line code (a loop per
   operation would be carried through every pass before loop unrolling, and costs a quarter of the
   compile). The body is one statement, or several inside braces. */
#define VEXA_EACH_LANE(l, n, ...)                                                           \
    if ((n) == 1) {                                                                         \
        const int l = 0;                                                                    \
        __VA_ARGS__;                                                                        \
    } else                                                                                  \
        for (int l = 0; l < (n); ++l) { __VA_ARGS__; }

template <class T> struct VexaLaneTraits;
template <> struct VexaLaneTraits<double> {
    typedef long long I;
    typedef unsigned long long U;
    enum { Bytes = 8 };
    static VEXA_AINLINE double fma_(double a, double b, double c) { return fma(a, b, c); }
    static VEXA_AINLINE double sqrt_(double a) { return sqrt(a); }
    static VEXA_AINLINE double trunc_(double a) { return trunc(a); }
    static VEXA_AINLINE double floor_(double a) { return floor(a); }
    static VEXA_AINLINE double ceil_(double a) { return ceil(a); }
    static VEXA_AINLINE long long round_(double a) { return vexa_llround(a); }
    static VEXA_AINLINE long long itrunc_(double a) { return vexa_trunc_to_i64(a); }
    static VEXA_AINLINE unsigned long long sign_() { return 0x8000000000000000ull; }
    static VEXA_AINLINE double inf_() { return HUGE_VAL; }
};
template <> struct VexaLaneTraits<float> {
    typedef int I;
    typedef unsigned int U;
    enum { Bytes = 4 };
    static VEXA_AINLINE float fma_(float a, float b, float c) { return fmaf(a, b, c); }
    static VEXA_AINLINE float sqrt_(float a) { return sqrtf(a); }
    static VEXA_AINLINE float trunc_(float a) { return truncf(a); }
    static VEXA_AINLINE float floor_(float a) { return floorf(a); }
    static VEXA_AINLINE float ceil_(float a) { return ceilf(a); }
    /* llround of the widened lane, narrowed with wrap-around. */
    static VEXA_AINLINE int round_(float a) { return (int)(unsigned int)(unsigned long long)vexa_llround((double)a); }
    static VEXA_AINLINE int itrunc_(float a) { return vexa_trunc_to_i32(a); }
    static VEXA_AINLINE unsigned int sign_() { return 0x80000000u; }
    static VEXA_AINLINE float inf_() { return HUGE_VALF; }
};

template <class T, int N>
struct VexaLanes {
    enum { W = N, ElemBytes = (int)VexaLaneTraits<T>::Bytes };
    typedef T Elem;
    typedef typename VexaLaneTraits<T>::I IElem;
    typedef typename VexaLaneTraits<T>::U UElem;
    union {
        T v[N];
        IElem iv[N];
    };

    static VEXA_AINLINE VexaLanes loadu(const void* base, size_t idx) {
        VexaLanes r;
        memcpy(r.v, (const T*)base + idx * N, sizeof r.v);
        return r;
    }
    static VEXA_AINLINE void storeu(void* base, size_t idx, VexaLanes a) { memcpy((T*)base + idx * N, a.v, sizeof a.v); }
    static VEXA_AINLINE VexaLanes bcast(const void* base, size_t idx) { return set1(((const T*)base)[idx]); }
    /* Float packs only in use: every lane = the double cell idx rounded to the element type. */
    static VEXA_AINLINE VexaLanes bcast_f64(const void* base, size_t idx) { return set1((T)((const double*)base)[idx]); }
    static VEXA_AINLINE VexaLanes set1(T c) {
        VexaLanes r;
        VEXA_EACH_LANE(l, N, r.v[l] = c);
        return r;
    }
    static VEXA_AINLINE VexaLanes loadi(const void* base, size_t idx) {
        VexaLanes r;
        memcpy(r.iv, (const IElem*)base + idx * N, sizeof r.iv);
        return r;
    }
    static VEXA_AINLINE void storei(void* base, size_t idx, VexaLanes a) { memcpy((IElem*)base + idx * N, a.iv, sizeof a.iv); }
    /* Lane 0 into one integer cell (a one-value integer bank holds one cell per variable). */
    static VEXA_AINLINE void storei1(void* base, size_t idx, VexaLanes a) { ((IElem*)base)[idx] = a.iv[0]; }
    static VEXA_AINLINE VexaLanes bcasti(const void* base, size_t idx) { return seti1(((const IElem*)base)[idx]); }
    static VEXA_AINLINE VexaLanes seti1(IElem c) {
        VexaLanes r;
        VEXA_EACH_LANE(l, N, r.iv[l] = c);
        return r;
    }
    static VEXA_AINLINE VexaLanes load_lane0(const void* base, size_t idx) {
        VexaLanes r = set1((T)0);
        r.v[0] = ((const T*)base)[idx];
        return r;
    }
    static VEXA_AINLINE void store1(void* base, size_t idx, VexaLanes a) { ((T*)base)[idx] = a.v[0]; }
    /* The lane sum in the one fixed association: fold the upper half onto the lower half,
       lane i + W/2 onto lane i, until one lane is left. */
    static VEXA_AINLINE T reduce_add(VexaLanes a) {
        for (int w = N; w > 1; w /= 2)
            for (int i = 0; i < w / 2; ++i) a.v[i] = a.v[i] + a.v[i + w / 2];
        return a.v[0];
    }
    static VEXA_AINLINE void store_reduce(void* base, size_t idx, VexaLanes a) { ((T*)base)[idx] = reduce_add(a); }
    static VEXA_AINLINE void add_reduce(void* base, size_t idx, VexaLanes a) {
        ((T*)base)[idx] = ((T*)base)[idx] + reduce_add(a);
    }
    static VEXA_AINLINE void dadd(void* base, size_t idx, VexaLanes a) {
        T* p = (T*)base + idx * N;
        VEXA_EACH_LANE(l, N, p[l] = p[l] + a.v[l]);
    }
    static VEXA_AINLINE void store_dlanes(T* buf, VexaLanes a) { memcpy(buf, a.v, sizeof a.v); }
    static VEXA_AINLINE void store_ilanes(IElem* buf, VexaLanes a) { memcpy(buf, a.iv, sizeof a.iv); }
    static VEXA_AINLINE VexaLanes load_dlanes(const T* buf) {
        VexaLanes r;
        memcpy(r.v, buf, sizeof r.v);
        return r;
    }
    static VEXA_AINLINE VexaLanes load_ilanes(const IElem* buf) {
        VexaLanes r;
        memcpy(r.iv, buf, sizeof r.iv);
        return r;
    }
};

/* ---- arithmetic: one rounding per lane ---- */
#define VEXA_LANEWISE2(name, expr)                                                          \
    template <class T, int N>                                                               \
    VEXA_AINLINE VexaLanes<T, N> name(VexaLanes<T, N> a, VexaLanes<T, N> b) {               \
        VexaLanes<T, N> r;                                                                  \
        VEXA_EACH_LANE(l, N, expr);                                                         \
        return r;                                                                           \
    }
VEXA_LANEWISE2(operator+, r.v[l] = a.v[l] + b.v[l])
VEXA_LANEWISE2(operator-, r.v[l] = a.v[l] - b.v[l])
VEXA_LANEWISE2(operator*, r.v[l] = a.v[l] * b.v[l])
VEXA_LANEWISE2(operator/, r.v[l] = a.v[l] / b.v[l])
/* Integer view: two's-complement wrap-around (computed unsigned), bitwise operations. */
VEXA_LANEWISE2(vexa_iadd, r.iv[l] = (typename VexaLanes<T, N>::IElem)((typename VexaLanes<T, N>::UElem)a.iv[l] + (typename VexaLanes<T, N>::UElem)b.iv[l]))
VEXA_LANEWISE2(vexa_isub, r.iv[l] = (typename VexaLanes<T, N>::IElem)((typename VexaLanes<T, N>::UElem)a.iv[l] - (typename VexaLanes<T, N>::UElem)b.iv[l]))
VEXA_LANEWISE2(vexa_imul, r.iv[l] = (typename VexaLanes<T, N>::IElem)((typename VexaLanes<T, N>::UElem)a.iv[l] * (typename VexaLanes<T, N>::UElem)b.iv[l]))
VEXA_LANEWISE2(vexa_iand, r.iv[l] = a.iv[l] & b.iv[l])
VEXA_LANEWISE2(vexa_ior, r.iv[l] = a.iv[l] | b.iv[l])
VEXA_LANEWISE2(vexa_ixor, r.iv[l] = a.iv[l] ^ b.iv[l])
/* max and min return the first operand on ties and on unordered pairs. */
VEXA_LANEWISE2(vexa_max, r.v[l] = (a.v[l] < b.v[l]) ? b.v[l] : a.v[l])
VEXA_LANEWISE2(vexa_min, r.v[l] = (b.v[l] < a.v[l]) ? b.v[l] : a.v[l])
#undef VEXA_LANEWISE2

#define VEXA_LANEWISE1(name, expr)                                                          \
    template <class T, int N>                                                               \
    VEXA_AINLINE VexaLanes<T, N> name(VexaLanes<T, N> a) {                                  \
        VexaLanes<T, N> r;                                                                  \
        VEXA_EACH_LANE(l, N, expr);                                                         \
        return r;                                                                           \
    }
/* Negation flips the sign bit (zeros and NaN included). */
VEXA_LANEWISE1(operator-, r.iv[l] = a.iv[l] ^ (typename VexaLanes<T, N>::IElem)VexaLaneTraits<T>::sign_())
VEXA_LANEWISE1(vexa_fabs, r.iv[l] = a.iv[l] & (typename VexaLanes<T, N>::IElem)~VexaLaneTraits<T>::sign_())
VEXA_LANEWISE1(vexa_sqrt, r.v[l] = VexaLaneTraits<T>::sqrt_(a.v[l]))
VEXA_LANEWISE1(vexa_trunc, r.v[l] = VexaLaneTraits<T>::trunc_(a.v[l]))
VEXA_LANEWISE1(vexa_floor, r.v[l] = VexaLaneTraits<T>::floor_(a.v[l]))
VEXA_LANEWISE1(vexa_ceil, r.v[l] = VexaLaneTraits<T>::ceil_(a.v[l]))
/* Conversions between the views: integer to floating by the language's conversion (round to
   nearest even), floating to integer toward zero (out of range: INT_MIN), and llround. */
VEXA_LANEWISE1(vexa_itod, r.v[l] = (T)a.iv[l])
VEXA_LANEWISE1(vexa_itrunc, r.iv[l] = VexaLaneTraits<T>::itrunc_(a.v[l]))
VEXA_LANEWISE1(vexa_iround, r.iv[l] = VexaLaneTraits<T>::round_(a.v[l]))
#undef VEXA_LANEWISE1

template <class T, int N>
VEXA_AINLINE VexaLanes<T, N> vexa_fma(VexaLanes<T, N> a, VexaLanes<T, N> b, VexaLanes<T, N> c) {
    VexaLanes<T, N> r;
    VEXA_EACH_LANE(l, N, r.v[l] = VexaLaneTraits<T>::fma_(a.v[l], b.v[l], c.v[l]));
    return r;
}
/* a*b - c and c - a*b with one rounding: the negation is exact, so fma gives the fused result. */
template <class T, int N>
VEXA_AINLINE VexaLanes<T, N> vexa_fms(VexaLanes<T, N> a, VexaLanes<T, N> b, VexaLanes<T, N> c) {
    VexaLanes<T, N> r;
    VEXA_EACH_LANE(l, N, r.v[l] = VexaLaneTraits<T>::fma_(a.v[l], b.v[l], -c.v[l]));
    return r;
}
template <class T, int N>
VEXA_AINLINE VexaLanes<T, N> vexa_fnma(VexaLanes<T, N> a, VexaLanes<T, N> b, VexaLanes<T, N> c) {
    VexaLanes<T, N> r;
    VEXA_EACH_LANE(l, N, r.v[l] = VexaLaneTraits<T>::fma_(-a.v[l], b.v[l], c.v[l]));
    return r;
}
/* Logical shifts of the integer view by an immediate. */
template <class T, int N>
VEXA_AINLINE VexaLanes<T, N> vexa_ishl(VexaLanes<T, N> a, int n) {
    VexaLanes<T, N> r;
    VEXA_EACH_LANE(l, N, r.iv[l] = (typename VexaLanes<T, N>::IElem)((typename VexaLanes<T, N>::UElem)a.iv[l] << n));
    return r;
}
template <class T, int N>
VEXA_AINLINE VexaLanes<T, N> vexa_ishr(VexaLanes<T, N> a, int n) {
    VexaLanes<T, N> r;
    VEXA_EACH_LANE(l, N, r.iv[l] = (typename VexaLanes<T, N>::IElem)((typename VexaLanes<T, N>::UElem)a.iv[l] >> n));
    return r;
}
/* The integer of an integral value below 2^51 (float: 2^22) in magnitude, as the integer view
   of q + 1.5 * 2^52 minus that of 1.5 * 2^52: the same integer vexa_iround gives for such q. The
   bodies use it where q is integral by construction; other lanes carry junk they later replace. */
template <class T, int N>
VEXA_AINLINE VexaLanes<T, N> vexa_int_of_integral(VexaLanes<T, N> q) {
    const VexaLanes<T, N> M = VexaLanes<T, N>::set1(sizeof(T) == 8 ? (T)6755399441055744.0 : (T)12582912.0f);
    return vexa_isub(q + M, M);
}
template <class T, int N>
VEXA_AINLINE typename VexaLanes<T, N>::IElem vexa_lane_i(VexaLanes<T, N> a, int l) { return a.iv[l]; }

/* ---- masks ---- */

/* Compare and classify rules shared by every mask: ordered compares are false with a NaN operand;
   ne is the negation of eq on every pack (true with a NaN operand); the classifications test the
   magnitude bits. Each rule gives a lane's truth as 0 or 1. */
#define VEXA_MASK_RULES(X)                                                                  \
    X(lt, a.v[l] < b.v[l])                                                                  \
    X(le, a.v[l] <= b.v[l])                                                                 \
    X(gt, a.v[l] > b.v[l])                                                                  \
    X(ge, a.v[l] >= b.v[l])                                                                 \
    X(eq, a.v[l] == b.v[l])                                                                 \
    X(ne, !(a.v[l] == b.v[l]))                                                              \
    X(ilt, a.iv[l] < b.iv[l])                                                               \
    X(igt, a.iv[l] > b.iv[l])                                                               \
    X(ieq, a.iv[l] == b.iv[l])
#define VEXA_MASK_CLASSES(X)                                                                \
    X(is_nan, a.v[l] != a.v[l])                                                             \
    X(is_finite, (a.iv[l] & (I)~VexaLaneTraits<typename P::Elem>::sign_()) < vexa_inf_bits_<P>()) \
    X(is_inf, (a.iv[l] & (I)~VexaLaneTraits<typename P::Elem>::sign_()) == vexa_inf_bits_<P>())

template <class P>
VEXA_AINLINE typename P::IElem vexa_inf_bits_() {
    return P::ElemBytes == 8 ? (typename P::IElem)0x7FF0000000000000LL : (typename P::IElem)0x7F800000;
}

#define VEXA_MASK_LOADS(M)                                                                  \
    static VEXA_AINLINE M load_b(const void* base, size_t idx) {                            \
        M r = imm(0);                                                                       \
        VEXA_EACH_LANE(l, P::W, r.set(l, ((const unsigned char*)base)[idx * P::W + l] != 0)); \
        return r;                                                                           \
    }                                                                                       \
    static VEXA_AINLINE M load_b_scalar(const void* base, size_t idx) {                     \
        return imm(((const unsigned char*)base)[idx] != 0);                                 \
    }

/* Lane-wide mask: every lane 0 or all ones in the lane's integer width. */
template <class P>
struct VexaLaneMask {
    typedef typename P::IElem I;
    I m[P::W];
    static VEXA_AINLINE VexaLaneMask imm(int truth) {
        VexaLaneMask r;
        VEXA_EACH_LANE(l, P::W, r.m[l] = truth ? (I)-1 : (I)0);
        return r;
    }
    VEXA_AINLINE bool get(int l) const { return P::W == 1 ? m[l] != 0 : m[l] < 0; }
    VEXA_AINLINE void set(int l, bool t) { m[l] = t ? (I)-1 : (I)0; }
#define VEXA_LM_CMP(name, expr)                                                             \
    static VEXA_AINLINE VexaLaneMask name(P a, P b) {                                       \
        VexaLaneMask r;                                                                     \
        VEXA_EACH_LANE(l, P::W, r.m[l] = (I)0 - (I)(expr));                                 \
        return r;                                                                           \
    }
#define VEXA_LM_CLS(name, expr)                                                             \
    static VEXA_AINLINE VexaLaneMask name(P a) {                                            \
        VexaLaneMask r;                                                                     \
        VEXA_EACH_LANE(l, P::W, r.m[l] = (I)0 - (I)(expr));                                 \
        return r;                                                                           \
    }
    VEXA_MASK_RULES(VEXA_LM_CMP)
    VEXA_MASK_CLASSES(VEXA_LM_CLS)
#undef VEXA_LM_CMP
#undef VEXA_LM_CLS
    VEXA_MASK_LOADS(VexaLaneMask)
};

/* Bit mask: bit l is lane l, the bits above the lane count stay zero. */
template <class P, class K>
struct VexaKMask {
    typedef typename P::IElem I;
    K k;
    static VEXA_AINLINE VexaKMask imm(int truth) {
        VexaKMask r;
        r.k = truth ? (K)((1u << P::W) - 1u) : (K)0;
        return r;
    }
    VEXA_AINLINE bool get(int l) const { return ((k >> l) & 1u) != 0; }
    VEXA_AINLINE void set(int l, bool t) { k = t ? (K)(k | (1u << l)) : (K)(k & ~(1u << l)); }
#define VEXA_KM_CMP(name, expr)                                                             \
    static VEXA_AINLINE VexaKMask name(P a, P b) {                                          \
        unsigned bitsv = 0;                                                                 \
        VEXA_EACH_LANE(l, P::W, bitsv |= (unsigned)(expr) << l);                            \
        VexaKMask r;                                                                        \
        r.k = (K)bitsv;                                                                     \
        return r;                                                                           \
    }
#define VEXA_KM_CLS(name, expr)                                                             \
    static VEXA_AINLINE VexaKMask name(P a) {                                               \
        unsigned bitsv = 0;                                                                 \
        VEXA_EACH_LANE(l, P::W, bitsv |= (unsigned)(expr) << l);                            \
        VexaKMask r;                                                                        \
        r.k = (K)bitsv;                                                                     \
        return r;                                                                           \
    }
    VEXA_MASK_RULES(VEXA_KM_CMP)
    VEXA_MASK_CLASSES(VEXA_KM_CLS)
#undef VEXA_KM_CMP
#undef VEXA_KM_CLS
    VEXA_MASK_LOADS(VexaKMask)
};
#undef VEXA_MASK_RULES
#undef VEXA_MASK_CLASSES
#undef VEXA_MASK_LOADS

/* Mask logic and selection. Lane-wide masks work on the bits directly (they are always 0 or all
   ones), so a blend is a bit select. */
template <class P> VEXA_AINLINE VexaLaneMask<P> vexa_and(VexaLaneMask<P> a, VexaLaneMask<P> b) {
    VEXA_EACH_LANE(l, P::W, a.m[l] &= b.m[l]);
    return a;
}
template <class P> VEXA_AINLINE VexaLaneMask<P> vexa_or(VexaLaneMask<P> a, VexaLaneMask<P> b) {
    VEXA_EACH_LANE(l, P::W, a.m[l] |= b.m[l]);
    return a;
}
template <class P> VEXA_AINLINE VexaLaneMask<P> vexa_xor(VexaLaneMask<P> a, VexaLaneMask<P> b) {
    VEXA_EACH_LANE(l, P::W, a.m[l] ^= b.m[l]);
    return a;
}
template <class P> VEXA_AINLINE VexaLaneMask<P> vexa_not(VexaLaneMask<P> a) {
    VEXA_EACH_LANE(l, P::W, a.m[l] = ~a.m[l]);
    return a;
}
template <class P> VEXA_AINLINE P vexa_blend(VexaLaneMask<P> m, P a, P b) {
    P r;
    VEXA_EACH_LANE(l, P::W, r.iv[l] = (a.iv[l] & m.m[l]) | (b.iv[l] & ~m.m[l]));
    return r;
}
template <class P, class K> VEXA_AINLINE VexaKMask<P, K> vexa_and(VexaKMask<P, K> a, VexaKMask<P, K> b) {
    a.k = (K)(a.k & b.k);
    return a;
}
template <class P, class K> VEXA_AINLINE VexaKMask<P, K> vexa_or(VexaKMask<P, K> a, VexaKMask<P, K> b) {
    a.k = (K)(a.k | b.k);
    return a;
}
template <class P, class K> VEXA_AINLINE VexaKMask<P, K> vexa_xor(VexaKMask<P, K> a, VexaKMask<P, K> b) {
    a.k = (K)(a.k ^ b.k);
    return a;
}
template <class P, class K> VEXA_AINLINE VexaKMask<P, K> vexa_not(VexaKMask<P, K> a) {
    a.k = (K)(~a.k & ((1u << P::W) - 1u));
    return a;
}
template <class P, class K> VEXA_AINLINE P vexa_blend(VexaKMask<P, K> m, P a, P b) {
    P r;
    VEXA_EACH_LANE(l, P::W, {
        typename P::IElem sel = (typename P::IElem)0 - (typename P::IElem)((m.k >> l) & 1u);
        r.iv[l] = (a.iv[l] & sel) | (b.iv[l] & ~sel);
    });
    return r;
}
#define VEXA_STORE_B(MT, TPL)                                                               \
    TPL VEXA_AINLINE void vexa_store_b(void* base, size_t idx, MT m) {                      \
        VEXA_EACH_LANE(l, P::W, ((unsigned char*)base)[idx * P::W + l] = m.get(l) ? 1 : 0); \
    }                                                                                       \
    TPL VEXA_AINLINE void vexa_store_b_scalar(void* base, size_t idx, MT m) {               \
        ((unsigned char*)base)[idx] = m.get(0) ? 1 : 0;                                     \
    }
#define VEXA_COMMA ,
VEXA_STORE_B(VexaLaneMask<P>, template <class P>)
VEXA_STORE_B(VexaKMask<P VEXA_COMMA K>, template <class P VEXA_COMMA class K>)
#undef VEXA_COMMA
#undef VEXA_STORE_B

/* ---- the named packs and masks ---- */
typedef VexaLanes<double, 1> ScalarPack;
typedef VexaLaneMask<ScalarPack> ScalarMask;
typedef VexaKMask<ScalarPack, unsigned char> ScalarKMask;
typedef VexaLanes<float, 1> ScalarF32Pack;
typedef VexaLaneMask<ScalarF32Pack> ScalarF32Mask;
#ifdef VEXA_HAVE_AVX2
typedef VexaLanes<double, 4> Avx2Pack;
typedef VexaLaneMask<Avx2Pack> Avx2Mask;
typedef VexaLanes<float, 8> Avx2F32Pack;
typedef VexaLaneMask<Avx2F32Pack> Avx2F32Mask;
#ifdef VEXA_HAVE_AVX512VL
typedef VexaKMask<Avx2Pack, unsigned char> Avx2KMask;
#endif
#endif
#ifdef VEXA_HAVE_AVX512
typedef VexaLanes<double, 8> Avx512Pack;
typedef VexaKMask<Avx512Pack, unsigned char> Avx512Mask;
typedef VexaLanes<float, 16> Avx512F32Pack;
typedef VexaKMask<Avx512F32Pack, unsigned short> Avx512F32Mask;
#endif

/* VEXA-REDUCE-ASSOC: a vector register stored into a scalar cell is summed in one association on
   every backend: t[i] += t[i + W/2] for i < W/2, halve W, repeat; the result is t[0]. W = 4 gives
   (t0 + t2) + (t1 + t3); W = 8 folds t[i] + t[i+4] first; W = 16 folds t[i] + t[i+8] first. Every
   addition rounds in the pack's own element type. Never leave the association to the compiler. */

/* Default mask of each pack: the bodies use it whatever mask a kernel selected. */
template <class P> struct VexaMaskFor;
template <> struct VexaMaskFor<VexaLanes<double, 1> > { typedef VexaLaneMask<VexaLanes<double, 1> > type; };
template <> struct VexaMaskFor<VexaLanes<double, 4> > { typedef VexaLaneMask<VexaLanes<double, 4> > type; };
template <> struct VexaMaskFor<VexaLanes<double, 8> > { typedef VexaKMask<VexaLanes<double, 8>, unsigned char> type; };
template <> struct VexaMaskFor<VexaLanes<float, 1> > { typedef VexaLaneMask<VexaLanes<float, 1> > type; };
template <> struct VexaMaskFor<VexaLanes<float, 8> > { typedef VexaLaneMask<VexaLanes<float, 8> > type; };
template <> struct VexaMaskFor<VexaLanes<float, 16> > { typedef VexaKMask<VexaLanes<float, 16>, unsigned short> type; };

/* The mask of the transcendental bodies: the lane-wide mask over every pack (a k-mask kernel
   gets the same bits, since a blend selects the same lanes either way). The traits also refuse
   an instantiation over the other element width. */
template <class P>
struct VexaF64MaskFor {
    static_assert(P::ElemBytes == 8, "f64 transcendental body instantiated over a 4-byte (f32) pack -- use the f32 vexa_*_implf bodies");
    typedef VexaLaneMask<P> type;
};
template <class P>
struct VexaF32MaskFor {
    static_assert(P::ElemBytes == 4, "f32 transcendental body instantiated over an 8-byte (f64) pack -- use the f64 vexa_*_impl bodies");
    typedef VexaLaneMask<P> type;
};

/* Free compares and classifications returning the pack's default mask. */
#define VEXA_FREE_CMP(name, member)                                                         \
    template <class T, int N>                                                               \
    VEXA_AINLINE typename VexaMaskFor<VexaLanes<T, N> >::type name(VexaLanes<T, N> a, VexaLanes<T, N> b) { \
        return VexaMaskFor<VexaLanes<T, N> >::type::member(a, b);                          \
    }
VEXA_FREE_CMP(vexa_lt, lt)
VEXA_FREE_CMP(vexa_le, le)
VEXA_FREE_CMP(vexa_gt, gt)
VEXA_FREE_CMP(vexa_ge, ge)
VEXA_FREE_CMP(vexa_eq, eq)
VEXA_FREE_CMP(vexa_ne, ne)
VEXA_FREE_CMP(vexa_ilt, ilt)
VEXA_FREE_CMP(vexa_igt, igt)
VEXA_FREE_CMP(vexa_ieq, ieq)
#undef VEXA_FREE_CMP
#define VEXA_FREE_CLS(name, member)                                                         \
    template <class T, int N>                                                               \
    VEXA_AINLINE typename VexaMaskFor<VexaLanes<T, N> >::type name(VexaLanes<T, N> a) {     \
        return VexaMaskFor<VexaLanes<T, N> >::type::member(a);                             \
    }
VEXA_FREE_CLS(vexa_isnan, is_nan)
VEXA_FREE_CLS(vexa_isfinite, is_finite)
VEXA_FREE_CLS(vexa_isinf, is_inf)
#undef VEXA_FREE_CLS
