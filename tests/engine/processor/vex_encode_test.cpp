// The VEX encoders against GNU as: every instruction form the generator writes, with low and high
// registers and displacements 0 and 0x7FFFFFFF, assembled by as with {vex3} and {disp32} must give
// the same bytes, and objdump must decode our bytes to the same instruction. Golden byte examples
// and the buffer growth rule follow.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "processor/gnu_tools.h"
#include "processor/x86/bin_avx2_processor.h"

namespace vexang {
namespace {

using P = BinAvx2F64Processor;
using test::hex;

// One case becomes one slice of the output. The text may hold several instructions separated by
// newlines, and emit must then append all of them, in the same order.
struct Case {
    std::string text;  // Intel syntax for as
    // Appends to the buffer it is given and must not assume that the buffer is empty, since all
    // cases of a run share one.
    std::function<void(ByteBuffer&)> emit;
};

std::string reg(const char* prefix, u32 n) { return std::string(prefix) + std::to_string(n); }

// One row of the register table. The numeric fields go to vex3_rr unchanged: map 1, 2, 3 selects
// the 0F, 0F38, 0F3A opcode map, pp 0, 1, 2, 3 stands for no prefix, 66, F3, F2, and l is 1 for
// 256-bit operations. A wrong field shows up as a byte difference against as.
struct Form {
    const char* mnemonic;
    u32 map, w, pp, l;
    u8 opcode;
    // Operand pattern: "dss" d, s1, s2 (reg, vvvv, rm); "ds" d, s (reg, rm); "sd" d, s with reg = s
    // (stores to a register operand); "shift/N" the immediate shifts with /N in reg and d in vvvv.
    const char* pattern;
    const char* dst_prefix;  // "ymm" or "xmm"
    // Read for the "ds" and "sd" patterns. "dss" names its sources with dst_prefix, and the shifts
    // are written with ymm throughout.
    const char* src_prefix;
    // The value 256 lies outside the range of an immediate byte, so it cannot collide with a real
    // one.
    int imm;  // -1: none; 256: is4 mask operand
};

// A mnemonic may occur twice with different l and prefixes, as vaddpd does for ymm and xmm. Where
// the instruction ignores W the row holds 0, which is what as writes; the pd and ps forms of
// vfmadd231 share opcode 0xB8 and differ in w alone.
const Form kRegisterForms[] = {
    {"vmovapd", 1, 0, 1, 1, 0x28, "ds", "ymm", "ymm", -1},
    {"vaddpd", 1, 0, 1, 1, 0x58, "dss", "ymm", "ymm", -1},
    {"vaddps", 1, 0, 0, 1, 0x58, "dss", "ymm", "ymm", -1},
    {"vsubpd", 1, 0, 1, 1, 0x5C, "dss", "ymm", "ymm", -1},
    {"vsubps", 1, 0, 0, 1, 0x5C, "dss", "ymm", "ymm", -1},
    {"vmulpd", 1, 0, 1, 1, 0x59, "dss", "ymm", "ymm", -1},
    {"vmulps", 1, 0, 0, 1, 0x59, "dss", "ymm", "ymm", -1},
    {"vdivpd", 1, 0, 1, 1, 0x5E, "dss", "ymm", "ymm", -1},
    {"vdivps", 1, 0, 0, 1, 0x5E, "dss", "ymm", "ymm", -1},
    {"vmaxpd", 1, 0, 1, 1, 0x5F, "dss", "ymm", "ymm", -1},
    {"vmaxps", 1, 0, 0, 1, 0x5F, "dss", "ymm", "ymm", -1},
    {"vminpd", 1, 0, 1, 1, 0x5D, "dss", "ymm", "ymm", -1},
    {"vminps", 1, 0, 0, 1, 0x5D, "dss", "ymm", "ymm", -1},
    {"vsqrtpd", 1, 0, 1, 1, 0x51, "ds", "ymm", "ymm", -1},
    {"vsqrtps", 1, 0, 0, 1, 0x51, "ds", "ymm", "ymm", -1},
    {"vandpd", 1, 0, 1, 1, 0x54, "dss", "ymm", "ymm", -1},
    {"vandps", 1, 0, 0, 1, 0x54, "dss", "ymm", "ymm", -1},
    {"vorpd", 1, 0, 1, 1, 0x56, "dss", "ymm", "ymm", -1},
    {"vxorpd", 1, 0, 1, 1, 0x57, "dss", "ymm", "ymm", -1},
    {"vxorps", 1, 0, 0, 1, 0x57, "dss", "ymm", "ymm", -1},
    {"vcmppd", 1, 0, 1, 1, 0xC2, "dss", "ymm", "ymm", 17},
    {"vcmpps", 1, 0, 0, 1, 0xC2, "dss", "ymm", "ymm", 4},
    {"vpcmpeqd", 1, 0, 1, 1, 0x76, "dss", "ymm", "ymm", -1},
    {"vpsrlq", 1, 0, 1, 1, 0x73, "shift/2", "ymm", "ymm", 63},
    {"vpsllq", 1, 0, 1, 1, 0x73, "shift/6", "ymm", "ymm", 32},
    {"vpsrld", 1, 0, 1, 1, 0x72, "shift/2", "ymm", "ymm", 1},
    {"vpslld", 1, 0, 1, 1, 0x72, "shift/6", "ymm", "ymm", 31},
    {"vroundpd", 3, 0, 1, 1, 0x09, "ds", "ymm", "ymm", 9},
    {"vroundps", 3, 0, 1, 1, 0x08, "ds", "ymm", "ymm", 11},
    {"vblendvpd", 3, 0, 1, 1, 0x4B, "dss", "ymm", "ymm", 256},
    {"vblendvps", 3, 0, 1, 1, 0x4A, "dss", "ymm", "ymm", 256},
    {"vpblendd", 3, 0, 1, 1, 0x02, "dss", "ymm", "ymm", 0x55},
    {"vfmadd231pd", 2, 1, 1, 1, 0xB8, "dss", "ymm", "ymm", -1},
    {"vfmadd231ps", 2, 0, 1, 1, 0xB8, "dss", "ymm", "ymm", -1},
    {"vfmadd132pd", 2, 1, 1, 1, 0x98, "dss", "ymm", "ymm", -1},
    {"vfmadd132ps", 2, 0, 1, 1, 0x98, "dss", "ymm", "ymm", -1},
    {"vpaddq", 1, 0, 1, 1, 0xD4, "dss", "ymm", "ymm", -1},
    {"vpaddd", 1, 0, 1, 1, 0xFE, "dss", "ymm", "ymm", -1},
    {"vpsubq", 1, 0, 1, 1, 0xFB, "dss", "ymm", "ymm", -1},
    {"vpsubd", 1, 0, 1, 1, 0xFA, "dss", "ymm", "ymm", -1},
    {"vpcmpeqq", 2, 0, 1, 1, 0x29, "dss", "ymm", "ymm", -1},
    {"vpcmpgtq", 2, 0, 1, 1, 0x37, "dss", "ymm", "ymm", -1},
    {"vpcmpgtd", 1, 0, 1, 1, 0x66, "dss", "ymm", "ymm", -1},
    {"vpmuludq", 1, 0, 1, 1, 0xF4, "dss", "ymm", "ymm", -1},
    {"vpmulld", 2, 0, 1, 1, 0x40, "dss", "ymm", "ymm", -1},
    {"vpand", 1, 0, 1, 1, 0xDB, "dss", "ymm", "ymm", -1},
    {"vpandn", 1, 0, 1, 1, 0xDF, "dss", "ymm", "ymm", -1},
    {"vpxor", 1, 0, 1, 1, 0xEF, "dss", "ymm", "ymm", -1},
    {"vcvttpd2dq", 1, 0, 1, 1, 0xE6, "ds", "xmm", "ymm", -1},
    {"vpmovsxdq", 2, 0, 1, 1, 0x25, "ds", "ymm", "xmm", -1},
    {"vcvttps2dq", 1, 0, 2, 1, 0x5B, "ds", "ymm", "ymm", -1},
    {"vcvtdq2ps", 1, 0, 0, 1, 0x5B, "ds", "ymm", "ymm", -1},
    {"vcvtps2pd", 1, 0, 0, 1, 0x5A, "ds", "ymm", "xmm", -1},
    {"vextractf128", 3, 0, 1, 1, 0x19, "sd", "xmm", "ymm", 1},
    {"vinserti128", 3, 0, 1, 1, 0x38, "dss", "ymm", "xmm", 1},
    {"vaddpd", 1, 0, 1, 0, 0x58, "dss", "xmm", "xmm", -1},
    {"vaddps", 1, 0, 0, 0, 0x58, "dss", "xmm", "xmm", -1},
    {"vhaddpd", 1, 0, 1, 0, 0x7C, "dss", "xmm", "xmm", -1},
    {"vhaddps", 1, 0, 3, 0, 0x7C, "dss", "xmm", "xmm", -1},
    {"vmovhlps", 1, 0, 0, 0, 0x12, "dss", "xmm", "xmm", -1},
    {"vbroadcastss", 2, 0, 1, 1, 0x18, "ds", "ymm", "xmm", -1},
    {"vbroadcastsd", 2, 0, 1, 1, 0x19, "ds", "ymm", "xmm", -1},
    {"vpmovzxbq", 2, 0, 1, 1, 0x32, "ds", "ymm", "xmm", -1},
    {"vshufps", 1, 0, 0, 1, 0xC6, "dss", "ymm", "ymm", 0x88},
    {"vpermq", 3, 1, 1, 1, 0x00, "ds", "ymm", "ymm", 0xD8},
};

// Register triples: all low, all high, and mixed (the REX-like bits one at a time).
const u32 kTriples[][4] = {{1, 2, 3, 4}, {9, 12, 15, 10}, {8, 0, 14, 7}, {5, 11, 6, 13}};

// Crosses each form with each register triple and works out twice what goes where: as operand text
// for as, and as the fields r (ModRM.reg), v (vvvv) and rm for vex3_rr. For vaddpd with {9, 12,
// 15, 10} the text is "ymm9, ymm12, ymm15" and the fields are r = 9, v = 12, rm = 15, which encode
// as C4 41 1D 58 CF.
std::vector<Case> register_cases() {
    std::vector<Case> cases;
    for (const Form& f : kRegisterForms) {
        for (const auto& t : kTriples) {
            // The fourth number is used by the blends alone, as their mask register.
            const u32 d = t[0], s1 = t[1], s2 = t[2], m = t[3];
            const std::string p = f.pattern;
            std::string text = std::string("{vex3} ") + f.mnemonic + " ";
            // These defaults fit "ds". Forms without a second source need v = 0, because the field
            // is stored inverted and the processor demands 1111 there.
            u32 r = d, v = 0, rm = s2;
            if (p == "dss") {
                // The inserted half is an xmm register while the destination and the first source
                // are ymm, so one prefix cannot name all three operands.
                const bool xmm_last = std::string(f.mnemonic) == "vinserti128";
                text += reg(f.dst_prefix, d) + ", " + reg(f.dst_prefix, s1) + ", " +
                        reg(xmm_last ? "xmm" : f.dst_prefix, s2);
                v = s1;
            } else if (p == "ds") {
                text += reg(f.dst_prefix, d) + ", " + reg(f.src_prefix, s2);
            } else if (p == "sd") {  // vextractf128 xmm d, ymm s: reg = s, rm = d
                text += reg(f.dst_prefix, d) + ", " + reg(f.src_prefix, s2);
                // The destination of a store form sits in rm. With {1, 2, 3, 4} the text reads
                // "xmm1, ymm3, 1" and the fields are r = 3, rm = 1.
                r = s2;
                rm = d;
            } else {  // shift: vvvv = d, reg = /N, rm = s
                text += reg("ymm", d) + ", " + reg("ymm", s2);
                // The last character of the pattern is the opcode extension, so "shift/6" gives 6.
                // One digit is enough because the reg field distinguishes eight values.
                r = static_cast<u32>(p.back() - '0');
                v = d;
            }
            if (f.imm == 256) text += ", " + reg("ymm", m);
            else if (f.imm >= 0) text += ", " + std::to_string(f.imm);
            const Form form = f;
            // The closure runs after this loop has ended, so it captures the row and the register
            // numbers by value.
            cases.push_back({text, [form, r, v, rm, m](ByteBuffer& b) {
                                 P::vex3_rr(b, form.map, form.w, form.pp, form.l, form.opcode, r, v, rm);
                                 // The mask register takes the upper four bits of the trailing
                                 // byte: ymm10 gives A0.
                                 if (form.imm == 256) b.put_u8(static_cast<u8>(m << 4));
                                 else if (form.imm >= 0) b.put_u8(static_cast<u8>(form.imm));
                             }});
        }
    }
    // vmovd / vmovq xmm d, eax / rax; vmovq rax, xmm s; vmovmskpd / ps eax, ymm s.
    for (u32 x : {3u, 12u}) {
        // In the moves between xmm and a general register the xmm register stays in reg, in both
        // directions; the direction is in the opcode, 6E or 7E, and w = 1 widens eax to rax. The 0
        // in rm is eax or rax.
        cases.push_back({"{vex3} vmovd " + reg("xmm", x) + ", eax",
                         [x](ByteBuffer& b) { P::vex3_rr(b, 1, 0, 1, 0, 0x6E, x, 0, 0); }});
        cases.push_back({"{vex3} vmovq " + reg("xmm", x) + ", rax",
                         [x](ByteBuffer& b) { P::vex3_rr(b, 1, 1, 1, 0, 0x6E, x, 0, 0); }});
        cases.push_back({"{vex3} vmovq rax, " + reg("xmm", x),
                         [x](ByteBuffer& b) { P::vex3_rr(b, 1, 1, 1, 0, 0x7E, x, 0, 0); }});
        // Here the roles are swapped: the general register is in reg and the vector register in
        // rm, so x = 12 exercises the extension bit of rm instead of that of reg.
        cases.push_back({"{vex3} vmovmskpd eax, " + reg("ymm", x),
                         [x](ByteBuffer& b) { P::vex3_rr(b, 1, 0, 1, 1, 0x50, 0, 0, x); }});
        cases.push_back({"{vex3} vmovmskps eax, " + reg("ymm", x),
                         [x](ByteBuffer& b) { P::vex3_rr(b, 1, 0, 0, 1, 0x50, 0, 0, x); }});
    }
    return cases;
}

// One row of the memory table. Loads and stores of the same mnemonic are separate rows, since
// their opcodes differ.
struct MemoryForm {
    const char* mnemonic;
    u32 map, w, pp, l;
    u8 opcode;
    bool store;        // "m, reg" operand order
    const char* reg;   // "ymm" or "xmm"
    // This must be the number of bytes the instruction really touches, or as rejects the text. The
    // widening loads read less than a full register: vpmovzxbq takes four bytes for four lanes,
    // vpmovzxbd eight bytes for eight.
    const char* size;  // memory operand size
};

const MemoryForm kMemoryForms[] = {
    {"vmovupd", 1, 0, 1, 1, 0x10, false, "ymm", "ymmword"},
    {"vmovupd", 1, 0, 1, 1, 0x11, true, "ymm", "ymmword"},
    {"vmovsd", 1, 0, 3, 0, 0x10, false, "xmm", "qword"},
    {"vmovss", 1, 0, 2, 0, 0x10, false, "xmm", "dword"},
    {"vmovsd", 1, 0, 3, 0, 0x11, true, "xmm", "qword"},
    {"vmovss", 1, 0, 2, 0, 0x11, true, "xmm", "dword"},
    {"vmovlpd", 1, 0, 1, 0, 0x13, true, "xmm", "qword"},
    {"vbroadcastsd", 2, 0, 1, 1, 0x19, false, "ymm", "qword"},
    {"vbroadcastss", 2, 0, 1, 1, 0x18, false, "ymm", "dword"},
    {"vpbroadcastd", 2, 0, 1, 1, 0x58, false, "ymm", "dword"},
    {"vpmovzxbq", 2, 0, 1, 1, 0x32, false, "ymm", "dword"},
    {"vpmovzxbd", 2, 0, 1, 1, 0x31, false, "ymm", "qword"},
};

// The index is the hardware number of the register, so the order is fixed. rsp and rbp hold their
// places although no case below uses them as a base.
const char* const kGeneralRegisters[] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                         "r8",  "r9",  "r10", "r11"};

// Builds the load and store cases, then the gathers, then the broadcasts of an immediate, which
// consist of three instructions each.
std::vector<Case> memory_cases() {
    std::vector<Case> cases;
    const u32 bases[] = {0, 1, 6, 7, 8, 11};
    // The encoder spends four displacement bytes even on 0. Without {disp32}, as would choose a
    // shorter form for 0 and the lengths would differ.
    const i32 disps[] = {0, 0x7FFFFFFF};
    for (const MemoryForm& f : kMemoryForms) {
        int k = 0;
        for (u32 base : bases) {
            for (i32 disp : disps) {
                // There are two displacements per base, so the parity of k follows the
                // displacement: register 2 goes with 0, register 13 with 0x7FFFFFFF.
                const u32 x = (k++ % 2) ? 13 : 2;
                const std::string m = std::string(f.size) + " ptr [" + kGeneralRegisters[base] + " + " +
                                      std::to_string(disp) + "]";
                const std::string r = reg(f.reg, x);
                const std::string text = std::string("{vex3} {disp32} ") + f.mnemonic + " " +
                                         (f.store ? m + ", " + r : r + ", " + m);
                const MemoryForm form = f;
                // The vector register is in reg for loads and stores alike; the store flag changes
                // just the operand order of the text. The 0 before base is the unused vvvv
                // operand.
                cases.push_back({text, [form, x, base, disp](ByteBuffer& b) {
                                     P::vex3_mem(b, form.map, form.w, form.pp, form.l, form.opcode, x, 0, base, disp);
                                 }});
            }
        }
    }
    // The gather: low and high destination, base, index and mask.
    const u32 gathers[][4] = {{2, 8, 4, 3}, {9, 7, 12, 0}, {1, 11, 15, 14}, {13, 6, 2, 5}};
    // Destination, index and mask differ within each row, because a gather with two of them equal
    // raises an invalid opcode exception. The text needs no {vex3}: map 0F38 cannot be expressed
    // in the two-byte prefix.
    for (const auto& g : gathers) {
        for (i32 disp : disps) {
            const std::string text = "{disp32} vgatherqpd " + reg("ymm", g[0]) + ", [" + kGeneralRegisters[g[1]] +
                                     " + " + reg("ymm", g[2]) + "*8 + " + std::to_string(disp) + "], " +
                                     reg("ymm", g[3]);
            const u32 d = g[0], base = g[1], index = g[2], mask = g[3];
            cases.push_back({text, [d, base, index, mask, disp](ByteBuffer& b) {
                                 P::vex3_gather(b, d, base, index, mask, disp);
                             }});
        }
    }
    // Both helpers build the constant in rax and pass it through the low xmm half of the
    // destination, so their callers lose rax. A case is compared as a whole, 15 bytes for the
    // 32-bit form and 20 for the 64-bit one.
    for (u32 x : {5u, 14u}) {
        cases.push_back({"mov eax, 0x3f800000\n{vex3} vmovd " + reg("xmm", x) + ", eax\n{vex3} vbroadcastss " +
                             reg("ymm", x) + ", " + reg("xmm", x),
                         [x](ByteBuffer& b) { P::broadcast_imm32(b, x, 0x3F800000u); }});
        // movabs makes as keep the full eight-byte immediate.
        cases.push_back({"movabs rax, 0x7ff0000000000000\n{vex3} vmovq " + reg("xmm", x) + ", rax\n{vex3} "
                         "vbroadcastsd " + reg("ymm", x) + ", " + reg("xmm", x),
                         [x](ByteBuffer& b) { P::broadcast_imm64(b, x, 0x7FF0000000000000ull); }});
    }
    return cases;
}

// Assembles all cases in one run and compares case by case (lengths come from our bytes).
void expect_cases_match_as(const std::vector<Case>& cases) {
    test::GnuTools tools;
    // A failed ASSERT leaves just this function, which must therefore return void; the tests call
    // it as their last statement.
    ASSERT_TRUE(tools.ready());
    std::string listing;
    ByteBuffer ours;
    std::vector<u64> ends;
    for (const Case& c : cases) {
        listing += c.text + "\n";
        c.emit(ours);
        // The offset one past the case. Two cases of five bytes give ends 5 and 10, and the second
        // slice is [5, 10).
        ends.push_back(ours.length);
    }
    std::string theirs, error;
    ASSERT_TRUE(tools.assemble(listing, theirs, error)) << error;
    // The length is passed explicitly because the code contains zero bytes.
    const std::string mine(ours.data, ours.length);
    u64 start = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string a = mine.substr(start, ends[i] - start);
        // substr throws when its start lies past the end. The clamp turns output of as that is too
        // short into an empty slice and so into an ordinary mismatch with the case text.
        const std::string b = theirs.substr(std::min<size_t>(start, theirs.size()), ends[i] - start);
        // Stops at the first difference: if as chose another length here, all later slices would
        // be shifted and their reports meaningless.
        ASSERT_EQ(hex(a), hex(b)) << cases[i].text;
        start = ends[i];
    }
    // The slices cover just the length of our bytes, so surplus output of as at the end is noticed
    // here.
    EXPECT_EQ(mine.size(), theirs.size());

