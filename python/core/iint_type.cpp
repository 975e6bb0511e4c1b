// The iint type: the module's active 64-bit integer. Add, subtract, multiply, comparisons and the
// absolute value record integer ops; the other integer operations compute on plain Python ints
// when nothing is active, or go to the idouble slot of the same operator.
#include "core/bool_operands.h"
#include "core/discrete_types.h"
#include "core/kernels.h"
#include "core/objects.h"
#include "core/passive_reads.h"
#include "kernel/handle_types.h"

namespace vexa_py {

// The kind is tested first because a plain operand has no cell to look up. A cell counts as active
// when its tape code is not zero.
bool IntOperand::isActive() const { return kind == Address && VEXAPI_Ctl_GetVarIdx(&cell->value) != 0; }

// Gives every usable operand an address for the recorder. A plain number gets its constant cell on
// the first call and keeps it inside the operand, so the reference is valid only while the operand
// lives.
const NgInt& IntOperand::cellFor() {
    if (kind == Address) return *cell;
    if (!constant.engaged) constant.emplace(value);
    return constant.get();
}

// Sorts an argument into five kinds. Refused means the call must return null at once; Overflow and
// Foreign mean this type cannot handle the value and another slot may. Callers therefore test
// Refused before ok().
void classifyIntOperand(PyObject* o, IntOperand& out) {
    if (Py_IS_TYPE(o, g_iint.type) || (!PyLong_Check(o) && NgInt_Check(o))) {
        out.cell = recordIntCellOf(o);
        if (!out.cell) {
            out.kind = IntOperand::Refused;
            return;
        }
        out.kind = IntOperand::Address;
        out.value = out.cell->value;
        return;
    }
    // Python's bool derives from int, so True arrives here as the plain value 1.
    if (PyLong_Check(o)) {
        long long v = PyLong_AsLongLong(o);
        // -1 is also a legal value, so the error flag decides. An int such as 2**63 becomes
        // Overflow, and the error is cleared because the caller carries on with another slot.
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            out.kind = IntOperand::Overflow;
            return;
        }
        out.kind = IntOperand::Plain;
        out.value = v;
        return;
    }
    out.kind = IntOperand::Foreign;
}

namespace {

// These go through unsigned arithmetic because signed overflow is undefined in C++. The result
// wraps instead: the largest int64 plus 1 gives the smallest.
int64_t wrapAdd(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }
int64_t wrapSub(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }
int64_t wrapMul(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b)); }

// The idouble type's slot of the same operator.
template <class F>
F idoubleSlot(int slot) {
    // Looked up at each call, so g_idouble.type must be set before an iint operator can hand over.
    return reinterpret_cast<F>(PyType_GetSlot(g_idouble.type, slot));
}

// Passes on the original Python objects, not the classified operands, so the idouble slot does its
// own classification and refusals.
PyObject* handOver(int slot, PyObject* a, PyObject* b) {
    auto f = idoubleSlot<binaryfunc>(slot);
    if (!f) Py_RETURN_NOTIMPLEMENTED;
    return f(a, b);
}

// Reports an active integer read as a plain value at the calling Python line (no flag test).
void reportPassiveIntRead(const NgInt& cell) {
    // An inactive integer has nothing to lose by being read, so it is not reported.
    if (VEXAPI_Ctl_GetVarIdx(&cell.value) == 0) return;
    auto [file, line] = callerLocation();
    char flagged = 0;
    // A negative line becomes 0, since casting -1 to unsigned would give a huge line number.
    VEXAPI_iVarExtractPassive(&cell.value, file, static_cast<uint64_t>(line < 0 ? 0 : line), 0, 1, &flagged);
}

// The values index the slot table in arithmetic(), so their order has to match it.
enum Arith { kAdd, kSub, kMul };

