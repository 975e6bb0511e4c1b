// The compile-time kinds and the run-time kind table describe the same layouts.
#include "lane_pack/lane_pack.h"

namespace vexang {
namespace {

template <class K>
constexpr bool matches_table() {
    const WorkspaceKindInfo& k = kWorkspaceKinds[K::kind];
    return k.kind == K::kind && k.lanes == unsigned(K::W) && k.element_bytes == sizeof(typename K::E) &&
           k.tag == K::tag && sizeof(LanePack<K>) == K::W * sizeof(typename K::E);
}

static_assert(matches_table<KindScalarF64>() && matches_table<KindScalarF32>() && matches_table<KindAvx2F64>() &&
              matches_table<KindAvx2F32>() && matches_table<KindAvx512F64>() && matches_table<KindAvx512F32>() &&
              matches_table<KindArm64F64>() && matches_table<KindArm64F32>());

}  // namespace
}  // namespace vexang
