// Shared pieces of the compute-block tests: a client table whose callbacks count what the engine
// does with them, the range of a node, and the execution record as a scoped owner.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blocks/cb_client_node.h"
#include "blocks/cb_exec.h"
#include "replay/model_recorder.h"
#include "replay/workspace_fixture.h"

namespace vexang::testing_support {

// What a client block's callbacks saw; the callbacks themselves are set by each test.
struct ClientLog {
    int forwards = 0;
    int reverses = 0;
    int client_destructors = 0;
    std::vector<std::pair<void*, void*>> state_destructors;  // (user, state)
};

inline void count_client_destructor(void* user) { static_cast<ClientLog*>(user)->client_destructors += 1; }
inline void log_state_destructor(void* user, void* state) {
    static_cast<ClientLog*>(user)->state_destructors.push_back({user, state});
}

// A table over a ClientLog (or a struct that starts with one) with the two destructors set.
inline CBClientTable client_table(ClientLog* log, u32 kinds = 255) {
    CBClientTable t{};
    t.user = log;
    t.supported_kinds = kinds;
    t.state_destructor = log_state_destructor;
    t.client_destructor = count_client_destructor;
    return t;
}

struct NodeRange {
    u64 begin = ~u64{0};
    u64 end = ~u64{0};
    bool operator==(const NodeRange&) const = default;
};
inline NodeRange range_of(const Tape* t, u64 node) {
    NodeRange r;
    EXPECT_EQ(VEXAPI_Ctl_CBNodeRange(t, node, &r.begin, &r.end), 1);
    return r;
}

struct ScopedExec {
    CBExec* e;
    explicit ScopedExec(Tape* t) : e(VEXAPI_Ctl_CBExecCreate(t)) {}
    ~ScopedExec() { VEXAPI_Ctl_CBExecDestroy(e); }
    operator CBExec*() const { return e; }
};

struct ScopedTape {
    Tape* t;
    explicit ScopedTape(Tape* tape) : t(tape) {}
    ~ScopedTape() { VEXAPI_Ctl_FreeTape(t); }
    operator Tape*() const { return t; }
    Tape* operator->() const { return t; }
};

inline void mark_output(Rec r) {
    GHandle h = g_handle_make(r.code);
    VEXAPI_G_MarkAsOutput(&h, r.value);
}

}  // namespace vexang::testing_support
