// vexaNG::ComputeBlockT<D>: the SDK's base of compute blocks (name, node range, node id, supported
// kinds), the attachment of a client block to the calling thread's recording with a
// CBClientTable, the table's callbacks, and BlockScope, the bracket of a solver block's body.
// Header-only SDK code; the engine never includes it.
//
// A client block runs only through a typed workspace: the workspace stores itself as the owner of
// the execution record it binds, and the callbacks find it there. The callbacks never let an
// exception out into the engine: a standard exception latches the client code 1002, a missing
// workspace 1001 and a workspace kind the dispatch does not route 1005.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "vexaNG/VEXAWorkSpace.h"
#include "vexaNG/apiNG.h"

namespace vexaNG {

// Client codes the callbacks latch on the execution record.
inline constexpr int32_t kClientNoSelf = 1001;
inline constexpr int32_t kClientThrew = 1002;
inline constexpr int32_t kClientKindNotRouted = 1005;

namespace detail {

inline constexpr const char* kNoSelfForward =
    "ComputeBlockT client vtable: no workspace self frame - a C++ subclass block needs the typed workspace; drive "
    "through VEXAFunctions::forward(ws) (null-root is fine), not a raw core drive on a hand-built exec record";
inline constexpr const char* kNoSelfReverse =
    "ComputeBlockT client vtable: no workspace self frame - a C++ subclass block needs the typed workspace; drive "
    "through VEXAFunctions::reverse(ws) (null-root is fine), not a raw core drive on a hand-built exec record";
inline constexpr const char* kKindNotRouted =
    "ComputeBlockT client vtable: workspace kind claimed in supported_kinds but not routed by the dispatch";

// Latches 1002 for an exception of the forward or reverse ("forward" / "reverse" in `pass`).
inline void latchThrew(const CBView* view, const char* pass, const std::exception* e) noexcept {
    char text[224];
    if (!e) {
        std::snprintf(text, sizeof text, "ComputeBlockT client vtable: C++ block threw during %s - latched, not propagated",
                      pass);
    } else {
        const char* what = e->what();
        if (what && what[0])
            std::snprintf(text, sizeof text, "ComputeBlockT client vtable: C++ block threw during %s: %s", pass, what);
        else
            std::snprintf(text, sizeof text, "ComputeBlockT client vtable: C++ block threw during %s", pass);
    }
    VEXAPI_Ctl_CBSetError(view, kClientThrew, text);
}

}  // namespace detail

template <class D>
class ComputeBlockT {
public:
    using ScalarWorkSpace = VEXAWorkSpace<VEXAScalarF64, 0>;
    using Avx2WorkSpace = VEXAWorkSpace<VEXAAvx2F64, 0>;

    ComputeBlockT() = default;
    ComputeBlockT(const ComputeBlockT&) = delete;
    ComputeBlockT& operator=(const ComputeBlockT&) = delete;
    virtual ~ComputeBlockT() = default;

    std::string name;
    int64_t nodeBegin = 0;
    int64_t nodeEnd = 0;
    int64_t nodeId = -1;           // the block's node in the recording's block tree, -1 without one
    uint32_t supportedKinds = 5;   // bit k: the block runs on WorkspaceKind k

    // Names the block and, while the calling thread records, attaches it as a client block (an
    // empty leaf at the current recording point) whose table owns one shared reference to it.
    static void attach(const std::shared_ptr<D>& block, const char* blockName) {
        if (!block) return;
        block->name = blockName ? blockName : "";
        if (!VEXAPI_Ctl_IsRecording()) return;
        auto* holder = new std::shared_ptr<D>(block);
        CBClientTable table{};
        table.user = holder;
        table.supported_kinds = block->supportedKinds;
        table.forward = &ComputeBlockT::clientForward;
        table.reverse = &ComputeBlockT::clientReverse;
        table.describe = nullptr;
        table.state_destructor = &ComputeBlockT::clientStateDestroy;
        table.client_destructor = &ComputeBlockT::clientDestroy;
        const int64_t id = VEXAPI_Ctl_CBAttachEmpty(block->name.c_str(), &table);
        if (id == -1) delete holder;  // the engine keeps nothing of a refused table
        block->nodeId = id;
        uint64_t begin = 0, end = 0;
        if (id != -1 && VEXAPI_Ctl_CBNodeRange(nullptr, static_cast<uint64_t>(id), &begin, &end) == 1) {
            block->nodeBegin = static_cast<int64_t>(begin);
            block->nodeEnd = static_cast<int64_t>(end);
        } else {
            const uint64_t c = VEXAPI_CheckPoint();
            block->nodeBegin = block->nodeEnd = static_cast<int64_t>(c + 1);
        }
    }

