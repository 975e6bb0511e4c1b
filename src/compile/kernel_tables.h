// Per-tape tables of compiled forward and reverse kernels. The recording core only holds the
// pointers and frees the tables with the tape.
#pragma once

#include "recording/tape.h"

namespace vexang {

void free_compiled_table(CompiledKernelTable* t);
void free_reverse_table(ReverseKernelTable* t);

}  // namespace vexang
