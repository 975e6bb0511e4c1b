/*
 * Reads the source files a report cites and keeps them, split into lines, until source_cache_free.
 * A lookup scans the cached entries by exact path and reads the disk only for a new one. An
 * unreadable file is cached too, as an entry whose readable byte is 0, so it is not tried again.
 * An allocation failure instead sets the cache's failed byte, after which each lookup returns
 * null.
 */
#include "report/source_cache.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "report/report_text.h"

namespace vexang {

namespace {

// Reads a regular file of 1 .. kSourceFileMaxBytes bytes whole into an engine block with a NUL
// after it. Returns 1 on success, 0 when the file is not readable, -1 on allocation failure.
int read_regular_file(const char* path, char** text, u64* length) {
    struct stat st;
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return 0;
    int result = 0;
    char* block = nullptr;
    // The path may have been replaced between stat and open: the descriptor decides.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        static_cast<u64>(st.st_size) <= kSourceFileMaxBytes) {
        u64 size = static_cast<u64>(st.st_size);
        block = static_cast<char*>(engine_malloc(size + 1));
        if (!block) {
            result = -1;
        } else {
            u64 got = 0;
            // A read may return fewer bytes than asked or be interrupted by a signal, so it
            // repeats until size bytes have arrived. A file that shrank meanwhile ends the loop
            // early and counts as not readable.
            while (got < size) {
                ssize_t r = ::read(fd, block + got, size - got);
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) break;
                got += static_cast<u64>(r);
            }
            if (got == size) {
                block[size] = 0;
                *text = block;
                *length = size;
                // The caller owns the block now; clearing the local keeps the free below from
                // releasing it.
                block = nullptr;
                result = 1;
            }
        }
    }
    engine_free(block);
    ::close(fd);
    return result;
}

// Splits the text into lines; false on allocation failure.
bool split_lines(SourceFile* f) {
    u64 start = 0;
    // The index runs one past the last byte so that a final line without "\n" is still recorded.
    // For "a\r\nb\n" the lines are {0, 1} and {3, 1}, and at i = 5 start equals i, so no empty
    // third line appears.
    for (u64 i = 0; i <= f->text_length; ++i) {
        bool end_of_text = i == f->text_length;
        if (!end_of_text && f->text[i] != '\n') continue;
        if (end_of_text && start == i) break;  // the text ended with "\n"
        u64 len = i - start;
        if (len > 0 && f->text[start + len - 1] == '\r') --len;
        // The u32 casts lose nothing, since read_regular_file accepts at most 64 MiB.
        if (!rarr_push(f->lines, SourceLine{static_cast<u32>(start), static_cast<u32>(len)})) return false;
        start = i + 1;
    }
    return true;
}

void source_file_free(SourceFile* f) {
    if (!f) return;
    engine_free(f->path);
    engine_free(f->text);
    vec_free(f->lines);
    engine_free(f);
}

}  // namespace

const SourceFile* source_file_get(SourceFileCache* cache, const char* path) {
    if (!cache->enabled || cache->failed || !path) return nullptr;
    for (u64 i = 0; i < cache->files.size; ++i) {
        SourceFile* f = cache->files.data[i];
        if (std::strcmp(f->path, path) == 0) return f->readable ? f : nullptr;
    }
    SourceFile* f = static_cast<SourceFile*>(engine_calloc(1, sizeof(SourceFile)));
    u64 path_length = std::strlen(path);
    if (f) f->path = static_cast<char*>(engine_malloc(path_length + 1));
    if (!f || !f->path) {
        source_file_free(f);
        cache->failed = 1;
        return nullptr;
    }
    std::memcpy(f->path, path, path_length + 1);
    int read = read_regular_file(path, &f->text, &f->text_length);
    bool ok = read >= 0;
    if (read > 0) {
        ok = split_lines(f);
        f->readable = ok && f->lines.size > 0;
    }
    // Until the push succeeds the cache does not own f, so a failure must free it here.
    if (!ok || !rarr_push(cache->files, f)) {
        source_file_free(f);
        cache->failed = 1;
        return nullptr;
    }
    return f->readable ? f : nullptr;
}

void source_cache_free(SourceFileCache* cache) {
    for (u64 i = 0; i < cache->files.size; ++i) source_file_free(cache->files.data[i]);
    vec_free(cache->files);
    *cache = SourceFileCache{};
}

}  // namespace vexang
