/*
 * Implements the Python-facing calls that inspect a Functions object's sealed tape: walking its
 * tree of blocks, reading the state a block left on a workspace, and rendering the tape as report
 * text. The block calls fetch the tape from the object's session, walk or look up nodes by id, and
 * build plain lists and dicts. The state calls first check that the workspace belongs to this
 * object and that a tape exists, then copy the rows out through the workspace's adaptor. The
 * report calls differ only in the request they fill in; one shared routine turns it into options
 * for the library and decodes the text that comes back. C++ exceptions caught on the way become
 * Python errors, and a null return means that an error is set.
 */
#include "kernel/blocks_report.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "core/module_globals.h"
#include "kernel/block_tree.h"
#include "kernel/handle_types.h"
#include "kernel/kernel_objects.h"

namespace vexa_py {

namespace {

using ull = unsigned long long;

// The field points to a shared pointer, hence the two dereferences. The reference is borrowed and
// takes no share in the session.
vexaNG::VEXAFunctions& sessionOf(PyObject* self) { return **asFunctions(self)->session; }
// Null while the object has no sealed tape, so callers test it first: the list calls return an
// empty list, lookups raise KeyError, state calls ValueError and reports RuntimeError. The pointer
// is borrowed. Code that releases the interpreter lock while using it would have to hold the
// shared tape instead, as compile() does.
Tape* tapeOf(PyObject* self) { return sessionOf(self).tape(); }

// Workspace kinds in the order blocks() lists them, with the bit each has in a supported-kinds mask.
struct KindName {
    unsigned bit;
    const char* name;
};
// The order is that of the output, not of the bits: the plain kinds sit on the even bits and come
// first, the f32 kinds on the odd bits follow. A mask of 7 (bits 0, 1 and 2) is therefore listed
// as scalar, avx2, scalar-f32.
const KindName kKindNames[8] = {{0, "scalar"},     {2, "avx2"},     {4, "avx512"},     {6, "arm64"},
                                {1, "scalar-f32"}, {3, "avx2-f32"}, {5, "avx512-f32"}, {7, "arm64-f32"}};

// The UTF-8 text of a str argument; null with TypeError(message) for anything else.
const char* strArgument(PyObject* o, const char* message, Py_ssize_t* length) {
    if (!PyUnicode_Check(o)) {
        PyErr_SetString(PyExc_TypeError, message);
        return nullptr;
    }
    // The text belongs to the str object and lives as long as it does, so callers must not free
    // it. A str that has no UTF-8 form, such as one with a lone surrogate, also gives null, with
    // UnicodeEncodeError set.
    return PyUnicode_AsUTF8AndSize(o, length);
}

// Builds one entry of blocks(). The path, parent and kinds objects are made first and checked
// together, so that a single failure branch can release whichever of them exist.
PyObject* blockDict(const Tape* tape, int64_t node) {
    BlockRange r;
    blockRange(tape, node, &r);
    std::string path;
    try {
        path = blockPath(tape, node);
    } catch (const std::exception&) {
        // A path that cannot be built is shown as "?" so that one block does not end the whole
        // listing. block_states() raises instead, because there the path is the key.
        path.assign(1, '?');
    }
    const int64_t parent = blockParent(tape, node);
    const uint32_t mask = blockSupportedKinds(tape, node);
    PyObject* pathText = PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), "replace");
    // A parent of -1 marks the root and becomes None. Both branches yield a new reference, which
    // the final dict takes over.
    PyObject* parentId = parent == -1 ? Py_NewRef(Py_None) : PyLong_FromLongLong(parent);
    PyObject* kinds = PyList_New(0);
    bool ok = pathText && parentId && kinds;
    for (const KindName& k : kKindNames) {
        // Once a step has failed, the remaining kinds are skipped, so no further Python call runs
        // with an error pending.
        if (!ok || !((mask >> k.bit) & 1)) continue;
        PyObject* name = PyUnicode_FromString(k.name);
        ok = name && PyList_Append(kinds, name) == 0;
        Py_XDECREF(name);
    }
    if (!ok) {
        Py_XDECREF(pathText);
        Py_XDECREF(parentId);
        Py_XDECREF(kinds);
        return nullptr;
    }
    // The N entries hand their references over to the dict, so path, parent and kinds must not be
    // released after this call. The O entry takes its own reference to the shared True or False
    // object.
    return Py_BuildValue("{s:K,s:s,s:N,s:K,s:K,s:O,s:N,s:K,s:I,s:N}", "id", ull(node), "name",
                         blockDisplayName(tape, node), "path", pathText, "begin", ull(r.begin), "end", ull(r.end),
                         "is_sequential", blockIsSequential(tape, node) ? Py_True : Py_False, "parent", parentId,
                         "depth", ull(blockDepth(tape, node)), "supported_kinds", static_cast<unsigned>(mask),
                         "kinds", kinds);
}

