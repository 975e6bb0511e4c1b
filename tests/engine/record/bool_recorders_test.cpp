// Bool recorders: the logical operations of both families over every operand state, the
// assignments and masked assignments under every kind of branch mask, passive extraction and
// marking, read back through the public decoder and the slot records.
#include <dlfcn.h>

#include <string>
#include <vector>

#include "record_fixture.h"

using namespace vexang;
using vexang::testing_support::MaskCase;
using vexang::testing_support::RecorderTest;

namespace {

// Operand states: passive (an unbound address or handle 0), active but not random ("b"),
// random scalar ("br"), random per lane ("BR"), and a handle of another recording session.
struct State {
    const char* name;
    // Low four bits of a variable code, 0 for an unbound address. Bit 0 marks random, bit 2 per
    // lane and bit 3 is set on the bool kinds here, so 8 is frozen, 9 random scalar and 13 random
    // per lane.
    u8 kind;
    bool value;
    // A stale handle has to act as a passive operand holding `value`, which is why both truth
    // values appear among the stale rows.
    bool stale;
};
const State kStates[] = {
    {"passive-false", 0, false, false}, {"passive-true", 0, true, false}, {"frozen-false", 8, false, false},
    {"frozen-true", 8, true, false},    {"random", 9, true, false},       {"random-lane", 13, false, false},
    {"stale-true", 9, true, true},      {"stale-false", 9, false, true},
};

// In the mixed names b stands for an operand passed by address and g for one passed by handle, in
// argument order. Address writes its result through an out pointer, while the other three return a
// handle.
enum class Family { Address, BG, GB, GG };
const char* family_name(Family f) {
    switch (f) {
        case Family::Address: return "tt";
        case Family::BG: return "bg";
        case Family::GB: return "gb";
        default: return "gg";
    }
}

// What a passive operand of value v makes of the operation: 0 passive, 1 the other operand,
// 2 a not of the other operand.
struct OpRow {
    const char* name;
    u8 op;
    // Consulted only when exactly one operand has a code; the column is picked by the value of the
    // other one. For example, x and false is false whatever x is (0), x and true is x itself (1),
    // and x xor true is not x (2).
    int fold_false, fold_true;
    void (*address)(const bool*, const bool*, bool*);
    // A handle does not carry the bool's current value, so each handle argument is followed by
    // that value as a byte.
    GHandle (*bg)(const bool*, GHandle, uint8_t);
    GHandle (*gb)(GHandle, uint8_t, const bool*);
    GHandle (*gg)(GHandle, uint8_t, GHandle, uint8_t);
};
const OpRow kOps[] = {
    {"and", BoolAnd, 0, 1, VEXAPI_BoolAnd, VEXAPI_G_BoolAndbg, VEXAPI_G_BoolAndgb, VEXAPI_G_BoolAndgg},
    {"or", BoolOr, 1, 0, VEXAPI_BoolOr, VEXAPI_G_BoolOrbg, VEXAPI_G_BoolOrgb, VEXAPI_G_BoolOrgg},
    {"xor", BoolXor, 1, 2, VEXAPI_BoolXor, VEXAPI_G_BoolXorbg, VEXAPI_G_BoolXorgb, VEXAPI_G_BoolXorgg},
};

int g_stale_reports = 0;
// Adds 1 for a report of kind 6 and 0 for other kinds. The test resets the counter before each
// operation, so it can be compared with the number of stale operands in that one call.
void count_reports(uint32_t kind, void*) { g_stale_reports += kind == 6; }

class BoolRecorders : public RecorderTest {
protected:
    // An operand in one state: its client byte (bound for active address operands), the handle
    // and the code the engine should see (0 for passive and stale ones).
    struct Operand {
        bool* byte;
        GHandle handle;
        u64 code;
    };
    // The byte receives the state's value even for passive and stale operands, because the folding
    // rules depend on it. The handle and the code come from the fixture's binding helper.
    Operand make(const State& s) {
        bool* byte = bool_cell(s.value);
        TableOperand o = bind_operand(byte, s.kind, s.stale);
        return {byte, o.handle, o.code};
    }
    void expect_frozen(u64 code, bool value) {
        // Starts at -1.0 so that a lookup which leaves the value unwritten matches neither 1.0 nor
        // 0.0. A failing ASSERT here returns from this helper only, and the calling test goes on.
        double v = -1.0;
        ASSERT_TRUE(frozen(code, &v)) << code;
        EXPECT_EQ(v, value ? 1.0 : 0.0);
    }
};

// Every operation, family and pair of operand states: the op records or none, the result kind,
// the operand order, frozen captures, reference counts and the out binding or returned handle.
TEST_F(BoolRecorders, LogicalOperationsOverEveryOperandState) {
    start();
    VEXAPI_Ctl_SetCustomA2PHandler(count_reports, nullptr);
    const u64 gen = VEXAPI_Ctl_Test_GetSessionGen();
    Tape* t = tape();
    // Six of the eight states are not stale, so each operation runs 36 address pairs, 48 for each
    // mixed family and 64 handle pairs: 196 in total, or 588 for the three operations.
    for (const OpRow& row : kOps) {
        for (Family fam : {Family::Address, Family::BG, Family::GB, Family::GG}) {
            for (const State& sa : kStates) {
                for (const State& sb : kStates) {
                    // An address operand cannot be stale.
                    if ((sa.stale && (fam == Family::Address || fam == Family::BG)) ||
                        (sb.stale && (fam == Family::Address || fam == Family::GB)))
                        continue;
                    SCOPED_TRACE(std::string(row.name) + " " + family_name(fam) + " " + sa.name + " " + sb.name);
                    Operand a = make(sa), b = make(sb);
                    // The destination starts out bound to a random variable. The address family
                    // must therefore release it even when the result is passive, and the handle
                    // families must leave it as it was.
                    bool* out = var_bool(9, false);
                    const u64 held = code_of(out);
                    const u64 ra = var_ref_count(t, a.code), rb = var_ref_count(t, b.code);
                    const u64 pos = VEXAPI_Ctl_TapeBytes(t);
                    g_stale_reports = 0;
                    GHandle h = 0;
                    switch (fam) {
                        case Family::Address: row.address(a.byte, b.byte, out); break;
                        case Family::BG: h = row.bg(a.byte, b.handle, sb.value); break;
                        case Family::GB: h = row.gb(a.handle, sa.value, b.byte); break;
                        case Family::GG: h = row.gg(a.handle, sa.value, b.handle, sb.value); break;
                    }
                    // One report per stale operand, so two when both handles come from another
                    // session.
                    EXPECT_EQ(g_stale_reports, int(sa.stale) + int(sb.stale));
                    // The expected outcome: 0 passive, 1 the other operand, 2 a recorded op.
                    u64 other = 0, ea = a.code, eb = b.code;
                    u8 op = row.op;
                    int outcome;
                    // Two active operands are never folded at this point, whatever their values.
                    // Whether an op is really recorded is settled below, once the result kind is
                    // known.
                    if (a.code && b.code) {
                        outcome = 2;
                    } else if (!a.code && !b.code) {
                        outcome = 0;
                    } else {
                        other = a.code ? a.code : b.code;
                        // The value of the side without a code, stale ones included, selects the
                        // fold. Take a random `a` xor a passive true: v is true, the fold is 2,
                        // and the expected op becomes BoolNot with a.code in operand 1 and 0 in
                        // operand 2.
                        bool v = a.code ? sb.value : sa.value;
                        int fold = v ? row.fold_true : row.fold_false;
                        outcome = fold;
                        if (fold == 2) op = BoolNot, ea = other, eb = 0;
                    }
                    // The random and per-lane bits of either operand carry over, and 8 keeps the
                    // result a bool. Frozen 8 with per-lane 13 gives 13 & 5 = 5, then 5 | 8 = 13;
                    // two scalars of kind 9 stay 9.
                    const u8 kind = static_cast<u8>((((ea | eb) & 5) | 8) & 15);
                    // With no random operand there is nothing to record and the result is passive,
                    // as for two frozen bools or the not of a frozen one. Outcome 1 is left alone,
                    // so a frozen operand and a passive true still pass the frozen binding on.
                    if (outcome == 2 && !(kind & 1)) outcome = 0;
                    std::vector<DecodedEntry> ops = ops_since(pos);
                    u64 result = 0;
                    if (outcome == 2) {
                        ASSERT_EQ(ops.size(), 1u);
                        EXPECT_EQ(ops[0].opcode, op);
                        EXPECT_EQ(ops[0].operand1, ea);
                        EXPECT_EQ(ops[0].operand2, eb);
                        EXPECT_EQ(ops[0].result & 15, kind);
                        result = ops[0].result;
                        // The single reference belongs to the out address or to the returned
                        // handle, depending on the family.
                        EXPECT_EQ(var_ref_count(t, result), 1u);
                        // A frozen operand of a recorded op must have its value captured. Using
                        // sa.value is right even after the rewrite to BoolNot, where ea may be the
                        // code of `b`: that op is expected only for a random operand, so this
                        // check is then skipped.
                        if (ea && !(ea & 1)) expect_frozen(ea, sa.value);
                        if (eb && !(eb & 1)) expect_frozen(eb, sb.value);
                    } else {
                        EXPECT_TRUE(ops.empty());
                        if (outcome == 1) result = other;
                    }
                    // Operands keep their references, except the one passed on as the result.
                    EXPECT_EQ(var_ref_count(t, a.code), ra + (outcome == 1 && result == a.code));
                    EXPECT_EQ(var_ref_count(t, b.code), rb + (outcome == 1 && result == b.code));
                    if (fam == Family::Address) {
                        EXPECT_EQ(code_of(out), result);
                        EXPECT_EQ(var_ref_count(t, held), 0u);  // out's old variable is released
                    } else {
                        // A handle is the variable code with the session generation from bit 40
                        // upwards; a passive result is plain 0, without a generation.
                        EXPECT_EQ(h, result ? (result | gen << 40) : 0u);
                        EXPECT_EQ(code_of(out), held);
                    }
                }
            }
        }
    }
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 0);
}

