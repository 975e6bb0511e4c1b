// The seeded random tapes of the compile tests: a generator of tapes over every recorder family
// with edge-value constants, and the edge-value inputs of a replay, distinct per lane.
#pragma once

#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "compile/backend_ids.h"
#include "lane_pack/workspace_kinds.h"
#include "recording/marking.h"
#include "recording/selects.h"
#include "replay/discrete_model.h"
#include "reverse_kernels_fixture.h"

namespace vexang::test {

using namespace vexang::testing_support;

// The double edge values constants and inputs are drawn from.
inline double edge_double(std::mt19937_64& rng) {
    static const double kEdges[] = {0.0, -0.0, INFINITY, -INFINITY, 1e22, -1e22, 709.78, -709.78,
                                    9007199254740992.0, 4.9406564584124654e-324, -2.2250738585072009e-308,
                                    1.0, -1.0, 0.5, 2.0, 3.0, 1e-300, 1e300, 0.1, -7.25, 710.0, 88.7};
    switch (rng() % 8) {
        case 0: {
            // A quiet or signalling NaN with a payload and either sign.
            u64 bits = 0x7FF0000000000000ull | (rng() & 0x000FFFFFFFFFFFFFull);
            if (!(bits & 0x000FFFFFFFFFFFFFull)) bits |= 1;
            if (rng() & 1) bits |= 0x8000000000000000ull;
            return std::bit_cast<double>(bits);
        }
        case 1: case 2: return kEdges[rng() % (sizeof kEdges / sizeof kEdges[0])];
        default: return std::uniform_real_distribution<double>(-6.0, 6.0)(rng);
    }
}

inline i64 edge_int(std::mt19937_64& rng) {
    static const i64 kEdges[] = {0, 1, -1, 2, 3, -7, 127, 128, (i64{1} << 53) + 1, INT64_MIN, INT64_MAX,
                                 INT32_MIN, INT32_MAX, 1000000007};
    return rng() % 3 ? static_cast<i64>(rng() % 9) - 4 : kEdges[rng() % (sizeof kEdges / sizeof kEdges[0])];
}

// One recorded random tape: the codes of its inputs and marked outputs.
struct RandomTape {
    Tape* tape = nullptr;
    std::vector<u64> double_inputs, int_inputs, bool_inputs;
    std::vector<u64> outputs;  // doubles, integers and bools
    ~RandomTape() { VEXAPI_Ctl_FreeTape(tape); }
};

struct TapeShape {
    int ops;       // op records (about)
    int segments;  // checkpoints + 1
    int long_segment_ops;  // 0, or one extra segment this long (its kernel is chunked)
};

// Records the tape of one seed. Every draw comes from the seed, so two calls give identical tapes.
inline std::unique_ptr<RandomTape> record_random_tape(u64 seed, TapeShape shape) {
    std::mt19937_64 rng(seed);
    auto pick = [&](u64 n) { return static_cast<u64>(rng() % n); };
    auto out = std::make_unique<RandomTape>();
    ModelRecorder rec;
    Tape* t = rec.tape();
    std::vector<u64> dbl, ints, bools;
    for (int kind : {7, 7, 7, 3, 3, 5, 1}) {
        const u64 c = rec.input(edge_double(rng), kind).code;
        dbl.push_back(c);
        out->double_inputs.push_back(c);
    }
    for (u8 bank : {15, 15, 11}) {
        ints.push_back(raw_variable(t, bank));
        out->int_inputs.push_back(ints.back());
    }
    for (u8 bank : {13, 13, 9}) {
        bools.push_back(raw_variable(t, bank));
        out->bool_inputs.push_back(bools.back());
    }
    // Some backends refuse array reads of some kinds; a tape with a refused segment keeps its
    // forward on the interpreter, so only every third tape has them.
    const bool with_arrays = seed % 3 == 1;
    auto any = [&](std::vector<u64>& pool) { return pool[pick(pool.size())]; };
    auto dconst = [&] { return constant_code(t, edge_double(rng)); };
    // A double operand: mostly a variable, sometimes a constant (the tc and ct forms).
    auto doperand = [&] { return pick(5) == 0 ? dconst() : any(dbl); };
    auto ioperand = [&] { return pick(5) == 0 ? int_constant(t, edge_int(rng)) : any(ints); };
    auto op2 = [&](u8 op, u64 a, u64 b) -> u64 {
        return op_descriptor(op).arity == 2 ? record_g_op(t, op, a, b, 0.0, 0.0, 0.0, nullptr, 0)
                                            : kUnaryEmit[op](t, a, 0.0, 0.0, nullptr);
    };
    // A result joins its pool unless nothing was recorded (0).
    auto keep = [](std::vector<u64>& pool, u64 c) {
        if (c & 15) pool.push_back(c);
    };
    // A select through the recording core's select path (which keeps the condition for the reverse).
    auto select = [&](u8 op_true, u64 c, u64 a, u64 b) -> u64 {
        const u8 kind = op_true == IfTrue ? kSelectDouble : op_true == BoolIfTrue ? kSelectBool : kSelectInt;
        return record_select(t, kind, c, a, b, 0.0, 0.0, 0.0, 0.0, nullptr);
    };
    // The math-free ops first: the single-precision machine-code and text generators refuse the
    // transcendentals, and expm1 and log1p are refused by several generators, so every second tape
    // has no transcendental and only every fourth has expm1 and log1p.
    static const u8 kUnary[] = {NegT, SqrtT, CopyT, FloorT, CeilT, TruncT, AbsT, ExpT, LogT, SinT, CosT, TanT,
                                AsinT, AcosT, AtanT, SinhT, CoshT, TanhT, AsinhT, AcoshT, AtanhT, ErfT, ErfcT,
                                CbrtT, Expm1T, Log1pT};
    static const u8 kBinary[] = {AddTT, SubTT, MulTT, DivTT, MaxTT, MinTT, PowTT, Atan2TT};
    const bool with_math = seed % 2 == 0;
    const u64 unary_count = !with_math ? 7 : sizeof kUnary - (seed % 4 == 0 ? 0 : 2);
    const u64 binary_count = with_math ? 8 : 6;
    static const u8 kCompare[] = {CmpLT, CmpLE, CmpGT, CmpGE, CmpEQ, CmpNE};
    auto one_op = [&] {
        u64 r = 0;
        switch (pick(20)) {
            case 0: case 1: case 2: case 3: case 4: case 5:
                r = op2(kUnary[pick(unary_count)], any(dbl), 0);
                break;
            case 6: case 7: case 8: case 9: case 10: {
                const u64 a = any(dbl), b = doperand();
                {
                    const u8 op = kBinary[pick(binary_count)];
                    r = pick(2) ? op2(op, a, b) : op2(op, b, a);
                }
                break;
            }
            case 11:
                keep(bools, op2(kCompare[pick(sizeof kCompare)], any(dbl), doperand()));
                break;
            case 12: {
                static const u8 kB[] = {BoolAnd, BoolOr, BoolXor, BoolNot, IsNan, IsFinite, IsInf};
                const u8 op = kB[pick(sizeof kB)];
                keep(bools, op <= BoolXor ? op2(op, any(bools), any(bools))
                                              : op2(op, op == BoolNot ? any(bools) : any(dbl), 0));
                break;
            }
            case 13: {
                static const u8 kI[] = {iIntAdd, iIntSub, iIntMul, iIntCmpLT, iIntCmpGT, iIntCmpEQ};
                const u8 op = kI[pick(sizeof kI)];
                const u64 c = op2(op, any(ints), ioperand());
                keep(op >= iIntCmpLT ? bools : ints, c);
                break;
            }
            case 14: {
                static const u8 kC[] = {iIntRound, iIntTrunc, iIntToDouble};
                const u8 op = kC[pick(sizeof kC)];
                if (op == iIntToDouble) r = op2(op, any(ints), 0);
                else keep(ints, op2(op, any(dbl), 0));
                break;
            }
            case 15: case 16: {
                const u64 c = any(bools);
                switch (pick(3)) {
                    case 0: r = select(IfTrue, c, any(dbl), doperand()); break;
                    case 1: keep(bools, select(BoolIfTrue, c, any(bools), any(bools))); break;
                    default: keep(ints, select(iIntIfTrue, c, any(ints), ioperand()));
                }
                break;
            }
            case 17: {
                if (!with_arrays) break;
                // Table reads by an active index and the lower bound of a sorted table.
                const u64 n = 1 + pick(9);
                std::vector<u64> items(n);
                switch (pick(3)) {
                    case 0:
                        for (u64& x : items) x = std::bit_cast<u64>(edge_double(rng));
                        r = op2(ArrayGetD0, any(ints), array_constant(t, 0, n, items));
                        break;
                    case 1:
                        for (u64& x : items) x = static_cast<u64>(edge_int(rng));
                        keep(ints, op2(ArrayGetI0, any(ints), array_constant(t, 0, n, items)));
                        break;
                    default: {
                        double x = -3.0;
                        for (u64& v : items) v = std::bit_cast<u64>(x += static_cast<double>(pick(3)));
                        keep(ints, op2(LowerBound, any(dbl), array_constant(t, 0, n, items)));
                    }
                }
                break;
            }
            default: {
                // A chain of arithmetic on the newest values, as models have.
                const u64 a = dbl.back(), b = dbl[dbl.size() - 1 - pick(std::min<u64>(dbl.size(), 4))];
                r = op2(pick(2) ? AddTT : MulTT, a, b);
            }
        }
        keep(dbl, r);
    };
    const int per_segment = std::max(1, shape.ops / std::max(1, shape.segments));
    for (int s = 0; s < shape.segments; ++s) {
        for (int k = 0; k < per_segment; ++k) one_op();
        if (s + 1 < shape.segments || shape.long_segment_ops) {
            rec.checkpoint();
        }
    }
    for (int k = 0; k < shape.long_segment_ops; ++k) one_op();
    // Outputs: every tenth value of each pool and the last few.
    RecordingContext* ctx = active_recording_context();
    for (std::vector<u64>* pool : {&dbl, &ints, &bools})
        for (size_t i = 0; i < pool->size(); ++i)
            if ((*pool)[i] && (i % 10 == 3 || i + 3 >= pool->size())) {
                var_mark_needed(t, (*pool)[i], 0);
                output_list_add(ctx, (*pool)[i]);
                out->outputs.push_back((*pool)[i]);
            }
    out->tape = rec.stop();
    return out;
}

// The inputs of one replay, drawn from the seed: lane by lane, so lanes differ.
template <class K>
void write_inputs(KernelWorkspace<K>& ws, const RandomTape& rt, u64 seed) {
    using E = typename K::E;
    std::mt19937_64 rng(seed ^ 0x5eedull);
    for (u64 c : rt.double_inputs)
        for (int l = 0; l < ((c & 4) ? K::W : 1); ++l) ws.set_value(c, l, static_cast<E>(edge_double(rng)));
    for (u64 c : rt.int_inputs)
        for (int l = 0; l < ((c & 4) ? K::W : 1); ++l) set_int(ws, c, l, edge_int(rng));
    for (u64 c : rt.bool_inputs)
        for (int l = 0; l < ((c & 4) ? K::W : 1); ++l) set_bool(ws, c, l, rng() & 1);
}

}  // namespace vexang::test
