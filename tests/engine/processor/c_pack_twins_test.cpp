// The register-emulated blocks of the C++ source generator, as text: each routine twin read back
// statement by statement against the AVX2 text of the same routine at the same bases, the rows it
// touches, the block frame, and (in children with the switches set) the reading of
// VEXANG_TRANSC_REG_EMU and the blocks each operation prints.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "codegen/codegen_context.h"
#include "compile/child_process.h"
#include "processor/c_pack/c_pack_compile.h"
#include "processor/c_pack/c_pack_processor.h"
#include "processor/c_pack/c_pack_twins.h"

namespace vexang::test {
namespace {

using processor::CPackProcessor;
using processor::TwinRoutine;
namespace rp = processor::rp;

// Cuts text at newlines without keeping them. A trailing newline adds no empty last entry, so
// "a\nb\n" and "a\nb" both give two lines and the size of the result is the statement count the
// tests rely on. Empty text gives an empty vector.
std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < s.size()) {
        const size_t nl = s.find('\n', at);
        // On a last line without a newline nl is npos, so the length wraps to a huge value and
        // substr clamps it to the rest of the text.
        out.push_back(s.substr(at, nl - at));
        at = nl == std::string::npos ? s.size() : nl + 1;
    }
    return out;
}

// Arguments of a call at depth 0, split at ", ".
std::vector<std::string> split_args(const std::string& s) {
    std::vector<std::string> out;
    int depth = 0;
    std::string cur;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '(') ++depth;
        if (c == ')') --depth;
        if (depth == 0 && c == ',' && i + 1 < s.size() && s[i + 1] == ' ') {
            out.push_back(cur);
            cur.clear();
            // Skips the space after the comma, so that the next argument starts at its first
            // character and can match an operand pattern as a whole.
            ++i;
            continue;
        }
        cur += c;
    }
    out.push_back(cur);
    return out;
}

// An operand in a common notation: rN a register or temporary ("r?" for the lone mask em),
// kQ a constant qword index, sI a scratch row index.
std::string twin_operand(const std::string& t) {
    std::smatch m;
    // e2 and em2 both become r2, because the AVX2 text keeps masks in the same ymm registers as
    // values. The patterns must match the entire operand, so anything with extra text falls
    // through to the "?" form below.
    static const std::regex reg("em?(\\d)"), bc("Pack::bcast\\(xc, (\\d+)ULL\\)"), ld("Pack::loadu\\(xs, (\\d+)ULL\\)");
    // A mask without a digit does not say which register it stands for, so it becomes a wildcard
    // that same() accepts against any operand.
    if (t == "em") return "r?";
    if (std::regex_match(t, m, reg)) return std::string("r").append(m[1].str());
    if (std::regex_match(t, m, bc)) return std::string("k").append(m[1].str());
    if (std::regex_match(t, m, ld)) return std::string("s").append(m[1].str());
    // An unknown operand keeps its text behind a "?", which makes the comparison fail and shows
    // the offending text in the failure message.
    return std::string("?").append(t);
}
// Brings assembly operands to the notation of twin_operand. Memory offsets are in bytes, while the
// twin counts constants in qwords and scratch in 32-byte rows: [rax+456] becomes k57 and [rcx+288]
// becomes s9.
std::string asm_operand(const std::string& t) {
    std::smatch m;
    static const std::regex reg("ymm(\\d+)"), mem("\\[(rax|rcx)\\+(\\d+)\\]");
    if (std::regex_match(t, m, reg)) return std::string("r").append(m[1].str());
    if (std::regex_match(t, m, mem)) {
        const unsigned long long off = std::stoull(m[2].str());
        return std::string(m[1].str() == "rax" ? "k" : "s").append(std::to_string(m[1].str() == "rax" ? off / 8 : off / 32));
    }
    return t;  // an immediate
}

// One instruction: operation, destination, sources in a fixed order. An fma keeps its two factors
// sorted, so either order compares equal.
struct Canon {
    // Holds an operator sign or short word shared by both texts. Compares carry their predicate
    // number in it, as in cmp17, so two different predicates can never compare equal.
    std::string op;
    // Destination first, then the sources. For a store the destination is the scratch row, which
    // the first test uses to tell writes from reads.
    std::vector<std::string> x;
};
// Two instructions agree when operation, operand count and each operand agree in order, with "r?"
// on either side matching anything at its position.
bool same(const Canon& a, const Canon& b) {
    if (a.op != b.op || a.x.size() != b.x.size()) return false;
    for (size_t i = 0; i < a.x.size(); ++i)
        if (a.x[i] != b.x[i] && a.x[i] != "r?" && b.x[i] != "r?") return false;
    return true;
}
std::string show(const Canon& c) {
    std::string s = c.op;
    for (const std::string& x : c.x) s += " " + x;
    return s;
}
// The factors are sorted as text, so r0*k57 and k57*r0 both give k57, r0. The addend stays in its
// own place, since exchanging it with a factor would change the result.
Canon fma_canon(const std::string& d, std::string f1, std::string f2, const std::string& add) {
    if (f2 < f1) std::swap(f1, f2);
    return {"fma", {d, f1, f2, add}};
}

