// A seeded mutation fuzzer of the loader: streams of the test tapes are flipped, cut, given new
// counts and lengths and shuffled; every load either fails with error 4 or gives a tape that is
// replayed forward and backwards and driven through its block tree, on planes at the extent a
// client's workspace gives them. Run under the sanitizers, no mutation may read or write outside
// its buffers. VEXA_FUZZ_ITERATIONS sets the rounds.
#include <chrono>
#include <cstdio>
#include <random>

#include "blocks/cb_fixture.h"
#include "compile/kernel_differences.h"
#include "host_isa.h"
#include "persist/stream_corpus.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

u64 interesting(std::mt19937_64& rng, u64 old) {
    static constexpr u64 kValues[] = {0, 1, 2, 7, 8, 15, 16, 17, 24, 48, 255, 256, 4096, 0xFFFFFFFFull,
                                      u64{1} << 32, u64{1} << 36, u64{1} << 40, u64{1} << 62, ~u64{0}};
    switch (rng() % 4) {
        case 0: return kValues[rng() % std::size(kValues)];
        case 1: return old + 1 + rng() % 16;
        case 2: return old - 1 - rng() % 16;
        default: return old ^ (u64{1} << (rng() % 64));
    }
}

// One mutation of a valid stream.
Bytes mutate(const Bytes& seed, std::mt19937_64& rng) {
    Bytes b = seed;
    const auto secs = parse_stream(seed);
    const int rounds = 1 + static_cast<int>(rng() % 3);
    for (int r = 0; r < rounds && b.size() >= 40; ++r) {
        switch (rng() % 7) {
            case 0: {  // bit flips
                const int n = 1 + static_cast<int>(rng() % 4);
                for (int i = 0; i < n; ++i) b[rng() % b.size()] ^= static_cast<u8>(1u << (rng() % 8));
                break;
            }
            case 1: {  // a word of a section payload rewritten (counts, codes, positions)
                const ParsedSection& s = secs[rng() % secs.size()];
                if (s.length < 8 || s.payload + s.length > b.size()) break;
                const u64 at = s.payload + 8 * (rng() % (s.length / 8));
                wr64(b, at, interesting(rng, rd64(b, at)));
                break;
            }
            case 2: {  // a section length rewritten
                const ParsedSection& s = secs[rng() % secs.size()];
                if (s.head + 16 <= b.size()) wr64(b, s.head + 8, interesting(rng, s.length));
                break;
            }
            case 3: {  // truncation, the total size fixed or not
                b.resize(32 + rng() % (b.size() - 32));
                if (rng() % 2) wr64(b, 16, b.size());
                break;
            }
            case 4: {  // two sections swapped whole
                const ParsedSection& x = secs[rng() % secs.size()];
                const ParsedSection& y = secs[rng() % secs.size()];
                if (x.head >= y.head || y.payload + y.length > b.size()) break;
                const u64 xe = (x.payload + x.length + 7) & ~u64{7}, ye = (y.payload + y.length + 7) & ~u64{7};
                if (ye > b.size() || xe > y.head) break;
                Bytes out(b.begin(), b.begin() + x.head);
                out.insert(out.end(), b.begin() + y.head, b.begin() + ye);
                out.insert(out.end(), b.begin() + xe, b.begin() + y.head);
                out.insert(out.end(), b.begin() + x.head, b.begin() + xe);
                out.insert(out.end(), b.begin() + ye, b.end());
                b = out;
                break;
            }
            case 5: {  // a tag rewritten
                const ParsedSection& s = secs[rng() % secs.size()];
                if (s.head + 4 <= b.size()) wr32(b, s.head, static_cast<u32>(rng() % 23));
                break;
            }
            default: {  // a byte of an op record or a node rewritten
                const ParsedSection& s = secs[rng() % 2 ? 0 : 10];
                if (s.length && s.payload + s.length <= b.size()) b[s.payload + rng() % s.length] = static_cast<u8>(rng());
                break;
            }
        }
    }
    return b;
}

