// A seeded mutation fuzzer of the loader: streams of the test tapes are flipped, cut, given new
// counts and lengths and shuffled; every load either fails with error 4 or gives a tape that is
// replayed forward and backwards and driven through its block tree. Run under the sanitizers,
// no mutation may read or write outside its buffers. VEXA_FUZZ_ITERATIONS sets the rounds.
#include <chrono>
#include <cstdio>
#include <random>

#include "blocks/cb_fixture.h"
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
    Workspace<K> ws(t);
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

// Loads a stream and drives what loaded on three kinds: 0 loaded, else the load's error.
int load_and_drive(const Bytes& b) {
    VEXAPI_Ctl_ClearError();
    Tape* t = VEXAPI_Ctl_TapeLoadBytes(b.data(), b.size());
    if (!t) return VEXAPI_Ctl_GetLastError();
    drive<KindScalarF64>(t);
    drive<KindAvx2F64>(t);
    drive<KindAvx2F32>(t);
    VEXAPI_Ctl_FreeTape(t);
    return 0;
}

struct FuzzCounts {
    u64 executions = 0, accepted = 0;
};

// Loads and drives the streams next(i) gives while more(i) holds, i counting from 0, with standard
// error (the refusal notices of mutated version words) kept out of the log. A load that fails with
// an error other than 4 fails the test and ends the run.
template <class Next, class More>
FuzzCounts load_mutations(Next next, More more) {
    FuzzCounts c;
    ::testing::internal::CaptureStderr();
    for (; more(c.executions); ++c.executions) {
        const int rc = load_and_drive(next(c.executions));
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
// VEXA_STREAM_FUZZ_SECONDS.
double fuzz_seconds() {
    const char* v = std::getenv("VEXA_STREAM_FUZZ_SECONDS");
    return v && *v ? std::strtod(v, nullptr) : 3.0;
}

TEST(StreamFuzz, StructureAwareMutationsLoadSafelyOrFailWithError4) {
    const std::vector<Bytes> seeds = corpus_seeds();
    ASSERT_FALSE(seeds.empty());
    std::mt19937_64 rng(20261213);
    const auto start = std::chrono::steady_clock::now();
    const double budget = fuzz_seconds();
    const FuzzCounts c = load_mutations(
        [&](u64 i) { return mutate_structured(seeds[i % seeds.size()], rng); },
        [&](u64) { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < budget; });
    std::printf("structure-aware stream fuzz: %llu executions, %llu loaded\n",
                static_cast<unsigned long long>(c.executions), static_cast<unsigned long long>(c.accepted));
    RecordProperty("executions", static_cast<int>(c.executions));
    RecordProperty("accepted", static_cast<int>(c.accepted));
    EXPECT_GT(c.executions, 0u);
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
