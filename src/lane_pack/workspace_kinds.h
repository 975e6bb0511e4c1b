// The eight workspace kinds: lane count, element and integer lane, dispatch tag and names. A kind
// names a lane layout, not an instruction set: every kind replays on any host.
#pragma once

#include <cstdint>

#include "vexaNG/apiNG.h"

namespace vexang {

// Compile-time description of one kind; every interpreter routine is one template over it.
template <int Kind, int Lanes, class Element, class IntLane, uint8_t Tag>
struct LaneKind {
    static constexpr int kind = Kind;
    static constexpr int W = Lanes;
    using E = Element;   // value lane: double or float
    using I = IntLane;   // integer lane: int64 in double kinds, int32 in float kinds
    static constexpr uint8_t tag = Tag;
    static constexpr bool single = sizeof(Element) == 4;
    static_assert(sizeof(Element) == sizeof(IntLane), "integer lanes share the element's storage");
};

using KindScalarF64 = LaneKind<VEXAPI_WS_ScalarF64, 1, double, int64_t, 0>;
using KindScalarF32 = LaneKind<VEXAPI_WS_ScalarF32, 1, float, int32_t, 18>;
using KindAvx2F64 = LaneKind<VEXAPI_WS_Avx2F64, 4, double, int64_t, 1>;
using KindAvx2F32 = LaneKind<VEXAPI_WS_Avx2F32, 8, float, int32_t, 19>;
using KindAvx512F64 = LaneKind<VEXAPI_WS_Avx512F64, 8, double, int64_t, 2>;
using KindAvx512F32 = LaneKind<VEXAPI_WS_Avx512F32, 16, float, int32_t, 20>;
using KindArm64F64 = LaneKind<VEXAPI_WS_Arm64F64, 2, double, int64_t, 7>;
using KindArm64F32 = LaneKind<VEXAPI_WS_Arm64F32, 4, float, int32_t, 8>;

inline constexpr int kWorkspaceKindCount = 8;

// Calls f(Kind{}) with the kind type of a run-time kind number; false for numbers outside 0-7.
template <class F>
inline bool with_workspace_kind(int32_t kind, F&& f) {
    switch (kind) {
        case VEXAPI_WS_ScalarF64: f(KindScalarF64{}); return true;
        case VEXAPI_WS_ScalarF32: f(KindScalarF32{}); return true;
        case VEXAPI_WS_Avx2F64: f(KindAvx2F64{}); return true;
        case VEXAPI_WS_Avx2F32: f(KindAvx2F32{}); return true;
        case VEXAPI_WS_Avx512F64: f(KindAvx512F64{}); return true;
        case VEXAPI_WS_Avx512F32: f(KindAvx512F32{}); return true;
        case VEXAPI_WS_Arm64F64: f(KindArm64F64{}); return true;
        case VEXAPI_WS_Arm64F32: f(KindArm64F32{}); return true;
        default: return false;
    }
}

// Run-time description of a kind, indexed by kind number.
struct WorkspaceKindInfo {
    int32_t kind;
    uint32_t lanes;
    uint32_t element_bytes;
    DispatchTag tag;
    const char* long_name;
    const char* short_name;
};

inline constexpr WorkspaceKindInfo kWorkspaceKinds[kWorkspaceKindCount] = {
    {VEXAPI_WS_ScalarF64, 1, 8, 0, "scalar-f64 (VEXAPI_WS_ScalarF64, 1 lane)", "scalar-f64"},
    {VEXAPI_WS_ScalarF32, 1, 4, 18, "scalar-f32 (VEXAPI_WS_ScalarF32, 1 lane)", "scalar-f32"},
    {VEXAPI_WS_Avx2F64, 4, 8, 1, "avx2-f64 (VEXAPI_WS_Avx2F64, 4 lanes)", "avx2-f64"},
    {VEXAPI_WS_Avx2F32, 8, 4, 19, "avx2-f32 (VEXAPI_WS_Avx2F32, 8 lanes)", "avx2-f32"},
    {VEXAPI_WS_Avx512F64, 8, 8, 2, "avx512-f64 (VEXAPI_WS_Avx512F64, 8 lanes)", "avx512-f64"},
    {VEXAPI_WS_Avx512F32, 16, 4, 20, "avx512-f32 (VEXAPI_WS_Avx512F32, 16 lanes)", "avx512-f32"},
    {VEXAPI_WS_Arm64F64, 2, 8, 7, "arm64-f64 (VEXAPI_WS_Arm64F64, 2 lanes)", "arm64-f64"},
    {VEXAPI_WS_Arm64F32, 4, 4, 8, "arm64-f32 (VEXAPI_WS_Arm64F32, 4 lanes)", "arm64-f32"},
};

// The kind of a run-time kind number, null outside 0-7.
inline const WorkspaceKindInfo* workspace_kind_info(int32_t kind) {
    return kind >= 0 && kind < kWorkspaceKindCount ? &kWorkspaceKinds[kind] : nullptr;
}

}  // namespace vexang
