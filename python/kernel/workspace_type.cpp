// The Workspace type: the values and adjoints of one replay of a Functions kernel on 1, 2, 4 or 8
// lanes, over the type-erased adaptor of the typed workspace; the conversions of Python values to
// lane values, the handle checks, the error rows and the slot that carries a Python exception out
// of a replay callback.
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "blocks/blocks.h"
#include "core/module_globals.h"
#include "kernel/handle_types.h"
#include "kernel/kernel_objects.h"
#include "kernel/kernel_types.h"
#include "vexaNG/ComputeBlockT.h"

namespace vexa_py {

namespace {

// Turns Python calls on a Workspace into calls on its NgWsAny adaptor and the results back into
// Python objects. Setters and readers check the handle's type and value kind, the bound tape, and
// the slot's role on it before they touch a plane, and a setter converts its whole value into a
// LaneBuffers before it writes. forward and reverse hand the session to the adaptor, note on the
// Functions object whether compiled code ran, and re-raise an exception that a callback parked in
// the shared error slot. errors walks check records with a cursor and builds one tuple for each.
const char* const kBankNames[16] = {"c", "r", "d", "rd", "C", "R", "D", "RD",
                                    "b", "br", "i", "ir", "B", "BR", "I", "IR"};

// One slot for the whole module. The three pointers are owned references and change under the
// mutex; the atomic flag lets a replay that had no exception skip the lock.
struct {
    std::mutex mutex;
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    std::atomic<uint8_t> captured{0};
} g_pythonErrorSlot;

// An exact type match, so an instance of a subclass would not count as a handle.
bool isArgument(PyObject* o) { return Py_IS_TYPE(o, g_argument.type); }
bool isResult(PyObject* o) { return Py_IS_TYPE(o, g_result.type); }
// Call it after isArgument or isResult has accepted the object: anything that is not an Argument
// is read with the layout of a Result.
uint64_t codeOf(PyObject* o) {
    return isArgument(o) ? reinterpret_cast<ArgumentObject*>(o)->code : reinterpret_cast<ResultObject*>(o)->code;
}

// The value kind of a handle: its bank nibble, or for a Result on the constant pool its stamp.
int valueKindOf(PyObject* handle) {
    // The low four bits of a code are the bank and the rest is the slot. Code 42 is bank 10 ("i"),
    // slot 2; bank 10 has bits 8 and 2 set, so its kind is int.
    const uint64_t code = codeOf(handle);
    const unsigned bank = code & 15;
    // Bank 0 says nothing about the value kind, so the stamp decides; an unstamped Result counts
    // as double.
    if (bank == 0 && isResult(handle)) {
        const uint8_t stamp = reinterpret_cast<ResultObject*>(handle)->kindStamp;
        return stamp == kStampInt ? kValueInt : stamp == kStampBool ? kValueBool : kValueDouble;
    }
    if (!(bank & 8)) return kValueDouble;
    // Among the banks with bit 8, bit 2 separates int from bool: bank 11 ("ir") is int, bank 9
    // ("br") is bool.
    return (bank & 2) ? kValueInt : kValueBool;
}
const char* valueKindName(int kind) { return kind == kValueInt ? "int" : kind == kValueBool ? "bool" : "double"; }

// The banks named d, rd, D and RD: bit 2 set and bit 8 clear. In the int and bool banks bit 2
// means int instead, so testing that bit alone would be wrong.
bool differentiableBank(unsigned bank) { return bank == 2 || bank == 3 || bank == 6 || bank == 7; }
bool frozenBank(unsigned bank) { return vexaNG::detail::bankFrozen(bank); }

WorkspaceObject* ws(PyObject* self) { return asWorkspace(self); }
// The reference points into the shared pointer held by the Functions object, which the workspace
// keeps alive through its owner reference.
const vexaNG::VEXAFunctions& sessionOf(PyObject* self) { return **asFunctions(ws(self)->owner)->session; }

// Whether o is an instance of the NumPy attribute `name`; no without NumPy or when the probe fails.
bool isNumpyInstance(PyObject* o, const char* name) {
    if (!g_numpy) return false;
    PyObject* type = PyObject_GetAttrString(g_numpy, name);
    if (!type) {
        // A failed probe must not leave an exception set, because the callers read false as a
        // plain "no" and go on calling the Python API.
        PyErr_Clear();
        return false;
    }
    const int r = PyObject_IsInstance(o, type);
    Py_DECREF(type);
    if (r < 0) {
        PyErr_Clear();
        return false;
    }
    return r == 1;
}
bool isNumpyBool(PyObject* o) { return isNumpyInstance(o, "bool_"); }
bool isNumpyScalar(PyObject* o) { return isNumpyInstance(o, "generic"); }

// Refuses a handle that names no cell of a plane of this workspace's tape before any plane is
// read or written: the constant pool by its size, frozen banks by their extent, every other bank
// by its slot count (slot 0 is no handle); banks without a value plane name nothing.
// The roles of a code's slot on a tape (VEXAPI_SlotInput, VEXAPI_SlotOutput, VEXAPI_SlotAdjointTap),
// from a per-thread table of the last tape asked about, built once per bank and tape generation.
uint8_t slotRole(const Tape* tape, uint64_t code) {
    // Role tables for one tape, one per bank, filled when a handle of that bank is first asked
    // about.
    struct Roles {
        const Tape* tape = nullptr;
        uint64_t generation = 0;
        bool built[16] = {};
        std::vector<uint8_t> bank[16];
    };
    // Each thread has its own tables, so lookups need no lock. A thread that alternates between
    // two tapes rebuilds them at each switch.
    thread_local Roles roles;
    if (!tape) return 0;
    const uint64_t generation = VEXAPI_Ctl_TapeGeneration(tape);
    // The address alone does not identify the contents, so the generation has to match too;
    // otherwise roles from an earlier state could admit a wrong slot.
    if (roles.tape != tape || roles.generation != generation) {
        roles.tape = tape;
        roles.generation = generation;
        for (unsigned k = 0; k < 16; ++k) {
            // Clearing marks the banks as stale without refilling them; a bank that is not asked
            // about again costs nothing more.
            roles.built[k] = false;
            roles.bank[k].clear();
        }
    }
    const unsigned k = code & 15;
    if (!roles.built[k]) {
        // The constant pool counts its slots from 0, the other banks from 1 up to and including
        // the count. A bank with 3 slots therefore needs 4 entries, with entry 0 unused, or slot 3
        // would fall off the end.
        const uint64_t n = k == 0 ? VEXAPI_Ctl_TapeConstantsCount(tape) : VEXAPI_Ctl_TapeBankCount(tape, k) + 1;
        roles.bank[k].assign(n, 0);
        if (n) VEXAPI_Ctl_TapeSlotRoles(tape, k, roles.bank[k].data(), n);
        // Set last, so that a failed allocation above leaves the bank marked as not built and the
        // next call tries again.
        roles.built[k] = true;
    }
    const uint64_t slot = code >> 4;
    // A slot past the table has no role, which the checks treat as a refusal.
    return slot < roles.bank[k].size() ? roles.bank[k][slot] : 0;
}

// A reader accepts a slot with at least one of these roles; a value setter insists on the input
// role.
constexpr uint8_t kAnyRole = VEXAPI_SlotInput | VEXAPI_SlotOutput | VEXAPI_SlotAdjointTap;

// Decides in two steps: first whether the slot lies inside the plane that will be read, then
// whether it has a role on the tape. readValue, setDiff and diff run boundTapeHeld first, so the
// tape is not null when they get here. On refusal a ValueError is set.
bool checkReadableHandle(const Tape* tape, uint64_t code, const char* method, PyObject* handle, bool adjoint) {
    const unsigned bank = code & 15;
    const uint64_t slot = code >> 4;
    uint64_t limit = 0;
    bool ok = false;
    if (adjoint) {
        limit = VEXAPI_Ctl_TapeBankCount(tape, bank);
        // For an adjoint request a bank without adjoints passes with no slot test. setDiff and
        // diff sort out such banks before they call this.
        ok = !differentiableBank(bank) || (slot >= 1 && slot <= limit);
    } else if (bank == 0) {
        limit = VEXAPI_Ctl_TapeConstantsCount(tape);
        // The pool is zero-based, the counted banks one-based: with a limit of 5, the pool accepts
        // slots 0 to 4 and the banks below accept 1 to 5.
        ok = VEXAPI_Ctl_TapeConstantsData(tape) && slot < limit;
    } else if (frozenBank(bank)) {
        // Without a frozen plane the extent counts as 0, so each slot is refused and the message
        // reports 0 slots.
        limit = VEXAPI_Ctl_TapeFrozenValuePlane(tape, bank) ? VEXAPI_Ctl_TapeFrozenValueCount(tape, bank) : 0;
        ok = slot < limit;
    } else if (bank & 1) {
        // Reached for banks with the r bit that are not frozen. A bank that fits none of these
        // branches keeps ok false and limit 0.
        limit = VEXAPI_Ctl_TapeBankCount(tape, bank);
        ok = slot >= 1 && slot <= limit;
    }
    // A code inside the banks names a handle of this kernel only when it is one of the tape's
    // inputs, outputs or adjoint taps; any other slot holds an unrelated variable.
    if (ok && !(slotRole(tape, code) & kAnyRole) && (!adjoint || differentiableBank(bank))) ok = false;
    if (ok) return true;
    // The slot may be below the reported count here: a slot in range but without a role gets the
    // same message.
    PyErr_Format(PyExc_ValueError,
                 "%s: %R names slot %llu of bank %s, which holds %llu slot(s) on this tape -- not a handle this "
                 "kernel minted",
                 method, handle, static_cast<unsigned long long>(slot), kBankNames[bank],
                 static_cast<unsigned long long>(limit));
    return false;
}

// The workspace's tape check as a RuntimeError before `method` reads a handle; true when the
// session still holds the tape the workspace was bound to, and that is a tape: a workspace made
// while its Functions object held none is bound to none, which no handle can name a slot of.
bool boundTapeHeld(PyObject* self, const char* method) {
    try {
        // checkTape reports a changed tape by throwing, and a C++ exception must not travel
        // through the interpreter's C frames.
        ws(self)->adaptor->checkTape();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return false;
    }
    // Comes after checkTape: a workspace bound to no tape can pass that check while the session
    // holds none either, and the handle checks need a real tape.
    if (sessionOf(self).tape()) return true;
    PyErr_Format(PyExc_RuntimeError,
                 "%s: this workspace is bound to no tape -- it was made while its Functions object held none "
                 "(nothing recorded or loaded yet, or its recording failed or was discarded), so no handle names a "
                 "slot of it; make the workspace once the object holds a sealed tape (after stop_recording() or "
                 "load_tape())",
                 method);
    return false;
}

// ---- conversion buffers ----

struct LaneBuffers {
    // One array per value kind. A conversion fills the array its kind selects and leaves the
    // others at zero.
    std::vector<double> d;
    std::vector<int64_t> i;
    std::vector<uint8_t> b;
    // True when the single entry at index 0 stands for every lane; the arrays then have length 1,
    // so per-lane indexing would run past them.
    bool scalar = false;
    // Zero-fills as well as resizing; diff relies on this for its 0.0 results. It leaves the
    // scalar flag alone.
    void reset(size_t n) {
        d.assign(n, 0.0);
        i.assign(n, 0);
        b.assign(n, 0);
    }
};

// Sorts the value into a scalar, stored once with buf.scalar set, or a sequence of exactly n
// entries, stored per lane. Returns false with a Python error set, and nothing has been written to
// the workspace by then.
bool perLane(PyObject* value, int kind, const char* method, unsigned n, LaneBuffers& buf) {
    try {
        buf.reset(1);
        buf.scalar = false;
        // Strings and bytes are sequences to Python: without these tests "1234" on 4 lanes would
        // be split into four characters. On one lane nothing is unpacked, so a one-entry list goes
        // whole to coerceScalar.
        bool scalarPath = n == 1 || PyUnicode_Check(value) || PyBytes_Check(value) || PyFloat_Check(value) ||
                          PyLong_Check(value) || isNumpyBool(value);
        if (!scalarPath) {
            if (isNumpyScalar(value)) {
                scalarPath = true;
            } else if (PyObject* ndim = PyObject_GetAttrString(value, "ndim")) {
                // An ndim that is no integer gives -1, which selects neither a scalar nor an
                // array, and the sequence test below decides.
                const long dims = PyLong_Check(ndim) ? PyLong_AsLong(ndim) : -1;
                Py_DECREF(ndim);
                if (dims == -1) PyErr_Clear();
                // A 0-d array has the sequence slots of its type but cannot be iterated, so it has
                // to leave for the scalar path before PySequence_List is tried.
                if (dims == 0) scalarPath = true;
            } else {
                PyErr_Clear();
            }
        }
        // Iterators are accepted too, and listing one consumes it. An object that is neither
        // sequence nor iterator falls through to coerceScalar.
        if (!scalarPath && (PySequence_Check(value) || PyIter_Check(value))) {
            // The copy fixes the length and the entries before conversion, which may run Python
            // code of the entries.
            PyObject* list = PySequence_List(value);
            if (!list) return false;
            long dims = 0;
            if (PyObject* ndim = PyObject_GetAttrString(value, "ndim")) {
                dims = PyLong_Check(ndim) ? PyLong_AsLong(ndim) : 0;
                Py_DECREF(ndim);
                if (dims == -1 && PyErr_Occurred()) PyErr_Clear();
            } else {
                PyErr_Clear();
            }
            // Tested before the length, because a list of a 2-d array holds its rows: an array of
            // shape (4, 3) gives 4 entries and would pass the length test on 4 lanes.
            if (dims > 1) {
                PyObject* shape = PyObject_GetAttrString(value, "shape");
                if (!shape) {
                    PyErr_Clear();
                    // Gives the message's %R an object to print when the array has no readable
                    // shape.
                    shape = Py_NewRef(Py_None);
                }
                PyErr_Format(PyExc_ValueError,
                             "%s: this workspace has %u lanes; a per-lane value must be 1-d with exactly %u "
                             "entries, got an array of shape %R (pass a scalar to broadcast)",
                             method, n, n, shape);
                Py_DECREF(shape);
                Py_DECREF(list);
                return false;
            }
            const Py_ssize_t length = PyList_Size(list);
            // Neither padded nor cut: 3 entries on 4 lanes are an error, as are 5.
            if (length != static_cast<Py_ssize_t>(n)) {
                PyErr_Format(PyExc_ValueError,
                             "%s: this workspace has %u lanes; a per-lane value needs exactly %u entries, got %zd "
                             "(pass a scalar to broadcast)",
                             method, n, n, length);
                Py_DECREF(list);
                return false;
            }
            // The buffers had one entry for the scalar case; they must grow before the loop takes
            // addresses up to index n - 1.
            buf.reset(n);
            for (unsigned j = 0; j < n; ++j) {
                // PyList_GetItem lends its reference, so the list must live until the conversion
                // is done; it is released on both ways out.
                if (!coerceScalar(PyList_GetItem(list, j), kind, method, &buf.d[j], &buf.i[j], &buf.b[j])) {
                    Py_DECREF(list);
                    return false;
                }
            }
            Py_DECREF(list);
            return true;
        }
        // An exception still pending here would mix with the outcome of the scalar conversion, so
        // it is passed on at once.
        if (PyErr_Occurred()) return false;
        buf.scalar = true;
        return coerceScalar(value, kind, method, &buf.d[0], &buf.i[0], &buf.b[0]);
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return false;
    }
}

// Gives a bare Python value for one lane and a list of n otherwise. The arrays must hold n
// entries; a broadcast buffer of length 1 does not qualify when n is larger.
PyObject* laneResult(const LaneBuffers& buf, int kind, unsigned n) {
    auto one = [&](unsigned j) -> PyObject* {
        if (kind == kValueInt) return PyLong_FromLongLong(buf.i[j]);
        if (kind == kValueBool) return PyBool_FromLong(buf.b[j]);
        return PyFloat_FromDouble(buf.d[j]);
    };
    if (n == 1) return one(0);
    PyObject* list = PyList_New(n);
    if (!list) return nullptr;
    for (unsigned j = 0; j < n; ++j) {
        PyObject* item = one(j);
        // Releasing the list also releases the items already stored in it.
        if (!item) {
            Py_DECREF(list);
            return nullptr;
        }
        // PyList_SetItem takes over the reference to item, so releasing it here as well would free
        // it too early.
        PyList_SetItem(list, j, item);
    }
    return list;
}

// Returns null with a TypeError set, so a caller can return its result directly.
PyObject* handleKindError(const char* method, uint64_t code, int actual, int expected) {
    PyErr_Format(PyExc_TypeError,
                 "%s: handle %s is a %s slot, not %s -- use the matching form (set_val/val for idouble, "
                 "set_vali/vali for iint, set_valb/valb for ibool), or the generic set_val()/val() which dispatch "
                 "on the handle",
                 method, kBankNames[code & 15], valueKindName(actual), valueKindName(expected));
    return nullptr;
}

// ---- setters and readers ----

PyObject* setValue(PyObject* self, PyObject* args, const char* method, int required) {
    PyObject* handle = nullptr;
    PyObject* value = nullptr;
    if (!PyArg_ParseTuple(args, "OO", &handle, &value)) return nullptr;
    // Values can be written through an Argument and not through a Result, even when a Result's
    // code names an input slot.
    if (!isArgument(handle)) {
        PyErr_Format(PyExc_TypeError, "%s expects an Argument, not %S", method,
                     reinterpret_cast<PyObject*>(Py_TYPE(handle)));
        return nullptr;
    }
    const uint64_t code = codeOf(handle);
    const vexaNG::VEXAFunctions& session = sessionOf(self);
    // Has to come before the slot check, which asks the session's tape: on another tape the same
    // code could name an unrelated slot.
    if (!boundTapeHeld(self, method)) return nullptr;
    if (!checkSettableHandle(session.tape(), code, method, handle)) return nullptr;
    int kind = valueKindOf(handle);
    // A negative required value means the caller takes the handle's own kind; the typed forms
    // demand an exact match.
    if (required >= 0) {
        if (kind != required) return handleKindError(method, code, kind, required);
        kind = required;
    }
    NgWsAny* a = ws(self)->adaptor;
    const unsigned n = a->lanes();
    LaneBuffers buf;
    // Converts the whole value before the first write. With [1.0, 2.0, "x", 4.0] the third entry
    // fails and lanes 0 and 1 keep their old values.
    if (!perLane(value, kind, method, n, buf)) return nullptr;
    try {
        // A scalar makes one broadcasting call, without a lane argument, from entry 0.
        if (buf.scalar) {
            if (kind == kValueInt)
                a->setVali(code, buf.i[0]);
            else if (kind == kValueBool)
                a->setValb(code, buf.b[0] != 0);
            else
                a->setVal(code, buf.d[0]);
        } else {
            // Each lane takes its own entry: [1.0, 2.0, 3.0, 4.0] on 4 lanes puts 3.0 into lane 2.
            for (unsigned j = 0; j < n; ++j) {
                if (kind == kValueInt)
                    a->setVali(code, j, buf.i[j]);
                else if (kind == kValueBool)
                    a->setValb(code, j, buf.b[j] != 0);
                else
                    a->setVal(code, j, buf.d[j]);
            }
        }
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
    Py_RETURN_NONE;
}

// The -1 lets the handle choose among double, int and bool; the two forms below fix the kind.
PyObject* setVal(PyObject* self, PyObject* args) { return setValue(self, args, "set_val", -1); }
PyObject* setVali(PyObject* self, PyObject* args) { return setValue(self, args, "set_vali", kValueInt); }
PyObject* setValb(PyObject* self, PyObject* args) { return setValue(self, args, "set_valb", kValueBool); }

// Shared by val, vali and valb. It settles which kind to read, checks the slot against the bound
// tape, collects one value per lane and lets laneResult shape the answer.
PyObject* readValue(PyObject* self, PyObject* handle, const char* method, int required) {
    if (!isArgument(handle) && !isResult(handle)) {
        PyErr_Format(PyExc_TypeError, "%s expects a Result or Argument, not %S", method,
                     reinterpret_cast<PyObject*>(Py_TYPE(handle)));
        return nullptr;
    }
    const uint64_t code = codeOf(handle);
    int kind = valueKindOf(handle);
    if (required >= 0) {
        // A constant-pool code carries no kind in its bank, so a typed reader is not refused
        // there: vali on such a handle reads it as int whatever its stamp says.
        if ((code & 15) != 0 && kind != required) return handleKindError(method, code, kind, required);
        kind = required;
    }
    // The || matters: the readable check asks the tape for its counts, so it must not run once
    // boundTapeHeld has failed.
    if (!boundTapeHeld(self, method) || !checkReadableHandle(sessionOf(self).tape(), code, method, handle, false))
        return nullptr;
    NgWsAny* a = ws(self)->adaptor;
    const unsigned n = a->lanes();
    LaneBuffers buf;
    buf.reset(n);
    try {
        // Int and bool lanes are fetched one at a time, whereas the double form fills all n
        // entries in one call.
        if (kind == kValueInt) {
            for (unsigned j = 0; j < n; ++j) buf.i[j] = a->vali(code, j);
        } else if (kind == kValueBool) {
            for (unsigned j = 0; j < n; ++j) buf.b[j] = a->valb(code, j) ? 1 : 0;
        } else {
            a->val(code, buf.d.data());
        }
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
    return laneResult(buf, kind, n);
}

PyObject* val(PyObject* self, PyObject* handle) { return readValue(self, handle, "val", -1); }
PyObject* vali(PyObject* self, PyObject* handle) { return readValue(self, handle, "vali", kValueInt); }
PyObject* valb(PyObject* self, PyObject* handle) { return readValue(self, handle, "valb", kValueBool); }

PyObject* setDiff(PyObject* self, PyObject* args) {
    PyObject* handle = nullptr;
    PyObject* seed = nullptr;
    if (!PyArg_ParseTuple(args, "OO", &handle, &seed)) return nullptr;
    // Seeds go on results and diff() reads arguments, the direction in which a reverse pass runs.
    if (!isResult(handle)) {
        PyErr_Format(PyExc_TypeError, "%s expects a Result, not %S", "set_diff",
                     reinterpret_cast<PyObject*>(Py_TYPE(handle)));
        return nullptr;
    }
    const uint64_t code = codeOf(handle);
    NgWsAny* a = ws(self)->adaptor;
    const unsigned n = a->lanes();
    LaneBuffers buf;
    // The seed is converted before the bank is looked at, so a malformed seed raises even for a
    // handle whose seed would be ignored.
    if (!perLane(seed, kValueDouble, "set_diff", n, buf)) return nullptr;
    // An int, bool or constant result has no adjoint to seed. It returns quietly, so one loop can
    // seed mixed outputs, and no tape check is made.
    if (!differentiableBank(code & 15)) Py_RETURN_NONE;
    if (!boundTapeHeld(self, "set_diff") ||
        !checkReadableHandle(sessionOf(self).tape(), code, "set_diff", handle, true))
        return nullptr;
    try {
        // As with values, a scalar seed is broadcast in one call, and a sequence goes lane by lane
        // after the whole of it has been converted.
        if (buf.scalar)
            a->setDiff(code, buf.d[0]);
        else
            for (unsigned j = 0; j < n; ++j) a->setDiff(code, j, buf.d[j]);
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* diff(PyObject* self, PyObject* handle) {
    if (!isArgument(handle)) {
        PyErr_Format(PyExc_TypeError, "%s expects an Argument, not %S", "diff",
                     reinterpret_cast<PyObject*>(Py_TYPE(handle)));
        return nullptr;
    }
    const uint64_t code = codeOf(handle);
    NgWsAny* a = ws(self)->adaptor;
    const unsigned n = a->lanes();
    LaneBuffers buf;
    buf.reset(n);
    // For other banks the zeros from buf.reset are the answer: 0.0 on one lane, four zeros on
    // four, with no tape consulted.
    if (differentiableBank(code & 15)) {
        if (!boundTapeHeld(self, "diff") || !checkReadableHandle(sessionOf(self).tape(), code, "diff", handle, true))
            return nullptr;
        try {
            a->diff(code, buf.d.data());
        } catch (const std::exception& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
            return nullptr;
        }
    }
    return laneResult(buf, kValueDouble, n);
}

PyObject* resetDiff(PyObject* self, PyObject*) {
    try {
        ws(self)->adaptor->resetDiff();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
    Py_RETURN_NONE;
}

// ---- replays ----

PyObject* forward(PyObject* self, PyObject*) {
    // Runs the replay, records how it ran, and after that looks for an exception from a callback.
    // A C++ exception from the replay leaves before the flag is updated.
    WorkspaceObject* w = ws(self);
    try {
        w->adaptor->forward(sessionOf(self));
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
    // Stored on the Functions object, so it describes the latest replay among the workspaces that
    // share it.
    asFunctions(w->owner)->lastForwardUsedCompiled = w->adaptor->lastForwardUsedCompiled() ? 1 : 0;
    // A Python callback cannot raise through the native replay. Its exception was parked by
    // capturePythonError and becomes this call's own; returning None instead would hide it.
    if (restoreCapturedPythonError()) return nullptr;
    Py_RETURN_NONE;
}

const char kUnseededText[] =
    "reverse(): no adjoint seed reached the tape, so this pass propagates nothing and every diff() will read "
    "0.0. Either no set_diff() was called, or the seeded handle has no adjoint plane (an iint/ibool result, or a "
    "double that never became random -- set_diff() no-ops on those). Seed a differentiable output first: "
    "ws.set_diff(result, 1.0). Note a seed is live only until the next forward() or reverse(). Silence with "
    "warnings.filterwarnings('ignore', category=vexa.UnseededReverseWarning).";

PyObject* reverse(PyObject* self, PyObject*) {
    WorkspaceObject* w = ws(self);
    try {
        // The marker has to be read before the pass, since a reverse uses up the seeds.
        // PyErr_WarnEx returns nonzero when a filter turns the warning into an error, and the call
        // then ends before replaying; otherwise the unseeded pass still runs.
        if (w->adaptor->liveSeedMarker() != 1 && g_unseededReverseWarning &&
            PyErr_WarnEx(g_unseededReverseWarning, kUnseededText, 1) != 0)
            return nullptr;
        w->adaptor->reverse(sessionOf(self));
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
    asFunctions(w->owner)->lastReverseUsedCompiled = w->adaptor->lastReverseUsedCompiled() ? 1 : 0;
    if (restoreCapturedPythonError()) return nullptr;
    Py_RETURN_NONE;
}

// ---- error checks ----

bool laneArgument(PyObject* self, PyObject* lane, const char* method, int32_t* out) {
    const unsigned n = ws(self)->adaptor->lanes();
    // Without a lane, a vector workspace selects -1, meaning any lane; a one-lane workspace
    // selects lane 0.
    if (!lane || lane == Py_None) {
        *out = n == 1 ? 0 : -1;
        return true;
    }
    // Floats and bools are turned away explicitly, since True would otherwise pass as lane 1.
    // Other objects with an integer index, such as NumPy integers, are accepted.
    PyObject* index = PyFloat_Check(lane) || PyBool_Check(lane) || isNumpyBool(lane) ? nullptr : PyNumber_Index(lane);
    if (!index) {
        // Replaces whatever PyNumber_Index raised; when the type test skipped that call there is
        // nothing to clear.
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s: lane must be an int or None", method);
        return false;
    }
    const long value = PyLong_AsLong(index);
    Py_DECREF(index);
    // -1 is both a possible value and the failure code, so the error indicator decides. A genuine
    // -1 goes on to the range test.
    if (value == -1 && PyErr_Occurred()) return false;
    // Negative lanes do not count from the end: lane=-1 raises ValueError and cannot be confused
    // with the internal "any lane" value.
    if (value < 0 || value >= static_cast<long>(n)) {
        PyErr_Format(PyExc_ValueError, "%s: lane %ld is out of range for a %u-lane workspace", method, value, n);
        return false;
    }
    *out = static_cast<int32_t>(value);
    return true;
}

PyObject* isAnyError(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"lane", nullptr};
    PyObject* lane = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O:is_any_error", const_cast<char**>(keywords), &lane))
        return nullptr;
    // selected reaches the adaptor as a lane in range or as -1 for any lane.
    int32_t selected = 0;
    if (!laneArgument(self, lane, "is_any_error", &selected)) return nullptr;
    try {
        return PyBool_FromLong(ws(self)->adaptor->isAnyError(sessionOf(self), selected));
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

// Returns text only when a terminating zero lies inside the pool, because the callers stream it as
// a C string. With a pool of 10 bytes, offset 10 gives null.
const char* poolText(const vexaNG::CheckCursor& c, uint64_t offset) {
    if (!c.strings || offset >= c.stringsLength) return nullptr;
    const void* end = std::memchr(c.strings + offset, 0, c.stringsLength - offset);
    return end ? reinterpret_cast<const char*>(c.strings + offset) : nullptr;
}

// The value of a varIdx in lane j as a double (0 when it names no cell of a readable plane).
double laneValue(const vexaNG::CheckCursor& c, uint64_t code, uint32_t j) {
    const unsigned bank = code & 15;
    const uint64_t slot = code >> 4;
    // Frozen cells have no lane dimension and count from slot 0, so j plays no part here.
    if (vexaNG::detail::bankFrozen(bank)) {
        return c.frozen[bank] && slot < c.frozenExtent[bank] ? c.frozen[bank][slot] : 0.0;
    }
    const void* plane = c.planes[bank];
    // Ordinary planes use slots 1 to the count inclusive; slot 0 names nothing.
    if (!plane || slot == 0 || slot > c.counts[bank]) return 0.0;
    // A per-lane plane stores the lanes of one slot side by side: slot 3 with 4 lanes, lane 2, is
    // cell 3 * 4 + 2 = 14. A shared plane has one cell per slot, here cell 3.
    const uint64_t cell = vexaNG::detail::bankPerLane(bank) ? slot * c.lanes + j : slot;
    if (!(bank & 8)) return static_cast<const double*>(plane)[cell];
    // Integers beyond 2^53 may be rounded by the conversion; the result is used for message text.
    if (bank & 2) return static_cast<double>(static_cast<const int64_t*>(plane)[cell]);
    return static_cast<const uint8_t*>(plane)[cell] ? 1.0 : 0.0;
}

// Appends one message argument to out. An entry takes 9 bytes: a type byte, then an 8-byte payload
// that the type says how to read.
void formatCheckArgument(const uint8_t* entry, const vexaNG::CheckCursor& c, std::ostringstream& out) {
    const uint8_t type = entry[0];
    const uint64_t payload = vexaNG::detail::readU64(entry + 1);
    switch (type) {
        case 3:
        case 4:
            // The payload is the address of a C string; a zero address adds nothing.
            if (payload) out << reinterpret_cast<const char*>(payload);
            break;
        case 5:
            // Here the payload is an offset into the string pool, and an offset that names no
            // complete string adds nothing.
            if (const char* s = poolText(c, payload)) out << s;
            break;
        case 6: out << static_cast<int64_t>(payload); break;
        case 7: {
            double d;
            // The payload holds the bits of a double, so they are copied; a numeric cast would
            // convert the integer instead.
            std::memcpy(&d, &payload, 8);
            out << d;
            break;
        }
        case 9:
            // The payload is a varIdx. With no lane selected it prints a value for each lane, as
            // in [1, 2, 3, 4]; otherwise just the selected lane's.
            if (c.lane == -1) {
                out << "[";
                for (uint32_t j = 0; j < c.lanes; ++j) out << (j ? ", " : "") << laneValue(c, payload, j);
                out << "]";
            } else {
                out << laneValue(c, payload, static_cast<uint32_t>(c.lane));
            }
            break;
        default: out << "<unknown-msg-type>"; break;
    }
}

// Follows a chain of context records from the innermost to the outermost and joins them as
// bracketed texts. Damaged or truncated data ends the walk early, and what was gathered so far is
// still returned.
std::string contextText(const vexaNG::CheckCursor& c, uint64_t offset) {
    std::vector<std::string> chain;
    uint64_t guard = 0;
    // Offset 0 ends the chain. A record starts with 9 bytes, an 8-byte parent offset and an
    // argument count, which must fit before either is read.
    while (offset != 0 && c.contexts && offset < c.contextsLength && c.contextsLength - offset >= 9 &&
           guard++ < 4096) {
        const uint8_t* p = c.contexts + offset;
        const uint8_t count = p[8];
        // The arguments must fit as well: a count of 2 needs 18 bytes after the header.
        // Subtracting from the length, instead of adding to the offset, keeps the test from
        // overflowing; the loop condition has ensured at least 9 bytes.
        if (c.contextsLength - offset - 9 < 9ull * count) break;
        std::ostringstream s;
        s << "[";
        for (unsigned k = 0; k < count; ++k) formatCheckArgument(p + 9 + 9 * k, c, s);
        s << "]";
        chain.push_back(s.str());
        const uint64_t parent = vexaNG::detail::readU64(p);
        // A parent must lie strictly before its child, which rules out a cycle.
        if (parent >= offset) break;
        offset = parent;
    }
    std::string text;
    // The chain was collected inside out, so reading it backwards puts the outermost context
    // first.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) text += *it;
    return text;
}

}  // namespace

// Matches by prefix, so details the engine appends after the fixed start do not matter. The
// returned pointer is to static text and must not be freed.
const char* leastSquaresLaneText(const char* engineText) {
    static const struct {
        const char* engine;  // the start of the engine's lane text
        const char* text;
    } kTexts[] = {
        {"LM solve failed on this lane: its Jacobian at the solution is singular",
         "least_squares: the Jacobian at the fit is singular in any units, nearly so, or within rounding of a point "
         "where it is (a parameter that moves no residual, or "
         "parameters that move the residuals only together), so no derivative passes through the fit - remove or "
         "tie that parameter"},
        {"LM solve failed on this lane: max_iter hit",
         "least_squares ran out of evaluations (max_nfev) before it converged, so its x is no fit - raise max_nfev "
         "or start nearer the fit"},
        {"LM solve failed on this lane: it never left its start, where the cost falls",
         "least_squares never left its start on this lane (at a replay, the x the tape recorded): the cost still "
         "falls along a parameter there, but no step it tried lowered it (each left the model's domain or was too "
         "small to move the residuals), so its x is no fit - start nearer the fit, inside the model's domain and on "
         "the data's scale"},
        {"LM solve failed on this lane: it never left its start, where its Jacobian is of full rank",
         "least_squares never left its start on this lane, where the Jacobian is of full rank but lost in the "
         "residuals' rounding: the start is far below the data's scale (or a parameter is 0 there, with no scale "
         "of its own), so its x is no fit - start from a point on the data's scale"},
        {"LM solve failed on this lane: it stopped short of a stationary point with ftol and xtol at the rounding",
         "least_squares stopped short of a stationary point of the fit with ftol and xtol already at the cost's "
         "rounding, so lowering them cannot help; its residuals are a small difference of far larger terms - start "
         "nearer the fit, or fit what is left of the data after its large common terms (subtract a reference "
         "curve, or center the data)"},
        {"LM solve failed on this lane: it stopped short of a stationary point",
         "least_squares stopped short of a stationary point of the fit (the Gauss-Newton step from its x is long "
         "next to it and would still lower the cost, or xtol stopped it where the fit's Jacobian still changes over "
         "the step xtol allows), so its x is no fit - start from a point of the solution's scale, or lower ftol and "
         "xtol"},
        {"LM solve failed on this lane: a residual or Jacobian entry is not finite",
         "least_squares: a residual or Jacobian entry is not finite at this lane's start or fit, so its x is no fit "
         "- inputs that are not finite, residuals that overflow there, or an infinite slope met by a zero factor: a "
         "square root or a power below 1 of something that is 0 at the fit (sqrt(k * t), (k * t) ** 0.5 or "
         "np.cbrt(k * t) at a datum t = 0: the root's infinite slope times d(k t)/dk = 0); write the datum's power "
         "apart from the parameter's, sqrt(k) * sqrt(t), or check this scenario's inputs"},
        {"LM solve failed on this lane: a block nested in its residual function failed",
         "least_squares: a block nested in the residual function failed at this lane's fit (that block's row says "
         "how), so the residuals there are not the model's and its x is no fit - make that block succeed at the "
         "fit"},
        {"LM solve failed on this lane: the adjoint this reverse carries through its solution",
         "least_squares: the adjoints this reverse carries through the fit are not finite (the Jacobian at the fit "
         "is too small for the adjoints seeded after it), so the adjoints before it hold inf or NaN - its values "
         "are kept"},
    };
    // The first match wins, so the order of the table counts: the entry "stopped short of a
    // stationary point with ftol and xtol at the rounding" must stay ahead of the shorter "stopped
    // short of a stationary point", which would match the same text.
    for (const auto& t : kTexts)
        if (std::strncmp(engineText, t.engine, std::strlen(t.engine)) == 0) return t.text;
    // An empty string, not null, marks a text the table does not know; blockFailure tests its
    // first character.
    return "";
}

namespace {

// A least_squares lane whose reverse could not give the fit's derivative (no strict minimum, or a
// curvature it cannot measure finely enough), in the function's own terms (the parameter x[i] the
// engine's text names); "" for any other text.
std::string leastSquaresCurvatureText(const char* engineText) {
    // The sizes of these arrays include the terminating zero, hence the - 1 wherever a length is
    // needed.
    static const char kEngine[] = "LM reverse flagged this lane: ";
    static const char kAlong[] = " along unknown ";
    if (std::strncmp(engineText, kEngine, sizeof kEngine - 1) != 0) return std::string();
    const char* cause = engineText + sizeof kEngine - 1;
    // The words between the prefix and " along unknown " are the cause. For a text ending in "C
    // along unknown 2", cause points at C and the number read is 2, which gives "least_squares: C
    // along x[2] at this lane's fit".
    const char* along = std::strstr(cause, kAlong);
    int index = -1;
    if (!along || std::sscanf(along + sizeof kAlong - 1, "%d", &index) != 1) return std::string();
    char text[512];
    // snprintf cuts the text at 511 characters when the cause is long, and still terminates it.
    std::snprintf(text, sizeof text,
                  "least_squares: %.*s along x[%d] at this lane's fit, so the reverse cannot give the fit's derivative "
                  "and its adjoints are the Gauss-Newton form's - tie or fix the parameter the data barely pin, or "
                  "differentiate re-fits; its values are kept",
                  static_cast<int>(along - cause), cause, index);
    return text;
}

// A least_squares lane whose reverse could not measure the residuals' curvature or cross term because a
// block nested in the residual function failed at the steps: that block, its reason and its tolerance,
// in the function's own terms; "" for any other text.
std::string leastSquaresNestedCurvatureText(const char* engineText) {
    static const char kEngine[] = "LM reverse flagged this lane: nested block ";
    if (std::strncmp(engineText, kEngine, sizeof kEngine - 1) != 0) return std::string();
    // What remains has the form: 3 ('name') failed at the W's steps along unknown 1 (reason):
    // loosen its tolerance. The searches below cut out the block number, name, W, unknown and
    // reason.
    const std::string s(engineText + sizeof kEngine - 1);
    const size_t nameAt = s.find(" ('"), nameEnd = s.find("') failed at the ");
    // 17 is the length of "') failed at the ". A failed search stays npos here, since adding to it
    // would wrap round to a small, valid-looking position.
    const size_t whatAt = nameEnd == std::string::npos ? nameEnd : nameEnd + 17;
    // After a failed search the next starts at 0, which does no harm: the combined test below
    // rejects the text anyway.
    const size_t whatEnd = s.find("'s steps along unknown ", whatAt == std::string::npos ? 0 : whatAt);
    const size_t reasonAt = s.find(" (", whatEnd == std::string::npos ? 0 : whatEnd);
    // Searched from the end, because the reason may contain parentheses of its own.
    const size_t reasonEnd = s.rfind("): loosen its tolerance");
    if (nameAt == std::string::npos || nameEnd == std::string::npos || whatEnd == std::string::npos ||
        reasonAt == std::string::npos || reasonEnd == std::string::npos || reasonEnd < reasonAt)
        return std::string();
    int unknown = -1;
    // 23 is the length of "'s steps along unknown ", so the scan starts at the number.
    if (std::sscanf(s.c_str() + whatEnd + 23, "%d", &unknown) != 1) return std::string();
    return "least_squares: the residuals' " + s.substr(whatAt, whatEnd - whatAt) + " along x[" +
           std::to_string(unknown) + "] cannot be measured at this lane's fit: block " + s.substr(0, nameAt) +
           " of this recording, '" + s.substr(nameAt + 3, nameEnd - nameAt - 3) +
           "', nested in the residual function, failed at the steps (" +
           s.substr(reasonAt + 2, reasonEnd - reasonAt - 2) +
           ") - that block's tolerance is the cause, not the data: set it to what the block can reach (a "
           "root_scalar's xtol scaled to its root, as xtol=1e-14 * abs(x0)); the adjoints are the Gauss-Newton "
           "form's, its values are kept";
}

// What the workspace's last drive latched for block `node` on `lane` (-1: any lane): for a client
// block (an external function) that failed, its record's text, or for one loaded without its
// callables what that means; for a least_squares lane, why its fit failed; for a root_scalar (Newton)
// lane, the engine's text of why its solve failed (what stopped it, its iterations, its last step and
// |f|); "" otherwise.
std::string blockFailure(CBExec* exec, uint64_t node, const char* name, int32_t lane) {
    // Walks the latched errors in their stored order and returns the first one of this block that
    // yields a text. A record whose text is not recognized does not end the search.
    const uint64_t count = VEXAPI_Ctl_CBExecErrorCount(exec);
    for (uint64_t i = 0; i < count; ++i) {
        if (VEXAPI_Ctl_CBExecErrorAtBlock(exec, i) != static_cast<int64_t>(node)) continue;
        const int32_t code = VEXAPI_Ctl_CBExecErrorAtCode(exec, i);
        // The client-block codes are answered before the lane is compared, so such a failure is
        // reported whichever lane was asked for.
        if (code == kClientNotInstalled) return loadedExternalFunctionText(name);
        if (code == vexaNG::kClientNoSelf || code == vexaNG::kClientThrew || code == vexaNG::kClientKindNotRouted)
            return VEXAPI_Ctl_CBExecErrorAtMessage(exec, i);
        const int32_t at = VEXAPI_Ctl_CBExecErrorAtLane(exec, i);
        // A record is skipped when both sides name a lane and the two differ; -1 on either side
        // matches.
        if (lane >= 0 && at >= 0 && at != lane) continue;
        const char* engineText = VEXAPI_Ctl_CBExecErrorAtMessage(exec, i);
        // 13 is the length of "core Newton: ". These texts are passed on unchanged, prefix
        // included.
        if (engineText && std::strncmp(engineText, "core Newton: ", 13) == 0) return engineText;
        // Must run before the general curvature form: a nested-block text starts with the same "LM
        // reverse flagged this lane: " and also contains " along unknown ", so the general form
        // would accept it and lose the advice about the block's tolerance.
        if (std::string nested = leastSquaresNestedCurvatureText(engineText); !nested.empty()) return nested;
        if (std::string curved = leastSquaresCurvatureText(engineText); !curved.empty()) return curved;
        const char* text = leastSquaresLaneText(engineText);
        if (*text) return text;
    }
    return std::string();
}

PyObject* errors(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"all_checks", "lane", nullptr};
    int allChecks = 0;
    PyObject* lane = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|pO:errors", const_cast<char**>(keywords), &allChecks, &lane))
        return nullptr;
    int32_t selected = 0;
    if (!laneArgument(self, lane, "errors", &selected)) return nullptr;
    PyObject* list = PyList_New(0);
    if (!list) return nullptr;
    try {
        // The cursor does the filtering: without all_checks it is opened for failed checks alone.
        vexaNG::CheckCursor c = ws(self)->adaptor->checkIterator(sessionOf(self), selected, !allChecks);
        while (c.current) {
            // Record layout: kind at byte 0, condition at 1, file at 9, line at 17, context at 19,
            // argument count at 27, then 9 bytes per argument from 28. Argument 2 thus starts at
            // byte 46.
            const uint8_t* p = c.current;
            const uint8_t kind = p[0];
            const uint64_t condition = vexaNG::detail::readU64(p + 1);
            const uint64_t file = vexaNG::detail::readU64(p + 9);
            uint16_t line;
            // The line number sits at an odd offset, so it is copied; reading it through a
            // uint16_t pointer would be misaligned.
            std::memcpy(&line, p + 17, 2);
            const uint64_t context = vexaNG::detail::readU64(p + 19);
            const char* fileText = nullptr;
            // Kinds 1 and 11 store the address of the file text, kinds 2 and 10 an offset into the
            // string pool. When no text results, the row shows an empty file.
            if (kind == 1 || kind == 11)
                fileText = reinterpret_cast<const char*>(file);
            else if (kind == 2 || kind == 10)
                fileText = poolText(c, file);
            std::ostringstream message;
            for (unsigned k = 0; k < p[27]; ++k) formatCheckArgument(p + 28 + 9 * k, c, message);
            bool failed;
            if (kind == 11) {
                // For kind 11 the condition word is itself the lane mask; for the other kinds
                // recordFailed works out the outcome from the cursor and the record.
                failed = vexaNG::detail::maskMatches(condition, selected);
            } else {
                failed = vexaNG::detail::recordFailed(c, p);
            }
            if (kind == 10 && failed) {
                // In a kind 10 record the context word is the block's number and the file text its
                // name, which is what blockFailure looks up.
                const std::string detail = blockFailure(c.exec, context, fileText, selected);
                if (!detail.empty()) message << ": " << detail;
            }
            // Kinds 10 and 11 are left out because their context word is not used as an offset
            // into the context chain; following it as one would read unrelated bytes.
            const std::string ctx = (kind != 10 && kind != 11) ? contextText(c, context) : std::string();
            // The N format takes over the reference of the new bool, so it is not released
            // separately.
            PyObject* row = Py_BuildValue("(sisNs)", fileText ? fileText : "", static_cast<int>(line),
                                          message.str().c_str(), PyBool_FromLong(failed), ctx.c_str());
            if (!row || PyList_Append(list, row) != 0) {
                Py_XDECREF(row);
                Py_DECREF(list);
                return nullptr;
            }
            // PyList_Append took its own reference, unlike PyList_SetItem in laneResult, so this
            // one has to be dropped.
            Py_DECREF(row);
            // The cursor carries its own lane count and planes, so the scalar workspace's static
            // function advances it whatever the lane kind.
            vexaNG::VEXAWorkSpace<vexaNG::VEXAScalarF64>::nextFailedCheck(c);
        }
    } catch (const std::exception& e) {
        Py_DECREF(list);
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
    return list;
}

// ---- attributes and the type ----

PyObject* getKind(PyObject* self, void*) {
    // Even numbers are the plain kinds and the odd number after each is its f32 counterpart: 2 is
    // "avx2", 3 is "avx2-f32".
    switch (ws(self)->adaptor->kind()) {
        case 0: return PyUnicode_FromString("scalar");
        case 2: return PyUnicode_FromString("avx2");
        case 4: return PyUnicode_FromString("avx512");
        case 6: return PyUnicode_FromString("arm64");
        case 1: return PyUnicode_FromString("scalar-f32");
        case 3: return PyUnicode_FromString("avx2-f32");
        case 5: return PyUnicode_FromString("avx512-f32");
        case 7: return PyUnicode_FromString("arm64-f32");
        default: return PyUnicode_FromString("?");
    }
}
PyObject* getLanes(PyObject* self, void*) { return PyLong_FromUnsignedLong(ws(self)->adaptor->lanes()); }

void workspaceDealloc(PyObject* self) {
    WorkspaceObject* w = ws(self);
    // The adaptor goes first, so that the typed workspace is destroyed while the Functions object
    // and its session holder still exist.
    delete w->adaptor;
    w->adaptor = nullptr;
    Py_CLEAR(w->owner);
    // The type is fetched before the object's memory is released. An instance of a heap type holds
    // a reference to its type, and that one is dropped last because the free function comes from
    // the type.
    PyTypeObject* type = Py_TYPE(self);
    auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free(self);
    Py_DECREF(type);
}

// PyMethodDef stores the two-argument function type, so the two functions that take keywords are
// cast through void (*)(); METH_KEYWORDS makes the interpreter pass the third argument. Python
// keeps pointers into this table, so it needs static storage.
PyMethodDef kMethods[] = {
    {"set_val", setVal, METH_VARARGS,
     "set_val(arg, value) -> None.\n\nWrite an input: a scalar broadcasts to every lane, a sequence of `lanes` "
     "values writes one per lane. Dispatches on the handle's kind (double, int or bool)."},
    {"set_vali", setVali, METH_VARARGS, "set_vali(arg, value) -> None.\n\nWrite an iint input."},
    {"set_valb", setValb, METH_VARARGS, "set_valb(arg, value) -> None.\n\nWrite an ibool input."},
    {"val", val, METH_O,
     "val(handle) -> float | int | bool, or on a vector workspace a list of `lanes` of them.\n\nRead a value "
     "after forward(); dispatches on the handle's kind."},
    {"vali", vali, METH_O, "vali(handle) -> int, or a list of int on a vector workspace."},
    {"valb", valb, METH_O, "valb(handle) -> bool, or a list of bool on a vector workspace."},
    {"set_diff", setDiff, METH_VARARGS,
     "set_diff(result, seed) -> None.\n\nSeed an output adjoint (a scalar for every lane or one per lane). A "
     "seed is live until the next forward() or reverse(); handles without an adjoint plane ignore it."},
    {"diff", diff, METH_O,
     "diff(arg) -> float, or a list of float on a vector workspace.\n\nRead an input adjoint after reverse(); "
     "inputs without an adjoint plane read 0.0."},
    {"reset_diff", resetDiff, METH_NOARGS, "reset_diff() -> None.\n\nClear every adjoint and seed."},
    {"forward", forward, METH_NOARGS,
     "forward() -> None.\n\nReplay the kernel forward on every lane. A solver block (root_scalar, least_squares) "
     "that fails on a lane ends the replay there: is_any_error() flags that lane, and every lane when anything was "
     "recorded after the block (those values are then stale)."},
    {"reverse", reverse, METH_NOARGS,
     "reverse() -> None.\n\nPropagate the seeded adjoints back to the inputs; warns UnseededReverseWarning when "
     "no seed is live. After a forward that a failed solver lane ended before the end of the tape, it computes no "
     "adjoints and flags every lane, and reports again every failure that forward found: errors(lane=j) lists "
     "the same failed checks on every lane as after the forward."},
    {"is_any_error", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(isAnyError)),
     METH_VARARGS | METH_KEYWORDS,
     "is_any_error(lane=None) -> bool.\n\nWhether an error check failed in the last replay (in the given lane, "
     "or in any lane). A lane whose outputs the last replay did not compute, because a solver's failure on "
     "some lane ended it, counts as failed."},
    {"errors", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(errors)), METH_VARARGS | METH_KEYWORDS,
     "errors(all_checks=False, lane=None) -> list of tuples.\n\n(file, line, message, failed, context) per failed "
     "check of the last replay, or per check with all_checks. A compute block that failed gives a row with the "
     "block's name as file and the message 'compute block failed'; an external function's row adds why (the count "
     "or shape its f or jac answered with, or that the tape was loaded without its callables), and a least_squares "
     "row why its fit failed there (singular Jacobian, out of evaluations, not finite). A lane the last "
     "replay did not compute (see is_any_error) may have no failed check of its own. A reverse() reports every "
     "failure the forward it ran over found: after it, errors(lane=j) lists the same failed checks as after that "
     "forward (a solve that failed on the lane, a failed external function, a failed check of "
     "register_error_with_args), also where nothing was recorded after the failed block, and adds the blocks that "
     "fail in the reverse itself (an external function whose jac answers with the wrong shape)."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make both attributes read-only: assigning to one raises AttributeError.
PyGetSetDef kGetSet[] = {
    {"kind", getKind, nullptr,
     "The lane kind: 'scalar', 'avx2', 'avx512' or 'arm64' (1, 4, 8 or 2 lanes).", nullptr},
    {"lanes", getLanes, nullptr, "The lane count: 1 (scalar), 4 (avx2), 8 (avx512) or 2 (arm64).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kDoc[] =
    "Workspace -- the values and adjoints of ONE replay of a kernel.\n\n"
    "    ws = f.create_workspace('avx2')\n"
    "    ws.set_val(arg, [1.0, 2.0, 3.0, 4.0])\n"
    "    ws.forward()\n"
    "    ws.val(res)            # four values\n"
    "    ws.set_diff(res, 1.0)\n"
    "    ws.reverse()\n"
    "    ws.diff(arg)           # four adjoints\n\n"
    "A workspace is not thread-safe: each thread takes its own. A vector workspace (kind 'avx2', 'avx512') "
    "replays `lanes` scenarios at once; its kind and lanes attributes tell which. A fresh seed wipes a stale "
    "adjoint plane, so reset_diff() is for clearing state deliberately. set_vali/vali and set_valb/valb are the "
    "int and bool forms; is_any_error() and errors() report the error checks of the last replay.\n\n"
    "A new workspace holds defined values before its first forward(): an input the tape kept a value for "
    "holds it (a Python recording keeps none: its inputs start at +0.0), every other cell is +0.0 (0 and "
    "False for int and bool slots); replays never depend on leftover memory. A handle is only a code (bank and slot) and carries no tape "
    "identity: set_val takes a code that names one of this tape's inputs; val, set_diff and diff one that "
    "names one of its inputs, outputs or adjoint taps; any other code raises ValueError ('... not a handle "
    "this kernel minted'). A handle of another tape whose code names such a slot here is accepted and "
    "reaches that slot, so keep each tape's handles with it.";

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(workspaceDealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {0, nullptr},
};

// The size must be that of WorkspaceObject, since asWorkspace casts to it. Python code cannot call
// the type, so no instance arises that way with a null adaptor.
PyType_Spec kSpec = {"vexa._vexa_ngg.Workspace", sizeof(WorkspaceObject), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSlots};

}  // namespace

int handleValueKind(PyObject* handle) { return valueKindOf(handle); }
// The mask keeps the index inside the 16 names, so a whole code may be passed as well as a bank.
const char* bankName(unsigned bank) { return kBankNames[bank & 15]; }
bool checkReadableCode(const Tape* tape, uint64_t code, const char* method, PyObject* handle, bool adjoint) {
    return checkReadableHandle(tape, code, method, handle, adjoint);
}

// Refuses in order: a constant (TypeError), a bank without the r bit, a slot out of range, and a
// slot that is no input (ValueError). Unlike the readable check it accepts no output or adjoint
// tap.
bool checkSettableHandle(const Tape* tape, uint64_t code, const char* method, PyObject* handle) {
    const unsigned bank = code & 15;
    if (bank == 0) {
        PyErr_Format(PyExc_TypeError, "%s: %R is a constants-pool reference, not a settable input", method, handle);
        return false;
    }
    if (!(bank & 1)) {
        PyErr_Format(PyExc_ValueError, "%s: %R is not a settable input (bank %s has no Random bit)", method, handle,
                     kBankNames[bank]);
        return false;
    }
    const uint64_t slot = code >> 4;
    // A null tape counts as zero slots, so the range test fails and the role lookup is not
    // reached.
    const uint64_t count = tape ? VEXAPI_Ctl_TapeBankCount(tape, bank) : 0;
    if (slot < 1 || slot > count || !(slotRole(tape, code) & VEXAPI_SlotInput)) {
        PyErr_Format(PyExc_ValueError,
                     "%s: %R names slot %llu of bank %s, which holds %llu slot(s) on this tape -- not a handle this "
                     "kernel minted",
                     method, handle, static_cast<unsigned long long>(slot), kBankNames[bank],
                     static_cast<unsigned long long>(count));
        return false;
    }
    return true;
}

// Writes one of d, i and b, chosen by kind, and leaves the other two untouched. On false a Python
// error is set and none of them has been written.
bool coerceScalar(PyObject* value, int kind, const char* method, double* d, int64_t* i, uint8_t* b) {
    if (kind == kValueDouble) {
        double x = 0.0;
        if (!pyRealAsDouble(value, x, method)) return false;
        *d = x;
        return true;
    }
    // NumPy's bool is not a Python int, so its truth value is read here before the integer
    // conversion could refuse it.
    if (isNumpyBool(value)) {
        const int t = PyObject_IsTrue(value);
        if (t < 0) return false;
        if (kind == kValueInt)
            *i = t;
        else
            *b = static_cast<uint8_t>(t);
        return true;
    }
    // For an int input a Python bool is not caught here; being an int subclass, it goes through
    // PyNumber_Index and becomes 0 or 1.
    if (kind == kValueBool && PyBool_Check(value)) {
        *b = value == Py_True ? 1 : 0;
        return true;
    }
    // Floats are refused even when whole: 2.0 raises TypeError for an int or a bool input, while 2
    // is accepted.
    PyObject* index = PyFloat_Check(value) ? nullptr : PyNumber_Index(value);
    if (!index) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError,
                     kind == kValueInt ? "%s: an iint input takes an integer value, not %S"
                                       : "%s: an ibool input takes a bool or integer value, not %S",
                     method, reinterpret_cast<PyObject*>(Py_TYPE(value)));
        return false;
    }
    if (kind == kValueInt) {
        const long long n = PyLong_AsLongLong(index);
        Py_DECREF(index);
        // A real -1 and a failure look alike, so the error indicator is asked. An integer outside
        // 64 bits leaves its OverflowError set for the caller.
        if (n == -1 && PyErr_Occurred()) return false;
        *i = n;
        return true;
    }
    // A nonzero integer becomes 1, so 2 is stored as true. The truth test works on the Python
    // object, so its size does not matter.
    const int t = PyObject_IsTrue(index);
    Py_DECREF(index);
    if (t < 0) return false;
    *b = static_cast<uint8_t>(t);
    return true;
}

// Called with the GIL held, from a callback whose Python code has raised. It moves the exception
// off the thread so that native code can carry on to the end of the replay.
void capturePythonError() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    std::lock_guard<std::mutex> lock(g_pythonErrorSlot.mutex);
    // The first exception wins. A later one is often a consequence of it, and overwriting the slot
    // would leak the stored references.
    if (g_pythonErrorSlot.captured) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return;
    }
    g_pythonErrorSlot.type = type;
    g_pythonErrorSlot.value = value;
    g_pythonErrorSlot.traceback = traceback;
    // Stored after the pointers with release order, which pairs with the acquire load in
    // restoreCapturedPythonError.
    g_pythonErrorSlot.captured.store(1, std::memory_order_release);
}

bool restoreCapturedPythonError() {
    // The usual case, no exception, returns here without taking the lock.
    if (!g_pythonErrorSlot.captured.load(std::memory_order_acquire)) return false;
    PyObject *type, *value, *traceback;
    {
        std::lock_guard<std::mutex> lock(g_pythonErrorSlot.mutex);
        type = g_pythonErrorSlot.type;
        value = g_pythonErrorSlot.value;
        traceback = g_pythonErrorSlot.traceback;
        // Emptying the slot while the lock is held hands the references to this call alone and
        // makes room for the next replay's exception.
        g_pythonErrorSlot.type = g_pythonErrorSlot.value = g_pythonErrorSlot.traceback = nullptr;
        g_pythonErrorSlot.captured.store(0, std::memory_order_relaxed);
    }
    // The flag can be set with no exception stored, when the capture found none pending, or
    // another thread may have emptied the slot since the first test. Returning true then would
    // make the caller report failure without an exception.
    if (!type) return false;
    // PyErr_Restore takes over the three references, so none is released here.
    PyErr_Restore(type, value, traceback);
    return true;
}

// Hands out the static spec; the type object itself is created by whoever asks for it.
PyType_Spec* workspaceTypeSpec() { return &kSpec; }

}  // namespace vexa_py
