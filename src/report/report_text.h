// The text sink of a report and the growable working arrays every report uses.
//
// ReportText: data, length, capacity and a sticky failed byte; capacity starts at 256 bytes and
// doubles; the text is always NUL-terminated after its length. Once an allocation fails every
// later append is dropped.
//
// Working arrays are GrowArrays grown with a first capacity of 8 elements, doubling, and zero-filled
// growth. Unlike the recording path, a failed report allocation only sets the array's failed byte:
// it leaves the thread's error state alone.
#pragma once

#include <cstring>
#include <type_traits>

#include "recording/grow_array.h"

namespace vexang {

struct ReportText {
    char* data;
    u64 length;
    u64 capacity;
    u8 failed;
};

// Appends count bytes (nothing for zero bytes).
void text_append(ReportText* t, const char* bytes, u64 count);
// Appends a NUL-terminated text; null appends nothing.
void text_puts(ReportText* t, const char* s);
// Appends printf-formatted text: measured first, the capacity grown, then formatted in place.
void text_printf(ReportText* t, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Appends c count times.
void text_repeat(ReportText* t, char c, u64 count);
void text_free(ReportText* t);

// Makes room for n elements (first capacity 8, doubling); false once the array has failed.
template <class T>
inline bool rarr_reserve(GrowArray<T>& a, u64 n) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (a.failed) return false;
    if (a.capacity >= n) return true;
    u64 c = a.capacity == 0 ? 8 : a.capacity;
    while (c < n) {
        if (c > UINT64_MAX / 2) {
            c = n;
            break;
        }
        c *= 2;
    }
    if (c > UINT64_MAX / sizeof(T)) {
        a.failed = 1;
        return false;
    }
    T* block = static_cast<T*>(engine_realloc(a.data, c * sizeof(T)));
    if (!block) {
        a.failed = 1;
        return false;
    }
    std::memset(static_cast<void*>(block + a.capacity), 0, (c - a.capacity) * sizeof(T));
    a.data = block;
    a.capacity = c;
    return true;
}

template <class T>
inline bool rarr_push(GrowArray<T>& a, const T& x) {
    if (a.size == a.capacity && !rarr_reserve(a, a.size + 1)) return false;
    if (a.failed) return false;
    a.data[a.size++] = x;
    return true;
}

// Resizes to n elements; new elements are zero.
template <class T>
inline bool rarr_resize_zero(GrowArray<T>& a, u64 n) {
    if (!rarr_reserve(a, n)) return false;
    if (n > a.size) std::memset(static_cast<void*>(a.data + a.size), 0, (n - a.size) * sizeof(T));
    a.size = n;
    return true;
}

// Resizes to n elements, every element (old and new) set to fill.
template <class T>
inline bool rarr_assign(GrowArray<T>& a, u64 n, const T& fill) {
    if (!rarr_reserve(a, n)) return false;
    for (u64 i = 0; i < n; ++i) a.data[i] = fill;
    a.size = n;
    return true;
}

}  // namespace vexang
