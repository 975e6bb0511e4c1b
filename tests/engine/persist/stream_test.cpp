// The tape stream: the layout of saved streams, the writer's buffer contract, save -> load in a
// fresh process -> replay on every kind, re-saving, and one refused load per check.
#include <cstdio>
#include <functional>

#include "blocks/cb_fixture.h"
#include "blocks/cb_solver_node.h"
#include "compile/child_process.h"
#include "persist/stream_fixture.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

// Owns the recorded tape: the destructor frees it on each way out of a test, including the early
// return of a failed ASSERT. The type must not be copied, because the implicit copy would hold the
// same pointer and free the tape a second time.
struct ScopedModel {
    TapeModel m;
    explicit ScopedModel(TapeModel model) : m(model) {}
    ~ScopedModel() { VEXAPI_Ctl_FreeTape(m.tape); }
};

TEST(StreamLayout, SmallTapeHasTheFixedSectionsAndTheRootAlone) {
    ScopedModel s(record_small());
    ASSERT_NE(s.m.tape, nullptr);
    const Bytes b = save(s.m.tape);
    const auto secs = parse_stream(b);
    // Fatal on a mismatch, because the section pointers looked up below are dereferenced without a
    // null check.
    ASSERT_EQ(secs.size(), 11u);
    // No checkpoints: section 9 is a single zero count.
    const ParsedSection* cp = find_section(secs, 9);
    ASSERT_EQ(cp->length, 8u);
    EXPECT_EQ(rd64(b, cp->payload), 0u);
    // Section 11: the root "top" (5 pad bytes after the name), span [0, 1), mask 255, no children.
    const ParsedSection* blocks = find_section(secs, 11);
    const u64 p = blocks->payload;
    // Offsets within the payload: node count at 0, kind at 8, name length at 12, name at 16. The
    // 3-byte name is padded with 5 zeros up to 24, then come the two span words at 24 and 32, the
    // mask at 40 and the child count at 48. With no children the node ends at 56, which is the
    // section length checked below.
    EXPECT_EQ(rd64(b, p), 1u);
    EXPECT_EQ(rd32(b, p + 8), 0u);
    EXPECT_EQ(rd32(b, p + 12), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + p + 16), 3), "top");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(b[p + 19 + i], 0);
    EXPECT_EQ(rd64(b, p + 24), 0u);
    EXPECT_EQ(rd64(b, p + 32), 1u);
    EXPECT_EQ(rd32(b, p + 40), 255u);
    EXPECT_EQ(rd64(b, p + 48), 0u);
    EXPECT_EQ(blocks->length, 56u);
    // Op records: three ops of 16 bytes.
    EXPECT_EQ(find_section(secs, 1)->length, 3 * 16u);
}

TEST(StreamLayout, RichTapeWritesEveryRecordedSection) {
    ScopedModel s(record_rich());
    ASSERT_NE(s.m.tape, nullptr);
    const Bytes b = save(s.m.tape);
    const auto secs = parse_stream(b);
    for (u32 tag : {13u, 14u, 20u, 16u, 17u, 18u, 19u}) EXPECT_NE(find_section(secs, tag), nullptr) << tag;
    // Section 12 holds kernel blobs, and this tape was saved without any, so even the rich tape
    // must not carry the section.
    EXPECT_EQ(find_section(secs, 12), nullptr);
    // Section 18 counts its own padding: its length is a multiple of 8.
    EXPECT_EQ(find_section(secs, 18)->length % 8, 0u);
}

TEST(StreamWriter, BufferContract) {
    ScopedModel s(record_small());
    // The result 0 stands for a refused call, here for an unknown mode and then for a null tape. A
    // null buffer with capacity 0 and valid arguments is different: it is the way to ask for the
    // size.
    EXPECT_EQ(VEXAPI_Ctl_TapeSaveBytes(s.m.tape, 2, nullptr, 0), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeSaveBytes(nullptr, 0, nullptr, 0), 0u);
    const u64 n = VEXAPI_Ctl_TapeSaveBytes(s.m.tape, 0, nullptr, 0);
    // 32 bytes is the length of the header alone, so a real stream has to be longer.
    ASSERT_GT(n, 32u);
    // Capacity 10: the full size returned, exactly 10 bytes written.
    Bytes guarded(64, 0xAB);
    // The result is the size needed, not the number of bytes written, so a caller detects
    // truncation by comparing it with its capacity.
    EXPECT_EQ(VEXAPI_Ctl_TapeSaveBytes(s.m.tape, 0, guarded.data(), 10), n);
    EXPECT_EQ(std::memcmp(guarded.data(), "VNGS", 4), 0);
    // The bytes from index 10 on must still hold the 0xAB fill; a changed one means the writer
    // went past the given capacity.
    for (size_t i = 10; i < guarded.size(); ++i) EXPECT_EQ(guarded[i], 0xAB) << i;
    // Repeated saves are identical; a larger buffer keeps its bytes after the stream.
    Bytes one = save(s.m.tape);
    Bytes two(n + 8, 0xCD);
    // The buffer is 8 bytes longer than the stream. The result stays n, and the first byte after
    // the stream, two[n], keeps its 0xCD.
    EXPECT_EQ(VEXAPI_Ctl_TapeSaveBytes(s.m.tape, 0, two.data(), two.size()), n);
    EXPECT_TRUE(std::equal(one.begin(), one.end(), two.begin()));
    EXPECT_EQ(two[n], 0xCD);
    // Mode 1 without kernels: a mode-1 header and no section 12.
    const Bytes m1 = save(s.m.tape, 1);
    const auto secs = parse_stream(m1, 1);
    EXPECT_EQ(find_section(secs, 12), nullptr);
    // The count equals that of the mode 0 save, so without kernels the mode adds no section of its
    // own.
    EXPECT_EQ(secs.size(), 11u);
}

// ---- save -> load in a fresh process -> replay ---------------------------------------------------

std::string temp_path(const char* stem) { return std::string(::testing::TempDir()) + stem + std::to_string(getpid()); }