    // objdump decodes our bytes to the instructions we meant: the same mnemonic, case by case,
    // and nothing it cannot decode.
    const std::vector<std::string> lines = tools.disassemble(mine);
    // Holds one expected line start per instruction rather than per case; a broadcast case adds
    // three.
    std::vector<std::string> wanted;
    for (const Case& c : cases) {
        std::istringstream in(c.text);
        std::string line;
        while (std::getline(in, line)) {
            std::string word;
            std::istringstream words(line);
            // Skips the pseudo prefixes in braces and leaves word on the mnemonic. The space added
            // to it below keeps a mnemonic from matching a longer one that begins the same way.
            while (words >> word && word[0] == '{') {
            }
            // objdump names the comparison by its predicate (vcmplt_oqpd).
            wanted.push_back(word.rfind("vcmp", 0) == 0 ? "vcmp" : word + " ");
        }
    }
    // Equal counts are required before indexing both lists together. An instruction decoded as two
    // would otherwise shift all that follow.
    ASSERT_EQ(lines.size(), wanted.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        // rfind with position 0 tests whether the line starts with the expected text.
        EXPECT_EQ(lines[i].find("(bad)"), std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].rfind(wanted[i], 0), 0u) << lines[i] << " / " << wanted[i];
    }
}

TEST(VexEncode, RegisterFormsEqualGnuAs) { expect_cases_match_as(register_cases()); }

