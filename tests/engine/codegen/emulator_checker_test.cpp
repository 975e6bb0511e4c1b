// The emulator's checker: values kept in registers that a profile's operation overwrites, values
// carried across a chunk boundary, mask lanes that are not masks, never-written registers,
// registers outside the file and operations the generator lacks are reported with the
// instruction's index; the same programs with the value in a safe register run clean. Also the
// chunk rule over nominal sizes.
#include <gtest/gtest.h>

#include <string>

#include "emu/emu_processor.h"
#include "emu/emu_tables.h"
#include "math/math_routines.h"

using namespace vexang;
using namespace vexang::emu;

namespace {

// A value loaded into `keep`, then an operation of the profile, then the kept value read again:
// reported at the reading instruction (index 3) when the operation overwrites `keep`.
struct KeepCase {
    u8 kind;
    const char* what;
    // Equal values mean that the row has no register that gets lost, and the loop over the cases
    // then skips the run that expects a report.
    u16 unsafe, safe;
    bool divless;
    // Must emit exactly one instruction, because run_keep expects the kept value to be read at
    // index 3, and must leave register 14 intact, because the addition reads it afterwards.
    void (*op)(EmuProcessor&);
};

// Assembles and runs one five-instruction kernel. expect_clean is the verdict run() must return;
// when it is false, the first report must also carry index 3 and name `keep`.
void run_keep(const KeepCase& c, u16 keep, bool expect_clean) {
    EmuProfile p = emu_profile(c.kind);
    p.divless = c.divless;
    // The generic lambda is instantiated with the workspace kind's type, so one body serves the
    // different lane counts and element types.
    with_workspace_kind(p.workspace_kind, [&](auto k) {
        using K = decltype(k);
        EmuTables<K> t;
        for (int l = 0; l < K::W; ++l) {
            t.template put<typename K::E>(1, 5, l, 0.5);
            t.template put<typename K::E>(2, 5, l, 2.0);
        }
        t.put_pool_double(1, 1.0);
        t.put_pool_double(2, 2.0);
        EmuProcessor e(p);
        // The C++ profile sizes its register file from these counts, so they must be high enough
        // to include registers 12 to 14.
        e.begin_kernel("keep", 32, 16, 0);
        e.load_v(keep, 1, 5);   // 0
        e.load_v(14, 2, 5);     // 1
        c.op(e);                // 2
        e.add(12, keep, 14);    // 3
        e.store_v(12, 3, 5);    // 4
        e.end_kernel();
        // Missing operations and registers outside the file are reported while emitting, so a
        // report here means the case itself is malformed. An overwritten value is reported by
        // run().
        ASSERT_TRUE(e.issues().empty()) << e.issues_text();
        const bool clean = e.run(t.v, t.d);
        EXPECT_EQ(clean, expect_clean) << c.what << " keep " << keep << "\n" << e.issues_text();
        if (!expect_clean && !e.issues().empty()) {
            // The value is lost at index 2, but the report belongs to the instruction that reads
            // it afterwards.
            EXPECT_EQ(e.issues()[0].index, 3u) << e.issues_text();
            EXPECT_NE(e.issues()[0].text.find("register " + std::to_string(keep)), std::string::npos)
                << e.issues_text();
        }
    });
}

TEST(EmuChecker, ValuesInRegistersAnOperationOverwritesAreReported) {
    // The rows share registers: 14 is the source, 13 the destination and 12 is left for the sum.
    // In the AVX-512 is_inf row the destination 3 is a mask register, so it cannot collide with a
    // kept value register.
    const KeepCase cases[] = {
        // Operation 2 reads register 14.
        {11, "x64 JIT exp_ overwrites 1-5", 3, 9, false, [](EmuProcessor& e) { e.exp_(13, 14); }},
        {11, "x64 JIT divide under the switch", 2, 6, true, [](EmuProcessor& e) { e.div(13, 14, 14); }},
        {11, "x64 JIT plain divide", 0, 2, false, [](EmuProcessor& e) { e.div(13, 14, 14); }},
        {3, "AVX2 text read_table overwrites 1-3", 3, 4,
         false, [](EmuProcessor& e) { e.read_table(13, 1, 1, 2, 14); }},
        {11, "x64 JIT lower_bound_table stride 2", 4, 6, false,
         [](EmuProcessor& e) { e.lower_bound_table(13, 1, 2, 1, 14); }},
        {11, "x64 JIT register 15", 15, 9, false, [](EmuProcessor& e) { e.mov(13, 14); }},
        {19, "AVX-512 JIT is_inf overwrites zmm1", 1, 2, false, [](EmuProcessor& e) { e.is_inf(3, 14); }},
        {19, "AVX-512 JIT inline math", 4, 6, false, [](EmuProcessor& e) { e.sin_(13, 14); }},
        {4, "AVX-512 text lower_bound_vars", 5, 6, false,
         [](EmuProcessor& e) {
             // The array lives inside the lambda because only a lambda without captures converts
             // to the function pointer `op`.
             const ArrayElementRef el[1] = {{0, 0, 0, 1}};
             e.lower_bound_vars(13, el, 1, 14);
         }},
        {13, "AArch64 JIT math call", 6, 7, false, [](EmuProcessor& e) { e.pow_(13, 14, 14); }},
        {7, "AArch64 text max_", 6, 7, false, [](EmuProcessor& e) { e.max_(13, 14, 14); }},
        {13, "AArch64 ignores the divide switch", 30, 30, true, [](EmuProcessor& e) { e.div(13, 14, 14); }},
        {0, "C++ register 0", 0, 1, false, [](EmuProcessor& e) { e.sqrt_(13, 14); }},
    };
    for (const KeepCase& c : cases) {
        // The AArch64 divide row has 30 in both columns: divless changes nothing there, so only
        // the clean run applies.
        if (c.unsafe != c.safe) run_keep(c, c.unsafe, false);
        run_keep(c, c.safe, true);
    }
}

TEST(EmuChecker, MaskRegistersOverwrittenByTheAvx512Operations) {
    EmuTables<KindAvx512F64> t;
    // Register 2 lies inside the scratch range k1-k3 and register 4 just above it, so the same six
    // instructions must be reported for one and pass for the other.
    for (u16 k : {u16{2}, u16{4}}) {
        EmuProcessor e(u8{19});
        e.begin_kernel("k", 32, 8, 0);
        e.load_v(8, 1, 5);
        e.load_v(9, 2, 5);
        e.cmp_lt(k, 8, 9);
        e.exp_(10, 8);  // k1-k3 are scratch of the inline math
        // Index 4, the first read of k after the exponential at index 3 may have overwritten it.
        e.blend(11, k, 8, 10);
        e.store_v(11, 3, 5);
        e.end_kernel();
        EXPECT_EQ(e.run(t.v, t.d), k == 4) << e.issues_text();
        if (k == 2) {
            ASSERT_FALSE(e.issues().empty());
            EXPECT_EQ(e.issues()[0].index, 4u);
            EXPECT_NE(e.issues()[0].text.find("mask register 2"), std::string::npos) << e.issues_text();
        }
    }
}

TEST(EmuChecker, NothingSurvivesAChunkBoundary) {
    for (u8 kind : {u8{11}, u8{13}, u8{7}}) {
        with_workspace_kind(emu_profile(kind).workspace_kind, [&](auto k) {
            using K = decltype(k);
            EmuTables<K> t;
            for (bool reload : {false, true}) {
                EmuProcessor e(kind);
                e.begin_kernel("chunks", 32, 16, 0);
                e.load_v(9, 1, 5);
                // From here on the content of register 9 counts as lost, although no operation in
                // this kernel overwrites it. Only a reload in the new chunk makes it readable
                // again.
                e.close_chunk();
                if (reload) e.load_v(9, 1, 5);
                e.store_v(9, 2, 5);
                e.end_kernel();
                // One explicit close_chunk plus the chunk that end_kernel closes.
                EXPECT_EQ(e.chunk_count(), 2u);
                EXPECT_EQ(e.run(t.v, t.d), reload) << e.issues_text();
                if (!reload) {
                    ASSERT_FALSE(e.issues().empty());
                    // The boundary takes an index of its own: load_v is 0, close_chunk is 1 and
                    // store_v is 2.
                    EXPECT_EQ(e.issues()[0].index, 2u);
                }
            }
        });
    }
}

TEST(EmuChecker, MaskLanesNeverWrittenRegistersAndLaneSums) {
    EmuTables<KindAvx2F64> t;
    // The lanes hold 1.0 to 4.0. None of these is a pattern that a comparison leaves in a lane, so
    // using them as a mask must be reported.
    for (int l = 0; l < 4; ++l) t.put<double>(1, 5, l, 1.0 + l);
    struct Case {
        const char* what;
        void (*body)(EmuProcessor&);
        u64 index;  // of the first report; ~0: clean
        const char* text;
    };
    const Case cases[] = {
        {"a double used as a mask",
         [](EmuProcessor& e) {
             e.load_v(12, 1, 5);
             e.load_v(8, 1, 5);
             e.blend(10, 12, 8, 8);
         },
         2, "mask lane 0 of register 12"},
        {"a comparison used as a mask",
         [](EmuProcessor& e) {
             e.load_v(8, 1, 5);
             // x < x is false in every lane here, and a false mask is still a well-formed mask.
             e.cmp_lt(12, 8, 8);
             e.blend(10, 12, 8, 8);
         },
         ~u64{0}, ""},
        {"a never-written register", [](EmuProcessor& e) { e.store_v(9, 2, 5); }, 0, "register 9"},
        {"the source of a lane sum",
         [](EmuProcessor& e) {
             e.load_v(9, 1, 5);
             // The bank decides whether the source survives: the sum into bank 3 loses register 9,
             // while the per-lane store into bank 7 in the next case keeps it.
             e.store_d(9, 1, 3);
             e.store_v(9, 2, 5);
         },
         2, "register 9"},
        {"the source of a per-lane adjoint store",
         [](EmuProcessor& e) {
             e.load_v(9, 1, 5);
             e.store_d(9, 1, 7);
             e.store_v(9, 2, 5);
         },
         ~u64{0}, ""},
        {"the BoolIfFalse composition keeps register 0",
         [](EmuProcessor& e) {
             e.load_v(8, 1, 5);
             e.cmp_lt(12, 8, 8);
             e.cmp_le(13, 8, 8);
             e.cmp_eq(14, 8, 8);
             // Register 0 must survive until mask_or reads it, although a plain divide on this
             // kind overwrites it. With x at 1.0 or above, 12 starts false and 13 and 14 true.
             // Register 0 becomes not true = false, then false and true = false; register 12
             // becomes true and false = false, then false or false = false, which is stored as 0.
             e.mask_not(0, 13);
             e.mask_and(0, 0, 14);
             e.mask_and(12, 13, 12);
             e.mask_or(12, 12, 0);
             e.store_bool(12, 1, 13);
         },
         ~u64{0}, ""},
    };
    for (const Case& c : cases) {
        // A new processor for each case keeps reports and indices from carrying over; the tables
        // are shared by all cases.
        EmuProcessor e(u8{11});
        e.begin_kernel("checks", 15, 15, 0);
        c.body(e);
        e.end_kernel();
        const bool clean = e.run(t.v, t.d);
        EXPECT_EQ(clean, c.index == ~u64{0}) << c.what << "\n" << e.issues_text();
        if (!clean && c.index != ~u64{0}) {
            ASSERT_FALSE(e.issues().empty());
            EXPECT_EQ(e.issues()[0].index, c.index) << c.what;
            EXPECT_NE(e.issues()[0].text.find(c.text), std::string::npos) << c.what << ": " << e.issues_text();
        }
    }
    // The composition's result: F ? G : H with G = (x < x), F = (x <= x), H = (x == x): G.
    EXPECT_EQ(t.get<u8>(1, 13, 0), 0);
}

TEST(EmuChecker, OperationsTheGeneratorLacksAndRegistersOutsideTheFile) {
    const ArrayElementRef el[1] = {{0, 0, 0, 1}};
    struct Case {
        u8 kind;
        // The array comes in as an argument because a lambda that captured it would not convert to
        // a function pointer.
        void (*call)(EmuProcessor&, const ArrayElementRef*);
        const char* text;
    };
    const Case cases[] = {
        {11, [](EmuProcessor& e, const ArrayElementRef*) { e.iblend(1, 2, 3, 4); }, "iblend is not an operation"},
        {0, [](EmuProcessor& e, const ArrayElementRef*) { e.iblend(1, 2, 3, 4); }, "iblend is not an operation"},
        {11, [](EmuProcessor& e, const ArrayElementRef*) { e.load_int(1, 1, 15); }, "load_int is not an operation"},
        {13, [](EmuProcessor& e, const ArrayElementRef*) { e.store_int(1, 1, 15); }, "store_int is not an operation"},
        {19, [](EmuProcessor& e, const ArrayElementRef*) { e.read_table_int(1, 1, 1, 1, 2); }, "read_table_int"},
        {4, [](EmuProcessor& e, const ArrayElementRef* x) { e.select_by_index_int(1, x, 1, 2); }, "select_by_index_int"},
        {3, [](EmuProcessor& e, const ArrayElementRef*) { e.close_chunk(); }, "close_chunk is not"},
        {19, [](EmuProcessor& e, const ArrayElementRef*) { e.would_overflow_chunk(-1); }, "would_overflow_chunk is not"},
        {7, [](EmuProcessor& e, const ArrayElementRef*) {
             KernelArtifact a{};
             e.chunk_processor(&a, 0);
         }, "chunk_processor is not"},
        {11, [](EmuProcessor& e, const ArrayElementRef*) { e.load_v(16, 1, 5); }, "value register 16 outside the file of 16"},
        {19, [](EmuProcessor& e, const ArrayElementRef*) { e.mask_imm(8, 1); }, "mask register 8 outside the file of 8"},
        {13, [](EmuProcessor& e, const ArrayElementRef*) { e.add(1, 2, 32); }, "value register 32 outside"},
        {0, [](EmuProcessor& e, const ArrayElementRef*) { e.mask_imm(0, 1); }, "mask register 0 outside the file of 0"},
        {0, [](EmuProcessor& e, const ArrayElementRef*) { e.mov(5, 1); }, "value register 5 outside the file of 5"},
    };
    for (const Case& c : cases) {
        EmuProcessor e(c.kind);
        // With 5 values and 0 masks the C++ file is registers 0 to 4, so mov(5, 1) names the first
        // register beyond it and mask_imm(0, 1) has no valid register at all.
        e.begin_kernel("lacks", 5, 0, 0);  // counts the C++ profile takes; the others ignore them
        c.call(e, el);
        e.end_kernel();
        ASSERT_EQ(e.issues().size(), 1u) << c.text;
        EXPECT_EQ(e.issues()[0].index, 0u);
        EXPECT_NE(e.issues()[0].text.find(c.text), std::string::npos) << e.issues_text();
        // A rejected call adds no instruction, so index 0 in its report is the place it would have
        // taken.
        EXPECT_TRUE(e.program().empty());
    }
    // The C++ profile has every operation but iblend and the chunking ones.
    EmuProcessor c(u8{0});
    c.begin_kernel("all", 32, 16, 0);
    c.load_int(1, 1, 15);
    c.store_int(1, 1, 15);
    c.read_table_int(1, 1, 1, 1, 2);
    c.select_by_index_int(1, el, 1, 2);
    c.expm1_(1, 2);
    c.end_kernel();
    EXPECT_TRUE(c.issues().empty()) << c.issues_text();
    // failed() is a state separate from issues(): it is set when a generator refuses the kernel,
    // as with a math routine it does not support.
    EXPECT_FALSE(c.failed());
}

TEST(EmuChecker, ChunksAreHandedOverInOrderWithTheirNames) {
    EmuProcessor e(u8{13});
    e.begin_kernel("vexang_seg_7", 32, 0, 0);
    e.set_imm(7, 1.0);
    e.store_v(7, 1, 5);
    e.close_chunk();
    e.set_imm(8, 2.0);
    e.store_v(8, 2, 5);
    e.close_chunk();
    e.set_imm(9, 3.0);
    e.store_v(9, 3, 5);
    e.end_kernel();
    EXPECT_EQ(e.chunk_count(), 3u);
    EmuTables<KindArm64F64> t;
    ASSERT_TRUE(e.run(t.v, t.d)) << e.issues_text();
    // Slot 3 is written only in the last chunk, so this also shows that run() goes through all
    // three.
    EXPECT_EQ(t.get<double>(3, 5, 1), 3.0);
    // The driver's order: the first chunk, then the further ones.
    KernelArtifact first{}, second{}, third{};
    e.take_artifact(&first);
    // The index counts from the second chunk: 0 yields the one suffixed _c1 and 1 the one suffixed
    // _c2. The first chunk comes from take_artifact and keeps the plain kernel name.
    e.chunk_processor(&second, 0);
    e.chunk_processor(&third, 1);
    EXPECT_STREQ(first.entry_name, "vexang_seg_7");
    // The listing holds the instructions of its own chunk only, and the boundary does not appear
    // in it.
    EXPECT_STREQ(first.source_text, "set_imm(7, 1)\nstore_v(7, 1, 5)\n");
    EXPECT_STREQ(second.entry_name, "vexang_seg_7_c1");
    EXPECT_STREQ(third.entry_name, "vexang_seg_7_c2");
    EXPECT_STREQ(second.source_text, "set_imm(8, 2)\nstore_v(8, 2, 5)\n");
    EXPECT_EQ(third.kind, 13);
    // The artifacts belong to the caller once handed over, so each must be destroyed here.
    for (KernelArtifact* a : {&first, &second, &third}) artifact_destroy(a);
}

TEST(EmuChecker, ChunkRuleOverNominalSizes) {
    // x64: reserve 9216, a routine not yet used adds its size + 16; loads count 8 bytes each.
    EmuProfile x64 = emu_profile(11);
    x64.chunk_limit = 9216 + 16;
    EmuProcessor e(x64);
    e.begin_kernel("c", 15, 15, 0);
    EXPECT_FALSE(e.would_overflow_chunk(-1));  // an empty chunk never overflows
    e.load_v(1, 1, 5);
    EXPECT_FALSE(e.would_overflow_chunk(-1));
    // One load is 8 bytes, and 8 + 9216 = 9224 still fits in 9232. The routine's extra 16 bytes
    // alone bring it to 9240, above the limit.
    EXPECT_TRUE(e.would_overflow_chunk(MathExp));
    e.load_v(2, 1, 5);
    EXPECT_FALSE(e.would_overflow_chunk(-1));  // 16 + 9216 is not above the limit
    e.load_v(3, 1, 5);
    // Three loads make 24 + 9216 = 9240, above 9232.
    EXPECT_TRUE(e.would_overflow_chunk(-1));
    e.close_chunk();
    // The chunk is empty again after the boundary, so even a new routine does not count as
    // overflow.
    EXPECT_FALSE(e.would_overflow_chunk(MathExp));
    // Marks the kernel failed. The three loads that follow are the same amount that overflowed
    // before.
    e.set_unsupported(0, 0);
    e.load_v(1, 1, 5);
    e.load_v(2, 1, 5);
    e.load_v(3, 1, 5);
    EXPECT_FALSE(e.would_overflow_chunk(-1));  // a failed kernel is never cut
    e.end_kernel();

    // No limit: never.
    EmuProcessor off(u8{11});
    off.begin_kernel("c", 15, 15, 0);
    for (int i = 0; i < 5000; ++i) off.load_v(1, 1, 5);
    EXPECT_FALSE(off.would_overflow_chunk(MathPow));

    // AArch64: a limit below 0x4000 counts as 0x4000, reserve 2560, routines + 64.
    EmuProfile a64 = emu_profile(13);
    a64.chunk_limit = 1;
    EmuProcessor r(a64);
    r.begin_kernel("c", 32, 0, 0);
    int loads = 0;
    while (!r.would_overflow_chunk(-1) && loads < 10000) {
        r.load_v(7, 1, 5);
        ++loads;
    }
    // 1728 loads take 13824 bytes, and 13824 + 2560 equals 0x4000 exactly, which is not yet above
    // the limit. The next load crosses it, hence the + 1.
    EXPECT_EQ(loads, (0x4000 - 2560) / 8 + 1);
    EmuProcessor m(a64);
    m.begin_kernel("c", 32, 0, 0);
    m.load_v(7, 1, 5);
    m.exp_(8, 7);  // places the exp routine: pending 640 + 64
    int more = 0;
    while (!m.would_overflow_chunk(-1) && more < 10000) {
        m.load_v(7, 1, 5);
        ++more;
    }
    // The load takes 8 bytes, the exp call 12, and the pending routine 704 even when no new
    // routine is asked about. With the reserve that is 3284, so steps of 8 miss 16384 and first
    // pass it at 16388, after 1638 more loads.
    EXPECT_EQ(8 + 12 + more * 8 + 704 + 2560, 0x4000 + 4);
}

}  // namespace
