// Golden texts of the full and range report over a small traced model: the default and the
// source-model layouts, a range with inbound operands, a range over the whole tape, and the
// report without source. The expected texts are written out from the document's definition.
#include <cmath>
#include <cstdio>
#include <string>

#include "report_fixture.h"
#include "temp_dir.h"

using namespace vexang::testing_support;

namespace {

using u32 = uint32_t;
using u64 = uint64_t;

// Records one small model by hand, asks for its report under several options and compares the
// result with golden texts. GoldenTape writes the model's source to a temporary file and records
// the operations with call sites that point into it. golden_options turns the variable codes saved
// there into marked inputs and outputs. A full comparison joins section constants and small
// builder functions in report order, fills in the path where the source listing appears, and hands
// both texts to expect_text. Counts that depend on the range or the flags are passed to the
// builders or written in the test.
const char* const kModelSource =
    "double model(double spot, double vol) {\n"
    "    double k = 1.5;\n"
    "    double a = spot * k;\n"
    "    double b = vol * k;\n"
    "    double c = a + b;\n"
    "    double e = exp(c);\n"
    "    double s = spot < vol ? e : c;\n"
    "    double out1 = sqrt(s - b);\n"
    "    double out2 = e * a * 0.5;\n"
    "    return out1 + out2;\n"
    "}\n";

// The model above, recorded operation by operation with its call sites; k is a literal minted
// as a traced leaf at line 2.
struct GoldenTape : ::testing::Test {
    // Members are destroyed in reverse order, so rec frees its tape while the call-site records,
    // the path string they point into and the temporary file still exist. Keep rec below them.
    TempDir tmp;
    std::string path;
    CallSiteRecord sites[12]{};
    ReportRecording rec;
    // Variable codes, not values: the low four bits give the bank and the rest the slot.
    u64 spot = 0, vol = 0, k = 0, out1 = 0, out2 = 0;
    // Fills record n in place and returns its address, so that it can be written inside a
    // recording call. file is the bare pointer from path.c_str(), so path must be assigned before
    // the first call and left alone afterwards. Using an index again overwrites the record: spot
    // and vol share record 0, which works because both pass the same fields.
    CallSiteRecord* site(int n, u32 line, const char* text1, const char* text2, const char* via) {
        CallSiteRecord& q = sites[n];
        q.file = path.c_str();
        q.line = line;
        q.function = "model";
        q.text1 = text1;
        q.text2 = text2;
        q.via = via;
        return &q;
    }
    void SetUp() override {
        // The text has to be on disk because the report reads it to check names and to print the
        // listing. The line numbers passed to site count from 1 in kModelSource.
        path = tmp.file("model.cpp", kModelSource);
        // The recording calls take addresses. The cells live in a deque, where adding at the end
        // leaves earlier elements in place, so these pointers stay good as more cells are made.
        double* cs = rec.input(2.0, site(0, 1, nullptr, nullptr, nullptr));
        double* cv = rec.input(3.0, site(0, 1, nullptr, nullptr, nullptr));
        double* ck = rec.cell(1.5);
        site(1, 2, nullptr, nullptr, nullptr)->text5 = "k";
        VEXAPI_VarConstructor_DBG(ck, &sites[1]);
        // The cells are given their results before the operations are recorded: 2 * 1.5 = 3, 3 *
        // 1.5 = 4.5 and 3 + 4.5 = 7.5.
        double* ca = rec.cell(3.0);
        double* cb = rec.cell(4.5);
        double* cc = rec.cell(7.5);
        double* ce = rec.cell(std::exp(7.5));
        // 2 < 3 holds, so the select yields exp(7.5) from ce and not the 7.5 of cc. The comparison
        // and the select both get the address of cond, and the golden texts expect that link: t4
        // is the condition of t5 and s.
        bool cond = true;
        double* csel = rec.cell(std::exp(7.5));
        double* cd = rec.cell(std::exp(7.5) - 4.5);
        double* co1 = rec.cell(std::sqrt(std::exp(7.5) - 4.5));
        double* ct = rec.cell(std::exp(7.5) * 3.0);
        double* co2 = rec.cell(std::exp(7.5) * 3.0 * 0.5);
        // The order of these calls fixes the entry numbers in the golden texts, starting at t0.
        // Moving or adding one shifts the `t<entry>` names, the "produced at" column and the
        // meaning of the range bounds used in the tests.
        VEXAPI_Mtt_DBG(cs, ck, ca, site(2, 3, "spot", "k", "operator*"));
        VEXAPI_Mtt_DBG(cv, ck, cb, site(3, 4, "vol", "k", "operator*"));
        VEXAPI_Att_DBG(ca, cb, cc, site(4, 5, "a", "b", "operator+"));
        VEXAPI_Et_DBG(cc, ce, site(5, 6, "c", nullptr, "exp"));
        VEXAPI_CmpLT_DBG(cs, cv, &cond, site(6, 7, "spot", "vol", "operator<"));
        VEXAPI_If_DBG(&cond, ce, cc, csel, site(7, 7, nullptr, nullptr, "iif"));
        VEXAPI_Stt_DBG(csel, cb, cd, site(8, 8, "s", "b", "operator-"));
        VEXAPI_Sqrtt_DBG(cd, co1, site(9, 8, nullptr, nullptr, "sqrt"));
        VEXAPI_Mtt_DBG(ce, ca, ct, site(10, 9, "e", "a", "operator*"));
        VEXAPI_Mtc_DBG(ct, 0.5, co2, site(11, 9, nullptr, nullptr, "operator*"));
        spot = rec.code(cs), vol = rec.code(cv), k = rec.code(ck);
        out1 = rec.code(co1), out2 = rec.code(co2);
        // A fatal failure in SetUp keeps the test body from running, so no text is compared for a
        // tape that was not recorded.
        ASSERT_NE(rec.stop(), nullptr);
        // Ten calls give eleven entries, because the select records an IfTrue and an IfFalse.
        ASSERT_EQ(VEXAPI_Ctl_TapeSize(rec.tape), 11u);
    }
};

// Replaces every "{PATH}" of a golden text with the model's path.
std::string with_path(std::string text, const std::string& path) {
    // Each search starts again at the beginning, so the path must not contain the placeholder
    // itself or the loop would not end. The 6 is the length of "{PATH}"; a text without it comes
    // back unchanged.
    for (size_t at; (at = text.find("{PATH}")) != std::string::npos;) text.replace(at, 6, path);
    return text;
}

// Compares line by line first, so that a failure names the first differing line.
void expect_text(const std::string& got, const std::string& want) {
    size_t a = 0, b = 0;
    int line = 1;
    while (a < got.size() && b < want.size()) {
        // When no newline is left, substr takes the rest of the text, so a last line without a
        // newline is compared too.
        size_t ea = got.find('\n', a), eb = want.find('\n', b);
        std::string la = got.substr(a, ea == std::string::npos ? std::string::npos : ea - a);
        std::string lb = want.substr(b, eb == std::string::npos ? std::string::npos : eb - b);
        if (la != lb) {
            ADD_FAILURE() << "line " << line << "\n got: [" << la << "]\nwant: [" << lb << "]";
            return;
        }
        // One text has no further newline, hence no next line to step to; the comparison after the
        // loop decides about the rest.
        if (ea == std::string::npos || eb == std::string::npos) break;
        a = ea + 1, b = eb + 1, ++line;
    }
    // Catches what the loop lets through, such as one text being the start of the other. For "x"
    // against "x\n" the single line agrees, the loop breaks, and the test fails here.
    EXPECT_EQ(got, want);
}

const char kOpening[] = R"(# VEXA tape

Generated from a sealed VEXA-NG tape. Every operation below was
actually recorded by the running model; nothing is inferred from
reading source. The source sections below are the exact code the
tape entries cite.

)";

