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
#include <unordered_map>
#include <vector>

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

// A frame location as the interpreter hands it out: code object, line and operation name text.
struct FrameSiteKey {
    const void* code;
    int line;
    const char* op;
    bool operator==(const FrameSiteKey&) const = default;
};

struct FrameSiteKeyHash {
    size_t operator()(const FrameSiteKey& k) const {
        size_t h = reinterpret_cast<uintptr_t>(k.code) * 0x9E3779B97F4A7C15ull;
        h ^= static_cast<size_t>(k.line) * 0xC2B2AE3D27D4EB4Full;
        return h ^ (reinterpret_cast<uintptr_t>(k.op) >> 3);
    }
};

// The interned call sites of one traced recording. Entries never move once appended; the index
// keys view the strings of their own entries. Frame locations already seen skip the file-name
// lookup: the table holds a reference to each code object it remembers, so a remembered address
// cannot be reused by another code object while the table lives. Release a table with the
// interpreter lock held.
struct CallSiteTable {
    std::deque<CallSiteEntry> entries;
    std::map<CallSiteKey, const CallSiteRecord*, CallSiteKeyLess> index;
    std::set<uint64_t> superseded;
    std::unordered_map<FrameSiteKey, const CallSiteRecord*, FrameSiteKeyHash> seen;
    std::vector<PyObject*> heldCode;

    CallSiteTable() = default;
    CallSiteTable(const CallSiteTable&) = delete;
    CallSiteTable& operator=(const CallSiteTable&) = delete;
    ~CallSiteTable();

    const CallSiteRecord* intern(std::string_view file, int line, std::string_view function, std::string_view op);
};

struct ThreadTraceContext {
    std::unique_ptr<CallSiteTable> callSites;  // set exactly while the thread records traced
    std::unique_ptr<TraceScope> scope;
    PyObject* owner = nullptr;                 // the Functions object of the traced recording

    // A thread that ends while it records traced leaves its table (and the code objects it holds)
    // alone: no interpreter lock can be taken safely there.
    ~ThreadTraceContext() { (void)callSites.release(); }
};

ThreadTraceContext& threadTrace();

inline bool isTracing() { return threadTrace().callSites != nullptr; }

// The record of the calling Python line under op, or null when not tracing or no frame is found.
// Never leaves a Python error pending.
const CallSiteRecord* captureCallSite(const char* op);

// Remembers that marking replaced a traced leaf `old` by `now`.
void noteSupersededLeaf(uint64_t old, uint64_t now);

// Starts and ends the calling thread's traced recording (the table passes to the caller).
// beginTracedRecording throws std::bad_alloc when the table cannot be made.
void beginTracedRecording(PyObject* owner);
std::unique_ptr<CallSiteTable> endTracedRecording();

PyObject* traceScopeActive(PyObject* module, PyObject* unused);
PyObject* traceScopePush(PyObject* module, PyObject* args);
PyObject* traceScopePop(PyObject* module, PyObject* unused);

}  // namespace vexa_py
