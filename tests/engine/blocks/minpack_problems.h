// Standard least-squares test problems (Moré, Garbow and Hillstrom 1981) as lmder callbacks:
// residuals on *iflag 1, the analytic Jacobian on *iflag 2, nothing on 0.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace minpack_problems {

using Fcn = void (*)(int* m, int* n, double* x, double* fvec, double* fjac, int* ldfjac, int* iflag);

// Column-major storage with stride ld: with ld = 11, entry (2, 3) is element 2 + 3 * 11 = 35. The
// stride is the caller's leading dimension and may exceed m, so indexing by m instead would put
// entries in the wrong place.
inline double& jac(double* fjac, int ld, int i, int j) {
    return fjac[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * static_cast<std::size_t>(ld)];
}

// Linear function, full rank: f_i = x_i - 2/m sum(x) - 1 (i < n), -2/m sum(x) - 1 beyond.
inline void linear_full_rank(int* m, int* n, double* x, double* fvec, double* fjac, int* ld, int* iflag) {
    if (*iflag == 1) {
        double sum = 0.0;
        for (int j = 0; j < *n; ++j) sum += x[j];
        // With m = 10 and five ones as the start, temp is 2 * 5 / 10 + 1 = 2, so the first five
        // residuals are -1 and the rest -2.
        const double temp = 2.0 * sum / *m + 1.0;
        for (int i = 0; i < *m; ++i) fvec[i] = (i < *n ? x[i] : 0.0) - temp;
    } else if (*iflag == 2) {
        for (int j = 0; j < *n; ++j)
            for (int i = 0; i < *m; ++i) jac(fjac, *ld, i, j) = -2.0 / *m + (i == j ? 1.0 : 0.0);
    }
}

// Linear function, rank 1: f_i = (i + 1) sum_j (j + 1) x_j - 1.
inline void linear_rank1(int* m, int* n, double* x, double* fvec, double* fjac, int* ld, int* iflag) {
    if (*iflag == 1) {
        double sum = 0.0;
        for (int j = 0; j < *n; ++j) sum += (j + 1) * x[j];
        for (int i = 0; i < *m; ++i) fvec[i] = (i + 1) * sum - 1.0;
    } else if (*iflag == 2) {
        // Column j is j + 1 times column 0 whatever x is, so the Jacobian has rank 1 and the
        // solver must cope with columns that add nothing.
        for (int j = 0; j < *n; ++j)
            for (int i = 0; i < *m; ++i) jac(fjac, *ld, i, j) = double(i + 1) * double(j + 1);
    }
}

// The sizes are fixed at 2 by 2, so the m and n pointers are ignored. Both residuals vanish at (1,
// 1); the start (-1.2, 1) gives -4.4 and 2.2.
inline void rosenbrock(int*, int*, double* x, double* fvec, double* fjac, int* ld, int* iflag) {
    if (*iflag == 1) {
        fvec[0] = 10.0 * (x[1] - x[0] * x[0]);
        fvec[1] = 1.0 - x[0];
    } else if (*iflag == 2) {
        jac(fjac, *ld, 0, 0) = -20.0 * x[0];
        jac(fjac, *ld, 0, 1) = 10.0;
        jac(fjac, *ld, 1, 0) = -1.0;
        jac(fjac, *ld, 1, 1) = 0.0;
    }
}

// The last two residuals are squares, so their Jacobian rows vanish at the solution x = 0 and the
// rank drops from 4 to 2 there.
inline void powell_singular(int*, int*, double* x, double* fvec, double* fjac, int* ld, int* iflag) {
    const double s5 = std::sqrt(5.0), s10 = std::sqrt(10.0);
    if (*iflag == 1) {
        fvec[0] = x[0] + 10.0 * x[1];
        fvec[1] = s5 * (x[2] - x[3]);
        fvec[2] = (x[1] - 2.0 * x[2]) * (x[1] - 2.0 * x[2]);
        fvec[3] = s10 * (x[0] - x[3]) * (x[0] - x[3]);
    } else if (*iflag == 2) {
        // Only eight of the sixteen entries are set below. The rest must be cleared on each call
        // because the solver keeps its factorization in the same array.
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 4; ++i) jac(fjac, *ld, i, j) = 0.0;
        jac(fjac, *ld, 0, 0) = 1.0;
        jac(fjac, *ld, 0, 1) = 10.0;
        jac(fjac, *ld, 1, 2) = s5;
        jac(fjac, *ld, 1, 3) = -s5;
        jac(fjac, *ld, 2, 1) = 2.0 * (x[1] - 2.0 * x[2]);
        // This reads the entry stored just above, so the order matters: the derivative by x[2] is
        // -2 times the one by x[1]. At the start they are -2 and 4.
        jac(fjac, *ld, 2, 2) = -2.0 * jac(fjac, *ld, 2, 1);
        jac(fjac, *ld, 3, 0) = 2.0 * s10 * (x[0] - x[3]);
        jac(fjac, *ld, 3, 3) = -jac(fjac, *ld, 3, 0);
    }
}

