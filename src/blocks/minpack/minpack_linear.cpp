// Norm, QR factorisation, the diagonally augmented solve and the Levenberg-Marquardt parameter.
//
// Follows the MINPACK routines (Argonne National Laboratory, MINPACK Project, March 1980;
// Burton S. Garbow, Kenneth E. Hillstrom, Jorge J. More), with 0-based indices.
//
// Copyright (c) 1999 University of Chicago. Redistribution and use in source and binary forms, with
// or without modification, are permitted provided that the following conditions are met:
// 1. Redistributions of source code must retain the above copyright notice, this list of conditions
//    and the following disclaimer.
// 2. Redistributions in binary form must reproduce the above copyright notice, this list of
//    conditions and the following disclaimer in the documentation and/or other materials provided
//    with the distribution.
// 3. The end-user documentation included with the redistribution, if any, must include the
//    following acknowledgment: "This product includes software developed by the University of
//    Chicago, as Operator of Argonne National Laboratory." Alternately, this acknowledgment may
//    appear in the software itself, if and wherever such third-party acknowledgments normally appear.
// 4. WARRANTY DISCLAIMER. THE SOFTWARE IS SUPPLIED "AS IS" WITHOUT WARRANTY OF ANY KIND. THE
//    COPYRIGHT HOLDER, THE UNITED STATES, THE UNITED STATES DEPARTMENT OF ENERGY, AND THEIR
//    EMPLOYEES: (1) DISCLAIM ANY WARRANTIES, EXPRESS OR IMPLIED, INCLUDING BUT NOT LIMITED TO ANY
//    IMPLIED WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE, TITLE OR
//    NON-INFRINGEMENT, (2) DO NOT ASSUME ANY LEGAL LIABILITY OR RESPONSIBILITY FOR THE ACCURACY,
//    COMPLETENESS, OR USEFULNESS OF THE SOFTWARE, (3) DO NOT REPRESENT THAT USE OF THE SOFTWARE WOULD
//    NOT INFRINGE PRIVATELY OWNED RIGHTS, (4) DO NOT WARRANT THAT THE SOFTWARE WILL FUNCTION
//    UNINTERRUPTED, THAT IT IS ERROR-FREE OR THAT ANY ERRORS WILL BE CORRECTED.
// 5. LIMITATION OF LIABILITY. IN NO EVENT WILL THE COPYRIGHT HOLDER, THE UNITED STATES, THE UNITED
//    STATES DEPARTMENT OF ENERGY, OR THEIR EMPLOYEES: BE LIABLE FOR ANY INDIRECT, INCIDENTAL,
//    CONSEQUENTIAL, SPECIAL OR PUNITIVE DAMAGES OF ANY KIND OR NATURE, INCLUDING BUT NOT LIMITED TO
//    LOSS OF PROFITS OR LOSS OF DATA, FOR ANY REASON WHATSOEVER, WHETHER SUCH LIABILITY IS ASSERTED ON
//    THE BASIS OF CONTRACT, TORT (INCLUDING NEGLIGENCE OR STRICT LIABILITY), OR OTHERWISE, EVEN IF ANY
//    OF SAID PARTIES HAS BEEN WARNED OF THE POSSIBILITY OF SUCH LOSS OR DAMAGES.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>

#include "blocks/minpack/minpack.h"

