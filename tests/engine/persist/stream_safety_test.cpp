// Streams of every kind of recording load back in a fresh process and replay bit-equal; a stream
// whose codes point outside the planes a replay reads is refused; slot lifetimes that disagree
// with the records are refused; a recording never leaves a frozen operand without its value.
#include <cstdio>

#include "compile/child_process.h"
#include "compile/random_tape.h"
#include "compile/reverse_kernels_fixture.h"
#include "host_isa.h"
#include "persist/stream_codes.h"
#include "persist/stream_corpus.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

std::string corpus_path(size_t i, const char* what) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/vexa_corpus_" + std::to_string(::getpid()) + "_" +
           std::to_string(i) + what;
}

// The child: loads every stream named in VEXA_CORPUS_DIR's list and writes its replays.
TEST(StreamCorpus, ChildLoadsAndReplays) {
    if (!vexang::test::running_as_child()) GTEST_SKIP() << "runs as the child of EveryRecordingLoadsInAFreshProcess";
    const char* list = std::getenv("VEXA_CORPUS_LIST");
    ASSERT_NE(list, nullptr);
    for (const char* p = list; *p;) {
        const char* end = std::strchr(p, ';');
        const std::string in(p, end ? end - p : std::strlen(p));
        p = end ? end + 1 : p + in.size();
        const std::string s = vexang::test::read_file(in);
        VEXAPI_Ctl_ClearError();
        Tape* t = VEXAPI_Ctl_TapeLoadBytes(reinterpret_cast<const u8*>(s.data()), s.size());
        ASSERT_NE(t, nullptr) << in << " error " << VEXAPI_Ctl_GetLastError();
        const Bytes replay = replay_all_kinds(t, loaded_inputs(t), loaded_outputs(t));
        std::FILE* f = std::fopen((in + ".out").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(replay.data(), 1, replay.size(), f);
        std::fclose(f);
        VEXAPI_Ctl_FreeTape(t);
    }
}

TEST(StreamCorpus, EveryRecordingLoadsInAFreshProcessBitEqual) {
    if (vexang::test::running_as_child()) GTEST_SKIP();
    std::vector<CorpusTape> corpus = record_corpus();
    std::string list;
    std::vector<Bytes> expected;
    for (size_t i = 0; i < corpus.size(); ++i) {
        ASSERT_NE(corpus[i].tape, nullptr) << corpus[i].name << " error " << VEXAPI_Ctl_GetLastError();
        const Bytes stream = save(corpus[i].tape);
        // The loader accepts what the writer wrote, also in this process.
        Tape* again = VEXAPI_Ctl_TapeLoadBytes(stream.data(), stream.size());
        EXPECT_NE(again, nullptr) << corpus[i].name;
        VEXAPI_Ctl_FreeTape(again);
        expected.push_back(replay_all_kinds(corpus[i].tape, loaded_inputs(corpus[i].tape), loaded_outputs(corpus[i].tape)));
        const std::string path = corpus_path(i, ".vngs");
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(stream.data(), 1, stream.size(), f);
        std::fclose(f);
        list += (i ? ";" : "") + path;
    }
    auto r = vexang::test::run_child("StreamCorpus.ChildLoadsAndReplays", {{"VEXA_CORPUS_LIST", list.c_str()}});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    for (size_t i = 0; i < corpus.size(); ++i) {
        const std::string path = corpus_path(i, ".vngs");
        const std::string got = vexang::test::read_file(path + ".out");
        EXPECT_TRUE(Bytes(got.begin(), got.end()) == expected[i]) << corpus[i].name << ": replays differ after the load";
        std::remove(path.c_str());
        std::remove((path + ".out").c_str());
        VEXAPI_Ctl_FreeTape(corpus[i].tape);
    }
}

// An op reading D[3] of bank 6, that bank's frozen plane cut to k values: refused unless the
// plane covers slot 3, by the reader and by the raw rebuild.
TEST(StreamSafety, FrozenOperandOutsideItsPlaneIsRefused) {
    CorpusTape pinned = record_frozen_reader();
    ASSERT_NE(pinned.tape, nullptr);
    const Bytes stream = save(pinned.tape);
    const auto secs = parse_stream(stream);
    const u64 frozen_slots = pinned.tape->frozen_planes[6].size;
    ASSERT_GE(frozen_slots, 2u);
    for (u64 keep = 0; keep <= frozen_slots; ++keep) {
        const Bytes cut = replace_section(stream, secs, kTagFrozen, frozen_section_with(pinned.tape, 6, keep));
        VEXAPI_Ctl_ClearError();
        Tape* t = VEXAPI_Ctl_TapeLoadBytes(cut.data(), cut.size());
        if (keep < frozen_slots) {
            EXPECT_EQ(t, nullptr) << keep << " values kept";
            EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 4);
        } else {
            EXPECT_NE(t, nullptr);
        }
        VEXAPI_Ctl_FreeTape(t);
    }
    VEXAPI_Ctl_FreeTape(pinned.tape);

    // The raw rebuild: x (R#1) + D[3].
    u8 ops[16];
    op_record_pack(ops, AddTT, make_code(2, 7), make_code(1, 7), make_code(3, 6));
    u64 banks[16] = {};
    banks[6] = 3;
    banks[7] = 2;
    const u64 out = make_code(2, 7);
    const double plane[4] = {0.0, 1.0, 2.0, 3.0};
    for (u64 n : {0u, 2u, 3u, 4u}) {
        const double* planes[16] = {};
        u64 lengths[16] = {};
        planes[6] = plane;
        lengths[6] = n;
        VEXAPI_Ctl_ClearError();
        Tape* t = VEXAPI_Ctl_TapeFromBytes(ops, 16, nullptr, 0, banks, nullptr, 0, &out, 1, planes, lengths, 20);
        if (n < 4) {
            EXPECT_EQ(t, nullptr) << n;
            EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 4);
        } else {
            ASSERT_NE(t, nullptr);
            Workspace<KindAvx2F64> ws(t);
            for (int l = 0; l < 4; ++l) ws.set_value(make_code(1, 7), l, 0.5);
            VEXAPI_Ctl_ForwardWS(t, ws.v, ws.d, &ws.flags, VEXAPI_WS_Avx2F64, nullptr);
            EXPECT_EQ(ws.value(out, 3), 3.5);
        }
        VEXAPI_Ctl_FreeTape(t);
    }
    VEXAPI_Ctl_ClearError();
}

