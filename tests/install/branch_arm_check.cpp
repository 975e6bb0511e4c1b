// The README's check on tapes whose branch arms do more than masked assignments. While recording,
// every arm of a branch chain whose condition depends on an input runs, so a C++ effect in an arm
// (an update in place by a recorder, a counter, a push_back of a cash flow) happens once per arm and
// the recording computes the same wrong value as its replay. The check compares the replay at the
// recording's own inputs with the code run there without a recording (where the scopes answer as a
// C++ `if` and one arm runs), then the derivatives with central differences (step() and agrees(),
// which the install test takes from the README's path program into readme_check.h). It must fail
// each such tape, pass the same model written with masked assignments of fresh cells, and find that
// comparing with the value the recording computed passes the wrong tapes. Built by the install test
// at -O0 and at -O2; exits non-zero when an outcome differs.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "readme_check.h"
#include "vexaNG/VEXAFunctions.h"

using vexaNG::NgBool;
using vexaNG::NgReal;

namespace {

// if (x < 1) arm(0) else arm(1), recorded with the branch scopes; arm(k) runs where the engine says so.
template <class Arm>
void chain(const NgReal& x, Arm arm) {
    const NgReal one{1.0};
    NgBool low{x.value < one.value};  VEXAPI_CmpLT(&x.value, &one.value, low.asBool());
    BranchScope fn{};
    IfScope scope{};
    uint8_t run = 0;
    VEXAPI_iVarBranchFunctionBegin(&fn);
    VEXAPI_iVarBranchIfBegin(&scope, &fn);
    VEXAPI_iVarBranchIf(low.asBool(), &fn, &scope, &run);
    if (run) arm(0);
    VEXAPI_iVarBranchElse(&fn, &scope, &run);
    if (run) arm(1);
    VEXAPI_iVarBranchIfEnd(&fn, &scope);
    VEXAPI_iVarBranchFunctionEnd(&fn);
}

// t = x; t = t + 10 if x < 1, else t = 3 t. Wrong: each arm updates t in place with a recorder.
NgReal inPlace(const NgReal& x, bool right) {
    NgReal t{x};
    chain(x, [&](int k) {
        if (right) {
            NgReal u{k == 0 ? t.value + 10.0 : 3.0 * t.value};
            if (k == 0) VEXAPI_Atc(&t.value, 10.0, &u.value);
            else VEXAPI_Mtc(&t.value, 3.0, &u.value);
            t.maskAssign(u);
        } else if (k == 0) {
            VEXAPI_Atc(&t.value, 10.0, &t.value);  t.value += 10.0;
        } else {
            VEXAPI_Mtc(&t.value, 3.0, &t.value);   t.value *= 3.0;
        }
    });
    return t;
}

// x times a weight of 1 set by either arm. Wrong: each arm counts into a plain int.
NgReal counter(const NgReal& x, bool right) {
    int n = 0;
    NgReal w{0.0};
    chain(x, [&](int) {
        if (right) w.maskAssign(NgReal{1.0});
        else ++n;
    });
    if (!right) {
        NgReal y{x.value * n};  VEXAPI_Mtc(&x.value, static_cast<double>(n), &y.value);
        return y;
    }
    NgReal y{x.value * w.value};  VEXAPI_Mtt(&x.value, &w.value, &y.value);
    return y;
}

// The sum of cash flows: x / 2, then x^2 / 10 if x < 1, else a fee of -2.5. Wrong: each arm pushes
// its flow onto the vector.
NgReal cashFlows(const NgReal& x, bool right) {
    std::vector<NgReal> flows;
    flows.emplace_back(0.5 * x.value);  VEXAPI_Mtc(&x.value, 0.5, &flows.back().value);
    NgReal extra{0.0};
    chain(x, [&](int k) {
        if (k == 0) {
            NgReal sq{x.value * x.value};  VEXAPI_Mtt(&x.value, &x.value, &sq.value);
            NgReal f{0.1 * sq.value};      VEXAPI_Mtc(&sq.value, 0.1, &f.value);
            if (right) extra.maskAssign(f);
            else flows.push_back(f);
        } else {
            if (right) extra.maskAssign(NgReal{-2.5});
            else flows.emplace_back(-2.5);
        }
    });
    if (right) flows.push_back(extra);
    NgReal total{0.0};
    for (const NgReal& v : flows) { VEXAPI_Att(&total.value, &v.value, &total.value);  total.value += v.value; }
    return total;
}

struct Outcome {
    bool check;     // the README's check passes
    bool recorded;  // the replay equals the value the recording computed
};

// Records model at x, replays it there and applies the README's check.
template <class Model>
Outcome check(Model model, double x, const char* name) {
    auto f = vexaNG::VEXAFunctions::create();
    NgReal in{x};
    f->startRecording();
    const uint64_t a = VEXAPI_MarkAsInput(&in.value);
    NgReal out = model(in);
    const uint64_t r = VEXAPI_MarkAsOutput(&out.value);
    f->stopRecording();
    auto ws = f->createWorkSpace<vexaNG::VEXAScalarF64>();
    ws->setVal(a, x);
    f->forward(*ws);
    ws->setDiffAllLanes(r, 1.0);
    f->reverse(*ws);
    const double h = step(x), plain = model(NgReal{x}).value;
    const double fd = (model(NgReal{x + h}).value - model(NgReal{x - h}).value) / (2 * h);
    const double v = ws->val(r), d = ws->diff(a);
    Outcome o;
    o.check = std::fabs(v - plain) <= 1e-12 * std::fabs(plain) && agrees(d, fd, plain, h);
    o.recorded = std::fabs(v - out.value) <= 1e-12 * std::fabs(out.value);
    std::printf("%-28s recorded %-9.6g replayed %-9.6g model %-9.6g d/dx %-8.4g difference %-8.4g: check %s\n", name,
                out.value, v, plain, d, fd, o.check ? "passes" : "fails");
    return o;
}

}  // namespace

int main() {
    bool ok = true;
    const struct {
        const char* name;
        NgReal (*model)(const NgReal&, bool);
        double x;
    } rows[] = {{"update in place", inPlace, 2.0}, {"counter", counter, 5.0}, {"cash flows", cashFlows, 2.0}};
    for (const auto& row : rows) {
        auto m = row.model;
        const Outcome wrong = check([m](const NgReal& x) { return m(x, false); }, row.x, row.name);
        const Outcome right = check([m](const NgReal& x) { return m(x, true); }, row.x, "  with masked assignments");
        // The wrong tape agrees with its own recording, which is why the check compares with the model.
        ok = ok && !wrong.check && wrong.recorded && right.check && right.recorded;
    }
    std::printf("%s\n", ok ? "The check finds the tapes whose arms act outside masked assignments."
                           : "The check is WRONG on a branch-arm tape.");
    return ok ? 0 : 1;
}
