/*
 * Makes, releases, tests and converts the values behind the Python types idouble, ibool and iint.
 * A maker takes an object from its type's pool, stamps it with the owner from ownerNow, copies the
 * value and, while recording, has the engine bind the new cell. Deallocation reads that owner to
 * decide whether the cell can be unbound now or the object must be held back, and a released
 * object of the exact type returns to the pool. Masked assignment and operand classification reach
 * cells through the checked accessors, which refuse a value of a recording open on another thread.
 * The table at the end hands the checks, makers and masked assignments to other extension code.
 */
#include "core/objects.h"

#include <cstring>

namespace vexa_py {

KeptType g_idouble;
KeptType g_ibool;
KeptType g_iint;

namespace {

// A pool holding 512 objects takes no more: the next release of that type goes to the type's free
// slot instead.
constexpr int kPoolCapacity = 512;

// A stack of released objects of one exact type; each keeps its reference to its type.
struct ObjectFreeList {
    // Only items[0] to items[count - 1] are live; slots above keep stale pointers and must not be
    // read.
    PyObject* items[kPoolCapacity];
    int count = 0;
};

// One pool per type, shared by all threads and changed here without a lock, so callers must hold
// the interpreter lock.
ObjectFreeList g_realPool;
ObjectFreeList g_boolPool;
ObjectFreeList g_intPool;

// A pool that runs dry is where a thread hands its values elsewhere (a pipeline to a worker): what
// the thread's recording holds back is let go first, to the pool.
[[gnu::noinline]] PyObject* takeNewObject(ObjectFreeList& pool, const KeptType& kept) {
    // Draining can push objects into this very pool, so the count is tested again before fresh
    // memory is asked for.
    drainHeld();
    if (pool.count > 0) {
        PyObject* o = pool.items[--pool.count];
        // The object's count had fallen to zero when it was released, so it is set rather than
        // incremented. The type's count stays untouched because the pooled object kept that
        // reference.
        Py_SET_REFCNT(o, 1);
        return o;
    }
    // A null from the allocator passes through to the maker, which returns it before touching any
    // cell.
    return kept.alloc(kept.type, 0);
}

[[gnu::always_inline]] inline PyObject* takeObject(ObjectFreeList& pool, const KeptType& kept) {
    if (pool.count > 0) [[likely]] {
        PyObject* o = pool.items[--pool.count];
        Py_SET_REFCNT(o, 1);
        return o;
    }
    return takeNewObject(pool, kept);
}

// Pools an object of the exact module type or frees it (subclass instances through their own type).
[[gnu::always_inline]] inline void poolOrFree(PyObject* o, ObjectFreeList& pool, const KeptType& kept) {
    PyTypeObject* type = Py_TYPE(o);
    // Only exact instances are pooled, since a subclass instance may have another size and another
    // free function.
    if (type == kept.type) {
        if (pool.count < kPoolCapacity) {
            pool.items[pool.count++] = o;
            return;
        }
        kept.free(o);
        // The instance owned a reference to its type. It is dropped last, through the pointer read
        // at the top, because o is already freed and this may be the type's last reference.
        Py_DECREF(type);
        return;
    }
    // An object that went through holdBackObjectSlow is already untracked, hence the test.
    if (PyObject_GC_IsTracked(o)) PyObject_GC_UnTrack(o);
    auto release = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    release(o);
    Py_DECREF(type);
}

// Held-back releases (recording_owner.h) of the three object types.
void unbindReal(void* o) { VEXAPI_VarDestructor(&freshCellOf(static_cast<PyObject*>(o)).value); }
void unbindBool(void* o) { VEXAPI_BoolDestructor(&freshBoolCellOf(static_cast<PyObject*>(o)).value); }
void unbindInt(void* o) {
    // The integer entry points in late can be null, so each is tested before its call.
    if (late.iIntDestructor) late.iIntDestructor(&freshIntCellOf(static_cast<PyObject*>(o)).value);
}
void releaseReal(void* o) { poolOrFree(static_cast<PyObject*>(o), g_realPool, g_idouble); }
void releaseBool(void* o) { poolOrFree(static_cast<PyObject*>(o), g_boolPool, g_ibool); }
void releaseInt(void* o) { poolOrFree(static_cast<PyObject*>(o), g_intPool, g_iint); }

constexpr HeldKind kHeldReal{unbindReal, releaseReal};
constexpr HeldKind kHeldBool{unbindBool, releaseBool};
constexpr HeldKind kHeldInt{unbindInt, releaseInt};

// holdBack for an object being deallocated; a subclass instance is taken off the collector's lists
// first (as its release would), so that a held object is never traversed.
[[gnu::cold]] bool holdBackObjectSlow(PyObject* o, uint64_t owner, const HeldKind& kind) {
    if (PyObject_GC_IsTracked(o)) PyObject_GC_UnTrack(o);
    return holdBackSlow(o, owner, kind);
}

// The deallocation of an idouble, ibool or iint: its cell unbound where the recording that may have
// bound it sees the release, else the object held back (recording_owner.h). A value of the calling
// thread's own recording, the common case while recording, costs one engine query.
[[gnu::always_inline]] inline void releaseObject(PyObject* o, uint64_t owner, ObjectFreeList& pool,
                                                 const KeptType& kept, const HeldKind& kind) {
    if (owner != 0 && owner == t_recordingNumber) {
        // A matching number is not enough: if the engine says it is not recording now, the object
        // is offered for holding back instead of being unbound here.
        if (VEXAPI_Ctl_IsRecording()) [[likely]] {
            kind.unbind(o);
            poolOrFree(o, pool, kept);
            return;
        }
        // When holding back is declined, control falls through to the ordinary release at the end.
        if (holdBackObjectSlow(o, owner, kind)) return;
    } else if (owner != 0 && owner >= g_oldestOpen.load(std::memory_order_relaxed)) {
        if (holdBackObjectSlow(o, owner, kind)) return;
    }
    // The unbinding must come before pooling, because the next maker reuses the cell as it finds
    // it.
    if (openFlag) kind.unbind(o);
    poolOrFree(o, pool, kept);
}

}  // namespace

// The null test makes the check answer 0 while the type has not been created yet.
int NgReal_Check(PyObject* o) { return g_idouble.type && PyObject_TypeCheck(o, g_idouble.type); }
int NgBool_Check(PyObject* o) { return g_ibool.type && PyObject_TypeCheck(o, g_ibool.type); }
int NgInt_Check(PyObject* o) { return g_iint.type && PyObject_TypeCheck(o, g_iint.type); }

namespace {

// The makers, inlined into the conversions below. The owner is the calling thread's recording while
// it records (ownerNow); the flag gates the engine call that binds the fresh cell.
[[gnu::always_inline]] inline PyObject* makeRealObject(NgReal* s) {
    PyObject* o = takeObject(g_realPool, g_idouble);
    if (!o) return nullptr;
    const bool records = static_cast<bool>(recordFlag);
    // A pooled object still carries its last owner, so the word is rewritten even when the new
    // owner is 0.
    realOwnerOf(o) = ownerNow();
    NgReal& cell = freshCellOf(o);
    cell.value = s->value;
    // Without this call the object holds just the number. The value is copied beforehand in both
    // cases, so the cell reads correctly whether or not anything records.
    if (records) VEXAPI_Assign(&s->value, &cell.value, 1);
    return o;
}

[[gnu::always_inline]] inline PyObject* makeBoolObject(NgBool* s) {
    PyObject* o = takeObject(g_boolPool, g_ibool);
    if (!o) return nullptr;
    const bool records = static_cast<bool>(recordFlag);
    boolOwnerOf(o) = ownerNow();
    NgBool& cell = freshBoolCellOf(o);
    cell.value = s->value;
    if (records) callWithBytes(VEXAPI_BoolAssign, &s->value, &cell.value, 1);
    return o;
}

[[gnu::always_inline]] inline PyObject* makeIntObject(NgInt* s) {
    PyObject* o = takeObject(g_intPool, g_iint);
    if (!o) return nullptr;
    const bool records = static_cast<bool>(recordFlag);
    intOwnerOf(o) = ownerNow();
    NgInt& cell = freshIntCellOf(o);
    cell.value = s->value;
    if (records && late.iIntAssign) late.iIntAssign(&s->value, &cell.value, 1);
    return o;
}

}  // namespace

PyObject* newRealObject(NgReal* s) { return makeRealObject(s); }
PyObject* newBoolObject(NgBool* s) { return makeBoolObject(s); }
PyObject* newIntObject(NgInt* s) { return makeIntObject(s); }

// A depth, not a flag: two nested scopes bring it to 2, and engine arithmetic stays on until both
// have ended.
thread_local int t_engineArithmetic = 0;

PyObject* NgReal_FromDouble(NgReal* s) {
    // The lifetime flag is tested first to spare the engine query. A cell holding 2.5 with no
    // variable gives the float 2.5, but an idouble holding 2.5 while t_engineArithmetic is above
    // 0.
    if ((!lifetimeFlag || VEXAPI_Ctl_GetVarIdx(&s->value) == 0) && !engineArithmetic())
        return PyFloat_FromDouble(s->value);
    return makeRealObject(s);
}

PyObject* NgReal_FromDoublePlain(NgReal* s) {
    // Unlike NgReal_FromDouble, this ignores t_engineArithmetic.
    if (!lifetimeFlag || VEXAPI_Ctl_GetVarIdx(&s->value) == 0) return PyFloat_FromDouble(s->value);
    return makeRealObject(s);
}

PyObject* NgBool_FromBool(NgBool* s) {
    if (!lifetimeFlag || !VEXAPI_Ctl_BoolIsRandom(&s->value)) return PyBool_FromLong(s->value);
    return makeBoolObject(s);
}

PyObject* NgInt_FromInt64(NgInt* s) {
    if (VEXAPI_Ctl_GetVarIdx(&s->value) == 0) return PyLong_FromLongLong(s->value);
    return makeIntObject(s);
}

void idoubleDealloc(PyObject* o) { releaseObject(o, realOwnerOf(o), g_realPool, g_idouble, kHeldReal); }
void iboolDealloc(PyObject* o) { releaseObject(o, boolOwnerOf(o), g_boolPool, g_ibool, kHeldBool); }
void iintDealloc(PyObject* o) { releaseObject(o, intOwnerOf(o), g_intPool, g_iint, kHeldInt); }

int NgReal_MaskAssign(PyObject* value, NgReal* target) {
    if (NgReal_Check(value)) {
        const NgReal* source = recordCellOf(value);
        if (!source) return -1;
        target->maskAssign(*source);
        return 0;
    }
    double number = 0.0;
    // Conversion comes before any write, so a failure leaves the target as it was.
    if (!pyFloatConversion(value, number)) return -1;
    NgReal temporary(number);
    // The old value must be saved before the overwrite, since the engine call receives it.
    // Assigning 5 to a cell holding 3.0 leaves 5.0 in the cell and passes 3.0 as old.
    double old = target->value;
    target->value = number;
    if (openFlag) VEXAPI_VarMaskAssign(&temporary.value, &target->value, 1, old);
    return 0;
}

int NgBool_MaskAssign(PyObject* value, NgBool* target) {
    if (NgBool_Check(value)) {
        NgBool* cell = recordBoolCellOf(value);
        if (!cell) return -1;
        NgBool& source = *cell;
        uint8_t old = target->value;
        target->value = source.value;
        if (openFlag && late.BoolMaskAssign) late.BoolMaskAssign(&source.value, &target->value, old != 0);
        return 0;
    }
    // Python truth decides, so 2 counts as true and an empty list as false; an exception from the
    // object's own truth test gives -1.
    int truth = PyObject_IsTrue(value);
    if (truth < 0) return -1;
    NgBool temporary(truth != 0);
    uint8_t old = target->value;
    target->value = temporary.value;
    if (openFlag && late.BoolMaskAssign) late.BoolMaskAssign(&temporary.value, &target->value, old != 0);
    return 0;
}

int NgInt_MaskAssign(PyObject* value, NgInt* target) {
    if (NgInt_Check(value)) {
        NgInt* cell = recordIntCellOf(value);
        if (!cell) return -1;
        NgInt& source = *cell;
        int64_t old = target->value;
        target->value = source.value;
        if (openFlag && late.iIntMaskAssign) late.iIntMaskAssign(&source.value, &target->value, false, old);
        return 0;
    }
    // A float is refused rather than truncated. A Python bool passes, being an int subclass, so
    // True assigns 1.
    if (!PyLong_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return -1;
    }
    long long k = PyLong_AsLongLong(value);
    // -1 is also a legal value, so only a pending error marks failure, such as an int beyond 64
    // bits. The target is still unchanged then.
    if (k == -1 && PyErr_Occurred()) return -1;
    NgInt temporary(k);
    int64_t old = target->value;
    target->value = k;
    // The third argument is true for a plain Python int and false above, where the source is an
    // iint's own cell.
    if (openFlag && late.iIntMaskAssign) late.iIntMaskAssign(&temporary.value, &target->value, true, old);
    return 0;
}

bool isActiveIntOperand(PyObject* o) {
    if (isExactIdouble(o) || PyFloat_Check(o) || PyLong_Check(o)) return false;
    // The plain cell is read so that this test raises nothing. A value owned elsewhere simply
    // answers true, and the refusal comes when recordIntCellOf is called on it.
    return NgInt_Check(o) && (VEXAPI_Ctl_GetVarIdx(&plainIntCellOf(o).value) != 0 || ownedElsewhere(intOwnerOf(o)));
}

bool isNumericOperand(PyObject* o) {
    return NgReal_Check(o) || PyFloat_Check(o) || PyLong_Check(o) || NgInt_Check(o);
}

bool classifyOperand(PyObject* o, Operand& out) {
    if (isExactIdouble(o)) {
        out.cell = recordCellOf(o);
        if (!out.cell) return false;
        // An idouble is an Address even with no variable; Operand::isActive tells the two apart.
        out.kind = Operand::Address;
        out.value = out.cell->value;
        return true;
    }
    if (PyFloat_Check(o)) {
        out.kind = Operand::Value;
        out.value = PyFloat_AsDouble(o);
        return true;
    }
    if (PyLong_Check(o)) {
        // Large ints round to the nearest double: 9007199254740993 becomes 9007199254740992.
        double v = PyLong_AsDouble(o);
        if (v == -1.0 && PyErr_Occurred()) {
            // An int too large for a double, such as 10**400, has its OverflowError cleared, so
            // refusedOperand answers NotImplemented instead of raising.
            PyErr_Clear();
            out.kind = Operand::Refused;
            return false;
        }
        out.kind = Operand::Value;
        out.value = v;
        return true;
    }
    // Exact idoubles were handled first as the quick case; this catches subclass instances.
    if (NgReal_Check(o)) {
        out.cell = recordCellOf(o);
        if (!out.cell) return false;
        out.kind = Operand::Address;
        out.value = out.cell->value;
        return true;
    }
    if (NgInt_Check(o)) {
        NgInt* cell = recordIntCellOf(o);
        if (!cell) return false;
        NgInt& i = *cell;
        if (VEXAPI_Ctl_GetVarIdx(&i.value) != 0) {
            out.kind = Operand::Address;
            // The cell now points into out itself, so it is valid only as long as out lives, which
            // is why Operand cannot be copied.
            out.cell = &out.fromInt.fromInt(i);
            out.value = out.cell->value;
        } else {
            out.kind = Operand::Value;
            out.value = static_cast<double>(i.value);
        }
        return true;
    }
    out.kind = Operand::Refused;
    return false;
}

char numpyDtypeKind(PyObject* o, long* itemsize) {
    if (itemsize) *itemsize = 0;
    // These types answer 0 without attribute lookups. That includes NumPy's float64, a subclass of
    // float, although it has a dtype.
    if (PyFloat_Check(o) || PyLong_Check(o) || NgReal_Check(o) || NgInt_Check(o) || NgBool_Check(o) ||
        PyUnicode_Check(o) || PyBytes_Check(o))
        return 0;
    PyObject *type, *value, *traceback;
    // The caller's pending error is set aside because the lookups below may raise errors of their
    // own; it is put back at the end.
    PyErr_Fetch(&type, &value, &traceback);
    char kind = 0;
    // The test goes by attribute, so it works without NumPy, and an object with no dtype yields 0.
    if (PyObject* dtype = PyObject_GetAttrString(o, "dtype")) {
        if (PyObject* k = PyObject_GetAttrString(dtype, "kind")) {
            std::string text;
            if (pyStrToUtf8(k, text) && text.size() == 1) kind = text[0];
            Py_DECREF(k);
        }
        if (itemsize) {
            if (PyObject* size = PyObject_GetAttrString(dtype, "itemsize")) {
                *itemsize = PyLong_AsLong(size);
                Py_DECREF(size);
            }
        }
        Py_DECREF(dtype);
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return kind;
}

bool isComplexNumber(PyObject* o) {
    // NumPy's other complex scalars and 0-d arrays are no Python complex; their dtype says what they are.
    return PyComplex_Check(o) || numpyDtypeKind(o) == 'c';
}

bool refuseComplexNumber(PyObject* o, const char* where) {
    PyObject* name = PyType_GetName(Py_TYPE(o));
    // With where set to "pow" the message starts "pow: a real number is required"; with null the
    // prefix vanishes.
    PyErr_Format(PyExc_TypeError,
                 "%s%sa real number is required, not a complex number (%S of type %S): a complex value is never "
                 "read as its real part; pass z.real or abs(z) if one of those is meant",
                 where ? where : "", where ? ": " : "", o, name ? name : Py_None);
    Py_XDECREF(name);
    return false;
}

bool pyRealAsDouble(PyObject* o, double& out, const char* where) {
    if (isComplexNumber(o)) return refuseComplexNumber(o, where);
    out = PyFloat_AsDouble(o);
    // A genuine -1.0 succeeds because no error is pending. Callers must therefore enter with no
    // error set, or -1.0 would be taken for a failure.
    return !(out == -1.0 && PyErr_Occurred());
}

bool pyFloatConversion(PyObject* obj, double& out) {
    if (isComplexNumber(obj)) return refuseComplexNumber(obj);
    // This accepts what Python's float() accepts, including a string such as "2.5", which
    // pyRealAsDouble refuses.
    PyObject* f = PyNumber_Float(obj);
    if (!f) return false;
    out = PyFloat_AsDouble(f);
    Py_DECREF(f);
    return true;
}

bool pyStrToUtf8(PyObject* str, std::string& out) {
    if (!PyUnicode_Check(str)) {
        PyErr_SetString(PyExc_TypeError, "expected a str");
        return false;
    }
    Py_ssize_t length = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(str, &length);
    if (!bytes) return false;
    // The explicit length keeps embedded null characters, and the copy frees the caller from the
    // lifetime of str, which owns the bytes.
    out.assign(bytes, static_cast<size_t>(length));
    return true;
}

// Entries are positional and must follow the field order of NgCApi. Swapping newRealObject and
// NgReal_FromDouble would still compile, as their signatures match.
NgCApi g_capi = {
    2,
    NgReal_Check, newRealObject, NgReal_FromDouble, NgReal_MaskAssign,
    NgBool_Check, newBoolObject, NgBool_FromBool, NgBool_MaskAssign,
    NgInt_Check, newIntObject, NgInt_FromInt64, NgInt_MaskAssign,
};

}  // namespace vexa_py
