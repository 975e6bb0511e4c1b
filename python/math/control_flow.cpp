// Recorded control flow: the selection iif, the logical functions, lookups by an active value
// (lower_bound, get), assignment under the branch mask, the branch-scope types and the context
// manager that suspends recording.
#include <cmath>
#include <cstdlib>
#include <exception>
#include <new>

#include "core/bool_operands.h"
#include "core/kernels.h"
#include "core/objects.h"
#include "core/trace.h"
#include "math/control_functions.h"
#include "math/control_types.h"

namespace vexa_py {

namespace {

// ---- iif and the logical functions ----

PyObject* iifIntegers(const NgBool& c, IntOperand& a, IntOperand& b) {
    // Both arms are read as integer cells, so a plain Python int and an iint take the same path
    // below.
    const NgInt& A = a.cellFor();
    const NgInt& B = b.cellFor();
    NgInt r(0);
    constructIntResult(r);
    // The select is recorded only while recordFlag is set, but the next line computes the value in
    // any case, so the returned iint holds the right number on a thread that does not record.
    if (recordFlag) VEXAPI_iIntIf(c.asBool(), &A.value, &B.value, &r.value);
    r.value = c.value ? A.value : B.value;
    return NgInt_FromInt64(&r);
}

// Blends two bools out of logical operations, r = (c and a) or (not c and b). With c=1, a=0, b=1:
// n=0, t1=0, t2=0, so r=0, which is a. With c=0 the same inputs give n=1, t1=1, t2=0, so r=1,
// which is b.
PyObject* iifBools(const NgBool& c, BoolOperand& a, BoolOperand& b) {
    NgBool n(kResultCell), t1(kResultCell), t2(kResultCell), r(kResultCell);
    recordBoolNot(n, c, nullptr);
    recordBoolBinary(t1, kBoolAnd, n, b.cellFor(), nullptr);
    recordBoolBinary(t2, kBoolAnd, c, a.cellFor(), nullptr);
    recordBoolBinary(r, kBoolOr, t2, t1, nullptr);
    return NgBool_FromBool(&r);
}

// An operand as a cell: its own cell, or a constant cell in holder.
const NgReal& realCell(const Operand& o, LazyCell<NgReal>& holder) {
    // The reference returned points either at the operand's own cell or into holder, so the caller
    // must keep both alive for as long as it uses the result.
    if (o.isAddress()) return *o.cell;
    return holder.emplace(o.value);
}

// Tries the branch types from narrowest to widest: integers, then bools, then reals. The order
// matters because each step that does not match falls through to the next, and the real path at
// the end takes whatever numbers remain.
PyObject* iif(PyObject*, PyObject* args) {
    PyObject *cond, *a, *b;
    if (!PyArg_ParseTuple(args, "OOO:iif", &cond, &a, &b)) return nullptr;
    // Checked before any classification, so that a refused operand leaves with the error already
    // set and nothing has been recorded for it.
    if (refuseForeignValue(cond) || refuseForeignValue(a) || refuseForeignValue(b)) return nullptr;
    BoolOperand oc;
    if (!classifyBoolOperand(cond, oc)) {
        // The general message is set only when the classifier left no error of its own; a more
        // precise one is kept. The same pattern recurs in the functions below.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "iif condition must be ibool or bool");
        return nullptr;
    }
    const NgBool& c = oc.cellFor();
    // At least one branch must be an iint to enter. Two plain Python ints skip this block and are
    // handled as reals, so iif(c, 1, 2) returns an idouble rather than an iint.
    if (NgInt_Check(a) || NgInt_Check(b)) {
        IntOperand ia, ib;
        classifyIntOperand(a, ia);
        classifyIntOperand(b, ib);
        // Refused means that the classifier has already set the Python error, unlike an operand
        // that merely is not an integer, which may still fit a later path.
        if (ia.kind == IntOperand::Refused || ib.kind == IntOperand::Refused) return nullptr;
        if (ia.ok() && ib.ok()) return iifIntegers(c, ia, ib);
        // Reached when one branch is an iint and the other is not an integer. Only an active
        // integer is an error here; an inactive one goes on to the paths below, where it can serve
        // as a real constant.
        if (isActiveIntOperand(a) || isActiveIntOperand(b)) {
            PyErr_SetString(PyExc_TypeError,
                            "iif: an ACTIVE iint branch beside a float/idouble branch is not supported (the engine "
                            "deletes iIf(cond, iint, double), vexa-ng #955). Convert explicitly: iif(c, "
                            "vexa.idouble(i), x) records the int -> double conversion; two iint/int branches record "
                            "an int blend.");
            return nullptr;
        }
    }
    // A plain bool counts as a bool branch only beside an ibool or another plain bool. Beside a
    // float it skips this block and is read as a number.
    if (NgBool_Check(a) || NgBool_Check(b) || (PyBool_Check(a) && PyBool_Check(b))) {
        BoolOperand ba, bb;
        if (classifyBoolOperand(a, ba) && classifyBoolOperand(b, bb)) return iifBools(c, ba, bb);
        if (PyErr_Occurred()) return nullptr;
    }
    Operand da, db;
    if (!classifyOperand(a, da) || !classifyOperand(b, db)) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "iif branches must be numeric scalars");
        return nullptr;
    }
    // The holders are declared ahead of the references because A and B may point into them until
    // recordSelect has run.
    LazyCell<NgReal> ha, hb;
    const NgReal& A = realCell(da, ha);
    const NgReal& B = realCell(db, hb);
    // The call site is looked up only while tracing; otherwise the null pointer tells the recorder
    // that there is none.
    const CallSiteRecord* site = isTracing() ? captureCallSite("iif") : nullptr;
    NgReal r(kResultCell);
    recordSelect(r, c, A, B, site);
    return NgReal_FromDouble(&r);
}

