// The C++ source generator: one object turns one lowered segment (or one reverse segment) into a
// self-contained C++ translation unit for the kinds 0, 1, 2, 17, 18 (double lanes) and 22, 23, 24
// (float lanes). The unit carries the vexa_pack prelude verbatim, picks its Pack and Mask types by
// two typedef lines and defines one exported function
//     extern "C" void <name>(void* const* v, void* const* d)
// whose body is straight-line code over the registers r0.., the masks m0.. and the plane pointer
// variables g0..g7 (bound on demand through the bank cache). The installer builds it with the
// external C++ compiler and loads it.
//
// The body is written as the emitters are called; end_kernel builds the header (over 400 KB with
// the prelude) in a buffer of its own and moves the body up behind it once.
#pragma once

#include "codegen/bank_pointer_cache.h"
#include "codegen/kernel_artifact.h"
#include "codegen/segment_emitter.h"

namespace vexang {

// Appends the SLEEF provenance and licence notice in the comment style of its output: 0 a C block
// comment ("/*", " * " lines, " */"), 1 "# " lines, any other value "// " lines. An empty notice
// line becomes the bare marker (" *", "#", "//").
void write_provenance_notice(ByteBuffer& out, int style);

// The notice's 36 lines, without line ends.
inline constexpr u32 kProvenanceLineCount = 36;
const char* provenance_line(u32 i);

// VEXANG_TRANSC_REG_EMU: on when set and its first character is '1'; read once per process.
bool transc_reg_emu_enabled();

namespace processor {

// Element lists longer than this are refused (the block keeps two pointers a element on the stack).
inline constexpr i64 kMaxElementList = 4096;

// Body bytes after which a kernel continues in a new piece function. C++ compilers take time
// superlinear in the length of one function (g++ -O2: about 50 s for 10^4 straight-line statements
// in one function, 150 s on AVX2 packs), so a long body is cut at statement boundaries into static
// out-of-line functions that hand the registers on through one register-file struct:
//     struct VexaRegisterFile { Pack r[..]; Mask m[..]; };
//     static VEXA_NOINLINE void <name>_p0(VexaRegisterFile& s, void* const* v, void* const* d) {..}
//     ...
//     extern "C" VEXANG_EXPORT void <name>(void* const* v, void* const* d) { calls of the pieces }
// A piece after the first declares the registers its statements use and takes from the file only
// those it reads before it writes them; every piece but the last writes back only the registers
// it wrote (copies of untouched registers cost compile time: a fifth of a reverse kernel's
// statements). A body that stays below the limit is the one entry function of the usual layout.
inline constexpr u64 kPieceBytes = 8192;

class CPackProcessor {
public:
    explicit CPackProcessor(u8 kind);
    ~CPackProcessor();
    CPackProcessor(const CPackProcessor&) = delete;
    CPackProcessor& operator=(const CPackProcessor&) = delete;

    // ---- life cycle ------------------------------------------------------------------------------
    // The name must be a C identifier ([A-Za-z_][A-Za-z0-9_]*, cut to 63 characters); any other name
    // marks the kernel unsupported, since it is printed into the source, and so do more than 64
    // registers of either file.
    void begin_kernel(const char* kernel_name, u32 value_registers, u32 mask_registers, u32 spare);
    void end_kernel();
    // Moves the unit and a copy of the kind's compiler flags into out (cleared first) and resets the
    // name, counts and bank cache for a next kernel.
    void take_artifact(KernelArtifact* out);
    void set_unsupported(u16 d, u16 a);

    // The body text written so far (after end_kernel: the whole unit).
    const ByteBuffer& text() const { return *body; }

    // ---- loads, stores, immediates -------------------------------------------------------------
    void load_v(u16 d, u64 slot, u32 bank);
    void load_int(u16 d, u64 slot, u32 bank);
    void load_scalar(u16 d, u64 slot, u32 bank);
    void load_const(u16 d, u64 index);
    void load_int_const(u16 d, u64 index);
    void load_bool(u16 m, u64 slot, u32 bank);
    void load_d(u16 d, u64 slot, u32 bank);
    void store_v(u16 s, u64 slot, u32 bank);
    void store_int(u16 s, u64 slot, u32 bank);
    void store_bool(u16 m, u64 slot, u32 bank);
    void store_d(u16 s, u64 slot, u32 bank);
    void set_imm(u16 d, double x);
    void set_int_imm(u16 d, i64 c);
    void mask_imm(u16 m, u8 truth);