// Drives whatever loaded: the whole-tape replays and the block drives on two kinds.
template <class K>
void drive(Tape* t) {
    ExtentWorkspace<K> ws(t);
    for (int b = 1; b < 16; ++b)
        for (u64 s = 1; s <= ws.count[b] && s < 64; ++s)
            if (!(b & 8) && !bank_is_frozen(static_cast<u8>(b)))
                for (int l = 0; l < ((b & 4) ? K::W : 1); ++l) ws.set_value(make_code(s, static_cast<u8>(b)), l, 0.5);
    VEXAPI_Ctl_ForwardWS(t, ws.v, ws.d, &ws.flags, K::kind, nullptr);
    ws.begin_seeds();
    for (u64 i = 0; i < t->outputs.size; ++i) {
        const u64 code = t->outputs.data[i];
        if (ws.flags.planes[code & 15] && ws.d[code & 15]) ws.seed(code, 0, 1.0);
    }
    VEXAPI_Ctl_ReverseWS(t, ws.v, ws.d, &ws.flags, K::kind, nullptr);
    // The root, then each other block on its own (a client block without its table stops a drive
    // of its ancestors, and the solver blocks are reached through their own drives).
    ScopedExec e(t);
    for (u64 n = 0; n < cb_node_count(t); ++n) {
        VEXAPI_Ctl_CBForwardBlock(e, ws.v, ws.d, &ws.flags, K::kind, n);
        VEXAPI_Ctl_CBReverseBlock(e, ws.v, ws.d, &ws.flags, K::kind, n);
    }
}

// ---- compiled reverse replays -----------------------------------------------------------------
// A loaded stream replayed with the forward and reverse kernels of one id next to the interpreter's
// replay of the same stream: the outputs' values and the inputs' and adjoint taps' adjoints, lane
// by lane, bit for bit but for the documented differences. The interpreter's copy gets the kernels
// of the other id (another workspace family), so that both replays take the same segment by
// segment drive and only one dispatches kernels.

struct CompiledCounts {
    u64 replays[2] = {};      // ids 16 and 13
    u64 kernel_runs[2] = {};  // replays that ran a reverse kernel
    u64 compared = 0;
    u64 documented[vexang::test::kDocumentedCount] = {};
    u64 faults = 0;
};

// What a caller reads of one replay: every output's value cells, then the adjoints of every input
// and adjoint tap, with the reverse kernel's use.
template <class K>
struct CallerView {
    std::vector<typename K::E> values, adjoints;
    std::vector<u64> adjoint_codes;  // one per adjoint cell
    bool reverse_compiled = false;
};

// The inputs set and the seeds written the same way for every replay of a stream; `lane` >= 0
// keeps only the seeds of that lane (a scalar output's seed counts as lane 0's).
template <class K>
CallerView<K> caller_view(Tape* t, int lane = -1) {
    using E = typename K::E;
    CallerView<K> out;
    ExtentWorkspace<K> ws(t);
    const std::vector<u64> inputs = loaded_inputs(t);
    for (size_t i = 0; i < inputs.size(); ++i)
        for (int l = 0; l < ((inputs[i] & 4) ? K::W : 1); ++l) ws.set_value(inputs[i], l, static_cast<E>(0.5 + 0.25 * i + 0.125 * l));
    ReplayStats fs{}, rs{};
    VEXAPI_Ctl_ForwardWS(t, ws.v, ws.d, &ws.flags, K::kind, &fs);
    const std::vector<u64> outputs = loaded_outputs(t);
    for (u64 c : outputs)
        for (int l = 0; l < ((c & 4) ? K::W : 1); ++l) out.values.push_back(ws.value(c, l));
    ws.begin_seeds();
    for (size_t i = 0; i < outputs.size(); ++i) {
        const u64 c = outputs[i];
        if ((c & 0xA) != 2 || !ws.d[c & 15]) continue;
        for (int l = 0; l < ((c & 4) ? K::W : 1); ++l)
            if (lane < 0 || vexang::test::seed_in_lane(c, l, lane)) ws.seed(c, l, static_cast<E>(1.0 + i + 0.5 * l));
    }
    VEXAPI_Ctl_ReverseWS(t, ws.v, ws.d, &ws.flags, K::kind, &rs);
    out.reverse_compiled = VEXAPI_Ctl_WSLastReverseUsedCompiled(&rs);
    std::vector<u64> read = inputs;
    for (u64 i = 0; i < t->adjoint_taps.size; ++i) read.push_back(t->adjoint_taps.data[i]);
    for (u64 c : read) {
        if (!(c & 2) || (c & 8) || !ws.d[c & 15]) continue;
        for (int l = 0; l < ((c & 4) ? K::W : 1); ++l) {
            out.adjoints.push_back(ws.adjoint(c, l));
            out.adjoint_codes.push_back(c);
        }
    }
    return out;
}

