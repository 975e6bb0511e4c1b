/*
 * Grows a heap buffer and appends raw or formatted bytes to it, keeping a 0 after the last byte.
 * Both append paths go through reserve_tail, which alone enlarges the block and makes a failure
 * permanent. A failure is also reported to the thread's codegen context, and take then frees the
 * block instead of handing it over.
 */
#include "codegen/byte_buffer.h"

#include "codegen/codegen_context.h"

#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vexang {

char* ByteBuffer::reserve_tail(u64 n) {
    if (failed) return nullptr;
    // A sum that would wrap becomes 0, which the code below treats as a failed growth.
    const u64 required = n > ~u64{0} - length - 1 ? 0 : length + n + 1;
    if (required > capacity || required == 0) {
        // Doubling from 256, a need of 600 bytes ends at 1024. The loop stops before a shift could
        // push the top bit out.
        u64 cap = capacity ? capacity : 256;
        while (required && cap < required && cap <= (~u64{0} >> 1)) cap <<= 1;
        void* grown = required == 0 || cap < required || cap > SIZE_MAX
                          ? nullptr
                          : engine_realloc(data, static_cast<size_t>(cap));
        if (!grown) {
            failed = 1;
            codegen_note_allocation_failure();
            return nullptr;
        }
        data = static_cast<char*>(grown);
        capacity = cap;
    }
    return data + length;
}

char* ByteBuffer::append_n(const void* bytes, u64 n) {
    char* tail = reserve_tail(n);
    if (!tail) return data;
    if (n) std::memcpy(tail, bytes, static_cast<size_t>(n));
    length += n;
    data[length] = 0;
    return data;
}

char* ByteBuffer::append(const char* text) { return append_n(text, std::strlen(text)); }

int ByteBuffer::appendf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The measuring pass consumes args, so the writing pass needs its own copy.
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    char* tail = n < 0 ? nullptr : reserve_tail(static_cast<u64>(n));
    if (!tail) {
        va_end(again);
        // A formatting error never reached reserve_tail, so the failure is recorded here.
        if (n < 0 && !failed) {
            failed = 1;
            codegen_note_allocation_failure();
        }
        return 0;
    }
    std::vsnprintf(tail, static_cast<size_t>(n) + 1, format, again);
    va_end(again);
    length += static_cast<u64>(n);
    data[length] = 0;
    return n;
}

namespace {
thread_local ByteBuffer t_failed_buffer;
}  // namespace

ByteBuffer* failed_byte_buffer() {
    t_failed_buffer.failed = 1;
    codegen_note_allocation_failure();
    return &t_failed_buffer;
}

bool is_failed_byte_buffer(const ByteBuffer* b) { return b == &t_failed_buffer; }

char* ByteBuffer::take() {
    // The failed flag is not cleared, so a failed buffer stays unusable after this.
    char* out = data;
    if (failed) {
        engine_free(out);
        out = nullptr;
    }
    data = nullptr;
    length = 0;
    capacity = 0;
    return out;
}

}  // namespace vexang