// Returns void because ASSERT_NE needs a function without a result. A failed open therefore ends
// just this function; the calling test is marked as failed but goes on.
void write_file(const std::string& path, const Bytes& b) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
}
Bytes read_bytes(const std::string& path) {
    const std::string s = vexang::test::read_file(path);
    return Bytes(s.begin(), s.end());
}

// The child: loads the stream named by VEXA_STREAM_IN, replays it on every kind and writes the
// planes to VEXA_STREAM_OUT, then the re-saved stream to VEXA_STREAM_RESAVE.
TEST(StreamRoundTrip, ChildLoadsAndReplays) {
    // A normal run of the whole suite also reaches this test, with none of the variables set, so
    // it steps aside unless the parent test started the process.
    if (!vexang::test::running_as_child()) GTEST_SKIP() << "runs as the child of FreshProcessReplayIsBitIdentical";
    // The parent has to set this variable: getenv gives null for a missing one, and a std::string
    // can't be built from null.
    const Bytes in = read_bytes(std::getenv("VEXA_STREAM_IN"));
    Tape* t = VEXAPI_Ctl_TapeLoadBytes(in.data(), in.size());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(VEXAPI_Ctl_TapeChunkBytes(t), 0x400000u);
    std::vector<u64> inputs, outputs;
    for (const char* key : {"VEXA_STREAM_INPUTS", "VEXA_STREAM_OUTPUTS"}) {
        // "VEXA_STREAM_" has 12 characters, so index 12 is the first letter after it: 'I' for the
        // inputs, 'O' for the outputs. Another key in the list needs a first letter that still
        // tells them apart.
        std::vector<u64>& dst = key[12] == 'I' ? inputs : outputs;
        // Parses the comma-separated text made by join. For "5,7", strtoull reads 5 and leaves end
        // at the comma, end + 1 moves to the 7, and after that number end is at the terminator,
        // which stops the loop. A missing or empty variable leaves the list empty.
        for (const char* p = std::getenv(key); p && *p;) {
            char* end = nullptr;
            dst.push_back(std::strtoull(p, &end, 10));
            p = *end ? end + 1 : end;
        }
    }
    write_file(std::getenv("VEXA_STREAM_OUT"), replay_all_kinds(t, inputs, outputs));
    // Saved after the replay on purpose of order: the parent compares these bytes with a stream it
    // saved before replaying, so the comparison also covers that a replay changes nothing that is
    // saved.
    write_file(std::getenv("VEXA_STREAM_RESAVE"), save(t));
    VEXAPI_Ctl_FreeTape(t);
}

// Writes the codes as decimal text for an environment variable, in the form the child's loop
// parses: {5, 7} becomes "5,7" and an empty list becomes "". The separator goes before an element
// once the string has content, so none is left at the end.
std::string join(const std::vector<u64>& v) {
    std::string s;
    for (u64 x : v) {
        if (!s.empty()) s.push_back(',');
        s.append(std::to_string(x));
    }
    return s;
}

TEST(StreamRoundTrip, FreshProcessReplayIsBitIdentical) {
    // Keeps a child process from starting a child of its own.
    if (vexang::test::running_as_child()) GTEST_SKIP();
    ScopedModel s(record_rich());
    ASSERT_NE(s.m.tape, nullptr);
    const Bytes stream = save(s.m.tape);
    const Bytes expected = replay_all_kinds(s.m.tape, s.m.inputs, s.m.outputs);
    // The process id in the names keeps test processes running at the same time from overwriting
    // each other's files.
    const std::string in = temp_path("vexa_stream_in"), out = temp_path("vexa_stream_out"),
                      resave = temp_path("vexa_stream_resave");
    write_file(in, stream);
    // Kept in named strings because the variable list below holds raw c_str() pointers, which must
    // stay valid until run_child returns.
    const std::string ins = join(s.m.inputs), outs = join(s.m.outputs);
    auto r = vexang::test::run_child("StreamRoundTrip.ChildLoadsAndReplays",
                                     {{"VEXA_STREAM_IN", in.c_str()}, {"VEXA_STREAM_OUT", out.c_str()},
                                      {"VEXA_STREAM_RESAVE", resave.c_str()}, {"VEXA_STREAM_INPUTS", ins.c_str()},
                                      {"VEXA_STREAM_OUTPUTS", outs.c_str()}});
    // EXPECT rather than ASSERT from here on, so that a failed comparison still reaches the
    // removal of the temporary files.
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    const Bytes got = read_bytes(out);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "replays differ after the load";
    // Re-saving the loaded tape gives the same bytes.
    EXPECT_TRUE(read_bytes(resave) == stream);
    std::remove(in.c_str());
    std::remove(out.c_str());
    std::remove(resave.c_str());
}

