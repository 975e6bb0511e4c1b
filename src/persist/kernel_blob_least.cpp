// The kernel-blob exports as far as this engine goes: no machine-code kernel is saved yet, so
// extraction has nothing to save and reinstatement installs nothing.
#include "vexaNG/apiNG.h"

extern "C" {

VEXAPI int VEXAPI_Ctl_TapeExtractBlobs(const Tape* tape, void** blob, uint64_t* size, uint32_t* blob_kind) {
    if (blob) *blob = nullptr;
    if (size) *size = 0;
    if (blob_kind) *blob_kind = 0;
    if (!tape || !blob || !size || !blob_kind) return 2;
    return 1;
}

VEXAPI int VEXAPI_Ctl_TapeReinstateBlobs(Tape* tape, const void* blob, uint64_t size, uint32_t) {
    if (!tape || !blob || size < 72) return 2;
    return 3;
}

}  // extern "C"
