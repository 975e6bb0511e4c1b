// The Functions type: one recording session and its sealed tape, driven from Python: recording
// options, sealing with the hand-over of the source-tracing table, tape queries, save and load,
// and the creation of workspaces of a chosen lane kind.
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "blocks/blocks.h"
#include "core/module_globals.h"
#include "core/recording_owner.h"
#include "core/passive_kinds.h"
#include "kernel/block_tree.h"
#include "kernel/blocks_report.h"
#include "kernel/compile.h"
#include "kernel/handle_types.h"
#include "kernel/kernel_objects.h"
#include "kernel/kernel_types.h"

namespace vexa_py {

// Row order is part of the contract: createWorkspace indexes the table with a stored defaultKind
// of 0 to 3, takes row 0 as scalar and row 1 as the avx2 candidate of 'auto', and compares names
// with row 3. The second column must therefore equal the row's position. The third is the lane
// count, the last the bit that blocksSupport asks about.
const WorkspaceKindRow kWorkspaceKindTable[4] = {
    {"scalar", 0, 1, VEXAPI_WS_ScalarF64},
    {"avx2", 1, 4, VEXAPI_WS_Avx2F64},
    {"avx512", 2, 8, VEXAPI_WS_Avx512F64},
    {"arm64", 3, 2, VEXAPI_WS_Arm64F64},
};

namespace {

// The object holds a heap-allocated shared_ptr, hence the two dereferences. Neither is checked:
// functionsNew does not hand out an object whose session is null.
vexaNG::VEXAFunctions& sessionOf(PyObject* self) { return **asFunctions(self)->session; }
// Null while no sealed tape is held, so callers test the result before they pass it to the C
// interface.
Tape* tapeOf(PyObject* self) { return sessionOf(self).tape(); }

// Whether every block of the tape's tree replays on the workspace kind `bit` (the session's own
// decision, which its createWorkSpace enforces); the first that does not is named in *name.
bool blocksSupport(const Tape* tape, uint32_t bit, const char** name) {
    // The answer is a tree node, not a yes or no: a negative number means no block refuses, while
    // 0 or more is the refusing block, so node 0 counts as a refusal.
    const int64_t node = vexaNG::VEXAFunctions::blockRefusingKind(tape, static_cast<int32_t>(bit));
    if (node < 0) return true;
    // *name is written on a refusal alone; callers that print it start it at nullptr and read it
    // after a false result.
    if (name) *name = blockDisplayName(tape, node);
    return false;
}

// Exact, case-sensitive match. 'auto' has no row, so both callers deal with it before they look
// here. The result points into the static table and needs no release.
const WorkspaceKindRow* rowNamed(const char* name) {
    for (const WorkspaceKindRow& r : kWorkspaceKindTable)
        if (std::strcmp(r.name, name) == 0) return &r;
    return nullptr;
}

// Clearing the pointer makes a second call harmless, and deleting null does nothing, so callers
// need not know whether the last recording was traced.
void freeCallSites(FunctionsObject* f) {
    delete f->callSites;
    f->callSites = nullptr;
}

// ---- construction and destruction ----

PyObject* functionsNew(PyTypeObject* type, PyObject*, PyObject*) {
    // The type is built from a spec, so its allocator is asked for through PyType_GetSlot instead
    // of being read from a static type structure.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (!self) return nullptr;
    FunctionsObject* f = asFunctions(self);
    // The fields get their values before create() can throw, because the Py_DECREF in the handler
    // runs functionsDealloc on this half-built object, which then deletes two null pointers.
    f->session = nullptr;
    f->lastForwardUsedCompiled = 0;
    f->lastReverseUsedCompiled = 0;
    // -1 stands for no default chosen yet, since 0 is already the scalar row; createWorkspace then
    // falls back to scalar by name.
    f->defaultKind = -1;
    f->callSites = nullptr;
    try {
        f->session = new std::shared_ptr<vexaNG::VEXAFunctions>(vexaNG::VEXAFunctions::create());
    } catch (...) {
        // Drops the single reference to the new object and so destroys it; whatever create() threw
        // reaches Python as MemoryError.
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return self;
}

// The calling thread's tracing table and recording number, once the recording they belonged to
// was discarded.
void forgetDiscardedRecording() {
    // The table is dropped whoever its owner is, unlike in functionsDealloc: the discarded
    // recording was the one open on this thread, so no live object can still claim the table.
    ThreadTraceContext& t = threadTrace();
    t.callSites.reset();
    t.owner = nullptr;
    noteRecordingEnded();
}

// The order matters: the session goes first, because only then does the question whether a
// recording is still open on this thread give the answer that holds after this object. If another
// session is recording here, its recording number is left alone.
void functionsDealloc(PyObject* self) {
    FunctionsObject* f = asFunctions(self);
    delete f->session;  // a recording it owns on another thread is left there to be discarded
    f->session = nullptr;
    if (!vexaNG::VEXAFunctions::recordingOpenOnThisThread()) noteRecordingEnded();
    freeCallSites(f);
    ThreadTraceContext& t = threadTrace();
    // owner is a plain pointer that holds no reference. Left in place, it would dangle, and a
    // later Functions object allocated at the same address would pass the owner test in
    // stopRecording with a table that is not its own.
    if (t.owner == self) {
        t.callSites.reset();
        t.owner = nullptr;
    }
    // The type is read before the memory is freed. Instances of a type made from a spec hold a
    // reference to it, which is given back last, since the free function comes from that type.
    PyTypeObject* type = Py_TYPE(self);
    auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free(self);
    Py_DECREF(type);
}

// ---- recording ----

// A refused start: what holds the thread's recording and how to go on.
void setAlreadyRecording(vexaNG::RecordingHolder holder, bool paused) {
    // The text starts with its own comma so that it can be dropped into the middle of a sentence;
    // when the recording is not paused it is empty and the sentence reads on unbroken.
    const char* pause = paused ? ", paused (inside passive() or a callback)" : "";
    // Inside the function of a solver call that runs in the recording, the stop is refused too until
    // that call returns (see stopRecording).
    if (solverHoldsRecording() && holder != vexaNG::RecordingHolder::CInterface) {
        PyErr_Format(PyExc_RuntimeError,
                     "start_recording called while already recording: %s records on this thread%s, and a solver "
                     "call (root_scalar or least_squares) runs in that recording -- call stop_recording() on %s "
                     "after the solver call has returned. Nothing was started.",
                     holder == vexaNG::RecordingHolder::ThisSession ? "this Functions object"
                                                                    : "another Functions object",
                     pause,
                     holder == vexaNG::RecordingHolder::ThisSession ? "it" : "the Functions object that started it");
        return;
    }
    // From here on no solver call is involved, or the recording was opened through the C
    // interface, where stop_recording() on a Functions object would be the wrong advice in either
    // case.
    switch (holder) {
        case vexaNG::RecordingHolder::ThisSession:
            PyErr_Format(PyExc_RuntimeError,
                         "start_recording called while already recording: this Functions object records on this "
                         "thread%s -- call stop_recording() on it first. Nothing was started.",
                         pause);
            break;
        case vexaNG::RecordingHolder::OtherSession:
            PyErr_Format(PyExc_RuntimeError,
                         "start_recording called while already recording: another Functions object records on this "
                         "thread%s -- call stop_recording() on the Functions object that started it (an "
                         "exception's traceback can keep that object alive: drop it). Nothing was started.",
                         pause);
            break;
        case vexaNG::RecordingHolder::CInterface:
            // Opened by a C or C++ library's own session, or a direct call of the C interface: stopping
            // it from here would take its recording from whatever opened it.
            PyErr_Format(PyExc_RuntimeError,
                         "start_recording called while already recording: a recording opened outside this module "
                         "(by a C or C++ library, or through the C interface) is open on this thread%s -- stop it "
                         "through whatever opened it, then start this one. Nothing was started.",
                         paused ? ", paused" : "");
            break;
    }
}

// Turns the Python argument into a two-bit mask, calling itself for the items of an iterable.
// *mask is written on success alone; a false result comes with a Python exception set. The tests
// run from the narrowest type to the widest, and their order decides the meaning.
bool switchMask(PyObject* value, uint64_t* mask) {
    if (value == Py_None || value == Py_False) {
        *mask = 0;
        return true;
    }
    // This has to come before the integer test: bool is a subclass of int, so True would otherwise
    // be read as 1, the jump class alone, instead of 3 for both classes.
    if (value == Py_True) {
        *mask = 3;
        return true;
    }
    if (PyLong_Check(value)) {
        const unsigned long long n = PyLong_AsUnsignedLongLong(value);
        // All bits set is both the error value and the legitimate number 2^64-1, so the pending
        // exception tells them apart. The number itself goes on to the range test below and is
        // refused there.
        if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            // Replaces the conversion's OverflowError, so that each integer outside 0 to 3 raises
            // the same ValueError type.
            PyErr_Clear();
            PyErr_SetString(PyExc_ValueError,
                            "register_switches mask is outside the switch-class bit range (SWITCH_JUMP=1 | "
                            "SWITCH_KINK=2, i.e. 0..3 today): negative and >= 2^64 values are not masks");
            return false;
        }
        // Accepts 0, 1, 2 and 3. A value such as 5 (1 | 4) is refused as a whole, even though its
        // lowest bit names a valid class.
        if (n < 4) {
            *mask = n;
            return true;
        }
        PyErr_Format(PyExc_ValueError,
                     "register_switches mask %llu has bits outside the two switch classes SWITCH_JUMP (%d) | "
                     "SWITCH_KINK (%d): any other bit (e.g. the reserved VEXAPI_SWITCH_STEP = 4) is rejected by "
                     "vexa-ng, never silently dropped (vexaNG/apiNG, VEXAPI_Ctl_RecordingOptionLegal)",
                     n, 1, 2);
        return false;
    }
    // Strings are taken before the iterator step because a str is itself iterable and would be
    // walked letter by letter, giving an error about 'j' instead of reading 'jump'.
    if (PyUnicode_Check(value)) {
        const char* text = PyUnicode_AsUTF8AndSize(value, nullptr);
        // A string that cannot be encoded as UTF-8 leaves its own exception set, which is passed
        // on unchanged.
        if (!text) return false;
        if (std::strcmp(text, "jump") == 0) {
            *mask = 1;
            return true;
        }
        if (std::strcmp(text, "kink") == 0) {
            *mask = 2;
            return true;
        }
        PyErr_Format(PyExc_ValueError,
                     "register_switches: unknown switch-class name %R -- expected 'jump' or 'kink' (or the "
                     "SWITCH_JUMP / SWITCH_KINK int constants)",
                     value);
        return false;
    }
    PyObject* it = PyObject_GetIter(value);
    if (!it) {
        // The error from PyObject_GetIter is replaced by one that lists the accepted forms.
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError,
                     "register_switches: expected None, a bool, an int mask, a switch-class name ('jump'/'kink'), "
                     "or an iterable of those -- not %R",
                     reinterpret_cast<PyObject*>(Py_TYPE(value)));
        return false;
    }
    // The items are joined with OR, so duplicates do no harm: ['jump', 'kink'] gives 1 | 2 = 3,
    // ['jump', 'jump'] gives 1, and an empty iterable gives 0, the same as None.
    uint64_t all = 0;
    while (PyObject* item = PyIter_Next(it)) {
        uint64_t m = 0;
        const bool ok = switchMask(item, &m);
        // PyIter_Next returns a new reference, dropped before the result is looked at so that both
        // paths release it.
        Py_DECREF(item);
        if (!ok) {
            Py_DECREF(it);
            return false;
        }
        all |= m;
    }
    Py_DECREF(it);
    // PyIter_Next returns null at the end and also when the iterator raises; without this test a
    // generator that failed halfway would pass as a shorter list.
    if (PyErr_Occurred()) return false;
    *mask = all;
    return true;
}

// Works in three stages: check the arguments, start the session's recording, then reset what this
// object and thread kept from before. A refused argument or start thus leaves this object's
// default kind and call sites as they were. The '$' in the format makes the options keyword-only.
PyObject* startRecording(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"trace", "trace_inputs_as_random", "register_switches", nullptr};
    int trace = 0, asRandom = 0;
    PyObject* switches = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|$ppO:start_recording", const_cast<char**>(keywords), &trace,
                                     &asRandom, &switches))
        return nullptr;
    if (asRandom && !trace) {
        PyErr_SetString(PyExc_ValueError,
                        "start_recording(trace_inputs_as_random=True) requires trace=True: the traced constructor "
                        "hook is what mints the leaves this option makes Random, so without tracing the option "
                        "would be silently inert");
        return nullptr;
    }
    uint64_t mask = 0;
    if (!switchMask(switches, &mask)) return nullptr;
    FunctionsObject* f = asFunctions(self);
    // A recording left on this thread by a Functions object that let go of it on another thread is
    // discarded first (also when this object's start is refused next: nothing could ever stop it).
    const vexaNG::VEXAFunctions::Orphan orphan = vexaNG::VEXAFunctions::discardOrphanedRecording();
    if (orphan != vexaNG::VEXAFunctions::Orphan::None) {
        forgetDiscardedRecording();
        const char* text =
            orphan == vexaNG::VEXAFunctions::Orphan::Dropped
                ? "start_recording: the recording open on this thread belonged to a Functions object released on "
                  "another thread; it was discarded (no tape) before this recording started"
                : "start_recording: the recording open on this thread was let go by its Functions object on another "
                  "thread while this thread was out of the interpreter; it was discarded (no tape)";
        // With warnings turned into errors this call raises and the start is abandoned. The old
        // recording has been discarded by then, and the thread's notes about it are already
        // cleared.
        if (PyErr_WarnEx(PyExc_RuntimeWarning, text, 1) < 0) return nullptr;
    }
    try {
        vexaNG::VEXAFunctions& s = sessionOf(self);
        // The options are written on each start, zeros included, so that a choice made for an
        // earlier recording of this session does not carry over. They go in before startRecording,
        // and an invalid_argument from here becomes a ValueError.
        s.setOption(3, trace ? 1 : 0);
        s.setOption(2, trace ? 1 : 0);
        s.setOption(4, asRandom ? 1 : 0);
        s.setOption(5, mask);
        s.startRecording();
        // Reached after a successful start alone; a refused one throws past it and leaves the
        // thread's note about the recording that is still open unchanged.
        noteRecordingStarted();
    } catch (const vexaNG::AlreadyRecordingError& e) {
        setAlreadyRecording(e.holder(), e.paused());
        return nullptr;
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
    // The default kind and the call sites describe the previous tape. They are dropped here, after
    // the start has succeeded, because a refused start must not strip a tape that is still in use.
    f->defaultKind = -1;
    freeCallSites(f);
    ThreadTraceContext& t = threadTrace();
    // Cleared for untraced recordings too: a table left over from an earlier trace would otherwise
    // be there for stopRecording to hand over as if it belonged to this recording.
    t.callSites.reset();
    t.owner = nullptr;
    if (trace) {
        try {
            beginTracedRecording(self);
        } catch (const std::bad_alloc&) {
            return PyErr_NoMemory();
        }
    }
    Py_RETURN_NONE;
}