TEST(StreamRoundTrip, LoadedTapeKeepsTreeSitesAndSideData) {
    ScopedModel s(record_rich());
    const Bytes stream = save(s.m.tape);
    // Loaded in the same process, so both tapes are alive at once and can be compared field by
    // field.
    ScopedTape t(VEXAPI_Ctl_TapeLoadBytes(stream.data(), stream.size()));
    ASSERT_NE(t.t, nullptr);
    const Tape* o = s.m.tape;
    EXPECT_EQ(t->byte_pos, o->byte_pos);
    EXPECT_EQ(t->checkpoints.size, o->checkpoints.size);
    for (u64 i = 0; i < o->checkpoints.size; ++i) {
        // Both arrays start zeroed, and the ASSERTs on the result make sure each was filled before
        // they are compared; two untouched arrays would otherwise be equal.
        u64 a[17] = {}, b[17] = {};
        ASSERT_EQ(VEXAPI_Ctl_TapeGetCheckPoint(o, i, a), 1);
        ASSERT_EQ(VEXAPI_Ctl_TapeGetCheckPoint(t, i, b), 1);
        EXPECT_TRUE(std::equal(a, a + 17, b)) << i;
    }
    EXPECT_EQ(t->owned_objects.size, o->owned_objects.size);
    for (u64 i = 0; i < o->owned_objects.size; ++i) {
        EXPECT_EQ(range_of(t, i), range_of(o, i));
        // Compares the text, not the pointers, since each tape may hold its own copy of the name.
        EXPECT_STREQ(VEXAPI_Ctl_CBNodeName(t, i), VEXAPI_Ctl_CBNodeName(o, i));
        EXPECT_EQ(t->owned_objects.data[i]->parent, o->owned_objects.data[i]->parent);
        EXPECT_EQ(t->owned_objects.data[i]->check_code, o->owned_objects.data[i]->check_code);
    }
    // The client block is present and marked as having no table: a drive refuses it.
    auto* client = t->owned_objects.data[s.m.client_block]->as_client();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->not_installed, 1);
    Workspace<KindScalarF64> ws(t);
    ScopedExec e(t);
    // The last argument is the node to drive. Node 0 is the root, so the drive comes to the client
    // block from above, and the refusal has to travel up into the exec's error code.
    VEXAPI_Ctl_CBForwardBlock(e, ws.v, ws.d, &ws.flags, VEXAPI_WS_ScalarF64, 0);
    EXPECT_EQ(VEXAPI_Ctl_CBExecError(e), -7);
    // The solver blocks keep their configurations and kind masks, and their drives solve.
    ASSERT_EQ(s.m.solver_blocks.size(), 3u);
    CBNode* newton = t->owned_objects.data[s.m.solver_blocks[0]];
    CBNode* brent = t->owned_objects.data[s.m.solver_blocks[1]];
    CBNode* lm = t->owned_objects.data[s.m.solver_blocks[2]];
    ASSERT_TRUE(newton->as_newton() && brent->as_brent() && lm->as_lm());
    const NewtonConfig& nl = newton->as_newton()->config;
    const NewtonConfig& no = o->owned_objects.data[s.m.solver_blocks[0]]->as_newton()->config;
    // Compares the configurations as raw bytes, any padding between the fields included, so the
    // load has to reproduce the struct bit for bit.
    EXPECT_EQ(std::memcmp(&nl, &no, sizeof nl), 0);
    const BrentConfig& bl = brent->as_brent()->config;
    const BrentConfig& bo = o->owned_objects.data[s.m.solver_blocks[1]]->as_brent()->config;
    EXPECT_EQ(std::memcmp(&bl, &bo, sizeof bl), 0);
    const CBLMNode* ml = lm->as_lm();
    const CBLMNode* mo = o->owned_objects.data[s.m.solver_blocks[2]]->as_lm();
    // Fatal, because the comparisons below read 2 and 3 elements through raw pointers. The LM
    // block holds its codes in arrays outside the node, so the elements are compared and not the
    // bytes of the struct.
    ASSERT_EQ(ml->unknowns.size, 2u);
    ASSERT_EQ(ml->residuals.size, 3u);
    EXPECT_TRUE(std::equal(ml->unknowns.data, ml->unknowns.data + 2, mo->unknowns.data));
    EXPECT_TRUE(std::equal(ml->residuals.data, ml->residuals.data + 3, mo->residuals.data));
    EXPECT_EQ(ml->configured, 1);
    EXPECT_EQ(ml->max_fev, mo->max_fev);
    // As bits, 0x45 is 0, 2 and 6, and 5 is 0 and 2: the Brent mask lacks bit 6, which the other
    // two have. Literal values are used here, so a mask changed in both the recorder and the
    // loader is still noticed.
    EXPECT_EQ(newton->supported_kinds, 0x45u);
    EXPECT_EQ(brent->supported_kinds, 5u);
    EXPECT_EQ(lm->supported_kinds, 0x45u);
    {
        Workspace<KindScalarF64> w(t);
        // The two inputs fix the expected results: the first, 0.75, is the x of the Brent and LM
        // problems, the second, 1.5, is the number whose square root Newton finds.
        w.set_value(s.m.inputs[0], 0, 0.75);
        w.set_value(s.m.inputs[1], 0, 1.5);
        VEXAPI_Ctl_ForwardWS(t, w.v, w.d, &w.flags, VEXAPI_WS_ScalarF64, nullptr);
        for (i64 n : s.m.solver_blocks) {
            // A new exec for each block, so an error found below belongs to that block and not to
            // an earlier drive.
            ScopedExec x(t);
            VEXAPI_Ctl_CBForwardBlock(x, w.v, w.d, &w.flags, VEXAPI_WS_ScalarF64, static_cast<u64>(n));
            EXPECT_EQ(VEXAPI_Ctl_CBExecError(x), 0) << n << VEXAPI_Ctl_CBExecErrorMessage(x);
        }
        // The solution is read from the workspace at the code of the block's unknown, which comes
        // from the loaded configuration. So these checks also fail if that code was restored
        // wrongly.
        EXPECT_NEAR(w.value(nl.x), std::sqrt(1.5), 1e-12);
        EXPECT_NEAR(w.value(bl.x), std::cbrt(0.75), 1e-12);
        // Least squares of u0 + u1 t on (0, 0), (1, x), (2, 4x): u1 = 2x, u0 = -x/3.
        EXPECT_NEAR(w.value(ml->unknowns.data[1]), 1.5, 1e-8);
        // With x = 0.75 the points are (0, 0), (1, 0.75) and (2, 3). The slope is (3 - 0) / 2 =
        // 1.5, the mean of the values is 1.25, and the line passes through it at t = 1, so u0 =
        // 1.25 - 1.5 = -0.25.
        EXPECT_NEAR(w.value(ml->unknowns.data[0]), -0.25, 1e-8);
    }
    // Side data.
    EXPECT_EQ(t->switch_rows.size, o->switch_rows.size);
    // A lower bound on the recorded tape, so the equality above can't hold merely because both
    // lists are empty. The refusal that copies the second row's result into the first also needs
    // two rows.
    EXPECT_GE(o->switch_rows.size, 2u);
    ASSERT_EQ(t->passive_warnings.size, o->passive_warnings.size);
    ASSERT_GE(o->passive_warnings.size, 1u);
    EXPECT_STREQ(t->passive_warnings.data[0].site, o->passive_warnings.data[0].site);
    EXPECT_EQ(t->call_site_rows.size, o->call_site_rows.size);
    EXPECT_EQ(t->adjoint_taps.size, o->adjoint_taps.size);
    EXPECT_EQ(t->checks.check_count, o->checks.check_count);
    EXPECT_EQ(t->uses_transc, o->uses_transc);
    EXPECT_EQ(t->uses_div, o->uses_div);
    DecodedEntry a{}, b{};
    ASSERT_EQ(VEXAPI_Ctl_TapeGetEntry(o, 3, &a), 1);
    ASSERT_EQ(VEXAPI_Ctl_TapeGetEntry(t, 3, &b), 1);
    ASSERT_NE(a.site, nullptr);
    ASSERT_NE(b.site, nullptr);
    // The file name is compared as text because the two tapes need not share one string.
    EXPECT_STREQ(a.site->file, b.site->file);
    EXPECT_EQ(a.site->line, b.site->line);
}