// Reads one line of Intel-syntax text, destination first. The mnemonic ends at the first space and
// the rest is split into operands, which are translated before the mnemonic is looked at, so the
// tests below see r, k and s names and bare immediates.
Canon from_asm(const std::string& line) {
    std::string s = line.substr(line.find_first_not_of(' '));
    const size_t sp = s.find(' ');
    const std::string mn = s.substr(0, sp);
    std::vector<std::string> a = split_args(s.substr(sp + 1));
    for (std::string& t : a) t = asm_operand(t);
    if (mn == "vmovupd" || mn == "vmovapd") {
        // The same mnemonics serve loads, register copies and stores; only a scratch row as
        // destination makes it a store.
        if (a[0][0] == 's') return {"store", {a[0], a[1]}};
        return {"mov", {a[0], a[1]}};
    }
    // A register xored with itself is the usual way to clear it and matches Pack::set1(0.0) in the
    // twin. This has to come before the table, which would otherwise report a plain xor.
    if (mn == "vxorpd" && a[0] == a[1] && a[1] == a[2]) return {"zero", {a[0]}};
    // The digits say which operands are multiplied: the 231 form computes a1*a2+a0 and the 213
    // form a1*a0+a2, so both reduce to one fma whose addend differs.
    if (mn == "vfmadd231pd") return fma_canon(a[0], a[1], a[2], a[0]);
    if (mn == "vfmadd213pd") return fma_canon(a[0], a[0], a[1], a[2]);
    if (mn == "vsqrtpd") return {"sqrt", {a[0], a[1]}};
    if (mn == "vroundpd" && a[2] == "3") return {"trunc", {a[0], a[1]}};
    if (mn == "vcmppd") return {"cmp" + a[3], {a[0], a[1], a[2]}};
    // vblendvpd takes its third operand where the mask is set and its second elsewhere. The order
    // is changed to mask, value if set, value if clear, which is the argument order of vexa_blend.
    if (mn == "vblendvpd") return {"blend", {a[0], a[3], a[2], a[1]}};
    // Double and integer forms of a bitwise operation share a name, since both give the same bits.
    // Addition and subtraction keep separate names because + on doubles and iadd on 64-bit
    // integers differ.
    static const std::pair<const char*, const char*> names[] = {
        {"vaddpd", "+"},    {"vsubpd", "-"},      {"vmulpd", "*"},     {"vdivpd", "/"},     {"vandpd", "and"},
        {"vpand", "and"},   {"vorpd", "or"},      {"vxorpd", "xor"},   {"vpaddq", "iadd"},  {"vpsubq", "isub"},
        {"vpsllq", "shl"},  {"vpsrlq", "shr"},    {"vpcmpeqq", "ieq"}, {"vpcmpgtq", "igt"}};
    for (const auto& n : names)
        if (mn == n.first) return {n.second, {a[0], a[1], a[2]}};
    return {std::string("?").append(mn), a};
}

// Reads one generated C++ statement into the same form as from_asm. The store pattern is tried
// first, then the assignment, and the right-hand side is sorted into zero, binary operator, plain
// move or call. A statement with no known shape gets a "?" operation that no assembly line
// produces.
Canon from_twin(const std::string& line) {
    std::smatch m;
    static const std::regex store("      Pack::storeu\\(xs, (\\d+)ULL, e(\\d)\\);");
    static const std::regex assign("      (em?\\d?) = (.*);");
    if (std::regex_match(line, m, store)) return {"store", {std::string("s").append(m[1].str()), std::string("r").append(m[2].str())}};
    if (!std::regex_match(line, m, assign)) return {std::string("?").append(line), {}};
    const std::string d = twin_operand(m[1].str()), rhs = m[2].str();
    static const std::regex binop("(e\\d) ([-+*/]) (.*)"), call("([A-Za-z_:]+)\\((.*)\\)");
    std::smatch b;
    if (rhs == "Pack::set1(0.0)") return {"zero", {d}};
    if (std::regex_match(rhs, b, binop)) return {b[2].str(), {d, twin_operand(b[1].str()), twin_operand(b[3].str())}};
    // A right-hand side that is not a call is a register copy, and a Pack:: call left at this
    // point is a load from the constants or the scratch rows, so all of these count as moves.
    if (!std::regex_match(rhs, b, call) || rhs.rfind("Pack::", 0) == 0) return {"mov", {d, twin_operand(rhs)}};
    const std::string fn = b[1].str();
    std::vector<std::string> a = split_args(b[2].str());
    // Less-or-greater on the same two operands is the ordered "not equal", predicate 12 of vcmppd:
    // like the instruction, it is false when either side is NaN. It has to be recognised before
    // vexa_or is treated as a bitwise or.
    if (fn == "vexa_or" && a.size() == 2 && a[0].rfind("Mask::lt(", 0) == 0 && a[1].rfind("Mask::gt(", 0) == 0) {
        // Nine characters are the prefix "Mask::lt(" and the tenth removed is the closing
        // parenthesis, which leaves just the two operands.
        std::vector<std::string> lt = split_args(a[0].substr(9, a[0].size() - 10));
        std::vector<std::string> gt = split_args(a[1].substr(9, a[1].size() - 10));
        if (lt != gt) return {"?ne", {}};
        return {"cmp12", {d, twin_operand(lt[0]), twin_operand(lt[1])}};
    }
    std::vector<std::string> o;
    for (const std::string& t : a) o.push_back(twin_operand(t));
    if (fn == "vexa_fma") return fma_canon(d, o[0], o[1], o[2]);
    if (fn == "vexa_sqrt") return {"sqrt", {d, o[0]}};
    // The assembly tests for NaN by comparing a register with itself under the unordered predicate
    // 3, so the single argument is repeated here.
    if (fn == "Mask::is_nan") return {"cmp3", {d, o[0], o[0]}};
    if (fn == "Mask::eq") return {"cmp0", {d, o[0], o[1]}};
    // The numbers are the vcmppd predicates for quiet ordered compares: 0 equal, 17 less than, 30
    // greater than. A twin that used the right function with swapped operands would still be
    // caught, as the order is kept.
    if (fn == "Mask::lt") return {"cmp17", {d, o[0], o[1]}};
    if (fn == "Mask::gt") return {"cmp30", {d, o[0], o[1]}};
    if (fn == "Mask::ieq") return {"ieq", {d, o[0], o[1]}};
    if (fn == "Mask::igt") return {"igt", {d, o[0], o[1]}};
    if (fn == "vexa_trunc") return {"trunc", {d, o[0]}};
    if (fn == "vexa_blend") return {"blend", {d, o[0], o[1], o[2]}};
    // The shift count is taken from the raw argument list, because twin_operand would turn an
    // immediate such as 52 into "?52" while the assembly side keeps it as "52".
    if (fn == "vexa_ishl" || fn == "vexa_ishr") return {fn == "vexa_ishl" ? "shl" : "shr", {d, o[0], a[1]}};
    static const std::pair<const char*, const char*> names[] = {
        {"vexa_iand", "and"}, {"vexa_and", "and"}, {"vexa_ior", "or"},     {"vexa_or", "or"},
        {"vexa_ixor", "xor"}, {"vexa_xor", "xor"}, {"vexa_iadd", "iadd"}, {"vexa_isub", "isub"}};
    for (const auto& n : names)
        if (fn == n.first) return {n.second, {d, o[0], o[1]}};
    return {std::string("?").append(fn), o};
}

