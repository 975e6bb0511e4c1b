// Branch recording at record level: function and if scopes over passive and random conditions,
// nested chains and functions, early returns; the run and return-now bytes, the scope bytes and
// their bindings, the branch mask and exactly the ops recorded.
#include <string>
#include <vector>

#include "record_fixture.h"

using namespace vexang;
using vexang::testing_support::RecorderTest;

namespace {

class BranchScopes : public RecorderTest {
protected:
    u64 pos() { return VEXAPI_Ctl_TapeBytes(tape()); }
    u64 bound(const ScopeBool& x) { return code_of(&x.value); }
    u64 mask_code() { return code_of(&ctx()->branch.condition); }
    u8 mask_value() { return ctx()->branch.condition; }
    u8 mask_present() { return ctx()->branch.active; }
    // A scope part: value, set byte and binding.
    void expect_part(const ScopeBool& x, u8 value, u8 set, u64 code) {
        EXPECT_EQ(x.value, value);
        EXPECT_EQ(x.set, set);
        EXPECT_EQ(bound(x), code);
    }
    // The only references left on a random bool bank are those the listed codes should hold.
    void expect_no_leaks(std::initializer_list<std::pair<u64, u64>> held) {
        for (u8 bank : {u8{9}, u8{13}}) {
            for (u64 s = 1; s < tape()->next_fresh[bank]; ++s) {
                u64 code = make_code(s, bank), want = 0;
                for (auto [c, n] : held)
                    if (c == code) want = n;
                EXPECT_EQ(var_ref_count(tape(), code), want) << "code " << code;
            }
        }
    }
};

TEST_F(BranchScopes, RecordSizes) {
    EXPECT_EQ(sizeof(BranchScope), 6u);
    EXPECT_EQ(sizeof(IfScope), 4u);
    EXPECT_EQ(sizeof(ScopeBool), 2u);
}

TEST_F(BranchScopes, FunctionLevelReturnAndPassiveChains) {
    start();
    BranchScope f{};
    VEXAPI_iVarBranchFunctionBegin(&f);
    expect_part(f.entry, 0, 0, 0);
    expect_part(f.returned, 0, 0, 0);
    expect_part(f.current, 1, 0, 0);
    EXPECT_EQ(mask_present(), 0);
    // if (false) ... elif (true) ... elif (random) ... else ...
    IfScope s{};
    bool* no = bool_cell(false);
    bool* yes = bool_cell(true);
    bool* r = var_bool(9, true);
    u8 run = 7;
    VEXAPI_iVarBranchIfBegin(&s, &f);
    VEXAPI_iVarBranchIf(no, &f, &s, &run);
    EXPECT_EQ(run, 0);
    expect_part(s.taken, 0, 0, 0);
    VEXAPI_iVarBranchIfElse(yes, &f, &s, &run);
    EXPECT_EQ(run, 1);
    expect_part(s.taken, 1, 0, 0);
    expect_part(f.current, 1, 0, 0);
    VEXAPI_iVarBranchIfElse(r, &f, &s, &run);  // an earlier arm ran: skipped whatever the condition
    EXPECT_EQ(run, 0);
    expect_part(s.taken, 1, 0, 0);
    VEXAPI_iVarBranchElse(&f, &s, &run);
    EXPECT_EQ(run, 0);
    VEXAPI_iVarBranchIfEnd(&f, &s);
    expect_part(f.current, 1, 0, 0);
    EXPECT_EQ(mask_present(), 0);
    // A return with no active condition returns now.
    u8 now = 9;
    VEXAPI_iVarBranchFunctionReturn(&f, &now);
    EXPECT_EQ(now, 1);
    expect_part(f.returned, 1, 1, 0);
    VEXAPI_iVarBranchFunctionEnd(&f);
    EXPECT_EQ(mask_present(), 0);
    EXPECT_EQ(op_count(tape()), 0u);
    expect_no_leaks({{code_of(r), 1}});
}

// if (c) with c random and false at record time, then else: the mask takes c's binding without
// an op, the else records one BoolNot, and the end of the chain removes the mask.
TEST_F(BranchScopes, RandomIfElseWithoutAnEnclosingMask) {
    start();
    BranchScope f{};
    VEXAPI_iVarBranchFunctionBegin(&f);
    bool* c = var_bool(9, false);
    const u64 cc = code_of(c);
    IfScope s{};
    u8 run = 0;
    VEXAPI_iVarBranchIfBegin(&s, &f);
    u64 p0 = pos();
    VEXAPI_iVarBranchIf(c, &f, &s, &run);
    EXPECT_EQ(run, 1);
    EXPECT_TRUE(ops_since(p0).empty());
    expect_part(f.current, 0, 1, cc);
    expect_part(s.taken, 0, 1, cc);
    EXPECT_EQ(mask_code(), cc);
    EXPECT_EQ(mask_value(), 0);
    EXPECT_EQ(mask_present(), 1);
    // A literal assignment in the arm merges by a select on the mask.
    bool* x = var_bool(9, false);
    const u64 x_before = code_of(x);
    *x = true;
    VEXAPI_BoolAssignLiteral(1, x, 0);
    EXPECT_EQ(*x, false);  // the mask is false at record time
    EXPECT_EQ(last_entry().opcode, BoolIfFalse);
    EXPECT_EQ(last_entry().operand1, cc);
    EXPECT_EQ(last_entry().operand2, x_before);
    p0 = pos();
    VEXAPI_iVarBranchElse(&f, &s, &run);
    EXPECT_EQ(run, 1);
    std::vector<DecodedEntry> ops = ops_since(p0);
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].opcode, BoolNot);
    EXPECT_EQ(ops[0].operand1, cc);
    expect_part(f.current, 1, 1, ops[0].result);
    EXPECT_EQ(mask_code(), ops[0].result);
    EXPECT_EQ(mask_value(), 1);
    p0 = pos();
    VEXAPI_iVarBranchIfEnd(&f, &s);
    EXPECT_TRUE(ops_since(p0).empty());
    expect_part(f.current, 1, 0, 0);
    expect_part(s.outer, 1, 0, 0);
    expect_part(s.taken, 0, 1, 0);  // unbound; the bytes are the client's
    EXPECT_EQ(mask_code(), 0u);
    EXPECT_EQ(mask_value(), 1);
    EXPECT_EQ(mask_present(), 0);
    VEXAPI_iVarBranchFunctionEnd(&f);
    expect_no_leaks({{cc, 1}, {code_of(x), 1}});
}