// Shared body of iand, ior and ixor. The format carries the function's name after the colon, so an
// argument-count error names the function the user called.
PyObject* logical(PyObject* args, const char* format, int op) {
    PyObject *a, *b;
    if (!PyArg_ParseTuple(args, format, &a, &b)) return nullptr;
    return recordBoolOperation(a, b, op);
}

PyObject* iand(PyObject*, PyObject* args) { return logical(args, "OO:iand", kBoolAnd); }
PyObject* ior(PyObject*, PyObject* args) { return logical(args, "OO:ior", kBoolOr); }
PyObject* ixor(PyObject*, PyObject* args) { return logical(args, "OO:ixor", kBoolXor); }

// Three cases: a plain bool is negated directly, an ibool is recorded, and anything else goes
// through its Python truth value and gives a plain bool with nothing recorded.
PyObject* inot(PyObject*, PyObject* x) {
    if (PyBool_Check(x)) return PyBool_FromLong(x == Py_False);
    if (!NgBool_Check(x)) {
        if (refuseForeignValue(x)) return nullptr;  // its truth test raises the thread rule's error
        int truth = PyObject_IsTrue(x);
        // A negative result means the truth test raised. That error is replaced by a TypeError, so
        // the caller sees one kind of failure whatever the object raised.
        if (truth < 0) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "inot expects ibool or bool");
            return nullptr;
        }
        return PyBool_FromLong(!truth);
    }
    // A null cell means the lookup failed with the Python error set, so it has to be tested before
    // the cell is dereferenced.
    const NgBool* cell = recordBoolCellOf(x);
    if (!cell) return nullptr;
    const CallSiteRecord* site = isTracing() ? captureCallSite("inot") : nullptr;
    NgBool r(kResultCell);
    recordBoolNot(r, *cell, site);
    return NgBool_FromBool(&r);
}

// ---- arrays of active doubles ----

// Cells constructed in place once and never moved, so the engine can read them as a client array.
class RealArray {
public:
    // An empty array owns no memory. reserve must succeed before the first append.
    RealArray() = default;
    // Copying is disabled because two arrays would otherwise destroy and free the same cells.
    RealArray(const RealArray&) = delete;
    RealArray& operator=(const RealArray&) = delete;
    // The cells were built by placement new in raw memory, so each needs an explicit destructor
    // call before the block is freed. Only the first size_ slots hold objects; they are destroyed
    // last to first, as a C++ array would be.
    ~RealArray() {
        for (size_t i = size_; i > 0; --i) cells_[i - 1].~NgReal();
        std::free(cells_);
    }
    // Call it once, with the final element count: it neither grows nor releases an earlier block.
    // Zero is raised to one because malloc(0) may return null, which would look like running out
    // of memory.
    bool reserve(size_t n) {
        cells_ = static_cast<NgReal*>(std::malloc((n ? n : 1) * sizeof(NgReal)));
        return cells_ != nullptr;
    }
    // Neither append checks the capacity, so the caller must not add more elements than it
    // reserved.
    NgReal& appendCopy(const NgReal& s) { return *new (&cells_[size_++]) NgReal(s); }
    NgReal& appendConstant(double v) { return *new (&cells_[size_++]) NgReal(v); }
    size_t size() const { return size_; }
    NgReal& operator[](size_t i) { return cells_[i]; }
    // Points at the number inside the first cell, which is the address the engine calls take. An
    // empty array gives null, since no cell has been constructed.
    const double* base() const { return size_ ? &cells_[0].value : nullptr; }

private:
    NgReal* cells_ = nullptr;
    // Counts the constructed cells, not the capacity; the destructor relies on this when filling
    // stops halfway.
    size_t size_ = 0;
};

