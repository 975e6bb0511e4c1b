// The AVX-512 text math routines built on their own into a library, for tests and benchmarks: each
// routine's text as the kernel text prints it, with two wrappers a routine: vexa_t_<name> calls it
// once on 8 lanes with sentinels in every register it must keep and stores them back, vexa_b_<name>
// calls it n times.
#pragma once

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "compile/child_process.h"
#include "processor/asm_x86/asm_avx512_routines.h"
#include "vexaNG/apiNG.h"

namespace vexang::test::avx512_routines {

using processor::kAsmRoutineCount;

inline constexpr u64 kBases[10] = {1, 81, 181, 373, 473, 1249, 5413, 5713, 5609, 5953};
inline constexpr const char* kNames[kAsmRoutineCount] = {"exp",  "log",  "pow",  "div",   "sinh",  "cosh",  "tanh",
                                                  "erf",  "erfc", "sin",  "cos",   "tan",   "atan",  "asin",
                                                  "acos", "asinh", "acosh", "atanh", "atan2", "cbrt"};
inline bool two_arguments(u32 r) { return r == processor::kAsmPow || r == processor::kAsmDiv || r == processor::kAsmAtan2; }
inline bool trig(u32 r) { return r == processor::kAsmSin || r == processor::kAsmCos || r == processor::kAsmTan; }

// The routine's body as the kernel text prints it (label, base loads, body, closing move, ret).
inline std::string routine_text(u32 r) {
    ByteBuffer out;
    const char* label = processor::asm_avx512_routine_label(r);
    out.appendf("    .text\n    .p2align 4\n    .type  %s, @function\n%s:\n    mov     rax, [rdi+32]\n"
                "    mov     rcx, [rdi+96]\n",
                label, label);
    const MathRoutineEmitContext c{&out, kBases[processor::asm_routine_group(r)], 8};
    const u32 result = processor::asm_avx512_routine_body(r)(c);
    if (result != 0) out.appendf("    vmovapd zmm0, zmm%u\n", result);
    out.appendf("    ret\n    .size %s, .-%s\n", label, label);
    return std::string(out.data, out.length);
}

// The sentinel block the wrapper loads before the call and the block it stores after it: zmm6 to
// zmm31 (26 x 64 bytes), k4 to k7 (4 x 8 bytes), then rbx, rbp, rsi, rdx, r8-r15 (12 x 8 bytes).
inline constexpr size_t kZmmBytes = 26 * 64, kKOffset = kZmmBytes, kGprOffset = kKOffset + 32, kBlockBytes = kGprOffset + 96;
inline constexpr const char* kGprs[12] = {"rbx", "rbp", "rsi", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15"};

// vexa_t_<name>(void* const* v): zmm0 = v[0][0..7], zmm1 = v[1][0..7], sentinels from v[2]; calls the
// routine (which finds rdi = v); v[3][0..7] = zmm0, the registers it must keep into v[5].
inline std::string wrapper_text(u32 r) {
    std::ostringstream s;
    const std::string name = std::string("vexa_t_") + kNames[r];
    s << "    .text\n    .globl " << name << "\n    .type " << name << ", @function\n" << name << ":\n";
    for (const char* g : {"rbx", "rbp", "r12", "r13", "r14", "r15"}) s << "    push " << g << "\n";
    s << "    mov rax, [rdi]\n    vmovupd zmm0, [rax]\n    mov rax, [rdi+8]\n    vmovupd zmm1, [rax]\n";
    s << "    mov rax, [rdi+16]\n";
    for (int z = 6; z < 32; ++z) s << "    vmovupd zmm" << z << ", [rax+" << 64 * (z - 6) << "]\n";
    for (int k = 4; k < 8; ++k) s << "    kmovw k" << k << ", word ptr [rax+" << kKOffset + 8 * (k - 4) << "]\n";
    for (int g = 0; g < 12; ++g) s << "    mov " << kGprs[g] << ", [rax+" << kGprOffset + 8 * g << "]\n";
    s << "    call " << processor::asm_avx512_routine_label(r) << "\n";
    s << "    mov rax, [rdi+24]\n    vmovupd [rax], zmm0\n    mov rax, [rdi+40]\n";
    for (int z = 6; z < 32; ++z) s << "    vmovupd [rax+" << 64 * (z - 6) << "], zmm" << z << "\n";
    for (int k = 4; k < 8; ++k) s << "    kmovq qword ptr [rax+" << kKOffset + 8 * (k - 4) << "], k" << k << "\n";
    for (int g = 0; g < 12; ++g) s << "    mov [rax+" << kGprOffset + 8 * g << "], " << kGprs[g] << "\n";
    for (const char* g : {"r15", "r14", "r13", "r12", "rbp", "rbx"}) s << "    pop " << g << "\n";
    s << "    vzeroupper\n    ret\n    .size " << name << ", .-" << name << "\n";
    return s.str();
}

struct ToolRun {
    int status = -1;
    std::string messages;
};

// Runs a command line, its standard error into messages.
inline ToolRun run(const std::string& command, const std::string& dir) {
    ToolRun r;
    const int rc = std::system((command + " 2>'" + dir + "/err'").c_str());
    r.status = rc != -1 && WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.messages = read_file(dir + "/err");
    return r;
}

class TempDir {
public:
    TempDir() {
        char t[] = "/tmp/vexa_avx512_routines_XXXXXX";
        if (mkdtemp(t)) path = t;
    }
    ~TempDir() {
        if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
    }
    std::string path;
};

// vexa_b_<name>(void* const* v, u64 n): n calls of the routine on zmm0 = v[0][0..7], zmm1 =
// v[1][0..7], each result stored to v[3].
inline std::string loop_text(u32 r) {
    std::ostringstream s;
    const std::string name = std::string("vexa_b_") + kNames[r];
    s << "    .text\n    .globl " << name << "\n    .type " << name << ", @function\n" << name << ":\n";
    s << "    push rbx\n    mov rbx, rsi\n    test rbx, rbx\n    jz 2f\n1:\n";
    s << "    mov rax, [rdi]\n    vmovupd zmm0, [rax]\n    mov rax, [rdi+8]\n    vmovupd zmm1, [rax]\n";
    s << "    call " << processor::asm_avx512_routine_label(r) << "\n";
    s << "    mov rax, [rdi+24]\n    vmovupd [rax], zmm0\n    dec rbx\n    jnz 1b\n2:\n";
    s << "    pop rbx\n    vzeroupper\n    ret\n    .size " << name << ", .-" << name << "\n";
    return s.str();
}

// The routine library: every routine and its wrapper, built by the system compiler driver.
class RoutineLibrary {
public:
    RoutineLibrary() {
        if (dir_.path.empty()) return;
        std::string text = "    .intel_syntax noprefix\n";
        for (u32 r = 0; r < kAsmRoutineCount; ++r) text += wrapper_text(r) + loop_text(r) + routine_text(r);
        text += "\n.section .note.GNU-stack,\"\",@progbits\n";
        std::ofstream(dir_.path + "/r.s", std::ios::binary) << text;
        const ToolRun cc = run("cc -shared -nostdlib -Wa,--noexecstack -Wa,--fatal-warnings -o '" + dir_.path +
                                   "/r.so' '" + dir_.path + "/r.s'",
                               dir_.path);
        messages_ = cc.messages;
        if (cc.status != 0) return;
        handle_ = dlopen((dir_.path + "/r.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) return;
        for (u32 r = 0; r < kAsmRoutineCount; ++r) {
            entry_[r] = reinterpret_cast<void (*)(void* const*)>(dlsym(handle_, (std::string("vexa_t_") + kNames[r]).c_str()));
            loop_[r] = reinterpret_cast<void (*)(void* const*, u64)>(dlsym(handle_, (std::string("vexa_b_") + kNames[r]).c_str()));
        }
    }
    ~RoutineLibrary() {
        if (handle_) dlclose(handle_);
    }
    bool ready() const { return handle_ && entry_[kAsmRoutineCount - 1] && loop_[kAsmRoutineCount - 1]; }
    const std::string& messages() const { return messages_; }

    // out = routine(x, y) over 8 lanes; true when every register it must keep held its sentinel.
    bool call(u32 r, const double* x, const double* y, double* out) {
        alignas(64) unsigned char before[kBlockBytes], after[kBlockBytes];
        for (size_t i = 0; i < kBlockBytes; ++i) before[i] = static_cast<unsigned char>(i * 37 + r + 1);
        std::memset(after, 0, sizeof after);
        scratch_.assign(448 * 8, 0.0);
        void* v[16] = {const_cast<double*>(x), const_cast<double*>(y), before, out,
                       const_cast<double*>(VEXAPI_Ctl_TranscConstTable()), after};
        v[12] = scratch_.data();
        entry_[r](v);
        // kmovw loaded 16 bits; kmovq stored 64.
        for (int k = 0; k < 4; ++k) {
            u64 want = 0, got = 0;
            std::memcpy(&want, before + kKOffset + 8 * k, 2);
            std::memcpy(&got, after + kKOffset + 8 * k, 8);
            if (want != got) return false;
        }
        std::memset(before + kKOffset, 0, 32);
        std::memset(after + kKOffset, 0, 32);
        if (!trig(r)) return std::memcmp(before, after, kBlockBytes) == 0;
        // sin, cos and tan may overwrite rdx and r8.
        std::memset(before + kGprOffset + 3 * 8, 0, 16);
        std::memset(after + kGprOffset + 3 * 8, 0, 16);
        return std::memcmp(before, after, kBlockBytes) == 0;
    }

    // n calls of the routine on the same 8 lanes (x, y), the result into out.
    void repeat(u32 r, const double* x, const double* y, double* out, u64 n) {
        scratch_.assign(448 * 8, 0.0);
        void* v[16] = {const_cast<double*>(x), const_cast<double*>(y), nullptr, out,
                       const_cast<double*>(VEXAPI_Ctl_TranscConstTable())};
        v[12] = scratch_.data();
        loop_[r](v, n);
    }

private:
    TempDir dir_;
    void* handle_ = nullptr;
    void (*entry_[kAsmRoutineCount])(void* const*) = {};
    void (*loop_[kAsmRoutineCount])(void* const*, u64) = {};
    std::string messages_;
    std::vector<double> scratch_;
};

}  // namespace vexang::test::avx512_routines
