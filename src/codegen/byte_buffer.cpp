#include "codegen/byte_buffer.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vexang {

namespace {

[[noreturn]] void buffer_out_of_memory(const char* what) {
    record_failure();
    std::fprintf(stderr, "vexa-ng: code buffer %s failed; aborting\n", what);
    std::abort();
}

}  // namespace

char* ByteBuffer::reserve_tail(u64 n) {
    if (n > ~u64{0} - length - 1) buffer_out_of_memory("growth");
    const u64 required = length + n + 1;
    if (required > capacity) {
        u64 cap = capacity ? capacity : 256;
        while (cap < required) {
            if (cap > (~u64{0} >> 1)) buffer_out_of_memory("growth");
            cap <<= 1;
        }
        if (cap > SIZE_MAX) buffer_out_of_memory("growth");
        void* grown = engine_realloc(data, static_cast<size_t>(cap));
        if (!grown) buffer_out_of_memory("growth");
        data = static_cast<char*>(grown);
        capacity = cap;
    }
    return data + length;
}

char* ByteBuffer::append_n(const void* bytes, u64 n) {
    char* tail = reserve_tail(n);
    if (n) std::memcpy(tail, bytes, static_cast<size_t>(n));
    length += n;
    data[length] = 0;
    return data;
}

char* ByteBuffer::append(const char* text) { return append_n(text, std::strlen(text)); }

int ByteBuffer::appendf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        buffer_out_of_memory("formatting");
    }
    char* tail = reserve_tail(static_cast<u64>(n));
    std::vsnprintf(tail, static_cast<size_t>(n) + 1, format, again);
    va_end(again);
    length += static_cast<u64>(n);
    data[length] = 0;
    return n;
}

char* ByteBuffer::take() {
    char* out = data;
    data = nullptr;
    length = 0;
    capacity = 0;
    return out;
}

}  // namespace vexang
