/*
 * Exercises installing and releasing kernel artifacts: machine code copied into an executable
 * mapping, C++ and assembly text built by a toolchain and loaded as a shared library, and refusals
 * that must leave the artifact unchanged. A helper builds the artifact, processor::install fills
 * in its entry, the test calls that entry with a table of plane pointers, and artifact_destroy
 * ends its life, after a refusal too. Diagnostics are captured from stderr and compared in full or
 * by prefix. Tests of TMPDIR and of the removal at exit use child processes, because the private
 * directory goes when its process ends. The remaining tests check command expansion, file names
 * and chunk sizes without building anything.
 */
#include "compile/artifact_install.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "host_isa.h"
#include "platform/platform.h"

namespace vexang {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Artifact buffers come from engine_malloc because they are given back through engine_free. The
// terminating zero is copied too, so an empty string still yields a non-null buffer of one byte.
char* heap_copy(const char* s) {
    const size_t n = std::strlen(s) + 1;
    char* p = static_cast<char*>(engine_malloc(n));
    std::memcpy(p, s, n);
    return p;
}

// Follows symbolic links and accepts directories as well; a failing stat of whatever cause counts
// as absent.
bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A directory that cannot be opened gives the same empty set as an empty one, so a test that must
// tell them apart also asks file_exists.
std::set<std::string> directory_entries(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// One line of /proc/self/maps: the range runs from lo up to but not including hi, and perms has
// the form "r-xp".
struct MapLine {
    unsigned long long lo, hi;
    std::string perms, name;
};

// Reads the file anew on each call, so the result describes the mappings of that moment and does
// not follow later changes.
std::vector<MapLine> process_maps() {
    std::vector<MapLine> out;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        MapLine m{};
        char perms[8] = {};
        int name_at = 0;
        // Three conversions are counted: lo, hi and perms. The starred fields and %n add nothing
        // to the result; %n stores how many characters were consumed, which is where the name
        // begins.
        if (std::sscanf(line.c_str(), "%llx-%llx %7s %*s %*s %*s %n", &m.lo, &m.hi, perms, &name_at) < 3) continue;
        m.perms = perms;
        m.name = line.substr(static_cast<size_t>(name_at));
        out.push_back(m);
    }
    return out;
}

bool is_mapped(const void* p) {
    const auto a = reinterpret_cast<unsigned long long>(p);
    for (const MapLine& m : process_maps())
        if (m.lo <= a && a < m.hi) return true;
    return false;
}

// A scalar kernel of 5,000 code bytes: the body at offset 0 doubles value slot 1 of plane 1 into
// slot 2; a Windows x64 adapter at 4,800 moves rcx/rdx into rdi/rsi and calls the body; int3 fills
// the rest.
constexpr u32 kAdapterOffset = 4800;
// Longer than one 4,096-byte page on purpose, so the mapping has to be rounded up and the adapter
// at 4,800 lies on the second page.
constexpr u64 kCodeLength = 5000;

// The bytes are the same for every kind and use baseline SSE2 instructions only. win64_offset is
// merely recorded in the artifact: the adapter is written at kAdapterOffset whatever value is
// passed, which lets a test give a bad offset with good code. The caller owns the result and ends
// it with artifact_destroy.
KernelArtifact doubling_kernel(u8 kind, u32 win64_offset = kAdapterOffset, u64 length = kCodeLength) {
    KernelArtifact a{};
    a.kind = kind;
    copy_entry_name(a.entry_name, "vexang_seg_0");
    a.code = static_cast<u8*>(engine_malloc(length));
    std::memset(a.code, 0xCC, length);
    const u8 body[] = {0x48, 0x8B, 0x47, 0x08,        // mov rax, [rdi+8]
                       0xF2, 0x0F, 0x10, 0x40, 0x08,  // movsd xmm0, [rax+8]
                       0xF2, 0x0F, 0x58, 0xC0,        // addsd xmm0, xmm0
                       0xF2, 0x0F, 0x11, 0x40, 0x10,  // movsd [rax+16], xmm0
                       0xC3};
    std::memcpy(a.code, body, sizeof body);
    // The adapter is 16 bytes long; a shorter blob goes without it rather than being written past
    // its end.
    if (length >= kAdapterOffset + 16) {
        // A relative call counts from the instruction after it. The call opcode is at 4,808 and
        // its four displacement bytes end at 4,813, so a displacement of -4,813 lands on offset 0.
        const int32_t rel = -static_cast<int32_t>(kAdapterOffset + 13);
        // rdi and rsi belong to the caller under the Windows x64 convention, so the adapter pushes
        // both before overwriting them and pops them in reverse order after the call.
        u8 adapter[] = {0x57, 0x56, 0x48, 0x89, 0xCF, 0x48, 0x89, 0xD6, 0xE8, 0, 0, 0, 0, 0x5E, 0x5F, 0xC3};
        std::memcpy(adapter + 9, &rel, 4);
        std::memcpy(a.code + kAdapterOffset, adapter, sizeof adapter);
    }
    a.code_length = length;
    a.win64_entry_offset = win64_offset;
    return a;
}

// ms_abi makes the compiler pass the two arguments in rcx and rdx even on a System V host, so the
// adapter can be called from here.
typedef void(__attribute__((ms_abi)) * Win64Kernel)(void* const*, void* const*);

TEST(InstallMachineCode, KernelIsMappedReadExecuteCalledAndUnmapped) {
    KernelArtifact a = doubling_kernel(ProcJitAvx2F64);
    CaptureStderr();
    ASSERT_TRUE(processor::install(a));
    EXPECT_EQ(GetCapturedStderr(), "");
    const size_t page = platform::page_size();
    // Rounded up to whole pages: with 4,096-byte pages, (5000 + 4095) / 4096 is 2, so 8,192 bytes.
    EXPECT_EQ(a.mapped_size, (kCodeLength + page - 1) / page * page);
    if (page == 4096) {
        EXPECT_EQ(a.mapped_size, 8192u);
    }
    ASSERT_NE(a.module_or_base, nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(a.entry), a.module_or_base) << "entered at offset 0";
    EXPECT_EQ(std::memcmp(a.module_or_base, a.code, kCodeLength), 0);

    const auto lo = reinterpret_cast<unsigned long long>(a.module_or_base);
    for (const MapLine& m : process_maps()) {
        // Tests for overlap instead of an equal start, since the kernel may list the range merged
        // with a neighbour or in pieces.
        if (m.hi > lo && m.lo < lo + a.mapped_size) {
            EXPECT_EQ(m.perms.substr(0, 3), "r-x") << std::hex << m.lo;
        }
        // Outside the overlap test on purpose: no mapping of the whole process may be writable and
        // executable at once.
        EXPECT_FALSE(m.perms[1] == 'w' && m.perms[2] == 'x') << "writable and executable: " << std::hex << m.lo;
    }

    double plane1[3] = {0, 1.25, 0};
    // The body loads the plane pointer from values[1], at byte 8, then reads plane1[1] and writes
    // plane1[2]. It does not touch the second argument, so null will do.
    void* values[48] = {};
    values[1] = plane1;
    a.entry(values, nullptr);
    EXPECT_EQ(plane1[2], 2.5);
    // The adapter inside the code works from the same mapping under the Windows x64 convention.
    plane1[1] = 3.5;
    reinterpret_cast<Win64Kernel>(static_cast<char*>(a.module_or_base) + a.win64_entry_offset)(values, nullptr);
    EXPECT_EQ(plane1[2], 7.0);

    // Kept aside because the release clears the field, and the address is still needed to look it
    // up in the maps.
    void* base = a.module_or_base;
    artifact_release(&a);
    EXPECT_FALSE(is_mapped(base));
    EXPECT_EQ(a.module_or_base, nullptr);
    EXPECT_EQ(a.entry, nullptr);
    EXPECT_EQ(a.mapped_size, 0u);
    artifact_release(&a);  // releasing again does nothing
    artifact_destroy(&a);
}

// The recorded offset is checked even though this host enters at offset 0. It must be below the
// code length, so 4,999 is the last one accepted and 5,000 the first one refused. Zero means there
// is no adapter, which is accepted for the AVX-512 kinds alone.
TEST(InstallMachineCode, EntryOffsetRules) {
    const std::string range = "vexang::processor::install_jit: entry offset 5000 out of range (blob 5000 bytes)\n";
    const std::string none =
        "vexang::processor::install_jit: this kernel has no Win64 entry (the AVX-512 JIT backends are not available on "
        "Windows yet); not installed, the segment replays on the interpreter\n";
    struct Case {
        u8 kind;
        u32 offset;
        bool installs;
        std::string message;
    } cases[] = {
        {ProcJitAvx2F64, 5000, false, range},
        {ProcJitX64ScalarF64, 5000, false, range},
        {ProcJitAvx2F32, 70000, false, "vexang::processor::install_jit: entry offset 70000 out of range (blob 5000 bytes)\n"},
        {ProcJitAvx2F64, 0, false, none},
        {ProcJitX64ScalarF64, 0, false, none},
        {ProcJitAvx2F32, 0, false, none},
        {ProcJitX64ScalarF64, 4999, true, ""},
        {ProcJitAvx512F64, 0, true, ""},  // AVX-512 kernels have no adapter: entered at offset 0
        {ProcJitAvx512F32, 0, true, ""},
    };
    const std::string avx512_refusal =
        "vexang::processor::install_jit: AVX-512 machine code needs a host with AVX-512 (F+DQ+VL); not installed, the "
        "segment replays on the interpreter\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << int(c.kind) << " offset " << c.offset);
        KernelArtifact a = doubling_kernel(c.kind, c.offset);
        // A plain copy of the struct that shares its buffers, so only one of the two may be
        // destroyed. Comparing raw bytes later shows that a refusal replaced no pointer, length or
        // offset.
        const KernelArtifact before = a;
        // Where the host cannot run AVX-512 code the installer refuses it, and the entry is not called.
        const bool evex = c.kind == ProcJitAvx512F64 || c.kind == ProcJitAvx512F32;
        const bool runs = vexa_test::host_runs_kind(c.kind);
        // Only a case that would otherwise install turns into a refusal here, and then the AVX-512
        // message replaces the empty one.
        const bool refused_here = c.installs && evex && !runs;
        CaptureStderr();
        EXPECT_EQ(processor::install(a), c.installs && !refused_here);
        EXPECT_EQ(GetCapturedStderr(), refused_here ? avx512_refusal : c.message);
        if (c.installs && !refused_here) {
            // An AVX2 artifact is expected to install even on a host without AVX2; there only the
            // call is left out.
            if (runs) {
                double plane1[3] = {0, -4.0, 0};
                void* values[48] = {};
                values[1] = plane1;
                a.entry(values, nullptr);
                EXPECT_EQ(plane1[2], -8.0);
            }
        } else {
            EXPECT_EQ(std::memcmp(&a, &before, sizeof a), 0) << "a refused artifact is unchanged";
        }
        artifact_destroy(&a);
    }
}