// Fills array from a list, tuple or (through NumPy's ravel) array-like of numbers. anyActive, when
// given, tells whether an element is random or differentiable. False with a Python error.
bool collectRealArray(PyObject* source, RealArray& array, bool* anyActive) {
    // Both routes below produce a new list owned by this function, so every exit after the null
    // check has to release it. Working on that list also keeps the length fixed while elements are
    // classified, even if the source changes.
    PyObject* list = nullptr;
    if (PyList_Check(source) || PyTuple_Check(source)) {
        list = PySequence_List(source);
    } else if (!g_numpy) {
        PyErr_SetString(PyExc_TypeError, "array must be a list or tuple of numbers (NumPy is not available)");
        return false;
    } else {
        // ravel flattens any shape into one dimension in row-major order, so [[1, 2], [3, 4]] is
        // read as 1, 2, 3, 4.
        PyObject* flat = PyObject_CallMethod(g_numpy, "ravel", "O", source);
        if (flat) {
            list = PySequence_List(flat);
            Py_DECREF(flat);
        }
    }
    // Covers a failed ravel as well as a failed list conversion; Python's own error is still set
    // in both cases.
    if (!list) return false;
    const Py_ssize_t n = PyList_Size(list);
    if (!array.reserve(static_cast<size_t>(n))) {
        Py_DECREF(list);
        PyErr_NoMemory();
        return false;
    }
    // Set before the loop so that an empty source reports false.
    if (anyActive) *anyActive = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Operand o;
        // PyList_GetItem lends its reference, so the item needs no release of its own. On failure
        // the cells appended so far are cleaned up by the array's destructor in the caller.
        if (!classifyOperand(PyList_GetItem(list, i), o)) {
            Py_DECREF(list);
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "array elements must be numeric");
            return false;
        }
        if (o.isAddress()) {
            NgReal& copy = array.appendCopy(*o.cell);
            if (anyActive && recordFlag) {
                // The question is put to the copy, since that is the cell the engine will read. An
                // element counts when bit 0 is set, or when bit 1 is set and bit 3 is clear: codes
                // 1, 2 and 3 count, while 8 and 10 do not. With recordFlag clear the answer stays
                // false.
                const uint64_t code = VEXAPI_Ctl_GetVarIdx(&copy.value);
                if ((code & 1) || ((code & 2) && !(code & 8))) *anyActive = true;
            }
        } else {
            // A plain number becomes a constant cell and leaves anyActive as it is.
            array.appendConstant(o.value);
        }
    }
    Py_DECREF(list);
    return true;
}

// Finds the index for one key in one of two ways. If a knot is active while recording, the index
// is built as a sum of recorded comparisons; otherwise a single engine call is recorded and the
// value comes from a binary search. On sorted knots both give the number of knots strictly below
// x.
PyObject* lowerBoundOne(RealArray& array, PyObject* x, bool anyActive) {
    Operand ox;
    if (!classifyOperand(x, ox)) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "lower_bound: x must be numeric");
        return nullptr;
    }
    LazyCell<NgReal> holder;
    // The key is put in a local cell in both cases, so the calls below have one address to read
    // whether x was active or a plain number.
    const NgReal& k = ox.isAddress() ? holder.emplace(*ox.cell) : holder.emplace(ox.value);
    const int64_t count = static_cast<int64_t>(array.size());
    // This path visits each knot and so records several operations per element. It is taken only
    // when the comparisons themselves may change between replays.
    if (anyActive && VEXAPI_Ctl_IsRecording()) {
        NgInt n(0);
        for (int64_t i = 0; i < count; ++i) {
            const NgReal& q = array[static_cast<size_t>(i)];
            NgInt zero(0), one(1);
            NgBool f(kResultCell);
            // The strict comparison leaves out knots equal to x. For knots [0, 0.5, 2] and x=0.5
            // the flags are 1, 0, 0 and the index is 1.
            if (recordFlag) VEXAPI_CmpLT(&q.value, &k.value, f.asBool());
            f.value = q.value < k.value ? 1 : 0;
            NgInt s(0);
            constructIntResult(s);
            // Turns the flag into an integer by selecting between the cells one and zero, because
            // the running count can only add integers.
            if (recordFlag) VEXAPI_iIntIf(f.asBool(), &one.value, &zero.value, &s.value);
            s.value = f.value ? 1 : 0;
            NgInt t(0);
            constructIntResult(t);
            // The sum goes into a fresh cell t, because n is still being read as an input here.
            if (recordFlag) VEXAPI_iIntAtt(&n.value, &s.value, &t.value);
            t.value = n.value + s.value;
            // n now takes over the sum: its old binding is released first, then its number is
            // replaced and the assignment from t recorded. This must follow the addition, which
            // needed the old n, and come before t goes out of scope at the end of the pass.
            if (lifetimeFlag) VEXAPI_iIntDestructor(&n.value);
            n.value = t.value;
            if (recordFlag) VEXAPI_iIntAssign(&t.value, &n.value, true);
        }
        return NgInt_FromInt64(&n);
    }
    NgInt u(0);
    constructIntResult(u);
    // Records the lookup as one operation. The value in u is then set from the search below, so it
    // is right with recording off too.
    if (recordFlag) VEXAPI_iIntLowerBound(array.base(), 1, count, &k.value, &u.value);
    // The answer stays within [lo, hi] throughout. For knots [0, 0.5, 2] and x=0.5: mid=1 is not
    // below x, so hi=1; mid=0 is below, so lo=1 and the loop ends with 1. An empty array gives 0,
    // an x above all knots gives count, and a NaN x gives 0 because each comparison is false.
    int64_t lo = 0, hi = count;
    while (lo < hi) {
        int64_t mid = lo + (hi - lo) / 2;
        // The search relies on ascending knots, which is not checked; on unsorted input the result
        // depends on which elements the halving happens to visit.
        if (k.value > array[static_cast<size_t>(mid)].value)
            lo = mid + 1;
        else
            hi = mid;
    }
    u.value = lo;
    return NgInt_FromInt64(&u);
}

