/*
 * Maps a passive-warning kind number to its fixed name; the bound check keeps numbers above 6 off
 * the table.
 */
#include "core/passive_kinds.h"

namespace vexa_py {

const char* passiveWarningKindName(uint32_t kind) {
    static const char* const names[7] = {"IDOUBLE2INT", "IDOUBLE2UINT", "IDOUBLE2BOOL", "IDOUBLE2DOUBLE",
                                         "IDOUBLE_PTR2DOUBLE_PTR", "IBOOL2BOOL", "STALE_NGG_HANDLE"};
    return kind < 7 ? names[kind] : "UNKNOWN";
}

}  // namespace vexa_py
