// The value class of every operand against what its opcode reads: a record that names a bool's
// cell where a double is read (or a double as a select's condition, an integer where a double is
// read ...) is refused with error 4 by the stream reader and by the raw rebuild, whichever way it
// got into the bytes; the same records with operands of the classes the opcode reads still load.
// Every kernel and the interpreter read a cell at the width of the class they expect, so a
// record that passed would have them read a plane at another width.
#include <algorithm>
#include <string>
#include <vector>

#include "persist/stream_fixture.h"
#include "record/double/opcodes.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

// The classes an operand may be, as this test writes them down from the opcode table's operand
// column (not from the engine's own table): a double, bool or integer variable, a constant.
enum : u8 { kD = 1, kB = 2, kI = 4, kK = 8, kDescriptor = 16 };

struct Family {
    const char* name;
    std::vector<u8> ops;
    u8 a, b;  // b = 0: one operand
};

// Logical operands are bools; the combined error check's first fold reads its start, a double,
// as one. Select conditions are bool variables; a select's branch is of its result's class or a
// constant (a passive side). Lookups read an integer index and their descriptor's constant.
const std::vector<Family> kFamilies = {
    {"double arithmetic", {AddTT, SubTT, MulTT, DivTT, PowTT, Atan2TT, MaxTT, MinTT}, kD | kK, kD | kK},
    {"double function",
     {NegT, ExpT, LogT, SqrtT, SinT, CosT, TanT, AsinT, AcosT, AtanT, SinhT, CoshT, TanhT, AsinhT, AcoshT, AtanhT,
      ErfT, ErfcT, CopyT, CbrtT, Expm1T, Log1pT, FloorT, CeilT, TruncT, AbsT},
     kD | kK, 0},
    {"comparison", {CmpLT, CmpLE, CmpGT, CmpGE, CmpEQ, CmpNE}, kD | kK, kD | kK},
    {"classification", {IsNan, IsFinite, IsInf}, kD | kK, 0},
    {"logic", {BoolAnd, BoolOr, BoolXor}, kB | kD, kB | kD},
    {"not", {BoolNot}, kB | kD, 0},
    {"integer arithmetic", {iIntAdd, iIntSub, iIntMul, iIntCmpLT, iIntCmpGT, iIntCmpEQ}, kI | kK, kI | kK},
    {"double to integer", {iIntRound, iIntTrunc}, kD | kK, 0},
    {"integer to double", {iIntToDouble}, kI | kK, 0},
    {"double select", {IfTrue, IfFalse}, kB, kD | kK},
    {"bool select", {BoolIfTrue, BoolIfFalse}, kB, kB | kK},
    {"integer select", {iIntIfTrue, iIntIfFalse}, kB, kI | kK},
    {"array read",
     {ArrayGetD0, ArrayGetD1, ArrayGetD2, ArrayGetD3, ArrayGetD4, ArrayGetI0, ArrayGetI1, ArrayGetI2, ArrayGetI3,
      ArrayGetI4},
     kI | kK, kDescriptor},
    {"lower bound", {LowerBound}, kD | kK, kDescriptor},
};

const Family& family_of(u8 op) {
    for (const Family& f : kFamilies)
        if (std::find(f.ops.begin(), f.ops.end(), op) != f.ops.end()) return f;
    static const Family none{"none", {}, 0, 0};
    return none;
}

struct Candidate {
    const char* name;
    u8 cls;
};
const Candidate kCandidates[] = {{"double", kD}, {"bool", kB}, {"integer", kI}, {"constant", kK}};

