// Math routine calls of BinArm64F64Processor: the call sites (frame, argument moves, BL and its
// fixup), the routine dispatch, the size dry run, and the placement of the routines a kernel or
// chunk calls after its RET with every BL patched.
#include <cstdlib>
#include <cstring>

#include "math/math_routines.h"
#include "processor/a64/a64_words.h"
#include "processor/a64/bin_arm64_processor.h"
#include "processor/a64/routines/a64_routine_blocks.h"

namespace vexang {

using namespace a64;

namespace {

// The placement order: exp, log, pow, sin, cos, tan, asin, acos, atan, sinh, cosh, tanh, asinh,
// acosh, atanh, erf, erfc, atan2, cbrt.
constexpr i32 kPlacementOrder[kMathRoutineCount] = {MathExp,   MathLog,   MathPow,   MathSin,   MathCos,
                                                    MathTan,   MathAsin,  MathAcos,  MathAtan,  MathSinh,
                                                    MathCosh,  MathTanh,  MathAsinh, MathAcosh, MathAtanh,
                                                    MathErf,   MathErfc,  MathAtan2, MathCbrt};

// The index into group_base of a routine's constant group: exp 0, log 1, pow 2, hyperbolic 3,
// erf 4, inverse trigonometric 5, atan2 and cbrt 6, inverse hyperbolic 7, trigonometric 8.
u32 group_of(i32 id) {
    // The default covers sin, cos and tan, but also any unknown id, so routine_body checks
    // routine_has_body before it asks for a group.
    switch (id) {
        case MathExp: return 0;
        case MathLog: return 1;
        case MathPow: return 2;
        case MathSinh:
        case MathCosh:
        case MathTanh: return 3;
        case MathErf:
        case MathErfc: return 4;
        case MathAtan:
        case MathAsin:
        case MathAcos: return 5;
        case MathAtan2:
        case MathCbrt: return 6;
        case MathAsinh:
        case MathAcosh:
        case MathAtanh: return 7;
        default: return 8;
    }
}

// BL reaches +-2^25 words.
constexpr i64 kBlReachWords = i64{1} << 25;

}  // namespace

// Must agree with the switch in routine_body, whose default emits the atanh body: an id accepted
// here without a case there would silently compute atanh.
bool BinArm64F64Processor::routine_has_body(i32 id) {
    switch (id) {
        case MathExp:
        case MathLog:
        case MathPow:
        case MathSinh:
        case MathCosh:
        case MathTanh:
        case MathAsinh:
        case MathAcosh:
        case MathAtanh:
        case MathSin:
        case MathCos:
        case MathTan:
        case MathAsin:
        case MathAcos:
        case MathAtan:
        case MathAtan2:
        case MathCbrt:
        case MathErf:
        case MathErfc: return true;
        default: return false;
    }
}

// The body goes to whatever buffer code points at, which lets routine_size measure it in a scratch
// buffer. The returned register number tells the caller which move to v0 is still needed.
u32 BinArm64F64Processor::routine_body(i32 id) {
    if (!routine_has_body(id)) return 0;
    const RoutineWriter c{code, group_base[group_of(id)]};
    switch (id) {
        case MathExp: return a64rt::emit_exp_body(c);
        case MathLog: return a64rt::emit_log_body(c);
        case MathPow: return a64rt::emit_pow_body(c);
        case MathSinh: return a64rt::emit_sinh_body(c);
        case MathCosh: return a64rt::emit_cosh_body(c);
        case MathTanh: return a64rt::emit_tanh_body(c);
        case MathAsinh: return a64rt::emit_asinh_body(c);
        case MathAcosh: return a64rt::emit_acosh_body(c);
        case MathSin: return a64rt::emit_sin_body(c);
        case MathCos: return a64rt::emit_cos_body(c);
        case MathTan: return a64rt::emit_tan_body(c);
        case MathAsin: return a64rt::emit_asin_body(c);
        case MathAcos: return a64rt::emit_acos_body(c);
        case MathAtan: return a64rt::emit_atan_body(c);
        case MathAtan2: return a64rt::emit_atan2_body(c);
        case MathCbrt: return a64rt::emit_cbrt_body(c);
        case MathErf: return a64rt::emit_erf_body(c);
        case MathErfc: return a64rt::emit_erfc_body(c);
        default: return a64rt::emit_atanh_body(c);
    }
}

u32 BinArm64F64Processor::routine_size(i32 id) {
    if (id < 0 || id >= static_cast<i32>(kMathRoutineCount)) return 0;
    // Zero means not measured yet. The memo outlives the kernel, so group_base must not change
    // after a measurement: load_routine_const emits more words for offsets past 32760.
    if (routine_size_memo[id]) return routine_size_memo[id];
    ByteBuffer scratch;
    ByteBuffer* kept = code;
    // w and routine_body write through the member code, so swapping it diverts them to the scratch
    // buffer. The words must match those emit_routines places, or the chunk estimate would be off.
    code = &scratch;
    w(kLdrX8Consts);
    const u32 r = routine_body(id);
    if (r != 0) w(mov_v(0, r));
    w(kRet);
    code = kept;
    routine_size_memo[id] = static_cast<u32>(scratch.length);
    return routine_size_memo[id];
}

void BinArm64F64Processor::call_routine(u32 id) {
    // The offset is taken before the BL is appended, so it names the BL word itself. That word
    // goes out with a zero displacement, which emit_routines fills in.
    const CallFixup f{static_cast<u32>(code->length), id};
    fixups->append_n(&f, sizeof f);
    w(kBl);
}

void BinArm64F64Processor::emit_routines() {
    // Stays 0 for a routine that was not placed. A call must therefore go through begin_call,
    // which sets routine_used; otherwise its BL would be aimed at the start of the buffer.
    u64 start[kMathRoutineCount] = {};
    for (const i32 id : kPlacementOrder) {
        if (!routine_used[id]) continue;
        start[id] = code->length;
        w(kLdrX8Consts);
        const u32 r = routine_body(id);
        // A result already in v0 needs no move; call sites read v0 only.
        if (r != 0) w(mov_v(0, r));
        w(kRet);
    }
    // After a lost word or record, the offsets no longer match the buffer, so this check must come
    // before the patching.
    if (code->failed || fixups->failed) {
        failed = 1;  // a failed growth: the kernel is dropped, nothing to patch
        return;
    }
    const u64 n = fixups->length / sizeof(CallFixup);
    for (u64 i = 0; i < n; ++i) {
        CallFixup f;
        std::memcpy(&f, fixups->data + i * sizeof f, sizeof f);
        // Such a record can only come from a broken generator, and patching it would write outside
        // the buffer or read past start.
        if (f.routine >= kMathRoutineCount || u64{f.offset} + 4 > code->length) std::abort();
        // BL counts words from its own address: a call at offset 40 to a routine at 200 gives 40.
        // The routines follow the calling code, so the distance is normally positive.
        const i64 words = (static_cast<i64>(start[f.routine]) - static_cast<i64>(f.offset)) / 4;
        if (words >= kBlReachWords || words < -kBlReachWords) {
            // The remaining calls are still patched, but the failed flag drops the whole kernel.
            failed = 1;  // the routine lies beyond BL's reach: never a wild branch
            continue;
        }
        const u32 word = kBl | (static_cast<u32>(words) & 0x3FFFFFF);
        u8* at = reinterpret_cast<u8*>(code->data) + f.offset;
        for (int k = 0; k < 4; ++k) at[k] = static_cast<u8>(word >> (8 * k));
    }
}

bool BinArm64F64Processor::begin_call(u32 id) {
    // A refusal comes before any word is written, so the caller emits neither moves nor a BL.
    if (f32_kind || !routine_has_body(static_cast<i32>(id))) {
        failed = 1;
        return false;
    }
    // BL overwrites x30, the kernel's own return address, so the frame has to be saved before the
    // first call. Later calls in the same kernel or chunk share it, and finish_chunk pops it once.
    if (!frame_pushed) {
        frame_pushed = 1;
        w(kStpFrame);
    }
    // Must run before routine_used is set, so that the first call in a chunk charges the routine
    // once and later calls add nothing. Without a limit the sum is not needed and the measuring is
    // skipped.
    if (chunk_limit != 0 && !routine_used[id]) pending_routine_bytes += routine_size(static_cast<i32>(id)) + 64;
    routine_used[id] = 1;
    return true;
}

// The argument is moved after begin_call and the result copied right after the BL. Register 0 as
// source or destination needs no move.
void BinArm64F64Processor::math_call(u32 id, u16 d, u16 a) {
    if (!begin_call(id)) return;
    if (a != 0) w(mov_v(0, a));
    call_routine(id);
    if (d != 0) w(mov_v(d, 0));
}

// Operands may already sit in v0 or v1, so the order of the moves depends on which one would be
// overwritten first.
void BinArm64F64Processor::math_call2(u32 id, u16 d, u16 a, u16 b) {
    if (!begin_call(id)) return;
    if (a == 0 && b == 1) {
        // already in place
    } else if (b != 0) {
        // b is not in v0, so filling v0 first loses nothing. For a = 1, b = 5, v1 must be copied
        // to v0 before v5 replaces it.
        if (a != 0) w(mov_v(0, a));
        if (b != 1) w(mov_v(1, b));
    } else if (a == 1) {
        // The operands are exactly swapped, so one has to be parked. v2 is free for this because a
        // call may overwrite v0 to v6 anyway.
        w(mov_v(2, 0));
        w(mov_v(0, 1));
        w(mov_v(1, 2));
    } else {
        // b is in v0 and must leave before a is written there. When a is also 0, the single move
        // puts the same value in both registers.
        w(mov_v(1, 0));
        if (a != 0) w(mov_v(0, a));
    }
    call_routine(id);
    if (d != 0) w(mov_v(d, 0));
}

// The first operand travels in v0 and the second in v1, so a and b must not be exchanged for pow
// or atan2.
void BinArm64F64Processor::pow_(u16 d, u16 a, u16 b) { math_call2(MathPow, d, a, b); }
void BinArm64F64Processor::atan2_(u16 d, u16 a, u16 b) { math_call2(MathAtan2, d, a, b); }
void BinArm64F64Processor::exp_(u16 d, u16 a) { math_call(MathExp, d, a); }
void BinArm64F64Processor::log_(u16 d, u16 a) { math_call(MathLog, d, a); }
void BinArm64F64Processor::sin_(u16 d, u16 a) { math_call(MathSin, d, a); }
void BinArm64F64Processor::cos_(u16 d, u16 a) { math_call(MathCos, d, a); }
void BinArm64F64Processor::tan_(u16 d, u16 a) { math_call(MathTan, d, a); }
void BinArm64F64Processor::asin_(u16 d, u16 a) { math_call(MathAsin, d, a); }
void BinArm64F64Processor::acos_(u16 d, u16 a) { math_call(MathAcos, d, a); }
void BinArm64F64Processor::atan_(u16 d, u16 a) { math_call(MathAtan, d, a); }
void BinArm64F64Processor::sinh_(u16 d, u16 a) { math_call(MathSinh, d, a); }
void BinArm64F64Processor::cosh_(u16 d, u16 a) { math_call(MathCosh, d, a); }
void BinArm64F64Processor::tanh_(u16 d, u16 a) { math_call(MathTanh, d, a); }
void BinArm64F64Processor::asinh_(u16 d, u16 a) { math_call(MathAsinh, d, a); }
void BinArm64F64Processor::acosh_(u16 d, u16 a) { math_call(MathAcosh, d, a); }
void BinArm64F64Processor::atanh_(u16 d, u16 a) { math_call(MathAtanh, d, a); }
void BinArm64F64Processor::erf_(u16 d, u16 a) { math_call(MathErf, d, a); }
void BinArm64F64Processor::erfc_(u16 d, u16 a) { math_call(MathErfc, d, a); }
void BinArm64F64Processor::cbrt_(u16 d, u16 a) { math_call(MathCbrt, d, a); }
// No call is emitted and d is left unwritten; the failed flag keeps the kernel from being used.
void BinArm64F64Processor::expm1_(u16 d, u16 a) { set_unsupported(d, a); }
void BinArm64F64Processor::log1p_(u16 d, u16 a) { set_unsupported(d, a); }

}  // namespace vexang
