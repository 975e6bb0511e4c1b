// The main example: the price of a European call under Black-Scholes and its five sensitivities.
//
// The model is recorded once, on plain doubles, through the engine's C interface: the program
// computes every value itself and reports each operation to the engine, which appends it to a
// tape. The sealed tape is then replayed on a 4-lane workspace: forward for the price of four
// scenarios at once, in reverse for the derivatives of each price with respect to spot, strike,
// rate, volatility and maturity. Each figure is printed next to its closed-form value.
//
// Uses only include/vexaNG/apiNG.h and the shared library vexa-ng.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "vexaNG/apiNG.h"

namespace {

constexpr int kLanes = 4;  // VEXAPI_WS_Avx2F64: 4 lanes of doubles
constexpr double kInvSqrt2 = 0.70710678118654752440;

struct Scenario {
    double spot, strike, rate, vol, maturity;
};

const Scenario kScenarios[kLanes] = {
    {100.0, 100.0, 0.05, 0.20, 1.00},
    {110.0, 100.0, 0.03, 0.25, 0.50},
    {90.0, 105.0, 0.01, 0.30, 2.00},
    {100.0, 80.0, 0.07, 0.15, 0.25},
};

// The recorded model. Every step computes the value as plain C and tells the engine which
// operation produced it from which operands (the engine keys variables by their addresses).
struct Model {
    double spot, strike, rate, vol, maturity;  // inputs
    double s_over_k, log_sk, vol2, half_vol2, drift, drift_t, num, sqrt_t, vol_sqrt_t, d1, d2;
    double m1, m2, e1, e2, n1, n2, rt, neg_rt, disc, k_disc, a, b, price;

    void record() {
        s_over_k = spot / strike;               VEXAPI_Dtt(&spot, &strike, &s_over_k);
        log_sk = std::log(s_over_k);            VEXAPI_Lt(&s_over_k, &log_sk);
        vol2 = vol * vol;                       VEXAPI_Mtt(&vol, &vol, &vol2);
        half_vol2 = vol2 * 0.5;                 VEXAPI_Mtc(&vol2, 0.5, &half_vol2);
        drift = rate + half_vol2;               VEXAPI_Att(&rate, &half_vol2, &drift);
        drift_t = drift * maturity;             VEXAPI_Mtt(&drift, &maturity, &drift_t);
        num = log_sk + drift_t;                 VEXAPI_Att(&log_sk, &drift_t, &num);
        sqrt_t = std::sqrt(maturity);           VEXAPI_Sqrtt(&maturity, &sqrt_t);
        vol_sqrt_t = vol * sqrt_t;              VEXAPI_Mtt(&vol, &sqrt_t, &vol_sqrt_t);
        d1 = num / vol_sqrt_t;                  VEXAPI_Dtt(&num, &vol_sqrt_t, &d1);
        d2 = d1 - vol_sqrt_t;                   VEXAPI_Stt(&d1, &vol_sqrt_t, &d2);
        // N(x) = erfc(-x / sqrt 2) / 2
        m1 = d1 * -kInvSqrt2;                   VEXAPI_Mtc(&d1, -kInvSqrt2, &m1);
        m2 = d2 * -kInvSqrt2;                   VEXAPI_Mtc(&d2, -kInvSqrt2, &m2);
        e1 = std::erfc(m1);                     VEXAPI_Erfct(&m1, &e1);
        e2 = std::erfc(m2);                     VEXAPI_Erfct(&m2, &e2);
        n1 = e1 * 0.5;                          VEXAPI_Mtc(&e1, 0.5, &n1);
        n2 = e2 * 0.5;                          VEXAPI_Mtc(&e2, 0.5, &n2);
        rt = rate * maturity;                   VEXAPI_Mtt(&rate, &maturity, &rt);
        neg_rt = -rt;                           VEXAPI_Nt(&rt, &neg_rt);
        disc = std::exp(neg_rt);                VEXAPI_Et(&neg_rt, &disc);
        k_disc = strike * disc;                 VEXAPI_Mtt(&strike, &disc, &k_disc);
        a = spot * n1;                          VEXAPI_Mtt(&spot, &n1, &a);
        b = k_disc * n2;                        VEXAPI_Mtt(&k_disc, &n2, &b);
        price = a - b;                          VEXAPI_Stt(&a, &b, &price);
    }
};

// The closed forms: price, then d/d spot, strike, rate, volatility, maturity.
void closed_form(const Scenario& s, double out[6]) {
    const double sq = std::sqrt(s.maturity);
    const double d1 = (std::log(s.spot / s.strike) + (s.rate + 0.5 * s.vol * s.vol) * s.maturity) / (s.vol * sq);
    const double d2 = d1 - s.vol * sq;
    const double n1 = 0.5 * std::erfc(-d1 * kInvSqrt2), n2 = 0.5 * std::erfc(-d2 * kInvSqrt2);
    const double pdf1 = std::exp(-0.5 * d1 * d1) / 2.5066282746310002;  // sqrt(2 pi)
    const double disc = std::exp(-s.rate * s.maturity);
    out[0] = s.spot * n1 - s.strike * disc * n2;
    out[1] = n1;
    out[2] = -disc * n2;
    out[3] = s.strike * s.maturity * disc * n2;
    out[4] = s.spot * pdf1 * sq;
    out[5] = s.spot * pdf1 * s.vol / (2.0 * sq) + s.rate * s.strike * disc * n2;
}

// The planes of one workspace, sized from the tape: value cells per slot (W per slot in the
// per-lane banks 4-7), adjoints for the differentiable banks 2, 3, 6, 7 and their flag bytes.
struct Workspace {
    std::vector<std::vector<double>> values, adjoints;
    std::vector<std::vector<uint8_t>> flags;
    std::vector<double> scratch;
    void* v[VEXAPI_VT_ClientEntries] = {};
    void* d[16] = {};
    AdjFlagPlanes f{};