    // ---- floating point --------------------------------------------------------------------------
    void add(u16 d, u16 a, u16 b) { binary_op(d, a, b, '+'); }
    void sub(u16 d, u16 a, u16 b) { binary_op(d, a, b, '-'); }
    void mul(u16 d, u16 a, u16 b) { binary_op(d, a, b, '*'); }
    void div(u16 d, u16 a, u16 b);
    void neg(u16 d, u16 a);
    void mov(u16 d, u16 a);
    void fma(u16 d, u16 a, u16 b, u16 c);
    void max_(u16 d, u16 a, u16 b) { call2("vexa_max", d, a, b); }
    void min_(u16 d, u16 a, u16 b) { call2("vexa_min", d, a, b); }
    void sqrt_(u16 d, u16 a) { call1("vexa_sqrt", d, a); }
    void fabs_(u16 d, u16 a) { call1("vexa_fabs", d, a); }
    void floor_(u16 d, u16 a) { call1("vexa_floor", d, a); }
    void ceil_(u16 d, u16 a) { call1("vexa_ceil", d, a); }
    void trunc_(u16 d, u16 a) { call1("vexa_trunc", d, a); }
    void pow_(u16 d, u16 a, u16 b) { math2("vexa_pow", d, a, b, false); }
    void atan2_(u16 d, u16 a, u16 b) { math2("vexa_atan2", d, a, b, true); }
    void exp_(u16 d, u16 a) { math1("vexa_exp", d, a, false); }
    void log_(u16 d, u16 a) { math1("vexa_log", d, a, false); }
    void sin_(u16 d, u16 a) { math1("vexa_sin", d, a, false); }
    void cos_(u16 d, u16 a) { math1("vexa_cos", d, a, false); }
    void tan_(u16 d, u16 a) { math1("vexa_tan", d, a, false); }
    void asin_(u16 d, u16 a) { math1("vexa_asin", d, a, false); }
    void acos_(u16 d, u16 a) { math1("vexa_acos", d, a, false); }
    void atan_(u16 d, u16 a) { math1("vexa_atan", d, a, false); }
    void sinh_(u16 d, u16 a) { math1("vexa_sinh", d, a, false); }
    void cosh_(u16 d, u16 a) { math1("vexa_cosh", d, a, false); }
    void tanh_(u16 d, u16 a) { math1("vexa_tanh", d, a, false); }
    void asinh_(u16 d, u16 a) { math1("vexa_asinh", d, a, false); }
    void acosh_(u16 d, u16 a) { math1("vexa_acosh", d, a, false); }
    void atanh_(u16 d, u16 a) { math1("vexa_atanh", d, a, false); }
    void erf_(u16 d, u16 a) { math1("vexa_erf", d, a, false); }
    void erfc_(u16 d, u16 a) { math1("vexa_erfc", d, a, false); }
    void cbrt_(u16 d, u16 a) { math1("vexa_cbrt", d, a, true); }
    // The C library's expm1 and log1p per lane (double kernels only); no register-emulated form.
    void expm1_(u16 d, u16 a) { libm1("vexa_expm1", d, a); }
    void log1p_(u16 d, u16 a) { libm1("vexa_log1p", d, a); }

    // ---- comparisons and masks -------------------------------------------------------------------
    void cmp_lt(u16 m, u16 a, u16 b) { mask_cmp("lt", m, a, b); }
    void cmp_le(u16 m, u16 a, u16 b) { mask_cmp("le", m, a, b); }
    void cmp_gt(u16 m, u16 a, u16 b) { mask_cmp("gt", m, a, b); }
    void cmp_ge(u16 m, u16 a, u16 b) { mask_cmp("ge", m, a, b); }
    void cmp_eq(u16 m, u16 a, u16 b) { mask_cmp("eq", m, a, b); }
    void cmp_ne(u16 m, u16 a, u16 b) { mask_cmp("ne", m, a, b); }  // true where an operand is NaN
    void is_nan(u16 m, u16 a) { mask_class("is_nan", m, a); }
    void is_finite(u16 m, u16 a) { mask_class("is_finite", m, a); }
    void is_inf(u16 m, u16 a) { mask_class("is_inf", m, a); }
    void mask_and(u16 m, u16 a, u16 b) { mask_logic("vexa_and", m, a, b); }
    void mask_or(u16 m, u16 a, u16 b) { mask_logic("vexa_or", m, a, b); }
    void mask_xor(u16 m, u16 a, u16 b) { mask_logic("vexa_xor", m, a, b); }
    void mask_not(u16 m, u16 a);
    void blend(u16 d, u16 m, u16 if_true, u16 if_false);

