// A hash index over the rows of a report list: finds the row of a key without scanning the list.
// Open addressing over a power-of-two table of {hash, row} cells, at most half full.
#pragma once

#include <cstring>

#include "report/report_text.h"

namespace vexang {

struct RowIndexCell {
    u64 hash;
    i64 row;  // -1 empty
};

struct RowIndex {
    GrowArray<RowIndexCell> cells;
    u64 count;
};

inline u64 hash_mix(u64 h, u64 x) {
    h ^= x + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
}

// FNV-1a of a NUL-terminated text; null hashes like "".
inline u64 hash_text(u64 h, const char* s) {
    u64 x = 1469598103934665603ull;
    if (s)
        for (; *s; ++s) x = (x ^ static_cast<unsigned char>(*s)) * 1099511628211ull;
    return hash_mix(h, x);
}

// The row whose key has this hash and satisfies same(row), or -1.
template <class Same>
i64 row_index_find(const RowIndex& x, u64 hash, Same same) {
    if (x.cells.size == 0) return -1;
    u64 mask = x.cells.size - 1;
    for (u64 k = hash & mask;; k = (k + 1) & mask) {
        const RowIndexCell& c = x.cells.data[k];
        if (c.row < 0) return -1;
        if (c.hash == hash && same(c.row)) return c.row;
    }
}

// Adds a row under its hash; false on allocation failure.
inline bool row_index_add(RowIndex& x, u64 hash, i64 row) {
    if (2 * (x.count + 1) > x.cells.size) {
        u64 size = x.cells.size ? 2 * x.cells.size : 16;
        GrowArray<RowIndexCell> grown{};
        if (!rarr_assign(grown, size, RowIndexCell{0, -1})) {
            vec_free(grown);
            return false;
        }
        for (u64 k = 0; k < x.cells.size; ++k) {
            const RowIndexCell& c = x.cells.data[k];
            if (c.row < 0) continue;
            u64 j = c.hash & (size - 1);
            while (grown.data[j].row >= 0) j = (j + 1) & (size - 1);
            grown.data[j] = c;
        }
        vec_free(x.cells);
        x.cells = grown;
    }
    u64 mask = x.cells.size - 1;
    u64 j = hash & mask;
    while (x.cells.data[j].row >= 0) j = (j + 1) & mask;
    x.cells.data[j] = RowIndexCell{hash, row};
    ++x.count;
    return true;
}

// The row of a key: found through the index, or appended as `fresh` and indexed; -1 on allocation
// failure.
template <class Row, class Same>
i64 row_index_get(RowIndex& x, GrowArray<Row>& rows, u64 hash, Same same, const Row& fresh) {
    i64 row = row_index_find(x, hash, same);
    if (row >= 0) return row;
    row = static_cast<i64>(rows.size);
    if (!rarr_push(rows, fresh) || !row_index_add(x, hash, row)) return -1;
    return row;
}

inline void row_index_free(RowIndex& x) {
    vec_free(x.cells);
    x.count = 0;
}

}  // namespace vexang