// The raw rebuild: one record per opcode, its result slot 2 of the bank of its class, each operand
// slot 1 of a random bank of a class (7 double, 13 bool, 15 integer) or the constant 2.0.
TEST(OperandClasses, RebuildRefusesEveryOperandOfAnotherClass) {
    const auto code_of = [](u8 cls) -> u64 {
        switch (cls) {
            case kD: return make_code(1, 7);
            case kB: return make_code(1, 13);
            case kI: return make_code(1, 15);
            default: return make_code(1, 0);
        }
    };
    // The first class an operand takes, for the operand not under test.
    const auto some = [](u8 mask) -> u8 { return mask & kD ? kD : mask & kB ? kB : mask & kI ? kI : kK; };
    const u64 constants[2] = {0, 0x4000000000000000ull};
    u64 banks[16] = {};
    banks[7] = banks[13] = banks[15] = 2;
    int cases = 0;
    for (int op = 0; op < kOpcodeCount; ++op) {
        const Family& f = family_of(static_cast<u8>(op));
        ASSERT_NE(f.a, 0) << "opcode " << op << " has no family";
        if (f.b == kDescriptor) continue;  // the rebuild carries no array descriptors: the stream test reads them
        const u8 kind_bits = op_descriptor(static_cast<u8>(op)).kind_bits;
        const u64 result = make_code(2, !(kind_bits & 8) ? 7 : (kind_bits & 2) ? 15 : 13);
        for (int position = 0; position < (f.b ? 2 : 1); ++position) {
            const u8 mask = position == 0 ? f.a : f.b;
            for (const Candidate& c : kCandidates) {
                u64 a = code_of(some(f.a)), b = f.b ? code_of(some(f.b)) : 0;
                (position == 0 ? a : b) = code_of(c.cls);
                u8 rec[16];
                op_record_pack(rec, static_cast<u8>(op), result, a, b);
                VEXAPI_Ctl_ClearError();
                Tape* t = VEXAPI_Ctl_TapeFromBytes(rec, 16, constants, 2, banks, nullptr, 0, nullptr, 0, nullptr, nullptr,
                                                   20);
                const std::string what = std::string(f.name) + " opcode " + std::to_string(op) + " operand " +
                                         std::to_string(position + 1) + " a " + c.name;
                if (mask & c.cls) {
                    EXPECT_NE(t, nullptr) << what << " is read by the op";
                    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 0) << what;
                } else {
                    EXPECT_EQ(t, nullptr) << what;
                    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 4) << what;
                }
                VEXAPI_Ctl_FreeTape(t);
                ++cases;
            }
        }
    }
    EXPECT_GT(cases, 300);
    VEXAPI_Ctl_ClearError();
}

// A recording with one record of every family (and both records of each select pair) over
// inputs marked before any op, so that any input can stand in any operand as far as lifetimes go:
// x, y doubles (bank 5), bx, by bools (13), ix, iy integers (15).
struct FamilyTape {
    Tape* tape = nullptr;
    u64 y = 0, by = 0, iy = 0, two = 0;
};

FamilyTape record_families() {
    FamilyTape m;
    VEXAPI_Ctl_StartRecording();
    static double x, y, p, e, q, w, lk, z;
    static bool bx, by, lt, bn, band, bnot, bdst, icmp;
    static int64_t ix, iy, isum, ir, it, isel, ipos, igi;
    x = 0.75;
    y = 1.5;
    bx = true;
    by = false;
    ix = 2;
    iy = 1;
    VEXAPI_MarkAsInput(&x);
    m.y = VEXAPI_MarkAsInput(&y);
    VEXAPI_BoolMarkAsInput(&bx);
    m.by = VEXAPI_BoolMarkAsInput(&by);
    VEXAPI_iIntMarkAsInput(&ix);
    m.iy = VEXAPI_iIntMarkAsInput(&iy);
    VEXAPI_Mtt(&x, &y, &p);
    VEXAPI_Sint(&p, &e);
    VEXAPI_Atc(&e, 2.0, &z);
    VEXAPI_CmpLT(&x, &y, &lt);
    VEXAPI_IsNan(&x, &bn);
    VEXAPI_BoolAnd(&bx, &lt, &band);
    VEXAPI_BoolNot(&bx, &bnot);
    VEXAPI_iIntAtt(&ix, &iy, &isum);
    VEXAPI_iIntCmpLT(&ix, &iy, &icmp);
    VEXAPI_iIntRoundFromDouble(&x, &ir);
    VEXAPI_iIntTruncFromDouble(&y, &it);
    VEXAPI_iIntToDouble(&ix, &w);
    static const double grid[4] = {0.5, 1.25, 2.0, 3.5};
    static const int64_t igrid[3] = {4, 5, 6};
    VEXAPI_iIntArrayGetD(grid, 1, 4, &ix, &lk);
    VEXAPI_iIntArrayGetI(igrid, 1, 3, &iy, &igi);
    VEXAPI_iIntLowerBound(grid, 1, 4, &x, &ipos);
    VEXAPI_If(&bx, &x, &y, &q);
    VEXAPI_iIntIf(&bx, &ix, &iy, &isel);
    VEXAPI_Test_SetActiveAssignMask(reinterpret_cast<const char*>(&bx), 1);
    bdst = by;
    VEXAPI_BoolMaskAssign(&by, &bdst, 0);
    VEXAPI_Test_SetActiveAssignMask(nullptr, 0);
    for (double* o : {&z, &q, &w, &lk}) VEXAPI_MarkAsOutput(o);
    for (bool* o : {&band, &bnot, &bn, &bdst, &icmp}) VEXAPI_BoolMarkAsOutput(o);
    for (int64_t* o : {&isum, &ir, &it, &isel, &ipos, &igi}) VEXAPI_iIntMarkAsOutput(o);
    m.tape = VEXAPI_Ctl_StopRecording();
    if (m.tape)
        for (u64 i = 1; i < m.tape->constants.size; ++i)
            if (m.tape->constants.data[i] == 0x4000000000000000ull) m.two = make_code(i, 0);
    return m;
}