TEST(VexEncode, MemoryFormsGatherAndBroadcastsEqualGnuAs) { expect_cases_match_as(memory_cases()); }

std::string bytes_of(const ByteBuffer& b) { return hex(std::string(b.data, b.length)); }

// Fixed bytes that need no external tools. In the first row 9 is above 7, which clears the
// inverted R bit and gives 61; 7D holds vvvv 1111, L = 1 and pp = 1; CB is register mode with reg
// 1 and rm 3.
TEST(VexEncode, GoldenBytes) {
    struct Golden {
        std::function<void(ByteBuffer&)> emit;
        const char* bytes;
    };
    // In the gather row E5 carries W = 1 and the inverted mask register 3, 94 announces a SIB byte
    // with a 32-bit displacement, and E0 is scale 8, index 4, base r8 (its high bit is in the
    // prefix).
    const Golden golden[] = {
        {[](ByteBuffer& b) { P::vex3_rr(b, 1, 0, 1, 1, 0x28, 9, 0, 3); }, "C4 61 7D 28 CB"},
        {[](ByteBuffer& b) { P::vex3_rr(b, 1, 0, 1, 1, 0x76, 15, 15, 15); }, "C4 41 05 76 FF"},
        {[](ByteBuffer& b) { P::vex3_mem(b, 1, 0, 1, 1, 0x10, 9, 0, 8, 0x120); }, "C4 41 7D 10 88 20 01 00 00"},
        {[](ByteBuffer& b) { P::vex3_mem(b, 1, 0, 1, 1, 0x10, 9, 0, 8, 0); }, "C4 41 7D 10 88 00 00 00 00"},
        {[](ByteBuffer& b) { P::vex3_gather(b, 2, 8, 4, 3, 0x200); }, "C4 C2 E5 93 94 E0 00 02 00 00"},
        {[](ByteBuffer& b) { P::broadcast_imm64(b, 5, 0x3FE0000000000000ull); },
         "48 B8 00 00 00 00 00 00 E0 3F C4 E1 F9 6E E8 C4 E2 7D 19 ED"},
    };
    for (const Golden& g : golden) {
        ByteBuffer b;
        g.emit(b);
        EXPECT_EQ(bytes_of(b), g.bytes);
        // A zero byte follows the code without being counted in length.
        EXPECT_EQ(b.data[b.length], 0);
    }
}

