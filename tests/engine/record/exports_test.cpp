// The shipped library exports every recorder of the public tables, plain and _DBG, and the
// lifecycle and bool-binding exports.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vexaNG/apiNG.h"

namespace {

// The recorders on client doubles, written out by name (not taken from the header's tables, so
// that a row missing from a table is noticed): each with its _DBG twin.
std::vector<std::string> recorder_export_names() {
    const char* stems[] = {
        "Abst",   "Acosht", "Acost",  "Asinht", "Asint",   "Atan2ct", "Atan2tc", "Atan2tt", "Atanht", "Atant",
        "Atc",    "Att",    "Cbrtt",  "Ceilt",  "CmpEQ",   "CmpGE",   "CmpGT",   "CmpLE",   "CmpLT",  "CmpNE",
        "Cosht",  "Cost",   "Dct",    "Dtc",    "Dtt",     "Erfct",   "Erft",    "Et",      "Expm1t", "Floort",
        "IsFinite", "IsInf", "IsNan", "Log1pt", "Lt",      "Maxct",   "Maxtc",   "Maxtt",   "Minct",  "Mintc",
        "Mintt",  "Mtc",    "Mtt",    "Nt",     "Powct",   "Powtc",   "Powtt",   "Sct",     "Sinht",  "Sint",
        "Sqrtt",  "Stc",    "Stt",    "Tanht",  "Tant",    "Trunct",  "If",
    };
    std::vector<std::string> names;
    for (const char* s : stems) {
        names.push_back(std::string("VEXAPI_") + s);
        names.push_back(std::string("VEXAPI_") + s + "_DBG");
    }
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
          "VEXAPI_iVarArrayExtractPassive",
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
    // One operand: every stem in all six variants; classifications in the handle forms only.
    for (const char* stem : {"Acos", "Acosh", "Asin", "Asinh", "Atan", "Atanh", "Cbrt", "Cos", "Cosh", "E", "Erf",
                             "Erfc", "Expm1", "L", "Log1p", "N", "Sin", "Sinh", "Sqrt", "Tan", "Tanh", "Abs", "Floor",
                             "Ceil", "Trunc"})
        for (const char* v : {"g", "g_DBG", "g_r", "g_r_DBG", "t", "t_DBG"}) names.push_back(std::string("VEXAPI_G_") + stem + v);
    for (const char* stem : {"IsFinite", "IsInf", "IsNan"})
        for (const char* v : {"g", "g_DBG"}) names.push_back(std::string("VEXAPI_G_") + stem + v);
    names.push_back("VEXAPI_G_Ifg");
    names.push_back("VEXAPI_G_Ifg_DBG");
    // Two operands: the forms each table has, all four variants or plain and _DBG only.
    auto forms = [&](const char* stem, std::initializer_list<const char*> four, std::initializer_list<const char*> two) {
        for (const char* f : four)
            for (const char* v : {"", "_DBG", "_r", "_r_DBG"}) names.push_back(std::string("VEXAPI_G_") + stem + f + v);
        for (const char* f : two)
            for (const char* v : {"", "_DBG"}) names.push_back(std::string("VEXAPI_G_") + stem + f + v);
    };
    for (const char* stem : {"A", "S", "M", "D"}) forms(stem, {"cg", "gc", "gg", "gt", "tg"}, {"tt"});
    for (const char* stem : {"CmpLT", "CmpLE", "CmpGT", "CmpGE", "CmpEQ", "CmpNE"}) forms(stem, {}, {"gg", "gt", "tg"});
    for (const char* stem : {"Max", "Min", "Pow", "Atan2"}) forms(stem, {"cg", "gc", "gg"}, {"gt", "tg", "tt"});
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
