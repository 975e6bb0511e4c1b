/* vexa-ng: compiled kernels carried by a saved tape (the "NGBL" kernel blob).
 *
 * Included by apiNG.h; may also be included on its own.
 */
#ifndef VEXANG_APING_PERSIST_H
#define VEXANG_APING_PERSIST_H

#include "vexaNG/apiNG.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Copies the tape's saveable machine-code kernels into one blob: 0 done (free it with
 * VEXAPI_Ctl_ReleaseMem), 1 nothing to save, 2 a null argument, 7 out of memory. The outputs are
 * cleared first and set only on 0. */
VEXAPI int VEXAPI_Ctl_TapeExtractBlobs(const Tape* tape, void** blob, uint64_t* size, uint32_t* blob_kind);

/* Checks a blob against the tape, the engine and the host and installs its kernels: 0 installed;
 * any other value leaves the segments it does not install on the interpreter. */
VEXAPI int VEXAPI_Ctl_TapeReinstateBlobs(Tape* tape, const void* blob, uint64_t size, uint32_t blob_kind);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VEXANG_APING_PERSIST_H */
