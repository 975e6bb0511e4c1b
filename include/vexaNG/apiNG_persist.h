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

/* Copies the tape's installed, unchunked x86-64 machine-code kernels, forward and reverse, of one
 * kind into one blob ("NGBL" version 3): AVX2 double kernels (blob kind 65537) if there are any,
 * else x64 scalar ones (65538), else AVX2 single ones (65539). 0 done (free it with
 * VEXAPI_Ctl_ReleaseMem), 1 nothing to save, 2 a null argument, 7 out of memory. The outputs are
 * cleared first and set only on 0. */
VEXAPI int VEXAPI_Ctl_TapeExtractBlobs(const Tape* tape, void** blob, uint64_t* size, uint32_t* blob_kind);

/* Checks a blob against the tape, the engine and the host and installs its kernels into segments
 * that have none and were never attempted. Every kernel is compiled again from the tape and
 * installed only when the result is the blob's record byte for byte; the blob's bytes are never
 * run. 0 installed; 2 a null argument or fewer than 72 bytes; 3 blob_kind is not 65537-65539 or
 * the host has no usable AVX2; 4 malformed, or a record that is not what this engine generates for
 * the tape (a line goes to standard error); 5 another tape, or its reverse analyses cannot be
 * built; 6 a segment already has or tried a kernel; 7 out of resources; 8 made by another engine.
 * On any code but 0 and 7 nothing is installed; the segments replay on the interpreter. */
VEXAPI int VEXAPI_Ctl_TapeReinstateBlobs(Tape* tape, const void* blob, uint64_t size, uint32_t blob_kind);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VEXANG_APING_PERSIST_H */
