// A recording made through the public exports alone: the client keeps its doubles at fixed
// addresses, computes every value itself and reports the operations.
#pragma once

#include <deque>

#include "vexaNG/apiNG.h"

namespace vexang::testing_support {

struct PublicRecording {
    std::deque<double> cells;
    Tape* tape = nullptr;
    PublicRecording() { VEXAPI_Ctl_StartRecording(); }
    ~PublicRecording() {
        if (!tape) tape = VEXAPI_Ctl_StopRecording();
        VEXAPI_Ctl_FreeTape(tape);
    }
    double* cell(double v) {
        cells.push_back(v);
        return &cells.back();
    }
    uint64_t code(const double* p) const { return VEXAPI_Ctl_GetVarIdx(p); }
    Tape* stop() { return tape = VEXAPI_Ctl_StopRecording(); }
};

}  // namespace vexang::testing_support