// The summary table is cut into pieces because the entry rows and the count of distinct lines
// differ between reports. The tests put the distinct-lines row between this piece and
// kSummaryPassive.
const char kSummaryTail[] = R"(| marked inputs | 2 |
| marked outputs | 2 |
| distinct source files | 1 |
)";

// The pool holds 0.5 and the +0.0 of entry 0; k is a leaf and not counted. The text stops after a
// space because the census follows on the same line.
const char kSummaryPassive[] = R"(| constants pool | 2 |
| active-to-passive SITES | 0 |
| active-to-passive CONVERSIONS (sum over sites) | 0 |

**Operation census.** )";

const char kWholeSummary[] = R"(## 1. Summary

| | |
|---|---|
| tape entries | 11 |
| entries with source attribution | 11 / 11  (100%) |
)";

// MulTT x4 covers a, b, e * a and also the multiplication by 0.5, as a constant operand gives no
// mnemonic of its own. The order is not that of recording: AddTT comes first although entry 0 is a
// multiplication.
const char kWholeCensus[] =
    "AddTT x1, SubTT x1, MulTT x4, ExpT x1, CmpLT x1, SqrtT x1, IfTrue x1, IfFalse x1\n\n";

// Gives the wording for a tape without slot reuse only. slots is still one below results here,
// because both halves of the select write the slot of s: 10 for 11 on the whole tape, 4 for 5 in
// the range [4, 9).
std::string recycling(u64 slots, u64 results) {
    return "## 2. Variables\n\n**Tape slot recycling left no reuse on this tape** (recorded with\n"
           "`VEXAPI_RecOpt_DisableSlotRecycling`, or simply never recycled):\n" +
           std::to_string(slots) + " distinct bank slots for " + std::to_string(results) +
           " results, zero reuse. Every value has\n"
           "its own slot here, so a varIdx IS a stable variable identity on this\ntape.\n\n";
}

