// The frame of AsmArm64F64Processor's text: construction, the kernel function's head and end, the
// plane base pointers and far offsets, the math routine call sites and the placement of the
// routines after the kernel, chunk functions, and the hand-over of the text.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "math/math_routines.h"
#include "processor/asm_a64/asm_arm64_processor.h"
#include "processor/asm_a64/asm_arm64_routines.h"
#include "processor/c_pack/c_pack_processor.h"  // write_provenance_notice

namespace vexang {

// Group indices into group_base.
namespace {
// These values are stored in the routine table and index group_base in emit_routine, so their
// order must match the order in which group_base is filled.
enum : u32 { GExp, GLog, GPow, GHyp, GErf, GInvTrig, GAtan2Cbrt, GInvHyp, GTrig };

// An empty string fails at the first test, since its terminating zero is neither a letter nor an
// underscore.
bool is_identifier(const char* s) {
    if (!((*s >= 'A' && *s <= 'Z') || (*s >= 'a' && *s <= 'z') || *s == '_')) return false;
    for (++s; *s; ++s)
        if (!((*s >= 'A' && *s <= 'Z') || (*s >= 'a' && *s <= 'z') || (*s >= '0' && *s <= '9') || *s == '_'))
            return false;
    return true;
}
}  // namespace

// Rows are found by routine_id, not by position, and emit_used_routines places the called routines
// in row order, whatever the order of the calls. A label is printed with the current chunk suffix
// at both the call and the definition, so the two must be formed alike.
const Arm64RoutineTableEntry kArm64MathRoutineTable[kArm64AsmRoutineCount] = {
    {MathExp, "vexa_expv_arm64", GExp, emit_exp_body},
    {MathLog, "vexa_logv_arm64", GLog, emit_log_body},
    {MathPow, "vexa_powv_arm64", GPow, emit_pow_body},
    {MathSin, "vexa_sinv_arm64", GTrig, emit_sin_body},
    {MathCos, "vexa_cosv_arm64", GTrig, emit_cos_body},
    {MathTan, "vexa_tanv_arm64", GTrig, emit_tan_body},
    {MathAsin, "vexa_asinv_arm64", GInvTrig, emit_asin_body},
    {MathAcos, "vexa_acosv_arm64", GInvTrig, emit_acos_body},
    {MathAtan, "vexa_atanv_arm64", GInvTrig, emit_atan_body},
    {MathSinh, "vexa_sinhv_arm64", GHyp, emit_sinh_body},
    {MathCosh, "vexa_coshv_arm64", GHyp, emit_cosh_body},
    {MathTanh, "vexa_tanhv_arm64", GHyp, emit_tanh_body},
    {MathAsinh, "vexa_asinhv_arm64", GInvHyp, emit_asinh_body},
    {MathAcosh, "vexa_acoshv_arm64", GInvHyp, emit_acosh_body},
    {MathAtanh, "vexa_atanhv_arm64", GInvHyp, emit_atanh_body},
    {MathErf, "vexa_erfv_arm64", GErf, emit_erf_body},
    {MathErfc, "vexa_erfcv_arm64", GErf, emit_erfc_body},
    {MathAtan2, "vexa_atan2v_arm64", GAtan2Cbrt, emit_atan2_body},
    {MathCbrt, "vexa_cbrtv_arm64", GAtan2Cbrt, emit_cbrt_body},
};

namespace {
int table_position(i32 id) {
    for (int i = 0; i < kArm64AsmRoutineCount; ++i)
        if (kArm64MathRoutineTable[i].routine_id == id) return i;
    return -1;
}
}  // namespace

AsmArm64F64Processor::AsmArm64F64Processor(u8 kind) {
    // If the allocation fails, text points to the failed buffer instead of being null, so the
    // printing methods need no check of their own. That buffer is not owned here, and the
    // destructor must leave it alone.
    void* block = engine_malloc(sizeof(ByteBuffer));
    text = block ? new (block) ByteBuffer() : failed_byte_buffer();
    std::memset(kernel_name, 0, sizeof kernel_name);
    unsupported = 0;
    reverse_kernel = 0;
    single_precision = kind == ProcAsmArm64F32 ? 1 : 0;
    bank_pointers.reset();
    std::memset(group_base, 0, sizeof group_base);
    frame_pushed = 0;
    std::memset(routine_used, 0, sizeof routine_used);
    chunk_limit = 0;
    chunk_count = 0;
    chunk_start = 0;
    pending_routine_bytes = 0;
    // A zero entry means not measured yet; routine_text_size fills it on first use, and
    // begin_kernel does not clear it.
    std::memset(routine_size_memo, 0, sizeof routine_size_memo);
    std::memset(chunk_suffix, 0, sizeof chunk_suffix);
    std::memset(function_name, 0, sizeof function_name);
}

AsmArm64F64Processor::~AsmArm64F64Processor() {
    // The buffer was built by placement new in engine memory, so it takes an explicit destructor
    // call and then engine_free, not delete.
    if (!is_failed_byte_buffer(text)) {
        text->~ByteBuffer();
        engine_free(text);
    }
}

void AsmArm64F64Processor::set_unsupported(u16, u16) { unsupported = 1; }

// ---- function head and end -----------------------------------------------------------------------

// The header, then the save of d8-d15: the kernel writes v8-v15, whose low halves a caller
// expects to survive the call.
void AsmArm64F64Processor::emit_function_head() {
    text->appendf("    .text\n    .global %s\n    .type   %s, %%function\n%s:\n"
                  "    // \xE2\x94\x80\xE2\x94\x80 kernel body (x0 = v_banks, x1 = d_banks) \xE2\x94\x80\xE2\x94\x80\n",
                  function_name, function_name, function_name);
    // The first store lowers sp by 64 and the rest fill the space above it, which keeps sp a
    // multiple of 16. The procedure call standard asks for only the low 64 bits of v8-v15 to be
    // kept, hence d registers.
    text->append("    stp     d8, d9, [sp, #-64]!\n    stp     d10, d11, [sp, #16]\n"
                 "    stp     d12, d13, [sp, #32]\n    stp     d14, d15, [sp, #48]\n");
    // Taken after the head, so that the body length measured by would_overflow_chunk is 0 for a
    // function with no operations yet.
    chunk_start = text->length;
}

// Frame pop, restore of d8-d15, return and size, then the routines this function called.
void AsmArm64F64Processor::emit_function_tail() {
    // The call frame lies below the d8-d15 area, so it has to be popped first; otherwise the loads
    // below would read from the wrong place. The last load then gives back the 64 bytes.
    if (frame_pushed) text->append("    ldp     x29, x30, [sp], #464\n");
    text->append("    ldp     d10, d11, [sp, #16]\n    ldp     d12, d13, [sp, #32]\n"
                 "    ldp     d14, d15, [sp, #48]\n    ldp     d8, d9, [sp], #64\n");
    text->appendf("    ret\n    .size %s, .-%s\n", function_name, function_name);
    emit_used_routines();
}

void AsmArm64F64Processor::begin_kernel(const char* name, u32, u32, u32) {
    copy_entry_name(kernel_name, name);
    bank_pointers.reset();
    unsupported = 0;
    if (!is_identifier(kernel_name)) {
        // Printed into the text: anything but an identifier is refused and not printed.
        unsupported = 1;
        kernel_name[0] = 0;
    }
    frame_pushed = 0;
    std::memset(routine_used, 0, sizeof routine_used);
    chunk_suffix[0] = 0;
    chunk_count = 0;
    pending_routine_bytes = 0;
    // The first function bears the plain kernel name. close_chunk later derives the names of the
    // others from kernel_name, which therefore stays unchanged until take_artifact.
    std::memcpy(function_name, kernel_name, sizeof kernel_name);
    emit_function_head();
}

void AsmArm64F64Processor::end_kernel() {
    emit_function_tail();
    // The empty note section tells the linker that this object needs no executable stack. The text
    // goes through append, not appendf, so its percent sign is written once.
    text->append("\n.section .note.GNU-stack,\"\",%progbits\n");
}

void AsmArm64F64Processor::take_artifact(KernelArtifact* out) {
    std::memset(out, 0, sizeof *out);
    out->kind = single_precision ? ProcAsmArm64F32 : ProcAsmArm64F64;
    copy_entry_name(out->entry_name, kernel_name);
    // The entry name is copied out before kernel_name is wiped below. With length and capacity at
    // 0 the next kernel starts on an empty text and not behind the one handed over.
    artifact_take_source(out, *text);
    text->length = 0;
    text->capacity = 0;
    std::memset(kernel_name, 0, sizeof kernel_name);
}

// ---- plane base pointers and far offsets ------------------------------------------------------------

const char* AsmArm64F64Processor::bank_pointer(u32 side, u32 plane) {
    // Only two registers hold plane pointers, so a returned name is good until a later call gives
    // that register to another plane. A load is printed only when the cache does not hold the
    // plane: plane 3 of side 0 in slot 0 gives ldr x14, [x0, #24].
    const PlaneSlot s = bank_pointers.acquire(side, plane);
    const char* reg = s.slot == 0 ? "x14" : "x15";
    if (s.needs_load) text->appendf("    ldr     %s, [%s, #%u]\n", reg, side == 0 ? "x0" : "x1", (plane & 63u) * 8);
    return reg;
}

namespace {
// x13 = offset: movz of the low 16 bits, then a movk for every higher chunk up to the highest
// non-zero one (all of them, zero chunks included, or only the non-zero ones).
void x13_offset(ByteBuffer& t, u64 offset, bool skip_zero_chunks) {
    // The movz zeroes the other bits, so both forms build the same value. For 0x100000010 the full
    // form prints movz 16, movk 0 at bit 16 and movk 1 at bit 32; with skip_zero_chunks the middle
    // one is dropped.
    t.appendf("    movz    x13, #%llu\n", static_cast<unsigned long long>(offset & 0xFFFF));
    for (int shift = 16; shift < 64 && (offset >> shift) != 0; shift += 16) {
        const u64 chunk = (offset >> shift) & 0xFFFF;
        if (skip_zero_chunks && chunk == 0) continue;
        t.appendf("    movk    x13, #%llu, lsl #%d\n", static_cast<unsigned long long>(chunk), shift);
    }
}
}  // namespace

void AsmArm64F64Processor::emit_mem_access(const char* mnemonic, char size, u32 reg, const char* base, u64 offset) {
    // The immediate of these loads and stores is 12 bits scaled by the access size, so the limits
    // are 4095 times 16, 8, 4 and 2. The offset must be a multiple of that size. Slot 4095 of a
    // per-lane plane still fits at 65520; slot 4096 takes the path through x13 and destroys what
    // x13 held.
    const u64 limit = size == 'q' ? 65520 : size == 'd' ? 32760 : size == 's' ? 16380 : 8190;
    if (offset <= limit) {
        text->appendf("    %s     %c%u, [%s, #%llu]\n", mnemonic, size, reg, base,
                      static_cast<unsigned long long>(offset));
        return;
    }
    x13_offset(*text, offset, false);
    text->appendf("    add     x13, %s, x13\n", base);
    text->appendf("    %s     %c%u, [x13, #0]\n", mnemonic, size, reg);
}

void AsmArm64F64Processor::emit_x13_address(const char* base, u64 offset) {
    // An add takes an unscaled 12-bit immediate, so the limit is 4095 whatever is read through x13
    // later. The address lasts until the next far access, which builds its own offset in x13.
    if (offset <= 4095) {
        text->appendf("    add     x13, %s, #%llu\n", base, static_cast<unsigned long long>(offset));
        return;
    }
    x13_offset(*text, offset, false);
    text->appendf("    add     x13, %s, x13\n", base);
}

// The byte accesses of scalar bool planes ("ldrb" or "strb" of w9).
void AsmArm64F64Processor::byte_access(const char* mnemonic, const char* base, u64 offset) {
    // For bytes the scaled immediate is the plain offset, hence 4095. The byte passes through w9,
    // so x9 is not preserved by a load.
    if (offset <= 4095) {
        text->appendf("    %s    w9, [%s, #%llu]\n", mnemonic, base, static_cast<unsigned long long>(offset));
        return;
    }
    x13_offset(*text, offset, true);
    text->appendf("    add     x13, %s, x13\n    %s    w9, [x13]\n", base, mnemonic);
}

void AsmArm64F64Processor::load_routine_constant(Arm64RoutineEmitContext& ctx, int r, int k) {
    // Constant k starts 4k doubles after the group's base, and its first double is spread over
    // both lanes. With const_base 100 and k = 7 the offset is (100 + 28) * 8 = 1024 bytes. x8 must
    // still hold the pointer loaded at the routine's entry.
    const u64 offset = (ctx.const_base + static_cast<u64>(static_cast<i64>(4) * k)) * 8;
    if (offset <= 32760) {
        ctx.out->appendf("    ldr     d%d, [x8, #%llu]\n", r, static_cast<unsigned long long>(offset));
    } else {
        x13_offset(*ctx.out, offset, false);
        ctx.out->appendf("    add     x13, x8, x13\n    ldr     d%d, [x13, #0]\n", r);
    }
    ctx.out->appendf("    dup     v%d.2d, v%d.d[0]\n", r, r);
}

// ---- math routine call sites --------------------------------------------------------------------------

bool AsmArm64F64Processor::begin_math_call(i32 id) {
    if (single_precision) {
        unsupported = 1;
        return false;
    }
    // bl overwrites x30, so the return address is saved before the first call. The frame is pushed
    // once per function and stays until emit_function_tail pops it, so sp is 464 lower for all
    // that follows.
    if (!frame_pushed) {
        text->append("    stp     x29, x30, [sp, #-464]!\n");
        frame_pushed = 1;
    }
    // This must run before the routine is marked as used: its text is placed once per function, so
    // only the first call adds its size, plus 64 bytes, to the pending total.
    if (chunk_limit != 0 && !routine_used[id]) pending_routine_bytes += routine_text_size(id) + 64;
    routine_used[id] = 1;
    // No kernel that calls a routine without a body is handed on.
    const int at = table_position(id);
    if (at < 0 || !kArm64MathRoutineTable[at].body) unsupported = 1;
    return true;
}

void AsmArm64F64Processor::math_call(i32 id, u16 d, u16 a) {
    if (!begin_math_call(id)) return;
    // The routine takes its argument and leaves its result in v0, so a move is printed only where
    // a or d is another register.
    if (a != 0) text->appendf("    mov     v0.16b, v%u.16b\n", a);
    text->appendf("    bl      %s%s\n", kArm64MathRoutineTable[table_position(id)].label, chunk_suffix);
    if (d != 0) text->appendf("    mov     v%u.16b, v0.16b\n", d);
}

// x into v0 and y into v1.
void AsmArm64F64Processor::math_call2(i32 id, u16 d, u16 x, u16 y) {
    if (!begin_math_call(id)) return;
    // The two moves must not overwrite an operand that is still to be read, so their order depends
    // on where x and y lie.
    if (x == 0 && y == 1) {
    } else if (y != 0) {
        // v0 does not hold y here, so x can go there first; that also saves x from v1 before y is
        // written to it.
        if (x != 0) text->appendf("    mov     v0.16b, v%u.16b\n", x);
        if (y != 1) text->appendf("    mov     v1.16b, v%u.16b\n", y);
    } else if (x == 1) {
        // x and y sit in each other's places, and either move alone would destroy the other
        // operand, so the swap goes through v2, which is lost.
        text->append("    mov     v2.16b, v0.16b\n    mov     v0.16b, v1.16b\n    mov     v1.16b, v2.16b\n");
    } else {
        // y is in v0 and has to leave before x arrives. If x is v0 too, both operands are the same
        // value and one move is enough.
        text->append("    mov     v1.16b, v0.16b\n");
        if (x != 0) text->appendf("    mov     v0.16b, v%u.16b\n", x);
    }
    text->appendf("    bl      %s%s\n", kArm64MathRoutineTable[table_position(id)].label, chunk_suffix);
    if (d != 0) text->appendf("    mov     v%u.16b, v0.16b\n", d);
}

// a travels in v0 and b in v1; neither function is symmetric, so the order must be kept.
void AsmArm64F64Processor::pow_(u16 d, u16 a, u16 b) { math_call2(MathPow, d, a, b); }
void AsmArm64F64Processor::atan2_(u16 d, u16 a, u16 b) { math_call2(MathAtan2, d, a, b); }
void AsmArm64F64Processor::exp_(u16 d, u16 a) { math_call(MathExp, d, a); }
void AsmArm64F64Processor::log_(u16 d, u16 a) { math_call(MathLog, d, a); }
void AsmArm64F64Processor::sin_(u16 d, u16 a) { math_call(MathSin, d, a); }
void AsmArm64F64Processor::cos_(u16 d, u16 a) { math_call(MathCos, d, a); }
void AsmArm64F64Processor::tan_(u16 d, u16 a) { math_call(MathTan, d, a); }
void AsmArm64F64Processor::asin_(u16 d, u16 a) { math_call(MathAsin, d, a); }
void AsmArm64F64Processor::acos_(u16 d, u16 a) { math_call(MathAcos, d, a); }
void AsmArm64F64Processor::atan_(u16 d, u16 a) { math_call(MathAtan, d, a); }
void AsmArm64F64Processor::sinh_(u16 d, u16 a) { math_call(MathSinh, d, a); }
void AsmArm64F64Processor::cosh_(u16 d, u16 a) { math_call(MathCosh, d, a); }
void AsmArm64F64Processor::tanh_(u16 d, u16 a) { math_call(MathTanh, d, a); }
void AsmArm64F64Processor::asinh_(u16 d, u16 a) { math_call(MathAsinh, d, a); }
void AsmArm64F64Processor::acosh_(u16 d, u16 a) { math_call(MathAcosh, d, a); }
void AsmArm64F64Processor::atanh_(u16 d, u16 a) { math_call(MathAtanh, d, a); }
void AsmArm64F64Processor::erf_(u16 d, u16 a) { math_call(MathErf, d, a); }
void AsmArm64F64Processor::erfc_(u16 d, u16 a) { math_call(MathErfc, d, a); }
void AsmArm64F64Processor::cbrt_(u16 d, u16 a) { math_call(MathCbrt, d, a); }
// The routine table has no row for expm1 or log1p, so these print nothing and only mark the kernel
// as unsupported.
void AsmArm64F64Processor::expm1_(u16 d, u16 a) { set_unsupported(d, a); }
void AsmArm64F64Processor::log1p_(u16 d, u16 a) { set_unsupported(d, a); }

// ---- routines after the kernel --------------------------------------------------------------------

void AsmArm64F64Processor::emit_routine(int at) {
    const Arm64RoutineTableEntry& r = kArm64MathRoutineTable[at];
    if (!r.body) return;
    // The routine loads its constants pointer from entry 4 of the array at x0, so x0 must still be
    // the kernel's first argument at each call.
    text->appendf("\n    .text\n    .p2align 2\n    .type   %s%s, %%function\n%s%s:\n    ldr     x8, [x0, #32]\n", r.label,
                  chunk_suffix, r.label, chunk_suffix);
    Arm64RoutineEmitContext ctx{text, group_base[r.group]};
    // The body returns the number of the register that holds its result, which is moved to v0
    // unless it is there already. On a negative number the text stops without a ret, and the
    // unsupported flag marks the kernel.
    const int result = r.body(ctx);
    if (result < 0) {
        unsupported = 1;  // a step the AArch64 rendering has no form for
        return;
    }
    if (result != 0) text->appendf("    mov     v0.16b, v%d.16b\n", result);
    text->appendf("    ret\n    .size %s%s, .-%s%s\n", r.label, chunk_suffix, r.label, chunk_suffix);
}

void AsmArm64F64Processor::emit_used_routines() {
    bool any = false;
    // routine_used is indexed by routine id, while the loop below runs over table rows and maps
    // each row to its id. A function without math calls gets neither routines nor the notice.
    for (u8 u : routine_used) any = any || u;
    if (!any) return;
    write_provenance_notice(*text, 2);
    for (int at = 0; at < kArm64AsmRoutineCount; ++at)
        if (routine_used[kArm64MathRoutineTable[at].routine_id]) emit_routine(at);
}

u32 AsmArm64F64Processor::routine_text_size(i32 id) {
    if (routine_size_memo[id] == 0) {
        // The size is found by printing the routine into a scratch buffer that stands in for text.
        // The real buffer must be put back before returning, since scratch ends with this block.
        ByteBuffer* saved = text;
        const u8 saved_frame = frame_pushed;
        ByteBuffer scratch;
        text = &scratch;
        emit_routine(table_position(id));
        text = saved;
        frame_pushed = saved_frame;
        routine_size_memo[id] = static_cast<u32>(scratch.length);
    }
    return routine_size_memo[id];
}

// ---- chunk functions (no driver sets a limit: one function per kernel) ----------------------------

bool AsmArm64F64Processor::would_overflow_chunk(i32 routine) {
    if (chunk_limit == 0) return false;
    // The estimate is the routines already owed, the new one if this function has not called it,
    // the body so far and a reserve of 1536. With 5000 owed, a new routine of 2000 and a body of
    // 12000 it is 5000 + 2064 + 12000 + 1536 = 20600, over a limit of 20000. A negative routine
    // means that no call is planned.
    u64 total = pending_routine_bytes;
    if (routine >= 0 && routine < kArm64AsmRoutineCount && !routine_used[routine])
        total += routine_text_size(routine) + 64;
    const u64 body = text->length - chunk_start;
    total += body + 1536;
    // An empty body never counts as overflow; otherwise an operation too large for the limit would
    // ask for a new chunk again right after one was opened.
    return total > chunk_limit && body != 0;
}

void AsmArm64F64Processor::close_chunk() {
    // The tail prints function_name and chunk_suffix, so it has to come before both are changed
    // below.
    emit_function_tail();
    ++chunk_count;
    frame_pushed = 0;
    // The first close gives _c1, so a kernel named foo goes on in foo_c1 and its calls go to
    // labels such as vexa_expv_arm64_c1. The suffix keeps the routine copies of different chunks
    // apart.
    std::snprintf(chunk_suffix, sizeof chunk_suffix, "_c%llu", static_cast<unsigned long long>(chunk_count));
    std::snprintf(function_name, sizeof function_name, "%s%s", kernel_name, chunk_suffix);
    // A new function starts with unknown x14 and x15 and no routines of its own, so the pointer
    // cache, the used marks and the pending size all start again before its head is printed.
    bank_pointers.reset();
    std::memset(routine_used, 0, sizeof routine_used);
    pending_routine_bytes = 0;
    emit_function_head();
}

}  // namespace vexang