    explicit Workspace(const Tape* tape) : values(16), adjoints(16), flags(16) {
        v[VEXAPI_VT_Constants] = const_cast<uint64_t*>(VEXAPI_Ctl_TapeConstantsData(tape));
        v[VEXAPI_VT_TranscConsts] = const_cast<double*>(VEXAPI_Ctl_TranscConstTable());
        scratch.assign(VEXAPI_Ctl_TapeTranscScratchRows(tape) * kLanes + 1, 0.0);
        v[VEXAPI_VT_MathScratch] = scratch.data();
        for (uint32_t bank = 1; bank < 16; ++bank) {
            const uint64_t cells = VEXAPI_Ctl_TapeBankCount(tape, bank) + 1;
            const uint64_t lanes = (bank & 4) ? kLanes : 1;
            if (bank == 2 || bank == 6 || bank == 8 || bank == 10) {
                v[bank] = const_cast<double*>(VEXAPI_Ctl_TapeFrozenValuePlane(tape, bank));
            } else if (bank != 4 && bank != 12 && bank != 14) {
                values[bank].assign(cells * lanes, 0.0);  // 8-byte cells serve bools and integers too
                v[bank] = values[bank].data();
            }
            if (bank == 2 || bank == 3 || bank == 6 || bank == 7) {
                adjoints[bank].assign(cells * lanes, 0.0);
                d[bank] = adjoints[bank].data();
                flags[bank].assign(cells, 0);
                f.planes[bank] = flags[bank].data();
            }
        }
    }
    double& value(uint64_t code, int lane) { return values[code & 15][(code >> 4) * kLanes + lane]; }
    // Seeds one weight per client output, each given by the code VEXAPI_MarkAsOutput returned for
    // it. Seeds go on outputs only (a reverse that skips segments starts from the outputs alone).
    // Two client outputs holding one variable are one output of the tape with one code, so their
    // weights add up in that code's seed. Seeds are written after clearing a stale workspace;
    // state 1 tells the reverse they are new.
    void seed_outputs(const uint64_t* codes, const double (*weights)[kLanes], int count) {
        bool stale = false;
        for (int b = 0; b < 16; ++b) {
            if (f.planes[b]) {
                stale = f.planes[b][0] == VEXAPI_ADJ_STALE;
                break;
            }
        }
        for (int b = 0; b < 16; ++b) {
            if (!f.planes[b]) continue;
            if (stale) std::memset(f.planes[b], 0, flags[b].size());
            f.planes[b][0] = VEXAPI_ADJ_SEEDED;
        }
        for (int i = 0; i < count; ++i) {
            const uint64_t code = codes[i];
            double* cell = &adjoints[code & 15][(code >> 4) * kLanes];
            uint8_t& flag = f.planes[code & 15][code >> 4];
            for (int l = 0; l < kLanes; ++l) cell[l] = flag ? cell[l] + weights[i][l] : weights[i][l];
            flag = 1;
        }
    }
    // An adjoint is meaningful only while its flag is set; unreached variables read 0.
    double adjoint(uint64_t code, int lane) {
        return f.planes[code & 15][code >> 4] ? adjoints[code & 15][(code >> 4) * kLanes + lane] : 0.0;
    }
};

}  // namespace