// The loaded stream compiled for `id` (forward and reverse kernels); null when it does not load.
Tape* load_compiled(const Bytes& b, u32 id) {
    Tape* t = VEXAPI_Ctl_TapeLoadBytes(b.data(), b.size());
    if (!t) return nullptr;
    VEXAPI_Ctl_TapeCompile(t, 0, t->checkpoints.size, static_cast<VEXAPI_CompileBackend>(id));
    VEXAPI_Ctl_TapeCompileReverse(t, static_cast<VEXAPI_CompileBackend>(id));
    return t;
}

// One id's kernels (16: one lane, 13: four) against the interpreter on a stream that loads.
template <class K>
void compare_compiled(const Bytes& b, u32 id, u32 oracle_id, u64 mutation, CompiledCounts& c) {
    using namespace vexang::test;
    ScopedTape want_tape(load_compiled(b, oracle_id)), got_tape(load_compiled(b, id));
    if (!want_tape || !got_tape) return;
    const CallerView<K> want = caller_view<K>(want_tape), got = caller_view<K>(got_tape);
    const int slot = id == 16 ? 0 : 1;
    ++c.replays[slot];
    c.kernel_runs[slot] += got.reverse_compiled;
    std::vector<std::vector<typename K::E>> lanes;  // the interpreter's adjoints with one lane seeded
    auto report = [&](const char* what, size_t i, double w, double g) {
        if (const char* dump = std::getenv("VEXA_STREAM_FUZZ_DUMP")) {
            std::FILE* f = std::fopen((std::string(dump) + "/mutation_" + std::to_string(mutation) + ".vngs").c_str(), "wb");
            if (f) {
                std::fwrite(b.data(), 1, b.size(), f);
                std::fclose(f);
            }
        }
        if (++c.faults <= 8)
            ADD_FAILURE() << "mutation " << mutation << ", id " << id << ": " << what << " " << i << " interpreter "
                          << w << ", kernel " << g;
    };
    for (size_t i = 0; i < want.values.size() && i < got.values.size(); ++i) {
        ++c.compared;
        const int k = classify(want.values[i], got.values[i], false, -1.0);
        if (k >= 0 && k < kDocumentedCount) ++c.documented[k];
        if (k == kDocumentedCount) report("output value cell", i, want.values[i], got.values[i]);
    }
    for (size_t i = 0; i < want.adjoints.size() && i < got.adjoints.size(); ++i) {
        ++c.compared;
        if (std::memcmp(&want.adjoints[i], &got.adjoints[i], sizeof want.adjoints[i]) == 0) continue;
        double magnitude = -1.0;
        if (K::W > 1 && !(want.adjoint_codes[i] & 4)) {
            if (lanes.empty())
                for (int l = 0; l < K::W; ++l) lanes.push_back(caller_view<K>(want_tape, l).adjoints);
            magnitude = lane_contribution_magnitude(K::W, [&](int l) { return lanes[l][i]; });
        }
        const int k = classify(want.adjoints[i], got.adjoints[i], true, magnitude);
        if (k >= 0 && k < kDocumentedCount) ++c.documented[k];
        if (k == kDocumentedCount) report("adjoint cell", i, want.adjoints[i], got.adjoints[i]);
    }
    if (want.values.size() != got.values.size() || want.adjoints.size() != got.adjoints.size())
        report("cell count", 0, double(want.values.size() + want.adjoints.size()), double(got.values.size() + got.adjoints.size()));
}