// Shared body of add, subtract and multiply. Foreign values are refused before the operands are
// classified, so nothing of theirs reaches the record calls.
PyObject* arithmetic(PyObject* a, PyObject* b, int op) {
    if (refuseForeignValue(a) || refuseForeignValue(b)) return nullptr;
    static const int slots[3] = {Py_nb_add, Py_nb_subtract, Py_nb_multiply};
    IntOperand oa, ob;
    classifyIntOperand(a, oa);
    classifyIntOperand(b, ob);
    if (oa.kind == IntOperand::Refused || ob.kind == IntOperand::Refused) return nullptr;
    // For iint(2) + 0.5 the float is Foreign, so the idouble add slot takes over; iint(2) + 2**70
    // goes the same way as Overflow.
    if (!oa.ok() || !ob.ok()) return handOver(slots[op], a, b);
    const NgInt& ca = oa.cellFor();
    const NgInt& cb = ob.cellFor();
    NgInt r(0);
    constructIntResult(r);
    // The record calls receive only addresses. The value is computed separately below, so the
    // result is right with recording off as well.
    if (recordFlag) {
        if (op == kAdd)
            VEXAPI_iIntAtt(&ca.value, &cb.value, &r.value);
        else if (op == kSub)
            VEXAPI_iIntStt(&ca.value, &cb.value, &r.value);
        else
            VEXAPI_iIntMtt(&ca.value, &cb.value, &r.value);
    }
    r.value = op == kAdd ? wrapAdd(ca.value, cb.value) : op == kSub ? wrapSub(ca.value, cb.value)
                                                                    : wrapMul(ca.value, cb.value);
    return NgInt_FromInt64(&r);
}

PyObject* iintAdd(PyObject* a, PyObject* b) { return arithmetic(a, b, kAdd); }
PyObject* iintSubtract(PyObject* a, PyObject* b) { return arithmetic(a, b, kSub); }
PyObject* iintMultiply(PyObject* a, PyObject* b) { return arithmetic(a, b, kMul); }

// Has no integer path at all: even two inactive iints go to the idouble slot, which also settles
// division by zero.
PyObject* iintTrueDivide(PyObject* a, PyObject* b) { return handOver(Py_nb_true_divide, a, b); }

// The interpreter's integer operation on plain values when nothing is active, else the hand-over
// (the idouble slot `slot`, or NotImplemented for slot 0).
PyObject* passiveIntFallback(PyObject* a, PyObject* b, binaryfunc operation, int slot) {
    if (refuseForeignValue(a) || refuseForeignValue(b)) return nullptr;
    IntOperand oa, ob;
    classifyIntOperand(a, oa);
    classifyIntOperand(b, ob);
    if (oa.kind == IntOperand::Refused || ob.kind == IntOperand::Refused) return nullptr;
    // One active operand is enough to leave the integer path, because the plain result would fix
    // its record-time value.
    if (!oa.ok() || !ob.ok() || oa.isActive() || ob.isActive()) {
        // Shifts and bitwise operators pass slot 0. NotImplemented lets Python try the other
        // operand and then raise its usual TypeError.
        if (slot == 0) Py_RETURN_NOTIMPLEMENTED;
        return handOver(slot, a, b);
    }
    // The operation has to run on fresh Python ints, since passing a and b would call the iint
    // slot again without end. The result is a plain int of any size, so iint(1) << 100 does not
    // wrap.
    PyObject* pa = PyLong_FromLongLong(oa.value);
    PyObject* pb = pa ? PyLong_FromLongLong(ob.value) : nullptr;
    PyObject* r = (pa && pb) ? operation(pa, pb) : nullptr;
    Py_XDECREF(pa);
    Py_XDECREF(pb);
    return r;
}

// Gives the three-argument power call the two-argument shape that passiveIntFallback() expects.
PyObject* powerNone(PyObject* a, PyObject* b) { return PyNumber_Power(a, b, Py_None); }