struct TwinCase {
    TwinRoutine routine;
    // Index into kCPackGroupBase, not a base itself. Routines that share a constant group, such as
    // sinh, cosh and tanh, carry the same index.
    int group;
    const char* name;
};
const TwinCase kTwins[] = {{TwinRoutine::Exp, 0, "exp"},   {TwinRoutine::Log, 1, "log"},   {TwinRoutine::Pow, 2, "pow"},
                           {TwinRoutine::Sinh, 3, "sinh"}, {TwinRoutine::Cosh, 3, "cosh"}, {TwinRoutine::Tanh, 3, "tanh"},
                           {TwinRoutine::Atan, 6, "atan"}, {TwinRoutine::Asin, 6, "asin"}, {TwinRoutine::Acos, 6, "acos"},
                           {TwinRoutine::Div, 9, "div"},   {TwinRoutine::Sin, 5, "sin"},   {TwinRoutine::Cos, 5, "cos"},
                           {TwinRoutine::Tan, 5, "tan"},   {TwinRoutine::Erf, 4, "erf"},   {TwinRoutine::Erfc, 4, "erfc"},
                           {TwinRoutine::Asinh, 8, "asinh"}, {TwinRoutine::Acosh, 8, "acosh"}, {TwinRoutine::Atanh, 8, "atanh"}};

// Prints one step list through either back end with the same context, so that any difference
// between the two texts comes from the printers and not from the bases. A buffer that was never
// written to has a null data pointer and gives an empty string.
std::string render(const rp::Program& p, u64 group, u64 scratch, bool twin) {
    ByteBuffer b;
    const MathRoutineEmitContext c{&b, group, scratch};
    if (twin) EXPECT_GE(processor::render_twin(p, c), 0);
    else rp::render_avx2(p, c);
    return std::string(b.data ? b.data : "", b.length);
}

