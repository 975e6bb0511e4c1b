// Math routine calls of BinAvx2F64Processor: the call sites, the routines placed once per chunk
// after its body (16-byte aligned, calls patched), the routine dispatch, the chunking estimate and
// the Windows x64 entry adapter every chunk ends with.
#include <cstdlib>
#include <cstring>

#include "math/math_routines.h"
#include "processor/x86/math_routine_body.h"
#include "processor/x86/x86_forms.h"
#include "processor/x86/routines/dd_blocks.h"

namespace vexang {

using namespace x86;

namespace {

constexpr u64 kMaxDisplacement = 0x7FFFFFFF;

// Per routine: the largest constant displacement past its group base (bytes) and the largest
// scratch row it addresses past the scratch base.
struct CallBounds {
    u32 constants;
    u32 scratch_rows;
};
constexpr CallBounds kCallBounds[kMathRoutineCount] = {
    {608, 2},    // exp
    {768, 7},    // log
    {1504, 22},  // pow
    {768, 15},   // sinh
    {768, 15},   // cosh
    {768, 15},   // tanh
    {6176, 27},  // erf
    {6176, 23},  // erfc
    {33312, 23}, // sin: the 2/pi table follows the trigonometric constants
    {33312, 23}, // cos
    {33312, 23}, // tan
    {1536, 27},  // atan
    {1536, 27},  // asin
    {1536, 27},  // acos
    {800, 20},   // asinh
    {800, 20},   // acosh
    {800, 20},   // atanh
    {1888, 21},  // atan2
    {1888, 21},  // cbrt
};

MathRoutineBody g_stand_ins[kMathRoutineCount];

// sinh and cosh: e^|x| and its reciprocal as double-doubles, their difference or sum, halved, then
// the hyperbolic tail.
u32 emit_sinh_cosh(const MathRoutineEmitContext& c, u32 with_sign) {
    emit_hyp_exp_abs(c);
    emit_dd_rec<RoutineGroup::Hyperbolic>(c, 5, 6, 3, 4, 16);
    if (with_sign) emit_dd_sub_dd(c, 3, 4, 3, 4, 5, 6);
    else emit_dd_add_dd(c, 3, 4, 3, 4, 5, 6);
    ByteBuffer& b = *c.code;
    const i32 row3 = static_cast<i32>((c.scratch_base + 3) * 32);
    const i32 row4 = static_cast<i32>((c.scratch_base + 4) * 32);
    P::vex3_mem(b, 1, 0, k66, 1, 0x10, 0, 0, 1, row3);  // vmovupd ymm0, S[3]
    P::vex3_mem(b, 1, 0, k66, 1, 0x10, 1, 0, 1, row4);  // vmovupd ymm1, S[4]
    vaddpd(b, 0, 0, 1);
    P::vex3_mem(b, 1, 0, k66, 1, 0x10, 1, 0, 0, static_cast<i32>(c.group_base * 8 + 480));  // K[15] = 0.5
    vmulpd(b, 0, 0, 1);
    return emit_hyp_tail(c, 23, 21, with_sign);
}
u32 emit_sinh_routine(const MathRoutineEmitContext& c) { return emit_sinh_cosh(c, 1); }
u32 emit_cosh_routine(const MathRoutineEmitContext& c) { return emit_sinh_cosh(c, 0); }
MathRoutineBody hyperbolic_routine(bool sinh) {
    return sinh ? emit_sinh_routine : emit_cosh_routine;
}

// The body of a routine: a test stand-in, else the linked body, else null.
MathRoutineBody body_of(i32 id) {
    if (g_stand_ins[id]) return g_stand_ins[id];
    switch (id) {
        case 0: return emit_exp_body;
        case 1: return emit_log_body;
        case 2: return emit_pow_body;
        case 3: return hyperbolic_routine(true);
        case 4: return hyperbolic_routine(false);
        case 5: return emit_tanh_body;
        case 6: return emit_erf_body;
        case 7: return emit_erfc_body;
        case 8: return emit_sin_body;
        case 9: return emit_cos_body;
        case 10: return emit_tan_body;
        case 11: return emit_atan_body;
        case 12: return emit_asin_body;
        case 13: return emit_acos_body;
        case 14: return emit_asinh_body;
        case 15: return emit_acosh_body;
        case 16: return emit_atanh_body;
        case 17: return emit_atan2_body;
        default: return emit_cbrt_body;
    }
}

// The constant group base of routine id's family.
u64 group_base_of(const BinAvx2F64Processor& p, i32 id) {
    if (id == MathExp) return p.exp_base;
    if (id == MathLog) return p.log_base;
    if (id == MathPow) return p.pow_base;
    if (id <= MathTanh) return p.hyperbolic_base;
    if (id <= MathErfc) return p.erf_base;
    if (id <= MathTan) return p.trig_base;
    if (id <= MathAcos) return p.inverse_trig_base;
    if (id <= MathAtanh) return p.inverse_hyperbolic_base;
    return p.atan2_cbrt_base;
}

bool valid_routine(i32 id) { return id >= 0 && id < static_cast<i32>(kMathRoutineCount); }

// Two-byte VEX vmovups between xmm(6 + k) and [rsp + 16k] (store: opcode 0x11, load: 0x10).
void xmm_save_slot(ByteBuffer& b, u32 k, u8 opcode) {
    const u8 bytes[9] = {0xC5, static_cast<u8>(k < 2 ? 0xF8 : 0x78), opcode,
                         static_cast<u8>(0x84 | ((6 + k) & 7) << 3), 0x24, static_cast<u8>(16 * k), 0, 0, 0};
    b.append_n(bytes, sizeof bytes);
}

}  // namespace

MathRoutineBody set_math_routine_stand_in(i32 id, MathRoutineBody body) {
    if (!valid_routine(id)) return nullptr;
    const MathRoutineBody previous = g_stand_ins[id];
    g_stand_ins[id] = body;
    return previous;
}

// ---- call sites ---------------------------------------------------------------------------------

bool BinAvx2F64Processor::call_allowed(i32 id) {
    const u64 group = group_base_of(*this, id);
    const CallBounds& bound = kCallBounds[id];
    // Computed so that no term can wrap: each is compared before it is combined.
    const bool constants_ok = group <= kMaxDisplacement / 8 && group * 8 + bound.constants <= kMaxDisplacement;
    const bool scratch_ok =
        scratch_base <= kMaxDisplacement / 32 && (scratch_base + bound.scratch_rows) * 32 <= kMaxDisplacement;
    if (f32 || !constants_ok || !scratch_ok) {
        failed = 1;
        return false;
    }
    return true;
}

void BinAvx2F64Processor::open_call_frame() {
    frame_used = 1;
    if (!frame_opened) {
        const u8 sub_rsp[4] = {0x48, 0x83, 0xEC, 0x08};
        code->append_n(sub_rsp, sizeof sub_rsp);
        frame_opened = 1;
    }
}

void BinAvx2F64Processor::move_two_arguments(u16 a, u16 b) {
    if (a == 0 && b == 1) return;
    if (b != 0) {
        if (a != 0) vmovapd(*code, 0, a);
        if (b != 1) vmovapd(*code, 1, b);
    } else if (a == 1) {
        vmovapd(*code, 2, 0);
        vmovapd(*code, 0, 1);
        vmovapd(*code, 1, 2);
    } else {
        vmovapd(*code, 1, 0);
        if (a != 0) vmovapd(*code, 0, a);
    }
}

void BinAvx2F64Processor::call_routine(i32 id) {
    if (chunk_limit != 0 && !routine_used[id]) pending_routine_bytes += routine_size(id) + 16;
    routine_used[id] = 1;
    code->put_u8(0xE8);
    if (code->length > kMaxDisplacement) {
        failed = 1;
        return;
    }
    const CallFixup f{static_cast<u32>(code->length), static_cast<u32>(id)};
    fixups->append_n(&f, sizeof f);
    code->put_u32(0);
}

void BinAvx2F64Processor::call_one(i32 id, u16 d, u16 a) {
    if (!call_allowed(id)) return;
    open_call_frame();
    if (a != 0) vmovapd(*code, 0, a);
    call_routine(id);
    if (id == MathSin || id == MathCos || id == MathTan) bank_cache.reset();  // their bodies write r8
    if (d != 0) vmovapd(*code, d, 0);
}

void BinAvx2F64Processor::call_two(i32 id, u16 d, u16 a, u16 b) {
    if (!call_allowed(id)) return;
    open_call_frame();
    move_two_arguments(a, b);
    call_routine(id);
    if (d != 0) vmovapd(*code, d, 0);
}

void BinAvx2F64Processor::exp_(u16 d, u16 a) { call_one(MathExp, d, a); }
void BinAvx2F64Processor::log_(u16 d, u16 a) { call_one(MathLog, d, a); }
void BinAvx2F64Processor::pow_(u16 d, u16 a, u16 b) { call_two(MathPow, d, a, b); }
void BinAvx2F64Processor::sinh_(u16 d, u16 a) { call_one(MathSinh, d, a); }
void BinAvx2F64Processor::cosh_(u16 d, u16 a) { call_one(MathCosh, d, a); }
void BinAvx2F64Processor::tanh_(u16 d, u16 a) { call_one(MathTanh, d, a); }
void BinAvx2F64Processor::erf_(u16 d, u16 a) { call_one(MathErf, d, a); }
void BinAvx2F64Processor::erfc_(u16 d, u16 a) { call_one(MathErfc, d, a); }
void BinAvx2F64Processor::sin_(u16 d, u16 a) { call_one(MathSin, d, a); }
void BinAvx2F64Processor::cos_(u16 d, u16 a) { call_one(MathCos, d, a); }
void BinAvx2F64Processor::tan_(u16 d, u16 a) { call_one(MathTan, d, a); }
void BinAvx2F64Processor::atan_(u16 d, u16 a) { call_one(MathAtan, d, a); }
void BinAvx2F64Processor::asin_(u16 d, u16 a) { call_one(MathAsin, d, a); }
void BinAvx2F64Processor::acos_(u16 d, u16 a) { call_one(MathAcos, d, a); }
void BinAvx2F64Processor::asinh_(u16 d, u16 a) { call_one(MathAsinh, d, a); }
void BinAvx2F64Processor::acosh_(u16 d, u16 a) { call_one(MathAcosh, d, a); }
void BinAvx2F64Processor::atanh_(u16 d, u16 a) { call_one(MathAtanh, d, a); }
void BinAvx2F64Processor::atan2_(u16 d, u16 a, u16 b) { call_two(MathAtan2, d, a, b); }
void BinAvx2F64Processor::cbrt_(u16 d, u16 a) { call_one(MathCbrt, d, a); }

// ---- routines -----------------------------------------------------------------------------------

u32 BinAvx2F64Processor::routine_body(i32 id) {
    const MathRoutineBody body = valid_routine(id) ? body_of(id) : nullptr;
    if (!body) {
        failed = 1;
        return 0;
    }
    const u64 group = group_base_of(*this, id);
    const MathRoutineEmitContext c{code, group, scratch_base};
    return body(c);
}

void BinAvx2F64Processor::emit_routine(i32 id, u64* starts) {
    while (code->length % 16 != 0 && !code->failed) code->put_u8(0x90);
    starts[id] = code->length;
    const u8 planes[8] = {0x48, 0x8B, 0x47, 0x20, 0x48, 0x8B, 0x4F, 0x60};  // rax = v[4], rcx = v[12]
    code->append_n(planes, sizeof planes);
    const u32 r = routine_body(id);
    if (r != 0) vmovapd(*code, 0, r);
    code->put_u8(0xC3);
}

u32 BinAvx2F64Processor::routine_size(i32 id) {
    if (routine_sizes[id] != 0) return routine_sizes[id];
    ByteBuffer scratch;
    ByteBuffer* const saved = code;
    code = &scratch;
    u64 starts[kMathRoutineCount] = {};
    emit_routine(id, starts);
    code = saved;
    routine_sizes[id] = static_cast<u32>(scratch.length);
    return routine_sizes[id];
}

void BinAvx2F64Processor::emit_routines() {
    u64 starts[kMathRoutineCount] = {};
    for (i32 id = 0; id < static_cast<i32>(kMathRoutineCount); ++id)
        if (routine_used[id]) emit_routine(id, starts);
    if (code->failed || fixups->failed) {
        failed = 1;  // a failed growth: the kernel is dropped, nothing to patch
        return;
    }
    const u64 n = fixups->length / sizeof(CallFixup);
    for (u64 i = 0; i < n; ++i) {
        CallFixup f;
        std::memcpy(&f, fixups->data + i * sizeof f, sizeof f);
        const i64 rel = static_cast<i64>(starts[f.routine]) - static_cast<i64>(f.offset) - 4;
        if (rel > static_cast<i64>(kMaxDisplacement)) {
            failed = 1;
            return;
        }
        if (u64{f.offset} + 4 > code->length) std::abort();
        const u32 v = static_cast<u32>(rel);
        for (u32 k = 0; k < 4; ++k) code->data[f.offset + k] = static_cast<char>(static_cast<u8>(v >> (8 * k)));
    }
}

void BinAvx2F64Processor::emit_win64_entry(ByteBuffer& b, u32 t) {
    const u8 head[9] = {0x56, 0x57, 0x48, 0x81, 0xEC, 0xA8, 0x00, 0x00, 0x00};  // push rsi; push rdi; sub rsp, 0xA8
    b.append_n(head, sizeof head);
    for (u32 k = 0; k < 10; ++k) xmm_save_slot(b, k, 0x11);
    const u8 moves[6] = {0x48, 0x89, 0xCF, 0x48, 0x89, 0xD6};  // mov rdi, rcx; mov rsi, rdx
    b.append_n(moves, sizeof moves);
    b.put_u8(0xE8);  // call offset 0 of the chunk
    b.put_u32(static_cast<u32>(-(static_cast<i64>(t) + 110)));
    for (u32 k = 0; k < 10; ++k) xmm_save_slot(b, k, 0x10);
    const u8 tail[10] = {0x48, 0x81, 0xC4, 0xA8, 0x00, 0x00, 0x00, 0x5F, 0x5E, 0xC3};  // add rsp; pop rdi; pop rsi; ret
    b.append_n(tail, sizeof tail);
}

bool BinAvx2F64Processor::would_overflow_chunk(i32 id) {
    if (chunk_limit == 0 || failed || code->length == 0) return false;
    const u64 routine = valid_routine(id) && !routine_used[id] ? u64{routine_size(id)} + 16 : 0;
    return pending_routine_bytes + routine + code->length + 9216 > chunk_limit;
}

}  // namespace vexang
