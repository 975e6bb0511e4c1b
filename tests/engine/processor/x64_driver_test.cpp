// The x86-64 machine-code driver on recorded tapes: tapes compiled with ids 13, 16 and 21 (kinds
// 11, 20, 12) through the compile API replay every value plane bit for bit as uncompiled copies; the variant choice; chunked kernels built under a chunk limit
// (in a child process through VEXANG_KERNEL_CHUNK_BYTES) and installed all or nothing; every chunk
// entered through its Windows x64 adapter; the scratch rows the kernels address.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "codegen/codegen_context.h"
#include "codegen/lowering_instances.h"
#include "compile/child_process.h"
#include "compile/compiled_kernel_table.h"
#include "compile/host_gate.h"
#include "compile/x64_driver.h"
#include "processor/gnu_tools.h"
#include "processor/routine_harness.h"
#include "processor/x86/x86_forms.h"
#include "replay/public_recording.h"
#include "replay/workspace_fixture.h"
#include "record/double/opcodes.h"
#include "vexaNG/apiNG_array.h"
#include "vexaNG/apiNG_compile.h"
#include "host_isa.h"

namespace vexang::test {
namespace {

using testing_support::PublicRecording;

// The workspace planes plus the single-precision copies float kernels read and the math planes.
template <class K>
struct KernelWorkspace : testing_support::Workspace<K> {
    // Four doubles per row, 32 bytes, whatever the lane count of K. The plane table keeps a raw
    // pointer into this vector, so the workspace must outlive the replays that use it and the
    // vector must not be resized.
    std::vector<double> scratch;
    explicit KernelWorkspace(Tape* t) : testing_support::Workspace<K>(t), scratch(kScratchRows * 4, 0.0) {
        // The constant planes belong to the tape, which must stay alive as long as the workspace.
        // The casts are there because the table holds pointers to non-const data.
        this->v[VEXAPI_VT_F32Constants] = const_cast<float*>(VEXAPI_Ctl_TapeF32ConstPlane(t));
        this->v[VEXAPI_VT_I32Constants] = const_cast<int32_t*>(VEXAPI_Ctl_TapeI32ConstPlane(t));
        for (int b : {2, 6, 8, 10})
            this->v[VEXAPI_VT_F32FrozenBase + b] = const_cast<float*>(VEXAPI_Ctl_TapeF32FrozenPlane(t, b));
        this->v[VEXAPI_VT_TranscConsts] = const_cast<double*>(VEXAPI_Ctl_TranscConstTable());
        // Taken in the constructor body, after the vector has its final size.
        this->v[VEXAPI_VT_MathScratch] = scratch.data();
    }
};

// Every value bank, bit for bit.
template <class K>
void expect_same_planes(const testing_support::Workspace<K>& want, const testing_support::Workspace<K>& got,
                        const std::string& what) {
    // Comparing bytes instead of numbers makes 0.0 and -0.0 differ and lets equal NaN patterns
    // match, neither of which == would do.
    for (int b : {1, 3, 5, 7, 9, 11, 13, 15}) {
        // Equal sizes are checked first because the loop below indexes both stores by the size of
        // one.
        ASSERT_EQ(want.value_store[b].size(), got.value_store[b].size());
        const std::vector<u8>& w = want.value_store[b];
        const std::vector<u8>& g = got.value_store[b];
        for (size_t at = 0; at < w.size(); ++at)
            ASSERT_EQ(w[at], g[at]) << what << " bank " << b << " byte " << at;
    }
}

// Mixes ordinary values with those on which implementations tend to differ: both zeros,
// infinities, NaN, a denormal, ties such as 2.5 and -3.5 for the rounding operations, and values
// such as 3e9 and 1e14 beyond 32-bit integers.
const double kGrid[] = {0.3,  -0.0, INFINITY, -INFINITY, NAN,  1e-310, -2.5, 1e300, 0.5,  1e14, 2.5,  -3.5,
                        27.3, 15.0, 0.0,      -1.0,      7.0,  3.75,   1.0,  2.0,   -0.5, 4.5,  -1e9, 3e9};
constexpr int kGridSize = sizeof kGrid / sizeof kGrid[0];

// Three segments without transcendentals: floating arithmetic, comparisons and selects; integer
// and bool operations; array reads and lower bounds over constant and variable elements.
struct Model {
    // Recording happens in the constructor. Two models built one after the other hold the same
    // operations on separate tapes, so one can be compiled and the other kept as the reference.
    PublicRecording rec;
    double *x, *y, *s;
    // Codes under which the tape knows the inputs; set_inputs needs them to address the value
    // planes.
    u64 cx = 0, cy = 0, cs = 0;
    // The recorder is given the addresses of these cells. A deque keeps them valid while it grows
    // at the end, which a vector would not.
    std::deque<int64_t> ints;
    std::deque<bool> bools;
    std::deque<double> dbl;
    // The two middle elements are overwritten by recorded assignments later, the outer two stay
    // constants, so lookups in this array meet both sorts of element.
    double mixed[4] = {-1.0, 0, 0, 8.0};
    int64_t* i(int64_t v) { return &ints.emplace_back(v); }
    bool* b(bool v) { return &bools.emplace_back(v); }
    double* d(double v) { return &dbl.emplace_back(v); }
    Model() {
        x = rec.cell(0.3);
        y = rec.cell(1.7);
        s = rec.cell(2.0);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        // A scalar input has one value for all lanes, which is why set_inputs writes just lane 0
        // of it.
        VEXAPI_MarkAsInputScalar(s);
        double* p = d(*x * *y);
        VEXAPI_Mtt(x, y, p);
        VEXAPI_Att(p, s, d(0));
        VEXAPI_Stt(x, y, d(0));
        VEXAPI_Dtt(x, y, d(0));
        VEXAPI_Dct(1.0, s, d(0));
        VEXAPI_Stc(x, -0.0, d(0));
        VEXAPI_Nt(p, d(0));
        VEXAPI_Sqrtt(y, d(0));
        VEXAPI_Abst(x, d(0));
        VEXAPI_Maxtt(x, y, d(0));
        VEXAPI_Mintt(x, s, d(0));
        // The x86 maximum returns its second operand when either one is NaN, so a kernel that
        // swapped the operands would show here.
        VEXAPI_Maxtc(x, NAN, d(0));
        VEXAPI_Floort(x, d(0));
        VEXAPI_Ceilt(y, d(0));
        VEXAPI_Trunct(p, d(0));
        bool* lt = b(true);
        VEXAPI_CmpLT(x, y, lt);
        bool* ne = b(false);
        VEXAPI_CmpNE(x, s, ne);
        VEXAPI_CmpGE(p, y, b(false));
        VEXAPI_IsNan(x, b(false));
        VEXAPI_If(lt, x, y, d(0));
        VEXAPI_If(ne, p, s, d(0));
        // Ends the first segment. lt and ne are used again in the second, so their values must
        // pass between segments through the value planes.
        VEXAPI_CheckPoint();
        int64_t* n = i(0);
        // The grid feeds NaN, infinities and huge values into these conversions, so the results
        // for inputs outside the integer range have to agree too.
        VEXAPI_iIntRoundFromDouble(x, n);
        int64_t* m = i(1);
        VEXAPI_iIntTruncFromDouble(y, m);
        int64_t* sum = i(1);
        VEXAPI_iIntAtt(n, m, sum);
        VEXAPI_iIntStt(n, m, i(0));
        VEXAPI_iIntMtt(n, m, i(0));
        static const int64_t five = 5;  // not active: recorded as an integer constant
        VEXAPI_iIntAtt(n, &five, i(0));
        bool* ilt = b(true);
        VEXAPI_iIntCmpLT(n, m, ilt);
        VEXAPI_iIntCmpEQ(n, m, b(false));
        VEXAPI_iIntCmpGT(n, m, b(false));
        // Combines a bool from a floating comparison with one from an integer comparison; both
        // kinds must have the same representation in a kernel.
        bool* both = b(true);
        VEXAPI_BoolAnd(lt, ilt, both);
        VEXAPI_BoolOr(ne, ilt, b(false));
        VEXAPI_BoolXor(lt, ne, b(false));
        VEXAPI_BoolNot(both, b(false));
        int64_t* pick = i(0);
        VEXAPI_iIntIf(both, n, m, pick);
        VEXAPI_iIntToDouble(pick, d(0));
        VEXAPI_CheckPoint();
        static const double table[4] = {10.5, -20.25, 30.125, 1e300};
        // The index is computed from the inputs and the grid drives it far outside the four
        // elements, so both replays must treat such an index alike.
        VEXAPI_iIntArrayGetD(table, 1, 4, sum, d(0));
        // The middle element exceeds 32 bits, so a read that dropped the upper half would be
        // noticed.
        static const int64_t itable[3] = {7, (int64_t{1} << 40) + 3, -9};
        VEXAPI_iIntArrayGetI(itable, 1, 3, n, i(0));
        // From here on mixed[1] follows y and mixed[2] follows x; reads of the array recorded
        // before these assignments would see plain constants.
        VEXAPI_Assign(y, &mixed[1], 0);
        VEXAPI_Assign(x, &mixed[2], 0);
        VEXAPI_iIntArrayGetD(mixed, 1, 4, m, d(0));
        static const double sorted[4] = {1, 2, 2, 3};
        VEXAPI_iIntLowerBound(sorted, 1, 4, y, i(0));
        VEXAPI_iIntLowerBound(mixed, 1, 4, x, i(0));  // variable elements: array kind 1
        // Marks the intermediate results as outputs as well, not just the last ones.
        for (int64_t& v : ints) VEXAPI_iIntMarkAsOutput(&v);
        for (bool& v : bools) VEXAPI_BoolMarkAsOutput(&v);
        for (double& v : dbl) VEXAPI_MarkAsOutput(&v);
        // The codes are fetched before the recording is stopped.
        cx = rec.code(x);
        cy = rec.code(y);
        cs = rec.code(s);
        rec.stop();
    }
};

template <class K>
void set_inputs(testing_support::Workspace<K>& w, u64 cx, u64 cy, u64 cs, int run) {
    using E = typename K::E;
    // Slides a window of K::W values over the grid. With W = 4 and run 1, x receives NAN, 1e-310,
    // -2.5, 1e300 and y, five places further on, 1e14, 2.5, -3.5, 27.3. The modulo wraps at the
    // end of the 24 values.
    for (int l = 0; l < K::W; ++l) {
        w.set_value(cx, l, static_cast<E>(kGrid[(run * K::W + l) % kGridSize]));
        w.set_value(cy, l, static_cast<E>(kGrid[(run * K::W + l + 5) % kGridSize]));
    }
    // Written after the lanes: a caller that passes the code of y here as well replaces lane 0 of
    // y.
    w.set_value(cs, 0, static_cast<E>(kGrid[(run + 9) % kGridSize]));
}

// Ties together the three numbers of one backend: the id given to the compile API, the processor
// kind found in the artifact, and the workspace kind used for the replay.
struct IdCase {
    u32 id;
    u8 kind;
    i32 workspace;
};
const IdCase kIds[] = {{13, ProcJitAvx2F64, VEXAPI_WS_Avx2F64},
                       {16, ProcJitX64ScalarF64, VEXAPI_WS_ScalarF64},
                       {21, ProcJitAvx2F32, VEXAPI_WS_Avx2F32}};

// Compiled with the id through the compile API, the tape replays as an uncompiled copy, all lanes.
template <class K>
void compiled_tape_matches(const IdCase& c) {
    // Separate recordings, each addressed with its own codes below. Compiling one leaves the other
    // to the interpreter.
    Model compiled, plain;
    Tape* t = compiled.rec.tape;
    ASSERT_EQ(t->checkpoints.size + 1, 3u);
    // The segment range includes both ends, so 0 to 2 covers all three. The result counts the
    // segments that were compiled.
    const u64 n = VEXAPI_Ctl_TapeCompile(t, 0, 2, static_cast<VEXAPI_CompileBackend>(c.id));
    std::string which;
    for (u64 s = 0; s < 3; ++s) which += VEXAPI_Ctl_TapeSegmentCompiled(t, s) ? '1' : '0';
    // Float kernels have no array operations: that segment stays interpreted.
    const bool f32 = c.kind == ProcJitAvx2F32;
    EXPECT_EQ(which, f32 ? "110" : "111") << c.id;
    EXPECT_EQ(n, f32 ? 2u : 3u);
    const CompiledKernelEntry& e = compiled_table(t)->entries()[0];
    EXPECT_STREQ(e.artifact.entry_name, "vexang_seg_0");
    EXPECT_EQ(e.artifact.kind, c.kind);
    // Counts the chunks after the first, so a kernel in one piece has 0.
    EXPECT_EQ(e.chunk_count, 0u);
    // Runs until the lanes have gone over the grid twice, which is 12 runs for a width of 4 and 48
    // for a width of 1.
    for (int run = 0; run * K::W < 2 * kGridSize; ++run) {
        // Fresh workspaces for each run, so that no value of the previous run can hide a store
        // that a kernel left out.
        KernelWorkspace<K> want(plain.rec.tape), got(t);
        set_inputs<K>(want, plain.cx, plain.cy, plain.cs, run);
        set_inputs<K>(got, compiled.cx, compiled.cy, compiled.cs, run);
        ReplayStats ws{}, gs{};
        VEXAPI_Ctl_ForwardWS(plain.rec.tape, want.v, want.d, &want.flags, K::kind, &ws);
        VEXAPI_Ctl_ForwardWS(t, got.v, got.d, &got.flags, K::kind, &gs);
        // Without these two checks a compiled tape that fell back to the interpreter would pass,
        // since the interpreter would be compared with itself. For floats the flag is set although
        // one segment is interpreted.
        EXPECT_FALSE(ws.forward_used_compiled);
        EXPECT_TRUE(gs.forward_used_compiled);
        expect_same_planes<K>(want, got, "id " + std::to_string(c.id) + " run " + std::to_string(run));
    }
}

TEST(X64Driver, CompiledTapesReplayAsUncompiledCopies) {
    VEXA_REQUIRE_BACKEND(13);
    // Turns the runtime workspace kind into a type: the lambda receives a tag object and takes its
    // type as K.
    for (const IdCase& c : kIds) with_workspace_kind(c.workspace, [&](auto k) { compiled_tape_matches<decltype(k)>(c); });
}

// One-segment tapes for the variant choice.
struct OneSegment {
    PublicRecording rec;
    double *x, *y;
    std::deque<int64_t> ints;
    std::deque<double> dbl;
    double mixed[3] = {0, 2, 4};
    // Each letter of ops appends its operations to one addition that is present in any case, so ""
    // still gives a tape with an operation. "gr" records a truncation, an array read and a
    // rounding.
    explicit OneSegment(const char* ops) {
        x = rec.cell(0.3);
        y = rec.cell(1.7);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        VEXAPI_Att(x, y, &dbl.emplace_back(2.0));
        for (const char* o = ops; *o; ++o) {
            int64_t* n = &ints.emplace_back(0);
            static const double table[3] = {1, 2, 3};
            switch (*o) {
                case 'e': VEXAPI_Et(x, &dbl.emplace_back(1.0)); break;
                // The array read takes its index from the truncation before it, so this letter
                // records two operations.
                case 'g': VEXAPI_iIntTruncFromDouble(x, n); VEXAPI_iIntArrayGetD(table, 1, 3, n, &dbl.emplace_back(1)); break;
                case 'r': VEXAPI_iIntRoundFromDouble(y, n); break;
                // Constant elements here, while 'v' first assigns y to the middle element.
                // VariantChoice expects a different f64 variant for each.
                case 'l': VEXAPI_iIntLowerBound(table, 1, 3, x, n); break;
                case 'v':
                    VEXAPI_Assign(y, &mixed[1], 0);
                    VEXAPI_iIntLowerBound(mixed, 1, 3, x, n);
                    break;
                case 'x': VEXAPI_Expm1t(x, &dbl.emplace_back(0.0)); break;
                case 'f': VEXAPI_IsInf(x, reinterpret_cast<bool*>(n)); break;
            }
        }
        for (double& v : dbl) VEXAPI_MarkAsOutput(&v);
        for (int64_t& v : ints) VEXAPI_iIntMarkAsOutput(&v);
        rec.stop();
    }
    // Asks for the whole tape, from byte 0 to its end, which is its single segment.
    u8 variant(u8 kind) const { return x64_jit_variant(rec.tape, 0, VEXAPI_Ctl_TapeBytes(rec.tape), kind); }
};

TEST(X64Driver, VariantChoice) {
    // For f64, array operations raise the variant from 1 to 3, and a lower bound over variable
    // elements to 4. For f32, array operations change nothing and an integer rounding gives 2. The
    // exponential and expm1 give 4 for both. The scalar f64 kind shares the f64 column.
    const struct {
        const char* ops;
        u8 f64, f32;
    } cases[] = {
        {"", 1, 1},   {"e", 4, 4},  {"g", 3, 1}, {"gr", 3, 2}, {"l", 3, 1}, {"v", 4, 1},
        {"r", 1, 2},  {"f", 1, 1},  {"x", 4, 4},
    };
    for (const auto& c : cases) {
        OneSegment s(c.ops);
        EXPECT_EQ(s.variant(ProcJitAvx2F64), c.f64) << c.ops;
        EXPECT_EQ(s.variant(ProcJitX64ScalarF64), c.f64) << c.ops;
        EXPECT_EQ(s.variant(ProcJitAvx2F32), c.f32) << c.ops;
    }
    // An f32 segment with an array read and no iIntRound: the read's own rounding is absent.
    OneSegment lower_bound_only("l");
    EXPECT_FALSE(segment_has_int_round(lower_bound_only.rec.tape, 0, VEXAPI_Ctl_TapeBytes(lower_bound_only.rec.tape)));
    // The same tape does count as one with array operations, so the two scans are told apart.
    EXPECT_TRUE(segment_has_array_ops(lower_bound_only.rec.tape, 0, VEXAPI_Ctl_TapeBytes(lower_bound_only.rec.tape)));
    OneSegment inf("f");
    EXPECT_TRUE(segment_has_finite_tests(inf.rec.tape, 0, VEXAPI_Ctl_TapeBytes(inf.rec.tape)));
}

// A segment with an expm1 op is not built: the segment stays interpreted.
TEST(X64Driver, Expm1SegmentStaysInterpreted) {
    VEXA_REQUIRE_BACKEND(13);
    OneSegment s("x");
    EXPECT_EQ(VEXAPI_Ctl_TapeCompile(s.rec.tape, 0, 0, VEXAPI_CompileBackend(13)), 0u);
    // The failure is remembered in the entry, and no code is attached to it.
    EXPECT_EQ(compiled_entry_state(&compiled_table(s.rec.tape)->entries()[0]), kKernelFailed);
    EXPECT_EQ(compiled_table(s.rec.tape)->entries()[0].artifact.code, nullptr);
}

// A loaded tape may carry a lower bound whose descriptor operand lies outside the pool: the scan
// does not read it.
TEST(X64Driver, LowerBoundScanStaysInsideThePool) {
    OneSegment s("v");
    Tape* t = s.rec.tape;
    const u64 end = VEXAPI_Ctl_TapeBytes(t);
    // Shows that the scan does find the lower bound before the record is altered; otherwise the
    // final check would prove nothing.
    ASSERT_TRUE(segment_has_array_lower_bound(t, 0, end));
    u64 rewritten = 0;
    for (u64 c = 0; c < t->chunks.size; ++c) {
        TapeChunk* chunk = t->chunks.data[c];
        // Records are 16 bytes long; the bound keeps the walk from reading a partial one at the
        // end of a chunk.
        for (u64 at = 0; at + 16 <= chunk->size; at += 16) {
            // Unpacked so that it can be packed again with one change: opcode, result and operand
            // a stay, and b keeps its low four bits while the index above them becomes 2^35.
            const OpFields f = op_record_unpack(chunk->data + at);
            if (f.opcode != LowerBound) continue;
            // The descriptor constant replaced by a code whose pool index lies far beyond the pool.
            op_record_pack(chunk->data + at, f.opcode, f.result, f.a, (u64{1} << 35) << 4 | (f.b & 15));
            ++rewritten;
        }
    }
    // With exactly one record altered, the negative answer below can come from nothing else.
    ASSERT_EQ(rewritten, 1u);
    EXPECT_FALSE(segment_has_array_lower_bound(t, 0, end));
}

// ---- chunks ---------------------------------------------------------------------------------------

// One segment of 5,000 arithmetic ops over per-lane inputs, each with a constant of its own and
// each an output, so that the kernel passes 64 KiB.
struct LongSegment {
    PublicRecording rec;
    double *x, *y;
    u64 cx = 0, cy = 0;
    std::deque<double> cells;
    LongSegment() {
        x = rec.cell(0.75);
        y = rec.cell(1.25);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        // Each result is the operand of the next operation, so the segment is one chain of
        // dependent values that has to survive the cuts between chunks.
        double* a = x;
        for (int k = 0; k < 5000; ++k) {
            double* r = &cells.emplace_back(0.0);
            // Differs for each k, which prevents constants from being shared. Negation, absolute
            // value and the addition of y do not use it.
            const double c = 1.0 + k * 1e-7;
            // Every 250th operation, k = 0 included, adds y. The others cycle: k = 1 negates, 2
            // divides, 3 takes the absolute value, 4 subtracts, 5 multiplies.
            switch (k % 250 == 0 ? 5 : k % 5) {
                case 0: VEXAPI_Mtc(a, c, r); break;
                case 4: VEXAPI_Stc(a, c, r); break;
                case 1: VEXAPI_Nt(a, r); break;
                case 2: VEXAPI_Dtc(a, c, r); break;
                case 3: VEXAPI_Abst(a, r); break;
                default: VEXAPI_Att(a, y, r); break;
            }
            VEXAPI_MarkAsOutput(r);
            a = r;
        }
        cx = rec.code(x);
        cy = rec.code(y);
        rec.stop();
    }
};

template <class K>
void chunked_tape_matches(const IdCase& c) {
    LongSegment compiled, plain;
    Tape* t = compiled.rec.tape;
    // The result counts segments, so it is 1 however many chunks the kernel has.
    ASSERT_EQ(VEXAPI_Ctl_TapeCompile(t, 0, 0, static_cast<VEXAPI_CompileBackend>(c.id)), 1u) << c.id;
    const CompiledKernelEntry& e = compiled_table(t)->entries()[0];
    // The first chunk is not counted here, so this asks for at least three in all.
    EXPECT_GE(e.chunk_count, 2u) << c.id;
    EXPECT_STREQ(e.artifact.entry_name, "vexang_seg_0");
    // The entry array has one element more than the artifact array: element 0 is the main
    // artifact, and element i + 1 belongs to chunk_artifacts[i].
    EXPECT_EQ(e.chunk_entries[0], e.artifact.entry);
    for (u64 i = 0; i < e.chunk_count; ++i) {
        EXPECT_EQ(std::string(e.chunk_artifacts[i].entry_name), "vexang_seg_0_c" + std::to_string(i + 1));
        EXPECT_EQ(e.chunk_entries[i + 1], e.chunk_artifacts[i].entry);
        EXPECT_LE(e.chunk_artifacts[i].code_length, 0x10000u);
    }
    // The parent test reads this from the output of the child, under the key "chunks" followed by
    // the id. The number printed includes the first chunk.
    std::printf("chunks%u=%llu\n", c.id, static_cast<unsigned long long>(e.chunk_count + 1));
    for (int run = 0; run < 3; ++run) {
        KernelWorkspace<K> want(plain.rec.tape), got(t);
        // This tape has no scalar input, so the code of y is passed twice and its lane 0 ends up
        // with the value meant for the scalar: for run + 11 = 11 that is kGrid[20], -0.5.
        set_inputs<K>(want, plain.cx, plain.cy, plain.cy, run + 11);
        set_inputs<K>(got, compiled.cx, compiled.cy, compiled.cy, run + 11);
        ReplayStats gs{};
        VEXAPI_Ctl_ForwardWS(plain.rec.tape, want.v, want.d, &want.flags, K::kind, nullptr);
        VEXAPI_Ctl_ForwardWS(t, got.v, got.d, &got.flags, K::kind, &gs);
        EXPECT_TRUE(gs.forward_used_compiled);
        expect_same_planes<K>(want, got, "chunked run " + std::to_string(run));
    }
}

// Executable mappings without a file: where installed kernels live.
size_t code_mapping_count() {
    std::ifstream maps("/proc/self/maps");
    size_t n = 0;
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        // An anonymous mapping has no path. The last extraction then fails and leaves path empty.
        fields >> range >> perms >> offset >> device >> inode >> path;
        // Adds 1 when the third permission letter is x, as in r-xp, and the path is empty.
        // Libraries have a file path and the vdso a name in brackets, so neither is counted.
        n += perms.size() > 2 && perms[2] == 'x' && path.empty();
    }
    return n;
}

// Child: the driver under VEXANG_KERNEL_CHUNK_BYTES=65536 cuts the segment into chunks named
// _c1, _c2, ..., with an entry array in calling order; the chunked kernel replays as the
// interpreter. A forced install failure of the third chunk leaves nothing mapped.
TEST(X64DriverChild, ChunkedKernel) {
    // The expectations below hold just under the chunk limit that the parent puts into the
    // environment, so a direct run is skipped.
    if (!running_as_child()) GTEST_SKIP() << "runs as a child of X64Driver.ChunkLimitFromTheEnvironment";
    for (const IdCase& c : kIds) with_workspace_kind(c.workspace, [&](auto k) { chunked_tape_matches<decltype(k)>(c); });
    // Both tapes are recorded before the first count, so what changes between the counts comes
    // from compiling.
    LongSegment installed, failing;
    const size_t before = code_mapping_count();
    ASSERT_EQ(VEXAPI_Ctl_TapeCompile(installed.rec.tape, 0, 0, VEXAPI_CompileBackend(13)), 1u);
    const size_t after_install = code_mapping_count();
    EXPECT_GT(after_install, before);  // the probe sees installed kernels
    Tape* t = failing.rec.tape;
    // The argument picks the chunk by its index among those after the first. Earlier chunks are
    // already installed when this one fails, so there is something to undo.
    x64_jit_test_fail_chunk_install(1);
    EXPECT_EQ(VEXAPI_Ctl_TapeCompile(t, 0, 0, VEXAPI_CompileBackend(13)), 0u);
    // The hook stays set until it is cleared; later compilations in this process would fail as
    // well.
    x64_jit_test_fail_chunk_install(-1);
    EXPECT_EQ(compiled_entry_state(&compiled_table(t)->entries()[0]), kKernelFailed);
    EXPECT_FALSE(VEXAPI_Ctl_TapeSegmentCompiled(t, 0));
    // Equal to the count before the failed attempt: the chunks installed up to the failure were
    // unmapped again, and the kernel installed earlier is still there.
    EXPECT_EQ(code_mapping_count(), after_install);
}

TEST(X64Driver, ChunkLimitFromTheEnvironment) {
    VEXA_REQUIRE_BACKEND(13);
    const ChildRun r = run_child("X64DriverChild.ChunkedKernel", {{"VEXANG_KERNEL_CHUNK_BYTES", "65536"}});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    // Three is the minimum because chunked_tape_matches expects two chunks after the first and
    // prints the total.
    for (const char* id : {"13", "16", "21"}) EXPECT_GE(std::atoi(child_value(r.out, std::string("chunks") + id).c_str()), 3) << r.out;
}

// ---- the Windows x64 entry ------------------------------------------------------------------------

using Win64Entry = void(__attribute__((ms_abi)) *)(void* const*, void* const*);

// Calls entry the Windows x64 way with rbx, rbp, rsi, rdi, r12-r15 and xmm6-xmm15 holding
// sentinels and 32 bytes of home space; report receives those registers after the call
// (8 general registers, then 10 xmm registers of 16 bytes).
extern "C" void vexa_test_win64_call(void* entry, void* const* values, void* const* adjoints, u64* report);
// The arguments arrive in System V order: entry in rdi, values in rsi, adjoints in rdx, report in
// rcx. Values move to rcx and adjoints are already in rdx, as Windows expects. Seven pushes and
// the 32 bytes of home space keep the stack aligned to 16 at the call. The report pointer is
// pushed last and read back from rsp + 32, since the callee may change rcx. r11 is free to use on
// both sides of the call. The closing directive restores the syntax in which the rest of the
// compiled file is written.
asm(R"(
    .intel_syntax noprefix
    .text
    .p2align 4
vexa_test_win64_call:
    push rbx
    push rbp
    push r12
    push r13
    push r14
    push r15
    push rcx
    sub rsp, 32
    mov rax, rdi
    mov rcx, rsi
    lea r11, [rip + vexa_test_sentinels]
    movdqu xmm6, [r11 + 64]
    movdqu xmm7, [r11 + 80]
    movdqu xmm8, [r11 + 96]
    movdqu xmm9, [r11 + 112]
    movdqu xmm10, [r11 + 128]
    movdqu xmm11, [r11 + 144]
    movdqu xmm12, [r11 + 160]
    movdqu xmm13, [r11 + 176]
    movdqu xmm14, [r11 + 192]
    movdqu xmm15, [r11 + 208]
    mov rbx, [r11]
    mov rbp, [r11 + 8]
    mov r12, [r11 + 16]
    mov r13, [r11 + 24]
    mov r14, [r11 + 32]
    mov r15, [r11 + 40]
    mov rsi, [r11 + 48]
    mov rdi, [r11 + 56]
    call rax
    mov r11, [rsp + 32]
    mov [r11], rbx
    mov [r11 + 8], rbp
    mov [r11 + 16], r12
    mov [r11 + 24], r13
    mov [r11 + 32], r14
    mov [r11 + 40], r15
    mov [r11 + 48], rsi
    mov [r11 + 56], rdi
    movdqu [r11 + 64], xmm6
    movdqu [r11 + 80], xmm7
    movdqu [r11 + 96], xmm8
    movdqu [r11 + 112], xmm9
    movdqu [r11 + 128], xmm10
    movdqu [r11 + 144], xmm11
    movdqu [r11 + 160], xmm12
    movdqu [r11 + 176], xmm13
    movdqu [r11 + 192], xmm14
    movdqu [r11 + 208], xmm15
    add rsp, 32
    pop rcx
    pop r15
    pop r14
    pop r13
    pop r12
    pop rbp
    pop rbx
    ret
    .section .rodata
    .p2align 4
vexa_test_sentinels:
    .quad 0x1111111111111111, 0x2222222222222222, 0x3333333333333333, 0x4444444444444444
    .quad 0x5555555555555555, 0x6666666666666666, 0x7777777777777777, 0x0123456789ABCDEF
    .quad 0x0606060606060606, 0x1616161616161616, 0x0707070707070707, 0x1717171717171717
    .quad 0x0808080808080808, 0x1818181818181818, 0x0909090909090909, 0x1919191919191919
    .quad 0x0A0A0A0A0A0A0A0A, 0x1A1A1A1A1A1A1A1A, 0x0B0B0B0B0B0B0B0B, 0x1B1B1B1B1B1B1B1B
    .quad 0x0C0C0C0C0C0C0C0C, 0x1C1C1C1C1C1C1C1C, 0x0D0D0D0D0D0D0D0D, 0x1D1D1D1D1D1D1D1D
    .quad 0x0E0E0E0E0E0E0E0E, 0x1E1E1E1E1E1E1E1E, 0x0F0F0F0F0F0F0F0F, 0x1F1F1F1F1F1F1F1F
    .text
    .att_syntax prefix
)");

// Every chunk of a chunked kernel, each with a routine call (a stand-in exp), entered at offset 0
// and at its adapter through an ms_abi pointer, gives identical planes; the adapter keeps every
// register a Windows caller expects kept.
TEST(X64Driver, Win64AdapterOfEveryChunk) {
    VEXA_REQUIRE_BACKEND(13);
    // Doubles its argument instead of computing an exponential. That is enough because the planes
    // are compared between entries of the same kernel and not with the interpreter.
    StandIn exp_body(MathExp, [](const MathRoutineEmitContext& c) -> u32 {
        x86::vaddpd(*c.code, 0, 0, 0);  // 2x
        return 0;
    });
    PublicRecording rec;
    double* x = rec.cell(0.5);
    double* y = rec.cell(1.5);
    VEXAPI_MarkAsInput(x);
    VEXAPI_MarkAsInput(y);
    std::deque<double> cells;
    double* a = x;
    // An exponential at every hundredth operation, 40 in all, spreads routine calls over the
    // chunks. The multiplications have different constants, which makes the code longer.
    for (int k = 0; k < 4000; ++k) {
        double* r = &cells.emplace_back(0.0);
        if (k % 100 == 0) VEXAPI_Et(a, r);
        else if (k % 2) VEXAPI_Mtc(a, 1.0 - k * 1e-7, r);
        else VEXAPI_Att(a, x, r);
        VEXAPI_MarkAsOutput(r);
        a = r;
    }
    const u64 cx = rec.code(x), cy = rec.code(y);
    Tape* t = rec.stop();
    // Drives the processor directly instead of through the compile API, because the test needs
    // each chunk's artifact. The bases, the chunk limit and the codegen context of this thread are
    // set before the lowering starts.
    BinAvx2F64Processor p(ProcJitAvx2F64);
    set_driver_bases(p);
    p.set_chunk_limit(0x10000);
    set_codegen_tls_context(kSoftDivideConstBase, kSoftDivideScratchBase, kSoftDivideSpillBase);
    ASSERT_TRUE(lower_segment_x64_jit_v4(p, "vexang_seg_0", t, 0, VEXAPI_Ctl_TapeBytes(t)));
    ASSERT_EQ(p.failed, 0);
    // Unlike chunk_count of a table entry, this number includes the first chunk.
    const u64 count = p.chunk_count();
    ASSERT_GE(count, 2u);
    std::vector<KernelArtifact> chunks(count);
    p.take_artifact(&chunks[0]);
    // The chunks after the first are numbered from 0, hence i - 1.
    for (u64 i = 1; i < count; ++i) p.chunk_processor(&chunks[i], i - 1);
    GnuTools tools;
    ASSERT_TRUE(tools.ready());
    for (KernelArtifact& a : chunks) {
        for (const std::string& line : tools.disassemble(std::string(reinterpret_cast<char*>(a.code), a.code_length)))
            ASSERT_EQ(line.find("(bad)"), std::string::npos) << line;
        ASSERT_TRUE(processor::install(a));
        // The adapter is the last thing in the code: its offset plus its size is the full length.
        ASSERT_EQ(a.win64_entry_offset + kWin64EntryThunkBytes, a.code_length);
    }
    using K = KindAvx2F64;
    KernelWorkspace<K> sysv(t), win(t), checked(t);
    // All three start from the same inputs, so differences in the planes can come just from the
    // way of entering.
    for (auto* w : {&sysv, &win, &checked}) set_inputs<K>(*w, cx, cy, cy, 3);
    u64 report[8 + 20];
    // The chunks run in order, and the three workspaces advance together. A later chunk needs the
    // results that the earlier ones left in the planes of its own workspace.
    for (KernelArtifact& a : chunks) {
        a.entry(sysv.v, sysv.d);
        const auto win64 = reinterpret_cast<Win64Entry>(reinterpret_cast<u8*>(a.entry) + a.win64_entry_offset);
        win64(win.v, win.d);
        // Cleared so that registers reported for the previous chunk cannot pass for those of this
        // one.
        std::memset(report, 0, sizeof report);
        vexa_test_win64_call(reinterpret_cast<u8*>(a.entry) + a.win64_entry_offset, checked.v, checked.d, report);
        // Must repeat the sentinel table of the assembly above, in the same order. Each xmm
        // register takes two slots, so slots 8 and 9 are xmm6 and slots 26 and 27 are xmm15.
        const u64 expected[28] = {0x1111111111111111, 0x2222222222222222, 0x3333333333333333, 0x4444444444444444,
                                  0x5555555555555555, 0x6666666666666666, 0x7777777777777777, 0x0123456789ABCDEF,
                                  0x0606060606060606, 0x1616161616161616, 0x0707070707070707, 0x1717171717171717,
                                  0x0808080808080808, 0x1818181818181818, 0x0909090909090909, 0x1919191919191919,
                                  0x0A0A0A0A0A0A0A0A, 0x1A1A1A1A1A1A1A1A, 0x0B0B0B0B0B0B0B0B, 0x1B1B1B1B1B1B1B1B,
                                  0x0C0C0C0C0C0C0C0C, 0x1C1C1C1C1C1C1C1C, 0x0D0D0D0D0D0D0D0D, 0x1D1D1D1D1D1D1D1D,
                                  0x0E0E0E0E0E0E0E0E, 0x1E1E1E1E1E1E1E1E, 0x0F0F0F0F0F0F0F0F, 0x1F1F1F1F1F1F1F1F};
        for (int r = 0; r < 28; ++r) EXPECT_EQ(report[r], expected[r]) << "register slot " << r;
    }
    expect_same_planes<K>(sysv, win, "ms_abi entry");
    expect_same_planes<K>(sysv, checked, "sentinel entry");
    // The code is released after the last call and comparison.
    for (KernelArtifact& a : chunks) artifact_destroy(&a);
}

// The highest scratch row each kind addresses lies inside the scratch plane a replay allocates:
// the routines' rows past the scratch base (erf and the inverse trigonometric routines reach 27)
// and the soft divide's spill rows (6 rows from the spill base).
TEST(X64Driver, ScratchRowsFitTheReplayPlane) {
    PublicRecording rec;
    double* x = rec.cell(0.5);
    VEXAPI_MarkAsInput(x);
    // Gives the tape a transcendental operation, so that the scratch size asked for below is that
    // of a tape which uses one.
    VEXAPI_Et(x, rec.cell(1.0));
    Tape* t = rec.stop();
    const u64 rows = VEXAPI_Ctl_TapeTranscScratchRows(t);
    ASSERT_EQ(rows, 448u);
    // row_bytes is the size of a row in the plane that the replay allocates, 32 for four lanes and
    // 8 for one; highest is the row expected from the calculation below.
    const struct {
        u8 kind;
        u64 spill, row_bytes;
        u64 highest;
    } kinds[] = {{ProcJitAvx2F64, kSoftDivideSpillBase, 32, 258}, {ProcJitX64ScalarF64, kSoftDivideSpillBaseScalar, 8, 84}};
    for (const auto& k : kinds) {
        BinAvx2F64Processor p(k.kind);
        p.set_scratch_base(8);
        // With base 8 the routines reach row 35, so in both cases the spill rows decide the
        // maximum.
        const u64 highest = std::max<u64>(p.scratch_base + 27, k.spill + 5);
        EXPECT_EQ(highest, k.highest);
        // The kernels space their rows 32 bytes apart for both kinds. AVX2 needs 259 * 32 = 8288
        // of 448 * 32 = 14336 bytes; the scalar kind needs 85 * 32 = 2720 of 448 * 8 = 3584.
        // Raising a spill base or adding rows has to keep within the smaller scalar plane.
        EXPECT_LE((highest + 1) * 32, rows * k.row_bytes) << int(k.kind);
    }
}

}  // namespace
}  // namespace vexang::test
