// The pivoted-QR minimum-norm solve against NumPy's lstsq (committed references from
// scripts/gen_qr_lstsq_ref.py), and the factorisation's pivot order.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "blocks/minpack/qr_pivoted.h"

namespace {

using vexang::MatrixView;

// One reference problem, B^T y = c: b holds the m by n matrix B column-major, c has n entries, and
// y has the m entries of the expected minimum-norm solution. The rank is the one expected when the
// solve is given tol.
struct LstsqCase {
    std::string name;
    int m = 0, n = 0, rank = 0;
    double tol = 0.0;
    std::vector<double> b, c, y;
};

// Consumes exactly one line, a tag followed by its values. The checks are non-fatal, so a wrong
// tag or count is reported and parsing goes on with what was read.
std::vector<double> read_values(std::istream& in, const char* tag, std::size_t count) {
    std::string line, word;
    std::getline(in, line);
    std::istringstream ls(line);
    ls >> word;
    EXPECT_EQ(word, tag);
    std::vector<double> v;
    while (ls >> word) v.push_back(std::strtod(word.c_str(), nullptr));
    EXPECT_EQ(v.size(), count) << tag;
    return v;
}

// Returns an empty vector when the file cannot be opened. A loop over the result would then check
// nothing, so the first test pins the number of cases.
std::vector<LstsqCase> load_cases() {
    std::ifstream in(VEXA_TEST_DATA_DIR "/qr_lstsq_ref.txt");
    std::vector<LstsqCase> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string word;
        LstsqCase c;
        // On a blank or foreign line the extractions fail quietly and the word test below drops
        // the line; the fields count only after the word "case".
        ls >> word >> c.name >> c.m >> c.n >> c.tol >> c.rank;
        if (word != "case") continue;
        // The three calls must stay in this order, since each takes the next line of the stream: B
        // with m * n values, then c with n, then y with m.
        c.b = read_values(in, "B", static_cast<std::size_t>(c.m) * c.n);
        c.c = read_values(in, "c", c.n);
        c.y = read_values(in, "y", c.m);
        out.push_back(std::move(c));
    }
    return out;
}

struct Solved {
    int rank;
    std::vector<double> y;
};

// Runs one case on copies and checks the solve's contract on the way: nothing written past the
// work array, B and c unchanged.
Solved solve(const LstsqCase& c) {
    std::vector<double> b = c.b;
    const std::vector<double> b0 = b, c0 = c.c;
    // y starts at 99 so that an entry the solve leaves unwritten shows up in the comparison, and
    // work gets one element more than asked for, to hold the guard value.
    std::vector<double> y(c.m, 99.0), work(vexang::qr_least_squares_work_size(c.m, c.n) + 1, 0.0);
    std::vector<int32_t> perm(c.m);
    work.back() = 12345.0;  // the solve stays inside its work
    const int r =
        vexang::qr_least_squares_solve(MatrixView{b.data(), c.m, c.n}, c.c.data(), y.data(), work.data(), perm.data(),
                                       c.tol);
    EXPECT_EQ(work.back(), 12345.0);
    EXPECT_EQ(b, b0);  // B and c are only read
    EXPECT_EQ(c.c, c0);
    return {r, y};
}

TEST(QrLeastSquares, MatchesNumpyMinimumNormSolutions) {
    const std::vector<LstsqCase> cases = load_cases();
    ASSERT_EQ(cases.size(), 9u);
    for (const LstsqCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Solved s = solve(c);
        EXPECT_EQ(s.rank, c.rank);
        double scale = 1.0;
        // The tolerance follows the largest |y|, but is at least that of 1: a largest entry of 50
        // allows 5e-12, a largest entry of 0.01 still 1e-13.
        for (double v : c.y) scale = std::max(scale, std::fabs(v));
        for (int i = 0; i < c.m; ++i) EXPECT_NEAR(s.y[i], c.y[i], 1e-13 * scale) << "y[" << i << "]";
    }
}

