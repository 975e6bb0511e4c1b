// BinArm64F64Processor from construction to the hand-over of its chunks as kernel artifacts, the
// word sink and the address builders every operation uses, and the d8-d15 saving entry thunk.
#include <cstdlib>
#include <cstring>
#include <new>

#include "processor/a64/a64_words.h"
#include "processor/a64/bin_arm64_processor.h"

namespace vexang {

using namespace a64;

namespace {

// Returns null on a failed allocation after recording the failure. The constructor is the only
// caller here and aborts on null, so the other methods use code and fixups unchecked.
ByteBuffer* new_buffer() {
    ByteBuffer* b = new (std::nothrow) ByteBuffer();
    if (!b) record_failure();
    return b;
}

// Zeroing first means an artifact without code still has a null code pointer and an empty name;
// chunk_processor relies on this when it returns early.
void clear_artifact(KernelArtifact* out, u8 kind) {
    std::memset(out, 0, sizeof *out);
    out->kind = kind;
}

// x13 = offset: MOVZ, then MOVK for chunk k = 1..3 when it is non-zero (all_below: also for a
// zero chunk below the highest non-zero one).
void x13_offset(ByteBuffer& b, u64 offset, bool all_below) {
    // MOVZ clears the upper 48 bits, so a zero chunk needs no MOVK. For offset 0x100000004 the
    // short form emits MOVZ 4 and MOVK 1 for k = 2; with all_below, a MOVK 0 for k = 1 comes
    // between them.
    BinArm64F64Processor::put_word(b, movz_x(13, static_cast<u32>(offset & 0xFFFF), 0));
    for (u32 k = 1; k < 4; ++k) {
        const u32 chunk = static_cast<u32>((offset >> (16 * k)) & 0xFFFF);
        if (all_below ? (offset >> (16 * k)) != 0 : chunk != 0) BinArm64F64Processor::put_word(b, movk_x(13, chunk, k));
    }
}

// An unsigned-offset access: the scaled field when offset / scale fits 12 bits, else via x13.
void access(ByteBuffer& b, u32 word, u32 rt, u32 xn, u64 offset, u32 scale) {
    // The field counts units of scale, so offset must be a multiple of scale: the division drops a
    // remainder. With scale 16, offset 65520 gives field 4095 and still fits, while 65536 goes
    // through x13.
    if (offset <= 4095ull * scale) {
        BinArm64F64Processor::put_word(b, word | static_cast<u32>(offset / scale) << 10 | (xn & 31) << 5 | (rt & 31));
    } else {
        BinArm64F64Processor::access_via_x13(b, word, rt, xn, offset);
    }
}

}  // namespace

// ---- word layer --------------------------------------------------------------------------------

void BinArm64F64Processor::put_word(ByteBuffer& b, u32 word) {
    // The growth rule of the code buffers: room for the word and the terminating NUL.
    char* tail = b.reserve_tail(4);
    // Nothing is written and length stays put, so later words would land at wrong offsets.
    // emit_routines checks code->failed before it patches anything.
    if (!tail) return;  // a failed growth: the kernel is dropped
    // A64 words are stored low byte first whatever the host's byte order: RET, 0xD65F03C0, becomes
    // C0 03 5F D6.
    tail[0] = static_cast<char>(word);
    tail[1] = static_cast<char>(word >> 8);
    tail[2] = static_cast<char>(word >> 16);
    tail[3] = static_cast<char>(word >> 24);
    b.length += 4;
    b.data[b.length] = 0;
}

// The address is built in x13 before Xn is read, so xn must not be 13. access_word comes with its
// offset and base fields zero, since the base register is ORed in here.
void BinArm64F64Processor::access_via_x13(ByteBuffer& b, u32 access_word, u32 rt, u32 xn, u64 offset) {
    x13_offset(b, offset, false);
    put_word(b, add_x(13, xn, 13));
    put_word(b, access_word | 13u << 5 | (rt & 31));
}

void BinArm64F64Processor::ldr_q(ByteBuffer& b, u32 qt, u32 xn, u64 offset) { access(b, kLdrQ, qt, xn, offset, 16); }
void BinArm64F64Processor::str_q(ByteBuffer& b, u32 qt, u32 xn, u64 offset) { access(b, kStrQ, qt, xn, offset, 16); }
void BinArm64F64Processor::ldr_s(ByteBuffer& b, u32 st, u32 xn, u64 offset) { access(b, kLdrS, st, xn, offset, 4); }
void BinArm64F64Processor::str_s(ByteBuffer& b, u32 st, u32 xn, u64 offset) { access(b, kStrS, st, xn, offset, 4); }
void BinArm64F64Processor::ldr_d(ByteBuffer& b, u32 dt, u32 xn, u64 offset) { access(b, kLdrD, dt, xn, offset, 8); }
void BinArm64F64Processor::str_d(ByteBuffer& b, u32 dt, u32 xn, u64 offset) { access(b, kStrD, dt, xn, offset, 8); }
void BinArm64F64Processor::ldr_h(ByteBuffer& b, u32 ht, u32 xn, u64 offset) { access(b, kLdrH, ht, xn, offset, 2); }
void BinArm64F64Processor::str_h(ByteBuffer& b, u32 ht, u32 xn, u64 offset) { access(b, kStrH, ht, xn, offset, 2); }
void BinArm64F64Processor::ldrb_w9(ByteBuffer& b, u32 xn, u64 offset) { access(b, kLdrB, 9, xn, offset, 1); }
void BinArm64F64Processor::strb_w9(ByteBuffer& b, u32 xn, u64 offset) { access(b, kStrB, 9, xn, offset, 1); }

void BinArm64F64Processor::table_address(u32 xn, u64 offset) {
    // ADD takes a 12-bit immediate, so 4095 is the last offset done in one word. Beyond it x13 is
    // overwritten before Xn is added, so xn must not be 13 there.
    if (offset <= 4095) {
        w(add_x_imm(13, xn, static_cast<u32>(offset)));
        return;
    }
    x13_offset(*code, offset, true);
    w(add_x(13, xn, 13));
}

void BinArm64F64Processor::broadcast_int(u32 vd, u64 value) {
    // MOVZ is emitted even for a zero low chunk because it clears the rest of x9. The bits of 1.0,
    // 0x3FF0000000000000, take MOVZ 0, one MOVK of 0x3FF0 for k = 3, and the DUP.
    w(movz_x(9, static_cast<u32>(value & 0xFFFF), 0));
    for (u32 k = 1; k < 4; ++k) {
        const u32 chunk = static_cast<u32>((value >> (16 * k)) & 0xFFFF);
        if (chunk) w(movk_x(9, chunk, k));
    }
    w(dup_2d_x(vd, 9));
}

// On a hit nothing is emitted: the register still holds the base from a load emitted earlier in
// the same kernel or chunk. That is why begin_kernel and close_chunk reset the cache. Slot 0 is
// x14 and slot 1 is x15.
u32 BinArm64F64Processor::bank_base(u32 side, u32 plane) {
    const PlaneSlot s = bank_cache.acquire(side, plane);
    if (s.needs_load) emit_plane_load_arm64_code(*code, s.slot, side, plane);
    return 14 + s.slot;
}

void BinArm64F64Processor::load_routine_const(RoutineWriter& writer, u32 vd, u32 k) {
    ByteBuffer& b = *writer.code;
    // Constants lie in rows of four doubles and the first of a row is read. With group_base 100
    // and k = 3 the double index is 112, so the offset is 896 bytes and the LDR field is 112.
    const u64 offset = (writer.group_base + 4ull * k) * 8;
    if (offset <= 32760) {
        put_word(b, kLdrD | static_cast<u32>(offset / 8) << 10 | 8u << 5 | (vd & 31));
    } else {
        x13_offset(b, offset, true);
        put_word(b, add_x(13, 8, 13));
        put_word(b, kLdrD | 13u << 5 | (vd & 31));
    }
    // LDR D fills only the low lane and zeroes the high one; DUP copies lane 0 into both.
    put_word(b, dup_2d_lane(vd, vd, 0));
}

// ---- life cycle --------------------------------------------------------------------------------

BinArm64F64Processor::BinArm64F64Processor(u8 kind) {
    code = new_buffer();
    fixups = new_buffer();
    // A constructor has no result to report through, and every emitting method dereferences these
    // two pointers.
    if (!code || !fixups) std::abort();
    std::memset(name, 0, sizeof name);
    failed = 0;
    reverse_kernel = 0;
    frame_pushed = 0;
    // Any kind other than these two leaves both flags 0, which take_artifact reports as
    // ProcJitArm64F64.
    scalar_kind = kind == ProcJitArm64ScalarF64 ? 1 : 0;
    f32_kind = kind == ProcJitArm64F32 ? 1 : 0;
    bank_cache.reset();
    std::memset(group_base, 0, sizeof group_base);
    std::memset(routine_used, 0, sizeof routine_used);
    chunk_limit = 0;
    chunks.data = nullptr;
    chunks.count = 0;
    chunks.capacity = 0;
    chunk_start = 0;
    pending_routine_bytes = 0;
    std::memset(routine_size_memo, 0, sizeof routine_size_memo);
    std::memset(name_copy, 0, sizeof name_copy);
}

BinArm64F64Processor::~BinArm64F64Processor() {
    // Chunks already handed out have a null data pointer here, so only those never taken still own
    // code.
    for (u64 i = 0; i < chunks.count; ++i) engine_free(chunks.data[i].data);
    engine_free(chunks.data);
    delete fixups;
    delete code;
}

// Resets the state of one kernel. The chunk limit, group_base and the measured routine sizes carry
// over to the next kernel.
void BinArm64F64Processor::begin_kernel(const char* kernel_name, u32, u32, u32) {
    copy_entry_name(name, kernel_name);
    bank_cache.reset();
    failed = 0;
    frame_pushed = 0;
    std::memset(routine_used, 0, sizeof routine_used);
    pending_routine_bytes = 0;
    fixups->length = 0;
    // The buffer may have no storage before its first append, hence the test.
    if (fixups->data) fixups->data[0] = 0;
    chunk_start = code->length;
}

// Only marks the kernel; emission may go on, and the words written after this no longer matter.
void BinArm64F64Processor::set_unsupported(u16, u16) { failed = 1; }

// Zero turns chunking off, and a smaller limit is raised: 5000 becomes 16384. would_overflow_chunk
// sets aside 2560 bytes plus the routines, so a tiny limit would leave no room for a body.
void BinArm64F64Processor::set_chunk_limit(u64 bytes) { chunk_limit = bytes == 0 ? 0 : bytes < 0x4000 ? 0x4000 : bytes; }

bool BinArm64F64Processor::would_overflow_chunk(i32 routine) {
    if (chunk_limit == 0) return false;
    u64 pending = pending_routine_bytes;
    // A routine not yet called in this chunk would add its own copy after the RET, so its size
    // counts before the call is emitted. The same size + 64 is charged in begin_call.
    if (routine >= 0 && routine < static_cast<i32>(kMathRoutineCount) && !routine_used[routine])
        pending += routine_size(routine) + 64;
    const u64 body = code->length - chunk_start;
    // An empty chunk never overflows, otherwise closing it would bring no progress. With limit
    // 16384 and nothing pending, a body of 13824 bytes still fits and one of 13828 asks for a new
    // chunk.
    return body != 0 && body + 2560 + pending > chunk_limit;
}

// The end of the current kernel or chunk: the frame pop when a call pushed it, RET, then the
// routines it calls.
void BinArm64F64Processor::finish_chunk() {
    // The pop must precede RET because each BL overwrote x30, and the frame holds the return
    // address.
    if (frame_pushed) w(kLdpFrame);
    w(kRet);
    emit_routines();
}

void BinArm64F64Processor::end_kernel() {
    finish_chunk();
    // An unchunked kernel stays in the code buffer. Once a chunk has been closed, the tail joins
    // the list too, so chunks holds the whole kernel in order.
    if (chunks.count > 0) push_chunk();
}

// Each chunk becomes a separate piece of code with its own entry, so nothing carries over: it
// pushes its own frame, loads its own plane bases and has its own copies of the routines. The
// fixups may be dropped because finish_chunk has already patched them.
void BinArm64F64Processor::close_chunk() {
    finish_chunk();
    push_chunk();
    fixups->length = 0;
    if (fixups->data) fixups->data[0] = 0;
    std::memset(routine_used, 0, sizeof routine_used);
    pending_routine_bytes = 0;
    frame_pushed = 0;
    bank_cache.reset();
    chunk_start = code->length;
}

void BinArm64F64Processor::push_chunk() {
    if (chunks.count == chunks.capacity) {
        const u64 cap = chunks.capacity ? chunks.capacity * 2 : 8;
        void* grown = engine_realloc(chunks.data, static_cast<size_t>(cap * sizeof(KernelChunk)));
        // chunks.data keeps the old pointer on failure, so the destructor can still free the
        // earlier chunks.
        if (!grown) {
            // The kernel is dropped; the chunk's code is freed here.
            codegen_note_allocation_failure();
            failed = 1;
            engine_free(code->take());
            return;
        }
        chunks.data = static_cast<KernelChunk*>(grown);
        chunks.capacity = cap;
    }
    KernelChunk& c = chunks.data[chunks.count++];
    // The fields are read before take() gives the bytes away; from then on the chunk owns them.
    c.flag = code->flag;
    c.length = code->length;
    c.capacity = code->capacity;
    c.win64_entry_offset = 0;
    c.data = reinterpret_cast<u8*>(code->take());
}

void BinArm64F64Processor::take_artifact(KernelArtifact* out) {
    clear_artifact(out, scalar_kind ? ProcJitArm64ScalarF64 : f32_kind ? ProcJitArm64F32 : ProcJitArm64F64);
    copy_entry_name(out->entry_name, name);
    if (chunks.count > 0) {
        // name is cleared below, but chunk_processor still needs it to build the names of the
        // later chunks.
        std::memcpy(name_copy, name, sizeof name_copy);
        KernelChunk& c = chunks.data[0];
        out->code = c.data;
        out->code_length = c.length;
        out->code_flag = c.flag;
        out->code_capacity = c.flag ? c.capacity : 0;
        // Ownership moves to the artifact; the null keeps the destructor from freeing the code
        // again.
        c.data = nullptr;
    } else {
        artifact_take_code(out, *code);
    }
    name[0] = 0;
}

void BinArm64F64Processor::chunk_processor(KernelArtifact* out, u64 k) {
    clear_artifact(out, scalar_kind ? ProcJitArm64ScalarF64 : f32_kind ? ProcJitArm64F32 : ProcJitArm64F64);
    // The zero test comes first because count - 1 would wrap around. With three chunks, k = 0 and
    // 1 give chunks 1 and 2, and k = 2 gives an empty artifact; chunk 0 goes out through
    // take_artifact.
    if (chunks.count == 0 || k >= chunks.count - 1) return;  // no chunk k + 1: out stays empty
    chunk_entry_name(out->entry_name, name_copy, k + 1);
    KernelChunk& c = chunks.data[k + 1];
    out->code = c.data;
    out->code_length = c.length;
    out->code_flag = c.flag;
    out->code_capacity = c.flag ? c.capacity : 0;
    c.data = nullptr;
}

// ---- the entry thunk -------------------------------------------------------------------------------

void arm64_saving_thunk(u32 words[kArm64ThunkWords], u64 kernel_distance) {
    // STP/LDP of d registers at [sp, #8 * imm7], signed offset.
    const auto stp_d = [](u32 t, u32 t2, u32 imm7) { return 0x6D000000 | imm7 << 15 | t2 << 10 | 31u << 5 | t; };
    const auto ldp_d = [](u32 t, u32 t2, u32 imm7) { return 0x6D400000 | imm7 << 15 | t2 << 10 | 31u << 5 | t; };
    // The BL sits at word 6; its target lies kernel_distance + 24 bytes back.
    const i64 back = -static_cast<i64>((kernel_distance + 24) / 4);
    u32 i = 0;
    words[i++] = 0xA9BB7BFD;  // STP x29, x30, [sp, #-80]!
    words[i++] = 0x910003FD;  // MOV x29, sp
    // imm7 counts 8-byte units: 2 is sp + 16, just above x29 and x30, and 8 is sp + 64, whose pair
    // ends at the 80 bytes pushed.
    words[i++] = stp_d(8, 9, 2);
    words[i++] = stp_d(10, 11, 4);
    words[i++] = stp_d(12, 13, 6);
    words[i++] = stp_d(14, 15, 8);
    // The displacement is counted in words from the BL itself. For a kernel_distance of 400 it is
    // -(424 / 4) = -106, cut to the 26-bit two's complement field.
    words[i++] = kBl | (static_cast<u32>(back) & 0x3FFFFFF);
    words[i++] = ldp_d(8, 9, 2);
    words[i++] = ldp_d(10, 11, 4);
    words[i++] = ldp_d(12, 13, 6);
    words[i++] = ldp_d(14, 15, 8);
    words[i++] = 0xA8C57BFD;  // LDP x29, x30, [sp], #80
    words[i++] = kRet;
    static_assert(kArm64ThunkWords == 13);
}

}  // namespace vexang