    // ---- integer lanes (int64 in double kernels, int32 in float kernels) -------------------------
    void iadd(u16 d, u16 a, u16 b) { call2("vexa_iadd", d, a, b); }
    void isub(u16 d, u16 a, u16 b) { call2("vexa_isub", d, a, b); }
    void imul(u16 d, u16 a, u16 b) { call2("vexa_imul", d, a, b); }
    void cmp_ilt(u16 m, u16 a, u16 b) { mask_cmp("ilt", m, a, b); }
    void cmp_igt(u16 m, u16 a, u16 b) { mask_cmp("igt", m, a, b); }
    void cmp_ieq(u16 m, u16 a, u16 b) { mask_cmp("ieq", m, a, b); }
    void iround(u16 d, u16 a) { call1("vexa_iround", d, a); }
    void itrunc(u16 d, u16 a) { call1("vexa_itrunc", d, a); }
    void itod(u16 d, u16 a) { call1("vexa_itod", d, a); }

    // ---- arrays: braced blocks with a per-lane loop ----------------------------------------------
    // Indices are clamped to [0, n - 1]; a list or table of no element gives integer 0 in every lane
    // and reads nothing. Element lists above kMaxElementList mark the kernel unsupported, and so does
    // lower_bound_vars in float kernels.
    void select_by_index(u16 d, const ArrayElementRef* elements, i64 n, u16 index);
    void select_by_index_int(u16 d, const ArrayElementRef* elements, i64 n, u16 index);
    void read_table(u16 d, u64 base, u32 stride, i64 count, u16 index);
    void read_table_int(u16 d, u64 base, u32 stride, i64 count, u16 index);
    void lower_bound_table(u16 d, u64 base, u32 stride, i64 count, u16 x);
    void lower_bound_vars(u16 d, const ArrayElementRef* elements, i64 n, u16 x);
    // The single-precision kinds: the lowering loads integer constants from the 32-bit plane.
    bool single_precision() const { return is_f32 != 0; }

    // ---- state -----------------------------------------------------------------------------------
    u8 kind;
    u8 is_f32;
    u8 unsupported;
    const char* define_text;
    const char* typedef_text;
    ByteBuffer* body;
    char name[64];
    u16 value_reg_count;
    u16 mask_reg_count;
    u16 spare_count;
    // TranscConstTable indices of the constant groups (exp, log, pow, hyperbolic, erf,
    // trigonometric, inverse trigonometric, atan2/cbrt, inverse hyperbolic, soft divide) and the
    // first scratch row: set by the drivers, read only by the register-emulated blocks.
    u64 group_base[10];
    u64 scratch_base;
    BankPointerCache8 pointer_cache;
    // Pieces of a long body: the number of pieces closed so far (0: one entry function) and the
    // body offset where the current piece's statements began.
    u32 pieces_closed;
    u64 piece_start;

private:
    // Called before each statement: continues the body in a new piece once the current one is long.
    void statement() {
        if (body->length - piece_start >= kPieceBytes) next_piece();
    }
    void next_piece();
    // Ends the current piece (last: the kernel's last, closed by end_kernel).
    void close_piece(bool last);
    // The pointer variable of plane (side, bank), with its assignment printed on a miss: "g<slot>".
    u32 bank(u32 side, u32 plane);
    void binary_op(u16 d, u16 a, u16 b, char op);
    void call1(const char* fn, u16 d, u16 a);
    void call2(const char* fn, u16 d, u16 a, u16 b);
    void math1(const char* fn, u16 d, u16 a, bool refused_in_f32);
    void math2(const char* fn, u16 d, u16 a, u16 b, bool refused_in_f32);
    void libm1(const char* fn, u16 d, u16 a);
    void emulated_block(const char* fn, u16 d, u16 a, int b);
    void mask_cmp(const char* member, u16 m, u16 a, u16 b);
    void mask_class(const char* member, u16 m, u16 a);
    void mask_logic(const char* fn, u16 m, u16 a, u16 b);
    void element_list(u16 d, const ArrayElementRef* elements, i64 n, u16 key, int form);
    void constant_table(u16 d, u64 base, u32 stride, i64 count, u16 key, int form);
};

// What a unit of the kind holds between the provenance notice and its kernel code: the #define
// lines, the prelude, one empty line, the typedef lines and the export block.
void append_unit_prelude(ByteBuffer& out, u8 kind);
// The banner and the provenance notice every unit begins with.
void append_unit_banner(ByteBuffer& out);

// Whether a kernel name can be printed into a unit: [A-Za-z_][A-Za-z0-9_]* (the first 63
// characters are what counts).
bool cpack_name_ok(const char* name);

}  // namespace processor
}  // namespace vexang
