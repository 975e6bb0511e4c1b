// A solver block reads its start (Newton's initial guess, Brent's bracket ends) on every lane when
// it starts, before its body runs, and writes the variable it solves for (x, an LM unknown), which
// its body must read. The configure exports refuse a code the block could not use so: a start that
// is a number's cell (code 0, which reads 0), a frozen value whose record-time value the tape does
// not keep (which reads 0 too) or a value computed inside the block or after its close (not
// computed yet when the block reads it); a solved-for variable that is a number's cell,
// a constant, a frozen value or made after the close. Each refusal prints what was given and where
// it must be made, stores nothing and fails the recording (error 8, no tape). A start marked as an
// input, wherever, stays readable: the caller sets it.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>

#include "blocks/cb_fixture.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

enum BlockKind { kNewton, kBrent, kLM };

// What stands in the configured field.
enum class Form {
    Own,                 // the block's own codes (guess and hi computed before the block, x inside)
    Number,              // a cell made from a number: code 0
    ConstantCode,        // a number marked as an output: its constant's code
    FromDiffLeaf,        // computed before the block from a diff leaf: a frozen value
    ComputedInside,      // computed from the input inside the block's body
    ComputedAfterClose,  // computed from the input after the close
    InputAfterClose,     // marked as an input after the close
};

// Which field takes the form: the start (Newton's guess, Brent's lo or hi) or the solved-for
// variable (x, LM's unknown).
enum Field { kGuess, kLo, kHi, kX };

struct Recorded {
    int configured = -1;
    int error = 0;
    Tape* tape = nullptr;
    std::string printed;  // standard error of the configure call
    u64 p = 0, out = 0, field_code = 0, start_input = 0;
    int64_t node = -1;
};

// p an input; one block of the kind solving x^2 - p = 0 (Newton from p / 2, Brent on [0, p + 1], LM
// from 1), with x marked inside it; then out = x * 1. The field takes the form's code.
Recorded record(BlockKind kind, Field field, Form form) {
    static double p, d, k, num, zero, g, hi, frozen, x, xx, y, inside, after, late, out;
    p = 4.0;
    d = 0.5;
    k = 1.5;
    num = 1.5;
    zero = 0.0;
    Recorded r;
    VEXAPI_Ctl_StartRecording();
    r.p = VEXAPI_MarkAsInput(&p);
    VEXAPI_MarkAsDiff(&d);
    const u64 constant = VEXAPI_MarkAsOutput(&k);
    g = p * 0.5;
    VEXAPI_Mtc(&p, 0.5, &g);
    hi = p + 1.0;
    VEXAPI_Atc(&p, 1.0, &hi);
    frozen = d * 2.0;
    VEXAPI_Mtc(&d, 2.0, &frozen);
    r.node = kind == kNewton ? VEXAPI_Ctl_CBOpenNewton("newton")
             : kind == kBrent ? VEXAPI_Ctl_CBOpenBrent("brent")
                              : VEXAPI_Ctl_CBOpenLM("lm");
    x = 2.0;
    VEXAPI_MarkAsInput(&x);
    inside = p * 0.5;
    VEXAPI_Mtc(&p, 0.5, &inside);
    xx = x * x;
    VEXAPI_Mtt(&x, &x, &xx);
    y = xx - p;
    VEXAPI_Stt(&xx, &p, &y);
    VEXAPI_Ctl_CBClose(static_cast<u64>(r.node));
    after = p * 0.25;
    VEXAPI_Mtc(&p, 0.25, &after);
    late = 2.0;
    const u64 late_input = VEXAPI_MarkAsInput(&late);
    u64 codes[4] = {VEXAPI_Ctl_GetVarIdx(&g), 0, VEXAPI_Ctl_GetVarIdx(&hi), VEXAPI_Ctl_GetVarIdx(&x)};
    if (kind == kBrent) codes[kLo] = VEXAPI_MarkAsOutput(&zero);  // the constant 0
    const u64 form_code[] = {codes[field],
                             VEXAPI_Ctl_GetVarIdx(&num),
                             constant,
                             VEXAPI_Ctl_GetVarIdx(&frozen),
                             VEXAPI_Ctl_GetVarIdx(&inside),
                             VEXAPI_Ctl_GetVarIdx(&after),
                             late_input};
    codes[field] = form_code[static_cast<int>(form)];
    r.field_code = codes[field];
    r.start_input = late_input;
    const u64 residual = VEXAPI_Ctl_GetVarIdx(&y);
    VEXAPI_Ctl_ClearError();
    ::testing::internal::CaptureStderr();
    if (kind == kNewton) {
        const NewtonConfig c{codes[kX], residual, codes[kGuess], -1.0, 1e-14, 60, 0};
        r.configured = VEXAPI_Ctl_CBNewtonConfigure(static_cast<u64>(r.node), &c);
    } else if (kind == kBrent) {
        const BrentConfig c{codes[kX], residual, codes[kLo], codes[kHi], -1.0, 1e-14, 100, 0};
        r.configured = VEXAPI_Ctl_CBBrentConfigure(static_cast<u64>(r.node), &c);
    } else {
        const double start = 1.0;
        const LMConfig c{&codes[kX], &residual, &start, 1, 1, 1e-15, 1e-15, 0.0, 200, 0};
        r.configured = VEXAPI_Ctl_CBLMConfigure(static_cast<u64>(r.node), &c);
    }
    r.printed = ::testing::internal::GetCapturedStderr();
    r.error = VEXAPI_Ctl_GetLastError();
    out = x * 1.0;
    VEXAPI_Mtc(&x, 1.0, &out);
    r.out = VEXAPI_MarkAsOutput(&out);
    r.tape = VEXAPI_Ctl_StopRecording();
    return r;
}

