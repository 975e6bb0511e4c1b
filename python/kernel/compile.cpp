// Functions.compile(backend): compiles every segment of the sealed tape for one code generator
// with the interpreter lock released, capturing what the engine and the external toolchain write
// to standard error; an installer diagnostic in that output becomes one short reason, reported
// once as a BackendUnavailableWarning, and any other output is written back unchanged. Raw mode
// captures nothing and warns about nothing.
#include "kernel/compile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/module_globals.h"
#include "kernel/block_tree.h"
#include "kernel/kernel_objects.h"

namespace vexa_py {

namespace {

struct BackendName {
    const char* name;
    uint32_t id;
};
// The names compile() takes besides None, "", "auto" and "scalar", in lookup order.
const BackendName kBackendTable[] = {
    {"jit", 13},       {"jit-scalar", 16}, {"avx2", 13},     {"avx512", 14},
    {"arm64-jit", 15}, {"avx2-c", 1},      {"avx512-c", 2}, {"scalar-c", 0},
};

constexpr size_t kReadBackLimit = 8u << 20;
constexpr size_t kReasonLimit = 200;
const char kInstallerMarker[] = "vexang::processor::";
const char kNoKernelsMarker[] = "no kernels were installed";
const char kDefaultReason[] = "the backend could not be installed";
const char kToolchainNotFound[] = "toolchain failed (rc=127)";

// Opcodes of the tape's records whose forward code the machine-code and assembly generators refuse.
constexpr uint8_t kExpm1Op = 63;
constexpr uint8_t kLog1pOp = 64;

// Serialises every capturing compile: descriptor 2 is process-wide.
std::mutex g_captureLock;

// The workspace-kind row whose workspaces run kernels of a backend id; -1 for none.
int workspaceKindOf(uint32_t id) {
    switch (id) {
        case 0: case 16: case 17: return 0;
        case 1: case 3: case 13: return 1;
        case 2: case 4: case 14: return 2;
        case 7: case 15: return 3;
        default: return -1;
    }
}

// Backend ids whose generators refuse expm1 and log1p: the machine-code and assembly generators.
bool refusesExpm1AndLog1p(uint32_t id) {
    return (id >= 3 && id <= 8) || (id >= 13 && id <= 17) || (id >= 21 && id <= 23);
}

// Why this host can never install kernels of a backend id, or empty when it can: the processor lacks
// the instruction set the id needs (the engine's host gate says so), or the id is for the other
// architecture.
std::string hostCause(uint32_t id) {
    enum Isa { kNone, kAvx2, kAvx512, kAarch64 };
    Isa isa = kNone;
    switch (id) {
        case 1: case 13: case 16: isa = kAvx2; break;
        case 2: case 14: isa = kAvx512; break;
        case 15: case 17: isa = kAarch64; break;
        default: break;
    }
    if (isa == kNone) return {};
#if defined(__aarch64__)
    if (isa != kAarch64) return "x86-64 code needs an x86-64 host and this host is AArch64";
#else
    if (isa == kAarch64) return "AArch64 machine code needs an AArch64 host and this host is not one";
#endif
    if (VEXAPI_Ctl_HostSupportsBackend(id)) return {};
    const char* set = isa == kAvx2 ? "AVX2" : isa == kAvx512 ? "AVX-512 F/DQ/VL" : "Advanced SIMD";
    const char* disabled = std::getenv("VEXANG_HOST_ISA_DISABLE");
    if (disabled && *disabled)
        return std::string("this host's CPU lacks ") + set + ", or VEXANG_HOST_ISA_DISABLE switches it off";
    return std::string("this host's CPU lacks ") + set;
}

// True when some record of the tape is an expm1 or a log1p.
bool tapeUsesExpm1OrLog1p(const Tape* tape) {
    const uint64_t end = VEXAPI_Ctl_TapeBytes(tape);
    DecodedEntry e{};
    uint64_t next = 0;
    for (uint64_t at = 0; at < end && VEXAPI_Ctl_TapeDecodeAt(tape, at, &e, &next) && next > at; at = next)
        if (e.opcode == kExpm1Op || e.opcode == kLog1pOp) return true;
    return false;
}

// The workspace-kind name of a dispatch tag, as create_workspace() names the double kinds.
const char* tagKindName(uint8_t tag) {
    switch (tag) {
        case 0: return "scalar";
        case 1: return "avx2";
        case 2: return "avx512";
        case 7: return "arm64";
        case 18: return "scalar-f32";
        case 19: return "avx2-f32";
        case 20: return "avx512-f32";
        case 8: return "arm64-f32";
        default: return "?";
    }
}

// Why the engine compiled nothing for a backend: a block of the tape does not replay on its
// workspace kind (the engine checks every block of the tree); empty when every block does.
std::string blockCause(const Tape* tape, uint32_t id) {
    const int row = workspaceKindOf(id);
    if (row < 0) return {};
    const uint32_t bit = kWorkspaceKindTable[row].kindBit;
    uint32_t common = 0xFFFFFFFFu;
    int64_t refusing = -1;
    for (BlockIterator it(tape, 0); !it.done(); it.advance()) {
        const uint32_t mask = blockSupportedKinds(tape, it.node());
        common &= mask;
        if (refusing < 0 && !((mask >> bit) & 1)) refusing = it.node();
    }
    if (refusing < 0) return {};
    std::string kinds;
    for (const WorkspaceKindRow& r : kWorkspaceKindTable)
        if ((common >> r.kindBit) & 1) kinds += (kinds.empty() ? "" : ", ") + std::string(r.name);
    return std::string("block '") + blockDisplayName(tape, refusing) + "' of this tape does not replay on " +
           kWorkspaceKindTable[row].name +
           " workspaces, so nothing was compiled and the segments stay untried for a backend of a kind every "
           "block replays on (" +
           (kinds.empty() ? std::string("none") : kinds) + ")";
}

// Why segments hold kernels this backend did not build: an earlier compile (or the kernels
// reinstated when the tape was loaded) used another code generator, and a segment is compiled
// once. Empty when no segment holds such a kernel.
std::string earlierCompileCause(const Tape* tape, uint32_t id) {
    const uint64_t segments = VEXAPI_Ctl_TapeCheckPointCount(tape) + 1;
    uint64_t counts[2] = {0, 0};
    std::string kinds;
    uint32_t seen = 0;  // bit t: kernels of dispatch tag t were found
    for (uint32_t direction = 0; direction < 2; ++direction)
        for (uint64_t s = 0; s < segments; ++s) {
            DispatchTag tag = 0;
            if (VEXAPI_Ctl_TapeSegmentKernelState(tape, s, direction, id, &tag) != 2) continue;
            ++counts[direction];
            if (tag < 32 && !((seen >> tag) & 1)) {
                seen |= 1u << tag;
                kinds += (kinds.empty() ? "" : " and ") + std::string(tagKindName(tag));
            }
        }
    if (counts[0] + counts[1] == 0) return {};
    const std::string kernels =
        std::to_string(counts[0]) + " forward / " + std::to_string(counts[1]) + " reverse kernels";
    const int row = workspaceKindOf(id);
    if (row >= 0 && kinds == kWorkspaceKindTable[row].name)
        return "this tape was already compiled for " + kinds + " workspaces by another code generator (" + kernels +
               ", which " + kinds +
               " workspaces replay), and a tape is compiled once: record or load it again to compile it with "
               "another backend";
    return "this tape was already compiled for " + kinds + " workspaces (" + kernels +
           "), and a tape is compiled once: record or load it again to compile it for another kind";
}

// The forward segments of the tape that were attempted for backend id and hold no kernel (state 1:
// final, a segment is attempted once per tape).
std::vector<bool> attemptedWithoutKernel(const Tape* tape, uint32_t id) {
    std::vector<bool> attempted;
    if (!tape) return attempted;
    const uint64_t segments = VEXAPI_Ctl_TapeCheckPointCount(tape) + 1;
    attempted.resize(segments);
    for (uint64_t s = 0; s < segments; ++s)
        attempted[s] = VEXAPI_Ctl_TapeSegmentKernelState(tape, s, 0, id, nullptr) == 1;
    return attempted;
}

// Why segments stay without a forward kernel when nothing else said so: an earlier compile
// attempted them (before is the state at entry), or this one did and nothing reported a cause.
// Empty when no segment was left so, or when kernels were installed and no earlier attempt explains
// the rest.
std::string attemptedCause(const Tape* tape, uint32_t id, const std::vector<bool>& before,
                           std::pair<uint64_t, uint64_t> counts, bool raw) {
    const std::vector<bool> after = attemptedWithoutKernel(tape, id);
    uint64_t earlier = 0, now = 0;
    for (size_t s = 0; s < after.size(); ++s)
        if (after[s]) ++(s < before.size() && before[s] ? earlier : now);
    const std::string of = " of the tape's " + std::to_string(after.size()) + " segments";
    if (earlier > 0)
        return "an earlier compile attempted " + std::to_string(earlier) + of +
               " without installing a kernel, and a segment is attempted once per tape: record or load the tape "
               "again to compile it";
    if (now > 0 && counts.first + counts.second == 0)
        return "this compile attempted " + std::to_string(now) + of + " and installed no kernel" +
               (raw ? " (raw mode: a cause the toolchain gave is on standard error)" : ", and no cause was reported");
    return {};
}

// Whether some segment of the tape holds a kernel (forward or reverse) for a workspace-kind row.
bool holdsKernelsOfKind(const Tape* tape, int row) {
    const uint64_t segments = VEXAPI_Ctl_TapeCheckPointCount(tape) + 1;
    for (uint32_t direction = 0; direction < 2; ++direction)
        for (uint64_t s = 0; s < segments; ++s) {
            DispatchTag tag = 0;
            if (VEXAPI_Ctl_TapeSegmentKernelState(tape, s, direction, 0, &tag) >= 2 &&
                std::strcmp(tagKindName(tag), kWorkspaceKindTable[row].name) == 0)
                return true;
        }
    return false;
}

bool rawMode() {
    const char* raw = std::getenv("VEXA_NG_COMPILE_RAW_STDERR");
    return raw && *raw && std::strcmp(raw, "0") != 0;
}

// Standard error redirected into an anonymous temporary file for one compilation.
class StderrCapture {
public:
    void begin() {
        std::fflush(stderr);
        file_ = std::tmpfile();
        if (!file_) return;
        const int fd = fileno(file_);
        if (fd >= 0) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
        // The saved copy is close-on-exec, so an external compiler inherits only the capture.
        saved_ = fd >= 0 ? fcntl(2, F_DUPFD_CLOEXEC, 0) : -1;
        if (saved_ >= 0 && dup2(fd, 2) >= 0) {
            active_ = true;
            return;
        }
        if (saved_ >= 0) close(saved_);
        saved_ = -1;
        std::fclose(file_);
        file_ = nullptr;
    }