// Not has no folding case: a random operand records one op, and every other state, frozen and
// stale included, gives a passive result. The out bool starts bound per lane, so a passive result
// also has to unbind it.
TEST_F(BoolRecorders, NotOverEveryOperandState) {
    start();
    const u64 gen = VEXAPI_Ctl_Test_GetSessionGen();
    Tape* t = tape();
    for (const State& s : kStates) {
        for (bool handle : {false, true}) {
            if (s.stale && !handle) continue;
            SCOPED_TRACE(std::string(s.name) + (handle ? " g" : " t"));
            Operand a = make(s);
            bool* out = var_bool(13, true);
            const u64 pos = VEXAPI_Ctl_TapeBytes(t);
            GHandle h = 0;
            if (handle)
                h = VEXAPI_G_BoolNotg(a.handle, s.value);
            else
                VEXAPI_BoolNot(a.byte, out);
            std::vector<DecodedEntry> ops = ops_since(pos);
            u64 result = 0;
            // One test of bit 0 covers all states: passive and stale operands have code 0 and
            // frozen ones end in 8, so only kinds 9 and 13 get through.
            if (a.code & 1) {
                ASSERT_EQ(ops.size(), 1u);
                EXPECT_EQ(ops[0].opcode, BoolNot);
                EXPECT_EQ(ops[0].operand1, a.code);
                EXPECT_EQ(ops[0].operand2, 0u);
                // The kind follows the operand: 9 stays 9 and 13 stays 13.
                EXPECT_EQ(ops[0].result & 15, (a.code & 5) | 8);
                result = ops[0].result;
            } else {
                EXPECT_TRUE(ops.empty());
            }
            if (handle)
                EXPECT_EQ(h, result ? (result | gen << 40) : 0u);
            else
                EXPECT_EQ(code_of(out), result);
        }
    }
}