// A numeric x gives a single iint, and a sequence gives a list with one iint per key. The knots
// are collected once and shared by all keys, so their cells and the anyActive answer are the same
// for the whole call.
PyObject* lowerBound(PyObject*, PyObject* args) {
    PyObject *knots, *x;
    if (!PyArg_ParseTuple(args, "OO:lower_bound", &knots, &x)) return nullptr;
    if (refuseForeignValue(x)) return nullptr;
    try {
        RealArray array;
        bool anyActive = false;
        if (!collectRealArray(knots, array, &anyActive)) return nullptr;
        if (isNumericOperand(x)) return lowerBoundOne(array, x, anyActive);
        PyObject* keys = PySequence_List(x);
        // Whatever the conversion raised is replaced by a message naming the argument, since the
        // usual cause is an x that is neither a number nor iterable.
        if (!keys) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "lower_bound: x must be numeric or a sequence");
            return nullptr;
        }
        const Py_ssize_t n = PyList_Size(keys);
        PyObject* out = PyList_New(n);
        // Testing out in the loop condition also covers a failed PyList_New: the loop is skipped,
        // keys is released and null is returned with the error set.
        for (Py_ssize_t i = 0; out && i < n; ++i) {
            PyObject* item = lowerBoundOne(array, PyList_GetItem(keys, i), anyActive);
            if (!item) {
                // Drops the partly filled list and sets out to null, so the common exit below
                // releases keys and reports the failure.
                Py_CLEAR(out);
                break;
            }
            // PyList_SetItem takes over the reference to item, so it must not be released here.
            PyList_SetItem(out, i, item);
        }
        Py_DECREF(keys);
        return out;
    } catch (const std::exception& e) {
        // A C++ exception must not unwind through the interpreter's C frames, so it is turned into
        // a Python error at this boundary.
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

// Copies the source into cells, records the read at the given index and computes the same element
// locally. No activity flag is requested, because the read is recorded the same way for active and
// constant elements.
PyObject* get(PyObject*, PyObject* args) {
    PyObject *source, *index;
    if (!PyArg_ParseTuple(args, "OO:get", &source, &index)) return nullptr;
    if (refuseForeignValue(index)) return nullptr;
    if (Py_TYPE(source) == g_boolArrayNG.type) {
        PyErr_SetString(PyExc_TypeError,
                        "get: the tape's reads by an index serve arrays of numbers, not a BoolArrayNG; read its "
                        "element as a number with vexa.get(vexa.where_arr(array, 1.0, 0.0), i) (> 0.5 gives the "
                        "ibool), which records the lookup");
        return nullptr;
    }
    try {
        RealArray array;
        if (!collectRealArray(source, array, nullptr)) return nullptr;
        IntOperand oi;
        classifyIntOperand(index, oi);
        // A refused index already carries its error; an index that is simply not an integer gets
        // the message below.
        if (oi.kind == IntOperand::Refused) return nullptr;
        if (!oi.ok()) {
            PyErr_SetString(PyExc_TypeError, "get: index must be iint or int");
            return nullptr;
        }
        const NgInt& i = oi.cellFor();
        const int64_t count = static_cast<int64_t>(array.size());
        NgReal r(kResultCell);
        // The engine receives the index as given; the clamping below applies only to the value
        // computed here.
        if (recordFlag) VEXAPI_iIntArrayGetD(array.base(), 1, count, &i.value, &r.value);
        // An empty array has no element to clamp to, so the value is 0.0 instead of an IndexError.
        if (count == 0) {
            r.value = 0.0;
        } else {
            // An index outside the array is moved to the nearest end. With three elements, -1
            // reads element 0 and 7 reads element 2, so a negative index does not count from the
            // end as it does in Python.
            int64_t at = i.value < 0 ? 0 : (i.value >= count ? count - 1 : i.value);
            r.value = array[static_cast<size_t>(at)].value;
        }
        return NgReal_FromDouble(&r);
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

// Works on a copy of the target, so the object passed in keeps its value and the result comes back
// as a new one.
PyObject* maskedAssign(PyObject*, PyObject* args) {
    PyObject *target, *value;
    if (!PyArg_ParseTuple(args, "OO:masked_assign", &target, &value)) return nullptr;
    Operand ot, ov;
    if (!classifyOperand(target, ot) || !classifyOperand(value, ov)) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "masked_assign expects idouble/float operands");
        return nullptr;
    }
    LazyCell<NgReal> holder;
    NgReal& t = ot.isAddress() ? holder.emplace(*ot.cell) : holder.emplace(ot.value);
    // Saved before the overwrite, because both engine calls take the target's previous number as
    // an argument.
    const double old = t.value;
    t.value = ov.value;
    // An active value is passed by the address of its cell, which ties the result to it; a plain
    // number has no cell and is passed as a literal.
    if (ov.isAddress()) {
        if (lifetimeFlag) VEXAPI_VarMaskAssign(&ov.cell->value, &t.value, 0, old);
    } else {
        if (recordFlag) VEXAPI_VarAssignLiteral(ov.value, &t.value, old);
    }
    return newRealObject(&t);
}

// ---- branch scopes ----

struct FunctionBranchManagerObject {
    // The scope below belongs to this object: it is allocated in functionManagerNew and deleted in
    // functionManagerDealloc. If-managers built on it borrow the pointer.
    PyObject_HEAD
    BranchScope* branchScope;
};

// State of one if/elif/else chain. functionScope is borrowed from the function manager, while
// ifScope is held by value and carries taken, the flag that says whether an earlier arm's
// condition was true.
struct IfRecord {
    BranchScope* functionScope;
    IfScope ifScope;
};

struct IfBranchManagerObject {
    PyObject_HEAD
    IfRecord* ifRecord;
    // A strong reference that keeps the function manager, and so the scope ifRecord borrows from
    // it, alive until this object is gone.
    PyObject* manager;
};

struct PassiveObject {
    // paused is 1 only between an enter that really stopped the recording and the matching exit.
    PyObject_HEAD
    int32_t paused;
};

// The type is read first because o is gone after tp_free. Instances of types built from a spec
// hold a reference to their type, which is released last.
void freeObject(PyObject* o) {
    PyTypeObject* type = Py_TYPE(o);
    reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(o);
    Py_DECREF(type);
}

// The standard allocator fills the object with zeros, so the pointer fields start as null and the
// deallocators can run on a half-built object.
PyObject* allocate(PyTypeObject* type) {
    return reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc))(type, 0);
}

