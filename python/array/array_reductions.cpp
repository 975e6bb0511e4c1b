#include "array/array_reductions.h"

#include "core/kernels.h"
#include "core/objects.h"
#include "core/trace.h"

namespace vexa_py {

namespace {

// acc = acc + x: the new cell adopts the recorded add, then replaces the accumulator's binding.
void accumulate(NgReal& acc, const NgReal& x, const CallSiteRecord* site) {
    NgReal next(kResultCell);
    recordBinary(next, kBinaryAdd, acc, x, site);
    acc.release();
    acc.value = next.value;
    if (recordFlag) VEXAPI_Assign(&next.value, &acc.value, 1);
}

}  // namespace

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
    const ArrayObject* a = asArray(self);
    if (a->length == 0) return PyFloat_FromDouble(0.0);
    const CallSiteRecord* site = captureCallSite("sum");
    NgReal total(kResultCell);
    pairwiseSum(total, a->elements, a->length, site);
    return NgReal_FromDouble(&total);
}

PyObject* arrayMean(PyObject* self, PyObject*) {
    const ArrayObject* a = asArray(self);
    if (a->length == 0) {
        PyErr_SetString(PyExc_ValueError, "mean of empty ArrayNG");
        return nullptr;
    }
    const CallSiteRecord* site = captureCallSite("mean");
    NgReal total(kResultCell), mean(kResultCell);
    pairwiseSum(total, a->elements, a->length, site);
    recordBinaryVarConst(mean, kBinaryDivide, total, static_cast<double>(a->length), site);
    return NgReal_FromDouble(&mean);
}

}  // namespace vexa_py