// ---- refusals ------------------------------------------------------------------------------------

struct Mutation {
    // Also becomes the name of the test, with characters other than letters and digits replaced by
    // '_', so two entries must still differ after that.
    const char* name;
    // Gets the saved bytes, the section offsets of the unchanged stream and the recorded tape. The
    // offsets are not updated, so a mutation that moves bytes can use them just for what lies
    // before the move.
    std::function<void(Bytes&, const std::vector<ParsedSection>&, const Tape*)> apply;
};

// Offset of field k (u64) of op record i.
u64 op_at(const std::vector<ParsedSection>& s, u64 i) { return payload(s, 1) + 16 * i; }

// Rewrites op record i through its fields.
void rewrite_op(Bytes& b, const std::vector<ParsedSection>& s, u64 i, const std::function<void(OpFields&)>& f) {
    // Unpacks the 16-byte record, lets the callback change its fields and packs it back in place,
    // so the stream keeps its length and fields left alone keep their values.
    OpFields o = op_record_unpack(b.data() + op_at(s, i));
    f(o);
    op_record_pack(b.data() + op_at(s, i), o.opcode, o.result, o.a, o.b);
}

// The node index of the rich tape's Newton, Brent and LM blocks (after the root, plain, client).
constexpr u64 kNewtonNode = 3, kBrentNode = 4, kLMNode = 5;

// The header holds the total length as a u64 at byte 16. A mutation that changes the length calls
// this last, so that the stream is refused for its contents and not for a stale size.
void set_size(Bytes& b) { wr64(b, 16, b.size()); }

