// Building C++ kernel units with the system compiler (the default command, when VEXANG_PROC_CXX
// names none of its own), quickly:
//  - the prelude is parsed once: a precompiled form of everything a unit holds before its kernel
//    code is kept per (kind, compiler, flags) in the user's private cache directory, keyed by a
//    hash of that text, the compiler's identity and the flags, and checked before every use; a
//    missing, stale, corrupt or foreign file is built anew (in this process's private directory)
//    and never used. A compiler that cannot precompile builds the plain text;
//  - several units build together: their kernel code (each unit's in a namespace of its own) goes
//    into a few build files, cut between kernels or between the piece functions of a long kernel,
//    compiled side by side (as many compiler runs at once as there are cores, one when
//    VEXANG_SERIAL_COMPILE begins with '1') and linked into one library that every kernel of the
//    batch loads;
//  - every compiler run is bounded: a build file holds at most 1 MiB of kernel code (more files
//    for a larger batch), each run may map at most 900 MiB and take at most 120 s. A run past a
//    bound is stopped with everything it started, its build fails with a message that says which
//    bound, and the build's kernels are not installed (their segments replay on the
//    interpreter); such a build is not tried again unit by unit.
// Each unit is still written whole to its own file, which the artifact keeps until it is released.
// Every program runs from an argument vector, without a shell.
#pragma once

#include <cstddef>

#include "codegen/kernel_artifact.h"

namespace vexang::processor {

// Builds and loads the C++ artifacts (entry names set, source text present) with the default
// command (each through install() while VEXANG_PROC_CXX names a command); installed[i] tells which
// are callable. Each kernel gets a unit file and a library file of its own, named by its build
// number as a single build names them (the library files of a batch are links to one library). When the batch build fails, each unit is built
// alone, so that one bad unit costs no other its kernel. A failure leaves a message on standard
// error and nothing installed or written for that artifact.
void build_cpp_units(KernelArtifact* const* artifacts, size_t n, bool* installed);

// The same for a compile's batch of units: the thread's plane notes and allocation-failure note are
// reset first, and an allocation that fails on the way leaves every artifact of the batch
// uninstalled (installed[i] false; the caller destroys them).
void build_cpp_batch(KernelArtifact* const* artifacts, size_t n, bool* installed);

// Compiler runs a batch may have going at once: 1 when VEXANG_SERIAL_COMPILE begins with '1'
// (read at every call), else the processors this process may run on, at most 16.
unsigned cpp_build_jobs();

// Tests: the least kernel code a build file gets and the most build files of a batch (0 and 0:
// the defaults, 128 KiB and cpp_build_jobs()). Not for use while a build runs.
void set_cpp_build_split(size_t min_file_bytes, unsigned max_files);

// Tests: the bounds of each compiler run, its address space in bytes and its wall time in seconds
// (0 and 0: the defaults, 900 MiB and 120 s). Not for use while a build runs.
void set_cpp_build_bounds(u64 address_space, unsigned seconds);

// The header a build of the kind's units includes first, with its precompiled form beside it, or
// an empty string when the compiler cannot precompile it or the cache directory that holds it no
// longer passes its check, made again at every call (tests: whether and where it is cached).
const char* cpp_prelude_header(u8 kind, const char* compiler_flags);

}  // namespace vexang::processor
