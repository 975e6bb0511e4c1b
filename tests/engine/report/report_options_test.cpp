// The report export: option validation, the length-then-copy contract, and allocation failures.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "report_fixture.h"
#include "recording/runtime.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

// A small tape: x * y with a call site, then exp of it.
struct SmallTape : ::testing::Test {
    // The recording and its tape are built anew for each test, because the framework constructs
    // one fixture object per test.
    ReportRecording rec;
    // The recording calls receive the address of this record, so it lives in the fixture and
    // outlasts SetUp.
    CallSiteRecord site{};
    void SetUp() override {
        site.file = "/nowhere/model.cpp";
        site.line = 12;
        site.function = "model";
        double* x = rec.input(2.0);
        double* y = rec.input(3.0);
        // The cell for the product starts at 6.0, which is already 2.0 * 3.0; the cell for the
        // exponential starts at 0.0.
        double* p = rec.cell(6.0);
        double* e = rec.cell(0.0);
        VEXAPI_Mtt_DBG(x, y, p, &site);
        VEXAPI_Et_DBG(p, e, &site);
        // The recording is stopped before the tape is measured or reported. A fatal assertion in
        // SetUp keeps the test body from running, so every test here can rely on exactly two
        // entries.
        ASSERT_NE(rec.stop(), nullptr);
        ASSERT_EQ(VEXAPI_Ctl_TapeSize(rec.tape), 2u);
    }
};

// Each case starts from working options and damages one thing, so a result of 0 can be traced to
// that edit. The buffer must also come back untouched.
TEST_F(SmallTape, InvalidOptionsGiveZero) {
    VEXAPI_ReportMark mark{16, "x"};
    double value = 1.0;
    struct Case {
        const char* what;
        // A plain function pointer is enough because none of the lambdas below captures anything.
        void (*edit)(VEXAPI_ReportOptions&);
    };
    const Case cases[] = {
        {"size 80", [](VEXAPI_ReportOptions& o) { o.size = 80; }},
        {"size 0", [](VEXAPI_ReportOptions& o) { o.size = 0; }},
        {"kind 3", [](VEXAPI_ReportOptions& o) { o.kind = 3; }},
        {"flags 8", [](VEXAPI_ReportOptions& o) { o.flags = 8; }},
        {"flags bit 31", [](VEXAPI_ReportOptions& o) { o.flags = 0x80000000u; }},
        {"inputs null", [](VEXAPI_ReportOptions& o) { o.input_count = 1; o.inputs = nullptr; }},
        {"outputs null", [](VEXAPI_ReportOptions& o) { o.output_count = 1; o.outputs = nullptr; }},
        {"values null", [](VEXAPI_ReportOptions& o) {
             // The size has to change first: the shorter form ignores the value fields, so a null
             // pointer there would not be rejected.
             o.size = VEXAPI_ReportOptions_SizeWithValues;
             o.input_value_count = 1;
             o.input_values = nullptr;
         }},
    };
    for (const Case& c : cases) {
        // Options are rebuilt for every case, otherwise the edit of one case would carry over into
        // the next.
        VEXAPI_ReportOptions o = report_options(VEXAPI_Report_Shape);
        // All three pointers are set, so a null can only come from the case's own edit.
        o.inputs = &mark;
        o.outputs = &mark;
        o.input_values = &value;
        c.edit(o);
        char buf[8] = {'g', 'g', 'g', 'g', 'g', 'g', 'g', 'g'};
        EXPECT_EQ(VEXAPI_Ctl_TapeReport(rec.tape, &o, buf, sizeof buf), 0u) << c.what;
        // The comparison covers the eight bytes of the buffer and leaves out the terminator of the
        // literal, which the buffer does not have.
        EXPECT_EQ(std::memcmp(buf, "gggggggg", 8), 0) << c.what;
    }
    // With valid options again, the null tape and the null options are each tried alone.
    VEXAPI_ReportOptions o = report_options(VEXAPI_Report_Shape);
    EXPECT_EQ(VEXAPI_Ctl_TapeReport(nullptr, &o, nullptr, 0), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeReport(rec.tape, nullptr, nullptr, 0), 0u);
    // The 72-byte form ignores whatever lies where the values would be.
    o.input_value_count = 5;
    o.input_values = nullptr;
    EXPECT_GT(VEXAPI_Ctl_TapeReport(rec.tape, &o, nullptr, 0), 0u);
}

