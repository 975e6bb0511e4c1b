// evaluate_core: the batched replay of a sealed tape over many scenarios, packed into the lanes of
// typed workspaces and split across threads, with outputs and derivatives in NumPy arrays.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/py_api.h"

namespace vexa_py {

// The module function evaluate_core (and, in test builds, the chunk-bounds probe).
PyMethodDef* batchFunctionTable();

// The scenario ranges [start, end) of the chunks for n scenarios on lanes-wide workspaces and the
// requested thread count: whole lane groups, ceil(groups / threads) groups per chunk, one chunk
// per thread (a single chunk runs on the calling thread).
std::vector<std::pair<uint64_t, uint64_t>> evaluateChunks(uint64_t n, unsigned lanes, int threads);

}  // namespace vexa_py
