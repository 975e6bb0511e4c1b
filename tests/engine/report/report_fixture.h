// Tapes for the report tests, recorded through the public exports on the test thread, and the
// helpers that run a report and read its text.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "recording/runtime.h"
#include "vexaNG/apiNG.h"

namespace vexang::testing_support {

// A recording with call-site tracking on (or off); the tape is freed with the object.
struct ReportRecording {
    std::deque<double> cells;
    Tape* tape = nullptr;
    explicit ReportRecording(bool call_sites = true) {
        RecordingOption o{3, call_sites ? 1u : 0u};
        VEXAPI_Ctl_StartRecordingWithOptions(&o, 1);
    }
    ~ReportRecording() {
        if (!tape) tape = VEXAPI_Ctl_StopRecording();
        VEXAPI_Ctl_FreeTape(tape);
    }
    double* cell(double v) {
        cells.push_back(v);
        return &cells.back();
    }
    // A marked input holding v (with a mark site when one is given).
    double* input(double v, const CallSiteRecord* site = nullptr) {
        double* p = cell(v);
        if (site)
            VEXAPI_MarkAsInput_DBG(p, site);
        else
            VEXAPI_MarkAsInput(p);
        return p;
    }
    uint64_t code(const double* p) const { return VEXAPI_Ctl_GetVarIdx(p); }
    Tape* stop() { return tape = VEXAPI_Ctl_StopRecording(); }
};

inline VEXAPI_ReportOptions report_options(uint32_t kind, uint32_t flags = 0) {
    VEXAPI_ReportOptions o{};
    o.size = VEXAPI_ReportOptions_Size;
    o.kind = kind;
    o.flags = flags;
    return o;
}

// The whole report text through the two-call protocol; "" when the report returns 0.
inline std::string report_text(const Tape* tape, const VEXAPI_ReportOptions& o) {
    uint64_t n = VEXAPI_Ctl_TapeReport(tape, &o, nullptr, 0);
    std::string s(n, '\0');
    if (n) {
        EXPECT_EQ(VEXAPI_Ctl_TapeReport(tape, &o, s.data(), n), n);
    }
    return s;
}

// Fails every allocation of the report one at a time: each run must give 0, and a run without a
// failure the full length again. At least `min_allocations` allocations are expected. The
// sanitizer build checks that nothing leaks.
inline void expect_every_allocation_failure_gives_zero(const Tape* tape, const VEXAPI_ReportOptions& o,
                                                        uint64_t min_allocations, const std::string& what) {
    test_fail_nth_allocation(0);
    uint64_t n = VEXAPI_Ctl_TapeReport(tape, &o, nullptr, 0);
    uint64_t total = test_fail_nth_allocation(0);
    ASSERT_GT(n, 0u) << what;
    ASSERT_GT(total, min_allocations) << what;
    for (uint64_t k = 1; k <= total; ++k) {
        test_fail_nth_allocation(k);
        uint64_t got = VEXAPI_Ctl_TapeReport(tape, &o, nullptr, 0);
        test_fail_nth_allocation(0);
        EXPECT_EQ(got, 0u) << what << ": allocation " << k;
    }
    EXPECT_EQ(VEXAPI_Ctl_TapeReport(tape, &o, nullptr, 0), n) << what;
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 0) << what << ": a failed report leaves the thread's errors alone";
}

// The text from the line that starts with `heading` up to the next line starting with "## " (or
// the end).
inline std::string report_section(const std::string& text, const std::string& heading) {
    size_t at = text.find(heading);
    if (at == std::string::npos) return "<no " + heading + ">";
    size_t next = text.find("\n## ", at + 1);
    return text.substr(at, next == std::string::npos ? std::string::npos : next + 1 - at);
}

}  // namespace vexang::testing_support
