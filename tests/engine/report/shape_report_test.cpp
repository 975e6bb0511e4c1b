// The shape form: golden texts written from the description of the form, for an empty tape and
// small tapes whose buckets, function rows and runs are known by construction.
#include <algorithm>
#include <cstdio>
#include <string>

#include "report_fixture.h"

using namespace vexang::testing_support;

namespace {

// Spelled as escaped UTF-8 bytes, so the expected texts do not depend on the encoding the compiler
// assumes for this source.
const char* const kEmDash = "\xE2\x80\x94";

// Without a title the report opens with "# Tape contents", as the empty tape test shows.
std::string shape(const Tape* tape, const char* title = nullptr) {
    VEXAPI_ReportOptions o = report_options(VEXAPI_Report_Shape);
    o.title = title;
    return report_text(tape, o);
}

// The fixed paragraphs, em dashes included.
std::string run_paragraph() {
    // The std::string around the first literal is needed because two character pointers cannot be
    // added. The same holds for the other texts built around the dash.
    return std::string("A *run* is a maximal stretch of consecutive entries recorded by one\n"
                       "function. Ranges below are half-open `[begin, end)` in entry index ") +
           kEmDash + "\nthe same coordinates the range report (VEXAPI_Report_Range) takes.\n\n";
}
// Ends right after the separator row, so a test appends its rows and then the blank line that
// closes the section.
std::string functions_head() {
    return "## 1. Functions, by share of the tape\n\n"
           "| function | file | entries | share | runs | first entry | last entry | lines |\n"
           "|---|---|---:|---:|---:|---:|---:|---|\n";
}
std::string buckets_head() {
    return std::string("## 2. Shape of the tape\n\n"
                       "The entry range cut into equal buckets; each names the function that\n"
                       "owns the most entries in it. Constant size however long the tape is ") +
           kEmDash +
           "\nread it for structure (phases, loops, where a function's work sits),\n"
           "not for exact counts.\n\n"
           "| range | dominant function | share | distinct |\n|---|---|---|---:|\n";
}
// Fits only when every run is listed. When some are left out, the report puts a paragraph between
// the heading and the table, so the test with a thousand runs spells out its own opening.
std::string runs_head() {
    return "## 3. Sections\n\n| # | range | entries | function | file | lines |\n|---:|---|---:|---|---|---|\n";
}
// The leading newline is the blank line that closes the run table, so whole-text tests join this
// directly to the last run row. Tests that cut out section 3 write that newline themselves.
std::string howto() {
    return std::string("\n## How to look at one of these\n\n"
                       "Ask for a report on the range, in the same `[begin, end)` coordinates:\n"
                       "set `kind = VEXAPI_Report_Range` with `range_begin`/`range_end` in\n"
                       "VEXAPI_ReportOptions (C++: `vexaNG::tapeReport` with a ReportSpec), and\n"
                       "pass the same marks.\n\n"
                       "The range report is the ordinary report restricted to those entries:\n"
                       "same constants, same per-line trip counts, same source extracts, same\n"
                       "folded algebra ") +
           kEmDash +
           " over that slice alone. Operands produced OUTSIDE the\n"
           "range are reported as inbound values rather than followed.\n\n"
           "Its MEMORY is proportional to the range, which is what makes it possible\n"
           "on a tape too large to report whole. Its TIME is not: classifying those\n"
           "inbound values needs one decode pass over the entries before the range.\n"
           "So a range at the end of a very long tape is cheap in memory and not in\n"
           "time " +
           kEmDash + " worth knowing before asking for a hundred of them in a loop.\n";
}

// Records n additions x + x, entry i at sites[pick(i)] (null: no site).
template <class Pick>
void record_adds(ReportRecording& rec, int n, Pick pick) {
    // One input and one result cell serve all entries, so the entries differ only in their call
    // site.
    double* x = rec.input(1.0);
    double* y = rec.cell(0.0);
    for (int i = 0; i < n; ++i) {
        // The picker runs once per entry, in tape order; a null result selects the recording call
        // that takes no site.
        const CallSiteRecord* s = pick(i);
        if (s)
            VEXAPI_Att_DBG(x, x, y, s);
        else
            VEXAPI_Att(x, x, y);
    }
    // A fatal assertion returns from this helper only, which is why it must return void; the
    // calling test continues after a failure.
    ASSERT_NE(rec.stop(), nullptr);
    ASSERT_EQ(VEXAPI_Ctl_TapeSize(rec.tape), static_cast<uint64_t>(n));
}

// One bucket row of a single key, full bar ("%s" for both bounds as written, grouped).
std::string full_bucket(const char* begin, const char* end, const char* key) {
    char buf[160];
    // The doubled percent sign prints one. A key too long for the buffer would be cut off and
    // appear as a mismatch in the comparison.
    std::snprintf(buf, sizeof buf, "| `[%s, %s)` | `%s` | `############` 100%% | 1 |\n", begin, end, key);
    return buf;
}
// Plain decimal conversion puts no comma in the thousands, so this overload matches the report
// only for bounds below 1,000.
std::string full_bucket(int begin, int end, const char* key) {
    return full_bucket(std::to_string(begin).c_str(), std::to_string(end).c_str(), key);
}

CallSiteRecord site(const char* file, uint32_t line, const char* function) {
    CallSiteRecord r{};
    r.file = file;
    r.line = line;
    r.function = function;
    return r;
}

TEST(ShapeReport, EmptyTapeIsTheWholeGoldenText) {
    ReportRecording rec;
    ASSERT_NE(rec.stop(), nullptr);
    ASSERT_EQ(VEXAPI_Ctl_TapeSize(rec.tape), 0u);
    // With no entries the share is expected as 0.0% rather than the result of dividing by zero,
    // and all three tables keep their heads without any rows.
    std::string expected = std::string("# Tape contents\n\n"
                                       "0 tape entries, 0 attributed to a source location (0.0%), in 0 run(s) over 0 function(s).\n\n") +
                           run_paragraph() + functions_head() + "\n" + buckets_head() + "\n" + runs_head() + howto();
    EXPECT_EQ(shape(rec.tape), expected);
    // Searching backwards from position 0 can match only at the start, so this checks a prefix:
    // the title replaces the first heading and the summary line follows as before.
    EXPECT_EQ(shape(rec.tape, "My tape").rfind("# My tape\n\n0 tape entries", 0), 0u);
}

TEST(ShapeReport, TenEntriesOfOneFunctionGiveTenFullBuckets) {
    // Static storage lets the lambda return the address without a capture, which also holds for
    // the sites in the tests below.
    static const CallSiteRecord s = site("/src/lib/model.cpp", 7, "price");
    ReportRecording rec;
    record_adds(rec, 10, [](int) { return &s; });
    // The function row gives first and last entry inclusively, 0 and 9, while the run table shows
    // the same stretch as `[0, 10)`. Only the last part of the path appears.
    std::string expected = std::string("# Tape contents\n\n"
                                       "10 tape entries, 10 attributed to a source location (100.0%), in 1 run(s) over 1 function(s).\n\n") +
                           run_paragraph() + functions_head() +
                           "| `price` | `model.cpp` | 10 | 100.0% | 1 | 0 | 9 | 7-7 |\n\n" + buckets_head();
    // Ten entries give ten buckets of width one. The tests below expect 50 buckets for 100
    // entries, 33 for 65 and 63 for 1,000.
    for (int k = 0; k < 10; ++k)
        expected += full_bucket(k, k + 1, "price");
    expected += "\n";
    expected += runs_head() + "| 0 | `[0, 10)` | 10 | `price` | `model.cpp` | 7-7 |\n" + howto();
    EXPECT_EQ(shape(rec.tape), expected);
}

TEST(ShapeReport, HundredEntriesWithoutCallSitesFormOneUnattributedRun) {
    ReportRecording rec(false);
    record_adds(rec, 100, [](int) -> const CallSiteRecord* { return nullptr; });
    std::string text = shape(rec.tape);
    // Entries without a site still form a run, but they add nothing to the attributed count or to
    // the number of functions.
    EXPECT_NE(text.find("\n100 tape entries, 0 attributed to a source location (0.0%), in 1 run(s) over 0 function(s).\n\n"),
              std::string::npos);
    // Unattributed entries get no function row, so the table stays empty although the tape is not.
    EXPECT_EQ(report_section(text, "## 1. Functions"), functions_head() + "\n");
    std::string buckets = buckets_head();
    // Each bucket holds two entries, the last being `[98, 100)`, and the placeholder name takes
    // the place of a function.
    for (int k = 0; k < 50; ++k)
        buckets += full_bucket(2 * k, 2 * k + 2, "(unattributed)");
    EXPECT_EQ(report_section(text, "## 2. Shape"), buckets + "\n");
    EXPECT_EQ(report_section(text, "## 3. Sections"),
              runs_head() + "| 0 | `[0, 100)` | 100 | `(unattributed)` | `` | 0-0 |\n\n");
}

TEST(ShapeReport, SixtyFiveEntriesWithABucketTie) {
    // Entry 0 by g, entries 1-64 by f: bucket [0, 2) holds one of each and names g, which entered
    // it first; the last of the 33 buckets covers [64, 65).
    static const CallSiteRecord g = site("/x/a.cpp", 3, "g");
    // The backslashes check that a Windows path is also cut down to its last part, `b.cpp`.
    static const CallSiteRecord f1 = site("C:\\y\\b.cpp", 20, "f");
    // It differs from the record above in its line only, so both fall into one function row and
    // one run, with the lines merged to 20-21.
    static const CallSiteRecord f2 = site("C:\\y\\b.cpp", 21, "f");
    ReportRecording rec;
    record_adds(rec, 65, [](int i) { return i == 0 ? &g : i <= 32 ? &f1 : &f2; });
    std::string text = shape(rec.tape);
    EXPECT_NE(text.find("\n65 tape entries, 65 attributed to a source location (100.0%), in 2 run(s) over 2 function(s).\n\n"),
              std::string::npos);
    // Rows are ordered by share, so f comes first although g was recorded earlier. 64 of 65 is
    // 98.46%, shown as 98.5%, and 1 of 65 is 1.54%, shown as 1.5%.
    EXPECT_EQ(report_section(text, "## 1. Functions"), functions_head() +
                                                          "| `f` | `b.cpp` | 64 | 98.5% | 1 | 1 | 64 | 20-21 |\n"
                                                          "| `g` | `a.cpp` | 1 | 1.5% | 1 | 0 | 0 | 3-3 |\n\n");
    // One entry of two fills six of the twelve bar characters. The percentage is padded to the
    // width of 100, hence the two spaces before 50%.
    std::string buckets = buckets_head() + "| `[0, 2)` | `g` | `######......`  50% | 2 |\n";
    // For k = 32 the bucket would end at 66; the minimum cuts it to the tape's length, 65.
    for (int k = 1; k < 33; ++k)
        buckets += full_bucket(2 * k, std::min(2 * k + 2, 65), "f");
    EXPECT_EQ(report_section(text, "## 2. Shape"), buckets + "\n");
    // Runs are listed in tape order, so g leads here, unlike in the function table.
    EXPECT_EQ(report_section(text, "## 3. Sections"), runs_head() +
                                                         "| 0 | `[0, 1)` | 1 | `g` | `a.cpp` | 3-3 |\n"
                                                         "| 1 | `[1, 65)` | 64 | `f` | `b.cpp` | 20-21 |\n\n");
}

TEST(ShapeReport, AlternatingFilesGiveAThousandRunsOfWhichFourHundredAreListed) {
    // One function name in two files: two function rows and a new run at every entry.
    static const CallSiteRecord a = site("/m/a.cpp", 5, "step");
    static const CallSiteRecord b = site("/m/b.cpp", 9, "step");
    ReportRecording rec;
    // Even entries come from a.cpp and odd ones from b.cpp, so no two neighbours share a file and
    // each entry is a run of its own.
    record_adds(rec, 1000, [](int i) { return i % 2 ? &b : &a; });
    std::string text = shape(rec.tape);
    EXPECT_NE(text.find("\n1,000 tape entries, 1,000 attributed to a source location (100.0%), in 1,000 run(s) over 2 function(s).\n\n"),
              std::string::npos);
    // The shares are equal, and the file that entered first is listed first. Its entries run from
    // 0 to 998, those of the other from 1 to 999.
    EXPECT_EQ(report_section(text, "## 1. Functions"), functions_head() +
                                                          "| `step` | `a.cpp` | 500 | 50.0% | 500 | 0 | 998 | 5-5 |\n"
                                                          "| `step` | `b.cpp` | 500 | 50.0% | 500 | 1 | 999 | 9-9 |\n\n");
    // Buckets of 16 entries keyed by function name alone: one key each. Bucket 62 is [992, 1000);
    // bucket 63 would start at 1,008 and is not written.
    std::string section = report_section(text, "## 2. Shape");
    EXPECT_NE(section.find("| `[0, 16)` | `step` | `############` 100% | 1 |\n"), std::string::npos);
    // The last bucket holds only eight entries, yet its bar is full, because the share is taken
    // from the entries it really holds. Bounds are grouped in thousands here.
    EXPECT_NE(section.find("| `[976, 992)` | `step` | `############` 100% | 1 |\n"
                           "| `[992, 1,000)` | `step` | `############` 100% | 1 |\n\n"),
              std::string::npos);
    EXPECT_EQ(section.find("1,008"), std::string::npos);
    std::string runs = report_section(text, "## 3. Sections");
    // Of 1,000 runs 400 are listed, which leaves 600; each holds one entry, so both numbers in the
    // paragraph are 600.
    EXPECT_EQ(runs.rfind(std::string("## 3. Sections\n\n**600 run(s) holding 600 entries are not listed** (below the size "
                                     "threshold, or past the listing cap). They are still in the tape and still inside the "
                                     "ranges above ") +
                             kEmDash + " this table is a drill-down menu, not an inventory.\n\n",
                         0),
              0u);
    EXPECT_NE(runs.find("| 0 | `[0, 1)` | 1 | `step` | `a.cpp` | 5-5 |\n| 1 | `[1, 2)` | 1 | `step` | `b.cpp` | 9-9 |\n"),
              std::string::npos);
    // Run 399 is the last one listed, and the blank line right after it ends the table.
    EXPECT_NE(runs.find("| 399 | `[399, 400)` | 1 | `step` | `b.cpp` | 9-9 |\n\n"), std::string::npos);
    // The bars on both sides restrict the search to a whole cell, so the bound 400 in the range of
    // run 399 does not match.
    EXPECT_EQ(runs.find("| 400 |"), std::string::npos);
}

TEST(ShapeReport, SitesWithoutFunctionOrFileAndLinesOfZero) {
    // A site without a function is unattributed in buckets and runs but still counts as
    // attributed; line 0 never lowers a function's lowest line.
    static const CallSiteRecord nofn = site("/m/c.cpp", 4, nullptr);
    static const CallSiteRecord nofile = site(nullptr, 0, "h");
    static const CallSiteRecord h8 = site(nullptr, 8, "h");
    ReportRecording rec;
    // Entry 0 has a file but no function, entries 1 and 2 belong to h without a file, and entry 3
    // has no site.
    record_adds(rec, 4, [](int i) { return i == 0 ? &nofn : i == 1 ? &nofile : i == 2 ? &h8 : nullptr; });
    std::string text = shape(rec.tape);
    // Having a site is what counts as attributed, so entry 0 is included: 3 of 4 is 75.0%. The
    // function count is 1, since only h has a name.
    EXPECT_NE(text.find("\n4 tape entries, 3 attributed to a source location (75.0%), in 3 run(s) over 1 function(s).\n\n"),
              std::string::npos);
    EXPECT_EQ(report_section(text, "## 1. Functions"),
              functions_head() + "| `h` | `` | 2 | 50.0% | 1 | 1 | 2 | 8-8 |\n\n");
    EXPECT_EQ(report_section(text, "## 3. Sections"), runs_head() +
                                                         "| 0 | `[0, 1)` | 1 | `(unattributed)` | `c.cpp` | 4-4 |\n"
                                                         "| 1 | `[1, 3)` | 2 | `h` | `` | 0-8 |\n"
                                                         "| 2 | `[3, 4)` | 1 | `(unattributed)` | `` | 0-0 |\n\n");
}

}  // namespace
