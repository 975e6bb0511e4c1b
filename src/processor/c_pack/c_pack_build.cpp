// C++ kernel units built with the system compiler: the precompiled prelude and its private cache,
// batches of units cut into a few build files compiled side by side, loading.
#include "processor/c_pack/c_pack_build.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codegen/codegen_context.h"
#include "compile/artifact_install.h"
#include "platform/platform.h"
#include "processor/c_pack/c_pack_processor.h"

namespace vexang::processor {

namespace {

// The default command's options; the optimisation level and the kind's own flags (instruction
// sets, contraction off) follow. Nothing here relaxes IEEE arithmetic. Kernels neither throw nor
// call anything that throws: without exception regions the compiler does 3-6% less work on a
// long kernel.
const char* const kCompilerOptions[] = {"-fPIC", "-ffp-contract=off", "-fno-fast-math", "-fvisibility=hidden",
                                        "-fno-semantic-interposition", "-fno-exceptions"};
// Generated kernels are long runs of straight-line code. On scalar and AVX2 packs -O1 gives
// kernels as fast as -O2 does in about half the compile time (no instruction scheduling, no
// partial redundancy elimination over thousands of statements); the AVX-512 packs, whose mask
// and conversion helpers work lane by lane, run three times slower at -O1 and keep -O2.
const char* optimisation_level(const char* compiler_flags) {
    return compiler_flags && std::strstr(compiler_flags, "-mavx512f") ? "-O2" : "-O1";
}
// And at -O1, the passes that cost a kernel's compile time without making it faster: on the
// straight-line statements of the scalar and AVX2 kernels (their lane loops are one or four
// iterations, their selects are bit blends) these together take about 30% of the compiler's
// instructions, and the kernels replay as fast without them. The loop optimisers alone take 10%
// of a forward unit's with array reads (a lane loop per read) and leave one sign extension more
// per lane. None touches floating-point semantics. Given only to a compiler that takes them all
// without a word (GCC).
const char* const kO1Trimmed[] = {
    "-fno-tree-dominator-opts", "-fno-tree-pta", "-fno-tree-bit-ccp", "-fno-tree-fre", "-fno-tree-dse",
    "-fno-tree-copy-prop", "-fno-ipa-pure-const", "-fno-ipa-reference", "-fno-ipa-modref", "-fno-ipa-icf",
    "-fno-ipa-profile", "-fno-guess-branch-probability", "-fno-if-conversion", "-fno-if-conversion2",
    "-fno-forward-propagate", "-fno-cprop-registers", "-fno-dse", "-fno-dce", "-fno-compare-elim",
    "-fno-auto-inc-dec", "-fno-branch-count-reg", "-fno-split-wide-types", "-fno-ssa-backprop", "-fno-shrink-wrap",
    "-fno-reorder-blocks", "-fno-tree-loop-optimize", "-fno-move-loop-invariants"};
constexpr const char* kCompiler = "c++";

// A build file holds at least this much kernel code before a batch is cut into more files, and a
// batch has at most as many files as compiler runs go at once: each file costs a compiler start,
// the precompiled prelude's load and its own copies of the math functions its kernels call (about
// 0.1 s each at -O1), which costs more than an uneven cut saves.
constexpr size_t kMinFileBytes = 128 * 1024;
// And at most this much, whatever the core count: the compiler's memory grows with the file (about
// 300 MB for 1 MiB of kernel code at -O1).
constexpr size_t kMaxFileBytes = 1024 * 1024;
std::atomic<size_t> g_min_file_bytes{0};
std::atomic<unsigned> g_max_files{0};

constexpr const char* kPieceOpen = "static VEXA_NOINLINE void ";
constexpr const char* kEntryOpen = "extern \"C\" VEXANG_EXPORT void ";
constexpr const char* kRegisterFile = "struct VexaRegisterFile {";

void split_words(const char* text, std::vector<std::string>& into) {
    for (const char* p = text ? text : ""; *p;) {
        while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
        const char* w = p;
        while (*p && *p != ' ' && *p != '\t' && *p != '\n') ++p;
        if (p > w) into.emplace_back(w, static_cast<size_t>(p - w));
    }
}

std::string joined(const std::vector<std::string>& argv) {
    std::string s;
    for (const std::string& w : argv) {
        if (!s.empty()) s += ' ';
        s += w;
    }
    return s;
}

// Every compiler run is bounded: its address space (and that of the programs it starts) and its
// wall time. A run past either bound fails, and so does the build it belongs to: its kernels are
// not installed and their segments replay on the interpreter. Build files are cut small enough
// (kMaxFileBytes of kernel code, a few hundred MB of the compiler's memory) that a run stays well
// inside both on any segment.
constexpr u64 kRunAddressSpace = u64{900} << 20;
constexpr unsigned kRunSeconds = 120;
std::atomic<u64> g_run_address_space{0};
std::atomic<unsigned> g_run_seconds{0};
u64 run_address_space() { return g_run_address_space.load() ? g_run_address_space.load() : kRunAddressSpace; }
unsigned run_seconds() { return g_run_seconds.load() ? g_run_seconds.load() : kRunSeconds; }

// Why a set of runs failed.
enum class Stop { None, Failed, Time, Memory };

// Runs the argument vectors, at most `jobs` at once, each bounded; the first failure stops the
// others. Each run's standard error goes through a private file to this process's own, whole,
// once the run has ended (a run that is stopped adds nothing). Each run's temporary files (the
// compiler's assembly and objects) go to a directory of its own inside the private directory,
// removed with what it holds when the run has ended or was stopped. On failure, *failed is the
// failed command line and *rc its status.
Stop run_all(const std::vector<std::vector<std::string>>& runs, unsigned jobs, std::string* failed, int* rc) {
    struct Running {
        long pid;
        size_t index;
        std::chrono::steady_clock::time_point deadline;
        int err_fd;
        std::string err_path;
        std::string temp_dir;  // "" when the run uses the private directory itself
    };
    const char* dir = platform::private_temp_directory();
    static std::atomic<unsigned> err_counter{0};
    std::vector<Running> running;
    size_t next = 0;
    Stop stop = Stop::None;
    // A run's files go once it has ended or was stopped.
    const auto release = [](Running& r) {
        if (r.err_fd >= 0) {
            close(r.err_fd);
            platform::remove_file(r.err_path.c_str());
        }
        if (!r.temp_dir.empty()) platform::remove_directory(r.temp_dir.c_str());
    };
    const auto finish = [&](Running& r, int status) {
        std::string err;
        if (r.err_fd >= 0) {
            lseek(r.err_fd, 0, SEEK_SET);
            platform::read_fd(r.err_fd, &err);
        }
        release(r);
        if (!err.empty()) {
            std::fwrite(err.data(), 1, err.size(), stderr);
            std::fflush(stderr);
        }
        if (status != 0 && stop == Stop::None) {
            const bool memory = err.find("memory exhausted") != std::string::npos ||
                                err.find("out of memory") != std::string::npos ||
                                err.find("Cannot allocate memory") != std::string::npos ||
                                err.find("allocation failure") != std::string::npos;
            stop = memory ? Stop::Memory : Stop::Failed;
            *failed = joined(runs[r.index]);
            *rc = status;
        }
    };
    while (next < runs.size() || !running.empty()) {
        while (stop == Stop::None && next < runs.size() && running.size() < std::max(1u, jobs)) {
            Running r{-1, next, std::chrono::steady_clock::now() + std::chrono::seconds(run_seconds()), -1, "", ""};
            if (dir) {
                const std::string name = std::string(dir) + "/run-" + std::to_string(platform::process_id()) + "-" +
                                         std::to_string(++err_counter);
                r.err_path = name + ".err";
                r.err_fd = open(r.err_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
                if (mkdir((name + ".tmp").c_str(), 0700) == 0) r.temp_dir = name + ".tmp";
            }
            std::vector<const char*> a;
            for (const std::string& w : runs[next]) a.push_back(w.c_str());
            a.push_back(nullptr);
            r.pid = platform::start_bounded_program(a.data(), run_address_space(), r.err_fd,
                                                    r.temp_dir.empty() ? nullptr : r.temp_dir.c_str());
            ++next;
            if (r.pid < 0) {
                finish(r, 127);
                continue;
            }
            running.push_back(std::move(r));
        }
        if (running.empty()) break;
        bool ended = false;
        for (size_t i = 0; i < running.size();) {
            int status = 0;
            if (platform::program_ended(running[i].pid, &status)) {
                finish(running[i], status);
                running.erase(running.begin() + static_cast<long>(i));
                ended = true;
                continue;
            }
            if (std::chrono::steady_clock::now() >= running[i].deadline && stop == Stop::None) {
                stop = Stop::Time;
                *failed = joined(runs[running[i].index]);
                *rc = 128 + SIGKILL;
            }
            ++i;
        }
        if (stop != Stop::None) {
            // The build has failed: what still runs is of no use.
            for (Running& r : running) {
                platform::stop_program_group(r.pid);
                release(r);
            }
            running.clear();
        } else if (!ended) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return stop;
}

// One bounded run; its status (a run stopped at the time bound gives 128 + SIGKILL).
int run(const std::vector<std::string>& argv, Stop* stop = nullptr) {
    std::string failed;
    int rc = 0;
    const Stop s = run_all({argv}, 1, &failed, &rc);
    if (stop) *stop = s;
    return s == Stop::None ? 0 : rc;
}

// The message of a build that a bound stopped, before the toolchain line.
void report_stop(Stop stop) {
    if (stop == Stop::Time)
        std::fprintf(stderr,
                     "vexang::processor::install: a compiler run took longer than %u s and was stopped; the kernels "
                     "it was building are not installed and their segments replay on the interpreter\n",
                     run_seconds());
    else if (stop == Stop::Memory)
        std::fprintf(stderr,
                     "vexang::processor::install: a compiler run ran out of its %llu MiB of memory; the kernels it "
                     "was building are not installed and their segments replay on the interpreter\n",
                     static_cast<unsigned long long>(run_address_space() >> 20));
}

// A 64-bit hash of bytes, eight at a time.
u64 hash_bytes(u64 h, const char* p, size_t n) {
    constexpr u64 kMul = 0x9E3779B97F4A7C15ull;
    for (; n >= 8; p += 8, n -= 8) {
        u64 w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * kMul;
        h ^= h >> 29;
    }
    for (; n; ++p, --n) {
        h = (h ^ static_cast<unsigned char>(*p)) * kMul;
        h ^= h >> 29;
    }
    return h ^ (h >> 32);
}

std::string hex64(u64 v) {
    char b[17];
    std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
    return b;
}

std::string file_stats(const std::string& path) {
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0) return "-";
    char b[160];
    std::snprintf(b, sizeof b, " %llu %lld.%09ld %llu %llu", static_cast<unsigned long long>(st.st_size),
                  static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                  static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(st.st_dev));
    return path + b;
}

// The compiler the default command runs, told apart from any other: its version text and the
// files of its driver and its C++ front end. Empty when the compiler cannot be run.
std::string compiler_identity() {
    std::string version;
    const char* const v[] = {kCompiler, "--version", nullptr};
    if (platform::run_program_output(v, &version) != 0 || version.empty()) return "";
    std::string front;
    const char* const f[] = {kCompiler, "-print-prog-name=cc1plus", nullptr};
    platform::run_program_output(f, &front);
    while (!front.empty() && (front.back() == '\n' || front.back() == ' ')) front.pop_back();
    // The file the compiler runs are started from, by its real path.
    std::string driver = platform::program_path(kCompiler);
    if (char* real = driver.empty() ? nullptr : realpath(driver.c_str(), nullptr)) {
        driver = real;
        std::free(real);
    }
    return version + "\n" + file_stats(driver) + "\n" + file_stats(front) + "\n";
}

bool read_private(const std::string& path, std::string* out) {
    const int fd = platform::open_private_file(path.c_str());
    if (fd < 0) return false;
    const bool ok = platform::read_fd(fd, out);
    close(fd);
    return ok;
}

std::string stamp_text(const std::string& key, size_t size, u64 hash) {
    return "vexang precompiled prelude 1\nkey " + key + "\nsize " + std::to_string(size) + "\nhash " + hex64(hash) +
           "\n";
}

// The size and hash of what the descriptor reads from where it stands.
bool hash_fd(int fd, size_t* size, u64* hash) {
    std::vector<char> buf(1 << 20);
    u64 h = 0;
    size_t n = 0;
    for (;;) {
        const ssize_t r = read(fd, buf.data(), buf.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;
        // Whole blocks keep the hash independent of how reads split the file.
        size_t got = static_cast<size_t>(r);
        while (got % 8 != 0) {
            const ssize_t more = read(fd, buf.data() + got, buf.size() - got);
            if (more < 0 && errno == EINTR) continue;
            if (more <= 0) break;
            got += static_cast<size_t>(more);
        }
        h = hash_bytes(h, buf.data(), got);
        n += got;
    }
    *size = n;
    *hash = h;
    return true;
}

bool hash_private(const std::string& path, size_t* size, u64* hash) {
    const int fd = platform::open_private_file(path.c_str());
    if (fd < 0) return false;
    const bool ok = hash_fd(fd, size, hash);
    close(fd);
    return ok;
}

// Whether the cache holds this key's header text and a precompiled form that matches its stamp.
bool cache_entry_valid(const std::string& base, const std::string& key, const std::string& text) {
    std::string stamp, header;
    if (!read_private(base + ".stamp", &stamp) || !read_private(base + ".h", &header) || header != text) return false;
    size_t size = 0;
    u64 hash = 0;
    if (!hash_private(base + ".h.gch", &size, &hash) || size == 0) return false;
    return stamp == stamp_text(key, size, hash);
}

// Writes the bytes (or copies the file) under the name through a fresh private file and a
// rename, so that a reader sees the old file or the whole new one.
bool publish(const std::string& dir, const std::string& name, const std::string* bytes, const std::string* from) {
    static std::atomic<unsigned> counter{0};
    const std::string tmp = dir + "/.tmp-" + std::to_string(platform::process_id()) + "-" + std::to_string(++counter);
    bool ok = false;
    if (bytes) {
        ok = platform::write_new_file(tmp.c_str(), bytes->data(), bytes->size());
    } else {
        const int fd = platform::open_private_file(from->c_str());
        ok = fd >= 0 && platform::copy_to_new_file(fd, tmp.c_str());
        if (fd >= 0) close(fd);
    }
    if (ok && std::rename(tmp.c_str(), (dir + "/" + name).c_str()) == 0) return true;
    platform::remove_file(tmp.c_str());
    return false;
}

// Whether the compiler takes the options of kO1Trimmed as they are (another compiler, or an older
// one, may refuse or merely warn about some): asked once per process, quietly.
bool trimmed_passes_accepted() {
    static const bool accepted = [] {
        std::vector<std::string> words = {kCompiler, "-O1", "-Werror"};
        for (const char* o : kO1Trimmed) words.emplace_back(o);
        for (const char* w : {"-fsyntax-only", "-x", "c++", "/dev/null"}) words.emplace_back(w);
        std::vector<const char*> argv;
        for (const std::string& w : words) argv.push_back(w.c_str());
        argv.push_back(nullptr);
        const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
        const long pid = platform::start_bounded_program(argv.data(), run_address_space(), quiet);
        const int rc = pid < 0 ? 127 : platform::wait_program(pid);
        if (quiet >= 0) close(quiet);
        return rc == 0;
    }();
    return accepted;
}

std::vector<std::string> compiler_argv(const char* compiler_flags) {
    std::vector<std::string> argv = {kCompiler};
    for (const char* o : kCompilerOptions) argv.emplace_back(o);
    const char* level = optimisation_level(compiler_flags);
    argv.emplace_back(level);
    if (std::strcmp(level, "-O1") == 0 && trimmed_passes_accepted())
        for (const char* o : kO1Trimmed) argv.emplace_back(o);
    split_words(std::getenv("VEXANG_PROC_CRT"), argv);
    split_words(compiler_flags, argv);
    return argv;
}

std::mutex g_pch_mutex;
bool g_identity_known = false;
std::string g_identity;
std::map<std::string, std::string> g_headers;  // kind and flags -> header path ("" for none)

// Builds the precompiled prelude into this process's private directory and copies it into the
// cache (when there is one). The header path, or "" when the compiler cannot precompile it.
std::string build_pch(const std::vector<std::string>& argv, const std::string& key, const std::string& text) {
    const char* dir = platform::private_temp_directory();
    if (!dir) return "";
    const std::string name = "prelude-" + key;
    const std::string header = std::string(dir) + "/" + name + ".h";
    const std::string pch = header + ".gch";
    if (!platform::write_new_file(header.c_str(), text.data(), text.size())) return "";
    std::vector<std::string> build = argv;
    for (const char* w : {"-x", "c++-header", "-o"}) build.emplace_back(w);
    build.push_back(pch);
    build.push_back(header);
    size_t size = 0;
    u64 hash = 0;
    if (run(build) != 0 || !hash_private(pch, &size, &hash) || size == 0) {
        platform::remove_file(pch.c_str());
        platform::remove_file(header.c_str());
        return "";
    }
    if (const char* cache = platform::private_cache_directory()) {
        // The stamp last: an entry without a stamp that matches is never used.
        const std::string stamp = stamp_text(key, size, hash);
        if (publish(cache, name + ".h", &text, nullptr) && publish(cache, name + ".h.gch", nullptr, &pch))
            publish(cache, name + ".stamp", &stamp, nullptr);
    }
    return header;
}

bool has_prefix(const std::string& path, const char* dir) {
    const size_t n = dir ? std::strlen(dir) : 0;
    return n && path.size() > n && path.compare(0, n, dir) == 0 && path[n] == '/';
}

// The compiler opens the header, and the precompiled form beside it, by their path at every build:
// one in the cache is handed out only while the cache still passes its directory check, made
// again here, just before the build that asked; one in this process's own directory needs none.
// "" otherwise, and the build then carries the prelude text itself.
const char* checked_header(const std::string& path) {
    if (path.empty() || has_prefix(path, platform::private_temp_directory())) return path.c_str();
    return has_prefix(path, platform::private_cache_directory()) ? path.c_str() : "";
}

// ---- batches ---------------------------------------------------------------------------------

// One stretch of a unit's kernel code that a build file takes whole.
enum class Part { Whole, Piece, Entry };
struct Item {
    size_t unit;
    Part part;
    size_t begin, end;  // byte offsets into the unit's text
};

struct Unit {
    KernelArtifact* a;
    size_t code = 0;       // where the kernel code begins (after the export block)
    size_t head_end = 0;   // end of the register-file struct line of a pieced kernel (0: none)
    std::vector<size_t> pieces;  // offsets of the piece functions' first lines
    std::string source_path;
    u32 number = 0;  // the build number naming its unit and its library
};

// Cuts a unit's kernel code into its register-file line, piece functions and entry; false when
// the code is not in the generator's layout.
bool parse_code(Unit& u, std::vector<Item>& items, size_t index) {
    const char* t = u.a->source_text;
    const size_t n = static_cast<size_t>(u.a->source_length);
    const std::string text(t + u.code, n - u.code);
    u.head_end = 0;
    u.pieces.clear();
    if (text.compare(0, std::strlen(kEntryOpen), kEntryOpen) == 0) {
        items.push_back({index, Part::Whole, u.code, n});
        return true;
    }
    if (text.compare(0, std::strlen(kRegisterFile), kRegisterFile) != 0) return false;
    const std::string piece_line = std::string("\n") + kPieceOpen;
    const std::string entry_line = std::string("\n") + kEntryOpen;
    size_t at = text.find(piece_line);
    const size_t entry = text.find(entry_line);
    if (at == std::string::npos || entry == std::string::npos || entry < at) return false;
    u.head_end = u.code + at + 1;
    while (at != std::string::npos && at < entry) {
        const size_t next = text.find(piece_line, at + 1);
        const size_t end = next == std::string::npos || next > entry ? entry : next;
        // The opening line, which the other files declare, ends in ") {".
        const size_t eol = text.find('\n', at + 1);
        if (eol == std::string::npos || eol < 3 || text.compare(eol - 3, 3, ") {") != 0) return false;
        u.pieces.push_back(u.code + at + 1);
        items.push_back({index, Part::Piece, u.code + at + 1, u.code + end + 1});
        at = next;
    }
    items.push_back({index, Part::Entry, u.code + entry + 1, n});
    return true;
}

// The text of build file: the kernel code of its items, each unit's in a namespace of its own;
// the pieces lose their "static" so that the entry may call pieces another file defines.
std::string build_file_text(const std::vector<Unit>& units, const std::vector<Item>& items, size_t first,
                            size_t last, const std::string& prelude) {
    std::string out = prelude;
    size_t open = SIZE_MAX;
    for (size_t i = first; i < last; ++i) {
        const Item& it = items[i];
        const Unit& u = units[it.unit];
        const char* t = u.a->source_text;
        if (it.unit != open) {
            if (open != SIZE_MAX) out += "}\n";
            open = it.unit;
            out += "namespace vexang_unit_" + std::to_string(it.unit) + " {\n";
            if (u.head_end) {
                out.append(t + u.code, u.head_end - u.code);
                for (size_t p : u.pieces) {
                    const char* line = t + p + std::strlen("static ");
                    const char* brace = std::strstr(line, ") {\n");
                    out.append(line, static_cast<size_t>(brace - line) + 1);
                    out += ";\n";
                }
            }
        }
        const size_t skip = it.part == Part::Piece ? std::strlen("static ") : 0;
        out.append(t + it.begin + skip, it.end - it.begin - skip);
    }
    if (open != SIZE_MAX) out += "}\n";
    return out;
}

char* copy_string(const std::string& s) {
    char* p = static_cast<char*>(engine_malloc(s.size() + 1));
    if (!p) {
        codegen_note_allocation_failure();  // the compile drops the batch
        return nullptr;
    }
    std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// Loads the library for the unit and finds its entry; false (with a message) when it cannot.
bool load_unit(Unit& u, const std::string& library) {
    KernelArtifact& a = *u.a;
    void* handle = platform::library_open(library.c_str());
    if (!handle) {
        std::fprintf(stderr, "vexang::processor::install: dlopen(%s) failed (%s)\n", library.c_str(),
                     platform::library_error());
        return false;
    }
    void* entry = platform::library_symbol(handle, a.entry_name);
    if (!entry) {
        std::fprintf(stderr, "vexang::processor::install: dlsym(%s) failed (%s)\n", a.entry_name,
                     platform::library_error());
        platform::library_close(handle);
        return false;
    }
    a.module_or_base = handle;
    a.entry = reinterpret_cast<KernelEntryFn>(entry);
    a.temp_source_path = copy_string(u.source_path);
    a.temp_library_path = copy_string(library);
    return true;
}

// Compiles and links the units (all of one kind and flags) into one library and loads each; true
// when the build succeeded (a unit can still fail to load). quiet: no message for a build that
// failed for a unit's own sake.
// *bounded: the build failed because a run went past a bound (a retry would only do so again).
bool build_batch(std::vector<Unit>& units, bool* installed, bool quiet, bool* bounded) {
    *bounded = false;
    const char* dir = platform::private_temp_directory();
    if (!dir) return false;
    const KernelArtifact& a0 = *units[0].a;
    std::vector<Item> items;
    bool layout = true;
    for (size_t i = 0; i < units.size() && layout; ++i) layout = units[i].code && parse_code(units[i], items, i);
    std::string prelude;
    std::string header;
    if (layout) {
        header = cpp_prelude_header(a0.kind, a0.compiler_flags);
        if (header.empty()) {
            ByteBuffer b;
            append_unit_prelude(b, a0.kind);
            if (b.failed) return false;  // out of memory
            prelude.assign(b.data, static_cast<size_t>(b.length));
        }
    } else if (units.size() != 1) {
        return false;
    }

    size_t total = 0;
    for (const Item& it : items) total += it.end - it.begin;
    const unsigned jobs = cpp_build_jobs();
    const size_t min_bytes = g_min_file_bytes.load() ? g_min_file_bytes.load() : kMinFileBytes;
    const size_t max_files = g_max_files.load() ? g_max_files.load() : jobs;
    size_t files = layout ? std::max<size_t>(1, std::min<size_t>(max_files, total / min_bytes)) : 1;
    if (layout && total > files * kMaxFileBytes) {
        // More files than runs go at once: a whole number of rounds, so that no core idles while
        // the last file of a round is compiled.
        const size_t rounds = (total + kMaxFileBytes * jobs - 1) / (kMaxFileBytes * jobs);
        files = rounds * std::max(1u, jobs);
    }
    files = std::min(files, std::max<size_t>(1, items.size()));
    // Contiguous runs of items of about equal size.
    std::vector<size_t> cut = {0};
    for (size_t i = 0, sum = 0; i < items.size() && cut.size() < files; ++i) {
        sum += items[i].end - items[i].begin;
        if (sum * files >= total * cut.size() && i + 1 < items.size()) cut.push_back(i + 1);
    }
    cut.push_back(items.size());
    files = cut.size() - 1;

    const u32 pid = platform::process_id();
    const u32 number = units[0].number;
    const auto library_of = [&](const Unit& u) {
        char* lib = temp_kernel_path(dir, pid, u.number, ".so");
        const std::string path = lib ? lib : "";  // empty: out of memory
        engine_free(lib);
        return path;
    };
    const std::string library = library_of(units[0]);
    if (library.empty()) return false;
    std::vector<std::string> sources, objects;
    bool ok = true;
    for (size_t f = 0; f < files && ok; ++f) {
        char* s = temp_kernel_path(dir, pid, number, ("_" + std::to_string(f) + ".cpp").c_str());
        char* o = temp_kernel_path(dir, pid, number, ("_" + std::to_string(f) + ".o").c_str());
        if (!s || !o) {  // out of memory
            engine_free(s);
            engine_free(o);
            ok = false;
            break;
        }
        sources.emplace_back(s);
        objects.emplace_back(o);
        engine_free(s);
        engine_free(o);
        const std::string text = layout ? build_file_text(units, items, cut[f], cut[f + 1], prelude)
                                        : std::string(a0.source_text, static_cast<size_t>(a0.source_length));
        if (!platform::write_new_file(sources.back().c_str(), text.data(), text.size())) {
            std::fprintf(stderr, "vexang::processor::install: write %s failed\n", sources.back().c_str());
            ok = false;
        }
    }
    std::vector<std::string> base = compiler_argv(a0.compiler_flags);
    // A unit of another layout may rely on the default visibility of its entry, or on exceptions.
    if (!layout)
        for (const char* o : {"-fvisibility=hidden", "-fno-exceptions"})
            base.erase(std::remove(base.begin(), base.end(), std::string(o)), base.end());
    std::string failed;
    int failed_rc = 0;
    if (ok) {
        std::vector<std::vector<std::string>> runs;
        for (size_t f = 0; f < files; ++f) {
            std::vector<std::string> argv = base;
            if (!header.empty()) {
                argv.emplace_back("-include");
                argv.push_back(header);
            }
            if (files == 1) argv.emplace_back("-shared");
            else argv.emplace_back("-c");
            argv.emplace_back("-o");
            argv.push_back(files == 1 ? library : objects[f]);
            for (const char* w : {"-x", "c++"}) argv.emplace_back(w);
            argv.push_back(sources[f]);
            runs.push_back(std::move(argv));
        }
        Stop stop = run_all(runs, jobs, &failed, &failed_rc);
        if (stop == Stop::None && files > 1) {
            std::vector<std::string> link = {kCompiler, "-shared", "-o", library};
            for (const std::string& o : objects) link.push_back(o);
            const int rc = run(link, &stop);
            if (rc != 0) {
                failed = joined(link);
                failed_rc = rc;
            }
        }
        ok = stop == Stop::None;
        *bounded = stop == Stop::Time || stop == Stop::Memory;
        if (!ok && (!quiet || *bounded)) {
            report_stop(stop);
            std::fprintf(stderr, "vexang::processor::install: toolchain failed (rc=%d)\n  cmd: %s\n", failed_rc,
                         failed.c_str());
        }
    }
    for (size_t f = 0; f < sources.size(); ++f) {
        platform::remove_file(sources[f].c_str());
        platform::remove_file(objects[f].c_str());
    }
    if (!ok) {
        platform::remove_file(library.c_str());
        return false;
    }
    // Every kernel has a library file of its own, as a single build leaves it: the others are
    // further links to the batch's library, which the loader maps once.
    for (size_t i = 0; i < units.size(); ++i) {
        std::string own = i == 0 ? library : library_of(units[i]);
        if (i > 0 && link(library.c_str(), own.c_str()) != 0) own = library;
        installed[i] = load_unit(units[i], own);
        if (!installed[i] && own != library) platform::remove_file(own.c_str());
    }
    if (!installed[0]) platform::remove_file(library.c_str());
    return true;
}

}  // namespace

void build_cpp_batch(KernelArtifact* const* artifacts, size_t n, bool* installed) {
    codegen_planes_reset();
    build_cpp_units(artifacts, n, installed);
    if (codegen_allocation_failed())
        for (size_t i = 0; i < n; ++i) installed[i] = false;
}

unsigned cpp_build_jobs() {
    const char* serial = std::getenv("VEXANG_SERIAL_COMPILE");
    if (serial && serial[0] == '1') return 1;
    cpu_set_t set;
    CPU_ZERO(&set);
    int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return static_cast<unsigned>(n < 1 ? 1 : n > 16 ? 16 : n);
}

void set_cpp_build_split(size_t min_file_bytes, unsigned max_files) {
    g_min_file_bytes = min_file_bytes;
    g_max_files = max_files;
}

void set_cpp_build_bounds(u64 address_space, unsigned seconds) {
    g_run_address_space = address_space;
    g_run_seconds = seconds;
}

const char* cpp_prelude_header(u8 kind, const char* compiler_flags) {
    std::lock_guard<std::mutex> lock(g_pch_mutex);
    const std::string memo = std::to_string(kind) + " " + (compiler_flags ? compiler_flags : "");
    auto found = g_headers.find(memo);
    if (found != g_headers.end()) return checked_header(found->second);
    if (!g_identity_known) {
        g_identity = compiler_identity();
        g_identity_known = true;
    }
    std::string path;
    ByteBuffer b;
    if (!g_identity.empty()) append_unit_prelude(b, kind);
    if (b.failed) return "";  // out of memory: no header this time, and nothing remembered
    if (!g_identity.empty()) {
        const std::string text(b.data, static_cast<size_t>(b.length));
        const std::vector<std::string> argv = compiler_argv(compiler_flags);
        const std::string material = g_identity + "\n" + joined(argv) + "\n";
        const std::string key = hex64(hash_bytes(hash_bytes(0x7665786121ull, material.data(), material.size()),
                                                 text.data(), text.size()));
        const char* cache = platform::private_cache_directory();
        const std::string base = cache ? std::string(cache) + "/prelude-" + key : "";
        if (cache && cache_entry_valid(base, key, text)) path = base + ".h";
        else path = build_pch(argv, key, text);
    }
    return checked_header(g_headers.emplace(memo, path).first->second);
}

void build_cpp_units(KernelArtifact* const* artifacts, size_t n, bool* installed) {
    // A command of the user's own builds each unit as the installer runs it.
    const char* cxx = std::getenv("VEXANG_PROC_CXX");
    if (cxx && *cxx) {
        for (size_t i = 0; i < n; ++i) installed[i] = install(*artifacts[i]);
        return;
    }
    const char* dir = platform::private_temp_directory();
    const std::string no_dir_why = dir ? "" : platform::private_temp_directory_failure();
    std::map<u8, std::string> banners;  // kind -> what a unit of the generator holds before its code
    std::map<std::string, std::vector<size_t>> groups;
    std::vector<Unit> units(n);
    for (size_t i = 0; i < n; ++i) {
        installed[i] = false;
        KernelArtifact* a = artifacts[i];
        units[i].a = a;
        if (!dir) {
            report_no_kernel_directory(no_dir_why.c_str());
            continue;
        }
        const u32 pid = platform::process_id();
        units[i].number = next_build_number();
        char* path = temp_kernel_path(dir, pid, units[i].number, ".cpp");
        if (!path) continue;  // out of memory: the unit is not built
        units[i].source_path = path;
        engine_free(path);
        // The unit itself, whole, for whoever wants to read it.
        if (!platform::write_new_file(units[i].source_path.c_str(), a->source_text,
                                      static_cast<size_t>(a->source_length))) {
            std::fprintf(stderr, "vexang::processor::install: write %s failed\n", units[i].source_path.c_str());
            platform::remove_file(units[i].source_path.c_str());
            continue;
        }
        auto b = banners.find(a->kind);
        if (b == banners.end()) {
            ByteBuffer t;
            append_unit_banner(t);
            append_unit_prelude(t, a->kind);
            if (t.failed) continue;  // out of memory: the unit is not built
            b = banners.emplace(a->kind, std::string(t.data, static_cast<size_t>(t.length))).first;
        }
        const std::string& h = b->second;
        if (a->source_length > h.size() && std::memcmp(a->source_text, h.data(), h.size()) == 0) units[i].code = h.size();
        // Units outside the generator's layout build alone, as they stand.
        const std::string key = units[i].code ? std::to_string(a->kind) + " " + (a->compiler_flags ? a->compiler_flags : "")
                                              : "alone " + std::to_string(i);
        groups[key].push_back(i);
    }
    for (auto& [key, members] : groups) {
        std::vector<Unit> batch;
        for (size_t i : members) batch.push_back(units[i]);
        std::unique_ptr<bool[]> flags(new bool[batch.size()]());
        bool bounded = false;
        if (build_batch(batch, flags.get(), batch.size() > 1, &bounded)) {
            for (size_t k = 0; k < batch.size(); ++k) installed[members[k]] = flags[k];
        } else if (batch.size() > 1 && !bounded) {
            // One unit the compiler refuses must not cost the others their kernels.
            for (size_t k = 0; k < batch.size(); ++k) {
                std::vector<Unit> one = {batch[k]};
                bool ok = false;
                if (build_batch(one, &ok, false, &bounded)) installed[members[k]] = ok;
            }
        }
        for (size_t k = 0; k < batch.size(); ++k)
            if (!installed[members[k]]) platform::remove_file(batch[k].source_path.c_str());
    }
}

}  // namespace vexang::processor