// A constant marked as an output gives bank 0 a flag array as long as the constant's slot + 1.
TEST(StreamSafety, ConstantOutputsLoad) {
    CorpusTape c = record_constant_output();
    ASSERT_NE(c.tape, nullptr);
    ASSERT_GT(c.tape->slot_flags[0].size, 1u);
    const Bytes b = save(c.tape);
    Tape* t = VEXAPI_Ctl_TapeLoadBytes(b.data(), b.size());
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(save(t) == b);
    VEXAPI_Ctl_FreeTape(t);
    VEXAPI_Ctl_FreeTape(c.tape);
}

// A passive double made a scalar adjoint tap (a frozen leaf), then pinned per lane: the copy reads
// the leaf, whose value the recording keeps.
TEST(RecordingFrozenLeaves, PinnedTapLeafKeepsItsValue) {
    static double x0 = 0.5, x3 = 1.75;
    VEXAPI_Ctl_ClearError();
    VEXAPI_Ctl_StartRecording();
    VEXAPI_MarkAsInput(&x0);
    const u64 leaf = VEXAPI_MarkAdjointTapScalar(&x3);
    ASSERT_EQ(code_bank(leaf), 2);
    VEXAPI_PinVar(&x3, 2);
    VEXAPI_MarkAsOutput(&x0);
    Tape* t = VEXAPI_Ctl_StopRecording();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 0);
    ASSERT_GT(VEXAPI_Ctl_TapeFrozenValueCount(t, 2), code_slot(leaf));
    EXPECT_EQ(VEXAPI_Ctl_TapeFrozenValuePlane(t, 2)[code_slot(leaf)], 1.75);
    // Every frozen cell a record names lies inside its plane; the replays run (under the
    // sanitizers: without reading outside a plane), and the stream loads back.
    replay_all_kinds(t, {}, {});
    const Bytes b = save(t);
    Tape* loaded = VEXAPI_Ctl_TapeLoadBytes(b.data(), b.size());
    EXPECT_NE(loaded, nullptr);
    VEXAPI_Ctl_FreeTape(loaded);
    VEXAPI_Ctl_FreeTape(t);
}

