// Hostile kernel blobs: truncations, length and count fields near 2^64, offsets at and past the
// code length, random bytes after a valid header, with the payload hash made to fit so that the
// record parser sees them. Each blob sits in an exact-size allocation (the sanitizer pass sees any
// read past it); reinstatement must refuse it and install nothing.
#include <gtest/gtest.h>

#include <random>

#include "compile/kernel_blob_fixture.h"
#include "host_isa.h"

namespace vexang::test {
namespace {

struct Fuzz {
    BlobModel source, target;
    Bytes blob;
    u32 kind = 0;
    int runs = 0;
    Fuzz() {
        compile_both(source.tape(), 13, 13);
        extract(source.tape(), &blob, &kind);
    }
    // Reinstates b (with the hash made to fit when asked); a refusal must leave the target empty.
    void expect_refused(Bytes b, bool fit_hash, const std::string& what) {
        if (fit_hash && b.size() >= 72) rehash(b);
        ++runs;
        ::testing::internal::CaptureStderr();
        const int rc = reinstate(target.tape(), b, kind);
        ::testing::internal::GetCapturedStderr();
        EXPECT_NE(rc, 0) << what;
        EXPECT_EQ(forward_kernel_count(target.tape()), 0u) << what;
        EXPECT_EQ(VEXAPI_Ctl_TapeReverseKernelCount(target.tape()), 0u) << what;
    }
};

TEST(KernelBlobFuzz, HostileBlobsAreRefusedWithoutReadingPastThem) {
    VEXA_REQUIRE_BACKEND(13);
    Fuzz f;
    ASSERT_FALSE(f.blob.empty());
    const Bytes& blob = f.blob;
    const u64 n = blob.size();

    // Truncations, with the stored hash and with a fitting one: every length through the first
    // record's fixed part, a few around each record boundary, and a stride through the rest.
    std::vector<u64> cuts;
    for (u64 len = 0; len < 72 + 100 && len < n; ++len) cuts.push_back(len);
    for (u64 r = 1; r <= rd64(blob, 24) + rd64(blob, 32); ++r) {
        const u64 edge = record_at(blob, r);
        for (u64 len = edge - 3; len <= edge + 2; ++len)
            if (len < n) cuts.push_back(len);
    }
    for (u64 len = 172; len < n; len += 61) cuts.push_back(len);
    for (const u64 len : cuts) {
        const Bytes cut(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(len));
        f.expect_refused(cut, false, "cut " + std::to_string(len));
        if (len >= 72) f.expect_refused(cut, true, "cut, hash fitted " + std::to_string(len));
    }

    const u64 big[] = {~u64{0}, ~u64{0} - 1, u64{1} << 63, (u64{1} << 61) + 1, ~u64{0} / 8, ~u64{0} / 92,
                       ~u64{0} / 100 + 1, n, n - 72, 0};
    // Record counts (outside the hash).
    for (const u64 v : big)
        for (const u64 at : {u64{24}, u64{32}}) {
            Bytes b = blob;
            wr64(b, at, v);
            f.expect_refused(b, false, "count at " + std::to_string(at) + " = " + std::to_string(v));
        }
    // Per record: the code length, the carried-state count, the segment and both offsets.
    const u64 records = rd64(blob, 24) + rd64(blob, 32);
    for (u64 r = 0; r < records; ++r) {
        const u64 at = record_at(blob, r);
        const u64 len = rd64(blob, at + 84);
        const bool reverse = r >= rd64(blob, 24);
        for (const u64 v : big) {
            Bytes b = blob;
            if (v == len) continue;
            wr64(b, at + 84, v);
            f.expect_refused(b, true, "code length " + std::to_string(v));
            if (reverse && v + 1 != carried_count_at(blob, at)) {
                Bytes c = blob;
                wr64(c, at + 92 + len, v + 1);
                f.expect_refused(c, true, "carried count " + std::to_string(v + 1));
            }
            Bytes s = blob;
            wr64(s, at, v < 3 ? 3 : v);
            f.expect_refused(s, true, "segment " + std::to_string(v));
        }
        for (const u64 off : {len, len + 1, u64{0xFFFFFFFF}, len - 1}) {
            for (const u64 field : {u64{12}, u64{16}}) {
                Bytes b = blob;
                wr32(b, at + field, static_cast<u32>(off));
                f.expect_refused(b, true, "offset field " + std::to_string(field) + " = " + std::to_string(off));
            }
        }
        // A name without its NUL, and an empty name.
        Bytes b = blob;
        std::memset(b.data() + at + 20, 'A', 64);
        f.expect_refused(b, true, "unterminated name");
        b = blob;
        b[at + 20] = 0;
        f.expect_refused(b, true, "empty name");
    }

    // Random bytes after a valid header (hash fitted), and random bytes over a valid blob.
    std::mt19937_64 rng(20261212);
    for (int k = 0; k < 300; ++k) {
        Bytes b(blob.begin(), blob.begin() + 72);
        const u64 extra = rng() % (2 * n);
        for (u64 i = 0; i < extra; ++i) b.push_back(static_cast<u8>(rng()));
        if (k % 3 == 0 && b.size() >= 72 + 92) wr64(b, 72, 0);        // segment 0,
        if (k % 3 == 0 && b.size() >= 72 + 92) b[72 + 8] = 1;          // the right tag
        f.expect_refused(b, true, "random payload " + std::to_string(k));
    }
    // Bytes that are read back: all but each record's two zero bytes and its name's padding.
    std::vector<u64> read_back;
    for (u64 r = 0; r < records; ++r) {
        const u64 at = record_at(blob, r), next = record_at(blob, r + 1);
        const u64 name_end = at + 20 + strnlen(reinterpret_cast<const char*>(blob.data() + at + 20), 63) + 1;
        for (u64 i = at; i < next; ++i)
            if (i != at + 10 && i != at + 11 && !(i >= name_end && i < at + 84)) read_back.push_back(i);
    }
    for (int k = 0; k < 300; ++k) {
        Bytes b = blob;
        const int flips = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < flips; ++i) {
            const u64 at = read_back[rng() % read_back.size()];
            const u8 v = static_cast<u8>(rng());
            if (b[at] == v) b[at] ^= 0x80;
            else b[at] = v;
        }
        f.expect_refused(b, true, "random bytes " + std::to_string(k));
    }
    EXPECT_GT(f.runs, 1000);
    // The untouched blob still goes in afterwards.
    EXPECT_EQ(reinstate(f.target.tape(), blob, f.kind), 0);
}

}  // namespace
}  // namespace vexang::test