// With an active operand this reaches idouble's floor division, whose rejectActiveIntDivision()
// raises TypeError if both sides are numeric. Remainder and divmod behave the same way.
PyObject* iintFloorDivide(PyObject* a, PyObject* b) {
    return passiveIntFallback(a, b, PyNumber_FloorDivide, Py_nb_floor_divide);
}
PyObject* iintRemainder(PyObject* a, PyObject* b) { return passiveIntFallback(a, b, PyNumber_Remainder, Py_nb_remainder); }
PyObject* iintDivmod(PyObject* a, PyObject* b) { return passiveIntFallback(a, b, PyNumber_Divmod, Py_nb_divmod); }
PyObject* iintLshift(PyObject* a, PyObject* b) { return passiveIntFallback(a, b, PyNumber_Lshift, 0); }
PyObject* iintRshift(PyObject* a, PyObject* b) { return passiveIntFallback(a, b, PyNumber_Rshift, 0); }
PyObject* iintAnd(PyObject* a, PyObject* b) { return passiveIntFallback(a, b, PyNumber_And, 0); }
PyObject* iintOr(PyObject* a, PyObject* b) { return passiveIntFallback(a, b, PyNumber_Or, 0); }
PyObject* iintXor(PyObject* a, PyObject* b) { return passiveIntFallback(a, b, PyNumber_Xor, 0); }

PyObject* iintPower(PyObject* a, PyObject* b, PyObject* modulus) {
    if (modulus != Py_None) Py_RETURN_NOTIMPLEMENTED;
    if (refuseForeignValue(a) || refuseForeignValue(b)) return nullptr;
    IntOperand oa, ob;
    classifyIntOperand(a, oa);
    classifyIntOperand(b, ob);
    if (oa.kind == IntOperand::Refused || ob.kind == IntOperand::Refused) return nullptr;
    // The power slot takes three arguments, so it cannot go through handOver() and is called here
    // directly.
    if (!oa.ok() || !ob.ok() || oa.isActive() || ob.isActive()) {
        auto f = idoubleSlot<ternaryfunc>(Py_nb_power);
        if (!f) Py_RETURN_NOTIMPLEMENTED;
        return f(a, b, Py_None);
    }
    // Slot 0 is enough, because active and unusable operands have already left above. Python's
    // rules apply, so an inactive iint(2) ** -1 gives the float 0.5.
    return passiveIntFallback(a, b, powerNone, 0);
}

// r = 0 - x, recorded as a subtraction from a constant zero.
void recordNegation(const NgInt& x, NgInt& r) {
    NgInt zero(0);
    // The result is set up before its address goes to the recorder. Negation wraps, so the
    // smallest int64 maps to itself.
    constructIntResult(r);
    if (recordFlag) VEXAPI_iIntStt(&zero.value, &x.value, &r.value);
    r.value = wrapSub(0, x.value);
}

PyObject* iintNegative(PyObject* a) {
    const NgInt* cell = recordIntCellOf(a);
    if (!cell) return nullptr;
    NgInt r(0);
    recordNegation(*cell, r);
    return NgInt_FromInt64(&r);
}

PyObject* iintPositive(PyObject* a) {
    const NgInt* cell = recordIntCellOf(a);
    if (!cell) return nullptr;
    const NgInt& x = *cell;
    // An active object of the exact type is returned as itself; an inactive one or a subclass
    // instance goes through a copied cell.
    if (Py_IS_TYPE(a, g_iint.type) && VEXAPI_Ctl_GetVarIdx(&x.value) != 0) {
        Py_INCREF(a);
        return a;
    }
    NgInt copy(x);
    return NgInt_FromInt64(&copy);
}

// Records the negation, the sign test and a selection between both candidates, rather than only
// the branch taken now, so that a replay with the other sign can pick the other one. For x = -5, n
// is 5, f is 1 and r is 5; for x = 3, n is -3, f is 0 and r is 3.
PyObject* iintAbsolute(PyObject* a) {
    const NgInt* cell = recordIntCellOf(a);
    if (!cell) return nullptr;
    const NgInt& x = *cell;
    NgInt n(0);
    recordNegation(x, n);
    NgInt zero(0);
    NgBool f(kResultCell);
    if (recordFlag) VEXAPI_iIntCmpLT(&x.value, &zero.value, f.asBool());
    // The test's value is set beside its record call, because the selection below needs it with
    // recording off too.
    f.value = x.value < 0 ? 1 : 0;
    NgInt r(0);
    constructIntResult(r);
    if (recordFlag) VEXAPI_iIntIf(f.asBool(), &n.value, &x.value, &r.value);
    r.value = f.value ? n.value : x.value;
    return NgInt_FromInt64(&r);
}