// What the engine's error code of a failed recording means.
const char* failureCause(int code) {
    // The result is a string literal, so it needs no release. An unlisted code gets the general
    // text, and failedStop prints the number beside it.
    switch (code) {
        case 1: return "an allocation failed";
        case 2: return "a variable code grew beyond 40 bits";
        case 7: return "a record computes from a frozen value the recording never kept";
        case 8: return "an operation met an operand of another value class than it reads and was dropped";
        default: return "the recording failed";
    }
}

// Deals in turn with an orphaned recording on this thread, a solver that still needs the
// recording, and the stop itself; after a successful seal the thread's tracing table moves into
// the object.
PyObject* stopRecording(PyObject* self, PyObject*) {
    FunctionsObject* f = asFunctions(self);
    ThreadTraceContext& t = threadTrace();
    // Taken at the start, before the session is touched. It is false for an untraced recording,
    // which has no table, and for a table that belongs to another Functions object; in both cases
    // this call leaves the table alone.
    const bool owned = t.callSites && t.owner == self;
    // Orphans are looked for only when this object is not the one recording here. If there is
    // none, the call goes on to the session's own stopRecording, whose exceptions are turned into
    // Python errors below.
    if (sessionOf(self).recordingPlace() != vexaNG::VEXAFunctions::RecordingPlace::ThisThread) {
        const vexaNG::VEXAFunctions::Orphan orphan = vexaNG::VEXAFunctions::discardOrphanedRecording();
        if (orphan != vexaNG::VEXAFunctions::Orphan::None) {
            forgetDiscardedRecording();
            PyErr_SetString(PyExc_RuntimeError,
                            orphan == vexaNG::VEXAFunctions::Orphan::Dropped
                                ? "stop_recording: the recording open on this thread belonged to a Functions object "
                                  "released on another thread; it was discarded (no tape) -- this thread can record "
                                  "again: start_recording() on a live Functions object"
                                : "stop_recording: the recording open on this thread was let go by its Functions "
                                  "object on another thread while this thread was out of the interpreter; it was "
                                  "discarded (no tape) -- this thread can record again: start_recording() on a live "
                                  "Functions object");
            return nullptr;
        }
    }
    // A solver call (root_scalar, least_squares) that runs in this recording needs it until it returns:
    // stopped under the solve on floats, the solver would hand out a float where a recorded result
    // belongs; stopped while the block's body is recorded, the tape would keep a block that never
    // closes. Refused before anything is touched; the solver's function raises and its call with it.
    if (solverHoldsRecording() &&
        sessionOf(self).recordingPlace() == vexaNG::VEXAFunctions::RecordingPlace::ThisThread) {
        PyErr_SetString(PyExc_RuntimeError,
                        "stop_recording called inside the function of a solver call (root_scalar or least_squares) "
                        "that runs in this recording: the solver needs the recording until it returns -- stop it "
                        "after the solver call has returned. Nothing was stopped.");
        return nullptr;
    }
    // What a stop that raises lets go of: the trace's call sites of this recording.
    auto dropCallSites = [&] {
        // Without the ownership test, a mistaken stop on one object would throw away the tracing
        // table of another object that is still recording on this thread.
        if (owned) {
            t.callSites.reset();
            t.owner = nullptr;
        }
    };
    // A recording that failed makes no tape; the engine's error says why (a clear of it inside the
    // recording does not change that). The error is read into the text and cleared.
    auto failedStop = [&](PyObject* type, int code) -> PyObject* {
        // The code was passed in by value, so clearing the engine's error here does not lose it
        // for the message below. Clearing also keeps a later call from reading this failure as its
        // own.
        VEXAPI_Ctl_ClearError();
        dropCallSites();
        PyErr_Format(type,
                     "stop_recording: the recording failed and made no tape (engine error %d: %s) -- record "
                     "again; a failed recording stays failed whatever is cleared or resumed in it",
                     code, failureCause(code));
        return nullptr;
    };
    try {
        sessionOf(self).stopRecording();
        // Runs before the check for a missing tape further down, so a recording that ended without
        // a tape is noted as ended as well.
        noteRecordingEnded();
    } catch (const std::bad_alloc&) {
        // The engine could not allocate while recording (or sealing): no tape, error 1.
        if (!vexaNG::VEXAFunctions::recordingOpenOnThisThread()) noteRecordingEnded();
        if (const int code = VEXAPI_Ctl_GetLastError()) return failedStop(PyExc_MemoryError, code);
        dropCallSites();
        return PyErr_NoMemory();  // the module's own memory ran out before the stop
    } catch (const std::exception& e) {
        if (!vexaNG::VEXAFunctions::recordingOpenOnThisThread()) noteRecordingEnded();
        dropCallSites();
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
    // A stop may return normally and still leave no tape; the engine's error code then tells why.
    // The call sites are handed over after this point, so a failed recording never gives its table
    // to the object.
    if (!tapeOf(self))
        if (const int code = VEXAPI_Ctl_GetLastError()) return failedStop(PyExc_RuntimeError, code);
    if (owned) {
        // The old table is freed before the pointer is overwritten. release() passes ownership
        // from the returned smart pointer to the raw field, and freeCallSites deletes it later.
        freeCallSites(f);
        f->callSites = endTracedRecording().release();
    }
    Py_RETURN_NONE;
}

// ---- queries ----

PyObject* cmpSwitches(PyObject* self, PyObject*) {
    std::vector<vexaNG::CmpSwitchRecord> rows;
    try {
        rows = sessionOf(self).cmpSwitches();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
    // The list is created at full length with empty slots, each filled below in row order.
    // Dropping it half filled is allowed, since a list skips null slots when it is destroyed.
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(rows.size()));
    if (!list) return nullptr;
    for (size_t i = 0; i < rows.size(); ++i) {
        PyObject* item = newCmpSwitch(rows[i]);
        if (!item) {
            Py_DECREF(list);
            return nullptr;
        }
        // PyList_SetItem takes over the reference to item, so there is no Py_DECREF here, unlike
        // in the functions that use PyList_Append.
        PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

PyObject* requiredRandomVariables(PyObject* self, PyObject*) {
    Tape* tape = tapeOf(self);
    // Bank 7 is the same bank that tracedLeaves marks as random. Without a tape the count is 0 and
    // no error is raised.
    return PyLong_FromUnsignedLongLong(tape ? VEXAPI_Ctl_TapeBankCount(tape, 7) : 0);
}

PyObject* numPassiveWarnings(PyObject* self, PyObject*) {
    // Counts rows, not reads: each row stands for one place and carries its own count of how often
    // it was hit.
    return PyLong_FromSize_t(sessionOf(self).passiveWarnings().size());
}

PyObject* passiveWarnings(PyObject* self, PyObject*) {
    // Kept in a local vector for the whole loop, so the rows stay put while Python objects are
    // being created.
    const std::vector<PassiveWarning> rows = sessionOf(self).passiveWarnings();
    PyObject* list = PyList_New(0);
    if (!list) return nullptr;
    for (const PassiveWarning& r : rows) {
        // The casts match the format letters: Py_BuildValue reads its variable arguments by format
        // alone, and K expects exactly an unsigned long long. A missing site becomes a placeholder
        // text so that 'file' is a str in each row; a null given to 's' would produce None.
        PyObject* d = Py_BuildValue("{s:s,s:K,s:K,s:K,s:i,s:s}", "file", r.site ? r.site : "<unknown>", "line",
                                    static_cast<unsigned long long>(r.line), "col",
                                    static_cast<unsigned long long>(r.column), "count",
                                    static_cast<unsigned long long>(r.count), "kind", static_cast<int>(r.kind),
                                    "kind_name", passiveWarningKindName(static_cast<uint32_t>(r.kind)));
        // PyList_Append takes its own reference, so the one held here is released on both paths:
        // on failure just below, on success after the test.
        if (!d || PyList_Append(list, d) != 0) {
            Py_XDECREF(d);
            Py_DECREF(list);
            return nullptr;
        }
        Py_DECREF(d);
    }
    return list;
}

PyObject* printPassiveExtractLocations(PyObject* self, PyObject*) {
    for (const PassiveWarning& r : sessionOf(self).passiveWarnings())
        std::printf("[vexa-ng] passive extract at %s:%llu:%llu  kind=%d  count=%llu\n", r.site ? r.site : "<unknown>",
                    static_cast<unsigned long long>(r.line), static_cast<unsigned long long>(r.column),
                    static_cast<int>(r.kind), static_cast<unsigned long long>(r.count));
    // printf writes through the C library's buffer, which is separate from Python's sys.stdout.
    // Without the flush the rows could appear after text that Python prints later, and replacing
    // sys.stdout does not capture them.
    std::fflush(stdout);
    Py_RETURN_NONE;
}

// The tape takes precedence: while one is held, its rows are cleared and the thread's live list is
// left as it is.
PyObject* clearPassiveWarnings(PyObject* self, PyObject*) {
    if (Tape* tape = tapeOf(self))
        VEXAPI_Ctl_ClearTapePassiveWarnings(tape);
    else
        VEXAPI_Ctl_ClearPassiveWarnings();
    Py_RETURN_NONE;
}

PyObject* tracedLeaves(PyObject* self, PyObject*) {
    FunctionsObject* f = asFunctions(self);
    Tape* tape = tapeOf(self);
    PyObject* list = PyList_New(0);
    if (!list) return nullptr;
    // Bank 7 is walked first, so all Random leaves stand before the others in the list; the result
    // is grouped by bank and not in overall recording order.
    for (uint64_t bank : {7u, 6u}) {
        const uint64_t n = tape ? VEXAPI_Ctl_TapeMarkCount(tape, bank) : 0;
        for (uint64_t i = 0; i < n; ++i) {
            // Packs the bank into the low four bits and the index above them; the shift binds
            // tighter than the OR. Bank 7 with i = 3 gives 3 << 4 = 48, and 48 | 7 = 55. The same
            // code is the key for the mark lookups, the superseded set and newArgument.
            const uint64_t code = bank | i << 4;
            CallSiteRecord site{};
            // A mark for which no call site can be read is left out, so the list can be shorter
            // than the two mark counts together.
            if (!VEXAPI_Ctl_TapeMarkDbgAt(tape, code, &site)) continue;
            // The superseded set comes from the table handed over by stopRecording. After an
            // untraced recording or a load_tape() there is none, and no leaf is reported as
            // superseded.
            const bool superseded = f->callSites && f->callSites->superseded.count(code) != 0;
            double value = 0;
            // A leaf without a stored record-time value gets None, which keeps it distinct from a
            // recorded 0.0.
            PyObject* v = VEXAPI_Ctl_TapeMarkValAt(tape, code, &value) ? PyFloat_FromDouble(value) : Py_NewRef(Py_None);
            PyObject* arg = superseded ? Py_NewRef(Py_None) : newArgument(code);
            PyObject* d = nullptr;
            if (v && arg) {
                // 'N' gives the references to v and arg away to the new dict, while 'O' takes
                // fresh ones on the two bools. That is why v and arg are released by hand only in
                // the other branch, where Py_BuildValue is not called.
                d = Py_BuildValue("{s:z,s:I,s:I,s:z,s:z,s:N,s:N,s:O,s:O}", "file", site.file, "line", site.line,
                                  "col", site.column, "function", site.function, "name", site.text5, "value", v,
                                  "arg", arg, "random", bank == 7 ? Py_True : Py_False, "superseded",
                                  superseded ? Py_True : Py_False);
            } else {
                // At least one of the two is null here, hence the X variants. d stays null, and
                // the shared failure exit below frees the list.
                Py_XDECREF(v);
                Py_XDECREF(arg);
            }
            if (!d || PyList_Append(list, d) != 0) {
                Py_XDECREF(d);
                Py_DECREF(list);
                return nullptr;
            }
            Py_DECREF(d);
        }
    }
    return list;
}

PyObject* errorChecksNum(PyObject* self, PyObject*) {
    return PyLong_FromUnsignedLongLong(sessionOf(self).checks().count);
}

// Without a tape the variable count is 0, while the check count is read from the session either
// way.
PyObject* recordingStats(PyObject* self, PyObject* args) {
    const char* label = "PYTHON";
    if (!PyArg_ParseTuple(args, "|s", &label)) return nullptr;
    Tape* tape = tapeOf(self);
    // snprintf cuts the text to fit, terminator included, so at most 255 bytes come out however
    // long the label is.
    char text[256];
    std::snprintf(text, sizeof text, "%s: tape vars=%llu, error checks=%llu", label,
                  static_cast<unsigned long long>(tape ? VEXAPI_Ctl_TapeNumVars(tape) : 0),
                  static_cast<unsigned long long>(sessionOf(self).checks().count));
    return PyUnicode_FromString(text);
}

// ---- workspaces ----

template <class K>
NgWsAny* makeHolder(vexaNG::VEXAFunctions& session) {
    // Wraps the workspace for lane type K in a holder seen through the common base NgWsAny, so
    // that one field can carry any kind. The caller owns the result; an exception from
    // createWorkSpace passes through to it.
    return new NgWsHolder<K>(session.createWorkSpace<K>());
}

// Settles the kind first and allocates afterwards, so a refused kind leaves nothing to undo. A
// kind named by the caller is honoured or refused with an error, whereas one filled in here may
// quietly give way to scalar.
PyObject* createWorkspace(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"kind", nullptr};
    const char* kind = nullptr;
    // 'z' accepts None and delivers it as a null pointer, so kind=None and a missing argument take
    // the same path.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|z:create_workspace", const_cast<char**>(keywords), &kind))
        return nullptr;
    // A workspace replays the sealed tape: one made while the recording is open would stay bound to
    // no tape and be refused after the stop.
    if (refuseWithoutSealedRecording(sessionOf(self), "create_workspace", "a workspace")) return nullptr;
    FunctionsObject* f = asFunctions(self);
    bool defaulted = false;
    if (!kind) {
        // The range test guards the table index, as -1 means no default. With defaultKind 1 the
        // name becomes 'avx2', which is then looked up again like a name given by the caller.
        kind = (f->defaultKind >= 0 && f->defaultKind <= 3) ? kWorkspaceKindTable[f->defaultKind].name : "scalar";
        defaulted = true;
    }
    // An empty name is an error here, although resolveWorkspaceKind reads one as 'auto'.
    if (*kind == '\0') {
        PyErr_SetString(PyExc_ValueError,
                        "create_workspace: kind must be one of 'scalar', 'avx2', 'avx512', 'arm64', 'auto' (got '')");
        return nullptr;
    }
    // Tested after the default has been filled in, so a default of arm64 is refused as well. The
    // name has a row in the table, so without this test the lookup below would accept it.
    if (std::strcmp(kind, kWorkspaceKindTable[3].name) == 0) {
        PyErr_Format(PyExc_ValueError,
                     "create_workspace: kind '%s' is not available here (host: %s; use kind='auto' for the host's "
                     "vector kind)",
                     "arm64", "x86-64");
        return nullptr;
    }
    const vexaNG::VEXAFunctions& session = sessionOf(self);
    const WorkspaceKindRow* row = nullptr;
    if (std::strcmp(kind, "auto") == 0) {
        // 'auto' chooses between avx2 and scalar; avx512 has to be asked for by name. One block
        // that refuses avx2 is enough to give scalar for the whole tape.
        row = blocksSupport(session.tape(), kWorkspaceKindTable[1].kindBit, nullptr) ? &kWorkspaceKindTable[1]
                                                                                    : &kWorkspaceKindTable[0];
    } else {
        row = rowNamed(kind);
        if (!row) {
            PyErr_Format(PyExc_ValueError,
                         "create_workspace: unknown kind '%s' (valid: 'scalar', 'avx2', 'avx512', 'arm64', 'auto')",
                         kind);
            return nullptr;
        }
        const char* block = nullptr;
        if (!blocksSupport(session.tape(), row->kindBit, &block)) {
            // The caller named this kind, so a silent change would hide that the tape cannot use
            // it; the error names the block that stands in the way.
            if (!defaulted) {
                PyErr_Format(PyExc_ValueError,
                             "create_workspace: block '%s' on this tape does not support the '%s' workspace kind "
                             "(use kind='scalar' or 'auto')",
                             block, kind);
                return nullptr;
            }
            // The kind came from the default and not from the caller, so the tape's refusal leads
            // to scalar instead of an error. With a default of avx2 and one block that refuses it,
            // a plain create_workspace() still succeeds.
            row = &kWorkspaceKindTable[0];
        }
    }
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(g_workspaceType, Py_tp_alloc));
    PyObject* ws = alloc(g_workspaceType, 0);
    if (!ws) return nullptr;
    WorkspaceObject* w = asWorkspace(ws);
    // Set before the holder is built, because createWorkSpace may throw and the Py_DECREF in the
    // handler then destroys an object whose fields must already be valid.
    w->adaptor = nullptr;
    w->owner = nullptr;
    try {
        vexaNG::VEXAFunctions& s = sessionOf(self);
        // Turns the run-time index into a compile-time lane type. The case numbers must match the
        // kindIndex column of the table; an index without a case of its own becomes scalar.
        switch (row->kindIndex) {
            case 1: w->adaptor = makeHolder<vexaNG::VEXAAvx2F64>(s); break;
            case 2: w->adaptor = makeHolder<vexaNG::VEXAAvx512F64>(s); break;
            case 3: w->adaptor = makeHolder<vexaNG::VEXAArm64F64>(s); break;
            default: w->adaptor = makeHolder<vexaNG::VEXAScalarF64>(s); break;
        }
    } catch (const std::exception& e) {
        Py_DECREF(ws);
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
    // The workspace holds a strong reference to this object, so the Functions object outlives it
    // even when the caller drops its own. It is taken last, so the error path above has nothing to
    // give back.
    w->owner = Py_NewRef(self);
    return ws;
}

// ---- save and load ----

PyObject* saveTape(PyObject* self, PyObject*) {
    std::vector<uint8_t> bytes;
    try {
        bytes = sessionOf(self).saveTape();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
    // Copies the data into a new bytes object, so the local vector can go at return.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<Py_ssize_t>(bytes.size()));
}

PyObject* loadTape(PyObject* self, PyObject* data) {
    char* bytes = nullptr;
    Py_ssize_t length = 0;
    // Takes a bytes object and nothing else; a bytearray or memoryview raises TypeError. The
    // pointer refers to data's own buffer, which the caller's reference keeps alive during the
    // call, so nothing is freed here.
    if (PyBytes_AsStringAndSize(data, &bytes, &length) != 0) return nullptr;
    try {
        sessionOf(self).loadTape(bytes, static_cast<uint64_t>(length));
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
    FunctionsObject* f = asFunctions(self);
    // Reached after a successful load alone, so a refused stream leaves this state with its tape.
    // The old call sites must go: their superseded codes are just bank and index, and would match
    // unrelated leaves of the new tape in tracedLeaves.
    freeCallSites(f);
    f->defaultKind = -1;
    Py_RETURN_NONE;
}

PyObject* lastForwardUsedCompiled(PyObject* self, PyObject*) {
    // functionsNew starts the flag at 0, so the answer is False before the first replay.
    return PyBool_FromLong(asFunctions(self)->lastForwardUsedCompiled);
}
PyObject* lastReverseUsedCompiled(PyObject* self, PyObject*) {
    return PyBool_FromLong(asFunctions(self)->lastReverseUsedCompiled);
}

// ---- the type ----

PyMethodDef kMethods[] = {
    {"start_recording", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(startRecording)),
     METH_VARARGS | METH_KEYWORDS,
     "start_recording(trace=False, trace_inputs_as_random=False, register_switches=None) -> None\n\n"
     "Open a recording on the calling thread. trace keeps the Python source line of every recorded operation "
     "(and turns slot reuse off); trace_inputs_as_random makes the traced leaves Random inputs (needs trace); "
     "register_switches selects the switch classes kept on the tape: None/False, True (both), SWITCH_JUMP, "
     "SWITCH_KINK, 'jump', 'kink' or an iterable of those. A previous tape of this object is discarded. Raises "
     "RuntimeError while a recording is open on this thread (also inside passive()) or while this object records "
     "on another thread."},
    {"stop_recording", stopRecording, METH_NOARGS,
     "stop_recording() -> None\n\nSeal the recording of the calling thread into this object. Only the thread "
     "that started the recording stops it."},
    {"cmp_switches", cmpSwitches, METH_NOARGS,
     "cmp_switches() -> list of CmpSwitch\n\nThe switch rows of the sealed tape in recording order; [] without "
     "a tape."},
    {"trace_report", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(functionsTraceReport)),
     METH_VARARGS | METH_KEYWORDS, kTraceReportDoc},
    {"trace_toc", functionsTraceToc, METH_NOARGS, kTraceTocDoc},
    {"trace_range", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(functionsTraceRange)),
     METH_VARARGS | METH_KEYWORDS, kTraceRangeDoc},
    {"get_number_of_required_random_variables", requiredRandomVariables, METH_NOARGS,
     "get_number_of_required_random_variables() -> int\n\nSlots of the Random differentiable bank of the tape."},
    {"print_passive_extract_locations", printPassiveExtractLocations, METH_NOARGS,
     "print_passive_extract_locations() -> None\n\nPrint one line per passive-warning row to standard output."},
    {"num_passive_warnings", numPassiveWarnings, METH_NOARGS,
     "num_passive_warnings() -> int\n\nRows of the sealed tape's passive warnings, or of the calling thread's "
     "live recording while no tape is held."},
    {"passive_warnings", passiveWarnings, METH_NOARGS,
     "passive_warnings() -> list of dict\n\nOne dict (file, line, col, count, kind, kind_name) per place where an "
     "active value was read as a plain number. Check it after recording: such a value is frozen in the tape."},
    {"clear_passive_warnings", clearPassiveWarnings, METH_NOARGS,
     "clear_passive_warnings() -> None\n\nClear the tape's rows, or the calling thread's live list."},
    {"traced_leaves", tracedLeaves, METH_NOARGS,
     "traced_leaves() -> list of dict\n\nThe leaves a traced recording minted, with their source location, "
     "record-time value and Argument (None when marking superseded the leaf)."},
    {"get_error_checks_num", errorChecksNum, METH_NOARGS,
     "get_error_checks_num() -> int\n\nThe number of registered error checks."},
    {"recording_stats", recordingStats, METH_VARARGS,
     "recording_stats() -> str.\n\nrecording_stats(label='PYTHON'): '<label>: tape vars=N, error checks=M'."},
    {"create_workspace", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(createWorkspace)),
     METH_VARARGS | METH_KEYWORDS,
     "create_workspace(kind=None) -> Workspace\n\nA workspace of 'scalar' (1 lane), 'avx2' (4), 'avx512' (8) "
     "or 'auto' (avx2 when every block of the tape supports it, else scalar). None takes the kind of the first "
     "compile() that installed kernels on this tape (a later compile never changes it; scalar when a block of "
     "the tape does not replay on that kind), else scalar. Raises RuntimeError while this object's recording is open: "
     "a workspace replays the sealed tape, so call stop_recording() first (a recording open on another thread: "
     "wait for that thread's stop_recording(), or replay through an object that holds a sealed tape). A workspace "
     "stays bound to the tape it was made for; after a new recording or load_tape() on this object, make a new "
     "one. One made while this object holds no tape is bound to none, and its first handle says so."},
    {"save_tape", saveTape, METH_NOARGS,
     "save_tape() -> bytes\n\nserialize the recorded tape to bytes (the VNGS tape stream, without compiled "
     "kernels)."},
    {"load_tape", loadTape, METH_O,
     "load_tape(data) -> None\n\nadopt a tape from bytes produced by save_tape; a refused stream raises "
     "RuntimeError and keeps the previous tape. Raises RuntimeError while this object records: stop first."},
    {"blocks", functionsBlocks, METH_NOARGS, kBlocksDoc},
    {"find_block", functionsFindBlock, METH_O, kFindBlockDoc},
    {"find_blocks", functionsFindBlocks, METH_O, kFindBlocksDoc},
    {"block_by_path", functionsBlockByPath, METH_O, kBlockByPathDoc},
    {"print_blocks", functionsPrintBlocks, METH_VARARGS, kPrintBlocksDoc},
    {"block_state", functionsBlockState, METH_VARARGS, kBlockStateDoc},
    {"block_states", functionsBlockStates, METH_O, kBlockStatesDoc},
    {"compile", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(functionsCompile)),
     METH_VARARGS | METH_KEYWORDS, kCompileDoc},
    {"last_forward_used_compiled", lastForwardUsedCompiled, METH_NOARGS,
     "last_forward_used_compiled() -> bool\n\nWhether the last forward replay ran a compiled segment."},
    {"last_reverse_used_compiled", lastReverseUsedCompiled, METH_NOARGS,
     "last_reverse_used_compiled() -> bool\n\nWhether the last reverse replay ran a compiled kernel."},
    {nullptr, nullptr, 0, nullptr},
};

