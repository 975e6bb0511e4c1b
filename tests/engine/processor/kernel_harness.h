// Builds a kernel from emitter calls on a BinAvx2F64Processor, installs it with the engine's
// installer and calls it on hand-made value and adjoint tables. The interpreter's lane layout
// (read_lanes / store_lanes of the matching workspace kind) fills and reads the planes, so a kernel
// that agrees with it also agrees on where every lane lives.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "compile/artifact_install.h"
#include "lane_pack/lane_pack.h"
#include "processor/x86/bin_avx2_processor.h"

namespace vexang::test {

// Processor kind and the workspace kind whose interpreter it must agree with.
template <class K, u8 Proc>
struct Target {
    using Kind = K;
    using E = typename K::E;
    using I = typename K::I;
    static constexpr u8 proc = Proc;
    static constexpr int W = K::W;
};
using TargetAvx2F64 = Target<KindAvx2F64, ProcJitAvx2F64>;
using TargetAvx2F32 = Target<KindAvx2F32, ProcJitAvx2F32>;
using TargetScalarF64 = Target<KindScalarF64, ProcJitX64ScalarF64>;

// Bank nibbles used by the tests: per-lane and scalar random doubles, bools and integers.
constexpr u32 kRowD = 7, kCellD = 3, kRowB = 12, kCellB = 8, kRowI = 14, kCellI = 10;

inline u64 code_of(u64 slot, u32 bank) { return slot << 4 | bank; }

// 34 value planes and 34 adjoint planes of 64 KiB each, zeroed.
struct Workspace {
    static constexpr int kPlanes = 34;
    static constexpr size_t kPlaneBytes = 1 << 16;
    std::vector<std::vector<u64>> storage;
    void* values[kPlanes];
    void* adjoints[kPlanes];

    Workspace() : storage(2 * kPlanes, std::vector<u64>(kPlaneBytes / 8, 0)) {
        for (int i = 0; i < kPlanes; ++i) {
            values[i] = storage[i].data();
            adjoints[i] = storage[kPlanes + i].data();
        }
    }
    template <class T>
    T* plane(int p, bool adjoint = false) {
        return static_cast<T*>(adjoint ? adjoints[p] : values[p]);
    }
};

// One installed kernel, entered at offset 0 (its Windows x64 adapter follows the routines).
class Kernel {
public:
    Kernel(u8 kind, const std::function<void(BinAvx2F64Processor&)>& body) {
        std::memset(&a_, 0, sizeof a_);
        BinAvx2F64Processor p(kind);
        p.begin_kernel("test_kernel", 15, 0, 0);
        body(p);
        p.end_kernel();
        failed_ = p.failed != 0;
        if (failed_) return;
        p.take_artifact(&a_);
        EXPECT_EQ(a_.win64_entry_offset + kWin64EntryThunkBytes, a_.code_length);
        installed_ = processor::install(a_);
    }
    ~Kernel() { artifact_destroy(&a_); }
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    bool failed() const { return failed_; }
    bool ready() const { return !failed_ && installed_; }
    void operator()(Workspace& w) const { a_.entry(w.values, w.adjoints); }

private:
    KernelArtifact a_;
    bool failed_ = true;
    bool installed_ = false;
};

// True when the emitter calls leave the processor failed.
inline bool refuses(u8 kind, const std::function<void(BinAvx2F64Processor&)>& body) {
    BinAvx2F64Processor p(kind);
    p.begin_kernel("refusal", 15, 0, 0);
    body(p);
    return p.failed != 0;
}

template <class E>
u64 bits_of(E x) {
    u64 b = 0;
    std::memcpy(&b, &x, sizeof x);
    return b;
}

}  // namespace vexang::test