PyObject* iintInvert(PyObject* a) {
    const NgInt* cell = recordIntCellOf(a);
    if (!cell) return nullptr;
    const NgInt& x = *cell;
    // No inversion is recorded here, so an active value is refused rather than silently frozen. An
    // inactive one gives a plain Python int: ~iint(5) is -6.
    if (VEXAPI_Ctl_GetVarIdx(&x.value) != 0) {
        PyErr_SetString(PyExc_TypeError, "~ (invert) is not supported on an ACTIVE iint");
        return nullptr;
    }
    return PyLong_FromLongLong(~x.value);
}

// Also serves as the index slot, so using an active iint as a list index reports a passive read
// just as int() does.
PyObject* iintInt(PyObject* a) {
    const NgInt* cell = recordIntCellOf(a);
    if (!cell) return nullptr;
    const NgInt& x = *cell;
    reportPassiveIntRead(x);
    return PyLong_FromLongLong(x.value);
}

PyObject* iintFloat(PyObject* a) {
    const NgInt* cell = recordIntCellOf(a);
    if (!cell) return nullptr;
    const NgInt& x = *cell;
    reportPassiveIntRead(x);
    // Beyond 2**53 not every integer has its own double, so the cast may round: 2**53 + 1 becomes
    // 2**53.
    return PyFloat_FromDouble(static_cast<double>(x.value));
}

int iintBool(PyObject* a) {
    const NgInt* cell = recordIntCellOf(a);
    // The error return of this slot is -1, which keeps a refused cell apart from false.
    if (!cell) return -1;
    const NgInt& x = *cell;
    reportPassiveIntRead(x);
    return x.value != 0;
}

Py_hash_t iintHash(PyObject* a) {
    const NgInt* cell = recordIntCellOf(a);
    if (!cell) return -1;
    const NgInt& x = *cell;
    reportPassiveIntRead(x);
    // Hashing through a Python int gives iint(3) the same hash as 3, so either can find the
    // other's dict entry.
    PyObject* i = PyLong_FromLongLong(x.value);
    if (!i) return -1;
    Py_hash_t h = PyObject_Hash(i);
    Py_DECREF(i);
    return h;
}

// Records just three tests, less, greater and equal, and gets the other three by negation. That is
// valid because integers have no NaN: a >= b is exactly not (a < b). For 3 >= 3 the less test
// gives 0 and the negation gives 1.
PyObject* iintRichCompare(PyObject* self, PyObject* other, int op) {
    if (refuseForeignValue(self) || refuseForeignValue(other)) return nullptr;
    IntOperand oa, ob;
    classifyIntOperand(self, oa);
    classifyIntOperand(other, ob);
    if (oa.kind == IntOperand::Refused || ob.kind == IntOperand::Refused) return nullptr;
    // A float or an oversized int on either side makes this a comparison of doubles, left to
    // idouble's slot.
    if (!oa.ok() || !ob.ok()) {
        auto f = idoubleSlot<richcmpfunc>(Py_tp_richcompare);
        if (!f) Py_RETURN_NOTIMPLEMENTED;
        return f(self, other, op);
    }
    const NgInt& A = oa.cellFor();
    const NgInt& B = ob.cellFor();
    NgBool c(kResultCell);
    bool negate = false;
    switch (op) {
        case Py_LT:
        case Py_GE:
            if (recordFlag) VEXAPI_iIntCmpLT(&A.value, &B.value, c.asBool());
            c.value = A.value < B.value;
            negate = op == Py_GE;
            break;
        case Py_GT:
        case Py_LE:
            if (recordFlag) VEXAPI_iIntCmpGT(&A.value, &B.value, c.asBool());
            c.value = A.value > B.value;
            negate = op == Py_LE;
            break;
        case Py_EQ:
        case Py_NE:
            if (recordFlag) VEXAPI_iIntCmpEQ(&A.value, &B.value, c.asBool());
            c.value = A.value == B.value;
            negate = op == Py_NE;
            break;
        default: Py_RETURN_NOTIMPLEMENTED;
    }
    if (!negate) return NgBool_FromBool(&c);
    NgBool n(kResultCell);
    // The negation goes through recordBoolNot() rather than flipping c.value, so that the result
    // stays tied to the test recorded above.
    recordBoolNot(n, c, nullptr);
    return NgBool_FromBool(&n);
}

