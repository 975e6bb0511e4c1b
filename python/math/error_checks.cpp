// Error checks recorded from Python (VEXAErrorCheck and the registration functions, with their
// message contexts) and the small module queries: is_recording, the live passive warnings and the
// version text.
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "core/bool_operands.h"
#include "core/module_globals.h"
#include "core/objects.h"
#include "core/passive_kinds.h"
#include "core/passive_reads.h"
#include "math/control_functions.h"
#include "math/control_types.h"

namespace vexa_py {

namespace {

struct ErrorCheckObject {
    PyObject_HEAD
    NgBool* cond;
    const char* file;
    int32_t line;
    uint64_t context;
    uint64_t owner;  // the recording the condition's copy was bound in (recording_owner.h)
};

// Binds cell (a fresh, passive cell) to the condition: an ibool's variable, or a constant of the
// truth value. False with the TypeError set.
bool setCondition(PyObject* cond, NgBool& cell) {
    BoolOperand o;
    if (!classifyBoolOperand(cond, o)) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "condition must be ibool or bool");
        return false;
    }
    cell.value = o.value ? 1 : 0;
    if (o.kind == BoolOperand::Address) {
        if (recordFlag) callWithBytes(VEXAPI_BoolAssign, &o.cell->value, &cell.value, 0);
    } else if (lifetimeFlag) {
        VEXAPI_BoolConstructorConst(&cell.value);
    }
    return true;
}

PyObject* errorCheckNew(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    if (kwds && PyDict_Size(kwds) != 0) {
        PyErr_SetString(PyExc_TypeError, "VEXAErrorCheck() takes no keyword arguments");
        return nullptr;
    }
    PyObject* cond = nullptr;
    const char* file = nullptr;
    int line = 0;
    unsigned long long context = 0;
    if (!PyArg_ParseTuple(args, "Osi|K:VEXAErrorCheck", &cond, &file, &line, &context)) return nullptr;
    NgBool* cell = new (std::nothrow) NgBool(kResultCell);
    if (!cell) return PyErr_NoMemory();
    if (!setCondition(cond, *cell)) {
        delete cell;
        return nullptr;
    }
    const char* interned = internFileName(file);
    if (!interned) {
        delete cell;
        return PyErr_NoMemory();
    }
    PyObject* o = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc))(type, 0);
    if (!o) {
        delete cell;
        return nullptr;
    }
    auto* check = reinterpret_cast<ErrorCheckObject*>(o);
    check->cond = cell;
    check->file = interned;
    check->line = line;
    check->context = context;
    check->owner = ownerNow();
    return o;
}

// A condition cell held back (recording_owner.h): unbound by its recording's thread, then its storage
// freed without the destructor's engine call.
constexpr HeldKind kHeldCondition{[](void* cell) { VEXAPI_BoolDestructor(&static_cast<NgBool*>(cell)->value); },
                                  [](void* cell) { ::operator delete(cell); }};

void errorCheckDealloc(PyObject* o) {
    auto* check = reinterpret_cast<ErrorCheckObject*>(o);
    if (!check->cond || !holdBack(check->cond, check->owner, kHeldCondition))
        delete check->cond;  // the cell's destructor releases its binding
    check->cond = nullptr;
    PyTypeObject* type = Py_TYPE(o);
    reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(o);
    Py_DECREF(type);
}

// The entries of one registration and the storage their payloads point to (texts and doubles
// whose addresses stay put while entries are appended). The doubles copied from active values
// share their variables until the builder is released.
class ArgumentBuilder {
public:
    ArgumentBuilder() = default;
    ArgumentBuilder(const ArgumentBuilder&) = delete;
    ArgumentBuilder& operator=(const ArgumentBuilder&) = delete;
    ~ArgumentBuilder() {
        for (double& d : doubles_)
            if (lifetimeFlag) VEXAPI_VarDestructor(&d);
    }

    void addText(std::string text) {
        texts_.push_back(std::move(text));
        add(4, reinterpret_cast<uint64_t>(texts_.back().c_str()));
    }

    // Appends one message argument; false with the Python error set.
    bool addArgument(PyObject* a) {
        if (NgReal_Check(a)) {
            const NgReal* source = recordCellOf(a);
            if (!source) return false;
            doubles_.push_back(source->value);
            double& copy = doubles_.back();
            if (recordFlag) VEXAPI_Assign(&source->value, &copy, 0);
            add(8, reinterpret_cast<uint64_t>(&copy));
            return true;
        }
        if (PyFloat_Check(a)) {
            double d = PyFloat_AsDouble(a);
            uint64_t bits;
            std::memcpy(&bits, &d, 8);
            add(7, bits);
            return true;
        }
        if (PyLong_Check(a)) {
            long long v = PyLong_AsLongLong(a);
            if (v == -1 && PyErr_Occurred()) return false;
            add(6, static_cast<uint64_t>(v));
            return true;
        }
        PyObject* s = PyObject_Str(a);
        if (!s) return false;
        std::string text;
        bool ok = pyStrToUtf8(s, text);
        Py_DECREF(s);
        if (!ok) return false;
        addText(std::move(text));
        return true;
    }

