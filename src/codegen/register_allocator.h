// Register binding state of one segment lowering: least-recently-used register pools, and the
// maps that bind tape variables, constant-pool entries and frozen values to generator registers.
// A value read twice is loaded once; a computed value is stored only when something still reads
// it (the tape reserves it, or an op at or after the current position reads it).
//
// Every variable code maps to a dense index base[bank] + slot; base[bank] is the running sum of
// (slot count + 1) over the non-empty banks before it. The maps and the last-use array are owned
// by the lowering; the allocator only points at them.
#pragma once

#include <bit>
#include <cstring>

#include "codegen/segment_emitter.h"
#include "vexaNG/apiNG.h"

namespace vexang {

inline constexpr u32 kUnbound32 = 0xFFFFFFFFu;
inline constexpr u64 kUnbound = ~u64{0};
inline constexpr u8 kPoolEnd = 0xFF;

// Bool banks hold one byte per cell; integer banks (bits 3 and 1) and double banks eight.
inline constexpr bool bank_is_bool(u32 bank) { return (bank & 8) && !(bank & 2); }
inline constexpr bool bank_is_int(u32 bank) { return (bank & 10) == 10; }

// Registers first .. first + count - 1 (count <= 64): a free mask plus a most-recently-used list.
struct RegisterPool {
    u64 free_mask = 0;
    i32 free_count = 0;
    u8 previous[64];  // toward the most recently used end
    u8 next[64];      // toward the least recently used end
    u8 most_recent = kPoolEnd;
    u8 least_recent = kPoolEnd;
    u16 first = 0;
    u16 count = 0;

    void reset(u16 first_register, u16 n) {
        first = first_register;
        count = n;
        free_mask = n >= 64 ? ~u64{0} : (u64{1} << n) - 1;
        free_count = n;
        std::memset(previous, kPoolEnd, sizeof previous);
        std::memset(next, kPoolEnd, sizeof next);
        most_recent = least_recent = kPoolEnd;
    }
    bool holds(u16 r) const { return r >= first && r < first + count; }

    void unlink(u8 k) {
        const u8 p = previous[k], n = next[k];
        if (p != kPoolEnd) next[p] = n; else most_recent = n;
        if (n != kPoolEnd) previous[n] = p; else least_recent = p;
        previous[k] = next[k] = kPoolEnd;
    }
    void link_most_recent(u8 k) {
        previous[k] = kPoolEnd;
        next[k] = most_recent;
        if (most_recent != kPoolEnd) previous[most_recent] = k; else least_recent = k;
        most_recent = k;
    }
    void touch(u16 r) {
        const u8 k = static_cast<u8>(r - first);
        if (most_recent == k) return;
        unlink(k);
        link_most_recent(k);
    }
    void release(u16 r) {
        const u8 k = static_cast<u8>(r - first);
        unlink(k);
        free_mask |= u64{1} << k;
        ++free_count;
    }
    // Takes the lowest free register (free_count > 0) and links it at the most recent end.
    u16 take_free() {
        const u8 k = static_cast<u8>(std::countr_zero(free_mask));
        free_mask &= ~(u64{1} << k);
        --free_count;
        link_most_recent(k);
        return static_cast<u16>(first + k);
    }
    u16 least_recent_register() const { return static_cast<u16>(first + least_recent); }
};

// The pool configuration and generator differences a lowering instance fixes at compile time:
//   value_first, value_count        value pool
//   mask_pool, mask_first, mask_count   masks in a register file of their own (else in value registers)
//   max_value_register, max_mask_register   R and K
//   chunks                          ask would_overflow_chunk before ops
//   int_loads                       load_int / store_int for integer banks
//   iblend                          iblend for the integer selects
//   select_by_index_int, read_table_int   the integer forms of the array reads
//   native_expm1                    expm1_ / log1p_ compute (else set_unsupported)
//   begin_values, begin_masks       begin_kernel counts
// AVX2 pools for the x86 machine-code generator: registers First..14, masks among them.
template <u16 First>
struct X64JitLoweringTraits {
    static constexpr u16 value_first = First;
    static constexpr u16 value_count = 15 - First;
    static constexpr bool mask_pool = false;
    static constexpr u16 mask_first = 1;
    static constexpr u16 mask_count = 0;
    static constexpr u16 max_value_register = 14;
    static constexpr u16 max_mask_register = 7;
    static constexpr bool chunks = true;
    static constexpr bool int_loads = false;
    static constexpr bool iblend = false;
    static constexpr bool select_by_index_int = true;
    static constexpr bool read_table_int = false;
    static constexpr bool native_expm1 = false;
    static constexpr u32 begin_values = 15;
    static constexpr u32 begin_masks = 15;
};

// Whether the generator builds an f32 kernel (integer constants then come from the int32 copy).
template <class G>
inline bool emitter_single_precision(const G& g) {
    if constexpr (requires { { g.single_precision() } -> std::convertible_to<bool>; }) return g.single_precision();
    else if constexpr (requires { { g.single_precision + 0 } -> std::convertible_to<int>; }) return g.single_precision != 0;
    else if constexpr (requires { { g.profile().single } -> std::convertible_to<bool>; }) return g.profile().single;
    else return false;
}

template <class G, class T>
struct RegisterAllocator {
    static constexpr u32 R = T::max_value_register;
    static constexpr u32 K = T::max_mask_register;

