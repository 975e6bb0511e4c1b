// The source files one report reads: each path (exact string) is read at most once per report.
//
// A path named by a tape is outside input (a loaded tape may name any file), so only regular
// files are read, opened without blocking (a FIFO never stalls the report), and no file above
// kSourceFileMaxBytes is read: such files count as not readable, like empty or vanished ones.
#pragma once

#include "recording/grow_array.h"

namespace vexang {

inline constexpr u64 kSourceFileMaxBytes = u64{64} << 20;

struct SourceLine {
    u32 start;   // offset of the line in the text
    u32 length;  // without the "\n" and one "\r" before it
};

struct SourceFile {
    char* path;
    char* text;  // whole file, NUL-terminated
    u64 text_length;
    GrowArray<SourceLine> lines;
    u8 readable;
};

struct SourceFileCache {
    GrowArray<SourceFile*> files;
    u8 enabled;
    u8 failed;  // an allocation failed: the report fails
};

// The readable file at path, read on first request; null when the cache is disabled or failed,
// the path is null or the file is not readable.
const SourceFile* source_file_get(SourceFileCache* cache, const char* path);

// Number of lines of a readable file.
inline u64 source_line_count(const SourceFile* f) { return f->lines.size; }
// Text and length of 1-based line n (n from 1 to the line count).
inline const char* source_line_text(const SourceFile* f, u64 n) { return f->text + f->lines.data[n - 1].start; }
inline u32 source_line_length(const SourceFile* f, u64 n) { return f->lines.data[n - 1].length; }

void source_cache_free(SourceFileCache* cache);

}  // namespace vexang
