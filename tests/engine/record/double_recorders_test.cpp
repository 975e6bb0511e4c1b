// Recorders on client doubles: every export against every operand kind, the exact records of a
// small model, division by constants, switch rows of abs, call sites, failures.
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "record_fixture.h"
#include "tape_snapshot.h"

using namespace vexang;
using vexang::testing_support::RecorderTest;

namespace {

enum class Form { T, TBool, TT, TC, CT, TTBool };

struct Export {
    std::string name;
    Form form;
    u8 op;
    void* plain;
    void* dbg;
};

void PrintTo(const Export& e, std::ostream* os) { *os << e.name; }

std::vector<Export> double_exports() {
    std::vector<Export> v;
#define ROW(form) [](const char* n, u8 op, void* p, void* d) { return Export{n, form, op, p, d}; }
#define T_ROW(name, op) v.push_back(ROW(Form::T)(#name, op, (void*)&VEXAPI_##name, (void*)&VEXAPI_##name##_DBG));
#define TB_ROW(name, op) v.push_back(ROW(Form::TBool)(#name, op, (void*)&VEXAPI_##name, (void*)&VEXAPI_##name##_DBG));
#define TT_ROW(name, op) v.push_back(ROW(Form::TT)(#name, op, (void*)&VEXAPI_##name, (void*)&VEXAPI_##name##_DBG));
#define TC_ROW(name, op) v.push_back(ROW(Form::TC)(#name, op, (void*)&VEXAPI_##name, (void*)&VEXAPI_##name##_DBG));
#define CT_ROW(name, op) v.push_back(ROW(Form::CT)(#name, op, (void*)&VEXAPI_##name, (void*)&VEXAPI_##name##_DBG));
#define TTB_ROW(name, op) v.push_back(ROW(Form::TTBool)(#name, op, (void*)&VEXAPI_##name, (void*)&VEXAPI_##name##_DBG));
    VEXAPI_DOUBLE_RECORDERS_T(T_ROW)
    VEXAPI_DOUBLE_RECORDERS_T_BOOL(TB_ROW)
    VEXAPI_DOUBLE_RECORDERS_TT(TT_ROW)
    VEXAPI_DOUBLE_RECORDERS_TC(TC_ROW)
    VEXAPI_DOUBLE_RECORDERS_CT(CT_ROW)
    VEXAPI_DOUBLE_RECORDERS_TT_BOOL(TTB_ROW)
#undef ROW
#undef TTB_ROW
#undef T_ROW
#undef TB_ROW
#undef TT_ROW
#undef TC_ROW
#undef CT_ROW
    return v;
}

using FnT = void (*)(const double*, double*);
using FnTD = void (*)(const double*, double*, const CallSiteRecord*);
using FnTB = void (*)(const double*, bool*);
using FnTBD = void (*)(const double*, bool*, const CallSiteRecord*);
using FnTT = void (*)(const double*, const double*, double*);
using FnTTD = void (*)(const double*, const double*, double*, const CallSiteRecord*);
using FnTTB = void (*)(const double*, const double*, bool*);
using FnTTBD = void (*)(const double*, const double*, bool*, const CallSiteRecord*);
using FnTC = void (*)(const double*, double, double*);
using FnTCD = void (*)(const double*, double, double*, const CallSiteRecord*);
using FnCT = void (*)(double, const double*, double*);
using FnCTD = void (*)(double, const double*, double*, const CallSiteRecord*);

// Calls an export (its _DBG twin when site is set); out is a double or a bool cell.
void call_export(const Export& e, const double* a, const double* b, double c, void* out, const CallSiteRecord* site) {
    switch (e.form) {
        case Form::T:
            site ? reinterpret_cast<FnTD>(e.dbg)(a, static_cast<double*>(out), site)
                 : reinterpret_cast<FnT>(e.plain)(a, static_cast<double*>(out));
            break;
        case Form::TBool:
            site ? reinterpret_cast<FnTBD>(e.dbg)(a, static_cast<bool*>(out), site)
                 : reinterpret_cast<FnTB>(e.plain)(a, static_cast<bool*>(out));
            break;
        case Form::TT:
            site ? reinterpret_cast<FnTTD>(e.dbg)(a, b, static_cast<double*>(out), site)
                 : reinterpret_cast<FnTT>(e.plain)(a, b, static_cast<double*>(out));
            break;
        case Form::TTBool:
            site ? reinterpret_cast<FnTTBD>(e.dbg)(a, b, static_cast<bool*>(out), site)
                 : reinterpret_cast<FnTTB>(e.plain)(a, b, static_cast<bool*>(out));
            break;
        case Form::TC:
            site ? reinterpret_cast<FnTCD>(e.dbg)(a, c, static_cast<double*>(out), site)
                 : reinterpret_cast<FnTC>(e.plain)(a, c, static_cast<double*>(out));
            break;
        case Form::CT:
            site ? reinterpret_cast<FnCTD>(e.dbg)(c, b, static_cast<double*>(out), site)
                 : reinterpret_cast<FnCT>(e.plain)(c, b, static_cast<double*>(out));
            break;
    }
}

// The C library value a recorder captures as the result of the ops that need it.
double libm_result(u8 op, double x, double y) {
    switch (op) {
        case ExpT: return std::exp(x);
        case SqrtT: return std::sqrt(x);
        case TanT: return std::tan(x);
        case TanhT: return std::tanh(x);
        case CbrtT: return std::cbrt(x);
        case PowTT: return std::pow(x, y);
        default: return 0.0;
    }
}

bool is_rounding(u8 op) { return op == FloorT || op == CeilT || op == TruncT; }
bool is_cmp(u8 op) { return op >= CmpLT && op <= CmpNE; }

// The operand kinds of the table: passive, random scalar, differentiable scalar, random
// differentiable scalar, and the per-lane kinds.
const u8 kKinds[] = {0, 1, 2, 3, 5, 6, 7};

class EveryExport : public RecorderTest, public ::testing::WithParamInterface<Export> {};

// What one call must leave, worked out from the recording rules independently of the recorders.
TEST_P(EveryExport, RecordsTheSpecifiedOp) {
    const Export& e = GetParam();
    start({{3, 1}});
    Tape* t = tape();
    static const CallSiteRecord site{"f.cpp", 7, 3, "fn", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr};
    const double va = 0.5, vb = 0.25, vc = 0.75;
    const bool two = e.form == Form::TT || e.form == Form::TC || e.form == Form::CT || e.form == Form::TTBool;
    const bool bool_out = e.form == Form::TBool || e.form == Form::TTBool;
    int calls = 0;
    for (u8 ka : kKinds) {
        for (u8 kb : two ? std::vector<u8>(std::begin(kKinds), std::end(kKinds)) : std::vector<u8>{0}) {
            if (e.form == Form::TC && kb != 0) continue;  // the second operand is a value
            if (e.form == Form::CT && ka != 0) continue;  // the first operand is a value
            SCOPED_TRACE(e.name + " ka=" + std::to_string(ka) + " kb=" + std::to_string(kb));
            const bool dbg = (calls++ & 1) != 0;
            double* a = var_cell(e.form == Form::CT ? 0 : ka, va);
            double* b = var_cell(e.form == Form::TC ? 0 : kb, vb);
            // The out address names a variable before the call: the recorder must rebind or unbind it.
            void* out = bool_out ? static_cast<void*>(var_bool(9, false)) : var_cell(7, 9.0);
            u64 old_out = code_of(out);
            u64 ca = e.form == Form::CT ? 0 : code_of(a);
            u64 cb = e.form == Form::TC ? 0 : code_of(b);
            // Operand values as the recorder sees them (a by-value operand is vc).
            double xa = e.form == Form::CT ? vc : va;
            double xb = e.form == Form::TC ? vc : vb;
            u64 pos = t->byte_pos, consts = t->constants.size;
            t->uses_div = t->uses_transc = 0;

            call_export(e, a, b, vc, out, dbg ? &site : nullptr);

            EXPECT_EQ(var_ref_count(t, old_out), 0u) << "the out address's old variable keeps its reference";
            if (!ca && !cb) {
                EXPECT_EQ(t->byte_pos, pos);
                EXPECT_EQ(t->constants.size, consts);
                EXPECT_EQ(t->uses_div | t->uses_transc, 0);
                EXPECT_EQ(code_of(out), 0u);
                continue;
            }
            // Expected opcode and operands.
            u8 op = e.op;
            u64 o1 = ca, o2 = cb;
            double v1 = xa, v2 = xb;
            if (two && !cb) {  // second operand passive
                double k = xb;
                if (op == DivTT && std::fabs(k) == 0.25) {  // exact reciprocal of 0.25: 4
                    op = MulTT;
                    k = 1.0 / k;
                }
                o2 = pooled(k);
                v2 = k;
            } else if (two && !ca) {  // first operand passive
                if (op == AddTT || op == MulTT || is_cmp(op)) {
                    if (op == CmpLT) op = CmpGT;
                    else if (op == CmpGT) op = CmpLT;
                    else if (op == CmpLE) op = CmpGE;
                    else if (op == CmpGE) op = CmpLE;
                    o1 = cb;
                    o2 = pooled(xa);
                    v1 = xb;
                    v2 = xa;
                } else {
                    o1 = pooled(xa);
                }
            }
            ASSERT_NE(o1, ~u64{0}) << "constant not pooled";
            ASSERT_NE(o2, ~u64{0}) << "constant not pooled";
            u8 k1 = o1 & 15, k2 = o2 & 15;
            // Result kind, and whether anything is recorded.
            u8 k;
            bool recorded;
            if (e.form == Form::TBool || is_cmp(op)) {
                k = ((k1 | k2) & 5) | 8;
                recorded = k & 1;
            } else if (is_rounding(op)) {
                k = k1 & 5;
                recorded = k & 1;
            } else {
                k = (k1 | k2) & 7;
                recorded = true;
            }
            // Usage flags are set whenever the op gets as far as its kind, recorded or not.
            EXPECT_EQ(t->uses_transc, opcode_uses_transc(op)) << int(op);
            EXPECT_EQ(t->uses_div, opcode_uses_div(op)) << int(op);
            if (!recorded) {
                EXPECT_EQ(t->byte_pos, pos);
                EXPECT_EQ(code_of(out), 0u);
                continue;
            }
            ASSERT_EQ(t->byte_pos, pos + 16);
            DecodedEntry d = last_entry();
            EXPECT_EQ(d.opcode, op);
            EXPECT_EQ(d.operand1, o1);
            EXPECT_EQ(d.operand2, o2);
            EXPECT_EQ(d.result & 15, k);
            EXPECT_EQ(code_of(out), d.result);
            EXPECT_EQ(var_ref_count(t, d.result), 1u);
            // Call-site entry: the twin's site while tracking is on, null for the plain export.
            ASSERT_GT(t->per_op_sites.size, 0u) << "the first _DBG call starts the list";
            EXPECT_EQ(t->per_op_sites.size, op_count(t));
            EXPECT_EQ(t->per_op_sites.data[t->per_op_sites.size - 1], dbg ? &site : nullptr);
            // Captures: a differentiable operand's adjoint needs the values its row names.
            const OpDescriptor& row = op_descriptor(op);
            u8 live = ((k1 & 0xA) == 2 ? 1 : 0) | ((k2 & 0xA) == 2 ? 2 : 0);
            bool random = k & 1;
            auto check_operand = [&](u64 code, bool needed, double value) {
                if ((code & 15) == 0) return;
                double got;
                if (code & 1) {
                    EXPECT_EQ(var_is_needed(t, code), needed) << std::hex << code;
                    EXPECT_FALSE(frozen(code, &got));
                } else if (needed || random) {
                    ASSERT_TRUE(frozen(code, &got)) << std::hex << code;
                    EXPECT_EQ(got, value);
                } else {
                    EXPECT_FALSE(frozen(code, &got)) << std::hex << code;
                    EXPECT_FALSE(var_is_needed(t, code));
                }
            };
            check_operand(o1, (row.need_a & live) != 0, v1);
            if (o2 != o1) check_operand(o2, (row.need_b & live) != 0, v2);
            bool result_needed = (row.need_r & live) != 0;
            EXPECT_EQ(var_is_needed(t, d.result), result_needed);
            double got;
            if (result_needed && !random) {
                ASSERT_TRUE(frozen(d.result, &got));
                EXPECT_EQ(got, libm_result(op, xa, xb));
            } else {
                EXPECT_FALSE(frozen(d.result, &got));
            }
        }
    }
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 0);
}

