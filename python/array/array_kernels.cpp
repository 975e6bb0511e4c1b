/*
 * Computes elementwise arithmetic, comparisons, powers and copysign on arrays and records each
 * step. An operation is a small struct with three steps: tt for two cells, tc for a cell and a
 * constant, ct for a constant and a cell. The entry functions at the end hand such a struct to
 * elementwise with the two operands. A call site that is not null selects the recording calls that
 * take it; null selects the plain ones.
 */
#include "array/array_kernels.h"

#include <cmath>

#include "core/kernels.h"

namespace vexa_py {

namespace {

// ---- arithmetic ----

// add, subtract, multiply, true divide and arctan2 through the handle family. The plain arctan2
// takes a constant through a temporary cell; the other steps take it as a handle-0 constant.
struct BinarySteps {
    int op;  // BinaryOpId
    const CallSiteRecord* site;
    void tt(NgReal& e, const NgReal& x, const NgReal& y) const { recordBinary(e, op, x, y, site); }
    void tc(NgReal& e, const NgReal& x, double c) const {
        if (op == kBinaryAtan2 && !site) {
            NgReal t(c);
            recordBinary(e, op, x, t, nullptr);
        } else {
            recordBinaryVarConst(e, op, x, c, site);
        }
    }
    void ct(NgReal& e, double c, const NgReal& y) const {
        if (op == kBinaryAtan2 && !site) {
            NgReal t(c);
            recordBinary(e, op, t, y, nullptr);
        } else {
            recordBinaryConstVar(e, op, c, y, site);
        }
    }
};

// maximum keeps the left value on ties and NaN on the right; minimum likewise.
struct MaxMinSteps {
    bool max;
    const CallSiteRecord* site;
    // Every comparison with NaN is false, so l stays. For the maximum, l = 1 and r = NaN give 1,
    // but l = NaN and r = 1 give NaN. Swapping the operands would change results.
    double value(double l, double r) const { return max ? (r > l ? r : l) : (r < l ? r : l); }
    void tt(NgReal& e, const NgReal& x, const NgReal& y) const {
        const double v = value(x.value, y.value);
        if (site) {
            GHandle h = max ? VEXAPI_G_Maxtt_DBG(&x.value, &y.value, site) : VEXAPI_G_Mintt_DBG(&x.value, &y.value, site);
            adoptHandle(e, v, h);
            return;
        }
        e.value = 0.0;
        if (recordFlag) {
            VEXAPI_VarConstructor(&e.value);
            (max ? VEXAPI_Maxtt : VEXAPI_Mintt)(&x.value, &y.value, &e.value);
        }
        // Written last, so the number kept in e comes from value() above, whether or not the
        // engine call ran.
        e.value = v;
    }
    void tc(NgReal& e, const NgReal& x, double c) const {
        NgReal t(c);
        tt(e, x, t);
    }
    // The constant stays on the left, which keeps the rule for ties and NaN in value() valid.
    void ct(NgReal& e, double c, const NgReal& y) const {
        NgReal t(c);
        tt(e, t, y);
    }
};

// ---- comparisons ----

struct CompareGtExports {
    GHandle (*gtDbg)(GHandle, double, const double*, const CallSiteRecord*);
};
// Indexed directly by kind, so the row order must agree with the kinds that compareValue takes.
// arrayCompare lets only 0 to 5 through.
const CompareGtExports kCompareGt[6] = {{VEXAPI_G_CmpLTgt_DBG}, {VEXAPI_G_CmpLEgt_DBG}, {VEXAPI_G_CmpGTgt_DBG},
                                        {VEXAPI_G_CmpGEgt_DBG}, {VEXAPI_G_CmpEQgt_DBG}, {VEXAPI_G_CmpNEgt_DBG}};

struct CompareSteps {
    int kind;
    const CallSiteRecord* site;
    void tt(NgBool& e, const NgReal& x, const NgReal& y) const { recordCompare(e, kind, x, y, site); }
    void tc(NgBool& e, const NgReal& x, double c) const { recordCompareVarConst(e, kind, x, c, site); }
    void ct(NgBool& e, double c, const NgReal& y) const {
        // A passive y goes through a temporary cell below with a null site, even when the caller
        // gave one.
        if (site && y.isActive()) {
            adoptBoolHandle(e, compareValue(kind, c, y.value), kCompareGt[kind].gtDbg(0, c, &y.value, site));
            return;
        }
        NgReal t(c);
        recordCompare(e, kind, t, y, nullptr);
    }
};

// ---- power ----

// Moves the value and binding of from into to, whose own binding is released first.
void moveInto(NgReal& to, NgReal& from) {
    to.release();
    to.value = from.value;
    if (recordFlag) VEXAPI_Assign(&from.value, &to.value, 1);
}

// e = x ** c: a passive integral exponent of magnitude at most 16 as a chain of products (and a
// reciprocal for a negative one), 0 as a passive 1.0; any other exponent as one pow.
void powerElementConst(NgReal& e, const NgReal& x, double c, const CallSiteRecord* site) {
    // NaN fails the first test and infinities fail the second, so both go to pow. The bound also
    // keeps the cast to int in range.
    if (c == std::floor(c) && std::fabs(c) <= 16.0) {
        const int k = static_cast<int>(std::fabs(c));
        // An exponent of -0.0 lands here as well. x is not read, so even a NaN base gives 1.0.
        if (k == 0) {
            e.value = 1.0;
            if (recordFlag) VEXAPI_VarConstructor(&e.value);
            return;
        }
        NgReal p(x);
        // Runs k - 1 times. For x = 2 and c = -3, p goes 2, 4, 8, and the reciprocal below makes
        // it 0.125. With k = 1 there is no product.
        for (int j = 1; j < k; ++j) {
            NgReal next(kResultCell);
            recordBinary(next, kBinaryMultiply, p, x, site);
            moveInto(p, next);
        }
        if (c < 0.0) {
            NgReal next(kResultCell);
            recordBinaryConstVar(next, kBinaryDivide, 1.0, p, site);
            moveInto(p, next);
        }
        e.value = p.value;
        if (recordFlag) VEXAPI_Assign(&p.value, &e.value, 1);
        return;
    }
    NgReal t(c);
    NgReal local(kResultCell);
    // The handle covers only the recording; the number comes from std::pow on the next line.
    GHandle h = (site && x.isActive()) ? VEXAPI_G_Powtt_DBG(&x.value, &t.value, site) : VEXAPI_G_Powtt(&x.value, &t.value);
    adoptHandle(local, std::pow(x.value, c), h);
    e.value = local.value;
    if (recordFlag) VEXAPI_Assign(&local.value, &e.value, 1);
}

// Only tc can use the chain of products, since it needs an exponent known as a plain number. The
// other two steps record a single pow.
struct PowerSteps {
    const CallSiteRecord* site;
    void tt(NgReal& e, const NgReal& x, const NgReal& y) const { recordBinary(e, kBinaryPow, x, y, site); }
    void tc(NgReal& e, const NgReal& x, double c) const { powerElementConst(e, x, c, site); }
    void ct(NgReal& e, double c, const NgReal& y) const {
        if (site) {
            recordBinaryConstVar(e, kBinaryPow, c, y, site);
            return;
        }
        NgReal t(c);
        recordBinary(e, kBinaryPow, t, y, nullptr);
    }
};

// ---- copysign: |l| when r >= 0.0, else -|l| (the sign bit of r is not read) ----

struct CopysignSteps {
    const CallSiteRecord* site;
    void tt(NgReal& e, const NgReal& x, const NgReal& y) const { recordCopysign(e, x, y, site); }
    void tc(NgReal& e, const NgReal& x, double c) const { recordCopysignConst(e, x, c, site); }
    void ct(NgReal& e, double c, const NgReal& y) const {
        if (site) {
            NgReal t(c);
            recordCopysign(e, t, y, site);
            return;
        }
        // Both possible results are prepared and y picks one. For c = -3, y = -2 selects -3, y =
        // -0.0 selects 3 because -0.0 >= 0.0 holds, and a NaN y selects -3.
        NgReal negative(-std::fabs(c)), positive(std::fabs(c));
        NgBool b(kResultCell);
        {
            NgReal zero(0.0);
            if (recordFlag) VEXAPI_CmpGE(&y.value, &zero.value, b.asBool());
        }
        // Set here because the comparison call above is skipped when recording is off, and select
        // still needs the outcome.
        b.value = y.value >= 0.0;
        NgReal::select(b, positive, negative, e);
    }
};

}  // namespace

// Power and copysign have entry points of their own below; an op without a case here gives
// NotImplemented.
PyObject* arrayArithmetic(int op, PyObject* a, PyObject* b, const CallSiteRecord* site) {
    switch (op) {
        case kArrayAdd: return elementwise<RealResult>(a, b, BinarySteps{kBinaryAdd, site});
        case kArraySubtract: return elementwise<RealResult>(a, b, BinarySteps{kBinarySubtract, site});
        case kArrayMultiply: return elementwise<RealResult>(a, b, BinarySteps{kBinaryMultiply, site});
        case kArrayTrueDivide: return elementwise<RealResult>(a, b, BinarySteps{kBinaryDivide, site});
        case kArrayArctan2: return elementwise<RealResult>(a, b, BinarySteps{kBinaryAtan2, site});
        case kArrayMaximum: return elementwise<RealResult>(a, b, MaxMinSteps{true, site});
        case kArrayMinimum: return elementwise<RealResult>(a, b, MaxMinSteps{false, site});
        default: return Py_NewRef(Py_NotImplemented);
    }
}

PyObject* arrayCompare(int kind, PyObject* a, PyObject* b, const CallSiteRecord* site) {
    // Also guards the table lookup in CompareSteps, which does not check kind itself.
    if (kind < 0 || kind > 5) return Py_NewRef(Py_NotImplemented);
    return elementwise<BoolResult>(a, b, CompareSteps{kind, site});
}

PyObject* arrayPower(PyObject* a, PyObject* b, const CallSiteRecord* site) {
    return elementwise<RealResult>(a, b, PowerSteps{site});
}

PyObject* arrayCopysign(PyObject* a, PyObject* b, const CallSiteRecord* site) {
    return elementwise<RealResult>(a, b, CopysignSteps{site});
}

}  // namespace vexa_py
