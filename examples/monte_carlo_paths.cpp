// A Monte Carlo price recorded from C++: an arithmetic-average (Asian) call on 32 paths of 16
// steps, with spot, volatility and rate as inputs. Each path keeps its running log price and a
// per-path sum of its prices, and the paths' payoffs go into a std::vector.
//
// The engine knows an active double only by its address, so the model holds its active values
// and its constants in the SDK's value cells (vexaNG::NgReal, VEXAValues.h), which keep each
// address's binding right by construction: a cell made from a number clears its address (the
// per-path sum declared inside the loop starts as a constant, whatever the last path left
// there), a copy shares its source's variable (the vector of payoffs may grow and move its cells
// while recording), and a cell unbinds its address when it is destroyed. One rule stays the
// client's: an update in place is reported before it is computed, since a recorder reads its
// operands when it is called.
//
// The tape is replayed at the recording's own inputs and at one other point, forward for the
// price and in reverse for its three derivatives, and each figure is printed next to a reference
// that needs no AD: the model run again without a recording (its recorder calls then do nothing)
// for the price, and central finite differences of that run for the derivatives. The program
// exits non-zero when they disagree.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "vexaNG/VEXAFunctions.h"

namespace {

constexpr int kPaths = 32;
constexpr int kSteps = 16;
constexpr double kMaturity = 1.0;
constexpr double kStrike = 100.0;  // the payoff log(1 + exp(average - K)): a smoothed call

// Fixed standard normals (an LCG through Box-Muller), so that every run prices the same paths.
std::vector<double> normals() {
    std::vector<double> z(kPaths * kSteps);
    uint64_t s = 2024;
    auto uniform = [&s] {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return (static_cast<double>(s >> 11) + 0.5) / 9007199254740992.0;
    };
    const double two_pi = 2.0 * std::acos(-1.0);
    for (size_t i = 0; i < z.size(); i += 2) {
        const double r = std::sqrt(-2.0 * std::log(uniform())), t = two_pi * uniform();
        z[i] = r * std::cos(t);
        z[i + 1] = r * std::sin(t);
    }
    return z;
}

using vexaNG::NgReal;

struct Inputs {
    NgReal spot, vol, rate;
};

// The model, computed on cells with each operation reported. Without a recording open the
// recorder calls do nothing, so the same code gives the reference values.
NgReal price(const Inputs& in, const std::vector<double>& z) {
    const double dt = kMaturity / kSteps, sqrt_dt = std::sqrt(dt);
    NgReal v2{in.vol.value * in.vol.value};        VEXAPI_Mtt(&in.vol.value, &in.vol.value, &v2.value);
    NgReal half_v2{0.5 * v2.value};                VEXAPI_Mtc(&v2.value, 0.5, &half_v2.value);
    NgReal mu{in.rate.value - half_v2.value};      VEXAPI_Stt(&in.rate.value, &half_v2.value, &mu.value);
    NgReal drift{mu.value * dt};                   VEXAPI_Mtc(&mu.value, dt, &drift.value);
    NgReal vol_step{in.vol.value * sqrt_dt};       VEXAPI_Mtc(&in.vol.value, sqrt_dt, &vol_step.value);
    NgReal log_spot{std::log(in.spot.value)};      VEXAPI_Lt(&in.spot.value, &log_spot.value);
    NgReal neg_rt{-in.rate.value * kMaturity};     VEXAPI_Mtc(&in.rate.value, -kMaturity, &neg_rt.value);
    NgReal disc{std::exp(neg_rt.value)};           VEXAPI_Et(&neg_rt.value, &disc.value);

    std::vector<NgReal> payoffs;  // grows while recording: its cells carry their bindings along
    for (int p = 0; p < kPaths; ++p) {
        NgReal x{log_spot};                        // a copy: x shares log_spot's variable
        NgReal sum{0.0};                           // a constant: the last path's sum lived here
        for (int k = 0; k < kSteps; ++k) {
            const double zk = z[p * kSteps + k];
            NgReal shock{vol_step.value * zk};     VEXAPI_Mtc(&vol_step.value, zk, &shock.value);
            NgReal step{drift.value + shock.value}; VEXAPI_Att(&drift.value, &shock.value, &step.value);
            VEXAPI_Att(&x.value, &step.value, &x.value);  x.value += step.value;  // report, then compute
            NgReal s{std::exp(x.value)};           VEXAPI_Et(&x.value, &s.value);
            VEXAPI_Att(&sum.value, &s.value, &sum.value);  sum.value += s.value;
        }
        NgReal average{sum.value / kSteps};        VEXAPI_Mtc(&sum.value, 1.0 / kSteps, &average.value);
        NgReal excess{average.value - kStrike};    VEXAPI_Stc(&average.value, kStrike, &excess.value);
        NgReal e{std::exp(excess.value)};          VEXAPI_Et(&excess.value, &e.value);
        NgReal one_plus{1.0 + e.value};            VEXAPI_Atc(&e.value, 1.0, &one_plus.value);
        NgReal payoff{std::log(one_plus.value)};   VEXAPI_Lt(&one_plus.value, &payoff.value);
        payoffs.push_back(payoff);                 // a copy: it shares payoff's variable
    }
    NgReal total{0.0};
    for (const NgReal& payoff : payoffs) {
        VEXAPI_Att(&total.value, &payoff.value, &total.value);  total.value += payoff.value;
    }
    NgReal mean{total.value / kPaths};             VEXAPI_Mtc(&total.value, 1.0 / kPaths, &mean.value);
    NgReal out{disc.value * mean.value};           VEXAPI_Mtt(&disc.value, &mean.value, &out.value);
    return out;  // the caller's cell shares out's variable; every local here unbinds on the way out
}

// The derivative check of the README's C++ programs: d, the tape's derivative of y by an input at
// x, against the central difference fd of the model run without a recording with the step
// h = step(x); the tolerance is 1e-6 of fd for the difference's truncation and 1e-12 of |y| over h
// for the rounding of its two runs.
double step(double x) { return 1e-5 * std::max(std::fabs(x), 1.0); }
bool agrees(double d, double fd, double y, double h) {
    return std::fabs(d - fd) <= 1e-6 * std::fabs(fd) + 1e-12 * std::fabs(y) / h;
}

// The price and its central differences in spot, vol and rate, with no recording open.
void reference(const double at[3], const std::vector<double>& z, double out[4]) {
    auto run = [&z](double spot, double vol, double rate) {
        return price(Inputs{NgReal{spot}, NgReal{vol}, NgReal{rate}}, z).value;
    };
    out[0] = run(at[0], at[1], at[2]);
    for (int i = 0; i < 3; ++i) {
        double up[3] = {at[0], at[1], at[2]}, down[3] = {at[0], at[1], at[2]};
        const double h = step(at[i]);
        up[i] += h;
        down[i] -= h;
        out[i + 1] = (run(up[0], up[1], up[2]) - run(down[0], down[1], down[2])) / (2.0 * h);
    }
}

// The price within 1e-12 of the reference, relatively, and each derivative by agrees().
bool agree(const double at[3], const double replay[4], const double ref[4]) {
    bool ok = std::fabs(replay[0] - ref[0]) <= 1e-12 * std::fabs(ref[0]);
    for (int i = 1; i < 4; ++i) ok = ok && agrees(replay[i], ref[i], ref[0], step(at[i - 1]));
    return ok;
}

}  // namespace