// Each artifact lacks one thing an install needs: a name, a code length, a code pointer or source
// text. Such an artifact is refused with nothing on stderr, unlike the refusals in the other
// tests, which print a reason.
TEST(InstallRefusals, NothingToInstallIsRefusedSilently) {
    std::vector<KernelArtifact> cases;
    cases.push_back(doubling_kernel(ProcJitAvx2F64));
    cases.back().entry_name[0] = 0;  // no name
    cases.push_back(doubling_kernel(ProcJitAvx2F64));
    cases.back().code_length = 0;
    cases.push_back(doubling_kernel(ProcJitArm64F64));
    cases.back().code_length = 0;
    cases.push_back(doubling_kernel(ProcJitArm64ScalarF64));
    // Freed before the pointer is cleared, because artifact_destroy could no longer find the
    // buffer afterwards.
    engine_free(cases.back().code);
    cases.back().code = nullptr;
    for (u8 kind : {ProcCppScalarF64, ProcAsmAvx2F64, ProcAsmArm64F64, ProcUnused9}) {
        KernelArtifact t{};
        t.kind = kind;
        copy_entry_name(t.entry_name, "vexang_seg_1");
        // The other kinds in this loop keep the null text and zero length of the empty
        // initializer, so both a null and an empty source are covered.
        if (kind == ProcCppScalarF64) t.source_text = heap_copy("");  // text of length 0
        cases.push_back(t);
    }
    // Text and length are valid here, seven characters, so the empty name is the one thing left to
    // refuse.
    KernelArtifact unnamed{};
    unnamed.kind = ProcCppScalarF64;
    unnamed.cpp_source = 1;
    unnamed.source_text = heap_copy("int x;\n");
    unnamed.source_length = 7;
    cases.push_back(unnamed);
    for (KernelArtifact& a : cases) {
        const KernelArtifact before = a;
        CaptureStderr();
        EXPECT_FALSE(processor::install(a)) << int(a.kind);
        EXPECT_EQ(GetCapturedStderr(), "") << int(a.kind);
        EXPECT_EQ(std::memcmp(&a, &before, sizeof a), 0);
        artifact_destroy(&a);
    }
}

