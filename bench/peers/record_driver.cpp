// Recording alone, for profiles: start, the model through the client's active type, stop, free,
// again and again. Prints the median ns per op of each model and a hash of its saved tape (every
// op record, constant and slot record), so that two builds can be checked to record alike.
//
//   bench_peers_record [models [cycles]]
//     models  letters: l Lax-Wendroff, t Toon, p one Black-Scholes path, m 1024 paths (default lt)
//     cycles  recordings per model (default 15)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "advection.hpp"
#include "bs_path.hpp"
#include "vexa_client.hpp"

namespace {

using vexa_client::Active;
namespace adv = bench_models::advection;

bool g_no_reuse = false;  // VEXA_RECORD_NO_REUSE=1: every result in a fresh slot

double cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

// FNV-1a over the saved tape.
uint64_t tape_hash(const Tape* t) {
    std::vector<unsigned char> bytes(VEXAPI_Ctl_TapeSaveBytes(t, 0, nullptr, 0));
    VEXAPI_Ctl_TapeSaveBytes(t, 0, bytes.data(), bytes.size());
    uint64_t h = 1469598103934665603ull;
    for (unsigned char b : bytes) h = (h ^ b) * 1099511628211ull;
    return h ^ bytes.size();
}

template <class Run>
void drive(const char* name, int n_in, int n_out, const double* x, int cycles, Run run) {
    std::vector<Active> xa(x, x + n_in), ya(n_out);
    std::vector<double> ns;
    uint64_t ops = 0, hash = 0;
    for (int r = 0; r < cycles + 1; ++r) {
        const double t0 = cpu_ns();
        if (g_no_reuse) {
            const RecordingOption off{2, 1};
            VEXAPI_Ctl_StartRecordingWithOptions(&off, 1);
        } else {
            VEXAPI_Ctl_StartRecording();
        }
        for (int k = 0; k < n_in; ++k) xa[k].mark_input();
        run(xa.data(), ya.data());
        for (int k = 0; k < n_out; ++k) ya[k].mark_output();
        Tape* tape = VEXAPI_Ctl_StopRecording();
        const double t1 = cpu_ns();
        if (!tape) {
            std::fprintf(stderr, "%s: recording failed\n", name);
            std::exit(1);
        }
        ops = VEXAPI_Ctl_TapeSize(tape);
        if (r == 0) hash = tape_hash(tape);
        else ns.push_back(t1 - t0);
        VEXAPI_Ctl_FreeTape(tape);
    }
    std::sort(ns.begin(), ns.end());
    const double med = ns.empty() ? 0.0 : ns[ns.size() / 2];
    std::printf("%-12s ops %8llu  record %8.2f ns/op  cycle %10.2f us  tape %016llx\n", name,
                static_cast<unsigned long long>(ops), med / ops, med / 1e3, static_cast<unsigned long long>(hash));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string models = argc > 1 ? argv[1] : "lt";
    const int cycles = argc > 2 ? std::max(0, std::atoi(argv[2])) : 15;
    if (const char* e = std::getenv("VEXA_RECORD_NO_REUSE")) g_no_reuse = std::atoi(e) == 1;
    std::vector<double> q(adv::kNx);
    adv::initial_profile(q.data());
    const double s[3] = {100.0, 0.2, 0.03};
    const std::vector<double> z = bench_models::bs_path::normals(1024 * bench_models::bs_path::kSteps, 12345);
    for (char m : models) {
        if (m == 'l')
            drive("lax-wendroff", adv::kNx, adv::kNx, q.data(), cycles,
                  [](const Active* x, Active* y) { adv::lax_wendroff(adv::kSteps, adv::kCourant, x, y); });
        else if (m == 't')
            drive("toon", adv::kNx, adv::kNx, q.data(), cycles,
                  [](const Active* x, Active* y) { adv::toon(adv::kSteps, adv::kCourant, x, y); });
        else if (m == 'p')
            drive("path", 3, 1, s, cycles * 100, [&](const Active* x, Active* y) {
                y[0] = bench_models::bs_path::path(x[0], x[1], x[2], z.data());
            });
        else if (m == 'm')
            drive("1024-paths", 3, 1, s, cycles, [&](const Active* x, Active* y) {
                y[0] = bench_models::bs_path::mean_of_paths(x[0], x[1], x[2], z.data(), 1024);
            });
    }
    return 0;
}
