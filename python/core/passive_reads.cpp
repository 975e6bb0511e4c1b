/*
 * Reports recorded values read as plain ones to the engine, with the calling Python line, and
 * turns the rows the engine has gathered into a single Python warning. The report functions look
 * for a variable before they walk to the Python frame, so a read of constants costs no frame
 * lookup. File names go through one process-wide pool under a mutex. For the warning, a caller
 * takes livePassiveWarnings() before some work and passes it to warnOfPassiveReadsSince()
 * afterwards, on the same thread.
 */
#include "core/passive_reads.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include "core/passive_kinds.h"
#include "core/py_api.h"

namespace vexa_py {

namespace {

struct InternedNames {
    std::mutex lock;
    std::set<std::string> names;
};

InternedNames& internedNames() {
    // Released at process exit; the engine only reads these texts while the process runs.
    static InternedNames pool;
    return pool;
}

}  // namespace

const char* internFileName(const char* text) {
    InternedNames& pool = internedNames();
    std::lock_guard<std::mutex> guard(pool.lock);
    try {
        // Set nodes never move, so the pointer outlives later insertions; a name already present
        // yields its existing address.
        return pool.names.emplace(text).first->c_str();
    } catch (...) {
        return nullptr;  // out of memory: the report goes without a file name
    }
}

std::pair<const char*, int> callerLocation() {
    PyFrameObject* frame = PyEval_GetFrame();
    if (!frame) return {nullptr, 0};
    int line = PyFrame_GetLineNumber(frame);
    const char* file = nullptr;
    PyCodeObject* code = PyFrame_GetCode(frame);
    if (code) {
        // Read as an attribute because the limited API hides the code object's fields.
        PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(code), "co_filename");
        if (name && PyUnicode_Check(name)) {
            // These bytes belong to the name object, so they are interned before its reference is
            // dropped.
            const char* utf8 = PyUnicode_AsUTF8AndSize(name, nullptr);
            if (utf8) file = internFileName(utf8);
        }
        Py_XDECREF(name);
        Py_DECREF(code);
    }
    // A failed lookup or encoding must not leave an exception pending in the read being reported.
    if (!file) PyErr_Clear();
    return {file, line};
}

void reportPassiveReadUnchecked(const NgReal& cell) {
    if (VEXAPI_Ctl_GetVarIdx(&cell.value) == 0) return;
    auto [file, line] = callerLocation();
    char flagged = 0;
    // A negative line becomes 0, since the cast would wrap it to a huge number.
    VEXAPI_iVarExtractPassive(&cell.value, file, static_cast<uint64_t>(line < 0 ? 0 : line), 0, 1, &flagged);
}

void reportPassiveRead(const NgReal& cell) {
    if (lifetimeFlag) reportPassiveReadUnchecked(cell);
}

void reportPassiveArrayRead(const NgReal* cells, Py_ssize_t n) {
    if (!lifetimeFlag || n <= 0 || !cells) return;
    // The caller's line is looked up only for an array that holds a variable.
    Py_ssize_t i = 0;
    while (i < n && VEXAPI_Ctl_GetVarIdx(&cells[i].value) == 0) ++i;
    if (i == n) return;
    auto [file, line] = callerLocation();
    // Starts at the first variable: with n = 5 and i = 2, three cells are passed.
    VEXAPI_iVarArrayExtractPassive(&cells[i].value, static_cast<uint64_t>(n - i), file,
                                   static_cast<uint64_t>(line < 0 ? 0 : line), 0, 1);
}

void reportPassiveBoolArrayRead(const NgBool* cells, Py_ssize_t n) {
    if (!lifetimeFlag || n <= 0 || !cells) return;
    Py_ssize_t i = 0;
    while (i < n && !cells[i].isRandom()) ++i;
    if (i == n) return;
    auto [file, line] = callerLocation();
    for (; i < n; ++i) {
        uint8_t flag = 0;
        VEXAPI_BoolExtractPassive(cells[i].asBool(), file, static_cast<uint64_t>(line < 0 ? 0 : line), 0, &flag);
    }
}

std::vector<PassiveWarning> livePassiveWarnings() {
    std::vector<PassiveWarning> rows;
    const uint64_t n = VEXAPI_Ctl_GetPassiveWarningsCount();
    rows.reserve(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i) {
        PassiveWarning r{};
        // A row that cannot be fetched is left out, so the result may be shorter than n.
        if (VEXAPI_Ctl_GetPassiveWarning(i, &r)) rows.push_back(r);
    }
    return rows;
}

bool warnOfPassiveReadsSince(const std::vector<PassiveWarning>& before, const char* head, const char* tail) {
    const std::vector<PassiveWarning> now = livePassiveWarnings();
    std::string reads;
    int shown = 0, more = 0;
    // The count is left out, as it grows while the row stays the same; sites compare by address.
    auto same = [](const PassiveWarning& a, const PassiveWarning& b) {
        return a.site == b.site && a.line == b.line && a.column == b.column && a.kind == b.kind;
    };
    for (size_t i = 0; i < now.size(); ++i) {
        const PassiveWarning& r = now[i];
        // Rows keep their places as reads are added (a row per site, its count growing); a list
        // cleared in between is searched.
        uint64_t earlier = 0;
        // A row that went from count 3 to 5 is shown with count 2.
        if (i < before.size() && same(before[i], r)) {
            earlier = before[i].count;
        } else {
            for (const PassiveWarning& b : before)
                if (same(b, r)) {
                    earlier = b.count;
                    break;
                }
        }
        if (r.count <= earlier) continue;
        // Six new reads give four entries and "; and 2 more".
        if (shown == 4) {
            ++more;
            continue;
        }
        // Holds only the part after the file name, which is appended separately and so is never
        // cut.
        char text[96];
        std::snprintf(text, sizeof text, ":%llu (%s, count %llu)", static_cast<unsigned long long>(r.line),
                      passiveWarningKindName(r.kind), static_cast<unsigned long long>(r.count - earlier));
        reads += shown ? "; " : " at ";
        reads += r.site ? r.site : "<unknown>";
        reads += text;
        ++shown;
    }
    if (!shown) return true;
    if (more) reads += "; and " + std::to_string(more) + " more";
    const std::string message = std::string(head) + reads + tail;
    return PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) == 0;
}

}  // namespace vexa_py