// if (false) then elif (random c): current = outer && !taken && c folds to c's binding.
TEST_F(BranchScopes, ElifAfterAPassiveFalseIfFolds) {
    start();
    BranchScope f{};
    VEXAPI_iVarBranchFunctionBegin(&f);
    IfScope s{};
    u8 run = 0;
    bool* c = var_bool(13, true);
    VEXAPI_iVarBranchIfBegin(&s, &f);
    VEXAPI_iVarBranchIf(bool_cell(false), &f, &s, &run);
    EXPECT_EQ(run, 0);
    VEXAPI_iVarBranchIfElse(c, &f, &s, &run);
    EXPECT_EQ(run, 1);
    EXPECT_EQ(op_count(tape()), 0u);
    expect_part(f.current, 1, 1, code_of(c));
    expect_part(s.taken, 1, 1, code_of(c));
    EXPECT_EQ(mask_code(), code_of(c));
    VEXAPI_iVarBranchIfEnd(&f, &s);
    VEXAPI_iVarBranchFunctionEnd(&f);
    expect_no_leaks({{code_of(c), 1}});
}

// if (random c1) then elif (passive false): the arm still runs, under a passive false mask.
TEST_F(BranchScopes, PassiveFalseElifAfterARandomIf) {
    start();
    BranchScope f{};
    VEXAPI_iVarBranchFunctionBegin(&f);
    IfScope s{};
    u8 run = 0;
    bool* c1 = var_bool(9, true);
    VEXAPI_iVarBranchIfBegin(&s, &f);
    VEXAPI_iVarBranchIf(c1, &f, &s, &run);
    u64 p0 = pos();
    VEXAPI_iVarBranchIfElse(bool_cell(false), &f, &s, &run);
    EXPECT_EQ(run, 1);
    std::vector<DecodedEntry> ops = ops_since(p0);
    ASSERT_EQ(ops.size(), 1u);  // !taken; the and with false folds
    EXPECT_EQ(ops[0].opcode, BoolNot);
    expect_part(f.current, 0, 1, 0);
    expect_part(s.taken, 1, 1, code_of(c1));
    EXPECT_EQ(mask_code(), 0u);
    EXPECT_EQ(mask_value(), 0);
    EXPECT_EQ(mask_present(), 1);
    // The arm's masked assignments do not take effect.
    bool* x = var_bool(9, false);
    const u64 xc = code_of(x);
    *x = true;
    VEXAPI_BoolMaskAssign(c1, x, 0);
    EXPECT_EQ(*x, false);
    EXPECT_EQ(code_of(x), xc);
    VEXAPI_iVarBranchIfEnd(&f, &s);
    EXPECT_EQ(mask_present(), 0);
    VEXAPI_iVarBranchFunctionEnd(&f);
    expect_no_leaks({{code_of(c1), 1}, {xc, 1}});
}

