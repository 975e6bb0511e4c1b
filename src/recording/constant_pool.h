// Constant pool: passive numbers interned by bit pattern (FNV-1a-64 index behind an 8-entry
// cache), passive arrays interned for reads by an active index, and exact reciprocals.
#pragma once

#include <cstring>

#include "recording/tape.h"

namespace vexang {

inline constexpr u64 kFnvOffset = 0xcbf29ce484222325ull;
inline constexpr u64 kFnvPrime = 0x100000001b3ull;

inline u64 fnv1a64_bytes(const void* data, u64 n, u64 h = kFnvOffset) {
    const u8* p = static_cast<const u8*>(data);
    for (u64 i = 0; i < n; ++i) {
        h ^= p[i];
        h *= kFnvPrime;
    }
    return h;
}

inline u64 fnv1a64_u64(u64 bits) {
    u64 h = kFnvOffset;
    for (int i = 0; i < 8; ++i) {
        h ^= (bits >> (8 * i)) & 0xFF;
        h *= kFnvPrime;
    }
    return h;
}

// Hash of a constant's bits in the recording's private constant index: one multiply, with the
// high bits folded in first (round doubles have all-zero low mantissa bits) and again after.
inline u64 constant_index_hash(u64 bits) {
    u64 h = (bits ^ (bits >> 32)) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 32);
}

// The constant cache's slot of a constant's bits: the top three bits of one multiply, which every
// bit of the pattern reaches (round constants differ in their exponent and top mantissa bits).
inline u32 constant_cache_slot(u64 b) { return static_cast<u32>((b * 0x61C88647ull) >> 61); }

u64 constant_intern(Tape* t, u64 bits, double value, u32 cache_slot);
u64 constant_append(Tape* t, double value);
bool constant_index_rehash(Tape* t);
// At a recording's stop: frees the index, or keeps its storage for this thread's next recording.
void constant_index_keep(Tape* t);

// Pool index of a passive double (0 only when the pool could not grow).
inline u64 constant_lookup(Tape* t, double value) {
    u64 b;
    std::memcpy(&b, &value, 8);
    u32 slot = constant_cache_slot(b);
    ConstantCache& c = t->constant_cache;
    if (c.keys[slot] == b && c.values[slot] != 0) return c.values[slot];
    return constant_intern(t, b, value, slot);
}

// The bank-0 code of a passive double.
inline u64 constant_code(Tape* t, double value) { return constant_lookup(t, value) << 4; }

// Number of u64 values a descriptor of this kind interns: 2 x length for kinds 2 and 4, length
// for 0, 1 and 3, 0 for any other kind.
inline u64 array_kind_value_count(u8 kind, u64 length) {
    if (kind == 2 || kind == 4) return length > UINT64_MAX / 2 ? UINT64_MAX : 2 * length;
    if (kind <= 3) return length;
    return 0;
}

i64 array_intern(Tape* t, u8 kind, u64 length, const u64* values, u64 count);
i64 array_intern_linear(Tape* t, u8 kind, u64 length, const u64* values, u64 count, u64 hash);

bool exact_reciprocal(double c, double* out);
bool fast_const_div_enabled();

// Test hook: forget the cached VEXANG_FAST_CONST_DIV reading so that the next use reads it again.
void test_reset_fast_const_div();

}  // namespace vexang
