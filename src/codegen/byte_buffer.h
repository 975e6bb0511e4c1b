// The growable byte buffer every code generator writes into: the text of the source and assembly
// generators, the machine code of the machine-code generators, the installer's command lines.
#pragma once

#include "recording/runtime.h"

namespace vexang {

// Whenever data is not null, data[length] is 0, so the contents are always a C string (machine
// code may hold zero bytes inside; the terminating 0 still follows the last byte). Capacity is 0
// while data is null, else 256 times a power of two. A failed growth sets `failed` for good and
// tells the thread's codegen context (the compile then drops the kernel): later appends do
// nothing, and take() gives null.
struct ByteBuffer {
    char* data = nullptr;
    u64 length = 0;
    u64 capacity = 0;
    // 0 in every buffer this engine makes; a hand-over passes the capacity on only when it is set.
    u8 flag = 0;
    u8 failed = 0;

    ByteBuffer() = default;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ~ByteBuffer() { engine_free(data); }

    // Appends the bytes of a NUL-terminated string (not its terminator); returns data.
    char* append(const char* text);
    // Appends n bytes; returns data.
    char* append_n(const void* bytes, u64 n);
    // printf-style append; returns the number of characters appended.
    int appendf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Makes room for n more bytes and their terminator (the growth rule). Returns where the next
    // byte goes, or null once a growth has failed. Generators that inline their appends call it
    // first and skip the append on null.
    char* reserve_tail(u64 n);

    // Hands the heap block over to the caller and leaves the buffer empty (no block); null (the
    // block freed) once a growth has failed.
    char* take();

    // Little-endian appends of 1, 4 and 8 bytes (the machine-code generators' byte sink).
    void put_u8(u8 v) { put_le(v, 1); }
    void put_u32(u32 v) { put_le(v, 4); }
    void put_u64(u64 v) { put_le(v, 8); }

private:
    void put_le(u64 v, u32 n) {
        char* tail = reserve_tail(n);
        if (!tail) return;
        for (u32 i = 0; i < n; ++i) tail[i] = static_cast<char>(static_cast<u8>(v >> (8 * i)));
        length += n;
        data[length] = 0;
    }
};

// Stands in for a buffer whose own allocation failed: the calling thread's buffer that is failed
// for good (every append does nothing). The allocation failure is noted for the compile. Never
// destroyed by its users.
ByteBuffer* failed_byte_buffer();
bool is_failed_byte_buffer(const ByteBuffer* b);

}  // namespace vexang