// The counts cover names taken from consuming operations, not those of marked outputs. On the
// whole tape these are a, b, c, e and s: 5 kept with source, 5 unchecked without. In the range [4,
// 9) only s is produced inside, which leaves 1.
std::string corroboration(u64 kept, u64 dropped, u64 unchecked) {
    return "**Name corroboration.** A name taken from a consuming operation is an\n"
           "assumption, and source that REASSIGNS a variable breaks it. Every name\n"
           "below was therefore checked against the source line that produced the\n"
           "value, and dropped where the source does not carry it: **" +
           std::to_string(kept) + " kept, " + std::to_string(dropped) + "\ndropped as uncorroborated, " +
           std::to_string(unchecked) +
           " unchecked** (no readable source line).\n\n"
           "Either way this report names temporaries `t<entry>` after the entry that\n"
           "produced them, which is unique by construction and does not depend on\n"
           "which recycling rule was in force.\n\n";
}

// The range [4, 9) has no such section, since k is used by entries 0 and 1 alone. The table head
// is kept out of the constant because the source-model layout has no varIdx column.
const char kHardcodedIntro[] = R"(### Hardcoded parameters

Numbers the model consumed that the CALLER never supplied — literals
written into the source, such as `Real tolerance = 1e-6;`. Each is a leaf
of the computation exactly as a supplied input is, so each is a value
this valuation depends on and nobody chose at run time.

They carry no sensitivity, because nothing seeds them. That is the point:
they are an exposure the risk report cannot show you.

One row per source site; `times` counts how often that line's value
entered the computation (a literal in a loop mints one leaf per iteration).

)";

const char kDependencyHead[] = R"(## 3. Input to output dependency

Derived from the tape's producer graph, not from reading source: an
input is REACHED iff a chain of recorded operations connects it to the
output. An input that is not reached has EXACTLY ZERO sensitivity.

| output | ops | reached inputs | not reached |
|---|---|---|---|
)";

// The ops column counts the entries an output depends on, its own included. out1 needs entries 0
// to 8, so 9. out2 needs entries 0 to 3, 9 and 10, so 6; the comparison and the select do not lead
// to it.
const char kWholeDependency[] = R"(| `out1` | 9 | `spot`, `vol` | _none_ |
| `out2` | 6 | `spot`, `vol` | _none_ |
)";

