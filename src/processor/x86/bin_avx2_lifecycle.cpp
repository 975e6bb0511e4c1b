// BinAvx2F64Processor from construction to the hand-over of its chunks as kernel artifacts.
#include <cstdlib>
#include <cstring>
#include <new>

#include "processor/x86/bin_avx2_processor.h"

namespace vexang {

namespace {

// Code longer than this before its entry adapter fails the kernel (call and routine displacements
// must stay within 32 bits).
constexpr u64 kChunkCodeLimit = 0x7FFF0000;

// Never returns null: a failed allocation is recorded and ends the process, so init() uses the
// buffers unchecked.
ByteBuffer* new_buffer() {
    ByteBuffer* b = new (std::nothrow) ByteBuffer();
    if (!b) {
        record_failure();
        std::abort();
    }
    return b;
}

void clear_artifact(KernelArtifact* out, u8 kind) {
    std::memset(out, 0, sizeof *out);
    out->kind = kind;
}

// The artifact takes the chunk's code; the chunk keeps nothing.
void take_chunk(KernelArtifact* out, KernelChunk& c) {
    out->code = c.data;
    out->code_length = c.length;
    out->code_capacity = c.flag ? c.capacity : 0;
    out->code_flag = c.flag;
    out->win64_entry_offset = c.win64_entry_offset;
    // Ownership has moved to the artifact; a pointer left here would be freed again by the
    // destructor.
    c.data = nullptr;
}

}  // namespace

BinAvx2F64Processor::BinAvx2F64Processor(u8 kind) : code(nullptr), fixups(nullptr) {
    init();
    // The kind flags are set after init(), which clears both. A kind that is neither of these two
    // leaves them 0 and is treated as AVX2 double.
    scalar_kind = kind == ProcJitX64ScalarF64 ? 1 : 0;
    f32 = kind == ProcJitAvx2F32 ? 1 : 0;
}

// Frees nothing and overwrites the buffer and chunk pointers, so it must not run on an object that
// already owns any.
void BinAvx2F64Processor::init() {
    std::memset(entry_name, 0, sizeof entry_name);
    failed = 0;
    code = new_buffer();
    fixups = new_buffer();
    scalar_kind = 0;
    f32 = 0;
    bank_cache.reset();
    exp_base = log_base = pow_base = hyperbolic_base = erf_base = 0;
    trig_base = inverse_trig_base = atan2_cbrt_base = inverse_hyperbolic_base = divide_base = 0;
    scratch_base = 0;
    frame_used = frame_opened = 0;
    std::memset(routine_used, 0, sizeof routine_used);
    chunk_limit = 0;
    win64_entry_offset = 0;
    chunks.data = nullptr;
    chunks.count = 0;
    chunks.capacity = 0;
    std::memset(routine_sizes, 0, sizeof routine_sizes);
    pending_routine_bytes = 0;
    std::memset(name_copy, 0, sizeof name_copy);
}

BinAvx2F64Processor::~BinAvx2F64Processor() {
    for (u64 i = 0; i < chunks.count; ++i) engine_free(chunks.data[i].data);
    engine_free(chunks.data);
    delete fixups;
    delete code;
}

void BinAvx2F64Processor::set_chunk_limit(u64 bytes) {
    // Zero is kept as given, while a small limit is raised: 5000 becomes 65536.
    chunk_limit = (bytes != 0 && bytes < 0x10000) ? 0x10000 : bytes;
}

// Four 8-byte cells fill one 32-byte row, so the scalar kind converts n to rows, rounding up: 5
// gives 2. The kind must already be set.
void BinAvx2F64Processor::set_scratch_base(u64 n) { scratch_base = scalar_kind ? (n + 3) >> 2 : n; }

// Resets the name and the per-chunk state only; failed, the code buffer and finished chunks stay
// as they are.
void BinAvx2F64Processor::begin_kernel(const char* name, u32, u32, u32) {
    copy_entry_name(entry_name, name);
    bank_cache.reset();
    frame_used = frame_opened = 0;
    std::memset(routine_used, 0, sizeof routine_used);
    fixups->length = 0;
    if (fixups->data) fixups->data[0] = 0;
}

// Emission carries on after this; finish_chunk() is where the failure stops the chunk.
void BinAvx2F64Processor::set_unsupported(u16, u16) { failed = 1; }

bool BinAvx2F64Processor::finish_chunk(bool last) {
    // The 8 bytes of stack must be released before the ret, which would otherwise pop the wrong
    // return address.
    if (frame_used) {
        const u8 add_rsp[4] = {0x48, 0x83, 0xC4, 0x08};
        code->append_n(add_rsp, sizeof add_rsp);
    }
    const u8 epilogue[4] = {0xC5, 0xF8, 0x77, 0xC3};  // vzeroupper; ret
    code->append_n(epilogue, sizeof epilogue);
    if (failed) return false;
    // The routines go behind the ret, so the kernel body cannot fall through into them.
    emit_routines();
    // Closing a chunk goes on after a failed placement (the kernel is dropped at the end); the
    // last chunk stops here.
    if (failed && last) return false;
    if (code->length > kChunkCodeLimit) {
        failed = 1;
        return false;
    }
    // The adapter begins where the body and routines end, so the offset is taken before it is
    // appended. The limit check above keeps the cast to 32 bits exact.
    win64_entry_offset = static_cast<u32>(code->length);
    emit_win64_entry(*code, win64_entry_offset);
    return true;
}

void BinAvx2F64Processor::reset_chunk_state() {
    fixups->length = 0;
    if (fixups->data) fixups->data[0] = 0;
    frame_used = frame_opened = 0;
    std::memset(routine_used, 0, sizeof routine_used);
    pending_routine_bytes = 0;
    // The next chunk is entered as a separate function, so it cannot rely on base registers loaded
    // by the previous one.
    bank_cache.reset();
}

void BinAvx2F64Processor::close_chunk() {
    if (!finish_chunk(false)) return;
    push_chunk();
    reset_chunk_state();
}

void BinAvx2F64Processor::end_kernel() {
    if (!finish_chunk(true)) return;
    // A kernel that was never split stays in the code buffer, where take_artifact() finds it.
    // After any split the final piece joins the list too, so two closed chunks plus this one make
    // three.
    if (chunks.count > 0) push_chunk();
}

void BinAvx2F64Processor::push_chunk() {
    if (chunks.count == chunks.capacity) {
        const u64 cap = chunks.capacity ? chunks.capacity * 2 : 8;
        void* grown = engine_realloc(chunks.data, static_cast<size_t>(cap * sizeof(KernelChunk)));
        // The array pointer is replaced only after this check, so on failure the destructor can
        // still reach the earlier chunks.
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
    // The buffer's fields are copied before take() hands its block over to the chunk.
    c.flag = code->flag;
    c.length = code->length;
    c.capacity = code->capacity;
    c.win64_entry_offset = win64_entry_offset;
    c.data = reinterpret_cast<u8*>(code->take());
}

void BinAvx2F64Processor::take_artifact(KernelArtifact* out) {
    clear_artifact(out, f32 ? ProcJitAvx2F32 : scalar_kind ? ProcJitX64ScalarF64 : ProcJitAvx2F64);
    copy_entry_name(out->entry_name, entry_name);
    if (chunks.count > 0) {
        // entry_name is cleared at the end of this method, and chunk_processor() builds the later
        // names from this copy, so this method has to run first.
        std::memcpy(name_copy, entry_name, sizeof name_copy);
        take_chunk(out, chunks.data[0]);
    } else {
        artifact_take_code(out, *code);
        out->win64_entry_offset = win64_entry_offset;
    }
    entry_name[0] = 0;
}

void BinAvx2F64Processor::chunk_processor(KernelArtifact* out, u64 k) {
    clear_artifact(out, f32 ? ProcJitAvx2F32 : scalar_kind ? ProcJitX64ScalarF64 : ProcJitAvx2F64);
    // The zero test comes first because count - 1 is unsigned and would wrap. With three chunks, k
    // = 0 and 1 deliver chunks 1 and 2, and k = 2 delivers nothing.
    if (chunks.count == 0 || k >= chunks.count - 1) return;  // no chunk k + 1: out stays empty
    chunk_entry_name(out->entry_name, name_copy, k + 1);
    take_chunk(out, chunks.data[k + 1]);
}

}  // namespace vexang