// The stream of that recording with each operand of each record replaced by an input of each
// class: refused with error 4 exactly where the opcode does not read that class.
TEST(OperandClasses, StreamReaderRefusesEveryOperandOfAnotherClass) {
    FamilyTape m = record_families();
    ASSERT_NE(m.tape, nullptr) << "error " << VEXAPI_Ctl_GetLastError();
    ASSERT_NE(m.two, 0u);
    const Bytes stream = save(m.tape);
    const std::vector<ParsedSection> secs = parse_stream(stream);
    const ParsedSection* ops = find_section(secs, 1);
    ASSERT_NE(ops, nullptr);
    {
        Tape* t = VEXAPI_Ctl_TapeLoadBytes(stream.data(), stream.size());
        ASSERT_NE(t, nullptr) << "the recording itself loads";
        VEXAPI_Ctl_FreeTape(t);
    }
    std::vector<u8> seen(kOpcodeCount, 0);
    for (u64 at = ops->payload; at + 16 <= ops->payload + ops->length; at += 16) {
        const OpFields f = op_record_unpack(stream.data() + at);
        if (f.opcode == DeallocVar) continue;
        const Family& fam = family_of(f.opcode);
        seen[f.opcode] = 1;
        for (int position = 0; position < (fam.b ? 2 : 1); ++position) {
            const u8 mask = position == 0 ? fam.a : fam.b;
            const std::pair<u8, u64> stand_ins[] = {{kD, m.y}, {kB, m.by}, {kI, m.iy}, {kK, m.two}};
            for (const auto& [cls, code] : stand_ins) {
                if (mask == kDescriptor && cls == kK) continue;  // another constant names another descriptor
                Bytes b = stream;
                op_record_pack(b.data() + at, f.opcode, f.result, position == 0 ? code : f.a, position == 1 ? code : f.b);
                VEXAPI_Ctl_ClearError();
                Tape* t = VEXAPI_Ctl_TapeLoadBytes(b.data(), b.size());
                const std::string what = std::string(fam.name) + " opcode " + std::to_string(f.opcode) + " operand " +
                                         std::to_string(position + 1) + " class " + std::to_string(cls);
                if (mask & cls) {
                    EXPECT_NE(t, nullptr) << what << ": the op reads that class (error " << VEXAPI_Ctl_GetLastError()
                                          << ")";
                } else {
                    EXPECT_EQ(t, nullptr) << what;
                    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 4) << what;
                }
                VEXAPI_Ctl_FreeTape(t);
            }
        }
    }
    // Every family is on the recording.
    for (const Family& fam : kFamilies) {
        bool any = false;
        for (u8 op : fam.ops) any = any || seen[op];
        EXPECT_TRUE(any) << fam.name;
    }
    VEXAPI_Ctl_FreeTape(m.tape);
    VEXAPI_Ctl_ClearError();
}

}  // namespace
