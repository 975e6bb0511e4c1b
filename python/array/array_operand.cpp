/*
 * Sorts a Python object into one of a few operand forms, trying its type first and its protocols
 * after. Both coercions take a strong reference, then test recorded types and plain Python values,
 * then the buffer protocol, and last the presence of a dtype; the first test that fits decides,
 * and kind is set on success to say which fields are meaningful. A refusal can leave a reference
 * or a view in the operand, which release drops, so callers need no cleanup of their own on false.
 */
#include "array/array_operand.h"

#include <cstring>

#include "core/objects.h"

namespace vexa_py {

namespace {

// The buffer-protocol formats of a native or little-endian double.
bool isFloat64Format(const char* format) {
    return format && (std::strcmp(format, "d") == 0 || std::strcmp(format, "<d") == 0 ||
                      std::strcmp(format, "=d") == 0);
}

// A strided read-only view with its format; never indirect, so no sub-offsets.
bool takeView(PyObject* obj, Py_buffer& view) {
    if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) == 0) return true;
    PyErr_Clear();
    return false;
}

// Fills out from an accepted float64 view of at most one dimension; false when a 0-d view does
// not hold a whole double.
bool acceptFloat64View(ArrayOperand& out) {
    const Py_buffer& v = out.view;
    if (v.itemsize != 8) return false;
    if (v.ndim == 0) {
        if (v.len < 8 || !v.buf) return false;
        std::memcpy(&out.value, v.buf, sizeof(double));
        out.kind = ArrayOperand::kPassiveScalar;
        return true;
    }
    out.kind = ArrayOperand::kBuffer;
    out.data = static_cast<const char*>(v.buf);
    // Without a shape the byte length gives the count, so 24 bytes are 3 doubles; without strides
    // the elements lie packed, 8 bytes apart.
    out.count = v.shape ? v.shape[0] : v.len / 8;
    out.stride = v.strides ? v.strides[0] : 8;
    return true;
}

}  // namespace

void ArrayOperand::release() {
    // The flag goes down with the view, and Py_CLEAR nulls the references, so the destructor can
    // run this again after an explicit call. kind, data and activeCell keep their old values and
    // must not be used afterwards.
    if (viewHeld) {
        PyBuffer_Release(&view);
        viewHeld = false;
    }
    Py_CLEAR(converted);
    temporary.reset();
    Py_CLEAR(held);
}

double ArrayOperand::bufferValue(Py_ssize_t i) const {
    double x;
    // The stride counts bytes and may be negative: with stride -8, i = 2 reads 16 bytes before
    // data. memcpy also serves elements that are not aligned for a double.
    std::memcpy(&x, data + i * stride, sizeof(double));
    return x;
}

void BoolArrayOperand::release() {
    if (viewHeld) {
        PyBuffer_Release(&view);
        viewHeld = false;
    }
    Py_CLEAR(held);
}

bool coerceFloat64Buffer(PyObject* obj, ArrayOperand& out) {
    if (!takeView(obj, out.view)) return false;
    // Set before the checks, so that each refusal below leaves the view to release.
    out.viewHeld = true;
    if (out.view.ndim > 1) return false;
    if (isFloat64Format(out.view.format)) return acceptFloat64View(out);
    if (out.view.format && std::strcmp(out.view.format, "O") == 0) return false;
    // A complex array is never read as its real part: its elements are refused one by one where they
    // are read (an ArrayNG made from it), or the operation is not this type's.
    if (out.view.format && std::strchr(out.view.format, 'Z')) return false;

    // out.view is about to be filled again from the copy; without this release the first export
    // would stay open. An int64 array [1, 2] is thus read from its converted copy [1.0, 2.0],
    // while bytes, having no astype, are refused.
    PyBuffer_Release(&out.view);
    out.viewHeld = false;
    out.converted = PyObject_CallMethod(obj, "astype", "s", "float64");
    if (!out.converted) {
        PyErr_Clear();
        return false;
    }
    if (!takeView(out.converted, out.view)) return false;
    out.viewHeld = true;
    if (out.view.ndim > 1 || !out.view.format || std::strcmp(out.view.format, "d") != 0) return false;
    return acceptFloat64View(out);
}