// In the example x is recorded at 1.5 and replayed at 2.0, which is why the result is 2.0 * 2.0 =
// 4.0 and not the 2.25 of the recording.
const char kDoc[] =
    "Functions() -- the recorder and the replay driver.\n\n"
    "    f = Functions()\n"
    "    f.start_recording()\n"
    "    x = idouble(1.5)\n"
    "    arg = x.mark_as_input()\n"
    "    res = (x * x).mark_as_output()\n"
    "    f.stop_recording()\n"
    "    ws = f.create_workspace()\n"
    "    ws.set_val(arg, 2.0)\n"
    "    ws.forward()\n"
    "    ws.val(res)  # 4.0\n\n"
    "The object holds the recorded graph; the numbers live in workspaces. Check passive_warnings() after "
    "recording: a value read as a plain number is frozen into the tape. See also compile(), the observables "
    "and save_tape()/load_tape().";

// The {0, nullptr} entry ends the list and must stay last, since the type is built by reading
// slots up to it.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(functionsNew)},
    {Py_tp_dealloc, reinterpret_cast<void*>(functionsDealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {0, nullptr},
};

// The default flags alone mean that Python code cannot subclass the type and that its instances
// are not tracked by the cyclic garbage collector: their lifetime rests on reference counts.
PyType_Spec kSpec = {"vexa._vexa_ngg.Functions", sizeof(FunctionsObject), 0, Py_TPFLAGS_DEFAULT, kSlots};

}  // namespace

