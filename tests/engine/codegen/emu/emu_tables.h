// Hand-built value and adjoint tables for driving the emulator without a tape: random planes of
// every class (double, bool, integer; scalar and per-lane), a frozen plane with its float copy,
// the constant pool with its float and int32 copies, and scalar and per-lane adjoint planes. Every
// plane is an exact-size allocation, so the sanitizer pass sees any cell outside them.
#pragma once

#include <cstring>
#include <vector>

#include "lane_pack/lane_pack.h"
#include "vexaNG/apiNG.h"

namespace vexang::emu {

template <class K>
struct EmuTables {
    using E = typename K::E;
    using I = typename K::I;
    static constexpr u64 kSlots = 3300;
    static constexpr u64 kPool = 512;
    static constexpr int kW = K::W;

    std::vector<std::vector<u8>> store = std::vector<std::vector<u8>>(VEXAPI_VT_ClientEntries);
    std::vector<std::vector<u8>> adj = std::vector<std::vector<u8>>(16);
    void* v[VEXAPI_VT_ClientEntries] = {};
    void* d[16] = {};

    static u64 cell_bytes(int bank) { return (bank & 8) ? ((bank & 2) ? sizeof(I) : 1) : sizeof(E); }

    EmuTables() {
        for (int b : {1, 3, 5, 7, 9, 11, 13, 15}) {
            store[b].assign((kSlots + 1) * ((b & 4) ? kW : 1) * cell_bytes(b), 0);
            v[b] = store[b].data();
        }
        store[2].assign((kSlots + 1) * 8, 0);  // frozen doubles, 8-byte cells
        v[2] = store[2].data();
        store[18].assign((kSlots + 1) * 4, 0);  // their float copy
        v[18] = store[18].data();
        store[0].assign(kPool * 8, 0);
        v[0] = store[0].data();
        store[16].assign(kPool * 4, 0);
        v[16] = store[16].data();
        store[32].assign(kPool * 4, 0);
        v[32] = store[32].data();
        for (int b : {3, 7}) {
            adj[b].assign((kSlots + 1) * ((b & 4) ? kW : 1) * sizeof(E), 0);
            d[b] = adj[b].data();
        }
    }

    static u64 code(u64 slot, int bank) { return slot << 4 | static_cast<u64>(bank); }
    u64 cell(u64 slot, int bank, int lane) const { return (bank & 4) ? slot * kW + lane : slot; }

    // Value cells (doubles, integers, bools) by raw bytes.
    template <class T>
    T get(u64 slot, int bank, int lane = 0) const {
        T x;
        std::memcpy(&x, store[bank].data() + cell(slot, bank, lane) * sizeof(T), sizeof(T));
        return x;
    }
    template <class T>
    void put(u64 slot, int bank, int lane, T x) {
        std::memcpy(store[bank].data() + cell(slot, bank, lane) * sizeof(T), &x, sizeof(T));
    }
    E& adjoint(u64 slot, int bank, int lane = 0) {
        return reinterpret_cast<E*>(adj[bank].data())[cell(slot, bank, lane)];
    }

    // A frozen double and its float copy.
    void put_frozen(u64 slot, double x) {
        std::memcpy(store[2].data() + slot * 8, &x, 8);
        float f = static_cast<float>(x);
        std::memcpy(store[18].data() + slot * 4, &f, 4);
    }
    // A pool entry (bits) and its float and int32 copies.
    void put_pool(u64 index, u64 bits) {
        std::memcpy(store[0].data() + index * 8, &bits, 8);
        double x;
        std::memcpy(&x, &bits, 8);
        float f = static_cast<float>(x);
        std::memcpy(store[16].data() + index * 4, &f, 4);
        int32_t i = static_cast<int32_t>(static_cast<uint32_t>(bits));
        std::memcpy(store[32].data() + index * 4, &i, 4);
    }
    void put_pool_double(u64 index, double x) {
        u64 bits;
        std::memcpy(&bits, &x, 8);
        put_pool(index, bits);
    }
};

}  // namespace vexang::emu
