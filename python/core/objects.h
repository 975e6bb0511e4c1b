// The Python objects idouble, ibool and iint (an object header and one value cell each), their
// pools, the makers that turn a cell into a Python value, operand tests and classification.
#pragma once

#include <string>

#include "core/module_globals.h"
#include "core/py_api.h"
#include "core/recording_owner.h"
#include "core/values.h"

namespace vexa_py {

// After the value: the number of the recording the value belongs to (recording_owner.h), 0 for none.
struct IdoubleObject {
    PyObject_HEAD
    NgReal value;
    uint64_t owner;
};

struct IboolObject {
    PyObject_HEAD
    NgBool value;
    uint64_t owner;
};

struct IintObject {
    PyObject_HEAD
    NgInt value;
    uint64_t owner;
};

// The owner word of an idouble, ibool or iint (or subclass instance).
inline uint64_t& realOwnerOf(PyObject* o) { return reinterpret_cast<IdoubleObject*>(o)->owner; }
inline uint64_t& boolOwnerOf(PyObject* o) { return reinterpret_cast<IboolObject*>(o)->owner; }
inline uint64_t& intOwnerOf(PyObject* o) { return reinterpret_cast<IintObject*>(o)->owner; }

// True, with RuntimeError set, when the value belongs to a recording open on another thread.
inline bool refuseForeignReal(PyObject* o) { return refuseOwnedElsewhere(realOwnerOf(o), "an idouble"); }
inline bool refuseForeignBool(PyObject* o) { return refuseOwnedElsewhere(boolOwnerOf(o), "an ibool"); }
inline bool refuseForeignInt(PyObject* o) { return refuseOwnedElsewhere(intOwnerOf(o), "an iint"); }
// The same test for any operand: an idouble, ibool or iint (or subclass instance) of a recording
// open on another thread; false for every other object.
inline bool refuseForeignValue(PyObject* o) {
    PyTypeObject* t = Py_TYPE(o);
    if (t == g_idouble.type) return refuseForeignReal(o);
    if (t == g_iint.type) return refuseForeignInt(o);
    if (t == g_ibool.type) return refuseForeignBool(o);
    if (PyFloat_CheckExact(o) || PyLong_CheckExact(o) || PyBool_Check(o)) return false;
    if (PyType_GetFlags(t) & Py_TPFLAGS_BASETYPE) {
        if (g_idouble.type && PyType_IsSubtype(t, g_idouble.type)) return refuseForeignReal(o);
        if (g_iint.type && PyType_IsSubtype(t, g_iint.type)) return refuseForeignInt(o);
        if (g_ibool.type && PyType_IsSubtype(t, g_ibool.type)) return refuseForeignBool(o);
    }
    return false;
}

// The one way to the cell of an idouble, ibool or iint (or subclass instance) for anything that
// reads its variable: a record, a copy of its binding, a test of its activity that decides what to
// record or return. Null, with RuntimeError set, when the value belongs to a recording open on
// another thread, so that every operation, however it is reached, refuses such a value.
inline NgReal* recordCellOf(PyObject* o) {
    return refuseForeignReal(o) ? nullptr : &reinterpret_cast<IdoubleObject*>(o)->value;
}
inline NgBool* recordBoolCellOf(PyObject* o) {
    return refuseForeignBool(o) ? nullptr : &reinterpret_cast<IboolObject*>(o)->value;
}
inline NgInt* recordIntCellOf(PyObject* o) {
    return refuseForeignInt(o) ? nullptr : &reinterpret_cast<IintObject*>(o)->value;
}

// The cell for the plain reads allowed on every thread: val(), to_int(), str(), repr(), format() and
// the diagnostics is_active() and var_index(), which read a value without a passive-use report.
// Nothing is recorded through it. The conversions that a recording counts (float(), int(), bool(),
// hash(), pickling, ...) take recordCellOf: on another thread they would read a variable of a
// recording that cannot count them, and are refused like any other operation.
inline const NgReal& plainCellOf(PyObject* o) { return reinterpret_cast<IdoubleObject*>(o)->value; }
inline const NgBool& plainBoolCellOf(PyObject* o) { return reinterpret_cast<IboolObject*>(o)->value; }
inline const NgInt& plainIntCellOf(PyObject* o) { return reinterpret_cast<IintObject*>(o)->value; }

// The cell of an object the calling code is making or releasing, which no other code sees yet or any
// longer (constructors, makers, deallocation).
inline NgReal& freshCellOf(PyObject* o) { return reinterpret_cast<IdoubleObject*>(o)->value; }
inline NgBool& freshBoolCellOf(PyObject* o) { return reinterpret_cast<IboolObject*>(o)->value; }
inline NgInt& freshIntCellOf(PyObject* o) { return reinterpret_cast<IintObject*>(o)->value; }

// After a thread that records binds the value's cell (marking, a masked write): it belongs to
// that thread's recording.
inline void claimForThisRecording(uint64_t& owner) {
    if (const uint64_t now = ownerNow()) owner = now;
}

// Type tests: the type or a subtype of it. Never fail.
int NgReal_Check(PyObject* o);
int NgBool_Check(PyObject* o);
int NgInt_Check(PyObject* o);
inline bool isExactIdouble(PyObject* o) { return Py_TYPE(o) == g_idouble.type; }

// Makers: a pooled object taking over s's binding (s is left passive). New reference or null.
PyObject* newRealObject(NgReal* s);
PyObject* newBoolObject(NgBool* s);
PyObject* newIntObject(NgInt* s);
// A plain float/bool/int when the cell has no variable, else as the makers above. Inside a solver's
// record-time solve (EngineArithmeticScope, below) a cell with no variable gives an idouble too.
PyObject* NgReal_FromDouble(NgReal* s);
// A plain float when the cell has no variable, else as newRealObject: what a solver hands its
// function as the parameters of a solve on plain numbers, as with no recording.
PyObject* NgReal_FromDoublePlain(NgReal* s);

// The solve a solver (least_squares, root_scalar) runs on plain numbers while its thread records,
// with the recording paused: the function's arithmetic on idoubles there gives idoubles holding plain
// numbers, with the engine's arithmetic (a negative base to a fractional power is NaN, a division by
// 0 infinite or NaN), as on the recording pass and every replay, never a Python float whose own
// arithmetic differs (a complex power, ZeroDivisionError). Nothing records in it: the idoubles are
// constants. The parameters it hands the function stay floats.
extern thread_local int t_engineArithmetic;
inline bool engineArithmetic() { return t_engineArithmetic != 0; }
class EngineArithmeticScope {
public:
    explicit EngineArithmeticScope(bool on) : on_(on) {
        if (on_) ++t_engineArithmetic;
    }
    ~EngineArithmeticScope() { end(); }
    // Ends the scope before its destruction (once).
    void end() {
        if (on_) --t_engineArithmetic;
        on_ = false;
    }
    EngineArithmeticScope(const EngineArithmeticScope&) = delete;
    EngineArithmeticScope& operator=(const EngineArithmeticScope&) = delete;

private:
    bool on_;
};
PyObject* NgBool_FromBool(NgBool* s);
PyObject* NgInt_FromInt64(NgInt* s);

// Masked assignment of a Python value into a cell under the branch mask: 0, or -1 with an error.
int NgReal_MaskAssign(PyObject* value, NgReal* target);
int NgBool_MaskAssign(PyObject* value, NgBool* target);
int NgInt_MaskAssign(PyObject* value, NgInt* target);

// Deallocation slots of the three types (value release, then pool or free).
void idoubleDealloc(PyObject* o);
void iboolDealloc(PyObject* o);
void iintDealloc(PyObject* o);

// An iint whose value has a variable (no flag test), or that belongs to a recording open on another
// thread (where it may have one); false for floats, ints and idoubles.
bool isActiveIntOperand(PyObject* o);
// An idouble, float, int-flagged object or iint (or subclass instances).
bool isNumericOperand(PyObject* o);

// One operand of a double operation: an address to record on, a plain value, or refused.
struct Operand {
    enum Kind { Refused, Address, Value };
    Kind kind = Refused;
    NgReal* cell = nullptr;  // Address operands
    double value = 0.0;      // the operand's value (both kinds)
    OptionalNgReal fromInt;  // the temporary of an active iint operand