// The checks block_state and block_states share; the workspace's object on success.
WorkspaceObject* stateWorkspace(PyObject* self, PyObject* o, const char* method) {
    // This is an exact type test, so an instance of a subclass is refused too. It has to come
    // before the cast below, which reads the object as a WorkspaceObject.
    if (!Py_IS_TYPE(o, g_workspaceType)) {
        PyErr_Format(PyExc_TypeError, "%s expects a Workspace", method);
        return nullptr;
    }
    WorkspaceObject* w = asWorkspace(o);
    // Ownership is object identity: a workspace of another Functions object is refused even if
    // both recorded the same computation.
    if (w->owner != self) {
        PyErr_Format(PyExc_ValueError, "%s: the workspace belongs to a different Functions object", method);
        return nullptr;
    }
    // Because this is checked here, callers may use tapeOf(self) without a null test after a
    // successful return.
    if (!tapeOf(self)) {
        PyErr_Format(PyExc_ValueError, "%s: this Functions has no sealed tape (stop_recording() first)", method);
        return nullptr;
    }
    return w;
}

// The describe-state rows of one block on the workspace as {name: [float, ...]}. A workspace
// whose session has since replaced its tape raises (its record belongs to the old tape).
PyObject* stateDict(PyObject* self, WorkspaceObject* w, int64_t node) {
    // The rows are copied into C++ storage before any Python object is made, so a throw from the
    // adaptor leaves nothing to release.
    vexaNG::StateMap rows;
    try {
        w->adaptor->checkTape();
        rows = w->adaptor->stateMap(sessionOf(self), static_cast<uint64_t>(node));
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
    PyObject* dict = PyDict_New();
    if (!dict) return nullptr;
    for (const auto& [name, values] : rows) {
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
        bool ok = list != nullptr;
        for (size_t j = 0; ok && j < values.size(); ++j) {
            PyObject* x = PyFloat_FromDouble(values[j]);
            ok = x != nullptr;
            // PyList_SetItem takes over the reference to x, so x is not released here. If a later
            // float fails, the unfilled slots are still null, which list destruction allows.
            if (ok) PyList_SetItem(list, static_cast<Py_ssize_t>(j), x);
        }
        // Bytes of the row name that are not valid UTF-8 turn into replacement characters instead
        // of failing the call.
        PyObject* key = ok ? PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace")
                           : nullptr;
        ok = ok && key && PyDict_SetItem(dict, key, list) == 0;
        // PyDict_SetItem takes references of its own, so the local ones are dropped on success and
        // failure alike.
        Py_XDECREF(key);
        Py_XDECREF(list);
        if (!ok) {
            Py_DECREF(dict);
            return nullptr;
        }
    }
    return dict;
}

// ---- the tape report ----

struct ReportRequest {
    uint32_t kind = VEXAPI_Report_Full;
    uint32_t flags = 0;
    uint64_t begin = 0;
    uint64_t end = 0;
    std::string title;
    std::vector<std::pair<uint64_t, std::string>> inputs;
    std::vector<std::pair<uint64_t, std::string>> outputs;
};

// One mark list from the inputs= or outputs= argument; false with the Python error set.
bool markList(PyObject* value, const char* method, std::vector<std::pair<uint64_t, std::string>>& out) {
    // Null means that the argument was not passed, and None is treated the same: no marks, and no
    // error.
    if (!value || value == Py_None) return true;
    if (!PyDict_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s expects a dict {Argument/Result: str name}, not %S", method,
                     reinterpret_cast<PyObject*>(Py_TYPE(value)));
        return false;
    }
    PyObject *key = nullptr, *name = nullptr;
    Py_ssize_t pos = 0;
    // PyDict_Next lends key and name without a new reference, and the dict must not change size
    // during the walk. Marks are appended in dict order. On a bad entry the earlier ones stay in
    // out, which does no harm because the caller drops the request.
    while (PyDict_Next(value, &pos, &key, &name)) {
        uint64_t code = 0;
        if (Py_IS_TYPE(key, g_argument.type)) {
            code = reinterpret_cast<ArgumentObject*>(key)->code;
        } else if (Py_IS_TYPE(key, g_result.type)) {
            code = reinterpret_cast<ResultObject*>(key)->code;
        } else if (PyLong_Check(key)) {
            code = PyLong_AsUnsignedLongLong(key);
            // The all-ones value is both the error return and a legal result, so the pending error
            // decides. The key 2**64 - 1 passes as a code, while -1 and 2**64 stop here with
            // OverflowError.
            if (code == static_cast<uint64_t>(-1) && PyErr_Occurred()) return false;
        } else {
            PyErr_Format(PyExc_TypeError,
                         "%s: mark keys must be Argument/Result handles (or their var_idx ints), not %S", method,
                         reinterpret_cast<PyObject*>(Py_TYPE(key)));
            return false;
        }
        if (!PyUnicode_Check(name)) {
            PyErr_Format(PyExc_TypeError, "%s: mark names must be str, not %S", method,
                         reinterpret_cast<PyObject*>(Py_TYPE(name)));
            return false;
        }
        Py_ssize_t length = 0;
        const char* text = PyUnicode_AsUTF8AndSize(name, &length);
        if (!text) return false;
        out.emplace_back(code, std::string(text, static_cast<size_t>(length)));
    }
    return true;
}

