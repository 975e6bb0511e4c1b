// Side by side: the engine through a client's active type, ADOL-C (taped, in-memory buffers) and
// the plain-double primal, in one run, on the advection pair and on Black-Scholes paths.
//
// For each model it prints: ops on the tape, record ns per op and record / primal, R_replay per
// workspace kind = (forward + reverse of the workspace / its lanes) / primal of one scenario, and
// the largest relative difference of the replayed gradient (lane 0) from the hand-written
// adjoint. Every figure is the median of repeated runs (VEXA_PEERS_REPS, default 7);
// VEXA_PEERS_KINDS (e.g. "0,4") replays only those kinds, VEXA_PEERS_CPU_TIME=1 times CPU time.
//
// Then the compiled backend ids (VEXA_PEERS_IDS, default "16,13,3,14,15,17"; an id the host cannot
// run is listed as skipped): each compiles a fresh recording of the model, forward kernels then
// reverse kernels, and replays on the workspace kind its kernels serve. Printed per id: R_replay,
// the machine code the kernels occupy per op (executable mappings the compile added, forward and
// reverse), the compile time per 10^4 ops, and whether every output value and every adjoint of
// every lane is the interpreter's bit for bit. Mappings come in whole pages: a kernel of a few
// hundred ops shows as a 4 KB page.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "advection.hpp"
#include "bs_path.hpp"
#include "vexa_client.hpp"

#if VEXA_HAVE_ADOLC
#include <adolc/adolc.h>
#endif

