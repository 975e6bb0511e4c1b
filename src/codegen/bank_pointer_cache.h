// Which register holds the base pointer of which value or adjoint plane while a kernel is being
// generated: a least-recently-used cache over N slots, and the plane-pointer loads that the
// generators emit on a miss.
#pragma once

#include "codegen/byte_buffer.h"
#include "codegen/codegen_context.h"

namespace vexang {

// One plane pointer: key = ((side & 1) << 6) | (bank & 63); side 0 is the value table (the
// kernel's first argument), side 1 the adjoint table (its second).
inline u32 plane_key(u32 side, u32 bank) { return ((side & 1u) << 6) | (bank & 63u); }

struct PlaneSlot {
    u32 slot;
    bool needs_load;  // a miss: the generator loads the plane pointer into the slot's register
};

// Slot k is a fixed register or pointer variable of the generator: g0-g7 (8 slots, C++ source),
// r8-r11 (4 slots, x86), x14-x15 (2 slots, AArch64).
template <u32 N>
struct BankPointerCache {
    static_assert(N >= 1 && N <= 8);
    static constexpr u8 kNone = 0xFF;
    static constexpr u16 kNoKey = 0xFFFF;

    u64 free_mask;
    i32 free_count;
    u8 previous[N];  // towards the most recently used end
    u8 next[N];      // towards the least recently used end
    u8 most_recent;
    u8 least_recent;
    u16 slot_of_key[128];
    u16 key_of_slot[N];
    u32 used_mask;  // slots handed out since the last reset

    BankPointerCache() { reset(); }

    void reset() {
        free_mask = (u64{1} << N) - 1;
        free_count = static_cast<i32>(N);
        for (u32 k = 0; k < N; ++k) {
            previous[k] = kNone;
            next[k] = kNone;
            key_of_slot[k] = kNoKey;
        }
        most_recent = kNone;
        least_recent = kNone;
        for (u16& s : slot_of_key) s = kNoKey;
        used_mask = 0;
    }

    PlaneSlot acquire(u32 side, u32 bank) {
        const u32 key = plane_key(side, bank);
        const u16 held = slot_of_key[key];
        if (held != kNoKey) {
            const u8 s = static_cast<u8>(held);
            if (s != most_recent) {
                unlink(s);
                link_most_recent(s);
            }
            return {s, false};
        }
        codegen_note_plane(side, bank);
        if (free_count == 0) {
            const u8 victim = least_recent;
            slot_of_key[key_of_slot[victim]] = kNoKey;
            key_of_slot[victim] = kNoKey;
            unlink(victim);
            free_mask |= u64{1} << victim;
            ++free_count;
        }
        const u8 s = static_cast<u8>(__builtin_ctzll(free_mask));
        free_mask &= ~(u64{1} << s);
        --free_count;
        link_most_recent(s);
        slot_of_key[key] = s;
        key_of_slot[s] = static_cast<u16>(key);
        used_mask |= u32{1} << s;
        return {s, true};
    }

private:
    void unlink(u8 s) {
        const u8 p = previous[s];
        const u8 n = next[s];
        if (p != kNone) next[p] = n;
        else most_recent = n;
        if (n != kNone) previous[n] = p;
        else least_recent = p;
        previous[s] = kNone;
        next[s] = kNone;
    }

    void link_most_recent(u8 s) {
        previous[s] = kNone;
        next[s] = most_recent;
        if (most_recent != kNone) previous[most_recent] = s;
        else least_recent = s;
        most_recent = s;
    }
};

using BankPointerCache8 = BankPointerCache<8>;
using BankPointerCache4 = BankPointerCache<4>;
using BankPointerCache2 = BankPointerCache<2>;

// The plane-pointer loads a generator emits on a miss, one per generator family. The bank is
// taken modulo 64 as in the cache key, so the loaded pointer is always the one the key names.
//   C++ source:       "    g%d = %c[%u];\n"                      (slot, v or d, bank)
//   x86 text:         "    mov    %s, qword ptr [%s + %u]\n"    (r8..r11, rdi or rsi, bank * 8)
//   x86 code:         4C 8B ModRM(0x80 | reg << 3 | 7 or 6) disp32(bank * 8)
//   AArch64 text:     "    ldr     %s, [%s, #%u]\n"              (x14 or x15, x0 or x1, bank * 8)
//   AArch64 code:     0xF9400000 | bank << 10 | side << 5 | (14 + slot)
void emit_plane_load_cpp(ByteBuffer& out, u32 slot, u32 side, u32 bank);
void emit_plane_load_x86_text(ByteBuffer& out, u32 slot, u32 side, u32 bank);
void encode_plane_load_x86(u8 bytes[7], u32 slot, u32 side, u32 bank);
void emit_plane_load_x86_code(ByteBuffer& out, u32 slot, u32 side, u32 bank);
void emit_plane_load_arm64_text(ByteBuffer& out, u32 slot, u32 side, u32 bank);
u32 encode_plane_load_arm64(u32 slot, u32 side, u32 bank);
void emit_plane_load_arm64_code(ByteBuffer& out, u32 slot, u32 side, u32 bank);

// The C++ generator's declaration of the pointer variables handed out since the last reset:
// "    void *g0, *g3;\n" for slots 0 and 3. Nothing when no slot was handed out.
void emit_plane_pointer_declarations(ByteBuffer& out, u32 used_mask);

}  // namespace vexang