// Forward and reverse on a one-lane scalar-f64 workspace with the math tables: the bits of every
// output value and input adjoint; with `ran`, whether both replays ran a compiled kernel.
Bytes observed_bits(Tape* t, const TapeModel& m, bool* ran) {
    vexang::test::KernelWorkspace<KindScalarF64> ws(t);
    for (size_t i = 0; i < m.inputs.size(); ++i) ws.set_value(m.inputs[i], 0, 0.5 + 0.25 * i);
    ReplayStats fs{}, rs{};
    VEXAPI_Ctl_ForwardWS(t, ws.v, ws.d, &ws.flags, KindScalarF64::kind, &fs);
    ws.begin_seeds();
    for (size_t i = 0; i < m.outputs.size(); ++i) ws.seed(m.outputs[i], 0, 1.0 + i);
    VEXAPI_Ctl_ReverseWS(t, ws.v, ws.d, &ws.flags, KindScalarF64::kind, &rs);
    if (ran) *ran = VEXAPI_Ctl_WSLastForwardUsedCompiled(&fs) && VEXAPI_Ctl_WSLastReverseUsedCompiled(&rs);
    Bytes out;
    auto put = [&](double x) {
        const u8* p = reinterpret_cast<const u8*>(&x);
        out.insert(out.end(), p, p + 8);
    };
    for (u64 code : m.outputs) put(ws.value(code, 0));
    for (u64 code : m.inputs) put(ws.adjoint(code, 0));
    return out;
}

// Every birth, death and reference word of the rich tape's slots, edited: the load refuses the
// stream, or the loaded tape replays exactly as the unedited one, on the interpreter and with the
// forward and reverse kernels of id 16.
TEST(StreamSafety, EditedSlotLifetimesAreRefusedOrReplayTheSame) {
    TapeModel m = record_rich();
    ASSERT_NE(m.tape, nullptr);
    const Bytes stream = save(m.tape);
    const Bytes expected = replay_bytes<KindAvx2F64>(m.tape, m.inputs, m.outputs);
    const auto words = slot_lifetime_words(stream);
    ASSERT_FALSE(words.empty());
    // Id 16 makes one-lane scalar-f64 kernels: its replays are compared on that kind, by what a
    // caller reads (kernels keep temporaries in registers and leave their cells unwritten).
    const bool compiled = vexa_test::host_runs_backend(16);
    const Bytes expected_scalar = observed_bits(m.tape, m, nullptr);
    auto compiled_replay = [&](Tape* t) {
        VEXAPI_Ctl_TapeCompile(t, 0, t->checkpoints.size, VEXAPI_CompileBackend(16));
        VEXAPI_Ctl_TapeCompileReverse(t, VEXAPI_CompileBackend(16));
        bool ran = false;
        const Bytes b = observed_bits(t, m, &ran);
        EXPECT_TRUE(ran);
        return b;
    };
    if (compiled) {
        // The unedited stream's compiled replay is the interpreter's.
        Tape* t = VEXAPI_Ctl_TapeLoadBytes(stream.data(), stream.size());
        ASSERT_NE(t, nullptr);
        EXPECT_TRUE(compiled_replay(t) == expected_scalar);
        VEXAPI_Ctl_FreeTape(t);
    }
    u64 refused = 0, same = 0;
    for (const LifetimeWord& w : words) {
        const u64 old = rd64(stream, w.at);
        for (u64 v : {u64{0}, old + 16, old - 16, old + 1, u64{64}, old + 4096}) {
            if (v == old) continue;
            Bytes b = stream;
            wr64(b, w.at, v);
            Tape* t = VEXAPI_Ctl_TapeLoadBytes(b.data(), b.size());
            if (!t) {
                ++refused;
                continue;
            }
            ++same;
            EXPECT_TRUE(replay_bytes<KindAvx2F64>(t, m.inputs, m.outputs) == expected)
                << "column " << w.column << " slot " << w.slot << " bank " << w.bank << ": " << old << " -> " << v;
            // The compilers read the births, the deaths and the value-needed bit of the reference
            // words too: their kernels give the unedited bits.
            if (compiled) {
                EXPECT_TRUE(compiled_replay(t) == expected_scalar)
                    << "compiled, column " << w.column << " slot " << w.slot << " bank " << w.bank << ": " << old
                    << " -> " << v;
            }
            VEXAPI_Ctl_FreeTape(t);
        }
    }
    VEXAPI_Ctl_ClearError();
    EXPECT_GT(refused, 0u);
    RecordProperty("refused", static_cast<int>(refused));
    RecordProperty("loaded", static_cast<int>(same));
    VEXAPI_Ctl_FreeTape(m.tape);
}

