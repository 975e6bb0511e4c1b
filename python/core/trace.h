// Source tracing of a recording: the calling thread's trace state, the interned call-site records
// handed to the engine's _DBG exports, and the module functions that set an explicit location.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "core/py_api.h"
#include "vexaNG/apiNG.h"

namespace vexa_py {

struct TraceScope {
    std::string file;
    std::string function;
    int line = 0;
};

struct CallSiteEntry {
    std::string file;
    std::string function;
    std::string op;
    CallSiteRecord record{};
};

struct CallSiteKey {
    std::string_view file;
    int line;
    std::string_view op;
};

struct CallSiteKeyLess {
    using is_transparent = void;
    bool operator()(const CallSiteKey& a, const CallSiteKey& b) const {
        if (int c = a.file.compare(b.file)) return c < 0;
        if (a.line != b.line) return a.line < b.line;
        return a.op < b.op;
    }
};

// The interned call sites of one traced recording. Entries never move once appended; the index
// keys view the strings of their own entries.
struct CallSiteTable {
    std::deque<CallSiteEntry> entries;
    std::map<CallSiteKey, const CallSiteRecord*, CallSiteKeyLess> index;
    std::set<uint64_t> superseded;

    const CallSiteRecord* intern(std::string_view file, int line, std::string_view function, std::string_view op);
};

struct ThreadTraceContext {
    std::unique_ptr<CallSiteTable> callSites;  // set exactly while the thread records traced
    std::unique_ptr<TraceScope> scope;
    PyObject* owner = nullptr;                 // the Functions object of the traced recording
};

ThreadTraceContext& threadTrace();

inline bool isTracing() { return threadTrace().callSites != nullptr; }

// The record of the calling Python line under op, or null when not tracing or no frame is found.
// Never leaves a Python error pending.
const CallSiteRecord* captureCallSite(const char* op);

// Remembers that marking replaced a traced leaf `old` by `now`.
void noteSupersededLeaf(uint64_t old, uint64_t now);

// Starts and ends the calling thread's traced recording (the table passes to the caller).
void beginTracedRecording(PyObject* owner);
std::unique_ptr<CallSiteTable> endTracedRecording();

PyObject* traceScopeActive(PyObject* module, PyObject* unused);
PyObject* traceScopePush(PyObject* module, PyObject* args);
PyObject* traceScopePop(PyObject* module, PyObject* unused);

}  // namespace vexa_py
