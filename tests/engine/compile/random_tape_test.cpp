// Seeded random tapes over every recorder family, compiled on every backend id the host runs and
// replayed forward and in reverse next to the interpreter, bit for bit. Each tape is recorded twice
// from one seed: one copy is compiled for the id, the other gets kernels of a foreign workspace
// family, so that both replays take the same segment-by-segment drive and only the second one
// dispatches kernels. The inputs are edge values (signed zeros, infinities, NaNs with payloads,
// subnormals, 2^53 + 1, 1e22, 709.78), distinct per lane.
//
// The comparison accepts exactly the differences the README documents, each by name
// (kernel_differences.h), and counts them; anything else fails with the id, seed, direction,
// variable and both bit patterns. A lane-sum difference is bounded by the magnitude of the lane
// contributions, each the interpreter's adjoint with only that lane seeded.
//
// CI replays a few small tapes per id with a fixed seed. VEXA_RANDOM_TAPES_SECONDS=N replays fresh
// seeds (larger tapes, long chunked segments, every C++ id) for N seconds per test;
// VEXA_RANDOM_TAPES_SEED=S starts the seeds at S.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "compile/kernel_differences.h"
#include "compile/kernel_tables.h"
#include "random_tape.h"

using namespace vexang;
using namespace vexang::testing_support;
using namespace vexang::test;