// Every twin, at the driver's bases and at other ones, reads as the AVX2 routine line for line;
// it touches constant rows of its own group only and scratch rows from the base up, and reads
// no scratch row before it has written it.
TEST(CppTwins, EveryTwinIsTheAvx2RoutineLineForLine) {
    ASSERT_FALSE(divless_enabled());
    for (const TwinCase& t : kTwins) {
        const rp::Program* p = processor::twin_program(t.routine);
        ASSERT_NE(p, nullptr) << t.name;
        // The second pair, 1000 and 77, is arbitrary on purpose: an index written into a printer
        // as a fixed number would fit the driver's bases but fail here.
        for (const auto& [group, scratch] : {std::pair<u64, u64>{processor::kCPackGroupBase[t.group], 8}, {1000, 77}}) {
            const std::vector<std::string> twin = lines_of(render(*p, group, scratch, true));
            const std::vector<std::string> avx = lines_of(render(*p, group, scratch, false));
            // Scratch rows stored so far in this rendering. It starts empty for each pair of
            // bases, so a row left over from another run cannot hide a read before its write.
            std::set<std::string> written;
            // Separate positions in the two texts, because a gather step moves them by different
            // amounts.
            size_t ia = 0, it = 0;
            for (const rp::Step& st : p->steps) {
                ASSERT_LT(it, twin.size()) << t.name;
                ASSERT_LT(ia, avx.size()) << t.name;
                if (st.op == rp::Op::Gather) {
                    // Nine lines of a per-lane block for the 36 scalar moves through rdx and r8.
                    const std::string row = std::to_string(scratch + st.s.n);
                    EXPECT_EQ(twin[it], "      { long long _ib[Pack::W]; double _g0[Pack::W],_g1[Pack::W],_g2[Pack::W],_g3[Pack::W];");
                    EXPECT_EQ(twin[it + 1], "        Pack::store_ilanes(_ib, Pack::loadu(xs, " + row + "ULL));");
                    // The table address is relative to the constant group like any other constant:
                    // with group 1000 the printed index is 1284.
                    EXPECT_EQ(twin[it + 2], "        const double* _tab = (const double*)xc + " + std::to_string(group + 284) + "ULL;");
                    // The row holding the lane indices has to be filled before the gather reads
                    // it, the same rule the ordinary statements are held to below.
                    EXPECT_TRUE(written.count("s" + row)) << t.name;
                    for (int k = 0; k < 4; ++k) {
                        const std::string out = std::to_string(scratch + st.imm + k);
                        // The four loaded columns go to consecutive rows starting at the step's
                        // immediate: with scratch base 77 and an immediate of 10 they land in rows
                        // 87 to 90. They count as written from here on.
                        EXPECT_EQ(twin[it + 5 + k].find("        Pack::storeu(xs, " + out + "ULL, Pack::load_dlanes(_g" + std::to_string(k) + "))"), 0u);
                        written.insert("s" + out);
                    }
                    // Ties the assembly side to the same index row, in bytes: row 77 is offset
                    // 2464. Of the 36 moves only this first one is compared.
                    EXPECT_EQ(avx[ia].find("    mov rdx, [rcx+" + std::to_string((scratch + st.s.n) * 32) + "]"), 0u);
                    it += 9;
                    ia += 36;
                    continue;
                }
                const Canon a = from_asm(avx[ia]), w = from_twin(twin[it]);
                // Stops at the first mismatch, since after one missing or extra line everything
                // that follows would be out of step and only add noise.
                ASSERT_TRUE(same(a, w)) << t.name << " line " << it << ": " << avx[ia] << " | " << twin[it] << " ("
                                        << show(a) << " | " << show(w) << ")";
                for (size_t k = 0; k < w.x.size(); ++k) {
                    const std::string& x = w.x[k];
                    if (x[0] == 'k') {
                        const u64 q = std::stoull(x.substr(1));
                        // A constant has to be the first qword of a four-qword row inside the
                        // routine's group. For a group based at 1, index 57 passes as row 14,
                        // while 58 fails even when it lies within the range.
                        EXPECT_TRUE(q >= group && q < group + 4 * p->constant_rows && (q - group) % 4 == 0) << t.name << " " << twin[it];
                    } else if (x[0] == 's') {
                        const u64 r = std::stoull(x.substr(1));
                        EXPECT_TRUE(r >= scratch && r < scratch + p->scratch_rows) << t.name << " " << twin[it];
                        // Only a store adds its row to the set; in any other operation a scratch
                        // operand is a read and must already be there.
                        if (w.op == "store") written.insert(x);
                        else EXPECT_TRUE(written.count(x)) << t.name << " reads " << x << " unwritten: " << twin[it];
                    }
                }
                ++ia;
                ++it;
            }
            // Both texts must be used up exactly. Without these two checks, extra lines after the
            // last step would pass unnoticed.
            EXPECT_EQ(it, twin.size()) << t.name;
            EXPECT_EQ(ia, avx.size()) << t.name;
        }
    }
}