bool coerceArrayOperand(PyObject* obj, ArrayOperand& out) {
    out.held = Py_NewRef(obj);
    if (isExactArray(obj)) {
        out.array = recordArrayOf(obj);
        if (!out.array) return false;
        out.kind = ArrayOperand::kArray;
        return true;
    }
    if (isExactIdouble(obj)) {
        out.activeCell = recordCellOf(obj);
        if (!out.activeCell) return false;
        out.kind = ArrayOperand::kActiveScalar;
        return true;
    }
    if (PyFloat_Check(obj)) {
        out.kind = ArrayOperand::kPassiveScalar;
        out.value = PyFloat_AsDouble(obj);
        return true;
    }
    if (PyLong_Check(obj)) {
        double v = PyLong_AsDouble(obj);
        // -1.0 is both a valid value and the error mark, so the pending error decides: -1 is
        // taken, while 10**400 overflows and is refused.
        if (v == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        out.kind = ArrayOperand::kPassiveScalar;
        out.value = v;
        return true;
    }
    if (Py_TYPE(obj) == g_iint.type) {
        const NgInt* cell = recordIntCellOf(obj);
        if (!cell) return false;
        const NgInt& i = *cell;
        // An iint that carries a variable needs an active double; it is made in temporary, so
        // activeCell holds only until this operand is released.
        if (lifetimeFlag && VEXAPI_Ctl_GetVarIdx(&i.value) != 0) {
            out.kind = ArrayOperand::kActiveScalar;
            out.activeCell = &out.temporary.fromInt(i);
        } else {
            out.kind = ArrayOperand::kPassiveScalar;
            out.value = static_cast<double>(i.value);
        }
        return true;
    }
    if (PyObject_CheckBuffer(obj)) return coerceFloat64Buffer(obj, out);
    if (PyObject_HasAttrString(obj, "dtype") && PyNumber_Check(obj)) {
        double v = 0.0;
        if (!pyFloatConversion(obj, v)) {
            PyErr_Clear();
            return false;
        }
        out.kind = ArrayOperand::kPassiveScalar;
        out.value = v;
        return true;
    }
    return false;
}

bool coerceBoolArrayOperand(PyObject* obj, BoolArrayOperand& out) {
    out.held = Py_NewRef(obj);
    if (isExactBoolArray(obj)) {
        out.array = recordBoolArrayOf(obj);
        if (!out.array) return false;
        out.kind = BoolArrayOperand::kArray;
        return true;
    }
    if (Py_TYPE(obj) == g_ibool.type) {
        out.activeCell = recordBoolCellOf(obj);
        if (!out.activeCell) return false;
        out.kind = BoolArrayOperand::kActiveBool;
        return true;
    }
    if (PyBool_Check(obj)) {
        out.kind = BoolArrayOperand::kPassiveBool;
        out.value = obj == Py_True ? 1 : 0;
        return true;
    }
    if (PyObject_CheckBuffer(obj)) {
        if (!takeView(obj, out.view)) return false;
        out.viewHeld = true;
        const Py_buffer& v = out.view;
        // Conditions are not converted as numbers are: an int8 array of zeros and ones is refused,
        // since only format ? with one-byte items passes.
        if (v.ndim > 1 || !v.format || std::strcmp(v.format, "?") != 0 || v.itemsize != 1) return false;
        if (v.ndim == 0) {
            if (v.len < 1 || !v.buf) return false;
            out.kind = BoolArrayOperand::kPassiveBool;
            out.value = *static_cast<const char*>(v.buf) != 0;
            return true;
        }
        out.kind = BoolArrayOperand::kBuffer;
        out.data = static_cast<const char*>(v.buf);
        out.count = v.shape ? v.shape[0] : v.len;
        out.stride = v.strides ? v.strides[0] : 1;
        return true;
    }
    if (PyObject_HasAttrString(obj, "dtype")) {
        int truth = PyObject_IsTrue(obj);
        if (truth < 0) {
            PyErr_Clear();
            return false;
        }
        out.kind = BoolArrayOperand::kPassiveBool;
        out.value = truth ? 1 : 0;
        return true;
    }
    return false;
}

}  // namespace vexa_py
