// The engine's nonlinear least-squares core: MINPACK-1's Levenberg-Marquardt solvers (lmder with a
// Jacobian from the caller, lmdif with a forward-difference Jacobian) and their helpers, step for step
// in double precision. Indices are 0-based (ipvt included); matrices are column-major with an explicit
// leading dimension, element (i, j) at i + j * ld. Every work array comes from the caller: nothing
// allocates, nothing keeps state, and a callback may run another solve.
//
// Follows the MINPACK routines of Argonne National Laboratory, MINPACK Project, March 1980,
// Burton S. Garbow, Kenneth E. Hillstrom, Jorge J. More.
// This product includes software developed by the University of Chicago, as Operator of Argonne
// National Laboratory. Copyright 1999 University of Chicago; the licence notice is in
// minpack_linear.cpp and minpack_lm.cpp.
#pragma once

#include <cstdint>

namespace vexang {

// Residuals on *iflag 1 (fvec), the Jacobian on *iflag 2 (fjac, entry (i, j) = d fvec_i / d x_j,
// leading dimension *ldfjac), nothing on *iflag 0 (a print request). Storing a negative value into
// *iflag stops the solve with that value as info.
using LmderFcn = void (*)(int* m, int* n, double* x, double* fvec, double* fjac, int* ldfjac, int* iflag);
// Residuals at x into fvec on any nonzero *iflag; nothing on 0. Negative *iflag stops as above.
using LmdifFcn = void (*)(int* m, int* n, double* x, double* fvec, int* iflag);

// Machine constants of the solvers.
inline constexpr double kMinpackEpsmch = 2.220446049250313e-16;   // 2^-52
inline constexpr double kMinpackDwarf = 2.2250738585072014e-308;  // 2^-1022

// The Euclidean norm of x[0..n), free of destructive overflow and underflow; 0 for n <= 0.
double enorm(int32_t n, const double* x);

// Householder QR of the m-by-n matrix a (leading dimension lda), with column pivoting when pivot is
// nonzero (ipvt[j] = input column in position j, written only then). a receives the Householder
// vectors below and on the diagonal and the strict upper part of R; rdiag the diagonal of R; acnorm
// the input column norms. wa: n doubles.
void qrfac(int32_t m, int32_t n, double* a, int32_t lda, int32_t pivot, int32_t* ipvt, double* rdiag,
           double* acnorm, double* wa);

// Least-squares solution of A x = b, D x = 0 given A P = Q R (R upper triangular in r), diag D and the
// first n entries of Q^T b (qtb). r's strict lower triangle receives the transposed S of
// P^T (A^T A + D D) P = S^T S, sdiag its diagonal. wa: n doubles.
void qrsolv(int32_t n, double* r, int32_t ldr, const int32_t* ipvt, const double* diag, const double* qtb,
            double* x, double* sdiag, double* wa);

// The Levenberg-Marquardt parameter par for which x solving A x = b, sqrt(par) D x = 0 satisfies
// ||D x|| within 10% of delta (or par = 0 for the Gauss-Newton step inside the bound). r, ipvt and
// qtb as for qrsolv; r's strict lower triangle is overwritten. wa1, wa2: n doubles.
void lmpar(int32_t n, double* r, int32_t ldr, const int32_t* ipvt, const double* diag, const double* qtb,
           double delta, double* par, double* x, double* sdiag, double* wa1, double* wa2);

// Forward-difference Jacobian of fcn at x into fjac (fvec holds the residuals at x): step
// h = sqrt(max(epsfcn, epsmch)) * |x_j| (or that root where the product is 0). x_j is restored after
// each column; a stop (negative *iflag) leaves the column being differenced at x_j + h. wa: m doubles.
void fdjac2(LmdifFcn fcn, int32_t m, int32_t n, double* x, const double* fvec, double* fjac, int32_t ldfjac,
            int* iflag, double epsfcn, double* wa);

// Minimises the sum of squares of fcn's m residuals in the n unknowns x. Outcome in *info (0 improper
// input, 1-8 as MINPACK defines them, or a callback's negative stop value); *nfev counts residual
// calls, *njev Jacobian calls. On return fjac's upper n-by-n triangle holds R of the last
// factorisation, ipvt its pivots and qtf the first n entries of Q^T fvec.
// wa1, wa2, wa3: n doubles; wa4: m doubles.
void lmder(LmderFcn fcn, int32_t m, int32_t n, double* x, double* fvec, double* fjac, int32_t ldfjac, double ftol,
           double xtol, double gtol, int32_t maxfev, double* diag, int32_t mode, double factor, int32_t nprint,
           int32_t* info, int32_t* nfev, int32_t* njev, int32_t* ipvt, double* qtf, double* wa1, double* wa2,
           double* wa3, double* wa4);

// As lmder with a forward-difference Jacobian (fdjac2); *nfev grows by n per Jacobian.
void lmdif(LmdifFcn fcn, int32_t m, int32_t n, double* x, double* fvec, double ftol, double xtol, double gtol,
           int32_t maxfev, double epsfcn, double* diag, int32_t mode, double factor, int32_t nprint, int32_t* info,
           int32_t* nfev, double* fjac, int32_t ldfjac, int32_t* ipvt, double* qtf, double* wa1, double* wa2,
           double* wa3, double* wa4);

}  // namespace vexang
