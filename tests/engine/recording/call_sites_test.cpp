/*
 * Checks how client source positions are stored on a tape and read back. Interning copies a
 * record's strings into one byte pool, turns the record into a row of pool offsets and numbers,
 * and returns the row's index as its id, with equal rows sharing an id. Reading runs the other
 * way: call_site_record_at hands out cached records whose strings point into the pool. A tape that
 * interned its own sites reads from its registry's pool, while a loaded tape has only rows and a
 * copied pool, whose offsets are checked before use. The last test makes allocations on both paths
 * fail.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "recording/call_sites.h"
#include "recording/tape.h"

using namespace vexang;

namespace {

// Reads up to the NUL that ends each pooled string and returns a copy, so the result outlives a
// later move of the pool.
std::string pool_text(const CallSiteRegistry& r, u64 offset) {
    return std::string(reinterpret_cast<const char*>(r.pool.data + offset));
}

struct TapeFixture : ::testing::Test {
    Tape tape;
    void SetUp() override {
        VEXAPI_Ctl_ClearError();
        tape_init(&tape, 64);
    }
    void TearDown() override {
        // Disarms the failure hook first, since TearDown also runs after a fatal assertion has
        // left a test early.
        test_fail_nth_allocation(0);
        tape_destroy(&tape);
        VEXAPI_Ctl_ClearError();
    }
};

// Fields not given stay zero or null. The record borrows the file pointer, so the text must live
// until the record has been interned.
CallSiteRecord site(const char* file, u32 line, u32 column = 0) {
    CallSiteRecord r{};
    r.file = file;
    r.line = line;
    r.column = column;
    return r;
}

}  // namespace

TEST(StringPool, DeduplicatesByContentAndTellsSharedKeysApart) {
    CallSiteRegistry r;
    call_site_registry_init(&r);
    // A new pool holds a single NUL at offset 0, which lets offset 0 stand for "no string".
    ASSERT_EQ(r.pool.size, 1u);
    EXPECT_EQ(r.pool.data[0], 0);

    std::string a = "model.cpp", a2 = "model.cpp";
    EXPECT_EQ(string_pool_intern(&r, a.data(), a.size()), 1u);
    EXPECT_EQ(string_pool_intern(&r, a2.data(), a2.size()), 1u);  // another buffer, same text
    // "model.cpp" takes offsets 1 to 9 and its NUL takes 10, so the next string starts at 11.
    EXPECT_EQ(string_pool_intern(&r, "f", 1), 11u);
    EXPECT_EQ(string_pool_intern(&r, nullptr, 3), 0u);
    EXPECT_EQ(string_pool_intern(&r, "x", 0), 0u);
    EXPECT_EQ(pool_text(r, 1), "model.cpp");

    // Same length and same first 16 bytes: one key, told apart by the chain.
    const char* p = "0123456789abcdefXY";
    const char* q = "0123456789abcdefZW";
    u64 op = string_pool_intern(&r, p, 18), oq = string_pool_intern(&r, q, 18);
    // Both strings are looked up again after both are stored, so one of the two lookups has to
    // pass over the other string under the same key.
    EXPECT_NE(op, oq);
    EXPECT_EQ(string_pool_intern(&r, q, 18), oq);
    EXPECT_EQ(string_pool_intern(&r, p, 18), op);
    EXPECT_EQ(pool_text(r, oq), q);

    // Many strings: the index grows and every string is still found.
    std::vector<u64> offsets;
    for (int i = 0; i < 3000; ++i) {
        // At most 13 characters, so the first 16 bytes hold the whole string and each one has a
        // key of its own; this part tests the growth of the table, not the chains.
        std::string s = "function_" + std::to_string(i);
        offsets.push_back(string_pool_intern(&r, s.data(), s.size()));
    }
    u64 pool_size = r.pool.size;
    for (int i = 0; i < 3000; ++i) {
        std::string s = "function_" + std::to_string(i);
        ASSERT_EQ(string_pool_intern(&r, s.data(), s.size()), offsets[i]) << s;
        ASSERT_EQ(pool_text(r, offsets[i]), s);
    }
    // The second pass found every string, so it must not have appended a byte.
    EXPECT_EQ(r.pool.size, pool_size);
    EXPECT_EQ(r.chain_anomalies, 0u);
    EXPECT_GE(r.table_size, 4096u);
    // This registry belongs to no tape, so no tape_destroy frees its arrays.
    call_site_registry_free_arrays(&r);
}

TEST(CallSiteRow, HashStartsFromTheFixedBasisAndIsNeverZero) {
    CallSiteRow zero{};
    // The literal values pin the hash function itself: a change to its basis, its mixing or the
    // order of the fields shows up here.
    EXPECT_EQ(call_site_row_hash(zero), 0x902dca9c47fa0dc3ull);
    CallSiteRow row{1, 5, 0, 0, 9, 0, 0, 0, 0, 42, 7, -3};
    EXPECT_EQ(call_site_row_hash(row), 0xb377bc781eda0fcdull);
}

TEST_F(TapeFixture, IdenticalRecordsShareOneRowAndAddressesAreNotReadTwice) {
    std::string f1 = "a.cpp", f2 = "a.cpp";
    // Records a and b differ in address and in file buffer but agree in content, so they share row
    // 0; c differs only in its line and gets row 1.
    CallSiteRecord a = site(f1.c_str(), 10, 2), b = site(f2.c_str(), 10, 2), c = site("a.cpp", 11, 2);
    EXPECT_EQ(call_site_intern(&tape, &a), 0);
    EXPECT_EQ(call_site_intern(&tape, &b), 0);
    EXPECT_EQ(call_site_intern(&tape, &c), 1);
    EXPECT_EQ(tape.call_site_rows.size, 2u);
    EXPECT_EQ(tape.call_site_rows.data[0].file, 1u);
    EXPECT_EQ(tape.call_site_rows.data[1].file, 1u);

    // A known address answers from the pointer map without reading the record again.
    a.line = 99;
    a.file = nullptr;
    EXPECT_EQ(call_site_intern(&tape, &a), 0);
    EXPECT_EQ(tape.call_site_rows.size, 2u);
    EXPECT_EQ(call_site_intern(&tape, nullptr), -1);
}

TEST_F(TapeFixture, RowsKeepEveryFieldAfterTheClientRecordIsGone) {
    {
        std::vector<std::string> texts = {"file.cpp", "fn", "t1", "t2", "t3", "t4", "t5", "t6", "__pow__"};
        CallSiteRecord r{texts[0].c_str(), 12, 34, texts[1].c_str(), texts[2].c_str(), texts[3].c_str(),
                         texts[4].c_str(), texts[5].c_str(), texts[6].c_str(), texts[7].c_str(), -5,
                         texts[8].c_str()};
        ASSERT_EQ(call_site_intern(&tape, &r), 0);
        // Overwrites the texts at the same length before they are destroyed, so a row or cache
        // that kept a client pointer would show '#' characters instead of passing by luck.
        for (auto& s : texts) s.assign(s.size(), '#');
    }
    const CallSiteRow& row = tape.call_site_rows.data[0];
    // Row order: file, function, text5, text6, via, text1 .. text4.
    EXPECT_LT(row.file, row.function);
    // Offsets grow in the order the strings are appended, so these comparisons reveal the order in
    // which interning visits the fields.
    EXPECT_LT(row.function, row.text5);
    EXPECT_LT(row.text6, row.via);
    EXPECT_LT(row.via, row.text1);
    EXPECT_LT(row.text3, row.text4);

    const CallSiteRecord* r = call_site_record_at(&tape, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->file, "file.cpp");
    EXPECT_EQ(r->line, 12u);
    EXPECT_EQ(r->column, 34u);
    EXPECT_STREQ(r->function, "fn");
    EXPECT_STREQ(r->text1, "t1");
    EXPECT_STREQ(r->text2, "t2");
    EXPECT_STREQ(r->text3, "t3");
    EXPECT_STREQ(r->text4, "t4");
    EXPECT_STREQ(r->text5, "t5");
    EXPECT_STREQ(r->text6, "t6");
    EXPECT_EQ(r->extra, -5);
    EXPECT_STREQ(r->via, "__pow__");
    // Only row 0 exists; an index past the last row gives null.
    EXPECT_EQ(call_site_record_at(&tape, 1), nullptr);
}

TEST_F(TapeFixture, EmptyAndNullStringsComeBackNull) {
    CallSiteRecord r{"", 3, 4, nullptr, "", nullptr, nullptr, nullptr, nullptr, "", 0, nullptr};
    ASSERT_EQ(call_site_intern(&tape, &r), 0);
    CallSiteRow expect{};
    expect.line = 3;
    expect.column = 4;
    // Comparing the whole row shows that null and empty strings both became offset 0 and that no
    // other field was touched.
    EXPECT_EQ(std::memcmp(&tape.call_site_rows.data[0], &expect, sizeof(CallSiteRow)), 0);
    const CallSiteRecord* back = call_site_record_at(&tape, 0);
    ASSERT_NE(back, nullptr);
    CallSiteRecord nulls{nullptr, 3, 4, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr};
    EXPECT_EQ(std::memcmp(back, &nulls, sizeof(CallSiteRecord)), 0);
}

TEST_F(TapeFixture, RecordPointersStayWhileThePoolMoves) {
    CallSiteRecord first = site("first.cpp", 1);
    ASSERT_EQ(call_site_intern(&tape, &first), 0);
    const CallSiteRecord* p0 = call_site_record_at(&tape, 0);
    ASSERT_NE(p0, nullptr);
    const u8* old_pool = tape.call_site_registry->pool.data;

    std::vector<std::string> names;
    // All names are in place before any c_str() is taken, and all records before any is interned,
    // because growth of either vector could move what the pointers refer to, and interning
    // remembers records by address.
    for (int i = 0; i < 600; ++i) names.push_back("some/longer/path/source_" + std::to_string(i) + ".cpp");
    std::vector<CallSiteRecord> recs;
    for (int i = 0; i < 600; ++i) recs.push_back(site(names[i].c_str(), u32(i)));
    for (int i = 0; i < 600; ++i) ASSERT_EQ(call_site_intern(&tape, &recs[i]), i + 1);
    // Without a move of the pool the checks below would prove nothing; the 600 names add about 19
    // KB to force one.
    ASSERT_NE(tape.call_site_registry->pool.data, old_pool);

    const CallSiteRecord* last = call_site_record_at(&tape, 600);
    ASSERT_NE(last, nullptr);
    EXPECT_STREQ(last->file, names[599].c_str());
    // The cached record keeps its address while the cache grows to 601 rows, but its file pointer
    // must now lead into the new pool buffer, at offset 1 as before.
    EXPECT_EQ(call_site_record_at(&tape, 0), p0);
    EXPECT_STREQ(p0->file, "first.cpp");
    EXPECT_EQ(reinterpret_cast<const u8*>(p0->file), tape.call_site_registry->pool.data + 1);
}

// A tape as a loader leaves it: rows and a pool copy, no registry, no cache yet.
TEST_F(TapeFixture, LoadedTapeCacheIsBuiltOnceWhenThreadsAskTogether) {
    const char pool[] = "\0alpha\0beta\0";
    // The length drops only the NUL the compiler adds. The pool is 12 bytes: "alpha" at offset 1,
    // "beta" at 7, and the written NUL at 11 as its last byte.
    vec_append(tape.call_site_strings, reinterpret_cast<const u8*>(pool), sizeof(pool) - 1);
    constexpr u32 kRows = 200;
    for (u32 i = 0; i < kRows; ++i) {
        CallSiteRow row{};
        row.file = (i % 2) ? 1 : 7;
        row.via = (i % 3) ? 0 : 7;
        row.line = i;
        vec_push(tape.call_site_rows, row);
    }
    constexpr int kThreads = 8;
    std::vector<std::vector<const CallSiteRecord*>> seen(kThreads);
    // Releases the eight threads together, so that their first calls meet while the cache is still
    // unbuilt.
    std::barrier sync(kThreads);
    std::vector<std::thread> threads;
    for (int k = 0; k < kThreads; ++k)
        threads.emplace_back([&, k] {
            sync.arrive_and_wait();
            for (u32 j = 0; j < kRows; ++j) {
                // 37 and 200 share no factor, so each thread visits every row once, starting from
                // its own row: thread 2 begins at 22, then 59, then 96.
                u32 id = (j * 37 + k * 11) % kRows;
                const CallSiteRecord* r = call_site_record_at(&tape, id);
                // Each thread appends only to its own list, so the lists need no lock; they are
                // read after the joins.
                seen[k].push_back(r);
                // Stopping at a wrong record leaves the list short, which the size check on the
                // main thread then reports.
                if (!r || r->line != id || std::strcmp(r->file, (id % 2) ? "alpha" : "beta") != 0) return;
            }
        });
    for (auto& t : threads) t.join();
    for (int k = 0; k < kThreads; ++k) {
        ASSERT_EQ(seen[k].size(), kRows);
        for (u32 j = 0; j < kRows; ++j) {
            u32 id = (j * 37 + k * 11) % kRows;
            // Equal addresses show that every thread was given records of the one cache that
            // remains; a second build would also show in the cache size below.
            ASSERT_EQ(seen[k][j], call_site_record_at(&tape, id));
        }
    }
    EXPECT_EQ(tape.site_record_cache.size, kRows);
    EXPECT_STREQ(call_site_record_at(&tape, 3)->via, "beta");
    EXPECT_EQ(call_site_record_at(&tape, 1)->via, nullptr);
}

TEST_F(TapeFixture, LoadedRowsNeverPointOutsideTheirPool) {
    const char pool[] = "\0ok\0";
    vec_append(tape.call_site_strings, reinterpret_cast<const u8*>(pool), sizeof(pool) - 1);
    CallSiteRow row{};
    row.file = 1;
    // The pool holds offsets 0 to 3, so 4 is the first offset that must be refused.
    row.function = 4;   // one past the pool
    row.via = 0xFFFFFFFFu;
    vec_push(tape.call_site_rows, row);
    ASSERT_TRUE(call_site_cache_build(&tape));
    CallSiteRecord more = site("more.cpp", 1);
    EXPECT_EQ(call_site_intern(&tape, &more), -1);   // a loaded tape takes no new rows
    const CallSiteRecord* r = call_site_record_at(&tape, 0);
    // A bad offset costs only its own string: the record still comes back, with its valid file
    // name.
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->file, "ok");
    EXPECT_EQ(r->function, nullptr);
    EXPECT_EQ(r->via, nullptr);

    // A pool without its final NUL hands out no strings at all.
    Tape bad;
    tape_init(&bad, 64);
    // Copies four bytes without the literal's own NUL, so offset 1 is in range but "abc" would run
    // on past the end of the pool.
    vec_append(bad.call_site_strings, reinterpret_cast<const u8*>("\0abc"), 4);
    vec_push(bad.call_site_rows, CallSiteRow{1, 0, 0, 0, 0, 0, 0, 0, 0, 5, 6, 7});
    const CallSiteRecord* b = call_site_record_at(&bad, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->file, nullptr);
    EXPECT_EQ(b->line, 5u);
    tape_destroy(&bad);
}

// Every allocation on the interning path may fail: the failure error is set, nothing leaks, a
// returned id names a complete row, and a registry marked failed refuses later records.
TEST_F(TapeFixture, AllocationFailuresStopInterning) {
    CallSiteRecord a = site("one.cpp", 1), b = site("two.cpp", 2);
    bool failed_somewhere = false;
    for (u64 n = 1; n < 40; ++n) {
        Tape t;
        // Runs before the hook is armed, so that n counts only allocations made by
        // call_site_intern.
        tape_init(&t, 64);
        VEXAPI_Ctl_ClearError();
        test_fail_nth_allocation(n);
        i32 id = call_site_intern(&t, &a);
        test_fail_nth_allocation(0);
        if (VEXAPI_Ctl_GetLastError() == 1) {
            failed_somewhere = true;
            // The registry may be null here, when its own allocation was the one that failed.
            if (t.call_site_registry && t.call_site_registry->failed) {
                EXPECT_EQ(call_site_intern(&t, &b), -1) << "n=" << n;
            }
        } else {
            // Once n is larger than the number of allocations on the path, nothing fails and the
            // first row gets id 0.
            EXPECT_EQ(id, 0);
        }
        // An id can come back even though an error was set, so this is checked for both outcomes.
        if (id >= 0) {
            const CallSiteRecord* r = call_site_record_at(&t, u32(id));
            ASSERT_NE(r, nullptr);
            EXPECT_STREQ(r->file, "one.cpp");
        }
        tape_destroy(&t);
    }
    // Guards against a sweep in which the hook never fired and every check passed for nothing.
    EXPECT_TRUE(failed_somewhere);

    // The record cache: a failed extension gives null, the next call succeeds.
    ASSERT_EQ(call_site_intern(&tape, &a), 0);
    test_fail_nth_allocation(1);
    EXPECT_EQ(call_site_record_at(&tape, 0), nullptr);
    test_fail_nth_allocation(0);
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 1);
    // Unlike a registry marked failed, the cache recovers: the same call works once memory is
    // available.
    ASSERT_NE(call_site_record_at(&tape, 0), nullptr);
    EXPECT_STREQ(call_site_record_at(&tape, 0)->file, "one.cpp");
}