    G* generator = nullptr;
    const Tape* tape = nullptr;
    const u64* bank_bases = nullptr;
    u32* variable_map = nullptr;
    u32* constant_map = nullptr;
    u32* passive_map = nullptr;
    const u64* last_use = nullptr;
    u64 bound_variable[R + 1];
    u64 bound_constant[R + 1];
    u64 bound_passive[R + 1];
    u8 dirty[R + 1];
    u8 integer_constant[R + 1];
    u64 bound_mask_variable[K + 1];
    u8 mask_dirty[K + 1];
    RegisterPool value_pool;
    RegisterPool mask_pool;
    u64 current_position = 0;
    bool single = false;

    void init(G* g, const Tape* t, const u64* bases, u32* vmap, u32* cmap, u32* pmap, const u64* last,
              u64 start) {
        generator = g;
        tape = t;
        bank_bases = bases;
        variable_map = vmap;
        constant_map = cmap;
        passive_map = pmap;
        last_use = last;
        std::memset(bound_variable, 0xFF, sizeof bound_variable);
        std::memset(bound_constant, 0xFF, sizeof bound_constant);
        std::memset(bound_passive, 0xFF, sizeof bound_passive);
        std::memset(dirty, 0, sizeof dirty);
        std::memset(integer_constant, 0, sizeof integer_constant);
        std::memset(bound_mask_variable, 0xFF, sizeof bound_mask_variable);
        std::memset(mask_dirty, 0, sizeof mask_dirty);
        value_pool.reset(T::value_first, T::value_count);
        mask_pool.reset(T::mask_first, T::mask_count);
        current_position = start;
        single = emitter_single_precision(*g);
    }

    u64 index(u64 code) const { return bank_bases[code & 15] + (code >> 4); }
    // Bools of this code live in the mask pool.
    static bool in_mask_pool(u64 code) { return T::mask_pool && bank_is_bool(static_cast<u32>(code & 15)); }

    // Stores a register's variable (value or mask file) when something still reads it.
    bool needed(u64 code, u64 p) const { return last_use[index(code)] >= p || VEXAPI_Ctl_TapeIsReserved(tape, code); }
    void store_variable(u16 r, u64 code) {
        const u32 bank = static_cast<u32>(code & 15);
        const u64 slot = code >> 4;
        if (bank_is_bool(bank)) {
            generator->store_bool(r, slot, bank);
        } else if constexpr (T::int_loads) {
            if (bank_is_int(bank)) generator->store_int(r, slot, bank);
            else generator->store_v(r, slot, bank);
        } else {
            generator->store_v(r, slot, bank);
        }
    }
    void write_back_register(u16 r, u64 p) {
        if (needed(bound_variable[r], p)) store_variable(r, bound_variable[r]);
        dirty[r] = 0;
    }
    void write_back_mask_register(u16 m, u64 p) {
        if (needed(bound_mask_variable[m], p)) store_variable(m, bound_mask_variable[m]);
        mask_dirty[m] = 0;
    }

