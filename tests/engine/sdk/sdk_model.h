// A small model recorded through the C interface: two inputs, a frozen leaf, transcendentals,
// three segments and (unless asked not to) one error check (x < 3), with the codes a test needs.
#pragma once

#include <cmath>
#include <deque>

#include "vexaNG/apiNG.h"

namespace vexang::testing_support {

struct SdkModel {
    uint64_t x = 0, y = 0, z = 0, out = 0, side = 0;
    std::deque<double> cells;
    uint8_t ok = 0;

    double* cell(double v) {
        cells.push_back(v);
        return &cells.back();
    }

    // Records on the calling thread's open recording.
    void record(bool withCheck = true) {
        double* px = cell(1.25);
        double* py = cell(-0.5);
        double* pz = cell(0.75);
        x = VEXAPI_MarkAsInput(px);
        y = VEXAPI_MarkAsInput(py);
        z = VEXAPI_MarkAsDiff(pz);
        double* a = cell(*px * *py);
        VEXAPI_Mtt(px, py, a);
        double* b = cell(std::exp(*a));
        VEXAPI_Et(a, b);
        VEXAPI_CheckPoint();
        double* s = cell(std::sin(*px));
        VEXAPI_Sint(px, s);
        double* zb = cell(*pz * *b);
        VEXAPI_Mtt(pz, b, zb);
        double* c = cell(*s + *zb);
        VEXAPI_Att(s, zb, c);
        VEXAPI_CheckPoint();
        double* y2 = cell(*py + 2.0);
        VEXAPI_Atc(py, 2.0, y2);
        double* d = cell(*c / *y2);
        VEXAPI_Dtt(c, y2, d);
        out = VEXAPI_MarkAsOutput(d);
        side = VEXAPI_MarkAsOutput(b);
        if (!withCheck) return;
        double* three = cell(3.0);
        ok = *px < 3.0;
        VEXAPI_BoolConstructor(&ok);
        VEXAPI_CmpLT(px, three, reinterpret_cast<bool*>(&ok));
        static const char kMessage[] = "x must stay below 3";
        ErrorCheckInput check{};
        check.condition = reinterpret_cast<uint64_t>(&ok);
        check.message = reinterpret_cast<uint64_t>(kMessage);
        check.line = 7;
        ErrorCheckEntry entry{6, 42};
        VEXAPI_RegisterErrorCheck(&check, 1, &entry);
    }
};

}  // namespace vexang::testing_support
