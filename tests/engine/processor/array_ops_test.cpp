// Installed kernels of the array reads and lower bounds, and the refusals of the operations.
#include <cmath>
#include <cstdlib>
#include <limits>

#include "compile/child_process.h"
#include "processor/kernel_harness.h"

namespace vexang::test {
namespace {

using P = BinAvx2F64Processor;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The x lanes of a lower bound over {1, 3, 5} and what each lane must give: 0, 1, 1, 3, 0.
const double kQueries[5] = {0, 2, 3, 9, kNaN};
// A count is the number of elements strictly below the query. 3 equals the second element, which
// is therefore not counted, giving 1; 9 is above the three elements, giving 3. NaN compares false
// with each element and so gives 0.
const int64_t kCounts[5] = {0, 1, 1, 3, 0};

// Runs body on x lanes (kinds 11: 4 lanes per call; 20: one value per call) from row 0 of the
// per-lane double bank; the result is read from slot 1 of the per-lane integer bank.
void run_queries(u8 kind, const std::function<void(P&)>& body, const std::function<void(Workspace&)>& fill,
                 const double* xs, const int64_t* want, int n, int lane_offset_step = 0) {
    Kernel k(kind, body);
    // A fatal assertion returns from this helper only, so a caller with several searches still
    // goes on to its next one.
    ASSERT_TRUE(k.ready());
    Workspace w;
    fill(w);
    const int lanes = kind == ProcJitX64ScalarF64 ? 1 : 4;
    // The index wraps modulo n so that the last vector call is full. With n = 5 and 4 lanes the
    // second call starts at 4 and holds queries 4, 0, 1, 2, each checked against its own count.
    for (int at = 0; at < n; at += lanes) {
        for (int i = 0; i < lanes; ++i) {
            // The shift moves a lane's query by as much as the fill moved that lane's elements, so
            // the expected count stays the same. With step 10, query 3 in lane 2 becomes 23 and is
            // searched in {21, 23, 25}, still giving 1. NaN stays NaN.
            w.plane<double>(kRowD)[i] = xs[(at + i) % n] + lane_offset_step * i;
        }
        k(w);
        for (int i = 0; i < lanes; ++i) {
            EXPECT_EQ(w.plane<int64_t>(kRowI)[lanes + i], want[(at + i) % n])
                << "x = " << xs[(at + i) % n] << " lane " << i;
        }
    }
}

class ArrayOps : public ::testing::TestWithParam<u8> {};
INSTANTIATE_TEST_SUITE_P(Kinds, ArrayOps, ::testing::Values(u8{ProcJitAvx2F64}, u8{ProcJitX64ScalarF64}));

TEST_P(ArrayOps, LowerBoundTableBothStrides) {
    const u8 kind = GetParam();
    for (u32 stride : {1u, 2u}) {
        run_queries(
            kind,
            [stride](P& p) {
                // The bodies here keep to what run_queries expects: the query comes from slot 0 of
                // the double bank into register 9, and the count goes from register 7 to slot 1 of
                // the integer bank.
                p.load_v(9, 0, kRowD);
                p.lower_bound_table(7, 20, stride, 3, 9);
                p.store_v(7, 1, kRowI);
            },
            [stride](Workspace& w) {
                double* pool = w.plane<double>(0);
                for (int i = 0; i < 3; ++i) {
                    // Plane 0 is the constant pool, and entry 20 is the table start passed to
                    // lower_bound_table. Stride 1 fills entries 20, 21, 22; stride 2 fills 20, 22,
                    // 24.
                    pool[20 + stride * i] = 1 + 2 * i;
                    // The filler lies below each numeric query, so reading the wrong column shows
                    // up: counting over entries 20 to 22 would see 1, -100, 3 and give 1 instead
                    // of 0 for x = 0.
                    if (stride == 2) pool[21 + 2 * i] = -100;  // the other column of the table
                }
            },
            kQueries, kCounts, 5);
    }
}

TEST_P(ArrayOps, LowerBoundOverContiguousCellsRowsAndScatteredVariables) {
    const u8 kind = GetParam();
    const bool rows = kind != ProcJitX64ScalarF64;
    // Contiguous cells (slots 10-12 of the scalar bank).
    run_queries(
        kind,
        [](P& p) {
            // A leading 1 names a variable by its bank and slot; a leading 0 names a constant by
            // the pool entry in the last field, as in the scattered case below.
            const ArrayElementRef e[3] = {{1, kCellD, 10, 0}, {1, kCellD, 11, 0}, {1, kCellD, 12, 0}};
            p.load_v(9, 0, kRowD);
            p.lower_bound_vars(7, e, 3, 9);
            p.store_v(7, 1, kRowI);
        },
        [](Workspace& w) {
            for (int i = 0; i < 3; ++i) w.plane<double>(kCellD)[10 + i] = 1 + 2 * i;
        },
        kQueries, kCounts, 5);
    // Contiguous rows of the per-lane bank; lane j of every element is shifted by 10 j, and so are
    // the queries, so a lane reading another lane's element gives a wrong count.
    run_queries(
        kind,
        [](P& p) {
            const ArrayElementRef e[3] = {{1, kRowD, 10, 0}, {1, kRowD, 11, 0}, {1, kRowD, 12, 0}};
            p.load_v(9, 0, kRowD);
            p.lower_bound_vars(7, e, 3, 9);
            p.store_v(7, 1, kRowI);
        },
        [rows](Workspace& w) {
            // Slot s, lane j lies at lanes * s + j. With 4 lanes, slot 11 in lane 2 is index 46
            // and holds 3 + 20 = 23. The scalar kind has one lane, so nothing is shifted there.
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < (rows ? 4 : 1); ++j)
                    w.plane<double>(kRowD)[(rows ? 4 : 1) * (10 + i) + j] = 1 + 2 * i + 10 * j;
        },
        kQueries, kCounts, 5, rows ? 10 : 0);
    // Scattered: a constant, a cell and a row.
    run_queries(
        kind,
        [](P& p) {
            // The three elements live in three different planes, so no single base address and
            // step reaches them. Their values are still 1, 3, 5 in order, as a lower bound needs
            // sorted elements.
            const ArrayElementRef e[3] = {{0, 0, 0, 30}, {1, kCellD, 20, 0}, {1, kRowD, 21, 0}};
            p.load_v(9, 0, kRowD);
            p.lower_bound_vars(7, e, 3, 9);
            p.store_v(7, 1, kRowI);
        },
        [rows](Workspace& w) {
            w.plane<double>(0)[30] = 1;
            w.plane<double>(kCellD)[20] = 3;
            // Each lane reads its own copy of a row element, so the value is written to each lane,
            // while the constant and the cell are stored once.
            for (int j = 0; j < (rows ? 4 : 1); ++j) w.plane<double>(kRowD)[(rows ? 4 : 1) * 21 + j] = 5;
        },
        kQueries, kCounts, 5);
    // Nine consecutive cells search with gathers: 1, 3, ..., 17.
    const double xs[4] = {0, 4, 17, 100};
    // 4 is above 1 and 3, giving 2; 17 equals the ninth element, giving 8; 100 is above the nine,
    // giving 9.
    const int64_t want[4] = {0, 2, 8, 9};
    run_queries(
        kind,
        [](P& p) {
            ArrayElementRef e[9];
            // Consecutive slots matter here: nine variables in unrelated slots are refused, as the
            // refusal cases below show.
            for (int i = 0; i < 9; ++i) e[i] = {1, kCellD, u64(40 + i), 0};
            p.load_v(9, 0, kRowD);
            p.lower_bound_vars(7, e, 9, 9);
            p.store_v(7, 1, kRowI);
        },
        [](Workspace& w) {
            for (int i = 0; i < 9; ++i) w.plane<double>(kCellD)[40 + i] = 1 + 2 * i;
        },
        xs, want, 4);
}

// select_by_index and read_table clamp the index to [0, n - 1]; read_table with n = 0 reads entry p.
TEST_P(ArrayOps, SelectAndReadTableClampTheIndex) {
    const u8 kind = GetParam();
    const bool rows = kind != ProcJitX64ScalarF64;
    const int lanes = rows ? 4 : 1;
    // With n = 3, -5 clamps to 0 and 6 clamps to 2, while 1 and 2 pass unchanged.
    const int64_t index[4] = {-5, 1, 2, 3 + 3};  // n + 3 with n = 3
    struct Read {
        const char* what;
        std::function<void(P&)> op;  // index in ymm9, result ymm7
        double want[4];
    };
    const Read reads[] = {
        {"select",
         [](P& p) {
             const ArrayElementRef e[3] = {{0, 0, 0, 30}, {1, kCellD, 20, 0}, {1, kRowD, 21, 0}};
             p.select_by_index(7, e, 3, 9);
         },
         {100, 200, 300, 300}},
        {"select_int",
         [](P& p) {
             const ArrayElementRef e[3] = {{0, 0, 0, 30}, {1, kCellD, 20, 0}, {1, kRowD, 21, 0}};
             // The elements are the same doubles as for select, and the result is compared as
             // doubles, so the integer form must move the 64 bits without converting them.
             p.select_by_index_int(7, e, 3, 9);
         },
         {100, 200, 300, 300}},
        {"table", [](P& p) { p.read_table(7, 50, 1, 3, 9); }, {-1, -2, -3, -3}},
        {"table stride 2", [](P& p) { p.read_table(7, 50, 2, 3, 9); }, {-1, -3, -5, -5}},
        {"table n = 0", [](P& p) { p.read_table(7, 50, 1, 0, 9); }, {-1, -1, -1, -1}},
    };
    for (const Read& r : reads) {
        Kernel k(kind, [&](P& p) {
            // The index is an int64_t loaded by load_v, which has to carry its bits over
            // unchanged.
            p.load_v(9, 0, kRowI);
            r.op(p);
            p.store_v(7, 1, kRowD);
        });
        ASSERT_TRUE(k.ready()) << r.what;
        Workspace w;
        w.plane<double>(0)[30] = 100;
        w.plane<double>(kCellD)[20] = 200;
        for (int j = 0; j < lanes; ++j) w.plane<double>(kRowD)[lanes * 21 + j] = 300;
        // Entries 50 to 55 hold -1 to -6. Stride 2 reads entries 50, 52, 54, so index 6 clamps to
        // 2 and gives -5. With n = 0 the result is entry 50, -1, whatever the index.
        for (int i = 0; i < 6; ++i) w.plane<double>(0)[50 + i] = -(i + 1);
        for (int at = 0; at < 4; at += lanes) {
            for (int i = 0; i < lanes; ++i) w.plane<int64_t>(kRowI)[i] = index[at + i];
            k(w);
            for (int i = 0; i < lanes; ++i)
                EXPECT_EQ(w.plane<double>(kRowD)[lanes + i], r.want[at + i]) << r.what << " index " << index[at + i];
        }
    }
}

TEST(Refusals, DisplacementsKindsAndArrayArguments) {
    struct Refusal {
        const char* what;
        u8 kind;
        std::function<void(P&)> body;
        bool refused;
    };
    // The slots are distinct but out of order, so they form no consecutive run. The same array
    // serves both sides of the limit: its first eight elements are accepted, the full nine
    // refused.
    const ArrayElementRef scattered[9] = {{1, kCellD, 1, 0}, {1, kCellD, 5, 0}, {1, kCellD, 2, 0},
                                          {1, kCellD, 9, 0}, {1, kCellD, 3, 0}, {1, kCellD, 8, 0},
                                          {1, kCellD, 4, 0}, {1, kCellD, 7, 0}, {1, kCellD, 6, 0}};
    const ArrayElementRef one[1] = {{1, kCellD, 1, 0}};
    // The slot limits follow from byte offsets that must fit a signed 32-bit displacement. An
    // 8-byte cell at 0x0FFFFFFF lies at 0x7FFFFFF8 and fits; at 0x10000000 it lies at 0x80000000
    // and does not. A row of four doubles takes 32 bytes, so 0x04000000 is already too far. The
    // huge slot times 8 wraps in 64 bits to -8, which would look like a small offset if only the
    // product were tested.
    const Refusal cases[] = {
        {"bool cell 0x7FFFFFFF", ProcJitAvx2F64, [](P& p) { p.load_bool(3, 0x7FFFFFFF, kCellB); }, false},
        {"bool cell 0x80000000", ProcJitAvx2F64, [](P& p) { p.load_bool(3, 0x80000000ull, kCellB); }, true},
        {"cell 0x0FFFFFFF", ProcJitAvx2F64, [](P& p) { p.load_v(3, 0x0FFFFFFF, kCellD); }, false},
        {"cell 0x10000000", ProcJitAvx2F64, [](P& p) { p.load_v(3, 0x10000000, kCellD); }, true},
        {"scalar kind cell 0x10000000", ProcJitX64ScalarF64, [](P& p) { p.store_v(3, 0x10000000, kRowD); }, true},
        {"row 0x04000000", ProcJitAvx2F64, [](P& p) { p.load_d(3, 0x04000000, kRowD); }, true},
        {"huge slot", ProcJitAvx2F64, [](P& p) { p.store_d(3, ~u64{0} / 4, kCellD); }, true},
        {"f32 bool row 0x0FFFFFFF", ProcJitAvx2F32, [](P& p) { p.store_bool(3, 0x0FFFFFFF, kRowB); }, false},
        {"f32 bool row 0x10000000", ProcJitAvx2F32, [](P& p) { p.store_bool(3, 0x10000000, kRowB); }, true},
        {"int const in kind 11", ProcJitAvx2F64, [](P& p) { p.load_int_const(3, 0); }, true},
        {"int const in kind 20", ProcJitX64ScalarF64, [](P& p) { p.load_int_const(3, 0); }, true},
        {"int const in kind 12", ProcJitAvx2F32, [](P& p) { p.load_int_const(3, 0); }, false},
        {"select in kind 12", ProcJitAvx2F32, [&](P& p) { p.select_by_index(7, one, 1, 9); }, true},
        {"read_table in kind 12", ProcJitAvx2F32, [](P& p) { p.read_table(7, 0, 1, 3, 9); }, true},
        {"lower_bound_table in kind 12", ProcJitAvx2F32, [](P& p) { p.lower_bound_table(7, 0, 1, 3, 9); }, true},
        {"lower_bound_vars in kind 12", ProcJitAvx2F32, [&](P& p) { p.lower_bound_vars(7, one, 1, 9); }, true},
        {"select n = 0", ProcJitAvx2F64, [&](P& p) { p.select_by_index(7, one, 0, 9); }, true},
        {"lower_bound_vars n = 0", ProcJitAvx2F64, [&](P& p) { p.lower_bound_vars(7, one, 0, 9); }, true},
        {"9 unrelated variables", ProcJitAvx2F64, [&](P& p) { p.lower_bound_vars(7, scattered, 9, 9); }, true},
        {"8 unrelated variables", ProcJitAvx2F64, [&](P& p) { p.lower_bound_vars(7, scattered, 8, 9); }, false},
        {"stride 3", ProcJitAvx2F64, [](P& p) { p.read_table(7, 0, 3, 3, 9); }, true},
        {"table beyond 2 GiB", ProcJitAvx2F64, [](P& p) { p.lower_bound_table(7, 0x10000000, 1, 3, 9); }, true},
        {"table at the limit", ProcJitAvx2F64, [](P& p) { p.read_table(7, 0x0FFFFFFF, 1, 3, 9); }, false},
        {"lower_bound_table n = 0", ProcJitAvx2F64, [](P& p) { p.lower_bound_table(7, 0, 1, 0, 9); }, false},
        {"math routine in kind 12", ProcJitAvx2F32, [](P& p) { p.exp_(3, 4); }, true},
        {"expm1", ProcJitAvx2F64, [](P& p) { p.expm1_(3, 4); }, true},
    };
    // Accepted neighbours are checked along with refused ones, so a processor that refused too
    // much would fail here as well.
    for (const Refusal& c : cases) EXPECT_EQ(refuses(c.kind, c.body), c.refused) << c.what;
}

// A refusal emits nothing more of the operation.
TEST(Refusals, RefusedOperationEmitsNothing) {
    P p(ProcJitAvx2F64);
    p.begin_kernel("k", 15, 0, 0);
    p.load_v(3, 0x10000000, kCellD);
    // The length is still zero after begin_kernel and the refused load, so neither has emitted
    // code; the refusal is visible in the failed flag.
    EXPECT_EQ(p.code->length, 0u);
    EXPECT_EQ(p.failed, 1);
}

// The software-divide switch is read once per process: the child runs with it on.
TEST(Refusals, FloatDivideRefusedUnderTheSoftwareDivideSwitch) {
    if (running_as_child()) {
        EXPECT_TRUE(refuses(ProcJitAvx2F32, [](P& p) { p.div(3, 4, 5); }));
        EXPECT_FALSE(refuses(ProcJitAvx2F64, [](P& p) { p.div(3, 4, 5); }));
        // Returning here keeps the child from starting a child of its own.
        return;
    }
    // The parent must run with the switch off; the same float divide is then accepted, which ties
    // the child's refusal to the switch.
    EXPECT_FALSE(refuses(ProcJitAvx2F32, [](P& p) { p.div(3, 4, 5); }));
    // The name selects this same test in the child and must follow any renaming of it.
    const ChildRun r = run_child("Refusals.FloatDivideRefusedUnderTheSoftwareDivideSwitch", {{"VEXANG_DIVLESS", "1"}});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    // The exit status alone is not enough: a GoogleTest run whose filter matches no test can also
    // exit with 0, so the output must show that one test passed.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vexang::test