INSTANTIATE_TEST_SUITE_P(DoubleRecorders, EveryExport, ::testing::ValuesIn(double_exports()),
                         [](const ::testing::TestParamInfo<Export>& i) { return i.param.name; });

TEST(DoubleRecorderTable, ListsEveryExportOnce) {
    std::vector<Export> v = double_exports();
    EXPECT_EQ(v.size(), 22u + 3u + 3u + 8u + 8u + 6u + 6u);
    for (size_t i = 0; i < v.size(); ++i)
        for (size_t j = i + 1; j < v.size(); ++j) EXPECT_NE(v[i].name, v[j].name);
}

class DoubleRecorders : public RecorderTest {};

// out = x*x + 3 on a marked input: two records, byte for byte.
TEST_F(DoubleRecorders, SquarePlusThreeGivesExactRecords) {
    start();
    double x = 2.0, y = 4.0, z = 7.0;
    ASSERT_EQ(VEXAPI_MarkAsInput(&x), 0x17u);
    VEXAPI_Mtt(&x, &x, &y);
    VEXAPI_Atc(&y, 3.0, &z);
    VEXAPI_MarkAsOutput(&z);
    EXPECT_TRUE(var_is_needed(tape(), 0x17));   // x * x needs x
    EXPECT_FALSE(var_is_needed(tape(), 0x27));  // y + 3 needs nothing
    Tape* t = stop();
    ASSERT_NE(t, nullptr);
    const u8 expected[32] = {
        0x02, 0x27, 0, 0, 0, 0, 0x17, 0, 0, 0, 0, 0x17, 0, 0, 0, 0,  // MulTT y = x * x
        0x00, 0x37, 0, 0, 0, 0, 0x27, 0, 0, 0, 0, 0x10, 0, 0, 0, 0,  // AddTT z = y + c1
    };
    ASSERT_EQ(VEXAPI_Ctl_TapeBytes(t), 32u);
    u8 bytes[32];
    ASSERT_EQ(VEXAPI_Ctl_TapeCopyBytes(t, bytes, sizeof bytes), 32u);
    EXPECT_EQ(std::memcmp(bytes, expected, 32), 0);
    ASSERT_EQ(VEXAPI_Ctl_TapeConstantsCount(t), 2u);
    double three;
    std::memcpy(&three, &VEXAPI_Ctl_TapeConstantsData(t)[1], 8);
    EXPECT_EQ(three, 3.0);
    ASSERT_EQ(t->outputs.size, 1u);
    EXPECT_EQ(t->outputs.data[0], 0x37u);
    EXPECT_EQ(VEXAPI_Ctl_TapeTranscScratchRows(t), 0u);
}

