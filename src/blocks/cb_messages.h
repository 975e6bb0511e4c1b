// The fixed error codes and messages the block drive latches in an execution record.
#pragma once

#include "recording/runtime.h"

namespace vexang {

inline constexpr i32 kCBErrKindUnsupported = -1;
inline constexpr i32 kCBErrNoSealedTree = -2;
inline constexpr i32 kCBErrNoStateSlot = -6;
inline constexpr i32 kCBErrNotInstalled = -7;

inline constexpr const char* kCBMsgKindUnsupported =
    "block does not support this workspace kind (supported_kinds miss)";
inline constexpr const char* kCBMsgNoSealedTree = "tape has no sealed CB tree (CBOpenRoot/CBSealRoot missing)";
inline constexpr const char* kCBMsgNoStateSlot =
    "SPECIALIZED block's seg_begin exceeds the exec record's state slots (exec sized for a different tree?)";
inline constexpr const char* kCBMsgNotInstalled =
    "client ComputeBlock loaded from a serialized tape \xE2\x80\x94 re-install its vtable via "
    "VEXAPI_Ctl_CBReinstallVTable before replay";

}  // namespace vexang