    u16 acquire_value_register() {
        if (value_pool.free_count == 0) {
            const u16 r = value_pool.least_recent_register();
            if (bound_variable[r] != kUnbound) {
                if (dirty[r]) write_back_register(r, current_position);
                variable_map[index(bound_variable[r])] = kUnbound32;
                bound_variable[r] = kUnbound;
            } else if (bound_constant[r] != kUnbound) {
                constant_map[bound_constant[r]] = kUnbound32;
                bound_constant[r] = kUnbound;
            } else if (bound_passive[r] != kUnbound) {
                passive_map[bound_passive[r]] = kUnbound32;
                bound_passive[r] = kUnbound;
            }
            value_pool.release(r);
        }
        const u16 r = value_pool.take_free();
        integer_constant[r] = 0;
        return r;
    }
    u16 acquire_mask_register() {
        if (mask_pool.free_count == 0) {
            const u16 m = mask_pool.least_recent_register();
            if (bound_mask_variable[m] != kUnbound) {
                if (mask_dirty[m]) write_back_mask_register(m, current_position);
                variable_map[index(bound_mask_variable[m])] = kUnbound32;
                bound_mask_variable[m] = kUnbound;
            }
            mask_pool.release(m);
        }
        return mask_pool.take_free();
    }

    // A register for a variable of this code, bound to it, not loaded.
    u16 acquire_bound(u64 code) {
        if (in_mask_pool(code)) {
            const u16 m = acquire_mask_register();
            bound_mask_variable[m] = code;
            variable_map[index(code)] = m;
            return m;
        }
        const u16 r = acquire_value_register();
        bound_variable[r] = code;
        variable_map[index(code)] = r;
        return r;
    }
    // The register the variable map holds for a code, touched, or kUnbound32.
    u32 lookup_variable(u64 code) {
        const u32 r = variable_map[index(code)];
        if (r != kUnbound32) {
            if (in_mask_pool(code)) mask_pool.touch(static_cast<u16>(r));
            else value_pool.touch(static_cast<u16>(r));
        }
        return r;
    }