// bank_base returns the number of the register that holds a plane pointer and emits the load when
// the plane is not cached yet. The table number picks the argument register, and the plane number
// times 8 is the displacement: 33 * 8 = 0x108.
TEST(VexEncode, BankBaseLoadsOncePerCachedPlane) {
    P p(ProcJitAvx2F64);
    EXPECT_EQ(p.bank_base(0, 5), 8u);  // r8 first
    // Taken after the first load, so the bytes compared below are those of the second one alone.
    const u64 before = p.code->length;
    EXPECT_EQ(p.bank_base(0, 33), 9u);
    EXPECT_EQ(hex(std::string(p.code->data + before, p.code->length - before)), "4C 8B 8F 08 01 00 00");
    const u64 cached = p.code->length;
    // The repeated request gives the same register and must add no code.
    EXPECT_EQ(p.bank_base(0, 33), 9u);
    EXPECT_EQ(p.code->length, cached);
    // The adjoint table is another plane: rsi, r10.
    EXPECT_EQ(p.bank_base(1, 33), 10u);
    EXPECT_EQ(hex(std::string(p.code->data + cached, p.code->length - cached)), "4C 8B 96 08 01 00 00");
}

TEST(VexEncode, AppendsAndGrowth) {
    ByteBuffer b;
    b.put_u8(0xAB);
    EXPECT_EQ(b.capacity, 256u);
    // Multi-byte values are appended with the low byte first.
    b.put_u32(0x01020304u);
    b.put_u64(0x1122334455667788ull);
    EXPECT_EQ(bytes_of(b), "AB 04 03 02 01 88 77 66 55 44 33 22 11");
    EXPECT_EQ(b.data[b.length], 0);
    while (b.length < 255) b.put_u8(0);
    // At 255 bytes the data and the closing zero fill the 256 bytes exactly, so the buffer has not
    // grown yet.
    EXPECT_EQ(b.capacity, 256u);
    b.put_u8(1);  // length + 1 + 1 > 256
    EXPECT_EQ(b.capacity, 512u);
    EXPECT_EQ(b.length, 256u);
    // The closing zero must also be present in the enlarged buffer.
    EXPECT_EQ(b.data[256], 0);
}

}  // namespace
}  // namespace vexang
