/*
 * Folds the cells of an array into one recorded result: sums, means, products, extrema and dot
 * products. A folding step writes to a fresh cell, because it still reads the old accumulator, and
 * moveInto then hands the new value and binding over. The entry points capture one call site for
 * all their steps and settle empty arrays before a step is recorded. The order of the steps
 * matters, as it fixes both the rounding and what the tape holds.
 */
#include "array/array_reductions.h"

#include <cstdlib>

#include "array/array_operand.h"
#include "core/kernels.h"
#include "core/objects.h"
#include "core/trace.h"

namespace vexa_py {

namespace {

// acc takes the value and binding of next (its own binding released first).
void moveInto(NgReal& acc, NgReal& next) {
    acc.release();
    acc.value = next.value;
    // The last argument is 1 where the source is a local cell, and 0 in pairwiseSum for a single
    // cell, where the source belongs to the caller.
    if (recordFlag) VEXAPI_Assign(&next.value, &acc.value, 1);
}

// acc = acc + x: the new cell adopts the recorded add, then replaces the accumulator's binding.
void accumulate(NgReal& acc, const NgReal& x, const CallSiteRecord* site) {
    NgReal next(kResultCell);
    recordBinary(next, kBinaryAdd, acc, x, site);
    moveInto(acc, next);
}

// The plain run of at most 8 products: the product of element 1 is recorded before that of
// element 0, and the first add takes the element-0 product first.
void dotRunPlain(NgReal& acc, const NgReal* x, const NgReal* y, Py_ssize_t n) {
    // Reads element 1 at once, so n must be at least 2; pairwiseDot takes n == 1 itself. For x =
    // [1, 2, 3] and y = [4, 5, 6] the products 10 and 4 give 14, then 18 makes 32.
    const double v1 = x[1].value * y[1].value;
    GHandle h1 = VEXAPI_G_Mtt(&x[1].value, &y[1].value);
    const double v0 = x[0].value * y[0].value;
    GHandle h0 = VEXAPI_G_Mtt(&x[0].value, &y[0].value);
    adoptHandle(acc, v0 + v1, VEXAPI_G_Agg_r(h0, v0, h1, v1, 3));
    for (Py_ssize_t i = 2; i < n; ++i) {
        const double vi = x[i].value * y[i].value;
        GHandle hi = VEXAPI_G_Mtt(&x[i].value, &y[i].value);
        NgReal next(kResultCell);
        adoptHandle(next, acc.value + vi, VEXAPI_G_Atg_r(&acc.value, hi, vi));
        moveInto(acc, next);
    }
}

// The same operations on cells, through the call-site twins where an operand is active.
void dotRunTraced(NgReal& acc, const NgReal* x, const NgReal* y, Py_ssize_t n, const CallSiteRecord* site) {
    NgReal p1(kResultCell), p0(kResultCell);
    // Element 1 goes before element 0, as in dotRunPlain, so both forms record in the same order;
    // a change to one belongs in the other too.
    recordBinary(p1, kBinaryMultiply, x[1], y[1], site);
    recordBinary(p0, kBinaryMultiply, x[0], y[0], site);
    recordBinary(acc, kBinaryAdd, p0, p1, site);
    // the products are released as soon as they are added, as the handle form consumes them
    p0.release();
    p1.release();
    for (Py_ssize_t i = 2; i < n; ++i) {
        NgReal p(kResultCell), next(kResultCell);
        recordBinary(p, kBinaryMultiply, x[i], y[i], site);
        recordBinary(next, kBinaryAdd, acc, p, site);
        p.release();
        moveInto(acc, next);
    }
}

}  // namespace

NgReal& pairwiseDot(NgReal& dst, const NgReal* x, const NgReal* y, Py_ssize_t n, const CallSiteRecord* site) {
    if (n == 1) {
        recordBinary(dst, kBinaryMultiply, x[0], y[0], site);
        return dst;
    }
    if (n <= 8) {
        NgReal acc(kResultCell);
        if (site)
            dotRunTraced(acc, x, y, n, site);
        else
            dotRunPlain(acc, x, y, n);
        dst.value = acc.value;
        if (recordFlag) VEXAPI_Assign(&acc.value, &dst.value, 1);
        return dst;
    }
    // Nine products split into 4 on the left and 5 on the right, twenty into 10 and 10 and then
    // into fives. The right half is recorded first, yet the join still takes left as its first
    // operand.
    const Py_ssize_t h = n / 2;
    NgReal right(kResultCell), left(kResultCell);
    pairwiseDot(right, x + h, y + h, n - h, site);
    pairwiseDot(left, x, y, h, site);
    recordBinary(dst, kBinaryAdd, left, right, site);
    return dst;
}

// Needs n >= 1, as the fold starts from cells[0] and not from a zero cell. A sum of n cells takes
// n - 1 additions: 17 cells split into 8 and 9, the 9 into 4 and 5, which makes 7 + 3 + 4
// additions and 2 joins, 16 in all.
NgReal& pairwiseSum(NgReal& dst, const NgReal* cells, Py_ssize_t n, const CallSiteRecord* site) {
    if (n == 1) {
        dst.value = cells[0].value;
        if (recordFlag) VEXAPI_Assign(&cells[0].value, &dst.value, 0);
        return dst;
    }
    if (n <= 8) {
        NgReal acc(kResultCell);
        recordBinary(acc, kBinaryAdd, cells[0], cells[1], site);
        for (Py_ssize_t i = 2; i < n; ++i) accumulate(acc, cells[i], site);
        dst.value = acc.value;
        if (recordFlag) VEXAPI_Assign(&acc.value, &dst.value, 1);
        return dst;
    }
    const Py_ssize_t h = n / 2;
    NgReal right(kResultCell), left(kResultCell);
    pairwiseSum(right, cells + h, n - h, site);
    pairwiseSum(left, cells, h, site);
    recordBinary(dst, kBinaryAdd, left, right, site);
    return dst;
}

PyObject* arraySum(PyObject* self, PyObject*) {
    const ArrayObject* a = recordArrayOf(self);
    if (!a) return nullptr;
    if (a->length == 0) return PyFloat_FromDouble(0.0);
    const CallSiteRecord* site = captureCallSite("sum");
    NgReal total(kResultCell);
    pairwiseSum(total, a->elements, a->length, site);
    return NgReal_FromDouble(&total);
}

PyObject* arrayMean(PyObject* self, PyObject*) {
    const ArrayObject* a = recordArrayOf(self);
    if (!a) return nullptr;
    if (a->length == 0) {
        PyErr_SetString(PyExc_ValueError, "mean of empty ArrayNG");
        return nullptr;
    }
    const CallSiteRecord* site = captureCallSite("mean");
    NgReal total(kResultCell), mean(kResultCell);
    pairwiseSum(total, a->elements, a->length, site);
    // The length enters as a constant, so a replay divides by the recorded length.
    recordBinaryVarConst(mean, kBinaryDivide, total, static_cast<double>(a->length), site);
    return NgReal_FromDouble(&mean);
}

PyObject* arrayProd(PyObject* self) {
    const ArrayObject* a = recordArrayOf(self);
    if (!a) return nullptr;
    if (a->length == 0) return PyFloat_FromDouble(1.0);
    const CallSiteRecord* site = captureCallSite("prod");
    // Starting from a copy of element 0 saves a multiplication by one: [2, 3, 4] takes 2 * 3, then
    // 6 * 4.
    NgReal acc(a->elements[0]);
    for (Py_ssize_t i = 1; i < a->length; ++i) {
        NgReal next(kResultCell);
        recordBinary(next, kBinaryMultiply, acc, a->elements[i], site);
        moveInto(acc, next);
    }
    return NgReal_FromDouble(&acc);
}

PyObject* arrayMinMax(PyObject* self, bool wantMax) {
    const ArrayObject* a = recordArrayOf(self);
    if (!a) return nullptr;
    if (a->length == 0) {
        PyErr_SetString(PyExc_ValueError, "min/max of empty ArrayNG");
        return nullptr;
    }
    const CallSiteRecord* site = captureCallSite(wantMax ? "max" : "min");
    NgReal acc(a->elements[0]);
    for (Py_ssize_t i = 1; i < a->length; ++i) {
        const NgReal& x = a->elements[i];
        // The choice is recorded as a comparison and a selection, not made by a C++ branch, so a
        // replay can pick another element. For max over [3, 5, 5], 3 < 5 takes the first 5, then 5
        // < 5 is false and keeps it.
        NgBool c(kResultCell);
        // strict less-than, false when unordered: ties and NaN keep the accumulator
        if (wantMax)
            recordCompare(c, kCompareLess, acc, x, site);
        else
            recordCompare(c, kCompareLess, x, acc, site);
        NgReal t(kResultCell);
        if (site)
            recordSelect(t, c, x, acc, site);
        else
            NgReal::select(c, x, acc, t);
        moveInto(acc, t);
    }
    return NgReal_FromDouble(&acc);
}

namespace {

// n cells of a product list, released (bindings and block) when it goes out of scope.
struct CellBlock {
    NgReal* cells = nullptr;
    // Counts the cells set up so far; malloc gives raw memory, so the destructor may release no
    // others.
    Py_ssize_t filled = 0;
    explicit CellBlock(Py_ssize_t n) {
        if (n > 0 && static_cast<size_t>(n) <= static_cast<size_t>(PY_SSIZE_T_MAX) / sizeof(NgReal))
            cells = static_cast<NgReal*>(std::malloc(static_cast<size_t>(n) * sizeof(NgReal)));
    }
    CellBlock(const CellBlock&) = delete;
    CellBlock& operator=(const CellBlock&) = delete;
    ~CellBlock() {
        for (Py_ssize_t i = 0; i < filled; ++i) cells[i].release();
        std::free(cells);
    }
};

// The buffer's numbers enter as constant factors, so only the array side varies on replay. The
// products are kept in a block because pairwiseSum needs them side by side: [1, 2] with [3, 4]
// fills 3 and 8 and totals 11.
PyObject* dotArrayBuffer(const ArrayObject* array, const ArrayOperand& buffer, const CallSiteRecord* site) {
    const Py_ssize_t n = array->length;
    if (!checkArrayLength(n, buffer.count)) return nullptr;
    if (n == 0) return PyFloat_FromDouble(0.0);
    CellBlock products(n);
    if (!products.cells) return PyErr_NoMemory();
    for (Py_ssize_t i = 0; i < n; ++i) {
        NgReal& cell = products.cells[i];
        // A cell from malloc needs a value and, while recording, its VEXAPI_VarConstructor call
        // before it can receive a result.
        cell.value = 0.0;
        if (recordFlag) VEXAPI_VarConstructor(&cell.value);
        products.filled = i + 1;
        recordBinaryVarConst(cell, kBinaryMultiply, array->elements[i], buffer.bufferValue(i), site);
    }
    NgReal total(kResultCell);
    pairwiseSum(total, products.cells, n, site);
    return NgReal_FromDouble(&total);
}

}  // namespace

PyObject* arrayDot(PyObject* first, PyObject* second) {
    const CallSiteRecord* site = captureCallSite("dot");
    ArrayOperand a;
    if (!coerceArrayOperand(first, a)) return refusedOperand();
    ArrayOperand b;
    if (!coerceArrayOperand(second, b)) return refusedOperand();
    if (a.kind == ArrayOperand::kArray && b.kind == ArrayOperand::kArray) {
        const Py_ssize_t n = a.array->length;
        if (!checkArrayLength(n, b.array->length)) return nullptr;
        if (n == 0) return PyFloat_FromDouble(0.0);
        NgReal total(kResultCell);
        pairwiseDot(total, a.array->elements, b.array->elements, n, site);
        return NgReal_FromDouble(&total);
    }
    if (a.kind == ArrayOperand::kArray && b.kind == ArrayOperand::kBuffer) return dotArrayBuffer(a.array, b, site);
    if (a.kind == ArrayOperand::kBuffer && b.kind == ArrayOperand::kArray) return dotArrayBuffer(b.array, a, site);
    // Two buffers, or a scalar on either side, are declined here rather than refused with an
    // error.
    return Py_NewRef(Py_NotImplemented);
}

}  // namespace vexa_py