    u16 load_variable_operand(u64 code) {
        const u32 hit = lookup_variable(code);
        if (hit != kUnbound32) return static_cast<u16>(hit);
        const u16 r = acquire_bound(code);
        const u32 bank = static_cast<u32>(code & 15);
        if constexpr (T::int_loads) {
            if (bank_is_int(bank)) {
                generator->load_int(r, code >> 4, bank);
                return r;
            }
        }
        generator->load_v(r, code >> 4, bank);
        return r;
    }
    u16 load_passive_operand(u64 code) {
        const u64 i = index(code);
        const u32 hit = passive_map[i];
        if (hit != kUnbound32) {
            value_pool.touch(static_cast<u16>(hit));
            return static_cast<u16>(hit);
        }
        const u16 r = acquire_value_register();
        generator->load_scalar(r, code >> 4, static_cast<u32>(code & 15));
        bound_passive[r] = i;
        passive_map[i] = r;
        return r;
    }
    u16 load_constant_operand(u64 pool_index) {
        const u32 hit = constant_map[pool_index];
        if (hit != kUnbound32) {
            value_pool.touch(static_cast<u16>(hit));
            if (single && integer_constant[hit]) generator->set_unsupported(static_cast<u16>(hit), static_cast<u16>(hit));
            return static_cast<u16>(hit);
        }
        const u16 r = acquire_value_register();
        generator->load_const(r, pool_index);
        bound_constant[r] = pool_index;
        constant_map[pool_index] = r;
        integer_constant[r] = 0;
        return r;
    }
    // A floating operand by its code: constant, LIVE variable or frozen value.
    u16 load_float_operand(u64 code) {
        if ((code & 15) == 0) return load_constant_operand(code >> 4);
        if (code & 1) return load_variable_operand(code);
        return load_passive_operand(code);
    }
    u16 load_int_operand(u64 code) {
        if ((code & 15) != 0) return (code & 1) ? load_variable_operand(code) : load_passive_operand(code);
        const u64 pool_index = code >> 4;
        if (!single) return load_constant_operand(pool_index);
        const u32 hit = constant_map[pool_index];
        if (hit != kUnbound32) {
            value_pool.touch(static_cast<u16>(hit));
            if (!integer_constant[hit]) generator->set_unsupported(static_cast<u16>(hit), static_cast<u16>(hit));
            return static_cast<u16>(hit);
        }
        const u16 r = acquire_value_register();
        generator->load_int_const(r, pool_index);
        bound_constant[r] = pool_index;
        constant_map[pool_index] = r;
        integer_constant[r] = 1;
        return r;
    }
    // A bool as a mask by the variable map, loaded with load_bool on a miss, whatever bit 0.
    u16 load_bool_operand(u64 code) {
        const u32 hit = lookup_variable(code);
        if (hit != kUnbound32) return static_cast<u16>(hit);
        const u16 r = acquire_bound(code);
        generator->load_bool(r, code >> 4, static_cast<u32>(code & 15));
        return r;
    }
    // The register that receives a result: the bound one, else a fresh one bound to it.
    u16 bind_result(u64 code) {
        const u32 hit = lookup_variable(code);
        if (hit != kUnbound32) return static_cast<u16>(hit);
        return acquire_bound(code);
    }
    void mark_dirty(u64 code, u16 r) {
        if (in_mask_pool(code)) mask_dirty[r] = 1;
        else dirty[r] = 1;
    }

    // Drops one variable's binding without storing it.
    void drop_variable(u64 code) {
        const u64 i = index(code);
        const u32 r = variable_map[i];
        if (r == kUnbound32) return;
        if (in_mask_pool(code)) {
            mask_dirty[r] = 0;
            mask_pool.release(static_cast<u16>(r));
            bound_mask_variable[r] = kUnbound;
        } else {
            dirty[r] = 0;
            value_pool.release(static_cast<u16>(r));
            bound_variable[r] = kUnbound;
        }
        variable_map[i] = kUnbound32;
    }

    // Stores every dirty pool register whose variable is still read at or after p, ascending.
    void write_back_all(u64 p) {
        for (u16 r = T::value_first; r < T::value_first + T::value_count; ++r)
            if (dirty[r]) write_back_register(r, p);
        if constexpr (T::mask_pool) {
            for (u16 m = T::mask_first; m < T::mask_first + T::mask_count; ++m)
                if (mask_dirty[m]) write_back_mask_register(m, p);
        }
    }

    // Drops every binding without storing anything; both pools full again.
    void forget_all_bindings() {
        for (u32 r = 0; r <= R; ++r) {
            if (bound_variable[r] != kUnbound) variable_map[index(bound_variable[r])] = kUnbound32;
            if (bound_constant[r] != kUnbound) constant_map[bound_constant[r]] = kUnbound32;
            if (bound_passive[r] != kUnbound) passive_map[bound_passive[r]] = kUnbound32;
            bound_variable[r] = bound_constant[r] = bound_passive[r] = kUnbound;
            dirty[r] = 0;
            integer_constant[r] = 0;
        }
        for (u32 m = 0; m <= K; ++m) {
            if (bound_mask_variable[m] != kUnbound) variable_map[index(bound_mask_variable[m])] = kUnbound32;
            bound_mask_variable[m] = kUnbound;
            mask_dirty[m] = 0;
        }
        value_pool.reset(T::value_first, T::value_count);
        mask_pool.reset(T::mask_first, T::mask_count);
    }
};

}  // namespace vexang