// out on lane 0 after a forward drive at p = 9 with the late input `late` (NaN when the drive
// failed).
double out_at_nine(const Recorded& r, double late) {
    Workspace<KindScalarF64> ws(r.tape);
    ws.set_value(r.p, 0, 9.0);
    ws.set_value(r.start_input, 0, late);
    ScopedExec e(r.tape);
    VEXAPI_Ctl_CBForwardBlock(e, ws.v, ws.d, &ws.flags, KindScalarF64::kind, 0);
    return VEXAPI_Ctl_CBExecError(e) == 0 ? ws.value(r.out) : NAN;
}

std::string code_name(u64 code) {
    static const char* const banks[16] = {"c", "r", "d", "rd", "C", "R", "D", "RD",
                                          "b", "br", "i", "ir", "B", "BR", "I", "IR"};
    return std::string(banks[code & 15]) + "#" + std::to_string(code >> 4);
}

const char* const kClass[] = {"Newton", "Brent", "LM"};
const char* const kName[] = {"newton", "brent", "lm"};

// The text a refusal prints, written out from what the block does with the field.
std::string refusal_text(BlockKind kind, const char* field_name, Form form, u64 code, const Recorded& r) {
    const bool start = std::string(field_name).find("unknown") == std::string::npos && std::string(field_name) != "x";
    std::string given;
    switch (form) {
        case Form::Number:
            given = "is code 0, a cell made from a number (or computed from numbers only), which is no variable of "
                    "the recording";
            break;
        case Form::ConstantCode: given = "is the constant " + code_name(code) + ", a number of the tape"; break;
        case Form::FromDiffLeaf:
            given = start ? "is " + code_name(code) +
                                ", a frozen value (a diff leaf, or computed from constants and diff leaves only) whose "
                                "record-time value the tape does not keep (no random record reads it)"
                          : "is " + code_name(code) +
                                ", a frozen value (computed from constants and diff leaves only), fixed in the tape";
            break;
        case Form::ComputedInside: given = "is " + code_name(code) + ", computed inside the block's body"; break;
        default: given = "is " + code_name(code) + ", made after VEXAPI_Ctl_CBClose of the block"; break;
    }
    std::string cause, where;
    const std::string open = std::string("VEXAPI_Ctl_CBOpen") + kClass[kind];
    if (start) {
        cause = form == Form::Number || form == Form::FromDiffLeaf
                    ? ": the block would read 0 on every lane, whatever the value was."
                                     : ": the block reads it on every lane when it starts, before its body runs, and "
                                       "no replay has computed it then.";
        where = "\n[vexa] Make it before the block: to start from a number, mark it as an input (VEXAPI_MarkAsInput) "
                "before " + open + " and set it on every lane of the workspace, or compute it there from the inputs.";
    } else {
        cause = form == Form::Number ? ": the block writes the variable it solves for on every lane and its body must "
                                       "read it, but no record reads a number's cell."
                : form == Form::ComputedAfterClose || form == Form::InputAfterClose
                    ? ": the block writes the variable it solves for on every lane, but its body, recorded before that "
                      "variable, cannot read it."
                    : ": the block writes the variable it solves for on every lane, and a value fixed in the tape "
                      "takes no write.";
        where = "\n[vexa] Make it a variable the body reads: mark it as an input (VEXAPI_MarkAsInput) inside the "
                "block, after " + open + ", or before the block (marked as an input, or computed there from an input).";
    }
    return std::string("[vexa] VEXAPI_Ctl_CB") + kClass[kind] + "Configure refused block " + std::to_string(r.node) +
           " (\"" + kName[kind] + "\"): its " + field_name + " " + given + cause + where +
           "\n[vexa] Nothing is stored, and the recording fails (error 8): it is paused and its stop gives no tape.\n";
}