PyObject* functionManagerNew(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* o = allocate(type);
    if (!o) return nullptr;
    auto* m = reinterpret_cast<FunctionBranchManagerObject*>(o);
    m->branchScope = new (std::nothrow) BranchScope{};
    // Releasing o runs functionManagerDealloc, which finds a null branchScope and skips the engine
    // call and the delete.
    if (!m->branchScope) {
        Py_DECREF(o);
        return PyErr_NoMemory();
    }
    // Begun as the engine begins a scope on a thread that does not record (the statement runs, nothing
    // has returned), so that a scope made in a pause reads alike whatever other threads do.
    if (recordFlag)
        VEXAPI_iVarBranchFunctionBegin(m->branchScope);
    else
        *m->branchScope = BranchScope{ScopeBool{1, 0}, ScopeBool{0, 0}, ScopeBool{1, 0}};
    return o;
}

void functionManagerDealloc(PyObject* o) {
    auto* m = reinterpret_cast<FunctionBranchManagerObject*>(o);
    if (m->branchScope) {
        // The scope is closed before its memory is deleted, since the engine call still works on
        // it.
        if (recordFlag) VEXAPI_iVarBranchFunctionEnd(m->branchScope);
        delete m->branchScope;
        m->branchScope = nullptr;
    }
    freeObject(o);
}

PyObject* shouldReturnNow(PyObject* self, PyObject*) {
    auto* m = reinterpret_cast<FunctionBranchManagerObject*>(self);
    // The flag starts at 1, so without a recording the answer is True and the function returns at
    // once, as ordinary Python would. While recording, the engine is given the flag to set.
    uint8_t flag = 1;
    if (VEXAPI_Ctl_IsRecording() && m->branchScope) VEXAPI_iVarBranchFunctionReturn(m->branchScope, &flag);
    return PyBool_FromLong(flag != 0);
}

PyObject* ifManagerNew(PyTypeObject* type, PyObject* args, PyObject*) {
    PyObject* manager = nullptr;
    if (!PyArg_ParseTuple(args, "O:IfBranchManager", &manager)) return nullptr;
    // Demands the exact type, because the cast that follows relies on that object layout, and a
    // live scope, because the record will point to it.
    if (!Py_IS_TYPE(manager, g_functionBranchManagerType) ||
        !reinterpret_cast<FunctionBranchManagerObject*>(manager)->branchScope) {
        PyErr_SetString(PyExc_TypeError, "IfBranchManager expects a FunctionBranchManager");
        return nullptr;
    }
    PyObject* o = allocate(type);
    if (!o) return nullptr;
    auto* m = reinterpret_cast<IfBranchManagerObject*>(o);
    // Cleared so that the failure path below can release o before a manager has been stored.
    m->manager = nullptr;
    m->ifRecord = new (std::nothrow) IfRecord{};
    if (!m->ifRecord) {
        Py_DECREF(o);
        return PyErr_NoMemory();
    }
    // Only the pointer is copied; the reference taken on manager further down is what keeps it
    // valid.
    m->ifRecord->functionScope = reinterpret_cast<FunctionBranchManagerObject*>(manager)->branchScope;
    if (recordFlag)
        VEXAPI_iVarBranchIfBegin(&m->ifRecord->ifScope, m->ifRecord->functionScope);
    else
        m->ifRecord->ifScope.outer = m->ifRecord->functionScope->current;  // as the engine's, unrecorded
    // Cleared after the scope has begun, so that the chain starts with no arm taken.
    m->ifRecord->ifScope.taken.value = 0;
    Py_INCREF(manager);
    m->manager = manager;
    return o;
}