namespace {

using vexa_client::Active;
namespace adv = bench_models::advection;
namespace bs = bench_models::bs_path;

int g_reps = 7;
// The kinds replayed (VEXA_PEERS_KINDS, e.g. "0,4"; default all): a profile of one kind.
std::string g_kinds;
bool kind_wanted(int kind) {
    return g_kinds.empty() || g_kinds.find(static_cast<char>('0' + kind)) != std::string::npos;
}

// Wall time, or the thread's CPU time with VEXA_PEERS_CPU_TIME=1 (on a loaded machine the time
// spent descheduled then stays out of the figures).
bool g_cpu_time = false;
double now_ns() {
    if (g_cpu_time) {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return ts.tv_sec * 1e9 + ts.tv_nsec;
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Median over g_reps samples of the time of one call, each sample timing `batch` calls.
template <class F>
double median_ns(F&& f, int batch) {
    std::vector<double> t;
    f();  // warm
    for (int r = 0; r < g_reps; ++r) {
        const double t0 = now_ns();
        for (int i = 0; i < batch; ++i) f();
        t.push_back((now_ns() - t0) / batch);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// A model: n inputs, n_out outputs, J = sum w_i y_i; the generic source, the plain primal and
// the hand-written gradient of J.
struct Advection {
    const char* name;
    bool toon;
    int batch;  // calls per timing sample for the fast parts
    int n_in() const { return adv::kNx; }
    int n_out() const { return adv::kNx; }
    void inputs(double* x) const { adv::initial_profile(x); }
    void weights(double* w) const { adv::output_weights(w); }
    template <class T>
    void run(const T* x, T* y) const {
        if (toon) adv::toon(adv::kSteps, adv::kCourant, x, y);
        else adv::lax_wendroff(adv::kSteps, adv::kCourant, x, y);
    }
    void primal(const double* x, double* y) const {
        if (toon) adv::toon_plain(adv::kSteps, adv::kCourant, x, y);
        else adv::lax_wendroff_plain(adv::kSteps, adv::kCourant, x, y);
    }
    void gradient(const double* x, const double* w, double* g) const {
        static std::vector<double> states;
        if (toon) adv::toon_adjoint(adv::kSteps, adv::kCourant, x, w, g, states);
        else adv::lax_wendroff_adjoint(adv::kSteps, adv::kCourant, w, g);
    }
};

struct Paths {
    const char* name;
    int paths;
    int batch;
    std::vector<double> z = bs::normals(paths * bs::kSteps, 12345);
    int n_in() const { return 3; }
    int n_out() const { return 1; }
    void inputs(double* x) const {
        x[0] = 100.0;
        x[1] = 0.2;
        x[2] = 0.03;
    }
    void weights(double* w) const { w[0] = 1.0; }
    template <class T>
    void run(const T* x, T* y) const {
        if (paths == 1) y[0] = bs::path(x[0], x[1], x[2], z.data());
        else y[0] = bs::mean_of_paths(x[0], x[1], x[2], z.data(), paths);
    }
    void primal(const double* x, double* y) const { run(x, y); }
    void gradient(const double* x, const double*, double* g) const {
        bs::mean_of_paths_adjoint(x[0], x[1], x[2], z.data(), paths, g);
    }
};

double rel_diff(const std::vector<double>& got, const std::vector<double>& ref) {
    double scale = 0.0, worst = 0.0;
    for (double r : ref) scale = std::max(scale, std::fabs(r));
    for (size_t i = 0; i < ref.size(); ++i) {
        const double d = std::fabs(got[i] - ref[i]);
        if (!(d <= worst)) worst = d;  // a NaN stays
    }
    return worst / std::max(scale, 1e-300);
}

// The compiled ids measured, with the workspace kind their kernels serve.
struct CompiledId {
    int id, kind;
};
constexpr CompiledId kCompiledIds[] = {{16, 0}, {13, 2}, {3, 2}, {14, 4}, {15, 6}, {17, 0}};
constexpr int kCompiledCount = sizeof(kCompiledIds) / sizeof(kCompiledIds[0]);
std::string g_ids = "16,13,3,14,15,17";
bool id_wanted(int id) {
    const std::string key = "," + g_ids + ",";
    return key.find("," + std::to_string(id) + ",") != std::string::npos;
}

struct CompiledRow {
    const char* state = "not run";  // "ok", "host lacks it", "not compiled", "not run"
    double replay_ns = 0, forward_bytes = 0, reverse_bytes = 0, compile_ns = 0;
    bool bits_equal = false;
};

struct Row {
    std::string name;
    double primal_ns = 0, ops = 0, record_ns = 0, record_free_ns = 0;
    double adolc_ops = 0, adolc_record_ns = 0, adolc_replay_ns = 0, adolc_grad = -1;
    double replay_ns[8] = {}, grad[8] = {};
    CompiledRow compiled[kCompiledCount];
};

// Bytes of executable memory mapped in this process (kernels are installed in mappings of their
// own; a built library maps its code too).
double executable_bytes() {
    FILE* f = std::fopen("/proc/self/maps", "r");
    if (!f) return 0;
    double total = 0;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        unsigned long lo = 0, hi = 0;
        char perms[8] = {};
        if (std::sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) == 3 && perms[2] == 'x') total += double(hi - lo);
    }
    std::fclose(f);
    return total;
}

// Output values and input adjoints of every lane after one forward + reverse.
struct ReplayBits {
    std::vector<double> values, adjoints;
    bool operator==(const ReplayBits& o) const {
        return values.size() == o.values.size() && adjoints.size() == o.adjoints.size() &&
               std::memcmp(values.data(), o.values.data(), values.size() * 8) == 0 &&
               std::memcmp(adjoints.data(), o.adjoints.data(), adjoints.size() * 8) == 0;
    }
};

// The model recorded through the active type: inputs marked, outputs marked; the codes kept.
template <class M>
Tape* record(const M& m, const std::vector<double>& x, std::vector<uint64_t>& in, std::vector<uint64_t>& out) {
    std::vector<Active> xa(x.begin(), x.end()), ya(m.n_out());
    VEXAPI_Ctl_StartRecording();
    in.resize(x.size());
    for (size_t i = 0; i < x.size(); ++i) in[i] = xa[i].mark_input();
    m.run(xa.data(), ya.data());
    out.resize(ya.size());
    for (size_t i = 0; i < ya.size(); ++i) out[i] = ya[i].mark_output();
    return VEXAPI_Ctl_StopRecording();
}

// A workspace of the kind with every lane's inputs set: lane l gets x scaled by 1 + 2^-20 l, so
// that lanes differ.
void set_inputs(vexa_client::Workspace& ws, const std::vector<uint64_t>& in, const std::vector<double>& x) {
    for (int l = 0; l < ws.lanes(); ++l)
        for (size_t i = 0; i < x.size(); ++i) ws.set_value(in[i], l, x[i] * (1.0 + std::ldexp(double(l), -20)));
}

ReplayBits replay_bits(Tape* tape, int kind, const std::vector<uint64_t>& in, const std::vector<uint64_t>& out,
                       const std::vector<double>& x, const std::vector<double>& w, bool* compiled) {
    vexa_client::Workspace ws(tape, kind);
    set_inputs(ws, in, x);
    ReplayStats f{}, b{};
    ws.forward(tape, &f);
    ws.reverse(tape, out.data(), w.data(), static_cast<int>(out.size()), &b);
    if (compiled) *compiled = VEXAPI_Ctl_WSLastForwardUsedCompiled(&f) && VEXAPI_Ctl_WSLastReverseUsedCompiled(&b);
    ReplayBits r;
    for (int l = 0; l < ws.lanes(); ++l) {
        for (uint64_t c : out) r.values.push_back(ws.value(c, l));
        for (uint64_t c : in) r.adjoints.push_back(ws.adjoint(c, l));
    }
    return r;
}

template <class M>
Row measure(const M& m) {
    Row row;
    row.name = m.name;
    std::vector<double> x(m.n_in()), y(m.n_out()), w(m.n_out()), ref(m.n_in());
    m.inputs(x.data());
    m.weights(w.data());
    m.gradient(x.data(), w.data(), ref.data());
    row.primal_ns = median_ns([&] { m.primal(x.data(), y.data()); }, m.batch);

    // Recording: start, the model, stop, timed cycle by cycle; each tape is freed after its
    // cycle, outside the timed part, as a client that records again and again does.
    std::vector<uint64_t> in, out;
    {
        std::vector<Active> xa(x.begin(), x.end()), ya(m.n_out());
        std::vector<double> t, t_free;
        for (int r = 0; r < g_reps + 1; ++r) {
            double recording = 0.0, freeing = 0.0;
            for (int i = 0; i < m.batch; ++i) {
                const double t0 = now_ns();
                VEXAPI_Ctl_StartRecording();
                for (int k = 0; k < m.n_in(); ++k) xa[k].mark_input();
                m.run(xa.data(), ya.data());
                for (int k = 0; k < m.n_out(); ++k) ya[k].mark_output();
                Tape* tape = VEXAPI_Ctl_StopRecording();
                const double t1 = now_ns();
                VEXAPI_Ctl_FreeTape(tape);
                recording += t1 - t0;
                freeing += now_ns() - t1;
            }
            if (r > 0) {
                t.push_back(recording / m.batch);
                t_free.push_back(freeing / m.batch);
            }
        }
        std::sort(t.begin(), t.end());
        std::sort(t_free.begin(), t_free.end());
        row.record_ns = t[t.size() / 2];
        row.record_free_ns = t_free[t_free.size() / 2];
    }
    Tape* tape = record(m, x, in, out);
    if (!tape) {
        std::fprintf(stderr, "%s: recording failed (error %d)\n", m.name, VEXAPI_Ctl_GetLastError());
        std::exit(1);
    }
    row.ops = static_cast<double>(VEXAPI_Ctl_TapeSize(tape));

    for (int kind = 0; kind < 8; ++kind) {
        if (!kind_wanted(kind)) continue;
        vexa_client::Workspace ws(tape, kind);
        for (int l = 0; l < ws.lanes(); ++l)
            for (size_t i = 0; i < x.size(); ++i) ws.set_value(in[i], l, x[i]);
        auto replay = [&] {
            ws.forward(tape);
            ws.reverse(tape, out.data(), w.data(), static_cast<int>(out.size()));
        };
        row.replay_ns[kind] = median_ns(replay, m.batch) / ws.lanes();
        std::vector<double> g(x.size());
        for (size_t i = 0; i < x.size(); ++i) g[i] = ws.adjoint(in[i], 0);
        row.grad[kind] = rel_diff(g, ref);
    }

    for (int k = 0; k < kCompiledCount; ++k) {
        const CompiledId c = kCompiledIds[k];
        CompiledRow& cr = row.compiled[k];
        if (!id_wanted(c.id)) continue;
        if (!VEXAPI_Ctl_HostSupportsBackend(VEXAPI_CompileBackend(c.id))) {
            cr.state = "host lacks it";
            continue;
        }
        std::vector<uint64_t> cin, cout_;
        Tape* ct = record(m, x, cin, cout_);
        const double mapped0 = executable_bytes();
        const double t0 = now_ns();
        VEXAPI_Ctl_TapeCompile(ct, 0, VEXAPI_Ctl_TapeCheckPointCount(ct), VEXAPI_CompileBackend(c.id));
        const double t1 = now_ns();
        const double mapped1 = executable_bytes();
        const double t2 = now_ns();
        VEXAPI_Ctl_TapeCompileReverse(ct, VEXAPI_CompileBackend(c.id));
        const double t3 = now_ns();
        const double mapped2 = executable_bytes();
        cr.compile_ns = (t1 - t0) + (t3 - t2);
        cr.forward_bytes = mapped1 - mapped0;
        cr.reverse_bytes = mapped2 - mapped1;
        bool compiled = false;
        const ReplayBits got = replay_bits(ct, c.kind, cin, cout_, x, w, &compiled);
        const ReplayBits want = replay_bits(tape, c.kind, in, out, x, w, nullptr);
        cr.bits_equal = got == want;
        if (!compiled) {
            cr.state = "not compiled";
        } else {
            cr.state = "ok";
            vexa_client::Workspace ws(ct, c.kind);
            set_inputs(ws, cin, x);
            auto replay = [&] {
                ws.forward(ct);
                ws.reverse(ct, cout_.data(), w.data(), static_cast<int>(cout_.size()));
            };
            cr.replay_ns = median_ns(replay, m.batch) / ws.lanes();
        }
        VEXAPI_Ctl_FreeTape(ct);
    }
    VEXAPI_Ctl_FreeTape(tape);

#if VEXA_HAVE_ADOLC
    {
        const short tag = 1;
        const int n = m.n_in(), mo = m.n_out();
        std::vector<double> yv(mo);
        // In-memory buffers: sized from a first taping with generous ones, so that nothing spills
        // to files and no taping allocates more than it needs.
        unsigned obs = 8u << 20, lbs = 32u << 20, vbs = 8u << 20, tbs = 32u << 20;
        auto tape_it = [&] {
            std::vector<adouble> xa(n), ya(mo);
            trace_on(tag, 1, obs, lbs, vbs, tbs);
            for (int i = 0; i < n; ++i) xa[i] <<= x[i];
            m.run(xa.data(), ya.data());
            for (int i = 0; i < mo; ++i) ya[i] >>= yv[i];
            trace_off();
        };
        tape_it();
        size_t stats[STAT_SIZE];
        tapestats(tag, stats);
        obs = static_cast<unsigned>(stats[NUM_OPERATIONS] * 5 / 4 + 4096);
        lbs = static_cast<unsigned>(stats[NUM_LOCATIONS] * 5 / 4 + 4096);
        vbs = static_cast<unsigned>(stats[NUM_VALUES] * 5 / 4 + 4096);
        tbs = static_cast<unsigned>(stats[TAY_STACK_SIZE] * 5 / 4 + 4096);
        row.adolc_record_ns = median_ns(tape_it, m.batch);
        tapestats(tag, stats);
        if (stats[OP_FILE_ACCESS] || stats[LOC_FILE_ACCESS] || stats[VAL_FILE_ACCESS])
            std::printf("note: ADOL-C wrote %s tape files\n", m.name);
        row.adolc_ops = static_cast<double>(stats[NUM_OPERATIONS]);
        std::vector<double> g(n);
        auto replay = [&] {
            zos_forward(tag, mo, n, 1, x.data(), yv.data());
            fos_reverse(tag, mo, n, w.data(), g.data());
        };
        row.adolc_replay_ns = median_ns(replay, m.batch);
        row.adolc_grad = rel_diff(g, ref);
    }
#endif
    return row;
}

const char* kKindNames[8] = {"scalar-f64", "scalar-f32", "avx2-f64", "avx2-f32",
                             "avx512-f64", "avx512-f32", "arm64-f64", "arm64-f32"};

void print(const std::vector<Row>& rows) {
    std::printf("\nRecording (median of %d; record = start + model + stop)\n", g_reps);
    std::printf("| model | ops | primal us | record ns/op | record/primal | cycle us | ADOL-C ops | ADOL-C ns/op |"
                " ADOL-C record/primal |\n|---|---|---|---|---|---|---|---|---|\n");
    for (const Row& r : rows) {
        std::printf("| %s | %.0f | %.2f | %.2f | %.1f | %.2f |", r.name.c_str(), r.ops, r.primal_ns / 1e3,
                    r.record_ns / r.ops, r.record_ns / r.primal_ns, r.record_ns / 1e3);
        if (r.adolc_ops > 0)
            std::printf(" %.0f | %.2f | %.1f |\n", r.adolc_ops, r.adolc_record_ns / r.adolc_ops,
                        r.adolc_record_ns / r.primal_ns);
        else
            std::printf(" - | - | - |\n");
    }
    std::printf("\nR_replay = (forward + reverse per lane) / primal\n| model | ADOL-C |");
    for (const char* k : kKindNames) std::printf(" %s |", k);
    std::printf("\n|---|---|");
    for (int k = 0; k < 8; ++k) std::printf("---|");
    std::printf("\n");
    for (const Row& r : rows) {
        if (r.adolc_ops > 0) std::printf("| %s | %.1f |", r.name.c_str(), r.adolc_replay_ns / r.primal_ns);
        else std::printf("| %s | - |", r.name.c_str());
        for (int k = 0; k < 8; ++k) std::printf(" %.1f |", r.replay_ns[k] / r.primal_ns);
        std::printf("\n");
    }
    std::printf("\nGradient agreement with the hand-written adjoint (max |diff| / max |gradient|, lane 0)\n| model | ADOL-C |");
    for (const char* k : kKindNames) std::printf(" %s |", k);
    std::printf("\n|---|---|");
    for (int k = 0; k < 8; ++k) std::printf("---|");
    std::printf("\n");
    for (const Row& r : rows) {
        if (r.adolc_grad >= 0) std::printf("| %s | %.1e |", r.name.c_str(), r.adolc_grad);
        else std::printf("| %s | - |", r.name.c_str());
        for (int k = 0; k < 8; ++k) std::printf(" %.1e |", r.grad[k]);
        std::printf("\n");
    }
    for (const Row& r : rows) std::printf("freeing the %s tape: %.3f ms\n", r.name.c_str(), r.record_free_ns / 1e6);

    std::printf("\nCompiled ids: R_replay on the kind the kernels serve; machine code per op, forward and reverse;"
                " compile (forward + reverse) per 10^4 ops; bits = the interpreter's on every lane\n"
                "| model | id | kind | R_replay | interpreter R | fwd B/op | rev B/op | compile ms / 10^4 ops | bits |\n"
                "|---|---|---|---|---|---|---|---|---|\n");
    for (const Row& r : rows) {
        for (int k = 0; k < kCompiledCount; ++k) {
            const CompiledId c = kCompiledIds[k];
            const CompiledRow& cr = r.compiled[k];
            if (!id_wanted(c.id)) continue;
            if (std::strcmp(cr.state, "ok") != 0) {
                std::printf("| %s | %d | %s | %s | | | | | |\n", r.name.c_str(), c.id, kKindNames[c.kind], cr.state);
                continue;
            }
            std::printf("| %s | %d | %s | %.2f | %.2f | %.1f | %.1f | %.2f | %s |\n", r.name.c_str(), c.id,
                        kKindNames[c.kind], cr.replay_ns / r.primal_ns, r.replay_ns[c.kind] / r.primal_ns,
                        cr.forward_bytes / r.ops, cr.reverse_bytes / r.ops, cr.compile_ns / 1e6 / (r.ops / 1e4),
                        cr.bits_equal ? "equal" : "DIFFER");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* e = std::getenv("VEXA_PEERS_REPS")) g_reps = std::max(1, std::atoi(e));
    if (const char* e = std::getenv("VEXA_PEERS_KINDS")) g_kinds = e;
    if (const char* e = std::getenv("VEXA_PEERS_CPU_TIME")) g_cpu_time = std::atoi(e) == 1;
    if (const char* e = std::getenv("VEXA_PEERS_IDS")) g_ids = e;
    std::string only = argc > 1 ? argv[1] : "";
#if !VEXA_HAVE_ADOLC
    std::printf("note: ADOL-C (Debian libadolc-dev) is not installed: its columns are skipped\n");
#endif
    std::vector<Row> rows;
    auto want = [&](const char* key) { return only.empty() || only.find(key) != std::string::npos; };
    if (want("lw")) rows.push_back(measure(Advection{"Lax-Wendroff", false, 1}));
    if (want("toon")) rows.push_back(measure(Advection{"Toon", true, 1}));
    if (want("path")) rows.push_back(measure(Paths{"Black-Scholes path (64 steps)", 1, 2000}));
    if (want("1024")) rows.push_back(measure(Paths{"1024 paths on one tape", 1024, 1}));
    print(rows);
    return 0;
}
