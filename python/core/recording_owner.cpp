#include "core/recording_owner.h"

#include "vexaNG/VEXAFunctions.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

namespace vexa_py {

constinit thread_local uint64_t t_recordingNumber VEXA_STATIC_TLS = 0;

namespace {

// The numbers of the recordings open now, under their own mutex: a thread that ends while it
// records retires its number without the interpreter lock.
std::mutex g_openLock;
std::vector<uint64_t>* g_open = nullptr;  // never freed: thread exits may still retire numbers
uint64_t g_lastNumber = 0;

void retire(uint64_t number) {
    if (number == 0) return;
    std::lock_guard<std::mutex> hold(g_openLock);
    if (!g_open) return;
    auto at = std::find(g_open->begin(), g_open->end(), number);
    if (at != g_open->end()) g_open->erase(at);
}

// Retires the calling thread's number when the thread ends while it records, for a thread whose
// Python thread state outlived it (the guard below is the first to act on a Python thread).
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
void threadStateCleared(PyObject* capsule) {
    if (PyCapsule_GetPointer(capsule, kThreadGuard) != &t_recordingNumber) return;
    retire(t_recordingNumber);
    // The session's view too: its recording is lost with this thread from now on, for every other
    // thread (the thread's own destructors, which discard the recording, run after join()).
    vexaNG::detail::noteHostThreadStateCleared();
}

// Puts the guard into the calling thread's state once; a thread state made again later (a thread
// of C code that takes and releases the interpreter) gets a new one at its next recording.
void guardThreadState() {
    PyObject* dict = PyThreadState_GetDict();
    if (!dict) return;
    PyObject* present = PyDict_GetItemString(dict, kThreadGuard);  // borrowed
    if (present) return;
    PyObject* guard = PyCapsule_New(static_cast<void*>(&t_recordingNumber), kThreadGuard, threadStateCleared);
    if (!guard || PyDict_SetItemString(dict, kThreadGuard, guard) < 0) PyErr_Clear();
    Py_XDECREF(guard);
}

}  // namespace

bool isOpenRecording(uint64_t number) {
    std::lock_guard<std::mutex> hold(g_openLock);
    return g_open && std::find(g_open->begin(), g_open->end(), number) != g_open->end();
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
        if (!g_open) g_open = new std::vector<uint64_t>();
        g_open->push_back(g_lastNumber + 1);
    } catch (const std::bad_alloc&) {
        return;  // no number: the recording's values claim no thread
    }
    t_recordingNumber = ++g_lastNumber;
}

void noteRecordingEnded() {
    retire(t_recordingNumber);
    t_recordingNumber = 0;
}

}  // namespace vexa_py
