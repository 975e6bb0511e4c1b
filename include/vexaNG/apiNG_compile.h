/* vexa-ng: compiling a sealed tape's segments into kernels that replays run in place of the
 * interpreter.
 *
 * Included by apiNG.h; may also be included on its own.
 */
#ifndef VEXANG_APING_COMPILE_H
#define VEXANG_APING_COMPILE_H

#include "vexaNG/apiNG.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Compiles the forward kernels of segments first..last (inclusive; a tape with c checkpoints has
 * segments 0..c) with one backend id. Returns how many of those segments have an installed kernel
 * when the call returns, earlier ones included. Each segment is attempted at most once per tape:
 * a segment whose compile failed stays on the interpreter, whatever id a later call names.
 * 0 for a refused id (the host lacks its instruction set: a notice goes to standard error, even
 * for a null tape), ids 9, 10 and above 23, a null tape, first > last, last > c, or missing
 * single-precision planes for a single-precision id. Compiles are serialised process-wide. */
VEXAPI uint64_t VEXAPI_Ctl_TapeCompile(Tape* tape, uint64_t first, uint64_t last, VEXAPI_CompileBackend backend);

/* Forward kernels for every segment, then the reverse kernels: the forward count plus the number
 * of segments with an installed reverse kernel afterwards. */
VEXAPI uint64_t VEXAPI_Ctl_TapeCompileAll(Tape* tape, VEXAPI_CompileBackend backend);

/* Whether segment s has an installed forward kernel. */
VEXAPI bool VEXAPI_Ctl_TapeSegmentCompiled(const Tape* tape, uint64_t segment);

/* Builds reverse kernels for every segment with the backend id's code generator: how many
 * segments got one during this call; 0 when refused. */
VEXAPI uint64_t VEXAPI_Ctl_TapeCompileReverse(Tape* tape, VEXAPI_CompileBackend backend);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VEXANG_APING_COMPILE_H */