// As in idoubleNew(), the first half is a shortcut for the exact type with at most one positional
// argument, and everything else takes the general path.
PyObject* iintNew(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    Py_ssize_t count = PyTuple_Size(args);
    bool noKeywords = !kwds || PyDict_Size(kwds) == 0;
    if (type == g_iint.type && noKeywords && count <= 1) {
        PyObject* arg = count == 1 ? PyTuple_GetItem(args, 0) : nullptr;
        if (!arg) {
            NgInt c(0);
            return newIntObject(&c);
        }
        if (PyLong_CheckExact(arg)) {
            long long v = PyLong_AsLongLong(arg);
            // An int beyond 64 bits clears the error and falls through. The general path converts
            // it again and there lets the OverflowError reach the caller.
            if (v == -1 && PyErr_Occurred()) {
                PyErr_Clear();
            } else {
                NgInt c(v);
                return newIntObject(&c);
            }
        } else if (Py_IS_TYPE(arg, g_iint.type)) {
            const NgInt* source = recordIntCellOf(arg);
            if (!source) return nullptr;
            NgInt c(*source);
            return newIntObject(&c);
        }
    }
    // A subclass with its own __init__ may take keywords, which are ignored here; only a type that
    // keeps iint's tp_init refuses them.
    if (!noKeywords && PyType_GetSlot(type, Py_tp_init) == PyType_GetSlot(g_iint.type, Py_tp_init)) {
        PyErr_SetString(PyExc_TypeError, "iint() takes no keyword arguments");
        return nullptr;
    }
    PyObject* arg = nullptr;
    if (!PyArg_ParseTuple(args, "|O", &arg)) return nullptr;
    // Unlike the shortcut, this check also covers arguments whose type is not exactly iint.
    bool copied = arg && NgInt_Check(arg);
    const NgInt* source = copied ? recordIntCellOf(arg) : nullptr;
    if (copied && !source) return nullptr;
    long long number = 0;
    if (arg && !copied) {
        // The integer of another module value made here would enter this thread's tape as a constant.
        if (refuseForeignValue(arg)) return nullptr;
        // Follows int(): 2.9 gives 2 and the string "12" gives 12. An idouble argument is
        // converted through its int slot, which reports the passive read.
        PyObject* i = PyNumber_Long(arg);
        if (!i) return nullptr;
        number = PyLong_AsLongLong(i);
        Py_DECREF(i);
        if (number == -1 && PyErr_Occurred()) return nullptr;
    }
    // The requested type's own allocator is used, so a subclass instance gets its full size.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* obj = alloc(type, 0);
    if (!obj) return nullptr;
    NgInt& cell = freshIntCellOf(obj);
    intOwnerOf(obj) = ownerNow();
    if (copied) {
        // The value is copied in either case; the assignment that ties the new cell to its source
        // is recorded only while recordFlag is set.
        cell.value = source->value;
        if (recordFlag) VEXAPI_iIntAssign(&source->value, &cell.value, false);
    } else {
        cell.value = number;
        if (lifetimeFlag) VEXAPI_iIntConstructorConst(&cell.value, number);
    }
    return obj;
}