// Each mark borrows the character pointer of a string in the list, so the list must outlive the
// marks. The loop has to bind by reference: with a copy per step, the pointers would dangle as
// soon as that step ended.
std::vector<VEXAPI_ReportMark> reportMarks(const std::vector<std::pair<uint64_t, std::string>>& list) {
    std::vector<VEXAPI_ReportMark> marks;
    marks.reserve(list.size());
    for (const auto& [code, name] : list) marks.push_back(VEXAPI_ReportMark{code, name.c_str()});
    return marks;
}

// The report text of the request: the length first, then the text into a buffer of that length.
std::string buildTapeReport(const Tape* tape, const ReportRequest& request) {
    // These vectors are locals of this function because the options point into them during both
    // library calls below.
    const std::vector<VEXAPI_ReportMark> inputs = reportMarks(request.inputs);
    const std::vector<VEXAPI_ReportMark> outputs = reportMarks(request.outputs);
    VEXAPI_ReportOptions o{};
    o.size = VEXAPI_ReportOptions_SizeWithValues;
    o.kind = request.kind;
    o.flags = request.flags;
    o.range_begin = request.begin;
    o.range_end = request.end;
    // An empty title is passed as null, so title='' and no title at all produce the same request.
    o.title = request.title.empty() ? nullptr : request.title.c_str();
    o.inputs = inputs.empty() ? nullptr : inputs.data();
    o.outputs = outputs.empty() ? nullptr : outputs.data();
    o.input_count = inputs.size();
    o.output_count = outputs.size();
    o.input_values = nullptr;
    o.input_value_count = 0;
    // With a null buffer of capacity 0 the call only reports the length needed. Zero means failure
    // and leaves the text empty, which renderReport() turns into an exception.
    const uint64_t length = VEXAPI_Ctl_TapeReport(tape, &o, nullptr, 0);
    std::string text;
    if (length > 0) {
        text.resize(length);
        const uint64_t written = VEXAPI_Ctl_TapeReport(tape, &o, text.data(), length);
        // Keeps only what was written, and never more than the buffer holds: with a length of
        // 1000, a second result of 990 cuts the text to 990, and one of 1200 leaves it at 1000.
        text.resize(std::min(length, written));
    }
    return text;
}