// Loads a stream and drives what loaded on three kinds: 0 loaded, else the load's error. With
// `compiled`, the stream is also replayed on the kernels of ids 16 and 13 and compared.
int load_and_drive(const Bytes& b, u64 mutation = 0, CompiledCounts* compiled = nullptr) {
    VEXAPI_Ctl_ClearError();
    Tape* t = VEXAPI_Ctl_TapeLoadBytes(b.data(), b.size());
    if (!t) return VEXAPI_Ctl_GetLastError();
    drive<KindScalarF64>(t);
    drive<KindAvx2F64>(t);
    drive<KindAvx2F32>(t);
    VEXAPI_Ctl_FreeTape(t);
    if (compiled) {
        compare_compiled<KindScalarF64>(b, 16, 13, mutation, *compiled);
        compare_compiled<KindAvx2F64>(b, 13, 16, mutation, *compiled);
    }
    VEXAPI_Ctl_ClearError();
    return 0;
}

struct FuzzCounts {
    u64 executions = 0, accepted = 0;
    CompiledCounts compiled;
};

// Loads and drives the streams next(i) gives while more(i) holds, i counting from 0, with standard
// error (the refusal notices of mutated version words) kept out of the log; every
// `compile_every`-th stream that loads (0: none) is also compared on the kernels of ids 16 and 13.
// A load that fails with an error other than 4 fails the test and ends the run.
template <class Next, class More>
FuzzCounts load_mutations(Next next, More more, u64 compile_every = 0) {
    FuzzCounts c;
    ::testing::internal::CaptureStderr();
    for (; more(c.executions); ++c.executions) {
        // The accepted count is this stream's index among those that load, should it load.
        const bool compare = compile_every && c.accepted % compile_every == 0;
        const int rc = load_and_drive(next(c.executions), c.executions, compare ? &c.compiled : nullptr);
        if (rc != 0 && rc != 4) {
            ADD_FAILURE() << "mutation " << c.executions << ": error " << rc;
            break;
        }
        c.accepted += rc == 0;
    }
    (void)::testing::internal::GetCapturedStderr();
    VEXAPI_Ctl_ClearError();
    return c;
}

// The sanitizer build runs each round about a hundred times slower: fewer rounds keep it near
// 20 seconds on a two-core machine.
#if defined(__SANITIZE_ADDRESS__)
constexpr u64 kDefaultRounds = 30000;
#else
constexpr u64 kDefaultRounds = 80000;
#endif

u64 iterations() {
    const char* v = std::getenv("VEXA_FUZZ_ITERATIONS");
    return v && *v ? std::strtoull(v, nullptr, 10) : kDefaultRounds;
}

TEST(StreamFuzz, MutatedStreamsLoadSafelyOrFailWithError4) {
    TapeModel small = record_small(), rich = record_rich();
    ASSERT_NE(small.tape, nullptr);
    ASSERT_NE(rich.tape, nullptr);
    const Bytes seeds[2] = {save(small.tape), save(rich.tape)};
    VEXAPI_Ctl_FreeTape(small.tape);
    VEXAPI_Ctl_FreeTape(rich.tape);
    std::mt19937_64 rng(20261212);
    const u64 n = iterations();
    const FuzzCounts c = load_mutations([&](u64 i) { return mutate(seeds[i % 2], rng); }, [&](u64 i) { return i < n; });
    // Some mutations (values, reference words, unused bytes) leave a valid stream.
    EXPECT_GT(c.accepted, 0u);
    RecordProperty("accepted", static_cast<int>(c.accepted));
}

}  // namespace

