// The ibool type: the module's active bool, the result of comparisons that depend on an input. Its
// logic records on the tape; reading it as a plain Python value is reported as a passive use.
#include <cmath>

#include "core/bool_operands.h"
#include "core/discrete_types.h"
#include "core/kernels.h"
#include "core/objects.h"
#include "core/passive_reads.h"
#include "core/trace.h"
#include "kernel/handle_types.h"

namespace vexa_py {

// Implements a Python boolean whose logic goes on the tape while its current truth value stays
// readable. The logic operators turn both operands into cells through classifyBoolOperand and
// cellFor, and a recorder then fills a fresh result cell that is wrapped as a new object.
// Conversions to bool, int, float, hash and pickle give up the link to the tape, so they first
// report a passive read when the cell is random. Slots that may touch the tape fetch their cell
// through recordBoolCellOf and stop when it returns null. The table below is indexed by the low
// four bits of a variable code.
const char* const kBankNames[16] = {"c", "r", "d", "rd", "C", "R", "D", "RD",
                                    "b", "br", "i", "ir", "B", "BR", "I", "IR"};

// The exact type is tested first, then Python's bool, then ibool subclasses, and a general truth
// test comes last. An ibool must not reach that last test, which would run its __bool__ and turn a
// live condition into a constant. A false return can leave an exception set (no usable cell) or
// cleared (the truth test raised), so callers have to tell the two apart.
bool classifyBoolOperand(PyObject* o, BoolOperand& out) {
    if (Py_IS_TYPE(o, g_ibool.type)) {
        out.cell = recordBoolCellOf(o);
        if (!out.cell) return false;
        out.kind = BoolOperand::Address;
        out.value = out.cell->value != 0;
        return true;
    }
    if (PyBool_Check(o)) {
        out.kind = BoolOperand::Plain;
        out.value = o == Py_True;
        return true;
    }
    if (NgBool_Check(o)) {
        out.cell = recordBoolCellOf(o);
        if (!out.cell) return false;
        out.kind = BoolOperand::Address;
        out.value = out.cell->value != 0;
        return true;
    }
    int truth = PyObject_IsTrue(o);
    if (truth < 0) {
        PyErr_Clear();
        out.kind = BoolOperand::Refused;
        return false;
    }
    out.kind = BoolOperand::Plain;
    out.value = truth != 0;
    return true;
}

// The constant is built at the first call and reused afterwards. It lives inside the operand, so
// the returned reference is good only as long as the operand itself.
const NgBool& BoolOperand::cellFor() {
    if (kind == Address) return *cell;
    if (!constant.engaged) {
        new (constant.storage) NgBool(value);
        // Set after construction, because the holder's destructor destroys the cell only when this
        // flag is on.
        constant.engaged = true;
    }
    return constant.get();
}

PyObject* recordBoolOperation(PyObject* a, PyObject* b, int op) {
    static const char* const names[3] = {"__and__", "__or__", "__xor__"};
    // Foreign values are refused before classification. A false from the classifier becomes
    // NotImplemented below, which must not be returned while an exception is pending.
    if (refuseForeignValue(a) || refuseForeignValue(b)) return nullptr;
    BoolOperand oa, ob;
    if (!classifyBoolOperand(a, oa) || !classifyBoolOperand(b, ob)) Py_RETURN_NOTIMPLEMENTED;
    // With two plain operands there is nothing to record, so a Python bool comes back. For
    // example, True ^ True compares true != true and gives False.
    if (oa.kind == BoolOperand::Plain && ob.kind == BoolOperand::Plain) {
        bool v = op == kBoolAnd ? (oa.value && ob.value) : op == kBoolOr ? (oa.value || ob.value) : oa.value != ob.value;
        return PyBool_FromLong(v);
    }
    // The names are indexed by op, so the and, or and xor ids have to be 0, 1 and 2 in that order.
    // The call site is looked up only while tracing.
    const CallSiteRecord* site = isTracing() ? captureCallSite(names[op]) : nullptr;
    NgBool result(kResultCell);
    recordBoolBinary(result, op, oa.cellFor(), ob.cellFor(), site);
    return NgBool_FromBool(&result);
}

namespace {

// A random bool read as a plain value: registers the conversion at the calling Python line.
void reportPassiveBoolRead(const NgBool& cell) {
    if (!cell.isRandom()) return;
    auto [file, line] = callerLocation();
    // A negative line becomes 0, since a direct cast to unsigned would turn it into a huge line
    // number.
    uint8_t flag = 0;
    VEXAPI_BoolExtractPassive(cell.asBool(), file, static_cast<uint64_t>(line < 0 ? 0 : line), 0, &flag);
}

// Python calls these slots for either side, so in `True & x` the first argument is the plain bool.
// That is why both operands are classified and neither is assumed to be an ibool.
PyObject* iboolAnd(PyObject* a, PyObject* b) { return recordBoolOperation(a, b, kBoolAnd); }
PyObject* iboolOr(PyObject* a, PyObject* b) { return recordBoolOperation(a, b, kBoolOr); }
PyObject* iboolXor(PyObject* a, PyObject* b) { return recordBoolOperation(a, b, kBoolXor); }

// This is a logical not, so inverting a true ibool gives a false one, whereas ~True on a Python
// int or bool gives -2.
PyObject* iboolInvert(PyObject* a) {
    const NgBool* cell = recordBoolCellOf(a);
    if (!cell) return nullptr;
    const NgBool& x = *cell;
    const CallSiteRecord* site = isTracing() ? captureCallSite("__invert__") : nullptr;
    NgBool result(kResultCell);
    recordBoolNot(result, x, site);
    return NgBool_FromBool(&result);
}

int iboolBool(PyObject* a) {
    const NgBool* cell = recordBoolCellOf(a);
    // -1 is the slot's error signal; the valid answers are 0 and 1.
    if (!cell) return -1;
    const NgBool& x = *cell;
    reportPassiveBoolRead(x);
    return x.value != 0;
}

// Serves both int() and the index protocol, so using an ibool as a list index is reported as a
// passive read too.
PyObject* iboolInt(PyObject* a) {
    const NgBool* cell = recordBoolCellOf(a);
    if (!cell) return nullptr;
    const NgBool& x = *cell;
    reportPassiveBoolRead(x);
    return PyLong_FromLong(x.value != 0);
}

PyObject* iboolFloat(PyObject* a) {
    const NgBool* cell = recordBoolCellOf(a);
    if (!cell) return nullptr;
    const NgBool& x = *cell;
    reportPassiveBoolRead(x);
    return PyFloat_FromDouble(x.value != 0 ? 1.0 : 0.0);
}

// Gives 1 or 0, the hashes Python gives True and False, so an ibool that equals 1 or 1.0 also
// hashes like it. -1 is kept for errors.
Py_hash_t iboolHash(PyObject* a) {
    const NgBool* cell = recordBoolCellOf(a);
    if (!cell) return -1;
    const NgBool& x = *cell;
    reportPassiveBoolRead(x);
    return x.value != 0 ? 1 : 0;
}

// A float or an int-flagged object other than exactly a bool, as a double.
bool numberOperand(PyObject* o, double& out) {
    if (PyFloat_Check(o)) {
        out = PyFloat_AsDouble(o);
    } else if (PyLong_Check(o) && !PyBool_Check(o)) {
        // Python bools are left out here so that comparing with one takes the recorded path in
        // iboolRichCompare.
        out = PyLong_AsDouble(o);
    } else {
        return false;
    }
    // -1.0 is also a legitimate value, so the error indicator decides. An int too large for a
    // double, such as 10**400, has its error cleared and does not count as a number.
    if (out == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// Against a number the ibool counts as 1.0 or 0.0 and the answer is a plain bool, with nothing
// recorded. Against other objects only == and != are supported, and they yield an ibool recorded
// from the two truth values.
PyObject* iboolRichCompare(PyObject* self, PyObject* other, int op) {
    if (refuseForeignValue(self) || refuseForeignValue(other)) return nullptr;
    double number = 0.0;
    // Numbers go by value and not by truth: ibool(True) == 2 compares 1.0 with 2.0 and gives
    // False, though 2 is truthy.
    if (numberOperand(other, number)) {
        double mine = plainBoolCellOf(self).value != 0 ? 1.0 : 0.0;
        bool v = false;
        switch (op) {
            case Py_LT: v = mine < number; break;
            case Py_LE: v = mine <= number; break;
            case Py_EQ: v = mine == number; break;
            case Py_NE: v = mine != number; break;
            case Py_GT: v = mine > number; break;
            case Py_GE: v = mine >= number; break;
            default: Py_RETURN_NOTIMPLEMENTED;
        }
        return PyBool_FromLong(v);
    }
    // NotImplemented lets Python try the other operand's comparison before it raises TypeError.
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    BoolOperand oa, ob;
    if (!classifyBoolOperand(self, oa) || !classifyBoolOperand(other, ob)) Py_RETURN_NOTIMPLEMENTED;
    NgBool x(kResultCell);
    // Inequality of two bools is their xor, and equality is the negation of that. For True == True
    // the xor is false and the not makes it true.
    recordBoolBinary(x, kBoolXor, oa.cellFor(), ob.cellFor(), nullptr);
    if (op == Py_NE) return NgBool_FromBool(&x);
    NgBool r(kResultCell);
    recordBoolNot(r, x, nullptr);
    return NgBool_FromBool(&r);
}

PyObject* iboolNew(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    Py_ssize_t count = PyTuple_Size(args);
    bool noKeywords = !kwds || PyDict_Size(kwds) == 0;
    // Shortcut for the exact type with no argument, a Python bool or an exact ibool. Anything
    // else, including a surplus argument, falls through to the general path, where the parser
    // raises the error.
    if (type == g_ibool.type && noKeywords && count <= 1) {
        PyObject* arg = count == 1 ? PyTuple_GetItem(args, 0) : nullptr;
        if (!arg || PyBool_Check(arg)) {
            NgBool c(arg == Py_True);
            return newBoolObject(&c);
        }
        if (Py_IS_TYPE(arg, g_ibool.type)) {
            const NgBool* source = recordBoolCellOf(arg);
            if (!source) return nullptr;
            NgBool c(*source);
            return newBoolObject(&c);
        }
    }
    // Keywords are refused only when the type still has ibool's own init slot. A subclass with its
    // own __init__ may take them, and since Python passes the same keywords to both, they are
    // ignored here.
    if (!noKeywords && PyType_GetSlot(type, Py_tp_init) == PyType_GetSlot(g_ibool.type, Py_tp_init)) {
        PyErr_SetString(PyExc_TypeError, "ibool() takes no keyword arguments");
        return nullptr;
    }
    PyObject* arg = nullptr;
    if (!PyArg_ParseTuple(args, "|O", &arg)) return nullptr;
    bool copied = arg && NgBool_Check(arg);
    const NgBool* source = copied ? recordBoolCellOf(arg) : nullptr;
    if (copied && !source) return nullptr;
    int truth = 0;
    if (arg && !copied) {
        // The truth of another module value made here would enter this thread's tape as a constant.
        if (refuseForeignValue(arg)) return nullptr;
        truth = PyObject_IsTrue(arg);
        // Unlike in classifyBoolOperand, an exception from the truth test goes on to the caller.
        if (truth < 0) return nullptr;
    }
    // The allocator is taken from the requested type, so a subclass instance gets its own size and
    // layout.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* obj = alloc(type, 0);
    if (!obj) return nullptr;
    NgBool& cell = freshBoolCellOf(obj);
    boolOwnerOf(obj) = ownerNow();
    if (copied) {
        cell.value = source->value;
        // Copying the value alone would leave the new cell without the source's variable, so the
        // assignment is recorded as well.
        if (recordFlag) callWithBytes(VEXAPI_BoolAssign, &source->value, &cell.value, 0);
    } else {
        cell.value = truth ? 1 : 0;
        if (lifetimeFlag) VEXAPI_BoolConstructorConst(&cell.value);
    }
    return obj;
}

// The low four bits of the code pick the bank and the rest is the index: 0x59 has bank 9, "br",
// and index 5, so a true cell prints as ibool(True, br[5]). With low bits of 0, or outside a
// recording, only the truth value is shown.
PyObject* iboolRepr(PyObject* a) {
    const NgBool& x = plainBoolCellOf(a);
    const char* text = x.value ? "True" : "False";
    uint64_t code = VEXAPI_Ctl_IsRecording() ? VEXAPI_Ctl_BoolGetVarIdx(&x.value) : 0;
    if (code & 0xF)
        return PyUnicode_FromFormat("ibool(%s, %s[%llu])", text, kBankNames[code & 0xF],
                                    static_cast<unsigned long long>(code >> 4));
    return PyUnicode_FromFormat("ibool(%s)", text);
}

PyObject* iboolStr(PyObject* a) { return PyUnicode_FromString(plainBoolCellOf(a).value ? "True" : "False"); }

// ---- methods ----

PyObject* plainValue(PyObject* self, PyObject*) { return PyBool_FromLong(plainBoolCellOf(self).value != 0); }

PyObject* isActive(PyObject* self, PyObject*) { return PyBool_FromLong(plainBoolCellOf(self).isRandom()); }

PyObject* varIndex(PyObject* self, PyObject*) {
    // The whole code is returned, bank bits included, so it is not the index that repr prints.
    // Outside a recording it is 0.
    uint64_t code = VEXAPI_Ctl_IsRecording() ? VEXAPI_Ctl_BoolGetVarIdx(&plainBoolCellOf(self).value) : 0;
    return PyLong_FromUnsignedLongLong(code);
}

PyObject* markAsInput(PyObject* self, PyObject*) {
    NgBool* cell = recordBoolCellOf(self);
    if (!cell) return nullptr;
    uint64_t code = recordFlag ? VEXAPI_BoolMarkAsInput(cell->asBool()) : 0;
    // The object is claimed for this recording only if marking gave a nonzero code. Otherwise the
    // handle is still returned, holding 0.
    if (code) claimForThisRecording(boolOwnerOf(self));
    return newArgument(code);
}

PyObject* markAsOutput(PyObject* self, PyObject*) {
    NgBool* cell = recordBoolCellOf(self);
    if (!cell) return nullptr;
    uint64_t code = recordFlag ? VEXAPI_BoolMarkAsOutput(cell->asBool()) : 0;
    if (code) claimForThisRecording(boolOwnerOf(self));
    return newResult(code, kStampBool);
}

PyObject* copySharing(PyObject* self, PyObject*) {
    const NgBool* cell = recordBoolCellOf(self);
    if (!cell) return nullptr;
    NgBool copy(*cell);
    return newBoolObject(&copy);
}

// The memo that copy.deepcopy passes is ignored, as the cell holds no nested Python objects to
// track.
PyObject* deepCopy(PyObject* self, PyObject*) { return copySharing(self, nullptr); }

// Pickling keeps the truth value alone: counted inside a recording like bool().
PyObject* reduce(PyObject* self, PyObject*) {
    const NgBool* cell = recordBoolCellOf(self);
    if (!cell) return nullptr;
    reportPassiveBoolRead(*cell);
    // Rebuilding calls the object's own type with a plain bool, so a subclass comes back as itself
    // and its constructor must accept that one argument.
    return Py_BuildValue("O(O)", reinterpret_cast<PyObject*>(Py_TYPE(self)), cell->value ? Py_True : Py_False);
}

PyObject* format(PyObject* self, PyObject* spec) {
    // The spec is applied to the Python bool, so "d" on a true ibool gives "1" and an empty spec
    // gives "True".
    return PyObject_Format(plainBoolCellOf(self).value ? Py_True : Py_False, spec);
}

PyMethodDef kIboolMethods[] = {
    {"value", plainValue, METH_NOARGS, "value() -> bool. Alias of val()."},
    {"val", plainValue, METH_NOARGS,
     "val() -> bool. The passive value of this ibool, as decided at record time. Reading it collapses the active "
     "condition; prefer vexa.iif() when the branch depends on an input."},
    {"is_active", isActive, METH_NOARGS,
     "is_active() -> bool. True if this condition is still on the tape (it descends from an input) rather than "
     "already decided."},
    {"var_index", varIndex, METH_NOARGS, "var_index() -> int. Raw tape slot. Diagnostic."},
    {"mark_as_input", markAsInput, METH_NOARGS,
     "mark_as_input() -> Argument. Declare this boolean an input; set it per replay with "
     "Workspace.set_valb(handle, flag)."},
    {"mark_as_output", markAsOutput, METH_NOARGS,
     "mark_as_output() -> Result. Declare this boolean an output; read it with Workspace.valb(handle)."},
    {"__copy__", copySharing, METH_NOARGS, nullptr},
    {"__deepcopy__", deepCopy, METH_VARARGS, nullptr},
    {"__reduce__", reduce, METH_NOARGS, nullptr},
    {"__format__", format, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

const char kIboolDoc[] =
    "ibool(value=False) -- an ACTIVE boolean, the result of comparing active values.\n\n"
    "`x > k` on an idouble gives an ibool, not a bool. That matters: an ibool can stay on the tape and select "
    "between branches per replay, whereas a bool has already decided.\n\n"
    "    cond = x > strike                 # ibool, still open\n"
    "    y    = vexa.iif(cond, a, b)       # recorded selection\n"
    "    if cond: ...                      # FORCES bool -- freezes the branch as it was at record time\n\n"
    "Combine with vexa.iand / vexa.ior / vexa.inot / vexa.ixor, or with & | ~ ^. Do NOT use `and` / `or` / `not`: "
    "Python implements those with __bool__, so they collapse the value exactly like `if` does.\n\n"
    "Every collapse is counted and located -- Functions.passive_warnings().";

// The hash has to be listed next to the rich comparison, because a type that defines only the
// comparison does not inherit a hash.
PyType_Slot kIboolSlots[] = {
    {Py_nb_and, reinterpret_cast<void*>(iboolAnd)},
    {Py_nb_or, reinterpret_cast<void*>(iboolOr)},
    {Py_nb_xor, reinterpret_cast<void*>(iboolXor)},
    {Py_nb_invert, reinterpret_cast<void*>(iboolInvert)},
    {Py_nb_bool, reinterpret_cast<void*>(iboolBool)},
    {Py_nb_int, reinterpret_cast<void*>(iboolInt)},
    {Py_nb_index, reinterpret_cast<void*>(iboolInt)},
    {Py_nb_float, reinterpret_cast<void*>(iboolFloat)},
    {Py_tp_hash, reinterpret_cast<void*>(iboolHash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(iboolRichCompare)},
    {Py_tp_dealloc, reinterpret_cast<void*>(iboolDealloc)},
    {Py_tp_new, reinterpret_cast<void*>(iboolNew)},
    {Py_tp_repr, reinterpret_cast<void*>(iboolRepr)},
    {Py_tp_str, reinterpret_cast<void*>(iboolStr)},
    {Py_tp_methods, kIboolMethods},
    {Py_tp_doc, const_cast<char*>(kIboolDoc)},
    {0, nullptr},
};

// The base type flag allows Python subclasses, which is why the code above tells the exact type
// from a mere instance.
PyType_Spec kIboolSpec = {"vexa._vexa_ngg.ibool", sizeof(IboolObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                          kIboolSlots};

}  // namespace

// Hands out the static spec and does not create the type; creating it is up to the caller.
PyType_Spec* iboolTypeSpec() { return &kIboolSpec; }

}  // namespace vexa_py