// The common tail of the three report calls. The caller has already set kind, flags and range;
// this adds the title and the marks, renders and decodes. Inputs and outputs may be null.
PyObject* renderReport(PyObject* self, const char* method, ReportRequest& request, const char* title,
                       PyObject* inputs, PyObject* outputs) {
    const Tape* tape = tapeOf(self);
    if (!tape) {
        PyErr_Format(PyExc_RuntimeError, "%s: this Functions has no sealed tape (stop_recording() first)", method);
        return nullptr;
    }
    std::string text;
    try {
        if (title) request.title = title;
        // markList() has already set the Python error, so the null return passes it on unchanged.
        if (!markList(inputs, method, request.inputs) || !markList(outputs, method, request.outputs)) return nullptr;
        text = buildTapeReport(tape, request);
    } catch (const std::exception& e) {
        // Whatever standard exception reaches this point is raised as MemoryError, with its own
        // text as the message.
        PyErr_SetString(PyExc_MemoryError, e.what());
        return nullptr;
    }
    if (text.empty()) {
        PyErr_Format(PyExc_RuntimeError,
                     "%s: report rendering failed (allocation failure, or the library rejected the report options)",
                     method);
        return nullptr;
    }
    // Decoding is strict here, unlike for block names and paths: invalid UTF-8 in the report
    // raises UnicodeDecodeError.
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
}

// source: 1 or 0 when the caller passed it, -1 when not. Only a source=True the caller passed lets
// the report of a loaded tape read the files its call sites name.
uint32_t reportFlags(int math, int source) {
    // The two source flags exclude each other, and -1 sets neither. For example, math=1 with
    // source=0 gives SourceModel | NoSource, while math=0 with source=-1 gives 0.
    const uint32_t files = source == 0 ? uint32_t{VEXAPI_ReportFlag_NoSource}
                           : source == 1 ? uint32_t{VEXAPI_ReportFlag_LoadedSource}
                                         : 0u;
    return (math ? uint32_t{VEXAPI_ReportFlag_SourceModel} : 0u) | files;
}

}  // namespace

// ---- the block tree ----

PyObject* functionsBlocks(PyObject* self, PyObject*) {
    PyObject* list = PyList_New(0);
    const Tape* tape = tapeOf(self);
    // Covers two cases with one return: without a tape the new list goes back empty, and if the
    // list could not be made, null goes back with the error set.
    if (!list || !tape) return list;
    for (BlockIterator it(tape, 0); !it.done(); it.advance()) {
        PyObject* d = blockDict(tape, it.node());
        if (!d || PyList_Append(list, d) != 0) {
            Py_XDECREF(d);
            Py_DECREF(list);
            return nullptr;
        }
        // PyList_Append took its own reference, so this one must be dropped or each dict would
        // leak.
        Py_DECREF(d);
    }
    return list;
}