const char kComputationHead[] = R"(
## 4. Computation

### 4a. Output formulas (folded)

Single-use unnamed temporaries are inlined; NAMED values and any
value used more than once stay as references, so shared
subexpressions remain visible rather than being duplicated.

)";

// entries is the size of the reported range, not of the tape. The paragraph is absent when the
// options carry no input values.
std::string values_paragraph(u64 evaluated, u64 entries) {
    return "Each line carries the value it took AT THE RECORDING POINT, evaluated\n"
           "by one forward walk of the sealed tape from the caller-supplied input\n"
           "values, the constants pool and the frozen leaves. The tape is ONE\n"
           "recorded path at one input set: these numbers describe THIS recording,\n"
           "not the model at other inputs. A line WITHOUT a value depends on an\n"
           "operation this walk does not evaluate (the iInt family, LowerBound)\n"
           "or on an unvalued leaf — no value is ever guessed. " +
           std::to_string(evaluated) + " of " + std::to_string(entries) +
           " computation\nentries evaluated.\n\n";
}

// Shows the folding. t7 and t9 are unnamed and used once, so they vanish into sqrt((s - b)) and (e
// * a) * 0.5; the inner brackets belong to the inlined operand. t4 stays because both halves of
// the select use it, and the pair becomes one if_else with e in place of t5. Lines that both
// outputs need are repeated in each block.
const char kWholeFormulas[] = R"(```
a                = spot * k   = 3
b                = vol * k   = 4.5
c                = a + b   = 7.5
e                = exp(c)   = 1808.0424144560632
t4               = spot < vol   = 1
s                = if_else(t4, e, c)   = 1808.0424144560632
out1             = sqrt((s - b))   = 42.46813410612789        # OUTPUT
```

```
a                = spot * k   = 3
b                = vol * k   = 4.5
c                = a + b   = 7.5
e                = exp(c)   = 1808.0424144560632
out2             = (e * a) * 0.5   = 2712.063621684095        # OUTPUT
```

)";

// Ends right behind the opening fence; the list that follows brings its own newline, since an
// empty line comes before each source heading.
const char kOperationsHead[] = R"(### 4b. Recorded operations, in order

`t<i>` is the value produced by entry `i`. Constants are shown as
their values, read back from the tape's constants pool.

```
)";

const char kCallStructureHead[] = R"(## 5. Recording call structure

Which function recorded how many operations, from the attribution on
each entry. `via` is the immediate (inlined) caller the plugin
recorded, i.e. the recording helper the operator used.

| function | entries | source file | via |
|---|---|---|---|
)";

const char kListingIntro[] = R"(Every source range the tape cites, extracted once and merged. `>`
marks a line that recorded at least one operation. Ranges carry 3 lines
of context; ranges closer than 6 lines are merged.

)";

// cited lists line numbers with a comma on both sides, such as ",7,8,", and only decides which
// lines get the `>` mark, as the whole file is printed each time. cited_count is printed as given,
// so it must agree with the list.
std::string model_listing(u64 cited_count, const std::string& cited) {
    // Repeats kModelSource line by line, so the two have to be edited together, along with the 11
    // here and in the loop.
    static const char* const lines[11] = {
        "double model(double spot, double vol) {", "    double k = 1.5;", "    double a = spot * k;",
        "    double b = vol * k;", "    double c = a + b;", "    double e = exp(c);",
        "    double s = spot < vol ? e : c;", "    double out1 = sqrt(s - b);", "    double out2 = e * a * 0.5;",
        "    return out1 + out2;", "}"};
    std::string out = "### `{PATH}`\n\n" + std::to_string(cited_count) +
                      " cited line(s); WHOLE FILE shown (including code no recording executed — that code is "
                      "still part of the model).\n\n```cpp\n";
    for (int n = 1; n <= 11; ++n) {
        char number[32];
        std::snprintf(number, sizeof number, ",%d,", n);
        out += cited.find(number) != std::string::npos ? ">" : " ";
        std::snprintf(number, sizeof number, "%5d | ", n);
        out += number;
        out += lines[n - 1];
        out += "\n";
    }
    return out + "```\n\n";
}

