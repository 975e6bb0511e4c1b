// Integer lanes, conversions, reads of constant tables and variable lists by a per-lane index, the
// per-lane lower bound, and the call sites of the inline math kernels.
#include <atomic>
#include <initializer_list>

#include "math/math_routines.h"
#include "processor/avx512/bin_avx512_processor.h"
#include "processor/avx512/inline_math.h"

namespace vexang {

namespace {

constexpr u8 kNone = 0, k66 = 1, kF3 = 2;
constexpr u8 kL512 = 2;
constexpr u64 kMaxDisplacement = 0x7FFFFFFF;

std::atomic<InlineKernelEmitter> g_stand_in[20];

void put_bytes(ByteBuffer& b, std::initializer_list<u8> bytes) {
    for (u8 x : bytes) b.put_u8(x);
}

}  // namespace

// A stand-in first, else the linked kernel; a math op without either marks its kernel failed.
InlineKernelEmitter avx512_inline_kernel(i32 id) {
    if (id < 0 || id > kInlineSoftDivide) return nullptr;
    const InlineKernelEmitter stand_in = g_stand_in[id].load(std::memory_order_acquire);
    return stand_in ? stand_in : avx512_math::linked_kernel(id);
}

InlineKernelEmitter set_avx512_inline_kernel_stand_in(i32 id, InlineKernelEmitter emitter) {
    if (id < 0 || id > kInlineSoftDivide) return nullptr;
    return g_stand_in[id].exchange(emitter, std::memory_order_acq_rel);
}

// ---- integer lanes -------------------------------------------------------------------------------

void BinAvx512F64Processor::iadd(u16 d, u16 a, u16 b) {
    evex_rr(1, f32 ? 0 : 1, k66, kL512, f32 ? 0xFE : 0xD4, d, a, b, 0);  // vpaddd / vpaddq
}
void BinAvx512F64Processor::isub(u16 d, u16 a, u16 b) {
    evex_rr(1, f32 ? 0 : 1, k66, kL512, f32 ? 0xFA : 0xFB, d, a, b, 0);  // vpsubd / vpsubq
}
void BinAvx512F64Processor::imul(u16 d, u16 a, u16 b) {
    evex_rr(2, f32 ? 0 : 1, k66, kL512, 0x40, d, a, b, 0);  // vpmulld / vpmullq: the low bits
}

void BinAvx512F64Processor::cmp_ieq(u16 k, u16 a, u16 b) {
    if (f32)
        evex_rr(1, 0, k66, kL512, 0x76, k, a, b, 0);  // vpcmpeqd
    else
        evex_rr(2, 1, k66, kL512, 0x29, k, a, b, 0);  // vpcmpeqq
}
void BinAvx512F64Processor::cmp_igt(u16 k, u16 a, u16 b) {
    evex_rr(3, f32 ? 0 : 1, k66, kL512, 0x1F, k, a, b, 0);  // vpcmpd / vpcmpq, 6: signed a > b
    code->put_u8(6);
}
void BinAvx512F64Processor::cmp_ilt(u16 k, u16 a, u16 b) {
    evex_rr(3, f32 ? 0 : 1, k66, kL512, 0x1F, k, a, b, 0);  // 1: signed a < b
    code->put_u8(1);
}

// vpblendmq / vpblendmd d{m}, if_false, if_true.
void BinAvx512F64Processor::iblend(u16 d, u16 m, u16 if_true, u16 if_false) {
    evex_rr(2, f32 ? 0 : 1, k66, kL512, 0x64, d, if_false, if_true, static_cast<u8>(m & 7));
}

void BinAvx512F64Processor::itod(u16 d, u16 a) {
    if (f32)
        evex_rr(1, 0, kNone, kL512, 0x5B, d, 0, a, 0);  // vcvtdq2ps
    else
        evex_rr(1, 1, kF3, kL512, 0xE6, d, 0, a, 0);  // vcvtqq2pd
}

// The conversions give the integer indefinite value (the most negative integer) for NaN and
// out-of-range lanes, which is what the interpreter gives.
void BinAvx512F64Processor::itrunc(u16 d, u16 a) {
    if (f32)
        evex_rr(1, 0, kF3, kL512, 0x5B, d, 0, a, 0);  // vcvttps2dq
    else
        evex_rr(1, 1, k66, kL512, 0x7A, d, 0, a, 0);  // vcvttpd2qq
}

namespace {

// vaddpd d, s1, s2 rounded toward zero ({rz-sae}: rounding control 3 and the broadcast bit of a
// register operand).
void add_toward_zero(ByteBuffer& b, u16 d, u16 s1, u16 s2) {
    const auto inv = [](u32 x, u32 n) { return static_cast<u8>(((x >> n) & 1u) ^ 1u); };
    put_bytes(b, {0x62,
                  static_cast<u8>(inv(d, 3) << 7 | inv(s2, 4) << 6 | inv(s2, 3) << 5 | inv(d, 4) << 4 | 0x01),
                  static_cast<u8>(0x80u | (~s1 & 15u) << 3 | 0x04u | 0x01u), static_cast<u8>(0x70u | inv(s1, 4) << 3),
                  0x58, static_cast<u8>(0xC0u | (d & 7u) << 3 | (s2 & 7u))});
}

}  // namespace

void BinAvx512F64Processor::iround(u16 d, u16 a) {
    // zmm1 = 0.5 with the sign of the double lanes of src; sum rounded toward zero, so that values
    // just below one half stay below it; then truncated to int64 (INT64_MIN outside the range).
    auto half_away = [this](u16 src) {
        evex_rr(3, 1, k66, kL512, 0x25, 1, 1, 1, 0);  // vpternlogq zmm1, zmm1, zmm1, 0xFF
        code->put_u8(0xFF);
        evex_rr(1, 1, k66, kL512, 0x73, 6, 1, 1, 0);  // vpsllq zmm1, zmm1, 63
        code->put_u8(63);
        evex_rr(1, 1, k66, kL512, 0xDB, 1, src, 1, 0);  // vpandq zmm1, src, zmm1
        evex_rr(1, 1, k66, kL512, 0xEB, 1, 1, 0, 0);    // vporq zmm1, zmm1, zmm0
        add_toward_zero(*code, 1, src, 1);
    };
    broadcast_imm64(0, 0x3FE0000000000000ull);  // 0.5
    if (!f32) {
        half_away(a);
        evex_rr(1, 1, k66, kL512, 0x7A, d, 0, 1, 0);  // vcvttpd2qq d, zmm1
        return;
    }
    // Sixteen floats: each half widened to double, rounded to int64 as above, and its low 32 bits
    // kept, as the interpreter does.
    auto half_to_dwords = [&](u16 wide) {
        half_away(wide);
        evex_rr(1, 1, k66, kL512, 0x7A, 1, 0, 1, 0);      // vcvttpd2qq zmm1, zmm1
        evex_rr(2, 0, kF3, kL512, 0x35, 1, 0, wide, 0);  // vpmovqd ymm wide, zmm1
    };
    evex_rr(1, 0, kNone, kL512, 0x5A, 2, 0, a, 0);  // vcvtps2pd zmm2, ymm a
    half_to_dwords(2);
    evex_rr(3, 1, k66, kL512, 0x1B, a, 0, 3, 0);  // vextractf64x4 ymm3, zmm a, 1
    code->put_u8(1);
    evex_rr(1, 0, kNone, kL512, 0x5A, 3, 0, 3, 0);  // vcvtps2pd zmm3, ymm3
    half_to_dwords(3);
    evex_rr(3, 1, k66, kL512, 0x3A, d, 2, 3, 0);  // vinserti64x4 d, zmm2, ymm3, 1
    code->put_u8(1);
}

// ---- array reads ---------------------------------------------------------------------------------

void BinAvx512F64Processor::clamp_index(u16 index, i64 n) {
    evex_rr(1, 1, k66, kL512, 0xEF, 1, 1, 1, 0);      // vpxorq zmm1, zmm1, zmm1
    evex_rr(2, 1, k66, kL512, 0x3D, 0, index, 1, 0);  // vpmaxsq zmm0, index, zmm1
    broadcast_imm64(1, n > 0 ? static_cast<u64>(n - 1) : 0);
    evex_rr(2, 1, k66, kL512, 0x39, 0, 0, 1, 0);  // vpminsq zmm0, zmm0, zmm1
}

void BinAvx512F64Processor::load_element(u16 d, const ArrayElementRef& e) {
    u32 disp;
    if (!e.is_variable) {
        if (!displacement(e.constant_index, 8, disp)) return;
        evex_mem(2, 1, k66, kL512, 0x19, d, 0, bank_base(0, 0), disp, 0, 0);  // vbroadcastsd
    } else if (e.bank & 4) {
        if (!displacement(e.slot, 64, disp)) return;
        evex_mem(1, 1, k66, kL512, 0x10, d, 0, bank_base(0, e.bank), disp, 0, 0);  // vmovupd
    } else {
        if (!displacement(e.slot, 8, disp)) return;
        evex_mem(2, 1, k66, kL512, 0x19, d, 0, bank_base(0, e.bank), disp, 0, 0);
    }
}

void BinAvx512F64Processor::select_by_index(u16 d, const ArrayElementRef* elements, i64 n, u16 index) {
    if (f32 || n <= 0) {
        failed = 1;
        return;
    }
    clamp_index(index, n);
    load_element(d, elements[0]);
    for (i64 j = 1; j < n; ++j) {
        broadcast_imm64(1, static_cast<u64>(j));
        evex_rr(2, 1, k66, kL512, 0x29, 1, 0, 1, 0);  // vpcmpeqq k1, zmm0, zmm1
        load_element(2, elements[j]);
        evex_rr(2, 1, k66, kL512, 0x65, d, d, 2, 1);  // vblendmpd d{k1}, d, zmm2
    }
}

void BinAvx512F64Processor::select_by_index_int(u16 d, const ArrayElementRef* elements, i64 n, u16 index) {
    select_by_index(d, elements, n, index);
}

void BinAvx512F64Processor::read_table(u16 d, u64 table, u32 stride, i64 n, u16 index) {
    u32 disp;
    if (f32 || (stride != 1 && stride != 2) || !displacement(table, 8, disp)) {
        failed = 1;
        return;
    }
    clamp_index(index, n);
    if (stride == 2) evex_rr(1, 1, k66, kL512, 0xD4, 0, 0, 0, 0);  // vpaddq zmm0, zmm0, zmm0
    const u8 base = bank_base(0, 0);
    vex2_rr(0x46, 1, 1, 0, 0);  // kxnorw k1, k0, k0: every lane
    evex_gather(d, base, 0, 1, disp);
}

// ---- lower bounds ------------------------------------------------------------------------------

namespace {

i64 search_steps(i64 n) {
    i64 steps = 1;
    for (u64 m = static_cast<u64>(n); m > 1; m >>= 1) ++steps;
    return steps;
}

}  // namespace

// One binary search per lane: lo in zmm0, hi in zmm1, mid in zmm2, the probed element in zmm3.
// fetch(j) loads the element at mid into zmm3 for the lanes of k1; after it zmm4 is free.
#define VEXA_SEARCH_STEP_BEGIN()                                                         \
    evex_rr(1, 1, k66, kL512, 0xD4, 2, 0, 1, 0); /* vpaddq zmm2, zmm0, zmm1 */           \
    evex_rr(1, 1, k66, kL512, 0x73, 2, 2, 2, 0); /* vpsrlq zmm2, zmm2, 1 */              \
    code->put_u8(1);                                                                     \
    evex_rr(3, 1, k66, kL512, 0x1F, 1, 1, 0, 0); /* vpcmpq k1, zmm1, zmm0, 6: hi > lo */ \
    code->put_u8(6)

// Compare, narrow the range; ones is the register the all-ones pattern goes to.
#define VEXA_SEARCH_STEP_END(x, ones)                                                     \
    evex_rr(1, 1, k66, kL512, 0xC2, 3, 3, x, 0); /* vcmppd k3, zmm3, x, 17: elem < x */   \
    code->put_u8(17);                                                                     \
    vex2_rr(0x41, 1, 3, 3, 1);                   /* kandw k3, k3, k1: go right */         \
    vex2_rr(0x42, 1, 2, 3, 1);                   /* kandnw k2, k3, k1: go left */         \
    evex_rr(2, 1, k66, kL512, 0x64, 1, 1, 2, 2); /* vpblendmq zmm1{k2}, zmm1, zmm2 */     \
    evex_rr(3, 1, k66, kL512, 0x25, ones, ones, ones, 0); /* vpternlogq ones, 0xFF */     \
    code->put_u8(0xFF);                                                                   \
    evex_rr(1, 1, k66, kL512, 0xFB, 2, 2, ones, 0); /* vpsubq zmm2, zmm2, ones: mid+1 */  \
    evex_rr(2, 1, k66, kL512, 0x64, 0, 0, 2, 3)     /* vpblendmq zmm0{k3}, zmm0, zmm2 */

void BinAvx512F64Processor::lower_bound_vars(u16 d, const ArrayElementRef* elements, i64 n, u16 x) {
    if (f32 || n <= 0) {
        failed = 1;
        return;
    }
    bool contiguous = elements[0].is_variable != 0;
    for (i64 i = 1; contiguous && i < n; ++i)
        contiguous = elements[i].is_variable && elements[i].bank == elements[0].bank &&
                     elements[i].slot == elements[0].slot + static_cast<u64>(i);
    if (!contiguous && n > 8) {
        failed = 1;
        return;
    }
    const bool vector_bank = contiguous && (elements[0].bank & 4);
    u32 first = 0;
    u8 base = 0;
    if (contiguous) {
        if (!displacement(elements[0].slot, vector_bank ? 64 : 8, first)) return;
        base = bank_base(0, elements[0].bank);
    }
    evex_rr(1, 1, k66, kL512, 0xEF, 0, 0, 0, 0);  // vpxorq zmm0, zmm0, zmm0: lo = 0
    broadcast_imm64(1, static_cast<u64>(n));      // hi = n
    if (vector_bank) {
        code->put_u8(0x48);
        code->put_u8(0xB8);
        code->put_u64(0x0706050403020100ull);
        evex_rr(1, 1, k66, 0, 0x6E, 5, 0, 0, 0);      // vmovq xmm5, rax
        evex_rr(2, 0, k66, kL512, 0x32, 5, 0, 5, 0);  // vpmovzxbq zmm5, xmm5: lane numbers
    }
    for (i64 step = search_steps(n); step > 0; --step) {
        VEXA_SEARCH_STEP_BEGIN();
        if (vector_bank) {
            evex_rr(1, 1, k66, kL512, 0x73, 6, 4, 2, 0);  // vpsllq zmm4, zmm2, 3
            code->put_u8(3);
            evex_rr(1, 1, k66, kL512, 0xD4, 4, 4, 5, 0);  // vpaddq zmm4, zmm4, zmm5: mid * 8 + lane
            vex2_rr(0x90, 0, 2, 0, 1);                    // kmovw k2, k1
            evex_gather(3, base, 4, 2, first);
        } else if (contiguous) {
            evex_rr(1, 1, k66, kL512, 0x28, 4, 0, 2, 0);  // vmovapd zmm4, zmm2
            vex2_rr(0x90, 0, 2, 0, 1);
            evex_gather(3, base, 4, 2, first);
        } else {
            load_element(3, elements[0]);
            for (i64 j = 1; j < n; ++j) {
                broadcast_imm64(4, static_cast<u64>(j));
                evex_rr(2, 1, k66, kL512, 0x29, 2, 2, 4, 0);  // vpcmpeqq k2, zmm2, zmm4
                load_element(5, elements[j]);
                evex_rr(2, 1, k66, kL512, 0x65, 3, 3, 5, 2);  // vblendmpd zmm3{k2}, zmm3, zmm5
            }
        }
        VEXA_SEARCH_STEP_END(x, 4);
    }
    mov(d, 0);
}

void BinAvx512F64Processor::lower_bound_table(u16 d, u64 table, u32 stride, i64 n, u16 x) {
    u32 disp;
    if (f32 || (stride != 1 && stride != 2) || !displacement(table, 8, disp)) {
        failed = 1;
        return;
    }
    if (n <= 0) {
        evex_rr(1, 1, k66, kL512, 0xEF, d, d, d, 0);  // vpxorq d, d, d: every lane 0
        return;
    }
    const u8 base = bank_base(0, 0);
    evex_rr(1, 1, k66, kL512, 0xEF, 0, 0, 0, 0);
    broadcast_imm64(1, static_cast<u64>(n));
    for (i64 step = search_steps(n); step > 0; --step) {
        VEXA_SEARCH_STEP_BEGIN();
        if (stride == 2) evex_rr(1, 1, k66, kL512, 0xD4, 4, 2, 2, 0);  // vpaddq zmm4, zmm2, zmm2
        vex2_rr(0x90, 0, 2, 0, 1);                                      // kmovw k2, k1
        evex_gather(3, base, stride == 2 ? 4 : 2, 2, disp);
        VEXA_SEARCH_STEP_END(x, 3);
    }
    mov(d, 0);
}

#undef VEXA_SEARCH_STEP_BEGIN
#undef VEXA_SEARCH_STEP_END

// ---- inline math call sites ---------------------------------------------------------------------

void BinAvx512F64Processor::move_two_arguments(u16 a, u16 b) {
    if (a == 0 && b == 1) return;
    if (b != 0) {
        if (a != 0) mov(0, a);
        if (b != 1) mov(1, b);
    } else if (a == 1) {
        mov(2, 0);
        mov(0, 1);
        mov(1, 2);
    } else {
        mov(1, 0);
        if (a != 0) mov(0, a);
    }
}

void BinAvx512F64Processor::inline_call(i32 id, u64 group_base, u64 last_constant_bytes, u64 extra_bytes,
                                        u64 highest_row, u16 d, u16 a, u16 b, bool two) {
    if (f32) {
        failed = 1;
        return;
    }
    u64 g8, end, row_end;
    const bool out_of_range = __builtin_mul_overflow(group_base, 8, &g8) ||
                              __builtin_add_overflow(g8, last_constant_bytes, &end) || end > kMaxDisplacement ||
                              __builtin_add_overflow(g8, extra_bytes, &end) || end > kMaxDisplacement ||
                              __builtin_add_overflow(scratch_base, highest_row, &row_end) ||
                              __builtin_mul_overflow(row_end, 64, &row_end) || row_end > kMaxDisplacement;
    const InlineKernelEmitter emit = avx512_inline_kernel(id);
    if (out_of_range || !emit) {
        failed = 1;
        return;
    }
    put_bytes(*code, {0x48, 0x8B, 0x47, 0x20});  // mov rax, [rdi + 32]: the constant table
    put_bytes(*code, {0x48, 0x8B, 0x4F, 0x60});  // mov rcx, [rdi + 96]: the scratch rows
    if (two)
        move_two_arguments(a, b);
    else if (a != 0)
        mov(0, a);
    const InlineKernelContext context{code, group_base, scratch_base};
    const u32 r = emit(context);
    if (d != r) mov(d, static_cast<u16>(r));
    if (id == MathSin || id == MathCos || id == MathTan) bank_cache.reset();  // the kernels overwrite r8
}

// Group constant last read (bytes from the group's start) and highest scratch row of each kernel.
void BinAvx512F64Processor::exp_(u16 d, u16 a) { inline_call(MathExp, exp_base, 608, 0, 2, d, a, 0, false); }
void BinAvx512F64Processor::log_(u16 d, u16 a) { inline_call(MathLog, log_base, 768, 0, 7, d, a, 0, false); }
void BinAvx512F64Processor::pow_(u16 d, u16 a, u16 b) { inline_call(MathPow, pow_base, 1504, 0, 22, d, a, b, true); }
void BinAvx512F64Processor::sinh_(u16 d, u16 a) {
    inline_call(MathSinh, hyperbolic_base, 768, 0, 15, d, a, 0, false);
}
void BinAvx512F64Processor::cosh_(u16 d, u16 a) {
    inline_call(MathCosh, hyperbolic_base, 768, 0, 15, d, a, 0, false);
}
void BinAvx512F64Processor::tanh_(u16 d, u16 a) {
    inline_call(MathTanh, hyperbolic_base, 768, 0, 15, d, a, 0, false);
}
void BinAvx512F64Processor::erf_(u16 d, u16 a) { inline_call(MathErf, erf_base, 6176, 0, 27, d, a, 0, false); }
void BinAvx512F64Processor::erfc_(u16 d, u16 a) { inline_call(MathErfc, erf_base, 6176, 0, 23, d, a, 0, false); }
// The trigonometric kernels also read the Payne-Hanek table, which ends 33312 bytes after the group.
void BinAvx512F64Processor::sin_(u16 d, u16 a) { inline_call(MathSin, trig_base, 2240, 33312, 23, d, a, 0, false); }
void BinAvx512F64Processor::cos_(u16 d, u16 a) { inline_call(MathCos, trig_base, 2240, 33312, 23, d, a, 0, false); }
void BinAvx512F64Processor::tan_(u16 d, u16 a) { inline_call(MathTan, trig_base, 2240, 33312, 23, d, a, 0, false); }
void BinAvx512F64Processor::atan_(u16 d, u16 a) {
    inline_call(MathAtan, inverse_trig_base, 1536, 0, 27, d, a, 0, false);
}
void BinAvx512F64Processor::asin_(u16 d, u16 a) {
    inline_call(MathAsin, inverse_trig_base, 1536, 0, 27, d, a, 0, false);
}
void BinAvx512F64Processor::acos_(u16 d, u16 a) {
    inline_call(MathAcos, inverse_trig_base, 1536, 0, 27, d, a, 0, false);
}
void BinAvx512F64Processor::asinh_(u16 d, u16 a) {
    inline_call(MathAsinh, inverse_hyperbolic_base, 800, 0, 20, d, a, 0, false);
}
void BinAvx512F64Processor::acosh_(u16 d, u16 a) {
    inline_call(MathAcosh, inverse_hyperbolic_base, 800, 0, 20, d, a, 0, false);
}
void BinAvx512F64Processor::atanh_(u16 d, u16 a) {
    inline_call(MathAtanh, inverse_hyperbolic_base, 800, 0, 20, d, a, 0, false);
}
void BinAvx512F64Processor::atan2_(u16 d, u16 a, u16 b) {
    inline_call(MathAtan2, atan2_cbrt_base, 1888, 0, 21, d, a, b, true);
}
void BinAvx512F64Processor::cbrt_(u16 d, u16 a) {
    inline_call(MathCbrt, atan2_cbrt_base, 1888, 0, 21, d, a, 0, false);
}

}  // namespace vexang
