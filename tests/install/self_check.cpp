// The README's derivative check (step() and agrees(), which the install test takes from its path
// program into readme_check.h) on a model whose sensitivity is small next to its value: a book of
// two calls, one at the money and one far out of it, whose vega by the far call's volatility is
// about 1.5e-4 of a value near 8. The check must pass the right tape and fail the same book recorded
// with that volatility read as a constant (a fresh cell made from its value: a derivative of 0).
// Built by the install test at -O0 and at -O2; exits non-zero when either outcome differs. It also
// prints what a purely relative check with a fixed step of 1e-6 makes of the right tape.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "readme_check.h"
#include "vexaNG/VEXAFunctions.h"

using vexaNG::NgReal;

namespace {

// Black-Scholes call at zero rate and maturity 1: S N(d1) - K N(d2), N(x) = erfc(-x / sqrt 2) / 2.
NgReal call(const NgReal& S, double K, const NgReal& vol) {
    NgReal ratio{S.value / K};                 VEXAPI_Mtc(&S.value, 1.0 / K, &ratio.value);
    NgReal lr{std::log(ratio.value)};          VEXAPI_Lt(&ratio.value, &lr.value);
    NgReal v2{vol.value * vol.value};          VEXAPI_Mtt(&vol.value, &vol.value, &v2.value);
    NgReal half{0.5 * v2.value};               VEXAPI_Mtc(&v2.value, 0.5, &half.value);
    NgReal num{lr.value + half.value};         VEXAPI_Att(&lr.value, &half.value, &num.value);
    NgReal d1{num.value / vol.value};          VEXAPI_Dtt(&num.value, &vol.value, &d1.value);
    NgReal d2{d1.value - vol.value};           VEXAPI_Stt(&d1.value, &vol.value, &d2.value);
    const double k = -1.0 / std::sqrt(2.0);
    NgReal a1{k * d1.value};                   VEXAPI_Mtc(&d1.value, k, &a1.value);
    NgReal a2{k * d2.value};                   VEXAPI_Mtc(&d2.value, k, &a2.value);
    NgReal e1{std::erfc(a1.value)};            VEXAPI_Erfct(&a1.value, &e1.value);
    NgReal e2{std::erfc(a2.value)};            VEXAPI_Erfct(&a2.value, &e2.value);
    NgReal s1{S.value * e1.value};             VEXAPI_Mtt(&S.value, &e1.value, &s1.value);
    NgReal p1{0.5 * s1.value};                 VEXAPI_Mtc(&s1.value, 0.5, &p1.value);
    NgReal p2{0.5 * K * e2.value};             VEXAPI_Mtc(&e2.value, 0.5 * K, &p2.value);
    NgReal c{p1.value - p2.value};             VEXAPI_Stt(&p1.value, &p2.value, &c.value);
    return c;
}

// The book: a call at the money on vol1 and one struck at 277 on vol2; `constant` reads vol2
// through a fresh cell made from its value, a constant of the tape.
NgReal book(const NgReal& S, const NgReal& vol1, const NgReal& vol2, bool constant) {
    NgReal atm = call(S, 100.0, vol1);
    NgReal far = constant ? call(S, 277.0, NgReal{vol2.value}) : call(S, 277.0, vol2);
    NgReal y{atm.value + far.value};           VEXAPI_Att(&atm.value, &far.value, &y.value);
    return y;
}

double run(double vol2) { return book(NgReal{100.0}, NgReal{0.2}, NgReal{vol2}, false).value; }

// The tape's d book / d vol2 at vol2 = 0.2, and the book's value there.
void replay(bool constant, double* d, double* y) {
    auto f = vexaNG::VEXAFunctions::create();
    NgReal S{100.0}, vol1{0.2}, vol2{0.2};
    f->startRecording();
    const uint64_t aS = VEXAPI_MarkAsInput(&S.value), a1 = VEXAPI_MarkAsInput(&vol1.value);
    const uint64_t a = VEXAPI_MarkAsInput(&vol2.value);
    NgReal out = book(S, vol1, vol2, constant);
    const uint64_t r = VEXAPI_MarkAsOutput(&out.value);
    f->stopRecording();
    auto ws = f->createWorkSpace<vexaNG::VEXAScalarF64>();
    ws->setVal(aS, 100.0);
    ws->setVal(a1, 0.2);
    ws->setVal(a, 0.2);
    f->forward(*ws);
    ws->setDiffAllLanes(r, 1.0);
    f->reverse(*ws);
    *d = ws->diff(a);
    *y = ws->val(r);
}

}  // namespace

int main() {
    const double x = 0.2;
    double d = 0, y = 0, dc = 0, yc = 0;
    replay(false, &d, &y);
    replay(true, &dc, &yc);
    const double h = step(x), fd = (run(x + h) - run(x - h)) / (2 * h);
    const double fd6 = (run(x + 1e-6) - run(x - 1e-6)) / 2e-6;
    const bool right = agrees(d, fd, y, h), wrong = agrees(dc, fd, yc, h);
    const bool old = std::fabs(d - fd6) <= 1e-6 * std::fabs(fd6);
    std::printf("book %.12g, vega by vol2: tape %.9e, difference %.9e (step %g), at step 1e-6 %.9e\n", y, d, fd, h, fd6);
    std::printf("the check passes the right tape: %s; a purely relative check at step 1e-6: %s\n",
                right ? "yes" : "NO", old ? "passes" : "flags it");
    std::printf("the tape that read vol2 as a constant (vega %g): %s\n", dc, wrong ? "PASSES" : "fails");
    std::printf("%s\n", right && !wrong ? "The derivative check tells the right tape from the wrong one."
                                        : "The derivative check is WRONG on this model.");
    return right && !wrong ? 0 : 1;
}