// if (c) { return; } with c random: the function goes on under !returned; the end of the chain
// leaves the mask !c, and the end of the function removes it.
TEST_F(BranchScopes, EarlyReturnInsideARandomArm) {
    start();
    BranchScope f{};
    VEXAPI_iVarBranchFunctionBegin(&f);
    bool* c = var_bool(9, true);
    const u64 cc = code_of(c);
    IfScope s{};
    u8 run = 0, now = 1;
    VEXAPI_iVarBranchIfBegin(&s, &f);
    VEXAPI_iVarBranchIf(c, &f, &s, &run);
    u64 p0 = pos();
    VEXAPI_iVarBranchFunctionReturn(&f, &now);
    EXPECT_EQ(now, 0);
    expect_part(f.returned, 1, 1, cc);  // false || c folds to c
    std::vector<DecodedEntry> ops = ops_since(p0);
    ASSERT_EQ(ops.size(), 2u);  // mask = !c && c
    EXPECT_EQ(ops[0].opcode, BoolNot);
    EXPECT_EQ(ops[0].operand1, cc);
    EXPECT_EQ(ops[1].opcode, BoolAnd);
    EXPECT_EQ(ops[1].operand1, ops[0].result);
    EXPECT_EQ(ops[1].operand2, cc);
    EXPECT_EQ(mask_code(), ops[1].result);
    EXPECT_EQ(mask_value(), 0);
    EXPECT_EQ(mask_present(), 1);
    p0 = pos();
    VEXAPI_iVarBranchIfEnd(&f, &s);
    ops = ops_since(p0);
    ASSERT_EQ(ops.size(), 1u);  // mask = !c
    EXPECT_EQ(ops[0].opcode, BoolNot);
    EXPECT_EQ(mask_code(), ops[0].result);
    EXPECT_EQ(mask_value(), 0);
    EXPECT_EQ(mask_present(), 1);
    // A later plain return under that mask does not return now.
    VEXAPI_iVarBranchFunctionReturn(&f, &now);
    EXPECT_EQ(now, 1);  // current is passive true: the return is taken where not yet returned
    VEXAPI_iVarBranchFunctionEnd(&f);
    EXPECT_EQ(mask_code(), 0u);
    EXPECT_EQ(mask_present(), 0);
    expect_part(f.returned, 1, 1, 0);
    expect_no_leaks({{cc, 1}});
}

// Nested chains: if (c) { if (d) {...} else {...} }, with c and d random.
TEST_F(BranchScopes, NestedChains) {
    start();
    BranchScope f{};
    VEXAPI_iVarBranchFunctionBegin(&f);
    bool* c = var_bool(9, true);
    bool* d = var_bool(13, false);
    const u64 cc = code_of(c), dc = code_of(d);
    IfScope outer{}, inner{};
    u8 run = 0;
    VEXAPI_iVarBranchIfBegin(&outer, &f);
    VEXAPI_iVarBranchIf(c, &f, &outer, &run);
    EXPECT_EQ(mask_code(), cc);
    VEXAPI_iVarBranchIfBegin(&inner, &f);
    expect_part(inner.outer, 1, 1, cc);
    u64 p0 = pos();
    VEXAPI_iVarBranchIf(d, &f, &inner, &run);
    EXPECT_EQ(run, 1);
    std::vector<DecodedEntry> ops = ops_since(p0);
    ASSERT_EQ(ops.size(), 1u);  // current = c && d
    EXPECT_EQ(ops[0].opcode, BoolAnd);
    EXPECT_EQ(ops[0].operand1, cc);
    EXPECT_EQ(ops[0].operand2, dc);
    EXPECT_EQ(ops[0].result & 15, 13u);
    expect_part(f.current, 0, 1, ops[0].result);
    EXPECT_EQ(mask_code(), ops[0].result);
    p0 = pos();
    VEXAPI_iVarBranchElse(&f, &inner, &run);
    ops = ops_since(p0);
    ASSERT_EQ(ops.size(), 2u);  // current = c && !d
    EXPECT_EQ(ops[0].opcode, BoolNot);
    EXPECT_EQ(ops[0].operand1, dc);
    EXPECT_EQ(ops[1].opcode, BoolAnd);
    EXPECT_EQ(ops[1].operand1, cc);
    EXPECT_EQ(ops[1].operand2, ops[0].result);
    EXPECT_EQ(mask_code(), ops[1].result);
    EXPECT_EQ(mask_value(), 1);
    p0 = pos();
    VEXAPI_iVarBranchIfEnd(&f, &inner);
    EXPECT_TRUE(ops_since(p0).empty());
    expect_part(f.current, 1, 1, cc);
    EXPECT_EQ(mask_code(), cc);
    VEXAPI_iVarBranchIfEnd(&f, &outer);
    EXPECT_EQ(mask_present(), 0);
    VEXAPI_iVarBranchFunctionEnd(&f);
    expect_no_leaks({{cc, 1}, {dc, 1}});
}

