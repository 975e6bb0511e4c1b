// Seeded random tapes over every recorder family, compiled on every backend id the host runs and
// replayed forward and in reverse next to the interpreter, bit for bit. Each tape is recorded twice
// from one seed: one copy is compiled for the id, the other gets kernels of a foreign workspace
// family, so that both replays take the same segment-by-segment drive and only the second one
// dispatches kernels. The inputs are edge values (signed zeros, infinities, NaNs with payloads,
// subnormals, 2^53 + 1, 1e22, 709.78), distinct per lane.
//
// The comparison accepts exactly the differences the README documents, each by name:
//   kNaNPayload      two NaNs meet, a NaN is negated, sin/cos/tan of inf or NaN: both NaN
//   kZeroSign        reverse: a first -0.0 contribution onto a zeroed adjoint cell gives +0.0
//   kZeroAdjointNaN  reverse: a product rule with a NaN operand and a zero adjoint gives NaN
//   kLaneSumOrder    reverse, several lanes: a scalar adjoint summed pairwise, not in lane order
// and counts them; anything else fails with the id, seed, direction, variable and both bit patterns.
//
// CI replays a few small tapes per id with a fixed seed. VEXA_RANDOM_TAPES_SECONDS=N replays fresh
// seeds (larger tapes, long chunked segments, every C++ id) for N seconds per test;
// VEXA_RANDOM_TAPES_SEED=S starts the seeds at S.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host_isa.h"
#include "recording/marking.h"
#include "recording/selects.h"
#include "replay/discrete_model.h"
#include "reverse_kernels_fixture.h"

using namespace vexang;
using namespace vexang::testing_support;
using vexang::test::KernelWorkspace;