PyObject* functionsFindBlock(PyObject* self, PyObject* name) {
    Py_ssize_t length = 0;
    const char* text = strArgument(name, "find_block expects a str", &length);
    if (!text) return nullptr;
    const Tape* tape = tapeOf(self);
    if (!tape) {
        PyErr_Format(PyExc_KeyError, "no block named '%s': this Functions has no sealed tape (stop_recording() first)",
                     text);
        return nullptr;
    }
    const size_t n = static_cast<size_t>(length);
    for (BlockIterator it(tape, 0); !it.done(); it.advance()) {
        // A block without a name gives null here and matches nothing. The comparison uses the full
        // length of the argument, so a three-character 'a\0b' does not match a block named 'a'.
        const char* own = VEXAPI_Ctl_CBNodeName(tape, static_cast<uint64_t>(it.node()));
        if (own && std::string_view(own) == std::string_view(text, n)) return PyLong_FromLongLong(it.node());
    }
    PyErr_Format(PyExc_KeyError, "no block named '%s' (find_block matches EXACT names; list them with blocks())", text);
    return nullptr;
}

PyObject* functionsFindBlocks(PyObject* self, PyObject* name) {
    Py_ssize_t length = 0;
    const char* text = strArgument(name, "find_blocks expects a str", &length);
    if (!text) return nullptr;
    const Tape* tape = tapeOf(self);
    std::vector<int64_t> ids;
    // A missing tape is no error here, unlike in find_block(): the ids stay empty and the result
    // is [].
    if (tape) {
        try {
            ids = findBlocksByName(tape, text, static_cast<size_t>(length));
        } catch (const std::exception& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
            return nullptr;
        }
    }
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(ids.size()));
    for (size_t k = 0; list && k < ids.size(); ++k) {
        PyObject* id = PyLong_FromLongLong(ids[k]);
        if (!id) {
            // Releases the partly filled list and sets the pointer to null, so the return below
            // reports the failure.
            Py_CLEAR(list);
            break;
        }
        PyList_SetItem(list, static_cast<Py_ssize_t>(k), id);
    }
    return list;
}

PyObject* functionsBlockByPath(PyObject* self, PyObject* path) {
    Py_ssize_t length = 0;
    const char* text = strArgument(path, "block_by_path expects a str", &length);
    if (!text) return nullptr;
    const Tape* tape = tapeOf(self);
    if (!tape) {
        PyErr_Format(PyExc_KeyError,
                     "no block at path '%s': this Functions has no sealed tape (stop_recording() first)", text);
        return nullptr;
    }
    const int64_t id = blockByPath(tape, text, static_cast<size_t>(length));
    // The lookup signals a path that leads to no block with -1, which can never be a valid id.
    if (id == -1) {
        PyErr_Format(PyExc_KeyError, "no block at path '%s'", text);
        return nullptr;
    }
    return PyLong_FromLongLong(id);
}

PyObject* functionsPrintBlocks(PyObject* self, PyObject* args) {
    unsigned long long root = 0;
    // The K format does not check for overflow, so a negative root wraps: print_blocks(-1) arrives
    // as 2**64 - 1. Values above INT64_MAX are mapped to -1 below, so the cast to a signed id
    // cannot land on some other negative number.
    if (!PyArg_ParseTuple(args, "|K:print_blocks", &root)) return nullptr;
    const Tape* tape = tapeOf(self);
    if (!tape)
        std::printf("(no block tree)\n");
    else
        printBlockTree(tape, root > static_cast<ull>(INT64_MAX) ? -1 : static_cast<int64_t>(root));
    // The outline goes to the C library's stdout, which has a buffer apart from Python's
    // sys.stdout. Without the flush it could show up after text that Python prints later.
    // Replacing sys.stdout does not redirect it.
    std::fflush(stdout);
    Py_RETURN_NONE;
}