    uint64_t count() const { return entries_.size(); }
    const ErrorCheckEntry* entries() const { return entries_.empty() ? nullptr : entries_.data(); }

private:
    void add(uint8_t type, uint64_t payload) {
        ErrorCheckEntry e;
        e.type = type;
        e.payload = payload;
        entries_.push_back(e);
    }

    std::vector<ErrorCheckEntry> entries_;
    std::deque<std::string> texts_;
    std::deque<double> doubles_;
};

// True, with RuntimeError set, when o, or an item of a list or tuple o, is a value of a recording
// open on another thread.
bool refuseForeignIn(PyObject* o) {
    if (!PyList_Check(o) && !PyTuple_Check(o)) return refuseForeignValue(o);
    const Py_ssize_t n = PySequence_Size(o);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_Check(o) ? PyList_GetItem(o, i) : PyTuple_GetItem(o, i);
        if (item && refuseForeignValue(item)) return true;
    }
    return false;
}

// Registers one check on the condition cell (copied into a local that shares its variable).
void registerCheck(const NgBool& cond, const char* file, long line, uint64_t context, const ArgumentBuilder& b) {
    NgBool local(kResultCell);
    local.value = cond.value;
    if (recordFlag) callWithBytes(VEXAPI_BoolAssign, &cond.value, &local.value, 0);
    ErrorCheckInput header;
    header.kind = 0;
    header.condition = reinterpret_cast<uint64_t>(&local.value);
    header.message = reinterpret_cast<uint64_t>(file);
    header.line = static_cast<uint16_t>(line);
    header.context = context;
    VEXAPI_RegisterErrorCheck(&header, b.count(), b.entries());
}

// The multi-index of position d over shape in row-major order, as "[i, j]: ".
std::string indexPrefix(Py_ssize_t d, const std::vector<long>& shape) {
    std::vector<long> index(shape.size());
    long q = static_cast<long>(d);
    for (size_t k = shape.size(); k > 0; --k) {
        index[k - 1] = q % shape[k - 1];
        q /= shape[k - 1];
    }
    std::string text = "[";
    for (size_t k = 0; k < index.size(); ++k) {
        if (k) text += ", ";
        text += std::to_string(index[k]);
    }
    return text + "]: ";
}

PyObject* registerErrorArray(PyObject* args) {
    const Py_ssize_t n = PyTuple_Size(args);
    if (n < 4) {
        PyErr_SetString(PyExc_TypeError, "register_error_array_with_args(conds, shape, file, line, *args)");
        return nullptr;
    }
    // The conditions are read the same way whether or not this thread records: reading the
    // elements of an array (or of any iterable) is where a value of a recording open on another
    // thread is refused.
    PyObject* conds = PySequence_List(PyTuple_GetItem(args, 0));
    if (!conds) return nullptr;
    if (!VEXAPI_Ctl_IsRecording()) {
        // Nothing is registered, but a value of another thread's recording is refused as it is
        // while this thread records.
        bool refused = refuseForeignIn(conds);
        for (Py_ssize_t a = 2; !refused && a < n; ++a) refused = refuseForeignIn(PyTuple_GetItem(args, a));
        Py_DECREF(conds);
        if (refused) return nullptr;
        Py_RETURN_NONE;
    }
    std::string fileText;
    const char* file = nullptr;
    long line = 0;
    if (pyStrToUtf8(PyTuple_GetItem(args, 2), fileText)) {
        file = internFileName(fileText.c_str());
        if (!file) PyErr_NoMemory();
    }
    if (file) line = PyLong_AsLong(PyTuple_GetItem(args, 3));
    if (!file || (line == -1 && PyErr_Occurred())) {
        Py_DECREF(conds);
        return nullptr;
    }
    PyObject* shapeList = PySequence_List(PyTuple_GetItem(args, 1));
    if (!shapeList) {
        Py_DECREF(conds);
        return nullptr;
    }
    PyObject* result = nullptr;
    std::vector<long> shape;
    const Py_ssize_t count = PyList_Size(conds);
    bool ok = true;
    for (Py_ssize_t k = 0; ok && k < PyList_Size(shapeList); ++k) {
        long dim = PyLong_AsLong(PyList_GetItem(shapeList, k));
        if (dim == -1 && PyErr_Occurred()) {
            ok = false;
        } else if (dim == 0) {
            PyErr_SetString(PyExc_ValueError, "register_error_array_with_args: shape has a zero dimension");
            ok = false;
        } else {
            shape.push_back(dim);
        }
    }
    // A list argument supplies one element per condition: check them all before registering.
    for (Py_ssize_t a = 4; ok && a < n; ++a) {
        PyObject* arg = PyTuple_GetItem(args, a);
        if (PyList_Check(arg) && PyList_Size(arg) < count) {
            PyErr_Format(PyExc_IndexError,
                         "register_error_array_with_args: message argument %zd has %zd elements for %zd conditions",
                         a - 4, PyList_Size(arg), count);
            ok = false;
        }
    }
    for (Py_ssize_t d = 0; ok && d < count; ++d) {
        NgBool local(kResultCell);
        PyObject* cond = PyList_GetItem(conds, d);
        if (!cond || !setCondition(cond, local)) {
            ok = false;
            break;
        }
        ArgumentBuilder builder;
        builder.addText(indexPrefix(d, shape));
        for (Py_ssize_t a = 4; ok && a < n; ++a) {
            PyObject* arg = PyTuple_GetItem(args, a);
            PyObject* item = PyList_Check(arg) ? PyList_GetItem(arg, d) : arg;
            ok = item && builder.addArgument(item);
        }
        if (ok) registerCheck(local, file, line, 0, builder);
    }
    if (ok) result = Py_NewRef(Py_None);
    Py_DECREF(conds);
    Py_DECREF(shapeList);
    return result;
}

}  // namespace

