// The full and range report: golden texts of a small traced model in both layouts, as a range
// and without source; formula folding; hardcoded parameters; the source listing; a long tape;
// allocation failures.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "report/report_full.h"
#include "report_fixture.h"
#include "temp_dir.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

// The report over named inputs and outputs, without source and without values.
std::string plain_report(const Tape* tape, const std::vector<VEXAPI_ReportMark>& inputs,
                         const std::vector<VEXAPI_ReportMark>& outputs, u32 flags = VEXAPI_ReportFlag_NoSource) {
    // The options hold bare pointers into the caller's vectors. That works because the report is
    // rendered before this function returns, while the vectors are still alive.
    VEXAPI_ReportOptions o = report_options(VEXAPI_Report_Full, flags);
    o.inputs = inputs.data();
    o.input_count = inputs.size();
    o.outputs = outputs.data();
    o.output_count = outputs.size();
    return report_text(tape, o);
}

// The text between two markers (from the end of `from` to the start of `to`).
std::string between(const std::string& text, const std::string& from, const std::string& to) {
    // A missing start marker is returned as a readable placeholder, so the comparison in the test
    // fails and names the marker. A missing end marker gives the rest of the text instead, which
    // the caller sees as an overlong section.
    size_t a = text.find(from);
    if (a == std::string::npos) return "<no " + from + ">";
    a += from.size();
    size_t b = text.find(to, a);
    return text.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

// Cuts out the fenced formula blocks: the start marker is the last sentence of the section's
// introduction and the end marker the heading of the operation list. Rewording either in the
// report breaks the tests that compare through here.
std::string formulas(const std::string& report) {
    return between(report, "rather than being duplicated.\n\n", "### 4b.");
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(FormulaFolding, BudgetSharedNamedAndSelectPairs) {
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas in the table cannot capture anything; all they
        // need comes through the arguments. Each one must write its last result to out, because
        // that cell's code is the one reported as the output.
        void (*record)(ReportRecording& rec, double* x, double* y, double* out);
        std::string want;
    };
    const Case cases[] = {
        {"a chain of 50 single-use operations",
         [](ReportRecording& rec, double* x, double*, double* out) {
             // Entries are numbered from 0, so 49 operations here and one into out give entries 0
             // to 49. Entries 49 down to 9 make 49 - 9 + 1 = 41 nested calls, and the operand of
             // the innermost is the result of entry 8.
             double* v = x;
             for (int i = 0; i < 49; ++i) {
                 double* next = rec.cell(std::sin(*v));
                 VEXAPI_Sint(v, next);
                 v = next;
             }
             VEXAPI_Sint(v, out);
         },
         // Entries 49 (the output) down to 9 fold inline; entry 9's operand is written t8.
         "```\nout              = " + repeat("sin(", 41) + "t8" + repeat(")", 41) +
             "        # OUTPUT\n```\n\n"},
        {"shared and named temporaries",
         [](ReportRecording& rec, double* x, double* y, double* out) {
             // Static storage keeps the record alive after the lambda returns, since the report is
             // rendered later by the loop below. Its text1 names the first operand of the addition
             // that cites it, which is how u gets its name.
             static CallSiteRecord names_u{};
             names_u.text1 = "u";
             double* u = rec.cell(*x * *y);
             double* v = rec.cell(*u + *x);
             double* w = rec.cell(std::exp(*v));
             double* sq = rec.cell(*w * *w);
             // Use counts decide the shape. Entry 0 is read twice and carries the name u, so it
             // gets its own line; entry 1 is read once and folds into exp; entry 2 is read by both
             // operands of the product and is written t2; entry 3 is read once and folds into the
             // output.
             VEXAPI_Mtt(x, y, u);
             VEXAPI_Att_DBG(u, x, v, &names_u);
             VEXAPI_Et(v, w);
             VEXAPI_Mtt(w, w, sq);
             VEXAPI_Att(sq, u, out);
         },
         "```\nu                = x * y\nt2               = exp((u + x))\n"
         "out              = (t2 * t2) + u        # OUTPUT\n```\n\n"},
        {"a select pair",
         [](ReportRecording& rec, double* x, double* y, double* out) {
             // Both arms are single-use and fold into if_else as parenthesised operands, while the
             // comparison, entry 2, keeps a line of its own as t2 although the select is its only
             // reader.
             double* a = rec.cell(*x * 2);
             double* b = rec.cell(*y + 1);
             bool c = *x < *y;
             VEXAPI_Mtc(x, 2.0, a);
             VEXAPI_Atc(y, 1.0, b);
             VEXAPI_CmpLT(x, y, &c);
             VEXAPI_If(&c, a, b, out);
         },
         "```\nt2               = x < y\nout              = if_else(t2, (x * 2), (y + 1))        # OUTPUT\n```\n\n"},
    };
    for (const Case& c : cases) {
        ReportRecording rec;
        double* x = rec.input(0.5);
        double* y = rec.input(0.25);
        double* out = rec.cell(0);
        c.record(rec, x, y, out);
        // The codes are taken while the recording is still running, before rec.stop(), and after
        // c.record has written out: the code of out has to be that of its final result.
        u64 out_code = rec.code(out);
        u64 x_code = rec.code(x), y_code = rec.code(y);
        ASSERT_NE(rec.stop(), nullptr) << c.what;
        std::string report = plain_report(rec.tape, {{x_code, "x"}, {y_code, "y"}}, {{out_code, "out"}});
        EXPECT_EQ(formulas(report), c.want) << c.what;
    }
}

// Literals minted as traced leaves at source sites, consumed by a running product.
struct Literals {
    // The input takes the first slot of its bank, RD#1, and acc then points at the latest product.
    // A leaf is not a tape entry, only its multiplication is, so the n-th literal is consumed by
    // entry n - 1 and multiplies t(n - 2), or RD#1 when n is 1.
    ReportRecording rec;
    double* acc;
    std::vector<u64> leaves;
    Literals() { acc = rec.input(1.0); }
    // The leaf is constructed first, at the given site, and only then multiplied in, so that the
    // product has a traced operand to name. Every call makes a new leaf, even for a repeated value
    // and site, which is what the times column counts.
    void use(double value, const CallSiteRecord* site) {
        double* leaf = rec.cell(value);
        VEXAPI_VarConstructor_DBG(leaf, site);
        leaves.push_back(rec.code(leaf));
        double* next = rec.cell(*acc * value);
        VEXAPI_Mtt(acc, leaf, next);
        acc = next;
    }
};

CallSiteRecord literal_site(u32 line, const char* declared, const char* function = "f") {
    // text5 carries the declared variable name that the hardcoded table shows. The directory in
    // the file path is there to be dropped: the rows print m.cpp, not /src/m.cpp.
    CallSiteRecord q{};
    q.file = "/src/m.cpp";
    q.line = line;
    q.function = function;
    q.text5 = declared;
    return q;
}

std::string hardcoded(const std::string& report) { return between(report, "### Hardcoded parameters\n\n", "## 3."); }

// The table rows of the hardcoded section (after its paragraphs).
std::string hardcoded_rows(const std::string& report) {
    // The two layouts have different columns, but both headers begin with the name column, so this
    // one anchor serves both. Without a table the placeholder makes the comparison fail visibly.
    std::string section = hardcoded(report);
    size_t at = section.find("| name |");
    return at == std::string::npos ? "<no table>" : section.substr(at);
}

TEST(HardcodedParameters, RowsNamesAndBothLayouts) {
    const CallSiteRecord rate = literal_site(7, "rate");
    // The null function name of the second site must print as a question mark. Both sites declare
    // k on different lines, so they stay two rows and the name alone no longer tells them apart.
    const CallSiteRecord k3 = literal_site(3, "k"), k4 = literal_site(4, "k", nullptr);
    const CallSiteRecord anonymous = literal_site(9, nullptr);
    // An empty declared name has to behave like a null one: both rows come out as unnamed.
    const CallSiteRecord spaced = literal_site(11, "");
    // A loop of five equal literals, then two sites sharing one name, then unnamed ones.
    Literals t;
    // Equal values from one site collapse into a single row that shows the first slot and the
    // count. The five leaves take D#1 to D#5, so the next literal, 2.0, starts at D#6.
    for (int i = 0; i < 5; ++i) t.use(0.25, &rate);
    t.use(2.0, &k3);
    t.use(3.0, &k4);
    t.use(4.0, &anonymous);
    t.use(-1.0, &spaced);
    ASSERT_NE(t.rec.stop(), nullptr);
    std::string report = plain_report(t.rec.tape, {}, {});
    EXPECT_EQ(hardcoded_rows(report),
              "| name | first varIdx (bank) | value | times | declared |\n|---|---|---|---|---|\n"
              "| `rate` | D#1 | `0.25` | 5 | `f` in `m.cpp:7` |\n"
              "| `k` | D#6 | `2` | 1 | `f` in `m.cpp:3` |\n"
              "| `k` | D#7 | `3` | 1 | `?` in `m.cpp:4` |\n"
              "| _(unnamed)_ | D#8 | `4` | 1 | `f` in `m.cpp:9` |\n"
              "| _(unnamed)_ | D#9 | `-1` | 1 | `f` in `m.cpp:11` |\n\n");
    // The source-model layout drops the slot column. An unnamed row would then have nothing to
    // identify it, so the slot moves next to the unnamed label, while named rows lose it.
    std::string source_model = plain_report(t.rec.tape, {}, {}, VEXAPI_ReportFlag_NoSource | VEXAPI_ReportFlag_SourceModel);
    EXPECT_EQ(hardcoded_rows(source_model),
              "| name | value | times | declared |\n|---|---|---|---|\n"
              "| `rate` | `0.25` | 5 | `f` in `m.cpp:7` |\n"
              "| `k` | `2` | 1 | `f` in `m.cpp:3` |\n"
              "| `k` | `3` | 1 | `?` in `m.cpp:4` |\n"
              "| _(unnamed)_ `D#8` | `4` | 1 | `f` in `m.cpp:9` |\n"
              "| _(unnamed)_ `D#9` | `-1` | 1 | `f` in `m.cpp:11` |\n\n");
    // Operands: a unique name stands alone; a name two sites share carries bank and slot.
    std::string ops = between(report, "### 4b. Recorded operations, in order", "## 5.");
    // Five leaves share this name, yet it stands alone because they come from one site and hold
    // one value. The sixth literal is consumed by entry 5, hence t4 as its other operand in the
    // next check.
    EXPECT_NE(ops.find("= RD#1 * rate\n"), std::string::npos) << ops;
    EXPECT_NE(ops.find("= t4 * k@D#6\n"), std::string::npos) << ops;
    EXPECT_NE(ops.find("= t5 * k@D#7\n"), std::string::npos) << ops;
    EXPECT_NE(ops.find("= t6 * D#8\n"), std::string::npos) << ops;
    EXPECT_NE(ops.find("= t7 * D#9\n"), std::string::npos) << ops;
}

// A code packs the bank in its low four bits and the slot in the rest: code 23 is bank 7, slot 1,
// since 23 = 16 + 7.
std::string var_name(u64 code) {
    return std::string(kBankNames[code & 15]) + "#" + std::to_string(code >> 4);
}

TEST(HardcodedParameters, VaryingValuesReadBackAndWhatCountsAsNamed) {
    const CallSiteRecord rate = literal_site(7, "rate");
    Literals t;
    // One site yielding the values 1 to 5 still makes one row, with the value column showing the
    // range from smallest to largest.
    for (int i = 1; i <= 5; ++i) t.use(i, &rate);
    // Marked inputs with mark sites: parameters unless the caller names them.
    CallSiteRecord pair = literal_site(20, "pair"), mark = literal_site(30, "spot");
    // The two cells of pair share both site and value, while spot and strike share a site but
    // differ in value. Naming only one of the latter shows that a caller's name applies to a
    // single cell, not to its whole mark site.
    double* p1 = t.rec.input(7.0, &pair);
    double* p2 = t.rec.input(7.0, &pair);
    double* spot = t.rec.input(100.0, &mark);
    double* strike = t.rec.input(90.0, &mark);
    double* d1 = t.rec.cell(0), *d2 = t.rec.cell(0);
    // The subtraction is recorded before the addition, and the expected table likewise lists the
    // spot row before the pair row although the pair was marked first.
    VEXAPI_Stt(spot, strike, d1);
    VEXAPI_Att(p1, p2, d2);
    u64 p1_code = t.rec.code(p1), p2_code = t.rec.code(p2);
    u64 spot_code = t.rec.code(spot), strike_code = t.rec.code(strike);
    ASSERT_NE(t.rec.stop(), nullptr);
    // Named spot is no parameter; a row with a null name does not name strike.
    std::vector<VEXAPI_ReportMark> inputs = {{strike_code, nullptr}, {spot_code, "S"}};
    std::string report = plain_report(t.rec.tape, inputs, {});
    std::string head = "| name | first varIdx (bank) | value | times | declared |\n|---|---|---|---|---|\n"
                       "| `rate` | D#1 | `1 .. 5` | 5 | `f` in `m.cpp:7` |\n";
    // This row is about strike, not about the variable called spot: the cell named S by the caller
    // has left the table, and strike keeps the name of the mark site they share.
    EXPECT_EQ(hardcoded_rows(report), head + "| `spot` | " + var_name(strike_code) +
                                          " | `90` | 1 | `f` in `m.cpp:30` |\n"
                                          "| `pair` | " + var_name(p1_code) + " | `7` | 2 | `f` in `m.cpp:20` |\n\n");
    std::string ops = between(report, "### 4b. Recorded operations, in order", "## 5.");
    // Unlike the previous test, the leaves of this site differ in value, so the bare name would be
    // ambiguous and each operand carries its own slot.
    EXPECT_NE(ops.find("= RD#1 * rate@D#1\n"), std::string::npos) << ops;
    EXPECT_NE(ops.find("= t0 * rate@D#2\n"), std::string::npos) << ops;
    EXPECT_NE(ops.find("= S - spot\n"), std::string::npos) << ops;
    // Both operands hold 7 and come from one site, so the shared name needs no slot to tell them
    // apart.
    EXPECT_NE(ops.find("= pair + pair\n"), std::string::npos) << ops;

    // Input-mark values missing from the tape (marked inputs have no frozen value): the pair is
    // read back once of twice, the strike not at all.
    GrowArray<double>& values = t.rec.tape->input_mark_values[p2_code & 15];
    u64 kept = values.size;
    // Setting the size to p2's slot index makes that slot the first one out of range. p1 lies
    // below it and stays readable, while strike was marked after p2 and so falls away as well.
    values.size = p2_code >> 4;
    report = plain_report(t.rec.tape, inputs, {});
    // The size is put back at once, so that the tape is whole again when it is next used or freed.
    values.size = kept;
    EXPECT_EQ(hardcoded_rows(report), head + "| `spot` | " + var_name(strike_code) +
                                          " | _(not read back)_ | 1 | `f` in `m.cpp:30` |\n"
                                          "| `pair` | " + var_name(p1_code) +
                                          " | `7` _(1 of 2 read back)_ | 2 | `f` in `m.cpp:20` |\n\n");
    ops = between(report, "### 4b. Recorded operations, in order", "## 5.");
    // With one of the two values unknown, equality can no longer be shown, so the operands that
    // read pair + pair above now carry bank and slot.
    EXPECT_NE(ops.find("= pair@" + var_name(p1_code) + " + pair@" + var_name(p2_code) + "\n"), std::string::npos)
        << ops;
}

TEST(SourceListing, FindEnclosingFunction) {
    TempDir tmp;
    // The cases below cite this text by line number, so inserting or removing a line here shifts
    // their expected ranges.
    std::string code =
        "#include <cmath>\n"                                        // 1
        "namespace m {\n"                                           // 2
        "double f(double x) {\n"                                    // 3
        "    if (x > 0) {\n"                                        // 4
        "        x = x * 2;\n"                                      // 5
        "    }\n"                                                   // 6
        "    return x;\n"                                           // 7
        "}\n"                                                       // 8
        "double g(double x)\n"                                      // 9
        "{\n"                                                       // 10
        "    return x + 1;\n"                                       // 11
        "}\n"                                                       // 12
        "struct S {\n"                                              // 13
        "    double h(double y) { return y; }\n"                    // 14
        "    double k(double y) {\n"                                // 15
        "        for (int i = 0; i < 3; ++i) { y += i; }\n"         // 16
        "        return y;\n"                                       // 17
        "    }\n"                                                   // 18
        "};\n"                                                      // 19
        "}\n";                                                      // 20
    // Seven and eight nested blocks under a header: the header is the 8th, then the 9th candidate.
    std::string nested7 = "void n() {\n", nested8 = "void n() {\n";
    for (int i = 0; i < 7; ++i) nested7 += "  if (a) {\n";
    for (int i = 0; i < 8; ++i) nested8 += "  if (a) {\n";
    nested7 += "    x;\n" + repeat("  }\n", 7) + "}\n";
    nested8 += "    x;\n" + repeat("  }\n", 8) + "}\n";
    std::string paths[3] = {tmp.file("code.cpp", code), tmp.file("nested7.cpp", nested7),
                            tmp.file("nested8.cpp", nested8)};
    // The cache starts zeroed and has to be enabled before the first lookup. The files it hands
    // out are used only until source_cache_free at the end of the test.
    SourceFileCache cache{};
    cache.enabled = 1;
    struct Case {
        int file;
        u64 line, limit;
        bool found;
        u64 first, last;
    };
    const Case cases[] = {
        {0, 5, 200, true, 3, 8},    // an if block is skipped for its function
        {0, 7, 200, true, 3, 8},    // the closed if block above is passed over
        {0, 3, 200, true, 3, 8},    // the header line itself
        {0, 11, 200, false, 0, 0},  // "{" on a line of its own; then only the namespace
        {0, 14, 200, false, 0, 0},  // a one-line function closes before the search
        {0, 16, 200, true, 15, 18},
        {0, 17, 4, true, 15, 18},   // four lines fit a limit of 4
        {0, 17, 3, false, 0, 0},    // but not a limit of 3
        {0, 1, 200, false, 0, 0},   // the first line is reached without a candidate
        {0, 0, 200, false, 0, 0},
        {0, 21, 200, false, 0, 0},  // beyond the last line
        {1, 9, 200, true, 1, 17},   // the header is the 8th candidate
        {2, 10, 200, false, 0, 0},  // the 9th is not tried
    };
    for (const Case& c : cases) {
        const SourceFile* f = source_file_get(&cache, paths[c.file].c_str());
        ASSERT_NE(f, nullptr);
        u64 first = 0, last = 0;
        bool found = find_enclosing_function(f, c.line, c.limit, &first, &last);
        EXPECT_EQ(found, c.found) << c.file << ":" << c.line;
        // The range is compared only when a function was both found and expected; after a miss
        // first and last hold nothing to check, and a wrong result has already been reported by
        // the line above.
        if (found && c.found) {
            EXPECT_EQ(first, c.first) << c.file << ":" << c.line;
            EXPECT_EQ(last, c.last) << c.file << ":" << c.line;
        }
    }
    source_cache_free(&cache);
}

// A tape whose entries cite the given lines of the given files.
struct CitingTape {
    ReportRecording rec;
    std::vector<CallSiteRecord> sites;
    CitingTape(const std::vector<std::pair<std::string, u32>>& cites) {
        // The vector gets its full size before any address is taken. Growing it inside the loop
        // could move the records whose addresses were already passed to the recorder.
        sites.resize(cites.size());
        double* x = rec.input(1.0);
        double* y = rec.cell(0);
        for (size_t i = 0; i < cites.size(); ++i) {
            sites[i] = CallSiteRecord{};
            sites[i].file = cites[i].first.c_str();
            sites[i].line = cites[i].second;
            // Each citation becomes exactly one entry, in the order given, and overwrites y. The
            // arithmetic is irrelevant; only the file and line of the call site matter to the
            // listing.
            VEXAPI_Att_DBG(x, x, y, &sites[i]);
        }
        rec.stop();
    }
    std::string source_section() {
        VEXAPI_ReportOptions o = report_options(VEXAPI_Report_Full);
        std::string text = report_text(rec.tape, o);
        // The end marker is the first bullet of the limits section when all entries are
        // attributed. The returned text therefore still ends with the heading of section 7, which
        // the budget test relies on.
        return between(text, "of context; ranges closer than 6 lines are merged.\n\n", "* Every tape entry");
    }
};

std::string numbered(int count, const std::string& text = "x;") {
    std::string out;
    // Each line ends with its own number, so a listing that prints the wrong line beside a number
    // fails the text comparison.
    for (int n = 1; n <= count; ++n) out += text + " // " + std::to_string(n) + "\n";
    return out;
}

// A loaded tape's call sites name paths of the stream: its report reads them only when the caller
// sets the loaded-source flag; the tape recorded here reads its own files either way.
TEST(SourceListing, LoadedTapeReadsItsFilesOnlyOnRequest) {
    TempDir tmp;
    const std::string file = tmp.file("model.cpp", numbered(20, "quoted_line();"));
    CitingTape t({{file, 4}, {file, 9}});
    // The first call passes no buffer and only asks for the size; the second has to write exactly
    // that many bytes, otherwise the stream handed to the loader would be incomplete.
    const u64 n = VEXAPI_Ctl_TapeSaveBytes(t.rec.tape, 0, nullptr, 0);
    std::vector<u8> stream(n);
    ASSERT_EQ(VEXAPI_Ctl_TapeSaveBytes(t.rec.tape, 0, stream.data(), n), n);
    Tape* loaded = VEXAPI_Ctl_TapeLoadBytes(stream.data(), n);
    ASSERT_NE(loaded, nullptr);
    auto report = [](const Tape* tape, u32 kind, u32 flags) {
        VEXAPI_ReportOptions o = report_options(kind, flags);
        o.range_end = 1;
        return report_text(tape, o);
    };
    for (u32 kind : {u32{VEXAPI_Report_Full}, u32{VEXAPI_Report_Range}}) {
        const std::string recorded = report(t.rec.tape, kind, 0);
        // This is asserted first because the comparisons that follow would prove little if the
        // recorded tape's own report quoted no source.
        ASSERT_NE(recorded.find("quoted_line(); // 4"), std::string::npos) << kind;
        EXPECT_EQ(report(t.rec.tape, kind, VEXAPI_ReportFlag_LoadedSource), recorded);
        const std::string quiet = report(loaded, kind, VEXAPI_ReportFlag_NoSource);
        EXPECT_EQ(quiet.find("quoted_line"), std::string::npos);
        // Without the flag the loaded tape's report must equal the one with source switched off,
        // down to the last character. The next check shows that NoSource wins when both flags are
        // set.
        EXPECT_EQ(report(loaded, kind, 0), quiet) << kind;
        EXPECT_EQ(report(loaded, kind, VEXAPI_ReportFlag_LoadedSource | VEXAPI_ReportFlag_NoSource), quiet);
        EXPECT_EQ(report(loaded, kind, VEXAPI_ReportFlag_LoadedSource), recorded) << kind;
        EXPECT_EQ(report(loaded, kind, VEXAPI_ReportFlag_LoadedSource | VEXAPI_ReportFlag_SourceModel),
                  report(t.rec.tape, kind, VEXAPI_ReportFlag_SourceModel));
    }
    VEXAPI_Ctl_FreeTape(loaded);
}

TEST(SourceListing, WholeFilesRangesAndMerging) {
    TempDir tmp;
    // The two files straddle the limit: 1500 lines are still shown whole, 1501 lines are cut into
    // ranges.
    std::string short_file = tmp.file("short.cpp", numbered(1500));
    std::string long_file = tmp.file("long.cpp", numbered(1501));
    std::string missing = tmp.path + "/missing.cpp";
    // Cited lines 700 and 705 merge (700 +- 3 and 705 +- 3 lie within 6 lines); 720 stands apart,
    // 1 and 1501 are clipped to the file.
    CitingTape t({{short_file, 700}, {long_file, 720}, {long_file, 705}, {long_file, 700}, {missing, 3},
                  {long_file, 1}, {long_file, 1501}, {long_file, 0}});
    std::string s = t.source_section();
    std::string whole = "### `" + short_file +
                        "`\n\n1 cited line(s); WHOLE FILE shown (including code no recording executed — that code is "
                        "still part of the model).\n\n```cpp\n";
    ASSERT_EQ(s.rfind(whole, 0), 0u) << s.substr(0, 400);
    EXPECT_NE(s.find("```cpp\n     1 | x; // 1\n"), std::string::npos);
    EXPECT_NE(s.find("\n>  700 | x; // 700\n"), std::string::npos);
    EXPECT_NE(s.find("\n  1500 | x; // 1500\n```\n\n"), std::string::npos);
    // The next file's heading serves as the end marker, which works because files are listed in
    // the order they are first cited and the missing file follows the long one.
    std::string ranges = between(s, "### `" + long_file + "`\n\n", "### `" + missing);
    std::string want = "6 cited line(s); shown as whole enclosing functions.\n\n";
    // Builds one expected listing block: cited lines get a > in the first column, the others a
    // space, followed by the number in five columns.
    auto range = [](u64 first, u64 last, std::vector<u64> cited) {
        std::string out = "```cpp\n";
        for (u64 n = first; n <= last; ++n) {
            char head[32];
            bool mark = std::find(cited.begin(), cited.end(), n) != cited.end();
            std::snprintf(head, sizeof head, "%c%5u | ", mark ? '>' : ' ', static_cast<unsigned>(n));
            out += head + std::string("x; // ") + std::to_string(n) + "\n";
        }
        return out + "```\n\n";
    };
    want += range(1, 4, {0, 1}) + range(697, 708, {700, 705}) + range(717, 723, {720}) + range(1498, 1501, {1501});
    EXPECT_EQ(ranges, want);
    EXPECT_NE(s.find("### `" + missing + "`\n\n_not readable at report time_\n\n"), std::string::npos);
}

TEST(SourceListing, TheBudgetEndsTheSectionAfterTheRangeThatPassesIt) {
    TempDir tmp;
    // 1500 lines of 590 characters count exactly 900,000: no notice. One more character passes it.
    std::string line590(590, 'a');
    std::string exact = tmp.file("exact.cpp", repeat(line590 + "\n", 1500));
    std::string over = tmp.file("over.cpp", "b" + repeat(line590 + "\n", 1500));
    std::string next = tmp.file("next.cpp", "int next;\n");
    std::string notice = "_source budget exhausted — remaining ranges omitted_\n\n";
    {
        CitingTape t({{exact, 1}});
        std::string s = t.source_section();
        EXPECT_EQ(s.find(notice), std::string::npos);
        // Ending in exactly this text shows that the last source line was written out and that the
        // limits heading follows its fence with nothing in between.
        std::string tail = line590 + "\n```\n\n## 7. Limits of this report\n\n";
        EXPECT_EQ(s.substr(s.size() - tail.size()), tail);
    }
    {
        CitingTape t({{over, 1}, {next, 1}});
        VEXAPI_ReportOptions o = report_options(VEXAPI_Report_Full);
        std::string text = report_text(t.rec.tape, o);
        size_t at = text.find("```\n\n" + notice + "## 7. Limits of this report\n\n");
        EXPECT_NE(at, std::string::npos);
        // Once the budget is passed, later files lose even their heading, so the name must not
        // occur anywhere in the report, not just in the source section.
        EXPECT_EQ(text.find("next.cpp`"), std::string::npos);
    }
    // A long file: ranges of 7 lines of 60,000 characters count 420,070 each, so the notice follows
    // the third range; the fourth is not listed.
    std::string wide(60000, 'w');
    std::string text;
    // Only the lines within three of a multiple of 300 are wide, which are the ranges cited below.
    // With 2000 lines the file is too long to be shown whole. Two ranges count 840,140 and stay
    // within the budget; the third brings it to 1,260,210.
    for (int n = 1; n <= 2000; ++n) text += (n % 300 >= 297 || n % 300 <= 3 ? wide : "w") + "\n";
    std::string big = tmp.file("big.cpp", text);
    CitingTape t({{big, 300}, {big, 600}, {big, 900}, {big, 1200}, {next, 1}});
    std::string s = t.source_section();
    EXPECT_NE(s.find("\n>  900 | w"), std::string::npos);
    EXPECT_EQ(s.find("\n> 1200 | w"), std::string::npos);
    EXPECT_EQ(s.find("next.cpp"), std::string::npos);
    size_t third = s.find(">  900 | ");
    ASSERT_NE(third, std::string::npos);
    // Both searches start at the third range and must land on the same spot: the first closing
    // fence after it is the one followed by the notice, so nothing was listed in between.
    EXPECT_EQ(s.find("```\n\n" + notice, third), s.find("```\n\n", third));
}

TEST(FullReport, WithoutCallSitesAndWithPassiveConversions) {
    // This recording runs without source tracing, so the call sites passed to the two operations
    // below must leave no mark: the report counts 0 of 2 entries as attributed.
    ReportRecording rec(false);
    CallSiteRecord ignored{};
    ignored.file = "/src/ignored.cpp";
    ignored.function = "ignored";
    double* x = rec.input(2.0);
    double* y = rec.input(3.0);
    double* z = rec.cell(6.0);
    double* w = rec.cell(7.0);
    VEXAPI_Mtt_DBG(x, y, z, &ignored);
    VEXAPI_Atc_DBG(z, 1.0, w, &ignored);
    char flag = 0;
    // The same site is hit twice and another once: two sites with three conversions. The kind=3 in
    // the report is not the fourth argument, which is 3 here but 1 for the other site.
    VEXAPI_iVarExtractPassive(z, "/src/m.cpp", 12, 3, 0, &flag);
    VEXAPI_iVarExtractPassive(z, "/src/m.cpp", 12, 3, 0, &flag);
    VEXAPI_iVarExtractPassive(w, "n.cpp", 5, 1, 0, &flag);
    u64 xc = rec.code(x), yc = rec.code(y), wc = rec.code(w);
    ASSERT_NE(rec.stop(), nullptr);
    ASSERT_EQ(VEXAPI_Ctl_GetTapePassiveWarningsCount(rec.tape), 2u);
    // Flag 0 leaves the source section switched on, so its empty form is checked too. Listing x as
    // the output xo as well covers an output that no operation produced.
    std::string text = plain_report(rec.tape, {{xc, "x"}, {yc, "y"}}, {{wc, "w"}, {xc, "xo"}}, 0);
    // The lambda captures text by reference, so after each reassignment further down the same
    // helper searches the new report.
    auto has = [&](const std::string& part) { return text.find(part) != std::string::npos; };
    EXPECT_TRUE(has("| entries with source attribution | 0 / 2  (0%) |\n")) << text;
    EXPECT_TRUE(has("| distinct source files | 0 |\n| distinct source lines | 0 |\n"));
    EXPECT_TRUE(has("| active-to-passive SITES | 2  **non-zero — see the limits section** |\n"
                    "| active-to-passive CONVERSIONS (sum over sites) | 3 |\n"));
    EXPECT_TRUE(has("| `xo` | RD#1 | (leaf / constant) |\n"));
    EXPECT_TRUE(has("| `w` | 2 | `x`, `y` | _none_ |\n| `xo` | 0 | _none_ | `x`, `y` |\n"));
    EXPECT_TRUE(has("```\nw                = (x * y) + 1        # OUTPUT\n```\n\n```\nxo = <leaf>\n```\n\n"));
    EXPECT_TRUE(has("```\n\n  # -  (no debug info — recorded outside an instrumented TU, or source tracing off)\n"
                    "t0                 = x * y\nw                  = t0 + 1        # OUTPUT\n```\n\n"));
    EXPECT_TRUE(has("|---|---|---|---|\n| `(unattributed)` | 2 | - | - |\n\n## 6. Source\n\n"));
    EXPECT_TRUE(has("ranges closer than 6 lines are merged.\n\n## 7. Limits of this report\n\n"
                    "* **2 of 2 entries carry NO source attribution.**\n"
                    "  Either they were recorded by compiled code outside an instrumented\n"
                    "  translation unit, or the recording did not opt into\n"
                    "  `VEXAPI_RecOpt_SourceTracing = 1` (attribution is dropped at record\n"
                    "  time then). They are on the tape and in the dependency analysis —\n"
                    "  they are not missing from the model, only from the source listing.\n"
                    "* **3 active-to-passive conversion(s) at 2 distinct SITE(S).** Each froze a value\n"
                    "  or a branch direction at RECORD time. The dependency graph above\n"
                    "  is the graph as recorded; a frozen branch can make it wrong at\n"
                    "  other inputs.\n"
                    "  * `/src/m.cpp:12` kind=3 count=2\n"
                    "  * `n.cpp:5` kind=3 count=1\n"
                    "* The tape is ONE recorded path."))
        << text;
    // A range report lists the passive conversions of the whole tape too.
    VEXAPI_ReportOptions o = report_options(VEXAPI_Report_Range, VEXAPI_ReportFlag_NoSource);
    o.range_begin = 1;
    o.range_end = 2;
    text = report_text(rec.tape, o);
    EXPECT_TRUE(has("* **1 of 1 entries carry NO source attribution.**\n")) << text;
    EXPECT_TRUE(has("  * `/src/m.cpp:12` kind=3 count=2\n  * `n.cpp:5` kind=3 count=1\n"));
    // An empty range at the end of the tape.
    o.range_begin = 50;
    o.range_end = 60;
    text = report_text(rec.tape, o);
    EXPECT_TRUE(has("It covers entries `[2, 2)` of a 2-entry tape — 0 entries, 0.0% of it.")) << text;
    EXPECT_TRUE(has("| entries with source attribution | 0 / 0 |\n"));
    EXPECT_TRUE(has("## 7. Limits of this report\n\n* Every tape entry carries source attribution.\n"));
}

TEST(FullReport, RecycledSlotsUnsuppliedValuesAndNoNamedTemporaries) {
    ReportRecording rec;
    double* x = rec.input(2.0);
    double* y = rec.input(3.0);
    double* t = rec.cell(4.0);
    VEXAPI_Att(x, x, t);
    // A result is placed while its operand still holds a slot, so the five results alternate
    // between two slots. The first two are new and the remaining three are the reuse events the
    // report counts.
    for (int i = 0; i < 4; ++i) VEXAPI_Att(t, x, t);  // each result takes the slot the last one released
    u64 xc = rec.code(x), yc = rec.code(y), tc = rec.code(t);
    ASSERT_NE(rec.stop(), nullptr);
    VEXAPI_ReportMark inputs[2] = {{xc, "x"}, {yc, "y"}}, outputs[1] = {{tc, "t"}};
    double value = 2.0;
    VEXAPI_ReportOptions o = report_options(VEXAPI_Report_Full, VEXAPI_ReportFlag_NoSource);
    // The larger size goes with the value fields set below. Only one value is given for two
    // inputs, so y has to be shown as not supplied rather than with whatever lies behind the
    // array.
    o.size = VEXAPI_ReportOptions_SizeWithValues;
    o.inputs = inputs;
    o.input_count = 2;
    o.outputs = outputs;
    o.output_count = 1;
    o.input_values = &value;
    o.input_value_count = 1;
    std::string text = report_text(rec.tape, o);
    EXPECT_NE(text.find("## 2. Variables\n\n"
                        "**Tape slot recycling is ACTIVE on this tape**: 2 distinct bank\n"
                        "slots carry 5 results, with 3 slot reuse event(s). A released slot\n"
                        "goes on the free list and the next allocation takes it — and release is\n"
                        "not only scope exit: `a = c + b;` releases `a`'s previous slot at the\n"
                        "assignment. So a bank slot such as `RD#7` names SEVERAL unrelated\n"
                        "values over this tape's life and is NOT a variable identity.\n\n"
                        "Record with `VEXAPI_RecOpt_DisableSlotRecycling = 1` to give every\n"
                        "value its own slot (costs memory: bank population becomes\n"
                        "values-ever-created rather than peak-live).\n\n**Name corroboration.**"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("| `x` | RD#1 | `2` | differentiable input |\n"
                        "| `y` | RD#2 | _(not supplied)_ | differentiable input |\n"),
              std::string::npos);
    EXPECT_NE(text.find("| symbol | recorded at | source |\n|---|---|---|\n"
                        "| _(none — no consumer named a temporary)_ | | |\n\n## 3. Input"),
              std::string::npos)
        << text;
    // Recycled slots still resolve to their latest writer: 6 * 2.
    EXPECT_NE(text.find("t                = ((((x + x) + x) + x) + x) + x   = 12        # OUTPUT\n"), std::string::npos)
        << formulas(text);
}

// Peak resident memory of the process in KiB.
long peak_rss_kib() {
    // The peak never falls, so a difference of two readings shows only growth beyond the highest
    // point reached before. Linux gives ru_maxrss in KiB.
    struct rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

TEST(FullReport, AMillionEntryTapeReportsARangeNearItsEndInBoundedMemory) {
    constexpr u64 kEntries = 1000000;
    ReportRecording rec;
    CallSiteRecord site{};
    site.file = "/src/loop.cpp";
    site.line = 4;
    site.function = "loop";
    double* x = rec.input(1.0);
    double* acc = rec.cell(0.0);
    // This unattributed entry is number 0 and gives acc its first slot; the loop starts at 1 so
    // that the tape holds exactly kEntries entries.
    VEXAPI_Atc(x, 0.0, acc);
    for (u64 i = 1; i < kEntries; ++i) VEXAPI_Att_DBG(acc, x, acc, &site);
    u64 xc = rec.code(x), out = rec.code(acc);
    ASSERT_NE(rec.stop(), nullptr);
    ASSERT_EQ(VEXAPI_Ctl_TapeSize(rec.tape), kEntries);

    VEXAPI_ReportMark inputs[1] = {{xc, "x"}}, outputs[1] = {{out, "sum"}};
    double value = 1.0;
    VEXAPI_ReportOptions o = report_options(VEXAPI_Report_Range, VEXAPI_ReportFlag_NoSource);
    o.size = VEXAPI_ReportOptions_SizeWithValues;
    o.range_begin = kEntries - 50;
    o.range_end = kEntries;
    o.inputs = inputs;
    o.input_count = 1;
    o.outputs = outputs;
    o.output_count = 1;
    o.input_values = &value;
    o.input_value_count = 1;

    // Read after recording, so the memory of the tape itself is already part of the baseline and
    // only what the report adds is measured.
    long before = peak_rss_kib();
    std::string text = report_text(rec.tape, o);
    long grown = peak_rss_kib() - before;
    ASSERT_FALSE(text.empty());
    // 50 of 1,000,000 entries is 0.005 percent, which prints as 0.0 with one decimal.
    EXPECT_NE(text.find("It covers entries `[999950, 1000000)` of a 1000000-entry tape — 50 entries, 0.0% of it."),
              std::string::npos);
    // The range starts at entry 999950, whose first operand is the result of entry 999949. That is
    // the single value coming from before the range.
    EXPECT_NE(text.find("> 1 operand(s) here were produced EARLIER"), std::string::npos);
    // 40 entries fold inline below the output; the next operand is its t-name.
    EXPECT_NE(text.find("sum              = " + repeat("(", 40) + "t999958 + x)" + repeat(" + x)", 39) + " + x        # OUTPUT"),
              std::string::npos)
        << formulas(text);
#if !defined(__SANITIZE_ADDRESS__)
    // The limit of 4 MiB is checked only without the address sanitizer, whose own bookkeeping
    // raises the resident memory.
    EXPECT_LT(grown, 4096) << "KiB";  // a whole-tape entry table alone would take about 70 MiB
#else
    (void)grown;
#endif

    // Every working array is sized by the range, not by the tape.
    ReportState s;
    // The report stages are run by hand, in this order, so that the working arrays can be
    // inspected before report_state_free releases them. Each stage uses what the previous one left
    // in the state.
    report_state_init(&s, rec.tape, &o);
    ASSERT_TRUE(report_gather(&s) && report_forward_values(&s));
    tape_report_full(&s);
    EXPECT_EQ(s.failed, 0);
    // A range of 50 entries leaves room for rounding the capacity up to 64, whereas an array sized
    // by the tape would exceed the bound by far.
    EXPECT_LE(s.entries.capacity, 64u);
    EXPECT_LE(s.values.capacity, 64u);
    EXPECT_LE(s.formula_visited.capacity, 64u);
    // The same options must give a text of the same length as the earlier call, which ties this
    // inspected state to the report checked above.
    EXPECT_EQ(s.text.length, text.size());
    report_state_free(&s);
}

// Every allocation of a full or range report, failed one at a time: the result is 0 and nothing
// leaks (the sanitizer build checks the leaks).
TEST(FullReport, EveryAllocationFailureGivesZero) {
    TempDir tmp;
    std::string model = tmp.file("model.cpp", "double f(double x, double y) {\n  double p = x * y;\n"
                                              "  double k = 0.5;\n  return exp(p) * k + p;\n}\n");
    CallSiteRecord s2{}, s3{}, s4{}, s4b{};
    for (CallSiteRecord* q : {&s2, &s3, &s4, &s4b}) {
        q->file = model.c_str();
        q->function = "f";
        q->via = "op";
    }
    s2.line = 2, s3.line = 3, s4.line = 4, s4b.line = 4;
    s3.text5 = "k";
    s4.text1 = "p";
    s4b.text2 = "p";
    ReportRecording rec;
    double* x = rec.input(2.0);
    double* y = rec.input(3.0);
    double* k = rec.cell(0.5);
    VEXAPI_VarConstructor_DBG(k, &s3);
    double* p = rec.cell(6.0), *e = rec.cell(0), *m = rec.cell(0), *r = rec.cell(0);
    bool c = true;
    double* sel = rec.cell(0);
    VEXAPI_Mtt_DBG(x, y, p, &s2);
    VEXAPI_Et_DBG(p, e, &s4);
    VEXAPI_Mtt_DBG(e, k, m, &s4);
    VEXAPI_Att_DBG(m, p, r, &s4b);
    // The comparison, the select and the scaled result add entries of other shapes to the
    // arithmetic above. They are numbers 4, 5 and 6.
    VEXAPI_CmpLT(x, y, &c);
    VEXAPI_If(&c, r, p, sel);
    VEXAPI_Mtc(sel, 0.25, r);
    // Ten more entries in ten functions of a long file: merged ranges and grown row indexes.
    std::string long_file = tmp.file("long.cpp", numbered(1600, "void g() { y; }"));
    static const char* const functions[10] = {"g0", "g1", "g2", "g3", "g4", "g5", "g6", "g7", "g8", "g9"};
    // Sized once, before the loop passes addresses of its elements to the recorder; growing it
    // later could move them.
    std::vector<CallSiteRecord> more(10);
    for (int i = 0; i < 10; ++i) {
        more[i] = CallSiteRecord{};
        more[i].file = long_file.c_str();
        // The cited lines are 50, 150 and so on up to 950. At 1600 lines the file is over the
        // limit for being shown whole, so the listing has to build ranges.
        more[i].line = static_cast<u32>(100 * i + 50);
        more[i].function = functions[i];
        VEXAPI_Atc_DBG(r, 1.0, r, &more[i]);
    }
    // r has been overwritten by the scaled select and by the ten additions, so its code is the
    // last result on the tape. m is an intermediate result, listed as a second output.
    VEXAPI_ReportMark inputs[2] = {{rec.code(x), "x"}, {rec.code(y), "y"}};
    VEXAPI_ReportMark outputs[2] = {{rec.code(r), "r"}, {rec.code(m), "m"}};
    ASSERT_NE(rec.stop(), nullptr);
    double values[2] = {2.0, 3.0};
    struct Case {
        u32 kind, flags;
        u64 begin, end;
    };
    // The tape has 17 entries, 0 to 16. The range from 2 to 6 covers the second product, the
    // addition, the comparison and the select; the range from 3 to 17 runs to the end and takes in
    // all ten sites of the long file.
    const Case cases[] = {
        {VEXAPI_Report_Full, 0, 0, 0},
        {VEXAPI_Report_Full, VEXAPI_ReportFlag_SourceModel, 0, 0},
        {VEXAPI_Report_Range, 0, 2, 6},
        {VEXAPI_Report_Range, VEXAPI_ReportFlag_SourceModel, 3, 17},
    };
    for (const Case& c : cases) {
        VEXAPI_ReportOptions o = report_options(c.kind, c.flags);
        o.size = VEXAPI_ReportOptions_SizeWithValues;
        o.range_begin = c.begin;
        o.range_end = c.end;
        o.inputs = inputs;
        o.input_count = 2;
        o.outputs = outputs;
        o.output_count = 2;
        o.input_values = values;
        o.input_value_count = 2;
        // The label at the end tells which kind and flags were being tried, since all four cases
        // go through the same helper.
        expect_every_allocation_failure_gives_zero(rec.tape, o, 20,
                                                   "kind " + std::to_string(c.kind) + " flags " + std::to_string(c.flags));
    }
}

}  // namespace