struct DivCase {
    double c;
    bool fast;
    u8 op;
    double pooled;  // the constant recorded as operand 2
};

class DivisionByConstant : public RecorderTest, public ::testing::WithParamInterface<DivCase> {
protected:
    void TearDown() override {
        unsetenv("VEXANG_FAST_CONST_DIV");
        test_reset_fast_const_div();
        RecorderTest::TearDown();
    }
};

TEST_P(DivisionByConstant, RewritesOnlyExactReciprocals) {
    const DivCase& k = GetParam();
    if (k.fast) setenv("VEXANG_FAST_CONST_DIV", "1", 1);
    else unsetenv("VEXANG_FAST_CONST_DIV");
    test_reset_fast_const_div();
    start();
    double x = 1.5, y = 0;
    VEXAPI_MarkAsInput(&x);
    VEXAPI_Dtc(&x, k.c, &y);
    DecodedEntry d = last_entry();
    EXPECT_EQ(d.opcode, k.op);
    EXPECT_EQ(d.operand1, code_of(&x));
    u64 bits;
    std::memcpy(&bits, &tape()->constants.data[d.operand2 >> 4], 8);
    u64 want;
    std::memcpy(&want, &k.pooled, 8);
    EXPECT_EQ(bits, want);
    EXPECT_EQ(tape()->uses_div, k.op == DivTT);
    Tape* t = stop();
    EXPECT_EQ(VEXAPI_Ctl_TapeTranscScratchRows(t), k.op == DivTT ? 448u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DivisionByConstant,
    ::testing::Values(DivCase{4.0, false, MulTT, 0.25}, DivCase{-0.5, false, MulTT, -2.0},
                      DivCase{3.0, false, DivTT, 3.0}, DivCase{3.0, true, MulTT, 1.0 / 3.0},
                      DivCase{0.0, true, DivTT, 0.0}, DivCase{NAN, true, DivTT, NAN},
                      DivCase{0x1p1023, false, DivTT, 0x1p1023}, DivCase{0x1p1023, true, MulTT, 0x1p-1023}));

TEST_F(DoubleRecorders, DivisionRewriteAppliesToAPassiveDivisorAddressOnly) {
    start();
    double* a = var_cell(3, 2.0);
    double* p8 = cell(8.0);
    double y = 0;
    VEXAPI_Dtt(a, p8, &y);
    EXPECT_EQ(last_entry().opcode, MulTT);
    EXPECT_EQ(last_entry().operand2, pooled(0.125));
    VEXAPI_Dtt(p8, a, &y);  // constant dividend: never rewritten
    EXPECT_EQ(last_entry().opcode, DivTT);
    EXPECT_EQ(last_entry().operand1, pooled(8.0));
    EXPECT_EQ(last_entry().operand2, code_of(a));
    VEXAPI_Dct(4.0, a, &y);
    EXPECT_EQ(last_entry().opcode, DivTT);
}

TEST_F(DoubleRecorders, PowerCapturesTheLibraryResult) {
    start();
    double* b = var_cell(2, 0.3);
    double y = 0;
    VEXAPI_Powct(2.0, b, &y);
    DecodedEntry d = last_entry();
    EXPECT_EQ(d.opcode, PowTT);
    EXPECT_EQ(d.operand1, pooled(2.0));
    double got;
    ASSERT_TRUE(frozen(d.result, &got));
    EXPECT_EQ(got, std::pow(2.0, 0.3));
    EXPECT_FALSE(frozen(code_of(b), &got));  // PowTT(k, y) keeps only the result
    EXPECT_EQ(tape()->uses_transc, 1);
}

TEST_F(DoubleRecorders, ConstantsInternByBitPattern) {
    start();
    double* a = var_cell(1, 1.0);
    double y = 0;
    u64 n = tape()->constants.size;
    VEXAPI_Atc(a, 0.0, &y);
    VEXAPI_Mtc(a, 0.0, &y);
    VEXAPI_Atc(a, -0.0, &y);
    EXPECT_EQ(tape()->constants.size, n + 2);
    VEXAPI_Mtc(a, 1.0, &y);  // no identity is folded
    EXPECT_EQ(last_entry().opcode, MulTT);
}

// The plain exports take a common-case path; the _DBG exports with tracing off take the full one.
// Both must leave the same tape, constant pool and variable state, with more distinct constants
// than the constant cache holds (misses, evictions and repeats), passive and unbound operands.
TEST_F(DoubleRecorders, ConstantOperandsRecordAlikeOnBothPaths) {
    static const CallSiteRecord site{"a.cpp", 1, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr};
    struct Run {
        std::vector<u8> bytes;
        std::vector<u64> constants;
        u64 needed = 0;
    };
    auto run = [&](bool dbg) {
        start();
        double* x = var_cell(1, 1.5);
        double* p = cell(2.0);
        double y[4] = {};
        for (int i = 0; i < 40; ++i) {
            const double k = 0.25 * (i % 13) - 1.0;
            double* in = i % 7 == 3 ? p : i % 2 ? &y[i % 4] : x;
            double* out = &y[(i + 1) % 4];
            if (dbg) {
                if (i % 3 == 0) VEXAPI_Mtc_DBG(in, k, out, &site);
                else if (i % 3 == 1) VEXAPI_Atc_DBG(in, k, out, &site);
                else VEXAPI_Stc_DBG(in, k, out, &site);
            } else {
                if (i % 3 == 0) VEXAPI_Mtc(in, k, out);
                else if (i % 3 == 1) VEXAPI_Atc(in, k, out);
                else VEXAPI_Stc(in, k, out);
            }
        }
        for (double& v : y) VEXAPI_MarkAsOutput(&v);
        Run r;
        for (u64 s = 1; s < tape()->next_fresh[1]; ++s) r.needed += u64{var_is_needed(tape(), make_code(s, 1))} << (s % 64);
        Tape* t = stop();
        EXPECT_NE(t, nullptr);
        if (!t) return r;
        r.bytes.resize(VEXAPI_Ctl_TapeBytes(t));
        VEXAPI_Ctl_TapeCopyBytes(t, r.bytes.data(), r.bytes.size());
        const u64* c = VEXAPI_Ctl_TapeConstantsData(t);
        r.constants.assign(c, c + VEXAPI_Ctl_TapeConstantsCount(t));
        return r;
    };
    const Run fast = run(false), full = run(true);
    EXPECT_GT(fast.constants.size(), 9u);
    EXPECT_GT(fast.bytes.size(), 16u * 30);
    EXPECT_EQ(fast.bytes, full.bytes);
    EXPECT_EQ(fast.constants, full.constants);
    EXPECT_EQ(fast.needed, full.needed);
}

// Every constant new (each one misses the constant cache and is interned first) while every
// result takes a fresh slot, so that the common path meets each growth of the slot table after
// it has begun the op record; with releases in between, reused slots too, and some operands
// active but not random (with constants new and repeated). Both paths must leave the same tape,
// constants, slot records and free lists.
TEST_F(DoubleRecorders, NewConstantsAcrossTableGrowthRecordAlikeOnBothPaths) {
    using vexang::testing_support::TapeSnapshot;
    static const CallSiteRecord site{"a.cpp", 1, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr};
    const int n = 3000;
    auto run = [&](bool dbg, std::vector<double>& y) {
        start();
        double* x = var_cell(1, 1.5);
        double* frozen = var_cell(2, 0.5);
        const u64 size_before = tape()->slot_tables[1].size;
        for (int i = 0; i < n; ++i) {
            const double k = i % 11 == 10 ? 2.0 : 1.0 + i * 0x1p-20;
            const double* in = i % 3 == 2 ? &y[i - 1] : i % 11 >= 9 ? frozen : x;
            if (i % 2) dbg ? VEXAPI_Mtc_DBG(in, k, &y[i], &site) : VEXAPI_Mtc(in, k, &y[i]);
            else dbg ? VEXAPI_Atc_DBG(in, k, &y[i], &site) : VEXAPI_Atc(in, k, &y[i]);
            if (i % 5 == 4) VEXAPI_VarDestructor(&y[i - 2]);
        }
        EXPECT_GT(tape()->slot_tables[1].size, size_before);
        TapeSnapshot snap = TapeSnapshot::of(tape());
        EXPECT_NE(stop(), nullptr);
        return snap;
    };
    std::vector<double> y1(n), y2(n);
    const TapeSnapshot fast = run(false, y1), full = run(true, y2);
    EXPECT_EQ(fast.ops.size(), 16u * n);
    EXPECT_GT(fast.constants.size(), u64(n) * 9 / 10);
    vexang::testing_support::expect_same_tape(fast, full);
}

// With slot reuse off, a released slot goes to the free list but no common path (two
// addresses, an address and a value, one address) draws it; the next recording, with reuse on,
// draws it again on each of them.
TEST_F(DoubleRecorders, CommonPathsDrawFreedSlotsOnlyWithReuseOn) {
    for (const u64 reuse_off : {1, 0, 1}) {
        start({{2, reuse_off}});
        double* x = var_cell(1, 1.5);
        double y[4] = {};
        VEXAPI_Att(x, x, &y[0]);
        for (int i = 0; i < 3; ++i) {
            const u64 freed = shadow_lookup(ctx(), &y[0]);
            VEXAPI_VarDestructor(&y[0]);
            ASSERT_EQ(tape()->free_lists[1].size, reuse_off ? u64(i) + 1 : 1u);
            if (i == 0) VEXAPI_Mtt(x, x, &y[0]);
            else if (i == 1) VEXAPI_Mtc(x, 3.0, &y[0]);
            else VEXAPI_Nt(x, &y[0]);
            const u64 got = shadow_lookup(ctx(), &y[0]);
            EXPECT_EQ(got == freed, !reuse_off) << i;
            EXPECT_EQ(slot_record(tape(), got)->reused, !reuse_off) << i;
        }
        EXPECT_NE(stop(), nullptr);
    }
}

// Fresh results up to where a large slot table covers one more slot at a time, on both paths.
TEST_F(DoubleRecorders, FreshSlotsOfALargeTableRecordAlikeOnBothPaths) {
    static const CallSiteRecord site{"a.cpp", 1, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr};
    const u64 n = 2 * kTableStepFrom - 100;
    auto run = [&](bool dbg, std::vector<double>& y) {
        start();
        double* x = var_cell(1, 0.5);
        for (u64 i = 0; i < n; ++i) {
            if (dbg) VEXAPI_Att_DBG(x, i ? &y[i - 1] : x, &y[i], &site);
            else VEXAPI_Att(x, i ? &y[i - 1] : x, &y[i]);
        }
        EXPECT_EQ(tape()->slot_tables[1].size, tape()->next_fresh[1]);
        Tape* t = stop();
        std::vector<u8> bytes(t ? VEXAPI_Ctl_TapeBytes(t) : 0);
        if (t) VEXAPI_Ctl_TapeCopyBytes(t, bytes.data(), bytes.size());
        return bytes;
    };
    std::vector<double> y1(n), y2(n);
    const std::vector<u8> fast = run(false, y1), full = run(true, y2);
    EXPECT_EQ(fast.size(), 16 * n);
    EXPECT_EQ(fast, full);
}

// One- and two-operand ops on random, random-diff and non-random operands, with releases in
// between (slot reuse, needed slots never freed, flag bytes set with gaps before them) and then
// fresh results past where a large table covers one more slot at a time: the plain exports
// (common-case paths) and the _DBG exports with tracing off (full paths) leave equal tapes,
// slot records, flags, free lists and captured values.
TEST_F(DoubleRecorders, OpsWithNeededValuesRecordAlikeOnBothPaths) {
    using vexang::testing_support::TapeSnapshot;
    static const CallSiteRecord site{"a.cpp", 1, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr};
    const u64 chain = kTableStepFrom + 200;
    auto run = [&](bool dbg, std::vector<double>& y, std::vector<double>& z) {
        start();
        double* in[4] = {var_cell(1, 0.75), var_cell(3, 0.5), var_cell(2, 0.25), var_cell(7, 1.25)};
        bool flag = false;
        for (int i = 0; i < 300; ++i) {
            double* a = i % 11 == 5 ? in[2] : i % 5 == 0 ? in[i % 4] : &y[(i + 3) % 8];
            double* b = i % 7 == 3 ? in[(i / 7) % 4] : &y[(i + 5) % 8];
            double* out = &y[i % 8];
            switch (i % 9) {
                case 0: dbg ? VEXAPI_Et_DBG(a, out, &site) : VEXAPI_Et(a, out); break;
                case 1: dbg ? VEXAPI_Lt_DBG(a, out, &site) : VEXAPI_Lt(a, out); break;
                case 2: dbg ? VEXAPI_Sqrtt_DBG(a, out, &site) : VEXAPI_Sqrtt(a, out); break;
                case 3: dbg ? VEXAPI_Mtt_DBG(a, b, out, &site) : VEXAPI_Mtt(a, b, out); break;
                case 4: dbg ? VEXAPI_Dtt_DBG(a, b, out, &site) : VEXAPI_Dtt(a, b, out); break;
                case 5: dbg ? VEXAPI_Sint_DBG(a, out, &site) : VEXAPI_Sint(a, out); break;
                case 6: dbg ? VEXAPI_Att_DBG(a, b, out, &site) : VEXAPI_Att(a, b, out); break;
                case 7: dbg ? VEXAPI_Nt_DBG(a, out, &site) : VEXAPI_Nt(a, out); break;
                default: dbg ? VEXAPI_IsNan_DBG(a, &flag, &site) : VEXAPI_IsNan(a, &flag); break;
            }
            if (i % 4 == 1) VEXAPI_VarDestructor(&y[(i + 6) % 8]);
        }
        // Fresh needed results, one after the other, past kTableStepFrom slots.
        for (u64 i = 0; i < chain; ++i) {
            const double* a = i ? &z[i - 1] : in[0];
            if (i % 2) dbg ? VEXAPI_Et_DBG(a, &z[i], &site) : VEXAPI_Et(a, &z[i]);
            else dbg ? VEXAPI_Mtt_DBG(a, in[1], &z[i], &site) : VEXAPI_Mtt(a, in[1], &z[i]);
        }
        EXPECT_GT(tape()->slot_tables[3].size, kTableStepFrom);
        TapeSnapshot snap = TapeSnapshot::of(tape());
        EXPECT_NE(stop(), nullptr);
        return snap;
    };
    std::vector<double> y1(8, 0.5), z1(chain), y2(8, 0.5), z2(chain);
    const TapeSnapshot fast = run(false, y1, z1), full = run(true, y2, z2);
    EXPECT_GT(fast.ops.size(), 16u * chain);
    vexang::testing_support::expect_same_tape(fast, full);
}

// Operands and out addresses in one 4 KiB part or in different ones, on the heap and on the
// stack, an out address that is an operand, and out addresses in an operand's part but of
// another shard (not 8-aligned; a recorder never reads the out address): the plain exports (one
// cache probe serves addresses that share a part) and the _DBG exports with tracing off (the
// map's own lookups) leave equal tapes, slot records and free lists, and bind the same codes.
TEST_F(DoubleRecorders, AddressesSharingACachePartRecordAlikeOnBothPaths) {
    using vexang::testing_support::TapeSnapshot;
    static const CallSiteRecord site{"a.cpp", 1, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr};
    struct Run {
        TapeSnapshot snap;
        std::vector<u64> bound;
    };
    auto run = [&](bool dbg) {
        std::vector<double> heap(1600, 0.75);  // three 4 KiB parts at least
        alignas(4096) double stack[1024];      // two parts
        for (double& v : stack) v = 1.25;
        double* const places[] = {&heap[0],  &heap[1],  &heap[510], &heap[511], &heap[512], &heap[513],
                                  &heap[1500], &stack[0], &stack[1], &stack[511], &stack[512], &stack[900]};
        const int n = sizeof(places) / sizeof(places[0]);
        // The same address 3 bytes on: the operand's part, another shard.
        auto odd = [](double* p) { return reinterpret_cast<double*>(reinterpret_cast<char*>(p) + 3); };
        start();
        for (double* p : places) VEXAPI_MarkAsInput(p);
        for (int i = 0; i < 400; ++i) {
            double* a = places[i % n];
            double* b = places[(i * 7 + 3) % n];
            double* out = i % 5 == 0 ? a : i % 5 == 1 ? b : i % 5 == 2 ? odd(a) : i % 5 == 3 ? odd(b) : places[(i * 5 + 1) % n];
            const double k = 0.5 + (i % 3);
            switch (i % 8) {
                case 0: dbg ? VEXAPI_Att_DBG(a, b, out, &site) : VEXAPI_Att(a, b, out); break;
                case 1: dbg ? VEXAPI_Stt_DBG(a, b, out, &site) : VEXAPI_Stt(a, b, out); break;
                case 2: dbg ? VEXAPI_Mtt_DBG(a, b, out, &site) : VEXAPI_Mtt(a, b, out); break;
                case 3: dbg ? VEXAPI_Dtt_DBG(a, b, out, &site) : VEXAPI_Dtt(a, b, out); break;
                case 4: dbg ? VEXAPI_Mtc_DBG(a, k, out, &site) : VEXAPI_Mtc(a, k, out); break;
                case 5: dbg ? VEXAPI_Stc_DBG(a, k, out, &site) : VEXAPI_Stc(a, k, out); break;
                case 6: dbg ? VEXAPI_Et_DBG(a, out, &site) : VEXAPI_Et(a, out); break;
                default: dbg ? VEXAPI_Nt_DBG(a, out, &site) : VEXAPI_Nt(a, out); break;
            }
            // An operand whose binding moved to a shard of its part: bound again from there.
            if (i % 5 >= 2 && i % 5 <= 3 && i % 3 == 0) VEXAPI_Assign(out, i % 5 == 2 ? a : b, 1);
            if (i % 11 == 10) VEXAPI_VarDestructor(odd(places[i % n]));
        }
        Run r;
        for (double* p : places) r.bound.insert(r.bound.end(), {code_of(p), code_of(odd(p))});
        r.snap = TapeSnapshot::of(tape());
        EXPECT_NE(stop(), nullptr);
        return r;
    };
    const Run fast = run(false), full = run(true);
    EXPECT_EQ(fast.snap.ops.size(), 16u * 400);
    EXPECT_EQ(fast.bound, full.bound);
    vexang::testing_support::expect_same_tape(fast.snap, full.snap);
}

// The op at the break position leaves the common paths for the full path, which records it the
// same: with the break at each op of a mix of common ops (two addresses, an address and a
// value, one address; reused and fresh result slots), the tape, slot records and free lists are
// those of the recording without a break position.
TEST_F(DoubleRecorders, OpAtTheBreakPositionRecordsAlike) {
    using vexang::testing_support::TapeSnapshot;
    const u64 saved = VEXAPI_Ctl_GetBreakOnOpPos();
    const int n = 14;
    auto run = [&](u64 break_pos) {
        VEXAPI_Ctl_SetBreakOnOpPos(break_pos);
        start();
        double* x = var_cell(1, 0.75);
        double y[4] = {0.5, 0.5, 0.5, 0.5};
        for (int i = 0; i < n; ++i) {
            double* a = i < 2 ? x : &y[(i + 1) % 4];
            double* out = &y[i % 4];
            switch (i % 5) {
                case 0: VEXAPI_Att(a, x, out); break;
                case 1: VEXAPI_Mtc(a, 3.0 + i, out); break;
                case 2: VEXAPI_Stt(x, a, out); break;
                case 3: VEXAPI_Atc(a, 0.25, out); break;
                default: VEXAPI_Nt(a, out); break;
            }
            if (i % 3 == 2) VEXAPI_VarDestructor(&y[(i + 2) % 4]);
        }
        TapeSnapshot snap = TapeSnapshot::of(tape());
        EXPECT_NE(stop(), nullptr);
        VEXAPI_Ctl_SetBreakOnOpPos(saved);
        return snap;
    };
    const TapeSnapshot plain = run(~u64{0});
    const u64 ops = plain.ops.size() / 16;  // ops on unbound cells record nothing
    ASSERT_GE(ops, 10u);
    for (u64 i = 0; i < ops; ++i) {
        SCOPED_TRACE(i);
        vexang::testing_support::expect_same_tape(run(16 * i), plain);
    }
}

TEST_F(DoubleRecorders, AbsRegistersAKinkWhenAsked) {
    for (u64 mask : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(mask);
        start({{5, mask}});
        double* x = var_cell(3, -0.5);
        double* p = cell(1.0);
        double y = 0, z = 0;
        VEXAPI_Abst_DBG(x, &y, nullptr);
        VEXAPI_Abst(p, &z);  // passive: no row
        Tape* t = tape();
        ASSERT_EQ(t->switch_rows.size, (mask & 2) ? 1u : 0u);
        if (mask & 2) {
            const CmpSwitch& r = t->switch_rows.data[0];
            EXPECT_EQ(r.g, code_of(x));
            EXPECT_EQ(r.result, code_of(&y));
            EXPECT_EQ(r.entry_index, 0u);
            EXPECT_EQ(r.op, 8u);
            EXPECT_EQ(r.origin, 2u);
            EXPECT_EQ(r.a_is_const + r.b_is_const + r.is_assert, 0);
            EXPECT_EQ(r.g_record, -0.5);
            ASSERT_EQ(t->outputs.size, 1u);
            EXPECT_EQ(t->outputs.data[0], code_of(x));
            EXPECT_EQ(op_count(t), 1u);  // abs adds no op of its own
        }
        EXPECT_EQ(code_of(&z), 0u);
        stop();
    }
}

TEST_F(DoubleRecorders, CallSiteListStartsAtTheFirstTracedOp) {
    start({{3, 1}});
    double* x = var_cell(7, 1.0);
    double y = 0;
    static const CallSiteRecord site{"a.cpp", 1, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr};
    for (int i = 0; i < 5; ++i) VEXAPI_Sint(x, &y);
    VEXAPI_Ceilt(x, &y);  // plain exports never start the list
    EXPECT_EQ(tape()->per_op_sites.size, 0u);
    VEXAPI_Ceilt_DBG(x, &y, &site);
    ASSERT_EQ(tape()->per_op_sites.size, 7u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(tape()->per_op_sites.data[i], nullptr);
    EXPECT_EQ(tape()->per_op_sites.data[6], &site);
    VEXAPI_Sint(x, &y);
    ASSERT_EQ(tape()->per_op_sites.size, 8u);
    EXPECT_EQ(tape()->per_op_sites.data[7], nullptr);
}

TEST_F(DoubleRecorders, TracingOffLeavesTheListEmpty) {
    start();
    double* x = var_cell(7, 1.0);
    double y = 0;
    static const CallSiteRecord site{"a.cpp", 1, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr};
    VEXAPI_Et_DBG(x, &y, &site);
    EXPECT_EQ(tape()->per_op_sites.size, 0u);
}

TEST_F(DoubleRecorders, NothingHappensWithoutARecording) {
    double x = 1.0, y = 0.0;
    VEXAPI_Et(&x, &y);
    VEXAPI_Att(&x, &x, &y);
    VEXAPI_Dtc(&x, 3.0, &y);
    start();
    VEXAPI_MarkAsInput(&x);
    VEXAPI_MarkAsInput(&y);
    VEXAPI_Ctl_PauseRecording();
    u64 pos = tape()->byte_pos, n = tape()->constants.size;
    VEXAPI_Stc(&x, 5.0, &y);
    VEXAPI_Floort(&x, &y);
    EXPECT_EQ(tape()->byte_pos, pos);
    EXPECT_EQ(tape()->constants.size, n);
    EXPECT_EQ(code_of(&y), 0u);  // the value written in a paused stretch is a constant
    EXPECT_NE(code_of(&x), 0u);
    VEXAPI_Ctl_ResumeRecording();
}

TEST_F(DoubleRecorders, SameOperandAndOutRebindsAfterRecording) {
    start();
    double* x = var_cell(3, 0.25);
    u64 before = code_of(x);
    VEXAPI_Sint(x, x);
    DecodedEntry d = last_entry();
    EXPECT_EQ(d.operand1, before);
    EXPECT_EQ(code_of(x), d.result);
    EXPECT_EQ(var_ref_count(tape(), before), 0u);
    EXPECT_TRUE(var_is_needed(tape(), before));
}

TEST_F(DoubleRecorders, CodeOverflowDropsTheOpButBindsTheResult) {
    start({{5, 2}});
    double* x = var_cell(3, 2.0);
    double y = 0;
    VEXAPI_Et(x, &y);  // one op on the tape for the switch row below
    tape()->next_fresh[3] = kMaxSlot;
    u64 pos = tape()->byte_pos;
    VEXAPI_Abst(x, &y);
    EXPECT_EQ(tape()->byte_pos, pos);
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 2);
    EXPECT_EQ(code_of(&y) >> 4, kMaxSlot);
    EXPECT_EQ(tape()->switch_rows.size, 1u);  // the row is still attempted
    EXPECT_EQ(VEXAPI_Ctl_StopRecording(), nullptr);
}

// The wide code stays bound after the overflow; a client that clears the error and resumes meets
// it again as an operand: the plain export (common path) and the _DBG one (full path) both drop
// the op with the code-overflow error.
TEST_F(DoubleRecorders, WideOperandAfterClearAndResumeOverflowsOnBothPaths) {
    static const CallSiteRecord site{"a.cpp", 1, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr};
    for (const bool dbg : {false, true}) {
        start();
        double* x = var_cell(1, 2.0);
        double y = 0, z = 0;
        VEXAPI_Att(x, x, &z);
        const u64 fresh = tape()->next_fresh[1];
        tape()->next_fresh[1] = kMaxSlot;
        VEXAPI_Nt(x, &y);
        ASSERT_EQ(code_of(&y) >> 4, kMaxSlot);
        VEXAPI_Ctl_ClearError();
        VEXAPI_Ctl_ResumeRecording();
        ASSERT_TRUE(VEXAPI_Ctl_IsRecording());
        tape()->next_fresh[1] = fresh;
        const u64 pos = tape()->byte_pos;
        dbg ? VEXAPI_Att_DBG(&y, x, &z, &site) : VEXAPI_Att(&y, x, &z);
        EXPECT_EQ(tape()->byte_pos, pos) << dbg;
        EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 2) << dbg;
        EXPECT_EQ(VEXAPI_Ctl_StopRecording(), nullptr);
        VEXAPI_Ctl_ClearError();
    }
}