int main() {
    const std::vector<double> z = normals();
    const double at[3] = {100.0, 0.2, 0.03};
    Inputs recorded{NgReal{at[0]}, NgReal{at[1]}, NgReal{at[2]}};

    auto f = vexaNG::VEXAFunctions::create();
    f->startRecording();
    const uint64_t a_spot = VEXAPI_MarkAsInput(&recorded.spot.value);
    const uint64_t a_vol = VEXAPI_MarkAsInput(&recorded.vol.value);
    const uint64_t a_rate = VEXAPI_MarkAsInput(&recorded.rate.value);
    NgReal out = price(recorded, z);
    const uint64_t r = VEXAPI_MarkAsOutput(&out.value);
    f->stopRecording();
    const uint64_t entries = VEXAPI_Ctl_TapeSize(f->tape());

    auto ws = f->createWorkSpace<vexaNG::VEXAScalarF64>();
    std::printf("Asian call on %d paths of %d steps, recorded at spot %g, vol %g, rate %g (%llu tape entries)\n",
                kPaths, kSteps, at[0], at[1], at[2], static_cast<unsigned long long>(entries));
    std::printf("%-30s %-10s %18s %18s %18s %18s\n", "point", "", "price", "d/d spot", "d/d vol", "d/d rate");
    const double points[2][3] = {{at[0], at[1], at[2]}, {110.0, 0.25, 0.01}};
    const char* names[2] = {"the recording's inputs", "spot 110, vol 0.25, rate 0.01"};
    bool ok = true;
    for (int i = 0; i < 2; ++i) {
        ws->setVal(a_spot, points[i][0]);
        ws->setVal(a_vol, points[i][1]);
        ws->setVal(a_rate, points[i][2]);
        f->forward(*ws);
        ws->setDiffAllLanes(r, 1.0);
        f->reverse(*ws);
        const double replay[4] = {ws->val(r), ws->diff(a_spot), ws->diff(a_vol), ws->diff(a_rate)};
        double ref[4];
        reference(points[i], z, ref);
        const bool same = agree(points[i], replay, ref);
        ok = ok && same;
        std::printf("%-30s %-10s %18.12f %18.12f %18.12f %18.12f\n", names[i], "replay", replay[0], replay[1],
                    replay[2], replay[3]);
        std::printf("%-30s %-10s %18.12f %18.12f %18.12f %18.12f%s\n", "", "reference", ref[0], ref[1], ref[2],
                    ref[3], same ? "" : "   DISAGREE");
    }
    std::printf("%s\n", ok ? "The replays agree with the references." : "The replays disagree with the references.");
    return ok ? 0 : 1;
}