const char kLimitsTail[] = R"(* Zero active-to-passive conversions at zero sites: no derivative was
  lost and no branch was frozen during recording.
* The tape is ONE recorded path. Control flow that did not execute at
  record time is absent by construction.
* Names come from DWARF via the LLVM debug-info plugin. A value whose
  consumers never named it appears as `t<entry>`; that is a naming gap,
  not a gap in the computation.
)";

// spot and vol take slots 1 and 2 and the traced results the next ones, which puts out1 in 9 and
// out2 in 11; k sits in another bank as D#1. The text ends without an empty line, which the test
// has to add.
const char kWholeVariables[] = R"(### Inputs

| name | varIdx (bank) | value at recording | role |
|---|---|---|---|
| `spot` | RD#1 | `2` | differentiable input |
| `vol` | RD#2 | `3` | differentiable input |

### Outputs

| name | varIdx (bank) | produced at |
|---|---|---|
| `out1` | RD#9 | entry 8, model.cpp:8 |
| `out2` | RD#11 | entry 10, model.cpp:9 |

### Named intermediates

| symbol | recorded at | source |
|---|---|---|
| `a` | t0 | model.cpp:3 |
| `b` | t1 | model.cpp:4 |
| `c` | t2 | model.cpp:5 |
| `e` | t3 | model.cpp:6 |
| `s` | t6 | model.cpp:7 |
)";

const char kWholeOperations[] = R"(
  # model.cpp:3  in model
a                  = spot * k   = 3

  # model.cpp:4  in model
b                  = vol * k   = 4.5

  # model.cpp:5  in model
c                  = a + b   = 7.5

  # model.cpp:6  in model
e                  = exp(c)   = 1808.0424144560632

  # model.cpp:7  in model
t4                 = spot < vol   = 1
t5                 = if_true(t4, e)   = 1808.0424144560632
s                  = if_else(t4, t5, c)   = 1808.0424144560632

  # model.cpp:8  in model
t7                 = s - b   = 1803.5424144560632
out1               = sqrt(t7)   = 42.46813410612789        # OUTPUT

  # model.cpp:9  in model
