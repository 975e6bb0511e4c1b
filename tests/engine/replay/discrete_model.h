// Records bool, integer and array ops on a test tape through the recording core's emitters, with
// the record layouts the recorders use: integer inputs are per-lane random integer slots whose
// cells the test writes, integer constants keep their raw bits in the pool, an array read names
// its interned descriptor through an integer constant in operand 2.
#pragma once

#include <bit>
#include <vector>

#include "replay/model_recorder.h"
#include "replay/workspace_fixture.h"

namespace vexang::testing_support {

// A fresh slot of the bank: a variable whose cells the test writes before each replay.
inline u64 raw_variable(Tape* t, u8 bank) { return make_code(slot_alloc(t, bank), bank); }

// The bank-0 code of a 64-bit integer constant, its bits unconverted.
inline u64 int_constant(Tape* t, i64 value) {
    const u64 bits = static_cast<u64>(value);
    return constant_intern(t, bits, std::bit_cast<double>(bits), constant_cache_slot(bits)) << 4;
}

// The descriptor constant of an array of the kind with its items.
inline u64 array_constant(Tape* t, u8 kind, u64 length, const std::vector<u64>& items) {
    const i64 d = array_intern(t, kind, length, items.data(), items.size());
    return d < 0 ? 0 : int_constant(t, d);
}

inline u64 double_bits(double x) { return std::bit_cast<u64>(x); }

// Writes lane `lane` of an integer cell (the kind's integer width: the low 32 bits in f32 kinds).
template <class K>
void set_int(Workspace<K>& ws, u64 code, int lane, i64 value) {
    using I = typename K::I;
    I* plane = reinterpret_cast<I*>(ws.value_store[code & 15].data());
    plane[(code & 4) ? (code >> 4) * K::W + lane : (code >> 4)] = static_cast<I>(static_cast<u64>(value));
}
template <class K>
i64 get_int(const Workspace<K>& ws, u64 code, int lane = 0) {
    using I = typename K::I;
    const I* plane = reinterpret_cast<const I*>(ws.value_store[code & 15].data());
    return plane[(code & 4) ? (code >> 4) * K::W + lane : (code >> 4)];
}
template <class K>
void set_bool(Workspace<K>& ws, u64 code, int lane, bool value) {
    ws.value_store[code & 15][(code & 4) ? (code >> 4) * K::W + lane : (code >> 4)] = value ? 1 : 0;
}

}  // namespace vexang::testing_support