// Each entry breaks one rule of an otherwise loadable stream. Codes put the bank in the low four
// bits and the slot above: make_code(1, 7) is 16 + 7 = 23, and a bare 7 is slot 0 of bank 7. In
// section 9 a u64 count comes first, then the first checkpoint: its byte position, 16 bank
// counters and the length of its release log, 144 bytes in all. A write at + 8 + 144 thus hits the
// second checkpoint's position, given that the first one's log is empty.
const Mutation kMutations[] = {
    {"plus one byte", [](Bytes& b, auto&, auto) { b.push_back(0); }},
    {"plus one byte, size fixed", [](Bytes& b, auto&, auto) { b.push_back(0); set_size(b); }},
    {"truncated", [](Bytes& b, auto&, auto) { b.resize(b.size() - 8); }},
    {"truncated, size fixed", [](Bytes& b, auto&, auto) { b.resize(b.size() - 8); set_size(b); }},
    {"header only", [](Bytes& b, auto&, auto) { b.resize(32); set_size(b); }},
    {"no final pad", [](Bytes& b, auto& s, auto) {
         // The last section declares four more bytes and gets them, but no padding after them. The
         // header's size is corrected too, so the total length agrees with the data.
         wr64(b, s.back().head + 8, s.back().length + 4);
         b.insert(b.end(), 4, 0);
         set_size(b);
     }},
    {"bad magic", [](Bytes& b, auto&, auto) { b[0] = 'X'; }},
    {"mode 2", [](Bytes& b, auto&, auto) { wr32(b, 12, 2); }},
    {"repeated tag", [](Bytes& b, auto& s, auto) { wr32(b, find_section(s, 20)->head, 14); }},
    {"tag 0", [](Bytes& b, auto& s, auto) { wr32(b, find_section(s, 13)->head, 0); }},
    {"tag 21", [](Bytes& b, auto& s, auto) { wr32(b, find_section(s, 13)->head, 21); }},
    {"missing tag 10", [](Bytes& b, auto& s, auto) { wr32(b, find_section(s, 10)->head, 15); }},
    {"section length past the end", [](Bytes& b, auto& s, auto) { wr64(b, find_section(s, 2)->head + 8, b.size()); }},
    {"op sites without call sites", [](Bytes& b, auto& s, auto) { wr32(b, find_section(s, 19)->head, 15); }},
    {"checkpoint not a multiple of 16", [](Bytes& b, auto& s, auto) { wr64(b, payload(s, 9) + 8, rd64(b, payload(s, 9) + 8) + 8); }},
    {"checkpoints decreasing", [](Bytes& b, auto& s, auto) { wr64(b, payload(s, 9) + 8 + 144, rd64(b, payload(s, 9) + 8) - 16); }},
    {"checkpoint past the ops", [](Bytes& b, auto& s, auto) { wr64(b, payload(s, 9) + 8 + 144, find_section(s, 1)->length + 16); }},
    {"checkpoint counter above the bank", [](Bytes& b, auto& s, auto) { wr64(b, payload(s, 9) + 8 + 8 + 8 * 7, u64{1} << 30); }},
    {"checkpoint release log too long", [](Bytes& b, auto& s, auto) { wr64(b, payload(s, 9) + 8 + 17 * 8, 1000); }},
    {"bank counter 0", [](Bytes& b, auto& s, auto) { wr64(b, payload(s, 3), 0); }},
    {"bank counter above 2^36", [](Bytes& b, auto& s, auto) { wr64(b, payload(s, 3), (u64{1} << 36) + 1); }},
    {"table bank with variables", [](Bytes& b, auto& s, auto) {
         // Bank 4's counter: banks 0 - 3 come first.
         u64 p = payload(s, 3);
         // Walks over the records of banks 0 to 3, which vary in length: a counter, an entry count
         // n, then 25 bytes for each slot from 1 to n - 1, rounded up to a multiple of 8. For n =
         // 3 that is 50 bytes, stored as 56, so the record takes 72. With n of 0 or 1 it is just
         // the 16 bytes.
         for (int bank = 0; bank < 4; ++bank) {
             const u64 n = rd64(b, p + 8);
             p += 16 + (n > 1 ? ((n - 1) * 25 + 7) / 8 * 8 : 0);
         }
         wr64(b, p, 5);
     }},
    {"slot table count 2^40", [](Bytes& b, auto& s, auto) { wr64(b, payload(s, 3) + 8, u64{1} << 40); }},
    {"constant count 2^40", [](Bytes& b, auto& s, auto) { wr64(b, payload(s, 2), u64{1} << 40); }},
    {"constant count 2^61", [](Bytes& b, auto& s, auto) { wr64(b, payload(s, 2), u64{1} << 61); }},
    {"checkpoint count 2^40", [](Bytes& b, auto& s, auto) { wr64(b, payload(s, 9), u64{1} << 40); }},
    {"node count 2^40", [](Bytes& b, auto& s, auto) { wr64(b, payload(s, 11), u64{1} << 40); }},
    {"flag array longer than its bank", [](Bytes& b, auto& s, auto) { wr64(b, payload(s, 4), 1000); }},
    {"output outside its bank", [](Bytes& b, auto& s, auto) { wr64(b, payload(s, 5) + 8, make_code(5000, 7)); }},
    {"output value outside its bank", [](Bytes& b, auto& s, auto) { wr64(b, payload(s, 6) + 8, make_code(5000, 1)); }},
    {"output in a table bank", [](Bytes& b, auto& s, auto) { wr64(b, payload(s, 5) + 8, make_code(0, 12)); }},
    {"opcode outside the table", [](Bytes& b, auto& s, auto) { b[op_at(s, 0)] = 100; }},
    {"op result outside its bank", [](Bytes& b, auto& s, const Tape* t) {
         // next_fresh is one past the last slot in use, so this code names the nearest slot that
         // is out of range and tests the exact bound. The bank stays the same.
         rewrite_op(b, s, 0, [&](OpFields& f) { f.result = make_code(t->next_fresh[code_bank(f.result)], code_bank(f.result)); });
     }},
    {"op result slot 0", [](Bytes& b, auto& s, auto) { rewrite_op(b, s, 0, [](OpFields& f) { f.result &= 15; }); }},
    {"op constant outside the pool", [](Bytes& b, auto& s, const Tape* t) {
         // Bank 0 is the constant pool, and an index equal to its size is the first one outside.
         rewrite_op(b, s, 0, [&](OpFields& f) { f.b = make_code(t->constants.size, 0); });
     }},
    {"op operand in bank 14", [](Bytes& b, auto& s, auto) { rewrite_op(b, s, 0, [](OpFields& f) { f.a = make_code(1, 14); }); }},
    {"op result of the wrong class", [](Bytes& b, auto& s, auto) {
         rewrite_op(b, s, 0, [](OpFields& f) { f.result = make_code(1, 13); });  // a bool result of a multiply
     }},
    {"lookup naming no descriptor", [](Bytes& b, auto& s, auto) {
         // Keeps the slot of the result and replaces its bank with 3: slot 2 of bank 7 is 39, and
         // (39 & ~15) | 3 is 35. The operand b = 0 is the first constant, a valid code in itself,
         // so the refusal has to come from what that constant names.
         rewrite_op(b, s, 0, [](OpFields& f) { f.opcode = ArrayGetD0; f.result = (f.result & ~u64{15}) | 3; f.b = 0; });
     }},
    {"release log count 2^40", [](Bytes& b, auto& s, auto) { wr64(b, payload(s, 10), u64{1} << 40); }},
    {"node child is itself", [](Bytes& b, auto& s, auto) { wr64(b, node_at(b, s, 0).count + 8, 0); }},
    {"node child claimed twice", [](Bytes& b, auto& s, auto) {
         // The child indices follow the count as u64 values. Copying the first over the second
         // makes one node appear twice and leaves another without a parent.
         const NodeAt root = node_at(b, s, 0);
         wr64(b, root.count + 16, rd64(b, root.count + 8));
     }},
    {"children out of segment order", [](Bytes& b, auto& s, auto) {
         const NodeAt root = node_at(b, s, 0);
         // Both indices are read before either is written, as the swap would otherwise lose one.
         // Each child is still claimed once, so just the order is wrong.
         const u64 c0 = rd64(b, root.count + 8), c1 = rd64(b, root.count + 16);
         wr64(b, root.count + 8, c1);
         wr64(b, root.count + 16, c0);
     }},
    {"root end not the segment count", [](Bytes& b, auto& s, auto) { wr64(b, node_at(b, s, 0).first + 8, 2); }},
    {"node span past the segments", [](Bytes& b, auto& s, auto) { wr64(b, node_at(b, s, 1).first + 8, 99); }},
    {"unknown node kind", [](Bytes& b, auto& s, auto) { wr32(b, node_at(b, s, 1).kind, 9); }},
    {"plain node read as a newton", [](Bytes& b, auto& s, auto) { wr32(b, node_at(b, s, 1).kind, 1); }},
    {"newton residual outside its bank", [](Bytes& b, auto& s, auto) {
         // A Newton configuration starts with the unknown's code, and the residual's follows at +
         // 8. An LM configuration starts with two u32 counts, unknowns and residuals; its codes
         // begin at + 40, so with two unknowns the first residual is at + 40 + 16.
         wr64(b, node_at(b, s, kNewtonNode).config + 8, make_code(9999, 7));
     }},
    {"newton unknown a constant", [](Bytes& b, auto& s, auto) { wr64(b, node_at(b, s, kNewtonNode).config, make_code(0, 0)); }},
    {"brent bracket outside its bank", [](Bytes& b, auto& s, auto) { wr64(b, node_at(b, s, kBrentNode).config + 24, make_code(9999, 7)); }},
    {"brent residual in a table bank", [](Bytes& b, auto& s, auto) { wr64(b, node_at(b, s, kBrentNode).config + 8, make_code(1, 12)); }},
    {"lm unknown outside its bank", [](Bytes& b, auto& s, auto) { wr64(b, node_at(b, s, kLMNode).config + 40, make_code(9999, 7)); }},
    {"lm residual slot 0", [](Bytes& b, auto& s, auto) { wr64(b, node_at(b, s, kLMNode).config + 40 + 16, 7); }},
    {"lm unknowns past the section", [](Bytes& b, auto& s, auto) { wr32(b, node_at(b, s, kLMNode).config, 1u << 20); }},
    {"lm residual count above int32", [](Bytes& b, auto& s, auto) { wr32(b, node_at(b, s, kLMNode).config + 4, 0x80000000u); }},
    {"switch row class 1 with op 6", [](Bytes& b, auto& s, auto) { wr32(b, payload(s, 20) + 8 + 24, 6); }},
    {"switch row result differs", [](Bytes& b, auto& s, auto) {
         // Rows follow a u64 count and are 48 bytes long, with the result code at + 8. The first
         // row gets the second row's result, a valid code that doesn't belong to it.
         wr64(b, payload(s, 20) + 8 + 8, rd64(b, payload(s, 20) + 8 + 48 + 8));
     }},
    {"switch row entry past the ops", [](Bytes& b, auto& s, auto) { wr64(b, payload(s, 20) + 8 + 16, 1u << 20); }},
    {"switch row padding", [](Bytes& b, auto& s, auto) { b[payload(s, 20) + 8 + 35] = 1; }},
    {"check record with a pointer", [](Bytes& b, auto& s, auto) {
         // Records follow three u64 and the record buffer's length; the first record is the block's
         // (kind 10), the model's check comes after it.
         const u64 records = payload(s, 14) + 32;
         // Steps from record to record: each is 28 bytes plus 9 per entry, with the entry count in
         // byte 27, so a record with two entries is 46 bytes long. The search has no end test and
         // relies on the rich tape holding a record whose first byte is 2.
         u64 p = records;
         while (b[p] != 2) p += 28 + 9 * b[p + 27];
         b[p] = 1;
     }},
    {"check entry with a pointer", [](Bytes& b, auto& s, auto) { b[payload(s, 14) + 32 + 28] = 3; }},
    {"check text outside the pool", [](Bytes& b, auto& s, auto) { wr64(b, payload(s, 14) + 32 + 9, 1u << 20); }},
    {"check condition outside its bank", [](Bytes& b, auto& s, auto) { wr64(b, payload(s, 14) + 32 + 1, make_code(9999, 13)); }},
    {"block check names no node", [](Bytes& b, auto& s, auto) { wr64(b, payload(s, 14) + 32 + 19, 99); }},
    {"all-ok code outside its bank", [](Bytes& b, auto& s, auto) { wr64(b, payload(s, 14) + 8, make_code(9999, 13)); }},
    {"all-ok code in a scalar bank", [](Bytes& b, auto& s, auto) { wr64(b, payload(s, 14) + 8, make_code(1, 1)); }},
    {"combined check outside its bank", [](Bytes& b, auto& s, auto) { wr64(b, payload(s, 14), make_code(9999, 9)); }},
    {"call-site pool without leading zero", [](Bytes& b, auto& s, auto) { b[payload(s, 19) + 8] = 'x'; }},
    {"call-site offset outside the pool", [](Bytes& b, auto& s, auto) {
         // The section is the pool's length p, the pool padded to a multiple of 8, eight more
         // bytes and then the rows. With p = 13 the pool takes 16 bytes, and the first row's
         // offset field is at 8 + 16 + 8 = 32.
         const u64 p = rd64(b, payload(s, 19));
         wr32(b, payload(s, 19) + 8 + ((p + 7) & ~u64{7}) + 8, 1u << 30);
     }},
    {"op site id past the rows", [](Bytes& b, auto& s, auto) { wr32(b, payload(s, 18) + 8, 5000); }},
    {"op site count above the ops", [](Bytes& b, auto& s, auto) { wr64(b, payload(s, 18), 1u << 20); }},
    {"input mark list longer than its bank", [](Bytes& b, auto& s, auto) { wr64(b, payload(s, 17), 1000); }},
};

