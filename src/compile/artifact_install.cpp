/*
 * Turns a kernel artifact into a callable entry function and takes it down again. Control enters
 * at install, which sorts by kind: machine code goes through map_code into executable pages, while
 * text goes through build_source, which writes a file, runs a compiler and loads the resulting
 * library. Both record the handle and entry in the artifact as their last step, so an early
 * failure there leaves those fields untouched. artifact_release reads the same kind to choose how
 * to undo the work, so the kind must not change in between. The build counter is shared by the
 * whole process.
 */
#include "compile/artifact_install.h"

#include <errno.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codegen/codegen_context.h"
#include "compile/host_gate.h"
#include "platform/platform.h"
#include "processor/a64/bin_arm64_processor.h"
#include "processor/c_pack/c_pack_build.h"

namespace vexang {

namespace {

// Every source build takes the next number; the first build gets 1.
std::atomic<u32> g_build_counter{0};

// Contraction off keeps the compiler from fusing a multiply and an add into one operation with a
// single rounding, and no fast-math keeps it from reordering floating-point work, so results
// follow the source as written. {FLAGS} comes after these options, and for options that conflict
// the compiler takes the later one.
constexpr const char* kDefaultCcTemplate =
    "cc -shared -fPIC -O2 -ffp-contract=off -fno-fast-math {FLAGS} -o {OUT} {IN}";
// x86 assembly: the system compiler driver runs GNU as and links a library without start files.
constexpr const char* kDefaultAsmTemplate = "cc -shared -nostdlib -Wa,--noexecstack -o {OUT} {IN}";
// Assembly units carry no stack note of their own: without this the library would ask for an
// executable stack, which loading it would grant to the whole process.
constexpr const char* kAssemblyFlags = "-Wa,--noexecstack";

// This list and the arm64 one decide which installer runs. A machine-code kind found in neither
// falls through install to the source path, so a new kind has to be added here.
bool is_x86_machine_code(u8 kind) {
    return kind == ProcJitAvx2F64 || kind == ProcJitAvx2F32 || kind == ProcJitAvx512F64 ||
           kind == ProcJitX64ScalarF64 || kind == ProcJitAvx512F32;
}
bool is_arm64_machine_code(u8 kind) {
    return kind == ProcJitArm64F64 || kind == ProcJitArm64F32 || kind == ProcJitArm64ScalarF64;
}
// A range test: it relies on the enumerators from ProcAsmAvx2F64 to ProcAsmAvx512F32 being
// consecutive and all x86 assembly. A kind inserted between them is treated as such.
bool is_x86_assembly(u8 kind) { return kind >= ProcAsmAvx2F64 && kind <= ProcAsmAvx512F32; }
bool is_arm64_assembly(u8 kind) { return kind == ProcAsmArm64F64 || kind == ProcAsmArm64F32; }


// Single quotes keep the shell from interpreting anything in the path except a single quote
// itself, which is written by closing the string, adding an escaped quote and reopening it: it's
// becomes 'it'\''s'. A null path gives ''.
void append_quoted(ByteBuffer& b, const char* path) {
    b.append("'");
    for (const char* p = path ? path : ""; *p; ++p) {
        if (*p == '\'') b.append("'\\''");
        else b.append_n(p, 1);
    }
    b.append("'");
}

// Copies the code into fresh read/write pages, then makes them read+execute (never both writable
// and executable). prefix names the installer in the messages. An entry thunk of tail_bytes, when
// given, follows the code and is the entry function.
bool map_code(KernelArtifact& a, const char* prefix, const void* tail = nullptr, size_t tail_bytes = 0) {
    const size_t page = platform::page_size();
    // Tests the sum by subtraction, because adding first could wrap around and give a mapping
    // smaller than the code copied into it.
    if (a.code_length > SIZE_MAX - (page - 1) - tail_bytes) {
        std::fprintf(stderr, "%s: mmap(%zu) failed (errno=%d)\n", prefix, SIZE_MAX, ENOMEM);
        return false;
    }
    // Rounds up to whole pages: with 4096-byte pages, 5000 bytes of code and no tail give (5000 +
    // 4095) / 4096 = 2 pages, so 8192 bytes.
    const size_t size = (static_cast<size_t>(a.code_length) + tail_bytes + page - 1) / page * page;
    void* base = platform::pages_alloc(size);
    if (!base) {
        std::fprintf(stderr, "%s: mmap(%zu) failed (errno=%d)\n", prefix, size, errno);
        return false;
    }
    // Both copies must come before the protection change, after which the pages can no longer be
    // written.
    std::memcpy(base, a.code, static_cast<size_t>(a.code_length));
    if (tail_bytes) std::memcpy(static_cast<char*>(base) + a.code_length, tail, tail_bytes);
    if (!platform::pages_make_executable(base, size)) {
        // Saved first, since the calls that follow may change errno.
        const int err = errno;
        std::fprintf(stderr, "%s: mprotect(R+X) failed (errno=%d)\n", prefix, err);
        platform::pages_free(base, size);
        return false;
    }
    // The size is kept with the base because artifact_release needs both to free the pages.
    a.module_or_base = base;
    a.mapped_size = size;
    // With a tail the entry is the tail's first byte, directly after the code; without one it is
    // the start of the code.
    a.entry = reinterpret_cast<KernelEntryFn>(static_cast<char*>(base) + (tail_bytes ? a.code_length : 0));
    return true;
}

bool install_x86_machine_code(KernelArtifact& a) {
    if (!a.code || a.code_length == 0) return false;
    if (a.kind != ProcJitAvx512F64 && a.kind != ProcJitAvx512F32) {
        // The VEX generator's kernels carry a Windows x64 adapter after their body; the body at
        // offset 0 is what runs here, but a kernel without an adapter is not a whole kernel.
        if (a.win64_entry_offset >= a.code_length) {
            std::fprintf(stderr, "vexang::processor::install_jit: entry offset %zu out of range (blob %zu bytes)\n",
                         static_cast<size_t>(a.win64_entry_offset), static_cast<size_t>(a.code_length));
            return false;
        }
        // Offset 0 is the kernel body itself, so it stands for a missing adapter. This check and
        // the range check precede the host test, so they apply on every host.
        if (a.win64_entry_offset == 0) {
            std::fprintf(stderr,
                         "vexang::processor::install_jit: this kernel has no Win64 entry (the AVX-512 JIT backends are "
                         "not available on Windows yet); not installed, the segment replays on the interpreter\n");
            return false;
        }
    }
#if defined(__x86_64__)
    if ((a.kind == ProcJitAvx512F64 || a.kind == ProcJitAvx512F32) && !host_supports_backend(14)) {
        // Installed here, the first replay would stop on an illegal instruction.
        std::fprintf(stderr,
                     "vexang::processor::install_jit: AVX-512 machine code needs a host with AVX-512 (F+DQ+VL); not "
                     "installed, the segment replays on the interpreter\n");
        return false;
    }
    return map_code(a, "vexang::processor::install_jit");
#else
    std::fprintf(stderr,
                 "vexang::processor::install_jit: x86-64 machine code needs an x86-64 host; not installed, the "
                 "segment replays on the interpreter\n");
    return false;
#endif
}

bool install_arm64_machine_code(KernelArtifact& a) {
    if (!a.code || a.code_length == 0) return false;
#if defined(__aarch64__)
    // The kernels write v8-v15, whose low halves are callee-saved: the entry is a thunk after the
    // code that saves d8-d15 around a call of the kernel's first word.
    if ((a.code_length & 3) != 0 || a.code_length >= (u64{1} << 27) - 64) {
        std::fprintf(stderr,
                     "vexang::processor::install_jit_arm64: kernel of %zu bytes is not a whole number of words "
                     "within call range; not installed\n",
                     static_cast<size_t>(a.code_length));
        return false;
    }
    u32 thunk[kArm64ThunkWords];
    arm64_saving_thunk(thunk, a.code_length);
    return map_code(a, "vexang::processor::install_jit_arm64", thunk, sizeof thunk);
#else
    if (a.kind == ProcJitArm64ScalarF64) {
        std::fprintf(stderr,
                     "vexang::processor::install: the arm64 SCALAR JIT backend (BinArm64ScalarF64) needs an AArch64 "
                     "host \xE2\x80\x94 its kernels dispatch on the DEFAULT ScalarF64 workspace, so installing them here "
                     "would SIGILL on the first replay. Ask VEXAPI_Ctl_HostScalarJitBackend() for this host's scalar "
                     "JIT.\n");
    } else {
        std::fprintf(stderr,
                     "vexang::processor::install_jit_arm64: AArch64 machine code needs an AArch64 host; not installed, "
                     "the segment replays on the interpreter\n");
    }
    return false;
#endif
}

// Refuses assembly text of the other architecture; true when the text can be built here.
bool assembly_builds_here(u8 kind) {
#if defined(__aarch64__)
    if (kind == ProcAsmAvx2F64 || kind == ProcAsmAvx2F32) {
        std::fprintf(stderr,
                     "vexang::processor::install: AsmAvx2F64 text needs an x86-64 host; not installed, the segment "
                     "replays on the interpreter\n");
        return false;
    }
    if (kind == ProcAsmAvx512F64 || kind == ProcAsmAvx512F32) {
        std::fprintf(stderr,
                     "vexang::processor::install: AsmAvx512F64 text needs an x86-64 host; not installed, the segment "
                     "replays on the interpreter\n");
        return false;
    }
#else
    if (is_arm64_assembly(kind)) {
        std::fprintf(stderr,
                     "vexang::processor::install: AsmArm64F64 text needs an AArch64 host; not installed, the segment "
                     "replays on the interpreter\n");
        return false;
    }
#endif
    // C and C++ kinds get here on either architecture, since their text is not tied to one by its
    // kind.
    return true;
}

// The {FLAGS} text: VEXANG_PROC_CRT (default empty), one space when both parts are non-empty,
// then the artifact's own flags.
char* build_flags(const KernelArtifact& a) {
    // Unset and empty are treated alike. For example, CRT text -g and an assembly artifact without
    // flags of its own give "-g -Wa,--noexecstack".
    const char* crt = std::getenv("VEXANG_PROC_CRT");
    if (!crt) crt = "";
    const bool assembly = is_x86_assembly(a.kind) || is_arm64_assembly(a.kind);
    ByteBuffer extra;
    if (a.compiler_flags && *a.compiler_flags) extra.append(a.compiler_flags);
    if (assembly) {
        if (extra.length) extra.append(" ");
        extra.append(kAssemblyFlags);
    }
    ByteBuffer flags;
    flags.append(crt);
    if (*crt && extra.length) flags.append(" ");
    if (extra.length) flags.append(extra.data);
    return flags.take();  // appending the CRT part made the block, even when it is empty
}

// Builds text into a shared library and loads it. C++ without a user template is handed to
// build_cpp_units as a list of one; everything else is built here. Each failure exit frees both
// path strings, while success passes them to the artifact.
bool build_source(KernelArtifact& a) {
    if (a.cpp_source) {
        const char* cxx = std::getenv("VEXANG_PROC_CXX");
        if (!cxx || !*cxx) {
            KernelArtifact* one = &a;
            bool installed = false;
            processor::build_cpp_units(&one, 1, &installed);
            return installed;
        }
    }
    // Source and library share one number and differ only in suffix; process id and number
    // together keep builds of different processes and successive builds apart.
    const u32 counter = next_build_number();
    const u32 pid = platform::process_id();
    const bool assembly = is_x86_assembly(a.kind) || is_arm64_assembly(a.kind);
    // The compiler driver picks the language from the suffix, so the suffix must match the text.
    const char* source_suffix = a.cpp_source ? ".cpp" : assembly ? ".s" : ".c";

    const char* dir = platform::private_temp_directory();
    if (!dir) {
        report_no_kernel_directory(platform::private_temp_directory_failure());
        return false;
    }
    char* source_path = temp_kernel_path(dir, pid, counter, source_suffix);
    char* library_path = temp_kernel_path(dir, pid, counter, ".so");
    // Either allocation may have failed alone, so both pointers are released.
    if (!source_path || !library_path) {
        engine_free(source_path);
        engine_free(library_path);
        return false;
    }

    if (!platform::write_new_file(source_path, a.source_text, static_cast<size_t>(a.source_length))) {
        std::fprintf(stderr, "vexang::processor::install: write %s failed\n", source_path);
        engine_free(source_path);
        engine_free(library_path);
        return false;
    }

    const char* tmpl = std::getenv(a.cpp_source ? "VEXANG_PROC_CXX" : "VEXANG_PROC_CC");
    // Only x86 assembly avoids the shell. Arm64 assembly uses the C template and the shell, and
    // gets its stack flag through {FLAGS}; the default x86 assembly template has no {FLAGS} and
    // spells that flag out itself.
    const bool argv_build = is_x86_assembly(a.kind);
    if (!tmpl || !*tmpl) tmpl = argv_build ? kDefaultAsmTemplate : kDefaultCcTemplate;  // C++ has a template here
    char* flags = build_flags(a);
    char* command = nullptr;
    int rc = 0;
    if (!flags) {
        // Out of memory while making the command: no build (its flags would be missing).
        platform::remove_file(source_path);
        engine_free(source_path);
        engine_free(library_path);
        return false;
    }
    if (argv_build) {
        // No shell: the words of the template go to the compiler driver as its argument vector.
        std::vector<std::string> words = expand_command_argv(tmpl, source_path, library_path, flags);
        // Holds pointers into the strings of words, so words must stay unchanged until run_program
        // returns.
        std::vector<const char*> argv;
        ByteBuffer joined;
        joined.append("");
        for (const std::string& w : words) {
            argv.push_back(w.c_str());
            if (joined.length) joined.append(" ");
            joined.append(w.c_str());
        }
        argv.push_back(nullptr);
        // The joined line serves only the failure message; the program runs from argv even if this
        // is null.
        command = joined.take();
        rc = platform::run_program(argv.data());
    } else {
        command = expand_command_template(tmpl, source_path, library_path, flags);
        // A null command counts as a failed run, so the branch below reports it as out of memory.
        rc = command ? platform::run_shell_command(command) : -1;
    }
    engine_free(flags);
    if (rc != 0) {
        std::fprintf(stderr, "vexang::processor::install: toolchain failed (rc=%d)\n  cmd: %s\n", rc,
                     command ? command : "(out of memory)");
        engine_free(command);
        platform::remove_file(source_path);
        engine_free(source_path);
        engine_free(library_path);
        return false;
    }
    engine_free(command);

    void* library = platform::library_open(library_path);
    void* entry = nullptr;
    if (!library) {
        std::fprintf(stderr, "vexang::processor::install: dlopen(%s) failed (%s)\n", library_path,
                     platform::library_error());
    } else {
        entry = platform::library_symbol(library, a.entry_name);
        if (!entry) {
            std::fprintf(stderr, "vexang::processor::install: dlsym(%s) failed (%s)\n", a.entry_name,
                         platform::library_error());
            platform::library_close(library);
        }
    }
    // Covers both a library that did not load and one without the entry symbol; in the second case
    // it has already been closed, so its file can go.
    if (!entry) {
        platform::remove_file(source_path);
        platform::remove_file(library_path);
        engine_free(source_path);
        engine_free(library_path);
        return false;
    }
    a.module_or_base = library;
    a.entry = reinterpret_cast<KernelEntryFn>(entry);
    // The artifact now owns both strings, and the files stay on disk until artifact_release
    // deletes them.
    a.temp_source_path = source_path;
    a.temp_library_path = library_path;
    return true;
}

// Takes the pointer by reference so the artifact's own field is cleared, which makes a repeated
// release do nothing. Mapped machine code has no files from map_code, so null is an ordinary case.
void remove_temporary(char*& path) {
    if (!path) return;
    platform::remove_file(path);
    engine_free(path);
    path = nullptr;
}

}  // namespace

void report_no_kernel_directory(const char* why) {
    std::fprintf(stderr,
                 "vexang::processor::install: no private directory for kernel files (%s); not installed, the segment "
                 "replays on the interpreter\n",
                 why);
}

// fetch_add returns the value before the addition, hence the + 1. Relaxed order is enough because
// callers need distinct numbers, not ordering of other memory.
u32 next_build_number() { return g_build_counter.fetch_add(1, std::memory_order_relaxed) + 1; }

namespace processor {

bool install(KernelArtifact& a) {
    // Refuses a name that is empty or fills its array without a terminator, since the symbol
    // lookup and the messages read it as a C string.
    if (a.entry_name[0] == 0 || strnlen(a.entry_name, sizeof a.entry_name) == sizeof a.entry_name) return false;
    if (processor_kind_is_machine_code(a.kind) && !a.code) return false;  // e.g. its buffer's growth failed
    if (is_x86_machine_code(a.kind)) return install_x86_machine_code(a);
    if (is_arm64_machine_code(a.kind)) return install_arm64_machine_code(a);
    if (!a.source_text || a.source_length == 0) return false;
    // Checked before build_source so that text for the wrong architecture creates no file and
    // starts no compiler.
    if (!assembly_builds_here(a.kind)) return false;
    return build_source(a);
}

}  // namespace processor

void artifact_release(KernelArtifact* a) {
    if (a->module_or_base) {
        // Must agree with the path install took: pages from map_code are freed by size, a loaded
        // library is closed by handle.
        if (processor_kind_is_machine_code(a->kind)) {
            platform::pages_free(a->module_or_base, static_cast<size_t>(a->mapped_size));
            a->mapped_size = 0;
        } else {
            platform::library_close(a->module_or_base);
        }
        a->module_or_base = nullptr;
        a->entry = nullptr;
    }
    remove_temporary(a->temp_source_path);
    remove_temporary(a->temp_library_path);
}

u64 kernel_chunk_bytes_for(const char* value) {
    u64 v = 0;
    // Stops at the first character that is not a digit: "4096k" gives 4096, while "-5" or " 5"
    // gives no digits and so the default.
    for (const char* p = value ? value : ""; *p >= '0' && *p <= '9'; ++p) {
        const u64 digit = static_cast<u64>(*p - '0');
        // Tests before multiplying, so v * 10 + digit cannot wrap. Once v is UINT64_MAX, the test
        // holds for each further digit and the value stays there.
        v = v > (UINT64_MAX - digit) / 10 ? UINT64_MAX : v * 10 + digit;
    }
    return v ? v : 0xA00000;
}

u64 kernel_chunk_bytes() {
    // The static is initialised once, even if several threads make the first call together; later
    // changes of the variable have no effect.
    static const u64 bytes = kernel_chunk_bytes_for(std::getenv("VEXANG_KERNEL_CHUNK_BYTES"));
    return bytes;
}

char* expand_command_template(const char* tmpl, const char* in, const char* out, const char* flags) {
    ByteBuffer b;
    b.append("");  // an empty template still gives a string
    // Scans only the template, never the inserted text, so a path that contains "{IN}" is copied
    // as it is. Paths arrive already quoted, so a template names them bare: "cc -o {OUT} {IN}"
    // becomes cc -o '/t/a.so' '/t/a.c'.
    for (const char* p = tmpl ? tmpl : ""; *p;) {
        if (std::strncmp(p, "{IN}", 4) == 0) {
            append_quoted(b, in);
            p += 4;
        } else if (std::strncmp(p, "{OUT}", 5) == 0) {
            append_quoted(b, out);
            p += 5;
        } else if (std::strncmp(p, "{FLAGS}", 7) == 0) {
            // Left unquoted so that the shell splits the flags into separate arguments.
            if (flags) b.append(flags);
            p += 7;
        } else {
            b.append_n(p, 1);
            ++p;
        }
    }
    return b.take();
}

std::vector<std::string> expand_command_argv(const char* tmpl, const char* in, const char* out, const char* flags) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
    const auto split = [&](const char* text, std::vector<std::string>& into) {
        for (const char* p = text ? text : ""; *p;) {
            while (*p && blank(*p)) ++p;
            const char* w = p;
            while (*p && !blank(*p)) ++p;
            if (p > w) into.emplace_back(w, static_cast<size_t>(p - w));
        }
    };
    std::vector<std::string> words, result;
    // Splitting comes before replacement, so a path with blanks in it remains one argument.
    split(tmpl, words);
    for (const std::string& w : words) {
        // With flags "-g -O1", the lone word {FLAGS} adds two arguments, whereas "-X{FLAGS}"
        // becomes the single argument "-X-g -O1".
        if (w == "{FLAGS}") {
            split(flags, result);
            continue;
        }
        std::string e;
        for (size_t i = 0; i < w.size();) {
            // compare shortens its range at the end of the word, so a truncated placeholder such
            // as "{I" simply fails to match and is copied.
            if (w.compare(i, 4, "{IN}") == 0) {
                e += in ? in : "";
                i += 4;
            } else if (w.compare(i, 5, "{OUT}") == 0) {
                e += out ? out : "";
                i += 5;
            } else if (w.compare(i, 7, "{FLAGS}") == 0) {
                e += flags ? flags : "";
                i += 7;
            } else {
                e += w[i++];
            }
        }
        if (!e.empty()) result.push_back(std::move(e));
    }
    return result;
}

char* temp_kernel_path(const char* directory, u32 pid, u32 counter, const char* suffix) {
    // The 64 bytes cover the slash, the 12-character name prefix, two numbers of up to 10 digits,
    // the underscore and the terminator: 35 in all.
    const size_t n = std::strlen(directory) + 64 + std::strlen(suffix);
    char* path = static_cast<char*>(engine_malloc(n));
    if (!path) {
        // Records the failure and returns null, which build_source checks before using either
        // path.
        codegen_note_allocation_failure();
        return nullptr;
    }
    std::snprintf(path, n, "%s%svexang_proc_%u_%u%s", directory, "/", pid, counter, suffix);
    return path;
}

}  // namespace vexang
