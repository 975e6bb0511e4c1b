// Number and path formatting shared by the report writers.
#pragma once

#include <cstddef>

#include "recording/runtime.h"

namespace vexang {

// Writes the shortest text that reads back (strtod) as x into out (NUL-terminated, cut to
// size - 1 bytes): the first "%.*g" of precision 1 to 17 that reads back equal; when that text
// has an exponent, the first "%.*f" of precision 0 to 17 that reads back equal and is at most 24
// characters long replaces it. NaN and infinities keep their "%.17g" text.
void format_number(double x, char* out, size_t size);

// Unsigned decimal with a "," before every group of three digits from the right (12,345,678).
// A 32-byte buffer holds every u64.
void format_grouped(u64 value, char* out, size_t size);

// The part of a path after its last "/" or "\\"; the path itself without either.
const char* path_base_name(const char* path);

}  // namespace vexang