struct RefusedCase {
    const char* name;
    BlockKind kind;
    Field field;
    const char* field_name;
    Form form;
};

const RefusedCase kRefused[] = {
    {"newton_guess_number", kNewton, kGuess, "initial guess", Form::Number},
    {"newton_guess_computed_inside", kNewton, kGuess, "initial guess", Form::ComputedInside},
    {"newton_guess_computed_after_close", kNewton, kGuess, "initial guess", Form::ComputedAfterClose},
    {"newton_guess_frozen_value_not_kept", kNewton, kGuess, "initial guess", Form::FromDiffLeaf},
    {"newton_x_after_close", kNewton, kX, "x", Form::InputAfterClose},
    {"brent_lo_number", kBrent, kLo, "bracket end lo", Form::Number},
    {"brent_hi_number", kBrent, kHi, "bracket end hi", Form::Number},
    {"brent_lo_computed_after_close", kBrent, kLo, "bracket end lo", Form::ComputedAfterClose},
    {"brent_hi_computed_inside", kBrent, kHi, "bracket end hi", Form::ComputedInside},
    {"brent_hi_frozen_value_not_kept", kBrent, kHi, "bracket end hi", Form::FromDiffLeaf},
    {"brent_x_after_close", kBrent, kX, "x", Form::ComputedAfterClose},
    {"lm_unknown_number", kLM, kX, "unknown 0", Form::Number},
    {"lm_unknown_constant", kLM, kX, "unknown 0", Form::ConstantCode},
    {"lm_unknown_from_diff_leaf", kLM, kX, "unknown 0", Form::FromDiffLeaf},
    {"lm_unknown_after_close", kLM, kX, "unknown 0", Form::InputAfterClose},
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class ConfigRefusals : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ConfigRefusals, RefusedWithItsCauseAndTheRecordingFails) {
    const RefusedCase& c = GetParam();
    Recorded r = record(c.kind, c.field, c.form);
    EXPECT_EQ(r.configured, 0);
    EXPECT_EQ(r.error, 8);
    EXPECT_EQ(r.tape, nullptr) << "a refused configuration fails the recording";
    EXPECT_EQ(r.printed, refusal_text(c.kind, c.field_name, c.form, r.field_code, r));
    VEXAPI_Ctl_FreeTape(r.tape);
    VEXAPI_Ctl_ClearError();
    // The same recording with the block's own codes, and with a start marked as an input after the
    // close (the caller sets it, so the block reads it), configures and solves sqrt(9).
    for (Form ok : {Form::Own, Form::InputAfterClose}) {
        if (ok == Form::InputAfterClose && c.field == kX) continue;
        Recorded good = record(c.kind, c.field, ok);
        EXPECT_EQ(good.configured, 1);
        EXPECT_EQ(good.printed, "");
        ASSERT_NE(good.tape, nullptr) << "error " << VEXAPI_Ctl_GetLastError();
        EXPECT_NEAR(out_at_nine(good, c.field == kHi ? 5.0 : 2.0), 3.0, 1e-12);
        VEXAPI_Ctl_FreeTape(good.tape);
        VEXAPI_Ctl_ClearError();
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, ConfigRefusals, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<RefusedCase>& i) { return std::string(i.param.name); });

