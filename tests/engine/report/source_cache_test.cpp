// The source file cache: line splitting, one read per path, and paths that must read as not
// readable without blocking (a loaded tape may name any path).
#include <gtest/gtest.h>

#include <string>

#include "report/source_cache.h"
#include "temp_dir.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

std::string line(const SourceFile* f, u64 n) { return std::string(source_line_text(f, n), source_line_length(f, n)); }

TEST(SourceCache, SplitsLinesAndReadsEachPathOnce) {
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    std::string crlf = tmp.file("crlf.cpp", "alpha\r\nbeta\n\ngamma\r\r\nlast");
    std::string trail = tmp.file("trail.cpp", "one\n");
    SourceFileCache cache{};
    cache.enabled = 1;
    const SourceFile* f = source_file_get(&cache, crlf.c_str());
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(source_line_count(f), 5u);
    EXPECT_EQ(line(f, 1), "alpha");
    EXPECT_EQ(line(f, 2), "beta");
    EXPECT_EQ(line(f, 3), "");
    EXPECT_EQ(line(f, 4), "gamma\r");  // only one "\r" before the "\n" is dropped
    EXPECT_EQ(line(f, 5), "last");
    const SourceFile* g = source_file_get(&cache, trail.c_str());
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(source_line_count(g), 1u);
    EXPECT_EQ(line(g, 1), "one");

    // Read once: the text changes on disk, the cache keeps what it read.
    tmp.file("crlf.cpp", "changed\n");
    EXPECT_EQ(source_file_get(&cache, crlf.c_str()), f);
    EXPECT_EQ(cache.files.size, 2u);
    EXPECT_EQ(source_file_get(&cache, nullptr), nullptr);
    source_cache_free(&cache);

    SourceFileCache off{};
    EXPECT_EQ(source_file_get(&off, trail.c_str()), nullptr);
    EXPECT_EQ(off.files.size, 0u);
    source_cache_free(&off);
}

TEST(SourceCache, SpecialAndOversizedFilesAreNotReadable) {
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    const std::string paths[] = {
        tmp.fifo("pipe.cpp"),                                            // would block a plain open
        tmp.dir("dir.cpp"),
        "/proc/self/status",                                             // reports size 0
        tmp.sized("huge.cpp", static_cast<off_t>(kSourceFileMaxBytes) + 1),
        tmp.file("empty.cpp", ""),
        tmp.path + "/missing.cpp",
        "/dev/zero",
    };
    SourceFileCache cache{};
    cache.enabled = 1;
    for (const std::string& p : paths) EXPECT_EQ(source_file_get(&cache, p.c_str()), nullptr) << p;
    // Each is tried once and kept as not readable.
    EXPECT_EQ(cache.files.size, std::size(paths));
    for (const std::string& p : paths) EXPECT_EQ(source_file_get(&cache, p.c_str()), nullptr) << p;
    EXPECT_EQ(cache.files.size, std::size(paths));
    EXPECT_EQ(cache.failed, 0);
    source_cache_free(&cache);
}

TEST(SourceCache, AllocationFailuresFailTheCache) {
    TempDir tmp;
    std::string p = tmp.file("m.cpp", "a\nb\nc\nd\ne\nf\ng\nh\ni\nj\n");
    test_fail_nth_allocation(0);
    {
        SourceFileCache cache{};
        cache.enabled = 1;
        ASSERT_NE(source_file_get(&cache, p.c_str()), nullptr);
        source_cache_free(&cache);
    }
    u64 total = test_fail_nth_allocation(0);
    ASSERT_GE(total, 4u);
    for (u64 n = 1; n <= total; ++n) {
        SourceFileCache cache{};
        cache.enabled = 1;
        test_fail_nth_allocation(n);
        EXPECT_EQ(source_file_get(&cache, p.c_str()), nullptr) << n;
        test_fail_nth_allocation(0);
        EXPECT_EQ(cache.failed, 1) << n;
        EXPECT_EQ(source_file_get(&cache, p.c_str()), nullptr) << "a failed cache reads nothing more";
        source_cache_free(&cache);
    }
}

}  // namespace