// A record that writes a live slot another record already wrote (here an output, written again by
// a later record, also in a later segment) is refused: a life has one writer, and the replays and
// the segment lists take a slot's birth for where its value is made.
TEST(StreamSafety, ASecondWriterOfALiveSlotIsRefused) {
    TapeModel m = record_rich();
    ASSERT_NE(m.tape, nullptr);
    const Bytes stream = save(m.tape);
    const auto secs = parse_stream(stream);
    const ParsedSection* ops = find_section(secs, kTagOps);
    ASSERT_NE(ops, nullptr);
    u64 edits = 0;
    for (u64 out : m.outputs) {
        const u64 birth = m.tape->slot_tables[code_bank(out)].data[code_slot(out)].birth;
        for (u64 p = birth + 16; p + 16 <= ops->length; p += 16) {
            OpFields f = op_record_unpack(stream.data() + ops->payload + p);
            if (f.opcode == DeallocVar || f.result == out || code_bank(f.result) != code_bank(out)) continue;
            Bytes b = stream;
            op_record_pack(b.data() + ops->payload + p, f.opcode, out, f.a, f.b);
            VEXAPI_Ctl_ClearError();
            EXPECT_EQ(VEXAPI_Ctl_TapeLoadBytes(b.data(), b.size()), nullptr) << "output " << out << " at " << p;
            EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 4);
            ++edits;
        }
    }
    VEXAPI_Ctl_ClearError();
    EXPECT_GT(edits, 0u);
    VEXAPI_Ctl_FreeTape(m.tape);
}

// A tape rebuilt from raw records gets the value-needed bits its records and outputs imply (the
// caller gives no reference words): the recording's bits here, and id-16 kernels that store what
// the reverse reads, replaying as the interpreter does.
TEST(StreamSafety, RebuiltTapeDerivesTheValueNeededBits) {
    static double x, y, a, c, e, z;
    x = 0.75;
    y = 1.5;
    TapeModel m;
    VEXAPI_Ctl_StartRecording();
    m.inputs = {VEXAPI_MarkAsInput(&x), VEXAPI_MarkAsInput(&y)};
    a = x * y;
    VEXAPI_Mtt(&x, &y, &a);
    c = std::exp(a);
    VEXAPI_Et(&a, &c);
    e = c / y;
    VEXAPI_Dtt(&c, &y, &e);
    z = e * a;
    VEXAPI_Mtt(&e, &a, &z);
    m.outputs = {VEXAPI_MarkAsOutput(&z)};
    Tape* recorded = VEXAPI_Ctl_StopRecording();
    ASSERT_NE(recorded, nullptr);
    Bytes ops;
    for (u64 i = 0; i < recorded->chunks.size; ++i)
        if (const TapeChunk* ch = recorded->chunks.data[i]) ops.insert(ops.end(), ch->data, ch->data + ch->size);
    u64 banks[16]{};
    for (u8 b = 1; b < 16; ++b)
        if (bank_holds_variables(b)) banks[b] = recorded->next_fresh[b] - 1;
    m.tape = VEXAPI_Ctl_TapeFromBytes(ops.data(), ops.size(), recorded->constants.data, recorded->constants.size,
                                      banks, nullptr, 0, m.outputs.data(), m.outputs.size(), nullptr, nullptr, 20);
    ASSERT_NE(m.tape, nullptr);
    u64 needed = 0;
    for (u8 b = 1; b < 16; ++b)
        for (u64 s = 1; s < recorded->next_fresh[b]; ++s) {
            const u64 code = make_code(s, b);
            EXPECT_EQ(VEXAPI_Ctl_TapeIsReserved(m.tape, code), VEXAPI_Ctl_TapeIsReserved(recorded, code)) << b << "#" << s;
            needed += VEXAPI_Ctl_TapeIsReserved(m.tape, code);
        }
    EXPECT_EQ(needed, 6u);
    const Bytes expected = observed_bits(recorded, m, nullptr);
    EXPECT_TRUE(observed_bits(m.tape, m, nullptr) == expected);
    if (vexa_test::host_runs_backend(16)) {
        VEXAPI_Ctl_TapeCompile(m.tape, 0, 0, VEXAPI_CompileBackend(16));
        VEXAPI_Ctl_TapeCompileReverse(m.tape, VEXAPI_CompileBackend(16));
        bool ran = false;
        EXPECT_TRUE(observed_bits(m.tape, m, &ran) == expected);
        EXPECT_TRUE(ran);
    }
    VEXAPI_Ctl_FreeTape(m.tape);
    VEXAPI_Ctl_FreeTape(recorded);
}

