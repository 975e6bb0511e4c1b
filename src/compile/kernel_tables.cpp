#include "compile/kernel_tables.h"

namespace vexang {

// No compile path creates a table yet: every tape replays on the interpreter.
void free_compiled_table(CompiledKernelTable* t) { engine_free(t); }
void free_reverse_table(ReverseKernelTable* t) { engine_free(t); }

}  // namespace vexang