TEST_F(SmallTape, SeventyTwoByteOptionsAreReadNoFurther) {
    // The record ends exactly at byte 72: the sanitizer build catches a read beyond it.
    VEXAPI_ReportOptions full = report_options(VEXAPI_Report_Shape);
    full.title = "Short form";
    void* block = std::malloc(72);
    // Only the first 72 bytes are copied, so the title, which is checked below, has to lie within
    // them.
    std::memcpy(block, &full, 72);
    const auto* o = static_cast<const VEXAPI_ReportOptions*>(block);
    uint64_t n = VEXAPI_Ctl_TapeReport(rec.tape, o, nullptr, 0);
    EXPECT_GT(n, 0u);
    // The string is sized to exactly the reported length, so the second call has no spare room.
    std::string text(n, '\0');
    EXPECT_EQ(VEXAPI_Ctl_TapeReport(rec.tape, o, text.data(), n), n);
    EXPECT_EQ(text.rfind("# Short form\n\n", 0), 0u);
    std::free(block);
}

TEST_F(SmallTape, LengthThenCopyNeverWritesMoreThanCapacityNorANul) {
    VEXAPI_ReportOptions o = report_options(VEXAPI_Report_Shape);
    uint64_t n = VEXAPI_Ctl_TapeReport(rec.tape, &o, nullptr, 0);
    // A text longer than 100 bytes makes capacities 1, 10 and n - 1 different from one another and
    // all too small.
    ASSERT_GT(n, 100u);
    std::string whole = report_text(rec.tape, o);
    ASSERT_EQ(whole.size(), n);
    EXPECT_EQ(whole.find('\0'), std::string::npos);

    constexpr size_t kGuard = 16;
    for (uint64_t capacity : {uint64_t{0}, uint64_t{1}, uint64_t{10}, n - 1, n, n + 5}) {
        // The middle part holds n + 5 bytes, enough for the largest capacity tried, with 16 guard
        // bytes on either side.
        std::vector<char> buf(kGuard + n + 5 + kGuard, '#');
        char* dst = buf.data() + kGuard;
        // The result is the full length even when less is copied, so a caller can detect
        // truncation by comparing it with the capacity.
        EXPECT_EQ(VEXAPI_Ctl_TapeReport(rec.tape, &o, dst, capacity), n) << capacity;
        uint64_t copied = capacity < n ? capacity : n;
        EXPECT_EQ(std::string(dst, copied), whole.substr(0, copied)) << capacity;
        // With capacity 10 only bytes 16 to 25 may differ from the fill. With capacity n + 5 the
        // five bytes after the text must still be '#', which is where a terminating NUL would
        // show.
        for (size_t i = 0; i < buf.size(); ++i) {
            bool inside = i >= kGuard && i < kGuard + copied;
            if (!inside) {
                ASSERT_EQ(buf[i], '#') << "capacity " << capacity << ", byte " << i;
            }
        }
    }
    // A null destination with a capacity copies nothing and still gives the length.
    EXPECT_EQ(VEXAPI_Ctl_TapeReport(rec.tape, &o, nullptr, 1000), n);
}

// Every allocation of a shape report, failed one at a time: the result is 0 and nothing leaks
// (the sanitizer build checks the leaks).
TEST(ReportAllocation, EveryShapeFailureGivesZero) {
    ReportRecording rec;
    static const char* files[3] = {"/a/one.cpp", "/a/two.cpp", "/a/three.cpp"};
    static CallSiteRecord sites[3];
    for (int k = 0; k < 3; ++k) {
        sites[k] = CallSiteRecord{};
        sites[k].file = files[k];
        sites[k].line = 10 + k;
        // The third site has no function name, so the failures also pass through the handling of
        // unattributed entries.
        sites[k].function = k == 2 ? nullptr : "fn";
    }
    double* x = rec.input(1.5);
    double* y = rec.cell(0);
    // The site changes every seven entries: 0-6 use site 0, 7-13 site 1, 14-20 site 2, and 21
    // returns to site 0. The 300 entries make 43 stretches, the last of six entries.
    for (int i = 0; i < 300; ++i) VEXAPI_Att_DBG(x, x, y, &sites[(i / 7) % 3]);
    ASSERT_NE(rec.stop(), nullptr);

    expect_every_allocation_failure_gives_zero(rec.tape, report_options(VEXAPI_Report_Shape), 5, "shape");
}

}  // namespace