// A record that reads the slot it writes (z = x * z) is refused by the reader and by the raw
// rebuild: no recorder hands out a slot a live operand holds, and the interpreter and the reverse
// kernels leave different adjoints in it.
TEST(StreamSafety, ARecordReadingItsOwnResultIsRefused) {
    TapeModel m = record_small();
    ASSERT_NE(m.tape, nullptr);
    const Bytes stream = save(m.tape);
    VEXAPI_Ctl_FreeTape(m.tape);
    const auto secs = parse_stream(stream);
    const ParsedSection* ops = find_section(secs, kTagOps);
    ASSERT_NE(ops, nullptr);
    const OpFields f = op_record_unpack(stream.data() + ops->payload);  // p = x * y
    ASSERT_EQ(f.opcode, MulTT);
    for (int operand : {1, 2}) {
        Bytes b = stream;
        op_record_pack(b.data() + ops->payload, f.opcode, f.result, operand == 1 ? f.result : f.a,
                       operand == 2 ? f.result : f.b);
        VEXAPI_Ctl_ClearError();
        EXPECT_EQ(VEXAPI_Ctl_TapeLoadBytes(b.data(), b.size()), nullptr) << "operand " << operand;
        EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 4);
    }
    u8 raw[16];
    op_record_pack(raw, MulTT, make_code(2, 7), make_code(1, 7), make_code(2, 7));
    u64 banks[16] = {};
    banks[7] = 2;
    const u64 out = make_code(2, 7);
    VEXAPI_Ctl_ClearError();
    EXPECT_EQ(VEXAPI_Ctl_TapeFromBytes(raw, 16, nullptr, 0, banks, nullptr, 0, &out, 1, nullptr, nullptr, 20), nullptr);
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 4);
    VEXAPI_Ctl_ClearError();
}

// z = 3x, with x marked as an input and z as an output; with `tap`, x goes through a copy x' made
// an adjoint tap (z = 3x'); with `released`, z is a handle the client released before marking it
// (the recording then writes a release position on the output's slot); with `reused`, z is a
// handle in the slot of w = 2x, released before z is made (z's slot has two lives).
struct ThreeX {
    Tape* tape = nullptr;
    u64 x = 0, tap = 0, z = 0;
};

ThreeX record_three_x(bool tap, bool released, bool reused = false) {
    static double x, z;
    x = 0.5;
    ThreeX m;
    VEXAPI_Ctl_StartRecording();
    m.x = VEXAPI_MarkAsInput(&x);
    if (tap) m.tap = VEXAPI_MarkAdjointTap(&x);
    if (reused) {
        VEXAPI_VarGDestructor(VEXAPI_G_Mgc(VEXAPI_G_FromVar(&x), x, 2.0));
        GHandle h = VEXAPI_G_Mgc(VEXAPI_G_FromVar(&x), x, 3.0);
        m.z = VEXAPI_G_MarkAsOutput(&h, 3.0 * x);
        VEXAPI_VarGDestructor(h);
    } else if (released) {
        GHandle h = VEXAPI_G_Mgc(VEXAPI_G_FromVar(&x), x, 3.0);
        VEXAPI_VarGDestructor(h);
        m.z = VEXAPI_G_MarkAsOutput(&h, 3.0 * x);
    } else {
        z = 3.0 * x;
        VEXAPI_Mtc(&x, 3.0, &z);
        m.z = VEXAPI_MarkAsOutput(&z);
    }
    m.tape = VEXAPI_Ctl_StopRecording();
    return m;
}

