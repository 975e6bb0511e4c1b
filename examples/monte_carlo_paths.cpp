// A Monte Carlo price recorded from C++: an arithmetic-average (Asian) call on 32 paths of 16
// steps, with spot, volatility and rate as inputs. Each path keeps its running log price and a
// per-path sum of its prices, and the paths' payoffs go into a std::vector.
//
// The engine knows an active double only by its address, so the recording follows three rules
// (the README's "Addresses and variables" says why):
//   - an address given a plain value that a recorder will read is cleared first
//     (VEXAPI_VarConstructor), as the per-path sum declared inside the loop is;
//   - an update in place is reported before it is computed, since a recorder reads its operands
//     when it is called;
//   - a container's elements do not move under their bindings: the vector of payoffs reserves
//     its capacity before the recording fills it, and its elements are cleared before it frees
//     them.
//
// The tape is replayed at the recording's own inputs and at one other point, forward for the
// price and in reverse for its three derivatives, and each figure is printed next to a reference
// that needs no AD: the model run again without a recording (its recorder calls then do nothing)
// for the price, and central finite differences of that run for the derivatives. The program
// exits non-zero when they disagree.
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

struct Inputs {
    double spot, vol, rate;
};

// The model, computed on plain doubles with each operation reported. Without a recording open
// the recorder calls do nothing, so the same code gives the reference values.
void price(Inputs& in, const std::vector<double>& z, double& out) {
    const double dt = kMaturity / kSteps, sqrt_dt = std::sqrt(dt);
    double v2, half_v2, mu, drift, vol_step, log_spot, neg_rt, disc;
    v2 = in.vol * in.vol;              VEXAPI_Mtt(&in.vol, &in.vol, &v2);
    half_v2 = 0.5 * v2;                VEXAPI_Mtc(&v2, 0.5, &half_v2);
    mu = in.rate - half_v2;            VEXAPI_Stt(&in.rate, &half_v2, &mu);
    drift = mu * dt;                   VEXAPI_Mtc(&mu, dt, &drift);
    vol_step = in.vol * sqrt_dt;       VEXAPI_Mtc(&in.vol, sqrt_dt, &vol_step);
    log_spot = std::log(in.spot);      VEXAPI_Lt(&in.spot, &log_spot);
    neg_rt = -in.rate * kMaturity;     VEXAPI_Mtc(&in.rate, -kMaturity, &neg_rt);
    disc = std::exp(neg_rt);           VEXAPI_Et(&neg_rt, &disc);

    std::vector<double> payoffs;
    payoffs.reserve(kPaths);  // filled while recording: it must not reallocate (and move) then
    for (int p = 0; p < kPaths; ++p) {
        double x = log_spot;           VEXAPI_Assign(&log_spot, &x, 0);  // x names log_spot's variable
        double sum = 0.0;              VEXAPI_VarConstructor(&sum);      // the last path's sum lived here
        for (int k = 0; k < kSteps; ++k) {
            const double zk = z[p * kSteps + k];
            double shock = vol_step * zk;      VEXAPI_Mtc(&vol_step, zk, &shock);
            double step = drift + shock;       VEXAPI_Att(&drift, &shock, &step);
            VEXAPI_Att(&x, &step, &x);         x += step;  // in place: report, then compute
            double s = std::exp(x);            VEXAPI_Et(&x, &s);
            VEXAPI_Att(&sum, &s, &sum);        sum += s;
        }
        double average = sum / kSteps;         VEXAPI_Mtc(&sum, 1.0 / kSteps, &average);
        double excess = average - kStrike;     VEXAPI_Stc(&average, kStrike, &excess);
        double e = std::exp(excess);           VEXAPI_Et(&excess, &e);
        double one_plus = 1.0 + e;             VEXAPI_Atc(&e, 1.0, &one_plus);
        payoffs.push_back(std::log(one_plus)); VEXAPI_Lt(&one_plus, &payoffs.back());
    }
    double total = 0.0;                        VEXAPI_VarConstructor(&total);
    for (double& payoff : payoffs) {
        VEXAPI_Att(&total, &payoff, &total);   total += payoff;
    }
    double mean = total / kPaths;              VEXAPI_Mtc(&total, 1.0 / kPaths, &mean);
    out = disc * mean;                         VEXAPI_Mtt(&disc, &mean, &out);
    for (double& payoff : payoffs) VEXAPI_VarDestructor(&payoff);  // before the vector frees them
}

