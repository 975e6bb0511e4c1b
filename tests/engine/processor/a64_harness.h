// Kernels of BinArm64F64Processor built from emitter calls, installed by the engine's installer and
// called on hand-made value and adjoint tables. They run only on an AArch64 host (natively or
// under qemu in the cross lane); elsewhere the tests that call them skip.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "compile/artifact_install.h"
#include "lane_pack/lane_pack.h"
#include "processor/a64/bin_arm64_processor.h"

namespace vexang::test {

#if defined(__aarch64__)
inline constexpr bool kA64Host = true;
#else
inline constexpr bool kA64Host = false;
#endif

// 34 value planes and 34 adjoint planes of 64 KiB each, zeroed.
struct A64Tables {
    static constexpr int kPlanes = 34;
    std::vector<std::vector<u64>> storage;
    void* values[kPlanes];
    void* adjoints[kPlanes];
    A64Tables() : storage(2 * kPlanes, std::vector<u64>(8192, 0)) {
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

class A64Kernel {
public:
    A64Kernel(u8 kind, const std::function<void(BinArm64F64Processor&)>& body, bool reverse = false) {
        std::memset(&a_, 0, sizeof a_);
        BinArm64F64Processor p(kind);
        p.reverse_kernel = reverse ? 1 : 0;
        p.begin_kernel("a64_test_kernel", 32, 15, 0);
        body(p);
        p.end_kernel();
        failed_ = p.failed != 0;
        if (failed_) return;
        p.take_artifact(&a_);
        installed_ = processor::install(a_);
    }
    ~A64Kernel() { artifact_destroy(&a_); }
    A64Kernel(const A64Kernel&) = delete;
    A64Kernel& operator=(const A64Kernel&) = delete;

    bool ready() const { return !failed_ && installed_; }
    void operator()(A64Tables& t) const { a_.entry(t.values, t.adjoints); }
    const KernelArtifact& artifact() const { return a_; }

private:
    KernelArtifact a_;
    bool failed_ = true;
    bool installed_ = false;
};

template <class E>
u64 bits_of(E x) {
    u64 b = 0;
    std::memcpy(&b, &x, sizeof x);
    return b;
}

// Equal bits, or both NaN (NaN payloads differ between hosts and instruction sets).
template <class E>
bool same_value(E got, E want) {
    if (want != want) return got != got;
    return bits_of(got) == bits_of(want);
}

}  // namespace vexang::test
