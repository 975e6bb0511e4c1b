// Levenberg-Marquardt drivers (analytic and forward-difference Jacobians) and the difference Jacobian.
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
#include <cmath>
#include <cstddef>

#include "blocks/minpack/minpack.h"

namespace vexang {

namespace {

inline std::size_t at(int32_t i, int32_t j, int32_t ld) {
    return static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * static_cast<std::size_t>(ld);
}

// The callback side of lmder: residuals and Jacobian from the caller's fcn.
struct AnalyticJacobian {
    LmderFcn fcn;
    int m, n, ldfjac;
    double* fjac;
    int32_t* njev;

    void residuals(double* x, double* fvec, int* iflag) { fcn(&m, &n, x, fvec, fjac, &ldfjac, iflag); }
    void jacobian(double* x, double* fvec, double*, int* iflag) {
        fcn(&m, &n, x, fvec, fjac, &ldfjac, iflag);
        *njev = *njev + 1;
    }
};

// The callback side of lmdif: residuals from fcn, the Jacobian by forward differences.
struct DifferenceJacobian {
    LmdifFcn fcn;
    int m, n, ldfjac;
    double* fjac;
    double epsfcn;
    int32_t* nfev;

    void residuals(double* x, double* fvec, int* iflag) { fcn(&m, &n, x, fvec, iflag); }
    void jacobian(double* x, double* fvec, double* wa4, int* iflag) {
        fdjac2(fcn, m, n, x, fvec, fjac, ldfjac, iflag, epsfcn, wa4);
        *nfev = *nfev + n;
    }
};

// The Levenberg-Marquardt iteration shared by lmder and lmdif; they differ only in how the Jacobian
// is obtained and counted.
template <class Source>
void lm_iterate(Source& src, int32_t m, int32_t n, double* x, double* fvec, double* fjac, int32_t ldfjac,
                double ftol, double xtol, double gtol, int32_t maxfev, double* diag, int32_t mode, double factor,
                int32_t nprint, int32_t* info, int32_t* nfev, int32_t* ipvt, double* qtf, double* wa1, double* wa2,
                double* wa3, double* wa4) {
    const double p1 = 0.1, p5 = 0.5, p25 = 0.25, p75 = 0.75, p0001 = 1.0e-4;
    const double epsmch = kMinpackEpsmch;

    int iflag = 0;
    *info = 0;
    *nfev = 0;

    // Check the input parameters for errors, evaluate at the start point and take its norm.
    bool proper = !(n <= 0 || m < n || ldfjac < m || ftol < 0.0 || xtol < 0.0 || gtol < 0.0 || maxfev <= 0 ||
                    factor <= 0.0);
    if (proper && mode == 2)
        for (int32_t j = 0; j < n; ++j)
            if (diag[j] <= 0.0) proper = false;
    if (!proper) goto done;

    {
        iflag = 1;
        src.residuals(x, fvec, &iflag);
        *nfev = 1;
        if (iflag < 0) goto done;
        double fnorm = enorm(m, fvec);

        // The Levenberg-Marquardt parameter and the iteration counter.
        double par = 0.0;
        int32_t iter = 1;
        double xnorm = 0.0, delta = 0.0;

        for (;;) {  // outer loop
            // The Jacobian.
            iflag = 2;
            src.jacobian(x, fvec, wa4, &iflag);
            if (iflag < 0) goto done;

            // Printing of iterates on request.
            if (nprint > 0) {
                iflag = 0;
                if ((iter - 1) % nprint == 0) src.residuals(x, fvec, &iflag);
                if (iflag < 0) goto done;
            }

            // QR factorisation of the Jacobian.
            qrfac(m, n, fjac, ldfjac, 1, ipvt, wa1, wa2, wa3);

            // On the first iteration: scale by the column norms of the initial Jacobian (mode 1), take
            // the norm of the scaled x and set the step bound delta.
            if (iter == 1) {
                if (mode != 2)
                    for (int32_t j = 0; j < n; ++j) {
                        diag[j] = wa2[j];
                        if (wa2[j] == 0.0) diag[j] = 1.0;
                    }
                for (int32_t j = 0; j < n; ++j) wa3[j] = diag[j] * x[j];
                xnorm = enorm(n, wa3);
                delta = factor * xnorm;
                if (delta == 0.0) delta = factor;
            }

            // Q^T fvec; its first n components go to qtf.
            for (int32_t i = 0; i < m; ++i) wa4[i] = fvec[i];
            for (int32_t j = 0; j < n; ++j) {
                double* fj = fjac + at(0, j, ldfjac);
                if (fj[j] != 0.0) {
                    double sum = 0.0;
                    for (int32_t i = j; i < m; ++i) sum = sum + fj[i] * wa4[i];
                    const double temp = -sum / fj[j];
                    for (int32_t i = j; i < m; ++i) wa4[i] = wa4[i] + fj[i] * temp;
                }
                fj[j] = wa1[j];
                qtf[j] = wa4[j];
            }

            // The norm of the scaled gradient.
            double gnorm = 0.0;
            if (fnorm != 0.0)
                for (int32_t j = 0; j < n; ++j) {
                    const int32_t l = ipvt[j];
                    if (wa2[l] == 0.0) continue;
                    const double* fj = fjac + at(0, j, ldfjac);
                    double sum = 0.0;
                    for (int32_t i = 0; i <= j; ++i) sum = sum + fj[i] * (qtf[i] / fnorm);
                    gnorm = std::fmax(gnorm, std::fabs(sum / wa2[l]));
                }

            // Convergence of the gradient norm.
            if (gnorm <= gtol) *info = 4;
            if (*info != 0) goto done;

            // Rescale if necessary.
            if (mode != 2)
                for (int32_t j = 0; j < n; ++j) diag[j] = std::fmax(diag[j], wa2[j]);

            double ratio;
            do {  // inner loop
                // The Levenberg-Marquardt parameter.
                lmpar(n, fjac, ldfjac, ipvt, diag, qtf, delta, &par, wa1, wa2, wa3, wa4);

                // The direction p, x + p and the norm of the scaled p.
                for (int32_t j = 0; j < n; ++j) {
                    wa1[j] = -wa1[j];
                    wa2[j] = x[j] + wa1[j];
                    wa3[j] = diag[j] * wa1[j];
                }
                const double pnorm = enorm(n, wa3);

                // On the first iteration, adjust the initial step bound.
                if (iter == 1) delta = std::fmin(delta, pnorm);

                // Evaluate at x + p and take the norm.
                iflag = 1;
                src.residuals(wa2, wa4, &iflag);
                *nfev = *nfev + 1;
                if (iflag < 0) goto done;
                const double fnorm1 = enorm(m, wa4);

                // The scaled actual reduction.
                double actred = -1.0;
                if (p1 * fnorm1 < fnorm) {
                    const double q = fnorm1 / fnorm;
                    actred = 1.0 - q * q;
                }

                // The scaled predicted reduction and the scaled directional derivative.
                for (int32_t j = 0; j < n; ++j) {
                    wa3[j] = 0.0;
                    const double temp = wa1[ipvt[j]];
                    const double* fj = fjac + at(0, j, ldfjac);
                    for (int32_t i = 0; i <= j; ++i) wa3[i] = wa3[i] + fj[i] * temp;
                }
                const double temp1 = enorm(n, wa3) / fnorm;
                const double temp2 = (std::sqrt(par) * pnorm) / fnorm;
                const double prered = temp1 * temp1 + (temp2 * temp2) / p5;
                const double dirder = -(temp1 * temp1 + temp2 * temp2);

                // The ratio of the actual to the predicted reduction.
                ratio = 0.0;
                if (prered != 0.0) ratio = actred / prered;

                // Update the step bound. The tests are written as MINPACK writes them (skip a branch
                // when the condition holds), so that a NaN ratio takes the branches it takes there.
                if (!(ratio > p25)) {
                    double temp = 0.0;
                    if (actred >= 0.0) temp = p5;
                    if (actred < 0.0) temp = (p5 * dirder) / (dirder + p5 * actred);
                    if (p1 * fnorm1 >= fnorm || temp < p1) temp = p1;
                    delta = temp * std::fmin(delta, pnorm / p1);
                    par = par / temp;
                } else if (!(par != 0.0 && ratio < p75)) {
                    delta = pnorm / p5;
                    par = p5 * par;
                }

                // A successful iteration updates x, fvec and their norms.
                if (!(ratio < p0001)) {
                    for (int32_t j = 0; j < n; ++j) {
                        x[j] = wa2[j];
                        wa2[j] = diag[j] * x[j];
                    }
                    for (int32_t i = 0; i < m; ++i) fvec[i] = wa4[i];
                    xnorm = enorm(n, wa2);
                    fnorm = fnorm1;
                    ++iter;
                }

                // Tests for convergence.
                const bool reduced = std::fabs(actred) <= ftol && prered <= ftol && p5 * ratio <= 1.0;
                if (reduced) *info = 1;
                if (delta <= xtol * xnorm) *info = 2;
                if (reduced && *info == 2) *info = 3;
                if (*info != 0) goto done;

                // Tests for termination and stringent tolerances.
                if (*nfev >= maxfev) *info = 5;
                if (std::fabs(actred) <= epsmch && prered <= epsmch && p5 * ratio <= 1.0) *info = 6;
                if (delta <= epsmch * xnorm) *info = 7;
                if (gnorm <= epsmch) *info = 8;
                if (*info != 0) goto done;
            } while (ratio < p0001);  // repeat while the iteration is unsuccessful
        }
    }

done:
    // Termination, normal or imposed by the callback.
    if (iflag < 0) *info = iflag;
    iflag = 0;
    if (nprint > 0) src.residuals(x, fvec, &iflag);
}

}  // namespace

void fdjac2(LmdifFcn fcn, int32_t m, int32_t n, double* x, const double* fvec, double* fjac, int32_t ldfjac,
            int* iflag, double epsfcn, double* wa) {
    const double epsmch = kMinpackEpsmch;
    const double eps = std::sqrt(std::fmax(epsfcn, epsmch));
    int mm = m, nn = n;
    for (int32_t j = 0; j < n; ++j) {
        const double temp = x[j];
        double h = eps * std::fabs(temp);
        if (h == 0.0) h = eps;
        x[j] = temp + h;
        fcn(&mm, &nn, x, wa, iflag);
        if (*iflag < 0) return;
        x[j] = temp;
        double* fj = fjac + at(0, j, ldfjac);
        for (int32_t i = 0; i < m; ++i) fj[i] = (wa[i] - fvec[i]) / h;
    }
}

void lmder(LmderFcn fcn, int32_t m, int32_t n, double* x, double* fvec, double* fjac, int32_t ldfjac, double ftol,
           double xtol, double gtol, int32_t maxfev, double* diag, int32_t mode, double factor, int32_t nprint,
           int32_t* info, int32_t* nfev, int32_t* njev, int32_t* ipvt, double* qtf, double* wa1, double* wa2,
           double* wa3, double* wa4) {
    *njev = 0;
    AnalyticJacobian src{fcn, m, n, ldfjac, fjac, njev};
    lm_iterate(src, m, n, x, fvec, fjac, ldfjac, ftol, xtol, gtol, maxfev, diag, mode, factor, nprint, info, nfev,
               ipvt, qtf, wa1, wa2, wa3, wa4);
}

void lmdif(LmdifFcn fcn, int32_t m, int32_t n, double* x, double* fvec, double ftol, double xtol, double gtol,
           int32_t maxfev, double epsfcn, double* diag, int32_t mode, double factor, int32_t nprint, int32_t* info,
           int32_t* nfev, double* fjac, int32_t ldfjac, int32_t* ipvt, double* qtf, double* wa1, double* wa2,
           double* wa3, double* wa4) {
    DifferenceJacobian src{fcn, m, n, ldfjac, fjac, epsfcn, nfev};
    lm_iterate(src, m, n, x, fvec, fjac, ldfjac, ftol, xtol, gtol, maxfev, diag, mode, factor, nprint, info, nfev,
               ipvt, qtf, wa1, wa2, wa3, wa4);
}

}  // namespace vexang