// The site list gains one entry per recorded op, in recording order, and holds the caller's
// pointer itself, not a copy of the record.
TEST_F(BoolRecorders, DbgTwinsRecordTheirSite) {
    start({{3, 1}});
    CallSiteRecord site{};
    site.file = "model.cpp";
    site.line = 12;
    bool* a = var_bool(9, true);
    bool* b = var_bool(13, false);
    bool* out = bool_cell(false);
    VEXAPI_BoolXor_DBG(a, b, out, &site);
    ASSERT_EQ(tape()->per_op_sites.size, 1u);
    EXPECT_EQ(tape()->per_op_sites.data[0], &site);
    GHandle h = VEXAPI_G_BoolNotg_DBG(g_handle_make(code_of(a)), 1, &site);
    EXPECT_NE(h, 0u);
    ASSERT_EQ(tape()->per_op_sites.size, 2u);
    EXPECT_EQ(tape()->per_op_sites.data[1], &site);
    VEXAPI_BoolAnd(a, b, out);
    ASSERT_EQ(tape()->per_op_sites.size, 3u);
    // A plain recorder still appends an entry, a null one. Without it, the index of a site would
    // no longer match the index of its op.
    EXPECT_EQ(tape()->per_op_sites.data[2], nullptr);
    ASSERT_NE(stop(), nullptr);  // while the site is alive
}