t9                 = e * a   = 5424.12724336819
out2               = t9 * 0.5   = 2712.063621684095        # OUTPUT
```

)";

// Storage for what the options only point to. It must outlive the options made from it, so each
// test holds one as a local.
struct Marks {
    VEXAPI_ReportMark inputs[2];
    VEXAPI_ReportMark outputs[2];
    // values[i] belongs to inputs[i]. They equal the recorded inputs, so the forward walk gives
    // the recorded results again.
    double values[2] = {2.0, 3.0};
};

VEXAPI_ReportOptions golden_options(Marks& m, const GoldenTape& g, u32 kind, u32 flags, bool values) {
    m.inputs[0] = {g.spot, "spot"};
    m.inputs[1] = {g.vol, "vol"};
    m.outputs[0] = {g.out1, "out1"};
    m.outputs[1] = {g.out2, "out2"};
    VEXAPI_ReportOptions o = report_options(kind, flags);
    o.inputs = m.inputs;
    o.input_count = 2;
    o.outputs = m.outputs;
    o.output_count = 2;
    if (values) {
        // report_options sets the shorter size, under which the value fields are ignored, so size
        // has to be raised along with filling them.
        o.size = VEXAPI_ReportOptions_SizeWithValues;
        o.input_values = m.values;
        o.input_value_count = 2;
    }
    return o;
}

TEST_F(GoldenTape, DefaultLayout) {
    // Checks the code layout that the golden texts rest on, slot * 16 + bank, where bank 7 prints
    // as RD: spot is 1 * 16 + 7 = 23 and out1 is 9 * 16 + 7 = 151.
    ASSERT_EQ(spot, (u64{1} << 4) | 7);
    ASSERT_EQ(out1, (u64{9} << 4) | 7);
    Marks m;
    std::string got = report_text(rec.tape, golden_options(m, *this, VEXAPI_Report_Full, 0, true));
    std::string want = std::string(kOpening) + kWholeSummary + kSummaryTail + "| distinct source lines | 7 |\n" +
                       kSummaryPassive + kWholeCensus + recycling(10, 11) + corroboration(5, 0, 0) + kWholeVariables +
                       "\n" + kHardcodedIntro +
                       "| name | first varIdx (bank) | value | times | declared |\n|---|---|---|---|---|\n"
                       "| `k` | D#1 | `1.5` | 1 | `model` in `model.cpp:2` |\n\n" +
                       kDependencyHead + kWholeDependency + kComputationHead + values_paragraph(11, 11) +
                       kWholeFormulas + kOperationsHead + kWholeOperations + kCallStructureHead +
                       "| `model` | 11 | model.cpp | `operator*`, `operator+`, `exp`, `operator<`, `iif`, "
                       "`operator-`, ... |\n\n"
                       "## 6. Source\n\n" +
                       kListingIntro + model_listing(7, ",3,4,5,6,7,8,9,") +
                       "## 7. Limits of this report\n\n* Every tape entry carries source attribution.\n" + kLimitsTail;
    expect_text(got, with_path(want, path));
    EXPECT_EQ(got.rfind("# VEXA tape\n\nGenerated from a sealed VEXA-NG tape.", 0), 0u);

    // A range over the whole tape is the full report: no banner, the plain entry count.
    for (u64 end : {u64{11}, u64{1000}}) {
        VEXAPI_ReportOptions o = golden_options(m, *this, VEXAPI_Report_Range, 0, true);
        // range_begin is still 0 from report_options. An end of 1000 is cut to the tape size, so
        // both rounds cover [0, 11).
        o.range_end = end;
        EXPECT_EQ(report_text(rec.tape, o), got) << end;
    }
}

TEST_F(GoldenTape, SourceModelLayout) {
    Marks m;
    std::string got =
        report_text(rec.tape, golden_options(m, *this, VEXAPI_Report_Full, VEXAPI_ReportFlag_SourceModel, true));
    std::string want = std::string(kOpening) + kWholeSummary + kSummaryTail + "| distinct source lines | 7 |\n" +
                       kSummaryPassive + kWholeCensus +
                       R"(## 2. What the trace pins

The tape does not replace the source; it tells you WHICH of the
source's paths this run took, with which constants, and how many
times each line ran. Read it as the pin, and the source section as
the model.

### 2.1 Constants that entered the computation

Read back from the tape's constants pool — these are the numeric
literals the recorded path actually used.

```
0.5  
```

### 2.2 Source lines that recorded, and how many times

A count above 1 is a LOOP TRIP COUNT: the line ran that many times
on this path. A line in the source section that is absent here did
not execute on this recording.

**Cite the FUNCTION and the CODE, not the line number.** The line
numbers here are for your navigation; they move when the file is
edited, and a bare "line 55" does not even say which file. The
function name and the source text do not move.

| function | code | file | ran |
|---|---|---|---:|
| `model` | `double a = spot * k;` | `model.cpp:3` | 1 |
| `model` | `double b = vol * k;` | `model.cpp:4` | 1 |
| `model` | `double c = a + b;` | `model.cpp:5` | 1 |
| `model` | `double e = exp(c);` | `model.cpp:6` | 1 |
| `model` | `double s = spot < vol ? e : c;` | `model.cpp:7` | 3 |
| `model` | `double out1 = sqrt(s - b);` | `model.cpp:8` | 2 |
| `model` | `double out2 = e * a * 0.5;` | `model.cpp:9` | 2 |

)" + kHardcodedIntro + "| name | value | times | declared |\n|---|---|---|---|\n"
                                             "| `k` | `1.5` | 1 | `model` in `model.cpp:2` |\n\n" +
                       kDependencyHead + kWholeDependency + kComputationHead + values_paragraph(11, 11) +
                       kWholeFormulas +
                       "## 5. The model, as source\n\n"
                       "WHOLE FUNCTIONS, including the branches this recording did not\n"
                       "take. One tape is one path; the source is the model. `>` marks a\n"
                       "line that recorded at least one operation on THIS path.\n\n" +
                       kListingIntro + model_listing(7, ",3,4,5,6,7,8,9,") +
                       "## 6. Limits of this report\n\n* Every tape entry carries source attribution.\n" + kLimitsTail;
    expect_text(got, with_path(want, path));
}

TEST_F(GoldenTape, RangeWithInboundOperands) {
    Marks m;
    VEXAPI_ReportOptions o = golden_options(m, *this, VEXAPI_Report_Range, 0, true);
    // Entries 4 to 8 use e, c and b, made by entries 3, 2 and 1, which gives the 3 inbound
    // operands. spot and vol are marked inputs and do not count.
    o.range_begin = 4;
    o.range_end = 9;
    std::string got = report_text(rec.tape, o);
    // Inbound operands print as bank and slot, so e, c and b become RD#6, RD#5 and RD#4. A line
    // that depends on one has no value, which leaves t4 as the 1 of 5 evaluated. out2 comes from
    // entry 10, outside the range, so it appears as a leaf with 0 operations and reaches no input.
    std::string want = std::string(kOpening) +
                       R"(> **THIS IS A RANGE REPORT.** It covers entries `[4, 9)` of a 11-entry tape — 5 entries, 45.5% of it. Everything below describes THAT
> SLICE, not the model as a whole.
>
> 3 operand(s) here were produced EARLIER on the tape and are
> shown as inbound values rather than followed to their source, so a
> formula below may bottom out in a value this document does not
> derive. (Marked inputs are not counted — they have no producer
> anywhere, and are leaves in the whole-tape report too.)

## 1. Summary

| | |
|---|---|
| tape entries | 5 of 11 (this report covers [4, 9)) |
| entries with source attribution | 5 / 5  (100%) |
)" + kSummaryTail + "| distinct source lines | 2 |\n" +
                       kSummaryPassive + "SubTT x1, CmpLT x1, SqrtT x1, IfTrue x1, IfFalse x1\n\n" +
                       recycling(4, 5) + corroboration(1, 0, 0) +
                       R"(### Inputs

| name | varIdx (bank) | value at recording | role |
|---|---|---|---|
| `spot` | RD#1 | `2` | differentiable input |
| `vol` | RD#2 | `3` | differentiable input |

### Outputs

| name | varIdx (bank) | produced at |
|---|---|---|
| `out1` | RD#9 | entry 8, model.cpp:8 |
| `out2` | RD#11 | (leaf / constant) |

### Named intermediates

| symbol | recorded at | source |
|---|---|---|
| `s` | t6 | model.cpp:7 |

)" + kDependencyHead + "| `out1` | 5 | `spot`, `vol` | _none_ |\n| `out2` | 0 | _none_ | `spot`, `vol` |\n" +
                       kComputationHead + values_paragraph(1, 5) +
                       R"(```