// The LM configuration's sizes and controls that no solve can run with: NX 0, NY 0, NX > NY, a NaN,
// negative or infinite tolerance or one of 1 or more, max_fev <= 0. Each is refused at configure (0, its cause printed, nothing
// stored, the recording failed with error 8) rather than at every replay; NX == NY and tolerances 0
// are taken.
struct LMControlCase {
    const char* name;
    int32_t nx, ny;
    double ftol, xtol, gtol;
    int32_t max_fev;
    const char* printed;  // what follows "its " in the refusal; "" when the configuration is taken
};

void PrintTo(const LMControlCase& c, std::ostream* os) { *os << c.name; }

const LMControlCase kLMControls[] = {
    {"nx_0", 0, 2, 1e-10, 1e-10, 0.0, 100, "sizes NX 0, NY 2"},
    {"ny_0", 1, 0, 1e-10, 1e-10, 0.0, 100, "sizes NX 1, NY 0"},
    {"nx_above_ny", 2, 1, 1e-10, 1e-10, 0.0, 100, "sizes NX 2, NY 1"},
    {"ftol_negative", 2, 3, -1.0, 1e-10, 0.0, 100, "ftol -1"},
    {"xtol_nan", 2, 3, 1e-10, NAN, 0.0, 100, "xtol nan"},
    {"gtol_nan", 2, 3, 1e-10, 1e-10, -NAN, 100, "gtol -nan"},
    {"gtol_negative", 2, 3, 1e-10, 1e-10, -1e-300, 100, "gtol -1e-300"},
    // At 1 or more a tolerance lets any point pass (the exact decay's untouched start read status 2).
    {"ftol_1", 2, 3, 1.0, 1e-10, 0.0, 100, "ftol 1"},
    {"ftol_10", 2, 3, 10.0, 1e-10, 0.0, 100, "ftol 10"},
    // At 0.5 or more ftol lets a point whose cost could still halve pass, the start among them.
    {"ftol_half", 2, 3, 0.5, 1e-10, 0.0, 100, "ftol 0.5"},
    {"ftol_near_1", 2, 3, 0.999999, 1e-10, 0.0, 100, "ftol 0.999999"},
    {"ftol_below_half", 2, 3, 0.4999, 1e-10, 0.0, 100, ""},
    {"xtol_inf", 2, 3, 1e-10, INFINITY, 0.0, 100, "xtol inf"},
    {"gtol_1", 2, 3, 1e-10, 1e-10, 1.0, 100, "gtol 1"},
    {"max_fev_0", 2, 2, 1e-10, 1e-10, 0.0, 0, "max_fev 0"},
    {"max_fev_negative", 2, 2, 1e-10, 1e-10, 0.0, -5, "max_fev -5"},
    {"nx_equals_ny", 2, 2, 0.0, 0.0, 0.0, 100, ""},
    {"three_residuals", 2, 3, 1e-10, 1e-10, 0.0, 100, ""},
};
// (A configuration marked unusable is stored whatever its sizes: its body threw while it was recorded,
// and every replay refuses it as unusable; cb_lm_test's LMRefusals.)

