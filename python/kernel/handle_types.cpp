/*
 * Defines three Python extension types: two small handles, Argument and Result, that wrap a 64-bit
 * variable code, and CmpSwitch, a read-only row describing one switching operation. The handles
 * share their index, kind, repr, comparison and hash functions, which reach the number through
 * codeOf and split it into a slot (high bits) and a four-bit bank. Handles come either from
 * Python, through the tp_new functions that validate their arguments, or from C++, through
 * newArgument and newResult. CmpSwitch rows come from newCmpSwitch, which wraps the switch
 * function in a Result. The C++ constructors and the type checks read the type objects kept in
 * module globals, so those must be filled in from the specs returned here before a handle is made
 * or used.
 */
#include "kernel/handle_types.h"

#include <string>

#include "core/module_globals.h"

namespace vexa_py {

namespace {

// Indexed by the low four bits of a code, so the order is fixed by the bit layout: bit 0 adds the
// r, bit 1 selects d (or i in the upper half), bit 2 switches to upper case and bit 3 selects the
// b and i banks.
const char* const kBankNames[16] = {"c", "r", "d", "rd", "C", "R", "D", "RD",
                                    "b", "br", "i", "ir", "B", "BR", "I", "IR"};

// An exact type match is enough because the specs below do not set Py_TPFLAGS_BASETYPE, so Python
// code cannot subclass the handles. The null test makes the answer false while the global type is
// not yet set.
bool isArgument(PyObject* o) { return g_argument.type && Py_IS_TYPE(o, g_argument.type); }
bool isResult(PyObject* o) { return g_result.type && Py_IS_TYPE(o, g_result.type); }

// Anything that is not an Argument is read as a Result without a check, so the caller must already
// know that the object is one of the two.
uint64_t codeOf(PyObject* o) {
    return isArgument(o) ? reinterpret_cast<ArgumentObject*>(o)->code : reinterpret_cast<ResultObject*>(o)->code;
}

// "double", "int" or "bool" by the bank nibble (or, for a Result on the constant pool, its stamp).
const char* kindName(uint64_t code, bool result, uint8_t stamp) {
    // Worked example: code 42 is slot 2, bank 10; bit 3 is set and so is bit 1, giving "int". Code
    // 40 is bank 8, with bit 1 clear, giving "bool".
    const unsigned bank = code & 15;
    // Only a Result in bank 0 consults its stamp; in every other bank the nibble wins. Result(42,
    // 'double') therefore still reports "int".
    if (result && bank == 0) return stamp == kStampInt ? "int" : stamp == kStampBool ? "bool" : "double";
    if (!(bank & 8)) return "double";
    return (bank & 2) ? "int" : "bool";
}

// Bit 1 means differentiable only while bit 3 is clear, since in the upper banks the same bit
// marks an int. Banks 2, 3, 6 and 7 pass; bank 10 does not.
bool isDiffCode(uint64_t code) { return (code & 8) == 0 && (code & 2) != 0; }

PyObject* handleIndex(PyObject* self, PyObject*) { return PyLong_FromUnsignedLongLong(codeOf(self)); }

PyObject* handleKind(PyObject* self, PyObject*) {
    const bool result = isResult(self);
    // The stamp is read only from a Result. For an Argument the 0 passed instead has no effect,
    // because kindName looks at the stamp only when its result flag is true.
    const uint8_t stamp = result ? reinterpret_cast<ResultObject*>(self)->kindStamp : 0;
    return PyUnicode_FromString(kindName(codeOf(self), result, stamp));
}

PyObject* argumentIsDiff(PyObject* self, PyObject*) {
    // The type is tested before codeOf runs, since codeOf would otherwise read a foreign object as
    // a Result.
    if (!isArgument(self)) {
        PyErr_Format(PyExc_TypeError, "%s expects an Argument, not %S", "is_diff",
                     reinterpret_cast<PyObject*>(Py_TYPE(self)));
        return nullptr;
    }
    return PyBool_FromLong(isDiffCode(codeOf(self)));
}

PyObject* argumentIsRandom(PyObject* self, PyObject*) {
    if (!isArgument(self)) {
        PyErr_Format(PyExc_TypeError, "%s expects an Argument, not %S", "is_random",
                     reinterpret_cast<PyObject*>(Py_TYPE(self)));
        return nullptr;
    }
    // Bit 0 is the r flag in all sixteen banks, so no test of the other bits is needed.
    return PyBool_FromLong((codeOf(self) & 1) != 0);
}

PyObject* resultIsDiff(PyObject* self, PyObject*) {
    // Accepts both handle types, unlike argumentIsDiff, because the answer depends on the code
    // alone and both types carry one.
    if (!isResult(self) && !isArgument(self)) {
        PyErr_Format(PyExc_TypeError, "%s expects a Result or Argument, not %S", "is_diff",
                     reinterpret_cast<PyObject*>(Py_TYPE(self)));
        return nullptr;
    }
    return PyBool_FromLong(isDiffCode(codeOf(self)));
}

PyObject* handleRepr(PyObject* self) {
    const char* prefix = isArgument(self) ? "Arg" : "Res";
    const uint64_t code = codeOf(self);
    // Only a code that is zero as a whole gets the short form. Code 16 has bank 0 too but names
    // slot 1, and prints as Res(c[1]).
    if (code == 0) return PyUnicode_FromFormat("%s(0)", prefix);
    // Code 35 is 2 * 16 + 3, so an Argument holding it prints as Arg(rd[2]). A Result's stamp is
    // not shown.
    return PyUnicode_FromFormat("%s(%s[%llu])", prefix, kBankNames[code & 15],
                                static_cast<unsigned long long>(code >> 4));
}

// Compares two handles of the same type by code. The stamp takes no part, so Result(0, 'int')
// equals Result(0, 'bool') and the two count as one dictionary key.
PyObject* handleRichCompare(PyObject* a, PyObject* b, int op) {
    const bool sameType = (isArgument(a) && isArgument(b)) || (isResult(a) && isResult(b));
    if (!sameType) {
        // An Argument and a Result with the same code are unequal, not an error. They hash alike,
        // yet can sit in one dictionary as separate keys.
        if (op == Py_EQ) Py_RETURN_FALSE;
        if (op == Py_NE) Py_RETURN_TRUE;
        // Ordering across types is left to the other operand; if that declines as well, Python
        // raises TypeError.
        Py_RETURN_NOTIMPLEMENTED;
    }
    // The slot occupies the high bits, so it dominates the order and the bank only breaks ties:
    // slot 1, bank 10 (26) sorts before slot 2, bank 0 (32).
    const uint64_t x = codeOf(a), y = codeOf(b);
    bool r = false;
    switch (op) {
        case Py_LT: r = x < y; break;
        case Py_LE: r = x <= y; break;
        case Py_EQ: r = x == y; break;
        case Py_NE: r = x != y; break;
        case Py_GT: r = x > y; break;
        case Py_GE: r = x >= y; break;
        default: Py_RETURN_NOTIMPLEMENTED;
    }
    return PyBool_FromLong(r);
}

// Built from the code alone, the same value equality uses, so equal handles hash equally.
Py_hash_t handleHash(PyObject* self) {
    const Py_hash_t h = static_cast<Py_hash_t>(codeOf(self));
    // Python reserves -1 as the error return of a hash function, so a code that casts to -1 is
    // moved to -2. Sharing that hash with another code costs only a collision, as equality still
    // separates them.
    return h == -1 ? -2 : h;
}

// A handle's code from a Python int: a variable code is an unsigned 64-bit number, and a value
// outside 0 to 2**64 - 1 would name another variable once cut to 64 bits, so it is refused.
bool parseCode(PyObject* value, const char* type, unsigned long long* code) {
    // Accepts int and its subclasses, so True is taken as code 1, while a float or a str is
    // refused with TypeError.
    if (!PyLong_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s: the code must be an int, not %S", type,
                     reinterpret_cast<PyObject*>(Py_TYPE(value)));
        return false;
    }
    *code = PyLong_AsUnsignedLongLong(value);
    // The conversion signals failure with the all-ones value, which is also the valid code 2**64 -
    // 1. Only a pending exception tells the two apart.
    if (*code == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        // An error other than overflow is passed on unchanged.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
        // The original error is cleared first because formatting %R calls back into Python, which
        // must not happen with an exception pending.
        PyErr_Clear();
        PyErr_Format(PyExc_OverflowError, "%s: code %R is outside 0 to 2**64 - 1 (a handle code is an unsigned "
                     "64-bit integer)", type, value);
        return false;
    }
    return true;
}

// Adapter for the O& format unit, which expects 1 on success and 0 with an exception set on
// failure. The pointer must refer to an unsigned long long.
int argumentCodeConverter(PyObject* value, void* code) {
    return parseCode(value, "Argument", static_cast<unsigned long long*>(code)) ? 1 : 0;
}

int resultCodeConverter(PyObject* value, void* code) {
    return parseCode(value, "Result", static_cast<unsigned long long*>(code)) ? 1 : 0;
}

PyObject* argumentNew(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    // PyArg_ParseTuple sees only the positional arguments, so a keyword would otherwise be dropped
    // silently. An empty dictionary is let through.
    if (kwds && PyDict_Size(kwds) != 0) {
        PyErr_SetString(PyExc_TypeError, "Argument() takes no keyword arguments");
        return nullptr;
    }
    unsigned long long code = 0;
    // With no argument the converter is not called and the code stays 0, the handle that names
    // nothing.
    if (!PyArg_ParseTuple(args, "|O&", argumentCodeConverter, &code)) return nullptr;
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* o = alloc(type, 0);
    if (!o) return nullptr;
    reinterpret_cast<ArgumentObject*>(o)->code = code;
    return o;
}

PyObject* resultNew(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"index", "kind", nullptr};
    unsigned long long code = 0;
    PyObject* kind = nullptr;
    // Both arguments are optional and may be given by name. The kind object is borrowed from the
    // caller's arguments, so it is not released here.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O&O", const_cast<char**>(keywords), resultCodeConverter, &code,
                                     &kind))
        return nullptr;
    uint8_t stamp = kStampNone;
    // Leaving kind out and passing None both give kStampNone, which kindName reads as "double" in
    // bank 0.
    if (kind && kind != Py_None) {
        if (!PyUnicode_Check(kind)) {
            PyErr_Format(PyExc_TypeError, "Result: kind must be 'double', 'int', 'bool' or None, not %S",
                         reinterpret_cast<PyObject*>(Py_TYPE(kind)));
            return nullptr;
        }
        // The match is exact and case-sensitive, so 'Int' ends in the ValueError below. The
        // comparison itself does not raise, so no error check is needed after it.
        if (PyUnicode_CompareWithASCIIString(kind, "double") == 0)
            stamp = kStampDouble;
        else if (PyUnicode_CompareWithASCIIString(kind, "int") == 0)
            stamp = kStampInt;
        else if (PyUnicode_CompareWithASCIIString(kind, "bool") == 0)
            stamp = kStampBool;
        else {
            PyErr_Format(PyExc_ValueError, "Result: kind must be 'double', 'int', 'bool' or None, not %R", kind);
            return nullptr;
        }
    }
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* o = alloc(type, 0);
    if (!o) return nullptr;
    // The stamp is stored whatever the bank is; a stamp that disagrees with a nonzero bank is kept
    // but not used.
    reinterpret_cast<ResultObject*>(o)->code = code;
    reinterpret_cast<ResultObject*>(o)->kindStamp = stamp;
    return o;
}