// The third argument chooses between copying (0) and moving (1) the binding. The reference count
// of `ca` is followed through each step, and with no branch mask set none of the assignments
// records an op.
TEST_F(BoolRecorders, AssignCopiesOrMovesABinding) {
    start();
    Tape* t = tape();
    bool* a = var_bool(9, true);
    const u64 ca = code_of(a);
    // Self-assignment must not drop the only reference while rebinding, so the count stays at 1.
    VEXAPI_BoolAssign(a, a, 0);
    EXPECT_EQ(var_ref_count(t, ca), 1u);
    bool* d = var_bool(9, false);
    const u64 cd = code_of(d);
    VEXAPI_BoolAssign(a, d, 0);
    EXPECT_EQ(code_of(d), ca);
    EXPECT_EQ(var_ref_count(t, ca), 2u);
    EXPECT_EQ(var_ref_count(t, cd), 0u);
    bool* m = bool_cell(false);
    // A move hands the reference of `d` to `m`: the count stays at 2, now held by `a` and `m`, and
    // `d` ends up unbound.
    VEXAPI_BoolAssign(d, m, 1);
    EXPECT_EQ(code_of(m), ca);
    EXPECT_EQ(code_of(d), 0u);
    EXPECT_EQ(var_ref_count(t, ca), 2u);
    // A passive source unbinds the destination, which leaves `a` as the only holder.
    VEXAPI_BoolAssign_DBG(bool_cell(true), m, 0, nullptr);
    EXPECT_EQ(code_of(m), 0u);
    EXPECT_EQ(var_ref_count(t, ca), 1u);
    EXPECT_EQ(op_count(t), 0u);
}

// The literal and masked assignment forms under no mask, a passive true or false mask and a
// random mask true or false at record time.
enum class Form { Literal, Mask, MaskG, MaskGConsume, GMask, GMaskConsume };
const Form kForms[] = {Form::Literal, Form::Mask, Form::MaskG, Form::MaskGConsume, Form::GMask, Form::GMaskConsume};