TEST(QrLeastSquares, ExactCasesSolveTheSystemAndShareIdenticalRows) {
    for (const LstsqCase& c : load_cases()) {
        if (c.name == "square_full" || c.name == "underdetermined" || c.name == "lm_sized" ||
            c.name == "identical_rows") {
            SCOPED_TRACE(c.name);
            const Solved s = solve(c);
            // Checked against the equations themselves and not the stored y: column j of B, at b[i
            // + j * m], dotted with the solution must give c[j].
            for (int j = 0; j < c.n; ++j) {  // B^T y = c
                double dot = 0.0;
                for (int i = 0; i < c.m; ++i) dot += c.b[i + j * c.m] * s.y[i];
                EXPECT_NEAR(dot, c.c[j], 1e-12);
            }
            // When rows 1 and 3 of B are equal, only the sum y[1] + y[3] enters the equations, and
            // the norm is least when both halves are equal.
            if (c.name == "identical_rows") { EXPECT_NEAR(s.y[1], s.y[3], 1e-14 * std::fabs(s.y[1])); }
        }
        // With rank 0 the minimum-norm answer is exactly zero, which also shows that the 99s were
        // overwritten.
        if (c.name == "zero") {
            const Solved s = solve(c);
            EXPECT_EQ(s.rank, 0);
            for (double v : s.y) EXPECT_EQ(v, 0.0);
        }
    }
}

TEST(QrFactorPivoted, PivotsOnTheFirstLargestNormAndRecordsTheDiagonal) {
    struct Case {
        int rows, cols;
        std::vector<double> a;  // column-major
        std::vector<int32_t> perm;
    };
    // In the last case the columns have norms 0, 3 and 3. The tie goes to column 1, column 2
    // follows and the zero column 0 ends up last, giving {1, 2, 0}.
    const Case cases[] = {
        {2, 2, {0, 1, 1, 0}, {0, 1}},                    // equal norms keep their order
        {2, 3, {1, 0, 0, 1, 0.5, 0.5}, {0, 1, 2}},       // a tie, then the larger remainder
        {2, 2, {1, 0, 2, 0}, {1, 0}},                    // a strictly larger later column moves first
        {3, 3, {0, 0, 0, 1, 2, 2, 2, 1, 2}, {1, 2, 0}},  // a zero column goes last
    };
    for (const Case& c : cases) {
        std::vector<double> a = c.a, rdiag(std::min(c.rows, c.cols)), colnorm(c.cols);
        std::vector<int32_t> perm(c.cols);
        const int k = vexang::qr_factor_pivoted(MatrixView{a.data(), c.rows, c.cols}, perm.data(), rdiag.data(),
                                               colnorm.data());
        EXPECT_EQ(k, std::min(c.rows, c.cols));
        EXPECT_EQ(perm, c.perm);
        // |rdiag[0]| is the largest column norm.
        double best = 0.0;
        // The norms come from c.a, because the factorisation has overwritten its copy a.
        for (int j = 0; j < c.cols; ++j) {
            double s = 0.0;
            for (int i = 0; i < c.rows; ++i) s += c.a[i + j * c.rows] * c.a[i + j * c.rows];
            best = std::max(best, std::sqrt(s));
        }
        // Compared by magnitude, as the sign of a diagonal entry depends on how the reflection was
        // chosen.
        EXPECT_DOUBLE_EQ(std::fabs(rdiag[0]), best);
    }
}

TEST(QrFactorPivoted, ReflectionsReproduceTheProduct) {
    // Q^T applied to each input column reproduces R (permuted): R = Q^T A P.
    const int rows = 4, cols = 3;
    const std::vector<double> a0 = {2, -1, 0.5, 3, 1, 1, -2, 0, 0.25, 4, 1, -1};
    std::vector<double> a = a0, rdiag(3), colnorm(3);
    std::vector<int32_t> perm(3);
    const int k = vexang::qr_factor_pivoted(MatrixView{a.data(), rows, cols}, perm.data(), rdiag.data(),
                                           colnorm.data());
    for (int j = 0; j < cols; ++j) {
        // Column j of R belongs to the input column perm[j], so that one is cut out of the
        // untouched a0.
        std::vector<double> col(a0.begin() + perm[j] * rows, a0.begin() + (perm[j] + 1) * rows);
        vexang::householder_apply(MatrixView{a.data(), rows, cols}, k, col.data());
        for (int i = 0; i < rows; ++i) {
            // After factoring, R is split: above the diagonal it lies in a, its diagonal is in
            // rdiag, and the places below the diagonal in a are not part of R, so zero is expected
            // there.
            const double want = i < j ? a[i + j * rows] : i == j ? rdiag[j] : 0.0;
            EXPECT_NEAR(col[i], want, 1e-14) << i << "," << j;
        }
    }
}

}  // namespace