void ifManagerDealloc(PyObject* o) {
    auto* m = reinterpret_cast<IfBranchManagerObject*>(o);
    if (m->ifRecord) {
        // Needs the function scope, so it has to come before the manager is released: that release
        // may be the last one and would delete the scope.
        if (recordFlag) VEXAPI_iVarBranchIfEnd(m->ifRecord->functionScope, &m->ifRecord->ifScope);
        delete m->ifRecord;
        m->ifRecord = nullptr;
    }
    Py_CLEAR(m->manager);
    freeObject(o);
}

// The condition of an arm as a bool cell; false with the TypeError set.
bool conditionCell(PyObject* cond, BoolOperand& out) {
    if (refuseForeignValue(cond)) return false;
    if (classifyBoolOperand(cond, out)) return true;
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "condition must be ibool or bool");
    return false;
}

// Starts the chain: taken is overwritten with this condition, not combined with an earlier one.
// run defaults to the condition's present value, which is the answer when nothing is recorded;
// while recording, the engine may change it so that the body runs regardless.
PyObject* ifArm(PyObject* self, PyObject* cond) {
    IfRecord& r = *reinterpret_cast<IfBranchManagerObject*>(self)->ifRecord;
    BoolOperand oc;
    if (!conditionCell(cond, oc)) return nullptr;
    const NgBool& c = oc.cellFor();
    r.ifScope.taken.value = c.value;
    uint8_t run = c.value;
    if (recordFlag) VEXAPI_iVarBranchIf(c.asBool(), r.functionScope, &r.ifScope, &run);
    return PyBool_FromLong(run != 0);
}

PyObject* elifArm(PyObject* self, PyObject* cond) {
    IfRecord& r = *reinterpret_cast<IfBranchManagerObject*>(self)->ifRecord;
    BoolOperand oc;
    if (!conditionCell(cond, oc)) return nullptr;
    const NgBool& c = oc.cellFor();
    // Runs only if no earlier arm was taken and this condition holds, so run must be worked out
    // before taken is updated. For if False, elif True, elif True, else, the run values are 0, 1,
    // 0, 0 when not recording.
    uint8_t run = (!r.ifScope.taken.value && c.value) ? 1 : 0;
    // The engine gets the scope with taken as the earlier arms left it; this arm's condition is
    // merged in afterwards.
    if (recordFlag) VEXAPI_iVarBranchIfElse(c.asBool(), r.functionScope, &r.ifScope, &run);
    r.ifScope.taken.value = (r.ifScope.taken.value || c.value) ? 1 : 0;
    return PyBool_FromLong(run != 0);
}

// Takes no condition and leaves taken unchanged, so it belongs at the end of the chain.
PyObject* elseArm(PyObject* self, PyObject*) {
    IfRecord& r = *reinterpret_cast<IfBranchManagerObject*>(self)->ifRecord;
    uint8_t run = r.ifScope.taken.value ? 0 : 1;
    if (recordFlag) VEXAPI_iVarBranchElse(r.functionScope, &r.ifScope, &run);
    return PyBool_FromLong(run != 0);
}

// ---- passive ----

PyObject* passiveNew(PyTypeObject* type, PyObject*, PyObject*) {
    // Constructor arguments are accepted and ignored. Nothing is paused until __enter__ runs.
    PyObject* o = allocate(type);
    if (o) reinterpret_cast<PassiveObject*>(o)->paused = 0;
    return o;
}

void passiveDealloc(PyObject* o) { freeObject(o); }

PyObject* passiveEnter(PyObject* self, PyObject*) {
    auto* p = reinterpret_cast<PassiveObject*>(self);
    // Pauses only a recording that is running. In a nested block with its own passive object the
    // inner enter finds it already paused and keeps paused at 0, so the inner exit does not resume
    // too early.
    if (VEXAPI_Ctl_IsRecording()) {
        VEXAPI_Ctl_PauseRecording();
        p->paused = 1;
    }
    // Returning None means that a name bound by `with ... as` receives None.
    Py_RETURN_NONE;
}

PyObject* passiveExit(PyObject* self, PyObject*) {
    auto* p = reinterpret_cast<PassiveObject*>(self);
    // Resumes only what this object paused. Clearing the flag makes a second exit do nothing.
    if (p->paused == 1) {
        VEXAPI_Ctl_ResumeRecording();
        p->paused = 0;
        drainHeld();  // values of the recording released in the block
    }
    // None is false to the with statement, so an exception raised in the block carries on after
    // the recording has resumed.
    Py_RETURN_NONE;
}

// ---- types ----