TEST_F(BoolRecorders, MaskedAssignmentsUnderEveryMask) {
    for (const MaskCase& mc : vexang::testing_support::kMaskCases) {
        for (Form form : kForms) {
            SCOPED_TRACE(std::string(mc.name) + " form " + std::to_string(int(form)));
            // Each combination of mask and form gets its own recording, closed at the end of the
            // loop body, so reference counts and tape positions do not leak from one case into the
            // next.
            start();
            Tape* t = tape();
            const u64 m = set_branch_mask(mc);
            const bool random = mc.random(), passive_false = mc.passive_false(), takes_effect = mc.takes_effect();
            // Source: random true; destination: random false (the value before).
            bool* src = var_bool(9, true);
            const u64 s = code_of(src);
            GHandle sh = g_handle_make(s);
            var_add_ref(t, s);  // the reference the handle holds
            bool* dst = var_bool(9, false);
            const u64 d = code_of(dst);
            GHandle dh = g_handle_make(d);
            bool dval = false;
            const u64 pos = VEXAPI_Ctl_TapeBytes(t);
            const bool consume = form == Form::MaskGConsume || form == Form::GMaskConsume;
            const bool handle_dst = form == Form::GMask || form == Form::GMaskConsume;
            // Address destinations therefore read true at the call. Where the mask does not take
            // effect the recorder has to put false back, which is the 0 passed as the last
            // argument of these forms.
            if (!handle_dst) *dst = true;  // the client stores the new value first
            switch (form) {
                case Form::Literal: VEXAPI_BoolAssignLiteral(1, dst, 0); break;
                case Form::Mask: VEXAPI_BoolMaskAssign(src, dst, 0); break;
                case Form::MaskG:
                case Form::MaskGConsume: VEXAPI_BoolMaskAssignG(sh, 1, dst, consume, 0); break;
                case Form::GMask:
                case Form::GMaskConsume:
                    var_add_ref(t, d);  // dh's own reference
                    VEXAPI_G_BoolMaskAssign(sh, 1, &dh, &dval, consume);
                    break;
            }
            std::vector<DecodedEntry> ops = ops_since(pos);
            // A literal has no variable behind it, so in a recorded select it enters as a pooled
            // constant.
            const u64 true_side = form == Form::Literal ? pooled(1.0) : s;
            // The value and binding of the destination afterwards.
            u64 bound = handle_dst ? (dh & 0xFFFFFFFFFFull) : code_of(dst);
            bool value = handle_dst ? dval : *dst;
            // A random mask turns the assignment into a pair of ops writing one shared result: the
            // first takes the source where the mask is true, the second the old destination where
            // it is false. Both are recorded whichever way the mask stands at record time.
            if (random) {
                ASSERT_EQ(ops.size(), 2u);
                EXPECT_EQ(ops[0].opcode, BoolIfTrue);
                EXPECT_EQ(ops[1].opcode, BoolIfFalse);
                EXPECT_EQ(ops[0].result, ops[1].result);
                EXPECT_EQ(ops[0].operand1, m);
                EXPECT_EQ(ops[1].operand1, m);
                EXPECT_EQ(ops[0].operand2, true_side);
                EXPECT_EQ(ops[1].operand2, d);
                // Source and old destination are both scalar (9), so the per-lane bit in 13 comes
                // from the mask.
                EXPECT_EQ(ops[0].result & 15, 13u);
                EXPECT_EQ(bound, ops[0].result);
                EXPECT_EQ(var_ref_count(t, bound), 1u);
                EXPECT_EQ(var_ref_count(t, d), handle_dst ? 1u : 0u);  // the old destination is released
            } else {
                EXPECT_TRUE(ops.empty());
                // Under a passive false mask the destination keeps its binding and all of its
                // references. For the handle forms that is two, one for the address `dst` and one
                // for `dh`.
                if (passive_false) {
                    EXPECT_EQ(bound, d);
                    EXPECT_EQ(var_ref_count(t, d), handle_dst ? 2u : 1u);
                } else if (form == Form::Literal) {
                    EXPECT_EQ(bound, 0u);
                } else {
                    EXPECT_EQ(bound, s);
                }
            }
            EXPECT_EQ(value, takes_effect) << "value after the assignment";
            // The source keeps its address's reference and its handle's unless that was
            // consumed; a plain assignment adds the destination's.
            u64 refs = 2 - consume;
            // Only a plain assignment shares the source's variable; a select binds a fresh result
            // instead. MaskG under a passive true mask ends at 2 + 1 = 3, its consuming form at 1
            // + 1 = 2, and the consuming form under a random mask at 1.
            if (!random && !passive_false && form != Form::Literal) refs += 1;
            EXPECT_EQ(var_ref_count(t, s), refs);
            ASSERT_NE(stop(), nullptr);
        }
    }
}

