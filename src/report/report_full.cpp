// The full and range report body and the hardcoded-parameter detection. Not written yet: the
// full and range forms report failure (0) until their body lands; the detection finds nothing.
#include "report/report_state.h"

namespace vexang {

bool report_find_hardcoded(ReportState*) { return true; }

void tape_report_full(ReportState* s) { s->failed = 1; }

}  // namespace vexang