// ---- structure-aware mutations ---------------------------------------------------------------
// Each mutation keeps the layout consistent (section lengths, padding, total size), so that the
// load reaches the checks past the section table: a payload word rewritten, a payload grown or
// cut by whole words with its length rewritten, and coordinated edits: an op's operand pointed
// at a frozen bank's slot k together with that bank's plane cut to k - 1, k or k + 1 values, and
// a slot lifetime word moved by a record.

namespace {

Bytes payload_of(const Bytes& b, const ParsedSection& s) { return Bytes(b.begin() + s.payload, b.begin() + s.payload + s.length); }

Bytes mutate_structured(const Bytes& seed, std::mt19937_64& rng) {
    const auto secs = parse_stream(seed);
    Bytes b = seed;
    switch (rng() % 5) {
        case 0: {  // a word of a payload rewritten, the layout unchanged
            const ParsedSection& s = secs[rng() % secs.size()];
            if (s.length < 8) break;
            const u64 at = s.payload + 8 * (rng() % (s.length / 8));
            wr64(b, at, interesting(rng, rd64(b, at)));
            break;
        }
        case 1: {  // a payload grown or cut by whole words, its length rewritten
            const ParsedSection& s = secs[rng() % secs.size()];
            Bytes p = payload_of(seed, s);
            const u64 words = 1 + rng() % 3;
            if (rng() % 2 || p.size() < 8 * words) {
                const u64 at = p.empty() ? 0 : 8 * (rng() % (p.size() / 8 + 1));
                for (u64 i = 0; i < words; ++i) {
                    Bytes w(8);
                    wr64(w, 0, interesting(rng, 0));
                    p.insert(p.begin() + static_cast<long>(std::min<u64>(at, p.size())), w.begin(), w.end());
                }
            } else {
                p.resize(p.size() - 8 * words);
            }
            b = replace_section(seed, secs, s.tag, p);
            break;
        }
        case 2: {  // an operand pointed at slot k of a frozen bank, that bank's plane cut near k
            const ParsedSection* ops = find_section(secs, kTagOps);
            const ParsedSection* frozen = find_section(secs, kTagFrozen);
            if (!ops || !frozen || ops->length < 16) break;
            static constexpr u8 kFrozenBanks[] = {2, 6, 8, 10};
            const u8 bank = kFrozenBanks[rng() % 4];
            const u64 k = 1 + rng() % 6;
            const u64 rec = ops->payload + 16 * (rng() % (ops->length / 16));
            OpFields f = op_record_unpack(b.data() + rec);
            if (rng() % 2) f.a = make_code(k, bank); else f.b = make_code(k, bank);
            op_record_pack(b.data() + rec, f.opcode, f.result, f.a, f.b);
            // The frozen section rebuilt with bank's plane at k - 1, k or k + 1 values.
            Bytes p;
            u64 at = frozen->payload;
            const u64 keep = k - 1 + rng() % 3;
            for (int bk = 0; bk < 16; ++bk) {
                const u64 n = rd64(seed, at);
                const u64 m = bk == bank ? keep : n;
                const size_t o = p.size();
                p.resize(o + 8 + 8 * m);
                wr64(p, o, m);
                for (u64 i = 0; i < m; ++i) wr64(p, o + 8 + 8 * i, i < n ? rd64(seed, at + 8 + 8 * i) : 0x3FF0000000000000ull);
                at += 8 + 8 * n;
            }
            b = replace_section(b, parse_stream(b), kTagFrozen, p);
            break;
        }
        case 3: {  // a slot lifetime word moved
            const auto words = slot_lifetime_words(seed);
            if (words.empty()) break;
            const LifetimeWord& w = words[rng() % words.size()];
            const u64 old = rd64(b, w.at);
            static constexpr i64 kMoves[] = {-32, -16, -1, 1, 16, 32, 64};
            wr64(b, w.at, rng() % 4 ? old + static_cast<u64>(kMoves[rng() % std::size(kMoves)]) : interesting(rng, old));
            break;
        }
        default: {  // an op record's code fields rewritten inside the 40-bit range
            const ParsedSection* ops = find_section(secs, kTagOps);
            if (!ops || ops->length < 16) break;
            const u64 rec = ops->payload + 16 * (rng() % (ops->length / 16));
            OpFields f = op_record_unpack(b.data() + rec);
            u64* field = rng() % 3 == 0 ? &f.result : rng() % 2 ? &f.a : &f.b;
            *field = make_code(rng() % 8, static_cast<u8>(rng() % 16));
            op_record_pack(b.data() + rec, f.opcode, f.result, f.a, f.b);
            break;
        }
    }
    return b;
}

// The saved streams of the corpus tapes; a tape that did not record fails the test.
std::vector<Bytes> corpus_seeds() {
    std::vector<Bytes> seeds;
    for (CorpusTape& c : record_corpus()) {
        if (!c.tape) {
            ADD_FAILURE() << c.name << " did not record";
            continue;
        }
        seeds.push_back(save(c.tape));
        VEXAPI_Ctl_FreeTape(c.tape);
    }
    return seeds;
}

// Seconds of structure-aware fuzzing: a few by default (the sanitizer stage runs it), more with
// VEXA_STREAM_FUZZ_SECONDS. VEXA_STREAM_FUZZ_DUMP=dir writes each stream whose compiled replay
// differs from the interpreter's there, as mutation_N.vngs.
double fuzz_seconds() {
    const char* v = std::getenv("VEXA_STREAM_FUZZ_SECONDS");
    return v && *v ? std::strtod(v, nullptr) : 3.0;
}

// Every how many loaded mutations the structure-aware fuzz compares the kernels of ids 16 and 13
// (four compiles and a dozen replays each time): about a third of its time goes to them, in the
// release and the sanitizer builds alike.
constexpr u64 kCompileEvery = 64;

TEST(StreamFuzz, StructureAwareMutationsLoadSafelyOrFailWithError4) {
    const std::vector<Bytes> seeds = corpus_seeds();
    ASSERT_FALSE(seeds.empty());
    std::mt19937_64 rng(20261213);
    // Kernels of ids 16 and 13 (the x86-64 generator's one- and four-lane kinds; each is the
    // other's interpreter copy) where the host runs them.
    const bool kernels = vexa_test::host_runs_backend(16) && vexa_test::host_runs_backend(13);
    const auto start = std::chrono::steady_clock::now();
    const double budget = fuzz_seconds();
    const FuzzCounts c = load_mutations(
        [&](u64 i) { return mutate_structured(seeds[i % seeds.size()], rng); },
        [&](u64) { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < budget; },
        kernels ? kCompileEvery : 0);
    const CompiledCounts& k = c.compiled;
    std::printf("structure-aware stream fuzz: %llu executions, %llu loaded; compiled replays %llu on id 16, %llu on "
                "id 13 (reverse kernels ran in %llu and %llu), %llu cells compared, documented:",
                static_cast<unsigned long long>(c.executions), static_cast<unsigned long long>(c.accepted),
                static_cast<unsigned long long>(k.replays[0]), static_cast<unsigned long long>(k.replays[1]),
                static_cast<unsigned long long>(k.kernel_runs[0]), static_cast<unsigned long long>(k.kernel_runs[1]),
                static_cast<unsigned long long>(k.compared));
    for (int d = 0; d < vexang::test::kDocumentedCount; ++d)
        std::printf(" %s %llu,", vexang::test::kDocumentedNames[d], static_cast<unsigned long long>(k.documented[d]));
    std::printf(" undocumented %llu\n", static_cast<unsigned long long>(k.faults));
    RecordProperty("executions", static_cast<int>(c.executions));
    RecordProperty("accepted", static_cast<int>(c.accepted));
    EXPECT_GT(c.executions, 0u);
    if (kernels) {
        EXPECT_GT(k.kernel_runs[0], 0u) << "no reverse kernel of id 16 ran";
        EXPECT_GT(k.kernel_runs[1], 0u) << "no reverse kernel of id 13 ran";
    }
    EXPECT_EQ(k.faults, 0u);
}

// What a caller reads of a loaded tape on one kind: the value planes after a whole-tape forward
// with its inputs set, then the inputs' adjoints after a reverse seeded on its outputs.
template <class K>
Bytes observed_replay(Tape* t, const std::vector<u64>& inputs, const std::vector<u64>& outputs) {
    Workspace<K> ws(t);
    for (size_t i = 0; i < inputs.size(); ++i)
        for (int l = 0; l < K::W; ++l)
            ws.set_value(inputs[i], (inputs[i] & 4) ? l : 0, static_cast<typename K::E>(0.5 + 0.25 * i + 0.125 * l));
    VEXAPI_Ctl_ForwardWS(t, ws.v, ws.d, &ws.flags, K::kind, nullptr);
    Bytes out;
    for (const std::vector<u8>& plane : ws.value_store) out.insert(out.end(), plane.begin(), plane.end());
    ws.begin_seeds();
    for (size_t i = 0; i < outputs.size(); ++i)
        if ((outputs[i] & 0xA) == 2 && ws.d[outputs[i] & 15]) ws.seed(outputs[i], 0, static_cast<typename K::E>(1.0 + i));
    VEXAPI_Ctl_ReverseWS(t, ws.v, ws.d, &ws.flags, K::kind, nullptr);
    for (u64 code : inputs) {
        const auto g = ws.adjoint(code, 0);
        const u8* p = reinterpret_cast<const u8*>(&g);
        out.insert(out.end(), p, p + sizeof g);
    }
    return out;
}

// Building the segment lists of a loaded, mutated stream leaves its interpreted forward, and the
// inputs' adjoints of a reverse seeded on its outputs, as they were: the lists only steer which
// segments later replays skip. VEXA_SEGLIST_FUZZ_SECONDS sets the time
// (1 second by default).
TEST(StreamFuzz, SegmentListsLeaveTheReplaysOfMutatedStreamsAsTheyWere) {
    const std::vector<Bytes> seeds = corpus_seeds();
    ASSERT_FALSE(seeds.empty());
    const char* v = std::getenv("VEXA_SEGLIST_FUZZ_SECONDS");
    const double budget = v && *v ? std::strtod(v, nullptr) : 1.0;
    std::mt19937_64 rng(20261214);
    u64 executions = 0, compared = 0, differed = 0;
    const auto start = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStderr();
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < budget) {
        const Bytes b = mutate_structured(seeds[executions % seeds.size()], rng);
        ++executions;
        Tape* t = VEXAPI_Ctl_TapeLoadBytes(b.data(), b.size());
        if (!t) continue;
        const std::vector<u64> inputs = loaded_inputs(t), outputs = loaded_outputs(t);
        const Bytes before = observed_replay<KindScalarF64>(t, inputs, outputs);
        if (VEXAPI_Ctl_TapeBuildSegLists(t)) {
            ++compared;
            if (observed_replay<KindScalarF64>(t, inputs, outputs) != before) ++differed;
        }
        VEXAPI_Ctl_FreeTape(t);
    }
    (void)::testing::internal::GetCapturedStderr();
    VEXAPI_Ctl_ClearError();
    std::printf("segment-list fuzz: %llu executions, %llu compared, %llu differed\n",
                static_cast<unsigned long long>(executions), static_cast<unsigned long long>(compared),
                static_cast<unsigned long long>(differed));
    RecordProperty("compared", static_cast<int>(compared));
    EXPECT_EQ(differed, 0u);
    EXPECT_GT(compared, 0u);
}

}  // namespace