    // Restores descriptor 2 and reads the captured bytes back (at most the read-back limit).
    std::string finish() noexcept {
        std::string text;
        if (!active_) {
            if (file_) std::fclose(file_);
            file_ = nullptr;
            return text;
        }
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
        active_ = false;
        long size = -1;
        if (std::fseek(file_, 0, SEEK_END) == 0) size = std::ftell(file_);
        if (size < 0) {
            lost_ = true;
        } else if (size > 0) {
            std::rewind(file_);
            const size_t want = static_cast<size_t>(size) < kReadBackLimit ? static_cast<size_t>(size) : kReadBackLimit;
            try {
                text.resize(want);
                text.resize(std::fread(text.data(), 1, want, file_));
            } catch (...) {
                text.clear();
            }
            if (static_cast<size_t>(size) > kReadBackLimit || text.empty()) lost_ = true;
        }
        std::fclose(file_);
        file_ = nullptr;
        return text;
    }

    ~StderrCapture() { finish(); }
    bool lost() const { return lost_; }

private:
    bool active_ = false;
    int saved_ = -1;
    FILE* file_ = nullptr;
    bool lost_ = false;
};

// A reason cut to at most 200 bytes on a character boundary.
std::string cutReason(std::string reason) {
    if (reason.size() > kReasonLimit) {
        size_t cut = kReasonLimit - 3;
        while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
        reason.resize(cut);
        reason += "...";
    }
    return reason;
}

// The reason of an installer diagnostic: the text after the first ": " that follows the marker
// on the line holding it, trimmed (the default phrase when there is none).
std::string installerReason(const std::string& text, size_t lineStart) {
    size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = text.size();
    size_t at = text.find(kInstallerMarker, lineStart);
    if (at == std::string::npos || at >= lineEnd) {
        at = text.find(kInstallerMarker);
        if (at == std::string::npos) return kDefaultReason;
        lineStart = text.rfind('\n', at);
        lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
        lineEnd = text.find('\n', at);
        if (lineEnd == std::string::npos) lineEnd = text.size();
    }
    const size_t colon = text.find(": ", at + sizeof kInstallerMarker - 1);
    if (colon == std::string::npos || colon + 2 > lineEnd) return kDefaultReason;
    std::string reason = text.substr(colon + 2, lineEnd - (colon + 2));
    while (!reason.empty() && (reason.back() == '\r' || reason.back() == ' ')) reason.pop_back();
    return reason.empty() ? std::string(kDefaultReason) : reason;
}

void writeStderr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

PyObject* functionsCompile(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"backend", nullptr};
    const char* backend = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|z:compile", const_cast<char**>(keywords), &backend))
        return nullptr;
    uint32_t id = 0;
    const char* display = nullptr;
    if (!backend || !*backend || std::strcmp(backend, "scalar") == 0) {
        id = static_cast<uint32_t>(VEXAPI_Ctl_HostScalarJitBackend());
        display = "scalar";
    } else if (std::strcmp(backend, "auto") == 0) {
        id = 13;
        display = "jit";
    } else {
        for (const BackendName& b : kBackendTable)
            if (std::strcmp(backend, b.name) == 0) {
                id = b.id;
                display = b.name;
                break;
            }
        if (!display) {
            PyErr_Format(PyExc_ValueError,
                         "compile: unknown backend '%s' (valid: 'auto', 'jit', 'jit-scalar', 'avx2', 'avx512', "
                         "'scalar', 'arm64-jit', 'avx2-c', 'avx512-c', 'scalar-c')",
                         backend);
            return nullptr;
        }
    }