const char kIndexDoc[] =
    "index() -> int. The tape slot this handle names. The number is the engine's variable code: the slot shifted "
    "left by four, with the bank nibble in the low bits; 0 names nothing (a handle made outside a recording).";
const char kVarIdxDoc[] = "var_idx() -> int. Alias of index().";
const char kKindDoc[] =
    "kind() -> 'double' | 'int' | 'bool'. For an input the bank of its slot tells the kind. For an output the "
    "same holds, except for a passive output, which refers to the constant pool: there the kind stamped on the "
    "handle when it was made decides (unstamped reads as 'double').";
const char kIsDiffDoc[] =
    "is_diff() -> bool. True when an adjoint flows to or from this slot. False for inputs marked with "
    "mark_as_input_no_diff(), and for int, bool and never-random outputs.";
const char kIsRandomDoc[] =
    "is_random() -> bool. The engine's slot-kind flag: the value can change from one replay to the next. True "
    "for every settable input.";

// The method descriptors keep pointers into this table, so it must live as long as the type;
// static storage ensures that. The same goes for the other method and getset tables.
PyMethodDef kArgumentMethods[] = {
    {"index", handleIndex, METH_NOARGS, kIndexDoc},
    {"var_idx", handleIndex, METH_NOARGS, kVarIdxDoc},
    {"kind", handleKind, METH_NOARGS, kKindDoc},
    {"is_diff", argumentIsDiff, METH_NOARGS, kIsDiffDoc},
    {"is_random", argumentIsRandom, METH_NOARGS, kIsRandomDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kResultMethods[] = {
    {"index", handleIndex, METH_NOARGS, kIndexDoc},
    {"var_idx", handleIndex, METH_NOARGS, kVarIdxDoc},
    {"kind", handleKind, METH_NOARGS, kKindDoc},
    {"is_diff", resultIsDiff, METH_NOARGS, kIsDiffDoc},
    {nullptr, nullptr, 0, nullptr},
};

const char kArgumentDoc[] =
    "Argument(index=0) -- the handle of a recorded INPUT.\n"
    "\n"
    "mark_as_input() returns one while recording. It holds the input's tape slot and no value, so one handle "
    "drives every replay of every workspace of its tape: ws.set_val(arg, x); ws.forward(); "
    "ws.set_diff(res, 1.0); ws.reverse(); ws.diff(arg).\n"
    "\n"
    "Handles are hashable and ordered by their slot, so they serve as dictionary keys for naming inputs.";

const char kResultDoc[] =
    "Result(index=0, kind=None) -- the handle of a recorded OUTPUT.\n"
    "\n"
    "mark_as_output() returns one while recording. It holds the output's tape slot and no value: after "
    "ws.set_val(arg, x) and ws.forward(), read it with ws.val(res); seed it with ws.set_diff(res, 1.0) before "
    "ws.reverse() and read ws.diff(arg). kind ('double', 'int' or 'bool') stamps the value kind of an output "
    "that refers to the constant pool, so a copied handle keeps it.\n"
    "\n"
    "Handles are hashable and ordered by their slot, so they serve as dictionary keys for naming outputs.";

// Comparison and hash are set together: a type that defines comparison without a hash is made
// unhashable by Python, and these handles are meant to be dictionary keys.
PyType_Slot kArgumentSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(argumentNew)},
    {Py_tp_repr, reinterpret_cast<void*>(handleRepr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(handleRichCompare)},
    {Py_tp_hash, reinterpret_cast<void*>(handleHash)},
    {Py_tp_methods, kArgumentMethods},
    {Py_tp_doc, const_cast<char*>(kArgumentDoc)},
    {0, nullptr},
};

PyType_Slot kResultSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(resultNew)},
    {Py_tp_repr, reinterpret_cast<void*>(handleRepr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(handleRichCompare)},
    {Py_tp_hash, reinterpret_cast<void*>(handleHash)},
    {Py_tp_methods, kResultMethods},
    {Py_tp_doc, const_cast<char*>(kResultDoc)},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the type is final, which the exact type tests above rely on.
PyType_Spec kArgumentSpec = {"vexa._vexa_ngg.Argument", sizeof(ArgumentObject), 0, Py_TPFLAGS_DEFAULT,
                             kArgumentSlots};
PyType_Spec kResultSpec = {"vexa._vexa_ngg.Result", sizeof(ResultObject), 0, Py_TPFLAGS_DEFAULT, kResultSlots};

// ---- CmpSwitch ----

struct CmpSwitchObject {
    // The object header must come first so that a PyObject pointer can be cast to this struct. The
    // PyObject fields are owned references; in a finished row g, op and origin are set.
    PyObject_HEAD
    PyObject* g;
    PyObject* op;
    PyObject* origin;
    // The three flags hold 0 or 1 and are turned into Python bools by the getters.
    int32_t aIsConst;
    int32_t bIsConst;
    int32_t isAssert;
    double gRecord;
    uint64_t resultVarIdx;
    uint64_t entryIndex;
    // Null when the row was recorded without a location; Python then sees None.
    PyObject* source;
};

CmpSwitchObject* asSwitch(PyObject* o) { return reinterpret_cast<CmpSwitchObject*>(o); }

// Also runs on half-built rows that newCmpSwitch abandons, which is why the references are
// released with Py_CLEAR, which accepts null.
void cmpSwitchDealloc(PyObject* self) {
    CmpSwitchObject* s = asSwitch(self);
    Py_CLEAR(s->g);
    Py_CLEAR(s->op);
    Py_CLEAR(s->origin);
    Py_CLEAR(s->source);
    // The type pointer is saved before the object's memory is freed, and its reference is dropped
    // last because the free slot is looked up through it. Instances of a heap type own a reference
    // to that type, so omitting the decrement would leak one for each row.
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
    Py_DECREF(type);
}

// Returns a new reference, as a getter must, and turns a null field into None.
PyObject* newRefOrNone(PyObject* o) {
    if (!o) Py_RETURN_NONE;
    Py_INCREF(o);
    return o;
}

PyObject* getG(PyObject* self, void*) { return newRefOrNone(asSwitch(self)->g); }
PyObject* getOp(PyObject* self, void*) { return newRefOrNone(asSwitch(self)->op); }
PyObject* getOrigin(PyObject* self, void*) { return newRefOrNone(asSwitch(self)->origin); }
PyObject* getAIsConst(PyObject* self, void*) { return PyBool_FromLong(asSwitch(self)->aIsConst); }
PyObject* getBIsConst(PyObject* self, void*) { return PyBool_FromLong(asSwitch(self)->bIsConst); }
PyObject* getIsAssert(PyObject* self, void*) { return PyBool_FromLong(asSwitch(self)->isAssert); }
PyObject* getGRecord(PyObject* self, void*) { return PyFloat_FromDouble(asSwitch(self)->gRecord); }
PyObject* getResultVarIdx(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(asSwitch(self)->resultVarIdx); }
PyObject* getEntryIndex(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(asSwitch(self)->entryIndex); }
PyObject* getSource(PyObject* self, void*) { return newRefOrNone(asSwitch(self)->source); }

// The null setters make the attributes read-only: assigning to one raises AttributeError.
PyGetSetDef kCmpSwitchGetSet[] = {
    {"g", getG, nullptr, "Result: the switch function; its sign decides the side the comparison takes.", nullptr},
    {"op", getOp, nullptr, "str: the switching operation: lt, le, gt, ge, eq, ne, max, min or abs.", nullptr},
    {"origin", getOrigin, nullptr, "str: 'jump' for a comparison, 'kink' for max, min or abs.", nullptr},
    {"a_is_const", getAIsConst, nullptr, "bool: the left operand was passive at record time.", nullptr},
    {"b_is_const", getBIsConst, nullptr, "bool: the right operand was passive at record time.", nullptr},
    {"is_assert", getIsAssert, nullptr, "bool: the comparison also feeds the condition of an error check.",
     nullptr},
    {"g_record", getGRecord, nullptr,
     "float: the switch function's value at record time (its sign tells the recorded side).", nullptr},
    {"result_varidx", getResultVarIdx, nullptr,
     "int: the varIdx of the comparison's bool (or of the max, min or abs result).", nullptr},
    {"entry_index", getEntryIndex, nullptr, "int: the tape entry of the switching operation.", nullptr},
    {"source", getSource, nullptr, "str or None: the recorded source location, file:line[:column] (function).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* cmpSwitchRepr(PyObject* self) {
    CmpSwitchObject* s = asSwitch(self);
    // PyUnicode_FromFormat has no floating-point conversion, so the number is wrapped in a
    // temporary Python float and printed with %S.
    PyObject* g = PyFloat_FromDouble(s->gRecord);
    if (!g) return nullptr;
    PyObject* source = s->source ? s->source : Py_None;
    PyObject* text = PyUnicode_FromFormat(
        "CmpSwitch(op=%R, origin=%R, g=%S, a_is_const=%s, b_is_const=%s, is_assert=%s, g_record=%S, "
        "result_varidx=%llu, entry_index=%llu, source=%R)",
        s->op, s->origin, s->g, s->aIsConst ? "True" : "False", s->bIsConst ? "True" : "False",
        s->isAssert ? "True" : "False", g, static_cast<unsigned long long>(s->resultVarIdx),
        static_cast<unsigned long long>(s->entryIndex), source);
    Py_DECREF(g);
    return text;
}

const char kCmpSwitchDoc[] =
    "CmpSwitch -- one row of the switch registry Functions.cmp_switches() returns, in recording order.\n"
    "\n"
    "Each row describes one comparison (or max, min, abs) whose outcome can change on replay: its switch "
    "function g, the operation, whether each operand was passive, and where it was recorded. The object is "
    "immutable.";

PyType_Slot kCmpSwitchSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(cmpSwitchDealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(cmpSwitchRepr)},
    {Py_tp_getset, kCmpSwitchGetSet},
    {Py_tp_doc, const_cast<char*>(kCmpSwitchDoc)},
    {0, nullptr},
};

// Python code cannot call the type, so rows are made only in C++ and the getters and repr need not
// handle an unfilled object.
PyType_Spec kCmpSwitchSpec = {"vexa._vexa_ngg.CmpSwitch", sizeof(CmpSwitchObject), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kCmpSwitchSlots};

// The position in the table is the operation's number, so the order must match the numbering of
// the recorded op field. A number of 9 or more yields "?" instead of reading past the end.
const char* switchOpName(uint32_t op) {
    static const char* const names[9] = {"lt", "le", "gt", "ge", "eq", "ne", "max", "min", "abs"};
    return op < 9 ? names[op] : "?";
}

const char* switchOriginName(uint32_t origin) { return origin == 1 ? "jump" : origin == 2 ? "kink" : "?"; }

}  // namespace