TEST(InstallRefusals, AArch64CodeNeedsAnAArch64Host) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "x86-64 host only";
#endif
    const std::string neon =
        "vexang::processor::install_jit_arm64: AArch64 machine code needs an AArch64 host; not installed, the segment "
        "replays on the interpreter\n";
    const std::string scalar =
        "vexang::processor::install: the arm64 SCALAR JIT backend (BinArm64ScalarF64) needs an AArch64 host \xE2\x80\x94 "
        "its kernels dispatch on the DEFAULT ScalarF64 workspace, so installing them here would SIGILL on the first "
        "replay. Ask VEXAPI_Ctl_HostScalarJitBackend() for this host's scalar JIT.\n";
    const std::string text =
        "vexang::processor::install: AsmArm64F64 text needs an AArch64 host; not installed, the segment replays on "
        "the interpreter\n";
    struct Case {
        u8 kind;
        std::string message;
    } cases[] = {{ProcJitArm64F64, neon}, {ProcJitArm64F32, neon}, {ProcJitArm64ScalarF64, scalar},
                 {ProcAsmArm64F64, text}, {ProcAsmArm64F32, text}};
    for (const Case& c : cases) {
        KernelArtifact a = doubling_kernel(c.kind);
        // The text kinds are given real source, eight characters long; without it they would be
        // refused silently as having nothing to install, before the host matters.
        if (c.kind == ProcAsmArm64F64 || c.kind == ProcAsmArm64F32) {
            a.source_text = heap_copy("    ret\n");
            a.source_length = 8;
        }
        const KernelArtifact before = a;
        CaptureStderr();
        EXPECT_FALSE(processor::install(a)) << int(c.kind);
        EXPECT_EQ(GetCapturedStderr(), c.message) << int(c.kind);
        EXPECT_EQ(std::memcmp(&a, &before, sizeof a), 0);
        artifact_destroy(&a);
    }
}

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
public:
    // A null value unsets the variable, while an empty string sets it to empty. Each call adds a
    // record, also for a name that was set before.
    void set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        // The old value is copied before the change, since setenv and unsetenv may invalidate the
        // pointer that getenv returned.
        saved_.push_back({name, old ? std::string(old) : std::string(), old != nullptr});
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    // Undoes the records from last to first. When a loop has set one name several times, the
    // oldest record is applied last and brings back the value from before the test.
    ~EnvGuard() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->had) setenv(it->name.c_str(), it->value.c_str(), 1);
            else unsetenv(it->name.c_str());
        }
    }

private:
    struct Saved {
        std::string name, value;
        // Tells a variable that was set to an empty string from one that was not set; value is
        // empty in both cases.
        bool had;
    };
    std::vector<Saved> saved_;
};

// The value slot 1 of plane 1 times 3 plus 1, into slot 2.
KernelArtifact cpp_unit(const char* name = "vexang_seg_7") {
    // The name goes into both the source text and entry_name, because the loaded library is
    // searched for that exact symbol; extern "C" keeps it unmangled and the visibility attribute
    // keeps it exported. An input of 2.0 gives 2 * 3 + 1 = 7.
    KernelArtifact a{};
    a.kind = ProcCppScalarF64;
    a.cpp_source = 1;
    copy_entry_name(a.entry_name, name);
    const std::string text = std::string("extern \"C\" __attribute__((visibility(\"default\"))) void ") + name +
                             "(void* const* v, void* const*) { double* p = (double*)v[1]; p[2] = p[1] * 3.0 + 1.0; }\n";
    a.source_text = heap_copy(text.c_str());
    a.source_length = text.size();
    // A heap copy, so that a test can free the flags and clear the pointer to build an artifact
    // without any.
    a.compiler_flags = heap_copy(cpp_kind_compiler_flags(a.kind));
    return a;
}

// GNU assembler text, SysV: doubles slot 1 of plane 1 into slot 2.
KernelArtifact asm_unit() {
    // Leaves compiler_flags null, so a command for this unit shows just the flag the installer
    // adds for assembly.
    KernelArtifact a{};
    a.kind = ProcAsmAvx2F64;
    copy_entry_name(a.entry_name, "vexang_seg_8");
    // The text has no .note.GNU-stack section. Without --noexecstack the assembler would leave the
    // object unmarked, and loading the library could make the stack executable.
    const char* text =
        "    .intel_syntax noprefix\n"
        "    .text\n"
        "    .globl vexang_seg_8\n"
        "    .type vexang_seg_8, @function\n"
        "vexang_seg_8:\n"
        "    mov rax, [rdi + 8]\n"
        "    movsd xmm0, [rax + 8]\n"
        "    addsd xmm0, xmm0\n"
        "    movsd [rax + 16], xmm0\n"
        "    ret\n";
    a.source_text = heap_copy(text);
    a.source_length = std::strlen(text);
    return a;
}