// A function called inside a random arm: its entry is the caller's mask, its own random if
// combines with it, and its end gives the caller's mask back.
TEST_F(BranchScopes, NestedFunctionRestoresTheMask) {
    start();
    BranchScope f{}, g{};
    VEXAPI_iVarBranchFunctionBegin(&f);
    bool* c = var_bool(9, true);
    bool* d = var_bool(9, true);
    const u64 cc = code_of(c), dc = code_of(d);
    IfScope s{}, t{};
    u8 run = 0;
    VEXAPI_iVarBranchIfBegin(&s, &f);
    VEXAPI_iVarBranchIf(c, &f, &s, &run);
    VEXAPI_iVarBranchFunctionBegin_DBG(&g, nullptr);
    expect_part(g.entry, 1, 1, cc);
    expect_part(g.current, 1, 0, 0);
    VEXAPI_iVarBranchIfBegin(&t, &g);
    u64 p0 = pos();
    VEXAPI_iVarBranchIf(d, &g, &t, &run);
    std::vector<DecodedEntry> ops = ops_since(p0);
    ASSERT_EQ(ops.size(), 1u);  // mask = entry && current = c && d
    EXPECT_EQ(ops[0].opcode, BoolAnd);
    EXPECT_EQ(ops[0].operand1, cc);
    EXPECT_EQ(ops[0].operand2, dc);
    EXPECT_EQ(mask_code(), ops[0].result);
    expect_part(g.current, 1, 1, dc);
    VEXAPI_iVarBranchIfEnd(&g, &t);
    EXPECT_EQ(mask_code(), cc);
    VEXAPI_iVarBranchFunctionEnd(&g);
    EXPECT_EQ(mask_code(), cc);
    EXPECT_EQ(mask_value(), 1);
    EXPECT_EQ(mask_present(), 1);
    expect_part(g.entry, 1, 1, 0);
    VEXAPI_iVarBranchIfEnd(&f, &s);
    VEXAPI_iVarBranchFunctionEnd(&f);
    EXPECT_EQ(mask_present(), 0);
    expect_no_leaks({{cc, 1}, {dc, 1}});
}

// A function begun under a passive false mask keeps that mask as its entry and gives it back.
TEST_F(BranchScopes, FunctionUnderAPassiveFalseMask) {
    start();
    bool* no = bool_cell(false);
    VEXAPI_Test_SetActiveAssignMask(reinterpret_cast<const char*>(no), 1);
    BranchScope f{};
    VEXAPI_iVarBranchFunctionBegin(&f);
    expect_part(f.entry, 0, 1, 0);
    IfScope s{};
    u8 run = 0;
    bool* c = var_bool(9, true);
    VEXAPI_iVarBranchIfBegin(&s, &f);
    VEXAPI_iVarBranchIf(c, &f, &s, &run);
    EXPECT_EQ(run, 1);
    EXPECT_EQ(mask_code(), 0u);  // false && c folds to false
    EXPECT_EQ(mask_value(), 0);
    EXPECT_EQ(mask_present(), 1);
    VEXAPI_iVarBranchIfEnd(&f, &s);
    VEXAPI_iVarBranchFunctionEnd(&f);
    EXPECT_EQ(mask_value(), 0);
    EXPECT_EQ(mask_present(), 1);
    EXPECT_EQ(op_count(tape()), 0u);
}

