// Recording side of the emulator: the operations, the profile's refusals and contract checks,
// the registers each operation overwrites, chunk accounting, the dump and the hand-over.
#include "emu/emu_processor.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "math/math_routines.h"

namespace vexang::emu {

namespace {

// Indexed by the value of EmuOp, so the order must follow the enum. The assertion below compares
// only the lengths: two swapped names would compile and mislabel the dump.
const char* const kOpNames[] = {
    "load_v", "load_int", "load_scalar", "load_const", "load_int_const", "load_bool", "store_v", "store_int",
    "store_bool", "load_d", "store_d", "set_imm", "set_int_imm", "mask_imm",
    "add", "sub", "mul", "div", "pow_", "atan2_", "max_", "min_", "fma", "neg", "fabs_", "sqrt_",
    "exp_", "log_", "sin_", "cos_", "tan_", "asin_", "acos_", "atan_", "sinh_", "cosh_", "tanh_", "asinh_",
    "acosh_", "atanh_", "erf_", "erfc_", "cbrt_", "expm1_", "log1p_", "floor_", "ceil_", "trunc_", "mov",
    "cmp_lt", "cmp_le", "cmp_gt", "cmp_ge", "cmp_eq", "cmp_ne", "is_nan", "is_finite", "is_inf",
    "mask_and", "mask_or", "mask_xor", "mask_not", "blend", "iblend",
    "iadd", "isub", "imul", "cmp_ilt", "cmp_igt", "cmp_ieq", "iround", "itod", "itrunc",
    "select_by_index", "select_by_index_int", "read_table", "read_table_int", "lower_bound_table",
    "lower_bound_vars", "close_chunk",
};
static_assert(sizeof(kOpNames) / sizeof(kOpNames[0]) == static_cast<size_t>(EmuOp::count_));

// Nominal sizes of the out-of-line routines for the chunk rule (19 math routines, then the
// software divide), and of the code of one operation.
constexpr u64 kRoutineBytes[20] = {640, 560, 1400, 900, 900, 900, 1200, 1500, 1100, 1100,
                                   1200, 700, 800, 800, 900, 800, 700, 900, 600, 300};
// Index of the software divide in kRoutineBytes and its bit in routines_used_, right behind the
// math routines 0 to 18.
constexpr i32 kDivideRoutine = 19;

// Both ends are included. The callers rely on related operations standing next to each other in
// EmuOp, so an operation inserted into such a run joins its group.
bool in_range(EmuOp op, EmuOp first, EmuOp last) { return op >= first && op <= last; }

}  // namespace

// Yields "?" for count_ and anything above it, so an invalid operation does not read past the
// table.
const char* emu_op_name(EmuOp op) {
    return op < EmuOp::count_ ? kOpNames[static_cast<size_t>(op)] : "?";
}

// Register roles per operation, in argument order: an upper-case first letter is the destination,
// V a value register, M a mask register (a value register where masks live there).
const char* emu_op_roles(EmuOp op) {
    // The length of the string matters as well as its letters: check_registers tests, and
    // instr_text prints, as many register fields as there are letters. An operation with a new
    // operand shape needs its own case, or it falls into the two-register default.
    switch (op) {
        case EmuOp::load_v: case EmuOp::load_int: case EmuOp::load_scalar: case EmuOp::load_const:
        case EmuOp::load_int_const: case EmuOp::load_d: case EmuOp::set_imm: case EmuOp::set_int_imm:
            return "V";
        case EmuOp::load_bool: case EmuOp::mask_imm: return "M";
        case EmuOp::store_v: case EmuOp::store_int: case EmuOp::store_d: return "v";
        case EmuOp::store_bool: return "m";
        case EmuOp::fma: return "Vvvv";
        case EmuOp::cmp_lt: case EmuOp::cmp_le: case EmuOp::cmp_gt: case EmuOp::cmp_ge: case EmuOp::cmp_eq:
        case EmuOp::cmp_ne: case EmuOp::cmp_ilt: case EmuOp::cmp_igt: case EmuOp::cmp_ieq:
            return "Mvv";
        case EmuOp::is_nan: case EmuOp::is_finite: case EmuOp::is_inf: return "Mv";
        case EmuOp::mask_and: case EmuOp::mask_or: case EmuOp::mask_xor: return "Mmm";
        case EmuOp::mask_not: return "Mm";
        case EmuOp::blend: case EmuOp::iblend: return "Vmvv";
        case EmuOp::add: case EmuOp::sub: case EmuOp::mul: case EmuOp::div: case EmuOp::pow_: case EmuOp::atan2_:
        case EmuOp::max_: case EmuOp::min_: case EmuOp::iadd: case EmuOp::isub: case EmuOp::imul:
            return "Vvv";
        case EmuOp::close_chunk: case EmuOp::count_: return "";
        default: return "Vv";  // one-operand operations; the array operations (index or key)
    }
}

// The out-of-line routine an operation calls (MathRoutineId), or -1.
i32 emu_op_routine(EmuOp op) {
    // The returned id is also used as an index into kRoutineBytes and as a bit number in
    // routines_used_. Operations without a routine here, such as sqrt_, expm1_ and div, give -1;
    // account_bytes adds the software divide by itself.
    switch (op) {
        case EmuOp::exp_: return MathExp;
        case EmuOp::log_: return MathLog;
        case EmuOp::pow_: return MathPow;
        case EmuOp::sinh_: return MathSinh;
        case EmuOp::cosh_: return MathCosh;
        case EmuOp::tanh_: return MathTanh;
        case EmuOp::erf_: return MathErf;
        case EmuOp::erfc_: return MathErfc;
        case EmuOp::sin_: return MathSin;
        case EmuOp::cos_: return MathCos;
        case EmuOp::tan_: return MathTan;
        case EmuOp::atan_: return MathAtan;
        case EmuOp::asin_: return MathAsin;
        case EmuOp::acos_: return MathAcos;
        case EmuOp::asinh_: return MathAsinh;
        case EmuOp::acosh_: return MathAcosh;
        case EmuOp::atanh_: return MathAtanh;
        case EmuOp::atan2_: return MathAtan2;
        case EmuOp::cbrt_: return MathCbrt;
        default: return -1;
    }
}

// Covers the two selections, the two table reads and both lower-bound searches.
bool emu_op_is_array(EmuOp op) { return in_range(op, EmuOp::select_by_index, EmuOp::lower_bound_vars); }

EmuProcessor::EmuProcessor(const EmuProfile& profile) : p_(profile) {}

// Both arm64 families share one chunk rule, with a least limit and reserves that differ from those
// of the x86 families.
bool EmuProcessor::arm64_rule() const {
    return p_.family == EmuFamily::BinArm64 || p_.family == EmuFamily::AsmArm64;
}

// 0 means that chunks are not limited. On arm64 a smaller limit is raised to 0x4000, so a profile
// asking for 1000 bytes gets 16384; other families use their limit as given.
u64 EmuProcessor::effective_chunk_limit() const {
    if (!p_.has_chunks || p_.chunk_limit == 0) return 0;
    if (arm64_rule() && p_.chunk_limit < 0x4000) return 0x4000;
    return p_.chunk_limit;
}

// Unlike the program, this log also keeps calls that were refused or broke a rule.
void EmuProcessor::note_call(const std::string& text) { calls_.push_back(text); }

// Records a breach of the calling contract at a position in the program and lets recording go on.
// It does not set failed_, which stands for a kernel the generator refuses.
void EmuProcessor::issue(u64 index, const std::string& text) { issues_.push_back({index, text}); }

std::string EmuProcessor::issues_text() const {
    std::string s;
    for (const EmuIssue& i : issues_) {
        s += "instruction " + std::to_string(i.index) + ": " + i.text + "\n";
    }
    return s;
}

// Returns true when the profile does not have the operation, and the caller must then return
// without emitting. Nothing has been pushed yet, so the call is logged without its arguments and
// the issue points at the place the instruction would have taken.
bool EmuProcessor::lacks(EmuOp op, bool has) {
    if (has) return false;
    note_call(std::string(emu_op_name(op)) + "(...)");
    issue(prog_.size(), std::string(emu_op_name(op)) + " is not an operation of " + p_.name + " (kind " +
                            std::to_string(p_.kind) + ")");
    return true;
}

// ---- framing ----------------------------------------------------------------------------------

void EmuProcessor::begin_kernel(const char* name, u32 value_count, u32 mask_count, u32 spare_count) {
    // snprintf cuts an overlong name in this log line.
    char line[160];
    std::snprintf(line, sizeof line, "begin_kernel(\"%s\", %u, %u, %u)", name ? name : "", value_count, mask_count,
                  spare_count);
    note_call(line);
    copy_entry_name(name_, name);
    failed_ = 0;
    begun_ = true;
    ended_ = false;
    // Program and element list restart together, because instructions refer to elements by offset.
    // The call log and the issues are not cleared here and run on over several kernels.
    prog_.clear();
    elements_.clear();
    // The count includes the chunk being filled, so a kernel without any close_chunk has one.
    chunks_ = 1;
    chunk_bytes_ = 0;
    pending_routine_bytes_ = 0;
    routines_used_ = 0;
    // A file size fixed by the profile wins over the requested count; 0 in the profile means that
    // the request decides. Without a mask file mfile_ is 0, and masks are checked against the
    // value file instead.
    vfile_ = p_.value_registers ? p_.value_registers : value_count;
    mfile_ = !p_.mask_file ? 0 : (p_.mask_registers ? p_.mask_registers : mask_count);
}

void EmuProcessor::end_kernel() {
    note_call("end_kernel()");
    // Catches an end without a beginning and a second end. ended_ is set in either case, so
    // operations recorded after this are reported as outside a kernel.
    if (!begun_ || ended_) issue(prog_.size(), "end_kernel outside a kernel");
    ended_ = true;
}

namespace {

// Clears the whole artifact before filling it, so fields not set here read as zero, then passes
// the text over through a byte buffer.
void take_text(KernelArtifact* out, u8 kind, const char* entry, const std::string& text) {
    std::memset(out, 0, sizeof *out);
    out->kind = kind;
    copy_entry_name(out->entry_name, entry);
    ByteBuffer b;
    b.append(text.c_str());
    artifact_take_source(out, b);
}

}  // namespace

void EmuProcessor::take_artifact(KernelArtifact* out) {
    note_call("take_artifact()");
    // The first chunk's text.
    std::string text;
    for (const EmuInstr& in : prog_) {
        // Stops at the first close_chunk; what follows it is fetched through chunk_processor.
        if (in.op == EmuOp::close_chunk) break;
        text += instr_text(in) + "\n";
    }
    // The name stays: the further chunks are named after it, and the driver takes them after the
    // first one.
    take_text(out, p_.kind, name_, text);
}

// Hands out the chunks after the first, so i = 0 is the second chunk. In a profile without this
// operation an issue is recorded and out is left untouched.
void EmuProcessor::chunk_processor(KernelArtifact* out, u64 i) {
    if (!p_.has_chunk_processor) {
        issue(prog_.size(), std::string("chunk_processor is not an operation of ") + p_.name);
        return;
    }
    note_call("chunk_processor(" + std::to_string(i) + ")");
    std::string text;
    // Counts the close_chunk marks passed so far, which is the number of the chunk an instruction
    // lies in. If i is beyond the last chunk, nothing matches and the text is empty.
    u64 chunk = 0;
    for (const EmuInstr& in : prog_) {
        if (in.op == EmuOp::close_chunk) {
            ++chunk;
            continue;
        }
        if (chunk == i + 1) text += instr_text(in) + "\n";
    }
    char name[64];
    chunk_entry_name(name, name_, i + 1);
    take_text(out, p_.kind, name, text);
}

// Estimates whether the open chunk could still take one more operation, which may call the given
// routine; -1 stands for none. It changes nothing but the call log, and the caller decides whether
// to close the chunk.
bool EmuProcessor::would_overflow_chunk(i32 routine) {
    if (!p_.has_chunks) {
        issue(prog_.size(), std::string("would_overflow_chunk is not an operation of ") + p_.name);
        return false;
    }
    note_call("would_overflow_chunk(" + std::to_string(routine) + ")");
    const u64 limit = effective_chunk_limit();
    if (limit == 0) return false;
    // A failed kernel asks for no further chunks under the x86 rule, while the arm64 rule goes on
    // estimating.
    if (!arm64_rule() && failed_) return false;
    // An empty chunk is never reported as overflowing: closing it would gain no room.
    if (chunk_bytes_ == 0) return false;
    // The sum is the routines already due, the code so far and a fixed reserve. With an x86 limit
    // of 16384 and 7000 bytes of code it is 16216 and fits; a new routine of 640 bytes adds 656,
    // and 16872 does not. A sum equal to the limit still fits.
    u64 need = pending_routine_bytes_ + chunk_bytes_ + (arm64_rule() ? 2560 : 9216);
    // A routine this chunk already uses costs nothing more. The upper bound keeps the shift and
    // the table index within the math routines.
    if (routine >= 0 && routine < 19 && !(routines_used_ & (u32{1} << routine)))
        need += kRoutineBytes[routine] + (arm64_rule() ? 64 : 16);
    return need > limit;
}

void EmuProcessor::close_chunk() {
    note_call("close_chunk()");
    if (!p_.has_chunks) {
        issue(prog_.size(), std::string("close_chunk is not an operation of ") + p_.name);
        return;
    }
    // Pushed directly and not through emit and check_registers, so the mark has no registers to
    // check and adds no bytes to the new chunk.
    EmuInstr in{};
    in.op = EmuOp::close_chunk;
    prog_.push_back(in);
    ++chunks_;
    chunk_bytes_ = 0;
    pending_routine_bytes_ = 0;
    // Each chunk is charged for its own copies of the routines, so the first use after a close
    // counts again.
    routines_used_ = 0;
}

// The two arguments appear only in the log. The mark lasts until the next begin_kernel.
void EmuProcessor::set_unsupported(u16 d, u16 a) {
    note_call("set_unsupported(" + std::to_string(d) + ", " + std::to_string(a) + ")");
    failed_ = 1;
}

// ---- the profile's rules ----------------------------------------------------------------------

bool EmuProcessor::refuse(EmuOp op) {
    const EmuInstr& in = prog_.back();  // not yet committed: emit pushes, refuse may pop
    const bool cpp = p_.family == EmuFamily::CPack;
    const bool x86 = !cpp && !arm64_rule();
    const bool asm_x86 = p_.family == EmuFamily::AsmAvx2 || p_.family == EmuFamily::AsmAvx512;
    const bool s = p_.single;
    // Single precision refuses the math routines outright outside the C++ family. Within it only
    // atan2_ and cbrt_ are refused, or all of them when transc_reg_emu is set.
    if (emu_op_routine(op) >= 0) {
        if (s && !cpp) return true;
        if (s && cpp && (op == EmuOp::atan2_ || op == EmuOp::cbrt_ || p_.transc_reg_emu)) return true;
    }
    // These two have no entry in emu_op_routine, so they are accepted only where the profile has
    // them natively, and only in double precision.
    if (op == EmuOp::expm1_ || op == EmuOp::log1p_) return !p_.native_expm1 || s;
    // Software division is refused for single precision on x86; in double precision it is accepted
    // and accounted as a routine.
    if (op == EmuOp::div) return s && x86 && p_.divless;
    if (op == EmuOp::load_int_const) return !s && !cpp;
    if (emu_op_is_array(op)) {
        if (s && !cpp) return true;
        // The C++ family leaves here, so the limits on stride, index and count below apply to the
        // other families, and there only in double precision.
        if (cpp) return s && op == EmuOp::lower_bound_vars;
        const bool table = op == EmuOp::read_table || op == EmuOp::read_table_int || op == EmuOp::lower_bound_table;
        if (table && in.stride != 1 && in.stride != 2) return true;
        if (table && asm_x86 && in.index > 0xFFFFFFF) return true;
        // Selections and lower_bound_vars need at least one element. A table's count is not tested
        // here.
        if (!table && in.count <= 0) return true;
    }
    if (p_.family == EmuFamily::BinAvx2 || p_.family == EmuFamily::BinAvx512) {
        // Plane displacements of 2^31 bytes or more.
        const u64 cell = s ? 4 : 8;
        switch (op) {
            case EmuOp::load_v: case EmuOp::load_scalar: case EmuOp::store_v: case EmuOp::load_d:
            case EmuOp::store_d: {
                // Bit 4 of the bank means that a slot spans all lanes. With 4 lanes of doubles a
                // slot is 32 bytes, so 67108864 is the first slot refused; without the bit it is
                // 268435456.
                const u64 w = (in.bank & 4) ? p_.lanes : 1;
                if (in.slot >= (u64{1} << 31) / (cell * w)) return true;
                break;
            }
            case EmuOp::load_bool: case EmuOp::store_bool: {
                // Booleans take one byte per lane, so the cell size does not enter.
                const u64 w = (in.bank & 4) ? p_.lanes : 1;
                if (in.slot >= (u64{1} << 31) / w) return true;
                break;
            }
            // Constants are addressed as single cells, without a lane factor.
            case EmuOp::load_const: if (in.index >= (u64{1} << 31) / cell) return true; break;
            default: break;
        }
    }
    return false;
}

// Computes which registers the operation destroys besides writing its result, as one bit per
// register: scratch common to nearly all operations first, then the family's own, and last the
// corrections for store_d and the destination. The order counts, because a destination that is
// also scratch must end up cleared.
void EmuProcessor::set_clobbers(EmuInstr& in) {
    const EmuOp op = in.op;
    // A mask with bits a to b set, both included: range(1, 3) is 15 & ~1 = 14, registers 1, 2 and
    // 3.
    const auto range = [](int a, int b) { return ((u64{2} << b) - 1) & ~((u64{1} << a) - 1); };
    const bool mask_op = in_range(op, EmuOp::mask_and, EmuOp::mask_not);
    const bool math = emu_op_routine(op) >= 0;
    // Tests the profile's flag but not the family; only the x86 cases below use it.
    const bool x86_divide = op == EmuOp::div && p_.divless;
    const bool index_read = op == EmuOp::select_by_index || op == EmuOp::select_by_index_int ||
                            op == EmuOp::read_table || op == EmuOp::read_table_int;
    u64 v = 0, m = 0;
    if (!mask_op) {
        v |= 1;  // register 0 and mask register 0: scratch of every operation but the four mask operations
        if (p_.mask_file) m |= 1;
    }
    switch (p_.family) {
        case EmuFamily::AsmAvx2:
        case EmuFamily::BinAvx2: {
            const bool text = p_.family == EmuFamily::AsmAvx2;
            // Register 15 is scratch for every AVX2 operation, also for the mask operations
            // exempted above.
            v |= u64{1} << 15;
            if (op == EmuOp::iround && p_.single) v |= range(1, 1);
            if (math || x86_divide || op == EmuOp::lower_bound_vars) v |= range(1, 5);
            if (index_read) v |= text ? range(1, 3) : range(1, 1);
            // Stride 2 needs more scratch than stride 1, and the text form uses register 5 where
            // the binary form stops at 4.
            if (op == EmuOp::lower_bound_table) v |= in.stride == 2 ? (text ? range(1, 5) : range(1, 4)) : range(1, 3);
            break;
        }
        case EmuFamily::AsmAvx512:
            if (op == EmuOp::iround) v |= p_.single ? range(1, 3) : range(1, 1);
            // The text form shares one scratch set between index reads and the table search; the
            // binary form further down needs fewer registers and lists them separately.
            if (index_read || op == EmuOp::lower_bound_table) {
                v |= range(1, 3);
                m |= range(1, 3);
                if (op == EmuOp::lower_bound_table && in.stride == 2) v |= range(4, 4);
            }
            if (op == EmuOp::lower_bound_vars || math || x86_divide) {
                v |= range(1, 5);
                m |= range(1, 3);
            }
            break;
        case EmuFamily::BinAvx512:
            if (op == EmuOp::iround) v |= p_.single ? range(1, 3) : range(1, 1);
            if (op == EmuOp::is_finite || op == EmuOp::is_inf) v |= range(1, 1);
            if (index_read) {
                v |= range(1, 1);
                m |= range(1, 1);
            }
            if (op == EmuOp::lower_bound_table) {
                v |= range(1, 3) | (in.stride == 2 ? range(4, 4) : 0);
                m |= range(1, 2);
            }
            if (op == EmuOp::lower_bound_vars) {
                // Registers 2 and 3 are left out on purpose here: the binary form of this search
                // keeps them, unlike the math routines below.
                v |= range(1, 1) | range(4, 5);
                m |= range(1, 3);
            }
            if (math || x86_divide) {
                v |= range(1, 5);
                m |= range(1, 3);
            }
            break;
        case EmuFamily::AsmArm64:
        case EmuFamily::BinArm64:
            // On arm64 the array operations take the same scratch as a routine call, while max_
            // and min_ need only register 6 besides register 0.
            if (math || emu_op_is_array(op)) v |= range(1, 6);
            if (op == EmuOp::max_ || op == EmuOp::min_) v |= range(6, 6);
            break;
        case EmuFamily::CPack:
            break;
    }
    // A lane-summing store_d sums in its source register.
    if (op == EmuOp::store_d && !(in.bank & 4) && in.r[0] < 64) v |= u64{1} << in.r[0];
    // The destination is written, not overwritten.
    const char* roles = emu_op_roles(op);
    if (roles[0] == 'V' || (roles[0] == 'M' && !p_.mask_file)) {
        if (in.r[0] < 64) v &= ~(u64{1} << in.r[0]);
    } else if (roles[0] == 'M' && in.r[0] < 64) {
        m &= ~(u64{1} << in.r[0]);
    }
    in.clobber_v = v;
    in.clobber_m = m;
}

// Adds nominal sizes, not real code lengths: 4 bytes by default, 8 for loads, stores and
// immediates up to store_d, 12 for a routine call and 48 for an array operation.
void EmuProcessor::account_bytes(const EmuInstr& in) {
    const EmuOp op = in.op;
    u64 bytes = 4;
    if (in_range(op, EmuOp::load_v, EmuOp::store_d)) bytes = 8;
    i32 routine = emu_op_routine(op);
    // With software division an x86 div is charged like a routine call, using the extra entry in
    // the table.
    if (op == EmuOp::div && p_.divless && !arm64_rule()) routine = kDivideRoutine;
    if (routine >= 0) bytes = 12;
    if (emu_op_is_array(op)) bytes = 48;
    chunk_bytes_ += bytes;
    // A routine's body is charged once per chunk. For one of 640 bytes the first x86 call adds 12
    // to the code and 656 to the pending bytes, later calls just 12. Without a limit no routine is
    // tracked.
    if (routine >= 0 && effective_chunk_limit() != 0 && !(routines_used_ & (u32{1} << routine))) {
        routines_used_ |= u32{1} << routine;
        pending_routine_bytes_ += kRoutineBytes[routine] + (arm64_rule() ? 64 : 16);
    }
}

// ---- recording ----------------------------------------------------------------------------------

EmuInstr& EmuProcessor::emit(EmuOp op, std::initializer_list<u16> regs) {
    // Pushes the instruction before it is checked, with all fields but the operation and registers
    // zero. Callers fill in the rest through the returned reference, which holds only until the
    // next push, and must then call check_registers.
    EmuInstr in{};
    in.op = op;
    u32 i = 0;
    for (u16 r : regs) in.r[i++] = r;
    prog_.push_back(in);
    return prog_.back();
}

// The call's checks once its instruction is filled in: outside a kernel, registers outside the
// files, the generator's refusals. Drops the instruction when it emits nothing.
void EmuProcessor::check_registers(EmuOp op, std::initializer_list<u16>) {
    EmuInstr& in = prog_.back();
    // Logged before any check, so a dropped call still appears; the caller must have set all
    // fields by now, as they are printed here.
    note_call(instr_text(in));
    const u64 at = prog_.size() - 1;
    // The checks do not stop at the first breach, so one call can record several issues.
    bool keep = true;
    if (!begun_ || ended_) {
        issue(at, std::string(emu_op_name(op)) + " outside a kernel");
        keep = false;
    }
    const char* roles = emu_op_roles(op);
    // Walks the role letters alongside in.r. Masks are compared with the mask file only if the
    // profile has one, otherwise with the value file.
    for (u32 i = 0; roles[i]; ++i) {
        const bool mask = roles[i] == 'M' || roles[i] == 'm';
        const bool in_mask_file = mask && p_.mask_file;
        const u32 size = in_mask_file ? mfile_ : vfile_;
        if (in.r[i] >= size) {
            issue(at, std::string(emu_op_name(op)) + " names " + (in_mask_file ? "mask" : "value") + " register " +
                          std::to_string(in.r[i]) + " outside the file of " + std::to_string(size));
            keep = false;
        }
    }
    // Asked only for a well-formed call. A refusal fails the kernel without recording an issue,
    // since it is a limit of the generator and not a mistake of the caller.
    if (keep && refuse(op)) {
        failed_ = 1;
        keep = false;
    }
    if (!keep) {
        // Elements already copied for a dropped instruction stay in elements_. Later instructions
        // keep their own start offsets and are not affected.
        prog_.pop_back();
        return;
    }
    // Reached by accepted instructions only, so refused ones add neither clobbers nor bytes.
    set_clobbers(in);
    account_bytes(in);
}

void EmuProcessor::binary(EmuOp op, u16 d, u16 a, u16 b) {
    emit(op, {d, a, b});
    check_registers(op, {});
}

void EmuProcessor::unary(EmuOp op, u16 d, u16 a) {
    emit(op, {d, a});
    check_registers(op, {});
}

void EmuProcessor::fma(u16 d, u16 a, u16 b, u16 c) {
    emit(EmuOp::fma, {d, a, b, c});
    check_registers(EmuOp::fma, {});
}

// The order of destination, mask, then the two values must match the roles "Vmvv", by which the
// registers are checked.
void EmuProcessor::blend(u16 d, u16 m, u16 a, u16 b) {
    emit(EmuOp::blend, {d, m, a, b});
    check_registers(EmuOp::blend, {});
}

void EmuProcessor::iblend(u16 d, u16 m, u16 a, u16 b) {
    if (lacks(EmuOp::iblend, p_.has_iblend)) return;
    emit(EmuOp::iblend, {d, m, a, b});
    check_registers(EmuOp::iblend, {});
}

// r is the destination of a load and the source of a store; the operation's roles tell which. The
// slot and bank are set before the check because refuse looks at both.
void EmuProcessor::load_store(EmuOp op, u16 r, u64 slot, u32 bank) {
    EmuInstr& in = emit(op, {r});
    in.slot = slot;
    // Keeps the low four bits only, so the log and the limits see the reduced bank.
    in.bank = bank & 15;
    check_registers(op, {});
}

void EmuProcessor::load_v(u16 d, u64 slot, u32 bank) { load_store(EmuOp::load_v, d, slot, bank); }
void EmuProcessor::load_int(u16 d, u64 slot, u32 bank) {
    // One profile flag covers integer loads and stores alike.
    if (lacks(EmuOp::load_int, p_.has_int_loads)) return;
    load_store(EmuOp::load_int, d, slot, bank);
}
void EmuProcessor::load_scalar(u16 d, u64 slot, u32 bank) { load_store(EmuOp::load_scalar, d, slot, bank); }
void EmuProcessor::load_bool(u16 m, u64 slot, u32 bank) { load_store(EmuOp::load_bool, m, slot, bank); }
void EmuProcessor::store_v(u16 a, u64 slot, u32 bank) { load_store(EmuOp::store_v, a, slot, bank); }
void EmuProcessor::store_int(u16 a, u64 slot, u32 bank) {
    if (lacks(EmuOp::store_int, p_.has_int_loads)) return;
    load_store(EmuOp::store_int, a, slot, bank);
}
void EmuProcessor::store_bool(u16 m, u64 slot, u32 bank) { load_store(EmuOp::store_bool, m, slot, bank); }
void EmuProcessor::load_d(u16 d, u64 slot, u32 bank) { load_store(EmuOp::load_d, d, slot, bank); }
void EmuProcessor::store_d(u16 a, u64 slot, u32 bank) { load_store(EmuOp::store_d, a, slot, bank); }

void EmuProcessor::load_const(u16 d, u64 index) {
    // The index is written through emit's reference before the check, which tests it against the
    // displacement limit.
    emit(EmuOp::load_const, {d}).index = index;
    check_registers(EmuOp::load_const, {});
}

void EmuProcessor::load_int_const(u16 d, u64 index) {
    emit(EmuOp::load_int_const, {d}).index = index;
    check_registers(EmuOp::load_int_const, {});
}

void EmuProcessor::set_imm(u16 d, double x) {
    emit(EmuOp::set_imm, {d}).x = x;
    check_registers(EmuOp::set_imm, {});
}

void EmuProcessor::set_int_imm(u16 d, i64 n) {
    emit(EmuOp::set_int_imm, {d}).n = n;
    check_registers(EmuOp::set_int_imm, {});
}

void EmuProcessor::mask_imm(u16 m, u8 truth) {
    // The truth value travels in the integer field n, from which instr_text prints it.
    emit(EmuOp::mask_imm, {m}).n = truth;
    check_registers(EmuOp::mask_imm, {});
}

// Copies the elements, so the caller's array need not outlive the call. The instruction keeps a
// start offset and not a pointer, which stays right when elements_ grows.
void EmuProcessor::element_list(EmuOp op, u16 d, const ArrayElementRef* elements, i64 count, u16 x) {
    EmuInstr& in = emit(op, {d, x});
    in.count = count;
    in.elements_at = static_cast<u32>(elements_.size());
    // A null array copies nothing although count is kept, so readers of the list must check its
    // bounds.
    for (i64 i = 0; elements && i < count; ++i) elements_.push_back(elements[i]);
    check_registers(op, {});
}

// Records first, stride and count as given; whether they are allowed is decided in refuse, by way
// of check_registers.
void EmuProcessor::table(EmuOp op, u16 d, u64 first, u32 stride, i64 count, u16 x) {
    EmuInstr& in = emit(op, {d, x});
    in.index = first;
    in.stride = stride;
    in.count = count;
    check_registers(op, {});
}

void EmuProcessor::select_by_index(u16 d, const ArrayElementRef* e, i64 count, u16 index) {
    element_list(EmuOp::select_by_index, d, e, count, index);
}
void EmuProcessor::select_by_index_int(u16 d, const ArrayElementRef* e, i64 count, u16 index) {
    if (lacks(EmuOp::select_by_index_int, p_.has_select_by_index_int)) return;
    element_list(EmuOp::select_by_index_int, d, e, count, index);
}
void EmuProcessor::read_table(u16 d, u64 first, u32 stride, i64 count, u16 index) {
    table(EmuOp::read_table, d, first, stride, count, index);
}
void EmuProcessor::read_table_int(u16 d, u64 first, u32 stride, i64 count, u16 index) {
    if (lacks(EmuOp::read_table_int, p_.has_read_table_int)) return;
    table(EmuOp::read_table_int, d, first, stride, count, index);
}
void EmuProcessor::lower_bound_table(u16 d, u64 first, u32 stride, i64 count, u16 x) {
    table(EmuOp::lower_bound_table, d, first, stride, count, x);
}
void EmuProcessor::lower_bound_vars(u16 d, const ArrayElementRef* e, i64 count, u16 x) {
    element_list(EmuOp::lower_bound_vars, d, e, count, x);
}

// ---- text ---------------------------------------------------------------------------------------

std::string EmuProcessor::instr_text(const EmuInstr& in) const {
    char b[128];
    const char* name = emu_op_name(in.op);
    std::string s;
    // The text of one instruction serves the call log, the dump and the artifacts, so a changed
    // format shows in all three.
    switch (in.op) {
        case EmuOp::load_v: case EmuOp::load_int: case EmuOp::load_scalar: case EmuOp::load_bool:
        case EmuOp::store_v: case EmuOp::store_int: case EmuOp::store_bool: case EmuOp::load_d: case EmuOp::store_d:
            std::snprintf(b, sizeof b, "%s(%u, %" PRIu64 ", %u)", name, in.r[0], in.slot, in.bank);
            return b;
        case EmuOp::load_const: case EmuOp::load_int_const:
            std::snprintf(b, sizeof b, "%s(%u, %" PRIu64 ")", name, in.r[0], in.index);
            return b;
        // 17 significant digits are enough to tell any two doubles apart.
        case EmuOp::set_imm: std::snprintf(b, sizeof b, "%s(%u, %.17g)", name, in.r[0], in.x); return b;
        case EmuOp::set_int_imm: case EmuOp::mask_imm:
            std::snprintf(b, sizeof b, "%s(%u, %" PRId64 ")", name, in.r[0], in.n);
            return b;
        case EmuOp::read_table: case EmuOp::read_table_int: case EmuOp::lower_bound_table:
            std::snprintf(b, sizeof b, "%s(%u, %" PRIu64 ", %u, %" PRId64 ", %u)", name, in.r[0], in.index, in.stride,
                          in.count, in.r[1]);
            return b;
        case EmuOp::select_by_index: case EmuOp::select_by_index_int: case EmuOp::lower_bound_vars: {
            s = std::string(name) + "(" + std::to_string(in.r[0]) + ", [";
            for (i64 i = 0; i < in.count; ++i) {
                const u64 at = in.elements_at + static_cast<u64>(i);
                // Stops where the stored elements end, as count can be larger than what was copied
                // from a null array.
                if (at >= elements_.size()) break;
                const ArrayElementRef& e = elements_[at];
                char item[64];
                // Variables print as v, bank and slot, constants as c and index: a list of two may
                // read [v1:5, c12].
                if (e.is_variable)
                    std::snprintf(item, sizeof item, "%sv%u:%" PRIu64, i ? ", " : "", e.bank, e.slot);
                else
                    std::snprintf(item, sizeof item, "%sc%" PRIu64, i ? ", " : "", e.constant_index);
                s += item;
            }
            s += "], " + std::to_string(in.count) + ", " + std::to_string(in.r[1]) + ")";
            return s;
        }
        case EmuOp::close_chunk: return "close_chunk()";
        default: break;
    }
    // Operations that have registers alone are printed from their roles, one number per letter, as
    // in fma(3, 1, 2, 0).
    s = std::string(name) + "(";
    const char* roles = emu_op_roles(in.op);
    for (u32 i = 0; roles[i]; ++i) s += (i ? ", " : "") + std::to_string(in.r[i]);
    return s + ")";
}

// Lists the whole program with its close_chunk lines, whereas the artifacts hold one chunk each
// and leave those lines out.
std::string EmuProcessor::dump() const {
    std::string s;
    for (const EmuInstr& in : prog_) s += instr_text(in) + "\n";
    return s;
}

}  // namespace vexang::emu