PyObject* iintRepr(PyObject* a) {
    const NgInt& x = plainIntCellOf(a);
    // The low four bits of the code choose the bank name and the rest is the index, so code 0x31
    // shows bank entry 1 with index 3. Outside a recording the number stands alone.
    uint64_t code = VEXAPI_Ctl_IsRecording() ? VEXAPI_Ctl_GetVarIdx(&x.value) : 0;
    if (code & 0xF)
        return PyUnicode_FromFormat("iint(%lld, %s[%llu])", static_cast<long long>(x.value), kBankNames[code & 0xF],
                                    static_cast<unsigned long long>(code >> 4));
    return PyUnicode_FromFormat("iint(%lld)", static_cast<long long>(x.value));
}

PyObject* iintStr(PyObject* a) {
    return PyUnicode_FromFormat("%lld", static_cast<long long>(plainIntCellOf(a).value));
}

// ---- methods ----

PyObject* plainValue(PyObject* self, PyObject*) { return PyLong_FromLongLong(plainIntCellOf(self).value); }

PyObject* isActive(PyObject* self, PyObject*) {
    if (!recordFlag) Py_RETURN_FALSE;
    return PyBool_FromLong(VEXAPI_Ctl_GetVarIdx(&plainIntCellOf(self).value) & 1);
}

// Returns the whole code with the bank bits included, not the index that repr shows: code 0x31
// comes back as 49. Outside a recording it is 0.
PyObject* varIndex(PyObject* self, PyObject*) {
    uint64_t code = VEXAPI_Ctl_IsRecording() ? VEXAPI_Ctl_GetVarIdx(&plainIntCellOf(self).value) : 0;
    return PyLong_FromUnsignedLongLong(code);
}

PyObject* markAsInput(PyObject* self, PyObject*) {
    NgInt* cell = recordIntCellOf(self);
    if (!cell) return nullptr;
    // With recording off the code is 0. An Argument is still returned, but the owner is claimed
    // only for a nonzero code.
    const uint64_t code = recordFlag ? VEXAPI_iIntMarkAsInput(&cell->value) : 0;
    if (code) claimForThisRecording(intOwnerOf(self));
    return newArgument(code);
}

PyObject* markAsOutput(PyObject* self, PyObject*) {
    NgInt* cell = recordIntCellOf(self);
    if (!cell) return nullptr;
    // Follows the same rule as markAsInput(): code 0 leaves the owner untouched and still yields a
    // Result object.
    const uint64_t code = recordFlag ? VEXAPI_iIntMarkAsOutput(&cell->value) : 0;
    if (code) claimForThisRecording(intOwnerOf(self));
    return newResult(code, kStampInt);
}

PyObject* copySharing(PyObject* self, PyObject*) {
    const NgInt* cell = recordIntCellOf(self);
    if (!cell) return nullptr;
    NgInt copy(0);
    copy.value = cell->value;
    // The assignment ties the copy to the original on the tape; without it the copy would hold
    // only the record-time number.
    if (recordFlag) VEXAPI_iIntAssign(&cell->value, &copy.value, false);
    return newIntObject(&copy);
}

// Python passes a memo dictionary, which is ignored because the value holds no nested Python
// objects to track.
PyObject* deepCopy(PyObject* self, PyObject*) { return copySharing(self, nullptr); }

// Pickling keeps the number alone: counted inside a recording like int().
PyObject* reduce(PyObject* self, PyObject*) {
    const NgInt* cell = recordIntCellOf(self);
    if (!cell) return nullptr;
    // reportPassiveIntRead() does not test any flag itself, so the test is made here.
    if (lifetimeFlag) reportPassiveIntRead(*cell);
    // Yields (type, (value,)), so unpickling calls the object's own type with the number, and a
    // subclass stays a subclass.
    return Py_BuildValue("O(L)", reinterpret_cast<PyObject*>(Py_TYPE(self)), static_cast<long long>(cell->value));
}

// Applies int's own format rules to the plain value, so iint(255) with the spec x gives ff. No
// passive read is reported.
PyObject* format(PyObject* self, PyObject* spec) {
    PyObject* i = PyLong_FromLongLong(plainIntCellOf(self).value);
    if (!i) return nullptr;
    PyObject* text = PyObject_Format(i, spec);
    Py_DECREF(i);
    return text;
}