// The parameter is an index into kMutations, which makes each mutation a test of its own.
class Refusal : public ::testing::TestWithParam<size_t> {};

TEST_P(Refusal, FailsWithError4) {
    const Mutation& mu = kMutations[GetParam()];
    ScopedModel s(record_rich());
    ASSERT_NE(s.m.tape, nullptr);
    Bytes b = save(s.m.tape);
    const auto secs = parse_stream(b);
    {
        // The unchanged stream must load first; otherwise the refusal below would prove nothing
        // about the mutation.
        Tape* ok = VEXAPI_Ctl_TapeLoadBytes(b.data(), b.size());
        ASSERT_NE(ok, nullptr);
        VEXAPI_Ctl_FreeTape(ok);
    }
    mu.apply(b, secs, s.m.tape);
    // Clears whatever is left from before, so the 4 checked below was set by this load.
    VEXAPI_Ctl_ClearError();
    Tape* t = VEXAPI_Ctl_TapeLoadBytes(b.data(), b.size());
    EXPECT_EQ(t, nullptr) << mu.name;
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 4) << mu.name;
    // t is null when the test passes; the call is there to release a tape that was accepted
    // against expectation.
    VEXAPI_Ctl_FreeTape(t);
    VEXAPI_Ctl_ClearError();
}

