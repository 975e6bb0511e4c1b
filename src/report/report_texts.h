// The fixed texts of the full and range report, exactly as the document carries them (UTF-8;
// the em dash is three bytes). printf conversions are filled by the writers.
#pragma once

namespace vexang::report_texts {

// The hardcoded-parameters section up to its table.
inline constexpr const char kHardcodedIntro[] =
    "### Hardcoded parameters\n"
    "\n"
    "Numbers the model consumed that the CALLER never supplied — literals\n"
    "written into the source, such as `Real tolerance = 1e-6;`. Each is a leaf\n"
    "of the computation exactly as a supplied input is, so each is a value\n"
    "this valuation depends on and nobody chose at run time.\n"
    "\n"
    "They carry no sensitivity, because nothing seeds them. That is the point:\n"
    "they are an exposure the risk report cannot show you.\n"
    "\n"
    "One row per source site; `times` counts how often that line's value\n"
    "entered the computation (a literal in a loop mints one leaf per iteration).\n"
    "\n";
// Four columns. A row is put together from pieces: the name cell, the value cell, the count, and
// kHardcodedDeclared as the closing cell.
inline constexpr const char kHardcodedHeadSourceModel[] =
    "| name | value | times | declared |\n"
    "|---|---|---|---|\n";
// Five columns: the varIdx cell sits between name and value, so a row under this head needs one
// cell more than under the source-model head.
inline constexpr const char kHardcodedHeadDefault[] =
    "| name | first varIdx (bank) | value | times | declared |\n"
    "|---|---|---|---|---|\n";
// Fills the name cell and opens the next one. The text argument is shown in backticks behind the
// unnamed marker, because this layout has no varIdx column to tell such rows apart.
inline constexpr const char kHardcodedUnnamedSourceModel[] = "| _(unnamed)_ `%s` | ";
inline constexpr const char kHardcodedUnnamedDefault[] = "| _(unnamed)_ | ";
// Takes the number read back, then the total: 3 and 5 give " _(3 of 5 read back)_". It starts with
// a space and leaves the cell open, so it goes behind a value that is already written.
inline constexpr const char kHardcodedPartlyReadBack[] = " _(%llu of %llu read back)_";
// Stands for the whole value cell and closes it, unlike the partly-read-back suffix, so the count
// can follow directly.
inline constexpr const char kHardcodedNotReadBack[] = "_(not read back)_ | ";
// Last cell of a row in both layouts: declaration text, path, then a 32-bit line number. It ends
// the row with its newline.
inline constexpr const char kHardcodedDeclared[] = "`%s` in `%s:%u` |\n";
// Section headings of the two layouts.
inline constexpr const char kVariablesHeading[] =
    "## 2. Variables\n"
    "\n";
// Carries the same section number as kVariablesHeading, so a document takes one or the other.
inline constexpr const char kPinsHeading[] =
    "## 2. What the trace pins\n"
    "\n";
inline constexpr const char kDependencyHeading[] =
    "## 3. Input to output dependency\n"
    "\n";
// Opens section 4 and its first subsection in one text; kOperationsHeading adds only the 4b
// subheading and relies on this one having come first.
inline constexpr const char kComputationHeading[] =
    "## 4. Computation\n"
    "\n"
    "### 4a. Output formulas (folded)\n"
    "\n";
inline constexpr const char kOperationsHeading[] =
    "### 4b. Recorded operations, in order\n"
    "\n";
// Number 5 is also used by kSourceHeadingSourceModel, so this section fits only the default
// numbering, where the source listing is section 6.
inline constexpr const char kCallStructureHeading[] =
    "## 5. Recording call structure\n"
    "\n";
inline constexpr const char kSourceHeadingDefault[] =
    "## 6. Source\n"
    "\n";
// One number lower than in the default layout, because no call-structure section comes before it;
// the limits heading moves down in the same way.
inline constexpr const char kSourceHeadingSourceModel[] =
    "## 5. The model, as source\n"
    "\n";
inline constexpr const char kLimitsHeadingDefault[] =
    "## 7. Limits of this report\n"
    "\n";
inline constexpr const char kLimitsHeadingSourceModel[] =
    "## 6. Limits of this report\n"
    "\n";
// Title paragraph and range banner.
inline constexpr const char kOpening[] =
    "Generated from a sealed VEXA-NG tape. Every operation below was\n"
    "actually recorded by the running model; nothing is inferred from\n"
    "reading source. The source sections below are the exact code the\n"
    "tape entries cite.\n"
    "\n";
// Takes begin, end, the tape's entry count, the range's entry count and a double percentage. For
// 100, 350, 1000, 250 and 25.0 it reads "[100, 350) of a 1000-entry tape" with "250 entries,
// 25.0%". The last line is a bare ">", which keeps the quote open for whichever of the two texts
// below follows.
inline constexpr const char kRangeBanner[] =
    "> **THIS IS A RANGE REPORT.** It covers entries `[%llu, %llu)` of a %llu-entry tape — %llu entries, %.1f%% of it. Everything below describes THAT\n"
    "> SLICE, not the model as a whole.\n"
    ">\n";
// Continues the banner's quote, so each line needs its ">"; the blank line at the end closes the
// quote. The count leaves out marked inputs, as the text itself promises.
inline constexpr const char kRangeInbound[] =
    "> %llu operand(s) here were produced EARLIER on the tape and are\n"
    "> shown as inbound values rather than followed to their source, so a\n"
    "> formula below may bottom out in a value this document does not\n"
    "> derive. (Marked inputs are not counted — they have no producer\n"
    "> anywhere, and are leaves in the whole-tape report too.)\n"
    "\n";
// The counterpart for a count of zero: its claim holds only if no operand of the range was
// produced before the range.
inline constexpr const char kRangeSelfContained[] =
    "> No operand here depends on an entry outside the range, so this slice\n"
    "> is self-contained: every value it uses is either a marked input, a\n"
    "> constant, or computed within the range.\n"
    "\n";
// Summary.
inline constexpr const char kSummaryHead[] =
    "## 1. Summary\n"
    "\n"
    "| | |\n"
    "|---|---|\n";
// Takes the range's entry count, the tape's entry count, begin and end, in that order: 250, 1000,
// 100, 350.
inline constexpr const char kSummaryEntriesRange[] = "| tape entries | %llu of %llu (this report covers [%llu, %llu)) |\n";
inline constexpr const char kSummaryEntries[] = "| tape entries | %llu |\n";
// Leaves the row open after the two counts, so the writer has to add the closing bar and newline.
inline constexpr const char kSummaryAttributed[] = "| entries with source attribution | %llu / %llu";
inline constexpr const char kSummaryInputs[] = "| marked inputs | %llu |\n";
inline constexpr const char kSummaryOutputs[] = "| marked outputs | %llu |\n";
inline constexpr const char kSummaryFiles[] = "| distinct source files | %llu |\n";
inline constexpr const char kSummaryLines[] = "| distinct source lines | %llu |\n";
inline constexpr const char kSummaryPool[] = "| constants pool | %llu |\n";
// The string directly behind the count is a slot for a suffix such as kSummaryPassiveNonZero,
// which brings its own leading spaces.
inline constexpr const char kSummaryPassiveSites[] = "| active-to-passive SITES | %llu%s |\n";
inline constexpr const char kSummaryPassiveNonZero[] = "  **non-zero — see the limits section**";
// Differs from the row above in what it counts: one site that converted ten times adds 1 there and
// 10 here.
inline constexpr const char kSummaryConversions[] = "| active-to-passive CONVERSIONS (sum over sites) | %llu |\n";
// The leading blank line ends the summary table, which would otherwise take this paragraph in as
// another row. The text stops after a space, so the census continues on the same line.
inline constexpr const char kCensusLead[] =
    "\n"
    "**Operation census.** ";
// Variables (default layout).
inline constexpr const char kRecyclingActive[] =
    "**Tape slot recycling is ACTIVE on this tape**: %llu distinct bank\n"
    "slots carry %llu results, with %llu slot reuse event(s). A released slot\n"
    "goes on the free list and the next allocation takes it — and release is\n"
    "not only scope exit: `a = c + b;` releases `a`'s previous slot at the\n"
    "assignment. So a bank slot such as `RD#7` names SEVERAL unrelated\n"
    "values over this tape's life and is NOT a variable identity.\n"
    "\n"
    "Record with `VEXAPI_RecOpt_DisableSlotRecycling = 1` to give every\n"
    "value its own slot (costs memory: bank population becomes\n"
    "values-ever-created rather than peak-live).\n"
    "\n";
// Takes slots, then results, in the same order as kRecyclingActive but without the reuse count. It
// states zero reuse, so it is true only when no slot was produced twice.
inline constexpr const char kRecyclingNone[] =
    "**Tape slot recycling left no reuse on this tape** (recorded with\n"
    "`VEXAPI_RecOpt_DisableSlotRecycling`, or simply never recycled):\n"
    "%llu distinct bank slots for %llu results, zero reuse. Every value has\n"
    "its own slot here, so a varIdx IS a stable variable identity on this\n"
    "tape.\n"
    "\n";
// The counts go in as kept, dropped, unchecked, the order in which ReportState declares them.
inline constexpr const char kNameCorroboration[] =
    "**Name corroboration.** A name taken from a consuming operation is an\n"
    "assumption, and source that REASSIGNS a variable breaks it. Every name\n"
    "below was therefore checked against the source line that produced the\n"
    "value, and dropped where the source does not carry it: **%llu kept, %llu\n"
    "dropped as uncorroborated, %llu unchecked** (no readable source line).\n"
    "\n";
// "Either way" refers back to the two recycling texts, so this paragraph makes sense only after
// one of them.
inline constexpr const char kTemporaryNames[] =
    "Either way this report names temporaries `t<entry>` after the entry that\n"
    "produced them, which is unique by construction and does not depend on\n"
    "which recycling rule was in force.\n"
    "\n";
// Head for reports with recording-time values. Its rows need a value cell between kMarkRow and
// kInputRole.
inline constexpr const char kInputsHeadValues[] =
    "### Inputs\n"
    "\n"
    "| name | varIdx (bank) | value at recording | role |\n"
    "|---|---|---|---|\n";
// Head without the value column: kInputRole follows kMarkRow directly, and a value cell here would
// push the role out of its column.
inline constexpr const char kInputsHead[] =
    "### Inputs\n"
    "\n"
    "| name | varIdx (bank) | role |\n"
    "|---|---|---|\n";
// Fills the name and varIdx cells and opens the third: "p" and "RD#7" give "| `p` | RD#7 | ". The
// inputs and outputs tables both start with these two columns.
inline constexpr const char kMarkRow[] = "| `%s` | %s | ";
// A complete value cell for an input without a given value; it belongs only under
// kInputsHeadValues.
inline constexpr const char kNotSupplied[] = "_(not supplied)_ | ";
inline constexpr const char kInputRole[] = "differentiable input |\n";
// Starts with a blank line so that the inputs table ends before this heading.
inline constexpr const char kOutputsHead[] =
    "\n"
    "### Outputs\n"
    "\n"
    "| name | varIdx (bank) | produced at |\n"
    "|---|---|---|\n";
// Content for the "produced at" cell of an output that no entry produced. It does not close the
// cell or the row.
inline constexpr const char kLeafOrConstant[] = "(leaf / constant)";
inline constexpr const char kNamedHeading[] =
    "\n"
    "### Named intermediates\n"
    "\n";
inline constexpr const char kNamedHead[] =
    "| symbol | recorded at | source |\n"
    "|---|---|---|\n";
// A full three-cell row, so the table keeps its shape when there is nothing to list.
inline constexpr const char kNamedNone[] = "| _(none — no consumer named a temporary)_ | | |\n";
// What the trace pins (source-model layout).
inline constexpr const char kPinsIntro[] =
    "The tape does not replace the source; it tells you WHICH of the\n"
    "source's paths this run took, with which constants, and how many\n"
    "times each line ran. Read it as the pin, and the source section as\n"
    "the model.\n"
    "\n";
inline constexpr const char kConstantsHeading[] =
    "### 2.1 Constants that entered the computation\n"
    "\n";
// Ends by opening a code fence that it does not close; the writer must close it after the
// constants, or the rest of the document is shown as code.
inline constexpr const char kConstantsIntro[] =
    "Read back from the tape's constants pool — these are the numeric\n"
    "literals the recorded path actually used.\n"
    "\n"
    "```\n";
inline constexpr const char kSourceLinesHeading[] =
    "### 2.2 Source lines that recorded, and how many times\n"
    "\n";
inline constexpr const char kSourceLinesIntro[] =
    "A count above 1 is a LOOP TRIP COUNT: the line ran that many times\n"
    "on this path. A line in the source section that is absent here did\n"
    "not execute on this recording.\n"
    "\n"
    "**Cite the FUNCTION and the CODE, not the line number.** The line\n"
    "numbers here are for your navigation; they move when the file is\n"
    "edited, and a bare \"line 55\" does not even say which file. The\n"
    "function name and the source text do not move.\n"
    "\n";
// The "---:" aligns the last column, the run count, to the right.
inline constexpr const char kSourceLinesHead[] =
    "| function | code | file | ran |\n"
    "|---|---|---|---:|\n";
// Begins by closing the code cell, so the writer puts the function and code cells before it. Takes
// the path, a 32-bit line number and a 64-bit count.
inline constexpr const char kSourceLinesTail[] = " | `%s:%u` | %llu |\n";
// Dependency table.
inline constexpr const char kDependencyIntro[] =
    "Derived from the tape's producer graph, not from reading source: an\n"
    "input is REACHED iff a chain of recorded operations connects it to the\n"
    "output. An input that is not reached has EXACTLY ZERO sensitivity.\n"
    "\n";
// Four columns, of which kDependencyRow fills the first two and opens the third; the reached and
// unreached inputs and the end of the row are written separately.
inline constexpr const char kDependencyHead[] =
    "| output | ops | reached inputs | not reached |\n"
    "|---|---|---|---|\n";
inline constexpr const char kDependencyRow[] = "| `%s` | %llu | ";
// Formulas and operations.
inline constexpr const char kFormulasIntro[] =
    "Single-use unnamed temporaries are inlined; NAMED values and any\n"
    "value used more than once stay as references, so shared\n"
    "subexpressions remain visible rather than being duplicated.\n"
    "\n";
// The only conversions are the two counts near the end: evaluated entries first, then all
// computation entries.
inline constexpr const char kFormulasValues[] =
    "Each line carries the value it took AT THE RECORDING POINT, evaluated\n"
    "by one forward walk of the sealed tape from the caller-supplied input\n"
    "values, the constants pool and the frozen leaves. The tape is ONE\n"
    "recorded path at one input set: these numbers describe THIS recording,\n"
    "not the model at other inputs. A line WITHOUT a value depends on an\n"
    "operation this walk does not evaluate (the iInt family, LowerBound)\n"
    "or on an unvalued leaf — no value is ever guessed. %llu of %llu computation\n"
    "entries evaluated.\n"
    "\n";
// For an output with no formula to show. It closes a code fence that must already be open.
inline constexpr const char kFormulaLeaf[] =
    "%s = <leaf>\n"
    "```\n"
    "\n";
// Ends a formula's last line and closes its fence, so no newline may be written before it.
// kOutputMark has the same spacing but neither newline nor fence, for use inside the operations
// listing.
inline constexpr const char kFormulaOutputTail[] =
    "        # OUTPUT\n"
    "```\n"
    "\n";
// Leaves its code fence open for the whole operations listing, which the writer has to close.
inline constexpr const char kOperationsIntro[] =
    "`t<i>` is the value produced by entry `i`. Constants are shown as\n"
    "their values, read back from the tape's constants pool.\n"
    "\n"
    "```\n";
// Goes behind an operation in place of a source location, on the same line, hence the leading
// spaces and no newline.
inline constexpr const char kNoDebugInfo[] = "  (no debug info — recorded outside an instrumented TU, or source tracing off)";
inline constexpr const char kOutputMark[] = "        # OUTPUT";
// Call structure.
inline constexpr const char kCallStructureIntro[] =
    "Which function recorded how many operations, from the attribution on\n"
    "each entry. `via` is the immediate (inlined) caller the plugin\n"
    "recorded, i.e. the recording helper the operator used.\n"
    "\n";
inline constexpr const char kCallStructureHead[] =
    "| function | entries | source file | via |\n"
    "|---|---|---|---|\n";
// Has no backticks of its own, because kCallStructureRow puts them around its first argument.
inline constexpr const char kUnattributed[] = "(unattributed)";
// The file cell has no backticks, unlike the function cell, so its argument must bring any markup
// it needs. The "via" cell stays open for the writer to fill and close.
inline constexpr const char kCallStructureRow[] = "| `%s` | %llu | %s | ";
// Source listing.
inline constexpr const char kSourceModelListingIntro[] =
    "WHOLE FUNCTIONS, including the branches this recording did not\n"
    "take. One tape is one path; the source is the model. `>` marks a\n"
    "line that recorded at least one operation on THIS path.\n"
    "\n";
// Both numbers are 32-bit: the context lines first, then the distance below which ranges are
// merged.
inline constexpr const char kListingIntro[] =
    "Every source range the tape cites, extracted once and merged. `>`\n"
    "marks a line that recorded at least one operation. Ranges carry %u lines\n"
    "of context; ranges closer than %u lines are merged.\n"
    "\n";
// A whole section for one path. By the source cache's rules it also covers files that are empty or
// above the size limit, not just missing ones.
inline constexpr const char kFileNotReadable[] =
    "### `%s`\n"
    "\n"
    "_not readable at report time_\n"
    "\n";
// This text and kFunctionsMode are fragments without a final period, made for the last string of
// kFileHeading, which adds the period.
inline constexpr const char kWholeFileMode[] = "WHOLE FILE shown (including code no recording executed — that code is still part of the model)";
inline constexpr const char kFunctionsMode[] = "shown as whole enclosing functions";
// Takes the path, the number of cited lines and the mode text.
inline constexpr const char kFileHeading[] =
    "### `%s`\n"
    "\n"
    "%llu cited line(s); %s.\n"
    "\n";
inline constexpr const char kBudgetExhausted[] =
    "_source budget exhausted — remaining ranges omitted_\n"
    "\n";
// Limits.
inline constexpr const char kLimitsUnattributed[] =
    "* **%llu of %llu entries carry NO source attribution.**\n"
    "  Either they were recorded by compiled code outside an instrumented\n"
    "  translation unit, or the recording did not opt into\n"
    "  `VEXAPI_RecOpt_SourceTracing = 1` (attribution is dropped at record\n"
    "  time then). They are on the tape and in the dependency analysis —\n"
    "  they are not missing from the model, only from the source listing.\n";
// The alternative to kLimitsUnattributed, true only when the attributed count equals the entry
// count.
inline constexpr const char kLimitsAllAttributed[] = "* Every tape entry carries source attribution.\n";
// Conversions come first and sites second, the reverse of the two summary rows, so the arguments
// are easy to swap. The continuation lines are indented to stay inside the bullet.
inline constexpr const char kLimitsPassive[] =
    "* **%llu active-to-passive conversion(s) at %llu distinct SITE(S).** Each froze a value\n"
    "  or a branch direction at RECORD time. The dependency graph above\n"
    "  is the graph as recorded; a frozen branch can make it wrong at\n"
    "  other inputs.\n";
// The indent nests each site below the bullet above. The line number is 64-bit here, while
// kHardcodedDeclared and kSourceLinesTail take 32 bits, so the argument types differ.
inline constexpr const char kLimitsPassiveRow[] = "  * `%s:%llu` kind=%d count=%llu\n";
// Replaces kLimitsPassive and its rows when nothing was converted; both of its zeros must hold.
inline constexpr const char kLimitsNoPassive[] =
    "* Zero active-to-passive conversions at zero sites: no derivative was\n"
    "  lost and no branch was frozen during recording.\n";
// Holds for any recording, as it takes no arguments and depends on no count.
inline constexpr const char kLimitsClosing[] =
    "* The tape is ONE recorded path. Control flow that did not execute at\n"
    "  record time is absent by construction.\n"
    "* Names come from DWARF via the LLVM debug-info plugin. A value whose\n"
    "  consumers never named it appears as `t<entry>`; that is a naming gap,\n"
    "  not a gap in the computation.\n";

}  // namespace vexang::report_texts