// Passive sides of a select under a random mask enter as constants 1.0 and 0.0.
TEST_F(BoolRecorders, SelectsTakeConstantsForPassiveSides) {
    start();
    bool* mb = var_bool(9, true);
    VEXAPI_Test_SetActiveAssignMask(reinterpret_cast<const char*>(mb), 1);
    bool* src = bool_cell(true);
    bool* dst = bool_cell(true);
    VEXAPI_BoolMaskAssign(src, dst, 0);
    DecodedEntry f = last_entry(), tr{};
    // The two ops of the select take 16 bytes each, so the BoolIfTrue entry starts 32 bytes before
    // the end of the tape.
    decode_entry_at(tape(), &tr, tape()->byte_pos - 32);
    EXPECT_EQ(tr.opcode, BoolIfTrue);
    EXPECT_EQ(tr.operand2, pooled(1.0));
    EXPECT_EQ(f.opcode, BoolIfFalse);
    // The byte of `dst` is already true at the call, yet the false side must be 0.0: the old value
    // comes from the last argument, not from the destination. Shifting out the four kind bits of
    // the operand gives its index in the constant pool.
    EXPECT_EQ(tape()->constants.data[f.operand2 >> 4], 0u);  // the bits of 0.0
    EXPECT_EQ(code_of(dst), f.result);
    // With a scalar mask and passive sides the result is scalar too.
    EXPECT_EQ(f.result & 15, 9u);
}

TEST_F(BoolRecorders, ExtractPassiveReportsRandomBoolsOnly) {
    start();
    // Keeps the latest diagnostic. The text is copied into a string, so it can be examined after
    // the callback has returned.
    struct Seen {
        u32 code = 0;
        u64 a0 = 0, a1 = 0;
        std::string text;
    } seen;
    // The lambda captures nothing, so it can serve as a plain function pointer; it reaches `seen`
    // through the user pointer stored beside it.
    DiagSink sink{[](void* user, uint32_t, uint32_t, uint32_t code, uint64_t, uint32_t, uint64_t a0, uint64_t a1,
                     uint64_t, const char* text) {
                      auto* s = static_cast<Seen*>(user);
                      s->code = code;
                      s->a0 = a0;
                      s->a1 = a1;
                      s->text = text;
                  },
                  &seen};
    VEXAPI_Ctl_DiagSetSink(&sink);
    VEXAPI_Ctl_DiagEnable(2, 0);
    u8 was = 0;
    // Neither a frozen nor a passive bool depends on random input, so reading its value must leave
    // the flag at 0 and count no warning.
    VEXAPI_BoolExtractPassive(var_bool(8, true), "f.cpp", 3, 4, &was);
    VEXAPI_BoolExtractPassive(bool_cell(true), "f.cpp", 3, 4, &was);
    EXPECT_EQ(was, 0);
    EXPECT_EQ(VEXAPI_Ctl_GetPassiveWarningsCount(), 0u);
    bool* r = var_bool(9, true);
    bool ignore = false;
    VEXAPI_BoolAnd(r, var_bool(13, true), &ignore);  // puts the tape position past 0
    VEXAPI_BoolExtractPassive(r, "f.cpp", 3, 4, &was);
    EXPECT_EQ(was, 1);
    EXPECT_EQ(seen.code, 0x20000u);
    // The tape position at the time of the call: the single BoolAnd recorded before it takes 16
    // bytes.
    EXPECT_EQ(seen.a0, 16u);
    EXPECT_EQ(seen.a1, 1u);
    EXPECT_NE(seen.text.find("f.cpp:3:4"), std::string::npos) << seen.text;
    VEXAPI_BoolExtractPassive(r, "f.cpp", 3, 4, nullptr);  // nothing without a flag
    CallSiteRecord no_file{};
    no_file.line = 99;
    VEXAPI_BoolExtractPassive_DBG(r, "f.cpp", 3, 4, &was, nullptr, &no_file);
    ASSERT_EQ(VEXAPI_Ctl_GetPassiveWarningsCount(), 1u);
    PassiveWarning w{};
    ASSERT_TRUE(VEXAPI_Ctl_GetPassiveWarning(0, &w));
    EXPECT_STREQ(w.site, "f.cpp");
    EXPECT_EQ(w.line, 3u);
    EXPECT_EQ(w.column, 4u);
    // Repeated extractions at one location share a single warning. The first call and the _DBG
    // call with no file make two; the call with a null flag is not counted.
    EXPECT_EQ(w.count, 2u);
    EXPECT_EQ(w.kind, 5u);
    // A site that does name a file takes precedence over the explicit arguments, and as a new
    // location it opens a second warning.
    CallSiteRecord site{};
    site.file = "g.cpp";
    site.line = 7;
    site.column = 8;
    VEXAPI_BoolExtractPassive_DBG(r, "f.cpp", 3, 4, &was, nullptr, &site);
    ASSERT_EQ(VEXAPI_Ctl_GetPassiveWarningsCount(), 2u);
    ASSERT_TRUE(VEXAPI_Ctl_GetPassiveWarning(1, &w));
    EXPECT_STREQ(w.site, "g.cpp");
    EXPECT_EQ(w.line, 7u);
    EXPECT_EQ(w.column, 8u);
    EXPECT_NE(seen.text.find("g.cpp:7:8"), std::string::npos) << seen.text;
    // The sink and `seen` are locals of this test, so the sink is removed before they go out of
    // scope.
    VEXAPI_Ctl_DiagSetSink(nullptr);
}