// Both cubics in x[1] are in nested form. They are zero together at (5, 4); the start (0.5, -2)
// gives 19.5 and -4.5.
inline void freudenstein_roth(int*, int*, double* x, double* fvec, double* fjac, int* ld, int* iflag) {
    if (*iflag == 1) {
        fvec[0] = -13.0 + x[0] + ((5.0 - x[1]) * x[1] - 2.0) * x[1];
        fvec[1] = -29.0 + x[0] + ((1.0 + x[1]) * x[1] - 14.0) * x[1];
    } else if (*iflag == 2) {
        jac(fjac, *ld, 0, 0) = 1.0;
        jac(fjac, *ld, 0, 1) = x[1] * (10.0 - 3.0 * x[1]) - 2.0;
        jac(fjac, *ld, 1, 0) = 1.0;
        jac(fjac, *ld, 1, 1) = x[1] * (2.0 + 3.0 * x[1]) - 14.0;
    }
}

// The solution is (1e6, 2e-6), so the two unknowns differ by a factor of 5e11, which exercises the
// solver's variable scaling.
inline void brown_badly_scaled(int*, int*, double* x, double* fvec, double* fjac, int* ld, int* iflag) {
    if (*iflag == 1) {
        fvec[0] = x[0] - 1.0e6;
        fvec[1] = x[1] - 2.0e-6;
        fvec[2] = x[0] * x[1] - 2.0;
    } else if (*iflag == 2) {
        jac(fjac, *ld, 0, 0) = 1.0;
        jac(fjac, *ld, 0, 1) = 0.0;
        jac(fjac, *ld, 1, 0) = 0.0;
        jac(fjac, *ld, 1, 1) = 1.0;
        jac(fjac, *ld, 2, 0) = x[1];
        jac(fjac, *ld, 2, 1) = x[0];
    }
}

inline void bard(int*, int*, double* x, double* fvec, double* fjac, int* ld, int* iflag) {
    static const double y[15] = {0.14, 0.18, 0.22, 0.25, 0.29, 0.32, 0.35, 0.39,
                                 0.37, 0.58, 0.73, 0.96, 1.34, 2.10, 4.39};
    for (int i = 0; i < 15; ++i) {
        // t1 climbs from 1 to 15 while t2 falls from 15 to 1, and t3 peaks at 8 in the middle row.
        // For i = 0 at the start, den is 15 + 1 = 16 and the residual 0.14 - 1.0625 = -0.9225.
        const double t1 = i + 1, t2 = 15 - i, t3 = std::min(t1, t2);
        const double den = x[1] * t2 + x[2] * t3;
        if (*iflag == 1) {
            fvec[i] = y[i] - (x[0] + t1 / den);
        } else if (*iflag == 2) {
            jac(fjac, *ld, i, 0) = -1.0;
            jac(fjac, *ld, i, 1) = t1 * t2 / (den * den);
            jac(fjac, *ld, i, 2) = t1 * t3 / (den * den);
        }
    }
}

inline void jennrich_sampson(int* m, int*, double* x, double* fvec, double* fjac, int* ld, int* iflag) {
    for (int i = 0; i < *m; ++i) {
        const double t = i + 1;
        if (*iflag == 1) {
            // The exponent grows with the row: from the 100x start (30, 40), row 10 evaluates
            // exp(400), about 5e173, still finite though its square would overflow.
            fvec[i] = 2.0 + 2.0 * t - (std::exp(t * x[0]) + std::exp(t * x[1]));
        } else if (*iflag == 2) {
            jac(fjac, *ld, i, 0) = -t * std::exp(t * x[0]);
            jac(fjac, *ld, i, 1) = -t * std::exp(t * x[1]);
        }
    }
}

// m and n must agree with fcn, since the fixed-size callbacks write their own number of rows and
// columns regardless, and x0 must hold n values.
struct Problem {
    const char* name;
    Fcn fcn;
    int m, n;
    std::vector<double> x0;  // the standard start
};

// Names must be unique and limited to letters, digits and underscores because they become part of
// the test names. One callback can serve several sizes if it reads m and n.
inline std::vector<Problem> standard_problems() {
    return {
        {"linear_full_rank", linear_full_rank, 10, 5, {1, 1, 1, 1, 1}},
        {"linear_full_rank_m50", linear_full_rank, 50, 5, {1, 1, 1, 1, 1}},
        {"linear_rank1", linear_rank1, 10, 5, {1, 1, 1, 1, 1}},
        {"rosenbrock", rosenbrock, 2, 2, {-1.2, 1.0}},
        {"powell_singular", powell_singular, 4, 4, {3.0, -1.0, 0.0, 1.0}},
        {"freudenstein_roth", freudenstein_roth, 2, 2, {0.5, -2.0}},
        {"brown_badly_scaled", brown_badly_scaled, 3, 2, {1.0, 1.0}},
        {"bard", bard, 15, 3, {1.0, 1.0, 1.0}},
        {"jennrich_sampson", jennrich_sampson, 10, 2, {0.3, 0.4}},
    };
}

}  // namespace minpack_problems
