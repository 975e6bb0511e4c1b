/*
 * Interns a tape's constants, so that equal bit patterns share one pool position and equal arrays
 * one descriptor. Single values and array contents lie in the same pool, but each kind has its own
 * open-addressed index, which is doubled before it gets more than half full. When an index cannot
 * be allocated, interning goes on without it: single values are appended unsearched and arrays are
 * searched one by one. The storage of the constant index passes from one recording to the next on
 * the same thread. Apart from the pool, the last functions decide when a constant's reciprocal may
 * be used.
 */
#include "recording/constant_pool.h"

#include <atomic>
#include <cmath>
#include <cstdlib>

#include "recording/recording_context.h"
#include "recording/runtime.h"

namespace vexang {

// Returns 0 on failure, so a real position is recognisable only if the pool already holds an entry
// at 0. No search for an equal value is made.
u64 constant_append(Tape* t, double value) {
    u64 bits;
    std::memcpy(&bits, &value, 8);
    if (!vec_push(t->constants, bits)) return 0;
    return t->constants.size - 1;
}

// Needs an index that already has a power-of-two size, as it only doubles. On failure the old
// index stays untouched.
bool constant_index_rehash(Tape* t) {
    GrowArray<i32>& old = t->constant_index;
    u64 new_size = old.size * 2;
    auto* fresh = static_cast<i32*>(malloc_or_fail(new_size * sizeof(i32)));
    if (!fresh) return false;
    std::memset(fresh, 0, new_size * sizeof(i32));
    u64 mask = new_size - 1;
    for (u64 i = 0; i < old.size; ++i) {
        i32 e = old.data[i];
        if (e == 0) continue;
        // Entries are pool positions, so the hash is taken again from the bits stored there.
        u64 j = constant_index_hash(t->constants.data[e]) & mask;
        while (fresh[j] != 0) j = (j + 1) & mask;
        fresh[j] = e;
    }
    engine_free(old.data);
    old.data = fresh;
    old.size = new_size;
    old.capacity = new_size;
    t->constant_index_mask = mask;
    return true;
}

namespace {

// The index storage the last recording on this thread left at its stop. The next recording's index
// starts in it at that size, which skips the doublings up to it: a constant's pool index depends
// only on the constants interned before it, never on the index size.
// An index larger than the one its constants need (it started in the spare of a recording with
// more constants) is not kept: the next recording would clear it all at its start.
constexpr u64 kSpareIndexLimit = u64{1} << 22;

// The size the index reaches from 16 entries with `occupied` constants interned.
u64 natural_index_size(u64 occupied) {
    // Uses the growth test of constant_intern: 7 constants need 7 * 2 + 2 = 16 entries and stay at
    // 16, while 8 need 18 and give 32, the size that constant_intern's next call grows to.
    u64 n = 16;
    while (occupied * 2 + 2 > n) n *= 2;
    return n;
}
// Owns its storage, so what is still spare when the thread ends is freed with it.
struct SpareIndex {
    i32* data = nullptr;
    u64 size = 0;
    ~SpareIndex() { engine_free(data); }
};
thread_local SpareIndex g_spare_index;

// The index a tape's first constant goes into: 16 empty entries, or for the tape of this thread's
// recording the spare storage, emptied.
bool constant_index_start(Tape* t) {
    GrowArray<i32>& index = t->constant_index;
    SpareIndex& spare = g_spare_index;
    RecordingContext* c = spare.data ? active_recording_context() : nullptr;
    // Only the tape inside this thread's active context may take the spare; any other tape starts
    // with 16 entries.
    if (c && &c->tape == t && index.data == nullptr) {
        // Counted as an allocation, like the one it stands for.
        if (engine_alloc_fault_injected()) return false;
        // The old entries are positions in another recording's pool and would point at wrong or
        // absent constants here.
        std::memset(spare.data, 0, spare.size * sizeof(i32));
        index.data = spare.data;
        index.size = index.capacity = spare.size;
        // The storage belongs to the tape now; if the spare kept the pointer, it would be freed a
        // second time at the end of the thread.
        spare = SpareIndex{nullptr, 0};
    } else if (!vec_resize_fill(index, 16, i32{0})) {
        return false;
    }
    t->constant_index_mask = index.size - 1;
    t->constant_index_occupied = 0;
    return true;
}

}  // namespace

// With 100 constants the natural size is 256, so an index of up to 512 entries is kept and one of
// 1024 is freed. The size must also be a power of two of at least 16, since the next recording
// uses size - 1 as its mask.
void constant_index_keep(Tape* t) {
    GrowArray<i32>& index = t->constant_index;
    if (index.data && index.size == index.capacity && index.size >= 16 && index.size <= kSpareIndexLimit &&
        !(index.size & (index.size - 1)) && index.size <= 2 * natural_index_size(t->constant_index_occupied)) {
        engine_free(g_spare_index.data);
        g_spare_index.data = index.data;
        g_spare_index.size = index.size;
        // Emptied so that the vec_free below does not free the storage just handed to the spare.
        index = GrowArray<i32>{};
    }
    vec_free(index);
    t->constant_index_mask = 0;
    t->constant_index_occupied = 0;
}

// `bits` must be the pattern of `value`: the search uses the one and the append stores the other.
// Comparing patterns keeps 0.0 and -0.0 apart and lets a NaN match itself.
u64 constant_intern(Tape* t, u64 bits, double value, u32 cache_slot) {
    u64 h = constant_index_hash(bits);
    GrowArray<i32>& index = t->constant_index;
    if (index.size == 0) {
        if (!constant_index_start(t)) return constant_append(t, value);
    }
    // Done before the probe, since a rehash would make the slot found useless. It also ensures an
    // empty slot, without which the loop below could run forever.
    if (t->constant_index_occupied * 2 + 2 > index.size) {
        if (!constant_index_rehash(t)) return constant_append(t, value);
    }
    u64 i = h & t->constant_index_mask;
    while (index.data[i] != 0) {
        u64 e = static_cast<u64>(index.data[i]);
        if (t->constants.data[e] == bits) {
            t->constant_cache.keys[cache_slot] = bits;
            t->constant_cache.values[cache_slot] = e;
            return e;
        }
        i = (i + 1) & t->constant_index_mask;
    }
    u64 n = constant_append(t, value);
    if (n != 0) {
        // The index holds int32 pool indices; a pool beyond that range is appended unindexed.
        if (n <= static_cast<u64>(INT32_MAX)) {
            index.data[i] = static_cast<i32>(n);
            t->constant_index_occupied += 1;
        }
        // Refreshes the caller's cache slot for a new constant too, even one too far into the pool
        // to be indexed.
        t->constant_cache.keys[cache_slot] = bits;
        t->constant_cache.values[cache_slot] = n;
    }
    return n;
}

namespace {

// Mixes in the values byte by byte, lowest first, then kind and length, so that equal values under
// another kind or length usually land elsewhere.
u64 array_hash(u8 kind, u64 length, const u64* values, u64 count) {
    u64 h = kFnvOffset;
    for (u64 i = 0; i < count; ++i) {
        for (int k = 0; k < 8; ++k) {
            h ^= (values[i] >> (8 * k)) & 0xFF;
            h *= kFnvPrime;
        }
    }
    return h ^ ((u64{kind} * 0x9E3779B97F4A7C15ull) ^ (length * 0x517CC1B727220A95ull));
}

bool array_matches(const Tape* t, u64 d, u8 kind, u64 length, const u64* values, u64 count) {
    const ArrayDescriptor& a = t->array_descriptors.data[d];
    if (a.kind != kind || a.length != length) return false;
    // Subtracting from the pool size, after checking the offset against it, avoids the overflow
    // that offset + count could have.
    if (a.pool_offset > t->constants.size || count > t->constants.size - a.pool_offset) return false;
    return count == 0 || std::memcmp(t->constants.data + a.pool_offset, values, count * 8) == 0;
}

// Appends the values and the descriptor; returns the new descriptor index or -1.
i64 array_store(Tape* t, u8 kind, u64 length, const u64* values, u64 count) {
    // The values go in as one unbroken run, without looking for single constants already present,
    // because a descriptor holds only the start of the run.
    u64 offset = t->constants.size;
    for (u64 i = 0; i < count; ++i)
        if (!vec_push(t->constants, values[i])) return -1;
    ArrayDescriptor d{};
    d.kind = kind;
    d.pool_offset = offset;
    d.length = length;
    if (!vec_push(t->array_descriptors, d)) return -1;
    return static_cast<i64>(t->array_descriptors.size - 1);
}

bool array_index_rebuild(Tape* t, u64 new_size) {
    auto* fresh = static_cast<i32*>(malloc_or_fail(new_size * sizeof(i32)));
    if (!fresh) return false;
    std::memset(fresh, 0, new_size * sizeof(i32));
    u64 mask = new_size - 1;
    for (u64 d = 0; d < t->array_hashes.size; ++d) {
        u64 j = t->array_hashes.data[d] & mask;
        while (fresh[j] != 0) j = (j + 1) & mask;
        // Stores the descriptor index plus one, so that descriptor 0 differs from an empty slot.
        fresh[j] = static_cast<i32>(d + 1);
    }
    engine_free(t->array_index.data);
    t->array_index.data = fresh;
    t->array_index.size = new_size;
    t->array_index.capacity = new_size;
    t->array_index_mask = mask;
    return true;
}

}  // namespace

// Compares with every descriptor in turn, so equal arrays still share one without an index, at a
// cost that grows with their number.
i64 array_intern_linear(Tape* t, u8 kind, u64 length, const u64* values, u64 count, u64) {
    for (u64 d = 0; d < t->array_descriptors.size; ++d)
        if (array_matches(t, d, kind, length, values, count)) return static_cast<i64>(d);
    return array_store(t, kind, length, values, count);
}

i64 array_intern(Tape* t, u8 kind, u64 length, const u64* values, u64 count) {
    // The count must be the one the kind and length call for; array_matches relies on this, as it
    // compares kind and length but not the count.
    if (count != array_kind_value_count(kind, length)) return -1;
    if (count && !values) return -1;
    u64 h = array_hash(kind, length, values, count);
    GrowArray<i32>& index = t->array_index;
    if (index.size == 0) {
        if (!vec_resize_fill(index, 16, i32{0})) return array_intern_linear(t, kind, length, values, count, h);
        t->array_index_mask = 15;
        t->array_index_occupied = 0;
    }
    if (t->array_index_occupied * 2 + 2 > index.size) {
        if (!array_index_rebuild(t, index.size * 2)) return array_intern_linear(t, kind, length, values, count, h);
    }
    u64 i = h & t->array_index_mask;
    while (index.data[i] != 0) {
        u64 e = static_cast<u64>(index.data[i]);
        if (t->array_hashes.data[e - 1] == h && array_matches(t, e - 1, kind, length, values, count))
            return static_cast<i64>(e - 1);
        i = (i + 1) & t->array_index_mask;
    }
    i64 d = array_store(t, kind, length, values, count);
    if (d < 0) return -1;
    if (!vec_push(t->array_hashes, h)) return d;
    if (t->array_descriptors.size <= static_cast<u64>(INT32_MAX)) {
        index.data[i] = static_cast<i32>(t->array_descriptors.size);
        t->array_index_occupied += 1;
    }
    return d;
}

namespace {
// -1 means the environment has not been read yet; 0 and 1 are the remembered answer.
std::atomic<int> g_fast_const_div{-1};
}

// Only the first character counts, so "1" and "10" switch it on, while "0", an empty value or an
// unset variable leave it off. Threads racing here may each read the variable and store their
// answer, so relaxed order is enough.
bool fast_const_div_enabled() {
    int v = g_fast_const_div.load(std::memory_order_relaxed);
    if (v == 0 || v == 1) return v == 1;
    const char* e = std::getenv("VEXANG_FAST_CONST_DIV");
    v = (e && e[0] == '1') ? 1 : 0;
    g_fast_const_div.store(v, std::memory_order_relaxed);
    return v == 1;
}

void test_reset_fast_const_div() { g_fast_const_div.store(-1, std::memory_order_relaxed); }

// On false, *out is left as it was, so the caller must check the result before using it.
bool exact_reciprocal(double c, double* out) {
    u64 b;
    std::memcpy(&b, &c, 8);
    u64 exp = (b >> 52) & 0x7FF;
    u64 mant = b & ((u64{1} << 52) - 1);
    // A zero mantissa with a normal exponent means a power of two, whose reciprocal is exact: 8
    // gives 0.125.
    if (!std::isnan(c) && c != 0.0 && exp != 0 && exp != 2047 && mant == 0) {
        double r = 1.0 / c;
        u64 rb;
        std::memcpy(&rb, &r, 8);
        u64 rexp = (rb >> 52) & 0x7FF;
        // The reciprocal must be a normal number as well; 2^1023 fails here because 2^-1023 is
        // subnormal.
        if (rexp != 0 && rexp != 2047) {
            *out = r;
            return true;
        }
    }
    // With the switch on, other constants pass too, such as 3, whose reciprocal is rounded, so a
    // product with it can differ from the quotient in the last bits. An infinite c gives 0 and a
    // tiny one can give infinity; both are refused.
    if (fast_const_div_enabled() && !std::isnan(c) && c != 0.0) {
        double r = 1.0 / c;
        if (std::isfinite(r) && r != 0.0) {
            *out = r;
            return true;
        }
    }
    return false;
}

}  // namespace vexang
