// The math routines of the AVX2 text kernels as step lists: each list executed by the evaluator
// against the lane math's one-lane body over a million inputs (bit for bit, NaN-ness equal), and
// printed into id 3 kernels whose results equal the interpreter's avx2-f64 replay.
#include <cstring>
#include <deque>

#include "codegen/codegen_context.h"
#include "compile/child_process.h"
#include "compile/artifact_install.h"
#include "compile/compiled_kernel_table.h"
#include "compile/host_gate.h"
#include "compile/reverse_kernels_fixture.h"
#include "processor/asm_x86/asm_avx2_processor.h"
#include "processor/asm_x86/routine_program.h"
#include "processor/routines_math_sweep.h"
#include "replay/public_recording.h"
#include "vexaNG/apiNG_compile.h"
#include "host_isa.h"

namespace vexang::test {
namespace {

namespace rp = processor::rp;

// Copies the bit pattern out, so a comparison tells -0.0 from 0.0 and one NaN pattern from
// another, which == on doubles cannot do. memcpy stays within the aliasing rules that a pointer
// cast would break.
u64 bits_of(double x) {
    u64 b;
    std::memcpy(&b, &x, 8);
    return b;
}

// Built on the first call and kept, so the evaluator sweep and the kernel test read the same list
// without building it twice. The named values crowd the ends of the range: exp leaves the doubles
// just above 709.78 and rounds to zero below about -745.13.
const std::vector<double>& exp_inputs() {
    static const std::vector<double> x =
        sweep_inputs(37, 1'000'000, -30, 10,
                     {709.782712893384, 709.79, 1000.0, 708.0, 745.1, 745.13321910194122, 0.5, 1e-300, 0x1p-1022});
    return x;
}

// -1074 and 1024 match the exponent limits of a double, so subnormal inputs belong to the sweep.
// 0x1p-1022 is the smallest normal value and 5e-324 the smallest subnormal; 0.75 and 1.5 lie on
// either side of 1.0, where log crosses zero.
const std::vector<double>& log_inputs() {
    static const std::vector<double> x =
        sweep_inputs(38, 1'000'000, -1074, 1024, {1.0, 0.75, 1.5, 0x1p-1022, 2.0, 5e-324});
    return x;
}

// One routine's step list, its group and its lane-math oracle.
struct RoutineCase {
    const char* name;
    // A function rather than a reference, so the table below can be a constant while the step list
    // is fetched when the test asks for it.
    const rp::Program& (*program)();
    // Index of the routine's first entry in the shared constant table, counted in 8-byte entries.
    // The evaluator gets it beside the table pointer; the text processor gets the same number
    // through group_base.
    u64 group;
    double (*oracle)(double);
    const std::vector<double>& (*inputs)();
    // The two row counts are pinned values, not inputs to the evaluation. A step list that grows
    // or shrinks fails the test even when its results stay right, so an intended change has to
    // update the table too.
    u32 scratch_rows;
    u32 constant_rows;
};
// tanh turns between these values: 18.7 still gives 0.9999999999999999 and 19.0 gives 1.0. sinh
// and cosh leave the double range near 710.476, later than exp at 709.78 because they halve the
// exponential, so the inputs around 710 catch a routine that overflows too early.
const std::vector<double>& hyperbolic_inputs() {
    static const std::vector<double> x =
        sweep_inputs(39, 1'000'000, -30, 10, {710.0, 709.78, 710.476, 18.714973875, 18.7, 19.0, 1e-300, 0.5, 1000.0});
    return x;
}

// 1.0000000000000002 and 0.9999999999999999 are the neighbours of 1.0. The first is just outside
// the domain of asin and acos and must give a NaN; the second is the last value inside it.
const std::vector<double>& inverse_trig_inputs() {
    static const std::vector<double> x =
        sweep_inputs(40, 1'000'000, -40, 4, {1.0, 0.5, 1.0000000000000002, 0.9999999999999999, 2.0, 1e-300});
    return x;
}

// 8 and 27 have exact roots, 2 and 4 leave the two other remainders of the exponent modulo three,
// and 5e-324 and 1e-310 are subnormals, whose exponent field alone does not give their magnitude.
const std::vector<double>& cbrt_inputs() {
    static const std::vector<double> x =
        sweep_inputs(41, 1'000'000, -1074, 1024, {8.0, 27.0, 2.0, 4.0, 5e-324, 0x1p-1022, 1e-310, 1e300});
    return x;
}

// 1.3407807929942596e154 is about the square root of the largest double, so its square still fits,
// while the square of 1.35e154 does not. The pair sits on both sides of that switch.
const std::vector<double>& inverse_hyperbolic_inputs() {
    static const std::vector<double> x = sweep_inputs(
        42, 1'000'000, -40, 40, {1.0, 0.5, 2.0, 1.3407807929942596e154, 1.35e154, 1e300, 1e-300, 0x1p-1022});
    return x;
}

// erf has reached 1.0 at 6.0, while erfc goes on shrinking: at 27.2 it is still the subnormal
// 1e-323 and at 27.3 it is zero. One list serves both routines, so it needs the turning points of
// both.
const std::vector<double>& erf_inputs() {
    static const std::vector<double> x =
        sweep_inputs(43, 1'000'000, -30, 6, {2.5, 1.0, 2.2, 4.2, 6.0, 27.2, 27.3, 1e-9, 1e-300, 0x1p-1022});
    return x;
}

// Exponents up to 60 and the named 1e300 and 0x1p701 make the reduction by pi work far beyond what
// a plain subtraction of multiples could resolve; 1e-300 and 0x1p-1022 check the other end, where
// sin and tan return about x.
const std::vector<double>& trig_inputs() {
    static const std::vector<double> x =
        sweep_inputs(44, 1'000'000, -30, 60, {15.0, 1e14, 1e20, 1e300, 0x1p701, 0.7, 1e-300, 0x1p-1022});
    return x;
}

// These wrappers give each lane-math body a plain double(double) address that fits the oracle
// field.
double exp_oracle(double x) { return vexa_exp_impl(x); }
double log_oracle(double x) { return vexa_log_impl(x); }
double sinh_oracle(double x) { return vexa_sinh_impl(x); }
double cosh_oracle(double x) { return vexa_cosh_impl(x); }
double tanh_oracle(double x) { return vexa_tanh_impl(x); }
double atan_oracle(double x) { return vexa_atan_impl(x); }
double asin_oracle(double x) { return vexa_asin_impl(x); }
double acos_oracle(double x) { return vexa_acos_impl(x); }
double cbrt_oracle(double x) { return vexa_cbrt_impl(x); }
double sin_oracle(double x) { return vexa_sin_impl(x); }
double cos_oracle(double x) { return vexa_cos_impl(x); }
double tan_oracle(double x) { return vexa_tan_impl(x); }
double erf_oracle(double x) { return vexa_erf_impl(x); }
double erfc_oracle(double x) { return vexa_erfc_impl(x); }
double asinh_oracle(double x) { return vexa_asinh_impl(x); }
double acosh_oracle(double x) { return vexa_acosh_impl(x); }
double atanh_oracle(double x) { return vexa_atanh_impl(x); }
// A constant row is four table entries, and a group is as long as its largest member needs. exp
// starts at 1 with 20 rows, so log starts at 1 + 4 * 20 = 81; erfc's 194 rows put the trig group
// at 473 + 4 * 194 = 1249; asin's 49 put asinh at 5413 + 4 * 49 = 5609. Routines of one family
// share a start. Adding a row to the largest member therefore runs into the next group unless the
// bases move as well.
const RoutineCase kRoutines[] = {
    {"exp", rp::exp_program, 1, exp_oracle, exp_inputs, 3, 20},
    {"log", rp::log_program, 81, log_oracle, log_inputs, 8, 25},
    {"sinh", rp::sinh_program, 373, sinh_oracle, hyperbolic_inputs, 16, 24},
    {"cosh", rp::cosh_program, 373, cosh_oracle, hyperbolic_inputs, 16, 24},
    {"tanh", rp::tanh_program, 373, tanh_oracle, hyperbolic_inputs, 16, 25},
    {"atan", rp::atan_program, 5413, atan_oracle, inverse_trig_inputs, 28, 37},
    {"asin", rp::asin_program, 5413, asin_oracle, inverse_trig_inputs, 17, 49},
    {"acos", rp::acos_program, 5413, acos_oracle, inverse_trig_inputs, 17, 49},
    {"cbrt", rp::cbrt_program, 5713, cbrt_oracle, cbrt_inputs, 22, 60},
    {"sin", rp::sin_program, 1249, sin_oracle, trig_inputs, 24, 62},
    {"cos", rp::cos_program, 1249, cos_oracle, trig_inputs, 24, 62},
    {"tan", rp::tan_program, 1249, tan_oracle, trig_inputs, 24, 71},
    {"erf", rp::erf_program, 473, erf_oracle, erf_inputs, 28, 98},
    {"erfc", rp::erfc_program, 473, erfc_oracle, erf_inputs, 24, 194},
    {"asinh", rp::asinh_program, 5609, asinh_oracle, inverse_hyperbolic_inputs, 21, 26},
    {"acosh", rp::acosh_program, 5609, acosh_oracle, inverse_hyperbolic_inputs, 21, 26},
    {"atanh", rp::atanh_program, 5609, atanh_oracle, inverse_hyperbolic_inputs, 19, 26},
};

// The evaluator's lanes equal the one-lane body bit for bit (NaN-ness where the body gives a NaN).
TEST(AsmRoutinePrograms, EvaluateAsTheLaneMath) {
    // The constants are doubles, but the evaluator works on bit patterns, so the table is read as
    // 64-bit words. Kernels receive the same table through slot 4 of their pointer array.
    const u64* table = reinterpret_cast<const u64*>(VEXAPI_Ctl_TranscConstTable());
    for (const RoutineCase& c : kRoutines) {
        const std::vector<double>& x = c.inputs();
        size_t mismatches = 0;
        // Inputs are taken four at a time; up to three left over at the end of a list are not
        // evaluated.
        for (size_t i = 0; i + 4 <= x.size(); i += 4) {
            rp::Lanes in;
            for (int l = 0; l < 4; ++l) in.v[l] = bits_of(x[i + l]);
            const rp::Lanes out = rp::evaluate(c.program(), table, c.group, in);
            for (int l = 0; l < 4; ++l) {
                const double want = c.oracle(x[i + l]);
                // A value that differs from itself is a NaN, so in the NaN case the sign and
                // payload are ignored. Elsewhere the bits must agree, which also checks the sign
                // of a zero result.
                const bool same = std::isnan(want) ? dbl(out.v[l]) != dbl(out.v[l]) : out.v[l] == bits_of(want);
                // The increment runs only for a mismatch and before the comparison with 5, so the
                // count covers the whole sweep while the log shows at most five inputs for a
                // routine.
                if (!same && ++mismatches <= 5) ADD_FAILURE() << c.name << "(" << x[i + l] << ")";
            }
        }
        EXPECT_EQ(mismatches, 0u) << c.name;
        EXPECT_EQ(c.program().scratch_rows, c.scratch_rows) << c.name;
        EXPECT_EQ(c.program().constant_rows, c.constant_rows) << c.name;
    }
}

// Pins the printed text of exp, which the numeric tests cannot see: the addressing of constants
// and scratch, the order of the closing blends, and the lack of a divide.
TEST(AsmRoutinePrograms, ExpTextLines) {
    processor::AsmAvx2F64Processor p(ProcAsmAvx2F64);
    // Slot 0 of group_base belongs to exp. With base 1, constant row 0 lies at byte 8 * 1 = 8 and
    // row 1 at 8 * (1 + 4) = 40, the two offsets expected below.
    p.group_base[0] = 1;
    // Scratch rows are 32 bytes wide, so the routine's first row lies at 8 * 32 = 256, after the
    // rows left to the kernel itself.
    p.scratch_base = 8;
    p.begin_kernel("k", 15, 15, 0);
    p.exp_(6, 7);
    p.end_kernel();
    EXPECT_FALSE(p.unsupported);
    const std::string t(p.body().data);
    // rdi holds the kernel's pointer array: [rdi+32] is slot 4, the constant table, and [rdi+96]
    // is slot 12, the scratch area. The input is spilled to scratch before the multiply-add, which
    // overwrites ymm0.
    EXPECT_NE(t.find("vexa_expv_avx2:\n    mov     rax, [rdi+32]\n    mov     rcx, [rdi+96]\n"
                     "    vmovupd ymm1, [rax+40]\n    vmovupd [rcx+256], ymm0\n    vfmadd213pd ymm0, ymm1, [rax+8]\n"),
              std::string::npos)
        << t;
    // The last blend comes directly before the return, so whatever it selects is final and no
    // later arithmetic can disturb it.
    EXPECT_NE(t.find("    vblendvpd ymm1, ymm1, ymm3, ymm2\n    vmovapd ymm0, ymm1\n    ret\n"), std::string::npos);
    EXPECT_EQ(t.find("vdivpd"), std::string::npos);
}

// exp and log in id 3 kernels over the sweeps, four inputs a register, against the interpreter.
template <void (*Record)(const double*, double*)>
struct OneRoutineModel {
    testing_support::PublicRecording rec;
    // Cell codes for the input, the direct result and the chained result. Workspaces are addressed
    // by these codes, not by the recording's cell pointers.
    u64 cx = 0, cr = 0, cq = 0;
    OneRoutineModel() {
        // The cells hold values only for the recording run; the sweep later replaces the input
        // through the workspace.
        double *x = rec.cell(0.5), *r = rec.cell(0.0), *q = rec.cell(0.0), *w = rec.cell(0.0);
        VEXAPI_MarkAsInput(x);
        Record(x, r);
        VEXAPI_Mtt(r, x, w);  // a value live across the call
        // The second call takes w as its argument, and the Att after it reads w again, so the
        // kernel has to carry w across a routine that is free to overwrite low registers.
        Record(w, q);
        VEXAPI_Att(q, w, q);
        VEXAPI_MarkAsOutput(r);
        VEXAPI_MarkAsOutput(q);
        cx = rec.code(x);
        cr = rec.code(r);
        cq = rec.code(q);
        rec.stop();
    }
};

// NaN results compare bit for bit where the routine's last blend sets a fixed pattern; with
// nan_bits false (sin, cos, tan: the NaN comes out of the arithmetic) NaN-ness only.
template <class Model>
size_t kernel_mismatches(const std::vector<double>& x, size_t n, bool nan_bits = true) {
    // Two recordings of one model are made and a single one is compiled, so the other is replayed
    // by the interpreter and serves as the reference.
    Model compiled, plain;
    // The largest size_t stands for a kernel that could not be compiled or was not used. Callers
    // expect 0, so this fails their check and cannot be mistaken for a clean sweep.
    if (VEXAPI_Ctl_TapeCompile(compiled.rec.tape, 0, 0, static_cast<VEXAPI_CompileBackend>(3)) != 1u) return ~size_t{0};
    // One workspace pair serves the whole sweep; each pass overwrites the four input lanes and
    // replays forward again.
    KernelWorkspace<KindAvx2F64> want(plain.rec.tape), got(compiled.rec.tape);
    size_t mismatches = 0;
    // n alone bounds the loop, so it must not exceed x.size(). The callers pass 100000 or 200000
    // against lists requested with a million values.
    for (size_t i = 0; i + 4 <= n; i += 4) {
        for (int l = 0; l < 4; ++l) {
            want.set_value(plain.cx, l, x[i + l]);
            got.set_value(compiled.cx, l, x[i + l]);
        }
        ReplayStats ws{}, gs{};
        VEXAPI_Ctl_ForwardWS(plain.rec.tape, want.v, want.d, &want.flags, VEXAPI_WS_Avx2F64, &ws);
        VEXAPI_Ctl_ForwardWS(compiled.rec.tape, got.v, got.d, &got.flags, VEXAPI_WS_Avx2F64, &gs);
        // Without this check a replay that fell back to the interpreter would compare the
        // interpreter with itself and pass.
        if (!gs.forward_used_compiled) return ~size_t{0};
        for (int l = 0; l < 4; ++l)
            for (const auto& [wc, gc] : {std::pair{plain.cr, compiled.cr}, std::pair{plain.cq, compiled.cq}}) {
                const double a = want.value(wc, l), b = got.value(gc, l);
                // The direct result r must match a NaN bit for bit unless nan_bits is false. The
                // chained result q passes through an Att after the routine, so for it another NaN
                // is accepted; its code is compared with compiled.cq to tell the two apart. A
                // number on one side and a NaN on the other fails in both cases.
                const bool same = std::isnan(a)
                                      ? bits_of(a) == bits_of(b) || (std::isnan(b) && (gc == compiled.cq || !nan_bits))
                                      : bits_of(a) == bits_of(b);
                if (!same && ++mismatches <= 5) ADD_FAILURE() << "x = " << x[i + l] << ": " << a << " vs " << b;
            }
    }
    return mismatches;
}

// Template arguments for OneRoutineModel: each gives one recording call the common (input, result)
// signature with no return value.
void record_log(const double* x, double* r) { VEXAPI_Lt(x, r); }
void record_sinh(const double* x, double* r) { VEXAPI_Sinht(x, r); }
void record_cosh(const double* x, double* r) { VEXAPI_Cosht(x, r); }
void record_tanh(const double* x, double* r) { VEXAPI_Tanht(x, r); }
void record_atan(const double* x, double* r) { VEXAPI_Atant(x, r); }
void record_asin(const double* x, double* r) { VEXAPI_Asint(x, r); }
void record_acos(const double* x, double* r) { VEXAPI_Acost(x, r); }
void record_cbrt(const double* x, double* r) { VEXAPI_Cbrtt(x, r); }
void record_sin(const double* x, double* r) { VEXAPI_Sint(x, r); }
void record_cos(const double* x, double* r) { VEXAPI_Cost(x, r); }
void record_tan(const double* x, double* r) { VEXAPI_Tant(x, r); }
void record_erf(const double* x, double* r) { VEXAPI_Erft(x, r); }
void record_erfc(const double* x, double* r) { VEXAPI_Erfct(x, r); }
void record_asinh(const double* x, double* r) { VEXAPI_Asinht(x, r); }
void record_acosh(const double* x, double* r) { VEXAPI_Acosht(x, r); }
void record_atanh(const double* x, double* r) { VEXAPI_Atanht(x, r); }

TEST(AsmRoutineKernels, EveryRoutineEqualsTheInterpreter) {
    VEXA_REQUIRE_BACKEND(3);
    // The kernel sweeps use the front part of the lists, fewer inputs than the evaluator test,
    // since here two full replays run for each group of four.
    EXPECT_EQ(kernel_mismatches<OneRoutineModel<record_log>>(log_inputs(), 200000), 0u);
    EXPECT_EQ(kernel_mismatches<OneRoutineModel<record_sinh>>(hyperbolic_inputs(), 100000), 0u);
    EXPECT_EQ(kernel_mismatches<OneRoutineModel<record_cosh>>(hyperbolic_inputs(), 100000), 0u);
    EXPECT_EQ(kernel_mismatches<OneRoutineModel<record_tanh>>(hyperbolic_inputs(), 100000), 0u);
    EXPECT_EQ(kernel_mismatches<OneRoutineModel<record_atan>>(inverse_trig_inputs(), 100000), 0u);
    EXPECT_EQ(kernel_mismatches<OneRoutineModel<record_asin>>(inverse_trig_inputs(), 100000), 0u);
    EXPECT_EQ(kernel_mismatches<OneRoutineModel<record_acos>>(inverse_trig_inputs(), 100000), 0u);
    EXPECT_EQ(kernel_mismatches<OneRoutineModel<record_cbrt>>(cbrt_inputs(), 100000), 0u);
    EXPECT_EQ(kernel_mismatches<OneRoutineModel<record_sin>>(trig_inputs(), 100000, false), 0u);
    EXPECT_EQ(kernel_mismatches<OneRoutineModel<record_cos>>(trig_inputs(), 100000, false), 0u);
    EXPECT_EQ(kernel_mismatches<OneRoutineModel<record_tan>>(trig_inputs(), 100000, false), 0u);
    EXPECT_EQ(kernel_mismatches<OneRoutineModel<record_erf>>(erf_inputs(), 100000), 0u);
    EXPECT_EQ(kernel_mismatches<OneRoutineModel<record_erfc>>(erf_inputs(), 100000), 0u);
    EXPECT_EQ(kernel_mismatches<OneRoutineModel<record_asinh>>(inverse_hyperbolic_inputs(), 100000), 0u);
    EXPECT_EQ(kernel_mismatches<OneRoutineModel<record_acosh>>(inverse_hyperbolic_inputs(), 100000), 0u);
    EXPECT_EQ(kernel_mismatches<OneRoutineModel<record_atanh>>(inverse_hyperbolic_inputs(), 100000), 0u);
}

// pow over (x, y) pairs: the specials crossed, then x over every binade (some near 1) with integer,
// odd, huge, special and fractional exponents.
void pow_pairs(std::vector<double>& x, std::vector<double>& y, size_t n) {
    // The exponents test how pow classifies y. 0x1p52 + 1 is an odd integer near the top of the
    // range where odd doubles exist, while 0x1p53 is even, as are the larger finite doubles. -8.0
    // with 1.0 / 3 is a negative base with a fractional exponent, which has no real result and
    // must give a NaN.
    const double specials[] = {0.0, -0.0, 1.0, -1.0, kInf, -kInf, kNaN, 2.0, -2.0, 0.5, -8.0, 1.0 / 3, 3.0, -3.0,
                               1e300, 1e-300, 0x1p-1074, 0x1p53, 0x1p52 + 1, 1.0000000000000002, 709.0, -745.0};
    // 22 specials give 484 ordered pairs. They are added whatever n is, so a smaller n still
    // returns 484 pairs.
    for (double a : specials)
        for (double b : specials) x.push_back(a), y.push_back(b);
    // A fixed seed repeats the same pairs from run to run, so a reported input can be reproduced.
    std::mt19937_64 rng(373);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const std::vector<double> xs = sweep_inputs(374, n, -40, 40, {1.0, 2.0, 10.0});
    for (size_t i = 0; x.size() < n; ++i) {
        // One draw supplies several choices: bits 8 to 10 pick the kind of exponent, bits 12 and
        // 13 decide whether the base moves near 1, bit 63 gives the sign, and the bits from 16 up
        // choose a value within the kind.
        const u64 r = rng();
        const double sign = (r >> 63) ? -1.0 : 1.0;
        double b = 0;
        switch ((r >> 8) & 7) {
            // Integers from -100 to 100. The cast to signed comes before the subtraction; in
            // unsigned arithmetic a remainder of 0 would wrap round instead of giving -100.
            case 0: b = static_cast<double>(static_cast<i64>((r >> 16) % 201) - 100); break;
            // Odd integers from 1 to 99 with either sign, the exponents for which a negative base
            // keeps its sign.
            case 1: b = sign * (2.0 * static_cast<double>((r >> 16) % 50) + 1.0); break;
            // Magnitudes from 2^52 to about 2^92. These are whole numbers, but odd ones can occur
            // only in the lowest binade, so the parity test is exercised on both sides of its
            // limit.
            case 2: b = sign * std::ldexp(1.0 + unit(rng), 52 + static_cast<int>((r >> 16) % 40)); break;
            case 3: b = specials[(r >> 16) % std::size(specials)]; break;
            // The four remaining values of the selector land here, so half of the draws are
            // fractional exponents with magnitudes from 2^-20 to 2^10.
            default: b = sign * std::exp2(-20 + 30 * unit(rng));
        }
        double a = xs[i % xs.size()];
        // For a quarter of the pairs the base lies within 0.0005 of 1 or -1. There log is tiny and
        // a large exponent magnifies its error, which makes these the hardest inputs for accuracy.
        if (((r >> 12) & 3) == 0) a = sign * (1.0 + (unit(rng) - 0.5) * 1e-3);
        x.push_back(a);
        y.push_back(b);
    }
}

// The two-argument counterpart of the table-driven sweep, with x in the first lane set and y in
// the second. pow's group starts at 181.
TEST(AsmRoutinePrograms, PowEvaluatesAsTheLaneMath) {
    const u64* table = reinterpret_cast<const u64*>(VEXAPI_Ctl_TranscConstTable());
    std::vector<double> x, y;
    pow_pairs(x, y, 1'000'000);
    size_t mismatches = 0;
    for (size_t i = 0; i + 4 <= x.size(); i += 4) {
        rp::Lanes a, b;
        for (int l = 0; l < 4; ++l) a.v[l] = bits_of(x[i + l]), b.v[l] = bits_of(y[i + l]);
        const rp::Lanes out = rp::evaluate(rp::pow_program(), table, 181, a, b);
        for (int l = 0; l < 4; ++l) {
            const double want = vexa_pow_impl(x[i + l], y[i + l]);
            // NaN results are fixed patterns: the quiet NaN row or all ones.
            if (out.v[l] != bits_of(want) && ++mismatches <= 5)
                ADD_FAILURE() << "pow(" << x[i + l] << ", " << y[i + l] << ")";
        }
    }
    EXPECT_EQ(mismatches, 0u);
    // With 48 constant rows pow ends at 181 + 4 * 48 = 373, exactly where the hyperbolic group
    // begins.
    EXPECT_EQ(rp::pow_program().scratch_rows, 23u);
    EXPECT_EQ(rp::pow_program().constant_rows, 48u);
}

// A two-argument op in an id 3 kernel and on the interpreter.
template <void (*Record)(const double*, const double*, double*)>
struct TwoArgModel {
    // Compilation is a separate step from recording, so the same type can supply both the kernel
    // side and the interpreter side of a comparison.
    testing_support::PublicRecording rec;
    // cx and cy are the first and the second argument of the recorded op. For atan2 the first one
    // is y, so cx then carries the y value.
    u64 cx = 0, cy = 0, cr = 0;
    TwoArgModel() {
        double *x = rec.cell(0.5), *y = rec.cell(2.0), *r = rec.cell(0.0);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        Record(x, y, r);
        VEXAPI_MarkAsOutput(r);
        cx = rec.code(x);
        cy = rec.code(y);
        cr = rec.code(r);
        rec.stop();
    }
    bool compile() { return VEXAPI_Ctl_TapeCompile(rec.tape, 0, 0, static_cast<VEXAPI_CompileBackend>(3)) == 1u; }
};

void record_pow(const double* x, const double* y, double* r) { VEXAPI_Powtt(x, y, r); }
void record_atan2(const double* y, const double* x, double* r) { VEXAPI_Atan2tt(y, x, r); }

// Lanes whose bits differ between the kernel and the interpreter over (x, y) pairs.
template <void (*Record)(const double*, const double*, double*)>
size_t pair_kernel_mismatches(const std::vector<double>& x, const std::vector<double>& y, const char* name) {
    // The parameters follow the argument order of the op, and NaN results are compared by bits
    // too. That is stricter than kernel_mismatches and holds because pow and atan2 finish with
    // fixed NaN patterns.
    TwoArgModel<Record> compiled, plain;
    if (!compiled.compile()) return ~size_t{0};
    KernelWorkspace<KindAvx2F64> want(plain.rec.tape), got(compiled.rec.tape);
    size_t mismatches = 0;
    for (size_t i = 0; i + 4 <= x.size(); i += 4) {
        for (int l = 0; l < 4; ++l) {
            want.set_value(plain.cx, l, x[i + l]);
            want.set_value(plain.cy, l, y[i + l]);
            got.set_value(compiled.cx, l, x[i + l]);
            got.set_value(compiled.cy, l, y[i + l]);
        }
        ReplayStats gs{};
        VEXAPI_Ctl_ForwardWS(plain.rec.tape, want.v, want.d, &want.flags, VEXAPI_WS_Avx2F64, nullptr);
        VEXAPI_Ctl_ForwardWS(compiled.rec.tape, got.v, got.d, &got.flags, VEXAPI_WS_Avx2F64, &gs);
        // The replay statistics confirm that the kernel really ran; if it did not, the comparison
        // below would prove nothing.
        if (!gs.forward_used_compiled) return ~size_t{0};
        for (int l = 0; l < 4; ++l)
            if (bits_of(want.value(plain.cr, l)) != bits_of(got.value(compiled.cr, l)) && ++mismatches <= 5)
                ADD_FAILURE() << name << "(" << x[i + l] << ", " << y[i + l] << ")";
    }
    return mismatches;
}

TEST(AsmRoutineKernels, PowEqualsTheInterpreter) {
    VEXA_REQUIRE_BACKEND(3);
    std::vector<double> x, y;
    pow_pairs(x, y, 100000);
    EXPECT_EQ(pair_kernel_mismatches<record_pow>(x, y, "pow"), 0u);
    TwoArgModel<record_pow> compiled;
    ASSERT_TRUE(compiled.compile());
    KernelWorkspace<KindAvx2F64> got(compiled.rec.tape);
    // Rows are x, y and the expected result, one row to a lane: -0.0 to an odd negative power is
    // -infinity, 0.5 to infinity is 0, -1 to infinity is 1, and a NaN base to the power 0 is 1.
    // Four different special paths in one register show that the blends choose lane by lane.
    const double named[4][3] = {{-0.0, -3.0, -INFINITY}, {0.5, INFINITY, 0.0}, {-1.0, INFINITY, 1.0}, {NAN, 0.0, 1.0}};
    for (int l = 0; l < 4; ++l) {
        got.set_value(compiled.cx, l, named[l][0]);
        got.set_value(compiled.cy, l, named[l][1]);
    }
    VEXAPI_Ctl_ForwardWS(compiled.rec.tape, got.v, got.d, &got.flags, VEXAPI_WS_Avx2F64, nullptr);
    for (int l = 0; l < 4; ++l) EXPECT_EQ(bits_of(got.value(compiled.cr, l)), bits_of(named[l][2])) << l;
}

// atan2 over (y, x) pairs: the specials crossed, then both over every binade (some subnormal x).
void atan2_pairs(std::vector<double>& y, std::vector<double>& x, size_t n) {
    // 5.56268464626801e-309 is a subnormal whose reciprocal lies at the very edge of the double
    // range, and 1.3407807929942596e154 does the same for squares. The 16 values cross into 256
    // pairs.
    const double specials[] = {0.0, -0.0, 1.0, -1.0, kInf, -kInf, kNaN, 1e-200, 1e300, -1e300, 5e-324, 5.56268464626801e-309,
                               -5.56268464626801e-309, 1.3407807929942596e154, 2.0, 0.5};
    for (double a : specials)
        for (double b : specials) y.push_back(a), x.push_back(b);
    const std::vector<double> ys = sweep_inputs(375, n, -60, 60, {1.0, 1e-200});
    const std::vector<double> xs = sweep_inputs(376, n, -60, 60, {1.0, 5.56268464626801e-309});
    // Stepping through xs by 7919, a prime, pairs neighbouring y values with x values far apart: i
    // = 1 takes ys[1] and xs[7919]. ys is indexed without wrapping, so the sweep must supply at
    // least n - 256 values.
    for (size_t i = 0; x.size() < n; ++i) y.push_back(ys[i]), x.push_back(xs[(i * 7919) % xs.size()]);
}

TEST(AsmRoutinePrograms, Atan2EvaluatesAsTheLaneMath) {
    const u64* table = reinterpret_cast<const u64*>(VEXAPI_Ctl_TranscConstTable());
    std::vector<double> y, x;
    atan2_pairs(y, x, 1'000'000);
    size_t mismatches = 0;
    for (size_t i = 0; i + 4 <= x.size(); i += 4) {
        rp::Lanes a, b;
        // The first lane set carries y and the second x, following atan2's argument order.
        for (int l = 0; l < 4; ++l) a.v[l] = bits_of(y[i + l]), b.v[l] = bits_of(x[i + l]);
        // atan2 takes its constants from base 5713, the same base that cbrt uses.
        const rp::Lanes out = rp::evaluate(rp::atan2_program(), table, 5713, a, b);
        for (int l = 0; l < 4; ++l) {
            const double want = vexa_atan2_impl(y[i + l], x[i + l]);
            // Where the one-lane body gives a NaN, the step list must give the all-ones pattern.
            // This is what lets the kernel test compare NaN lanes by bits.
            const bool same = std::isnan(want) ? out.v[l] == ~u64{0} : out.v[l] == bits_of(want);
            if (!same && ++mismatches <= 5) ADD_FAILURE() << "atan2(" << y[i + l] << ", " << x[i + l] << ")";
        }
    }
    EXPECT_EQ(mismatches, 0u);
    // With both arguments zero or both infinite the quotient y / x is undefined, so the signs
    // alone decide: (0, -0) is pi, (-0, -0) is -pi, and (infinity, -infinity) is three quarters of
    // pi.
    const double named[4][3] = {{0.0, -0.0, M_PI}, {-0.0, -0.0, -M_PI}, {kInf, -kInf, 2.356194490192345},
                                {-kInf, -kInf, -2.356194490192345}};
    rp::Lanes a, b;
    for (int l = 0; l < 4; ++l) a.v[l] = bits_of(named[l][0]), b.v[l] = bits_of(named[l][1]);
    const rp::Lanes out = rp::evaluate(rp::atan2_program(), table, 5713, a, b);
    for (int l = 0; l < 4; ++l) EXPECT_EQ(out.v[l], bits_of(named[l][2])) << l;
}

TEST(AsmRoutineKernels, Atan2EqualsTheInterpreter) {
    VEXA_REQUIRE_BACKEND(3);
    std::vector<double> y, x;
    atan2_pairs(y, x, 100000);
    EXPECT_EQ(pair_kernel_mismatches<record_atan2>(y, x, "atan2"), 0u);
}

// Values the routines are known by, through the evaluator.
TEST(AsmRoutinePrograms, NamedValues) {
    const u64* table = reinterpret_cast<const u64*>(VEXAPI_Ctl_TranscConstTable());
    // 709.79 is just past the overflow point, -745.1 still rounds up to the smallest subnormal,
    // and -1000.5 must give positive zero, which is why lane 3 is checked by its bits.
    const rp::Lanes e = rp::evaluate(rp::exp_program(), table, 1, {{bits_of(709.79), bits_of(-745.1), bits_of(0.0),
                                                                     bits_of(-1000.5)}});
    EXPECT_EQ(dbl(e.v[0]), INFINITY);
    EXPECT_EQ(dbl(e.v[1]), 5e-324);
    EXPECT_EQ(dbl(e.v[2]), 1.0);
    EXPECT_EQ(e.v[3], 0u);
    const rp::Lanes g = rp::evaluate(rp::log_program(), table, 81, {{bits_of(5e-324), bits_of(-1.0), bits_of(-0.0),
                                                                      bits_of(INFINITY)}});
    // 5e-324 is 2^-1074, so its log is -1074 * ln 2, about -744.44. A routine that read the
    // exponent field of a subnormal directly would miss this value.
    EXPECT_EQ(dbl(g.v[0]), -744.4400719213812);
    // log marks a negative input with the positive quiet NaN pattern, but -0.0 counts as zero and
    // gives -infinity.
    EXPECT_EQ(g.v[1], 0x7FF8000000000000u);
    EXPECT_EQ(dbl(g.v[2]), -INFINITY);
    EXPECT_EQ(dbl(g.v[3]), INFINITY);
    const rp::Lanes t = rp::evaluate(rp::tanh_program(), table, 373, {{bits_of(-0.0), bits_of(18.7), bits_of(19.0),
                                                                       bits_of(-INFINITY)}});
    // Compared by bits because -0.0 == 0.0 holds for doubles and would hide a lost sign. The other
    // odd functions below get the same check.
    EXPECT_EQ(t.v[0], bits_of(-0.0));
    EXPECT_EQ(dbl(t.v[1]), 0.9999999999999999);
    EXPECT_EQ(dbl(t.v[2]), 1.0);
    EXPECT_EQ(dbl(t.v[3]), -1.0);
    const rp::Lanes as = rp::evaluate(rp::asin_program(), table, 5413, {{bits_of(1.0000000000000002), bits_of(-1.0),
                                                                         bits_of(-0.0), bits_of(0.5)}});
    EXPECT_TRUE(std::isnan(dbl(as.v[0])));
    EXPECT_EQ(dbl(as.v[1]), -1.5707963267948966);
    EXPECT_EQ(as.v[2], bits_of(-0.0));
    const rp::Lanes ac = rp::evaluate(rp::acos_program(), table, 5413, {{bits_of(-1.0), bits_of(1.0), bits_of(0.0),
                                                                         bits_of(-0.5)}});
    EXPECT_EQ(dbl(ac.v[0]), 3.141592653589793);
    // acos(1) must be positive zero, with no leftover rounding from a subtraction.
    EXPECT_EQ(ac.v[1], 0u);
    EXPECT_EQ(dbl(ac.v[2]), 1.5707963267948966);
    const rp::Lanes at = rp::evaluate(rp::atan_program(), table, 5413, {{bits_of(INFINITY), bits_of(-INFINITY),
                                                                         bits_of(-0.0), bits_of(1.0)}});
    EXPECT_EQ(dbl(at.v[0]), 1.5707963267948966);
    EXPECT_EQ(dbl(at.v[1]), -1.5707963267948966);
    EXPECT_EQ(at.v[2], bits_of(-0.0));
    EXPECT_EQ(dbl(at.v[3]), 0.7853981633974483);
    const rp::Lanes cb = rp::evaluate(rp::cbrt_program(), table, 5713, {{bits_of(-8.0), bits_of(5e-324),
                                                                         bits_of(-0.0), bits_of(-INFINITY)}});
    EXPECT_EQ(dbl(cb.v[0]), -2.0);
    // The smallest subnormal is 2^-1074 and 1074 is divisible by 3, so the root is exactly 2^-358.
    EXPECT_EQ(dbl(cb.v[1]), 1.7031839360032603e-108);
    EXPECT_EQ(cb.v[2], bits_of(-0.0));
    EXPECT_EQ(dbl(cb.v[3]), -INFINITY);
    const rp::Lanes si = rp::evaluate(rp::sin_program(), table, 1249, {{bits_of(1e14), bits_of(-0.0), bits_of(15.0),
                                                                        bits_of(INFINITY)}});
    EXPECT_EQ(dbl(si.v[0]), -0.2094083074964523);
    EXPECT_EQ(si.v[1], bits_of(-0.0));
    EXPECT_EQ(dbl(si.v[2]), 0.6502878401571168);
    // The all-ones word is also a NaN. The step list's pattern is pinned here, while the kernel
    // sweeps of sin, cos and tan ask for NaN-ness alone.
    EXPECT_EQ(si.v[3], ~u64{0});
    const rp::Lanes co = rp::evaluate(rp::cos_program(), table, 1249, {{bits_of(1e300), bits_of(-0.0),
                                                                        bits_of(std::numeric_limits<double>::max()),
                                                                        bits_of(NAN)}});
    EXPECT_EQ(dbl(co.v[0]), -0.5753861119575491);
    EXPECT_EQ(dbl(co.v[1]), 1.0);
    // The largest finite double is checked against the one-lane body rather than a literal, as the
    // hardest magnitude for the reduction.
    EXPECT_EQ(bits_of(dbl(co.v[2])), bits_of(vexa_cos_impl(std::numeric_limits<double>::max())));
    EXPECT_EQ(co.v[3], ~u64{0});
    const rp::Lanes ta = rp::evaluate(rp::tan_program(), table, 1249, {{bits_of(1e300), bits_of(-0.0),
                                                                        bits_of(-INFINITY), bits_of(1e300)}});
    // Lane 3 repeats the input of lane 0 to fill the register and is not checked.
    EXPECT_EQ(dbl(ta.v[0]), 1.4214488238747245);
    EXPECT_EQ(ta.v[1], bits_of(-0.0));
    EXPECT_EQ(ta.v[2], ~u64{0});
    const rp::Lanes ef = rp::evaluate(rp::erf_program(), table, 473, {{bits_of(-1e-9), bits_of(6.0), bits_of(-0.0),
                                                                       bits_of(-INFINITY)}});
    EXPECT_EQ(dbl(ef.v[0]), -1.1283791670955127e-09);
    EXPECT_EQ(dbl(ef.v[1]), 1.0);
    EXPECT_EQ(ef.v[2], bits_of(-0.0));
    EXPECT_EQ(dbl(ef.v[3]), -1.0);
    const rp::Lanes ec = rp::evaluate(rp::erfc_program(), table, 473, {{bits_of(27.2), bits_of(27.3), bits_of(-INFINITY),
                                                                        bits_of(NAN)}});
    // 1e-323 is two steps of the smallest subnormal, so erfc has to round correctly in the
    // subnormal range before it reaches zero at 27.3.
    EXPECT_EQ(dbl(ec.v[0]), 1e-323);
    EXPECT_EQ(ec.v[1], 0u);
    EXPECT_EQ(dbl(ec.v[2]), 2.0);
    EXPECT_EQ(ec.v[3], 0x7FF8000000000000u);
    const rp::Lanes sh = rp::evaluate(rp::asinh_program(), table, 5609, {{bits_of(1.3407807929942596e154),
                                                                          bits_of(1.35e154), bits_of(-0.0),
                                                                          bits_of(-1.35e154)}});
    EXPECT_EQ(dbl(sh.v[0]), 355.58450362725193);
    // The square of 1.35e154 no longer fits a double, and the pinned result there is infinity, as
    // the sweep also requires through the one-lane body. Keep this value in step with that body
    // when changing either.
    EXPECT_EQ(dbl(sh.v[1]), INFINITY);
    EXPECT_EQ(sh.v[2], bits_of(-0.0));
    EXPECT_EQ(dbl(sh.v[3]), -INFINITY);
    const rp::Lanes th = rp::evaluate(rp::atanh_program(), table, 5609, {{bits_of(1.0), bits_of(-1.0),
                                                                          bits_of(-0.0), bits_of(2.0)}});
    // At 1 and -1 atanh has its poles and gives signed infinities; beyond them, as with 2.0, the
    // result is the all-ones NaN.
    EXPECT_EQ(dbl(th.v[0]), INFINITY);
    EXPECT_EQ(dbl(th.v[1]), -INFINITY);
    EXPECT_EQ(th.v[2], bits_of(-0.0));
    EXPECT_EQ(th.v[3], ~u64{0});
    const rp::Lanes ch = rp::evaluate(rp::acosh_program(), table, 5609, {{bits_of(1.0), bits_of(0.5),
                                                                          bits_of(INFINITY), bits_of(-INFINITY)}});
    EXPECT_EQ(ch.v[0], 0u);
    // Inputs below 1 are outside acosh's domain, and -infinity is among them, so its lane must not
    // follow the path of +infinity.
    EXPECT_EQ(ch.v[1], ~u64{0});
    EXPECT_EQ(dbl(ch.v[2]), INFINITY);
    EXPECT_EQ(ch.v[3], ~u64{0});
}

// Calls entry(v, nullptr) with sentinels in rbx, rbp and r12-r15 and stores what those registers
// hold after the call into out[0..5].
extern "C" void vexa_test_call_with_sentinels(KernelEntryFn entry, void* const* v, u64* out);
// On entry rsp is 8 bytes off a 16-byte boundary; the seven pushes add 56 bytes, so the call is
// made aligned. Pushing rdx does double duty, since out must also survive the callee. v moves to
// rdi before esi is cleared, because it arrives in rsi. The registers are stored before the pops
// restore the caller's values. The block ends by switching back to AT&T syntax so the surrounding
// assembly is read as before.
asm(R"(
    .text
    .globl vexa_test_call_with_sentinels
    .type vexa_test_call_with_sentinels, @function
vexa_test_call_with_sentinels:
    .intel_syntax noprefix
    push rbx
    push rbp
    push r12
    push r13
    push r14
    push r15
    push rdx
    mov rax, rdi
    mov rdi, rsi
    xor esi, esi
    movabs rbx, 0x5EB1000000000001
    movabs rbp, 0x5EB1000000000002
    movabs r12, 0x5EB1000000000003
    movabs r13, 0x5EB1000000000004
    movabs r14, 0x5EB1000000000005
    movabs r15, 0x5EB1000000000006
    call rax
    pop rdx
    mov [rdx], rbx
    mov [rdx + 8], rbp
    mov [rdx + 16], r12
    mov [rdx + 24], r13
    mov [rdx + 32], r14
    mov [rdx + 40], r15
    pop r15
    pop r14
    pop r13
    pop r12
    pop rbp
    pop rbx
    ret
    .att_syntax prefix
    .size vexa_test_call_with_sentinels, .-vexa_test_call_with_sentinels
)");

// ymm6-ymm14 hold sentinels across a call of every printed routine, and no routine names a
// register the System V caller expects kept (rbx, rbp, r12-r15, rsp); those hold sentinels too.
TEST(AsmRoutineKernels, RoutinesKeepTheRegistersTheyMust) {
    VEXA_REQUIRE_BACKEND(3);
    processor::AsmAvx2F64Processor p(ProcAsmAvx2F64);
    // The bases stand in the processor's group order, which is not ascending: 5713, used by cbrt
    // and atan2, comes before 5609, used by the inverse hyperbolics. The last one, 5953, is the
    // divide's.
    constexpr u64 kBases[10] = {1, 81, 181, 373, 473, 1249, 5413, 5713, 5609, 5953};
    for (int i = 0; i < 10; ++i) p.group_base[i] = kBases[i];
    p.scratch_base = 8;
    set_codegen_tls_context(5953, 232, 253);
    p.begin_kernel("vexang_seg_9", 15, 15, 0);
    // Register r gets 100 + r, a different value for each, so a swap between registers shows up as
    // well as an overwrite.
    for (u16 r = 6; r <= 14; ++r) p.set_imm(r, 100.0 + r);
    p.load_v(0, 1, 5);  // through the plane pointer kept in r8 before any routine
    // Register 1 is the second operand of pow, the divide and atan2. The numeric results of the
    // chain do not matter: register 0 is loaded afresh before anything reads it for the checks.
    p.set_imm(1, 1.25);
    p.exp_(0, 0);
    p.log_(0, 0);
    p.pow_(0, 0, 1);
    // The divide routine is requested by its id, so its printed text is covered along with the
    // math routines.
    p.call_two(processor::kAsmDiv, 0, 0, 1);
    p.sinh_(0, 0);
    p.cosh_(0, 0);
    p.tanh_(0, 0);
    p.atan_(0, 0);
    p.asin_(0, 0);
    p.acos_(0, 0);
    p.cbrt_(0, 0);
    p.asinh_(0, 0);
    p.acosh_(0, 0);
    p.atanh_(0, 0);
    p.atan2_(0, 0, 1);
    p.sin_(0, 0);
    p.cos_(0, 0);
    p.tan_(0, 0);
    p.erf_(0, 0);
    p.erfc_(0, 0);
    // The sentinels leave the registers after the last routine call, each into the plane row with
    // its own number, where the test can read them.
    for (u16 r = 6; r <= 14; ++r) p.store_v(r, r, 5);
    // Row 2 goes through register 0 into row 3. A stale plane pointer after the trig routines
    // would read or write somewhere else, and row 3 would not hold row 2's values.
    p.load_v(0, 2, 5);  // sin, cos and tan overwrote r8: the pointer is loaded again
    p.store_v(0, 3, 5);
    p.end_kernel();
    ASSERT_FALSE(p.unsupported);
    KernelArtifact a;
    p.take_artifact(&a);
    const std::string text(a.source_text, a.source_length);
    // The label with its colon marks the definition, not a call. Searching from there leaves out
    // the kernel body, which may use the names banned below for itself.
    const size_t routines = text.find("vexa_expv_avx2:");
    ASSERT_NE(routines, std::string::npos);
    // With ymm6 to ymm15 excluded, a routine has ymm0 to ymm5 and its scratch rows to work with.
    // Banning push, pop and rsp means it keeps no values on the stack.
    for (const char* r : {"rbx", "rbp", "r12", "r13", "r14", "r15", "rsp", "ymm6", "ymm7", "ymm8", "ymm9", "ymm10",
                          "ymm11", "ymm12", "ymm13", "ymm14", "ymm15", "push", "pop"})
        EXPECT_EQ(text.find(r, routines), std::string::npos) << r;
    ASSERT_TRUE(processor::install(a));
    std::vector<double> plane(16 * 4, 0.0), scratch(448 * 4, 0.0);
    // A plane row is four doubles: row 1 holds 0.75, the kernel's input, and row 2 holds 42 to 45,
    // different in each lane.
    for (int l = 0; l < 4; ++l) plane[4 + l] = 0.75, plane[8 + l] = 42.0 + l;
    void* v[48] = {};
    // The slots are those the printed text reads: 4 for the constant table, 5 for the plane named
    // in load_v and store_v, and 12 for scratch. The const_cast serves the untyped pointer array.
    v[4] = const_cast<double*>(VEXAPI_Ctl_TranscConstTable());
    v[5] = plane.data();
    v[12] = scratch.data();
    u64 kept[6] = {};
    vexa_test_call_with_sentinels(a.entry, v, kept);
    for (int r = 6; r <= 14; ++r)
        for (int l = 0; l < 4; ++l) EXPECT_EQ(plane[4 * r + l], 100.0 + r) << "ymm" << r << " lane " << l;
    // The helper stores rbx, rbp and r12 to r15 in this order, and their sentinels end in 1 to 6,
    // so entry i must equal the first sentinel plus i.
    for (u64 i = 0; i < 6; ++i) EXPECT_EQ(kept[i], 0x5EB1000000000001ull + i) << "general register " << i;
    for (int l = 0; l < 4; ++l) EXPECT_EQ(plane[12 + l], 42.0 + l) << "plane row read after the calls, lane " << l;
    // Destroyed last, after the call through its entry point and after the text was copied into
    // its own string.
    artifact_destroy(&a);
}

// The divide program against the hardware quotient: every quotient that is not a NaN bit for bit
// (subnormal results, overflow, zeros and infinities included); NaN quotients are the quiet NaN.
TEST(AsmRoutinePrograms, DivideEvaluatesAsTheHardwareQuotient) {
    const u64* table = reinterpret_cast<const u64*>(VEXAPI_Ctl_TranscConstTable());
    // The loop below indexes y by x's length, so both sweeps ask for the same count and the same
    // number of named values. Later additions must go to both lists.
    std::vector<double> x = sweep_inputs(41, 400000, -1074, 1023, {1.0, 3.0, 1e308, 1e-308, 5e-324});
    std::vector<double> y = sweep_inputs(42, 400000, -1074, 1023, {1.0, 3.0, 1e-308, 2.0, 0.1});
    std::mt19937_64 rng(43);
    // Both sweeps cover the same exponents. Shuffling one of them mixes large with small operands,
    // so quotients reach overflow and the subnormal range.
    std::shuffle(y.begin(), y.end(), rng);
    // The 36 special pairs go in after the shuffle so that they stay paired as written. The
    // padding with 1 / 3 then fills the last group of four; without it the final specials could be
    // skipped.
    for (double a : {1.0, 5e-324, 1e308, 0.0, kInf, kNaN})
        for (double b : {0.0, -0.0, 2.0, 1e-308, kInf, kNaN}) x.push_back(a), y.push_back(b);
    while (x.size() % 4) x.push_back(1.0), y.push_back(3.0);
    size_t mismatches = 0;
    for (size_t i = 0; i + 4 <= x.size(); i += 4) {
        rp::Lanes a, b;
        for (int l = 0; l < 4; ++l) a.v[l] = bits_of(x[i + l]), b.v[l] = bits_of(y[i + l]);
        const rp::Lanes q = rp::evaluate(rp::div_program(), table, 5953, a, b);
        for (int l = 0; l < 4; ++l) {
            const double want = x[i + l] / y[i + l];
            // x86 hardware gives 0 / 0 a NaN with the sign bit set and carries the payload of a
            // NaN operand through. The program returns one fixed pattern instead, so NaN quotients
            // are compared with that pattern.
            const bool same = std::isnan(want) ? q.v[l] == 0x7FF8000000000000u : q.v[l] == bits_of(want);
            if (!same && ++mismatches <= 5) ADD_FAILURE() << x[i + l] << " / " << y[i + l];
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

// With VEXANG_DIVLESS (a child): id 3 kernels with divides and with routines that divide print no
// divide instruction and give the interpreter's bits wherever the result is not a NaN; the reverse
// rules that divide (quotient, log, square root, atan) give the interpreter's adjoints.
TEST(AsmRoutineKernels, SoftDivideKernels) {
    VEXA_REQUIRE_BACKEND(3);
    // The parent runs this same test in a child process with the variable set and judges it from
    // outside. The child takes the other path and does the actual checking.
    if (!running_as_child()) {
        const ChildRun r = run_child("AsmRoutineKernels.SoftDivideKernels", {{"VEXANG_DIVLESS", "1"}});
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        // A child that left the test early could still exit with status 0. The marker is printed
        // at the very end of the body, so its presence shows that the checks were reached.
        EXPECT_EQ(child_value(r.out, "checked"), "yes") << r.out << r.err;
        return;
    }
    // Confirms that the setting arrived in the child; otherwise the comparisons would test the
    // ordinary divide.
    ASSERT_TRUE(divless_enabled());
    struct Model : ReverseModel {
        Model() {
            // The recorded values keep the ops inside their domains: x = 0.5 for atanh, y = 1.5
            // for acosh, and a positive quotient for log.
            double *x = cell(0.5), *y = cell(1.5), *s = cell(2.0);
            VEXAPI_MarkAsInput(x);
            VEXAPI_MarkAsInput(y);
            VEXAPI_MarkAsInputScalar(s);
            double *q = cell(), *l = cell(), *w = cell();
            VEXAPI_Dtt(x, y, q);
            VEXAPI_Lt(q, l);
            VEXAPI_Powtt(y, x, w);
            VEXAPI_Att(l, w, out());
            VEXAPI_Tanht(q, out());
            VEXAPI_Sqrtt(y, out());
            VEXAPI_Atant(x, out());
            VEXAPI_Asinht(q, out());
            VEXAPI_Acosht(y, out());
            VEXAPI_Atanht(x, out());
            VEXAPI_Atan2tt(y, x, out());
            VEXAPI_Tant(q, out());
            VEXAPI_Erft(q, out());
            VEXAPI_Erfct(x, out());
            // The numerator is the scalar input and the denominator a per-lane value, so one
            // divide mixes the two kinds of operand.
            VEXAPI_Dtt(s, q, out());
            finish(x, y, s, {q, l, w});
        }
    };
    // Forward over the sweep.
    {
        Model compiled, plain;
        ASSERT_EQ(VEXAPI_Ctl_TapeCompile(compiled.tape(), 0, 0, static_cast<VEXAPI_CompileBackend>(3)), 1u);
        const KernelArtifact& a = compiled_table(compiled.tape())->entries()[0].artifact;
        ASSERT_NE(a.source_text, nullptr);
        const std::string text(a.source_text, a.source_length);
        // Both halves are needed: the text must lack the hardware divide and must also call the
        // routine, so a kernel that simply dropped its divides would fail.
        EXPECT_EQ(text.find("vdivpd"), std::string::npos);
        EXPECT_NE(text.find("    call vexa_divv_avx2\n"), std::string::npos);
        std::vector<double> x, y;
        // The pow pairs are reused as general operands, since they bring zeros, infinities, NaNs
        // and wide exponents into the divides as well as into pow.
        pow_pairs(x, y, 40000);
        KernelWorkspace<KindAvx2F64> want(plain.tape()), got(compiled.tape());
        size_t mismatches = 0;
        for (size_t i = 0; i + 4 <= x.size(); i += 4) {
            for (int l = 0; l < 4; ++l) {
                want.set_value(plain.cx, l, x[i + l]);
                want.set_value(plain.cy, l, y[i + l]);
                got.set_value(compiled.cx, l, x[i + l]);
                got.set_value(compiled.cy, l, y[i + l]);
            }
            // The scalar input has one value for the whole register, so it is set in lane 0 alone,
            // from the first x of the group.
            want.set_value(plain.cs, 0, x[i]);
            got.set_value(compiled.cs, 0, x[i]);
            ReplayStats gs{};
            VEXAPI_Ctl_ForwardWS(plain.tape(), want.v, want.d, &want.flags, VEXAPI_WS_Avx2F64, nullptr);
            VEXAPI_Ctl_ForwardWS(compiled.tape(), got.v, got.d, &got.flags, VEXAPI_WS_Avx2F64, &gs);
            ASSERT_TRUE(gs.forward_used_compiled);
            for (size_t k = 0; k < plain.out_codes.size(); ++k)
                for (int l = 0; l < 4; ++l) {
                    const double u = want.value(plain.out_codes[k], l), v = got.value(compiled.out_codes[k], l);
                    // The sign and payload of a NaN may differ here, because the soft divide
                    // returns its own fixed pattern where the hardware divide gives another.
                    const bool same = std::isnan(u) ? std::isnan(v) : bits_of(u) == bits_of(v);
                    if (!same && ++mismatches <= 5) ADD_FAILURE() << "output " << k << " x " << x[i + l] << " y " << y[i + l];
                }
        }
        EXPECT_EQ(mismatches, 0u);
    }
    // Reverse.
    {
        Model compiled, plain;
        using K = KindAvx2F64;
        // The plain tape receives a reverse program of another family, which the AVX2 replay does
        // not use, so the interpreter computes the reference adjoints. The mismatch notice this
        // puts on stderr is captured around the call.
        VEXAPI_Ctl_TapeCompileReverse(plain.tape(), static_cast<VEXAPI_CompileBackend>(16));
        ASSERT_EQ(VEXAPI_Ctl_TapeCompileReverse(compiled.tape(), static_cast<VEXAPI_CompileBackend>(3)), 1u);
        // The runs go round the input list twice, K::W inputs at a time. Workspaces are made anew
        // in each run, so no adjoint carries over from the one before.
        for (int run = 0; run * K::W < 2 * kRevInputCount; ++run) {
            KernelWorkspace<K> want(plain.tape()), got(compiled.tape());
            prepare_reverse(want, plain, run, false);
            prepare_reverse(got, compiled, run, true);
            ReplayStats ws{}, gs{};
            ::testing::internal::CaptureStderr();
            VEXAPI_Ctl_ReverseWS(plain.tape(), want.v, want.d, &want.flags, K::kind, &ws);
            ::testing::internal::GetCapturedStderr();
            VEXAPI_Ctl_ReverseWS(compiled.tape(), got.v, got.d, &got.flags, K::kind, &gs);
            ASSERT_TRUE(VEXAPI_Ctl_WSLastReverseUsedCompiled(&gs));
            // compare_adjoints returns a description of the difference, and an empty string means
            // agreement. The assertion stops at the first differing run.
            ASSERT_EQ(compare_adjoints(plain, want, got), "") << "run " << run;
        }
    }
    std::printf("checked=yes\n");
}

// The forward check for exp, written out with its own model. Unlike the shared helper it asks for
// NaN-ness alone on both outputs, and it ends with named values run through the compiled kernel.
TEST(AsmRoutineKernels, ExpEqualsTheInterpreter) {
    VEXA_REQUIRE_BACKEND(3);
    struct Model {
        testing_support::PublicRecording rec;
        u64 cx = 0, cr = 0, cq = 0;
        Model() {
            double *x = rec.cell(0.5), *r = rec.cell(0.0), *q = rec.cell(0.0), *w = rec.cell(0.0);
            VEXAPI_MarkAsInput(x);
            VEXAPI_Et(x, r);
            VEXAPI_Mtt(r, x, w);  // a value live across the call
            VEXAPI_Et(w, q);
            VEXAPI_Att(q, w, q);
            VEXAPI_MarkAsOutput(r);
            VEXAPI_MarkAsOutput(q);
            cx = rec.code(x);
            cr = rec.code(r);
            cq = rec.code(q);
            rec.stop();
        }
    } compiled, plain;
    ASSERT_EQ(VEXAPI_Ctl_TapeCompile(compiled.rec.tape, 0, 0, static_cast<VEXAPI_CompileBackend>(3)), 1u);
    const std::vector<double>& x = exp_inputs();
    KernelWorkspace<KindAvx2F64> want(plain.rec.tape), got(compiled.rec.tape);
    size_t mismatches = 0;
    // The bound is a literal, so exp_inputs has to hold at least 200000 values.
    for (size_t i = 0; i + 4 <= 200000; i += 4) {
        for (int l = 0; l < 4; ++l) {
            want.set_value(plain.cx, l, x[i + l]);
            got.set_value(compiled.cx, l, x[i + l]);
        }
        ReplayStats ws{}, gs{};
        VEXAPI_Ctl_ForwardWS(plain.rec.tape, want.v, want.d, &want.flags, VEXAPI_WS_Avx2F64, &ws);
        VEXAPI_Ctl_ForwardWS(compiled.rec.tape, got.v, got.d, &got.flags, VEXAPI_WS_Avx2F64, &gs);
        ASSERT_TRUE(gs.forward_used_compiled);
        for (int l = 0; l < 4; ++l)
            for (const auto& [wc, gc] : {std::pair{plain.cr, compiled.cr}, std::pair{plain.cq, compiled.cq}}) {
                const double a = want.value(wc, l), b = got.value(gc, l);
                const bool same = std::isnan(a) ? std::isnan(b) : bits_of(a) == bits_of(b);
                if (!same && ++mismatches <= 5) ADD_FAILURE() << "x = " << x[i + l] << ": " << a << " vs " << b;
            }
    }
    EXPECT_EQ(mismatches, 0u);
    // The named values.
    const double named[4] = {709.79, -745.1, 0.0, -1000.5};
    // The workspace of the sweep is reused: setting the four input lanes and replaying forward is
    // enough to replace the old results.
    for (int l = 0; l < 4; ++l) got.set_value(compiled.cx, l, named[l]);
    VEXAPI_Ctl_ForwardWS(compiled.rec.tape, got.v, got.d, &got.flags, VEXAPI_WS_Avx2F64, nullptr);
    EXPECT_EQ(got.value(compiled.cr, 0), INFINITY);
    EXPECT_EQ(got.value(compiled.cr, 1), 5e-324);
    EXPECT_EQ(got.value(compiled.cr, 2), 1.0);
    EXPECT_EQ(bits_of(got.value(compiled.cr, 3)), 0u);
}

// Reverse rules that call exp (erf, erfc, expm1), cosh (sinh), sinh (cosh) and log (pow) in id 3 kernels against the interpreter's adjoints.
TEST(AsmRoutineKernels, ReverseRulesCallingRoutines) {
    VEXA_REQUIRE_BACKEND(3);
    struct Model : ReverseModel {
        Model() {
            double *x = cell(0.5), *y = cell(1.5), *s = cell(2.0);
            VEXAPI_MarkAsInput(x);
            VEXAPI_MarkAsInput(y);
            VEXAPI_MarkAsInputScalar(s);
            double *e = cell(), *f = cell(), *g = cell();
            // The results of one op feed the next: e goes into f, f into erfc and sinh, and h into
            // cosh. The adjoint reaching a rule has thus already passed through others, and values
            // must survive the routine calls made on the way back.
            VEXAPI_Erft(x, e);
            VEXAPI_Mtt(e, y, f);
            VEXAPI_Erfct(f, out());
            VEXAPI_Expm1t(y, g);
            VEXAPI_Att(g, s, out());
            VEXAPI_Erft(s, out());
            double *h = cell(), *k = cell();
            VEXAPI_Sinht(f, h);
            VEXAPI_Cosht(h, k);
            VEXAPI_Mtt(k, x, out());
            double* w = cell();
            VEXAPI_Powtt(y, x, w);  // its rule calls log
            // The second pow takes the first one's result as base and the scalar as exponent, so
            // the pow rule is met with both a per-lane and a scalar exponent.
            VEXAPI_Powtt(w, s, out());
            finish(x, y, s, {e, f, h, w});
        }
    } compiled, plain;
    using K = KindAvx2F64;
    VEXAPI_Ctl_TapeCompileReverse(plain.tape(), static_cast<VEXAPI_CompileBackend>(16));  // another family
    ASSERT_EQ(VEXAPI_Ctl_TapeCompileReverse(compiled.tape(), static_cast<VEXAPI_CompileBackend>(3)), 1u);
    for (int run = 0; run * K::W < 2 * kRevInputCount; ++run) {
        KernelWorkspace<K> want(plain.tape()), got(compiled.tape());
        prepare_reverse(want, plain, run, false);
        prepare_reverse(got, compiled, run, true);
        ReplayStats ws{}, gs{};
        ::testing::internal::CaptureStderr();  // the family mismatch notice
        VEXAPI_Ctl_ReverseWS(plain.tape(), want.v, want.d, &want.flags, K::kind, &ws);
        ::testing::internal::GetCapturedStderr();
        VEXAPI_Ctl_ReverseWS(compiled.tape(), got.v, got.d, &got.flags, K::kind, &gs);
        // The reverse counterpart of forward_used_compiled: it rules out a silent fallback that
        // would compare the interpreter with itself.
        ASSERT_TRUE(VEXAPI_Ctl_WSLastReverseUsedCompiled(&gs));
        ASSERT_EQ(compare_adjoints(plain, want, got), "") << "run " << run;
    }
}

}  // namespace
// A model with all nineteen math ops, compiled forward and reverse with id 3: the interpreter's
// values and adjoints bit for bit (NaN-ness where a NaN comes out); run again under the soft divide.
struct AllMathModel : ReverseModel {
    AllMathModel() {
        // x = 0.5 suits asin, acos and atanh, and y = 1.5 suits log and acosh, so the recording
        // itself stays inside the domains. s enters no op; it is the scalar that finish takes and
        // the forward check sets.
        double *x = cell(0.5), *y = cell(1.5), *s = cell(2.0);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        VEXAPI_MarkAsInputScalar(s);
        double *a = cell(), *b = cell(), *t = cell(), *u = cell();
        VEXAPI_Et(x, a);
        VEXAPI_Lt(y, b);
        VEXAPI_Powtt(y, x, t);
        // u joins exp and log and then feeds sin, tanh, atan and cbrt, so its adjoint gathers
        // contributions from four rules before it flows back into a and b.
        VEXAPI_Att(a, b, u);
        VEXAPI_Sint(u, out());
        VEXAPI_Cost(t, out());
        VEXAPI_Tant(x, out());
        VEXAPI_Sinht(x, out());
        VEXAPI_Cosht(y, out());
        VEXAPI_Tanht(u, out());
        VEXAPI_Erft(x, out());
        VEXAPI_Erfct(y, out());
        VEXAPI_Atant(u, out());
        VEXAPI_Asint(x, out());
        VEXAPI_Acost(x, out());
        VEXAPI_Asinht(y, out());
        VEXAPI_Acosht(y, out());
        VEXAPI_Atanht(x, out());
        VEXAPI_Atan2tt(x, y, out());
        VEXAPI_Cbrtt(u, out());
        finish(x, y, s, {a, b, t, u});
    }
};

// The assertions in here return from this function and not from the test, so a caller with work to
// do afterwards has to ask for failures itself.
void check_all_math_model() {
    using K = KindAvx2F64;
    {
        AllMathModel compiled, plain;
        ASSERT_EQ(VEXAPI_Ctl_TapeCompile(compiled.tape(), 0, 0, static_cast<VEXAPI_CompileBackend>(3)), 1u);
        for (int run = 0; run * K::W < 2 * kRevInputCount; ++run) {
            KernelWorkspace<K> want(plain.tape()), got(compiled.tape());
            for (int l = 0; l < K::W; ++l)
                for (auto* w : {&want, &got}) {
                    // The plain model's codes address both workspaces, so two recordings of this
                    // model must number their inputs alike. x, y and s start at different places
                    // in the list: in run 0, lane 0 takes input 0 for x and input 5 for y, and s
                    // takes input 3, modulo the list length.
                    w->set_value(plain.cx, l, kRevInputs[(run * K::W + l) % kRevInputCount]);
                    w->set_value(plain.cy, l, kRevInputs[(run * K::W + l + 5) % kRevInputCount]);
                }
            for (auto* w : {&want, &got}) w->set_value(plain.cs, 0, kRevInputs[(run + 3) % kRevInputCount]);
            ReplayStats gs{};
            VEXAPI_Ctl_ForwardWS(plain.tape(), want.v, want.d, &want.flags, K::kind, nullptr);
            VEXAPI_Ctl_ForwardWS(compiled.tape(), got.v, got.d, &got.flags, K::kind, &gs);
            ASSERT_TRUE(gs.forward_used_compiled);
            for (size_t k = 0; k < plain.out_codes.size(); ++k)
                for (int l = 0; l < K::W; ++l) {
                    const double u = want.value(plain.out_codes[k], l), v = got.value(compiled.out_codes[k], l);
                    EXPECT_TRUE(std::isnan(u) ? std::isnan(v) : bits_of(u) == bits_of(v))
                        << "output " << k << " lane " << l << " run " << run << ": " << u << " vs " << v;
                }
        }
    }
    // The reverse half starts from new recordings, so the forward kernel compiled above plays no
    // part in it.
    AllMathModel compiled, plain;
    VEXAPI_Ctl_TapeCompileReverse(plain.tape(), static_cast<VEXAPI_CompileBackend>(16));
    ASSERT_EQ(VEXAPI_Ctl_TapeCompileReverse(compiled.tape(), static_cast<VEXAPI_CompileBackend>(3)), 1u);
    for (int run = 0; run * K::W < 2 * kRevInputCount; ++run) {
        KernelWorkspace<K> want(plain.tape()), got(compiled.tape());
        prepare_reverse(want, plain, run, false);
        prepare_reverse(got, compiled, run, true);
        ReplayStats ws{}, gs{};
        ::testing::internal::CaptureStderr();
        VEXAPI_Ctl_ReverseWS(plain.tape(), want.v, want.d, &want.flags, K::kind, &ws);
        ::testing::internal::GetCapturedStderr();
        VEXAPI_Ctl_ReverseWS(compiled.tape(), got.v, got.d, &got.flags, K::kind, &gs);
        ASSERT_TRUE(VEXAPI_Ctl_WSLastReverseUsedCompiled(&gs));
        ASSERT_EQ(compare_adjoints(plain, want, got), "") << "run " << run;
    }
}

TEST(AsmRoutineKernels, AllMathOpsForwardAndReverse) {
    VEXA_REQUIRE_BACKEND(3);
    check_all_math_model();
}

// Follows the same parent and child scheme as SoftDivideKernels, but over the model with the full
// set of math ops.
TEST(AsmRoutineKernels, AllMathOpsUnderTheSoftDivide) {
    VEXA_REQUIRE_BACKEND(3);
    if (!running_as_child()) {
        const ChildRun r = run_child("AsmRoutineKernels.AllMathOpsUnderTheSoftDivide", {{"VEXANG_DIVLESS", "1"}});
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        EXPECT_EQ(child_value(r.out, "checked"), "yes") << r.out << r.err;
        return;
    }
    ASSERT_TRUE(divless_enabled());
    check_all_math_model();
    // A failed assertion inside the helper merely ends the helper, so without this line the marker
    // would be printed after a failure too.
    if (::testing::Test::HasFailure()) return;
    std::printf("checked=yes\n");
}

}  // namespace vexang::test