TEST_F(BoolRecorders, MarkingInputsAndOutputs) {
    start();
    Tape* t = tape();
    bool* b = bool_cell(true);
    u64 in = VEXAPI_BoolMarkAsInput(b);
    EXPECT_EQ(in & 15, 13u);
    EXPECT_EQ(code_of(b), in);
    EXPECT_TRUE(var_is_needed(t, in));
    // Marking the same bool again binds it to a new scalar variable and releases the earlier
    // per-lane one, whose count drops to 0.
    u64 sc = VEXAPI_BoolMarkAsInputScalar_DBG(b);
    EXPECT_EQ(sc & 15, 9u);
    EXPECT_EQ(var_ref_count(t, in), 0u);
    // An active bool is output under the code it already has; no new variable is made.
    EXPECT_EQ(VEXAPI_BoolMarkAsOutput(b), sc);
    // A passive bool is output as the constant 1.0; a frozen one keeps its value.
    u64 k = VEXAPI_BoolMarkAsOutput_DBG(bool_cell(true));
    EXPECT_EQ(k, pooled(1.0));
    bool* fz = var_bool(8, false);
    EXPECT_EQ(VEXAPI_BoolMarkAsOutput(fz), code_of(fz));
    expect_frozen(code_of(fz), false);
    GHandle h = 0;
    u64 g = VEXAPI_G_BoolMarkAsInput(&h);
    EXPECT_EQ(g & 15, 13u);
    EXPECT_EQ(g >> 40, 0u);  // the bare varIdx
    EXPECT_EQ(h, g | VEXAPI_Ctl_Test_GetSessionGen() << 40);
    // Marking through a handle overwrites it in place and gives up the reference it held, so the
    // earlier variable `g` falls to 0.
    u64 g2 = VEXAPI_G_BoolMarkAsInputScalar_DBG(&h);
    EXPECT_EQ(g2 & 15, 9u);
    EXPECT_EQ(var_ref_count(t, g), 0u);
    EXPECT_EQ(VEXAPI_G_BoolMarkAsOutput(&h, 1), g2);
    GHandle passive = 0;
    u64 k0 = VEXAPI_G_BoolMarkAsOutput_DBG(&passive, 0);
    // Kind 0 marks a constant, so the rest of the code is an index into the constant pool.
    EXPECT_EQ(k0 & 15, 0u);
    EXPECT_EQ(t->constants.data[k0 >> 4], 0u);
    std::vector<u64> outputs(t->outputs.data, t->outputs.data + t->outputs.size);
    // Outputs are listed in the order of the marking calls, with constants and frozen bools beside
    // the random ones. Marked inputs do not appear.
    EXPECT_EQ(outputs, (std::vector<u64>{sc, k, code_of(fz), g2, k0}));
}