t4               = spot < vol   = 1
s                = if_else(t4, RD#6, RD#5)
out1             = sqrt((s - RD#4))        # OUTPUT
```

```
out2 = <leaf>
```

)" + kOperationsHead + R"(
  # model.cpp:7  in model
t4                 = spot < vol   = 1
t5                 = if_true(t4, RD#6)
s                  = if_else(t4, t5, RD#5)

  # model.cpp:8  in model
t7                 = s - RD#4
out1               = sqrt(t7)        # OUTPUT
```

)" + kCallStructureHead + "| `model` | 5 | model.cpp | `operator<`, `iif`, `operator-`, `sqrt` |\n\n" +
                       "## 6. Source\n\n" + kListingIntro + model_listing(2, ",7,8,") +
                       "## 7. Limits of this report\n\n* Every tape entry carries source attribution.\n" + kLimitsTail;
    expect_text(got, with_path(want, path));

    // Entries 1 to 3 only use what was made inside them or is a leaf: the self-contained banner.
    o.range_begin = 0;
    o.range_end = 3;
    got = report_text(rec.tape, o);
    // 3 of 11 entries is 27.3%. k is used here without being marked, yet it is no inbound operand
    // because no entry produced it. The search text runs on to the first heading, so nothing may
    // stand between banner and summary.
    EXPECT_NE(got.find("It covers entries `[0, 3)` of a 11-entry tape — 3 entries, 27.3% of it. Everything below "
                       "describes THAT\n> SLICE, not the model as a whole.\n>\n"
                       "> No operand here depends on an entry outside the range, so this slice\n"
                       "> is self-contained: every value it uses is either a marked input, a\n"
                       "> constant, or computed within the range.\n\n## 1. Summary\n"),
              std::string::npos)
        << got;
}

TEST_F(GoldenTape, WithoutSourceOrValues) {
    Marks m;
    const std::string variables = kWholeVariables;
    // Takes the outputs and named tables from kWholeVariables, as only the inputs table changes by
    // losing its value column. If that table head is reworded, the search fails and substr throws.
    const std::string outputs_and_named = variables.substr(variables.find("\n| name | varIdx (bank) | produced at"));
    std::string got =
        report_text(rec.tape, golden_options(m, *this, VEXAPI_Report_Full, VEXAPI_ReportFlag_NoSource, false));
    // Unchecked names are still used. Line numbers and the count of 7 lines come from the call
    // sites, so they remain although no source is read. Section 6 is absent while the limits keep
    // number 7.
    std::string want = std::string(kOpening) + kWholeSummary + kSummaryTail + "| distinct source lines | 7 |\n" +
                       kSummaryPassive + kWholeCensus + recycling(10, 11) + corroboration(0, 0, 5) +
                       R"(### Inputs

| name | varIdx (bank) | role |
|---|---|---|
| `spot` | RD#1 | differentiable input |
| `vol` | RD#2 | differentiable input |

### Outputs
)" + outputs_and_named +
                       "\n" + kHardcodedIntro +
                       "| name | first varIdx (bank) | value | times | declared |\n|---|---|---|---|---|\n"
                       "| `k` | D#1 | `1.5` | 1 | `model` in `model.cpp:2` |\n\n" +
                       kDependencyHead + kWholeDependency + kComputationHead +
                       R"(```
a                = spot * k
b                = vol * k
c                = a + b
e                = exp(c)
t4               = spot < vol
s                = if_else(t4, e, c)
out1             = sqrt((s - b))        # OUTPUT
```

```
a                = spot * k
b                = vol * k
c                = a + b
e                = exp(c)
out2             = (e * a) * 0.5        # OUTPUT
```

)" + kOperationsHead + R"(
  # model.cpp:3  in model
a                  = spot * k

  # model.cpp:4  in model
b                  = vol * k

  # model.cpp:5  in model
c                  = a + b

  # model.cpp:6  in model
e                  = exp(c)

  # model.cpp:7  in model
t4                 = spot < vol
t5                 = if_true(t4, e)
s                  = if_else(t4, t5, c)

  # model.cpp:8  in model
t7                 = s - b
out1               = sqrt(t7)        # OUTPUT

  # model.cpp:9  in model
t9                 = e * a
out2               = t9 * 0.5        # OUTPUT
```

)" + kCallStructureHead +
                       "| `model` | 11 | model.cpp | `operator*`, `operator+`, `exp`, `operator<`, `iif`, "
                       "`operator-`, ... |\n\n"
                       "## 7. Limits of this report\n\n* Every tape entry carries source attribution.\n" +
                       kLimitsTail;
    // Without a source listing there is no full path to fill in; the other sections print just the
    // file name.
    expect_text(got, want);
}

}  // namespace