// The int method `name` on the plain value.
PyObject* intMethod(PyObject* self, const char* name, PyObject* argument) {
    PyObject* i = PyLong_FromLongLong(plainIntCellOf(self).value);
    if (!i) return nullptr;
    // A null format makes PyObject_CallMethod call without arguments, which is how an omitted
    // argument is passed on.
    PyObject* r = argument ? PyObject_CallMethod(i, name, "O", argument) : PyObject_CallMethod(i, name, nullptr);
    Py_DECREF(i);
    return r;
}

PyObject* round(PyObject* self, PyObject* args) {
    PyObject* ndigits = nullptr;
    if (!PyArg_ParseTuple(args, "|O", &ndigits)) return nullptr;
    // round(i, None) is treated like round(i), as Python does for its own ints.
    if (ndigits == Py_None) ndigits = nullptr;
    const NgInt* cell = recordIntCellOf(self);
    if (!cell) return nullptr;
    const NgInt& x = *cell;
    // Rounding an integer to zero or more digits changes nothing, so an active value returns
    // itself and stays on the tape.
    if (VEXAPI_Ctl_GetVarIdx(&x.value) != 0) {
        if (!ndigits) {
            Py_INCREF(self);
            return self;
        }
        if (PyLong_Check(ndigits)) {
            PyObject* zero = PyLong_FromLong(0);
            if (!zero) return nullptr;
            // Compared as Python objects, so a digit count too large for a C integer still works.
            int nonNegative = PyObject_RichCompareBool(ndigits, zero, Py_GE);
            Py_DECREF(zero);
            if (nonNegative < 0) return nullptr;
            if (nonNegative) {
                Py_INCREF(self);
                return self;
            }
        }
        // Negative digits do change the number, as when 1234 rounded to -2 digits becomes 1200.
        // That is computed on the plain value, so the read is reported first.
        reportPassiveIntRead(x);
    }
    return intMethod(self, "__round__", ndigits);
}

// Truncation, floor and ceiling leave an integer as it is, so an active one returns itself; an
// inactive one gives int's own result. The template parameter provides a separate function pointer
// for each table entry.
template <int Which>
PyObject* integralMethod(PyObject* self, PyObject*) {
    static const char* const names[3] = {"__trunc__", "__floor__", "__ceil__"};
    const NgInt* cell = recordIntCellOf(self);
    if (!cell) return nullptr;
    if (VEXAPI_Ctl_GetVarIdx(&cell->value) != 0) {
        Py_INCREF(self);
        return self;
    }
    return intMethod(self, names[Which], nullptr);
}

