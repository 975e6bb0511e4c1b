// C++ units built together with the default command: a tape compiled in batches whose long kernel
// is cut across several build files replays as the interpreter does, its reverse kernels built as
// one batch as well; a build that a compiler run's bound stops fails cleanly; one unit the
// compiler refuses costs the others of its batch nothing. The precompiled prelude's cache:
// private, used again only while intact, and rebuilt (never used) when a file of it is corrupt,
// stale or foreign; used only under directories no other user can change, checked again before
// every build. Every compiler run keeps its own temporary files in the private directory.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "compile/artifact_install.h"
#include "compile/child_process.h"
#include "platform/platform.h"
#include "compile/compiled_kernel_table.h"
#include "compile/reverse_kernel_tables.h"
#include "lane_pack/lane_math_ops.h"
#include "processor/c_pack/c_pack_build.h"
#include "processor/c_pack_harness.h"
#include "replay/forward_drive.h"
#include "replay/public_recording.h"
#include "replay/workspace_fixture.h"
#include "vexaNG/apiNG_array.h"
#include "vexaNG/apiNG_int.h"

namespace vexang::test {
namespace {

using M = LaneMath<double>;

// ---- batches -------------------------------------------------------------------------------------

// Three segments of arithmetic, transcendentals, selects and table reads; the middle one long
// enough to run as several piece functions.
struct MixedTape {
    testing_support::PublicRecording rec;
    std::deque<int64_t> ints;
    std::deque<bool> bools;
    u64 cx = 0, cy = 0;
    MixedTape() {
        static const double table[5] = {0.5, -0.25, 1.5, 2.0, -1.0};
        double* x = rec.cell(0.3);
        double* y = rec.cell(0.7);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        double* c = x;
        for (int seg = 0; seg < 3; ++seg) {
            for (int k = 0; k < (seg == 1 ? 60 : 4); ++k) {
                double* a = rec.cell(*c * *y);
                VEXAPI_Mtt(c, y, a);
                double* e = rec.cell(M::exp(*a));
                VEXAPI_Et(a, e);
                double* s = rec.cell(M::sin(*a));
                VEXAPI_Sint(a, s);
                bool* lt = &bools.emplace_back(*e < *s);
                VEXAPI_CmpLT(e, s, lt);
                double* p = rec.cell(*lt ? *e : *s);
                VEXAPI_If(lt, e, s, p);
                int64_t* i = &ints.emplace_back(static_cast<int64_t>(*p));
                VEXAPI_iIntTruncFromDouble(p, i);
                double* g = rec.cell(table[0]);
                VEXAPI_iIntArrayGetD(table, 1, 5, i, g);
                double* r = rec.cell(*p + *g);
                VEXAPI_Att(p, g, r);
                // Every double is an output: kernels store only what is live after the segment.
                for (double* o : {a, e, s, p, g, r}) VEXAPI_MarkAsOutput(o);
                c = r;
            }
            if (seg < 2) VEXAPI_CheckPoint();
        }
        cx = rec.code(x);
        cy = rec.code(y);
        rec.stop();
    }
};

const double kInputs[] = {0.3, -0.0, INFINITY, NAN, 1e-310, -2.5, 1e300, 0.5, 7.0, -1.0, 3.75, 1.0};
constexpr int kInputCount = sizeof kInputs / sizeof kInputs[0];

using testing_support::TablesWorkspace;

template <class K>
void compiled_tape_matches(u32 id) {
    MixedTape m;
    Tape* t = m.rec.tape;
    ASSERT_EQ(t->checkpoints.size, 2u);
    using W = TablesWorkspace<K>;
    std::vector<std::unique_ptr<W>> ref;
    const auto inputs = [&](W& w, int run) {
        for (int l = 0; l < K::W; ++l) {
            w.set_value(m.cx, l, kInputs[(run * K::W + l) % kInputCount]);
            w.set_value(m.cy, l, kInputs[(run * K::W + l + 3) % kInputCount]);
        }
    };
    const int runs = (kInputCount + K::W - 1) / K::W;
    for (int run = 0; run < runs; ++run) {
        ref.push_back(std::make_unique<W>(t));
        inputs(*ref.back(), run);
        VEXAPI_Ctl_ForwardRangeWS(t, ref.back()->v, ref.back()->d, &ref.back()->flags, K::kind, 0, 2, nullptr);
    }
    // The kernels and piece functions over four build files.
    processor::set_cpp_build_split(1, 4);
    const u64 compiled = VEXAPI_Ctl_TapeCompile(t, 0, 2, id);
    processor::set_cpp_build_split(0, 0);
    ASSERT_EQ(compiled, 3u);
    const CompiledKernelTable* table = compiled_table(t);
    ASSERT_NE(table, nullptr);
    EXPECT_NE(std::strstr(table->entries()[1].artifact.source_text, "struct VexaRegisterFile"), nullptr);
    // One batch, one library (each kernel's library file a link to it): the build of the cut files
    // went through, no unit was built alone.
    struct stat first, other;
    ASSERT_EQ(stat(table->entries()[0].artifact.temp_library_path, &first), 0);
    for (int s = 1; s < 3; ++s) {
        ASSERT_EQ(stat(table->entries()[s].artifact.temp_library_path, &other), 0);
        EXPECT_EQ(other.st_ino, first.st_ino) << "segment " << s;
    }
    // The reverse kernels build as one batch too (a library of their own).
    ASSERT_EQ(VEXAPI_Ctl_TapeCompileReverse(t, static_cast<VEXAPI_CompileBackend>(id)), 3u);
    struct stat reverse_first;
    const KernelArtifact* r0 = reverse_segment_artifact(t, 0, nullptr, nullptr, nullptr);
    ASSERT_NE(r0, nullptr);
    ASSERT_EQ(stat(r0->temp_library_path, &reverse_first), 0);
    EXPECT_NE(reverse_first.st_ino, first.st_ino);
    for (int s = 1; s < 3; ++s) {
        const KernelArtifact* r = reverse_segment_artifact(t, s, nullptr, nullptr, nullptr);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(stat(r->temp_library_path, &other), 0);
        EXPECT_EQ(other.st_ino, reverse_first.st_ino) << "reverse segment " << s;
    }
    for (int run = 0; run < runs; ++run) {
        W ws(t);
        inputs(ws, run);
        ReplayStats stats{};
        VEXAPI_Ctl_ForwardRangeWS(t, ws.v, ws.d, &ws.flags, K::kind, 0, 2, &stats);
        ASSERT_TRUE(stats.forward_used_compiled);
        for (int b = 1; b < 8; b += 2) {
            const std::vector<u8>& r = ref[run]->value_store[b];
            const std::vector<u8>& w = ws.value_store[b];
            ASSERT_EQ(r.size(), w.size());
            for (size_t at = 0; at + 8 <= r.size(); at += 8) {
                double x, y;
                std::memcpy(&x, r.data() + at, 8);
                std::memcpy(&y, w.data() + at, 8);
                ASSERT_TRUE(same_value(y, x)) << "id " << id << " run " << run << " bank " << b << " cell " << at / 8
                                              << ": interpreter " << x << ", kernel " << y;
            }
        }
    }
}

TEST(CppBatch, TapeWithALongKernelCutAcrossBuildFilesReplaysAsTheInterpreter) {
    compiled_tape_matches<KindScalarF64>(0);
    if (host_supports_backend(1)) compiled_tape_matches<KindAvx2F64>(1);
    else std::printf("[  SKIPPED ] id 1: host lacks AVX2\n");
}

// out = exp(x) * x + c in v[5][1] from x in v[5][0].
void small_kernel(processor::CPackProcessor& p, double c) {
    p.load_v(1, 0, 5);
    p.exp_(2, 1);
    p.mul(3, 2, 1);
    p.set_imm(4, c);
    p.add(5, 3, 4);
    p.store_v(5, 1, 5);
}

KernelArtifact make_artifact(const char* name, double c, bool broken) {
    processor::CPackProcessor p(ProcCppScalarF64);
    p.begin_kernel(name, 32, 16, 0);
    small_kernel(p, c);
    if (broken) p.body->append("    this is not C++;\n");
    p.end_kernel();
    KernelArtifact a;
    p.take_artifact(&a);
    return a;
}

double run_small(const KernelArtifact& a, double x) {
    double cells[2] = {x, 0};
    void* v[64] = {};
    void* d[64] = {};
    v[5] = cells;
    a.entry(v, d);
    return cells[1];
}

TEST(CppBatch, OneUnitTheCompilerRefusesCostsNoOtherItsKernel) {
    KernelArtifact a[3] = {make_artifact("good_a", 1.0, false), make_artifact("bad_b", 2.0, true),
                           make_artifact("good_c", 3.0, false)};
    KernelArtifact* list[3] = {&a[0], &a[1], &a[2]};
    bool installed[3] = {false, true, false};
    ::testing::internal::CaptureStderr();
    processor::build_cpp_units(list, 3, installed);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(installed[0]);
    EXPECT_FALSE(installed[1]);
    EXPECT_TRUE(installed[2]);
    EXPECT_EQ(a[1].entry, nullptr);
    EXPECT_EQ(a[1].temp_source_path, nullptr);
    EXPECT_NE(err.find("toolchain failed"), std::string::npos) << err;
    const double x = 0.75;
    if (installed[0]) {
        EXPECT_EQ(bits_of(run_small(a[0], x)), bits_of(M::exp(x) * x + 1.0));
    }
    if (installed[2]) {
        EXPECT_EQ(bits_of(run_small(a[2], x)), bits_of(M::exp(x) * x + 3.0));
    }
    // Both kernels keep their own unit on disk until released.
    for (int i : {0, 2}) {
        ASSERT_NE(a[i].temp_source_path, nullptr);
        EXPECT_EQ(access(a[i].temp_source_path, R_OK), 0);
    }
    for (KernelArtifact& k : a) artifact_destroy(&k);
}

// Whether an address-space bound that this process sets takes effect. qemu-user tells its guest
// that the limit was set but keeps it from the host (it would bound qemu's own memory), so a
// compiler run that the engine starts under it has no such bound.
bool address_space_bound_takes_effect() {
    rlimit old{};
    if (getrlimit(RLIMIT_AS, &old) != 0) return false;
    // A soft limit one page below the current one (or a large one below an infinite hard limit).
    const rlim_t top = old.rlim_cur != RLIM_INFINITY ? old.rlim_cur : old.rlim_max;
    rlimit probe = old;
    probe.rlim_cur = top == RLIM_INFINITY ? rlim_t{1} << 46 : top - 4096;
    if (setrlimit(RLIMIT_AS, &probe) != 0) return false;
    rlimit now{};
    const bool applied = getrlimit(RLIMIT_AS, &now) == 0 && now.rlim_cur == probe.rlim_cur;
    setrlimit(RLIMIT_AS, &old);
    return applied;
}

// A run past a bound fails its build cleanly and at once: time (a unit whose constant evaluation
// runs for minutes, under a 1 s bound) and memory (a long unit under 100 MiB). The message says
// which bound; no kernel of the build is installed and none is built again alone; the files of the
// runs are gone.
struct BoundCase {
    const char* what;
    u64 address_space;
    unsigned seconds;
    const char* message;
};
const BoundCase kBoundCases[] = {{"time", 0, 1, "a compiler run took longer than 1 s and was stopped"},
                                 {"memory", u64{100} << 20, 0, "a compiler run ran out of its 100 MiB of memory"}};

class CppBatchBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(CppBatchBound, ARunPastItsBoundFailsItsBuildCleanly) {
    const BoundCase& c = GetParam();
    if (c.address_space && !address_space_bound_takes_effect())
        GTEST_SKIP() << "[host-skip] this host lacks an address-space bound that reaches the compiler runs (an "
                        "emulator such as qemu-user keeps it from the host): the memory case not run";
    processor::CPackProcessor p(ProcCppScalarF64);
    p.begin_kernel("heavy", 32, 16, 0);
    if (c.seconds) {
        p.body->append(
            "    constexpr auto spin = [](long long n) { long long s = 0; for (long long i = 0; i < n; ++i) "
            "for (long long j = 0; j < n; ++j) s += i ^ j; return s; };\n"
            "    static_assert(spin(100000) != 1, \"\");\n");
    } else {
        for (int i = 0; i < 1500; ++i) small_kernel(p, i);
    }
    p.end_kernel();
    KernelArtifact a[2];
    p.take_artifact(&a[0]);
    a[1] = make_artifact("light", 1.0, false);
    KernelArtifact* list[2] = {&a[0], &a[1]};
    bool installed[2] = {true, true};
    processor::set_cpp_build_bounds(c.address_space, c.seconds);
    ::testing::internal::CaptureStderr();
    const auto t0 = std::chrono::steady_clock::now();
    processor::build_cpp_units(list, 2, installed);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::string err = ::testing::internal::GetCapturedStderr();
    processor::set_cpp_build_bounds(0, 0);
    EXPECT_FALSE(installed[0]);
    EXPECT_FALSE(installed[1]);
    for (const KernelArtifact& k : a) {
        EXPECT_EQ(k.entry, nullptr);
        EXPECT_EQ(k.temp_source_path, nullptr);
    }
    const size_t at = err.find(std::string("vexang::processor::install: ") + c.message);
    EXPECT_NE(at, std::string::npos) << err;
    // The bound's line comes first (it is the reason a caller reports), and the build is not
    // tried again unit by unit.
    EXPECT_LT(at, err.find("toolchain failed")) << err;
    EXPECT_EQ(err.find("toolchain failed", err.find("toolchain failed") + 1), std::string::npos) << err;
    if (c.seconds) {
        EXPECT_LT(took, 30.0);
    }
    for (KernelArtifact& k : a) artifact_destroy(&k);
    // Nothing of the runs is left in the private directory.
    if (DIR* d = opendir(platform::private_temp_directory())) {
        while (const dirent* e = readdir(d)) EXPECT_EQ(std::strstr(e->d_name, ".err"), nullptr) << e->d_name;
        closedir(d);
    }
}

INSTANTIATE_TEST_SUITE_P(CppBatch, CppBatchBound, ::testing::ValuesIn(kBoundCases),
                         [](const ::testing::TestParamInfo<BoundCase>& i) { return std::string(i.param.what); });

// ---- the cache -----------------------------------------------------------------------------------

mode_t mode_of(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Run as a child with XDG_CACHE_HOME set: builds a kernel, checks its result and prints the header
// the build included.
TEST(CppPreludeCacheChild, BuildAKernel) {
    if (!running_as_child()) GTEST_SKIP() << "runs as a child of CppPreludeCache";
    KernelArtifact a = make_artifact("cache_child", 0.5, false);
    KernelArtifact* list[1] = {&a};
    bool installed = false;
    processor::build_cpp_units(list, 1, &installed);
    ASSERT_TRUE(installed);
    EXPECT_EQ(bits_of(run_small(a, 1.25)), bits_of(M::exp(1.25) * 1.25 + 0.5));
    std::printf("header=%s\n", processor::cpp_prelude_header(ProcCppScalarF64, a.compiler_flags));
    artifact_destroy(&a);
}

void write_text(const std::string& path, const std::string& text, std::ios::openmode mode = std::ios::trunc) {
    std::ofstream(path, std::ios::binary | mode) << text;
}

// Run as a child with XDG_CACHE_HOME set to a directory whose cache holds an intact entry: a build
// uses the entry; then the cache directory is swapped for one holding a planted prelude that does
// not compile, once with the directory above it opened to others, once as a directory of another
// user (or one others may enter), and a build follows each swap: it never reads the planted text.
TEST(CppPreludeCacheChild, SwapTheDirectoryBetweenBuilds) {
    if (!running_as_child()) GTEST_SKIP() << "runs as a child of CppPreludeCache";
    const std::string parent = std::getenv("XDG_CACHE_HOME");
    const std::string dir = parent + "/vexang";
    const auto build = [](const std::string& name, double c) {
        KernelArtifact a = make_artifact(name.c_str(), c, false);
        KernelArtifact* list[1] = {&a};
        bool installed = false;
        processor::build_cpp_units(list, 1, &installed);
        EXPECT_TRUE(installed) << name;
        if (installed) {
            EXPECT_EQ(bits_of(run_small(a, 1.25)), bits_of(M::exp(1.25) * 1.25 + c)) << name;
        }
        const std::string header = processor::cpp_prelude_header(ProcCppScalarF64, a.compiler_flags);
        artifact_destroy(&a);
        return header;
    };
    const std::string header = build("swap_0", 0.5);
    ASSERT_EQ(header.rfind(dir + "/", 0), 0u) << "the intact entry was not used: " << header;
    const std::string file = header.substr(dir.size());
    struct Swap {
        const char* what;
        mode_t parent_mode;
        bool other_owner;
    };
    const Swap swaps[] = {{"directory above writable by others", 0777, false}, {"directory of another user", 0700, true}};
    for (int n = 1; const Swap& s : swaps) {
        ASSERT_EQ(rename(dir.c_str(), (dir + ".away" + std::to_string(n)).c_str()), 0);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        write_text(dir + file, "#error planted prelude\n");
        // Without root a directory others may enter stands for another user's.
        if (s.other_owner) {
            ASSERT_EQ(geteuid() == 0 ? chown(dir.c_str(), 4242, 4242) : chmod(dir.c_str(), 0755), 0);
        }
        ASSERT_EQ(chmod(parent.c_str(), s.parent_mode), 0);
        EXPECT_EQ(build("swap_" + std::to_string(n), n), "") << s.what;
        chmod(parent.c_str(), 0700);
        ++n;
    }
}

// Run as a child with TMPDIR set: prints the directory kernel files go to.
TEST(PrivateTempDirectoryChild, PrintIt) {
    if (!running_as_child()) GTEST_SKIP() << "runs as a child of PrivateTempDirectory";
    const char* dir = vexang::platform::private_temp_directory();
    ASSERT_NE(dir, nullptr);
    std::printf("dir=%s\n", dir);
}

// Kernel sources and the libraries the process loads go to a directory no other user can rename
// or replace: never under a $TMPDIR others may write without the sticky bit.
TEST(PrivateTempDirectory, NotUnderADirectoryOthersMayWrite) {
    char t[] = "/tmp/vexa_tmp_XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    const std::string root = t, open = root + "/open", own = root + "/own";
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    const auto dir_under = [](const std::string& tmpdir) {
        const ChildRun r = run_child("PrivateTempDirectoryChild.PrintIt", {{"TMPDIR", tmpdir.c_str()}});
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        return child_value(r.out, "dir");
    };
    const std::string in_open = dir_under(open), in_own = dir_under(own);
    EXPECT_EQ(in_open.rfind("/tmp/vexang-", 0), 0u) << in_open;
    EXPECT_EQ(in_own.rfind(own + "/vexang-", 0), 0u) << in_own;
    const std::string rm = "rm -rf '" + root + "'";
    EXPECT_EQ(std::system(rm.c_str()), 0);
}

// ---- the compiler's own temporary files ------------------------------------------------------------

std::set<std::string> entries_of(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// Run as a child with the compiler and the driver replaced on PATH by scripts that log their
// TMPDIR: builds a kernel with the default command (the compiler's identity and option probes,
// the precompiled prelude, the unit), two cut into two build files and a link, x86 assembly text
// through the compiler driver, a kernel with a command of the user's own through the shell, and a
// build stopped at its time bound. The stopped build leaves the private directory as it found it;
// once the private directory is opened to others, a build is refused.
TEST(CompilerRunsChild, BuildEachWay) {
    if (!running_as_child()) GTEST_SKIP() << "runs as a child of CompilerRuns";
    const char* d = platform::private_temp_directory();
    ASSERT_NE(d, nullptr) << platform::private_temp_directory_failure();
    const std::string dir = d;
    std::printf("dir=%s\n", dir.c_str());

    KernelArtifact a[3] = {make_artifact("runs_a", 0.5, false), make_artifact("runs_b", 1.5, false),
                           make_artifact("runs_c", 2.5, false)};
    KernelArtifact* one[1] = {&a[0]};
    bool installed[2] = {false, false};
    processor::build_cpp_units(one, 1, installed);
    EXPECT_TRUE(installed[0]);
    processor::set_cpp_build_split(1, 2);
    KernelArtifact* two[2] = {&a[1], &a[2]};
    processor::build_cpp_units(two, 2, installed);
    processor::set_cpp_build_split(0, 0);
    EXPECT_TRUE(installed[0] && installed[1]);
#if defined(__x86_64__)
    KernelArtifact s{};
    s.kind = ProcAsmAvx2F64;
    copy_entry_name(s.entry_name, "runs_s");
    const char* text = "    .text\n    .globl runs_s\n    .type runs_s, @function\nruns_s:\n    ret\n";
    s.source_text = static_cast<char*>(engine_malloc(std::strlen(text) + 1));
    std::memcpy(s.source_text, text, std::strlen(text) + 1);
    s.source_length = std::strlen(text);
    EXPECT_TRUE(processor::install(s));
    artifact_destroy(&s);
#endif
    setenv("VEXANG_PROC_CXX", "c++ -shared -fPIC {FLAGS} -o {OUT} {IN}", 1);
    KernelArtifact u = make_artifact("runs_user", 3.5, false);
    EXPECT_TRUE(processor::install(u));
    unsetenv("VEXANG_PROC_CXX");
    for (double x : {0.25, -1.0}) {
        EXPECT_EQ(bits_of(run_small(a[0], x)), bits_of(M::exp(x) * x + 0.5));
        EXPECT_EQ(bits_of(run_small(a[2], x)), bits_of(M::exp(x) * x + 2.5));
        EXPECT_EQ(bits_of(run_small(u, x)), bits_of(M::exp(x) * x + 3.5));
    }

    const std::set<std::string> before = entries_of(dir);
    processor::CPackProcessor p(ProcCppScalarF64);
    p.begin_kernel("runs_heavy", 32, 16, 0);
    p.body->append(
        "    constexpr auto spin = [](long long n) { long long s = 0; for (long long i = 0; i < n; ++i) "
        "for (long long j = 0; j < n; ++j) s += i ^ j; return s; };\n"
        "    static_assert(spin(100000) != 1, \"\");\n");
    p.end_kernel();
    KernelArtifact heavy;
    p.take_artifact(&heavy);
    KernelArtifact* stopped[1] = {&heavy};
    processor::set_cpp_build_bounds(0, 1);
    ::testing::internal::CaptureStderr();
    processor::build_cpp_units(stopped, 1, installed);
    const std::string err = ::testing::internal::GetCapturedStderr();
    processor::set_cpp_build_bounds(0, 0);
    EXPECT_FALSE(installed[0]);
    EXPECT_NE(err.find("was stopped"), std::string::npos) << err;
    EXPECT_EQ(entries_of(dir), before) << "the stopped run left files behind";
    artifact_destroy(&heavy);

    // The private directory opened to others: no build starts from it.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    KernelArtifact refused = make_artifact("runs_refused", 1.0, false);
    KernelArtifact* r[1] = {&refused};
    ::testing::internal::CaptureStderr();
    processor::build_cpp_units(r, 1, installed);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "vexang::processor::install: no private directory for kernel files (" + dir +
                  " is gone or no longer private); not installed, the segment replays on the interpreter\n");
    EXPECT_FALSE(installed[0]);
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
    processor::build_cpp_units(r, 1, installed);
    EXPECT_TRUE(installed[0]) << "private again";
    artifact_destroy(&refused);
    for (KernelArtifact& k : a) artifact_destroy(&k);
    artifact_destroy(&u);
}

// Every compiler run the engine starts (probes, the precompiled prelude, C++ units, links, the
// assembler through the driver, a command of the user's own) has the private directory (or a
// directory of its own inside it) as its TMPDIR: under a $TMPDIR others may write, which the
// engine refuses for its own files, and under one it accepts, nothing is made in $TMPDIR itself.
TEST(CompilerRuns, TheirTemporaryFilesStayInThePrivateDirectory) {
    const std::string cxx = platform::program_path("c++"), cc = platform::program_path("cc");
    if (cxx.empty() || cc.empty()) GTEST_SKIP() << "no c++ or cc on PATH";
    char t[] = "/tmp/vexa_runs_XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    const std::string root = t, open = root + "/open", own = root + "/own", bin = root + "/bin";
    for (const std::string& d : {open, own, bin}) ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    for (const auto& [name, real] : {std::pair<std::string, std::string>{"c++", cxx}, {"cc", cc}}) {
        const std::string script = bin + "/" + name;
        write_text(script, "#!/bin/sh\nprintf '%s %s\\n' " + name + " \"$TMPDIR\" >> \"$VEXA_TEST_RUN_LOG\"\nexec '" +
                               real + "' \"$@\"\n");
        ASSERT_EQ(chmod(script.c_str(), 0700), 0);
    }
    char* real_tmp = realpath("/tmp", nullptr);
    const std::string tmp = real_tmp ? real_tmp : "/tmp";
    std::free(real_tmp);
    const char* path = std::getenv("PATH");
    const std::string search = bin + ":" + (path ? path : "/usr/bin:/bin");
    for (const std::string& tmpdir : {open, own}) {
        SCOPED_TRACE(tmpdir);
        const std::string log = root + (tmpdir == open ? "/log-open" : "/log-own");
        const std::string cache = root + (tmpdir == open ? "/cache-open" : "/cache-own");
        const ChildRun r = run_child("CompilerRunsChild.BuildEachWay",
                                     {{"TMPDIR", tmpdir.c_str()},
                                      {"PATH", search.c_str()},
                                      {"VEXA_TEST_RUN_LOG", log.c_str()},
                                      {"XDG_CACHE_HOME", cache.c_str()},
                                      {"VEXANG_PROC_CXX", nullptr},
                                      {"VEXANG_PROC_CC", nullptr},
                                      {"VEXANG_PROC_CRT", nullptr}});
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        const std::string dir = child_value(r.out, "dir");
        EXPECT_EQ(dir.rfind((tmpdir == open ? tmp : tmpdir) + "/vexang-", 0), 0u) << dir;
        std::istringstream lines(read_file(log));
        int runs = 0, driver_runs = 0;
        for (std::string line; std::getline(lines, line);) {
            const size_t space = line.find(' ');
            const std::string temp = line.substr(space + 1);
            EXPECT_TRUE(!dir.empty() && (temp == dir || temp.rfind(dir + "/run-", 0) == 0)) << line;
            ++runs;
            driver_runs += line.compare(0, space, "cc") == 0;
        }
        // Identity (2), option probe, prelude, 1 + 3 for the units, the user's command, the
        // stopped run, the build after the directory is private again.
        EXPECT_GE(runs, 11) << read_file(log);
#if defined(__x86_64__)
        EXPECT_EQ(driver_runs, 1) << read_file(log);
#endif
        EXPECT_EQ(entries_of(tmpdir), std::set<std::string>{}) << "nothing is made in $TMPDIR itself";
    }
    const std::string rm = "rm -rf '" + root + "'";
    EXPECT_EQ(std::system(rm.c_str()), 0);
}

struct CacheDir {
    std::string root, dir;
    CacheDir() {
        char t[] = "/tmp/vexa_pch_XXXXXX";
        if (mkdtemp(t)) root = t;
        dir = root + "/vexang";
    }
    ~CacheDir() {
        const std::string rm = "rm -rf '" + root + "'";
        if (!root.empty() && std::system(rm.c_str()) != 0) std::perror("rm");
    }
    // The child's run with the cache under xdg (root when empty).
    ChildRun child(const char* test, const std::string& xdg = "") const {
        const ChildRun r = run_child(test, {{"XDG_CACHE_HOME", xdg.empty() ? root.c_str() : xdg.c_str()},
                                            {"VEXANG_PROC_CXX", nullptr},
                                            {"VEXANG_PROC_CRT", nullptr}});
        EXPECT_EQ(r.exit_status, 0) << test << "\n" << r.out << r.err;
        return r;
    }
    // The header path the child's build included ("" when the child failed).
    std::string child_header(const std::string& xdg = "") const {
        return child_value(child("CppPreludeCacheChild.BuildAKernel", xdg).out, "header");
    }
    // The one cache entry's path without its suffix.
    std::string entry() const {
        std::string found;
        int count = 0;
        if (DIR* d = opendir(dir.c_str())) {
            while (const dirent* e = readdir(d)) {
                const std::string n = e->d_name;
                if (n.size() > 6 && n.compare(n.size() - 6, 6, ".stamp") == 0) {
                    found = dir + "/" + n.substr(0, n.size() - 6);
                    ++count;
                }
            }
            closedir(d);
        }
        EXPECT_EQ(count, 1);
        return found;
    }
};

TEST(CppPreludeCache, UsedAgainOnlyWhileIntactAndPrivate) {
    CacheDir c;
    ASSERT_FALSE(c.root.empty());
    // First build: made in the process's own directory, then kept in the cache.
    const std::string first = c.child_header();
    ASSERT_FALSE(first.empty()) << "the compiler cannot precompile: nothing to test";
    EXPECT_NE(first.rfind(c.dir, 0), 0u) << first;
    EXPECT_EQ(mode_of(c.dir) & 0777, 0700u);
    const std::string e = c.entry();
    for (const char* s : {".h", ".h.gch", ".stamp"}) {
        EXPECT_TRUE(S_ISREG(mode_of(e + s))) << s;
        EXPECT_EQ(mode_of(e + s) & 0777, 0600u) << s;
    }
    // Intact: used as it is.
    EXPECT_EQ(c.child_header(), e + ".h");

    struct Damage {
        const char* what;
        void (*apply)(const std::string& entry, const std::string& root);
    };
    const Damage damages[] = {
        {"corrupt precompiled file",
         [](const std::string& en, const std::string&) { write_text(en + ".h.gch", "not a precompiled header"); }},
        {"stamp of another key",
         [](const std::string& en, const std::string&) {
             std::string stamp = read_file(en + ".stamp");
             const size_t at = stamp.find("key ");
             if (at != std::string::npos) stamp.replace(at + 4, 16, "0123456789abcdef");
             write_text(en + ".stamp", stamp);
         }},
        {"stale prelude text",
         [](const std::string& en, const std::string&) { write_text(en + ".h", "// changed\n", std::ios::app); }},
        {"symbolic link to an intact copy",
         [](const std::string& en, const std::string& root) {
             const std::string copy = root + "/elsewhere.gch";
             write_text(copy, read_file(en + ".h.gch"));
             unlink((en + ".h.gch").c_str());
             if (symlink(copy.c_str(), (en + ".h.gch").c_str()) != 0) std::perror("symlink");
         }},
        {"writable by others", [](const std::string& en, const std::string&) { chmod((en + ".h.gch").c_str(), 0666); }},
        {"owned by another user",
         [](const std::string& en, const std::string&) {
             if (geteuid() == 0 && chown((en + ".h.gch").c_str(), 4242, 4242) != 0) std::perror("chown");
         }},
    };
    for (const Damage& d : damages) {
        if (std::strcmp(d.what, "owned by another user") == 0 && geteuid() != 0) {
            std::printf("[  SKIPPED ] %s: not run as root\n", d.what);
            continue;
        }
        d.apply(e, c.root);
        EXPECT_NE(c.child_header(), e + ".h") << d.what << ": a damaged entry was used";
        // Built anew and put back as a private regular file.
        EXPECT_TRUE(S_ISREG(mode_of(e + ".h.gch"))) << d.what;
        EXPECT_EQ(mode_of(e + ".h.gch") & 0777, 0600u) << d.what;
    }
    // The last rebuild left an intact entry.
    EXPECT_EQ(c.child_header(), e + ".h");

    // A cache directory others may enter is not used, and nothing goes into it.
    ASSERT_EQ(chmod(c.dir.c_str(), 0755), 0);
    unlink((e + ".stamp").c_str());
    EXPECT_NE(c.child_header().rfind(c.dir, 0), 0u);
    EXPECT_NE(access((e + ".stamp").c_str(), F_OK), 0);
}

TEST(CppPreludeCache, UsedOnlyUnderDirectoriesNoOtherUserCanChange) {
    CacheDir c;
    ASSERT_FALSE(c.root.empty());
    // Under a directory others may write (no sticky bit) the cache is neither made nor used.
    const std::string open = c.root + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    EXPECT_NE(c.child_header(open).rfind(open, 0), 0u);
    EXPECT_NE(access((open + "/vexang").c_str(), F_OK), 0);
    // A private directory of this user in a sticky one others may write (as /tmp is): made and used,
    // and checked again before every build.
    const std::string sticky = c.root + "/sticky", own = sticky + "/own";
    ASSERT_EQ(mkdir(sticky.c_str(), 0700), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    const std::string first = c.child_header(own);
    if (first.empty()) GTEST_SKIP() << "the compiler cannot precompile: nothing to test";
    EXPECT_EQ(mode_of(own + "/vexang") & 0777, 0700u);
    const ChildRun r = c.child("CppPreludeCacheChild.SwapTheDirectoryBetweenBuilds", own);
    EXPECT_EQ(r.err.find("planted"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vexang::test