// "<dir>/vexang_proc_<pid>_<n><suffix>": n, or 0 when the path has another shape.
u32 build_number(const std::string& path, const std::string& dir, const std::string& suffix) {
    // Holds the pid of the calling process, so paths printed by a child do not match and give 0.
    const std::string head = dir + "/vexang_proc_" + std::to_string(getpid()) + "_";
    // rfind with position 0 is a prefix test. The length check demands at least one character
    // between head and suffix, and it keeps the subtractions below from wrapping around.
    if (path.rfind(head, 0) != 0 || path.size() <= head.size() + suffix.size()) return 0;
    if (path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) return 0;
    return static_cast<u32>(std::stoul(path.substr(head.size(), path.size() - head.size() - suffix.size())));
}

// Slot 2 starts at 0, so for a nonzero result the kernel must really have written it. The artifact
// must be installed, as its entry is called unchecked.
double run_on(const KernelArtifact& a, double x) {
    double plane1[3] = {0, x, 0};
    void* values[48] = {};
    values[1] = plane1;
    a.entry(values, nullptr);
    return plane1[2];
}

TEST(InstallSource, CppAndAssemblyBuildLoadRunAndRelease) {
    EnvGuard env;
    env.set("VEXANG_PROC_CXX", nullptr);
    env.set("VEXANG_PROC_CC", "");  // empty: the default template
    env.set("VEXANG_PROC_CRT", nullptr);
    KernelArtifact cpp = cpp_unit();
    KernelArtifact s = asm_unit();
    // Both installs share one capture, and it is closed before the first ASSERT; an ASSERT that
    // failed earlier would return with stderr still redirected.
    CaptureStderr();
    const bool cpp_ok = processor::install(cpp);
    const bool s_ok = processor::install(s);
    const std::string err = GetCapturedStderr();
    ASSERT_TRUE(cpp_ok) << err;
    ASSERT_TRUE(s_ok) << err;
    EXPECT_EQ(err, "");

    const std::string dir = platform::private_temp_directory();
    struct stat st;
    // lstat does not follow links, so a symbolic link standing in for the directory or the source
    // file would fail the type checks.
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "a private directory";
    EXPECT_EQ(dir.rfind(std::string(platform::temp_base_directory()) + "/vexang-", 0), 0u) << dir;
    ASSERT_EQ(lstat(cpp.temp_source_path, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The C++ unit is installed first, so it holds n and the assembly unit n + 1; swapping the two
    // installs above would break these checks. Zero is kept for a path of the wrong shape.
    const u32 n = build_number(cpp.temp_source_path, dir, ".cpp");
    ASSERT_NE(n, 0u) << cpp.temp_source_path;
    EXPECT_EQ(build_number(cpp.temp_library_path, dir, ".so"), n) << "both files differ only in their suffix";
    EXPECT_EQ(build_number(s.temp_source_path, dir, ".s"), n + 1) << "the next build takes the next number";
    EXPECT_EQ(build_number(s.temp_library_path, dir, ".so"), n + 1);

    EXPECT_EQ(run_on(cpp, 2.0), 7.0);
    EXPECT_EQ(run_on(s, 2.25), 4.5);
    // Without this flag the loop would also pass if the maps had no [stack] line at all.
    bool stack_seen = false;
    for (const MapLine& m : process_maps()) {
        if (m.name != "[stack]") continue;
        stack_seen = true;
        EXPECT_EQ(m.perms[2], '-') << "loading the assembly unit kept the stack non-executable";
    }
    EXPECT_TRUE(stack_seen);

    // Copied now, because destroying the artifacts clears the path fields these names come from.
    const std::string files[] = {cpp.temp_source_path, cpp.temp_library_path, s.temp_source_path,
                                 s.temp_library_path};
    for (const std::string& f : files) EXPECT_TRUE(file_exists(f)) << f;
    const std::string cpp_lib = cpp.temp_library_path;
    artifact_destroy(&cpp);
    artifact_destroy(&s);
    for (const std::string& f : files) EXPECT_FALSE(file_exists(f)) << f;
    // RTLD_NOLOAD loads nothing and returns a handle only for a library that is still resident, so
    // null shows that it was unloaded.
    EXPECT_EQ(dlopen(cpp_lib.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "unloaded";
    EXPECT_EQ(cpp.entry, nullptr);
    EXPECT_EQ(cpp.temp_source_path, nullptr);
}

// Templates that fail show the expanded command, so they also show the flags.
TEST(InstallSource, ToolchainFailuresAndFlags) {
    EnvGuard env;
    env.set("VEXANG_PROC_CRT", nullptr);
    const std::string dir = platform::private_temp_directory();
    // VEXANG_PROC_CRT comes ahead of the artifact's own flags in {FLAGS}; unset or empty, it adds
    // nothing, not even a space. The # marks in the templates make such stray spaces visible. A
    // command ended by a signal reports 128 plus the signal number, so kill -9 gives 137.
    struct Case {
        const char* cxx;
        const char* crt;  // null: unset
        bool artifact_flags;
        std::string message;
    } cases[] = {
        {"false", nullptr, true, "vexang::processor::install: toolchain failed (rc=1)\n  cmd: false\n"},
        {"exit 2", nullptr, true, "vexang::processor::install: toolchain failed (rc=2)\n  cmd: exit 2\n"},
        {"exit 3 #{FLAGS}#", nullptr, true,
         "vexang::processor::install: toolchain failed (rc=3)\n  cmd: exit 3 #-ffp-contract=off -fno-fast-math#\n"},
        {"exit 3 #{FLAGS}#", "", true,
         "vexang::processor::install: toolchain failed (rc=3)\n  cmd: exit 3 #-ffp-contract=off -fno-fast-math#\n"},
        {"exit 3 #{FLAGS}#", "-g", true,
         "vexang::processor::install: toolchain failed (rc=3)\n  cmd: exit 3 #-g -ffp-contract=off -fno-fast-math#\n"},
        {"exit 3 #{FLAGS}#", "-g", false, "vexang::processor::install: toolchain failed (rc=3)\n  cmd: exit 3 #-g#\n"},
        {"exit 3 #{FLAGS}#", nullptr, false, "vexang::processor::install: toolchain failed (rc=3)\n  cmd: exit 3 ##\n"},
        {"kill -9 $$", nullptr, true, "vexang::processor::install: toolchain failed (rc=137)\n  cmd: kill -9 $$\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cxx);
        env.set("VEXANG_PROC_CXX", c.cxx);
        env.set("VEXANG_PROC_CRT", c.crt);
        KernelArtifact a = cpp_unit();
        if (!c.artifact_flags) {
            engine_free(a.compiler_flags);
            a.compiler_flags = nullptr;
        }
        // The directory is compared as a whole because the path fields are null after a failure
        // and no longer name the file that should be gone.
        const std::set<std::string> before = directory_entries(dir);
        CaptureStderr();
        EXPECT_FALSE(processor::install(a));
        EXPECT_EQ(GetCapturedStderr(), c.message);
        EXPECT_EQ(directory_entries(dir), before) << "the source file is removed";
        EXPECT_EQ(a.temp_source_path, nullptr);
        EXPECT_EQ(a.module_or_base, nullptr);
        artifact_destroy(&a);
    }

    // The assembly template and the assembly's own flag: its words run as an argument vector, no
    // shell (a shell word like "exit" is no program); a build whose library lacks the entry name.
    env.set("VEXANG_PROC_CRT", nullptr);
    // "false" ignores its arguments and exits with 1, so the template can show the expanded flags
    // and still fail.
    env.set("VEXANG_PROC_CC", "false #{FLAGS}#");
    KernelArtifact s = asm_unit();
    CaptureStderr();
    EXPECT_FALSE(processor::install(s));
    EXPECT_EQ(GetCapturedStderr(), "vexang::processor::install: toolchain failed (rc=1)\n  cmd: false #-Wa,--noexecstack#\n");
    artifact_destroy(&s);
    env.set("VEXANG_PROC_CC", "exit 4");
    KernelArtifact s2 = asm_unit();
    CaptureStderr();
    EXPECT_FALSE(processor::install(s2));
    EXPECT_EQ(GetCapturedStderr(), "vexang::processor::install: toolchain failed (rc=127)\n  cmd: exit 4\n");
    artifact_destroy(&s2);

    // Whatever the command leaves at the output path must load.
    env.set("VEXANG_PROC_CXX", "echo junk > {OUT}");
    // echo exits with 0, so the toolchain step passes and it is dlopen that rejects the file. The
    // build number in the path and the loader's own wording are not fixed here, hence the checks
    // by prefix and fragment.
    KernelArtifact junk = cpp_unit();
    const std::set<std::string> before_junk = directory_entries(dir);
    CaptureStderr();
    EXPECT_FALSE(processor::install(junk));
    const std::string junk_err = GetCapturedStderr();
    EXPECT_EQ(junk_err.rfind("vexang::processor::install: dlopen(" + dir + "/vexang_proc_", 0), 0u) << junk_err;
    EXPECT_NE(junk_err.find(".so) failed ("), std::string::npos) << junk_err;
    EXPECT_EQ(directory_entries(dir), before_junk) << "source and library are removed";
    artifact_destroy(&junk);

    env.set("VEXANG_PROC_CXX", "");
    KernelArtifact wrong = cpp_unit();
    // Changed after the source text was made: the library exports vexang_seg_7 while the installer
    // asks for vexang_seg_99. Build and load succeed, and only the symbol lookup fails.
    copy_entry_name(wrong.entry_name, "vexang_seg_99");
    const std::set<std::string> before = directory_entries(dir);
    CaptureStderr();
    EXPECT_FALSE(processor::install(wrong));
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(err.rfind("vexang::processor::install: dlsym(vexang_seg_99) failed (", 0), 0u) << err;
    EXPECT_NE(err.find("undefined symbol: vexang_seg_99"), std::string::npos) << err;
    EXPECT_EQ(directory_entries(dir), before) << "source and library are removed";
    artifact_destroy(&wrong);
}

TEST(InstallSourceChild, BuildUnderTmpdir) {
    if (!test::running_as_child()) GTEST_SKIP() << "runs as a child of InstallSource.TmpdirWithSpaceAndQuote";
    static KernelArtifact a = cpp_unit();  // static: still reachable when the process ends
    ASSERT_TRUE(processor::install(a));
    EXPECT_EQ(run_on(a, 1.0), 4.0);
    static KernelArtifact s = asm_unit();  // built without a shell: the paths are single arguments
    ASSERT_TRUE(processor::install(s));
    EXPECT_EQ(run_on(s, 1.5), 3.0);
    std::printf("dir=%s\n", platform::private_temp_directory());
    std::printf("source=%s\n", a.temp_source_path);
    // Left installed: the directory and what it holds go at exit.
}

TEST(InstallSource, TmpdirWithSpaceAndQuote) {
    char base[] = "/tmp/vexa_tmpdir_XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    // A space, a quote and a command substitution, each of which a shell would act on if the path
    // reached it unquoted.
    const std::string tmpdir = std::string(base) + "/a b'c $(x)";
    ASSERT_EQ(mkdir(tmpdir.c_str(), 0700), 0);
    // TMPDIR ends in a slash here, while the path checked below has a single one before "vexang-",
    // so the trailing slash must not be doubled.
    const test::ChildRun r = test::run_child(
        "InstallSourceChild.BuildUnderTmpdir",
        {{"TMPDIR", (tmpdir + "/").c_str()}, {"VEXANG_PROC_CXX", nullptr}, {"VEXANG_PROC_CRT", nullptr}});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const std::string dir = test::child_value(r.out, "dir");
    EXPECT_EQ(dir.rfind(tmpdir + "/vexang-", 0), 0u) << dir;
    EXPECT_EQ(test::child_value(r.out, "source").rfind(dir + "/vexang_proc_", 0), 0u);
    EXPECT_TRUE(directory_entries(tmpdir).empty()) << "the private directory is removed at exit";

    // A compiler front that leaves a tree seven directories deep in its TMPDIR (the private
    // directory), with a link out of it at the bottom: all of it goes at exit, and nothing is
    // removed through the link.
    const std::string outside = std::string(base) + "/outside", made = std::string(base) + "/made";
    const std::string front = std::string(base) + "/front";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    // The unnamed stream closes at the end of the statement, so the file is complete before the
    // child starts.
    std::ofstream(outside + "/keep") << "kept\n";
    // Closed at the end of the statement too, which matters more here: Linux refuses to execute a
    // file that is still open for writing. The script appends its directory to the "made" file
    // once per run, exits with 9 if its setup fails, and otherwise hands its arguments on to c++
    // so that the build really succeeds.
    std::ofstream(front) << "#!/bin/sh\n"
                            "deep=\"$TMPDIR/1/2/3/4/5/6/7\"\n"
                            "mkdir -p \"$deep\" && echo left > \"$deep/file\" && ln -s '" << outside
                         << "' \"$deep/link\" || exit 9\n"
                            "echo \"$deep\" >> '" << made << "'\n"
                            "exec c++ \"$@\"\n";
    ASSERT_EQ(chmod(front.c_str(), 0700), 0);
    // The script's path has no character special to a shell, so it can stand unquoted in the
    // template.
    const std::string front_cmd = front + " -shared -fPIC -O2 {FLAGS} -o {OUT} {IN}";
    const test::ChildRun deep = test::run_child(
        "InstallSourceChild.BuildUnderTmpdir",
        {{"TMPDIR", (tmpdir + "/").c_str()}, {"VEXANG_PROC_CXX", front_cmd.c_str()}, {"VEXANG_PROC_CRT", nullptr}});
    EXPECT_EQ(deep.exit_status, 0) << deep.out << deep.err;
    EXPECT_EQ(deep.err, "");
    const std::string deep_dir = test::child_value(deep.out, "dir");
    // One line is expected although the child builds two units: the assembly unit uses its own
    // template, not VEXANG_PROC_CXX.
    EXPECT_EQ(test::read_file(made), deep_dir + "/1/2/3/4/5/6/7\n") << "the front ran once, in the private directory";
    EXPECT_TRUE(directory_entries(tmpdir).empty()) << "the private directory is removed at exit, at any depth";
    EXPECT_EQ(directory_entries(outside), std::set<std::string>{"keep"}) << "nothing is removed through a link";
    // Files go before the directories that hold them, since rmdir removes only empty ones.
    for (const std::string& f : {outside + "/keep", made, front}) unlink(f.c_str());
    rmdir(outside.c_str());
    rmdir(tmpdir.c_str());

    // A TMPDIR that does not exist, or names a file: the private directory is made in /tmp
    // instead, and the kernels build there (with the default command and with one of the user's).
    const std::string missing = std::string(base) + "/missing", file = std::string(base) + "/file";
    std::ofstream(file) << "not a directory\n";
    // /tmp may itself be a link, and the child's path is compared with the resolved name. realpath
    // allocates with malloc, so std::free releases the result, not engine_free.
    char* tmp = realpath("/tmp", nullptr);
    ASSERT_NE(tmp, nullptr);
    const std::string tmp_real = tmp;
    std::free(tmp);
    const struct {
        // A reference, valid because the strings named in the table outlive the loop.
        const std::string& tmpdir;
        const char* cxx;
    } fallbacks[] = {{missing, ""}, {missing, "c++ -shared -fPIC -O2 {FLAGS} -o {OUT} {IN}"}, {file, ""}};
    for (const auto& f : fallbacks) {
        SCOPED_TRACE(f.tmpdir + " with '" + f.cxx + "'");
        const test::ChildRun m = test::run_child(
            "InstallSourceChild.BuildUnderTmpdir",
            {{"TMPDIR", f.tmpdir.c_str()}, {"VEXANG_PROC_CXX", f.cxx}, {"VEXANG_PROC_CRT", nullptr}});
        EXPECT_EQ(m.exit_status, 0) << m.out << m.err;
        EXPECT_EQ(m.err, "");
        const std::string in_tmp = test::child_value(m.out, "dir");
        EXPECT_EQ(in_tmp.rfind(tmp_real + "/vexang-", 0), 0u) << in_tmp;
        EXPECT_FALSE(file_exists(in_tmp)) << "the private directory is removed at exit";
    }
    // Falling back to /tmp must not create the missing directory on the way.
    EXPECT_FALSE(file_exists(missing));
    unlink(file.c_str());
    rmdir(base);
}

// Run as a child of PrivateDirectoryAtExit: drops root's privileges when VEXA_TEST_UNPRIVILEGED is
// set, makes in its private directory the tree VEXA_TEST_TREE names, prints the directory and
// leaves the tree to the removal at exit.
//   "locked": 4,000 directories d0000.. each holding a file and a directory of mode 000 that holds
//             a file (what an unprivileged process cannot empty);
//   "deep":   a chain of 3,000 directories, each holding a file, with a fifo and a symbolic link to
//             $VEXA_TEST_OUTSIDE at the bottom.
TEST(PrivateDirectoryAtExitChild, LeaveATree) {
    if (!test::running_as_child()) GTEST_SKIP() << "runs as a child of PrivateDirectoryAtExit";
    // Root ignores permission bits and could empty the locked directories. Groups are dropped
    // first and the user id last, because without root's user id the process may no longer change
    // its groups. Real, effective and saved ids are all set, so nothing is left to switch back to.
    if (std::getenv("VEXA_TEST_UNPRIVILEGED") && geteuid() == 0) {
        ASSERT_EQ(setgroups(0, nullptr), 0);
        ASSERT_EQ(setresgid(65534, 65534, 65534), 0);
        ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
    }
    const char* dir = platform::private_temp_directory();
    ASSERT_NE(dir, nullptr) << platform::private_temp_directory_failure();
    const std::string tree = std::getenv("VEXA_TEST_TREE");
    // The tree is built through directory descriptors instead of paths: 3,000 levels of "/d" make
    // 6,000 characters, more than the 4,096 Linux accepts in one path.
    const int top = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(top, 0);
    // A failing ASSERT returns from this lambda alone; the test body goes on, but the child is
    // still marked as failed.
    const auto file_in = [](int at, const char* name) {
        const int fd = openat(at, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << name;
        close(fd);
    };
    if (tree == "locked") {
        for (int i = 0; i < 4000; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "d%04d", i);
            ASSERT_EQ(mkdirat(top, name, 0700), 0);
            const int d = openat(top, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(d, 0);
            file_in(d, "gone");
            // Created with full owner rights so that a file can be put inside; mode 0 comes last.
            // After that an unprivileged process cannot list it, so its file, the directory itself
            // and the parent d0000 have to stay, while "gone" can be removed.
            ASSERT_EQ(mkdirat(d, "locked", 0700), 0);
            const int locked = openat(d, "locked", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(locked, 0);
            file_in(locked, "file");
            close(locked);
            ASSERT_EQ(fchmodat(d, "locked", 0, 0), 0);
            close(d);
        }
    } else {
        // A duplicate, so the loop can close each level as it goes down while top stays open for
        // the close at the end. No more than two levels are open at once on the way.
        int at = dup(top);
        for (int i = 0; i < 3000; ++i) {
            file_in(at, "f");
            ASSERT_EQ(mkdirat(at, "d", 0700), 0);
            const int next = openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(next, 0);
            close(at);
            at = next;
        }
        // Opening a fifo for reading waits for a writer, and following the link would lead out of
        // the tree, so both catch a walk that opens whatever it meets.
        ASSERT_EQ(mkfifoat(at, "fifo", 0600), 0);
        ASSERT_EQ(symlinkat(std::getenv("VEXA_TEST_OUTSIDE"), at, "link"), 0);
        close(at);
    }
    close(top);
    std::printf("dir=%s\n", dir);
}

// What the removal of the private directory at exit leaves and how long it takes: each entry is
// tried once (an unprivileged process that cannot empty 4,000 directories still exits at once),
// at any depth, and nothing is removed through a link.
TEST(PrivateDirectoryAtExit, RemovesWhatItCanInOneWalk) {
    char base[] = "/tmp/vexa_exit_XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    const std::string outside = std::string(base) + "/outside", tmpdir = std::string(base) + "/tmp";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    std::ofstream(outside + "/keep") << "kept\n";
    ASSERT_EQ(mkdir(tmpdir.c_str(), 0700), 0);
    // A child that drops root's privileges makes its directory in a TMPDIR of its own.
    const bool root = geteuid() == 0;
    // As root, the child's user needs a directory it owns and a way to reach it: mkdtemp made base
    // with mode 0700, so base is opened to 0755 and the new directory is given to id 65534, the
    // one the child switches to.
    const std::string own_tmpdir = root ? std::string(base) + "/nobody" : tmpdir;
    if (root) {
        ASSERT_EQ(chmod(base, 0755), 0);
        ASSERT_EQ(mkdir(own_tmpdir.c_str(), 0700), 0);
        ASSERT_EQ(chown(own_tmpdir.c_str(), 65534, 65534), 0);
    }
    struct Case {
        const char* name;
        const char* tree;
        bool unprivileged;
        size_t left;  // directories left in the private directory (0: it is gone)
    } cases[] = {
        {"4,000 directories it cannot empty", "locked", true, 4000},
        {"a chain 3,000 deep with a fifo and a link out", "deep", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& under = c.unprivileged ? own_tmpdir : tmpdir;
        // The time covers the whole child: start, building the tree and the removal at exit.
        const auto started = std::chrono::steady_clock::now();
        const test::ChildRun r = test::run_child(
            "PrivateDirectoryAtExitChild.LeaveATree",
            {{"TMPDIR", under.c_str()}, {"VEXA_TEST_TREE", c.tree}, {"VEXA_TEST_OUTSIDE", outside.c_str()},
             {"VEXA_TEST_UNPRIVILEGED", c.unprivileged ? "1" : nullptr}});
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        // The walk before this one took 38-87 s here, scanning its parent again after each directory;
        // this one takes about 3 s, also under the sanitizers. The bound leaves room for a loaded
        // two-core host and catches only a walk that is no longer linear.
        EXPECT_LT(seconds, 30.0) << "the child's run with its exit";
        const std::string dir = test::child_value(r.out, "dir");
        // Must stay an ASSERT placed before the clean-up: dir goes into an rm -rf command below,
        // and this stops the test when the child printed nothing or some other path.
        ASSERT_EQ(dir.rfind(under + "/vexang-", 0), 0u) << dir;
        const std::set<std::string> left = directory_entries(dir);
        EXPECT_EQ(left.size(), c.left);
        // Needed beside the count, since a directory that is gone and one that is empty both give
        // zero entries.
        EXPECT_EQ(file_exists(dir), c.left != 0);
        size_t emptied = 0;
        // Adds 1 for each directory that holds "locked" and nothing else, which shows that the
        // removable file beside it was deleted. In the deep case there is nothing to visit and the
        // sum stays 0.
        for (const std::string& name : left) emptied += directory_entries(dir + "/" + name) == std::set<std::string>{"locked"};
        EXPECT_EQ(emptied, c.left) << "each directory keeps only what it cannot remove";
        if (c.left) {
            // Mode 000 would stop rm for an ordinary user, so the owner's rights are restored
            // first.
            const std::string rm = "chmod -R u+rwx '" + dir + "' && rm -rf '" + dir + "'";
            EXPECT_EQ(std::system(rm.c_str()), 0);
        }
    }
    EXPECT_EQ(directory_entries(outside), std::set<std::string>{"keep"}) << "nothing is removed through a link";
    EXPECT_TRUE(directory_entries(tmpdir).empty());
    EXPECT_TRUE(directory_entries(own_tmpdir).empty());
    unlink((outside + "/keep").c_str());
    rmdir(outside.c_str());
    // Without root this is the same path as tmpdir, and the next rmdir then finds nothing to
    // remove.
    rmdir(own_tmpdir.c_str());
    rmdir(tmpdir.c_str());
    rmdir(base);
}

TEST(CommandTemplate, ArgumentVector) {
    // The template is split at blanks and the paths are filled in unsplit, so a path with a space
    // stays one argument, also when joined as in "-o{OUT}". {FLAGS} as a word of its own is split
    // into several arguments, or vanishes when empty; inside a longer word it stays in one piece,
    // as in "#-a -b#".
    struct Case {
        const char* tmpl;
        const char* flags;
        std::vector<std::string> expect;
    } cases[] = {
        {"cc -shared -o {OUT} {IN}", nullptr, {"cc", "-shared", "-o", "/t/a b'$(x).so", "/t/a b'$(x).s"}},
        {"cc {FLAGS} -o{OUT}", "-g  -O1", {"cc", "-g", "-O1", "-o/t/a b'$(x).so"}},
        {"cc {FLAGS} x", "", {"cc", "x"}},
        {"  cc\t#{FLAGS}#  ", "-a -b", {"cc", "#-a -b#"}},
        {"", "-a", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(expand_command_argv(c.tmpl, "/t/a b'$(x).s", "/t/a b'$(x).so", c.flags), c.expect) << c.tmpl;
}

TEST(CommandTemplate, Expansion) {
    // This form is meant for a shell, so paths are put in single quotes and flags are inserted as
    // they are. A quote inside a path becomes '\'': close, an escaped quote, open again. Names
    // match in upper case only, and unknown or unclosed braces are copied through, so "{{IN}}"
    // keeps its outer pair.
    struct Case {
        const char* tmpl;
        const char* in;
        const char* out;
        const char* flags;
        const char* expect;
    } cases[] = {
        {"cc {FLAGS} -o {OUT} {IN}", "/t/x.c", "/t/x.so", "-O2", "cc -O2 -o '/t/x.so' '/t/x.c'"},
        {"{IN}{IN} {OUT}{OUT}", "a", "b", nullptr, "'a''a' 'b''b'"},
        {"a {FLAGS}b{FLAGS}", "i", "o", nullptr, "a b"},
        {"a {FLAGS}b{FLAGS}", "i", "o", "-x", "a -xb-x"},
        {"{in} {Out} {X} {FLAGS", "i", "o", "f", "{in} {Out} {X} {FLAGS"},
        {"{", "i", "o", "f", "{"},
        {"x{", "i", "o", "f", "x{"},
        {"{{IN}}", "p", "o", nullptr, "{'p'}"},
        {"{IN", "p", "o", nullptr, "{IN"},
        {"cmd {IN}", "/t/it's a $(file)", "o", nullptr, "cmd '/t/it'\\''s a $(file)'"},
        {"", "i", "o", "f", ""},
        {"no placeholders", "i", "o", "f", "no placeholders"},
    };
    for (const Case& c : cases) {
        char* s = expand_command_template(c.tmpl, c.in, c.out, c.flags);
        EXPECT_STREQ(s, c.expect) << c.tmpl;
        engine_free(s);
    }
    // Each {OUT} becomes 'out' with its quotes, five characters, so 300 of them must give exactly
    // 1,500.
    std::string many;
    for (int i = 0; i < 300; ++i) many += "{OUT}";
    char* s = expand_command_template(many.c_str(), "i", "out", nullptr);
    EXPECT_EQ(std::strlen(s), 300u * 5);
    engine_free(s);
}

TEST(KernelFiles, PathsAndChunkSize) {
    char* p = temp_kernel_path("/d", 12, 34, ".cpp");
    EXPECT_STREQ(p, "/d/vexang_proc_12_34.cpp");
    engine_free(p);
    // The largest 32-bit values, ten digits each, must appear in full.
    p = temp_kernel_path("/tmp/vexang-abcdef", 4294967295u, 4294967295u, ".so");
    EXPECT_STREQ(p, "/tmp/vexang-abcdef/vexang_proc_4294967295_4294967295.so");
    engine_free(p);

    // Leading decimal digits are read and the rest is ignored. A sign or a blank in front, no
    // digits, or a value of zero gives the default 0xA00000. Numbers too large for 64 bits stop at
    // UINT64_MAX instead of wrapping: 18446744073709551616 is one above it and would otherwise
    // become 0.
    struct Case {
        const char* value;
        u64 bytes;
    } cases[] = {
        {"65536x", 65536},
        {"65536", 65536},
        {"4096", 4096},
        {"-5", 0xA00000},
        {"", 0xA00000},
        {nullptr, 0xA00000},
        {"0", 0xA00000},
        {"000", 0xA00000},
        {" 5", 0xA00000},
        {"+5", 0xA00000},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", UINT64_MAX},
        {"123456789012345678901234567890", UINT64_MAX},
    };
    for (const Case& c : cases) EXPECT_EQ(kernel_chunk_bytes_for(c.value), c.bytes) << (c.value ? c.value : "(unset)");
}

}  // namespace
}  // namespace vexang
