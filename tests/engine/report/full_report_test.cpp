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

}  // namespace