PyObject* functionsBlockState(PyObject* self, PyObject* args) {
    PyObject* workspace = nullptr;
    unsigned long long id = 0;
    if (!PyArg_ParseTuple(args, "OK:block_state", &workspace, &id)) return nullptr;
    WorkspaceObject* w = stateWorkspace(self, workspace, "block_state");
    if (!w) return nullptr;
    // An id too large for a signed node becomes -1 and is then turned down by the range test
    // below, while the message still prints the number as received.
    const int64_t node = id > static_cast<ull>(INT64_MAX) ? -1 : static_cast<int64_t>(id);
    // Used only as a test that the node exists, hence the null range. It must come before
    // stateDict(), which passes the node to the adaptor without checking it.
    if (!blockRange(tapeOf(self), node, nullptr)) {
        PyErr_Format(PyExc_ValueError,
                     "block id %llu is not a live block of this kernel's tape (list blocks with blocks(), look one up "
                     "with find_block)",
                     id);
        return nullptr;
    }
    return stateDict(self, w, node);
}

PyObject* functionsBlockStates(PyObject* self, PyObject* workspace) {
    WorkspaceObject* w = stateWorkspace(self, workspace, "block_states");
    if (!w) return nullptr;
    const Tape* tape = tapeOf(self);
    PyObject* dict = PyDict_New();
    if (!dict) return nullptr;
    for (BlockIterator it(tape, 0); !it.done(); it.advance()) {
        // Sequential blocks get no entry in the result, not even an empty one.
        if (blockIsSequential(tape, it.node())) continue;
        std::string path;
        try {
            path = blockPath(tape, it.node());
        } catch (const std::exception& e) {
            Py_DECREF(dict);
            PyErr_SetString(PyExc_RuntimeError, e.what());
            return nullptr;
        }
        // A null state leaves key null as well, so its error reaches the caller through the check
        // below. The first block that fails ends the call and drops the states gathered so far.
        PyObject* state = stateDict(self, w, it.node());
        PyObject* key = state ? PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), "replace")
                              : nullptr;
        const bool ok = key && PyDict_SetItem(dict, key, state) == 0;
        Py_XDECREF(key);
        Py_XDECREF(state);
        if (!ok) {
            Py_DECREF(dict);
            return nullptr;
        }
    }
    return dict;
}

// ---- the tape report ----

PyObject* functionsTraceReport(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"title", "inputs", "outputs", "math", "source", nullptr};
    const char* title = nullptr;
    PyObject *inputs = nullptr, *outputs = nullptr;
    // The p format stores only 0 or 1, so a source still at -1 after parsing proves that the
    // caller left it out. reportFlags() depends on that difference.
    int math = 0, source = -1;
    // The $ makes every argument keyword-only. The z format accepts None for title and leaves the
    // pointer null.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|$zOOpp:trace_report", const_cast<char**>(keywords), &title,
                                     &inputs, &outputs, &math, &source))
        return nullptr;
    ReportRequest request;
    request.kind = VEXAPI_Report_Full;
    request.flags = reportFlags(math, source);
    return renderReport(self, "trace_report", request, title, inputs, outputs);
}

PyObject* functionsTraceToc(PyObject* self, PyObject*) {
    ReportRequest request;
    request.kind = VEXAPI_Report_Shape;
    // Takes no options: the flags come out as 0, as for a report called without math or source.
    request.flags = reportFlags(0, -1);
    return renderReport(self, "trace_toc", request, nullptr, nullptr, nullptr);
}

PyObject* functionsTraceRange(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"begin", "end", "title", "inputs", "outputs", "math", "source", nullptr};
    // The two bounds are required and may be given by position or by name; the $ makes the rest
    // keyword-only.
    unsigned long long begin = 0, end = 0;
    const char* title = nullptr;
    PyObject *inputs = nullptr, *outputs = nullptr;
    int math = 0, source = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "KK|$zOOpp:trace_range", const_cast<char**>(keywords), &begin, &end,
                                     &title, &inputs, &outputs, &math, &source))
        return nullptr;
    ReportRequest request;
    request.kind = VEXAPI_Report_Range;
    request.flags = reportFlags(math, source);
    // The bounds are passed on as received: neither their order nor their size is checked here,
    // and K wraps a negative number to a large one.
    request.begin = begin;
    request.end = end;
    return renderReport(self, "trace_range", request, title, inputs, outputs);
}

