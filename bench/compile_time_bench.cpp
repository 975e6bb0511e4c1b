// How long a whole tape takes to compile: mixed tapes of 10^3, 10^4 and 10^5 ops (one op in five a
// transcendental, plus selects and table lookups by an active index) through VEXAPI_Ctl_TapeCompile
// and then VEXAPI_Ctl_TapeCompileReverse with the C++ source ids 0 and 1, the AVX2 assembly text
// id 3 and the AVX2 JIT id 13. Per run it prints the kernels installed and the wall time of the
// forward and of the reverse compile call and their sum, the CPU time and peak resident memory of
// the external compiler runs (children of the process; the peak is that of the largest one), and
// the same two figures of the engine's own process.
// Each run is a fresh child process, so the figures of one run do not carry into the next; the
// first run of an id in a process whose cache of precompiled preludes is empty is marked "cold".
//
//     bench_compile_time [--ids 0,1,3,13] [--sizes 1000,10000,100000] [--segment-ops N] [--limit S]
//                        [--repeat R] [--reverse 0|1]
//
// --segment-ops cuts the tape into segments of about N ops (default: one segment); --limit ends a
// run that takes longer than S seconds (default 600) and prints it as cut off; --repeat runs each
// case R times (the first run of an id warms the prelude cache; default 1); --reverse 0 leaves the
// reverse kernels out. For the figures of
// a 2-core host: taskset -c 6,7 bench_compile_time
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "vexaNG/apiNG.h"
#include "vexaNG/apiNG_array.h"
#include "vexaNG/apiNG_compile.h"
#include "vexaNG/apiNG_int.h"

