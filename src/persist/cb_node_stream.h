// Compute-block nodes in the tape stream: the node kind of each class, the configuration record
// of each solver class, and the hooks through which the solver node classes plug in.
//
// A solver class registers two functions in its SolverNodeHooks entry: `get` copies a node's
// configuration into the plain record below (false when the node is not of the class), `make`
// constructs an empty node of the class from a record whose codes the reader has checked against
// the loaded tape (null when memory runs out). Without hooks the reader refuses the kind and the
// writer never meets it (no node of the class can exist).
#pragma once

#include "blocks/cb_node.h"
#include "persist/stream_io.h"

namespace vexang {

enum StreamNodeKind : u32 {
    kNodeSequential = 0,
    kNodeNewton = 1,
    kNodeClient = 2,
    kNodeBrent = 3,
    kNodeLM = 4,
};

// Class default kind masks: a stored mask is ANDed with them, so no stream routes a kind into a
// class that cannot run it.
inline constexpr u32 kMaskNewton = 0x45;
inline constexpr u32 kMaskBrent = 5;
inline constexpr u32 kMaskLM = 0x45;
inline constexpr u32 kMaskOther = 255;

struct NewtonStreamConfig {
    u64 x, residual, guess;
    double fallback, tolerance;
    u32 max_iterations;
};

struct BrentStreamConfig {
    u64 x, residual, lower, upper;
    double fallback, tolerance;
    u32 max_iterations;
};

// The arrays are borrowed: the writer's point into the node, the reader's into its own scratch.
struct LMStreamConfig {
    u32 nx, ny;
    i32 max_fev;
    u32 flags;  // bit 0 configured, bit 1 poisoned
    double ftol, xtol, gtol;
    const u64* x_codes;          // nx
    const u64* residual_codes;   // ny
    const double* initial;       // nx
};

struct SolverNodeHooks {
    bool (*newton_get)(CBNode* node, NewtonStreamConfig* out);
    CBNode* (*newton_make)(const NewtonStreamConfig& config);
    bool (*brent_get)(CBNode* node, BrentStreamConfig* out);
    CBNode* (*brent_make)(const BrentStreamConfig& config);
    bool (*lm_get)(CBNode* node, LMStreamConfig* out);
    CBNode* (*lm_make)(const LMStreamConfig& config);
};

// The table of the solver classes this engine has (entries stay null until a class lands).
extern const SolverNodeHooks kSolverNodeHooks;

// The stream kind of a node: 1 Newton, 3 Brent, 4 LM, 2 with a client table, else 0.
u32 cb_stream_kind(CBNode* node);

// Writes the configuration of the node's kind (nothing for kinds 0 and 2).
void cb_write_node_config(StreamWriter& w, CBNode* node, u32 kind);

// Reads the configuration of a kind and constructs the empty node of its class (a client node
// marked as having no table installed); null on a short read, a code outside the loaded banks,
// an unknown kind or a kind whose class has no hooks. The tape's banks must be loaded.
CBNode* cb_read_node(StreamCursor& c, const Tape* t, u32 kind);

}  // namespace vexang