PyMethodDef kFunctionManagerMethods[] = {
    {"should_return_now", shouldReturnNow, METH_NOARGS,
     "should_return_now() -> bool. Whether the recorded early-return condition has fired. Used by "
     "@vexa.branching_function; call vexa.vexa_early_return() rather than this directly."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kIfManagerMethods[] = {
    {"if_", ifArm, METH_O,
     "if_(cond) -> bool. Open a recorded if-arm on an active condition. Both arms are recorded; replay selects by "
     "the condition as evaluated that replay."},
    {"elif_", elifArm, METH_O, "elif_(cond) -> bool. Open a further recorded arm."},
    {"else_", elseArm, METH_NOARGS, "else_() -> bool. Open the fallback arm."},
    {nullptr, nullptr, 0, nullptr},
};

// __exit__ uses METH_VARARGS because the with statement passes it three exception arguments, which
// passiveExit ignores.
PyMethodDef kPassiveMethods[] = {
    {"__enter__", passiveEnter, METH_NOARGS, nullptr},
    {"__exit__", passiveExit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

const char kFunctionManagerDoc[] =
    "FunctionBranchManager -- the machinery behind @vexa.branching_function.\n\n"
    "Lets a whole Python function return early on an active condition without freezing the branch: each exit is "
    "recorded, and replay selects among them. Use the decorator and vexa.vexa_early_return() rather than this "
    "class directly.";

const char kIfManagerDoc[] =
    "IfBranchManager -- recorded if/elif/else over active conditions.\n\n"
    "The imperative spelling of vexa.iif() for multi-arm decisions: every arm is recorded and replay selects by "
    "the condition as evaluated THAT replay, instead of the direction a plain `if` took at record time.";

const char kPassiveDoc[] =
    "passive() -- a CONTEXT MANAGER that suspends recording.\n\n"
    "    with vexa.passive():\n"
    "        log(float(x))            # arithmetic here is NOT recorded\n\n"
    "Inside the block vexa.is_recording() is False and operations on active values are not appended to the tape; "
    "recording resumes on exit (measured). A value written in place inside the block (an ArrayNG element, a[i] = v) "
    "holds the number written, a constant of the tape, whatever it held before. Values of the recording may be "
    "released inside the block: their memory is kept from reuse until the recording resumes and unbinds them, so no "
    "value made later reads as one of them.\n\n"
    "It takes no meaningful argument: `vexa.passive(x)` returns the context manager, NOT the value of x. For the "
    "passive value of an active number call x.val(). For choosing between branches use vexa.iif() -- suspending "
    "the recording around a decision freezes it exactly as `if` does.";

// Construction and release go through these slots, which keeps each engine begin call paired with
// the object's lifetime rather than with a separate method call.
PyType_Slot kFunctionManagerSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(functionManagerDealloc)},
    {Py_tp_new, reinterpret_cast<void*>(functionManagerNew)},
    {Py_tp_methods, kFunctionManagerMethods},
    {Py_tp_doc, const_cast<char*>(kFunctionManagerDoc)},
    {0, nullptr},
};

PyType_Slot kIfManagerSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(ifManagerDealloc)},
    {Py_tp_new, reinterpret_cast<void*>(ifManagerNew)},
    {Py_tp_methods, kIfManagerMethods},
    {Py_tp_doc, const_cast<char*>(kIfManagerDoc)},
    {0, nullptr},
};

PyType_Slot kPassiveSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(passiveDealloc)},
    {Py_tp_new, reinterpret_cast<void*>(passiveNew)},
    {Py_tp_methods, kPassiveMethods},
    {Py_tp_doc, const_cast<char*>(kPassiveDoc)},
    {0, nullptr},
};

PyType_Spec kFunctionBranchManagerSpec = {"vexa._vexa_ngg.FunctionBranchManager",
                                          sizeof(FunctionBranchManagerObject), 0, Py_TPFLAGS_DEFAULT,
                                          kFunctionManagerSlots};
// Without Py_TPFLAGS_BASETYPE the types cannot be subclassed, which fits the exact type check in
// ifManagerNew. No garbage-collector support is needed: an if-manager refers to a function
// manager, which holds no Python objects, so no cycle can form.
PyType_Spec kIfBranchManagerSpec = {"vexa._vexa_ngg.IfBranchManager", sizeof(IfBranchManagerObject), 0,
                                    Py_TPFLAGS_DEFAULT, kIfManagerSlots};
PyType_Spec kPassiveSpec = {"vexa._vexa_ngg.passive", sizeof(PassiveObject), 0, Py_TPFLAGS_DEFAULT, kPassiveSlots};

}  // namespace

// The specs are static data, so the caller must not free the pointers.
PyType_Spec* functionBranchManagerTypeSpec() { return &kFunctionBranchManagerSpec; }
PyType_Spec* ifBranchManagerTypeSpec() { return &kIfBranchManagerSpec; }
PyType_Spec* passiveTypeSpec() { return &kPassiveSpec; }

