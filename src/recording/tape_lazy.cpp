/*
 * Builds two lookup structures from a finished tape the first time they are asked for and hands
 * out the same copy afterwards. Each getter loads the tape's pointer and, when it is null, fills a
 * private object from the tape's constants, frozen planes, checkpoints and slot tables, then
 * offers it through publish. Nothing here refreshes a published object, so those parts of the tape
 * must not change once it exists. The result is shared through the tape, so a caller must not free
 * it.
 */
#include "recording/tape_lazy.h"

#include <atomic>

namespace vexang {

void seg_state_index_free(SegStateIndex* s) {
    if (!s) return;
    engine_free(s->offsets);
    engine_free(s->codes);
    engine_free(s);
}

// Also runs on half-built objects: engine_calloc zeroed the members, so those not yet filled are
// null here.
void derived_planes_free(DerivedPlanes* d) {
    if (!d) return;
    engine_free(d->f32_constants);
    engine_free(d->i32_constants);
    for (float* p : d->f32_frozen) engine_free(p);
    engine_free(d);
}

namespace {

template <class T>
T* publish(T* const* slot_const, T* fresh, void (*free_fn)(T*)) {
    // The lazily built members are the only ones a sealed tape changes; they are written here
    // with one atomic compare-and-swap, never otherwise while the tape is shared.
    T** slot = const_cast<T**>(slot_const);
    std::atomic_ref<T*> ref(*slot);
    T* expected = nullptr;
    // Release on success makes the filled contents visible along with the pointer. On failure,
    // expected receives the winner's pointer, and acquire lets this thread read what it points to.
    if (ref.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel, std::memory_order_acquire))
        return fresh;
    free_fn(fresh);
    return expected;
}

template <class T>
T* load_published(T* const* slot_const) {
    std::atomic_ref<T*> ref(*const_cast<T**>(slot_const));
    return ref.load(std::memory_order_acquire);
}

float to_f32(u64 bits) {
    double d;
    std::memcpy(&d, &bits, 8);
    return static_cast<float>(d);
}

}  // namespace

const DerivedPlanes* derived_planes_get(const Tape* t) {
    if (DerivedPlanes* d = load_published(&t->derived_planes)) return d;
    auto* d = static_cast<DerivedPlanes*>(engine_calloc(1, sizeof(DerivedPlanes)));
    if (!d) {
        record_failure();
        return nullptr;
    }
    u64 n = t->constants.size;
    // With an empty pool both constant pointers stay null and constant_count stays 0.
    if (n) {
        d->f32_constants = static_cast<float*>(malloc_or_fail(n * sizeof(float)));
        d->i32_constants = static_cast<i32*>(malloc_or_fail(n * sizeof(i32)));
        if (!d->f32_constants || !d->i32_constants) {
            derived_planes_free(d);
            return nullptr;
        }
        for (u64 i = 0; i < n; ++i) {
            u64 bits = t->constants.data[i];
            d->f32_constants[i] = to_f32(bits);
            // Truncates the raw pattern rather than converting a double: bits 0x1FFFFFFFF give -1.
            d->i32_constants[i] = static_cast<i32>(static_cast<u32>(bits));
        }
        d->constant_count = n;
    }
    for (int b = 0; b < 16; ++b) {
        const GrowArray<u64>& plane = t->frozen_planes[b];
        if (!plane.size) continue;
        float* f = static_cast<float*>(malloc_or_fail(plane.size * sizeof(float)));
        if (!f) {
            derived_planes_free(d);
            return nullptr;
        }
        for (u64 i = 0; i < plane.size; ++i) f[i] = to_f32(plane.data[i]);
        d->f32_frozen[b] = f;
        d->frozen_count[b] = plane.size;
    }
    return publish(&t->derived_planes, d, &derived_planes_free);
}

const SegStateIndex* seg_state_index_get(const Tape* t) {
    if (SegStateIndex* s = load_published(&t->seg_state_index)) return s;
    u64 n = t->checkpoints.size;
    // Checkpoints are the cuts between segments, so two of them make three segments and none still
    // leaves one.
    u64 segments = n + 1;
    auto* s = static_cast<SegStateIndex*>(engine_calloc(1, sizeof(SegStateIndex)));
    if (!s) {
        record_failure();
        return nullptr;
    }
    s->segment_count = segments;
    u64* starts = static_cast<u64*>(malloc_or_fail(segments * sizeof(u64)));
    s->offsets = static_cast<u64*>(engine_calloc(segments + 1, sizeof(u64)));
    if (!starts || !s->offsets) {
        // Reports only the engine_calloc failure; the paths after malloc_or_fail make no
        // record_failure call of their own.
        if (!s->offsets) record_failure();
        engine_free(starts);
        seg_state_index_free(s);
        return nullptr;
    }
    // Segment k + 1 starts where the chunk named by checkpoint k begins.
    starts[0] = 0;
    for (u64 k = 0; k < n; ++k) {
        u64 chunk = t->checkpoints.data[k].start_chunk;
        // A checkpoint whose start_chunk names no chunk starts its segment at the tape's end.
        starts[k + 1] = chunk < t->chunk_starts.size && chunk < t->chunks.size ? t->chunk_starts.data[chunk]
                                                                               : t->byte_pos;
    }
    auto segment_of = [&](u64 birth) {
        // starts must ascend. starts[0] = 0 keeps starts[lo] <= birth true from the outset. With
        // starts 0, 160, 160, 320, birth 160 gives segment 2: of equal starts the last wins and
        // the empty segment 1 gets nothing.
        u64 lo = 0, hi = segments;  // last start <= birth
        while (hi - lo > 1) {
            u64 mid = lo + (hi - lo) / 2;
            if (starts[mid] <= birth) lo = mid; else hi = mid;
        }
        return lo;
    };
    auto birth_of = [&](int bank, u64 slot) {
        const GrowArray<SlotRecord>& table = t->slot_tables[bank];
        // A slot with no record counts as born at 0, in the first segment.
        return slot < table.size ? table.data[slot].birth : 0;
    };
    u64 total = 0;
    for (int b = 0; b < 16; ++b) {
        for (u64 slot = 1; slot < t->next_fresh[b]; ++slot) {
            // Counts go one place up so that the running sum below turns them into start offsets:
            // counts 2, 0, 3 become 0, 2, 2, 5.
            s->offsets[segment_of(birth_of(b, slot)) + 1] += 1;
            ++total;
        }
    }
    for (u64 k = 0; k < segments; ++k) s->offsets[k + 1] += s->offsets[k];
    s->codes = static_cast<u64*>(malloc_or_fail((total ? total : 1) * sizeof(u64)));
    if (!s->codes) {
        engine_free(starts);
        seg_state_index_free(s);
        return nullptr;
    }
    u64* fill = static_cast<u64*>(malloc_or_fail(segments * sizeof(u64)));
    if (!fill) {
        engine_free(starts);
        seg_state_index_free(s);
        return nullptr;
    }
    // The cursors advance as codes are placed, so they need a copy; offsets must keep the segment
    // starts.
    std::memcpy(fill, s->offsets, segments * sizeof(u64));
    for (int b = 0; b < 16; ++b)
        for (u64 slot = 1; slot < t->next_fresh[b]; ++slot)
            s->codes[fill[segment_of(birth_of(b, slot))]++] = make_code(slot, static_cast<u8>(b));
    engine_free(fill);
    engine_free(starts);
    return publish(&t->seg_state_index, s, &seg_state_index_free);
}

}  // namespace vexang