// These accessors expose the specs, which otherwise have internal linkage, to the code that
// creates the types.
PyType_Spec* argumentTypeSpec() { return &kArgumentSpec; }
PyType_Spec* resultTypeSpec() { return &kResultSpec; }
PyType_Spec* cmpSwitchTypeSpec() { return &kCmpSwitchSpec; }

// Builds a handle from C++ without parsing or range checks. The global type and its allocator must
// already be set; null means that allocation failed, with the exception left set. The caller owns
// the result.
PyObject* newArgument(uint64_t code) {
    PyObject* o = g_argument.alloc(g_argument.type, 0);
    if (!o) return nullptr;
    reinterpret_cast<ArgumentObject*>(o)->code = code;
    return o;
}

PyObject* newResult(uint64_t code, uint8_t kindStamp) {
    PyObject* o = g_result.alloc(g_result.type, 0);
    if (!o) return nullptr;
    reinterpret_cast<ResultObject*>(o)->code = code;
    reinterpret_cast<ResultObject*>(o)->kindStamp = kindStamp;
    return o;
}

// Copies one recorded row into a new Python object and returns an owned reference, or null with an
// exception set. The plain fields are filled first, then the ones that can fail.
PyObject* newCmpSwitch(const vexaNG::CmpSwitchRecord& row) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(g_cmpSwitchType, Py_tp_alloc));
    PyObject* o = alloc(g_cmpSwitchType, 0);
    if (!o) return nullptr;
    CmpSwitchObject* s = asSwitch(o);
    s->aIsConst = row.a_is_const ? 1 : 0;
    s->bIsConst = row.b_is_const ? 1 : 0;
    s->isAssert = row.is_assert ? 1 : 0;
    s->gRecord = row.g_record;
    s->resultVarIdx = row.result;
    s->entryIndex = row.entry_index;
    // Each step from here runs only if the one before it succeeded, so a null origin stands for a
    // failure in any of the three. This also avoids calling into Python with an exception pending.
    s->g = newResult(row.g, kStampNone);
    s->op = s->g ? PyUnicode_FromString(switchOpName(row.op)) : nullptr;
    s->origin = s->op ? PyUnicode_FromString(switchOriginName(row.origin)) : nullptr;
    if (s->origin && row.has_source) {
        std::string text = row.source.file ? row.source.file : "<unknown>";
        text += ':';
        text += std::to_string(row.source.line);
        if (row.source.column != 0) {
            text += ':';
            text += std::to_string(row.source.column);
        }
        if (row.source.function && row.source.function[0]) {
            text += " (";
            text += row.source.function;
            text += ")";
        }
        // The bytes are decoded as UTF-8, so a file or function name that is not valid UTF-8 makes
        // the whole row fail.
        s->source = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
        if (!s->source) {
            // Dropping the only reference runs cmpSwitchDealloc, which releases whatever fields
            // were already set.
            Py_DECREF(o);
            return nullptr;
        }
    }
    if (!s->origin) {
        Py_DECREF(o);
        return nullptr;
    }
    return o;
}

}  // namespace vexa_py
