// The source listing of the full and range report: every cited file, whole when it is short,
// otherwise as the enclosing functions (or a few lines of context) of its cited lines, merged,
// until the listing budget is spent.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "report/report_full.h"
#include "report/report_texts.h"

namespace vexang {

namespace {

namespace T = report_texts;

constexpr u64 kWholeFileLines = 1500;
constexpr u64 kFunctionLines = 200;
constexpr u64 kContextLines = 3;
// Counted between line numbers: a range ending at 10 and one starting at 16 still merge, with the
// five lines between them.
constexpr u64 kMergeDistance = 6;
constexpr u64 kListingBudget = 900000;
// Bytes added to each source line: marker, five-digit number and " | " make 9, the line break
// makes 10.
constexpr u64 kLineOverhead = 10;
constexpr int kMaxCandidates = 8;

// Line numbers start at 1 and both ends are included.
struct SourceRange {
    u64 first;
    u64 last;
};

// The cast is needed because std::isalnum is undefined for negative char values.
bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A line with ")" whose first word is no control keyword (or namespace, struct, class, enum).
bool looks_like_header(const char* line, u64 n) {
    if (!std::memchr(line, ')', n)) return false;
    u64 k = 0;
    while (k < n && std::isspace(static_cast<unsigned char>(line[k]))) ++k;
    u64 w = k;
    while (w < n && is_word_char(line[w])) ++w;
    static const char* const kNotHeaders[] = {"if",  "for",   "while",     "switch", "else",  "do",
                                              "try", "catch", "namespace", "struct", "class", "enum"};
    // Lengths are compared first, so a name such as "format" is not taken for "for".
    for (const char* word : kNotHeaders)
        if (std::strlen(word) == w - k && std::memcmp(line + k, word, w - k) == 0) return false;
    return true;
}

// Walks upward from line `from` for an unmatched "{"; 0 when the first line is passed.
u64 opening_brace_above(const SourceFile* f, u64 from) {
    u64 depth = 0;
    for (u64 n = from; n >= 1; --n) {
        const char* text = source_line_text(f, n);
        // Each line is read right to left, so a "}" is met before the "{" it closes and raises
        // depth to cancel it. In "} else {" the last "{" is met at depth 0 and ends the search.
        for (u64 k = source_line_length(f, n); k-- > 0;) {
            if (text[k] == '}') {
                ++depth;
            } else if (text[k] == '{') {
                if (depth == 0) return n;
                --depth;
            }
        }
    }
    return 0;
}

bool is_cited(const GrowArray<u32>& lines, u64 n) {
    // Needs the cited lines in ascending order. The comparator takes u64 so that the u32 elements
    // and n compare at one width.
    return std::binary_search(lines.data, lines.data + lines.size, n,
                              [](u64 a, u64 b) { return a < b; });
}

// The ranges of a file longer than the whole-file limit, merged and sorted.
bool file_ranges(const SourceFile* f, const GrowArray<u32>& lines, GrowArray<SourceRange>* ranges) {
    u64 last_line = source_line_count(f);
    for (u64 k = 0; k < lines.size; ++k) {
        u64 cited = lines.data[k];
        SourceRange r;
        if (!find_enclosing_function(f, cited, kFunctionLines, &r.first, &r.last)) {
            r.first = cited > kContextLines ? cited - kContextLines : 1;
            r.last = std::min(cited + kContextLines, last_line);
        }
        bool merged = false;
        for (u64 j = 0; j < ranges->size && !merged; ++j) {
            SourceRange& e = ranges->data[j];
            // Both tests are needed, as the new range may lie before or after the existing one.
            if (r.first <= e.last + kMergeDistance && e.first <= r.last + kMergeDistance) {
                e.first = std::min(e.first, r.first);
                e.last = std::max(e.last, r.last);
                merged = true;
            }
        }
        if (!merged && !rarr_push(*ranges, r)) return false;
    }
    // Ranges arise in order of cited lines, but an enclosing function can begin above a range
    // found earlier.
    std::sort(ranges->data, ranges->data + ranges->size,
              [](const SourceRange& a, const SourceRange& b) { return a.first < b.first; });
    return true;
}

}  // namespace

// On false, first and last are left unwritten, so the caller has to set its own range.
bool find_enclosing_function(const SourceFile* f, u64 line, u64 limit, u64* first, u64* last) {
    u64 count = source_line_count(f);
    if (line == 0 || line > count) return false;
    u64 header = 0;
    u64 from = line;
    // Each round moves one brace level outward. A line inside an "if" inside a "for" takes two
    // candidates to pass these before the function header is tried.
    for (int tried = 0; tried < kMaxCandidates; ++tried) {
        u64 candidate = opening_brace_above(f, from);
        if (candidate == 0) return false;
        if (looks_like_header(source_line_text(f, candidate), source_line_length(f, candidate))) {
            header = candidate;
            break;
        }
        if (candidate == 1) return false;
        // The candidate's brace is unmatched, so the next unmatched one above it encloses it, and
        // the search can restart at depth 0.
        from = candidate - 1;
    }
    if (header == 0) return false;
    i64 depth = 0;
    for (u64 n = header; n <= count; ++n) {
        const char* text = source_line_text(f, n);
        for (u64 k = 0; k < source_line_length(f, n); ++k) {
            if (text[k] == '{') ++depth;
            if (text[k] == '}') --depth;
        }
        // Tested at the end of a line, so the range always ends on a full line.
        if (depth <= 0) {
            // Both ends count: a header at 10 closing at 209 spans exactly 200 lines and still
            // fits.
            if (n - header + 1 > limit) return false;
            *first = header;
            *last = n;
            return true;
        }
    }
    return false;
}

void write_source_listing(ReportState* s) {
    ReportText* t = &s->text;
    // Counts upward over all files: the bytes already spent, not those left.
    u64 budget = 0;
    GrowArray<SourceRange> ranges{};
    for (u64 c = 0; c < s->cited.size; ++c) {
        const CitedFile& cited = s->cited.data[c];
        const SourceFile* f = source_file_get(&s->sources, cited.path);
        if (!f) {
            // A null file stops the listing only when the source store itself has failed;
            // otherwise the file is noted as unreadable and the next one follows.
            if (s->sources.failed) break;
            text_printf(t, T::kFileNotReadable, cited.path);
            continue;
        }
        u64 last_line = source_line_count(f);
        // Empties the list but keeps its storage for the next file.
        ranges.size = 0;
        bool whole = last_line <= kWholeFileLines;
        if (whole ? !rarr_push(ranges, SourceRange{1, last_line}) : !file_ranges(f, cited.lines, &ranges)) {
            s->failed = 1;
            break;
        }
        text_printf(t, T::kFileHeading, cited.path, static_cast<unsigned long long>(cited.lines.size),
                    whole ? T::kWholeFileMode : T::kFunctionsMode);
        bool exhausted = false;
        for (u64 r = 0; r < ranges.size && !exhausted; ++r) {
            text_puts(t, "```cpp\n");
            u64 end = std::min(ranges.data[r].last, last_line);
            for (u64 n = ranges.data[r].first; n <= end; ++n) {
                u32 length = source_line_length(f, n);
                text_printf(t, "%c%5u | ", is_cited(cited.lines, n) ? '>' : ' ', static_cast<unsigned>(n));
                text_append(t, source_line_text(f, n), length);
                text_puts(t, "\n");
                budget += length + kLineOverhead;
            }
            text_puts(t, "```\n\n");
            // Checked after a whole range, so a range is never cut in the middle, and the last one
            // may overshoot the budget.
            if (budget > kListingBudget) {
                text_puts(t, T::kBudgetExhausted);
                exhausted = true;
            }
        }
        if (exhausted || t->failed) break;
    }
    vec_free(ranges);
    if (s->sources.failed) s->failed = 1;
}

}  // namespace vexang
