/*
 * Frames a section as tag, zero word and length, the length staying 0 until the payload's end is
 * known and stream_section_end patches it in.
 */
#include "persist/stream_io.h"

namespace vexang {

StreamSection stream_section_begin(StreamWriter& w, u32 tag) {
    w.put_u32(tag);
    w.put_u32(0);
    StreamSection s{w.position, 0};
    w.put_u64(0);
    s.payload_start = w.position;
    return s;
}

void stream_section_end(StreamWriter& w, const StreamSection& s) {
    // Testing length_at against the capacity first keeps the subtraction from wrapping.
    if (w.buffer && s.length_at <= w.capacity && w.capacity - s.length_at >= 8) {
        const u64 length = w.position - s.payload_start;
        std::memcpy(w.buffer + s.length_at, &length, 8);
    }
    w.pad8();
}

void stream_pad8(StreamWriter& w) { w.pad8(); }

}  // namespace vexang
