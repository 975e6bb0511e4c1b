/* vexa-ng: reads of client arrays by an active index (included by apiNG.h; include that instead).
 *
 * A client array is {base, stride, count}: element i lives at base + i * stride * 8 bytes (an
 * 8-byte double or 64-bit integer, each possibly bound to an active variable). When the index or
 * the key depends on a marked input, the whole array is captured once into the tape (equal arrays
 * share one copy) and one op reads it per lane at replay, clamping the index to [0, count - 1].
 * With an index that does not depend on an input, out takes the binding of element
 * clamp(index, 0, count - 1) (one more reference; unbound for a passive element) and nothing is
 * recorded. The client computes and stores every value itself. A negative count, an empty array
 * read by index, an address or size that overflows, or a failed allocation unbinds out and records
 * nothing. Outside a recording every export does nothing, but in a paused stretch out is unbound
 * (the value written there is a constant). A _DBG twin takes the plain arguments
 * and a trailing `const CallSiteRecord* site`, which it ignores.
 */
#ifndef VEXANG_APING_ARRAY_H
#define VEXANG_APING_ARRAY_H

#ifndef VEXANG_APING_H
#  error "include vexaNG/apiNG.h"
#endif

/* out := base[index] of a double array. */
VEXAPI void VEXAPI_iIntArrayGetD(const double* base, uint64_t stride, int64_t count, const int64_t* index, double* out);
VEXAPI void VEXAPI_iIntArrayGetD_DBG(const double* base, uint64_t stride, int64_t count, const int64_t* index,
                                     double* out, const CallSiteRecord* site);
/* out := base[index] of a 64-bit integer array. */
VEXAPI void VEXAPI_iIntArrayGetI(const int64_t* base, uint64_t stride, int64_t count, const int64_t* index,
                                 int64_t* out);
VEXAPI void VEXAPI_iIntArrayGetI_DBG(const int64_t* base, uint64_t stride, int64_t count, const int64_t* index,
                                     int64_t* out, const CallSiteRecord* site);
/* out := the first position p in [0, count] whose element is not less than key, in an ascending
 * double array (count when every element is less, 0 for a NaN key). Recorded when the key or an
 * element depends on a marked input. */
VEXAPI void VEXAPI_iIntLowerBound(const double* base, uint64_t stride, int64_t count, const double* key, int64_t* out);
VEXAPI void VEXAPI_iIntLowerBound_DBG(const double* base, uint64_t stride, int64_t count, const double* key,
                                      int64_t* out, const CallSiteRecord* site);

#endif
