// Execution side of the emulator: runs a recorded program lane by lane over real tables, with the
// interpreter's one-lane bodies for the math functions, and checks every register it reads.
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "emu/emu_processor.h"
#include "lane_pack/lane_math_ops.h"

namespace vexang::emu {

namespace {

// Sized for the widest profiles, 16 floats. It bounds every per-lane array below, so a profile
// with more lanes would write past them.
constexpr u32 kMaxLanes = 16;

// One emulated register. Each lane holds raw bits in 64 bits; a 32-bit element sits in the low
// half with the high half zero. The valid flag records whether the program has put a value there
// since the last poisoning.
struct Reg {
    u64 lane[kMaxLanes];
    bool valid;
};

// Nearest integer, halves away from zero, as int64: the C library's llround on every finite value
// in range; NaN and values outside the int64 range give the most negative integer.
i64 round_to_i64(double x) {
    if (!(x == x)) return INT64_MIN;
    const double r = std::round(x);
    // The upper bound is exclusive because 2^63 is a double but does not fit int64, while -2^63
    // fits exactly. Casting a value outside this range would be undefined.
    if (r >= -9223372036854775808.0 && r < 9223372036854775808.0) return static_cast<i64>(r);
    return INT64_MIN;
}

template <class E>
struct Lanes {
    using I = std::conditional_t<sizeof(E) == 8, i64, i32>;
    using U = std::make_unsigned_t<I>;
    // The bit pattern of a true mask lane kept in a value register. For float it covers only the
    // low half, matching the zero high half of its lanes.
    static constexpr u64 kAllOnes = sizeof(E) == 8 ? ~u64{0} : u64{0xFFFFFFFFu};

