// Stand-in until the reverse compile lands: no reverse kernel is built, every segment is reversed
// by the interpreter.
#include "vexaNG/apiNG.h"

extern "C" VEXAPI uint64_t VEXAPI_Ctl_TapeCompileReverse(Tape*, VEXAPI_CompileBackend) { return 0; }
