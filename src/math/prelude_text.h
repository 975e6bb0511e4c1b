// The vexa_pack prelude as one self-contained text, for embedding verbatim in generated C++
// kernels: the same headers the engine compiles, with their internal includes resolved.
#pragma once

#include <cstdint>

namespace vexang {

const char* prelude_text();       // NUL-terminated
uint64_t prelude_text_length();   // bytes, without the NUL

}  // namespace vexang