namespace {

struct Findings {
    u64 compared = 0;
    u64 kernel_runs[2] = {};  // replays that dispatched a kernel: forward, reverse
    u64 chunked = 0;          // forward kernels cut into chunks
    u64 documented[kDocumentedCount] = {};
    double lane_sum_span = 0.0;  // the widest lane-sum difference, in the ulps its tolerance counts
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

// `lane_magnitude`: as classify takes it, called only when the cell differs.
template <class K, class M>
void compare_cell(Findings& f, const char* what, u64 code, int lane, typename K::E want, typename K::E got,
                  bool reverse, const std::string& where, M&& lane_magnitude) {
    ++f.compared;
    if (std::memcmp(&want, &got, sizeof want) == 0) return;
    const double m = reverse && !(code & 4) && K::W > 1 ? lane_magnitude() : -1.0;
    const int c = classify(want, got, reverse, m);
    if (c < 0) return;
    if (c < kDocumentedCount) {
        ++f.documented[c];
        if (c == kLaneSumOrder)
            f.lane_sum_span = std::max(f.lane_sum_span, std::fabs(double(want) - double(got)) /
                                                            lane_sum_tolerance<typename K::E>(m) * kLaneSumUlps);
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
    for (u64 s = 0; s <= segments; ++s) {
        KernelDispatch k;
        f.chunked += compiled_kernel_for_segment(&k, compiled->tape, s)->entry_count > 1;
    }
    with_workspace_kind(workspace_kind_of_id(id), [&](auto kd) {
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
                        compare_cell<K>(f, "forward", c, l, want.value(c, l), got.value(c, l), false, where,
                                        [] { return -1.0; });
                    }
                }
            }
            // Seeds on every differentiable double output, the same in both workspaces.
            std::mt19937_64 rng(seed * 31 + run);
            struct Seed {
                u64 code;
                int lane;
                E g;
            };
            std::vector<Seed> seeds;
            for (u64 c : plain->outputs) {
                if ((c & 8) || !kind_differentiable(c & 15) || !(c & 2)) continue;
                for (int l = 0; l < ((c & 4) ? K::W : 1); ++l)
                    seeds.push_back({c, l, static_cast<E>(rng() % 4 ? std::uniform_real_distribution<double>(-2, 2)(rng)
                                                                    : edge_double(rng))});
            }
            want.begin_seeds();
            got.begin_seeds();
            for (const Seed& s : seeds) {
                want.seed(s.code, s.lane, s.g);
                got.seed(s.code, s.lane, s.g);
            }
            VEXAPI_Ctl_ReverseWS(plain->tape, want.v, want.d, &want.flags, K::kind, &ws);
            VEXAPI_Ctl_ReverseWS(compiled->tape, got.v, got.d, &got.flags, K::kind, &gs);
            f.kernel_runs[1] += VEXAPI_Ctl_WSLastReverseUsedCompiled(&gs);
            // The interpreter's reverse with only lane l seeded, kept per lane once one is asked for.
            std::vector<std::unique_ptr<KernelWorkspace<K>>> lane_runs(K::W);
            auto lane_run = [&](int l) -> KernelWorkspace<K>& {
                if (!lane_runs[l]) {
                    lane_runs[l] = std::make_unique<KernelWorkspace<K>>(plain->tape);
                    KernelWorkspace<K>& one = *lane_runs[l];
                    write_inputs(one, *plain, seed + run);
                    VEXAPI_Ctl_ForwardWS(plain->tape, one.v, one.d, &one.flags, K::kind, nullptr);
                    one.begin_seeds();
                    for (const Seed& s : seeds)
                        if (seed_in_lane(s.code, s.lane, l)) one.seed(s.code, s.lane, s.g);
                    VEXAPI_Ctl_ReverseWS(plain->tape, one.v, one.d, &one.flags, K::kind, nullptr);
                }
                return *lane_runs[l];
            };
            for (u64 c : plain->double_inputs) {
                if (!(c & 2)) continue;
                for (int l = 0; l < ((c & 4) ? K::W : 1); ++l)
                    compare_cell<K>(f, "reverse", c, l, want.adjoint(c, l), got.adjoint(c, l), true, where, [&] {
                        return lane_contribution_magnitude(K::W, [&](int k) { return lane_run(k).adjoint(c); });
                    });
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
                " forward and %" PRIu64 " reverse replays (%" PRIu64 " chunked kernels); documented:",
                title, tapes, f.compared, seconds, f.kernel_runs[0], f.kernel_runs[1], f.chunked);
    for (int k = 0; k < kDocumentedCount; ++k) std::printf(" %s %" PRIu64 ",", kDocumentedNames[k], f.documented[k]);
    std::printf(" widest lane-sum difference %.2f of %.0f ulps; undocumented %" PRIu64 " cells on %zu tapes\n",
                f.lane_sum_span, kLaneSumUlps, f.fault_count, f.fault_seeds.size());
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
    void SetUp() override {
        setenv("VEXANG_QUIET_BACKEND_MISMATCH", "1", 1);
        // The smallest chunk the machine-code generators accept, so that long segments are cut
        // into chunks (read once per process, at the first compile).
        setenv("VEXANG_KERNEL_CHUNK_BYTES", "65536", 0);
    }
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
                check_seed(id, seed + 1000 * id + k, TapeShape{90, 3, k == 5 ? 2500 : 0}, f);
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
    if (budget <= 0 && !std::getenv("VEXA_RANDOM_TAPES_ONE") && vexa_test::host_has(vexa_test::HostIsa::Avx2)) {
        EXPECT_GT(f.chunked, 0u) << "no long segment was cut into chunks";
    }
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
            with_workspace_kind(workspace_kind_of_id(id), [&](auto kd) {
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

// Products into the adjoint of a scalar-bank input whose cell already holds a value: the
// interpreter adds the rounded product (it lane-sums rounded products into a scalar cell), so a
// one-lane kernel must not fuse the multiply and the add there (a fused one is 1 ulp off now and
// then). Random tapes of products and sums of the scalar inputs, ordinary values, every one-lane id.
TEST_F(RandomTapes, OneLaneKernelsAccumulateScalarBankProductsAsTheInterpreter) {
    Findings f;
    u64 tapes = 0;
    for (u32 id : {16u, 0u, 11u, 18u, 17u}) {
        if (!host_accepts(id)) continue;
        for (u64 k = 0; k < (is_cpp_id(id) ? 1u : 20u); ++k, ++tapes) {
            std::mt19937_64 rng(7900 + k);
            auto record = [&]() {
                std::mt19937_64 g(7900 + k);
                auto rt = std::make_unique<RandomTape>();
                ModelRecorder rec;
                Tape* t = rec.tape();
                std::vector<u64> pool;
                for (int kind : {3, 3, 7, 7, 1}) {
                    pool.push_back(rec.input(1.0, kind).code);
                    rt->double_inputs.push_back(pool.back());
                }
                for (int i = 0; i < 40; ++i) {
                    const u64 a = pool[g() % pool.size()], b = pool[g() % 2];  // b: a scalar input
                    const u8 op = g() % 3 ? MulTT : AddTT;
                    pool.push_back(record_g_op(t, op, a, b, 0.0, 0.0, 0.0, nullptr, 0));
                    if (i % 13 == 12) rec.checkpoint();
                }
                for (size_t i = pool.size() - 6; i < pool.size(); ++i) {
                    var_mark_needed(t, pool[i], 0);
                    output_list_add(active_recording_context(), pool[i]);
                    rt->outputs.push_back(pool[i]);
                }
                rt->tape = rec.stop();
                return rt;
            };
            auto plain = record(), compiled = record();
            VEXAPI_Ctl_TapeCompile(plain->tape, 0, plain->tape->checkpoints.size, VEXAPI_CompileBackend(13));
            VEXAPI_Ctl_TapeCompileReverse(plain->tape, VEXAPI_CompileBackend(13));
            VEXAPI_Ctl_TapeCompileReverse(compiled->tape, static_cast<VEXAPI_CompileBackend>(id));
            with_workspace_kind(workspace_kind_of_id(id), [&](auto kd) {
                using K = decltype(kd);
                using E = typename K::E;
                KernelWorkspace<K> want(plain->tape), got(compiled->tape);
                for (u64 c : plain->double_inputs) {
                    const E x = static_cast<E>(std::uniform_real_distribution<double>(0.5, 1.5)(rng));
                    want.set_value(c, 0, x);
                    got.set_value(c, 0, x);
                }
                ReplayStats s{};
                VEXAPI_Ctl_ForwardWS(plain->tape, want.v, want.d, &want.flags, K::kind, &s);
                VEXAPI_Ctl_ForwardWS(compiled->tape, got.v, got.d, &got.flags, K::kind, &s);
                want.begin_seeds();
                got.begin_seeds();
                for (u64 c : plain->outputs) {
                    const E g = static_cast<E>(std::uniform_real_distribution<double>(-1.0, 1.0)(rng));
                    want.seed(c, 0, g);
                    got.seed(c, 0, g);
                }
                VEXAPI_Ctl_ReverseWS(plain->tape, want.v, want.d, &want.flags, K::kind, &s);
                VEXAPI_Ctl_ReverseWS(compiled->tape, got.v, got.d, &got.flags, K::kind, &s);
                f.kernel_runs[1] += VEXAPI_Ctl_WSLastReverseUsedCompiled(&s);
                for (u64 c : plain->double_inputs)
                    if (c & 2)
                        compare_cell<K>(f, "reverse", c, 0, want.adjoint(c), got.adjoint(c), true,
                                        "id " + std::to_string(id) + " tape " + std::to_string(k),
                                        [] { return -1.0; });
            });
        }
    }
    report("one-lane scalar-bank products", f, 0.0, tapes);
    EXPECT_GT(f.kernel_runs[1], 0u);
    EXPECT_EQ(f.fault_count, 0u) << (f.faults.empty() ? "" : f.faults[0]);
}
