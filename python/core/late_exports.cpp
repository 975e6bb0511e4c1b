#include "core/late_exports.h"

#include <dlfcn.h>

namespace vexa_py {

LateExports late{};

namespace {

template <class F>
void lookUp(void* engine, F& slot, const char* name) {
    slot = engine ? reinterpret_cast<F>(dlsym(engine, name)) : nullptr;
}

}  // namespace

void resolveLateExports() {
    // The engine was loaded as a dependency of this module (local scope): find it by one of its
    // own symbols and take a handle of the already loaded object, without loading anything new.
    Dl_info info{};
    void* engine = nullptr;
    if (dladdr(reinterpret_cast<void*>(&VEXAPI_Ctl_Version), &info) && info.dli_fname)
        engine = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    lookUp(engine, late.BoolAnd, "VEXAPI_BoolAnd");
    lookUp(engine, late.BoolXor, "VEXAPI_BoolXor");
    lookUp(engine, late.BoolMaskAssign, "VEXAPI_BoolMaskAssign");
    lookUp(engine, late.G_BoolAndgg_DBG, "VEXAPI_G_BoolAndgg_DBG");
    lookUp(engine, late.G_BoolOrgg_DBG, "VEXAPI_G_BoolOrgg_DBG");
    lookUp(engine, late.G_BoolXorgg_DBG, "VEXAPI_G_BoolXorgg_DBG");
    lookUp(engine, late.G_BoolNotg_DBG, "VEXAPI_G_BoolNotg_DBG");
    lookUp(engine, late.iIntConstructorConst, "VEXAPI_iIntConstructorConst");
    lookUp(engine, late.iIntDestructor, "VEXAPI_iIntDestructor");
    lookUp(engine, late.iIntAssign, "VEXAPI_iIntAssign");
    lookUp(engine, late.iIntMaskAssign, "VEXAPI_iIntMaskAssign");
    lookUp(engine, late.iIntToDouble, "VEXAPI_iIntToDouble");
    // The handle only pins an object that stays loaded for the life of the process anyway.
}

}  // namespace vexa_py
