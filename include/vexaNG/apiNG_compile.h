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
 * 0 with every segment left untried (for a later call with another id) for an id the host cannot
 * run (its instruction set is missing, or an AArch64 id on another host: a notice goes to standard
 * error once per id in the process, even for a null tape), an id above 23 (a notice naming it, at
 * every call), ids 9 and 10, a null tape, first > last, last > c, or missing single-precision
 * planes for a single-precision id. 0 too, with a notice on standard error and every segment left
 * untried, when a compute block of the tape does not replay on the workspace kind the id compiles
 * for (the block's supported kinds miss it): such kernels could never run a whole replay. The count includes kernels of any backend: compare a segment's kernel with
 * VEXAPI_Ctl_TapeSegmentKernelState. Compiles are serialised process-wide. */
VEXAPI uint64_t VEXAPI_Ctl_TapeCompile(Tape* tape, uint64_t first, uint64_t last, VEXAPI_CompileBackend backend);

/* Forward kernels for every segment, then the reverse kernels: the forward count plus the number
 * of segments with an installed reverse kernel afterwards. An id VEXAPI_Ctl_TapeCompile refuses
 * gets no reverse kernels either, its notice is said once, and the call returns 0, also on a tape
 * that kernels of an earlier compile with another id keep. */
VEXAPI uint64_t VEXAPI_Ctl_TapeCompileAll(Tape* tape, VEXAPI_CompileBackend backend);

/* Whether segment s has an installed forward kernel. */
VEXAPI bool VEXAPI_Ctl_TapeSegmentCompiled(const Tape* tape, uint64_t segment);

/* What segment s of the tape holds in one direction (0 forward, 1 reverse), against what the code
 * generator of a backend id builds: 0 nothing, never attempted; 1 attempted, no kernel installed
 * (final: a segment is attempted once per tape); 2 a kernel of another code generator; 3 a kernel
 * of that backend's own generator. *tag (may be null) receives the installed kernel's DispatchTag,
 * 0 when none. -1 for a null tape, s above the checkpoint count or another direction. */
VEXAPI int VEXAPI_Ctl_TapeSegmentKernelState(const Tape* tape, uint64_t segment, uint32_t direction,
                                            VEXAPI_CompileBackend backend, DispatchTag* tag);

/* Builds reverse kernels for every segment with the backend id's code generator: how many
 * segments got one during this call; 0 when refused (as VEXAPI_Ctl_TapeCompile refuses, a compute
 * block that does not replay on the id's workspace kind included, with the same notice). */
VEXAPI uint64_t VEXAPI_Ctl_TapeCompileReverse(Tape* tape, VEXAPI_CompileBackend backend);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VEXANG_APING_COMPILE_H */