// Advances by one character after each hit, so overlapping occurrences count too. An empty needle
// matches at every position, which makes a printer that produced nothing fail the exact counts
// below instead of passing.
size_t count_of(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

// Lines of a twin printed through ctx c by f.
std::string printed(u64 group, u64 scratch, const std::function<void(const MathRoutineEmitContext&)>& f) {
    ByteBuffer b;
    const MathRoutineEmitContext c{&b, group, scratch};
    f(c);
    return std::string(b.data ? b.data : "", b.length);
}

// Every block of every step list that has a sub-sequence printer, printed on its own through it,
// gives exactly the lines the routine twin has at that place (so the routine twins, checked line for
// line above, are compositions of them), and every printer is reached by some routine.
TEST(CppTwins, RoutineTwinsAreCompositionsOfTheSubsequencePrinters) {
    std::set<std::string> reached;
    for (const TwinCase& t : kTwins) {
        const rp::Program& p = *processor::twin_program(t.routine);
        const u64 group = processor::kCPackGroupBase[t.group], scratch = 8;
        const std::vector<std::string> twin = lines_of(render(p, group, scratch, true));
        // First text line of each step, with one more entry for the end so that a block reaching
        // the last step can be looked up too. Steps plain, gather, plain give 0, 1, 10, 11.
        std::vector<size_t> line_at(p.steps.size() + 1, 0);
        for (size_t i = 0; i < p.steps.size(); ++i) line_at[i + 1] = line_at[i] + (p.steps[i].op == rp::Op::Gather ? 9 : 1);
        ASSERT_EQ(line_at.back(), twin.size()) << t.name;
        for (const rp::BlockMark& b : p.blocks) {
            const char* name = processor::block_twin_name(b.block);
            // Blocks without a printer of their own have no name and are left out; their lines are
            // still checked by the line-for-line test.
            if (!name) continue;
            const std::vector<std::string> alone =
                lines_of(printed(group, scratch, [&](const MathRoutineEmitContext& c) { EXPECT_TRUE(processor::render_block_twin(p, b, c)); }));
            const std::vector<std::string> there(twin.begin() + line_at[b.begin], twin.begin() + line_at[b.end]);
            EXPECT_EQ(alone, there) << t.name << " " << name << " at step " << b.begin;
            // Kept by name, so a printer used by several routines or several times in one counts
            // once towards the total at the end. Adding or dropping a printer changes that total.
            reached.insert(name);
        }
    }
    EXPECT_EQ(reached.size(), 40u);
}

// The named printers where the routines call them: pow's y classification twice (with it the rint2
// of y three times) and its one dd quotient; the soft divide's three power-of-two pairs; the cosh
// and atan blocks as their frames around their pieces.
TEST(CppTwins, SubsequencePrintersInTheirRoutines) {
    const u64 pow_base = processor::kCPackGroupBase[2], div_base = processor::kCPackGroupBase[9], hyp = processor::kCPackGroupBase[3];
    auto at = [](u64 g, const std::function<void(const MathRoutineEmitContext&)>& f) { return printed(g, 8, f); };
    const std::string pow = at(pow_base, [](const MathRoutineEmitContext& c) { processor::emit_pow_twin(c); });
    const std::string yclass = at(pow_base, [](const MathRoutineEmitContext& c) { processor::emit_pow_yclass_twin(c, 2); });
    const std::string rint_y = at(pow_base, [](const MathRoutineEmitContext& c) { processor::emit_rint2_twin(c, 13, 1, 41, 42, 46); });
    const std::string quot = at(pow_base, [](const MathRoutineEmitContext& c) { processor::emit_dd_div_twin(c, 41, 5, 6, 16, 17, 18, 19, 37); });
    // Guards the counts that follow: the classification must be more than its rint2 part, and so
    // cannot be empty.
    ASSERT_GT(yclass.size(), rint_y.size());
    EXPECT_EQ(count_of(pow, yclass), 2u);
    EXPECT_EQ(count_of(yclass, rint_y), 1u);
    // Two of these lie inside the two classifications, one in each; the third stands alone
    // elsewhere in pow.
    EXPECT_EQ(count_of(pow, rint_y), 3u);
    EXPECT_EQ(count_of(pow, quot), 1u);
    EXPECT_EQ(count_of(quot, " / "), 1u);
    // Together with the two lines above, this shows that the only divide in pow is the one inside
    // its quotient block.
    EXPECT_EQ(count_of(pow, " / "), 1u);
    const std::string div = at(div_base, [](const MathRoutineEmitContext& c) { processor::emit_div_twin(c); });
    for (const auto& [a, b] : {std::pair<u32, u32>{10, 13}, {11, 14}, {12, 15}})
        EXPECT_EQ(count_of(div, at(div_base, [&](const MathRoutineEmitContext& c) { processor::emit_div_pow2_pair_twin(c, a, b); })), 1u) << a;
    // cosh and atan: the frame statements around their pieces, exactly.
    auto lines = [](std::initializer_list<const char*> l) {
        std::string s;
        for (const char* x : l) s += std::string("      ") + x + "\n";
        return s;
    };
    const std::string cosh = at(hyp, [](const MathRoutineEmitContext& c) { processor::emit_cosh_twin(c); });
    // The sum before the second group of frame lines leaves its pair in rows 3 and 4 relative to
    // the scratch base 8, which is why the frame goes on to load rows 11 and 12. Comparing the
    // whole text also fixes the order of the pieces.
    EXPECT_EQ(cosh, lines({"Pack::storeu(xs, 8ULL, e0);", "e0 = vexa_iand(e0, Pack::bcast(xc, 453ULL));", "Pack::storeu(xs, 9ULL, e0);",
                           "e0 = Pack::set1(0.0);", "Pack::storeu(xs, 10ULL, e0);"}) +
                        at(hyp, [](const MathRoutineEmitContext& c) { processor::emit_expk2_core_twin(c); }) +
                        at(hyp, [](const MathRoutineEmitContext& c) { processor::emit_dd_rec_twin(c, 19, 5, 6, 3, 4, 16); }) +
                        at(hyp, [](const MathRoutineEmitContext& c) { processor::emit_dd_add_dd_twin(c, 3, 4, 3, 4, 5, 6); }) +
                        lines({"e0 = Pack::loadu(xs, 11ULL);", "e1 = Pack::loadu(xs, 12ULL);", "e0 = e0 + e1;",
                               "e1 = Pack::bcast(xc, 433ULL);", "e0 = e0 * e1;"}) +
                        at(hyp, [](const MathRoutineEmitContext& c) { EXPECT_EQ(processor::emit_hyp_tail_twin(c, 23, 21, false), 0); }));
    const u64 inv = processor::kCPackGroupBase[6];
    const std::string atan = at(inv, [](const MathRoutineEmitContext& c) { processor::emit_atan_twin(c); });
    // The untouched input goes to row 8 and its masked form to row 9 before the core overwrites
    // e0. At the end row 9 decides the blend, and the bits picked from row 8 are xored into the
    // result.
    EXPECT_EQ(atan, lines({"Pack::storeu(xs, 8ULL, e0);", "e0 = vexa_iand(e0, Pack::bcast(xc, 5441ULL));", "Pack::storeu(xs, 9ULL, e0);"}) +
                        at(inv, [](const MathRoutineEmitContext& c) { processor::emit_atan2k_unit_core_twin(c); }) +
                        lines({"e0 = Pack::loadu(xs, 32ULL);", "e1 = Pack::loadu(xs, 33ULL);", "e0 = e0 + e1;",
                               "e1 = Pack::loadu(xs, 9ULL);", "em2 = Mask::eq(e1, Pack::bcast(xc, 5445ULL));",
                               "e1 = Pack::bcast(xc, 5449ULL);", "e0 = vexa_blend(em2, e1, e0);", "e1 = Pack::loadu(xs, 8ULL);",
                               "e1 = vexa_iand(e1, Pack::bcast(xc, 5437ULL));", "e0 = vexa_ixor(e0, e1);"}));
    // Three frame lines before the core and ten after it leave 139 for the core itself.
    EXPECT_EQ(count_of(atan, "\n"), 152u);
}

// Statements of a block that the frame does not print.
std::vector<std::string> routine_lines(const std::string& body) {
    std::vector<std::string> out;
    for (const std::string& l : lines_of(body))
        if (l.rfind("      ", 0) == 0 && l.find("xc = v[4]") == std::string::npos && l.find("Pack e0, e1") == std::string::npos)
            out.push_back(l);
    return out;
}

// Sets up a processor the way the driver would, with all ten group bases and the scratch base
// filled in before the kernel begins, runs the given calls and returns the text they printed. When
// asked, it also reports whether the processor marked an operation as unsupported.
std::string body_of(u8 kind, const std::function<void(CPackProcessor&)>& calls, bool* refused = nullptr) {
    CPackProcessor p(kind);
    for (int i = 0; i < 10; ++i) p.group_base[i] = processor::kCPackGroupBase[i];
    p.scratch_base = processor::kCPackScratchBase;
    p.begin_kernel("k", 32, 16, 0);
    calls(p);
    if (refused) *refused = p.unsupported != 0;
    return std::string(p.text().data ? p.text().data : "", p.text().length);
}

// Children: the blocks each operation prints with both switches on.
TEST(CppTwinSwitch, BlocksUnderTheSwitches) {
    // The switches come from the environment and are read once per process, so the test runs
    // itself again in a child that starts with both set. Everything after this block runs only in
    // that child.
    if (!running_as_child()) {
        const ChildRun r = run_child("CppTwinSwitch.BlocksUnderTheSwitches",
                                     {{"VEXANG_TRANSC_REG_EMU", "1"}, {"VEXANG_DIVLESS", "1"}});
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        // Exit status alone is not enough: a filter that matches no test also exits with zero. The
        // name passed to run_child therefore has to follow any renaming of the test.
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
        return;
    }
    ASSERT_TRUE(transc_reg_emu_enabled());
    ASSERT_TRUE(divless_enabled());
    // exp: the frame around the exp routine (50 statements, pinned whole), result in e1.
    const std::string exp = body_of(ProcCppAvx2F64, [](CPackProcessor& p) { p.exp_(2, 3); });
    const std::vector<std::string> l = lines_of(exp);
    // Constant indices here assume the exp group base of 1, and rows start at scratch 8. Row 8
    // keeps the input for the clamps at the end, since e0 is reused in between; rows 9 and 10 hold
    // values that the six registers have no room for until later.
    static const char* const kExp[50] = {
        "e1 = Pack::bcast(xc, 5ULL);", "Pack::storeu(xs, 8ULL, e0);", "e0 = vexa_fma(e0, e1, Pack::bcast(xc, 1ULL));",
        "e2 = e0 - Pack::bcast(xc, 1ULL);", "e0 = Pack::loadu(xs, 8ULL);", "e0 = vexa_fma(e2, Pack::bcast(xc, 9ULL), e0);",
        "e0 = vexa_fma(e2, Pack::bcast(xc, 13ULL), e0);", "Pack::storeu(xs, 9ULL, e2);",
        // powers
        "e1 = e0 * e0;", "e2 = e1 * e1;", "e3 = e2 * e2;", "Pack::storeu(xs, 10ULL, e3);",
        // polynomial
        "e3 = Pack::bcast(xc, 29ULL);", "e3 = vexa_fma(e0, Pack::bcast(xc, 25ULL), e3);", "e4 = Pack::bcast(xc, 37ULL);",
        "e4 = vexa_fma(e0, Pack::bcast(xc, 33ULL), e4);", "e3 = vexa_fma(e3, e1, e4);", "e4 = Pack::bcast(xc, 45ULL);",
        "e4 = vexa_fma(e0, Pack::bcast(xc, 41ULL), e4);", "e5 = Pack::bcast(xc, 53ULL);",
        "e5 = vexa_fma(e0, Pack::bcast(xc, 49ULL), e5);", "e4 = vexa_fma(e4, e1, e5);", "e3 = vexa_fma(e3, e2, e4);",
        "e1 = Pack::bcast(xc, 21ULL);", "e1 = vexa_fma(e0, Pack::bcast(xc, 17ULL), e1);", "e2 = Pack::loadu(xs, 10ULL);",
        "e1 = vexa_fma(e1, e2, e3);",
        // Horner tail
        "e1 = vexa_fma(e1, e0, Pack::bcast(xc, 57ULL));", "e1 = vexa_fma(e1, e0, Pack::bcast(xc, 61ULL));",
        "e1 = vexa_fma(e1, e0, Pack::bcast(xc, 61ULL));",
        // scale
        "e2 = Pack::loadu(xs, 9ULL);", "e0 = e2 + Pack::bcast(xc, 1ULL);", "e0 = vexa_isub(e0, Pack::bcast(xc, 1ULL));",
        "e3 = Pack::bcast(xc, 1ULL);", "e3 = vexa_fma(e2, Pack::bcast(xc, 57ULL), e3);",
        "e3 = vexa_isub(e3, Pack::bcast(xc, 1ULL));", "e2 = vexa_isub(e0, e3);", "e3 = vexa_iadd(e3, Pack::bcast(xc, 65ULL));",
        "e3 = vexa_ishl(e3, 52);", "e2 = vexa_iadd(e2, Pack::bcast(xc, 65ULL));", "e2 = vexa_ishl(e2, 52);", "e1 = e1 * e3;",
        "e1 = e1 * e2;",
        // clamps
        "e0 = Pack::loadu(xs, 8ULL);", "em = Mask::gt(e0, Pack::bcast(xc, 73ULL));", "e3 = Pack::bcast(xc, 69ULL);",
        "e1 = vexa_blend(em, e3, e1);", "em = Mask::lt(e0, Pack::bcast(xc, 77ULL));", "e3 = Pack::set1(0.0);",
        "e1 = vexa_blend(em, e3, e1);"};
    // Four lines open the block (header, two declarations, the copy in) and two close it (the copy
    // out and the brace). It is an assertion because the checks below index the lines directly.
    ASSERT_EQ(l.size(), 4u + 50u + 2u);
    EXPECT_EQ(l[0], "    { /* #288: register-emulated exp \xE2\x80\x94 verify twin of asm/JIT */");
    EXPECT_EQ(l[1], "      const void* xc = v[4]; void* xs = v[12];");
    EXPECT_EQ(l[2], "      Pack e0, e1, e2, e3, e4, e5; Mask em;");
    EXPECT_EQ(l[3], "      e0 = r3;");
    for (size_t i = 0; i < 50; ++i) EXPECT_EQ(l[4 + i], std::string("      ") + kExp[i]) << "statement " << i + 1;
    // The exp routine leaves its result in e1, so the frame copies from there and not from e0 as
    // for the other functions.
    EXPECT_EQ(l[l.size() - 2], "      r2 = e1;");
    EXPECT_EQ(l.back(), "    }");
    // Scalar and AVX-512 kinds print the same text.
    for (u8 k : {ProcCppScalarF64, ProcCppAvx512F64, ProcCppScalarKmaskF64, ProcCppAvx2KmaskF64})
        EXPECT_EQ(body_of(k, [](CPackProcessor& p) { p.exp_(2, 3); }), exp) << int(k);
    // pow: both operands copied; one divide statement; the soft divide prints none.
    const std::string pow = body_of(ProcCppAvx2F64, [](CPackProcessor& p) { p.pow_(1, 2, 3); });
    EXPECT_NE(pow.find("      e0 = r2; e1 = r3;\n"), std::string::npos);
    EXPECT_NE(pow.find("register-emulated pow \xE2\x80\x94"), std::string::npos);
    size_t divides = 0;
    // Adds one for each statement containing a divide, with the spaces around the slash keeping
    // other uses of the character out.
    for (const std::string& s : routine_lines(pow)) divides += s.find(" / ") != std::string::npos;
    EXPECT_EQ(divides, 1u);
    const std::string div = body_of(ProcCppAvx2F64, [](CPackProcessor& p) { p.div(1, 2, 3); });
    EXPECT_EQ(lines_of(div)[0], "    { /* #288: virtual (software) divide \xE2\x80\x94 divless target */");
    EXPECT_NE(div.find("      e0 = r2; e1 = r3;\n"), std::string::npos);
    // Stricter than the count for pow: not even a single slash may appear, since this block stands
    // in for the divide instruction itself.
    for (const std::string& s : routine_lines(div)) EXPECT_EQ(s.find('/'), std::string::npos) << s;
    EXPECT_NE(div.find("      r1 = e0;\n    }\n"), std::string::npos);
    // Float kernels: transcendentals refused, the divide is the prelude's soft divide.
    bool refused = false;
    body_of(ProcCppAvx2F32, [](CPackProcessor& p) { p.exp_(2, 3); }, &refused);
    EXPECT_TRUE(refused);
    EXPECT_EQ(body_of(ProcCppAvx2F32, [](CPackProcessor& p) { p.div(1, 2, 3); }), "    r1 = vexa_div(r2, r3);\n");
    // The four functions without blocks keep their prelude calls.
    EXPECT_EQ(body_of(ProcCppAvx2F64, [](CPackProcessor& p) {
                  p.atan2_(1, 2, 3);
                  p.cbrt_(1, 2);
                  p.expm1_(1, 2);
                  p.log1p_(1, 2);
              }),
              "    r1 = vexa_atan2(r2, r3);\n    r1 = vexa_cbrt(r2);\n    r1 = vexa_expm1(r2);\n    r1 = vexa_log1p(r2);\n");
    // Every twinned function prints one block closing on its destination.
    const std::pair<const char*, void (CPackProcessor::*)(u16, u16)> ones[] = {
        {"exp", &CPackProcessor::exp_},          {"log", &CPackProcessor::log_},          {"vexa_sinh", &CPackProcessor::sinh_},
        {"vexa_cosh", &CPackProcessor::cosh_},   {"vexa_tanh", &CPackProcessor::tanh_},   {"vexa_atan", &CPackProcessor::atan_},
        {"vexa_asin", &CPackProcessor::asin_},   {"vexa_acos", &CPackProcessor::acos_},   {"vexa_sin", &CPackProcessor::sin_},
        {"vexa_cos", &CPackProcessor::cos_},     {"vexa_tan", &CPackProcessor::tan_},     {"vexa_erf", &CPackProcessor::erf_},
        {"vexa_erfc", &CPackProcessor::erfc_},   {"vexa_asinh", &CPackProcessor::asinh_}, {"vexa_acosh", &CPackProcessor::acosh_},
        {"vexa_atanh", &CPackProcessor::atanh_}};
    for (const auto& [name, fn] : ones) {
        // Starts as true so that the check below passes only if body_of really stored a false.
        bool no = true;
        const std::string b = body_of(ProcCppAvx2F64, [&](CPackProcessor& p) { (p.*fn)(4, 5); }, &no);
        EXPECT_FALSE(no) << name;
        EXPECT_NE(b.find(std::string("register-emulated ") + name + " \xE2\x80\x94 verify twin of asm/JIT */\n"), std::string::npos) << name;
        // The search needs a newline before the header and so misses a block on the very first
        // line; the second term adds that one. A single block at the start gives 0 + 1.
        EXPECT_EQ(count_of(b, "\n    { /*") + (b.rfind("    { /*", 0) == 0), 1u) << name;
        EXPECT_NE(b.find("      e0 = r5;\n"), std::string::npos) << name;
        // Checks that the block ends right after the copy to the destination, from e1 for exp and
        // from e0 for the rest.
        EXPECT_NE(b.find(fn == &CPackProcessor::exp_ ? "      r4 = e1;\n    }\n" : "      r4 = e0;\n    }\n"), std::string::npos) << name;
    }
    // The asinh and acosh twins divide three times each.
    for (void (CPackProcessor::*fn)(u16, u16) : {&CPackProcessor::asinh_, &CPackProcessor::acosh_}) {
        size_t n = 0;
        for (const std::string& x : routine_lines(body_of(ProcCppAvx2F64, [&](CPackProcessor& p) { (p.*fn)(4, 5); })))
            n += x.find(" / ") != std::string::npos;
        EXPECT_EQ(n, 3u);
    }
}

// The switch reading: one child per value; the child reports what it read.
TEST(CppTwinSwitch, ReadingTheSwitch) {
    if (running_as_child()) {
        // The expected reading travels in its own variable, so the child does not have to repeat
        // the rule it is testing.
        const char* want = std::getenv("VEXA_TEST_EXPECT");
        ASSERT_NE(want, nullptr);
        EXPECT_EQ(transc_reg_emu_enabled(), want[0] == '1');
        // Read once: a later change is not seen.
        setenv("VEXANG_TRANSC_REG_EMU", want[0] == '1' ? "0" : "1", 1);
        EXPECT_EQ(transc_reg_emu_enabled(), want[0] == '1');
        return;
    }
    // Only the first character counts: "1abc" switches the blocks on, while "yes" and a 1 behind a
    // space leave them off.
    const std::pair<const char*, bool> cases[] = {{"1", true}, {"1abc", true}, {"0", false}, {"yes", false}, {" 1", false}, {"", false}};
    for (const auto& [value, on] : cases) {
        const ChildRun r = run_child("CppTwinSwitch.ReadingTheSwitch",
                                     {{"VEXANG_TRANSC_REG_EMU", value}, {"VEXA_TEST_EXPECT", on ? "1" : "0"}});
        EXPECT_EQ(r.exit_status, 0) << "'" << value << "': " << r.out << r.err;
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << "'" << value << "'";
    }
}

}  // namespace
}  // namespace vexang::test
