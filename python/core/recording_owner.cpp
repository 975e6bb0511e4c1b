#include "core/recording_owner.h"

#include "vexaNG/VEXAFunctions.h"

#include <mutex>
#include <new>
#include <vector>

namespace vexa_py {

constinit thread_local uint64_t t_recordingNumber VEXA_STATIC_TLS = 0;
constinit thread_local uint8_t t_heldPending VEXA_STATIC_TLS = 0;
std::atomic<uint64_t> g_oldestOpen{UINT64_MAX};

namespace {

struct HeldItem {
    void* item;
    const HeldKind* kind;
};

// A recording the module started: its number, the held-back items of its values, and where to tell
// its thread that it has some.
struct OpenRecording {
    uint64_t number;
    uint8_t* pending;  // the recording thread's t_heldPending
    bool refuses;      // its values are refused on other threads (false once its thread state is gone)
    std::vector<HeldItem> held;
};

// The recordings open now, under their own mutex: a thread that ends while it records retires its
// recording without the interpreter lock. Nothing under the mutex calls into Python or the engine.
std::mutex g_openLock;
std::vector<OpenRecording>* g_open = nullptr;  // never freed: thread exits may still retire numbers
// Items of recordings that have ended, to be let go under the interpreter lock.
std::vector<HeldItem>* g_released = nullptr;
uint64_t g_lastNumber = 0;

// The entries are in the order of their numbers (each new one the highest so far).
void noteOldestLocked() {
    g_oldestOpen.store(g_open && !g_open->empty() ? g_open->front().number : UINT64_MAX, std::memory_order_relaxed);
}

OpenRecording* findLocked(uint64_t number) {
    if (!g_open || number == 0) return nullptr;
    for (OpenRecording& r : *g_open)
        if (r.number == number) return &r;
    return nullptr;
}

// The recording has ended (stopped, discarded, or its thread is gone): its bindings went with it,
// so what it held back needs no unbinding and is let go at the next freeReleased().
void retire(uint64_t number) {
    if (number == 0) return;
    std::lock_guard<std::mutex> hold(g_openLock);
    OpenRecording* r = findLocked(number);
    if (!r) return;
    if (!r->held.empty()) {
        try {
            if (!g_released) g_released = new std::vector<HeldItem>();
            g_released->insert(g_released->end(), r->held.begin(), r->held.end());
        } catch (const std::bad_alloc&) {
            // Not let go (never reused either): a leak beats a binding read by a later value.
        }
    }
    g_open->erase(g_open->begin() + (r - g_open->data()));
    noteOldestLocked();
}

// The recording's thread of C code left the interpreter: its values are accepted on other threads from
// now on, while what it holds back stays held until its recording ends (its next start or stop, its exit).
void detach(uint64_t number) {
    std::lock_guard<std::mutex> hold(g_openLock);
    if (OpenRecording* r = findLocked(number)) r->refuses = false;
}

// Lets go of the items of ended recordings. With the interpreter lock; a pending exception is kept.
void freeReleased() {
    std::vector<HeldItem> taken;
    {
        std::lock_guard<std::mutex> hold(g_openLock);
        if (!g_released || g_released->empty()) return;
        taken.swap(*g_released);
    }
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    for (const HeldItem& h : taken) h.kind->release(h.item);
    PyErr_Restore(type, value, traceback);
}

// Retires the calling thread's recording when the thread ends while it records (the engine discards
// that recording as the thread ends), where the guard below did not already.
struct ThreadExit {
    ~ThreadExit() { retire(t_recordingNumber); }
};

// The key of the guard in a thread state's dictionary, and the capsule's name.
constexpr const char* kThreadGuard = "_vexa_ng.recording_thread";

// Runs when the capsule in the thread state's dictionary is released: the interpreter clears that
// dictionary as the thread ends, before Thread.join() can return (join waits for the thread state's
// deletion, which follows the clearing), so a value the thread handed out is accepted at once after
// join(), whatever the timing. The capsule holds the address of its thread's number: released on
// another thread (the interpreter's finalisation), it leaves the number to that thread's own exit.
// A thread of C code (one the threading module did not start: a C library's worker calling back
// through ctypes) has its state cleared each time it leaves the interpreter, and goes on.
void* const kThreadGoesOn = const_cast<char*>("goes on");
// The interpreter's main thread: its state is cleared as the interpreter finalises.
void* const kMainThread = const_cast<char*>("main");

void threadStateCleared(PyObject* capsule) {
    if (PyCapsule_GetPointer(capsule, kThreadGuard) != &t_recordingNumber) return;
    // A thread that ends records nothing more: what its recording held back may be reused (a binding
    // left in it is read by no other thread's recording), and is let go here, with the interpreter
    // lock that the clearing holds. A thread of C code that goes on may still record through it: its
    // items stay held until that recording ends. The main thread's items are let go with the rest of
    // the process.
    void* const context = PyCapsule_GetContext(capsule);
    const bool goesOn = context == kThreadGoesOn;
    if (goesOn) {
        detach(t_recordingNumber);
    } else {
        retire(t_recordingNumber);
        if (context != kMainThread) freeReleased();
    }
    // The session's view too: its recording is lost with this thread from now on, for every other
    // thread (the thread's own destructors, which discard the recording, run after join()); a
    // thread of C code that comes back still records through it, unless its session let it go.
    vexaNG::detail::noteHostThreadStateCleared(goesOn);
}

// The thread that loaded the module: the main thread, unless the program first imported it on
// another one. Asked only where the interpreter cannot say which thread is its main one.
const unsigned long g_loadingThread = PyThread_get_thread_ident();

// The interpreter's main thread, as far as it can be told without importing anything: _thread (always
// imported, at start-up) names it where it has _get_main_thread_ident (3.13 and later), else the thread
// that loaded this module stands for it.
unsigned long mainThreadIdent() {
    unsigned long ident = g_loadingThread;
    PyObject* name = PyUnicode_FromString("_thread");
    PyObject* thread = name ? PyImport_GetModule(name) : nullptr;  // a module already imported, or null
    PyObject* ask = thread ? PyObject_GetAttrString(thread, "_get_main_thread_ident") : nullptr;
    PyObject* answer = ask ? PyObject_CallNoArgs(ask) : nullptr;
    if (answer) {
        const unsigned long main = PyLong_AsUnsignedLong(answer);
        if (!PyErr_Occurred()) ident = main;
    }
    Py_XDECREF(answer);
    Py_XDECREF(ask);
    Py_XDECREF(thread);
    Py_XDECREF(name);
    PyErr_Clear();
    return ident;
}

// Whether the threading module started the calling thread (or it is the main thread): its state is
// cleared only as it ends. Any other thread is one of C code, which may leave the interpreter and
// come back. Imports nothing, on a thread of C code least of all (threading imported there would take
// that thread for the main one): while threading is not imported it has started no thread, so only the
// main thread is Python's. Once imported, its table of the threads it knows is asked without adding
// the caller to it (as current_thread() would); an interpreter without that table counts every thread
// as its own.
bool threadStartedByPython() {
    PyObject* name = PyUnicode_FromString("threading");
    PyObject* threading = name ? PyImport_GetModule(name) : nullptr;  // new reference, or null when not imported
    Py_XDECREF(name);
    if (!threading) {
        const bool failed = PyErr_Occurred() != nullptr;
        PyErr_Clear();
        return failed || PyThread_get_thread_ident() == mainThreadIdent();
    }
    bool ours = true;
    PyObject* active = PyObject_GetAttrString(threading, "_active");
    PyObject* dummy = PyObject_GetAttrString(threading, "_DummyThread");
    PyObject* ident = PyLong_FromUnsignedLong(PyThread_get_thread_ident());
    if (active && dummy && ident && PyDict_Check(active)) {
        PyObject* thread = PyDict_GetItemWithError(active, ident);  // borrowed
        ours = thread && PyObject_IsInstance(thread, dummy) == 0;
    }
    Py_XDECREF(ident);
    Py_XDECREF(dummy);
    Py_XDECREF(active);
    Py_DECREF(threading);
    PyErr_Clear();
    return ours;
}

// Puts the guard into the calling thread's state once; a thread state made again later (a thread
// of C code that takes and releases the interpreter) gets a new one at its next recording.
void guardThreadState() {
    PyObject* dict = PyThreadState_GetDict();
    if (!dict) return;
    PyObject* present = PyDict_GetItemString(dict, kThreadGuard);  // borrowed
    if (present) return;
    PyObject* guard = PyCapsule_New(static_cast<void*>(&t_recordingNumber), kThreadGuard, threadStateCleared);
    void* const context = !threadStartedByPython()                           ? kThreadGoesOn
                          : PyThread_get_thread_ident() == mainThreadIdent() ? kMainThread
                                                                             : nullptr;
    if (guard && context && PyCapsule_SetContext(guard, context) < 0) PyErr_Clear();
    if (!guard || PyDict_SetItemString(dict, kThreadGuard, guard) < 0) PyErr_Clear();
    Py_XDECREF(guard);
}

}  // namespace

bool isOpenRecording(uint64_t number) {
    std::lock_guard<std::mutex> hold(g_openLock);
    const OpenRecording* r = findLocked(number);
    return r && r->refuses;
}

bool refuseOwnedElsewhereSlow(uint64_t owner, const char* what) {
    if (!isOpenRecording(owner)) return false;
    PyErr_Format(PyExc_RuntimeError,
                 "%s of a recording that is open on another thread: a recording belongs to the thread that started "
                 "it, and work on its values from any other thread would enter no tape (the result would be a "
                 "constant, its derivatives lost). Compute with it on the recording's thread, or hand plain numbers "
                 "(val()) to this one.",
                 what);
    return true;
}

void noteRecordingStarted() {
    static thread_local ThreadExit guard;
    (void)guard;
    guardThreadState();
    noteRecordingEnded();
    std::lock_guard<std::mutex> hold(g_openLock);
    try {
        if (!g_open) g_open = new std::vector<OpenRecording>();
        g_open->push_back(OpenRecording{g_lastNumber + 1, &t_heldPending, true, {}});
    } catch (const std::bad_alloc&) {
        return;  // no number: the recording's values claim no thread
    }
    t_recordingNumber = ++g_lastNumber;
    noteOldestLocked();
}

void noteRecordingEnded() {
    retire(t_recordingNumber);
    t_recordingNumber = 0;
    __atomic_store_n(&t_heldPending, 0, __ATOMIC_RELAXED);
    freeReleased();
}

bool holdBackSlow(void* item, uint64_t owner, const HeldKind& kind) {
    std::lock_guard<std::mutex> hold(g_openLock);
    OpenRecording* r = findLocked(owner);
    if (!r) return false;
    try {
        r->held.push_back(HeldItem{item, &kind});
    } catch (const std::bad_alloc&) {
        return true;  // kept for good: a leak beats a binding read by a later value
    }
    __atomic_store_n(r->pending, 1, __ATOMIC_RELAXED);
    return true;
}

void drainHeldSlow() {
    if (!VEXAPI_Ctl_IsRecording()) return;  // paused: the engine would unbind nothing yet
    std::vector<HeldItem> taken;
    {
        std::lock_guard<std::mutex> hold(g_openLock);
        __atomic_store_n(&t_heldPending, 0, __ATOMIC_RELAXED);
        if (OpenRecording* r = findLocked(t_recordingNumber)) taken.swap(r->held);
    }
    // Every cell unbound first (engine calls only), then the memory let go (which may run Python
    // code, a subclass's last instance releasing its class): no release can pause the recording
    // before all are unbound.
    for (const HeldItem& h : taken) h.kind->unbind(h.item);
    if (!taken.empty()) {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        for (const HeldItem& h : taken) h.kind->release(h.item);
        PyErr_Restore(type, value, traceback);
    }
    freeReleased();
}

uint64_t heldBackCount() {
    std::lock_guard<std::mutex> hold(g_openLock);
    uint64_t n = g_released ? g_released->size() : 0;
    if (g_open)
        for (const OpenRecording& r : *g_open) n += r.held.size();
    return n;
}

}  // namespace vexa_py