// A recording whose chunk rollover failed has no chunk; a client that clears the error and
// resumes records on: the common paths (two addresses, an address and a value, one operand) find
// no room and leave each op to the full path, which drops it as the _DBG export does. Slots freed
// meanwhile are taken again inside their tables.
TEST_F(DoubleRecorders, NoChunkAfterClearAndResumeDropsOpsOnBothPaths) {
    static const CallSiteRecord site{"a.cpp", 1, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr};
    start({{1, 32}});  // two op records per chunk
    double* x = var_cell(1, 2.0);
    double y = 0, z = 0;
    VEXAPI_Att(x, x, &y);
    VEXAPI_Mtc(x, 3.0, &z);
    test_fail_nth_allocation(1);  // the next chunk
    VEXAPI_Stt(x, &y, &z);
    test_fail_nth_allocation(0);
    ASSERT_EQ(tape()->current_chunk, nullptr);
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 1);
    VEXAPI_Ctl_ClearError();
    VEXAPI_Ctl_ResumeRecording();
    ASSERT_TRUE(VEXAPI_Ctl_IsRecording());
    const u64 pos = tape()->byte_pos;
    VEXAPI_Att(x, &y, &z);
    VEXAPI_Mtc(&z, 3.0, &y);
    VEXAPI_Nt(&y, &z);
    VEXAPI_Att_DBG(x, &y, &z, &site);
    EXPECT_EQ(tape()->byte_pos, pos);
    EXPECT_EQ(g_chunk_no_room.size, u64{1} << 62) << "the stand-in chunk is never written";
    for (int b = 0; b < 16; ++b) {
        const GrowArray<u64>& list = tape()->free_lists[b];
        for (u64 i = 0; i < list.size; ++i) EXPECT_LT(list.data[i], tape()->slot_tables[b].size) << b;
    }
    VEXAPI_Ctl_FreeTape(VEXAPI_Ctl_StopRecording());
    VEXAPI_Ctl_ClearError();
}

TEST_F(DoubleRecorders, MathFlagsOfOneOperandOps) {
    start();
    double* x = var_cell(1, 0.5);
    double y = 0;
    VEXAPI_Nt(x, &y);
    VEXAPI_Abst(x, &y);
    VEXAPI_IsNan(x, reinterpret_cast<bool*>(&y));
    VEXAPI_Floort(x, &y);
    EXPECT_EQ(tape()->uses_div | tape()->uses_transc, 0);
    VEXAPI_Sqrtt(x, &y);
    EXPECT_EQ(tape()->uses_div, 1);
    EXPECT_EQ(tape()->uses_transc, 0);
    VEXAPI_Expm1t(x, &y);
    EXPECT_EQ(tape()->uses_transc, 1);
}

}  // namespace
