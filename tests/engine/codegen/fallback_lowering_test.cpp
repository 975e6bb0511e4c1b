// The fallback lowering over tapes recorded through the public recorders, on every emulator
// profile: lowered segments run between interpreted ones leave every value plane bit-identical to
// an all-interpreted replay; refused segments, skipped results, empty segments and the exact call
// sequence of a SinT segment.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "codegen/fallback_lowering.h"
#include "emu/emu_processor.h"
#include "segment_workspace.h"
#include "replay/forward_drive.h"
#include "replay/public_recording.h"
#include "replay/workspace_fixture.h"

using namespace vexang;
using namespace vexang::emu;
using namespace vexang::testing_support;

namespace {

// Three segments: seg 0 products and sums of the inputs; seg 1 the 20 fallback ops other than
// expm1 and log1p, over per-lane, scalar, frozen and constant operands with edge constants; seg 2
// expm1, log1p and the negation of every result of seg 1 (read across the segment boundary).
struct FallbackModel {
    PublicRecording rec;
    double* x;
    double* y;
    double* s;
    double* f;
    std::vector<double*> seg1;
    u64 cx = 0, cy = 0, cs = 0;
    FallbackModel() {
        x = rec.cell(0.3);
        y = rec.cell(1.7);
        s = rec.cell(2.0);
        f = rec.cell(0.25);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        VEXAPI_MarkAsInputScalar(s);
        VEXAPI_MarkAsDiff(f);  // frozen at 0.25
        const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
        double* a = rec.cell(*x * *y);
        VEXAPI_Mtt(x, y, a);
        double* b = rec.cell(*a + -0.0);
        VEXAPI_Atc(a, -0.0, b);
        VEXAPI_CheckPoint();
        const auto out = [&](double v) {
            seg1.push_back(rec.cell(v));
            return seg1.back();
        };
        VEXAPI_Att(x, y, out(*x + *y));
        VEXAPI_Stc(x, inf, out(*x - inf));
        VEXAPI_Mtt(a, f, out(*a * *f));  // a frozen operand
        VEXAPI_Dct(1.0, y, out(1.0 / *y));
        VEXAPI_Nt(x, out(-*x));
        VEXAPI_Et(a, out(std::exp(*a)));
        VEXAPI_Lt(y, out(std::log(*y)));
        VEXAPI_Sqrtt(x, out(std::sqrt(*x)));
        VEXAPI_Powtt(x, s, out(std::pow(*x, *s)));  // a scalar operand
        VEXAPI_Sint(b, out(std::sin(*b)));
        VEXAPI_Cost(b, out(std::cos(*b)));
        VEXAPI_Atan2tt(x, y, out(std::atan2(*x, *y)));
        VEXAPI_Cbrtt(y, out(std::cbrt(*y)));
        VEXAPI_Floort(x, out(std::floor(*x)));
        VEXAPI_Ceilt(x, out(std::ceil(*x)));
        VEXAPI_Trunct(y, out(std::trunc(*y)));
        VEXAPI_Maxtc(x, nan, out(*x));
        VEXAPI_Minct(-0.0, x, out(-0.0));
        VEXAPI_Abst(x, out(std::fabs(*x)));
        double* copied = out(*s);
        *copied = *s;
        VEXAPI_Assign(s, copied, 0);
        VEXAPI_PinVar(copied, 1);  // a per-lane copy of the scalar input: CopyT
        VEXAPI_Mtt(f, f, rec.cell(*f * *f));  // not random: skipped
        VEXAPI_CheckPoint();
        double* e = rec.cell(std::expm1(*x));
        VEXAPI_Expm1t(x, e);
        double* l = rec.cell(std::log1p(*y));
        VEXAPI_Log1pt(y, l);
        // Every result of segment 1 read again here. One-operand reads only: which of two NaN
        // operands a sum passes on is the compiler's choice in the interpreter.
        double* sum = nullptr;
        for (double* r : seg1) {
            sum = rec.cell(-*r);
            VEXAPI_Nt(r, sum);
        }
        VEXAPI_MarkAsOutput(sum);
        cx = rec.code(x);
        cy = rec.code(y);
        cs = rec.code(s);
        rec.stop();
    }
};

// Per-lane inputs: edge values that differ per lane.
const double kX[16] = {0.3, -0.0, INFINITY, std::bit_cast<double>(0x7FF8000000000042ull), 1e-310, -2.5, 1e300, 0.5,
                       2.5, -1.0, 7.0, -INFINITY, 0.0, 3.75, -1e-300, 1.0};
const double kY[16] = {1.7, 2.0, -INFINITY, 0.0, 3.0, std::nan(""), -1e-300, 7.5,
                       -0.0, 1e308, 0.25, 4.0, -3.5, INFINITY, 0.125, -2.0};

template <class K>
void set_inputs(Workspace<K>& ws, const FallbackModel& m) {
    for (int l = 0; l < K::W; ++l) {
        ws.set_value(m.cx, l, static_cast<typename K::E>(kX[l]));
        ws.set_value(m.cy, l, static_cast<typename K::E>(kY[l]));
    }
    ws.set_value(m.cs, 0, static_cast<typename K::E>(-1.5));
}

template <class K>
void lowered_between_interpreted(const EmuProfile& p, FallbackModel& m) {
    Tape* t = m.rec.tape;
    const u64 segments = t->checkpoints.size + 1;
    ASSERT_EQ(segments, 3u);
    KernelWorkspace<K> ref(t), ws(t);
    set_inputs<K>(ref, m);
    set_inputs<K>(ws, m);
    VEXAPI_Ctl_ForwardRangeWS(t, ref.v, ref.d, &ref.flags, p.workspace_kind, 0, segments - 1, nullptr);
    for (u64 seg = 0; seg < segments; ++seg) {
        const auto [begin, end] = segment_range(t, seg);
        EmuProcessor e(p);
        e.set_pool_count(VEXAPI_Ctl_TapeConstantsCount(t));
        const bool lowered = lower_segment_fallback(e, "vexang_seg_fallback", t, begin, end);
        ASSERT_TRUE(lowered) << "segment " << seg;
        ASSERT_TRUE(e.issues().empty()) << e.issues_text();
        // Segment 1 has math functions, which f32 kernels refuse (the C++ generator only atan2
        // and cbrt); segment 2 has expm1 and log1p, which only the C++ generator computes, and
        // only in double kernels.
        if (seg == 1) {
            EXPECT_EQ(e.failed(), p.single) << "segment 1";
        } else if (seg == 2) {
            EXPECT_EQ(e.failed(), p.single || p.family != EmuFamily::CPack) << "segment 2";
        }
        if (e.failed()) {
            VEXAPI_Ctl_ForwardRangeWS(t, ws.v, ws.d, &ws.flags, p.workspace_kind, seg, seg, nullptr);
            continue;
        }
        ASSERT_TRUE(e.run(ws.v, ws.d)) << "segment " << seg << "\n" << e.issues_text();
    }
    for (int b = 1; b < 16; b += 2) {
        const std::vector<u8>& r = ref.value_store[b];
        const std::vector<u8>& w = ws.value_store[b];
        ASSERT_EQ(r.size(), w.size());
        const size_t cell = (b & 8) ? ((b & 2) ? sizeof(typename K::I) : 1) : sizeof(typename K::E);
        for (size_t at = 0; at + cell <= r.size(); at += cell) {
            if (std::memcmp(r.data() + at, w.data() + at, cell) == 0) continue;
            typename K::E x{}, y{};
            std::memcpy(&x, r.data() + at, std::min(cell, sizeof x));
            std::memcpy(&y, w.data() + at, std::min(cell, sizeof y));
            ADD_FAILURE() << "bank " << b << " cell " << at / cell << ": interpreter " << x << ", lowered " << y;
            break;
        }
    }
}

class FallbackByProfile : public ::testing::TestWithParam<u8> {};

TEST_P(FallbackByProfile, LoweredSegmentsMatchTheInterpreterBitForBit) {
    const EmuProfile p = emu_profile(GetParam());
    FallbackModel m;
    ASSERT_NE(m.rec.tape, nullptr);
    with_workspace_kind(p.workspace_kind, [&](auto k) { lowered_between_interpreted<decltype(k)>(p, m); });
}

INSTANTIATE_TEST_SUITE_P(Profiles, FallbackByProfile, ::testing::ValuesIn(kEmuKinds),
                         [](const ::testing::TestParamInfo<u8>& i) { return "kind" + std::to_string(i.param); });

TEST(Fallback, OtherRandomResultsRefuseTheSegment) {
    for (int which = 0; which < 2; ++which) {
        PublicRecording rec;
        double* x = rec.cell(0.5);
        double* y = rec.cell(1.5);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        VEXAPI_Att(x, y, rec.cell(2.0));
        if (which == 0) {
            bool lt = true;
            VEXAPI_CmpLT(x, y, &lt);
        } else {
            VEXAPI_Tant(x, rec.cell(std::tan(0.5)));
        }
        Tape* t = rec.stop();
        EmuProcessor e(u8{11});
        EXPECT_FALSE(lower_segment_fallback(e, "refused", t, 0, ~u64{0}));
        EXPECT_FALSE(e.ended());
        for (const std::string& c : e.calls()) EXPECT_NE(c, "end_kernel()");
    }
}

TEST(Fallback, CodesOutsideTheTapesBanksOrPoolRefuseTheSegment) {
    // Op records patched the way a foreign byte stream could hold them.
    struct Patch {
        const char* what;
        u64 word1_mask;  // bits of record word 1 replaced
        u64 word1_bits;
        u64 word0_mask;
        u64 word0_bits;
    };
    const u64 op2_field = ~u64{0} << 24;
    const u64 result_field = ((u64{1} << 40) - 1) << 8;
    const Patch patches[] = {
        {"operand 2 slot beyond its bank", op2_field, ((u64{1} << 26) << 4 | 5) << 24, 0, 0},
        {"operand 2 in a bool bank", op2_field, (u64{1} << 4 | 13) << 24, 0, 0},
        {"operand 2 a constant beyond the pool", op2_field, (u64{9999} << 4) << 24, 0, 0},
        {"result in an integer bank", 0, 0, result_field, (u64{1} << 4 | 15) << 8},
        {"result in a bool bank", 0, 0, result_field, (u64{1} << 4 | 13) << 8},
        {"result slot beyond its bank", 0, 0, result_field, ((u64{1} << 30) << 4 | 7) << 8},
        {"unpatched", 0, 0, 0, 0},
    };
    for (const Patch& pt : patches) {
        PublicRecording rec;
        double* x = rec.cell(0.5);
        double* y = rec.cell(1.5);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        VEXAPI_Att(x, y, rec.cell(2.0));
        Tape* t = rec.stop();
        ASSERT_EQ(VEXAPI_Ctl_TapeBytes(t), 16u);
        u64 w[2];
        std::memcpy(w, t->chunks.data[0]->data, 16);
        w[0] = (w[0] & ~pt.word0_mask) | pt.word0_bits;
        w[1] = (w[1] & ~pt.word1_mask) | pt.word1_bits;
        std::memcpy(t->chunks.data[0]->data, w, 16);
        EmuProcessor e(u8{11});
        const bool clean = std::string(pt.what) == "unpatched";
        EXPECT_EQ(lower_segment_fallback(e, "patched", t, 0, ~u64{0}), clean) << pt.what;
        EXPECT_EQ(e.ended(), clean) << pt.what;
    }
}

TEST(Fallback, NonRandomResultsAndEmptySegmentsGiveEmptyBodies) {
    PublicRecording rec;
    double* f = rec.cell(0.25);
    double* x = rec.cell(3.0);
    VEXAPI_MarkAsDiff(f);
    VEXAPI_MarkAsInput(x);
    VEXAPI_Sint(f, rec.cell(std::sin(0.25)));
    bool lt = false;
    VEXAPI_CmpLT(f, f, &lt);  // a comparison whose outcome cannot change
    VEXAPI_Et(x, rec.cell(std::exp(3.0)));
    Tape* t = rec.stop();
    const u64 bytes = VEXAPI_Ctl_TapeBytes(t);
    ASSERT_GE(bytes, 32u);
    for (u8 kind : kEmuKinds) {
        EmuProcessor e(kind);
        EXPECT_TRUE(lower_segment_fallback(e, "frozen", t, 0, bytes - 16));  // all but the ExpT
        EXPECT_TRUE(e.ended());
        EXPECT_EQ(e.dump(), "");
        EXPECT_EQ(e.calls().front(), "begin_kernel(\"frozen\", 5, 0, 0)");
        EmuProcessor empty(kind);
        EXPECT_TRUE(lower_segment_fallback(empty, "empty", t, 16, 16));
        EXPECT_TRUE(empty.ended());
        EXPECT_EQ(empty.dump(), "");
    }
}

TEST(Fallback, SinSegmentCallsExactlyLoadSinStore) {
    PublicRecording rec;
    double* x = rec.cell(0.5);
    VEXAPI_MarkAsInput(x);
    double* a = rec.cell(std::sin(0.5));
    VEXAPI_Sint(x, a);
    double* b = rec.cell(std::sin(*a));
    VEXAPI_Sint(a, b);
    const u64 cx = rec.code(x), ca = rec.code(a), cb = rec.code(b);
    Tape* t = rec.stop();
    const auto ref = [](const char* op, u64 code) {
        return std::string(op) + "(" + (op[0] == 'l' ? "1" : "0") + ", " + std::to_string(code >> 4) + ", " +
               std::to_string(code & 15) + ")\n";
    };
    EmuProcessor e(u8{0});
    ASSERT_TRUE(lower_segment_fallback(e, "sin", t, 0, 16));
    EXPECT_EQ(e.dump(), ref("load_v", cx) + "sin_(0, 1)\n" + ref("store_v", ca));
    // The whole tape: the second SinT loads the first one's result back.
    EmuProcessor whole(u8{0});
    ASSERT_TRUE(lower_segment_fallback(whole, "sin", t, 0, ~u64{0}));
    EXPECT_EQ(whole.dump(), ref("load_v", cx) + "sin_(0, 1)\n" + ref("store_v", ca) + ref("load_v", ca) +
                                "sin_(0, 1)\n" + ref("store_v", cb));
    EXPECT_EQ(whole.calls().back(), "end_kernel()");
}

}  // namespace