// The range excludes its end and is taken from the table's size, so a new entry in the table
// becomes a test without a change here.
INSTANTIATE_TEST_SUITE_P(Stream, Refusal, ::testing::Range<size_t>(0, std::size(kMutations)),
                         [](const ::testing::TestParamInfo<size_t>& i) {
                             std::string n = kMutations[i.param].name;
                             // GoogleTest doesn't accept spaces or punctuation in these names:
                             // "bank counter above 2^36" becomes "bank_counter_above_2_36".
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

TEST(StreamRefusal, ForeignFormatAndIrPrintTheirNotices) {
    ScopedModel s(record_small());
    for (auto [offset, value, text] :
         {std::tuple{4, 5u,
                     "[vexa] tape stream REFUSED: it was written with stream format v5, this build reads only v6.\n"
                     "[vexa] Stream formats are not migrated (no backward compatibility, by design). Re-record and "
                     "re-save the tape with this build.\n"},
          std::tuple{8, 19u,
                     "[vexa] tape stream REFUSED: it carries tape IR version 19, this build reads only 20.\n"
                     "[vexa] Opcode semantics are not migrated (no backward compatibility, by design). Re-record "
                     "and re-save the tape with this build.\n"}}) {
        // Saved anew in each round, so the second round changes just the IR version and not the
        // format field of the first.
        Bytes b = save(s.m.tape);
        wr32(b, offset, value);
        ::testing::internal::CaptureStderr();
        Tape* t = VEXAPI_Ctl_TapeLoadBytes(b.data(), b.size());
        // The whole text is compared, so a change to the wording of a notice, or any other output
        // on stderr during the load, fails the test.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), text);
        EXPECT_EQ(t, nullptr);
        EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 4);
        VEXAPI_Ctl_ClearError();
    }
    // A null pointer with a length, and below it a valid pointer with length 0, are both refused.
    // The error code is read once, after the second call.
    EXPECT_EQ(VEXAPI_Ctl_TapeLoadBytes(nullptr, 10), nullptr);
    const u8 one = 0;
    EXPECT_EQ(VEXAPI_Ctl_TapeLoadBytes(&one, 0), nullptr);
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 4);
    VEXAPI_Ctl_ClearError();
}

TEST(StreamRefusal, BlockTreesDeeperThan4096AreRefused) {
    // The two depths lie on either side of the limit; 4095 itself is not tried. The argument is
    // the depth passed to the recorder.
    for (auto [depth, loads] : {std::pair{4094, true}, std::pair{4096, false}}) {
        ScopedModel s(record_rich(depth));
        ASSERT_NE(s.m.tape, nullptr);
        const Bytes b = save(s.m.tape);
        Tape* t = VEXAPI_Ctl_TapeLoadBytes(b.data(), b.size());
        EXPECT_EQ(t != nullptr, loads) << depth;
        VEXAPI_Ctl_FreeTape(t);
        VEXAPI_Ctl_ClearError();
    }
}

TEST(StreamRefusal, InputMarkValuesAloneLoad) {
    ScopedModel s(record_rich());
    const Bytes full = save(s.m.tape);
    // Without rows, sections 16 and 18 must go too.
    const Bytes b = drop_sections(full, parse_stream(full), {16, 18, 19});
    parse_stream(b);
    ScopedTape t(VEXAPI_Ctl_TapeLoadBytes(b.data(), b.size()));
    ASSERT_NE(t.t, nullptr);
    EXPECT_EQ(t->call_site_rows.size, 0u);
    u64 values = 0;
    // Sums over the 16 banks because the test needs to know just that some marks were kept, not
    // which bank they are in.
    for (int bank = 0; bank < 16; ++bank) values += t->input_mark_values[bank].size;
    EXPECT_GT(values, 0u);
}

TEST(StreamKernelBlob, BlobSectionIsBoundedAndItsRefusalIsNotAFailure) {
    ScopedModel s(record_small());
    const Bytes plain = save(s.m.tape);
    // Section 12 after section 11: kind 65537, a blob of 4 bytes that no engine installs.
    auto with_blob = [&](u64 declared) {
        Bytes b = plain;
        b.resize(b.size() + 16 + 24);
        const u64 at = plain.size();
        wr32(b, at, 12);
        wr64(b, at + 8, 20);
        wr32(b, at + 16, 65537);
        wr64(b, at + 24, declared);
        std::memcpy(b.data() + at + 32, "NGBL", 4);
        // Byte 12 of the header is the mode, which has to be 1 for a stream that carries blobs.
        wr32(b, 12, 1);
        set_size(b);
        return b;
    };
    const Bytes ok = with_blob(4);
    parse_stream(ok, 1);
    ScopedTape t(VEXAPI_Ctl_TapeLoadBytes(ok.data(), ok.size()));
    // The tape must load although no engine takes the blob; a refused blob costs the kernel, not
    // the load.
    EXPECT_NE(t.t, nullptr);
    const Bytes bad = with_blob(5);
    EXPECT_EQ(VEXAPI_Ctl_TapeLoadBytes(bad.data(), bad.size()), nullptr);
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 4);
    VEXAPI_Ctl_ClearError();
    // An uncompiled tape has nothing to save; a blob without the magic is malformed.
    void* blob = reinterpret_cast<void*>(1);
    u64 size = 1;
    u32 kind = 1;
    EXPECT_EQ(VEXAPI_Ctl_TapeExtractBlobs(s.m.tape, &blob, &size, &kind), 1);
    EXPECT_EQ(blob, nullptr);
    EXPECT_EQ(VEXAPI_Ctl_TapeExtractBlobs(s.m.tape, nullptr, &size, &kind), 2);
    u8 header[72] = {};
    // One byte under 72 is refused for its length with 2. At 72 the zeroed header gets as far as
    // the content check, which gives 4.
    EXPECT_EQ(VEXAPI_Ctl_TapeReinstateBlobs(s.m.tape, header, 71, 65537), 2);
    EXPECT_EQ(VEXAPI_Ctl_TapeReinstateBlobs(s.m.tape, header, 72, 65537), 4);
}

