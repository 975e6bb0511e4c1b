// The shipped library exports every recorder of the public tables, plain and _DBG.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vexaNG/apiNG.h"

namespace {

std::vector<std::string> recorder_export_names() {
    std::vector<std::string> names;
#define NAME(name, op) names.push_back("VEXAPI_" #name), names.push_back("VEXAPI_" #name "_DBG");
    VEXAPI_DOUBLE_RECORDERS_T(NAME)
    VEXAPI_DOUBLE_RECORDERS_T_BOOL(NAME)
    VEXAPI_DOUBLE_RECORDERS_TT(NAME)
    VEXAPI_DOUBLE_RECORDERS_TC(NAME)
    VEXAPI_DOUBLE_RECORDERS_CT(NAME)
    VEXAPI_DOUBLE_RECORDERS_TT_BOOL(NAME)
    NAME(If, 0)
#undef NAME
    return names;
}

TEST(RecorderExports, EveryTableNameResolvesInTheSharedLibrary) {
    void* lib = dlopen(VEXA_ENGINE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    std::vector<std::string> names = recorder_export_names();
    EXPECT_EQ(names.size(), 2u * 57u);
    for (const std::string& n : names) EXPECT_NE(dlsym(lib, n.c_str()), nullptr) << n;
    EXPECT_EQ(dlsym(lib, "VEXAPI_Act"), nullptr);  // sums and products have no constant-first form
    EXPECT_EQ(dlsym(lib, "VEXAPI_Mct"), nullptr);
    dlclose(lib);
}

}  // namespace
