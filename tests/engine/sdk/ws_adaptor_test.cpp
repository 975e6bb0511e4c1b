// The module's type-erased workspace adaptor over the four typed workspaces, and the block state
// map's row collection.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "kernel/workspace_adaptor.h"
#include "sdk/sdk_model.h"

using namespace vexaNG;
using vexa_py::NgWsAny;
using vexa_py::NgWsHolder;
using vexang::testing_support::SdkModel;

namespace {

// The type K is erased here: callers keep only the NgWsAny interface, so one loop can drive
// workspaces of different widths.
template <class K>
std::unique_ptr<NgWsAny> holder(VEXAFunctions& s) {
    return std::make_unique<NgWsHolder<K>>(s.createWorkSpace<K>());
}

// Recording the model also sets up the handles in m, so the tests address this tape through m.x,
// m.y and m.out.
std::shared_ptr<VEXAFunctions> recorded(SdkModel& m) {
    auto s = VEXAFunctions::create();
    s->startRecording();
    m.record();
    s->stopRecording();
    return s;
}

TEST(WorkspaceAdaptor, KindsLanesValuesAndTheSeedMarker) {
    SdkModel m;
    auto s = recorded(m);
    std::unique_ptr<NgWsAny> all[] = {holder<VEXAScalarF64>(*s), holder<VEXAAvx2F64>(*s),
                                      holder<VEXAAvx512F64>(*s), holder<VEXAArm64F64>(*s)};
    // Entry k of all, kinds and lanes describes the same holder, so the three arrays must be
    // reordered together.
    const int kinds[] = {0, 2, 4, 6};
    const unsigned lanes[] = {1, 4, 8, 2};
    auto scalar = s->createWorkSpace<VEXAScalarF64>();
    for (int k = 0; k < 4; ++k) {
        NgWsAny& a = *all[k];
        EXPECT_EQ(a.kind(), kinds[k]);
        EXPECT_EQ(a.lanes(), lanes[k]);
        EXPECT_EQ(a.liveSeedMarker(), 0);
        a.setVal(m.x, 0.5);
        // x is broadcast, but y differs by lane (0.25, 0.5, ... up to 2.0 on eight lanes), so
        // swapped lanes would show up in the results.
        for (unsigned j = 0; j < a.lanes(); ++j) a.setVal(m.y, j, 0.25 * (j + 1));
        a.forward(*s);
        // Sized for the widest holder, eight lanes; narrower ones are compared on their first
        // lanes() entries.
        double out[8], d[8];
        a.val(m.out, out);
        a.setDiff(m.out, 1.0);
        EXPECT_EQ(a.liveSeedMarker(), 1);
        a.reverse(*s);
        EXPECT_EQ(a.liveSeedMarker(), 2);
        a.diff(m.x, d);
        for (unsigned j = 0; j < a.lanes(); ++j) {
            scalar->setVal(m.x, 0.5);
            scalar->setVal(m.y, 0.25 * (j + 1));
            s->forward(*scalar);
            scalar->setDiff(m.out, 0, 1.0);
            s->reverse(*scalar);
            // Exact equality, no tolerance: each lane must reproduce the scalar replay at the same
            // point.
            EXPECT_EQ(out[j], scalar->val(m.out)) << k << " lane " << j;
            EXPECT_EQ(d[j], scalar->diff(m.x)) << k << " lane " << j;
        }
        a.resetDiff();
        EXPECT_EQ(a.liveSeedMarker(), 0);
        a.diff(m.x, d);
        for (unsigned j = 0; j < a.lanes(); ++j) EXPECT_EQ(d[j], 0.0);
        EXPECT_TRUE(a.stateMap(*s, 0).empty());
        EXPECT_THROW(a.setVali(m.z, 1), std::logic_error);
        try {
            a.setVal(m.z, 0, 1.0);
            FAIL() << "a frozen handle was written";
        } catch (const std::logic_error& e) {
            // rfind with position 0 can match only at the start, making this a prefix test; the
            // rest of the message may change freely.
            EXPECT_EQ(std::string(e.what()).rfind("VEXAWorkSpace::setVal on a frozen", 0), 0u);
        }
    }
    // another recording on the session: every holder refuses
    s->startRecording();
    // Nothing is recorded in between: a start and stop alone must make the earlier workspaces
    // stale.
    s->stopRecording();
    for (auto& a : all) EXPECT_THROW(a->checkTape(), std::logic_error);
}

TEST(WorkspaceAdaptor, StateRowsKeepTheLastRowAndRefuseNullKeys) {
    StateMap rows;
    StateRowContext c{&rows, 1};
    const double a[] = {1.0, 2.0}, b[] = {3.0};
    collectStateRow(&c, "x", a, 2);
    // A null pointer with count 0 is a valid empty row, unlike the null with count 3 below.
    collectStateRow(&c, "a", nullptr, 0);
    collectStateRow(&c, "x", b, 1);
    // A null context must be ignored: "y" is not stored and c.ok stays 1.
    collectStateRow(nullptr, "y", a, 2);
    EXPECT_EQ(c.ok, 1);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows.begin()->first, "a");
    EXPECT_TRUE(rows["a"].empty());
    EXPECT_EQ(rows["x"], std::vector<double>{3.0});
    collectStateRow(&c, nullptr, a, 1);
    EXPECT_EQ(c.ok, 0);
    // c.ok is already 0, so a fresh context is needed to see this refusal.
    StateRowContext d{&rows, 1};
    collectStateRow(&d, "z", nullptr, 3);
    EXPECT_EQ(d.ok, 0);
    // count() looks without inserting; rows["z"] would create the key.
    EXPECT_EQ(rows.count("z"), 0u);
}

}  // namespace