    // The client table's callbacks. None lets an exception out.
    static void* clientForward(void* user, CBView* view) noexcept {
        void* self = view->exec ? VEXAPI_Ctl_CBExecSelf(view->exec) : nullptr;
        D* block = blockOf(user);
        if (!block || !self) {
            VEXAPI_Ctl_CBSetError(view, kClientNoSelf, detail::kNoSelfForward);
            return nullptr;
        }
        try {
            std::shared_ptr<void> kept;
            if (void* prior = VEXAPI_Ctl_CBBlockState(view->exec, view->node))
                kept = *static_cast<std::shared_ptr<void>*>(prior);
            switch (view->kind) {
                case VEXAPI_WS_ScalarF64: block->forwardScalar(*static_cast<ScalarWorkSpace*>(self)); break;
                case VEXAPI_WS_Avx2F64: block->forwardAvx2(*static_cast<Avx2WorkSpace*>(self)); break;
                default: VEXAPI_Ctl_CBSetError(view, kClientKindNotRouted, detail::kKindNotRouted); return nullptr;
            }
            return kept ? new std::shared_ptr<void>(std::move(kept)) : nullptr;
        } catch (const std::exception& e) {
            detail::latchThrew(view, "forward", &e);
        } catch (...) {
            detail::latchThrew(view, "forward", nullptr);
        }
        return nullptr;
    }

    static void clientReverse(void* user, CBView* view, void* /*state*/) noexcept {
        void* self = view->exec ? VEXAPI_Ctl_CBExecSelf(view->exec) : nullptr;
        D* block = blockOf(user);
        if (!block || !self) {
            VEXAPI_Ctl_CBSetError(view, kClientNoSelf, detail::kNoSelfReverse);
            return;
        }
        try {
            switch (view->kind) {
                case VEXAPI_WS_ScalarF64: block->reverseScalar(*static_cast<ScalarWorkSpace*>(self)); break;
                case VEXAPI_WS_Avx2F64: block->reverseAvx2(*static_cast<Avx2WorkSpace*>(self)); break;
                default: VEXAPI_Ctl_CBSetError(view, kClientKindNotRouted, detail::kKindNotRouted); break;
            }
        } catch (const std::exception& e) {
            detail::latchThrew(view, "reverse", &e);
        } catch (...) {
            detail::latchThrew(view, "reverse", nullptr);
        }
    }

    static void clientStateDestroy(void* /*user*/, void* state) noexcept {
        delete static_cast<std::shared_ptr<void>*>(state);
    }

    // Drops the engine's reference to the block (the block may be destroyed here).
    static void clientDestroy(void* user) noexcept { delete static_cast<std::shared_ptr<D>*>(user); }

private:
    static D* blockOf(void* user) noexcept {
        return user ? static_cast<std::shared_ptr<D>*>(user)->get() : nullptr;
    }
};

// The recording-time bracket of a solver block's body: opened by the solver, closed exactly once
// with closeBlockScope (also when the body throws).
template <class B>
struct BlockScope {
    uint8_t opened = 0;
    int64_t nodeId = -1;           // -1: the scope opened no block node (a plain segment cut)
    int64_t* endField = nullptr;   // the block's node-end field, or null
    std::shared_ptr<B> block;
};

template <class B>
void closeBlockScope(BlockScope<B>& scope) {
    if (scope.opened && VEXAPI_Ctl_IsRecording()) {
        if (scope.nodeId == -1) {
            const uint64_t c = VEXAPI_CheckPoint();
            if (scope.endField) *scope.endField = static_cast<int64_t>(c + 1);
        } else {
            VEXAPI_Ctl_CBClose(static_cast<uint64_t>(scope.nodeId));
            uint64_t begin = 0, end = 0;
            if (scope.endField &&
                VEXAPI_Ctl_CBNodeRange(nullptr, static_cast<uint64_t>(scope.nodeId), &begin, &end) == 1)
                *scope.endField = static_cast<int64_t>(end);
        }
    }
    scope.opened = 0;
    scope.block.reset();
}

// Opens a solver scope over block: opener(name) opens the engine's core node (its index or -1);
// without a block a plain block is opened instead (and a segment cut when that fails).
template <class B, class Opener>
void openBlockScope(BlockScope<B>& scope, const std::shared_ptr<B>& block, const char* name, Opener opener) {
    scope.opened = 1;
    if (!block) {
        scope.nodeId = VEXAPI_Ctl_CBOpen(name, nullptr);
        if (scope.nodeId == -1) VEXAPI_CheckPoint();
        return;
    }
    block->name = name;
    const int64_t id = opener(name);
    block->nodeId = id;
    scope.nodeId = id;
    uint64_t begin = 0, end = 0;
    if (id != -1 && VEXAPI_Ctl_CBNodeRange(nullptr, static_cast<uint64_t>(id), &begin, &end) == 1)
        block->nodeBegin = static_cast<int64_t>(begin);
    else
        block->nodeBegin = static_cast<int64_t>(VEXAPI_CheckPoint() + 1);
    scope.endField = &block->nodeEnd;
    scope.block = block;
}

}  // namespace vexaNG