// The stream with the release position of each code's slot set to `death`.
Bytes with_deaths(const Bytes& stream, std::initializer_list<u64> codes, u64 death) {
    Bytes b = stream;
    for (u64 code : codes)
        for (const LifetimeWord& w : slot_lifetime_words(stream))
            if (w.column == 2 && w.bank == code_bank(code) && w.slot == code_slot(code)) wr64(b, w.at, death);
    return b;
}

// The stream with the adjoint-tap bit set in the slot-flags section on each code's slot.
Bytes with_tap_bits(const Bytes& stream, std::initializer_list<u64> codes) {
    Bytes b = stream;
    const auto secs = parse_stream(stream);
    const ParsedSection* flags = find_section(secs, kTagSlotFlags);
    if (!flags) return b;
    u64 p = flags->payload;
    for (int bank = 0; bank < 16; ++bank) {
        const u64 n = rd64(stream, p);
        p += 8;
        for (u64 code : codes)
            if (code_bank(code) == bank && code_slot(code) < n) b[p + code_slot(code)] |= kSlotFlagAdjointTap;
        p = (p + n + 7) & ~u64{7};
    }
    return b;
}

// The ids whose kernels the death-word tests run: every machine-code and assembly text id the host
// runs, and of the C++ ids (one reverse compiler template over one generator, each build an
// external compiler run) one per precision.
std::vector<u32> death_word_ids() {
    std::vector<u32> ids;
    for (u32 id = 0; id < kBackendCount; ++id) {
        if (backend_generator(id) == GenNone) continue;
        if (backend_generator(id) == GenCPack && id != 0 && id != 18) continue;
        if (vexa_test::host_runs_backend(id)) ids.push_back(id);
    }
    return ids;
}

// On the interpreter and on each of those ids (forward and reverse kernels of that id): dz/dx and
// the tap's adjoint on every lane of the id's workspace kind, as "id: dz/dx/tap" lines, with a
// note where a machine-code id's reverse kernel did not run.
std::string gradients_on_every_id(const Bytes& stream, const ThreeX& m, const std::vector<u32>& ids) {
    std::string out;
    auto run = [&](int id) {
        Tape* t = VEXAPI_Ctl_TapeLoadBytes(stream.data(), stream.size());
        if (!t) return std::string("refused\n");
        if (id >= 0) {
            VEXAPI_Ctl_TapeCompile(t, 0, t->checkpoints.size, static_cast<VEXAPI_CompileBackend>(id));
            VEXAPI_Ctl_TapeCompileReverse(t, static_cast<VEXAPI_CompileBackend>(id));
        }
        std::string line = id < 0 ? "interpreter:" : "id " + std::to_string(id) + ":";
        with_workspace_kind(id < 0 ? VEXAPI_WS_Avx2F64 : vexang::test::workspace_kind_of_id(u32(id)), [&](auto kd) {
            using K = decltype(kd);
            vexang::test::KernelWorkspace<K> ws(t);
            for (int l = 0; l < K::W; ++l) ws.set_value(m.x, l, static_cast<typename K::E>(0.5 + l));
            ReplayStats fs{}, rs{};
            VEXAPI_Ctl_ForwardWS(t, ws.v, ws.d, &ws.flags, K::kind, &fs);
            ws.begin_seeds();
            for (int l = 0; l < K::W; ++l) ws.seed(m.z, l, 1);
            VEXAPI_Ctl_ReverseWS(t, ws.v, ws.d, &ws.flags, K::kind, &rs);
            for (int l = 0; l < K::W; ++l) {
                line += " " + std::to_string(static_cast<double>(ws.adjoint(m.x, l)));
                if (m.tap) line += "/" + std::to_string(static_cast<double>(ws.adjoint(m.tap, l)));
            }
            if (id >= 0 && processor_kind_is_machine_code(backend_processor_kind(u32(id))) &&
                !VEXAPI_Ctl_WSLastReverseUsedCompiled(&rs))
                line += " (no reverse kernel ran)";
        });
        VEXAPI_Ctl_FreeTape(t);
        return line + "\n";
    };
    out += run(-1);
    for (u32 id : ids) out += run(static_cast<int>(id));
    return out;
}

