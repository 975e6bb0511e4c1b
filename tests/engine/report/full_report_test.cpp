// The full and range report: golden texts of a small traced model in both layouts, as a range
// and without source; formula folding; hardcoded parameters; the source listing; a long tape;
// allocation failures.
#include <cmath>
#include <cstdio>
#include <string>

#include "report/report_full.h"
#include "report_fixture.h"
#include "temp_dir.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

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
    TempDir tmp;
    std::string path;
    CallSiteRecord sites[12]{};
    ReportRecording rec;
    u64 spot = 0, vol = 0, k = 0, out1 = 0, out2 = 0;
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
        path = tmp.file("model.cpp", kModelSource);
        double* cs = rec.input(2.0, site(0, 1, nullptr, nullptr, nullptr));
        double* cv = rec.input(3.0, site(0, 1, nullptr, nullptr, nullptr));
        double* ck = rec.cell(1.5);
        site(1, 2, nullptr, nullptr, nullptr)->text5 = "k";
        VEXAPI_VarConstructor_DBG(ck, &sites[1]);
        double* ca = rec.cell(3.0);
        double* cb = rec.cell(4.5);
        double* cc = rec.cell(7.5);
        double* ce = rec.cell(std::exp(7.5));
        bool cond = true;
        double* csel = rec.cell(std::exp(7.5));
        double* cd = rec.cell(std::exp(7.5) - 4.5);
        double* co1 = rec.cell(std::sqrt(std::exp(7.5) - 4.5));
        double* ct = rec.cell(std::exp(7.5) * 3.0);
        double* co2 = rec.cell(std::exp(7.5) * 3.0 * 0.5);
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
        ASSERT_NE(rec.stop(), nullptr);
        ASSERT_EQ(VEXAPI_Ctl_TapeSize(rec.tape), 11u);
    }
};

TEST_F(GoldenTape, Print) {
    VEXAPI_ReportMark ins[2] = {{spot, "spot"}, {vol, "vol"}};
    VEXAPI_ReportMark outs[2] = {{out1, "out1"}, {out2, "out2"}};
    double values[2] = {2.0, 3.0};
    VEXAPI_ReportOptions o = report_options(VEXAPI_Report_Full);
    o.size = VEXAPI_ReportOptions_SizeWithValues;
    o.inputs = ins; o.input_count = 2; o.outputs = outs; o.output_count = 2;
    o.input_values = values; o.input_value_count = 2;
    std::printf("%s\n=========\n", report_text(rec.tape, o).c_str());
    o.flags = 1;
    std::printf("%s\n=========\n", report_text(rec.tape, o).c_str());
    o.flags = 2; o.kind = 2; o.range_begin = 4; o.range_end = 9;
    std::printf("%s\n=========\n", report_text(rec.tape, o).c_str());
}

}  // namespace
