// Runs one routine body or building block over long buffers of 4-lane operands: a System V
// function, installed with the engine's installer, that loops over the buffers, copies each
// input group of four lanes into a scratch row or a ymm register, runs the emitted code with rax
// and rcx holding the constant table and the scratch plane (as inside a routine), and copies the
// named registers and rows out.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <vector>

#include "codegen/codegen_context.h"
#include "compile/artifact_install.h"
#include "math/transc_const_table.h"
#include "processor/x86/bin_avx2_processor.h"
#include "processor/x86/routines/routine_emit.h"

namespace vexang::test {

// Where an operand enters or a result leaves: a ymm register or a scratch row (relative to the
// scratch base).
struct Io {
    bool reg;
    u32 index;
};
inline Io ymm(u32 n) { return {true, n}; }
inline Io row(u32 i) { return {false, i}; }

// The scratch base of the routine under test and the plane's size in rows: above the soft
// divide's rows and spill rows of the codegen context set below.
constexpr u64 kTestScratchBase = 8;
constexpr u64 kLoopScratchRows = 320;

// The driver's codegen context for the 4-lane kinds; the harness sets it before emitting.
inline void set_test_codegen_context() {
    set_codegen_tls_context(kSoftDivideConstBase, kSoftDivideScratchBase, kSoftDivideSpillBase);
}

class RoutineLoop {
public:
    using Body = std::function<void(const MathRoutineEmitContext&)>;

    RoutineLoop(std::vector<Io> ins, std::vector<Io> outs, u64 group_base, const Body& body)
        : ins_(std::move(ins)), outs_(std::move(outs)), scratch_(kLoopScratchRows * 4, 0) {
        set_test_codegen_context();
        build_transc_const_table();
        ByteBuffer b;
        const u32 n_in = static_cast<u32>(ins_.size());
        const MathRoutineEmitContext ctx{&b, group_base, kTestScratchBase};
        rt::Emitter e(ctx);
        const u64 top = b.length;
        load_planes(b);
        for (int pass = 0; pass < 2; ++pass)  // rows first, then registers (ymm0 carries rows)
            for (u32 j = 0; j < n_in; ++j) {
                if (ins_[j].reg != (pass == 1)) continue;
                pointer(b, j);
                const u32 dst = ins_[j].reg ? ins_[j].index : 0;
                BinAvx2F64Processor::vex3_mem(b, 1, 0, 1, 1, 0x10, dst, 0, 9, 0);
                if (!ins_[j].reg) e.store(e.S(ins_[j].index), rt::Ymm{0});
                advance(b, j);
            }
        const u64 body_start = b.length;
        body(ctx);
        body_bytes_.assign(b.data + body_start, b.data + b.length);
        load_planes(b);
        for (int pass = 0; pass < 2; ++pass)  // registers first, then rows through ymm0
            for (u32 j = 0; j < outs_.size(); ++j) {
                if (outs_[j].reg != (pass == 0)) continue;
                pointer(b, n_in + j);
                const u32 src = outs_[j].reg ? outs_[j].index : 0;
                if (!outs_[j].reg) e.load(rt::Ymm{0}, e.S(outs_[j].index));
                BinAvx2F64Processor::vex3_mem(b, 1, 0, 1, 1, 0x11, src, 0, 9, 0);
                advance(b, n_in + j);
            }
        const u8 dec[3] = {0x49, 0xFF, 0x8A};  // dec qword [r10 + disp32]
        b.append_n(dec, 3);
        b.put_u32(8 * kCountSlot);
        b.put_u8(0x0F);  // jnz top
        b.put_u8(0x85);
        b.put_u32(static_cast<u32>(static_cast<i64>(top) - static_cast<i64>(b.length + 4)));
        const u8 tail[5] = {0xC5, 0xF8, 0x77, 0xC3, 0xC3};  // vzeroupper; ret; the entry stand-in
        b.append_n(tail, 5);

        std::memset(&a_, 0, sizeof a_);
        a_.kind = ProcJitAvx2F64;
        std::strcpy(a_.entry_name, "routine_loop");
        a_.code_length = b.length;
        a_.win64_entry_offset = static_cast<u32>(b.length - 1);
        a_.code = reinterpret_cast<u8*>(b.take());
        installed_ = processor::install(a_);
    }
    ~RoutineLoop() { artifact_destroy(&a_); }
    RoutineLoop(const RoutineLoop&) = delete;
    RoutineLoop& operator=(const RoutineLoop&) = delete;

    bool ready() const { return installed_; }
    // The bytes the body appended.
    const std::vector<u8>& body_bytes() const { return body_bytes_; }
    // The scratch plane as the last group left it.
    const std::vector<double>& scratch() const { return scratch_; }

    // n lanes (a multiple of 4) of every input buffer in, of every output buffer out.
    void run(const std::vector<const double*>& in, const std::vector<double*>& out, size_t n) {
        ASSERT_TRUE(installed_);
        ASSERT_EQ(in.size(), ins_.size());
        ASSERT_EQ(out.size(), outs_.size());
        ASSERT_EQ(n % 4, 0u);
        if (n == 0) return;
        Control c{};
        for (size_t j = 0; j < in.size(); ++j) c.ptr[j] = const_cast<double*>(in[j]);
        for (size_t j = 0; j < out.size(); ++j) c.ptr[in.size() + j] = out[j];
        c.ptr[kCountSlot] = reinterpret_cast<double*>(static_cast<uintptr_t>(n / 4));
        void* values[32] = {};
        void* adjoints[32] = {};
        values[4] = const_cast<double*>(transc_const_table());
        values[12] = scratch_.data();
        values[13] = &c;
        a_.entry(values, adjoints);
    }

private:
    static constexpr u32 kCountSlot = 16;
    struct Control {
        double* ptr[kCountSlot + 1];
    };

    // rax = values[4], rcx = values[12], r10 = values[13] (the control block)
    static void load_planes(ByteBuffer& b) {
        const u8 bytes[12] = {0x48, 0x8B, 0x47, 0x20, 0x48, 0x8B, 0x4F, 0x60, 0x4C, 0x8B, 0x57, 0x68};
        b.append_n(bytes, sizeof bytes);
    }
    // r9 = control pointer j
    static void pointer(ByteBuffer& b, u32 j) {
        const u8 bytes[3] = {0x4D, 0x8B, 0x8A};
        b.append_n(bytes, 3);
        b.put_u32(8 * j);
    }
    // control pointer j += 32
    static void advance(ByteBuffer& b, u32 j) {
        const u8 bytes[3] = {0x49, 0x83, 0x82};
        b.append_n(bytes, 3);
        b.put_u32(8 * j);
        b.put_u8(32);
    }

    std::vector<Io> ins_, outs_;
    std::vector<double> scratch_;
    std::vector<u8> body_bytes_;
    KernelArtifact a_;
    bool installed_ = false;
};

inline u64 bits(double x) { return std::bit_cast<u64>(x); }
inline double dbl(u64 b) { return std::bit_cast<double>(b); }

}  // namespace vexang::test