    // The session and the tape stay alive while the lock is released, even when another thread
    // drops this object or records anew on it meanwhile.
    FunctionsObject* f = asFunctions(self);
    std::shared_ptr<vexaNG::VEXAFunctions> session = *f->session;
    std::shared_ptr<Tape> tape = session->sharedTape();
    const bool raw = rawMode();
    std::pair<uint64_t, uint64_t> counts{0, 0};
    std::string captured;
    bool lost = false;
    std::string failure;
    const std::vector<bool> attemptedBefore = attemptedWithoutKernel(tape.get(), id);

    Py_BEGIN_ALLOW_THREADS
    if (raw) {
        counts = vexaNG::VEXAFunctions::compileTape(tape.get(), id);
    } else {
        try {
            std::lock_guard<std::mutex> hold(g_captureLock);
            StderrCapture capture;
            capture.begin();
            counts = vexaNG::VEXAFunctions::compileTape(tape.get(), id);
            captured = capture.finish();
            lost = capture.lost();
        } catch (const std::exception& e) {
            // The capture was finished (descriptor 2 restored) on the way out.
            failure = e.what();
        }
    }
    Py_END_ALLOW_THREADS
    if (!failure.empty()) {
        PyErr_SetString(PyExc_RuntimeError, failure.c_str());
        return nullptr;
    }