// The price and its central differences in spot, vol and rate, with no recording open.
void reference(const Inputs& at, const std::vector<double>& z, double out[4]) {
    Inputs in = at;
    price(in, z, out[0]);
    double* fields[3] = {&in.spot, &in.vol, &in.rate};
    for (int i = 0; i < 3; ++i) {
        const double x = *fields[i], h = 1e-6 * std::fmax(1.0, std::fabs(x));
        double up, down;
        *fields[i] = x + h;
        price(in, z, up);
        *fields[i] = x - h;
        price(in, z, down);
        *fields[i] = x;
        out[i + 1] = (up - down) / (2.0 * h);
    }
}

bool agree(const double replay[4], const double ref[4]) {
    bool ok = std::fabs(replay[0] - ref[0]) <= 1e-12 * std::fabs(ref[0]);
    for (int i = 1; i < 4; ++i) ok = ok && std::fabs(replay[i] - ref[i]) <= 1e-6 * (std::fabs(ref[i]) + 1.0);
    return ok;
}

}  // namespace

int main() {
    const std::vector<double> z = normals();
    Inputs recorded{100.0, 0.2, 0.03};
    double out = 0.0;

    auto f = vexaNG::VEXAFunctions::create();
    f->startRecording();
    const uint64_t a_spot = VEXAPI_MarkAsInput(&recorded.spot);
    const uint64_t a_vol = VEXAPI_MarkAsInput(&recorded.vol);
    const uint64_t a_rate = VEXAPI_MarkAsInput(&recorded.rate);
    price(recorded, z, out);
    const uint64_t r = VEXAPI_MarkAsOutput(&out);
    f->stopRecording();
    const uint64_t entries = VEXAPI_Ctl_TapeSize(f->tape());

    auto ws = f->createWorkSpace<vexaNG::VEXAScalarF64>();
    std::printf("Asian call on %d paths of %d steps, recorded at spot %g, vol %g, rate %g (%llu tape entries)\n",
                kPaths, kSteps, recorded.spot, recorded.vol, recorded.rate, static_cast<unsigned long long>(entries));
    std::printf("%-30s %-10s %18s %18s %18s %18s\n", "point", "", "price", "d/d spot", "d/d vol", "d/d rate");
    const Inputs points[2] = {recorded, {110.0, 0.25, 0.01}};
    const char* names[2] = {"the recording's inputs", "spot 110, vol 0.25, rate 0.01"};
    bool ok = true;
    for (int i = 0; i < 2; ++i) {
        ws->setVal(a_spot, points[i].spot);
        ws->setVal(a_vol, points[i].vol);
        ws->setVal(a_rate, points[i].rate);
        f->forward(*ws);
        ws->setDiffAllLanes(r, 1.0);
        f->reverse(*ws);
        const double replay[4] = {ws->val(r), ws->diff(a_spot), ws->diff(a_vol), ws->diff(a_rate)};
        double ref[4];
        reference(points[i], z, ref);
        const bool same = agree(replay, ref);
        ok = ok && same;
        std::printf("%-30s %-10s %18.12f %18.12f %18.12f %18.12f\n", names[i], "replay", replay[0], replay[1],
                    replay[2], replay[3]);
        std::printf("%-30s %-10s %18.12f %18.12f %18.12f %18.12f%s\n", "", "reference", ref[0], ref[1], ref[2],
                    ref[3], same ? "" : "   DISAGREE");
    }
    std::printf("%s\n", ok ? "The replays agree with the references." : "The replays disagree with the references.");
    return ok ? 0 : 1;
}