// With no recording open, and with the thread's recording paused, the scopes still steer the
// client by the values: each arm's run byte and the return-now byte are the plain model's whatever
// the client preset, the scope bytes take their passive steps, and nothing is recorded: no op, no
// binding changed, the branch mask left as it was.
TEST_F(BranchScopes, OutsideARecordingTheScopesSteerByValues) {
    for (bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "paused" : "no recording");
        u64 mask = 0, yc = 0, p0 = 0;
        bool* no = bool_cell(false);
        bool* yes = bool_cell(true);
        if (paused) {
            start();
            bool* m = var_bool(13, true);
            VEXAPI_Test_SetActiveAssignMask(reinterpret_cast<const char*>(m), 1);
            mask = mask_code();
            ASSERT_NE(mask, 0u);
            yes = var_bool(9, true);  // a random condition is taken by its value
            yc = code_of(yes);
            p0 = pos();
            VEXAPI_Ctl_PauseRecording();
        }
        BranchScope f{};
        f.current.value = 5;
        VEXAPI_iVarBranchFunctionBegin(&f);
        EXPECT_EQ(f.entry.value, 1);
        EXPECT_EQ(f.entry.set, 0);
        EXPECT_EQ(f.returned.value, 0);
        EXPECT_EQ(f.returned.set, 0);
        EXPECT_EQ(f.current.value, 1);
        EXPECT_EQ(f.current.set, 0);
        // if (no) ... elif (yes) ... elif (yes) ... else ...
        IfScope s{};
        u8 run = 7;
        VEXAPI_iVarBranchIfBegin(&s, &f);
        EXPECT_EQ(s.outer.value, 1);
        VEXAPI_iVarBranchIf(no, &f, &s, &run);
        EXPECT_EQ(run, 0);
        EXPECT_EQ(s.taken.value, 0);
        run = 7;
        VEXAPI_iVarBranchIfElse(yes, &f, &s, &run);
        EXPECT_EQ(run, 1);
        EXPECT_EQ(s.taken.value, 1);
        EXPECT_EQ(s.taken.set, 0);
        run = 7;
        VEXAPI_iVarBranchIfElse_DBG(yes, &f, &s, &run, nullptr);
        EXPECT_EQ(run, 0);
        run = 7;
        VEXAPI_iVarBranchElse(&f, &s, &run);
        EXPECT_EQ(run, 0);
        VEXAPI_iVarBranchIfEnd(&f, &s);
        EXPECT_EQ(f.current.value, 1);
        // if (no) ... else ..., through the _DBG twins; a scope reused without zero-filling.
        VEXAPI_iVarBranchIfBegin_DBG(&s, &f, nullptr);
        EXPECT_EQ(s.taken.value, 0);
        run = 7;
        VEXAPI_iVarBranchIf_DBG(no, &f, &s, &run, nullptr);
        EXPECT_EQ(run, 0);
        run = 7;
        VEXAPI_iVarBranchElse_DBG(&f, &s, &run, nullptr);
        EXPECT_EQ(run, 1);
        u8 now = 7;
        VEXAPI_iVarBranchFunctionReturn_DBG(&f, &now, nullptr);
        EXPECT_EQ(now, 1);
        EXPECT_EQ(f.returned.value, 1);
        EXPECT_EQ(f.returned.set, 1);
        VEXAPI_iVarBranchIfEnd_DBG(&f, &s, nullptr);
        VEXAPI_iVarBranchFunctionEnd_DBG(&f, nullptr);
        if (paused) {
            VEXAPI_Ctl_ResumeRecording();
            ASSERT_NE(active_recording_context(), nullptr);
            EXPECT_EQ(pos(), p0);
            EXPECT_EQ(mask_code(), mask);
            EXPECT_EQ(mask_present(), 1);
            EXPECT_EQ(code_of(yes), yc);
            EXPECT_EQ(var_ref_count(tape(), yc), 1u);
            for (const void* p : {static_cast<const void*>(&f.entry.value), static_cast<const void*>(&f.returned.value),
                                  static_cast<const void*>(&f.current.value), static_cast<const void*>(&s.outer.value),
                                  static_cast<const void*>(&s.taken.value)})
                EXPECT_EQ(code_of(p), 0u);
            VEXAPI_Test_SetActiveAssignMask(nullptr, 0);
            stop();
        }
    }
}

}  // namespace