// True means refused, with the Python exception already set, so the caller just returns null.
// False does not promise a tape: an object that has not recorded anything also passes, and callers
// that need a tape must test for it themselves.
bool refuseWithoutSealedRecording(const vexaNG::VEXAFunctions& session, const char* op, const char* what) {
    // Read once and kept, because another thread may end or stop in the meantime; the branch taken
    // and the words chosen in the message then agree.
    const vexaNG::VEXAFunctions::RecordingPlace place = session.recordingPlace();
    switch (place) {
        case vexaNG::VEXAFunctions::RecordingPlace::ThisThread:
            PyErr_Format(PyExc_RuntimeError,
                         "%s: the recording of this Functions object is still open -- call stop_recording() first; "
                         "%s replays the sealed tape",
                         op, what);
            return true;
        case vexaNG::VEXAFunctions::RecordingPlace::OtherThread:
            // That thread's stop is the only way to this object's next tape: say so, and where else to replay.
            PyErr_Format(PyExc_RuntimeError,
                         "%s: this Functions object records on another thread (thread %s) and holds no sealed tape "
                         "until that thread calls stop_recording() -- wait for that stop, or replay through a "
                         "Functions object that holds a sealed tape (evaluate_core() or create_workspace() on one "
                         "whose recording has stopped, or on one given a saved tape with load_tape())",
                         op, session.recordingThreadText().c_str());
            return true;
        case vexaNG::VEXAFunctions::RecordingPlace::ThreadEnded:
        case vexaNG::VEXAFunctions::RecordingPlace::ThreadLeftHost:
            // The two endings share one sentence. An ended thread gives 'was discarded when the
            // thread that started it (thread T) ended without stop_recording()'; the other case
            // reads 'was lost when' and has the thread leaving the interpreter.
            PyErr_Format(PyExc_RuntimeError,
                         "%s: the recording of this Functions object was %s when the thread that started it (thread "
                         "%s)%s without stop_recording(); there is no tape -- record again (start_recording() ... "
                         "stop_recording() on one thread) or load_tape()",
                         op, place == vexaNG::VEXAFunctions::RecordingPlace::ThreadEnded ? "discarded" : "lost",
                         session.recordingThreadText().c_str(),
                         place == vexaNG::VEXAFunctions::RecordingPlace::ThreadEnded
                             ? " ended"
                             : ", a thread of C code, left the interpreter");
            return true;
        default: return false;
    }
}

