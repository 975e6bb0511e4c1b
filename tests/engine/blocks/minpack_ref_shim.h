// Debian's build of the original MINPACK routines (Fortran), called with
// scalars by value (ipvt stays 1-based).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*ref_lmder_fcn)(int* m, int* n, double* x, double* fvec, double* fjac, int* ldfjac, int* iflag);
typedef void (*ref_lmdif_fcn)(int* m, int* n, double* x, double* fvec, int* iflag);

void ref_lmder(ref_lmder_fcn fcn, int m, int n, double* x, double* fvec, double* fjac, int ldfjac, double ftol,
               double xtol, double gtol, int maxfev, double* diag, int mode, double factor, int nprint, int* info,
               int* nfev, int* njev, int* ipvt, double* qtf, double* wa1, double* wa2, double* wa3, double* wa4);
void ref_lmdif(ref_lmdif_fcn fcn, int m, int n, double* x, double* fvec, double ftol, double xtol, double gtol,
               int maxfev, double epsfcn, double* diag, int mode, double factor, int nprint, int* info, int* nfev,
               double* fjac, int ldfjac, int* ipvt, double* qtf, double* wa1, double* wa2, double* wa3,
               double* wa4);
// The library's machine constant i (1 epsmch, 2 dwarf, 3 giant).
double ref_dpmpar(int i);

#ifdef __cplusplus
}
#endif
