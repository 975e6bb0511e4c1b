// A solver block reads each code of its configuration as one value class: the variable it solves
// for (the x of Newton and Brent, an LM unknown) is a random double variable that it writes on
// every lane; a residual, an initial guess and a bracket end are double values (a double variable
// or a constant). A code of another class (a bool's or an integer's, and for a solved-for variable
// also a constant or a frozen double) fails the recording at the configure export: 0, error 8, the
// recording paused, no tape; a saved stream whose block configuration names one is refused with
// error 4. So does a code of the right class whose slot the tape does not have (a variable slot
// past its bank, a constant past the pool). The classes the solvers read still configure, save,
// load and replay sqrt(p).
#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include "persist/stream_fixture.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

enum BlockKind { kNewton, kBrent, kLM };

// A field of a block's configuration: its place among the block's codes in the configuration
// record and in the stream (Newton: x, residual, guess; Brent: x, residual, lo, hi; LM with one
// unknown and one residual: unknown, residual).
struct Field {
    const char* name;
    BlockKind block;
    int index;
    bool solved_for;
};

const Field kFields[] = {
    {"newton_x", kNewton, 0, true},  {"newton_residual", kNewton, 1, false}, {"newton_guess", kNewton, 2, false},
    {"brent_x", kBrent, 0, true},    {"brent_residual", kBrent, 1, false},   {"brent_lo", kBrent, 2, false},
    {"brent_hi", kBrent, 3, false},  {"lm_unknown", kLM, 0, true},           {"lm_residual", kLM, 1, false},
};

// What stands in a field: the block's own code, or a variable of the recording of some class.
enum StandIn {
    kOwn,
    kDoubleInput,
    kFrozenDouble,
    kConstant,
    kBoolInput,
    kIntegerInput,
    kMissingVariable,  // slot 999999 of the bank of the block's x
    kMissingConstant,  // constant 999999
    kStandIns
};
const char* stand_in_name(StandIn s) {
    static const char* const names[] = {"own",     "double input",     "frozen double",   "constant",
                                        "bool",    "integer",          "missing variable", "missing constant"};
    return names[s];
}
const StandIn kRefusable[] = {kFrozenDouble, kConstant, kBoolInput, kIntegerInput, kMissingVariable, kMissingConstant};

// Whether the solver reads that class in the field (written down from the solvers' use of each
// code, not from the engine's rule).
bool read_as(const Field& f, StandIn s) {
    if (s == kOwn) return true;
    if (s == kBoolInput || s == kIntegerInput || s == kMissingVariable || s == kMissingConstant) return false;
    return !f.solved_for;
}

struct Recorded {
    Tape* tape = nullptr;
    int configured = -1;  // the configure export's result
    int error = 0;        // the last error after it
    u64 p = 0, out = 0;
    u64 stand_in[kStandIns] = {};  // the code of each stand-in on this recording
};

// p, b, i inputs (double, bool, integer), d a frozen differentiable leaf whose record-time value the
// tape keeps (a random record, d * p, reads it: a solver reads a frozen start from the tape), k the
// constant 1.25; one
// block of the kind solving x^2 - p = 0 (Brent on [0, p + 1], Newton from p / 2, LM from 1), then
// out = x * 1. Field f of the configuration takes the stand-in's code.
Recorded record(const Field& f, StandIn s) {
    static double p, d, dp, k, g, lo, hi, x, xx, y, out;
    static bool b;
    static int64_t i;
    p = 4.0;
    d = 0.5;
    k = 1.25;
    b = true;
    i = 3;
    Recorded r;
    VEXAPI_Ctl_StartRecording();
    r.p = VEXAPI_MarkAsInput(&p);
    VEXAPI_MarkAsDiff(&d);
    dp = d * p;
    VEXAPI_Mtt(&d, &p, &dp);
    VEXAPI_BoolMarkAsInput(&b);
    VEXAPI_iIntMarkAsInput(&i);
    const u64 kc = VEXAPI_MarkAsOutput(&k);  // a passive value: its constant's code
    g = p * 0.5;
    VEXAPI_Mtc(&p, 0.5, &g);
    hi = p + 1.0;
    VEXAPI_Atc(&p, 1.0, &hi);
    const int64_t node = f.block == kNewton  ? VEXAPI_Ctl_CBOpenNewton("newton")
                         : f.block == kBrent ? VEXAPI_Ctl_CBOpenBrent("brent")
                                             : VEXAPI_Ctl_CBOpenLM("lm");
    x = 2.0;
    VEXAPI_MarkAsInput(&x);
    xx = x * x;
    VEXAPI_Mtt(&x, &x, &xx);
    y = xx - p;
    VEXAPI_Stt(&xx, &p, &y);
    VEXAPI_Ctl_CBClose(static_cast<u64>(node));
    u64 codes[4] = {VEXAPI_Ctl_GetVarIdx(&x), VEXAPI_Ctl_GetVarIdx(&y), 0, 0};
    const u64 missing = u64{999999} << 4;
    const u64 stand_ins[] = {0,
                             r.p,
                             VEXAPI_Ctl_GetVarIdx(&d),
                             kc,
                             VEXAPI_Ctl_GetVarIdx(&b),
                             VEXAPI_Ctl_GetVarIdx(&i),
                             missing | (codes[0] & 15),
                             missing};
    static_assert(std::size(stand_ins) == kStandIns);
    std::copy(std::begin(stand_ins), std::end(stand_ins), r.stand_in);
    if (f.block == kNewton) {
        codes[2] = VEXAPI_Ctl_GetVarIdx(&g);
    } else if (f.block == kBrent) {
        lo = 0.0;
        codes[2] = VEXAPI_MarkAsOutput(&lo);  // a constant bracket end
        codes[3] = VEXAPI_Ctl_GetVarIdx(&hi);
    }
    if (s != kOwn) codes[f.index] = stand_ins[s];
    VEXAPI_Ctl_ClearError();
    if (f.block == kNewton) {
        const NewtonConfig c{codes[0], codes[1], codes[2], -1.0, 1e-14, 60, 0};
        r.configured = VEXAPI_Ctl_CBNewtonConfigure(static_cast<u64>(node), &c);
    } else if (f.block == kBrent) {
        const BrentConfig c{codes[0], codes[1], codes[2], codes[3], -1.0, 1e-14, 100, 0};
        r.configured = VEXAPI_Ctl_CBBrentConfigure(static_cast<u64>(node), &c);
    } else {
        const double start = 1.0;
        const LMConfig c{&codes[0], &codes[1], &start, 1, 1, 1e-15, 1e-15, 0.0, 200, 0};
        r.configured = VEXAPI_Ctl_CBLMConfigure(static_cast<u64>(node), &c);
    }
    r.error = VEXAPI_Ctl_GetLastError();
    out = x * 1.0;
    VEXAPI_Mtc(&x, 1.0, &out);
    r.out = VEXAPI_MarkAsOutput(&out);
    r.tape = VEXAPI_Ctl_StopRecording();
    return r;
}