// The arguments are chosen so that any effect would show: true and false, like not true, would
// clear `out`, and the literal assignment would store 0. Handles such as 5 and 7 belong to no
// recording and have to come back untouched.
TEST_F(BoolRecorders, NothingHappensOutsideARecording) {
    bool a = true, b = false, out = true;
    VEXAPI_BoolAnd(&a, &b, &out);
    VEXAPI_BoolNot(&a, &out);
    EXPECT_EQ(VEXAPI_G_BoolOrgg(1, 1, 2, 0), 0u);
    EXPECT_EQ(VEXAPI_G_BoolNotg(1, 1), 0u);
    VEXAPI_BoolAssignLiteral(0, &out, 1);
    EXPECT_TRUE(out);
    GHandle h = 5;
    bool hv = false;
    VEXAPI_G_BoolMaskAssign(7, 1, &h, &hv, 1);
    EXPECT_EQ(h, 5u);
    EXPECT_FALSE(hv);
    u8 was = 0;
    VEXAPI_BoolExtractPassive(&a, "f", 1, 1, &was);
    EXPECT_EQ(was, 0);
    EXPECT_EQ(VEXAPI_BoolMarkAsInput(&a), 0u);
    EXPECT_EQ(VEXAPI_G_BoolMarkAsInput(&h), 0u);
    EXPECT_EQ(h, 5u);
}

// The shipped library exports every bool and branch recorder with its twin.
TEST(BoolExports, EveryNameResolvesInTheSharedLibrary) {
    // RTLD_NOW resolves the library's undefined function symbols during loading, so a missing
    // dependency fails here and not at a later call.
    void* lib = dlopen(VEXA_ENGINE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    std::vector<std::string> names;
    auto twin = [&](const std::string& n) {
        names.push_back(n);
        names.push_back(n + "_DBG");
    };
// Expands to the address form and the three handle forms of one operation, each with its twin. The
// `op` parameter is required by the list macro but not used here.
#define BINARY(stem, op)                          \
    twin("VEXAPI_Bool" #stem);                    \
    for (const char* f : {"bg", "gb", "gg"}) twin(std::string("VEXAPI_G_Bool" #stem) + f);
    VEXAPI_BOOL_RECORDERS_BINARY(BINARY)
#undef BINARY
    for (const char* n :
         {"VEXAPI_BoolNot", "VEXAPI_G_BoolNotg", "VEXAPI_BoolAssign", "VEXAPI_BoolAssignLiteral", "VEXAPI_BoolMaskAssign",
          "VEXAPI_BoolMaskAssignG", "VEXAPI_G_BoolMaskAssign", "VEXAPI_BoolExtractPassive", "VEXAPI_BoolMarkAsInput",
          "VEXAPI_BoolMarkAsInputScalar", "VEXAPI_BoolMarkAsOutput", "VEXAPI_G_BoolMarkAsInput",
          "VEXAPI_G_BoolMarkAsInputScalar", "VEXAPI_G_BoolMarkAsOutput", "VEXAPI_iVarBranchFunctionBegin",
          "VEXAPI_iVarBranchFunctionReturn", "VEXAPI_iVarBranchFunctionEnd", "VEXAPI_iVarBranchIfBegin",
          "VEXAPI_iVarBranchIf", "VEXAPI_iVarBranchIfElse", "VEXAPI_iVarBranchElse", "VEXAPI_iVarBranchIfEnd"})
        twin(n);
    // Three binary operations in four forms plus the 22 names listed above make 34, and the twins
    // double that to 68. The check fails when the operation list grows or shrinks without this
    // count being updated.
    EXPECT_EQ(names.size(), 2u * (3 * 4 + 22));
    for (const std::string& n : names) EXPECT_NE(dlsym(lib, n.c_str()), nullptr) << n;
    dlclose(lib);
}

}  // namespace