    Operand() = default;
    Operand(const Operand&) = delete;
    Operand& operator=(const Operand&) = delete;
    bool isAddress() const { return kind == Address; }
    bool isActive() const { return kind == Address && cell->isActive(); }
};

// Sorts o into out; answers false for a refused operand (no Python error left pending), and false
// with RuntimeError pending for a value of a recording open on another thread.
bool classifyOperand(PyObject* o, Operand& out);

// What a number slot answers for an operand classification refused: NotImplemented, or null when
// the classification left an error pending.
inline PyObject* refusedOperand() {
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NOTIMPLEMENTED;
}

// The interpreter's float(obj) as a double; false with the Python error pending. A complex number
// (isComplexNumber) is refused with TypeError, never read as its real part.
bool pyFloatConversion(PyObject* obj, double& out);

// The kind of o's NumPy dtype ('f', 'c', 'i', ...; 0 for no NumPy value, and for floats, ints and the
// module's values) and, where itemsize is given, its size in bytes. Leaves no Python error pending.
char numpyDtypeKind(PyObject* o, long* itemsize = nullptr);

// Whether o is a complex number: a Python complex (NumPy's complex128 among them) or a value whose
// NumPy dtype is complex (complex64 and clongdouble scalars, a 0-d complex array), whatever its
// imaginary part. Leaves no Python error pending.
bool isComplexNumber(PyObject* o);

// Raises TypeError saying that o, a complex number, is no real number (`where` names the door, or
// is null); false always, so that a caller can return it.
bool refuseComplexNumber(PyObject* o, const char* where = nullptr);

// A number read as a double where a real number is asked: a complex number refused as
// refuseComplexNumber does, anything else through PyFloat_AsDouble. False with the error pending.
bool pyRealAsDouble(PyObject* o, double& out, const char* where = nullptr);

// Encodes a str as UTF-8 into out; false with the Python error pending for a non-str.
bool pyStrToUtf8(PyObject* str, std::string& out);

// The record behind the capsule "_vexa_ng._C_API".
struct NgCApi {
    uint64_t version;
    int (*NgReal_Check)(PyObject*);
    PyObject* (*NgReal_New)(NgReal*);
    PyObject* (*NgReal_FromDouble)(NgReal*);
    int (*NgReal_MaskAssign)(PyObject*, NgReal*);
    int (*NgBool_Check)(PyObject*);
    PyObject* (*NgBool_New)(NgBool*);
    PyObject* (*NgBool_FromBool)(NgBool*);
    int (*NgBool_MaskAssign)(PyObject*, NgBool*);
    int (*NgInt_Check)(PyObject*);
    PyObject* (*NgInt_New)(NgInt*);
    PyObject* (*NgInt_FromInt64)(NgInt*);
    int (*NgInt_MaskAssign)(PyObject*, NgInt*);
};
extern NgCApi g_capi;

}  // namespace vexa_py
