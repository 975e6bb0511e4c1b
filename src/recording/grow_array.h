// GrowArray: the engine's growable array {data, size, capacity, failed}. Capacity starts at 4 and
// doubles; an allocation failure sets the sticky failed byte (and the thread's failure error)
// instead of throwing, after which the array keeps its contents and drops all later growth.
#pragma once

#include <cstring>
#include <type_traits>

#include "recording/runtime.h"

namespace vexang {

template <class T>
struct GrowArray {
    T* data;
    u64 size;
    u64 capacity;
    u8 failed;
};
static_assert(std::is_trivial_v<GrowArray<u64>>);
static_assert(sizeof(GrowArray<u64>) == 32);

template <class T>
inline bool vec_reserve(GrowArray<T>& a, u64 n) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (a.failed) return false;
    if (a.capacity >= n) return true;
    if (n > UINT64_MAX / sizeof(T)) {
        record_failure();
        a.failed = 1;
        return false;
    }
    // realloc keeps the old block intact on failure; large blocks move by remapping, not copying.
    T* block = static_cast<T*>(engine_realloc(a.data, n * sizeof(T)));
    if (!block) {
        record_failure();
        a.failed = 1;
        return false;
    }
    a.data = block;
    a.capacity = n;
    return true;
}

template <class T>
inline bool vec_push(GrowArray<T>& a, const T& x) {
    if (a.size == a.capacity) {
        vec_reserve(a, a.capacity == 0 ? 4 : 2 * a.capacity);
        if (a.failed || a.size == a.capacity) return false;
    }
    a.data[a.size++] = x;
    return true;
}

template <class T>
inline bool vec_resize_fill(GrowArray<T>& a, u64 n, const T& fill) {
    if (n <= a.size) {
        a.size = n;
        return true;
    }
    if (a.capacity < n) {
        u64 c = a.capacity == 0 ? 4 : a.capacity;
        while (c < n) {
            if (c > UINT64_MAX / 2) { c = n; break; }
            c *= 2;
        }
        vec_reserve(a, c);
        if (a.failed || a.capacity < n) return false;
    }
    for (u64 i = a.size; i < n; ++i) a.data[i] = fill;
    a.size = n;
    return true;
}

template <class T>
inline bool vec_resize_zero(GrowArray<T>& a, u64 n) {
    T zero;
    std::memset(static_cast<void*>(&zero), 0, sizeof(T));
    return vec_resize_fill(a, n, zero);
}

// Appends n elements copied from src (growth as for push).
template <class T>
inline bool vec_append(GrowArray<T>& a, const T* src, u64 n) {
    if (n == 0) return !a.failed;
    if (a.size + n < a.size) return false;
    if (a.capacity < a.size + n) {
        u64 c = a.capacity == 0 ? 4 : a.capacity;
        while (c < a.size + n) {
            if (c > UINT64_MAX / 2) { c = a.size + n; break; }
            c *= 2;
        }
        vec_reserve(a, c);
        if (a.failed || a.capacity < a.size + n) return false;
    }
    std::memcpy(static_cast<void*>(a.data + a.size), src, n * sizeof(T));
    a.size += n;
    return true;
}

template <class T>
inline void vec_free(GrowArray<T>& a) {
    engine_free(a.data);
    a = GrowArray<T>{};
}

}  // namespace vexang
