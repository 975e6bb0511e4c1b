// Pivoted Householder QR of B^T, a complete orthogonal decomposition of R's leading rows, and the
// minimum-norm solution built from them. Plain sums of squares in increasing index order throughout.

#include "blocks/minpack/qr_pivoted.h"

#include <algorithm>
#include <cmath>

namespace vexang {

namespace {

inline double& el(MatrixView a, int32_t i, int32_t j) {
    return a.data[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * static_cast<std::size_t>(a.rows)];
}

// sqrt of the sum of a(r, j)^2 for r = from..rows - 1.
double column_norm(MatrixView a, int32_t j, int32_t from) {
    double s = 0.0;
    for (int32_t r = from; r < a.rows; ++r) s += el(a, r, j) * el(a, r, j);
    return std::sqrt(s);
}

}  // namespace

int32_t qr_factor_pivoted(MatrixView a, int32_t* perm, double* rdiag, double* colnorm) {
    const int32_t rows = a.rows, cols = a.cols;
    const int32_t k = std::min(rows, cols);
    for (int32_t j = 0; j < cols; ++j) {
        perm[j] = j;
        colnorm[j] = column_norm(a, j, 0);
    }
    for (int32_t i = 0; i < k; ++i) {
        // Pivot: the first column of largest norm among i..cols-1.
        int32_t p = i;
        for (int32_t j = i + 1; j < cols; ++j)
            if (colnorm[j] > colnorm[p]) p = j;
        if (p != i) {
            for (int32_t r = 0; r < rows; ++r) std::swap(el(a, r, i), el(a, r, p));
            std::swap(colnorm[i], colnorm[p]);
            std::swap(perm[i], perm[p]);
        }

        const double g = column_norm(a, i, i);
        if (g == 0.0) {
            rdiag[i] = 0.0;
            continue;
        }
        const double h = el(a, i, i) < 0.0 ? -g : g;
        for (int32_t r = i; r < rows; ++r) el(a, r, i) /= h;
        el(a, i, i) += 1.0;

        for (int32_t c = i + 1; c < cols; ++c) {
            double s = 0.0;
            for (int32_t r = i; r < rows; ++r) s += el(a, r, i) * el(a, r, c);
            const double t = -s / el(a, i, i);
            for (int32_t r = i; r < rows; ++r) el(a, r, c) += t * el(a, r, i);
            colnorm[c] = i + 1 < rows ? column_norm(a, c, i + 1) : 0.0;
        }
        rdiag[i] = -h;
    }
    return k;
}

void householder_apply(MatrixView a, int32_t k, double* b) {
    for (int32_t i = 0; i < k; ++i) {
        const double aii = el(a, i, i);
        if (aii == 0.0) continue;
        double s = 0.0;
        for (int32_t r = i; r < a.rows; ++r) s += el(a, r, i) * b[r];
        const double t = -s / aii;
        for (int32_t r = i; r < a.rows; ++r) b[r] += t * el(a, r, i);
    }
}

std::size_t qr_least_squares_work_size(int32_t m, int32_t n) {
    const std::size_t mm = static_cast<std::size_t>(std::max(m, 0));
    const std::size_t nn = static_cast<std::size_t>(std::max(n, 0));
    const std::size_t k = std::min(mm, nn);
    return nn * mm + 2 * mm * k + 2 * k + 2 * mm + nn;
}

namespace {

// The work of a minimum-norm solve for an m-by-n B: M (n x m), V (rows of m), tau, rdiag, T (rows of
// m), colnorm (m), b (n), z (m).
struct SolveWork {
    double *mdata, *v, *tau, *rdiag, *t, *colnorm, *b, *z;
};
SolveWork carve_solve_work(double* work, std::size_t mm, std::size_t nn) {
    const std::size_t kk = std::min(mm, nn);
    SolveWork w;
    w.mdata = work;
    w.v = w.mdata + nn * mm;
    w.tau = w.v + mm * kk;
    w.rdiag = w.tau + kk;
    w.t = w.rdiag + kk;
    w.colnorm = w.t + mm * kk;
    w.b = w.colnorm + mm;
    w.z = w.b + nn;
    return w;
}

// M = B^T factored with pivoting into the work; *k receives the number of reflections. Returns
// the numerical rank: the leading pivots above tol times the largest.
int32_t factor_transpose(MatrixView bv, const SolveWork& w, int32_t* perm, double tol, int32_t* k) {
    const int32_t m = bv.rows, n = bv.cols;
    const MatrixView mv{w.mdata, n, m};
    for (int32_t i = 0; i < m; ++i)
        for (int32_t j = 0; j < n; ++j) el(mv, j, i) = el(bv, i, j);
    *k = qr_factor_pivoted(mv, perm, w.rdiag, w.colnorm);
    double dmax = 0.0;
    for (int32_t i = 0; i < *k; ++i) dmax = std::fmax(dmax, std::fabs(w.rdiag[i]));
    int32_t r = 0;
    if (dmax != 0.0)
        while (r < *k && std::fabs(w.rdiag[r]) > tol * dmax) ++r;
    return r;
}

}  // namespace

int32_t qr_least_squares_rank(MatrixView bv, double* work, int32_t* perm, double tol) {
    const std::size_t mm = static_cast<std::size_t>(std::max(bv.rows, 0));
    const std::size_t nn = static_cast<std::size_t>(std::max(bv.cols, 0));
    int32_t k = 0;
    return factor_transpose(bv, carve_solve_work(work, mm, nn), perm, tol, &k);
}

int32_t qr_least_squares_solve(MatrixView bv, const double* c, double* y, double* work, int32_t* perm, double tol) {
    const int32_t m = bv.rows, n = bv.cols;
    const std::size_t mm = static_cast<std::size_t>(std::max(m, 0));
    const std::size_t nn = static_cast<std::size_t>(std::max(n, 0));
    const SolveWork w = carve_solve_work(work, mm, nn);
    double* v = w.v;
    double* tau = w.tau;
    double* rdiag = w.rdiag;
    double* t = w.t;
    double* b = w.b;
    double* z = w.z;
    const MatrixView mv{w.mdata, n, m};
    int32_t k = 0;
    const int32_t r = factor_transpose(bv, w, perm, tol, &k);

    for (int32_t j = 0; j < m; ++j) y[j] = 0.0;
    if (r == 0) return 0;

    // b = Q^T c.
    for (int32_t i = 0; i < n; ++i) b[i] = c[i];
    householder_apply(mv, k, b);

    // T: the leading r rows of R, row stride m.
    auto tt = [&](int32_t i, int32_t j) -> double& { return t[static_cast<std::size_t>(i) * mm + j]; };
    auto vv = [&](int32_t i, int32_t j) -> double& { return v[static_cast<std::size_t>(i) * mm + j]; };
    for (int32_t i = 0; i < r; ++i)
        for (int32_t j = 0; j < m; ++j) tt(i, j) = j < i ? 0.0 : j == i ? rdiag[i] : el(mv, i, j);

    // Complete orthogonal decomposition: reflections from the right zero T's columns r..m-1.
    for (int32_t i = r - 1; i >= 0; --i) {
        double u2 = tt(i, i) * tt(i, i);
        for (int32_t j = r; j < m; ++j) u2 += tt(i, j) * tt(i, j);
        const double u = std::sqrt(u2);
        if (u == 0.0) {
            tau[i] = 0.0;
            continue;
        }
        const double alpha = tt(i, i) > 0.0 ? -u : u;
        for (int32_t j = 0; j < m; ++j) vv(i, j) = 0.0;
        vv(i, i) = tt(i, i) - alpha;
        for (int32_t j = r; j < m; ++j) vv(i, j) = tt(i, j);
        double s = 0.0;
        for (int32_t j = 0; j < m; ++j) s += vv(i, j) * vv(i, j);
        if (s != 0.0) {
            tau[i] = 2.0 / s;
            for (int32_t q = 0; q <= i; ++q) {
                double d = 0.0;
                for (int32_t j = 0; j < m; ++j) d += tt(q, j) * vv(i, j);
                const double f = tau[i] * d;
                for (int32_t j = 0; j < m; ++j) tt(q, j) -= f * vv(i, j);
            }
        } else {
            tau[i] = 0.0;
            tt(i, i) = alpha;
        }
    }

    // Back substitution with T11.
    for (int32_t i = r - 1; i >= 0; --i) {
        double s = 0.0;
        for (int32_t j = i + 1; j < r; ++j) s += tt(i, j) * z[j];
        z[i] = (b[i] - s) / tt(i, i);
    }
    for (int32_t j = r; j < m; ++j) z[j] = 0.0;

    // z = Z^T z, then undo the column permutation.
    for (int32_t i = 0; i < r; ++i) {
        if (tau[i] == 0.0) continue;
        double d = 0.0;
        for (int32_t j = 0; j < m; ++j) d += vv(i, j) * z[j];
        const double f = tau[i] * d;
        for (int32_t j = 0; j < m; ++j) z[j] -= f * vv(i, j);
    }
    for (int32_t j = 0; j < m; ++j) y[perm[j]] = z[j];
    return r;
}

}  // namespace vexang