// The expected lines: dz/dx = 3 (and the tap's adjoint 3) on every lane of every replay.
std::string threes_on_every_id(const ThreeX& m, const std::vector<u32>& ids) {
    std::string out;
    auto line = [&](const std::string& head, int lanes) {
        std::string l = head;
        for (int i = 0; i < lanes; ++i) l += m.tap ? " 3.000000/3.000000" : " 3.000000";
        return l + "\n";
    };
    out += line("interpreter:", 4);
    for (u32 id : ids)
        with_workspace_kind(vexang::test::workspace_kind_of_id(id),
                            [&](auto kd) { out += line("id " + std::to_string(id) + ":", decltype(kd)::W); });
    return out;
}

// A release position on a slot that lives past the records (an input, an adjoint tap, an output):
// the replays seed or read its adjoint, so it must not drop out of the compiled reverse. No
// recording releases an input or a tap (marking keeps the value-needed bit): such a stream is
// refused. An output's slot can carry one (a released handle marked as an output): it loads, and
// every id gives the interpreter's dz/dx = 3. A tap is made in a fresh slot: the tap bit on a
// slot with two lives (the reverse would carry the second life's adjoint into the first) is
// refused like a release position on a tap; on a slot with one life it loads.
TEST(StreamSafety, ReleasePositionsOnInputsTapsAndOutputsNeverDropAnAdjoint) {
    VEXAPI_Ctl_ClearError();
    const std::vector<u32> ids = death_word_ids();
    struct Case {
        const char* name;
        bool tap, released, reused;
        int slots;  // bit 0: x, bit 1: the tap, bit 2: z
        u64 death;  // 0: as recorded
        int taps;   // slots given the adjoint-tap bit in the slot-flags section, as `slots`
        bool refused;
    };
    const Case cases[] = {
        {"z's death 17", false, false, false, 4, 17, 0, false},
        {"x's death 17", false, false, false, 1, 17, 0, true},
        {"x's and z's death 17", false, false, false, 5, 17, 0, true},
        {"the tap's death 33", true, false, false, 2, 33, 0, true},
        {"z's death 33 past a tap", true, false, false, 4, 33, 0, false},
        {"a released handle marked as the output", false, true, false, 0, 0, 0, false},
        {"z in a slot with two lives", false, false, true, 0, 0, 0, false},
        {"a tap bit on z's slot of two lives", false, false, true, 0, 0, 4, true},
        {"a tap bit on z's slot of one life", false, false, false, 0, 0, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ThreeX m = record_three_x(c.tap, c.released, c.reused);
        ASSERT_NE(m.tape, nullptr);
        if (c.released) {
            EXPECT_EQ(m.tape->slot_tables[code_bank(m.z)].data[code_slot(m.z)].death, 17u);
        }
        EXPECT_EQ(m.tape->slot_tables[code_bank(m.z)].data[code_slot(m.z)].reused, c.reused ? 1 : 0);
        Bytes b = save(m.tape);
        VEXAPI_Ctl_FreeTape(m.tape);
        std::vector<u64> slots;
        if (c.slots & 1) slots.push_back(m.x);
        if (c.slots & 2) slots.push_back(m.tap);
        if (c.slots & 4) slots.push_back(m.z);
        for (u64 code : slots) b = with_deaths(b, {code}, c.death);
        if (c.taps & 4) b = with_tap_bits(b, {m.z});
        if (c.refused) {
            VEXAPI_Ctl_ClearError();
            EXPECT_EQ(VEXAPI_Ctl_TapeLoadBytes(b.data(), b.size()), nullptr);
            EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 4);
            VEXAPI_Ctl_ClearError();
            continue;
        }
        EXPECT_EQ(gradients_on_every_id(b, m, ids), threes_on_every_id(m, ids));
    }
}

}  // namespace