    // The reason: the installer's, unless this host can never run the backend (the engine's notice
    // for that is printed once per process and names no cause of its own); a toolchain that could
    // not be started at all (the shell's 127) means there is no compiler to run.
    const std::string cause = tape ? hostCause(id) : std::string();
    std::string reason;
    if (!captured.empty()) {
        const size_t a = captured.find(kInstallerMarker);
        const size_t b = captured.find(kNoKernelsMarker);
        const size_t first = a < b ? a : b;
        if (first == std::string::npos) {
            writeStderr(captured);
        } else {
            const size_t newline = captured.rfind('\n', first);
            reason = cutReason(installerReason(captured, newline == std::string::npos ? 0 : newline + 1));
        }
    }
    if (!cause.empty() && (reason.empty() || reason == kDefaultReason)) reason = cause;
    // The engine compiles nothing for a kind that a block of the tape does not replay on; its
    // notice names no cause the reason could take.
    if (tape && cause.empty() && (reason.empty() || reason == kDefaultReason)) {
        const std::string blocks = blockCause(tape.get(), id);
        if (!blocks.empty()) reason = blocks;
    }
    if (reason == kToolchainNotFound)
        reason += ": no compiler could be started (the system's c++, or the command VEXANG_PROC_CXX gives)";
    std::string message;
    std::string earlier = reason.empty() && tape ? earlierCompileCause(tape.get(), id) : std::string();
    if (reason.empty() && earlier.empty() && tape && !(refusesExpm1AndLog1p(id) && tapeUsesExpm1OrLog1p(tape.get())))
        earlier = attemptedCause(tape.get(), id, attemptedBefore, counts, raw);
    if (!reason.empty()) {
        message = std::string("the '") + display + "' backend could not be installed: " + reason;
    } else if (!earlier.empty()) {
        message = std::string("the '") + display + "' backend could not be installed: " + earlier;
    } else if (refusesExpm1AndLog1p(id) && tape) {
        // Nothing went wrong that the engine reports: its generators refuse expm1 and log1p, and a
        // segment holding either stays on the interpreter as a whole.
        const uint64_t segments = VEXAPI_Ctl_TapeCheckPointCount(tape.get()) + 1;
        if (counts.first < segments && tapeUsesExpm1OrLog1p(tape.get()))
            message = std::string("the '") + display + "' backend left " + std::to_string(segments - counts.first) +
                      " of " + std::to_string(segments) +
                      " segments without a forward kernel: it does not compile log1p or expm1, which this tape "
                      "uses (write log(1 + x) and exp(x) - 1 instead, or record or load the tape again and compile it "
                      "with a C++ backend: 'avx2-c', 'avx512-c' or 'scalar-c')";
    }
    // Raw mode gives no warning: the toolchain's own output went straight to standard error, and the
    // cause, when one is known, stays in 'unavailable'.
    if (!message.empty() && !raw) {
        std::string warning = message + ". The tape now has " + std::to_string(counts.first) + " forward / " +
                              std::to_string(counts.second) +
                              " reverse kernels installed (this or an earlier compile); uncompiled segments replay "
                              "on the interpreter (identical results, slower)." +
                              " compile('auto') selects the host's vector JIT." +
                              " Set VEXA_NG_COMPILE_RAW_STDERR=1 to see the raw toolchain output.";
        if (lost) warning += " (Some captured output could not be read back and was lost.)";
        if (!g_backendUnavailableWarning || PyErr_WarnEx(g_backendUnavailableWarning, warning.c_str(), 1) != 0) {
            PyErr_Clear();
            writeStderr(warning + "\n");
        }
    } else if (lost) {
        writeStderr(
            "vexa: compile() captured stderr but could not read all of it back \xe2\x80\x94 some library output was "
            "lost. Set VEXA_NG_COMPILE_RAW_STDERR=1 to bypass the capture.\n");
    }