// The implementations have internal linkage; these forwarders give the rest of the module names it
// can link to.
PyObject* moduleIif(PyObject* m, PyObject* args) { return iif(m, args); }
PyObject* moduleIand(PyObject* m, PyObject* args) { return iand(m, args); }
PyObject* moduleIor(PyObject* m, PyObject* args) { return ior(m, args); }
PyObject* moduleIxor(PyObject* m, PyObject* args) { return ixor(m, args); }
PyObject* moduleInot(PyObject* m, PyObject* x) { return inot(m, x); }
PyObject* moduleLowerBound(PyObject* m, PyObject* args) { return lowerBound(m, args); }
PyObject* moduleGet(PyObject* m, PyObject* args) { return get(m, args); }
PyObject* moduleMaskedAssign(PyObject* m, PyObject* args) { return maskedAssign(m, args); }

const char kDocIif[] =
    "iif(cond, a, b) -> idouble. RECORDED conditional: the AD-safe replacement for `a if cond else b` when cond "
    "depends on an input.\n\n"
    "Both arms are recorded and replay selects by the condition as evaluated THAT replay, per AVX lane. A plain "
    "Python conditional collapses the ibool and freezes whichever direction it took while recording.\n\n"
    "    payoff = vexa.iif(spot > strike, spot - strike, vexa.idouble(0.0))\n\n"
    "Both arms are EVALUATED (Python computes arguments before the call), so keep them cheap and free of side "
    "effects; what is conditional is which result is used, not which code runs. Derivatives flow only through the "
    "selected arm.";

const char kDocIand[] =
    "iand(a, b) -> ibool or bool. Logical AND, RECORDED: when either operand is an ibool, the result is an ibool "
    "that every replay recomputes per lane (the operation is recorded on the calling thread's open recording); "
    "with two plain operands it is the plain bool. An operand is an ibool or anything with a truth value (bool, "
    "int, float ...). Python's `and` would collapse an ibool to its record-time value; a & b on an ibool is the "
    "same operation as iand(a, b). Raises TypeError unless given exactly two arguments; an operand whose truth "
    "test raises (a NumPy array of several elements) makes it return NotImplemented instead of a result.";

const char kDocIor[] =
    "ior(a, b) -> ibool or bool. Logical OR, RECORDED: when either operand is an ibool, the result is an ibool "
    "that every replay recomputes per lane (the operation is recorded on the calling thread's open recording); "
    "with two plain operands it is the plain bool. An operand is an ibool or anything with a truth value (bool, "
    "int, float ...). Python's `or` would collapse an ibool to its record-time value; a | b on an ibool is the "
    "same operation as ior(a, b). Raises TypeError unless given exactly two arguments; an operand whose truth "
    "test raises (a NumPy array of several elements) makes it return NotImplemented instead of a result.";

const char kDocIxor[] =
    "ixor(a, b) -> ibool or bool. Logical exclusive OR, RECORDED: when either operand is an ibool, the result is "
    "an ibool that every replay recomputes per lane (the operation is recorded on the calling thread's open "
    "recording); with two plain operands it is the plain bool (a != b by truth value). An operand is an ibool or "
    "anything with a truth value (bool, int, float ...); a ^ b on an ibool is the same operation as ixor(a, b). "
    "Raises TypeError unless given exactly two arguments; an operand whose truth test raises (a NumPy array of "
    "several elements) makes it return NotImplemented instead of a result.";

const char kDocInot[] =
    "inot(x) -> ibool or bool. Logical NOT, RECORDED for an ibool: the result is an ibool that every replay "
    "recomputes per lane (the operation is recorded on the calling thread's open recording); for anything else it "
    "is the plain bool of `not x`. Python's `not` would collapse an ibool to its record-time value; ~x on an ibool "
    "is the same operation as inot(x). Raises TypeError 'inot expects ibool or bool' for an object whose truth "
    "test raises (a NumPy array of several elements).";

const char kDocLowerBound[] =
    "lower_bound(knots, x) -> iint. The std::lower_bound INSERTION INDEX of x in a sorted knot array, recorded: "
    "the count of knots strictly less than x. For knots [0,1,2,3] and x=1.7 it is 2, so the CONTAINING INTERVAL is "
    "index-1 -- an off-by-one worth writing down once. Active knots are accepted (measured), as is an active x. "
    "Read an element at the returned iint with vexa.get(array, i), which records the lookup; int() on it collapses the index to its record-time value, which is "
    "the classic wrong-interpolation bug.";

const char kDocGet[] =
    "get(array, index) -> idouble. Read an element by an ACTIVE index (an iint), recorded. Ordinary a[i] with a "
    "Python int is fine and does not need this; get() is what keeps a data-dependent lookup on the tape.";

const char kDocMaskedAssign[] =
    "masked_assign(target, value) -> idouble. Assign under the branch mask currently in effect, recorded, and "
    "RETURN the updated value -- it does not mutate in place, so use the return. TWO arguments: the mask comes "
    "from the enclosing branch scope (see @vexa.branching_function), not from a parameter. For an explicit "
    "elementwise condition over arrays use vexa.where_arr().";

}  // namespace vexa_py