TEST(StreamRefusal, LookupsMustReadTheClassOfTheirDescriptor) {
    ScopedModel s(record_small());
    const Bytes full = save(s.m.tape);
    const auto secs = parse_stream(full);
    // One descriptor of kind 0 over pool entry 0; op 0 becomes a read of it through constant 0,
    // whose cell (0) names descriptor 0, at the index constant 0 (an index is an integer: the
    // product's double operand would be refused for its class).
    Bytes descriptors(32, 0);
    // The first word is the number of descriptors, and the 24 bytes after it are the single one.
    // Its kind and pool entry are 0 from the fill, and just its last word is set.
    wr64(descriptors, 0, 1);
    wr64(descriptors, 24, 1);
    // The descriptor has kind 0, so the D0 lookup is the one that may read it; the other three
    // opcodes must be refused over the same data.
    for (auto [opcode, loads] : {std::pair{u8{ArrayGetD0}, true}, std::pair{u8{ArrayGetD2}, false},
                                 std::pair{u8{ArrayGetD4}, false}, std::pair{u8{ArrayGetD1}, false}}) {
        Bytes b = replace_section(full, secs, 8, descriptors);
        // Parsed again because the new section can differ in size from the old one, which moves
        // what follows it.
        const auto again = parse_stream(b);
        const u64 at = find_section(again, 1)->payload;
        const OpFields f = op_record_unpack(b.data() + at);
        op_record_pack(b.data() + at, opcode, f.result, 0, 0);
        VEXAPI_Ctl_ClearError();
        Tape* t = VEXAPI_Ctl_TapeLoadBytes(b.data(), b.size());
        EXPECT_EQ(t != nullptr, loads) << int(opcode);
        if (t) {
            // Replays the accepted lookup to show that it runs; no value is checked.
            Workspace<KindAvx2F64> ws(t);
            VEXAPI_Ctl_ForwardWS(t, ws.v, ws.d, &ws.flags, VEXAPI_WS_Avx2F64, nullptr);
        }
        VEXAPI_Ctl_FreeTape(t);
    }
    VEXAPI_Ctl_ClearError();
}

// ---- the raw rebuild ------------------------------------------------------------------------------

TEST(TapeFromBytes, RebuildsOneSegmentAndRefusesBadInput) {
    // r1 = x * c1, r2 = sin(r1): x is slot 1 of bank 7, results slots 2 and 3.
    u8 ops[32];
    op_record_pack(ops, MulTT, make_code(2, 7), make_code(1, 7), make_code(1, 0));
    op_record_pack(ops + 16, SinT, make_code(3, 7), make_code(2, 7), 0);
    const u64 constants[2] = {0, 0x4000000000000000ull};  // 0.0, 2.0
    u64 banks[16] = {};
    // The count for bank 7 is its highest slot, not one past it: slots 1 to 3 are valid with 3,
    // and slot 4 is refused further down.
    banks[7] = 3;
    const u64 outputs[1] = {make_code(3, 7)};
    ScopedTape t(VEXAPI_Ctl_TapeFromBytes(ops, 32, constants, 2, banks, nullptr, 0, outputs, 1, nullptr, nullptr, 20));
    ASSERT_NE(t.t, nullptr);
    EXPECT_EQ(t->owned_objects.size, 1u);
    EXPECT_EQ(range_of(t, 0), (NodeRange{0, 1}));
    // Set because of the SinT record.
    EXPECT_EQ(t->uses_transc, 1);
    Workspace<KindAvx2F64> ws(t);
    for (int l = 0; l < 4; ++l) ws.set_value(make_code(1, 7), l, 0.1 * l);
    VEXAPI_Ctl_ForwardWS(t, ws.v, ws.d, &ws.flags, VEXAPI_WS_Avx2F64, nullptr);
    // Exact equality, with no tolerance: the AVX2 sine has to match std::sin in each lane. Lane 3
    // gets 0.1 * 3, doubled by the constant, so the result is the sine of about 0.6.
    for (int l = 0; l < 4; ++l) EXPECT_EQ(ws.value(make_code(3, 7), l), std::sin(0.1 * l * 2.0));

    // No constants: the pool holds the single 0.0.
    ScopedTape empty(VEXAPI_Ctl_TapeFromBytes(nullptr, 0, nullptr, 0, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr, 20));
    ASSERT_NE(empty.t, nullptr);
    EXPECT_EQ(empty->constants.size, 1u);
    EXPECT_EQ(empty->constants.data[0], 0u);

    // One refused call; each row below departs from the accepted call above in a single value.
    struct Bad {
        const char* name;
        u64 length;
        u64 constant_count;
        u64 output;
        int ir;
        u8 opcode;
    };
    // A length of 24 is one and a half records. Output slot 4 is one past the 3 in bank 7. With
    // one constant, the multiply's operand, constant 1, falls outside the pool.
    for (const Bad& bad : {Bad{"ir 19", 32, 2, outputs[0], 19, MulTT}, Bad{"not whole records", 24, 2, outputs[0], 20, MulTT},
                           Bad{"output outside its bank", 32, 2, make_code(4, 7), 20, MulTT},
                           Bad{"constant outside the pool", 32, 1, outputs[0], 20, MulTT},
                           Bad{"opcode outside the table", 32, 2, outputs[0], 20, 99}}) {
        // The opcode is the first byte of the record. Each row writes it, so no value is carried
        // over from the row before.
        ops[0] = bad.opcode;
        VEXAPI_Ctl_ClearError();
        Tape* r = VEXAPI_Ctl_TapeFromBytes(ops, bad.length, constants, bad.constant_count, banks, nullptr, 0, &bad.output,
                                           1, nullptr, nullptr, bad.ir);
        EXPECT_EQ(r, nullptr) << bad.name;
        EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 4) << bad.name;
        VEXAPI_Ctl_FreeTape(r);
    }
    VEXAPI_Ctl_ClearError();
}

}  // namespace
