// The planes a client builds for one workspace kind from the sizing exports alone, each an
// exact-size allocation so that the sanitizer pass sees any cell outside them.
#pragma once

#include <algorithm>
#include <cstring>
#include <random>
#include <type_traits>
#include <vector>

#include "lane_pack/workspace_kinds.h"
#include "recording/tape.h"

namespace vexang::testing_support {

template <class K>
struct Workspace {
    using E = typename K::E;
    u64 count[16];
    std::vector<std::vector<u8>> value_store = std::vector<std::vector<u8>>(16);
    std::vector<std::vector<u8>> adj_store = std::vector<std::vector<u8>>(16);
    std::vector<std::vector<u8>> flag_store = std::vector<std::vector<u8>>(16);
    void* v[VEXAPI_VT_ClientEntries] = {};
    void* d[16] = {};
    AdjFlagPlanes flags{};

    static u64 cell_bytes(int b) { return (b & 8) ? ((b & 2) ? sizeof(typename K::I) : 1) : sizeof(E); }
    static u64 lanes(int b) { return (b & 4) ? K::W : 1; }

    explicit Workspace(Tape* t) {
        for (int b = 0; b < 16; ++b) count[b] = VEXAPI_Ctl_TapeBankCount(t, b);
        v[0] = t->constants.data;
        for (int b = 1; b < 16; ++b) {
            if (b == 4 || b == 12 || b == 14) continue;  // transcendental constants, scratch rows, unused
            std::vector<u8>& s = value_store[b];
            if (bank_is_frozen(b)) {
                // The tape's record-time values, one 8-byte cell per slot.
                s.assign((count[b] + 1) * 8, 0);
                const GrowArray<u64>& plane = t->frozen_planes[b];
                if (plane.size) std::memcpy(s.data(), plane.data, std::min<u64>(plane.size, count[b] + 1) * 8);
            } else {
                s.assign((count[b] + 1) * lanes(b) * cell_bytes(b), 0);
            }
            v[b] = s.data();
        }
        for (int b : {1, 2, 3, 5, 6, 7}) {
            if (kind_differentiable(b)) {
                adj_store[b].assign((count[b] + 1) * lanes(b) * sizeof(E), 0);
                d[b] = adj_store[b].data();
            }
            flag_store[b].assign(count[b] + 1, 0);
            flags.planes[b] = flag_store[b].data();
        }
    }

    // Lane `lane` of a double variable's cell (lane 0 of a scalar bank).
    E value(u64 code, int lane = 0) const {
        const E* plane = reinterpret_cast<const E*>(value_store[code & 15].data());
        return plane[(code & 4) ? (code >> 4) * K::W + lane : (code >> 4)];
    }
    void set_value(u64 code, int lane, E x) {
        E* plane = reinterpret_cast<E*>(value_store[code & 15].data());
        plane[(code & 4) ? (code >> 4) * K::W + lane : (code >> 4)] = x;
    }
    u8 bool_byte(u64 code, int lane = 0) const {
        return value_store[code & 15][(code & 4) ? (code >> 4) * K::W + lane : (code >> 4)];
    }

