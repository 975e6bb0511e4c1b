// The A64 words of BinArm64F64Processor against GNU as: every operation in each of the three kinds,
// with registers 0, 7, 15, 16 and 31 and offsets at the limits of each access form, assembled by
// as must give the same words. Then the fixed words and word sequences the generator promises.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "processor/a64/bin_arm64_processor.h"
#include "processor/a64_gnu_as.h"
#include "processor/gnu_tools.h"
#include "host_isa.h"

namespace vexang {
namespace {

using P = BinArm64F64Processor;
using test::hex;

constexpr u8 kF64 = ProcJitArm64F64, kF32 = ProcJitArm64F32, kScalar = ProcJitArm64ScalarF64;

// What one operation emits after begin_kernel.
std::string emitted(u8 kind, const std::function<void(P&)>& op, bool reverse = false) {
    // A fresh processor for each operation keeps cases independent: a plane pointer cached by one
    // case would otherwise remove a load from the next. The strings compared hold just the
    // operation's words, so begin_kernel must leave the code buffer empty.
    P p(kind);
    // The flag moves the scratch register of max_, min_ and store_bool from v6 to v15.
    p.reverse_kernel = reverse ? 1 : 0;
    p.begin_kernel("k", 32, 15, 0);
    op(p);
    return std::string(p.code->data ? p.code->data : "", p.code->length);
}

// The copy takes words in host byte order, so comparing them with numeric literals needs a
// little-endian host. Bytes past the last full word are dropped.
std::vector<u32> words_of(const std::string& bytes) {
    std::vector<u32> w(bytes.size() / 4);
    std::memcpy(w.data(), bytes.data(), w.size() * 4);
    return w;
}

struct Case {
    std::string text;   // GNU syntax, one instruction per line
    std::string bytes;  // our words
};

std::string v(u32 r) {
    std::string s(1, 'v');
    s += std::to_string(r);
    return s;
}
std::string T(u8 kind) { return kind == kF32 ? ".4s" : ".2d"; }

class Cases {
public:
    // The operation runs here and is not stored, which is why callers may pass lambdas that
    // capture loop variables by reference.
    void add(const std::string& text, u8 kind, const std::function<void(P&)>& op, bool reverse = false) {
        list.push_back({text, emitted(kind, op, reverse)});
    }
    std::vector<Case> list;
};

// Rows are destination, first and second operand. The destination differs from both operands in
// each row, so forms that reuse an operand register as the destination need cases of their own. 15
// and 16 lie on either side of the top bit of a five-bit register field, and 0 and 31 are its
// ends.
const u32 kTriples[][3] = {{7, 15, 16}, {31, 0, 7}, {16, 31, 15}};

void register_cases(Cases& c) {
    struct Bin {
        const char* mnemonic;
        void (P::*op)(u16, u16, u16);
        bool swap;  // the instruction takes (b, a)
    };
    // A64 has no register form of "less than" for vectors, so a < b is encoded as b > a. For the
    // row {7, 15, 16}, cmp_lt must give fcmgt v7, v16, v15.
    const Bin fp[] = {{"fadd", &P::add, false},   {"fsub", &P::sub, false},   {"fmul", &P::mul, false},
                      {"fdiv", &P::div, false},   {"fcmeq", &P::cmp_eq, false}, {"fcmgt", &P::cmp_gt, false},
                      {"fcmge", &P::cmp_ge, false}, {"fcmgt", &P::cmp_lt, true}, {"fcmge", &P::cmp_le, true}};
    // Integer operations take the lane width of the kind: 64-bit integers for the double kinds and
    // 32-bit ones for the float kind.
    const Bin in[] = {{"add", &P::iadd, false}, {"sub", &P::isub, false}, {"cmeq", &P::cmp_ieq, false},
                      {"cmgt", &P::cmp_igt, false}, {"cmgt", &P::cmp_ilt, true}};
    struct Un {
        const char* mnemonic;
        void (P::*op)(u16, u16);
    };
    const Un un[] = {{"fneg", &P::neg},     {"fabs", &P::fabs_},    {"fsqrt", &P::sqrt_}, {"frintm", &P::floor_},
                     {"frintp", &P::ceil_}, {"frintz", &P::trunc_}, {"scvtf", &P::itod}};
    for (u8 kind : {kF64, kF32, kScalar}) {
        const std::string t = T(kind);
        for (const auto& r : kTriples) {
            const u32 d = r[0], a = r[1], b = r[2];
            for (const Bin& f : fp) {
                const u32 x = f.swap ? b : a, y = f.swap ? a : b;
                c.add(std::string(f.mnemonic) + " " + v(d) + t + ", " + v(x) + t + ", " + v(y) + t, kind,
                      [&](P& p) { (p.*f.op)(d, a, b); });
            }
            for (const Bin& f : in) {
                const u32 x = f.swap ? b : a, y = f.swap ? a : b;
                c.add(std::string(f.mnemonic) + " " + v(d) + t + ", " + v(x) + t + ", " + v(y) + t, kind,
                      [&](P& p) { (p.*f.op)(d, a, b); });
            }
            for (const Un& f : un)
                c.add(std::string(f.mnemonic) + " " + v(d) + t + ", " + v(a) + t, kind, [&](P& p) { (p.*f.op)(d, a); });
            // A vector register move is an orr of the source with itself. It works on bytes, so
            // its word is the same for each kind.
            c.add("orr " + v(d) + ".16b, " + v(a) + ".16b, " + v(a) + ".16b", kind, [&](P& p) { p.mov(d, a); });
            // There is no vector "not equal", so the equality mask is inverted. A NaN operand
            // makes fcmeq false and therefore the result true.
            c.add("fcmeq " + v(d) + t + ", " + v(a) + t + ", " + v(b) + t + "\nnot " + v(d) + ".16b, " + v(d) + ".16b",
                  kind, [&](P& p) { p.cmp_ne(d, a, b); });
            // A value differs from itself exactly when it is NaN, hence the inverted
            // self-comparison.
            c.add("fcmeq " + v(d) + t + ", " + v(a) + t + ", " + v(a) + t + "\nnot " + v(d) + ".16b, " + v(d) + ".16b",
                  kind, [&](P& p) { p.is_nan(d, a); });
            // a - a is 0 for a finite value and NaN for an infinity or a NaN, so comparing the
            // difference with itself sets the mask for finite lanes alone.
            c.add("fsub " + v(d) + t + ", " + v(a) + t + ", " + v(a) + t + "\nfcmeq " + v(d) + t + ", " + v(d) + t +
                      ", " + v(d) + t,
                  kind, [&](P& p) { p.is_finite(d, a); });
            // v6 receives the finite mask and the destination the not-NaN mask; clearing the
            // finite lanes from the latter leaves the infinities. The operand is read again after
            // v6 is written, so it must not be v6.
            c.add("fsub v6" + t + ", " + v(a) + t + ", " + v(a) + t + "\nfcmeq v6" + t + ", v6" + t + ", v6" + t +
                      "\nfcmeq " + v(d) + t + ", " + v(a) + t + ", " + v(a) + t + "\nbic " + v(d) + ".16b, " + v(d) +
                      ".16b, v6.16b",
                  kind, [&](P& p) { p.is_inf(d, a); });
            c.add("and " + v(d) + ".16b, " + v(a) + ".16b, " + v(b) + ".16b", kind, [&](P& p) { p.mask_and(d, a, b); });
            c.add("orr " + v(d) + ".16b, " + v(a) + ".16b, " + v(b) + ".16b", kind, [&](P& p) { p.mask_or(d, a, b); });
            c.add("eor " + v(d) + ".16b, " + v(a) + ".16b, " + v(b) + ".16b", kind, [&](P& p) { p.mask_xor(d, a, b); });
            c.add("not " + v(d) + ".16b, " + v(a) + ".16b", kind, [&](P& p) { p.mask_not(d, a); });
            // fma: the addend copied first unless it is the destination.
            c.add("fmla " + v(d) + t + ", " + v(a) + t + ", " + v(b) + t, kind, [&](P& p) { p.fma(d, a, b, d); });
            // fmla adds into its destination, so an addend held elsewhere (v3 here) has to be
            // moved there first. That move would destroy a or b if either were the destination;
            // the triples keep them apart.
            c.add("orr " + v(d) + ".16b, v3.16b, v3.16b\nfmla " + v(d) + t + ", " + v(a) + t + ", " + v(b) + t, kind,
                  [&](P& p) { p.fma(d, a, b, 3); });
            // max_ and min_: compare into v6 (v15 in reverse kernels), then the blend.
            for (bool rev : {false, true}) {
                const std::string s = rev ? "v15" : "v6";
                // The mask is b > a, and b replaces the copy of a where it is set: a = 1, b = 2
                // gives 2. With a NaN on either side the comparison is false and the result is a.
                c.add("fcmgt " + s + t + ", " + v(b) + t + ", " + v(a) + t + "\norr " + v(d) + ".16b, " + v(a) +
                          ".16b, " + v(a) + ".16b\nbit " + v(d) + ".16b, " + v(b) + ".16b, " + s + ".16b",
                      kind, [&](P& p) { p.max_(d, a, b); }, rev);
                // With the destination equal to a, the copy disappears and two words remain. The
                // mask is a > b, so b is inserted where it is smaller.
                c.add("fcmgt " + s + t + ", " + v(a) + t + ", " + v(b) + t + "\nbit " + v(a) + ".16b, " + v(b) +
                          ".16b, " + s + ".16b",
                      kind, [&](P& p) { p.min_(a, a, b); }, rev);
            }
        }
        // The four blend forms, the BIF form winning when d is both m and t.
        c.add("bit v7.16b, v8.16b, v9.16b", kind, [](P& p) { p.blend(7, 9, 8, 7); });
        // The arguments are destination, mask, value where set, value where clear. Here the
        // destination already holds the "set" value, so BIF inserts v10 where the mask v9 is
        // clear.
        c.add("bif v7.16b, v10.16b, v9.16b", kind, [](P& p) { p.blend(7, 9, 7, 10); });
        c.add("bif v7.16b, v10.16b, v7.16b", kind, [](P& p) { p.blend(7, 7, 7, 10); });
        // BSL reads its mask from the destination, so it fits when the destination is the mask
        // register.
        c.add("bsl v7.16b, v8.16b, v10.16b", kind, [](P& p) { p.blend(7, 7, 8, 10); });
        // The destination matches no operand, so the "clear" value is copied first and BIT then
        // inserts v8 under the mask. This is the one form that takes two words.
        c.add("orr v31.16b, v10.16b, v10.16b\nbit v31.16b, v8.16b, v0.16b", kind, [](P& p) { p.blend(31, 0, 8, 10); });
    }
    // Per-lane 64-bit products through x9-x11, lane 0 first; the float kind multiplies in place.
    c.add("mul v31.4s, v0.4s, v16.4s", kF32, [](P& p) { p.imul(31, 0, 16); });
    // Advanced SIMD has no multiply for 64-bit lanes, so each lane travels through general
    // registers. The scalar kind does this for both lanes as well.
    for (u8 kind : {kF64, kScalar}) {
        std::string s;
        for (int i = 0; i < 2; ++i) {
            const std::string l = "[" + std::to_string(i) + "]";
            s += "umov x9, v0.d" + l + "\numov x10, v16.d" + l + "\nmul x11, x9, x10\nins v31.d" + l + ", x11\n";
        }
        c.add(s, kind, [](P& p) { p.imul(31, 0, 16); });
    }
}

// Constants are built in x9 or w9 from 16-bit chunks and then copied to the lanes. The movz for
// the low chunk is emitted even when that chunk is zero; higher zero chunks are skipped.
void immediate_cases(Cases& c) {
    for (u8 kind : {kF64, kScalar}) {
        // The double 1.0 is 0x3FF0000000000000, so just the top chunk follows the movz.
        c.add("movz x9, #0\nmovk x9, #0x3ff0, lsl #48\ndup v7.2d, x9", kind, [](P& p) { p.set_imm(7, 1.0); });
        c.add("movz x9, #0\ndup v31.2d, x9", kind, [](P& p) { p.set_imm(31, 0.0); });
        c.add("movz x9, #0xffff\nmovk x9, #0xffff, lsl #16\nmovk x9, #0xffff, lsl #32\nmovk x9, #0xffff, lsl #48\n"
              "dup v16.2d, x9",
              kind, [](P& p) { p.set_int_imm(16, -1); });
        // 2^32 + 5 has chunks 5, 0, 1, 0 from the bottom: movz sets 5, the zero chunk is skipped,
        // and movk places 1 at bit 32.
        c.add("movz x9, #5\nmovk x9, #1, lsl #32\ndup v0.2d, x9", kind, [](P& p) { p.set_int_imm(0, (i64{1} << 32) + 5); });
    }
    c.add("movz w9, #0\nmovk w9, #0x3f80, lsl #16\ndup v7.4s, w9", kF32, [](P& p) { p.set_imm(7, 1.0); });
    c.add("movz w9, #0\ndup v7.4s, w9", kF32, [](P& p) { p.set_imm(7, 0.0); });
    c.add("movz w9, #0xfffe\nmovk w9, #0xffff, lsl #16\ndup v15.4s, w9", kF32, [](P& p) { p.set_int_imm(15, -2); });
    for (u8 kind : {kF64, kF32}) {
        c.add("movi v7.2d, #0", kind, [](P& p) { p.mask_imm(7, 0); });
        c.add("movi v31.2d, #0xffffffffffffffff", kind, [](P& p) { p.mask_imm(31, 1); });
    }
    // The scalar kind builds masks through x9 instead of movi; movn of 0 yields 64 one bits.
    c.add("movz x9, #0\ndup v7.2d, x9", kScalar, [](P& p) { p.mask_imm(7, 0); });
    c.add("movn x9, #0\ndup v7.2d, x9", kScalar, [](P& p) { p.mask_imm(7, 1); });
}

// Conversions with the INT64_MIN (INT32_MIN) blend for NaN and out-of-range lanes.
void conversion_cases(Cases& c) {
    // v6 holds 2^63 as a double, v5 its negative and v4 the integer INT64_MIN.
    const std::string head =
        "movz x9, #0\nmovk x9, #0x43e0, lsl #48\ndup v6.2d, x9\nfneg v5.2d, v6.2d\n"
        "movz x9, #0\nmovk x9, #0x8000, lsl #48\ndup v4.2d, x9\n";
    // The upper bound is strict because 2^63 does not fit in a signed 64-bit integer, while -2^63
    // does, so the lower bound is inclusive. NaN fails both comparisons, which leaves the mask
    // clear and makes the later bif insert v4.
    const auto check = [](const std::string& r) {
        return "fcmgt v2.2d, v6.2d, " + r + ".2d\nfcmge v3.2d, " + r + ".2d, v5.2d\nand v2.16b, v2.16b, v3.16b\n";
    };
    for (u8 kind : {kF64, kScalar}) {
        c.add(head + check("v16") + "fcvtzs v31.2d, v16.2d\nbif v31.16b, v4.16b, v2.16b", kind,
              [](P& p) { p.itrunc(31, 16); });
        // Source and destination are the same register, so the range check must read it before the
        // conversion overwrites it. fcvtas rounds halves away from zero: 2.5 becomes 3 and -2.5
        // becomes -3.
        c.add(head + check("v7") + "fcvtas v7.2d, v7.2d\nbif v7.16b, v4.16b, v2.16b", kind, [](P& p) { p.iround(7, 7); });
    }
    // The float limit 0x4F000000 is 2^31. Just v5 and v6 serve as scratch: v6 goes from the limit
    // to its negative to the range mask, and v5 is reused for INT32_MIN once its comparison has
    // been merged.
    c.add("movz w9, #0\nmovk w9, #0x4f00, lsl #16\ndup v6.4s, w9\nfcmgt v5.4s, v6.4s, v16.4s\nfneg v6.4s, v6.4s\n"
          "fcmge v6.4s, v16.4s, v6.4s\nand v6.16b, v6.16b, v5.16b\nfcvtzs v31.4s, v16.4s\nmovz w9, #0\n"
          "movk w9, #0x8000, lsl #16\ndup v5.4s, w9\nbif v31.16b, v5.16b, v6.16b",
          kF32, [](P& p) { p.itrunc(31, 16); });
    // Float rounding goes through doubles: the low and high pairs are widened into v0 and v1,
    // checked and converted as 64-bit lanes, then narrowed to the low 32 bits of each result.
    std::string r = head + "fcvtl v0.2d, v16.2s\nfcvtl2 v1.2d, v16.4s\n";
    for (const char* x : {"v0", "v1"})
        r += check(x) + "fcvtas " + x + ".2d, " + x + ".2d\nbif " + x + ".16b, v4.16b, v2.16b\n";
    r += "xtn v31.2s, v0.2d\nxtn2 v31.4s, v1.2d";
    c.add(r, kF32, [](P& p) { p.iround(31, 16); });
}

// Slot accesses at and beyond the limits of each offset form.
void slot_cases(Cases& c) {
    // Per-lane bank 5, scalar bank 1 (plane loads into x14), both in the value table.
    c.add("ldr x14, [x0, #40]\nldr q7, [x14, #65520]", kF64, [](P& p) { p.load_v(7, 4095, 5); });
    // A per-lane slot takes 16 bytes and a scaled 12-bit offset ends at 4095 units. Slot 4096 is
    // at byte 65536, whose chunks are 0 and 1, so the address is formed in x13.
    c.add("ldr x14, [x0, #40]\nmovz x13, #0\nmovk x13, #1, lsl #16\nadd x13, x14, x13\nldr q31, [x13]", kF64,
          [](P& p) { p.load_v(31, 4096, 5); });
    c.add("ldr x14, [x0, #40]\nstr q0, [x14, #65520]", kF32, [](P& p) { p.store_v(0, 4095, 5); });
    // A scalar bank stores one double per slot, so the last direct offset is 4095 * 8 = 32760, and
    // the value is copied to both lanes.
    c.add("ldr x14, [x0, #8]\nldr d16, [x14, #32760]\ndup v16.2d, v16.d[0]", kF64, [](P& p) { p.load_v(16, 4095, 1); });
    c.add("ldr x14, [x0, #8]\nmovz x13, #0x8000\nadd x13, x14, x13\nldr d16, [x13]\ndup v16.2d, v16.d[0]", kF64,
          [](P& p) { p.load_v(16, 4096, 1); });
    // Kind 21 treats a per-lane bank as scalar.
    c.add("ldr x14, [x0, #40]\nldr d7, [x14, #32760]\ndup v7.2d, v7.d[0]", kScalar, [](P& p) { p.load_v(7, 4095, 5); });
    c.add("ldr x14, [x0, #40]\nstr d7, [x14, #32760]", kScalar, [](P& p) { p.store_v(7, 4095, 5); });
    c.add("ldr x14, [x0, #8]\nldr s15, [x14, #16380]\ndup v15.4s, v15.s[0]", kF32, [](P& p) { p.load_v(15, 4095, 1); });
    // Floats take 4 bytes in a scalar bank, so slot 4096 starts at byte 0x4000, already past the
    // direct form.
    c.add("ldr x14, [x0, #8]\nmovz x13, #0x4000\nadd x13, x14, x13\nstr s15, [x13]", kF32,
          [](P& p) { p.store_v(15, 4096, 1); });
    c.add("ldr x14, [x0, #8]\nstr d31, [x14, #32760]", kF64, [](P& p) { p.store_v(31, 4095, 1); });
    // Under the float kind, load_scalar finds its plane pointer 16 entries later in the table: 128
    // + 8 * 1 = 136. load_const moves from 0 to 128 in the same way, and load_int_const uses 256.
    c.add("ldr x14, [x0, #136]\nldr s7, [x14, #4]\ndup v7.4s, v7.s[0]", kF32, [](P& p) { p.load_scalar(7, 1, 1); });
    c.add("ldr x14, [x0, #16]\nldr d7, [x14, #8]\ndup v7.2d, v7.d[0]", kF64, [](P& p) { p.load_scalar(7, 1, 2); });
    c.add("ldr x14, [x0, #0]\nldr d7, [x14, #24]\ndup v7.2d, v7.d[0]", kScalar, [](P& p) { p.load_const(7, 3); });
    c.add("ldr x14, [x0, #128]\nldr s7, [x14, #12]\ndup v7.4s, v7.s[0]", kF32, [](P& p) { p.load_const(7, 3); });
    c.add("ldr x14, [x0, #256]\nldr s7, [x14, #12]\ndup v7.4s, v7.s[0]", kF32, [](P& p) { p.load_int_const(7, 3); });
    // Bools: per-lane 2 (kind 13) and 4 (kind 14) bytes, scalar one byte; bank 12 per-lane, 8 scalar.
    c.add("ldr x14, [x0, #96]\nldr h7, [x14, #8190]\nushll v7.8h, v7.8b, #0\nushll v7.4s, v7.4h, #0\n"
          "ushll v7.2d, v7.2s, #0\ncmtst v7.2d, v7.2d, v7.2d",
          kF64, [](P& p) { p.load_bool(7, 4095, 12); });
    // Two bool bytes per slot put slot 4096 at 0x2000. Three widenings turn the bytes into 64-bit
    // lanes, and cmtst of a register with itself makes any nonzero lane all ones.
    c.add("ldr x14, [x0, #96]\nmovz x13, #0x2000\nadd x13, x14, x13\nldr h7, [x13]\nushll v7.8h, v7.8b, #0\n"
          "ushll v7.4s, v7.4h, #0\nushll v7.2d, v7.2s, #0\ncmtst v7.2d, v7.2d, v7.2d",
          kF64, [](P& p) { p.load_bool(7, 4096, 12); });
    c.add("ldr x14, [x0, #96]\nldr s16, [x14, #8]\nushll v16.8h, v16.8b, #0\nushll v16.4s, v16.4h, #0\n"
          "cmtst v16.4s, v16.4s, v16.4s",
          kF32, [](P& p) { p.load_bool(16, 2, 12); });
    // A scalar bool is one byte; csetm turns nonzero into -1, so both lanes receive a full mask.
    c.add("ldr x14, [x0, #64]\nldrb w9, [x14, #4095]\ncmp w9, #0\ncsetm x9, ne\ndup v31.2d, x9", kF64,
          [](P& p) { p.load_bool(31, 4095, 8); });
    c.add("ldr x14, [x0, #96]\nmovz x13, #0x1000\nadd x13, x14, x13\nldrb w9, [x13]\ncmp w9, #0\ncsetm x9, ne\n"
          "dup v31.2d, x9",
          kScalar, [](P& p) { p.load_bool(31, 4096, 12); });
    // The shift reduces an all-ones lane to 1 before the narrowing, so the stored bytes are 0 or
    // 1. The scratch register leaves the source mask intact.
    c.add("ldr x14, [x0, #96]\nushr v6.2d, v7.2d, #63\nxtn v6.2s, v6.2d\nxtn v6.4h, v6.4s\nxtn v6.8b, v6.8h\n"
          "str h6, [x14, #8190]",
          kF64, [](P& p) { p.store_bool(7, 4095, 12); });
    c.add("ldr x14, [x0, #96]\nushr v15.4s, v7.4s, #31\nxtn v15.4h, v15.4s\nxtn v15.8b, v15.8h\n"
          "str s15, [x14, #16380]",
          kF32, [](P& p) { p.store_bool(7, 4095, 12); }, true);
    c.add("ldr x14, [x0, #64]\numov x9, v16.d[0]\nand x9, x9, #1\nmovz x13, #0x1000\nadd x13, x14, x13\n"
          "strb w9, [x13]",
          kF64, [](P& p) { p.store_bool(16, 4096, 8); });
    // Adjoint slots: through x1; the lane sums of scalar slots.
    c.add("ldr x14, [x1, #56]\nldr q7, [x14, #16]", kF64, [](P& p) { p.load_d(7, 1, 7); });
    // A scalar slot's adjoint enters lane 0 and the ldr clears the other lane. Copying it to both
    // lanes would count it twice when store_d sums them: 3 loaded as (3, 0) plus contributions (1,
    // 2) stores 6, whereas (3, 3) would store 9.
    c.add("ldr x14, [x1, #24]\nldr d7, [x14, #8]", kF64, [](P& p) { p.load_d(7, 1, 3); });
    c.add("ldr x14, [x1, #24]\nldr s7, [x14, #4]", kF32, [](P& p) { p.load_d(7, 1, 3); });
    // The scalar kind may copy the adjoint to both lanes because its store writes lane 0 without
    // summing.
    c.add("ldr x14, [x1, #56]\nldr d7, [x14, #8]\ndup v7.2d, v7.d[0]", kScalar, [](P& p) { p.load_d(7, 1, 7); });
    c.add("ldr x14, [x1, #56]\nstr q31, [x14, #32]", kF32, [](P& p) { p.store_d(31, 2, 7); });
    c.add("ldr x14, [x1, #24]\nfaddp d31, v31.2d\nstr d31, [x14, #16]", kF64, [](P& p) { p.store_d(31, 2, 3); });
    // The upper pair is added to the lower before the pairwise sum: (1, 2, 3, 4) gives (4, 6) in
    // the low half and then 10. v15 is scratch and the source register is overwritten.
    c.add("ldr x14, [x1, #24]\ndup v15.2d, v31.d[1]\nfadd v31.4s, v31.4s, v15.4s\nfaddp s31, v31.2s\n"
          "str s31, [x14, #8]",
          kF32, [](P& p) { p.store_d(31, 2, 3); });
    c.add("ldr x14, [x1, #56]\nstr d7, [x14, #16]", kScalar, [](P& p) { p.store_d(7, 2, 7); });
    // The bank cache: a second plane goes to x15, a cached one costs nothing.
    c.add("ldr x14, [x0, #40]\nldr q7, [x14]\nldr x15, [x1, #40]\nldr q8, [x15]\nldr q9, [x14, #16]", kF64, [](P& p) {
        p.load_v(7, 0, 5);
        // Same bank number, but the adjoint table behind x1: the cache must tell the two tables
        // apart or this load would reuse the value plane in x14.
        p.load_d(8, 0, 5);
        p.load_v(9, 1, 5);
    });
}

void array_cases(Cases& c) {
    // The index in v16 is clamped to 0..2 in v6: a negative lane is cleared, then a lane above 2
    // is replaced by 2. So -4 becomes 0 and 7 becomes 2.
    const std::string clamp3 =
        "movi v0.2d, #0\ncmgt v1.2d, v0.2d, v16.2d\nbic v6.16b, v16.16b, v1.16b\nmovz x9, #2\ndup v0.2d, x9\n"
        "cmgt v1.2d, v6.2d, v0.2d\nbit v6.16b, v0.16b, v1.16b\n";
    // The fields are a variable flag, bank, slot and constant number: bank 5 slot 4, constant 9,
    // then bank 1 slot 2.
    const ArrayElementRef el[3] = {{1, 5, 4, 0}, {0, 0, 0, 9}, {1, 1, 2, 0}};
    // Element 0 is loaded unconditionally and each later one is blended in where the clamped index
    // equals its position. The third plane load takes x14 again, so the cached pointer to bank 5
    // is lost.
    c.add(clamp3 + "ldr x14, [x0, #40]\nldr q7, [x14, #64]\n"
                   "movz x9, #1\ndup v0.2d, x9\ncmeq v0.2d, v6.2d, v0.2d\nldr x15, [x0, #0]\nldr d1, [x15, #72]\n"
                   "dup v1.2d, v1.d[0]\nbit v7.16b, v1.16b, v0.16b\n"
                   "movz x9, #2\ndup v0.2d, x9\ncmeq v0.2d, v6.2d, v0.2d\nldr x14, [x0, #8]\nldr d1, [x14, #16]\n"
                   "dup v1.2d, v1.d[0]\nbit v7.16b, v1.16b, v0.16b",
          kF64, [&](P& p) { p.select_by_index(7, el, 3, 16); });
    std::string gather;
    for (int k = 0; k < 2; ++k)
        gather += "umov x9, v6.d[" + std::to_string(k) + "]\nldr x10, [x13, x9, lsl #3]\nins v31.d[" +
                  std::to_string(k) + "], x10\n";
    // The stride of 2 doubles the clamped index. The base is 8 * (2^29 + 0x1FFF) = 2^32 + 0xFFF8,
    // and the zero chunk between its two nonzero ones is still written.
    c.add(clamp3 + "add v6.2d, v6.2d, v6.2d\nldr x14, [x0, #0]\nmovz x13, #0xfff8\nmovk x13, #0, lsl #16\n"
                   "movk x13, #1, lsl #32\nadd x13, x14, x13\n" + gather,
          kScalar, [](P& p) { p.read_table(31, (u64{1} << 29) + 0x1FFF, 2, 3, 16); });
    // With zero entries the answer is index 0, and nothing is loaded.
    c.add("movi v31.2d, #0", kF64, [](P& p) { p.lower_bound_table(31, 5, 1, 0, 16); });
    // A run of two per-lane variables (slot 4 and 5 of bank 5): element size 16, index stride 2,
    // lane offset on; two rounds.
    const ArrayElementRef run[2] = {{1, 5, 4, 0}, {1, 5, 5, 0}};
    // v6 is the low bound 0, v0 the high bound 2 and v5 the last valid index 1. x13 points at slot
    // 4, 64 bytes into the plane.
    std::string lb = "movi v6.2d, #0\nmovz x9, #2\ndup v0.2d, x9\nmovz x9, #1\ndup v5.2d, x9\nldr x14, [x0, #40]\n"
                     "add x13, x14, #64\n";
    // Each round halves the range in both lanes, and v3 masks lanes still searching. With elements
    // 1 and 3 and key 2, the middle 1 lowers the high bound to 1, then the middle 0 raises the low
    // bound to 1. For key 4 the low bound reaches 2 after one round; clamping the middle to 1
    // keeps the second load inside the run, and the mask discards its result.
    for (int r = 0; r < 2; ++r) {
        lb += "add v1.2d, v6.2d, v0.2d\nushr v1.2d, v1.2d, #1\ncmgt v3.2d, v0.2d, v6.2d\ncmgt v4.2d, v1.2d, v5.2d\n"
              "orr v2.16b, v1.16b, v1.16b\nbit v2.16b, v5.16b, v4.16b\n"
              "umov x9, v2.d[0]\nadd x9, x9, x9\nldr x10, [x13, x9, lsl #3]\nins v2.d[0], x10\n"
              "umov x9, v2.d[1]\nadd x9, x9, x9\nadd x9, x9, #1\nldr x10, [x13, x9, lsl #3]\nins v2.d[1], x10\n"
              "fcmgt v4.2d, v16.2d, v2.2d\nand v4.16b, v4.16b, v3.16b\nbic v3.16b, v3.16b, v4.16b\n"
              "bit v0.16b, v1.16b, v3.16b\nsub v1.2d, v1.2d, v4.2d\nbit v6.16b, v1.16b, v4.16b\n";
    }
    lb += "orr v7.16b, v6.16b, v6.16b";
    c.add(lb, kF64, [&](P& p) { p.lower_bound_vars(7, run, 2, 16); });
}

// Routine constants: exp constant 0 at [x8, #8], inverse trigonometric constant 0 through x13.
void routine_constant_cases(Cases& c) {
    // load_routine_const is static and writes to a plain buffer, so these cases bypass Cases::add
    // and need no processor.
    const auto routine = [](u64 group, u32 vd, u32 k) {
        ByteBuffer b;
        RoutineWriter w{&b, group};
        P::load_routine_const(w, vd, k);
        return std::string(b.data, b.length);
    };
    c.list.push_back({"ldr d0, [x8, #8]\ndup v0.2d, v0.d[0]", routine(1, 0, 0)});
    // Constant 1 lies four doubles after constant 0 of the group: 8 * (4091 + 4) = 32760, the last
    // direct offset.
    c.list.push_back({"ldr d31, [x8, #32760]\ndup v31.2d, v31.d[0]", routine(4091, 31, 1)});
    c.list.push_back({"movz x13, #0xa928\nadd x13, x8, x13\nldr d5, [x13]\ndup v5.2d, v5.d[0]", routine(5413, 5, 0)});
    c.list.push_back({"movz x13, #0x8000\nadd x13, x8, x13\nldr d1, [x13]\ndup v1.2d, v1.d[0]", routine(4096, 1, 0)});
    c.list.push_back({"movz x13, #0\nmovk x13, #0, lsl #16\nmovk x13, #1, lsl #32\nadd x13, x8, x13\nldr d2, [x13]\n"
                      "dup v2.2d, v2.d[0]",
                      routine(u64{1} << 29, 2, 0)});
}

TEST(A64Encoding, EveryWordMatchesGnuAs) {
    test::A64Assembler as;
    if (!as.ready()) VEXA_SKIP_FOR_TOOL("aarch64-linux-gnu-as (binutils-aarch64-linux-gnu)");
    Cases c;
    register_cases(c);
    immediate_cases(c);
    conversion_cases(c);
    slot_cases(c);
    array_cases(c);
    routine_constant_cases(c);
    // The whole list goes through the assembler in one run, which is cheap when it matches. Cases
    // are assembled singly only after a mismatch, to name the one at fault.
    std::string listing, ours;
    for (const Case& k : c.list) {
        listing += k.text + "\n";
        ours += k.bytes;
    }
    std::string theirs, error;
    ASSERT_TRUE(as.assemble(listing, theirs, error)) << error;
    if (theirs == ours) return;
    // Find the case that differs (each case assembled alone).
    for (const Case& k : c.list) {
        std::string one;
        ASSERT_TRUE(as.assemble(k.text, one, error)) << error;
        EXPECT_EQ(hex(k.bytes), hex(one)) << k.text;
    }
    // The test must fail here even if each case matches when assembled alone.
    FAIL() << "the listing of " << c.list.size() << " cases differs";
}

TEST(A64Encoding, FixedWordsAndSequences) {
    // Frame, return, constant-table load, unpatched call.
    test::A64Assembler as;
    if (as.ready()) {
        std::string bytes, error;
        ASSERT_TRUE(as.assemble("stp x29, x30, [sp, #-464]!\nldp x29, x30, [sp], #464\nret\nldr x8, [x0, #32]\nbl .",
                                bytes, error))
            << error;
        // These literals are checked against the assembler itself; no generator code runs in this
        // block, and without the tool the checks below still run.
        EXPECT_EQ(words_of(bytes), (std::vector<u32>{0xA9A37BFD, 0xA8DD7BFD, 0xD65F03C0, 0xF9401008, 0x94000000}));
    }
    // x13 through the chunk-skipping rule and through the rule that keeps a zero chunk below the
    // highest one.
    ByteBuffer b;
    // The opcode word gets base register x13 and target v7 merged in: 0x3DC00000 becomes
    // 0x3DC001A7.
    P::access_via_x13(b, 0x3DC00000, 7, 14, (u64{1} << 32) + 0xFFFF);
    EXPECT_EQ(words_of(std::string(b.data, b.length)),
              (std::vector<u32>{0xD29FFFED, 0xF2C0002D, 0x8B0D01CD, 0x3DC001A7}));  // movz, movk #1 lsl 32, add, ldr q7
    P p(kF64);
    p.begin_kernel("k", 32, 15, 0);
    // The same offset through table_address has one more movk, for the zero chunk at bit 16, and
    // ends with the address in x13 instead of an access.
    p.table_address(14, (u64{1} << 32) + 0xFFFF);
    EXPECT_EQ(words_of(std::string(p.code->data, p.code->length)),
              (std::vector<u32>{0xD29FFFED, 0xF2A0000D, 0xF2C0002D, 0x8B0D01CD}));
    // The limits: the last offset each form holds, and the first one through x13 (4 words more).
    for (u8 kind : {kF64, kF32}) {
        EXPECT_EQ(emitted(kind, [](P& q) { q.store_v(7, 4095, 5); }).size(), 8u);
        // Byte offset 65536 adds movz, movk and add, 12 bytes, to the plane load and the store.
        EXPECT_EQ(emitted(kind, [](P& q) { q.store_v(7, 4096, 5); }).size(), 8u + 12u);
    }
    EXPECT_EQ(emitted(kF64, [](P& q) { q.table_address(14, 4095); }).size(), 4u);
    // 4095 fits the immediate of a single add; 4096 takes a movz and a register add.
    EXPECT_EQ(emitted(kF64, [](P& q) { q.table_address(14, 4096); }).size(), 8u);
}

TEST(A64Encoding, EntryThunkSavesD8ToD15AroundTheKernel) {
    test::A64Assembler as;
    if (!as.ready()) VEXA_SKIP_FOR_TOOL("aarch64-linux-gnu-as (binutils-aarch64-linux-gnu)");
    u32 w[kArm64ThunkWords];
    // The second argument is the distance in bytes from the kernel's start to the thunk, which the
    // bl needs for its backward displacement.
    arm64_saving_thunk(w, 40);
    std::string bytes, error;
    // The skipped 40 bytes stand for the kernel so that the assembler resolves the call. The
    // procedure call standard makes a callee preserve just the low halves of v8 to v15, so saving
    // d registers is enough: 16 bytes for x29 and x30 plus four pairs make the 80-byte frame.
    ASSERT_TRUE(as.assemble("kernel:\n.skip 40\nstp x29, x30, [sp, #-80]!\nmov x29, sp\nstp d8, d9, [sp, #16]\n"
                            "stp d10, d11, [sp, #32]\nstp d12, d13, [sp, #48]\nstp d14, d15, [sp, #64]\nbl kernel\n"
                            "ldp d8, d9, [sp, #16]\nldp d10, d11, [sp, #32]\nldp d12, d13, [sp, #48]\n"
                            "ldp d14, d15, [sp, #64]\nldp x29, x30, [sp], #80\nret",
                            bytes, error))
        << error;
    // The size is asserted first, because substr(40) throws on a shorter string.
    ASSERT_EQ(bytes.size(), 40 + sizeof w);
    EXPECT_EQ(hex(bytes.substr(40)), hex(std::string(reinterpret_cast<const char*>(w), sizeof w)));
}

}  // namespace
}  // namespace vexang