namespace {

// The client's cells stay at fixed addresses for the whole recording.
struct Cells {
    std::deque<double> d;
    std::deque<int64_t> i;
    std::deque<bool> b;
    double* dbl(double v) { return &d.emplace_back(v); }
    int64_t* integer(int64_t v) { return &i.emplace_back(v); }
    bool* boolean(bool v) { return &b.emplace_back(v); }
};

// One group of 21 ops: 4 transcendentals, 2 comparisons with their selects, 2 lookups (an index
// truncated from a value, then a table read) and arithmetic. The values stay finite and moderate.
double* record_group(Cells& c, double* x, double* y, int k) {
    static const double table[8] = {0.5, -0.25, 1.5, 0.125, -1.0, 0.75, 2.0, -0.5};
    const auto v = [](const double* p) { return *p; };
    double* a = c.dbl(v(x) * v(y));
    VEXAPI_Mtt(x, y, a);
    double* b = c.dbl(v(a) + 0.25 * k);
    VEXAPI_Atc(a, 0.25 * k, b);
    double* e = c.dbl(std::exp(-std::fabs(v(b))));
    VEXAPI_Et(b, e);  // value only roughly kept: the recorded value does not steer the replay
    double* s = c.dbl(std::sin(v(a)));
    VEXAPI_Sint(a, s);
    double* t = c.dbl(v(e) + v(s));
    VEXAPI_Att(e, s, t);
    bool* lt = c.boolean(v(t) < v(x));
    VEXAPI_CmpLT(t, x, lt);
    double* pick = c.dbl(*lt ? v(t) : v(x));
    VEXAPI_If(lt, t, x, pick);
    double* l = c.dbl(std::log(1.0 + v(pick) * v(pick)));
    double* sq = c.dbl(v(pick) * v(pick));
    VEXAPI_Mtt(pick, pick, sq);
    double* sq1 = c.dbl(v(sq) + 1.0);
    VEXAPI_Atc(sq, 1.0, sq1);
    VEXAPI_Lt(sq1, l);
    int64_t* idx = c.integer(static_cast<int64_t>(v(sq1)));
    VEXAPI_iIntTruncFromDouble(sq1, idx);
    double* g = c.dbl(table[0]);
    VEXAPI_iIntArrayGetD(table, 1, 8, idx, g);
    double* u = c.dbl(v(l) * v(g));
    VEXAPI_Mtt(l, g, u);
    double* th = c.dbl(std::tanh(v(u)));
    VEXAPI_Tanht(u, th);
    double* w = c.dbl(v(th) - v(y));
    VEXAPI_Stt(th, y, w);
    bool* gt = c.boolean(v(w) > v(b));
    VEXAPI_CmpGT(w, b, gt);
    double* m = c.dbl(*gt ? v(w) : v(b));
    VEXAPI_If(gt, w, b, m);
    int64_t* idx2 = c.integer(0);
    VEXAPI_iIntTruncFromDouble(th, idx2);
    double* g2 = c.dbl(table[0]);
    VEXAPI_iIntArrayGetD(table, 1, 8, idx2, g2);
    double* r = c.dbl(v(m) * 0.5 + v(g2));
    double* h = c.dbl(v(m) * 0.5);
    VEXAPI_Mtc(m, 0.5, h);
    VEXAPI_Att(h, g2, r);
    return r;
}

struct Recorded {
    Tape* tape = nullptr;
    uint64_t segments = 1;
};

// About `ops` ops in segments of about `segment_ops` (0: one segment).
Recorded record_tape(int ops, int segment_ops) {
    Cells c;
    VEXAPI_Ctl_StartRecording();
    double* x = c.dbl(0.3);
    double* y = c.dbl(0.7);
    VEXAPI_MarkAsInput(x);
    VEXAPI_MarkAsInput(y);
    double* carry = x;
    Recorded r;
    int since_cut = 0;
    for (int k = 0; k * 21 < ops; ++k) {
        carry = record_group(c, carry, y, k % 16);
        since_cut += 21;
        if (segment_ops > 0 && since_cut >= segment_ops && (k + 1) * 21 < ops) {
            VEXAPI_CheckPoint();
            since_cut = 0;
            ++r.segments;
        }
    }
    VEXAPI_MarkAsOutput(carry);
    r.tape = VEXAPI_Ctl_StopRecording();
    return r;
}

struct Figures {
    double forward = 0, reverse = 0, compiler_cpu = 0, compiler_peak_mb = 0, own_cpu = 0, own_peak_mb = 0;
    uint64_t installed = 0, reverse_installed = 0, segments = 0, ops = 0;
};

double seconds(const timeval& t) { return t.tv_sec + t.tv_usec * 1e-6; }

// Runs one compile in a child process and returns its figures through a pipe.
bool run_one(uint32_t id, int ops, int segment_ops, int limit, bool reverse, Figures* f, bool* cut_off) {
    int fd[2];
    if (pipe(fd) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        close(fd[0]);
        alarm(static_cast<unsigned>(limit));
        Recorded r = record_tape(ops, segment_ops);
        rusage self0;
        getrusage(RUSAGE_SELF, &self0);
        const auto t0 = std::chrono::steady_clock::now();
        const uint64_t n = VEXAPI_Ctl_TapeCompile(r.tape, 0, VEXAPI_Ctl_TapeCheckPointCount(r.tape), id);
        const auto t1 = std::chrono::steady_clock::now();
        const uint64_t nr = reverse ? VEXAPI_Ctl_TapeCompileReverse(r.tape, id) : 0;
        const auto t2 = std::chrono::steady_clock::now();
        rusage self1, kids;
        getrusage(RUSAGE_SELF, &self1);
        getrusage(RUSAGE_CHILDREN, &kids);
        Figures g;
        g.forward = std::chrono::duration<double>(t1 - t0).count();
        g.reverse = std::chrono::duration<double>(t2 - t1).count();
        g.reverse_installed = nr;
        g.compiler_cpu = seconds(kids.ru_utime) + seconds(kids.ru_stime);
        g.compiler_peak_mb = kids.ru_maxrss / 1024.0;
        g.own_cpu = seconds(self1.ru_utime) + seconds(self1.ru_stime) - seconds(self0.ru_utime) -
                    seconds(self0.ru_stime);
        g.own_peak_mb = self1.ru_maxrss / 1024.0;
        g.installed = n;
        g.segments = r.segments;
        g.ops = VEXAPI_Ctl_TapeBytes(r.tape) / 16;
        if (write(fd[1], &g, sizeof g) != static_cast<ssize_t>(sizeof g)) _exit(2);
        _exit(0);
    }
    close(fd[1]);
    Figures g;
    const ssize_t got = read(fd[0], &g, sizeof g);
    close(fd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    *cut_off = WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM;
    if (got != static_cast<ssize_t>(sizeof g)) return false;
    *f = g;
    return true;
}

std::vector<long> parse_list(const char* s) {
    std::vector<long> v;
    for (const char* p = s; *p;) {
        char* end = nullptr;
        v.push_back(std::strtol(p, &end, 10));
        if (end == p) break;
        p = *end == ',' ? end + 1 : end;
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<long> ids = {0, 1, 3, 13}, sizes = {1000, 10000, 100000};
    int segment_ops = 0, limit = 600, repeat = 1;
    bool reverse = true;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--ids")) ids = parse_list(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--sizes")) sizes = parse_list(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--segment-ops")) segment_ops = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--limit")) limit = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--repeat")) repeat = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--reverse")) reverse = std::atoi(argv[i + 1]) != 0;
    }
    // A cache of precompiled preludes of this run's own, empty at the start.
    char cache[] = "/tmp/vexang-bench-cache-XXXXXX";
    if (!mkdtemp(cache)) return 1;
    setenv("XDG_CACHE_HOME", cache, 1);
    std::printf("%-4s %8s %8s %9s %9s %9s %9s %12s %14s %9s %12s %s\n", "id", "ops", "segments", "installed",
                "forward s", "reverse s", "total s", "compiler s", "compiler MB", "engine s", "engine MB", "");
    for (long id : ids) {
        bool first = true;
        for (long ops : sizes) {
            for (int k = 0; k < repeat; ++k) {
                Figures f;
                bool cut_off = false;
                const bool ok = run_one(static_cast<uint32_t>(id), static_cast<int>(ops), segment_ops, limit, reverse,
                                        &f, &cut_off);
                if (!ok) {
                    std::printf("%-4ld %8ld %s\n", id, ops, cut_off ? "cut off at the limit" : "failed");
                } else {
                    const std::string installed =
                        std::to_string(f.installed) + "+" + std::to_string(f.reverse_installed);
                    std::printf("%-4ld %8llu %8llu %9s %9.2f %9.2f %9.2f %12.2f %14.0f %9.2f %12.0f %s\n", id,
                                static_cast<unsigned long long>(f.ops), static_cast<unsigned long long>(f.segments),
                                installed.c_str(), f.forward, f.reverse, f.forward + f.reverse, f.compiler_cpu,
                                f.compiler_peak_mb, f.own_cpu, f.own_peak_mb,
                                first && (id == 0 || id == 1) ? "cold" : "");
                }
                std::fflush(stdout);
                first = false;
            }
        }
    }
    std::string rm = std::string("rm -rf ") + cache;
    if (std::system(rm.c_str()) != 0) return 1;
    return 0;
}
