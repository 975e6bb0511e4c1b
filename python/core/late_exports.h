// Engine exports of the bool and integer recorders that the module calls but that an engine build
// may not offer yet. They are looked up by name in the loaded engine once, when the module is
// initialised; a missing one is a null pointer and every caller skips the call (the integer and
// bool bindings it would make then simply do not exist, and the values stay passive).
#pragma once

#include <cstdint>

#include "vexaNG/apiNG.h"

namespace vexa_py {

struct LateExports {
    void (*BoolAnd)(const uint8_t* a, const uint8_t* b, uint8_t* out);
    void (*BoolXor)(const uint8_t* a, const uint8_t* b, uint8_t* out);
    void (*BoolMaskAssign)(const uint8_t* source, uint8_t* destination, bool old_value);
    GHandle (*G_BoolAndgg_DBG)(GHandle a, bool va, GHandle b, bool vb, const CallSiteRecord* site);
    GHandle (*G_BoolOrgg_DBG)(GHandle a, bool va, GHandle b, bool vb, const CallSiteRecord* site);
    GHandle (*G_BoolXorgg_DBG)(GHandle a, bool va, GHandle b, bool vb, const CallSiteRecord* site);
    GHandle (*G_BoolNotg_DBG)(GHandle a, bool va, const CallSiteRecord* site);
    void (*iIntConstructorConst)(int64_t* address, int64_t ignored);
    void (*iIntDestructor)(int64_t* address);
    void (*iIntAssign)(const int64_t* source, int64_t* destination, int move);
    void (*iIntMaskAssign)(const int64_t* source, int64_t* destination, bool move, int64_t old_value);
    void (*iIntToDouble)(const int64_t* source, double* destination);
};

extern LateExports late;

// Fills `late` from the engine library this module is linked against. Never fails.
void resolveLateExports();

}  // namespace vexa_py