std::string lm_control_text(int64_t node, const std::string& what) {
    const std::string field = what.substr(0, what.find(' '));
    const bool ftol_half = field == "ftol" && std::stod(what.substr(5)) >= 0.5 && std::stod(what.substr(5)) < 1.0;
    const std::string why = field == "sizes" ? ": the block solves for NX >= 1 unknowns from NY >= NX residuals (a "
                                               "least-squares fit needs at least as many residuals as unknowns)."
                            : ftol_half
                                ? ": ftol is below 0.5 (a solve stops where the cost cannot fall by more than ftol of "
                                  "itself: at 0.5 or more a point whose cost could still halve, the start among them, "
                                  "reads as a fit)."
                            : field == "max_fev"
                                ? ": the solve needs at least one residual evaluation (max_fev >= 1)."
                                : ": a tolerance is a number >= 0 and below 1 (0 asks for the tightest test; NaN or a "
                                  "negative number is none, and one of 1 or more, or infinite, lets any point pass).";
    return "[vexa] VEXAPI_Ctl_CBLMConfigure refused block " + std::to_string(node) + " (\"lm\"): its " + what + why +
           "\n[vexa] Nothing is stored, and the recording fails (error 8): it is paused and its stop gives no tape.\n";
}

class LMConfigControls : public ::testing::TestWithParam<LMControlCase> {};

TEST_P(LMConfigControls, RefusedAtConfigureWithItsCause) {
    const LMControlCase& c = GetParam();
    static double p, x0, x1, r0, r1, r2;
    p = 3.0;
    VEXAPI_Ctl_StartRecording();
    const u64 pc = VEXAPI_MarkAsInput(&p);
    const int64_t node = VEXAPI_Ctl_CBOpenLM("lm");
    x0 = 0.0;
    x1 = 0.0;
    const u64 xs[2] = {VEXAPI_MarkAsInput(&x0), VEXAPI_MarkAsInput(&x1)};
    VEXAPI_Stt(&x0, &p, &r0);
    VEXAPI_Stt(&x1, &p, &r1);
    VEXAPI_Att(&x0, &x1, &r2);
    VEXAPI_Ctl_CBClose(static_cast<u64>(node));
    const u64 rs[3] = {VEXAPI_Ctl_GetVarIdx(&r0), VEXAPI_Ctl_GetVarIdx(&r1), VEXAPI_Ctl_GetVarIdx(&r2)};
    const double start[2] = {0.0, 0.0};
    VEXAPI_Ctl_ClearError();
    const LMConfig cfg{xs, rs, start, c.nx, c.ny, c.ftol, c.xtol, c.gtol, c.max_fev, 0};
    ::testing::internal::CaptureStderr();
    const int32_t configured = VEXAPI_Ctl_CBLMConfigure(static_cast<u64>(node), &cfg);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    const int error = VEXAPI_Ctl_GetLastError();
    VEXAPI_MarkAsOutput(&x0);
    Tape* tape = VEXAPI_Ctl_StopRecording();
    const bool refused = *c.printed != 0;
    EXPECT_EQ(configured, refused ? 0 : 1);
    EXPECT_EQ(error, refused ? 8 : 0);
    EXPECT_EQ(tape == nullptr, refused);
    EXPECT_EQ(printed, refused ? lm_control_text(node, c.printed) : std::string());
    if (tape) {  // a configuration taken solves: x0 = p
        Workspace<KindScalarF64> ws(tape);
        ws.set_value(pc, 0, 9.0);
        ScopedExec e(tape);
        VEXAPI_Ctl_CBForwardBlock(e, ws.v, ws.d, &ws.flags, KindScalarF64::kind, 0);
        EXPECT_EQ(VEXAPI_Ctl_CBExecError(e), 0);
        EXPECT_NEAR(ws.value(xs[0]), c.ny == 2 ? 9.0 : 3.0, 1e-9);  // x0 = x1 = p / 3 with x0 + x1
    }
    VEXAPI_Ctl_FreeTape(tape);
    VEXAPI_Ctl_ClearError();
}

INSTANTIATE_TEST_SUITE_P(Controls, LMConfigControls, ::testing::ValuesIn(kLMControls),
                         [](const ::testing::TestParamInfo<LMControlCase>& i) { return std::string(i.param.name); });

}  // namespace