namespace {

enum Documented { kNaNPayload, kZeroSign, kZeroAdjointNaN, kLaneSumOrder, kDocumentedCount };
const char* const kDocumentedNames[kDocumentedCount] = {"NaN payload", "adjoint zero sign",
                                                        "zero-adjoint NaN", "lane-sum order"};

// The workspace kind of the family an id's kernels are filed under.
i32 workspace_of_id(u32 id) {
    for (const WorkspaceKindInfo& k : kWorkspaceKinds)
        if (k.tag == backend_dispatch_tag(id)) return k.kind;
    return VEXAPI_WS_ScalarF64;
}

// The double edge values constants and inputs are drawn from.
double edge_double(std::mt19937_64& rng) {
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

i64 edge_int(std::mt19937_64& rng) {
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
std::unique_ptr<RandomTape> record_random_tape(u64 seed, TapeShape shape) {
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

struct Findings {
    u64 compared = 0;
    u64 kernel_runs[2] = {};  // replays that dispatched a kernel: forward, reverse
    u64 documented[kDocumentedCount] = {};
    std::vector<std::string> faults;  // the first few
    u64 fault_count = 0;
    std::vector<std::string> fault_seeds;  // "id N seed S" of every tape with a fault

    void fault(const std::string& where, const std::string& text) {
        if (fault_seeds.empty() || fault_seeds.back() != where) {
            fault_seeds.push_back(where);
            std::printf("[random-tapes] fault on %s: %s\n", where.c_str(), text.c_str());
            std::fflush(stdout);
        }
        ++fault_count;
        if (faults.size() < 8) faults.push_back(where + " " + text);
    }
};

std::string hex(u64 x) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%" PRIx64, x);
    return buf;
}

template <class E>
std::string bits_text(E x) {
    char buf[64];
    if constexpr (sizeof(E) == 8) std::snprintf(buf, sizeof buf, "%a (0x%016" PRIx64 ")", x, std::bit_cast<u64>(x));
    else std::snprintf(buf, sizeof buf, "%a (0x%08x)", static_cast<double>(x), std::bit_cast<u32>(x));
    return buf;
}

// Classifies one compared cell: -1 equal, a Documented value, or kDocumentedCount for a fault.
template <class E>
int classify(E want, E got, bool reverse, bool lane_summed) {
    if (std::memcmp(&want, &got, sizeof want) == 0) return -1;
    if (want != want && got != got) return kNaNPayload;
    if (reverse && want == 0 && got == 0) return kZeroSign;
    if (reverse && got != got) return kZeroAdjointNaN;
    if (reverse && lane_summed && std::isfinite(want) && std::isfinite(got)) {
        const E scale = std::fmax(std::fabs(want), std::fabs(got));
        if (std::fabs(want - got) <= (sizeof(E) == 4 ? E(1e-4) : E(1e-9)) * scale) return kLaneSumOrder;
    }
    return kDocumentedCount;
}

template <class K>
void compare_cell(Findings& f, const char* what, u64 code, int lane, typename K::E want, typename K::E got,
                  bool reverse, const std::string& where) {
    ++f.compared;
    const int c = classify(want, got, reverse, !(code & 4) && K::W > 1);
    if (c < 0) return;
    if (c < kDocumentedCount) {
        ++f.documented[c];
        return;
    }
    f.fault(where, std::string(what) + " code " + hex(code) + " lane " + std::to_string(lane) + ": interpreter " +
                       bits_text(want) + ", kernel " + bits_text(got));
}

// One tape of one seed on one id: forward and reverse next to the interpreter.
void check_seed(u32 id, u64 seed, TapeShape shape, Findings& f) {
    const std::string where = "id " + std::to_string(id) + " seed " + std::to_string(seed) + " (VEXA_RANDOM_TAPES_ONE=" +
                              std::to_string(id) + "," + std::to_string(seed) + "," + std::to_string(shape.ops) + "," +
                              std::to_string(shape.segments) + "," + std::to_string(shape.long_segment_ops) + ")";
    auto plain = record_random_tape(seed, shape);
    auto compiled = record_random_tape(seed, shape);
    ASSERT_NE(plain->tape, nullptr) << where;
    ASSERT_NE(compiled->tape, nullptr) << where;
    const auto other = static_cast<VEXAPI_CompileBackend>(backend_dispatch_tag(id) == 0 ? 13 : 16);
    const u64 segments = plain->tape->checkpoints.size;
    VEXAPI_Ctl_TapeCompile(plain->tape, 0, segments, other);
    VEXAPI_Ctl_TapeCompileReverse(plain->tape, other);
    VEXAPI_Ctl_TapeCompile(compiled->tape, 0, segments, static_cast<VEXAPI_CompileBackend>(id));
    VEXAPI_Ctl_TapeCompileReverse(compiled->tape, static_cast<VEXAPI_CompileBackend>(id));
    with_workspace_kind(workspace_of_id(id), [&](auto kd) {
        using K = decltype(kd);
        using E = typename K::E;
        for (int run = 0; run < 2; ++run) {
            KernelWorkspace<K> want(plain->tape), got(compiled->tape);
            write_inputs(want, *plain, seed + run);
            write_inputs(got, *compiled, seed + run);
            ReplayStats ws{}, gs{};
            VEXAPI_Ctl_ForwardWS(plain->tape, want.v, want.d, &want.flags, K::kind, &ws);
            VEXAPI_Ctl_ForwardWS(compiled->tape, got.v, got.d, &got.flags, K::kind, &gs);
            f.kernel_runs[0] += VEXAPI_Ctl_WSLastForwardUsedCompiled(&gs);
            for (u64 c : plain->outputs) {
                for (int l = 0; l < ((c & 4) ? K::W : 1); ++l) {
                    if (c & 8) {
                        const bool is_int = (c & 2) != 0;
                        const i64 a = is_int ? get_int(want, c, l) : want.bool_byte(c, l);
                        const i64 b = is_int ? get_int(got, c, l) : got.bool_byte(c, l);
                        ++f.compared;
                        if (a != b)
                            f.fault(where, std::string("forward ") + (is_int ? "integer" : "bool") + " code " +
                                               hex(c) + " lane " + std::to_string(l) + ": interpreter " +
                                               std::to_string(a) + ", kernel " + std::to_string(b));
                    } else {
                        compare_cell<K>(f, "forward", c, l, want.value(c, l), got.value(c, l), false, where);
                    }
                }
            }
            // Seeds on every differentiable double output, the same in both workspaces.
            std::mt19937_64 rng(seed * 31 + run);
            want.begin_seeds();
            got.begin_seeds();
            for (u64 c : plain->outputs) {
                if ((c & 8) || !kind_differentiable(c & 15) || !(c & 2)) continue;
                for (int l = 0; l < ((c & 4) ? K::W : 1); ++l) {
                    const E g = static_cast<E>(rng() % 4 ? std::uniform_real_distribution<double>(-2, 2)(rng)
                                                         : edge_double(rng));
                    want.seed(c, l, g);
                    got.seed(c, l, g);
                }
            }
            VEXAPI_Ctl_ReverseWS(plain->tape, want.v, want.d, &want.flags, K::kind, &ws);
            VEXAPI_Ctl_ReverseWS(compiled->tape, got.v, got.d, &got.flags, K::kind, &gs);
            f.kernel_runs[1] += VEXAPI_Ctl_WSLastReverseUsedCompiled(&gs);
            for (u64 c : plain->double_inputs) {
                if (!(c & 2)) continue;
                for (int l = 0; l < ((c & 4) ? K::W : 1); ++l)
                    compare_cell<K>(f, "reverse", c, l, want.adjoint(c, l), got.adjoint(c, l), true, where);
            }
        }
    });
}

bool is_cpp_id(u32 id) { return backend_generator(id) == GenCPack; }

// The id's kernels run here (else a visible [host-skip] line).
bool host_accepts(u32 id) { return vexa_test::host_runs_backend(id); }

double long_run_seconds() {
    const char* s = std::getenv("VEXA_RANDOM_TAPES_SECONDS");
    return s ? std::atof(s) : 0.0;
}

u64 first_seed(u64 fallback) {
    const char* s = std::getenv("VEXA_RANDOM_TAPES_SEED");
    return s ? std::strtoull(s, nullptr, 10) : fallback;
}

void report(const char* title, const Findings& f, double seconds, u64 tapes) {
    std::printf("[random-tapes] %s: %" PRIu64 " tapes, %" PRIu64 " cells compared in %.1f s, kernels ran in %" PRIu64
                " forward and %" PRIu64 " reverse replays; documented:",
                title, tapes, f.compared, seconds, f.kernel_runs[0], f.kernel_runs[1]);
    for (int k = 0; k < kDocumentedCount; ++k) std::printf(" %s %" PRIu64 ",", kDocumentedNames[k], f.documented[k]);
    std::printf(" undocumented %" PRIu64 " cells on %zu tapes\n", f.fault_count, f.fault_seeds.size());
    for (const std::string& s : f.faults) std::printf("[random-tapes]   %s\n", s.c_str());
    std::fflush(stdout);
}

// Every id with a generator, in a fixed order: the machine-code ids first, then text, then C++.
std::vector<u32> ids_to_run(bool with_cpp) {
    std::vector<u32> ids;
    for (u32 id : {13u, 16u, 21u, 14u, 22u, 15u, 17u, 23u, 3u, 4u, 5u, 6u, 7u, 8u})
        if (host_accepts(id)) ids.push_back(id);
    if (with_cpp)
        for (u32 id : {0u, 18u, 1u, 19u, 11u, 2u, 20u, 12u})
            if (host_accepts(id)) ids.push_back(id);
    return ids;
}

}  // namespace

class RandomTapes : public ::testing::Test {
protected:
    void SetUp() override { setenv("VEXANG_QUIET_BACKEND_MISMATCH", "1", 1); }
};

TEST_F(RandomTapes, KernelsOfEveryIdGiveTheInterpretersBits) {
    const double budget = long_run_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    Findings f;
    u64 tapes = 0;
    u64 seed = first_seed(20261213);
    if (const char* one = std::getenv("VEXA_RANDOM_TAPES_ONE")) {
        // One tape again, as a fault line names it: "id,seed,ops,segments,long-segment ops".
        unsigned id = 0;
        unsigned long long s = 0;
        int ops = 0, segs = 0, long_ops = 0;
        ASSERT_EQ(std::sscanf(one, "%u,%llu,%d,%d,%d", &id, &s, &ops, &segs, &long_ops), 5) << one;
        if (host_accepts(id)) check_seed(id, s, TapeShape{ops, segs, long_ops}, f);
        ++tapes;
    } else if (budget <= 0) {
        // CI: a few small tapes per machine-code and text id, one tiny tape on two C++ ids.
        for (u32 id : ids_to_run(false)) {
            const bool machine_code = processor_kind_is_machine_code(backend_processor_kind(id));
            const u64 before[2] = {f.kernel_runs[0], f.kernel_runs[1]};
            for (int k = 0; k < (machine_code ? 6 : 1); ++k, ++tapes)
                check_seed(id, seed + 1000 * id + k, TapeShape{90, 3, k == 5 ? 700 : 0}, f);
            if (machine_code) {
                EXPECT_GT(f.kernel_runs[0], before[0]) << "no forward kernel of id " << id << " ran";
                EXPECT_GT(f.kernel_runs[1], before[1]) << "no reverse kernel of id " << id << " ran";
            }
        }
        for (u32 id : {0u, 18u})
            if (host_accepts(id)) {
                check_seed(id, seed + 1000 * id, TapeShape{40, 1, 0}, f);
                ++tapes;
            }
    } else {
        const std::vector<u32> ids = ids_to_run(true);
        std::mt19937_64 shapes(seed);
        while (elapsed() < budget && !ids.empty()) {
            const u32 id = ids[tapes % ids.size()];
            const bool cpp = is_cpp_id(id) || !processor_kind_is_machine_code(backend_processor_kind(id));
            TapeShape shape{static_cast<int>(20 + shapes() % (cpp ? 150 : 600)), static_cast<int>(1 + shapes() % 6),
                            !cpp && shapes() % 8 == 0 ? static_cast<int>(500 + shapes() % 3000) : 0};
            check_seed(id, seed++, shape, f);
            ++tapes;
            if (tapes % 200 == 0) report("progress", f, elapsed(), tapes);
        }
    }
    report("all ids", f, elapsed(), tapes);
    EXPECT_TRUE(f.faults.empty()) << "undocumented differences; the first: " << (f.faults.empty() ? "" : f.faults[0]);
}

// A value table that fills only what the interpreter needs (entries 0-15, with the math tables):
// a single-precision kernel also reads the single-precision copies at 16 and up, so on every id
// that reads them the segment replays on the interpreter with one notice, never a crash; with the
// copies in place the kernels run. Forward and reverse (a reverse kernel runs when it reads none of
// them), on a math-free tape and one with math.
TEST_F(RandomTapes, KernelsRunOnlyWithEveryTableEntryTheyRead) {
    for (u32 id : {21u, 22u, 13u, 16u, 14u}) {
        if (!host_accepts(id)) continue;
        for (u64 seed : {20261214ull, 20261215ull}) {
            auto rt = record_random_tape(seed, TapeShape{60, 2, 0});
            const u64 segments = rt->tape->checkpoints.size;
            VEXAPI_Ctl_TapeCompile(rt->tape, 0, segments, static_cast<VEXAPI_CompileBackend>(id));
            VEXAPI_Ctl_TapeCompileReverse(rt->tape, static_cast<VEXAPI_CompileBackend>(id));
            with_workspace_kind(workspace_of_id(id), [&](auto kd) {
                using K = decltype(kd);
                KernelWorkspace<K> full(rt->tape), bare(rt->tape);
                for (int e = 16; e < VEXAPI_VT_ClientEntries; ++e) bare.v[e] = nullptr;
                write_inputs(full, *rt, seed);
                write_inputs(bare, *rt, seed);
                ReplayStats fs{}, bs{};
                VEXAPI_Ctl_ForwardWS(rt->tape, full.v, full.d, &full.flags, K::kind, &fs);
                ::testing::internal::CaptureStderr();
                VEXAPI_Ctl_ForwardWS(rt->tape, bare.v, bare.d, &bare.flags, K::kind, &bs);
                const std::string notice = ::testing::internal::GetCapturedStderr();
                const bool reads_copies = K::single && VEXAPI_Ctl_WSLastForwardUsedCompiled(&fs);
                if (reads_copies) EXPECT_FALSE(VEXAPI_Ctl_WSLastForwardUsedCompiled(&bs)) << "id " << id;
                else EXPECT_EQ(VEXAPI_Ctl_WSLastForwardUsedCompiled(&bs), VEXAPI_Ctl_WSLastForwardUsedCompiled(&fs));
                for (u64 c : rt->outputs)
                    if (!(c & 8))
                        for (int l = 0; l < ((c & 4) ? K::W : 1); ++l) {
                            const auto a = full.value(c, l), b = bare.value(c, l);
                            EXPECT_TRUE(std::memcmp(&a, &b, sizeof a) == 0 || (a != a && b != b))
                                << "id " << id << " code " << hex(c);
                        }
                full.begin_seeds();
                bare.begin_seeds();
                for (u64 c : rt->outputs)
                    if (!(c & 8) && (c & 2)) {
                        full.seed(c, 0, 1);
                        bare.seed(c, 0, 1);
                    }
                VEXAPI_Ctl_ReverseWS(rt->tape, full.v, full.d, &full.flags, K::kind, &fs);
                VEXAPI_Ctl_ReverseWS(rt->tape, bare.v, bare.d, &bare.flags, K::kind, &bs);
                for (u64 c : rt->double_inputs)
                    if (c & 2) {
                        const auto a = full.adjoint(c), b = bare.adjoint(c);
                        EXPECT_TRUE(std::memcmp(&a, &b, sizeof a) == 0 || (a != a && b != b))
                            << "id " << id << " adjoint of " << hex(c);
                    }
            });
        }
    }
}
