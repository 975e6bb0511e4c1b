/* vexa-ng: compiled reverse (adjoint) kernels and the segment-state queries of a sealed tape.
 *
 * Included by apiNG.h; may also be included on its own.
 */
#ifndef VEXANG_APING_SEGMENTS_H
#define VEXANG_APING_SEGMENTS_H

#include "vexaNG/apiNG.h"

#ifdef __cplusplus
extern "C" {
#endif

/* VEXAPI_Ctl_TapeCompileReverse (apiNG_compile.h) for segments first to last inclusive. Segments
 * already compiled, even unsuccessfully, are left as they are. Returns how many segments got an
 * installed reverse kernel during this call: 0 for a null tape, an id this host cannot run (after
 * a once-per-id notice on standard error, also when the range is then refused), an id above 23
 * (after a notice naming it), ids 9 and 10, first > last or last above the checkpoint count, a
 * compute block of the tape that does not replay on the id's workspace kind (with the notice
 * VEXAPI_Ctl_TapeCompile prints for it, at every such call), or a tape holding an operation the
 * segment analyses cannot model; every refused id leaves the segments untried. Segments without a
 * reverse kernel are reversed by the interpreter with identical results. */
VEXAPI uint64_t VEXAPI_Ctl_TapeCompileReverseRange(Tape* tape, uint64_t first, uint64_t last,
                                                    VEXAPI_CompileBackend backend);
/* Number of segments with an installed reverse kernel. */
VEXAPI uint64_t VEXAPI_Ctl_TapeReverseKernelCount(const Tape* tape);

/* Segment state, from the tape's segment analyses (built on the first query). Every query gives 0
 * for a null tape, when the analyses cannot be built, and for an out-of-range segment or index.
 *
 * Escaping variables: created in a segment, alive when recording stopped, needed by the adjoint of
 * a later segment and not marked as outputs. */
VEXAPI uint64_t VEXAPI_Ctl_TapeSegCarriedStateCount(const Tape* tape);
VEXAPI uint64_t VEXAPI_Ctl_TapeSegCarriedStateAt(const Tape* tape, uint64_t i);
/* The variables born before a segment that it reads: kind 1 a random variable read by any of its
 * operations, 2 a differentiable variable read by an operation its outputs depend on, 3 both;
 * the birth is the segment where the variable was created. */
VEXAPI uint64_t VEXAPI_Ctl_TapeSegStateAccessedCount(const Tape* tape, uint64_t segment);
VEXAPI uint64_t VEXAPI_Ctl_TapeSegStateAccessedAt(const Tape* tape, uint64_t segment, uint64_t i);
VEXAPI uint32_t VEXAPI_Ctl_TapeSegStateAccessedBirthAt(const Tape* tape, uint64_t segment, uint64_t i);
VEXAPI uint8_t VEXAPI_Ctl_TapeSegStateAccessedKindAt(const Tape* tape, uint64_t segment, uint64_t i);
/* For variable i of VEXAPI_Ctl_TapeSegStateCreatedAt: 0 when it does not outlive its segment, else
 * 1 + 2 * flags with flags bit 0 (a later segment's adjoint needs it, or a differentiable output),
 * bit 1 (an output) and bit 2 (alive when recording stopped). */
VEXAPI uint32_t VEXAPI_Ctl_TapeSegStateCreatedFlagsAt(const Tape* tape, uint64_t segment, uint64_t i);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VEXANG_APING_SEGMENTS_H */