int resolveWorkspaceKind(const vexaNG::VEXAFunctions& session, const char* name, const WorkspaceKindRow** row,
                         const char** blockName) {
    // A null name, an empty one and 'auto' are treated alike: avx2 if each block of the tape
    // supports it, otherwise scalar. This path cannot fail and leaves *blockName alone.
    if (!name || !*name || std::strcmp(name, "auto") == 0) {
        *row = blocksSupport(session.tape(), kWorkspaceKindTable[1].kindBit, nullptr) ? &kWorkspaceKindTable[1]
                                                                                     : &kWorkspaceKindTable[0];
        return 0;
    }
    const WorkspaceKindRow* r = rowNamed(name);
    // The results are 0 for success, -1 for an unknown name and -2 for a kind that a block
    // refuses. No Python exception is set and *row is not written on failure, so the caller must
    // test the code before it uses the row.
    if (!r) return -1;
    // Scalar is accepted without asking the blocks; the other kinds must be supported by the whole
    // tree.
    if (r->kindIndex != 0) {
        const char* block = nullptr;
        if (!blocksSupport(session.tape(), r->kindBit, &block)) {
            // blockName is optional, and it is filled in for the -2 result alone.
            if (blockName) *blockName = block;
            return -2;
        }
    }
    *row = r;
    return 0;
}

// The spec has static storage, so the pointer stays valid for the whole run and the caller must
// not free it.
PyType_Spec* functionsTypeSpec() { return &kSpec; }

}  // namespace vexa_py