// Each function must fit its flag: METH_NOARGS passes null as the second argument, METH_O the
// argument itself and METH_VARARGS a tuple. The null entry ends the table.
PyMethodDef kIintMethods[] = {
    {"value", plainValue, METH_NOARGS, "value() -> int. Alias of val()."},
    {"val", plainValue, METH_NOARGS,
     "val() -> int. The passive value of this iint, as decided at record time. Reading it freezes an index that "
     "may differ per replay."},
    {"is_active", isActive, METH_NOARGS,
     "is_active() -> bool. True if this integer is still on the tape rather than a frozen constant."},
    {"var_index", varIndex, METH_NOARGS, "var_index() -> int. Raw tape slot. Diagnostic."},
    {"mark_as_input", markAsInput, METH_NOARGS,
     "mark_as_input() -> Argument. Declare this integer an input; set it per replay with "
     "Workspace.set_vali(handle, n)."},
    {"mark_as_output", markAsOutput, METH_NOARGS,
     "mark_as_output() -> Result. Declare this integer an output; read it with Workspace.vali(handle)."},
    {"__copy__", copySharing, METH_NOARGS, nullptr},
    {"__deepcopy__", deepCopy, METH_VARARGS, nullptr},
    {"__reduce__", reduce, METH_NOARGS, nullptr},
    {"__format__", format, METH_O, nullptr},
    {"__round__", round, METH_VARARGS, nullptr},
    {"__trunc__", integralMethod<0>, METH_NOARGS, nullptr},
    {"__floor__", integralMethod<1>, METH_NOARGS, nullptr},
    {"__ceil__", integralMethod<2>, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

const char kIintDoc[] =
    "iint(value=0) -- an ACTIVE integer.\n\n"
    "Carries an index or count that may differ between replays -- a bucket number, a lookup position -- without "
    "leaving the tape. Integers are not differentiable, so an iint never carries an adjoint; it exists so that "
    "index arithmetic derived from active values does not have to collapse.\n\n"
    "The common producer is vexa.lower_bound(knots, x), which locates x in a sorted knot array. Read an element at "
    "the result with vexa.get(array, i), which records the lookup. Indexing or slicing an ArrayNG or a BoolArrayNG "
    "with an active iint (a[i], a[i:]) raises TypeError rather than read at the record-time index, and converting to a Python int -- `int(i)` -- "
    "freezes the index at its record-time value.";

// There are no in-place slots, so i += 1 goes through the add slot and binds a new object. Hash is
// listed next to rich comparison because Python does not let a type that defines only comparison
// inherit its hash.
PyType_Slot kIintSlots[] = {
    {Py_nb_add, reinterpret_cast<void*>(iintAdd)},
    {Py_nb_subtract, reinterpret_cast<void*>(iintSubtract)},
    {Py_nb_multiply, reinterpret_cast<void*>(iintMultiply)},
    {Py_nb_true_divide, reinterpret_cast<void*>(iintTrueDivide)},
    {Py_nb_floor_divide, reinterpret_cast<void*>(iintFloorDivide)},
    {Py_nb_remainder, reinterpret_cast<void*>(iintRemainder)},
    {Py_nb_divmod, reinterpret_cast<void*>(iintDivmod)},
    {Py_nb_power, reinterpret_cast<void*>(iintPower)},
    {Py_nb_lshift, reinterpret_cast<void*>(iintLshift)},
    {Py_nb_rshift, reinterpret_cast<void*>(iintRshift)},
    {Py_nb_and, reinterpret_cast<void*>(iintAnd)},
    {Py_nb_or, reinterpret_cast<void*>(iintOr)},
    {Py_nb_xor, reinterpret_cast<void*>(iintXor)},
    {Py_nb_invert, reinterpret_cast<void*>(iintInvert)},
    {Py_nb_negative, reinterpret_cast<void*>(iintNegative)},
    {Py_nb_positive, reinterpret_cast<void*>(iintPositive)},
    {Py_nb_absolute, reinterpret_cast<void*>(iintAbsolute)},
    {Py_nb_bool, reinterpret_cast<void*>(iintBool)},
    {Py_nb_int, reinterpret_cast<void*>(iintInt)},
    {Py_nb_index, reinterpret_cast<void*>(iintInt)},
    {Py_nb_float, reinterpret_cast<void*>(iintFloat)},
    {Py_tp_hash, reinterpret_cast<void*>(iintHash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(iintRichCompare)},
    {Py_tp_dealloc, reinterpret_cast<void*>(iintDealloc)},
    {Py_tp_new, reinterpret_cast<void*>(iintNew)},
    {Py_tp_repr, reinterpret_cast<void*>(iintRepr)},
    {Py_tp_str, reinterpret_cast<void*>(iintStr)},
    {Py_tp_methods, kIintMethods},
    {Py_tp_doc, const_cast<char*>(kIintDoc)},
    {0, nullptr},
};

// The base-type flag permits Python subclasses, which is why iintNew() and the exact-type checks
// above tell them apart.
PyType_Spec kIintSpec = {"vexa._vexa_ngg.iint", sizeof(IintObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                         kIintSlots};

}  // namespace

PyType_Spec* iintTypeSpec() { return &kIintSpec; }

}  // namespace vexa_py