    // The default workspace kind follows the first compile that leaves kernels of its kind on the
    // tape the object still holds.
    const int kind = workspaceKindOf(id);
    if (f->defaultKind == -1 && kind >= 0 && counts.first + counts.second > 0 && tape &&
        (*f->session)->tape() == tape.get() && holdsKernelsOfKind(tape.get(), kind))
        f->defaultKind = kind;

    PyObject* unavailable = Py_None;
    if (!message.empty()) {
        unavailable = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), nullptr);
        if (!unavailable) {
            PyErr_Clear();
            unavailable = PyUnicode_FromString(
                "the requested backend could not be installed (the reason was not decodable text)");
            if (!unavailable) return nullptr;
        }
    } else {
        Py_INCREF(unavailable);
    }
    return Py_BuildValue("{s:K,s:K,s:s,s:N}", "forward_kernels", static_cast<unsigned long long>(counts.first),
                         "reverse_kernels", static_cast<unsigned long long>(counts.second), "backend", display,
                         "unavailable", unavailable);
}

const char kCompileDoc[] =
    "compile(backend=None) -> {'forward_kernels': int, 'reverse_kernels': int, 'backend': str, "
    "'unavailable': str | None}\n\n"
    "Compile every segment of the tape, forward and reverse, and install the kernels; workspaces of the "
    "matching kind then replay them with the interpreter's results, though not always sooner, least of all "
    "in reverse: time forward() and reverse() with and without compile() on the tape itself, whatever its "
    "size, and keep the interpreter where it wins. backend: None, '' or 'scalar' (the "
    "host's scalar code generator), 'auto' (the host's vector JIT, reported as 'jit'), 'jit', 'jit-scalar', "
    "'avx2', 'avx512', 'arm64-jit', or the C++ generators 'avx2-c', 'avx512-c', 'scalar-c' (built by the "
    "external compiler). A backend that cannot compile never raises: its segments stay on the interpreter, "
    "the counts tell how many kernels the tape holds (this and earlier compiles, whichever backend built "
    "them), and 'unavailable' carries the reason when one is known (also issued as one "
    "BackendUnavailableWarning): the installer's message, the instruction set this CPU lacks, the other "
    "architecture, no compiler to start, a block of the tape that does not replay on the backend's "
    "workspace kind, or kernels of another backend already in place; 'unavailable' is always present and "
    "None does not prove that kernels were installed. A tape is compiled once: every segment is attempted "
    "by the first compile that reaches it and never again. Compiling again with the backend that built the "
    "kernels reports them as installed ('unavailable' None); another backend installs nothing, even one of "
    "the same workspace kind ('avx2-c' after 'auto'), and 'unavailable' names the kind the tape was "
    "compiled for: record or load the tape again to compile it for another kind. Segments an earlier compile "
    "attempted without installing a kernel stay on the interpreter, and 'unavailable' says so. A backend whose workspace "
    "kind a compute block of the tape does not replay on (external_function blocks replay on scalar "
    "workspaces only, root_scalar and least_squares on scalar, avx2 and arm64) compiles "
    "nothing, says which block in 'unavailable', and leaves every segment untried for a later compile with "
    "a kind the blocks replay on. Without a sealed tape (nothing recorded or loaded yet, or while this "
    "object's own recording is still open) nothing is compiled: both counts are 0 and 'unavailable' is "
    "None; call stop_recording() first. The machine-code backends ('jit', 'jit-scalar', 'avx2', 'avx512', "
    "'arm64-jit') do not compile log1p and expm1: a segment that uses either gets no forward kernel and "
    "replays on the interpreter, and 'unavailable' says so; write log(1 + x) and exp(x) - 1 instead, or use "
    "a C++ backend ('avx2-c', 'avx512-c', 'scalar-c') for the tape's first compile: it compiles them. What "
    "the compilation writes to standard error is captured and written back unless it holds an installer "
    "diagnostic; set VEXA_NG_COMPILE_RAW_STDERR=1 to let it through uncaptured (raw mode: no warning is "
    "issued, the installer's message stays on standard error, and 'unavailable' carries only a cause found "
    "without it: the CPU, the architecture, a block, earlier kernels, segments attempted without a kernel, log1p or "
    "expm1). The first compile "
    "that leaves kernels of its kind on the tape sets the kind create_workspace() takes by default. The "
    "interpreter lock is released while it runs.";

}  // namespace vexa_py
