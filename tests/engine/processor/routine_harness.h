// The oracle harness of the out-of-line math routines: a kernel that loads its argument (and a
// second one for pow and atan2) from per-lane rows, calls one routine and stores ymm0, built and
// installed as the compile driver builds kernels (the ten group bases, scratch base 8, the
// thread's soft-divide context) and run over value planes whose plane 4 is the engine's
// transcendental constant table and plane 12 the 448 scratch rows a replay provides.
//
//   RoutineHarness h(MathExp);                 // kind 11: four lanes per call
//   ASSERT_TRUE(h.ready());
//   h.run(xs.data(), nullptr, out.data(), n);  // out[i] = exp(xs[i]) through the routine
//
// A test that needs a routine before its body lands installs a stand-in with
// set_math_routine_stand_in (math_routine_body.h) and removes it again (StandIn does both).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codegen/codegen_context.h"
#include "compile/artifact_install.h"
#include "math/math_routines.h"
#include "processor/x86/bin_avx2_processor.h"
#include "processor/x86/math_routine_body.h"
#include "vexaNG/apiNG.h"

namespace vexang::test {

// The group bases (exp, log, pow, hyperbolic, erf, trigonometric, inverse trigonometric,
// atan2-cbrt, inverse hyperbolic, divide) and the scratch base of the compile drivers.
inline constexpr u64 kRoutineGroupBases[10] = {1, 81, 181, 373, 473, 1249, 5413, 5713, 5609, 5953};
inline constexpr u64 kRoutineScratchBase = 8;
inline constexpr u64 kScratchRows = 448;

inline void set_driver_bases(BinAvx2F64Processor& p) {
    u64* const fields[10] = {&p.exp_base,  &p.log_base,          &p.pow_base,        &p.hyperbolic_base,
                             &p.erf_base,  &p.trig_base,         &p.inverse_trig_base, &p.atan2_cbrt_base,
                             &p.inverse_hyperbolic_base, &p.divide_base};
    for (int i = 0; i < 10; ++i) *fields[i] = kRoutineGroupBases[i];
    p.set_scratch_base(kRoutineScratchBase);
}

// Installs a stand-in body for one routine for the lifetime of the object.
class StandIn {
public:
    StandIn(i32 id, MathRoutineBody body) : id_(id), previous_(set_math_routine_stand_in(id, body)) {}
    ~StandIn() { set_math_routine_stand_in(id_, previous_); }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

private:
    i32 id_;
    MathRoutineBody previous_;
};

inline bool routine_takes_two_arguments(i32 id) { return id == MathPow || id == MathAtan2; }

// The call site of routine id on the processor (d, a, b as the lowering passes them).
inline void emit_routine_call(BinAvx2F64Processor& p, i32 id, u16 d, u16 a, u16 b) {
    switch (id) {
        case MathExp: p.exp_(d, a); break;
        case MathLog: p.log_(d, a); break;
        case MathPow: p.pow_(d, a, b); break;
        case MathSinh: p.sinh_(d, a); break;
        case MathCosh: p.cosh_(d, a); break;
        case MathTanh: p.tanh_(d, a); break;
        case MathErf: p.erf_(d, a); break;
        case MathErfc: p.erfc_(d, a); break;
        case MathSin: p.sin_(d, a); break;
        case MathCos: p.cos_(d, a); break;
        case MathTan: p.tan_(d, a); break;
        case MathAtan: p.atan_(d, a); break;
        case MathAsin: p.asin_(d, a); break;
        case MathAcos: p.acos_(d, a); break;
        case MathAsinh: p.asinh_(d, a); break;
        case MathAcosh: p.acosh_(d, a); break;
        case MathAtanh: p.atanh_(d, a); break;
        case MathAtan2: p.atan2_(d, a, b); break;
        default: p.cbrt_(d, a); break;
    }
}

class RoutineHarness {
public:
    // Bank 7 (per-lane doubles; one cell per slot in kind 20): slot 0 the first argument, slot 1 the
    // second, slot 2 the result.
    static constexpr u32 kBank = 7;

    // kind: ProcJitAvx2F64 (four lanes per call) or ProcJitX64ScalarF64 (one value per call).
    // a, b: the registers the arguments are loaded into before the call.
    explicit RoutineHarness(i32 id, u8 kind = ProcJitAvx2F64, u16 a = 6, u16 b = 7)
        : lanes_(kind == ProcJitX64ScalarF64 ? 1 : 4), scratch_(kScratchRows * 4, 0.0),
          rows_(3 * 4, 0.0) {
        std::memset(&artifact_, 0, sizeof artifact_);
        const bool scalar = kind == ProcJitX64ScalarF64;
        set_codegen_tls_context(kSoftDivideConstBase, scalar ? kSoftDivideScratchBaseScalar : kSoftDivideScratchBase,
                                scalar ? kSoftDivideSpillBaseScalar : kSoftDivideSpillBase);
        BinAvx2F64Processor p(kind);
        set_driver_bases(p);
        p.begin_kernel("routine_harness", 15, 0, 0);
        p.load_v(a, 0, kBank);
        if (routine_takes_two_arguments(id)) p.load_v(b, 1, kBank);
        emit_routine_call(p, id, 0, a, b);
        p.store_v(0, 2, kBank);
        p.end_kernel();
        failed_ = p.failed != 0;
        if (failed_) return;
        p.take_artifact(&artifact_);
        installed_ = processor::install(artifact_);
        for (void*& v : values_) v = nullptr;
        values_[VEXAPI_VT_TranscConsts] = const_cast<double*>(VEXAPI_Ctl_TranscConstTable());
        values_[VEXAPI_VT_MathScratch] = scratch_.data();
        values_[kBank] = rows_.data();
    }
    ~RoutineHarness() { artifact_destroy(&artifact_); }
    RoutineHarness(const RoutineHarness&) = delete;
    RoutineHarness& operator=(const RoutineHarness&) = delete;

    bool failed() const { return failed_; }
    bool ready() const { return !failed_ && installed_; }
    const KernelArtifact& artifact() const { return artifact_; }
    int lanes() const { return lanes_; }

    // out[i] = routine(x[i]) (or routine(x[i], y[i])); a short last group repeats its last input.
    void run(const double* x, const double* y, double* out, size_t n) {
        for (size_t i = 0; i < n; i += lanes_) {
            for (int l = 0; l < lanes_; ++l) {
                const size_t k = i + l < n ? i + l : n - 1;
                rows_[l] = x[k];
                rows_[lanes_ + l] = y ? y[k] : 0.0;
            }
            artifact_.entry(values_, values_);
            for (int l = 0; l < lanes_ && i + l < n; ++l) out[i + l] = rows_[2 * lanes_ + l];
        }
    }

private:
    int lanes_;
    std::vector<double> scratch_;
    std::vector<double> rows_;
    void* values_[VEXAPI_VT_ClientEntries];
    KernelArtifact artifact_;
    bool failed_ = true;
    bool installed_ = false;
};

}  // namespace vexang::test
