// The shipped library exports every recorder of the public tables, plain and _DBG, and the
// lifecycle and bool-binding exports.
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
    // Variable lifecycle, assignment and bool bindings.
    for (const char* n :
         {"VEXAPI_VarConstructor", "VEXAPI_VarConstructor_DBG", "VEXAPI_VarDestructor", "VEXAPI_VarDestructor_DBG",
          "VEXAPI_BoolConstructor", "VEXAPI_BoolConstructor_DBG", "VEXAPI_BoolDestructor", "VEXAPI_BoolDestructor_DBG",
          "VEXAPI_BoolConstructorConst", "VEXAPI_BoolConstructorConst_DBG", "VEXAPI_Assign", "VEXAPI_Assign_DBG",
          "VEXAPI_AssignG", "VEXAPI_AssignG_DBG", "VEXAPI_BoolAssignG", "VEXAPI_BoolAssignG_DBG", "VEXAPI_iIntAssignG",
          "VEXAPI_iIntAssignG_DBG", "VEXAPI_G_FromVar", "VEXAPI_G_FromVar_DBG", "VEXAPI_G_BoolFromVar",
          "VEXAPI_G_BoolFromVar_DBG", "VEXAPI_G_iIntFromVar", "VEXAPI_G_iIntFromVar_DBG", "VEXAPI_VarGAddRef",
          "VEXAPI_VarGAddRef_DBG", "VEXAPI_VarGDestructor", "VEXAPI_VarGDestructor_DBG", "VEXAPI_PinVar",
          "VEXAPI_PinVar_DBG", "VEXAPI_VarAssignLiteral", "VEXAPI_VarAssignLiteral_DBG", "VEXAPI_VarMaskAssign",
          "VEXAPI_VarMaskAssign_DBG", "VEXAPI_VarMaskAssignG", "VEXAPI_VarMaskAssignG_DBG", "VEXAPI_G_MaskAssign",
          "VEXAPI_G_MaskAssign_DBG", "VEXAPI_iVarExtractPassive", "VEXAPI_iVarExtractPassive_DBG",
          "VEXAPI_Test_SetActiveAssignMask", "VEXAPI_Test_SetActiveAssignMask_DBG", "VEXAPI_BoolAssign",
          "VEXAPI_BoolNot", "VEXAPI_BoolOr"})
        EXPECT_NE(dlsym(lib, n), nullptr) << n;
    EXPECT_EQ(dlsym(lib, "VEXAPI_Act"), nullptr);  // sums and products have no constant-first form
    EXPECT_EQ(dlsym(lib, "VEXAPI_Mct"), nullptr);
    dlclose(lib);
}

// The handle family: every table row in each of its variants, and the select.
TEST(RecorderExports, EveryHandleRecorderResolvesInTheSharedLibrary) {
    void* lib = dlopen(VEXA_ENGINE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    std::vector<std::string> names;
#define UNARY(stem, op)                                                                              \
    for (const char* v : {"g", "g_DBG", "g_r", "g_r_DBG", "t", "t_DBG"}) names.push_back(std::string("VEXAPI_G_" #stem) + v);
#define CLASSIFY(stem, op) \
    for (const char* v : {"g", "g_DBG"}) names.push_back(std::string("VEXAPI_G_" #stem) + v);
    VEXAPI_HANDLE_RECORDERS_UNARY(UNARY)
    VEXAPI_HANDLE_RECORDERS_CLASSIFY(CLASSIFY)
#undef UNARY
#undef CLASSIFY
    names.push_back("VEXAPI_G_Ifg");
    names.push_back("VEXAPI_G_Ifg_DBG");
    // Two operands: the forms each table has, all four variants or plain and _DBG only.
    auto forms = [&](const char* stem, std::initializer_list<const char*> four, std::initializer_list<const char*> two) {
        for (const char* f : four)
            for (const char* v : {"", "_DBG", "_r", "_r_DBG"}) names.push_back(std::string("VEXAPI_G_") + stem + f + v);
        for (const char* f : two)
            for (const char* v : {"", "_DBG"}) names.push_back(std::string("VEXAPI_G_") + stem + f + v);
    };
#define ARITH(stem, op) forms(#stem, {"cg", "gc", "gg", "gt", "tg"}, {"tt"});
#define CMP(stem, op) forms(#stem, {}, {"gg", "gt", "tg"});
#define FUNC(stem, op) forms(#stem, {"cg", "gc", "gg"}, {"gt", "tg", "tt"});
    VEXAPI_HANDLE_RECORDERS_ARITH(ARITH)
    VEXAPI_HANDLE_RECORDERS_CMP(CMP)
    VEXAPI_HANDLE_RECORDERS_FUNC(FUNC)
#undef ARITH
#undef CMP
#undef FUNC
    EXPECT_EQ(names.size(), 126u + 24u + 6u + 2u + 196u);
    for (const std::string& n : names) EXPECT_NE(dlsym(lib, n.c_str()), nullptr) << n;
    EXPECT_EQ(dlsym(lib, "VEXAPI_G_IsNant"), nullptr);  // classifications have no address form
    EXPECT_EQ(dlsym(lib, "VEXAPI_G_IsNang_r"), nullptr);
    EXPECT_EQ(dlsym(lib, "VEXAPI_G_CmpLTgg_r"), nullptr);  // comparisons consume nothing
    EXPECT_EQ(dlsym(lib, "VEXAPI_G_Att_r"), nullptr);      // no handle to consume
    EXPECT_EQ(dlsym(lib, "VEXAPI_G_Maxgt_r"), nullptr);
    dlclose(lib);
}

}  // namespace
