// The segment lowering's targeted cases on hand-built tapes: what eviction stores and drops,
// reloads, chunk splits, DeallocVar, select pairs held apart, the BoolIfFalse compositions, the
// array forms (run on the emulator against a direct per-lane evaluation), the fallback when the
// working arrays cannot be allocated, and rewritten records that point outside the tape.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "codegen/segment_lowering.h"
#include "emu/emu_processor.h"
#include "recording/constant_pool.h"
#include "recording/emitters.h"
#include "recording/recording_context.h"
#include "recording/runtime.h"
#include "replay/forward_drive.h"
#include "replay/public_recording.h"
#include "replay/workspace_fixture.h"
#include "vexaNG/apiNG_bool.h"
#include "vexaNG/apiNG_int.h"

using namespace vexang;
using namespace vexang::emu;
using namespace vexang::testing_support;

namespace {

using Full = X64JitLoweringTraits<1>;   // registers 1-14
using Tiny = X64JitLoweringTraits<12>;  // registers 12-14: eviction after three values
using K4 = KindAvx2F64;

// The slot and bank that end a load_v or store_v line in the dump: code 117 is 7 * 16 + 5 and
// gives ", 7, 5)".
std::string store_text(u64 code) {
    return ", " + std::to_string(code >> 4) + ", " + std::to_string(code & 15) + ")";
}
// True when some call of op names this variable, in whatever register. It fits only ops whose last
// two arguments are slot and bank.
bool dump_has(const EmuProcessor& e, const std::string& op, u64 code) {
    return e.dump().find(op + "(") != std::string::npos &&
           [&] {
               const std::string d = e.dump();
               for (size_t at = d.find(op + "("); at != std::string::npos; at = d.find(op + "(", at + 1)) {
                   const size_t eol = d.find('\n', at);
                   const std::string line = d.substr(at, eol - at);
                   // The length is tested first because the subtraction below is unsigned and
                   // would wrap on a shorter line.
                   if (line.size() >= store_text(code).size() &&
                       line.compare(line.size() - store_text(code).size(), std::string::npos, store_text(code)) == 0)
                       return true;
               }
               return false;
           }();
}
// Counts plain substrings, so "load_" takes in load_v, load_const and load_scalar together, while
// a name with its parenthesis counts that call alone.
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A recording whose records may also be appended raw (the way a rebuilt tape could hold them).
struct Raw {
    PublicRecording rec;
    // A deque keeps each bool as an object with its own stable address, which the recorder needs;
    // a vector of bool would pack them into bits.
    std::deque<bool> bools;
    std::deque<int64_t> ints;
    Tape* tape() { return rec.tape ? rec.tape : &active_recording_context()->tape; }
    double* input(double v) {
        double* p = rec.cell(v);
        VEXAPI_MarkAsInputNoDiff(p);
        return p;
    }
    // Codes are read while recording; stop() keeps those of every cell handed out so far.
    std::vector<std::pair<const void*, u64>> kept;
    // Works before and after stop(): addresses saved by stop() are answered from the list, others
    // by the running recording.
    u64 code(const void* p) const {
        for (const auto& [q, c] : kept)
            if (q == p) return c;
        return VEXAPI_Ctl_GetVarIdx(p);
    }
    // Computes the sum for the new cell as well as recording it, so the cells hold consistent
    // values at recording time.
    double* add(double* a, double* b) {
        double* o = rec.cell(*a + *b);
        VEXAPI_Att(a, b, o);
        return o;
    }
    bool* less(double* a, double* b) {
        bools.push_back(*a < *b);
        bool* c = reinterpret_cast<bool*>(&bools.back());
        VEXAPI_CmpLT(a, b, c);
        return c;
    }
    int64_t* round(double* a) {
        ints.push_back(static_cast<int64_t>(std::llround(*a)));
        VEXAPI_iIntRoundFromDouble(a, &ints.back());
        return &ints.back();
    }
    u64 fresh(u8 bank) { return result_slot_take(tape(), bank); }
    void op(u8 opcode, u64 r, u64 a, u64 b) { ASSERT_TRUE(op_record_append(tape(), opcode, r, a, b, nullptr)); }
    u64 int_constant(u64 bits) {
        return constant_intern(tape(), bits, std::bit_cast<double>(bits), constant_cache_slot(bits)) << 4;
    }
    u64 constant(double x) { return constant_code(tape(), x); }
    // Operand 2 of an array op over an interned array.
    u64 array(u8 kind, u64 length, const std::vector<u64>& values) {
        const i64 d = array_intern(tape(), kind, length, values.data(), values.size());
        EXPECT_GE(d, 0);
        return int_constant(static_cast<u64>(d));
    }
    // The codes have to be collected before the recording ends, because afterwards the addresses
    // can no longer be looked up. The tests build their expectations from code() after this call.
    Tape* stop() {
        for (const double& d : rec.cells) kept.push_back({&d, VEXAPI_Ctl_GetVarIdx(&d)});
        for (const bool& b : bools) kept.push_back({&b, VEXAPI_Ctl_GetVarIdx(&b)});
        for (const int64_t& n : ints) kept.push_back({&n, VEXAPI_Ctl_GetVarIdx(&n)});
        return rec.stop();
    }
};

// T chooses the register range, so one tape can be lowered with eviction (Tiny) and without it
// (Full).
template <class T = Full>
bool lower(EmuProcessor& e, const Tape* t, u64 begin = 0, u64 end = ~u64{0}) {
    e.set_pool_count(VEXAPI_Ctl_TapeConstantsCount(t));
    return lower_segment<EmuProcessor, T>(e, "vexang_seg_0", t, begin, end);
}

u64 seg_end(const Tape* t, u64 s) {
    return s < t->checkpoints.size ? t->chunk_starts.data[t->checkpoints.data[s].start_chunk] : VEXAPI_Ctl_TapeBytes(t);
}

// Only three registers are available, so the chain of additions pushes values out. A value is
// written back only if something still needs it: b is read by the next segment and c is an output,
// while a and d have had their last read.
TEST(LoweringCases, EvictionStoresOnlyWhatIsStillRead) {
    Raw r;
    double* x = r.input(1.0);
    double* a = r.add(x, x);  // read only by b: dead when evicted
    double* b = r.add(a, a);  // read by the next segment
    double* c = r.add(b, b);  // an output: reserved
    double* d = r.add(c, x);
    double* e1 = r.add(d, d);
    double* e2 = r.add(e1, e1);
    r.add(e2, e2);
    VEXAPI_MarkAsOutput(c);
    VEXAPI_CheckPoint();
    r.add(b, x);
    Tape* t = r.stop();
    // Checks the premise first: if a were reserved it would be stored for that reason, and the
    // missing store below would say nothing about liveness.
    ASSERT_TRUE(VEXAPI_Ctl_TapeIsReserved(t, r.code(c)));
    ASSERT_FALSE(VEXAPI_Ctl_TapeIsReserved(t, r.code(a)));
    EmuProcessor em(u8{11});
    ASSERT_TRUE(lower<Tiny>(em, t, 0, seg_end(t, 0))) << em.dump();
    EXPECT_FALSE(dump_has(em, "store_v", r.code(a))) << em.dump();
    EXPECT_FALSE(dump_has(em, "store_v", r.code(d))) << em.dump();
    EXPECT_TRUE(dump_has(em, "store_v", r.code(b))) << em.dump();
    EXPECT_TRUE(dump_has(em, "store_v", r.code(c))) << em.dump();
    // With every value in its own register nothing is evicted: the same two stores at the end.
    EmuProcessor wide(u8{11});
    ASSERT_TRUE(lower<Full>(wide, t, 0, seg_end(t, 0)));
    EXPECT_EQ(count_of(wide.dump(), "store_v"), 2u) << wide.dump();
}

// The constant 2.5 and the frozen f are used at both ends of the tape, with enough values in
// between to push them out of three registers. The narrow range therefore loads each of them twice
// and the wide one once.
TEST(LoweringCases, EvictedConstantsAndFrozenValuesAreLoadedAgain) {
    Raw r;
    double* x = r.input(1.0);
    double* f = r.rec.cell(0.25);
    VEXAPI_MarkAsDiff(f);  // frozen
    double* k = r.rec.cell(0.0);
    VEXAPI_Atc(x, 2.5, k);
    double* p = r.rec.cell(0.0);
    VEXAPI_Mtt(x, f, p);
    double* q = r.add(k, p);
    q = r.add(q, q);
    q = r.add(q, x);
    double* k2 = r.rec.cell(0.0);
    VEXAPI_Atc(q, 2.5, k2);
    VEXAPI_Mtt(k2, f, r.rec.cell(0.0));
    Tape* t = r.stop();
    EmuProcessor tiny(u8{11}), full(u8{11});
    ASSERT_TRUE(lower<Tiny>(tiny, t));
    ASSERT_TRUE(lower<Full>(full, t));
    EXPECT_EQ(count_of(tiny.dump(), "load_const("), 2u) << tiny.dump();
    EXPECT_EQ(count_of(tiny.dump(), "load_scalar("), 2u) << tiny.dump();
    EXPECT_EQ(count_of(full.dump(), "load_const("), 1u) << full.dump();
    EXPECT_EQ(count_of(full.dump(), "load_scalar("), 1u) << full.dump();
}

TEST(LoweringCases, AfterAChunkSplitEveryOperandIsLoadedAgain) {
    Raw r;
    double* x = r.input(1.0);
    double* a = r.rec.cell(0.0);
    VEXAPI_Atc(x, 2.5, a);
    double* b = r.rec.cell(0.0);
    VEXAPI_Atc(x, 2.5, b);
    VEXAPI_MarkAsOutput(a);
    VEXAPI_MarkAsOutput(b);
    Tape* t = r.stop();
    EmuProfile p = emu_profile(11);
    EmuProcessor one(p);
    ASSERT_TRUE(lower(one, t));
    // Without a split both additions share the loads of x and 2.5. Registers are handed out upward
    // from 1, the constant is the newest in the pool, hence size - 1, and the two outputs are
    // stored at the end.
    EXPECT_EQ(one.dump(), "load_v(1, " + std::to_string(r.code(x) >> 4) + ", " + std::to_string(r.code(x) & 15) +
                              ")\nload_const(2, " + std::to_string(r.rec.tape->constants.size - 1) + ")\n" +
                              "add(3, 1, 2)\nadd(4, 1, 2)\nstore_v(3" + store_text(r.code(a)) + "\nstore_v(4" +
                              store_text(r.code(b)) + "\n");
    // With this limit a split falls between the two additions. What registers held does not carry
    // over into the next chunk, so x and 2.5 are loaded a second time.
    p.chunk_limit = 1;
    EmuProcessor split(p);
    ASSERT_TRUE(lower(split, t));
    EXPECT_EQ(count_of(split.dump(), "close_chunk()"), 1u) << split.dump();
    EXPECT_EQ(count_of(split.dump(), "load_v("), 2u) << split.dump();
    EXPECT_EQ(count_of(split.dump(), "load_const("), 2u) << split.dump();
    // The first result is an output: stored before the split, not lost with the bindings.
    const std::string d = split.dump();
    EXPECT_LT(d.find("store_v(3" + store_text(r.code(a))), d.find("close_chunk()")) << d;
}

TEST(LoweringCases, ForgetAllBindingsEmptiesMapsAndFillsPools) {
    Raw r;
    double* x = r.input(1.0);
    double* f = r.rec.cell(0.5);
    VEXAPI_MarkAsDiff(f);
    r.add(x, f);
    Tape* t = r.stop();
    u64 bases[16];
    // The return value is the number of slots over the banks, and bases tells where each bank
    // starts in that numbering. The variable and frozen maps use this flat index, while constants
    // have a map of their own by pool index.
    const u64 s = lowering_bank_bases(t, bases);
    std::vector<u32> vmap(s + 1, kUnbound32), pmap(s + 1, kUnbound32), cmap(t->constants.size + 1, kUnbound32);
    std::vector<u64> last(s + 1, 0);
    EmuProcessor e(u8{11});
    e.begin_kernel("k", 15, 15, 0);
    RegisterAllocator<EmuProcessor, Tiny> ra;
    ra.init(&e, t, bases, vmap.data(), cmap.data(), pmap.data(), last.data(), 0);
    const u16 rx = ra.load_variable_operand(r.code(x));
    const u16 rf = ra.load_passive_operand(r.code(f));
    const u16 rc = ra.load_constant_operand(0);
    // A variable, a frozen value and a constant take one register each from the same pool of
    // three, so it is now empty.
    EXPECT_EQ(ra.value_pool.free_count, 0);
    EXPECT_EQ(ra.load_variable_operand(r.code(x)), rx);  // a hit: no load
    EXPECT_EQ(count_of(e.dump(), "load_"), 3u);
    // Marked dirty by hand to show that forgetting clears the flag without writing anything. A
    // caller that still needs a dirty value must store it before this call.
    ra.dirty[rx] = 1;
    ra.forget_all_bindings();
    EXPECT_EQ(ra.value_pool.free_count, 3);
    EXPECT_EQ(vmap[ra.index(r.code(x))], kUnbound32);
    EXPECT_EQ(pmap[ra.index(r.code(f))], kUnbound32);
    EXPECT_EQ(cmap[0], kUnbound32);
    EXPECT_EQ(ra.dirty[rx], 0);
    (void)rf;
    (void)rc;
    ra.load_variable_operand(r.code(x));
    ra.load_passive_operand(r.code(f));
    ra.load_constant_operand(0);
    // The three first loads plus three new ones make 6; a binding that had survived would make it
    // fewer.
    EXPECT_EQ(count_of(e.dump(), "load_"), 6u) << e.dump();
    EXPECT_EQ(count_of(e.dump(), "store"), 0u);  // nothing stored by forgetting
    // Dropping a variable that is not bound changes nothing.
    ra.drop_variable(r.code(f));
    EXPECT_EQ(ra.value_pool.free_count, 0);
}

TEST(LoweringCases, AnF32ConstantUsedAsFloatAndIntegerFailsTheKernel) {
    Raw r;
    r.input(1.0);
    Tape* t = r.stop();
    u64 bases[16];
    const u64 s = lowering_bank_bases(t, bases);
    // A constant has one register binding whichever way it is requested. With kind 11 the same 64
    // bits serve as double and integer. With kind 12 the two forms differ, so the second request
    // fails the kernel, in either order, instead of yielding a wrong value.
    for (const u8 kind : {u8{11}, u8{12}}) {
        for (const bool float_first : {true, false}) {
            std::vector<u32> vmap(s + 1, kUnbound32), pmap(s + 1, kUnbound32), cmap(t->constants.size + 1, kUnbound32);
            std::vector<u64> last(s + 1, 0);
            EmuProcessor e(kind);
            e.begin_kernel("k", 15, 15, 0);
            RegisterAllocator<EmuProcessor, Full> ra;
            ra.init(&e, t, bases, vmap.data(), cmap.data(), pmap.data(), last.data(), 0);
            const u16 a = float_first ? ra.load_constant_operand(0) : ra.load_int_operand(0);
            const u16 b = float_first ? ra.load_int_operand(0) : ra.load_constant_operand(0);
            EXPECT_EQ(a, b);
            EXPECT_EQ(e.failed(), kind == 12) << int(kind) << " " << float_first;
            // The second request finds the existing binding and loads nothing, even where it fails
            // the kernel.
            EXPECT_EQ(count_of(e.dump(), "load_"), 1u);
        }
    }
}

TEST(LoweringCases, FrozenOnlySegmentsAndEmptyRangesGiveEmptyBodies) {
    Raw r;
    double* f = r.rec.cell(0.25);
    VEXAPI_MarkAsDiff(f);
    VEXAPI_Sint(f, r.rec.cell(std::sin(0.25)));
    Tape* t = r.stop();
    ASSERT_EQ(VEXAPI_Ctl_TapeBytes(t), 16u);
    // The first range covers the one 16-byte record, whose operand is frozen, so it needs no code.
    // The second is empty and starts at the tape's end. Both still open and close a kernel, which
    // calls() lists and dump() leaves out.
    for (const auto& [b, e] : {std::pair<u64, u64>{0, ~u64{0}}, {16, 16}}) {
        EmuProcessor em(u8{11});
        ASSERT_TRUE(lower(em, t, b, e));
        EXPECT_EQ(em.dump(), "");
        EXPECT_EQ(em.calls().front(), "begin_kernel(\"vexang_seg_0\", 15, 15, 0)");
        EXPECT_EQ(em.calls().back(), "end_kernel()");
    }
}

// As an output, a would be stored at the end of the kernel. Releasing the variable first makes
// that store pointless, so the register is dropped although it is dirty. The run without
// DeallocVar shows that the store is otherwise there.
TEST(LoweringCases, DeallocVarDropsADirtyRegisterWithoutAStore) {
    for (const bool dealloc : {false, true}) {
        Raw r;
        double* x = r.input(1.0);
        double* a = r.add(x, x);
        VEXAPI_MarkAsOutput(a);
        if (dealloc) r.op(DeallocVar, r.code(a), 0, 0);
        Tape* t = r.stop();
        EmuProcessor em(u8{11});
        ASSERT_TRUE(lower(em, t));
        EXPECT_EQ(dump_has(em, "store_v", r.code(a)), !dealloc) << em.dump();
    }
}

// A select pair held apart by ops that evict the first half's value: it is stored at eviction
// and loaded again by the second half, and the result matches the interpreter.
TEST(LoweringCases, ASelectWhoseFirstHalfIsEvictedIsStoredAndReloaded) {
    Raw r;
    double* x = r.input(1.0);
    double* y = r.input(2.0);
    bool* c = r.less(x, y);
    // Both halves write this one slot: IfTrue supplies the lanes where c holds and IfFalse
    // completes the others. The partial result must therefore survive everything in between.
    const u64 res = r.fresh(5);
    r.op(IfTrue, res, r.code(c), r.code(x));
    // Three additions between the halves need more than the three registers and push the partial
    // result out. They leave p = (x + y) * 2 + x.
    double* p = r.add(x, y);
    p = r.add(p, p);
    p = r.add(p, x);
    r.op(IfFalse, res, r.code(c), r.code(p));
    VEXAPI_CheckPoint();
    r.op(NegT, r.fresh(5), res, 0);  // the select's result is read by the next segment
    Tape* t = r.stop();
    EmuProcessor em(u8{11});
    ASSERT_TRUE(lower<Tiny>(em, t, 0, seg_end(t, 0))) << em.dump();
    const std::string d = em.dump();
    const size_t stored = d.find("store_v");
    ASSERT_NE(stored, std::string::npos) << d;
    EXPECT_TRUE(dump_has(em, "store_v", res)) << d;
    EXPECT_TRUE(dump_has(em, "load_v", res)) << d;
    Workspace<K4> ref(t), ws(t);
    // The lanes cover true, false, NaN and signed zeros. 1 < 2 keeps x = 1; 3 < 2 is false and
    // gives (3 + 2) * 2 + 3 = 13; comparisons with NaN are false, so p is taken and is NaN; -0.0 <
    // 0.0 is false as well.
    const double xs[4] = {1.0, 3.0, std::nan(""), -0.0}, ys[4] = {2.0, 2.0, 1.0, 0.0};
    for (int l = 0; l < 4; ++l) {
        for (Workspace<K4>* w : {&ref, &ws}) {
            w->set_value(r.code(x), l, xs[l]);
            w->set_value(r.code(y), l, ys[l]);
        }
    }
    VEXAPI_Ctl_ForwardRangeWS(t, ref.v, ref.d, &ref.flags, VEXAPI_WS_Avx2F64, 0, 0, nullptr);
    ASSERT_TRUE(em.run(ws.v, ws.d)) << em.issues_text();
    for (int l = 0; l < 4; ++l) {
        EXPECT_EQ(std::bit_cast<u64>(ws.value(res, l)), std::bit_cast<u64>(ref.value(res, l))) << l;
        // Computed directly, so an error shared by the interpreter and the lowering would still
        // show. NaN is unequal to itself and needs its own test.
        const double want = xs[l] < ys[l] ? xs[l] : (xs[l] + ys[l]) * 2 + xs[l];
        EXPECT_TRUE(ws.value(res, l) == want || (std::isnan(want) && std::isnan(ws.value(res, l)))) << l;
    }
}

// BoolIfTrue / BoolIfFalse: result = operand 1 ? (the first half's value) : operand 2, with
// operand 2 a constant 0.0, NaN, or a variable, run on the emulator against the direct lanes.
TEST(LoweringCases, BoolIfFalseCompositions) {
    enum Second { Zero, Nan, Variable };
    for (const Second second : {Zero, Nan, Variable}) {
        Raw r;
        double* x = r.input(1.0);
        double* y = r.input(2.0);
        double* z = r.rec.cell(0.0);
        VEXAPI_Stc(x, 0.5, z);
        bool* c1 = r.less(x, y);  // the condition
        bool* c2 = r.less(y, z);  // the first half's value
        bool* c3 = r.less(z, x);  // the second operand when a variable
        const u64 res = r.fresh(13);
        r.op(BoolIfTrue, res, r.code(c1), r.code(c2));
        // As a bool operand the constant 0.0 reads as false and NaN as true, so each constant
        // reduces the select to a simpler mask expression.
        const u64 op2 = second == Zero ? r.constant(0.0) : second == Nan ? r.constant(std::nan("")) : r.code(c3);
        r.op(BoolIfFalse, res, r.code(c1), op2);
        VEXAPI_CheckPoint();
        r.op(BoolNot, r.fresh(13), res, 0);  // the select's result is read by the next segment
        Tape* t = r.stop();
        EmuProcessor em(u8{11});
        ASSERT_TRUE(lower(em, t, 0, seg_end(t, 0))) << em.dump();
        const std::string d = em.dump();
        // Masks 5, 6 and 7 hold c1, c2 and c3, mask 8 the result and mask 0 an intermediate. The
        // first half copies c2 into 8. With false as second operand, c1 & c2 is enough.
        if (second == Zero) {
            EXPECT_NE(d.find("mask_and(8, 6, 6)\nmask_and(8, 8, 5)\n"), std::string::npos) << d;
        } else if (second == Nan) {
            // With true as second operand the result is c2 | ~c1: lanes where c1 fails become true
            // and the others keep c2.
            EXPECT_NE(d.find("mask_and(8, 6, 6)\nmask_not(0, 5)\nmask_or(8, 8, 0)\n"), std::string::npos) << d;
        } else {
            // The general form joins ~c1 & c3 with c1 & c2. The first term is built in mask 0, so
            // c1, c2 and c3 stay intact for later readers.
            EXPECT_NE(d.find("mask_and(8, 6, 6)\nmask_not(0, 5)\nmask_and(0, 0, 7)\nmask_and(8, 5, 8)\nmask_or(8, 8, 0)\n"),
                      std::string::npos) << d;
        }
        Workspace<K4> ws(t);
        // In the second lane x = 3, y = 2 and z = 2.5, so c1 is false and the second operand
        // decides: false for zero, true for NaN, and z < x, which is true, for the variable. In
        // the NaN lane the variable form gives false.
        const double xs[4] = {1.0, 3.0, std::nan(""), 0.25}, ys[4] = {2.0, 2.0, 1.0, 0.0};
        for (int l = 0; l < 4; ++l) {
            ws.set_value(r.code(x), l, xs[l]);
            ws.set_value(r.code(y), l, ys[l]);
        }
        ASSERT_TRUE(em.run(ws.v, ws.d)) << em.issues_text();
        // The result is dead after the segment unless stored: read it from a lowering that keeps it.
        for (int l = 0; l < 4; ++l) {
            const double zl = xs[l] - 0.5;
            const bool v1 = xs[l] < ys[l], v2 = ys[l] < zl, v3 = zl < xs[l];
            const bool want = v1 ? v2 : (second == Zero ? false : second == Nan ? true : v3);
            EXPECT_EQ(ws.bool_byte(res, l), want ? 1 : 0) << "lane " << l << " second " << int(second);
        }
    }
}

}  // namespace

namespace {

// Lowering and code generation report separately: lower() succeeds because the tape is well
// formed, while the processor records that it cannot produce these functions. A caller has to ask
// both before using the kernel.
TEST(LoweringCases, Expm1AndLog1pFailTheX86KernelButLowerToTheEnd) {
    for (const bool log1p : {false, true}) {
        Raw r;
        double* x = r.input(0.5);
        double* a = r.rec.cell(0.0);
        if (log1p) VEXAPI_Log1pt(x, a); else VEXAPI_Expm1t(x, a);
        double* b = r.add(a, x);
        VEXAPI_MarkAsOutput(b);
        Tape* t = r.stop();
        EmuProcessor em(u8{11});
        EXPECT_TRUE(lower(em, t));
        EXPECT_TRUE(em.failed());
        EXPECT_EQ(em.calls().back(), "end_kernel()");
        // The addition after the failing function is still emitted, so the failure does not cut
        // the walk over the tape short.
        EXPECT_EQ(count_of(em.dump(), "add("), 1u) << em.dump();
    }
}

}  // namespace
