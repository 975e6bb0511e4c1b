// The EVEX and two-byte VEX encoders of the AVX-512 generator against GNU as (no AVX-512 hardware
// needed): every instruction form the operations write, over registers 0, 7, 8, 15, 16 and 31,
// mask registers k0-k7, every base register and displacements 0, 1, 64 and 0x7FFFFFFF, assembled
// from Intel syntax with {evex} and {disp32} must give the same bytes, and objdump must decode ours.
// Then the golden examples, the life cycle and the bank cache.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "processor/avx512/bin_avx512_processor.h"
#include "processor/gnu_tools.h"

namespace vexang::test {
namespace {

using P = BinAvx512F64Processor;

// Checks machine code by emitting each instruction through a fresh processor and comparing its
// bytes with what the GNU assembler makes of the matching text. The row builders fill one list of
// text and emitter pairs; the first test joins all texts into one listing, assembles it once, and
// goes back row by row only if the results differ. The remaining tests need no assembler: they pin
// a few byte sequences by hand and check the processor's state, namely its plane register cache,
// its failure flag and the transfer of its buffer to an artifact.
std::string bytes_of(const P& p) { return std::string(p.code->data ? p.code->data : "", p.code->length); }

// One comparison: text may hold several instructions separated by newlines, and emit must write
// exactly those bytes, in that order, into an empty processor.
struct Row {
    std::string text;
    std::function<void(P&)> emit;
};

// Chosen so that the extension bits of a register number are each seen clear and set: 7 needs
// none, 8 and 15 set bit 3, 16 sets bit 4 alone and 31 sets both.
const u16 kRegs[] = {0, 7, 8, 15, 16, 31};
std::string z(u16 r) { return "zmm" + std::to_string(r); }
std::string y(u16 r) { return "ymm" + std::to_string(r); }
std::string x(u16 r) { return "xmm" + std::to_string(r); }
std::string k(u16 r) { return "k" + std::to_string(r); }
std::string hex32(u32 v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%X", v);
    return b;
}

// Register forms: (mnemonic, map, W, pp, length, opcode, operand pattern, imm or -1).
// Patterns: "zzz" d, s1, s2; "zz" d, s (reg, rm); "kzz" k, s1, s2; "shN" vvvv d, rm s, reg N;
// "yz" rm = d (ymm), reg = s (zmm) (extracts and narrowing moves); "zzy" d, s1 (zmm), s2 (ymm).
struct Form {
    // The numbers are the EVEX fields: map 1, 2, 3 stands for 0F, 0F38, 0F3A; pp 0 to 3 for no
    // prefix, 66, F3, F2; length 0, 1, 2 for 128, 256 and 512 bits. A wrong field here shows up as
    // a byte mismatch with the assembler, since the mnemonic is given separately.
    const char* mnemonic;
    u8 map, w, pp, length, opcode;
    const char* pattern;
    int imm;
};

const Form kForms[] = {
    {"vaddpd", 1, 1, 1, 2, 0x58, "zzz", -1},      {"vaddps", 1, 0, 0, 2, 0x58, "zzz", -1},
    {"vsubpd", 1, 1, 1, 2, 0x5C, "zzz", -1},      {"vsubps", 1, 0, 0, 2, 0x5C, "zzz", -1},
    {"vmulpd", 1, 1, 1, 2, 0x59, "zzz", -1},      {"vmulps", 1, 0, 0, 2, 0x59, "zzz", -1},
    {"vdivpd", 1, 1, 1, 2, 0x5E, "zzz", -1},      {"vdivps", 1, 0, 0, 2, 0x5E, "zzz", -1},
    {"vmaxpd", 1, 1, 1, 2, 0x5F, "zzz", -1},      {"vminps", 1, 0, 0, 2, 0x5D, "zzz", -1},
    {"vsqrtpd", 1, 1, 1, 2, 0x51, "zz", -1},      {"vsqrtps", 1, 0, 0, 2, 0x51, "zz", -1},
    {"vmovapd", 1, 1, 1, 2, 0x28, "zz", -1},      {"vrndscalepd", 3, 1, 1, 2, 0x09, "zz", 9},
    {"vrndscaleps", 3, 0, 1, 2, 0x08, "zz", 11},  {"vpternlogq", 3, 1, 1, 2, 0x25, "zzz", 0xFF},
    {"vpternlogd", 3, 0, 1, 2, 0x25, "zzz", 0xFF}, {"vpandq", 1, 1, 1, 2, 0xDB, "zzz", -1},
    {"vpandd", 1, 0, 1, 2, 0xDB, "zzz", -1},      {"vporq", 1, 1, 1, 2, 0xEB, "zzz", -1},
    {"vpxorq", 1, 1, 1, 2, 0xEF, "zzz", -1},      {"vpxord", 1, 0, 1, 2, 0xEF, "zzz", -1},
    {"vpsrlq", 1, 1, 1, 2, 0x73, "sh2", 1},       {"vpsllq", 1, 1, 1, 2, 0x73, "sh6", 63},
    {"vpsrld", 1, 0, 1, 2, 0x72, "sh2", 1},       {"vpslld", 1, 0, 1, 2, 0x72, "sh6", 31},
    {"vfmadd231pd", 2, 1, 1, 2, 0xB8, "zzz", -1}, {"vfmadd132ps", 2, 0, 1, 2, 0x98, "zzz", -1},
    {"vcmppd", 1, 1, 1, 2, 0xC2, "kzz", 4},       {"vcmpps", 1, 0, 0, 2, 0xC2, "kzz", 17},
    {"vptestmq", 2, 1, 1, 2, 0x27, "kzz", -1},    {"vptestmd", 2, 0, 1, 2, 0x27, "kzz", -1},
    {"vpaddq", 1, 1, 1, 2, 0xD4, "zzz", -1},      {"vpaddd", 1, 0, 1, 2, 0xFE, "zzz", -1},
    {"vpsubq", 1, 1, 1, 2, 0xFB, "zzz", -1},      {"vpsubd", 1, 0, 1, 2, 0xFA, "zzz", -1},
    {"vpmullq", 2, 1, 1, 2, 0x40, "zzz", -1},     {"vpmulld", 2, 0, 1, 2, 0x40, "zzz", -1},
    {"vpcmpeqq", 2, 1, 1, 2, 0x29, "kzz", -1},    {"vpcmpeqd", 1, 0, 1, 2, 0x76, "kzz", -1},
    {"vpcmpq", 3, 1, 1, 2, 0x1F, "kzz", 6},       {"vpcmpd", 3, 0, 1, 2, 0x1F, "kzz", 1},
    {"vcvtqq2pd", 1, 1, 2, 2, 0xE6, "zz", -1},    {"vcvtdq2ps", 1, 0, 0, 2, 0x5B, "zz", -1},
    {"vcvttpd2qq", 1, 1, 1, 2, 0x7A, "zz", -1},   {"vcvttps2dq", 1, 0, 2, 2, 0x5B, "zz", -1},
    {"vpmaxsq", 2, 1, 1, 2, 0x3D, "zzz", -1},     {"vpminsq", 2, 1, 1, 2, 0x39, "zzz", -1},
    {"vbroadcastsd", 2, 1, 1, 2, 0x19, "zx", -1}, {"vbroadcastss", 2, 0, 1, 2, 0x18, "zx", -1},
    {"vpmovzxbq", 2, 0, 1, 2, 0x32, "zx", -1},    {"vextractf64x4", 3, 1, 1, 2, 0x1B, "yz", 1},
    {"vpmovqd", 2, 0, 2, 2, 0x35, "yz", -1},      {"vinserti64x4", 3, 1, 1, 2, 0x3A, "zzy", 1},
    {"vcvtps2pd", 1, 0, 0, 2, 0x5A, "zy", -1},
};

void form_rows(std::vector<Row>& rows) {
    for (const Form& f : kForms) {
        for (size_t i = 0; i < 6; ++i) {
            // Over the six rounds each of the three operands takes every register in kRegs, and
            // within a round the three differ, so swapped operands cannot go unnoticed. Round 0
            // gives 0, 8, 31 and round 1 gives 7, 15, 16.
            const u16 d = kRegs[i], s1 = kRegs[(i + 2) % 6], s2 = kRegs[5 - i];
            const std::string p = f.pattern;
            std::string text = std::string("{evex} ") + f.mnemonic + " ";
            u16 reg = d, vvvv = s1, rm = s2;
            if (p == "zzz") text += z(d) + ", " + z(s1) + ", " + z(s2);
            else if (p == "zz") { text += z(d) + ", " + z(s2); vvvv = 0; }
            else if (p == "zx") { text += z(d) + ", " + x(s2); vvvv = 0; }
            else if (p == "zy") { text += z(d) + ", " + y(s2); vvvv = 0; }
            else if (p == "kzz") { reg = i; text += k(reg) + ", " + z(s1) + ", " + z(s2); }
            else if (p == "yz") { reg = s1; rm = d; vvvv = 0; text += y(d) + ", " + z(s1); }
            else if (p == "zzy") text += z(d) + ", " + z(s1) + ", " + y(s2);
            else {  // shifts: reg is the opcode extension
                // The digit in the pattern goes into the reg field, as these shifts share an
                // opcode: with 0x73, "sh2" is the right shift and "sh6" the left one. The
                // destination moves to vvvv.
                reg = static_cast<u16>(p[2] - '0');
                vvvv = d;
                rm = s2;
                text += z(d) + ", " + z(s2);
            }
            if (f.imm >= 0) text += ", " + std::to_string(f.imm);
            // Captures by value, because the row runs after this loop has ended; f is a reference,
            // and the capture copies the Form behind it. The immediate is not part of evex_rr and
            // has to follow as a separate byte.
            rows.push_back({text, [=](P& q) {
                                q.evex_rr(f.map, f.w, f.pp, f.length, f.opcode, reg, vvvv, rm, 0);
                                if (f.imm >= 0) q.code->put_u8(static_cast<u8>(f.imm));
                            }});
        }
    }
    // The 256- and 128-bit forms of the lane sum, the scalar moves and the masked blends.
    for (u16 s : kRegs) {
        // The {evex} prefix is needed for registers below 16, where the assembler would otherwise
        // pick the shorter VEX form and the bytes would differ.
        rows.push_back({"{evex} vaddpd " + y(s) + ", " + y(s) + ", ymm15", [=](P& q) { q.evex_rr(1, 1, 1, 1, 0x58, s, s, 15, 0); }});
        rows.push_back({"{evex} vextractf32x4 xmm15, " + y(s) + ", 1", [=](P& q) {
                            q.evex_rr(3, 0, 1, 1, 0x19, s, 0, 15, 0);
                            q.code->put_u8(1);
                        }});
        rows.push_back({"{evex} vaddps " + x(s) + ", " + x(s) + ", xmm15", [=](P& q) { q.evex_rr(1, 0, 0, 0, 0x58, s, s, 15, 0); }});
        rows.push_back({"{evex} vshufpd xmm15, " + x(s) + ", " + x(s) + ", 1", [=](P& q) {
                            q.evex_rr(1, 1, 1, 0, 0xC6, 15, s, s, 0);
                            q.code->put_u8(1);
                        }});
        rows.push_back({"{evex} vaddsd " + x(s) + ", " + x(s) + ", xmm15", [=](P& q) { q.evex_rr(1, 1, 3, 0, 0x58, s, s, 15, 0); }});
        rows.push_back({"{evex} vmovhlps xmm15, " + x(s) + ", " + x(s), [=](P& q) { q.evex_rr(1, 0, 0, 0, 0x12, 15, s, s, 0); }});
        rows.push_back({"{evex} vmovshdup xmm15, " + x(s), [=](P& q) { q.evex_rr(1, 0, 2, 0, 0x16, 15, 0, s, 0); }});
        rows.push_back({"{evex} vaddss " + x(s) + ", " + x(s) + ", xmm15", [=](P& q) { q.evex_rr(1, 0, 2, 0, 0x58, s, s, 15, 0); }});
        rows.push_back({"{evex} vmovq " + x(s) + ", rax", [=](P& q) { q.evex_rr(1, 1, 1, 0, 0x6E, s, 0, 0, 0); }});
        rows.push_back({"{evex} vmovd " + x(s) + ", eax", [=](P& q) { q.evex_rr(1, 0, 1, 0, 0x6E, s, 0, 0, 0); }});
    }
    for (u16 m = 0; m < 8; ++m) {
        const u16 d = kRegs[m % 6], a = kRegs[(m + 1) % 6], b = kRegs[(m + 4) % 6];
        // In EVEX, mask number 0 means no masking, so k0 is left out of the text while 0 is still
        // passed to the emitter.
        const std::string mask = m ? "{" + k(m) + "}" : "";
        // The text lists b before a because the instruction takes its last operand where the mask
        // bit is set. blend(d, m, a, b) therefore yields a where m is set and b elsewhere.
        rows.push_back({"vblendmpd " + z(d) + mask + ", " + z(b) + ", " + z(a), [=](P& q) { q.blend(d, m, a, b); }});
        rows.push_back({"vpblendmq " + z(d) + mask + ", " + z(b) + ", " + z(a), [=](P& q) { q.iblend(d, m, a, b); }});
    }
}

void memory_rows(std::vector<Row>& rows) {
    // Indexed by hardware register number, so the names for 2 to 5 hold their places although
    // base_ids does not use them.
    const char* bases[] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                           "r8",  "r9",  "r10", "r11"};
    const u16 base_ids[] = {0, 1, 6, 7, 8, 9, 10, 11};
    // The {disp32} prefix keeps the assembler from shortening small displacements. Without it, 64
    // on a 512-bit load would be stored as one byte of value 1, since EVEX scales short
    // displacements by the operand size.
    const u32 disps[] = {0, 1, 64, 0x7FFFFFFF};
    int n = 0;
    for (u16 b : base_ids) {
        for (u32 disp : disps) {
            // The registers repeat every 6 steps and the masks every 8, so the 32 base and
            // displacement pairs meet changing combinations of both.
            const u16 r = kRegs[n % 6];
            const u16 v = kRegs[(n + 3) % 6];
            const u8 m = static_cast<u8>(n % 8);
            ++n;
            const std::string at = "[" + std::string(bases[b]) + " + " + hex32(disp) + "]";
            const std::string mask = m ? "{" + k(m) + "}" : "";
            // The last two arguments of evex_mem are the mask number and the broadcast flag. Of
            // the evex_mem rows only this one passes a mask.
            rows.push_back({"{disp32} vmovupd " + z(r) + mask + ", zmmword ptr " + at,
                            [=](P& q) { q.evex_mem(1, 1, 1, 2, 0x10, r, 0, b, disp, m, 0); }});
            rows.push_back({"{disp32} vmovupd zmmword ptr " + at + ", " + z(r),
                            [=](P& q) { q.evex_mem(1, 1, 1, 2, 0x11, r, 0, b, disp, 0, 0); }});
            rows.push_back({"{disp32} vbroadcastsd " + z(r) + ", qword ptr " + at,
                            [=](P& q) { q.evex_mem(2, 1, 1, 2, 0x19, r, 0, b, disp, 0, 0); }});
            rows.push_back({"{disp32} vbroadcastss " + z(r) + ", dword ptr " + at,
                            [=](P& q) { q.evex_mem(2, 0, 1, 2, 0x18, r, 0, b, disp, 0, 0); }});
            rows.push_back({"{disp32} vpbroadcastd " + z(r) + ", dword ptr " + at,
                            [=](P& q) { q.evex_mem(2, 0, 1, 2, 0x58, r, 0, b, disp, 0, 0); }});
            rows.push_back({"{disp32} {evex} vmovsd " + x(r) + ", qword ptr " + at,
                            [=](P& q) { q.evex_mem(1, 1, 3, 0, 0x10, r, 0, b, disp, 0, 0); }});
            rows.push_back({"{disp32} {evex} vmovss dword ptr " + at + ", " + x(r),
                            [=](P& q) { q.evex_mem(1, 0, 2, 0, 0x11, r, 0, b, disp, 0, 0); }});
            rows.push_back({"{disp32} vpmovzxbq " + z(r) + ", qword ptr " + at,
                            [=](P& q) { q.evex_mem(2, 0, 1, 2, 0x32, r, 0, b, disp, 0, 0); }});
            rows.push_back({"{disp32} vpmovzxbd " + z(r) + ", xmmword ptr " + at,
                            [=](P& q) { q.evex_mem(2, 0, 1, 2, 0x31, r, 0, b, disp, 0, 0); }});
            // A narrowing store: the register in the reg field is the source, and only 8 bytes
            // reach memory, one per 64-bit lane.
            rows.push_back({"{disp32} vpmovqb qword ptr " + at + ", " + z(r),
                            [=](P& q) { q.evex_mem(2, 0, 2, 2, 0x32, r, 0, b, disp, 0, 0); }});
            rows.push_back({"{disp32} vpmovdb xmmword ptr " + at + ", " + z(r),
                            [=](P& q) { q.evex_mem(2, 0, 2, 2, 0x31, r, 0, b, disp, 0, 0); }});
            // Embedded broadcast of a constant-table entry.
            rows.push_back({"{disp32} vmulpd " + z(r) + ", " + z(v) + ", qword ptr " + at + "{1to8}",
                            [=](P& q) { q.evex_mem(1, 1, 1, 2, 0x59, r, v, b, disp, 0, 1); }});
            // The broadcast flag makes the instruction read a single element and repeat it, 16
            // times for floats, so the operand is a dword and not a full vector.
            rows.push_back({"{disp32} vaddps " + z(r) + ", " + z(v) + ", dword ptr " + at + "{1to16}",
                            [=](P& q) { q.evex_mem(1, 0, 0, 2, 0x58, r, v, b, disp, 0, 1); }});
            // n has already been advanced, so the index lies two places after r in kRegs: for r =
            // 0 it is 8. A gather may not use one register as both destination and index.
            const u16 index = kRegs[(n + 1) % 6];
            // Gathers also need a real mask, so k0 is replaced by k1 in both the text and the
            // emitter call.
            if (index != r)
                rows.push_back({"{disp32} vgatherqpd " + z(r) + "{" + k(m ? m : 1) + "}, [" + bases[b] + " + " + z(index) +
                                    "*8 + " + hex32(disp) + "]",
                                [=](P& q) { q.evex_gather(r, b, index, m ? m : 1, disp); }});
        }
    }
}

void mask_rows(std::vector<Row>& rows) {
    const struct {
        const char* mnemonic;
        u8 opcode, l;
        int operands;  // 3: k, k, k; 2: k, k
    } ops[] = {{"kandw", 0x41, 1, 3}, {"kandnw", 0x42, 1, 3}, {"korw", 0x45, 1, 3}, {"kxnorw", 0x46, 1, 3},
               {"kxorw", 0x47, 1, 3}, {"knotw", 0x44, 0, 2},  {"kmovw", 0x90, 0, 2}};
    for (const auto& o : ops) {
        for (u16 a = 0; a < 8; ++a) {
            // Multiplying by 3 modulo 8 visits every mask register once, so all of k0 to k7 appear
            // as destination. For a = 1 the row uses k4, k1, k6.
            const u16 d = (a * 3 + 1) % 8, b = (a + 5) % 8;
            if (o.operands == 3)
                rows.push_back({std::string(o.mnemonic) + " " + k(d) + ", " + k(a) + ", " + k(b),
                                [=](P& q) { q.vex2_rr(o.opcode, o.l, d, a, b); }});
            else
                rows.push_back({std::string(o.mnemonic) + " " + k(d) + ", " + k(a), [=](P& q) { q.vex2_rr(o.opcode, o.l, d, 0, a); }});
        }
    }
    // Moves between a mask and eax have an opcode for each direction, and the mask number changes
    // from the reg to the rm field with it.
    for (u16 m = 0; m < 8; ++m) {
        rows.push_back({"kmovw " + k(m) + ", eax", [=](P& q) { q.vex2_rr(0x92, 0, m, 0, 0); }});
        rows.push_back({"kmovw eax, " + k(m), [=](P& q) { q.vex2_rr(0x93, 0, 0, 0, m); }});
    }
}

// Operations whose bytes are partly fixed strings: the scalar bool moves, the zeroing move, the
// rounded add of iround, the plane loads and the immediates.
void operation_rows(std::vector<Row>& rows) {
    // Takes banks 0, 21, 42 and 63. Each bank pointer is 8 bytes wide, so the displacements are 0,
    // 168, 336 and 504; a fresh processor hands out r8 first.
    for (u16 bank = 0; bank < 64; bank += 21) {
        for (u8 side = 0; side < 2; ++side) {
            const std::string base = side ? "rsi" : "rdi";
            rows.push_back({"{disp32} mov r8, qword ptr [" + base + " + " + std::to_string(bank * 8) + "]",
                            [=](P& q) { q.bank_base(side, static_cast<u8>(bank)); }});
        }
    }
    // Overwrites rax on the way. Register 17 is used because it can only be reached with EVEX.
    rows.push_back({"movabs rax, 0x123456789ABCDEF0\n{evex} vmovq xmm17, rax\nvbroadcastsd zmm17, xmm17",
                    [](P& q) { q.broadcast_imm64(17, 0x123456789ABCDEF0ull); }});
    rows.push_back({"mov eax, 0x7F800000\n{evex} vmovd xmm9, eax\nvbroadcastss zmm9, xmm9",
                    [](P& q) { q.broadcast_imm32(9, 0x7F800000u); }});
    for (u16 kk = 1; kk < 8; ++kk) {
        // Turns one byte into a mask for all lanes: neg sets the carry flag when the byte is
        // nonzero, sbb then gives -1 or 0, and kmovw keeps the low 16 bits, 0xFFFF or 0. The plane
        // pointer of bank 9 is at 9 * 8 = 0x48.
        rows.push_back({"{disp32} mov r8, qword ptr [rdi + 0x48]\n{disp32} movzx eax, byte ptr [r8 + 0x12345]\nneg eax\nsbb eax, eax\nkmovw " + k(kk) +
                            ", eax",
                        [=](P& q) {
                            q.bank_cache.reset();
                            q.load_bool(kk, 0x12345, 9);
                        }});
        // Only the first lane's bit is stored, as one byte holding 0 or 1. The offset is the
        // largest a positive 32-bit displacement can express.
        rows.push_back({"{disp32} mov r8, qword ptr [rdi + 0x40]\nkmovw eax, " + k(kk) + "\nand eax, 1\nmov byte ptr [r8 + 0x7FFFFFFF], al",
                        [=](P& q) {
                            q.bank_cache.reset();
                            q.store_bool(kk, 0x7FFFFFFF, 8);
                        }});
        rows.push_back({"vmovdqa64 zmm0{" + k(kk) + "}{z}, zmm0\nvmovdqa32 zmm0{" + k(kk) + "}{z}, zmm0", [=](P& q) {
                            // In the fourth byte, 0x80 asks for zeroing, 0x40 for 512 bits and the
                            // low three bits name the mask, so k3 gives 0xCB. The two instructions
                            // differ in the W bit alone, 0xFD against 0x7D.
                            const u8 b[12] = {0x62, 0xF1, 0xFD, static_cast<u8>(0xC8 | kk), 0x6F, 0xC0,
                                              0x62, 0xF1, 0x7D, static_cast<u8>(0xC8 | kk), 0x6F, 0xC0};
                            q.code->append_n(b, sizeof b);
                        }});
    }
    for (u16 a : kRegs) {
        // Rounds halves away from zero. The all-ones value shifted left by 63 isolates the sign of
        // the input, which is put on 0.5, and the sum is truncated. 2.5 gives 3 and -2.5 gives -3.
        // Adding with rounding toward zero matters: 0.49999999999999994 + 0.5 stays just below 1
        // and converts to 0, where the default mode would reach 1.
        rows.push_back({"movabs rax, 0x3FE0000000000000\n{evex} vmovq xmm0, rax\nvbroadcastsd zmm0, xmm0\n"
                        "vpternlogq zmm1, zmm1, zmm1, 0xFF\nvpsllq zmm1, zmm1, 63\nvpandq zmm1, " +
                            z(a) + ", zmm1\nvporq zmm1, zmm1, zmm0\nvaddpd zmm1, " + z(a) + ", zmm1, {rz-sae}\nvcvttpd2qq zmm5, zmm1",
                        [=](P& q) { q.iround(5, a); }});
    }
    // No {disp32} here: these fixed bytes use one-byte displacements, which the assembler also
    // picks for 32 and 96.
    rows.push_back({"mov rax, qword ptr [rdi + 32]\nmov rcx, qword ptr [rdi + 96]", [](P& q) {
                        const u8 b[8] = {0x48, 0x8B, 0x47, 0x20, 0x48, 0x8B, 0x4F, 0x60};
                        q.code->append_n(b, sizeof b);
                    }});
}

TEST(Avx512Encode, EveryFormAsGnuAsAssemblesIt) {
    GnuTools tools;
    ASSERT_TRUE(tools.ready());
    std::vector<Row> rows;
    form_rows(rows);
    memory_rows(rows);
    mask_rows(rows);
    operation_rows(rows);
    std::string listing, ours;
    std::vector<size_t> ends;
    for (const Row& r : rows) {
        // A new processor for every row starts with an empty plane cache, so an emitter's bytes do
        // not depend on the rows before it. The texts contain no branches, so the pieces can
        // simply be joined.
        P p(ProcJitAvx512F64);
        r.emit(p);
        ASSERT_EQ(p.failed, 0) << r.text;
        ours += bytes_of(p);
        listing += r.text + "\n";
    }
    std::string theirs, error;
    ASSERT_TRUE(tools.assemble(listing, theirs, error)) << error;
    // Runs the assembler once per row, which is slow and therefore kept for the failing case,
    // where it names the first wrong instruction.
    if (theirs != ours) {
        // Locate the first row that differs.
        for (const Row& r : rows) {
            P p(ProcJitAvx512F64);
            r.emit(p);
            std::string one;
            ASSERT_TRUE(tools.assemble(r.text, one, error)) << r.text << error;
            ASSERT_EQ(hex(bytes_of(p)), hex(one)) << r.text;
        }
    }
    // Still needed after the search: if every row matches alone but the joined listing does not,
    // this reports the failure.
    EXPECT_EQ(hex(ours), hex(theirs));
    std::printf("%zu instruction rows compared\n", rows.size());
    for (const std::string& line : tools.disassemble(ours)) ASSERT_EQ(line.find("(bad)"), std::string::npos) << line;
}

TEST(Avx512Encode, GoldenBytes) {
    P p(ProcJitAvx512F64);
    p.begin_kernel("k", 32, 8, 0);
    p.end_kernel();
    // An empty kernel consists of vzeroupper and ret, so begin_kernel itself emits nothing.
    EXPECT_EQ(hex(bytes_of(p)), "C5 F8 77 C3");
    P a(ProcJitAvx512F64);
    a.evex_rr(1, 1, 1, 0, 0x6E, 3, 0, 0, 0);  // vmovq xmm3, rax
    a.evex_rr(2, 1, 1, 2, 0x19, 3, 0, 3, 0);  // vbroadcastsd zmm3, xmm3
    EXPECT_EQ(hex(bytes_of(a)), "62 F1 FD 08 6E D8 62 F2 FD 48 19 DB");
    P b(ProcJitAvx512F64);
    // The return value is the number of the register that now holds the plane pointer, r8. The
    // displacement 0x30 is 6 * 8.
    EXPECT_EQ(b.bank_base(0, 6), 8);
    EXPECT_EQ(hex(bytes_of(b)), "4C 8B 87 30 00 00 00");
    P c(ProcJitAvx512F64);
    // A null pointer with a 0 after it must set the failure flag before any byte is written.
    c.select_by_index(9, nullptr, 0, 10);
    EXPECT_EQ(c.failed, 1);
    EXPECT_EQ(c.code->length, 0u);
}

// Five planes used in turn: the fifth reloads the register of the least recently used one; a
// cached plane emits nothing; begin_kernel and a sin_ call site empty the cache.
TEST(Avx512Encode, BankCacheReloadsTheLeastRecentlyUsedPlane) {
    P p(ProcJitAvx512F64);
    p.begin_kernel("k", 32, 8, 0);
    for (u8 bank : {1, 3, 5, 7}) p.load_v(20, 0, bank);
    const u64 before = p.code->length;
    // The 10 bytes are 4 of EVEX prefix, the opcode, ModRM and a 4-byte displacement. This use
    // also makes bank 3 recent, which decides the eviction after next.
    p.load_v(21, 1, 3);  // cached: one instruction, no plane load
    EXPECT_EQ(p.code->length - before, 10u);
    const u64 at = p.code->length;
    // A plane load takes 7 bytes. ModRM 0x87 names r8 with base rdi, and 0x48 is 9 * 8.
    p.load_v(22, 0, 9);  // the fifth: r8 (bank 1, least recently used) is reloaded
    EXPECT_EQ(hex(bytes_of(p).substr(at, 7)), "4C 8B 87 48 00 00 00");
    const u64 at2 = p.code->length;
    // From oldest to newest the cache now holds banks 5, 7, 3 and 9, so the register of bank 5 is
    // reused; ModRM 0x97 names r10.
    p.load_v(23, 0, 1);  // bank 1 again: now r10 (bank 5 is the least recent after 3 was touched)
    EXPECT_EQ(hex(bytes_of(p).substr(at2, 7)), "4C 8B 97 08 00 00 00");
    EXPECT_EQ(p.failed, 0);
}

// A name of 64 or more characters is cut to 63; the artifact has kind 19 or 25, no C++ flag, entry
// offsets 0, and the processor's buffer and name are empty afterwards.
TEST(Avx512Encode, ArtifactHandOver) {
    for (u8 kind : {u8{ProcJitAvx512F64}, u8{ProcJitAvx512F32}}) {
        P p(kind);
        const std::string long_name(70, 'n');
        p.begin_kernel(long_name.c_str(), 32, 8, 0);
        EXPECT_EQ(std::string(p.name), long_name.substr(0, 63));
        p.add(1, 2, 3);
        p.end_kernel();
        // Read before take_artifact, which resets the processor's length to 0.
        const u64 length = p.code->length;
        KernelArtifact a;
        p.take_artifact(&a);
        EXPECT_EQ(a.kind, kind);
        EXPECT_EQ(a.cpp_source, 0);
        EXPECT_EQ(std::string(a.entry_name), long_name.substr(0, 63));
        EXPECT_EQ(a.code_length, length);
        EXPECT_EQ(a.win64_entry_offset, 0u);
        EXPECT_EQ(a.reserved_offset, 0u);
        EXPECT_EQ(a.code_capacity, 0u);
        EXPECT_EQ(p.code->data, nullptr);
        EXPECT_EQ(p.code->length, 0u);
        EXPECT_EQ(p.name[0], 0);
        EXPECT_EQ(p.f32, kind == ProcJitAvx512F32);
        // The processor gave up its buffer above, so the artifact is now the one to release.
        artifact_destroy(&a);
    }
}

// Offsets above 0x7FFFFFFF mark the kernel failed and emit nothing.
TEST(Avx512Encode, DisplacementLimit) {
    // Each index is the smallest that exceeds the limit for its element size: 0x10000000 * 8 and
    // 0x2000000 * 64 both give 0x80000000, and load_bool reaches it with single bytes. A 32-bit
    // displacement is sign-extended, so such an offset would point below the plane.
    const std::function<void(P&)> ops[] = {
        [](P& p) { p.load_v(1, 0x2000000, 7); },           [](P& p) { p.load_v(1, 0x10000000, 3); },
        [](P& p) { p.store_v(1, 0x2000000, 7); },          [](P& p) { p.load_const(1, 0x10000000); },
        [](P& p) { p.load_d(1, 0x10000000, 3); },          [](P& p) { p.store_d(1, 0x2000000, 5); },
        [](P& p) { p.load_bool(1, 0x80000000, 8); },       [](P& p) { p.store_bool(1, 0x10000000, 12); },
        [](P& p) { p.read_table(9, 0x10000000, 1, 3, 8); }, [](P& p) { p.lower_bound_table(9, 0x10000000, 1, 3, 8); },
    };
    for (const auto& op : ops) {
        P p(ProcJitAvx512F64);
        op(p);
        EXPECT_EQ(p.failed, 1);
        // Length 0 also shows that the limit is checked before the plane pointer is loaded, so no
        // partial sequence stays in the buffer.
        EXPECT_EQ(p.code->length, 0u);
    }
    P ok(ProcJitAvx512F64);
    // The other side of the limit: 0x0FFFFFFF * 8 = 0x7FFFFFF8 still fits.
    ok.load_v(1, 0x7FFFFFFF / 8, 3);
    EXPECT_EQ(ok.failed, 0);
}

}  // namespace
}  // namespace vexang::test
