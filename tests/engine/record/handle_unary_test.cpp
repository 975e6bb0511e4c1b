// One-operand handle recorders: every export of the tables against the address recorder of the
// same op (the tapes must be equal), the handle-only rules (references after _r, rounding and
// classification of non-random operands, the select on handles), and a model recorded through
// handles and through addresses that must leave byte-identical tapes.
#include <cmath>
#include <string>
#include <vector>

#include "record/handle/handle_recorders.h"
#include "record_fixture.h"
#include "tape_snapshot.h"

using namespace vexang;
using vexang::testing_support::RecorderTest;
using vexang::testing_support::TapeSnapshot;

namespace {

using FnG = GHandle (*)(GHandle, double);
using FnGD = GHandle (*)(GHandle, double, const CallSiteRecord*);
using FnT = GHandle (*)(const double*);
using FnTD = GHandle (*)(const double*, const CallSiteRecord*);
using AddrT = void (*)(const double*, double*);
using AddrTD = void (*)(const double*, double*, const CallSiteRecord*);
using AddrB = void (*)(const double*, bool*);
using AddrBD = void (*)(const double*, bool*, const CallSiteRecord*);

struct UnaryRow {
    std::string stem;
    u8 op;
    bool classify;
    void* g[4];  // g, g_DBG, g_r, g_r_DBG
    void* t[2];  // t, t_DBG
    void* addr;  // the address recorder of the same op, and its _DBG twin
    void* addr_dbg;
};
void PrintTo(const UnaryRow& r, std::ostream* os) { *os << r.stem; }

std::vector<UnaryRow> unary_rows() {
    std::vector<UnaryRow> v;
#define U_ROW(stem, op)                                                                                      \
    v.push_back(UnaryRow{#stem, op, false,                                                                   \
                         {(void*)&VEXAPI_G_##stem##g, (void*)&VEXAPI_G_##stem##g_DBG, (void*)&VEXAPI_G_##stem##g_r, \
                          (void*)&VEXAPI_G_##stem##g_r_DBG},                                                 \
                         {(void*)&VEXAPI_G_##stem##t, (void*)&VEXAPI_G_##stem##t_DBG},                       \
                         (void*)&VEXAPI_##stem##t, (void*)&VEXAPI_##stem##t_DBG});
#define C_ROW(stem, op)                                                                                      \
    v.push_back(UnaryRow{#stem, op, true,                                                                    \
                         {(void*)&VEXAPI_G_##stem##g, (void*)&VEXAPI_G_##stem##g_DBG, nullptr, nullptr},     \
                         {nullptr, nullptr}, (void*)&VEXAPI_##stem, (void*)&VEXAPI_##stem##_DBG});
    VEXAPI_HANDLE_RECORDERS_UNARY(U_ROW)
    VEXAPI_HANDLE_RECORDERS_CLASSIFY(C_ROW)
#undef U_ROW
#undef C_ROW
    return v;
}

enum Variant { G, G_DBG, G_R, G_R_DBG, T, T_DBG };
const char* const kVariantNames[] = {"g", "g_DBG", "g_r", "g_r_DBG", "t", "t_DBG"};
bool consumes(int v) { return v == G_R || v == G_R_DBG; }
bool has_site(int v) { return v == G_DBG || v == G_R_DBG || v == T_DBG; }

const CallSiteRecord kSite{"h.cpp", 11, 2, "fn", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr};

class HandleUnaryTable : public RecorderTest, public ::testing::WithParamInterface<UnaryRow> {
protected:
    // One recording: a few ops before (so the op under test is not the first), an operand of the
    // kind, then the call. Returns the handle (handle recorders) and the snapshot.
    TapeSnapshot run(bool handles, u8 kind, int variant, double value, GHandle* out_handle) {
        const UnaryRow& row = GetParam();
        start({{3, 1}, {5, 2}});
        double* filler = var_cell(3, 1.0);
        double sink = 0;
        VEXAPI_Et(filler, &sink);
        double* a = var_cell(kind, value);
        const CallSiteRecord* site = has_site(variant) ? &kSite : nullptr;
        if (handles) {
            GHandle h = g_handle_make(code_of(a));
            if (variant <= G_R_DBG) {
                *out_handle = site ? reinterpret_cast<FnGD>(row.g[variant])(h, value, site)
                                   : reinterpret_cast<FnG>(row.g[variant])(h, value);
            } else {
                *out_handle = site ? reinterpret_cast<FnTD>(row.t[variant - T])(a, site)
                                   : reinterpret_cast<FnT>(row.t[variant - T])(a);
            }
        } else {
            if (row.classify) {
                bool* out = bool_cell(false);
                site ? reinterpret_cast<AddrBD>(row.addr_dbg)(a, out, site) : reinterpret_cast<AddrB>(row.addr)(a, out);
            } else {
                double* out = cell(0.0);
                site ? reinterpret_cast<AddrTD>(row.addr_dbg)(a, out, site) : reinterpret_cast<AddrT>(row.addr)(a, out);
            }
            // A consuming recorder gives back the operand's one reference after recording.
            if (consumes(variant)) VEXAPI_VarDestructor(a);
        }
        TapeSnapshot s = TapeSnapshot::of(tape());
        stop();
        return s;
    }
};

// Every export, every active operand kind: the tape equals the address recorder's, and the
// handle names the recorded result with one reference (0 when nothing was recorded).
TEST_P(HandleUnaryTable, RecordsWhatTheAddressRecorderRecords) {
    const UnaryRow& row = GetParam();
    for (u8 kind : {1, 2, 3, 5, 6, 7}) {
        for (int variant = G; variant <= T_DBG; ++variant) {
            if (row.classify && variant > G_DBG) continue;
            SCOPED_TRACE(row.stem + " kind=" + std::to_string(kind) + " " + kVariantNames[variant]);
            GHandle unused = 0;
            TapeSnapshot want = run(false, kind, variant, 0.5, &unused);
            GHandle h = 0;
            TapeSnapshot got = run(true, kind, variant, 0.5, &h);
            testing_support::expect_same_tape(want, got);
            // Returned handle: the last record's result in this session, or 0 without a record.
            if (got.ops.size() > 16) {
                u64 w0;
                std::memcpy(&w0, got.ops.data() + got.ops.size() - 16, 8);
                ASSERT_EQ(w0 & 0xFF, row.op);
                u64 result = (w0 >> 8) & kCodeMask40;
                EXPECT_EQ(h & kCodeMask40, result);
                EXPECT_NE(h >> 40, 0u);
            } else {
                EXPECT_EQ(h, 0u);
            }
        }
    }
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 0);
}

INSTANTIATE_TEST_SUITE_P(HandleRecorders, HandleUnaryTable, ::testing::ValuesIn(unary_rows()),
                         [](const ::testing::TestParamInfo<UnaryRow>& i) { return i.param.stem; });

TEST(HandleUnaryTables, ListEveryStemOnce) {
    std::vector<UnaryRow> v = unary_rows();
    EXPECT_EQ(v.size(), 21u + 4u + 3u);
    for (size_t i = 0; i < v.size(); ++i)
        for (size_t j = i + 1; j < v.size(); ++j) EXPECT_NE(v[i].stem, v[j].stem);
}

class HandleUnary : public RecorderTest {
protected:
    // An operand of the kind with a reference of its own, held by the returned handle.
    GHandle operand(u8 kind) {
        u64 code = make_code(slot_alloc_fresh(tape(), kind), kind);
        return g_handle_make(code);
    }
    static u64 code(GHandle h) { return h & kCodeMask40; }
    // Word 0 or 1 of the last record on the tape.
    u64 word(int w) {
        const TapeChunk* c = tape()->current_chunk;
        u64 x;
        std::memcpy(&x, c->data + c->size - 16 + 8 * w, 8);
        return x;
    }
};

TEST_F(HandleUnary, RecordLayoutAndReturnedHandle) {
    start();
    GHandle a = operand(7);  // 0x17
    GHandle r = VEXAPI_G_Sing(a, 0.5);
    u64 gen = thread_state().session_generation;
    EXPECT_EQ(r, gen << 40 | 0x27);
    EXPECT_EQ(word(0), u64{21} | u64{0x27} << 8 | u64{0x17} << 48);
    EXPECT_EQ(word(1), 0u);
    EXPECT_EQ(var_ref_count(tape(), 0x27), 1u);
    EXPECT_TRUE(var_is_needed(tape(), 0x17));
    // An operand code of 2^16 or more: its bits 16-39 go to word 1.
    tape()->next_fresh[7] = 0x12345;
    GHandle big = operand(7);
    ASSERT_EQ(code(big), u64{0x123457});
    VEXAPI_G_Ng(big, 1.0);
    EXPECT_EQ(word(0) >> 48, 0x3457u);
    EXPECT_EQ(word(1), 0x12u);
    // Floor and IsNan on the same operand: the result kinds of rounding and classification.
    GHandle f = VEXAPI_G_Floorg(a, 0.5);
    EXPECT_EQ(code(f) & 15, 5u);
    EXPECT_EQ(word(0) & 0xFF, FloorT);
    GHandle n = VEXAPI_G_IsNang(a, 0.5);
    EXPECT_EQ(code(n) & 15, 13u);
    EXPECT_EQ(word(0), u64{IsNan} | code(n) << 8 | u64{0x17} << 48);
    EXPECT_EQ(tape()->uses_transc, 1);  // from the sine only
    EXPECT_EQ(tape()->uses_div, 0);
}

// References after a consuming recorder.
struct ReleaseCase {
    const char* name;
    u8 kind;
    int extra_refs;   // references held besides the handle's
    bool dies;        // the slot reaches 0 references
};

void PrintTo(const ReleaseCase& k, std::ostream* os) { *os << k.name; }

class HandleRelease : public RecorderTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(HandleRelease, ConsumingFormsGiveBackOneReference) {
    const ReleaseCase& k = GetParam();
    start();
    u64 a = make_code(slot_alloc_fresh(tape(), k.kind), k.kind);
    for (int i = 0; i < k.extra_refs; ++i) var_add_ref(tape(), a);
    u64 before = slot_record(tape(), a)->references;
    u64 p = tape()->byte_pos;
    GHandle r = VEXAPI_G_Sing_r(g_handle_make(a), 0.25);
    ASSERT_NE(r, 0u);
    const SlotRecord* s = slot_record(tape(), a);
    bool needed = (k.kind & 0xA) == 2;  // the sine keeps a differentiable operand's value
    EXPECT_EQ(s->references, (before | (needed ? 1 : 0)) - 2);
    EXPECT_EQ(s->death, k.dies ? p + 17 : 0u);
    const GrowArray<u64>& fl = tape()->free_lists[k.kind];
    EXPECT_EQ(fl.size == 1 && fl.data[0] == code_slot(a), k.dies);
    if (k.dies) {  // the next result of the bank takes the freed slot
        GHandle n = VEXAPI_G_Ng(r, 0.0);
        EXPECT_EQ(code_slot(n & kCodeMask40), code_slot(a));
        EXPECT_EQ(slot_record(tape(), n & kCodeMask40)->reused, 1);
        EXPECT_EQ(slot_record(tape(), n & kCodeMask40)->birth, p + 16);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HandleRelease,
                         ::testing::Values(ReleaseCase{"RandomLastReference", 1, 0, true},
                                           ReleaseCase{"RandomDifferentiableStaysNeeded", 3, 0, false},
                                           ReleaseCase{"FrozenDifferentiableStaysNeeded", 2, 0, false},
                                           ReleaseCase{"HeldTwice", 1, 1, false}),
                         [](const ::testing::TestParamInfo<ReleaseCase>& i) { return i.param.name; });

TEST_F(HandleUnary, ReleaseWithoutReuseOrBelowTheWatermark) {
    start({{2, 1}});
    GHandle a = operand(1);
    GHandle r = VEXAPI_G_Ng_r(a, 1.0);
    EXPECT_EQ(tape()->free_lists[1].size, 1u);  // pushed, but never drawn with reuse off
    GHandle n = VEXAPI_G_Ng(r, 1.0);
    EXPECT_NE(code_slot(n & kCodeMask40), code_slot(code(a)));
    EXPECT_EQ(slot_record(tape(), code(n))->reused, 0);
    stop();
    start();
    GHandle b = operand(1);
    VEXAPI_CheckPoint();  // raises the watermark above b's slot
    VEXAPI_G_Ng_r(b, 1.0);
    EXPECT_EQ(var_ref_count(tape(), code(b)), 0u);
    EXPECT_NE(slot_record(tape(), code(b))->death, 0u);
    EXPECT_EQ(tape()->free_lists[1].size, 0u);
}

TEST_F(HandleUnary, PassiveStaleAndIdleCallsRecordNothing) {
    GHandle idle = VEXAPI_G_Sing_r(u64{1} << 40 | 0x17, 1.0);
    EXPECT_EQ(idle, 0u);
    start();
    GHandle a = operand(3);
    u64 refs = slot_record(tape(), code(a))->references;
    VEXAPI_Ctl_PauseRecording();
    EXPECT_EQ(VEXAPI_G_Sing_r(a, 1.0), 0u);
    VEXAPI_Ctl_ResumeRecording();
    u64 pos = tape()->byte_pos;
    EXPECT_EQ(VEXAPI_G_Sing_r(0, 1.0), 0u);
    double unbound = 1.0;
    EXPECT_EQ(VEXAPI_G_Sint(&unbound), 0u);
    GHandle stale = (thread_state().session_generation + 1) << 40 | code(a);
    EXPECT_EQ(VEXAPI_G_Sing_r(stale, 1.0), 0u);
    EXPECT_EQ(VEXAPI_G_Absg(stale, 1.0), 0u);
    EXPECT_EQ(tape()->byte_pos, pos);
    EXPECT_EQ(slot_record(tape(), code(a))->references, refs);
    ASSERT_EQ(ctx()->warnings.size, 1u);  // one row, counted twice
    EXPECT_EQ(ctx()->warnings.data[0].kind, 6u);
    EXPECT_EQ(ctx()->warnings.data[0].count, 2u);
    EXPECT_STREQ(ctx()->warnings.data[0].site, "idoubleNGG from a previous recording session -> constant");
}

TEST_F(HandleUnary, RoundingAndClassificationNeedARandomOperand) {
    start();
    GHandle d = operand(2);
    u64 pos = tape()->byte_pos;
    EXPECT_EQ(VEXAPI_G_Floorg(d, 1.5), 0u);
    EXPECT_EQ(VEXAPI_G_IsNang(d, 1.5), 0u);
    EXPECT_EQ(tape()->byte_pos, pos);
    EXPECT_EQ(var_ref_count(tape(), code(d)), 1u);
    EXPECT_EQ(VEXAPI_G_Truncg_r(d, 1.5), 0u);  // nothing recorded, the operand still given back
    EXPECT_EQ(var_ref_count(tape(), code(d)), 0u);
    // Three roundings of one random operand differ only in the opcode.
    GHandle x = operand(7);
    u64 w[3];
    int i = 0;
    for (auto fn : {&VEXAPI_G_Truncg, &VEXAPI_G_Ceilg, &VEXAPI_G_Floorg}) {
        GHandle r = fn(x, 0.0);
        EXPECT_EQ(code(r) & 15, 5u);
        w[i++] = word(0) & ~u64{0xFFFFFFFFFF00};
    }
    EXPECT_EQ(w[0], u64{TruncT} | u64{0x17} << 48);
    EXPECT_EQ(w[1], u64{CeilT} | u64{0x17} << 48);
    EXPECT_EQ(w[2], u64{FloorT} | u64{0x17} << 48);
    EXPECT_FALSE(var_is_needed(tape(), code(x)));
    EXPECT_EQ(code(VEXAPI_G_IsInfg(operand(3), 0.0)) & 15, 9u);
}

TEST_F(HandleUnary, AbsRecordsFrozenOperandsAndRegistersKinksOfRandomOnes) {
    start({{5, 2}});
    GHandle d = operand(2);
    GHandle r = VEXAPI_G_Absg(d, -2.5);
    EXPECT_EQ(code(r) & 15, 2u);
    double v;
    ASSERT_TRUE(frozen(code(d), &v));
    EXPECT_EQ(v, -2.5);
    EXPECT_EQ(tape()->switch_rows.size, 0u);
    GHandle x = operand(3);
    u64 p = tape()->byte_pos;
    GHandle y = VEXAPI_G_Absg_r(x, -0.75);
    ASSERT_EQ(tape()->switch_rows.size, 1u);
    const CmpSwitch& row = tape()->switch_rows.data[0];
    EXPECT_EQ(row.g, code(x));
    EXPECT_EQ(row.result, code(y));
    EXPECT_EQ(row.entry_index, p / 16);
    EXPECT_EQ(row.op, 8u);
    EXPECT_EQ(row.origin, 2u);
    EXPECT_EQ(row.g_record, -0.75);
    // The row keeps the operand: needed, an output, not dead after the release.
    EXPECT_EQ(slot_record(tape(), code(x))->references, 1u);
    EXPECT_EQ(slot_record(tape(), code(x))->death, 0u);
    ASSERT_EQ(tape()->outputs.size, 1u);
    EXPECT_EQ(tape()->outputs.data[0], code(x));
}

TEST_F(HandleUnary, SelectOnHandles) {
    start({{3, 1}});
    GHandle c = operand(9);
    GHandle t = operand(3);
    u64 k25 = 0;
    u64 p = tape()->byte_pos;
    GHandle r = VEXAPI_G_Ifg_DBG(c, true, t, 1.0, 0, 2.5, &kSite);
    k25 = pooled(2.5);
    ASSERT_NE(k25, ~u64{0});
    ASSERT_EQ(tape()->byte_pos, p + 32);
    DecodedEntry e1{}, e2{};
    decode_entry_at(tape(), &e1, p);
    decode_entry_at(tape(), &e2, p + 16);
    EXPECT_EQ(e1.opcode, IfTrue);
    EXPECT_EQ(e2.opcode, IfFalse);
    EXPECT_EQ(e1.result, code(r));
    EXPECT_EQ(e2.result, code(r));
    EXPECT_EQ(e1.operand1, code(c));
    EXPECT_EQ(e1.operand2, code(t));
    EXPECT_EQ(e2.operand2, k25);
    EXPECT_EQ(code(r) & 15, 3u);
    EXPECT_EQ(var_ref_count(tape(), code(r)), 1u);
    EXPECT_EQ(var_ref_count(tape(), code(c)), 1u);  // nothing consumed
    ASSERT_EQ(tape()->per_op_sites.size, op_count(tape()));
    EXPECT_EQ(tape()->per_op_sites.data[p / 16], &kSite);
    EXPECT_EQ(tape()->per_op_sites.data[p / 16 + 1], &kSite);
    // A condition that cannot change on replay hands back the chosen branch, one reference more.
    GHandle fixed = operand(10);  // a bool, not random
    p = tape()->byte_pos;
    GHandle chosen = VEXAPI_G_Ifg(fixed, true, t, 1.0, 0, 2.5);
    EXPECT_EQ(chosen, t);
    EXPECT_EQ(var_ref_count(tape(), code(t)), 2u);
    EXPECT_EQ(VEXAPI_G_Ifg(fixed, false, t, 1.0, 0, 2.5), 0u);  // the passive branch
    EXPECT_EQ(VEXAPI_G_Ifg(0, false, 0, 1.0, t, 2.5), t);       // a passive condition
    EXPECT_EQ(var_ref_count(tape(), code(t)), 3u);
    // A stale condition is reported and followed at record time.
    GHandle stale = (thread_state().session_generation + 1) << 40 | code(c);
    EXPECT_EQ(VEXAPI_G_Ifg(stale, true, t, 1.0, 0, 2.5), t);
    EXPECT_EQ(ctx()->warnings.size, 1u);
    EXPECT_EQ(tape()->byte_pos, p);
    // Both branches passive under a random condition: two constants.
    GHandle cc = VEXAPI_G_Ifg(c, false, 0, 4.0, 0, 5.0);
    decode_entry_at(tape(), &e1, p);
    decode_entry_at(tape(), &e2, p + 16);
    EXPECT_EQ(e1.operand2, pooled(4.0));
    EXPECT_EQ(e2.operand2, pooled(5.0));
    EXPECT_EQ(code(cc) & 15, 1u);
}

TEST_F(HandleUnary, CodeOverflowDropsTheOpKeepsTheHandleAndReleases) {
    start();
    GHandle a = operand(1);
    VEXAPI_G_Ng(a, 1.0);
    tape()->next_fresh[1] = kMaxSlot;
    u64 pos = tape()->byte_pos;
    GHandle r = VEXAPI_G_Ng_r(a, 1.0);
    EXPECT_EQ(tape()->byte_pos, pos);
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 2);
    EXPECT_EQ(r, (kMaxSlot << 4 | 1) | thread_state().session_generation << 40);  // r | generation << 40
    EXPECT_EQ(var_ref_count(tape(), code(a)), 0u);
    EXPECT_EQ(VEXAPI_Ctl_StopRecording(), nullptr);
}

TEST_F(HandleUnary, CallSiteListFollowsTheSharedSequence) {
    start({{3, 1}});
    GHandle a = operand(3);
    for (int i = 0; i < 3; ++i) VEXAPI_G_Cosg(a, 0.0);
    EXPECT_EQ(tape()->per_op_sites.size, 0u);
    VEXAPI_G_Cosg_DBG(a, 0.0, nullptr);  // a null site never starts the list
    EXPECT_EQ(tape()->per_op_sites.size, 0u);
    VEXAPI_G_Cosg_r_DBG(VEXAPI_G_Cosg(a, 0.0), 0.0, &kSite);
    ASSERT_EQ(tape()->per_op_sites.size, 6u);
    EXPECT_EQ(tape()->per_op_sites.data[4], nullptr);
    EXPECT_EQ(tape()->per_op_sites.data[5], &kSite);
    double unbound = 0.0;
    VEXAPI_G_Cost(&unbound);  // an unbound address: nothing recorded
    EXPECT_EQ(tape()->per_op_sites.size, 6u);
    VEXAPI_G_Cosg(a, 0.0);  // a plain recorder adds a null entry once the list is in use
    ASSERT_EQ(tape()->per_op_sites.size, 7u);
    EXPECT_EQ(tape()->per_op_sites.data[6], nullptr);
}

// A model recorded through the handle recorders and through the address recorders leaves the
// same tape: the same records, constants, frozen values, needed bits, slot lives and outputs,
// so the same gradients on replay.
TEST_F(HandleUnary, ModelThroughHandlesEqualsModelThroughAddresses) {
    const RecordingOption opts[] = {{3, 1}, {5, 2}};
    auto record = [&](bool handles) {
        VEXAPI_Ctl_StartRecordingWithOptions(opts, 2);
        double x = 0.7, w = 0.3, z = 0;
        VEXAPI_MarkAsInput(&x);
        VEXAPI_MarkAsDiff(&w);
        const double sx = std::sin(x), ex = std::exp(sx), ax = std::fabs(-ex);
        const double cw = std::cbrt(w), lw = std::log1p(w);
        if (handles) {
            GHandle t = VEXAPI_G_Sint(&x);
            t = VEXAPI_G_Eg_r_DBG(t, sx, &kSite);
            t = VEXAPI_G_Ng_r(t, ex);
            t = VEXAPI_G_Absg_r(t, -ex);
            GHandle u = VEXAPI_G_Cbrtt(&w);
            GHandle l = VEXAPI_G_Log1pt_DBG(&w, &kSite);
            VEXAPI_CheckPoint();
            GHandle b = VEXAPI_G_IsNang(t, ax);
            GHandle s = VEXAPI_G_Ifg(b, false, l, lw, u, cw);
            VEXAPI_VarGDestructor(b);
            VEXAPI_VarGDestructor(l);
            VEXAPI_VarGDestructor(u);
            s = VEXAPI_G_Tanhg_r(s, cw);
            GHandle f = VEXAPI_G_Floorg_r(VEXAPI_G_Sqrtg(t, ax), std::sqrt(ax));
            VEXAPI_VarGDestructor(t);
            VEXAPI_VarGDestructor(f);
            VEXAPI_AssignG(s, &z, 1);
        } else {
            double t = 0, u = 0, l = 0, s = 0, f = 0, q = 0;
            bool b = false;
            VEXAPI_Sint(&x, &t);
            t = sx;
            VEXAPI_Et_DBG(&t, &t, &kSite);
            t = ex;
            VEXAPI_Nt(&t, &t);
            t = -ex;
            VEXAPI_Abst(&t, &t);
            t = ax;
            VEXAPI_Cbrtt(&w, &u);
            u = cw;
            VEXAPI_Log1pt_DBG(&w, &l, &kSite);
            l = lw;
            VEXAPI_CheckPoint();
            VEXAPI_IsNan(&t, &b);
            VEXAPI_If(&b, &l, &u, &s);
            VEXAPI_BoolDestructor(&b);
            VEXAPI_VarDestructor(&l);
            VEXAPI_VarDestructor(&u);
            s = cw;
            VEXAPI_Tanht(&s, &s);
            VEXAPI_Sqrtt(&t, &q);
            q = std::sqrt(ax);
            VEXAPI_Floort(&q, &f);
            VEXAPI_VarDestructor(&q);
            VEXAPI_VarDestructor(&t);
            VEXAPI_VarDestructor(&f);
            VEXAPI_Assign(&s, &z, 1);
        }
        VEXAPI_MarkAsOutput(&z);
        TapeSnapshot snap = TapeSnapshot::of(tape());
        testing_support::expect_sealed_ops(snap, stop());
        return snap;
    };
    TapeSnapshot by_address = record(false);
    TapeSnapshot by_handle = record(true);
    EXPECT_GE(by_handle.ops.size(), 12u * 16u);
    EXPECT_EQ(by_handle.switches.size(), sizeof(CmpSwitch));
    testing_support::expect_same_tape(by_address, by_handle);
}

}  // namespace