// ---- doc strings ----

const char kBlocksDoc[] =
    "blocks() -> list of dicts describing the ComputeBlock tree in depth-first PRE-ORDER\n\n"
    "One dict per block: id, name, path ('top/pricer/newton[1]': names from the root, an index among "
    "same-named siblings), begin and end (the block's segment range), is_sequential, parent (None for the "
    "root), depth, supported_kinds (bit mask) and kinds (its workspace kind names). [] without a tape.";
// The header's extern declarations give these arrays external linkage. A const array at namespace
// scope would otherwise be local to this source file and could not be linked from elsewhere.
const char kFindBlockDoc[] =
    "find_block(name) -> block id.\n\nThe first block in pre-order whose name is exactly `name`; KeyError when "
    "none is.";
const char kFindBlocksDoc[] =
    "find_blocks(name) -> [block id, ...].\n\nEvery block whose name is exactly `name`, in pre-order; [] when "
    "none is or there is no tape.";
const char kBlockByPathDoc[] =
    "block_by_path(path) -> block id.\n\nThe block a path of blocks() names, e.g. 'top/x/newton[2]'; a "
    "component without an index means [0]. KeyError when no block is there.";
const char kPrintBlocksDoc[] =
    "print_blocks(root_id=0) -> None.\n\nPrint the outline of the block tree below root_id to standard output: "
    "one line per block with its segment range and workspace kinds, and '(inline [a..b))' lines for the "
    "segments no child block covers.";
// The NaN figures described here need no special handling in stateDict(): each double becomes a
// Python float unchanged.
const char kBlockStateDoc[] =
    "block_state(workspace, block_id) -> dict[str, list[float]].\n\nThe per-run state the block reported for "
    "the workspace's last replay (a solver's solution, iterations, convergence per lane); {} for a block "
    "without one. A solver block that the last forward() did not reach (a failure earlier in the tape ended "
    "that replay) did not run on it: its rows hold NaN for every figure (iterations, solution, "
    "dy_dx_at_solution, accuracy, iters_per_lane; for least_squares blocks also cost, counts and status) "
    "and, for a root_scalar block, converged 0.0 on every lane; no earlier replay's state is reported as "
    "current.";
const char kBlockStatesDoc[] =
    "block_states(workspace) -> {path: block_state}.\n\nblock_state() of every solver and client block, keyed "
    "by block path. A block the last forward() did not reach reads as block_state() says: not converged on "
    "every lane, NaN figures. A least_squares lane that failed reads status 0 in status_per_lane when it ran out "
    "of evaluations and -2 when it failed where it stopped (a singular Jacobian there, or a residual or Jacobian "
    "entry that is not finite), never a converged status; errors() says why.";
// The signature shows source=True, but the parser keeps an omitted source apart from an explicit
// True, and the last sentence of this text rests on that. Setting the C variable to 1 by default
// would erase the difference.
const char kTraceReportDoc[] =
    "trace_report(*, title=None, inputs=None, outputs=None, math=False, source=True) -> str\n\n"
    "The Markdown report of the whole tape. inputs and outputs map Argument/Result handles (or their var_idx "
    "ints) to the names the report uses; math selects the formula layout; source=False reads no source file. "
    "A tape adopted with load_tape() names the files of its stream: its report reads them only when "
    "source=True is passed explicitly.";
const char kTraceTocDoc[] =
    "trace_toc() -> str\n\nThe table of contents of the tape: the functions it was recorded from, its shape "
    "in buckets and the runs of entries per source function.";
const char kTraceRangeDoc[] =
    "trace_range(begin, end, *, title=None, inputs=None, outputs=None, math=False, source=True) -> str\n\n"
    "trace_report() restricted to the tape entries [begin, end) (clamped to the tape); source as there.";

}  // namespace vexa_py