    // Seeds the client way: a stale workspace is cleared first, then every plane's state byte
    // becomes 1 (seeds written); each seed writes the output's cell and sets its flag.
    void begin_seeds() {
        const u8 state = flag_state();
        for (int b = 0; b < 16; ++b) {
            if (!flags.planes[b]) continue;
            if (state == VEXAPI_ADJ_STALE) std::fill(flag_store[b].begin(), flag_store[b].end(), 0);
            flags.planes[b][0] = VEXAPI_ADJ_SEEDED;
        }
    }
    void seed(u64 code, int lane, E g) {
        adj_cell(code, lane) = g;
        flags.planes[code & 15][code >> 4] = 1;
    }
    u8 flag_state() const {
        for (int b = 0; b < 16; ++b)
            if (flags.planes[b]) return flags.planes[b][0];
        return 0;
    }
    bool flagged(u64 code) const { return flags.planes[code & 15] && flags.planes[code & 15][code >> 4]; }
    E& adj_cell(u64 code, int lane = 0) {
        E* plane = reinterpret_cast<E*>(adj_store[code & 15].data());
        return plane[(code & 4) ? (code >> 4) * K::W + lane : (code >> 4)];
    }
    // The adjoint a client reads: the cell while its flag is set, else 0.
    E adjoint(u64 code, int lane = 0) const {
        if (!flagged(code)) return E(0);
        const E* plane = reinterpret_cast<const E*>(adj_store[code & 15].data());
        return plane[(code & 4) ? (code >> 4) * K::W + lane : (code >> 4)];
    }
};

// The single-precision copies that f32 kernels read, attached to a workspace's value table.
inline void attach_f32_planes(void** v, Tape* t) {
    v[VEXAPI_VT_F32Constants] = const_cast<float*>(VEXAPI_Ctl_TapeF32ConstPlane(t));
    v[VEXAPI_VT_I32Constants] = const_cast<int32_t*>(VEXAPI_Ctl_TapeI32ConstPlane(t));
    for (int b : {2, 6, 8, 10}) v[VEXAPI_VT_F32FrozenBase + b] = const_cast<float*>(VEXAPI_Ctl_TapeF32FrozenPlane(t, b));
}

// A client's planes with everything compiled kernels read: the single-precision copies and the
// math tables (transcendental constants and scratch rows).
template <class K>
struct TablesWorkspace : Workspace<K> {
    std::vector<double> scratch;
    explicit TablesWorkspace(Tape* t) : Workspace<K>(t) {
        attach_f32_planes(this->v, t);
        this->v[VEXAPI_VT_TranscConsts] = const_cast<double*>(VEXAPI_Ctl_TranscConstTable());
        scratch.assign(VEXAPI_Ctl_TapeTranscScratchRows(t) * 16 + 16, 0.0);
        this->v[VEXAPI_VT_MathScratch] = scratch.data();
    }
};

// The planes at the extent the SDK's typed workspace gives them, with the math tables: no plane
// for an empty bank, each frozen bank's record-time values at the tape's own length (not the
// bank's), 8 bytes per lane for each math scratch row, and every plane its own allocation, so that
// a sanitizer build catches a replay or a kernel reading past one.
template <class K>
struct ExtentWorkspace : TablesWorkspace<K> {
    explicit ExtentWorkspace(Tape* t) : TablesWorkspace<K>(t) {
        for (int b = 1; b < 16; ++b) {
            if (b == 4 || b == 12 || b == 14) continue;
            std::vector<u8>& s = this->value_store[b];
            if (bank_is_frozen(b)) {
                const GrowArray<u64>& plane = t->frozen_planes[b];
                const u8* p = reinterpret_cast<const u8*>(plane.data);
                s.assign(p, p + 8 * plane.size);
            } else if (this->count[b] == 0) {
                s.clear();
            }
            s.shrink_to_fit();
            this->v[b] = s.empty() ? nullptr : s.data();
            if (this->count[b] == 0) {
                this->adj_store[b].clear();
                this->adj_store[b].shrink_to_fit();
                this->flag_store[b].clear();
                this->flag_store[b].shrink_to_fit();
                this->d[b] = nullptr;
                this->flags.planes[b] = nullptr;
            }
        }
        const u64 rows = VEXAPI_Ctl_TapeTranscScratchRows(t);
        this->scratch.assign(rows * K::W, 0.0);
        this->scratch.shrink_to_fit();
        this->v[VEXAPI_VT_MathScratch] = rows ? this->scratch.data() : nullptr;
    }
};

// A random bit pattern of the element type from the cases that tell replay rules and walks apart:
// +-0, +-inf, quiet NaNs with payloads, signalling NaNs, subnormals and ordinary values.
template <class E>
E edge_value(std::mt19937_64& rng) {
    using U = std::conditional_t<sizeof(E) == 8, u64, u32>;
    const U exp_all = sizeof(E) == 8 ? U(0x7FF0000000000000ull) : U(0x7F800000u);
    const U quiet = sizeof(E) == 8 ? U(0x0008000000000000ull) : U(0x00400000u);
    const U sign = U(1) << (sizeof(E) * 8 - 1);
    const U payload = static_cast<U>(rng()) & (quiet - 1);
    U bits;
    switch (rng() % 14) {
        case 0: bits = 0; break;                                  // +-0
        case 1: bits = exp_all; break;                            // +-inf
        case 2: bits = exp_all | quiet | payload; break;          // quiet NaN with a payload
        case 3: bits = exp_all | (payload ? payload : 1); break;  // signalling NaN
        case 4: bits = 1 + (payload & 0xFF); break;               // subnormals
        default: {
            const E x = static_cast<E>(std::uniform_real_distribution<double>(-4.0, 4.0)(rng));
            std::memcpy(&bits, &x, sizeof bits);
        }
    }
    if (rng() % 3 == 0) bits ^= sign;
    E x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// Value and adjoint planes full of edge values, random flags set (the seeds).
template <class K>
void fill_edge_planes(Workspace<K>& ws, std::mt19937_64& rng) {
    using E = typename K::E;
    for (int b : {1, 3, 5, 7}) {
        E* v = reinterpret_cast<E*>(ws.value_store[b].data());
        for (u64 i = 0; i < ws.value_store[b].size() / sizeof(E); ++i) v[i] = edge_value<E>(rng);
    }
    for (int b = 1; b < 16; ++b) {
        E* a = reinterpret_cast<E*>(ws.adj_store[b].data());
        for (u64 i = 0; i < ws.adj_store[b].size() / sizeof(E); ++i) a[i] = edge_value<E>(rng);
        for (u64 i = 1; i < ws.flag_store[b].size(); ++i) ws.flag_store[b][i] = rng() % 4 == 0;
        if (!ws.flag_store[b].empty()) ws.flag_store[b][0] = VEXAPI_ADJ_SEEDED;
    }
}

}  // namespace vexang::testing_support
