/*
 * Turns the running Python line, or an explicitly pushed scope, into a call-site record that stays
 * put while its table lives. A capture asks the thread's context first: without a table it gives
 * null, a scope overrides the frame, and otherwise a cache keyed by code object, line and op
 * pointer answers repeats before names are read and interned by text. Beginning a recording makes
 * the table and ending it hands the table to the caller, so records stay readable just as long as
 * the caller keeps it. The context is thread-local, so threads trace independently.
 */
#include "core/trace.h"

#include <new>
#include <utility>

namespace vexa_py {

ThreadTraceContext& threadTrace() {
    static thread_local ThreadTraceContext context;
    return context;
}

CallSiteTable::~CallSiteTable() {
    for (PyObject* code : heldCode) Py_DECREF(code);
}

// The function name is no part of the key: a second call with the same file, line and op returns
// the first record, with the function name it was made with.
const CallSiteRecord* CallSiteTable::intern(std::string_view file, int line, std::string_view function,
                                            std::string_view op) {
    auto found = index.find(CallSiteKey{file, line, op});
    if (found != index.end()) return found->second;
    CallSiteEntry& e = entries.emplace_back();
    e.file.assign(file);
    e.function.assign(function);
    e.op.assign(op);
    e.record.file = e.file.c_str();
    e.record.line = static_cast<uint32_t>(line);
    e.record.column = 0;
    e.record.function = e.function.c_str();
    e.record.via = e.op.c_str();
    // Keyed on the entry's own strings, since the caller's views may end with the Python strings
    // behind them.
    index.emplace(CallSiteKey{e.file, line, e.op}, &e.record);
    return &e.record;
}

namespace {

// A str attribute of obj as UTF-8 (valid while obj lives), or false with no error pending.
bool strAttribute(PyObject* obj, const char* name, PyObject*& holder, std::string_view& out) {
    holder = PyObject_GetAttrString(obj, name);
    if (!holder || !PyUnicode_Check(holder)) {
        PyErr_Clear();
        return false;
    }
    Py_ssize_t length = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(holder, &length);
    if (!bytes) {
        PyErr_Clear();
        return false;
    }
    out = std::string_view(bytes, static_cast<size_t>(length));
    return true;
}

}  // namespace

namespace {

const CallSiteRecord* captureCallSiteUnguarded(const char* op) {
    ThreadTraceContext& t = threadTrace();
    if (!t.callSites) return nullptr;
    if (t.scope) return t.callSites->intern(t.scope->file, t.scope->line, t.scope->function, op);

    PyFrameObject* frame = PyEval_GetFrame();  // borrowed
    if (!frame) return nullptr;
    int line = PyFrame_GetLineNumber(frame);
    PyCodeObject* code = PyFrame_GetCode(frame);  // new reference
    if (!code) {
        PyErr_Clear();
        return nullptr;
    }
    if (line < 0) line = 0;
    CallSiteTable& table = *t.callSites;
    // The op is compared by address here. Equal texts at two addresses miss this cache separately,
    // yet intern compares text and gives both the same record.
    FrameSiteKey key{code, line, op};
    auto seen = table.seen.find(key);
    if (seen != table.seen.end()) {
        Py_DECREF(code);
        return seen->second;
    }
    PyObject* fileHolder = nullptr;
    PyObject* nameHolder = nullptr;
    std::string_view file, function;
    const CallSiteRecord* site = nullptr;
    if (strAttribute(reinterpret_cast<PyObject*>(code), "co_filename", fileHolder, file) &&
        strAttribute(reinterpret_cast<PyObject*>(code), "co_name", nameHolder, function)) {
        site = table.intern(file, line, function, op);
        table.seen.emplace(key, site);
        // On a hit the new reference is dropped instead, because the table already holds one from
        // the first visit.
        table.heldCode.push_back(reinterpret_cast<PyObject*>(code));  // the reference GetCode gave
        code = nullptr;
    }
    Py_XDECREF(fileHolder);
    Py_XDECREF(nameHolder);
    Py_XDECREF(reinterpret_cast<PyObject*>(code));
    return site;
}

}  // namespace

const CallSiteRecord* captureCallSite(const char* op) {
    try {
        return captureCallSiteUnguarded(op);
    } catch (...) {
        // Out of memory while interning: the operation records without a location.
        return nullptr;
    }
}

void noteSupersededLeaf(uint64_t old, uint64_t now) {
    ThreadTraceContext& t = threadTrace();
    // A zero id and a leaf that kept its id are no replacement, so neither is remembered.
    if (t.callSites && old != 0 && old != now) t.callSites->superseded.insert(old);
}

void beginTracedRecording(PyObject* owner) {
    ThreadTraceContext& t = threadTrace();
    t.callSites = std::make_unique<CallSiteTable>();
    t.owner = owner;
}

std::unique_ptr<CallSiteTable> endTracedRecording() {
    ThreadTraceContext& t = threadTrace();
    t.owner = nullptr;
    // Moving the pointer out leaves the context without a table, so captures on this thread return
    // null from here on.
    return std::move(t.callSites);
}

PyObject* traceScopeActive(PyObject*, PyObject*) {
    ThreadTraceContext& t = threadTrace();
    return PyBool_FromLong(t.callSites && !t.scope);
}

PyObject* traceScopePush(PyObject*, PyObject* args) {
    ThreadTraceContext& t = threadTrace();
    // Scopes do not nest: a push inside another returns False and leaves the outer location in
    // force, so a caller should pop only after a True.
    if (!t.callSites || t.scope) Py_RETURN_FALSE;
    const char* file = nullptr;
    const char* function = nullptr;
    int line = 0;
    if (!PyArg_ParseTuple(args, "sis", &file, &line, &function)) return nullptr;
    try {
        auto scope = std::make_unique<TraceScope>();
        scope->file = file;
        scope->function = function;
        scope->line = line < 0 ? 0 : line;
        t.scope = std::move(scope);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    Py_RETURN_TRUE;
}

PyObject* traceScopePop(PyObject*, PyObject*) {
    threadTrace().scope.reset();
    Py_RETURN_NONE;
}

}  // namespace vexa_py
