// Byte-level tools of the tape stream: the bounded writer (one code for the size pass and the
// fill pass) and the bounded reader over one section payload.
#pragma once

#include <cstring>

#include "recording/runtime.h"

namespace vexang {

// Every write of k bytes copies what fits below the capacity (nothing without a buffer) and
// always advances the position by k, so a pass ends at the full stream size.
struct StreamWriter {
    u8* buffer;
    u64 capacity;
    u64 position;

    void put(const void* p, u64 k) {
        if (buffer && position < capacity && k) {
            const u64 room = capacity - position;
            std::memcpy(buffer + position, p, k < room ? k : room);
        }
        position += k;
    }
    void zeros(u64 k) {
        static constexpr u8 kZero[64] = {};
        while (k) {
            const u64 n = k < sizeof(kZero) ? k : sizeof(kZero);
            put(kZero, n);
            k -= n;
        }
    }
    void put_u8(u8 v) { put(&v, 1); }
    void put_u32(u32 v) { put(&v, 4); }
    void put_i32(i32 v) { put(&v, 4); }
    void put_u64(u64 v) { put(&v, 8); }
    void put_f64(double v) { put(&v, 8); }
    void pad8() { zeros((8 - (position & 7)) & 7); }
};

// The open section: where its length field lies and where its payload starts.
struct StreamSection {
    u64 length_at;
    u64 payload_start;
};

StreamSection stream_section_begin(StreamWriter& w, u32 tag);
// Sets the length (position - payload start) when the field lies wholly inside the capacity,
// then pads to 8.
void stream_section_end(StreamWriter& w, const StreamSection& s);
void stream_pad8(StreamWriter& w);

// Bounded reading inside one payload: a read that would pass the end yields 0 and clears ok for
// the rest of the run. Nothing outside [data, data + length) is ever touched.
struct StreamCursor {
    const u8* data;
    u64 length;
    u64 offset;
    bool ok;

    StreamCursor(const u8* d, u64 n) : data(d), length(n), offset(0), ok(true) {}
    u64 remaining() const { return offset <= length ? length - offset : 0; }
    // True when n items of w bytes each are still there (no product is formed).
    bool fits(u64 n, u64 w) const { return ok && n <= remaining() / w; }
    const u8* take(u64 k) {
        if (!ok || k > remaining()) {
            ok = false;
            return nullptr;
        }
        const u8* p = data + offset;
        offset += k;
        return p;
    }
    u8 get_u8() {
        const u8* p = take(1);
        return p ? *p : 0;
    }
    u32 get_u32() {
        u32 v = 0;
        if (const u8* p = take(4)) std::memcpy(&v, p, 4);
        return v;
    }
    i32 get_i32() { return static_cast<i32>(get_u32()); }
    u64 get_u64() {
        u64 v = 0;
        if (const u8* p = take(8)) std::memcpy(&v, p, 8);
        return v;
    }
    double get_f64() {
        u64 b = get_u64();
        double v;
        std::memcpy(&v, &b, 8);
        return v;
    }
    // Skips to the next multiple of 8 of the stream position; payloads start at multiples of 8.
    void skip_pad8() { take((8 - (offset & 7)) & 7); }
    bool at_end() const { return ok && offset == length; }
};

}  // namespace vexang