PyType_Spec* errorCheckTypeSpec() {
    static const char doc[] =
        "VEXAErrorCheck -- one validity check recorded on the tape.\n\n"
        "VEXAErrorCheck(cond, file, line, context=0) holds a condition (an ibool, or a plain truth value) that must "
        "hold for the inputs of every replay, with the source file and line it is reported under. Register it with "
        "register_error_with_args(check, *message); the engine evaluates the condition on every replay, per lane, "
        "and Workspace.errors() / is_any_error() report the lanes where it failed.";
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(errorCheckDealloc)},
        {Py_tp_new, reinterpret_cast<void*>(errorCheckNew)},
        {Py_tp_doc, const_cast<char*>(doc)},
        {0, nullptr},
    };
    static PyType_Spec spec = {"vexa._vexa_ngg.VEXAErrorCheck", sizeof(ErrorCheckObject), 0, Py_TPFLAGS_DEFAULT,
                               slots};
    return &spec;
}

PyObject* moduleRegisterErrorWithArgs(PyObject*, PyObject* args) {
    const Py_ssize_t n = PyTuple_Size(args);
    if (n < 1) {
        PyErr_SetString(PyExc_TypeError, "register_error_with_args(check, *args)");
        return nullptr;
    }
    PyObject* first = PyTuple_GetItem(args, 0);
    if (!Py_IS_TYPE(first, g_errorCheckType)) {
        PyErr_SetString(PyExc_TypeError, "expected an VEXAErrorCheck");
        return nullptr;
    }
    auto* check = reinterpret_cast<ErrorCheckObject*>(first);
    if (refuseOwnedElsewhere(check->owner, "a VEXAErrorCheck")) return nullptr;
    if (!VEXAPI_Ctl_IsRecording()) {
        for (Py_ssize_t a = 1; a < n; ++a)
            if (refuseForeignValue(PyTuple_GetItem(args, a))) return nullptr;
        Py_RETURN_NONE;
    }
    try {
        ArgumentBuilder builder;
        for (Py_ssize_t a = 1; a < n; ++a)
            if (!builder.addArgument(PyTuple_GetItem(args, a))) return nullptr;
        registerCheck(*check->cond, check->file, check->line, check->context, builder);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    Py_RETURN_NONE;
}

PyObject* moduleRegisterErrorArrayWithArgs(PyObject*, PyObject* args) {
    try {
        return registerErrorArray(args);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

PyObject* moduleContextBegin(PyObject*, PyObject* name) {
    Py_ssize_t length = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name, &length);
    if (!text) return nullptr;
    if (!VEXAPI_Ctl_IsRecording()) return PyLong_FromLong(0);
    ErrorCheckEntry entry;
    entry.type = 4;
    entry.payload = reinterpret_cast<uint64_t>(text);
    return PyLong_FromUnsignedLongLong(VEXAPI_RegisterErrorCheckContextBegin(1, &entry));
}

PyObject* moduleContextEnd(PyObject*, PyObject* id) {
    unsigned long long value = PyLong_AsUnsignedLongLong(id);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
    if (VEXAPI_Ctl_IsRecording()) VEXAPI_RegisterErrorCheckContextEnd(value);
    Py_RETURN_NONE;
}

PyObject* moduleIsRecording(PyObject*, PyObject*) { return PyBool_FromLong(VEXAPI_Ctl_IsRecording() != 0); }

PyObject* moduleRecordingPassiveWarnings(PyObject*, PyObject*) {
    const uint64_t n = VEXAPI_Ctl_GetPassiveWarningsCount();
    PyObject* list = PyList_New(0);
    if (!list) return nullptr;
    for (uint64_t i = 0; i < n; ++i) {
        PassiveWarning r{};
        if (!VEXAPI_Ctl_GetPassiveWarning(i, &r)) continue;
        PyObject* d = Py_BuildValue("{s:s,s:K,s:K,s:K,s:i,s:s}", "file", r.site ? r.site : "<unknown>", "line",
                                    static_cast<unsigned long long>(r.line), "col",
                                    static_cast<unsigned long long>(r.column), "count",
                                    static_cast<unsigned long long>(r.count), "kind", static_cast<int>(r.kind),
                                    "kind_name", passiveWarningKindName(static_cast<uint32_t>(r.kind)));
        if (!d || PyList_Append(list, d) != 0) {
            Py_XDECREF(d);
            Py_DECREF(list);
            return nullptr;
        }
        Py_DECREF(d);
    }
    return list;
}

PyObject* moduleClearRecordingPassiveWarnings(PyObject*, PyObject*) {
    VEXAPI_Ctl_ClearPassiveWarnings();
    Py_RETURN_NONE;
}

PyObject* moduleVersion(PyObject*, PyObject*) {
    char text[128];
    const char* v = VEXAPI_Ctl_Version();
    std::snprintf(text, sizeof text, "vexa-ng abi3 C-API binding, C API v%s", v ? v : "");
    return PyUnicode_FromString(text);
}

const char kDocVersion[] =
    "version() -> str. The text 'vexa-ng abi3 C-API binding, C API v' followed by the version of the engine "
    "library this module runs on (the C interface's VEXAPI_Ctl_Version). Records nothing and raises nothing.";

const char kDocRegisterErrorWithArgs[] =
    "register_error_with_args(check, *args) -> None\n\n"
    "Record a validity check on the calling thread's open recording. check is a VEXAErrorCheck(cond, file, line, "
    "context=0): cond (an ibool, or a plain bool) must hold on every replay; file and line say where. The message "
    "is args in order: a str, int or float as given (a bool as 1 or 0), an idouble as its value in the replay "
    "that failed, anything else as its str(). Every forward() evaluates the condition per lane, and Workspace.is_any_error() and "
    "errors() report the lanes where it is False.\n\n"
    "Records nothing outside a recording, without message arguments, or when cond does not depend on a marked "
    "input (outside a recorded branch); returns None either way. Raises TypeError when called without arguments "
    "('register_error_with_args(check, *args)') or when check is no VEXAErrorCheck ('expected an "
    "VEXAErrorCheck'); an error converting an argument (its str(), an int beyond 64 bits) propagates, and nothing "
    "is recorded then.";

const char kDocRegisterErrorArrayWithArgs[] =
    "register_error_array_with_args(conds, shape, file, line, *args) -> None\n\n"
    "Record one validity check per element of conds (an iterable of ibool or bool) on the calling thread's open "
    "recording, each at file and line, as register_error_with_args does for one. Each check's message starts with "
    "the element's index over shape in row-major order ('[1, 0]: '; an empty shape gives '[]: '), followed by "
    "args: an argument that is a list gives each check its element at that check's position, any other argument "
    "is the same for every check.\n\n"
    "Records nothing outside a recording and returns None; conds is read there too (one that is not iterable "
    "raises TypeError). Raises TypeError with fewer than four arguments ('register_error_array_with_args(conds, "
    "shape, file, line, *args)') or for a condition that has no truth "
    "value ('condition must be ibool or bool'), IndexError when a list argument is shorter than conds, and "
    "ValueError for a zero in shape; errors converting file, line, shape or an argument propagate. A failure at "
    "one element leaves the checks of the elements before it recorded.";

const char kDocIsRecording[] =
    "is_recording() -> bool. True while a Functions.start_recording() is open on the calling thread (and not "
    "suspended by vexa.passive()).";

const char kDocRecordingPassiveWarnings[] =
    "recording_passive_warnings() -> list of dict. The active-to-passive conversions registered so far on the "
    "calling thread's active recording, in the dict shape of Functions.passive_warnings(). After stop_recording "
    "it returns an empty list, even for an unclean recording: ask the Functions object then.";

const char kDocClearRecordingPassiveWarnings[] =
    "clear_recording_passive_warnings() -> None. Clears the calling thread's live passive-warning list (a no-op "
    "outside a recording); the snapshot a later stop_recording seals reflects the clear.";

}  // namespace vexa_py