// out on lane 0 after a forward drive of the whole tape at p = 9 (NaN when the drive failed).
double out_at_nine(Tape* t, const Recorded& r) {
    Workspace<KindScalarF64> ws(t);
    ws.set_value(r.p, 0, 9.0);
    CBExec* e = VEXAPI_Ctl_CBExecCreate(t);
    VEXAPI_Ctl_CBForwardBlock(e, ws.v, ws.d, &ws.flags, KindScalarF64::kind, 0);
    const bool ok = VEXAPI_Ctl_CBExecError(e) == 0;
    VEXAPI_Ctl_CBExecDestroy(e);
    return ok ? ws.value(r.out) : NAN;
}

// The stream of a tape with field f of its block (node 1) naming code.
Bytes with_field(const Bytes& stream, const Field& f, u64 code) {
    Bytes b = stream;
    const std::vector<ParsedSection> secs = parse_stream(b);
    const NodeAt at = node_at(b, secs, 1);
    // LM: NX, NY, max_fev, flags, three tolerances, then the unknown and residual codes.
    wr64(b, at.config + (f.block == kLM ? 40 : 0) + 8 * static_cast<u64>(f.index), code);
    return b;
}

class ConfigClasses : public ::testing::TestWithParam<Field> {};

TEST_P(ConfigClasses, ACodeOfAnotherClassOrOfASlotTheTapeLacksIsRefusedByTheConfigureAndTheReader) {
    const Field& f = GetParam();
    Recorded good = record(f, kOwn);
    ASSERT_NE(good.tape, nullptr) << "error " << VEXAPI_Ctl_GetLastError();
    const Bytes stream = save(good.tape);
    for (StandIn s : kRefusable) {
        if (read_as(f, s)) continue;
        SCOPED_TRACE(stand_in_name(s));
        Recorded r = record(f, s);
        EXPECT_EQ(r.configured, 0);
        EXPECT_EQ(r.error, 8);
        EXPECT_EQ(r.tape, nullptr) << "a refused configuration fails the recording";
        EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 8);
        VEXAPI_Ctl_FreeTape(r.tape);
        VEXAPI_Ctl_ClearError();
    }
    // The same codes written into the saved block's configuration: but for the missing slots they
    // are the good tape's own variables and constant, so only their class refuses them.
    for (StandIn s : kRefusable) {
        if (read_as(f, s)) continue;
        SCOPED_TRACE(std::string("stream, ") + stand_in_name(s));
        const Bytes bytes = with_field(stream, f, good.stand_in[s]);
        VEXAPI_Ctl_ClearError();
        Tape* loaded = VEXAPI_Ctl_TapeLoadBytes(bytes.data(), bytes.size());
        EXPECT_EQ(loaded, nullptr);
        EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 4);
        VEXAPI_Ctl_FreeTape(loaded);
    }
    VEXAPI_Ctl_FreeTape(good.tape);
    VEXAPI_Ctl_ClearError();
}

TEST_P(ConfigClasses, TheClassesTheSolverReadsConfigureSaveAndLoad) {
    const Field& f = GetParam();
    for (StandIn s : {kOwn, kDoubleInput, kFrozenDouble, kConstant}) {
        if (!read_as(f, s)) continue;
        SCOPED_TRACE(stand_in_name(s));
        Recorded r = record(f, s);
        EXPECT_EQ(r.configured, 1);
        EXPECT_EQ(r.error, 0);
        ASSERT_NE(r.tape, nullptr) << "error " << VEXAPI_Ctl_GetLastError();
        const Bytes stream = save(r.tape);
        Tape* loaded = VEXAPI_Ctl_TapeLoadBytes(stream.data(), stream.size());
        EXPECT_NE(loaded, nullptr) << "error " << VEXAPI_Ctl_GetLastError();
        if (loaded && s == kOwn) {
            // The block's own codes: sqrt(p) at another p, before and after the round trip.
            EXPECT_NEAR(out_at_nine(r.tape, r), 3.0, 1e-12);
            EXPECT_NEAR(out_at_nine(loaded, r), 3.0, 1e-12);
        }
        VEXAPI_Ctl_FreeTape(loaded);
        VEXAPI_Ctl_FreeTape(r.tape);
        VEXAPI_Ctl_ClearError();
    }
}

INSTANTIATE_TEST_SUITE_P(Fields, ConfigClasses, ::testing::ValuesIn(kFields),
                         [](const ::testing::TestParamInfo<Field>& i) { return std::string(i.param.name); });

}  // namespace
