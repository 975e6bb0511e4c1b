/* A thin C shim over Debian's libminpack (Fortran calling convention: everything by reference). */
#include "minpack_ref_shim.h"

/* Lets C++ callers pass scalars by value to Fortran routines that take each argument by address.
   The wrappers hand over the addresses of their own parameters and forward arrays, outputs and the
   callback unchanged, so results land directly in the caller's storage. These prototypes are
   written by hand, and the linker matches only the names, so argument order and types must follow
   the Fortran routines exactly. */
void lmder_(ref_lmder_fcn fcn, int* m, int* n, double* x, double* fvec, double* fjac, int* ldfjac, double* ftol,
            double* xtol, double* gtol, int* maxfev, double* diag, int* mode, double* factor, int* nprint,
            int* info, int* nfev, int* njev, int* ipvt, double* qtf, double* wa1, double* wa2, double* wa3,
            double* wa4);
void lmdif_(ref_lmdif_fcn fcn, int* m, int* n, double* x, double* fvec, double* ftol, double* xtol, double* gtol,
            int* maxfev, double* epsfcn, double* diag, int* mode, double* factor, int* nprint, int* info,
            int* nfev, double* fjac, int* ldfjac, int* ipvt, double* qtf, double* wa1, double* wa2, double* wa3,
            double* wa4);
double dpmpar_(int* i);

void ref_lmder(ref_lmder_fcn fcn, int m, int n, double* x, double* fvec, double* fjac, int ldfjac, double ftol,
               double xtol, double gtol, int maxfev, double* diag, int mode, double factor, int nprint, int* info,
               int* nfev, int* njev, int* ipvt, double* qtf, double* wa1, double* wa2, double* wa3, double* wa4) {
    /* Pivot indices come back counted from 1, as Fortran numbers columns; the caller subtracts 1
       before comparing. */
    lmder_(fcn, &m, &n, x, fvec, fjac, &ldfjac, &ftol, &xtol, &gtol, &maxfev, diag, &mode, &factor, &nprint, info,
           nfev, njev, ipvt, qtf, wa1, wa2, wa3, wa4);
}

void ref_lmdif(ref_lmdif_fcn fcn, int m, int n, double* x, double* fvec, double ftol, double xtol, double gtol,
               int maxfev, double epsfcn, double* diag, int mode, double factor, int nprint, int* info, int* nfev,
               double* fjac, int ldfjac, int* ipvt, double* qtf, double* wa1, double* wa2, double* wa3,
               double* wa4) {
    /* Unlike in lmder_, fjac and ldfjac follow nfev here, and there is no njev. */
    lmdif_(fcn, &m, &n, x, fvec, &ftol, &xtol, &gtol, &maxfev, &epsfcn, diag, &mode, &factor, &nprint, info, nfev,
           fjac, &ldfjac, ipvt, qtf, wa1, wa2, wa3, wa4);
}

/* The index counts from 1: 1 gives the machine precision, 2 the smallest magnitude. */
double ref_dpmpar(int i) { return dpmpar_(&i); }
