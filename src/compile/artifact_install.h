// Making kernel artifacts runnable in this process and undoing it: machine code copied into
// pages that are then made read+execute, source text written to this process's private temporary
// directory, built into a shared library by the external compiler and loaded.
#pragma once

#include <string>
#include <vector>

#include "codegen/kernel_artifact.h"

namespace vexang {

namespace processor {

// Makes the artifact's entry function callable until artifact_release. False when the artifact
// cannot run here; a message then went to standard error, unless the artifact had nothing to
// install (no entry name, no code, no text). What a failed install made is undone.
//
// Machine code of this host's architecture is mapped at a page boundary and entered at offset 0
// (a System V function); on x86-64 kinds 11, 12 and 20 must still carry their Windows x64 entry
// adapter inside the code. Source text (C++, C, and on x86-64 the x86 assembly kinds) is built
// with the command template of VEXANG_PROC_CXX (C++) or VEXANG_PROC_CC (everything else), read at
// every build; {FLAGS} is VEXANG_PROC_CRT (default empty) joined by one space with the artifact's
// compiler flags. C++ units built with the default command go to build_cpp_units (c_pack_build.h):
// no shell, a precompiled prelude. Other C++ and C commands run through /bin/sh with quoted
// paths (a template is a command line of the user's); the x86 assembly kinds
// run their template's words as an argument vector without a shell (expand_command_argv), by
// default "cc -shared -nostdlib -Wa,--noexecstack -o {OUT} {IN}".
bool install(KernelArtifact& a);

}  // namespace processor

// Undoes what installing made: frees the executable mapping (machine-code kinds; mapped size
// set to 0) or unloads the library (every other kind) when a handle or mapping base is set, then
// clears handle and entry function; then deletes each temporary file whose path is set, frees
// the path and clears it. Unloading comes first, so the library file is no longer in use.
void artifact_release(KernelArtifact* a);

// The chunk size the chunking machine-code generators are given: the leading decimal digits of
// VEXANG_KERNEL_CHUNK_BYTES, read at the first call in the process; 0xA00000 when they are
// missing or 0. Digits beyond the range of u64 saturate.
u64 kernel_chunk_bytes();
// The same rule applied to one value (null: unset).
u64 kernel_chunk_bytes_for(const char* value);

// The command line of a build: the template with every "{IN}" and "{OUT}" replaced by the
// single-quoted input and output path and every "{FLAGS}" by the flags (nothing for null); all
// other characters, a "{" that starts no placeholder included, are copied. A heap block the caller
// frees with engine_free; aborts when memory runs out.
char* expand_command_template(const char* tmpl, const char* in, const char* out, const char* flags);

// The argument vector of a build run without a shell (the x86 assembly kinds): the template's
// blank-separated words, each with "{IN}", "{OUT}" and "{FLAGS}" replaced by the paths and the flags
// as they are (no quoting: each word is one argument); a word that is exactly "{FLAGS}" becomes the
// flags' own words, and a word that expands to nothing is dropped.
std::vector<std::string> expand_command_argv(const char* tmpl, const char* in, const char* out, const char* flags);

// The message of a build refused for want of the private directory for kernel files, with the
// reason platform::private_temp_directory_failure() gave.
void report_no_kernel_directory(const char* why);

// The next number of a source build (the first is 1); it names the build's files.
u32 next_build_number();

// "<directory>/vexang_proc_<pid>_<counter><suffix>" in a heap block (engine_free); aborts when
// memory runs out.
char* temp_kernel_path(const char* directory, u32 pid, u32 counter, const char* suffix);

}  // namespace vexang
