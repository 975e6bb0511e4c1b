/*
 * Implements Python's number protocol, comparison, hashing, construction and text forms for the
 * tape-recorded double. The binary operators first turn both Python arguments into Operand
 * records, compute the result on plain doubles, and ask a recorder export for a handle;
 * adoptHandle() then joins value and handle in a result cell that is boxed for Python. While
 * tracing is on, an operator also looks up the calling site and uses the debug form of the export
 * if one is found. Several operators skip the recorder and answer like Python floats when no
 * operand is active. Truth value, float, int and hash take the number off the tape, so they report
 * a passive read first.
 */
#include "core/idouble_type.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/idouble_doc.h"
#include "core/idouble_methods.h"
#include "core/kernels.h"
#include "core/objects.h"
#include "core/passive_reads.h"
#include "core/trace.h"

namespace vexa_py {

namespace {

// Indexed by the operation code given to arithmetic(), so the order has to follow the kBinary
// codes.
const char* const kArithmeticNames[4] = {"__add__", "__sub__", "__mul__", "__truediv__"};

// A copy of an operand sharing its variable, or a constant cell.
NgReal& operandCopy(const Operand& o, OptionalNgReal& holder) {
    // The returned reference belongs to holder, so the caller must keep holder in scope for as
    // long as it uses the cell.
    if (o.isAddress()) return holder.emplaceCopy(*o.cell);
    return holder.emplaceConstant(o.value);
}

// Needs at least one operand with a cell: the last branch takes b's cell without testing it.
// Without a call site it falls back to the plain exports.
PyObject* recordTracedArithmetic(int op, const Operand& a, const Operand& b) {
    const BinaryExports& e = binaryExports(op);
    double v = binaryValue(op, a.value, b.value);
    const CallSiteRecord* site = captureCallSite(kArithmeticNames[op]);
    GHandle h;
    // The export is chosen by which side has a cell. For a cell x, x * 2.0 takes the tg form with
    // handle 0 and value 2.0 on the right, and 2.0 * x takes the gt form with them on the left.
    if (a.isAddress() && b.isAddress())
        h = site ? e.ttDbg(&a.cell->value, &b.cell->value, site) : e.tt(&a.cell->value, &b.cell->value);
    else if (a.isAddress())
        h = site ? e.tgDbg(&a.cell->value, 0, b.value, site) : e.tg(&a.cell->value, 0, b.value);
    else
        h = site ? e.gtDbg(0, a.value, &b.cell->value, site) : e.gt(0, a.value, &b.cell->value);
    NgReal result(kResultCell);
    adoptHandle(result, v, h);
    return NgReal_FromDouble(&result);
}

// Shared body of the four basic operators. A refused operand ends the call before anything is
// recorded.
PyObject* arithmetic(PyObject* a, PyObject* b, int op) {
    Operand oa, ob;
    if (!classifyOperand(a, oa) || !classifyOperand(b, ob)) return refusedOperand();
    // Only a division with no active side raises as Python floats do, and only while
    // engineArithmetic() is off. With an active numerator, x / 0.0 goes on to the recorder.
    if (op == kBinaryDivide && (ob.value == 0.0) && !oa.isActive() && !ob.isActive() && !engineArithmetic()) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
        return nullptr;
    }
    // Tracing takes its own path so that the call site is captured only when a cell is involved;
    // two plain numbers give a plain float and leave no record.
    if (isTracing()) {
        if (oa.isAddress() || ob.isAddress()) return recordTracedArithmetic(op, oa, ob);
        return PyFloat_FromDouble(binaryValue(op, oa.value, ob.value));
    }
    double v = binaryValue(op, oa.value, ob.value);
    if (!oa.isAddress() && !ob.isAddress()) return PyFloat_FromDouble(v);
    const BinaryExports& e = binaryExports(op);
    GHandle h;
    if (oa.isAddress() && ob.isAddress())
        h = e.tt(&oa.cell->value, &ob.cell->value);
    else if (oa.isAddress())
        h = e.tg(&oa.cell->value, 0, ob.value);
    else
        h = e.gt(0, oa.value, &ob.cell->value);
    NgReal result(kResultCell);
    adoptHandle(result, v, h);
    return NgReal_FromDouble(&result);
}

PyObject* idoubleAdd(PyObject* a, PyObject* b) { return arithmetic(a, b, kBinaryAdd); }
PyObject* idoubleSubtract(PyObject* a, PyObject* b) { return arithmetic(a, b, kBinarySubtract); }
PyObject* idoubleMultiply(PyObject* a, PyObject* b) { return arithmetic(a, b, kBinaryMultiply); }
PyObject* idoubleTrueDivide(PyObject* a, PyObject* b) { return arithmetic(a, b, kBinaryDivide); }

// The values index the operator names in floorFamily(), so they must stay 0, 1, 2 in this order.
enum FloorFamily { kFloorDivide = 0, kRemainder = 1, kDivmod = 2 };

// Builds all three results from one chain: q = a / b, f = floor(q), r = a - f * b. For a = -7 and
// b = 2, q is -3.5, f is -4, the product is -8 and r is 1, which has the sign of the divisor as
// Python requires.
PyObject* floorFamily(PyObject* a, PyObject* b, int which) {
    static const char* const names[3] = {"//", "%", "divmod()"};
    // Has to come first: past this point an active iint would be treated as a double operand.
    if (rejectActiveIntDivision(a, b, names[which])) return nullptr;
    Operand oa, ob;
    if (!classifyOperand(a, oa) || !classifyOperand(b, ob)) return refusedOperand();
    // With nothing active the interpreter's float operations do the work, which brings their
    // ZeroDivisionError and sign rules along.
    if (!oa.isActive() && !ob.isActive()) {
        PyObject* fa = PyFloat_FromDouble(oa.value);
        PyObject* fb = fa ? PyFloat_FromDouble(ob.value) : nullptr;
        PyObject* r = nullptr;
        if (fa && fb) {
            r = which == kFloorDivide ? PyNumber_FloorDivide(fa, fb)
                : which == kRemainder ? PyNumber_Remainder(fa, fb)
                                      : PyNumber_Divmod(fa, fb);
        }
        Py_XDECREF(fa);
        Py_XDECREF(fb);
        return r;
    }
    // The exports used below take two cell addresses, so a plain number is given a constant cell
    // here.
    OptionalNgReal ha, hb;
    const NgReal& ca = operandCopy(oa, ha);
    const NgReal& cb = operandCopy(ob, hb);
    NgReal q(kResultCell);
    adoptHandle(q, ca.value / cb.value, VEXAPI_G_Dtt(&ca.value, &cb.value));
    NgReal f(kResultCell);
    floorReal(q, f);
    // Floor division stops here, so no multiply or subtract is recorded for it.
    if (which == kFloorDivide) return NgReal_FromDouble(&f);
    double product = f.value * cb.value;
    idoubleNGG h(product, VEXAPI_G_Mtt(&f.value, &cb.value));
    // The product's handle passes to the subtraction. It is cleared in h before the call so that h
    // no longer holds it when it goes out of scope.
    GHandle consumed = h.handle;
    h.handle = 0;
    NgReal r(kResultCell);
    adoptHandle(r, ca.value - product, VEXAPI_G_Stg_r(&ca.value, consumed, product));
    if (which == kRemainder) return NgReal_FromDouble(&r);
    PyObject* first = NgReal_FromDouble(&f);
    if (!first) return nullptr;
    PyObject* second = NgReal_FromDouble(&r);
    if (!second) {
        Py_DECREF(first);
        return nullptr;
    }
    PyObject* pair = PyTuple_New(2);
    if (!pair) {
        Py_DECREF(first);
        Py_DECREF(second);
        return nullptr;
    }
    // PyTuple_SetItem takes over both references, so they are not released after this; until here
    // each failure path has to release what it holds.
    PyTuple_SetItem(pair, 0, first);
    PyTuple_SetItem(pair, 1, second);
    return pair;
}

PyObject* idoubleFloorDivide(PyObject* a, PyObject* b) { return floorFamily(a, b, kFloorDivide); }
PyObject* idoubleRemainder(PyObject* a, PyObject* b) { return floorFamily(a, b, kRemainder); }
PyObject* idoubleDivmod(PyObject* a, PyObject* b) { return floorFamily(a, b, kDivmod); }

// Both arguments must be cells, since the pow export reads two addresses. A null site selects the
// untraced form.
PyObject* recordPowerOfCells(const NgReal& base, const NgReal& exponent, const CallSiteRecord* site) {
    NgReal result(kResultCell);
    if (site)
        recordBinary(result, kBinaryPow, base, exponent, site);
    else
        adoptHandle(result, std::pow(base.value, exponent.value), VEXAPI_G_Powtt(&base.value, &exponent.value));
    return NgReal_FromDouble(&result);
}

PyObject* idoublePower(PyObject* b, PyObject* e, PyObject* modulus) {
    // Three-argument pow() has no counterpart here, so Python is told to look elsewhere.
    if (modulus != Py_None) Py_RETURN_NOTIMPLEMENTED;
    Operand ob, oe;
    if (!classifyOperand(b, ob) || !classifyOperand(e, oe)) return refusedOperand();
    // Inactive powers follow Python rather than std::pow: 0.0 ** -1 raises ZeroDivisionError and
    // (-8.0) ** 0.5 gives a complex number, where std::pow would return inf and nan.
    if (!ob.isActive() && !oe.isActive() && !engineArithmetic()) {
        PyObject* fb = PyFloat_FromDouble(ob.value);
        PyObject* fe = fb ? PyFloat_FromDouble(oe.value) : nullptr;
        PyObject* r = (fb && fe) ? PyNumber_Power(fb, fe, Py_None) : nullptr;
        Py_XDECREF(fb);
        Py_XDECREF(fe);
        return r;
    }
    const CallSiteRecord* site = isTracing() ? captureCallSite("__pow__") : nullptr;
    if (ob.isAddress() && oe.isAddress()) return recordPowerOfCells(*ob.cell, *oe.cell, site);
    if (ob.isAddress()) {
        PyObject* chained = nullptr;
        // A plain exponent is offered to integerPowerChain() first. When it answers true, its
        // result is returned as it stands and no pow is recorded here.
        if (integerPowerChain(*ob.cell, oe.value, &chained)) return chained;
        NgReal exponent(oe.value);
        return recordPowerOfCells(*ob.cell, exponent, site);
    }
    NgReal base(ob.value);
    return recordPowerOfCells(base, *oe.cell, site);
}

PyObject* idoubleNegative(PyObject* a) {
    // A null cell ends the slot with the C API's error return; the other unary slots below follow
    // the same pattern.
    const NgReal* cell = recordCellOf(a);
    if (!cell) return nullptr;
    const NgReal& x = *cell;
    double v = -x.value;
    GHandle h;
    // The call site is looked up only for an active value under tracing. An inactive one still
    // goes through the plain export, unlike in idoubleAbsolute().
    if (isTracing() && x.isActive()) {
        const CallSiteRecord* site = captureCallSite("__neg__");
        h = site ? VEXAPI_G_Nt_DBG(&x.value, site) : VEXAPI_G_Nt(&x.value);
    } else {
        h = VEXAPI_G_Nt(&x.value);
    }
    NgReal result(kResultCell);
    adoptHandle(result, v, h);
    return NgReal_FromDouble(&result);
}

PyObject* idoublePositive(PyObject* a) {
    const NgReal* cell = recordCellOf(a);
    if (!cell) return nullptr;
    const NgReal& x = *cell;
    // Only an active object of the exact type is returned as itself. A subclass instance or an
    // inactive value goes through a copied cell instead.
    if (isExactIdouble(a) && x.isActive()) {
        Py_INCREF(a);
        return a;
    }
    NgReal copy(x);
    return NgReal_FromDouble(&copy);
}

PyObject* idoubleAbsolute(PyObject* a) {
    const NgReal* cell = recordCellOf(a);
    if (!cell) return nullptr;
    const NgReal& x = *cell;
    // An inactive value gives a plain Python float unless engineArithmetic() asks for the engine's
    // own path.
    if (!x.isActive() && !engineArithmetic()) return PyFloat_FromDouble(std::fabs(x.value));
    NgReal result(kResultCell);
    const CallSiteRecord* site = isTracing() ? captureCallSite("__abs__") : nullptr;
    if (site)
        adoptHandle(result, std::fabs(x.value), VEXAPI_G_Abst_DBG(&x.value, site));
    else
        recordFabs(x, result);
    return NgReal_FromDouble(&result);
}

int idoubleBool(PyObject* a) {
    const NgReal* cell = recordCellOf(a);
    if (!cell) return -1;
    const NgReal& x = *cell;
    reportPassiveRead(x);
    // NaN compares unequal to zero and so counts as true, as it does for a Python float. The error
    // return of this slot is -1, not 0.
    return x.value != 0.0;
}

PyObject* idoubleFloat(PyObject* a) {
    const NgReal* cell = recordCellOf(a);
    if (!cell) return nullptr;
    const NgReal& x = *cell;
    reportPassiveRead(x);
    return PyFloat_FromDouble(x.value);
}

PyObject* idoubleInt(PyObject* a) {
    const NgReal* cell = recordCellOf(a);
    if (!cell) return nullptr;
    const NgReal& x = *cell;
    reportPassiveRead(x);
    // Truncates toward zero, so 2.9 gives 2 and -2.9 gives -2. Python raises ValueError for NaN
    // and OverflowError for an infinity.
    return PyLong_FromDouble(x.value);
}

Py_hash_t idoubleHash(PyObject* a) {
    const NgReal* cell = recordCellOf(a);
    if (!cell) return -1;
    const NgReal& x = *cell;
    reportPassiveRead(x);
    // NaN is hashed by object address, so that distinct NaN objects do not all land in one hash
    // bucket. The address is rotated right by four bits because its low bits vary little: 0x1230
    // becomes 0x123. Python keeps -1 for errors, hence the -2.
    if (std::isnan(x.value)) {
        uintptr_t p = reinterpret_cast<uintptr_t>(a);
        Py_hash_t h = static_cast<Py_hash_t>((p >> 4) | (p << (8 * sizeof(void*) - 4)));
        return h == -1 ? -2 : h;
    }
    // Hashing through a Python float keeps equal numbers on equal hashes, so idouble(2.0), 2.0 and
    // 2 can find the same dict entry.
    PyObject* f = PyFloat_FromDouble(x.value);
    if (!f) return -1;
    Py_hash_t h = PyObject_Hash(f);
    Py_DECREF(f);
    return h;
}

PyObject* idoubleRichCompare(PyObject* a, PyObject* b, int op) {
    // Both tables are indexed by Python's comparison code, which runs LT, LE, EQ, NE, GT, GE from
    // 0 to 5; Py_GT is 4 and picks kCompareGreater.
    static const int ids[6] = {kCompareLess, kCompareLessEqual, kCompareEqual, kCompareNotEqual, kCompareGreater,
                               kCompareGreaterEqual};
    static const char* const names[6] = {"__lt__", "__le__", "__eq__", "__ne__", "__gt__", "__ge__"};
    Operand oa, ob;
    if (!classifyOperand(a, oa) || !classifyOperand(b, ob)) return refusedOperand();
    // Guards the two table lookups below against a code outside 0 to 5.
    if (op < Py_LT || op > Py_GE) Py_RETURN_NOTIMPLEMENTED;
    OptionalNgReal ha, hb;
    const NgReal& ca = operandCopy(oa, ha);
    const NgReal& cb = operandCopy(ob, hb);
    const CallSiteRecord* site = isTracing() ? captureCallSite(names[op]) : nullptr;
    NgBool result(kResultCell);
    recordCompare(result, ids[op], ca, cb, site);
    return NgBool_FromBool(&result);
}

// Lets a traced recording mint a leaf for a value constructed from a number.
void mintTracedLeaf(NgReal& cell) {
    if (!isTracing()) return;
    if (const CallSiteRecord* site = captureCallSite("idouble")) VEXAPI_VarConstructor_DBG(&cell.value, site);
}

// The first half is a shortcut for the exact type with at most one positional argument.
// Subclasses, keywords and other argument types fall through to the general path.
PyObject* idoubleNew(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    Py_ssize_t count = PyTuple_Size(args);
    bool noKeywords = !kwds || PyDict_Size(kwds) == 0;
    if (type == g_idouble.type && noKeywords && count <= 1) {
        PyObject* arg = count == 1 ? PyTuple_GetItem(args, 0) : nullptr;
        PyObject* obj = nullptr;
        bool fast = true;
        if (!arg) {
            NgReal c(0.0);
            obj = newRealObject(&c);
        } else if (PyFloat_CheckExact(arg)) {
            NgReal c(PyFloat_AsDouble(arg));
            obj = newRealObject(&c);
        } else if (PyLong_CheckExact(arg)) {
            double v = PyLong_AsDouble(arg);
            // -1.0 is also a legal value, so the error flag decides. An int too large for a double
            // clears the error here and is left to the general path.
            if (v == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                fast = false;
            } else {
                NgReal c(v);
                obj = newRealObject(&c);
            }
        } else if (Py_IS_TYPE(arg, g_idouble.type)) {
            // A copy of an idouble returns directly and mints no traced leaf, unlike a value built
            // from a number.
            const NgReal* source = recordCellOf(arg);
            if (!source) return nullptr;
            NgReal c(*source);
            return newRealObject(&c);
        } else {
            fast = false;
        }
        if (fast) {
            if (obj) mintTracedLeaf(freshCellOf(obj));
            return obj;
        }
    }

    // Keywords are refused only while the type still has idouble's own tp_init. A subclass with
    // its own __init__ may take keywords, and they are ignored here.
    if (!noKeywords && PyType_GetSlot(type, Py_tp_init) == PyType_GetSlot(g_idouble.type, Py_tp_init)) {
        PyErr_SetString(PyExc_TypeError, "idouble() takes no keyword arguments");
        return nullptr;
    }
    PyObject* arg = nullptr;
    if (!PyArg_ParseTuple(args, "|O", &arg)) return nullptr;
    double number = 0.0;
    bool isReal = arg && NgReal_Check(arg);
    bool isInt = arg && !isReal && NgInt_Check(arg);
    const NgReal* realSource = isReal ? recordCellOf(arg) : nullptr;
    const NgInt* intSource = isInt ? recordIntCellOf(arg) : nullptr;
    // A source whose cell is refused ends the call before an object is allocated.
    if ((isReal && !realSource) || (isInt && !intSource)) return nullptr;
    if (arg && !isReal && !isInt) {
        // The value of another module value made here would enter this thread's tape as a constant.
        if (refuseForeignValue(arg) || !pyFloatConversion(arg, number)) return nullptr;
    }
    // Allocation goes through the requested type's own slot, so a subclass instance gets its full
    // size.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* obj = alloc(type, 0);
    if (!obj) return nullptr;
    NgReal& cell = freshCellOf(obj);
    realOwnerOf(obj) = ownerNow();
    if (isReal) {
        cell.value = realSource->value;
        if (recordFlag) VEXAPI_Assign(&realSource->value, &cell.value, 0);
        return obj;
    }
    if (isInt) {
        const NgInt& source = *intSource;
        cell.fromInt(source);
        // An int that is on the tape has already given the cell its origin, so no leaf is minted;
        // an inactive one goes on to mintTracedLeaf().
        if (VEXAPI_Ctl_GetVarIdx(&source.value) != 0) return obj;
    } else {
        cell.value = number;
        if (lifetimeFlag) VEXAPI_VarConstructor(&cell.value);
    }
    mintTracedLeaf(cell);
    return obj;
}

PyObject* idoubleRepr(PyObject* a) {
    static const char* const banks[16] = {"c", "r", "d", "rd", "C", "R", "D", "RD",
                                          "b", "br", "i", "ir", "B", "BR", "I", "IR"};
    const NgReal& x = plainCellOf(a);
    PyObject* value = PyFloat_FromDouble(x.value);
    if (!value) return nullptr;
    // The low four bits of the code pick the bank name and the rest is the index: code 0x52 with
    // value 1.5 prints idouble(1.5, d[5]). Code 0 prints the number alone. No passive read is
    // reported.
    uint64_t code = lifetimeFlag ? VEXAPI_Ctl_GetVarIdx(&x.value) : 0;
    PyObject* text = (code & 0xF) ? PyUnicode_FromFormat("idouble(%R, %s[%llu])", value, banks[code & 0xF],
                                                         static_cast<unsigned long long>(code >> 4))
                                  : PyUnicode_FromFormat("idouble(%R)", value);
    Py_DECREF(value);
    return text;
}

PyObject* idoubleStr(PyObject* a) {
    PyObject* value = PyFloat_FromDouble(plainCellOf(a).value);
    if (!value) return nullptr;
    PyObject* text = PyObject_Str(value);
    Py_DECREF(value);
    return text;
}

// The casts to void* hide signatures from the compiler, so a function added here must match its
// slot's C type exactly. The zero entry ends the table.
PyType_Slot kIdoubleSlots[] = {
    {Py_nb_add, reinterpret_cast<void*>(idoubleAdd)},
    {Py_nb_subtract, reinterpret_cast<void*>(idoubleSubtract)},
    {Py_nb_multiply, reinterpret_cast<void*>(idoubleMultiply)},
    {Py_nb_true_divide, reinterpret_cast<void*>(idoubleTrueDivide)},
    {Py_nb_floor_divide, reinterpret_cast<void*>(idoubleFloorDivide)},
    {Py_nb_remainder, reinterpret_cast<void*>(idoubleRemainder)},
    {Py_nb_divmod, reinterpret_cast<void*>(idoubleDivmod)},
    {Py_nb_power, reinterpret_cast<void*>(idoublePower)},
    {Py_nb_negative, reinterpret_cast<void*>(idoubleNegative)},
    {Py_nb_positive, reinterpret_cast<void*>(idoublePositive)},
    {Py_nb_absolute, reinterpret_cast<void*>(idoubleAbsolute)},
    {Py_nb_bool, reinterpret_cast<void*>(idoubleBool)},
    {Py_nb_float, reinterpret_cast<void*>(idoubleFloat)},
    {Py_nb_int, reinterpret_cast<void*>(idoubleInt)},
    {Py_tp_hash, reinterpret_cast<void*>(idoubleHash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(idoubleRichCompare)},
    {Py_tp_dealloc, reinterpret_cast<void*>(idoubleDealloc)},
    {Py_tp_new, reinterpret_cast<void*>(idoubleNew)},
    {Py_tp_repr, reinterpret_cast<void*>(idoubleRepr)},
    {Py_tp_str, reinterpret_cast<void*>(idoubleStr)},
    {Py_tp_doc, const_cast<char*>(kIdoubleDoc)},
    {Py_tp_methods, idoubleMethods()},
    {Py_tp_getset, idoubleGetSet()},
    {0, nullptr},
};

PyType_Spec kIdoubleSpec = {"vexa._vexa_ngg.idouble", sizeof(IdoubleObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, kIdoubleSlots};

}  // namespace

// Rounds toward minus infinity, so -3.5 gives -4. The value and the recorded handle are both taken
// from the same copy of source.
void floorReal(const NgReal& source, NgReal& out) {
    NgReal copy(source);
    adoptHandle(out, std::floor(copy.value), VEXAPI_G_Floort(&copy.value));
}

bool rejectActiveIntDivision(PyObject* a, PyObject* b, const char* operation) {
    // A non-numeric operand answers false, which leaves that case to the caller's own operand
    // check.
    if (!(isActiveIntOperand(a) || isActiveIntOperand(b)) || !isNumericOperand(a) || !isNumericOperand(b))
        return false;
    char message[400];
    // snprintf limits the text to the buffer and would cut off a longer one.
    std::snprintf(message, sizeof message,
                  "%s with an ACTIVE iint operand is not supported: the tape has no integer-division op (vexa-ng "
                  "issue #958), so the only fallback is the DOUBLE surface \xe2\x80\x94 a different operation with a "
                  "different result type, silently substituted. Compute it outside the recorded kernel, or ask for "
                  "the double surface explicitly by converting first (vexa.idouble(i)).",
                  operation);
    PyErr_SetString(PyExc_TypeError, message);
    return true;
}

PyType_Spec* idoubleTypeSpec() { return &kIdoubleSpec; }

}  // namespace vexa_py
