// Math routine calls of BinAvx2F64Processor: call-site bytes against GNU as, routine placement and
// call patching, the entry adapter, the chunking estimate, the refusals and the dispatch of bodies
// that have not landed; stand-in bodies run through the routine harness.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "processor/gnu_tools.h"
#include "processor/routine_harness.h"
#include "processor/x86/x86_forms.h"

namespace vexang {
namespace {

using P = BinAvx2F64Processor;
using test::hex;
using test::StandIn;

std::string bytes_of(const char* data, u64 from, u64 to) { return std::string(data + from, data + to); }

// Stand-in bodies. add_k0: S[0] = x; result x + K[0] in ymm3 (exercises rax, rcx and the result
// move). sub: x - y in ymm2. in_place: x * x in ymm0 (no result move).
u32 stand_in_add_k0(const MathRoutineEmitContext& c) {
    ByteBuffer& b = *c.code;
    const i32 row0 = static_cast<i32>(c.scratch_base * 32), k0 = static_cast<i32>(c.group_base * 8);
    P::vex3_mem(b, 1, 0, 1, 1, 0x11, 0, 0, 1, row0);  // vmovupd [rcx + row0], ymm0
    P::vex3_mem(b, 1, 0, 1, 1, 0x10, 1, 0, 0, k0);    // vmovupd ymm1, [rax + k0]
    P::vex3_mem(b, 1, 0, 1, 1, 0x10, 3, 0, 1, row0);  // vmovupd ymm3, [rcx + row0]
    x86::vaddpd(b, 3, 3, 1);
    return 3;
}
u32 stand_in_sub(const MathRoutineEmitContext& c) {
    x86::vsubpd(*c.code, 2, 0, 1);
    return 2;
}
u32 stand_in_in_place(const MathRoutineEmitContext& c) {
    x86::vmulpd(*c.code, 0, 0, 0);
    return 0;
}
constexpr u32 kAddK0Size = 8 + 9 + 9 + 9 + 5 + 5 + 1;  // plane loads, body, result move, ret

TEST(RoutineCalls, CallSitesEqualGnuAs) {
    StandIn exp_body(MathExp, stand_in_add_k0), sin_body(MathSin, stand_in_add_k0);
    StandIn pow_body(MathPow, stand_in_sub), atan2_body(MathAtan2, stand_in_sub);
    const std::string call = ".byte 0xE8, 0, 0, 0, 0\n";
    const struct {
        const char* what;
        std::function<void(P&)> emit;
        std::string listing;
    } cases[] = {
        {"exp_(7, 7)", [](P& p) { p.exp_(7, 7); },
         "sub rsp, 8\n{vex3} vmovapd ymm0, ymm7\n" + call + "{vex3} vmovapd ymm7, ymm0\n"},
        {"exp_ twice", [](P& p) { p.exp_(7, 7); p.exp_(7, 7); },
         "sub rsp, 8\n{vex3} vmovapd ymm0, ymm7\n" + call + "{vex3} vmovapd ymm7, ymm0\n{vex3} vmovapd ymm0, ymm7\n" +
             call + "{vex3} vmovapd ymm7, ymm0\n"},
        {"exp_(0, 0)", [](P& p) { p.exp_(0, 0); }, "sub rsp, 8\n" + call},
        {"pow_(3, 1, 0)", [](P& p) { p.pow_(3, 1, 0); },
         "sub rsp, 8\n{vex3} vmovapd ymm2, ymm0\n{vex3} vmovapd ymm0, ymm1\n{vex3} vmovapd ymm1, ymm2\n" + call +
             "{vex3} vmovapd ymm3, ymm0\n"},
        {"pow_(3, 0, 1)", [](P& p) { p.pow_(3, 0, 1); }, "sub rsp, 8\n" + call + "{vex3} vmovapd ymm3, ymm0\n"},
        {"pow_(3, 0, 0)", [](P& p) { p.pow_(3, 0, 0); },
         "sub rsp, 8\n{vex3} vmovapd ymm1, ymm0\n" + call + "{vex3} vmovapd ymm3, ymm0\n"},
        {"pow_(0, 5, 0)", [](P& p) { p.pow_(0, 5, 0); },
         "sub rsp, 8\n{vex3} vmovapd ymm1, ymm0\n{vex3} vmovapd ymm0, ymm5\n" + call},
        {"atan2_(4, 1, 9)", [](P& p) { p.atan2_(4, 1, 9); },
         "sub rsp, 8\n{vex3} vmovapd ymm0, ymm1\n{vex3} vmovapd ymm1, ymm9\n" + call + "{vex3} vmovapd ymm4, ymm0\n"},
        // sin writes r8: the plane pointer is loaded again after the call.
        {"sin_ resets the bank cache",
         [](P& p) {
             p.load_v(9, 1, 7);
             p.sin_(9, 9);
             p.load_v(10, 1, 7);
         },
         "{disp32} mov r8, qword ptr [rdi + 56]\n{vex3} {disp32} vmovupd ymm9, ymmword ptr [r8 + 32]\nsub rsp, 8\n"
         "{vex3} vmovapd ymm0, ymm9\n" + call + "{vex3} vmovapd ymm9, ymm0\n{disp32} mov r8, qword ptr [rdi + 56]\n"
         "{vex3} {disp32} vmovupd ymm10, ymmword ptr [r8 + 32]\n"},
    };
    test::GnuTools tools;
    ASSERT_TRUE(tools.ready());
    for (const auto& c : cases) {
        P p(ProcJitAvx2F64);
        test::set_driver_bases(p);
        p.begin_kernel("k", 15, 0, 0);
        c.emit(p);
        ASSERT_EQ(p.failed, 0) << c.what;
        std::string theirs, error;
        ASSERT_TRUE(tools.assemble(c.listing, theirs, error)) << c.what << ": " << error;
        EXPECT_EQ(hex(std::string(p.code->data, p.code->length)), hex(theirs)) << c.what;
    }
}

// The first call of a routine in a chunk counts its size and 16 bytes of padding; later calls and
// kernels without a chunk limit count nothing. The size is measured once and excludes padding.
TEST(RoutineCalls, PendingBytesAndSizeMemo) {
    StandIn exp_body(MathExp, stand_in_add_k0), pow_body(MathPow, stand_in_in_place);
    P p(ProcJitAvx2F64);
    test::set_driver_bases(p);
    p.set_chunk_limit(0x10000);
    p.begin_kernel("k", 15, 0, 0);
    p.mov(3, 4);  // odd length: measuring must not pad
    p.exp_(7, 7);
    EXPECT_EQ(p.routine_sizes[MathExp], kAddK0Size);
    EXPECT_EQ(p.pending_routine_bytes, kAddK0Size + 16);
    p.exp_(7, 7);
    EXPECT_EQ(p.pending_routine_bytes, kAddK0Size + 16);
    p.pow_(2, 3, 4);
    EXPECT_EQ(p.routine_size(MathPow), 8u + 5 + 1);  // no result move for a body answering ymm0
    EXPECT_EQ(p.pending_routine_bytes, kAddK0Size + 16 + 14 + 16);
    const u64 fixups = p.fixups->length / sizeof(CallFixup);
    EXPECT_EQ(fixups, 3u);

    P unlimited(ProcJitAvx2F64);
    test::set_driver_bases(unlimited);
    unlimited.begin_kernel("k", 15, 0, 0);
    unlimited.exp_(7, 7);
    EXPECT_EQ(unlimited.pending_routine_bytes, 0u);
    EXPECT_EQ(unlimited.routine_sizes[MathExp], 0u);
}

// A chunk calling cos and exp: exp is placed first, both at 16-byte boundaries padded with 0x90,
// each starting with the two plane loads and ending with ret; every call lands on its routine; the
// body ends with the frame's epilogue; the adapter follows the routines. The kernel runs.
TEST(RoutineCalls, PlacementPatchingAndAdapter) {
    StandIn exp_body(MathExp, stand_in_add_k0), cos_body(MathCos, stand_in_add_k0);
    P p(ProcJitAvx2F64);
    test::set_driver_bases(p);
    p.begin_kernel("placed", 15, 0, 0);
    p.load_v(6, 0, 7);
    p.cos_(8, 6);
    p.exp_(9, 6);
    p.cos_(10, 6);
    p.store_v(8, 1, 7);
    p.store_v(9, 2, 7);
    p.store_v(10, 3, 7);
    std::vector<CallFixup> calls(p.fixups->length / sizeof(CallFixup));
    std::memcpy(calls.data(), p.fixups->data, p.fixups->length);
    ASSERT_EQ(calls.size(), 3u);
    const u64 body_end = p.code->length;
    p.end_kernel();
    ASSERT_EQ(p.failed, 0);
    const char* code = p.code->data;
    const u64 length = p.code->length;
    EXPECT_EQ(hex(bytes_of(code, body_end, body_end + 8)), "48 83 C4 08 C5 F8 77 C3");

    const u64 exp_start = (body_end + 8 + 15) / 16 * 16;
    const u64 cos_start = (exp_start + kAddK0Size + 15) / 16 * 16;
    for (const u64 start : {exp_start, cos_start}) {
        EXPECT_EQ(hex(bytes_of(code, start, start + 8)), "48 8B 47 20 48 8B 4F 60");
        EXPECT_EQ(static_cast<u8>(code[start + kAddK0Size - 1]), 0xC3);
    }
    for (u64 i = body_end + 8; i < exp_start; ++i) EXPECT_EQ(static_cast<u8>(code[i]), 0x90) << i;
    for (u64 i = exp_start + kAddK0Size; i < cos_start; ++i) EXPECT_EQ(static_cast<u8>(code[i]), 0x90) << i;
    for (const CallFixup& f : calls) {
        EXPECT_EQ(static_cast<u8>(code[f.offset - 1]), 0xE8);
        i32 rel;
        std::memcpy(&rel, code + f.offset, 4);
        EXPECT_EQ(f.offset + 4 + rel, f.routine == MathExp ? exp_start : cos_start);
    }
    const u64 thunk = cos_start + kAddK0Size;
    EXPECT_EQ(p.win64_entry_offset, thunk);
    EXPECT_EQ(length, thunk + kWin64EntryThunkBytes);

    test::GnuTools tools;
    ASSERT_TRUE(tools.ready());
    std::string theirs, error;
    ASSERT_TRUE(tools.assemble("start:\n.skip " + std::to_string(thunk) + ", 0x90\n" + test::win64_thunk_listing(),
                               theirs, error))
        << error;
    EXPECT_EQ(hex(bytes_of(code, thunk, length)), hex(theirs.substr(thunk)));
    for (const std::string& line : tools.disassemble(std::string(code, length)))
        EXPECT_EQ(line.find("(bad)"), std::string::npos) << line;

    KernelArtifact a;
    p.take_artifact(&a);
    ASSERT_TRUE(processor::install(a));
    std::vector<double> rows(4 * 4), scratch(test::kScratchRows * 4);
    void* values[VEXAPI_VT_ClientEntries] = {};
    values[VEXAPI_VT_TranscConsts] = const_cast<double*>(VEXAPI_Ctl_TranscConstTable());
    values[VEXAPI_VT_MathScratch] = scratch.data();
    values[7] = rows.data();
    const double x[4] = {0.5, -3.0, 1e300, -0.0};
    std::memcpy(rows.data(), x, sizeof x);
    a.entry(values, values);
    const double* table = VEXAPI_Ctl_TranscConstTable();
    for (int l = 0; l < 4; ++l) {
        EXPECT_EQ(rows[4 + l], x[l] + table[1249]) << l;  // cos stand-in with the trigonometric group
        EXPECT_EQ(rows[8 + l], x[l] + table[1]) << l;     // exp stand-in with the exp group
        EXPECT_EQ(rows[12 + l], x[l] + table[1249]) << l;
    }
    artifact_destroy(&a);
}

TEST(RoutineCalls, AdapterOfA4KiBChunk) {
    ByteBuffer b;
    const std::string body(0x1000, '\x90');
    b.append_n(body.data(), body.size());
    P::emit_win64_entry(b, 0x1000);
    ASSERT_EQ(b.length, 0x10D2u);
    i32 rel;
    std::memcpy(&rel, b.data + 0x1000 + 106, 4);
    EXPECT_EQ(static_cast<u8>(b.data[0x1000 + 105]), 0xE8);
    EXPECT_EQ(rel, -4206);
    test::GnuTools tools;
    ASSERT_TRUE(tools.ready());
    std::string theirs, error;
    ASSERT_TRUE(tools.assemble("start:\n.skip 4096, 0x90\n" + test::win64_thunk_listing(), theirs, error)) << error;
    EXPECT_EQ(hex(std::string(b.data, b.length)), hex(theirs));
}

TEST(RoutineCalls, OverflowEstimate) {
    StandIn exp_body(MathExp, stand_in_add_k0);
    P p(ProcJitAvx2F64);
    test::set_driver_bases(p);
    p.set_chunk_limit(0x10000);
    p.begin_kernel("k", 15, 0, 0);
    EXPECT_FALSE(p.would_overflow_chunk(MathExp));  // an empty chunk never overflows
    EXPECT_FALSE(p.would_overflow_chunk(-1));
    const std::string filler(0x10000 - 9216, '\x90');
    p.code->append_n(filler.data(), filler.size());
    EXPECT_TRUE(p.would_overflow_chunk(MathExp));  // its routine is new to the chunk
    EXPECT_FALSE(p.would_overflow_chunk(-1));
    p.failed = 1;
    EXPECT_FALSE(p.would_overflow_chunk(MathExp));
    p.failed = 0;
    p.set_chunk_limit(0);
    EXPECT_FALSE(p.would_overflow_chunk(MathExp));
    // A routine already used in the chunk adds nothing beyond the pending bytes.
    P q(ProcJitAvx2F64);
    test::set_driver_bases(q);
    q.set_chunk_limit(0x10000);
    q.begin_kernel("k", 15, 0, 0);
    q.exp_(1, 1);
    const u64 room = 0x10000 - 9216 - q.pending_routine_bytes;
    const std::string more(room - q.code->length, '\x90');
    q.code->append_n(more.data(), more.size());
    EXPECT_FALSE(q.would_overflow_chunk(MathExp));
    q.code->put_u8(0x90);
    EXPECT_TRUE(q.would_overflow_chunk(MathExp));
}

TEST(RoutineCalls, Refusals) {
    for (i32 id = 0; id < 19; ++id) {
        P p(ProcJitAvx2F32);
        test::set_driver_bases(p);
        p.begin_kernel("k", 15, 0, 0);
        test::emit_routine_call(p, id, 3, 4, 5);
        EXPECT_EQ(p.failed, 1) << id;
        EXPECT_EQ(p.code->length, 0u) << id;
        EXPECT_EQ(p.fixups->length, 0u) << id;
    }
    // Bounds: the trigonometric group's constants reach 33312 bytes past its base, exp's scratch
    // two rows past the scratch base.
    const u64 trig_last = (0x7FFFFFFFull - 33312) / 8, scratch_last = 0x7FFFFFFFull / 32 - 2;
    const struct {
        u64 trig, scratch;
        i32 id;
        bool refused;
    } bounds[] = {{trig_last, 8, MathSin, false}, {trig_last + 1, 8, MathSin, true}, {trig_last + 1, 8, MathExp, false},
                  {1249, scratch_last, MathExp, false}, {1249, scratch_last + 1, MathExp, true},
                  {1249, ~0ull / 8, MathCos, true}};
    for (const auto& b : bounds) {
        P p(ProcJitAvx2F64);
        test::set_driver_bases(p);
        p.trig_base = b.trig;
        p.scratch_base = b.scratch;
        p.begin_kernel("k", 15, 0, 0);
        test::emit_routine_call(p, b.id, 3, 4, 5);
        EXPECT_EQ(p.failed, b.refused ? 1 : 0) << b.id << " " << b.trig << " " << b.scratch;
    }
    P p(ProcJitAvx2F64);
    p.begin_kernel("k", 15, 0, 0);
    EXPECT_EQ(p.routine_body(19), 0u);
    EXPECT_EQ(p.failed, 1);
    P q(ProcJitAvx2F64);
    q.begin_kernel("k", 15, 0, 0);
    EXPECT_EQ(q.routine_body(-1), 0u);
    EXPECT_EQ(q.failed, 1);
}

// A routine whose body is not linked in fails its kernel (no adapter); a kernel failed before its
// end keeps its epilogue and gets neither routines nor adapter.
TEST(RoutineCalls, RoutinesWithoutBodyFailTheKernel) {
    const MathRoutineBody linked[19] = {emit_exp_body,  emit_log_body,   emit_pow_body,   nullptr,        nullptr,
                                        emit_tanh_body, emit_erf_body,   emit_erfc_body,  emit_sin_body,  emit_cos_body,
                                        emit_tan_body,  emit_atan_body,  emit_asin_body,  emit_acos_body, emit_asinh_body,
                                        emit_acosh_body, emit_atanh_body, emit_atan2_body, emit_cbrt_body};
    const bool hyperbolic = true;  // sinh and cosh are assembled from the hyperbolic pieces
    for (i32 id = 0; id < 19; ++id) {
        const bool present = (id == MathSinh || id == MathCosh) ? hyperbolic : linked[id] != nullptr;
        P p(ProcJitAvx2F64);
        test::set_driver_bases(p);
        p.begin_kernel("k", 15, 0, 0);
        test::emit_routine_call(p, id, 3, 4, 5);
        const u64 body = p.code->length;
        p.end_kernel();
        EXPECT_EQ(p.failed, present ? 0 : 1) << id;
        if (!present) {
            EXPECT_EQ(p.win64_entry_offset, 0u) << id;  // no adapter
        }
        // A kernel that failed before its end keeps only its epilogue: no routines, no adapter.
        P q(ProcJitAvx2F64);
        test::set_driver_bases(q);
        q.begin_kernel("k", 15, 0, 0);
        test::emit_routine_call(q, id, 3, 4, 5);
        q.failed = 1;
        q.end_kernel();
        EXPECT_EQ(q.code->length, body + 8) << id;  // add rsp, 8; vzeroupper; ret
        // With a stand-in every routine places.
        StandIn stand_in(id, test::routine_takes_two_arguments(id) ? stand_in_sub : stand_in_add_k0);
        test::RoutineHarness h(id);
        EXPECT_TRUE(h.ready()) << id;
    }
}

// Stand-ins through the harness on both four-lane kinds: the argument moves of every register
// pattern and the group and scratch bases reach the body.
TEST(RoutineCalls, StandInsRunThroughTheHarness) {
    StandIn exp_body(MathExp, stand_in_add_k0), erf_body(MathErf, stand_in_add_k0);
    StandIn pow_body(MathPow, stand_in_sub), atan2_body(MathAtan2, stand_in_sub);
    const double table_exp = VEXAPI_Ctl_TranscConstTable()[1], table_erf = VEXAPI_Ctl_TranscConstTable()[473];
    const std::vector<double> x = {0.5, -3.0, 1e300, -0.0, 7.25, 1e-310, 2.0};
    const std::vector<double> y = {1.5, 4.0, -1e300, 0.0, -7.0, 3.0, 2.0};
    for (u8 kind : {ProcJitAvx2F64, ProcJitX64ScalarF64}) {
        std::vector<double> out(x.size());
        for (const auto& [id, base] : {std::pair{MathExp, table_exp}, std::pair{MathErf, table_erf}}) {
            test::RoutineHarness h(id, kind);
            ASSERT_TRUE(h.ready());
            h.run(x.data(), nullptr, out.data(), x.size());
            for (size_t i = 0; i < x.size(); ++i) EXPECT_EQ(out[i], x[i] + base) << kind << " " << id << " " << i;
        }
        const u16 regs[][2] = {{6, 7}, {1, 0}, {0, 1}, {0, 5}, {5, 0}, {1, 2}, {2, 1}};
        for (i32 id : {MathPow, MathAtan2}) {
            for (const auto& r : regs) {
                test::RoutineHarness h(id, kind, r[0], r[1]);
                ASSERT_TRUE(h.ready());
                h.run(x.data(), y.data(), out.data(), x.size());
                for (size_t i = 0; i < x.size(); ++i)
                    EXPECT_EQ(out[i], x[i] - y[i]) << kind << " " << id << " regs " << r[0] << "," << r[1];
            }
        }
    }
}

}  // namespace
}  // namespace vexang