int main() {
    std::printf("vexa-ng %s (ABI revision %d, tape IR version %d)\n\n", VEXAPI_Ctl_Version(),
                VEXAPI_Ctl_AbiRevision(), VEXAPI_Ctl_IRVersion());

    // Record once, at the first scenario.
    Model m{};
    m.spot = kScenarios[0].spot;
    m.strike = kScenarios[0].strike;
    m.rate = kScenarios[0].rate;
    m.vol = kScenarios[0].vol;
    m.maturity = kScenarios[0].maturity;
    VEXAPI_Ctl_StartRecording();
    const uint64_t inputs[5] = {VEXAPI_MarkAsInput(&m.spot), VEXAPI_MarkAsInput(&m.strike),
                                VEXAPI_MarkAsInput(&m.rate), VEXAPI_MarkAsInput(&m.vol),
                                VEXAPI_MarkAsInput(&m.maturity)};
    m.record();
    const uint64_t price = VEXAPI_MarkAsOutput(&m.price);
    Tape* tape = VEXAPI_Ctl_StopRecording();
    if (!tape) {
        std::fprintf(stderr, "recording failed (error %d)\n", VEXAPI_Ctl_GetLastError());
        return 1;
    }
    std::printf("recorded %llu ops; replaying 4 scenarios on one %d-lane workspace\n\n",
                static_cast<unsigned long long>(VEXAPI_Ctl_TapeSize(tape)), kLanes);

    // Replay all four scenarios at once: lane l holds scenario l.
    const uint64_t outputs[1] = {price};
    const double weights[1][kLanes] = {{1, 1, 1, 1}};
    auto replay = [&](Workspace& w, ReplayStats& st) {
        for (int l = 0; l < kLanes; ++l) {
            const Scenario& s = kScenarios[l];
            const double x[5] = {s.spot, s.strike, s.rate, s.vol, s.maturity};
            for (int i = 0; i < 5; ++i) w.value(inputs[i], l) = x[i];
        }
        VEXAPI_Ctl_ForwardWS(tape, w.v, w.d, &w.f, VEXAPI_WS_Avx2F64, &st);
        w.seed_outputs(outputs, weights, 1);
        VEXAPI_Ctl_ReverseWS(tape, w.v, w.d, &w.f, VEXAPI_WS_Avx2F64, &st);
    };
    Workspace ws(tape);
    ReplayStats stats{};
    replay(ws, stats);
    const char* names[6] = {"price", "d/d spot", "d/d strike", "d/d rate", "d/d vol", "d/d maturity"};
    double worst = 0.0;
    for (int l = 0; l < kLanes; ++l) {
        const Scenario& s = kScenarios[l];
        double exact[6];
        closed_form(s, exact);
        double got[6] = {ws.value(price, l)};
        for (int i = 0; i < 5; ++i) got[i + 1] = ws.adjoint(inputs[i], l);
        std::printf("scenario %d: spot %.2f strike %.2f rate %.3f vol %.3f maturity %.2f\n", l, s.spot, s.strike,
                    s.rate, s.vol, s.maturity);
        std::printf("  %-14s %22s %22s %10s\n", "", "replayed", "closed form", "rel. diff");
        for (int i = 0; i < 6; ++i) {
            const double rel = std::fabs(got[i] - exact[i]) / std::fmax(std::fabs(exact[i]), 1e-300);
            worst = std::fmax(worst, rel);
            std::printf("  %-14s %22.15f %22.15f %10.1e\n", names[i], got[i], exact[i], rel);
        }
        std::printf("\n");
    }
    std::printf("largest relative difference: %.1e\n", worst);

    // The same replay through kernels compiled to AVX2 machine code, when the host runs them: the
    // values and gradients are the interpreter's, bit for bit.
    bool same = true;
    const VEXAPI_CompileBackend avx2_jit = 13;
    if (VEXAPI_Ctl_HostSupportsBackend(avx2_jit)) {
        const uint64_t kernels = VEXAPI_Ctl_TapeCompileAll(tape, avx2_jit);
        Workspace wc(tape);
        ReplayStats compiled{};
        replay(wc, compiled);
        for (int l = 0; l < kLanes; ++l) {
            same = same && std::memcmp(&wc.value(price, l), &ws.value(price, l), sizeof(double)) == 0;
            for (int i = 0; i < 5; ++i) {
                const double a = wc.adjoint(inputs[i], l), b = ws.adjoint(inputs[i], l);
                same = same && std::memcmp(&a, &b, sizeof(double)) == 0;
            }
        }
        std::printf("compiled to AVX2 machine code (%llu kernels, forward %s, reverse %s): %s\n",
                    static_cast<unsigned long long>(kernels),
                    VEXAPI_Ctl_WSLastForwardUsedCompiled(&compiled) ? "compiled" : "interpreted",
                    VEXAPI_Ctl_WSLastReverseUsedCompiled(&compiled) ? "compiled" : "interpreted",
                    same ? "the same values and gradients, bit for bit" : "DIFFERENT results");
    }
    VEXAPI_Ctl_FreeTape(tape);
    return worst < 1e-10 && same ? 0 : 1;
}