namespace vexang {

namespace {

inline std::size_t at(int32_t i, int32_t j, int32_t ld) {
    return static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * static_cast<std::size_t>(ld);
}

}  // namespace

double enorm(int32_t n, const double* x) {
    // rgiant = 2^63.5; squares of components between rdwarf and agiant neither overflow nor
    // underflow when summed n times.
    const double rgiant = std::bit_cast<double>(static_cast<uint64_t>(0x43E6A09E667F3BCDull));
    const double rdwarf = 0.5 / rgiant;
    if (n <= 0) return 0.0;
    double s1 = 0.0, s2 = 0.0, s3 = 0.0, x1max = 0.0, x3max = 0.0;
    const double floatn = n;
    const double agiant = rgiant / floatn;
    for (int32_t i = 0; i < n; ++i) {
        const double xabs = std::fabs(x[i]);
        if (xabs > rdwarf && xabs < agiant) {
            s2 = s2 + xabs * xabs;  // intermediate components
        } else if (xabs <= rdwarf) {
            // small components, scaled by their running maximum
            if (xabs > x3max) {
                const double r = x3max / xabs;
                s3 = 1.0 + s3 * (r * r);
                x3max = xabs;
            } else if (xabs != 0.0) {
                const double r = xabs / x3max;
                s3 = s3 + r * r;
            }
        } else {
            // large components, scaled by their running maximum
            if (xabs > x1max) {
                const double r = x1max / xabs;
                s1 = 1.0 + s1 * (r * r);
                x1max = xabs;
            } else {
                const double r = xabs / x1max;
                s1 = s1 + r * r;
            }
        }
    }
    if (s1 != 0.0) return x1max * std::sqrt(s1 + (s2 / x1max) / x1max);
    if (s2 != 0.0) {
        if (s2 >= x3max) return std::sqrt(s2 * (1.0 + (x3max / s2) * (x3max * s3)));
        return std::sqrt(x3max * ((s2 / x3max) + (x3max * s3)));
    }
    return x3max * std::sqrt(s3);
}

void qrfac(int32_t m, int32_t n, double* a, int32_t lda, int32_t pivot, int32_t* ipvt, double* rdiag,
           double* acnorm, double* wa) {
    const double p05 = 0.05;
    const double epsmch = kMinpackEpsmch;

    // Initial column norms.
    for (int32_t j = 0; j < n; ++j) {
        acnorm[j] = enorm(m, a + at(0, j, lda));
        rdiag[j] = acnorm[j];
        wa[j] = rdiag[j];
        if (pivot) ipvt[j] = j;
    }

    // Reduce a to r with Householder transformations.
    const int32_t minmn = std::min(m, n);
    for (int32_t j = 0; j < minmn; ++j) {
        if (pivot) {
            // Bring the column of largest norm into the pivot position (the first one on ties).
            int32_t kmax = j;
            for (int32_t k = j; k < n; ++k)
                if (rdiag[k] > rdiag[kmax]) kmax = k;
            if (kmax != j) {
                for (int32_t i = 0; i < m; ++i) {
                    const double temp = a[at(i, j, lda)];
                    a[at(i, j, lda)] = a[at(i, kmax, lda)];
                    a[at(i, kmax, lda)] = temp;
                }
                rdiag[kmax] = rdiag[j];
                wa[kmax] = wa[j];
                const int32_t k = ipvt[j];
                ipvt[j] = ipvt[kmax];
                ipvt[kmax] = k;
            }
        }

        // The Householder transformation that reduces column j to a multiple of the j-th unit vector.
        double* aj = a + at(0, j, lda);
        double ajnorm = enorm(m - j, aj + j);
        if (ajnorm != 0.0) {
            if (aj[j] < 0.0) ajnorm = -ajnorm;
            for (int32_t i = j; i < m; ++i) aj[i] = aj[i] / ajnorm;
            aj[j] = aj[j] + 1.0;

            // Apply it to the remaining columns and update their norms.
            for (int32_t k = j + 1; k < n; ++k) {
                double* ak = a + at(0, k, lda);
                double sum = 0.0;
                for (int32_t i = j; i < m; ++i) sum = sum + aj[i] * ak[i];
                double temp = sum / aj[j];
                for (int32_t i = j; i < m; ++i) ak[i] = ak[i] - temp * aj[i];
                if (!pivot || rdiag[k] == 0.0) continue;
                temp = ak[j] / rdiag[k];
                rdiag[k] = rdiag[k] * std::sqrt(std::fmax(0.0, 1.0 - temp * temp));
                const double q = rdiag[k] / wa[k];
                if (p05 * (q * q) > epsmch) continue;
                rdiag[k] = enorm(m - j - 1, ak + j + 1);
                wa[k] = rdiag[k];
            }
        }
        rdiag[j] = -ajnorm;
    }
}

void qrsolv(int32_t n, double* r, int32_t ldr, const int32_t* ipvt, const double* diag, const double* qtb,
            double* x, double* sdiag, double* wa) {
    const double p5 = 0.5, p25 = 0.25;

    // Copy R and Q^T b to keep the input; the diagonal of R waits in x.
    for (int32_t j = 0; j < n; ++j) {
        for (int32_t i = j; i < n; ++i) r[at(i, j, ldr)] = r[at(j, i, ldr)];
        x[j] = r[at(j, j, ldr)];
        wa[j] = qtb[j];
    }

    // Eliminate the diagonal matrix D by Givens rotations.
    for (int32_t j = 0; j < n; ++j) {
        // The row of D to eliminate, its diagonal element located through the pivots.
        const int32_t l = ipvt[j];
        if (diag[l] != 0.0) {
            for (int32_t k = j; k < n; ++k) sdiag[k] = 0.0;
            sdiag[j] = diag[l];
            // The rotations change one element of (Q^T b, 0) beyond the first n, initially zero.
            double qtbpj = 0.0;
            for (int32_t k = j; k < n; ++k) {
                if (sdiag[k] == 0.0) continue;
                double sin, cos;
                const double rkk = r[at(k, k, ldr)];
                if (std::fabs(rkk) < std::fabs(sdiag[k])) {
                    const double cotan = rkk / sdiag[k];
                    sin = p5 / std::sqrt(p25 + p25 * (cotan * cotan));
                    cos = sin * cotan;
                } else {
                    const double tan = sdiag[k] / rkk;
                    cos = p5 / std::sqrt(p25 + p25 * (tan * tan));
                    sin = cos * tan;
                }
                r[at(k, k, ldr)] = cos * rkk + sin * sdiag[k];
                const double temp = cos * wa[k] + sin * qtbpj;
                qtbpj = -sin * wa[k] + cos * qtbpj;
                wa[k] = temp;
                // Accumulate the rotation in the row of S.
                for (int32_t i = k + 1; i < n; ++i) {
                    const double t = cos * r[at(i, k, ldr)] + sin * sdiag[i];
                    sdiag[i] = -sin * r[at(i, k, ldr)] + cos * sdiag[i];
                    r[at(i, k, ldr)] = t;
                }
            }
        }
        // Keep the diagonal element of S and restore that of R.
        sdiag[j] = r[at(j, j, ldr)];
        r[at(j, j, ldr)] = x[j];
    }

    // Solve the triangular system; a singular one gets a least-squares solution with zeros from the
    // first zero diagonal element on.
    int32_t nsing = n;
    for (int32_t j = 0; j < n; ++j) {
        if (sdiag[j] == 0.0 && nsing == n) nsing = j;
        if (nsing < n) wa[j] = 0.0;
    }
    for (int32_t j = nsing - 1; j >= 0; --j) {
        double sum = 0.0;
        for (int32_t i = j + 1; i < nsing; ++i) sum = sum + r[at(i, j, ldr)] * wa[i];
        wa[j] = (wa[j] - sum) / sdiag[j];
    }

    // Permute the components of z back to those of x.
    for (int32_t j = 0; j < n; ++j) x[ipvt[j]] = wa[j];
}

void lmpar(int32_t n, double* r, int32_t ldr, const int32_t* ipvt, const double* diag, const double* qtb,
           double delta, double* par, double* x, double* sdiag, double* wa1, double* wa2) {
    const double p1 = 0.1, p001 = 0.001;
    const double dwarf = kMinpackDwarf;

    // The Gauss-Newton direction; a least-squares solution when the Jacobian is rank-deficient.
    int32_t nsing = n;
    for (int32_t j = 0; j < n; ++j) {
        wa1[j] = qtb[j];
        if (r[at(j, j, ldr)] == 0.0 && nsing == n) nsing = j;
        if (nsing < n) wa1[j] = 0.0;
    }
    for (int32_t j = nsing - 1; j >= 0; --j) {
        wa1[j] = wa1[j] / r[at(j, j, ldr)];
        const double temp = wa1[j];
        for (int32_t i = 0; i < j; ++i) wa1[i] = wa1[i] - r[at(i, j, ldr)] * temp;
    }
    for (int32_t j = 0; j < n; ++j) x[ipvt[j]] = wa1[j];

    // Evaluate the function at the origin and test for acceptance of the Gauss-Newton direction.
    int32_t iter = 0;
    for (int32_t j = 0; j < n; ++j) wa2[j] = diag[j] * x[j];
    double dxnorm = enorm(n, wa2);
    double fp = dxnorm - delta;
    if (fp <= p1 * delta) {
        *par = 0.0;
        return;
    }

    // With full rank the Newton step gives a lower bound parl for the zero of the function.
    double parl = 0.0;
    if (nsing >= n) {
        for (int32_t j = 0; j < n; ++j) {
            const int32_t l = ipvt[j];
            wa1[j] = diag[l] * (wa2[l] / dxnorm);
        }
        for (int32_t j = 0; j < n; ++j) {
            double sum = 0.0;
            for (int32_t i = 0; i < j; ++i) sum = sum + r[at(i, j, ldr)] * wa1[i];
            wa1[j] = (wa1[j] - sum) / r[at(j, j, ldr)];
        }
        const double temp = enorm(n, wa1);
        parl = ((fp / delta) / temp) / temp;
    }

    // An upper bound paru.
    for (int32_t j = 0; j < n; ++j) {
        double sum = 0.0;
        for (int32_t i = 0; i <= j; ++i) sum = sum + r[at(i, j, ldr)] * qtb[i];
        wa1[j] = sum / diag[ipvt[j]];
    }
    const double gnorm = enorm(n, wa1);
    double paru = gnorm / delta;
    if (paru == 0.0) paru = dwarf / std::fmin(delta, p1);

    // A par outside (parl, paru) moves to the closer end.
    double p = *par;
    p = std::fmax(p, parl);
    p = std::fmin(p, paru);
    if (p == 0.0) p = gnorm / dxnorm;

    for (;;) {
        ++iter;
        // Evaluate the function at the current par.
        if (p == 0.0) p = std::fmax(dwarf, p001 * paru);
        double temp = std::sqrt(p);
        for (int32_t j = 0; j < n; ++j) wa1[j] = temp * diag[j];
        qrsolv(n, r, ldr, ipvt, wa1, qtb, x, sdiag, wa2);
        for (int32_t j = 0; j < n; ++j) wa2[j] = diag[j] * x[j];
        dxnorm = enorm(n, wa2);
        temp = fp;
        fp = dxnorm - delta;

        // Accept par when the function is small enough; also stop in the exceptional cases where
        // parl is zero or ten iterations have run.
        if (std::fabs(fp) <= p1 * delta || (parl == 0.0 && fp <= temp && temp < 0.0) || iter == 10) break;

        // The Newton correction.
        for (int32_t j = 0; j < n; ++j) {
            const int32_t l = ipvt[j];
            wa1[j] = diag[l] * (wa2[l] / dxnorm);
        }
        for (int32_t j = 0; j < n; ++j) {
            wa1[j] = wa1[j] / sdiag[j];
            const double t = wa1[j];
            for (int32_t i = j + 1; i < n; ++i) wa1[i] = wa1[i] - r[at(i, j, ldr)] * t;
        }
        temp = enorm(n, wa1);
        const double parc = ((fp / delta) / temp) / temp;

        // Depending on the sign of the function, update parl or paru, then improve par.
        if (fp > 0.0) parl = std::fmax(parl, p);
        if (fp < 0.0) paru = std::fmin(paru, p);
        p = std::fmax(parl, p + parc);
    }
    *par = p;
}

}  // namespace vexang
