// The README's three C++ programs moved into functions, as a reader would reuse them, and called
// in one recording: z = paths(loop(model(x, y))). Built by the install test through pkg-config at
// -O0 and at -O2 and run: it replays the tape at the recording's inputs and on four lanes at other
// points (whose loop takes other branches), compares each value with the functions run without a
// recording and each derivative with their central differences, and exits non-zero when one
// disagrees.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "vexaNG/VEXAFunctions.h"

using vexaNG::NgBool;
using vexaNG::NgReal;

// The first program: exp(x / 2) * y + sin(y).
NgReal model(const NgReal& x, const NgReal& y) {
    NgReal t{0.5 * x.value};        VEXAPI_Mtc(&x.value, 0.5, &t.value);
    NgReal e{std::exp(t.value)};    VEXAPI_Et(&t.value, &e.value);
    NgReal p{e.value * y.value};    VEXAPI_Mtt(&e.value, &y.value, &p.value);
    NgReal s{std::sin(y.value)};    VEXAPI_Sint(&y.value, &s.value);
    NgReal out{p.value + s.value};  VEXAPI_Att(&p.value, &s.value, &out.value);
    return out;
}

// The second: halve while above 1, else triple, three times over.
NgReal loop(const NgReal& x) {
    NgReal y{x};
    const NgReal one{1.0};
    for (int i = 0; i < 3; ++i) {
        NgBool above{y.value > one.value};  VEXAPI_CmpGT(&y.value, &one.value, above.asBool());
        NgReal half{0.5 * y.value};         VEXAPI_Mtc(&y.value, 0.5, &half.value);
        NgReal triple{3.0 * y.value};       VEXAPI_Mtc(&y.value, 3.0, &triple.value);
        NgReal next{0.0};                   NgReal::select(above, half, triple, next);
        y.maskAssign(next);
    }
    return y;
}

// The third: 3 paths of 4 steps, a per-path sum kept in a vector.
NgReal paths(const NgReal& x) {
    std::vector<NgReal> sums;
    for (int p = 0; p < 3; ++p) {
        NgReal sum{0.0};
        for (int t = 0; t < 4; ++t) {
            const double c = 1.0 + p + 0.1 * t;
            NgReal s{x.value * c};             VEXAPI_Mtc(&x.value, c, &s.value);
            VEXAPI_Att(&sum.value, &s.value, &sum.value);  sum.value += s.value;
        }
        sums.push_back(sum);
    }
    NgReal total{0.0};
    for (const NgReal& v : sums) { VEXAPI_Att(&total.value, &v.value, &total.value);  total.value += v.value; }
    return total;
}

// The README's derivative check.
double step(double x) { return 1e-5 * std::max(std::fabs(x), 1.0); }
bool agrees(double d, double fd, double y, double h) {
    return std::fabs(d - fd) <= 1e-6 * std::fabs(fd) + 1e-12 * std::fabs(y) / h;
}

double composed(double x, double y) { return paths(loop(model(NgReal{x}, NgReal{y}))).value; }

int main() {
    auto f = vexaNG::VEXAFunctions::create();
    NgReal x{1.0}, y{2.0};
    f->startRecording();
    const uint64_t ax = VEXAPI_MarkAsInput(&x.value), ay = VEXAPI_MarkAsInput(&y.value);
    NgReal z = paths(loop(model(x, y)));
    const uint64_t r = VEXAPI_MarkAsOutput(&z.value);
    f->stopRecording();

    // Lane 0 is the recording's point; the others take other branches in the loop.
    const double xs[4] = {1.0, 0.5, 0.2, 1.3}, ys[4] = {2.0, 2.5, 0.3, 1.1};
    auto ws = f->createWorkSpace<vexaNG::VEXAAvx2F64>();
    for (unsigned j = 0; j < 4; ++j) {
        ws->setVal(ax, j, xs[j]);
        ws->setVal(ay, j, ys[j]);
    }
    f->forward(*ws);
    ws->setDiffAllLanes(r, 1.0);
    f->reverse(*ws);
    const auto v = ws->val(r), dx = ws->diff(ax), dy = ws->diff(ay);
    bool ok = std::fabs(v[0] - z.value) <= 1e-12 * std::fabs(z.value);
    for (unsigned j = 0; j < 4; ++j) {
        const double hx = step(xs[j]), hy = step(ys[j]), ref = composed(xs[j], ys[j]);
        const double fx = (composed(xs[j] + hx, ys[j]) - composed(xs[j] - hx, ys[j])) / (2 * hx);
        const double fy = (composed(xs[j], ys[j] + hy) - composed(xs[j], ys[j] - hy)) / (2 * hy);
        const bool same = std::fabs(v[j] - ref) <= 1e-12 * std::fabs(ref) && agrees(dx[j], fx, ref, hx) &&
                          agrees(dy[j], fy, ref, hy);
        ok = ok && same;
        std::printf("x=%g y=%g: replayed %.15g d/dx %.12g d/dy %.12g; model %.15g, differences %.12g %.12g%s\n", xs[j],
                    ys[j], v[j], dx[j], dy[j], ref, fx, fy, same ? "" : "   DISAGREE");
    }
    std::printf("%s\n", ok ? "The composed programs' tape is right." : "The composed programs' tape is WRONG.");
    return ok ? 0 : 1;
}
