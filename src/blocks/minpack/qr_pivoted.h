// Minimum-norm least-squares solves by Householder QR with column pivoting, for the reverse pass of
// the Levenberg-Marquardt block: y minimising ||y|| among the least-squares solutions of B^T y = c,
// with the numerical rank decided by a relative tolerance on R's diagonal. Caller storage only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexang {

// Column-major rows-by-cols matrix with leading dimension rows: element (i, j) at data[i + j * rows].
struct MatrixView {
    double* data;
    int32_t rows;
    int32_t cols;
};

// Factors A P = Q R in place: column i from row i down holds the Householder vector v_i (v_i(i) =
// 1 + |a_ii| / norm, H_i = I - v_i v_i^T / v_i(i)), the entries above the diagonal R's strict upper
// part; rdiag receives R's diagonal, perm[j] the input column in position j. Pivots on the largest
// column norm (the first on ties), recomputed after each step. colnorm: A.cols doubles of work.
// Returns min(A.rows, A.cols).
int32_t qr_factor_pivoted(MatrixView a, int32_t* perm, double* rdiag, double* colnorm);

// b (A.rows entries) := Q^T b with the first k reflections of a factored A.
void householder_apply(MatrixView a, int32_t k, double* b);

// Doubles of work qr_least_squares_solve needs for an m-by-n B.
std::size_t qr_least_squares_work_size(int32_t m, int32_t n);

// The numerical rank of the m-by-n B as qr_least_squares_solve decides it (the leading pivots of
// B^T's pivoted factorisation above tol times the largest; 0 for a B without a nonzero entry). B is
// only read; perm and work as for qr_least_squares_solve.
int32_t qr_least_squares_rank(MatrixView b, double* work, int32_t* perm, double tol);

// Minimum-norm least-squares solution y (m entries) of B^T y = c (c: n entries) for the m-by-n B;
// B and c are only read. perm: m entries of work; work: qr_least_squares_work_size(m, n) doubles.
// Returns the numerical rank r: the leading pivots with |rdiag| > tol * max |rdiag|.
int32_t qr_least_squares_solve(MatrixView b, const double* c, double* y, double* work, int32_t* perm, double tol);

}  // namespace vexang
