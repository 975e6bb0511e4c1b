// Builds a C++ kernel from emitter calls on a CPackProcessor, installs it with the engine's
// installer (the system compiler) and calls it on hand-made value and adjoint tables.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "compile/artifact_install.h"
#include "compile/host_gate.h"
#include "lane_pack/lane_pack.h"
#include "processor/c_pack/c_pack_processor.h"
#include "processor/kernel_harness.h"
#include "host_isa.h"

namespace vexang::test {

// A C++ kind and the workspace kind whose interpreter it must agree with.
template <class K, u8 Proc>
struct CppTarget {
    using Kind = K;
    using E = typename K::E;
    using I = typename K::I;
    static constexpr u8 proc = Proc;
    static constexpr int W = K::W;
};
using CppScalarF64 = CppTarget<KindScalarF64, ProcCppScalarF64>;
using CppAvx2F64 = CppTarget<KindAvx2F64, ProcCppAvx2F64>;
using CppAvx512F64 = CppTarget<KindAvx512F64, ProcCppAvx512F64>;
using CppScalarKmaskF64 = CppTarget<KindScalarF64, ProcCppScalarKmaskF64>;
using CppAvx2KmaskF64 = CppTarget<KindAvx2F64, ProcCppAvx2KmaskF64>;
using CppScalarF32 = CppTarget<KindScalarF32, ProcCppScalarF32>;
using CppAvx2F32 = CppTarget<KindAvx2F32, ProcCppAvx2F32>;
using CppAvx512F32 = CppTarget<KindAvx512F32, ProcCppAvx512F32>;

// Whether this host runs kernels built with the kind's instruction-set flags.
inline bool host_runs_cpp_kind(u8 kind) {
    switch (kind) {
        case ProcCppAvx2F64:
        case ProcCppAvx2F32: return vexa_test::host_runs(vexa_test::HostIsa::Avx2, "C++ kernels of this kind");
        case ProcCppAvx512F64:
        case ProcCppAvx2KmaskF64:
        case ProcCppAvx512F32: return vexa_test::host_runs(vexa_test::HostIsa::Avx512, "C++ kernels of this kind");
        default: return true;
    }
}

class CppKernel {
public:
    CppKernel(u8 kind, const std::function<void(processor::CPackProcessor&)>& body, u32 values = 32,
              u32 masks = 16, const char* name = "test_kernel") {
        std::memset(&a_, 0, sizeof a_);
        processor::CPackProcessor p(kind);
        p.begin_kernel(name, values, masks, 0);
        body(p);
        p.end_kernel();
        refused_ = p.unsupported != 0;
        if (refused_) return;
        p.take_artifact(&a_);
        installed_ = processor::install(a_);
    }
    ~CppKernel() { artifact_destroy(&a_); }
    CppKernel(const CppKernel&) = delete;
    CppKernel& operator=(const CppKernel&) = delete;

    bool refused() const { return refused_; }
    bool ready() const { return !refused_ && installed_; }
    const KernelArtifact& artifact() const { return a_; }
    void operator()(void* const* v, void* const* d) const { a_.entry(v, d); }
    void operator()(Workspace& w) const { a_.entry(w.values, w.adjoints); }

private:
    KernelArtifact a_;
    bool refused_ = true;
    bool installed_ = false;
};

// Non-NaN lanes bit for bit, NaN lanes NaN.
template <class E>
bool same_value(E got, E want) {
    if (want != want) return got != got;
    return bits_of(got) == bits_of(want);
}

}  // namespace vexang::test