    static E f(u64 bits) {
        if constexpr (sizeof(E) == 8) return std::bit_cast<double>(bits);
        else return std::bit_cast<float>(static_cast<u32>(bits));
    }
    static u64 bits(E x) {
        if constexpr (sizeof(E) == 8) return std::bit_cast<u64>(x);
        else return std::bit_cast<u32>(x);
    }
    // Narrows through the unsigned type first, so high bits are dropped before the sign is taken:
    // with float elements 0xFFFFFFFF becomes -1.
    static I i(u64 bits) { return static_cast<I>(static_cast<U>(bits)); }
    // Going through U prevents sign extension into the high half: an i32 of -1 is stored as
    // 0x00000000FFFFFFFF.
    static u64 ibits(I x) { return static_cast<U>(x); }
};

}  // namespace

// Plays the whole program, every chunk in order; all ones as the chunk argument means no
// selection. The result is true only if this run added no issue. A kernel that was not ended or
// that failed while recording is refused, with the issue placed one past the last instruction.
bool EmuProcessor::run(void* const* values, void* const* adjoints) {
    if (!ended_ || failed_) {
        issue(prog_.size(), failed_ ? "a failed kernel does not run" : "the kernel was not ended");
        return false;
    }
    return p_.single ? run_as<float>(values, adjoints, ~u64{0}) : run_as<double>(values, adjoints, ~u64{0});
}

// Plays only the instructions of chunk i and skips the rest. The bound on i also keeps the
// all-ones value, which would select every chunk, from getting through.
bool EmuProcessor::run_chunk(void* const* values, void* const* adjoints, u64 i) {
    if (!ended_ || failed_ || i >= chunks_) {
        issue(prog_.size(), failed_ ? "a failed kernel does not run" : !ended_ ? "the kernel was not ended" : "no such chunk");
        return false;
    }
    return p_.single ? run_as<float>(values, adjoints, i) : run_as<double>(values, adjoints, i);
}

// Interprets the recorded program over the value planes v and the adjoint planes d. Each
// instruction passes the same stages: check the registers it reads, copy its sources, compute into
// out or mout, write the destination, poison the clobbered registers. Problems are reported and
// execution goes on, so one run can collect several issues.
template <class E>
bool EmuProcessor::run_as(void* const* v, void* const* d, u64 only_chunk) {
    using L = Lanes<E>;
    using I = typename L::I;
    const u32 W = p_.lanes;
    const size_t issues_before = issues_.size();
    std::vector<Reg> vr(vfile_), mr(mfile_);
    const auto poison_v = [&](u32 r) {
        // Encodes the register and lane in the junk value, so a leaked one can be traced: register
        // 3, lane 2 ends in 0x32. The mask cuts it to the element width.
        for (u32 l = 0; l < kMaxLanes; ++l) vr[r].lane[l] = (0xBAD0BAD0BAD00000ull | (r << 4) | l) & L::kAllOnes;
        vr[r].valid = false;
    };
    const auto poison_m = [&](u32 r) {
        // A mask lane has no spare pattern for junk, so only the valid flag tells a poisoned mask
        // register from a false one.
        for (u32 l = 0; l < kMaxLanes; ++l) mr[r].lane[l] = 0;
        mr[r].valid = false;
    };
    const auto poison_all = [&] {
        for (u32 r = 0; r < vfile_; ++r) poison_v(r);
        for (u32 r = 0; r < mfile_; ++r) poison_m(r);
    };
    poison_all();

    // Declared outside the loop because report captures it by reference and names the instruction
    // that is current at the time of the call.
    u64 at = 0;  // instruction index
    const auto report = [&](const std::string& text) {
        issue(at, std::string(emu_op_name(prog_[at].op)) + ": " + text);
    };
    // Plane access; a null plane or a pool index beyond the pool is reported and reads zeros.
    const auto plane = [&](void* const* table, u32 index) -> u8* {
        u8* p = static_cast<u8*>(table ? table[index] : nullptr);
        if (!p) report("plane " + std::to_string(index) + " is null");
        return p;
    };
    const auto pool_ok = [&](u64 index) {
        // A pool count of zero switches the bounds check off.
        if (pool_count_ && index >= pool_count_) {
            report("pool index " + std::to_string(index) + " beyond the pool of " + std::to_string(pool_count_));
            return false;
        }
        return true;
    };
    const auto read_bytes = [](const u8* p, u64 cell, u32 size) -> u64 {
        // Starting from zero leaves the bytes above size clear, which gives 4-byte and 1-byte
        // cells the zero-extended form that lanes use on a little-endian host. A null plane
        // therefore reads as zero.
        u64 x = 0;
        if (p) std::memcpy(&x, p + cell * size, size);
        return x;
    };
    const auto write_bytes = [](u8* p, u64 cell, u32 size, u64 x) {
        if (p) std::memcpy(p + cell * size, &x, size);
    };
    constexpr u32 kE = sizeof(E);
    // The constant pool entry as the kernel's element (f32: the float copy in plane 16).
    const auto pool_value = [&](u64 index) -> u64 {
        if (!pool_ok(index)) return 0;
        return p_.single ? read_bytes(plane(v, 16), index, 4) : read_bytes(plane(v, 0), index, 8);
    };
    const auto pool_int = [&](u64 index) -> u64 {
        if (!pool_ok(index)) return 0;
        // Float kernels take the int32 copy in plane 32; double kernels use the full 64-bit entry
        // in plane 0.
        if (p_.single) return L::ibits(static_cast<i32>(read_bytes(plane(v, 32), index, 4)));
        return read_bytes(plane(v, 0), index, 8);
    };
    // Reads plane 0 in both precisions, because the lower-bound searches compare in double even
    // for float kernels.
    const auto pool_double = [&](u64 index) -> double {
        if (!pool_ok(index)) return 0.0;
        return std::bit_cast<double>(read_bytes(plane(v, 0), index, 8));
    };
    // Lane l of a variable, by its bank's class: doubles and integers as lane bits, bools as 1 or 0
    // of the element; a frozen variable's one cell (f32: the float copy in plane 16 + bank).
    const auto variable_lane = [&](u32 bank, u64 slot, u32 l) -> u64 {
        // The low four bits classify the bank: bit 0 clear means frozen, bit 2 means one cell per
        // lane, and bit 3 means not floating point, with bit 1 then telling integers from bools.
        // With W = 4, slot 3 and lane 2, bank 7 reads cell 14, while bank 3 reads cell 3 for every
        // lane.
        bank &= 15;
        if (!(bank & 1)) {
            if (p_.single) return read_bytes(plane(v, 16 + bank), slot, 4);
            return read_bytes(plane(v, bank), slot, 8);
        }
        const u64 cell = (bank & 4) ? slot * W + l : slot;
        if ((bank & 8) && !(bank & 2)) return L::bits(read_bytes(plane(v, bank), cell, 1) ? E(1) : E(0));
        return read_bytes(plane(v, bank), cell, kE);
    };

    // Returns false only when the register number lies outside its file. Reading a register
    // without a value is reported but returns true, so the instruction still runs, on the poison.
    const auto check_read = [&](char role, u16 r) -> bool {
        const bool mask_file = (role == 'm') && p_.mask_file;
        if (mask_file) {
            if (r >= mfile_) return false;
            if (!mr[r].valid) report("reads mask register " + std::to_string(r) + ", which holds no value");
            return true;
        }
        if (r >= vfile_) return false;
        if (!vr[r].valid) {
            report("reads register " + std::to_string(r) + ", which holds no value");
        } else if (role == 'm') {
            // A mask in a value register must be all ones or all zeros in each lane. Execution
            // only tests for nonzero, so without this check a partly set lane would pass as true.
            // One report per register is enough.
            for (u32 l = 0; l < W; ++l) {
                const u64 x = vr[r].lane[l];
                if (x != 0 && x != L::kAllOnes) {
                    report("mask lane " + std::to_string(l) + " of register " + std::to_string(r) +
                           " is neither all ones nor all zeros");
                    break;
                }
            }
        }
        return true;
    };

    u64 chunk = 0;
    for (at = 0; at < prog_.size(); ++at) {
        const EmuInstr& in = prog_[at];
        // Handled before the chunk filter so that the count advances through skipped chunks too.
        // Poisoning both files means that a value carried in a register across a chunk boundary
        // gets reported when it is read.
        if (in.op == EmuOp::close_chunk) {
            poison_all();
            ++chunk;
            continue;
        }
        if (only_chunk != ~u64{0} && chunk != only_chunk) continue;
        // One character per operand: v and m mark registers that are read, while V or M in the
        // first place marks the destination.
        const char* roles = emu_op_roles(in.op);
        bool ok = true;
        for (u32 i = 0; roles[i]; ++i) {
            // check_read stands left of the && so that it runs for each operand even after an
            // earlier one has failed.
            if (roles[i] == 'v' || roles[i] == 'm') ok = check_read(roles[i], in.r[i]) && ok;
        }
        if (!ok) continue;  // a register outside the file, reported when the call was made

        // Source lanes, copied first so that a destination may alias any source.
        Reg src[4];
        // Masks are decoded to plain bools here, so the operations below need not know which file
        // they came from.
        bool msrc[4][kMaxLanes] = {};
        for (u32 i = 0; roles[i]; ++i) {
            if (roles[i] == 'v') src[i] = vr[in.r[i]];
            if (roles[i] == 'm') {
                for (u32 l = 0; l < W; ++l)
                    msrc[i][l] = p_.mask_file ? mr[in.r[i]].lane[l] != 0 : vr[in.r[i]].lane[l] != 0;
            }
        }
        const auto fa = [&](u32 i, u32 l) { return L::f(src[i].lane[l]); };
        const auto ia = [&](u32 i, u32 l) { return L::i(src[i].lane[l]); };
        // Starts at zero, so lanes from W upwards, and lanes an operation leaves unset, read as
        // zero.
        Reg out{};
        bool mout[kMaxLanes] = {};
        // The destination takes operand 0, which is why computing operations read their sources
        // from index 1 while stores, having no destination, read index 0.
        bool writes_mask = roles[0] == 'M';
        bool writes = roles[0] == 'V' || writes_mask;
        const auto per_lane_f = [&](auto&& fn) {
            for (u32 l = 0; l < W; ++l) out.lane[l] = L::bits(fn(l));
        };
        const auto per_lane_i = [&](auto&& fn) {
            for (u32 l = 0; l < W; ++l) out.lane[l] = L::ibits(fn(l));
        };
        const auto per_lane_m = [&](auto&& fn) {
            for (u32 l = 0; l < W; ++l) mout[l] = fn(l);
        };
        using M = LaneMath<E>;
        const u32 bank = in.bank;
        const bool per = bank & 4;

        switch (in.op) {
            case EmuOp::load_v:
            case EmuOp::load_int: {
                const u8* p = plane(v, bank);
                // A per-lane variable has W adjacent cells, so lane l of slot s is cell s * W + l.
                // A scalar variable has one cell, which is copied to all lanes.
                for (u32 l = 0; l < W; ++l) out.lane[l] = read_bytes(p, per ? in.slot * W + l : in.slot, kE);
                break;
            }
            case EmuOp::load_scalar: {
                // Float kernels read the float copy, found 16 planes above the bank: bank 2 comes
                // from plane 18 with 4-byte cells.
                const u64 x = p_.single ? read_bytes(plane(v, 16 + bank), in.slot, 4) : read_bytes(plane(v, bank), in.slot, 8);
                for (u32 l = 0; l < W; ++l) out.lane[l] = x;
                break;
            }
            case EmuOp::load_const: {
                const u64 x = pool_value(in.index);
                for (u32 l = 0; l < W; ++l) out.lane[l] = x;
                break;
            }
            case EmuOp::load_int_const: {
                u64 x = 0;
                // Uses the int32 copy in both precisions. The step through i32 sign-extends for
                // double kernels, so a stored 0xFFFFFFFF becomes a 64-bit -1.
                if (pool_ok(in.index)) x = L::ibits(static_cast<I>(static_cast<i32>(read_bytes(plane(v, 32), in.index, 4))));
                for (u32 l = 0; l < W; ++l) out.lane[l] = x;
                break;
            }
            case EmuOp::load_bool: {
                const u8* p = plane(v, bank);
                per_lane_m([&](u32 l) { return read_bytes(p, per ? in.slot * W + l : in.slot, 1) != 0; });
                break;
            }
            case EmuOp::store_v:
            case EmuOp::store_int: {
                u8* p = plane(v, bank);
                // A scalar bank has a single cell, so only lane 0 is stored and the other lanes
                // are dropped.
                for (u32 l = 0; l < (per ? W : 1); ++l) write_bytes(p, per ? in.slot * W + l : in.slot, kE, src[0].lane[l]);
                break;
            }
            case EmuOp::store_bool: {
                u8* p = plane(v, bank);
                for (u32 l = 0; l < (per ? W : 1); ++l) write_bytes(p, per ? in.slot * W + l : in.slot, 1, msrc[0][l] ? 1 : 0);
                break;
            }
            case EmuOp::load_d: {
                const u8* p = plane(d, bank);
                for (u32 l = 0; l < W; ++l) {
                    // A scalar adjoint goes into lane 0 with zeros elsewhere because store_d sums
                    // the lanes. Broadcasting an old value of 10 over 4 lanes would bring it back
                    // as 40.
                    if (per) out.lane[l] = read_bytes(p, in.slot * W + l, kE);
                    else out.lane[l] = l == 0 ? read_bytes(p, in.slot, kE) : L::bits(E(0));
                }
                break;
            }
            case EmuOp::store_d: {
                u8* p = plane(d, bank);
                if (per) {
                    for (u32 l = 0; l < W; ++l) write_bytes(p, in.slot * W + l, kE, src[0].lane[l]);
                } else {
                    // The lane sum in halving order, each addition in the kernel's precision.
                    E t[kMaxLanes];
                    for (u32 l = 0; l < W; ++l) t[l] = fa(0, l);
                    // With W = 4 this forms t0+t2 and t1+t3, then adds the two. Floating-point
                    // addition is not associative, so another order could change the last bits.
                    // With one lane the loop does not run.
                    for (u32 w = W; w > 1; w /= 2)
                        for (u32 i = 0; i < w / 2; ++i) t[i] = t[i] + t[i + w / 2];
                    write_bytes(p, in.slot, kE, L::bits(t[0]));
                }
                break;
            }
            case EmuOp::set_imm: per_lane_f([&](u32) { return static_cast<E>(in.x); }); break;
            case EmuOp::set_int_imm: per_lane_i([&](u32) { return static_cast<I>(in.n); }); break;
            case EmuOp::mask_imm: per_lane_m([&](u32) { return in.n != 0; }); break;

            case EmuOp::add: per_lane_f([&](u32 l) { return fa(1, l) + fa(2, l); }); break;
            case EmuOp::sub: per_lane_f([&](u32 l) { return fa(1, l) - fa(2, l); }); break;
            case EmuOp::mul: per_lane_f([&](u32 l) { return fa(1, l) * fa(2, l); }); break;
            case EmuOp::div: per_lane_f([&](u32 l) { return fa(1, l) / fa(2, l); }); break;
            case EmuOp::pow_: per_lane_f([&](u32 l) { return M::pow(fa(1, l), fa(2, l)); }); break;
            case EmuOp::atan2_: per_lane_f([&](u32 l) { return M::atan2(fa(1, l), fa(2, l)); }); break;
            // When either operand is NaN the comparison is false and the first operand wins:
            // max(NaN, 1) is NaN but max(1, NaN) is 1. min_ below behaves the same way, so operand
            // order matters for both.
            case EmuOp::max_: per_lane_f([&](u32 l) { return fa(1, l) < fa(2, l) ? fa(2, l) : fa(1, l); }); break;
            case EmuOp::min_: per_lane_f([&](u32 l) { return fa(2, l) < fa(1, l) ? fa(2, l) : fa(1, l); }); break;
            case EmuOp::fma: per_lane_f([&](u32 l) { return std::fma(fa(1, l), fa(2, l), fa(3, l)); }); break;
            case EmuOp::neg:
                // The mask is the top bit alone, 0x80000000 for float. Flipping it also negates
                // zeros and NaNs, which subtracting from zero would not do reliably.
                for (u32 l = 0; l < W; ++l) out.lane[l] = src[1].lane[l] ^ (L::kAllOnes ^ (L::kAllOnes >> 1));
                break;
            case EmuOp::fabs_:
                for (u32 l = 0; l < W; ++l) out.lane[l] = src[1].lane[l] & (L::kAllOnes >> 1);
                break;
            case EmuOp::sqrt_: per_lane_f([&](u32 l) { return std::sqrt(fa(1, l)); }); break;
            case EmuOp::exp_: per_lane_f([&](u32 l) { return M::exp(fa(1, l)); }); break;
            case EmuOp::log_: per_lane_f([&](u32 l) { return M::log(fa(1, l)); }); break;
            case EmuOp::sin_: per_lane_f([&](u32 l) { return M::sin(fa(1, l)); }); break;
            case EmuOp::cos_: per_lane_f([&](u32 l) { return M::cos(fa(1, l)); }); break;
            case EmuOp::tan_: per_lane_f([&](u32 l) { return M::tan(fa(1, l)); }); break;
            case EmuOp::asin_: per_lane_f([&](u32 l) { return M::asin(fa(1, l)); }); break;
            case EmuOp::acos_: per_lane_f([&](u32 l) { return M::acos(fa(1, l)); }); break;
            case EmuOp::atan_: per_lane_f([&](u32 l) { return M::atan(fa(1, l)); }); break;
            case EmuOp::sinh_: per_lane_f([&](u32 l) { return M::sinh(fa(1, l)); }); break;
            case EmuOp::cosh_: per_lane_f([&](u32 l) { return M::cosh(fa(1, l)); }); break;
            case EmuOp::tanh_: per_lane_f([&](u32 l) { return M::tanh(fa(1, l)); }); break;
            case EmuOp::asinh_: per_lane_f([&](u32 l) { return M::asinh(fa(1, l)); }); break;
            case EmuOp::acosh_: per_lane_f([&](u32 l) { return M::acosh(fa(1, l)); }); break;
            case EmuOp::atanh_: per_lane_f([&](u32 l) { return M::atanh(fa(1, l)); }); break;
            case EmuOp::erf_: per_lane_f([&](u32 l) { return M::erf(fa(1, l)); }); break;
            case EmuOp::erfc_: per_lane_f([&](u32 l) { return M::erfc(fa(1, l)); }); break;
            case EmuOp::cbrt_: per_lane_f([&](u32 l) { return M::cbrt(fa(1, l)); }); break;
            case EmuOp::expm1_: per_lane_f([&](u32 l) { return std::expm1(fa(1, l)); }); break;
            case EmuOp::log1p_: per_lane_f([&](u32 l) { return std::log1p(fa(1, l)); }); break;
            case EmuOp::floor_: per_lane_f([&](u32 l) { return std::floor(fa(1, l)); }); break;
            case EmuOp::ceil_: per_lane_f([&](u32 l) { return std::ceil(fa(1, l)); }); break;
            case EmuOp::trunc_: per_lane_f([&](u32 l) { return std::trunc(fa(1, l)); }); break;
            // A source without a value has already been reported by check_read. The write step
            // marks the destination valid regardless, so later reads of the copy do not repeat the
            // report.
            case EmuOp::mov: out = src[1]; break;

            // This and the other ordered comparisons are false as soon as one side is NaN.
            case EmuOp::cmp_lt: per_lane_m([&](u32 l) { return fa(1, l) < fa(2, l); }); break;
            case EmuOp::cmp_le: per_lane_m([&](u32 l) { return fa(1, l) <= fa(2, l); }); break;
            case EmuOp::cmp_gt: per_lane_m([&](u32 l) { return fa(1, l) > fa(2, l); }); break;
            case EmuOp::cmp_ge: per_lane_m([&](u32 l) { return fa(1, l) >= fa(2, l); }); break;
            case EmuOp::cmp_eq: per_lane_m([&](u32 l) { return fa(1, l) == fa(2, l); }); break;
            case EmuOp::cmp_ne: per_lane_m([&](u32 l) { return fa(1, l) != fa(2, l); }); break;  // true on NaN
            case EmuOp::is_nan: per_lane_m([&](u32 l) { return std::isnan(fa(1, l)); }); break;
            case EmuOp::is_finite: per_lane_m([&](u32 l) { return std::isfinite(fa(1, l)); }); break;
            case EmuOp::is_inf: per_lane_m([&](u32 l) { return std::isinf(fa(1, l)); }); break;
            case EmuOp::mask_and: per_lane_m([&](u32 l) { return msrc[1][l] && msrc[2][l]; }); break;
            case EmuOp::mask_or: per_lane_m([&](u32 l) { return msrc[1][l] || msrc[2][l]; }); break;
            case EmuOp::mask_xor: per_lane_m([&](u32 l) { return msrc[1][l] != msrc[2][l]; }); break;
            case EmuOp::mask_not: per_lane_m([&](u32 l) { return !msrc[1][l]; }); break;
            case EmuOp::blend:
            case EmuOp::iblend:
                // Selects raw bits without interpreting them, so the same code serves
                // floating-point and integer lanes and keeps NaN payloads intact.
                for (u32 l = 0; l < W; ++l) out.lane[l] = msrc[1][l] ? src[2].lane[l] : src[3].lane[l];
                break;

            case EmuOp::iadd:
                // Integer arithmetic runs in the unsigned type so that overflow wraps, the largest
                // value plus 1 giving the smallest. In the signed type it would be undefined.
                per_lane_i([&](u32 l) { return static_cast<I>(typename L::U(ia(1, l)) + typename L::U(ia(2, l))); });
                break;
            case EmuOp::isub:
                per_lane_i([&](u32 l) { return static_cast<I>(typename L::U(ia(1, l)) - typename L::U(ia(2, l))); });
                break;
            case EmuOp::imul:
                per_lane_i([&](u32 l) { return static_cast<I>(typename L::U(ia(1, l)) * typename L::U(ia(2, l))); });
                break;
            case EmuOp::cmp_ilt: per_lane_m([&](u32 l) { return ia(1, l) < ia(2, l); }); break;
            case EmuOp::cmp_igt: per_lane_m([&](u32 l) { return ia(1, l) > ia(2, l); }); break;
            case EmuOp::cmp_ieq: per_lane_m([&](u32 l) { return ia(1, l) == ia(2, l); }); break;
            case EmuOp::iround:
                // int64 rounding; the f32 kinds keep its low 32 bits.
                per_lane_i([&](u32 l) {
                    // For float kernels 3e9 rounds to 3000000000, whose low 32 bits read as
                    // -1294967296. NaN gives the int64 minimum, whose low half is 0.
                    return static_cast<I>(static_cast<u64>(round_to_i64(static_cast<double>(fa(1, l)))));
                });
                break;
            case EmuOp::itod: per_lane_f([&](u32 l) { return static_cast<E>(ia(1, l)); }); break;
            case EmuOp::itrunc:
                per_lane_i([&](u32 l) {
                    constexpr double limit = sizeof(I) == 8 ? 9223372036854775808.0 : 2147483648.0;
                    const double x = static_cast<double>(fa(1, l));
                    return (x >= -limit && x < limit) ? static_cast<I>(x) : std::numeric_limits<I>::min();
                });
                break;

            case EmuOp::select_by_index:
            case EmuOp::select_by_index_int: {
                const bool int_elements = in.op == EmuOp::select_by_index_int;
                for (u32 l = 0; l < W; ++l) {
                    i64 k = ia(1, l);
                    // Clamps the index into the array: with count 5, index 9 becomes 4 and -3
                    // becomes 0.
                    if (k >= in.count) k = in.count - 1;
                    if (k < 0) k = 0;
                    // An empty array has no element to read, so this leaves the lane loop before
                    // elements_ is touched and the result stays zero.
                    if (in.count <= 0) break;
                    // The elements of all arrays share elements_, this one's starting at
                    // elements_at. An element is either a variable, read at the lane's own cell,
                    // or a pool constant.
                    const ArrayElementRef& e = elements_[in.elements_at + static_cast<u64>(k)];
                    if (e.is_variable) out.lane[l] = variable_lane(e.bank, e.slot, l);
                    else out.lane[l] = int_elements ? pool_int(e.constant_index) : pool_value(e.constant_index);
                }
                break;
            }
            case EmuOp::read_table:
            case EmuOp::read_table_int:
                for (u32 l = 0; l < W; ++l) {
                    i64 k = ia(1, l);
                    if (k >= in.count) k = in.count - 1;
                    if (k < 0) k = 0;
                    // Entries lie stride apart in the pool: with index 100, stride 2 and count 5,
                    // a requested 9 is clamped to 4 and reads entry 108.
                    const u64 entry = in.index + in.stride * static_cast<u64>(k);
                    out.lane[l] = in.op == EmuOp::read_table_int ? pool_int(entry) : pool_value(entry);
                }
                break;
            case EmuOp::lower_bound_table:
            case EmuOp::lower_bound_vars:
                for (u32 l = 0; l < W; ++l) {
                    const double x = static_cast<double>(fa(1, l));
                    // Binary search for the first entry not less than x, which needs ascending
                    // entries. For 1, 3, 5, 7 and x = 4, mid 2 sets hi to 2, mid 1 sets lo to 2,
                    // and the result is 2. If all entries are smaller the result is the count; an
                    // empty table or a NaN x gives 0.
                    u64 lo = 0, hi = in.count > 0 ? static_cast<u64>(in.count) : 0;
                    while (lo < hi) {
                        const u64 mid = lo + (hi - lo) / 2;
                        double e;
                        if (in.op == EmuOp::lower_bound_table) {
                            e = pool_double(in.index + in.stride * mid);
                        } else {
                            const ArrayElementRef& r = elements_[in.elements_at + mid];
                            // Variable entries are read at the lane being searched, so each lane
                            // may search different bounds. Float values are widened to double,
                            // which is exact.
                            e = r.is_variable ? static_cast<double>(L::f(variable_lane(r.bank, r.slot, l)))
                                              : pool_double(r.constant_index);
                        }
                        if (e < x) lo = mid + 1;
                        else hi = mid;
                    }
                    out.lane[l] = L::ibits(static_cast<I>(lo));
                }
                break;
            // The loop handles close_chunk before the switch, and count_ has nothing to compute.
            case EmuOp::close_chunk:
            case EmuOp::count_:
                break;
        }

        // Write the destination, then poison what the operation overwrites besides it.
        if (writes) {
            const u16 r = in.r[0];
            if (writes_mask && p_.mask_file) {
                // Clears the lanes from W upwards too, so nothing of the register's previous
                // content remains.
                for (u32 l = 0; l < kMaxLanes; ++l) mr[r].lane[l] = l < W && mout[l];
                mr[r].valid = true;
            } else {
                // Without a mask file the result is widened to the all-ones or all-zeros lanes
                // that check_read demands when the mask is read again.
                if (writes_mask)
                    for (u32 l = 0; l < W; ++l) out.lane[l] = mout[l] ? L::kAllOnes : 0;
                out.valid = true;
                vr[r] = out;
            }
        }
        // Runs after the write, so a destination listed in its own clobber set would lose its
        // result. The limit of 64 keeps the shift within the width of a 64-bit set.
        for (u32 r = 0; r < vfile_ && r < 64; ++r)
            if (in.clobber_v >> r & 1) poison_v(r);
        for (u32 r = 0; r < mfile_ && r < 64; ++r)
            if (in.clobber_m >> r & 1) poison_m(r);
    }
    // Compares with the count at entry, so issues left from recording or an earlier run do not
    // fail this one.
    return issues_.size() == issues_before;
}

// The template body is in this source file, so both element types are instantiated here
// explicitly.
template bool EmuProcessor::run_as<double>(void* const*, void* const*, u64);
template bool EmuProcessor::run_as<float>(void* const*, void* const*, u64);

}  // namespace vexang::emu
