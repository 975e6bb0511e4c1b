// evaluate_core: replays one sealed tape over a batch of scenarios. Input columns and output arrays
// go through NumPy; every pointer, code and length is gathered with the interpreter lock held, then
// the lock is released and each chunk of whole lane groups runs on a typed workspace of its own
// (on the calling thread for a single chunk, else one thread per chunk). The workspaces replay the
// tape through a replica of the session, so the Functions object may record anew or load another
// tape meanwhile without touching the run. No exception leaves a worker thread: each keeps its
// text and the caller raises the first one after the Python error a callback may have left.
#include "kernel/batch_eval.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "blocks/blocks.h"
#include "core/module_globals.h"
#include "kernel/handle_types.h"
#include "kernel/kernel_objects.h"

namespace vexa_py {

// Splits n scenarios into at most threads ranges that start on a lane-group boundary, so the same
// scenarios share a group whatever the thread count. With n=10, lanes=4, threads=2 there are 3
// groups, a chunk is 2 groups or 8 scenarios, and the result is [0,8) and [8,10). The ranges are
// in order, do not overlap and cover the batch; n or lanes of zero gives none.
std::vector<std::pair<uint64_t, uint64_t>> evaluateChunks(uint64_t n, unsigned lanes, int threads) {
    std::vector<std::pair<uint64_t, uint64_t>> chunks;
    if (n == 0 || lanes == 0) return chunks;
    const uint64_t groups = (n + lanes - 1) / lanes;
    // A thread count below 1 counts as 1, and one above the number of groups is cut to it, since a
    // group is never split.
    uint64_t t = threads < 1 ? 1 : static_cast<uint64_t>(threads);
    if (t > groups) t = groups;
    if (t == 1) {
        chunks.emplace_back(0, n);
        return chunks;
    }
    // Rounding up can use up the batch before the last thread. With n=20, lanes=4, threads=4 there
    // are 5 groups and chunks of 8, so the ranges are [0,8), [8,16), [16,20), and the fourth would
    // start at 24, where the loop stops.
    const uint64_t chunk = (groups + t - 1) / t * lanes;
    for (uint64_t i = 0; i < t; ++i) {
        const uint64_t start = i * chunk;
        const uint64_t end = std::min(start + chunk, n);
        if (start >= end) break;
        chunks.emplace_back(start, end);
    }
    return chunks;
}

namespace {

// A borrowed view of one input's values. The memory belongs to an array in evaluateCore's keep
// list or to a scalar cell in its cells list, and both must outlive the run. length is at least 1,
// which the length - 1 in runLanes relies on.
struct InputColumn {
    uint64_t code;
    int kind;
    const void* data;
    uint64_t length;
};

// Where the workers write one output. data points into the array stored under the output's key in
// the values dict, and its element type follows kind. wrt and derivs run in parallel: derivs[k]
// receives the derivative by wrt[k].
struct OutputColumn {
    uint64_t code;
    int kind;
    std::vector<uint64_t> wrt;
    void* data;
    std::vector<double*> derivs;
};

// What one chunk reports besides its numbers. Each chunk has its own, so workers set it without
// locking, and evaluateCore merges them once the threads are joined.
struct LaneRunLatch {
    uint8_t forwardUsedCompiled = 0;
    uint8_t reverseUsedCompiled = 0;
    uint8_t reverseRan = 0;
    std::string unreplayable;  // the first external function a loaded tape could not replay, if any
};

// Shared by the workers without a lock: they only read the plan itself, and through its pointers
// each writes just the rows of its own scenario range.
struct Plan {
    std::vector<InputColumn> inputs;
    std::vector<OutputColumn> outputs;
    uint8_t* failedMarks = nullptr;  // one byte per scenario, set where the run flags the scenario's lane
};

// An owned reference, released on the way out.
struct Ref {
    PyObject* p = nullptr;
    Ref() = default;
    explicit Ref(PyObject* o) : p(o) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    // Moving hands over the reference without touching the count, so a vector of Ref can grow
    // while the objects, and the data pointers taken from them, stay valid.
    Ref(Ref&& o) noexcept : p(o.p) { o.p = nullptr; }
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p);
            p = o.p;
            o.p = nullptr;
        }
        return *this;
    }
    // Drops a Python reference, so a Ref that holds an object must end with the interpreter lock
    // held.
    ~Ref() { Py_XDECREF(p); }
    PyObject* get() const { return p; }
    PyObject* release() {
        PyObject* o = p;
        p = nullptr;
        return o;
    }
    explicit operator bool() const { return p != nullptr; }
};

// Users read this text as the contract. Its words on short columns, unset lanes and marked groups
// describe what runLanes does with indices and flags, so a change there needs a change here.
const char kDoc[] =
    "evaluate_core(funcs, request, inputs, num_threads=1, workspace='auto') -> (values, derivs)\n\n"
    "Batched replay: scenarios are packed into vector-workspace LANES (auto: avx2 = 4 on x86-64 when every block "
    "on the tape supports it, else scalar) and threads split the batch across lane groups. workspace forces a "
    "kind: 'scalar', 'avx2', 'avx512', 'arm64' \xe2\x80\x94 an explicit vector kind on a tape with a scalar-only "
    "block raises ValueError. Every scenario the run does not flag gets bitwise the same results on every kind, "
    "but for the sign of a zero derivative: a derivative that is 0 can read -0.0 on 'scalar' and +0.0 on the "
    "vector kinds (one through get() by an input the output does not depend on). A "
    "scenario the run flags (a failed compute block or error check) raises ComputeBlockError, whose `failed` "
    "array marks it; on a vector kind a failing block with anything recorded after it ends the drive of its whole "
    "lane group, so every scenario of that group is marked, while workspace='scalar' keeps each scenario apart. An input's column is one value or a "
    "one-dimensional sequence of values, one per scenario (more dimensions raise ValueError). The batch has as "
    "many scenarios as the longest input column; a shorter column repeats its last value for every later scenario (no error, no "
    "warning): give every column the full length unless one value for all is meant. An input the request does "
    "not set replays as +0.0 (a Python recording keeps no value for its inputs). A key that names no input, and an "
    "output or wrt handle that names no input, output or adjoint tap of this tape, raise the wrong-handle "
    "ValueError.";

// The attributes named here (failed, values, derivs, scenarios, first_scenario) are the ones
// buildFailure sets on the exception; keep the two in step.
const char kFailedText[] =
    "evaluate(): the run flagged at least one scenario -- an error check failed there, or a compute block (a "
    "solver, an external function) failed -- so the values returned for it are NOT to be trusted. `.failed` (a "
    "bool array, one entry per scenario) marks the scenarios the run flagged: trust only the rows it leaves False "
    "in `.values` / `.derivs`, the batch as computed (`.scenarios` counts the marked rows, `.first_scenario` is the "
    "lowest). On a vector workspace a failing block may flag its whole lane group; workspace='scalar' keeps each "
    "scenario apart, and a workspace's errors() names why each block failed. What a failed solve hands back, and "
    "what to do: root_scalar -- one that ran out of iterations hands back the root it recorded with, one whose "
    "derivative went flat (0 or not finite) the point where it stopped: no root for that scenario, or one no "
    "derivative passes through; where a solve stalls, raise its tolerance (root_scalar's xtol is ABSOLUTE and its "
    "1e-15 default is below the step at rounding, f's rounding over its slope, for roots of magnitude 8 or more "
    "and for smaller roots of a shallow f: pass e.g. xtol=1e-14 * abs(x0)). "
    "least_squares -- one that ran out of evaluations hands back its last estimate (raise max_nfev or start nearer "
    "the fit); one whose residuals or Jacobian were not finite where it stopped, that point (check that scenario's "
    "inputs); one whose Jacobian at the fit is singular in any units, nearly so or within rounding of a point "
    "where it is, the fit with no derivative through it "
    "(remove or tie the parameter that moves no residual, or the parameters that move the residuals only "
    "together); one that stopped short of a stationary point of the fit, where it stopped (start from a point of "
    "the solution's scale, or lower ftol and xtol).";

// The text for a run that met an external function of a loaded tape (name: the block's name).
std::string unreplayableText(const std::string& name) {
    return "evaluate(): " + loadedExternalFunctionText(name.c_str()) +
           " Every scenario is flagged (`.failed`), and `.values` / `.derivs` are no results of the model.";
}

// An exact type test, so an instance of a subclass is refused. argumentCode casts without a check
// of its own and must come after this test.
bool isArgument(PyObject* o) { return Py_IS_TYPE(o, g_argument.type); }
bool isResult(PyObject* o) { return Py_IS_TYPE(o, g_result.type); }
uint64_t argumentCode(PyObject* o) { return reinterpret_cast<ArgumentObject*>(o)->code; }
// The low four bits of a code are its bank. A reverse sweep is seeded or read only for the four
// banks listed; for other banks runLanes writes zero derivatives without asking the workspace.
bool differentiableBank(unsigned bank) { return bank == 2 || bank == 3 || bank == 6 || bank == 7; }

// ---- NumPy ----

// The address of an array's data (its ctypes.data); null with the Python error set.
void* arrayData(PyObject* array) {
    // The address stays good only while the caller keeps the array itself; the ctypes helper
    // object may go at once. Null can also come back with no error set, when the address itself is
    // null, so the callers then set an error of their own.
    Ref ctypes(PyObject_GetAttrString(array, "ctypes"));
    if (!ctypes) return nullptr;
    Ref data(PyObject_GetAttrString(ctypes.get(), "data"));
    if (!data) return nullptr;
    void* p = PyLong_AsVoidPtr(data.get());
    if (!p && PyErr_Occurred()) return nullptr;
    return p;
}

bool arraySize(PyObject* array, uint64_t* size) {
    Ref s(PyObject_GetAttrString(array, "size"));
    if (!s) return false;
    const unsigned long long n = PyLong_AsUnsignedLongLong(s.get());
    // The all-ones value is also what a failed conversion returns, so only a pending error tells
    // the two apart.
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    *size = n;
    return true;
}

// A contiguous array of dtype over the column value of input key: one value or one dimension (a
// column of more dimensions is refused rather than read in its flat order as more scenarios).
PyObject* flatArray(PyObject* key, PyObject* value, const char* dtype) {
    // The workers index the raw pointer as a plain C array, so strides must be gone and the
    // element type must be exact. The conversion also turns a lone value into one element, which
    // then serves the whole batch.
    Ref contiguous(PyObject_CallMethod(g_numpy, "ascontiguousarray", "Os", value, dtype));
    if (!contiguous) return nullptr;
    Ref ndim(PyObject_GetAttrString(contiguous.get(), "ndim"));
    if (!ndim) return nullptr;
    const long dims = PyLong_AsLong(ndim.get());
    if (dims == -1 && PyErr_Occurred()) return nullptr;
    // Flattening a 3 by 2 array would pass as 6 scenarios, so the shape is refused before ravel
    // can hide it.
    if (dims > 1) {
        Ref shape(PyObject_GetAttrString(contiguous.get(), "shape"));
        if (!shape) return nullptr;
        PyErr_Format(PyExc_ValueError,
                     "evaluate: the column of input %R has shape %R; a column is one value or a one-dimensional "
                     "sequence of values, one per scenario",
                     key, shape.get());
        return nullptr;
    }
    return PyObject_CallMethod(g_numpy, "ravel", "O", contiguous.get());
}

// Returns false so that a caller can set the error and fail in one statement.
bool emptyColumnError() {
    PyErr_SetString(PyExc_ValueError,
                    "evaluate: an input column is empty (length 0); every input needs at least one value");
    return false;
}

// The column of one input; the object that owns its values goes on keep.
bool inputColumn(PyObject* key, PyObject* value, const Tape* tape, std::vector<Ref>& keep,
                 std::vector<std::unique_ptr<uint64_t>>& cells, InputColumn* column) {
    // Must come first: the code read below is a cast that holds only for an Argument.
    if (!isArgument(key)) {
        PyErr_SetString(PyExc_TypeError, "inputs keys must be Arguments");
        return false;
    }
    const uint64_t code = argumentCode(key);
    if (!checkSettableHandle(tape, code, "evaluate", key)) return false;
    const int kind = handleValueKind(key);
    const unsigned bank = code & 15;
    // runLanes chooses the setter by kind alone, so the bank has to agree with the kind here: bank
    // 15 for an int input and bank 13 for a bool one.
    if ((kind == kValueInt && bank != 15) || (kind == kValueBool && bank != 13)) {
        PyErr_Format(PyExc_ValueError, "evaluate: input %R is in bank %s, not a settable vector %s input (IR / BR)",
                     key, bankName(bank), kind == kValueInt ? "int" : "bool");
        return false;
    }
    column->code = code;
    column->kind = kind;
    // Python's bool is a subclass of int, so True and False take this path too, as does a NumPy
    // float64 scalar, which is a subclass of float.
    if (PyFloat_Check(value) || PyLong_Check(value)) {
        double d = 0;
        int64_t i = 0;
        uint8_t b = 0;
        if (!coerceScalar(value, kind, "evaluate", &d, &i, &b)) return false;
        // Each scalar gets a heap cell of its own because column->data keeps its address: the
        // cells vector may reallocate as it grows, but the cell does not move. Eight bytes hold a
        // double or an int64; a bool uses the first byte, which is how runLanes reads it.
        auto cell = std::make_unique<uint64_t>(0);
        if (kind == kValueDouble)
            std::memcpy(cell.get(), &d, 8);
        else if (kind == kValueInt)
            std::memcpy(cell.get(), &i, 8);
        else
            std::memcpy(cell.get(), &b, 1);
        column->data = cell.get();
        column->length = 1;
        cells.push_back(std::move(cell));
        return true;
    }
    Ref array;
    if (kind == kValueDouble) {
        array = Ref(flatArray(key, value, "float64"));
        if (!array) return false;
    } else {
        // For int and bool inputs the array is first looked at in its natural dtype. Converting
        // straight to int64 or bool would silently cut 2.7 to 2 or turn it into True.
        Ref probe(PyObject_CallMethod(g_numpy, "asarray", "O", value));
        if (!probe) return false;
        uint64_t size = 0;
        if (!arraySize(probe.get(), &size)) return false;
        // Tested before the dtype, because NumPy makes an empty list a float64 array and the user
        // would otherwise be told about a wrong dtype instead of a missing value.
        if (size == 0) return emptyColumnError();
        Ref dtype(PyObject_GetAttrString(probe.get(), "dtype"));
        Ref dkind(dtype ? PyObject_GetAttrString(dtype.get(), "kind") : nullptr);
        if (!dkind) return false;
        // A kind that is not a str becomes the empty text, which matches none of the accepted
        // letters and so ends in the TypeError below.
        const char* k = PyUnicode_Check(dkind.get()) ? PyUnicode_AsUTF8AndSize(dkind.get(), nullptr) : "";
        if (!k) return false;
        if (std::strcmp(k, "i") != 0 && std::strcmp(k, "u") != 0 && std::strcmp(k, "b") != 0) {
            PyErr_Format(PyExc_TypeError, "evaluate: an %s input takes integer or bool values, not an array of dtype kind %R",
                         kind == kValueInt ? "iint" : "ibool", dkind.get());
            return false;
        }
        // Only unsigned elements can exceed int64, and the conversion would wrap them without an
        // error: 2**63 would become -2**63. Checking the largest element covers the whole column.
        // A bool input needs no such test, as only zero or nonzero counts.
        if (kind == kValueInt && std::strcmp(k, "u") == 0) {
            Ref top(PyObject_CallMethod(g_numpy, "max", "O", probe.get()));
            Ref limit(PyLong_FromLongLong(INT64_MAX));
            if (!top || !limit) return false;
            const int above = PyObject_RichCompareBool(top.get(), limit.get(), Py_GT);
            if (above < 0) return false;
            if (above) {
                PyErr_SetString(PyExc_OverflowError,
                                "evaluate: an iint input value exceeds int64 (unsigned array element > 2**63-1)");
                return false;
            }
        }
        array = Ref(flatArray(key, probe.get(), kind == kValueInt ? "int64" : "bool"));
        if (!array) return false;
    }
    uint64_t size = 0;
    if (!arraySize(array.get(), &size)) return false;
    // Reached for an empty float column; the int and bool path has already tested its size.
    if (size == 0) return emptyColumnError();
    void* data = arrayData(array.get());
    if (!data) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "evaluate: an input array has no data");
        return false;
    }
    column->data = data;
    column->length = size;
    // The array goes on keep only now, after its pointer was taken. The move passes on the same
    // object, so column->data remains valid until keep is cleared.
    keep.push_back(std::move(array));
    return true;
}

// A new float64, int64 or bool array of n elements and its data pointer.
PyObject* newColumnArray(uint64_t n, const char* dtype, void** data) {
    // The elements start uninitialised, so the run has to write every row. It does so because the
    // chunks cover all n scenarios and runLanes writes a value or a zero in each branch; a run
    // that breaks off raises and does not return the array.
    Ref array(PyObject_CallMethod(g_numpy, "empty", "Ks", static_cast<unsigned long long>(n), dtype));
    if (!array) return nullptr;
    *data = arrayData(array.get());
    if (!*data) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "evaluate: an output array has no data");
        return nullptr;
    }
    return array.release();
}

// The Arguments a request value names: itself, the items of a list or tuple, or NumPy's ravel.
PyObject* wrtItems(PyObject* value) {
    // One handle becomes a tuple of one, and an empty list an empty tuple, which asks for values
    // without derivatives. Anything else goes through NumPy: None, for instance, becomes an array
    // holding None, and outputColumn then refuses that item.
    if (isArgument(value)) return PyTuple_Pack(1, value);
    if (PyList_Check(value) || PyTuple_Check(value)) return PySequence_Tuple(value);
    Ref flat(PyObject_CallMethod(g_numpy, "ravel", "O", value));
    if (!flat) return nullptr;
    return PySequence_Tuple(flat.get());
}

// The column of one output: values[key] and derivs[key] filled in.
bool outputColumn(PyObject* key, PyObject* value, const Tape* tape, uint64_t n, PyObject* values, PyObject* derivs,
                  OutputColumn* column) {
    // As with inputs, the exact type is tested before the cast that reads the code.
    if (!isResult(key)) {
        PyErr_SetString(PyExc_TypeError, "request keys must be Results");
        return false;
    }
    const uint64_t code = reinterpret_cast<ResultObject*>(key)->code;
    const int kind = handleValueKind(key);
    Ref items(wrtItems(value));
    if (!items) return false;
    const Py_ssize_t count = PyTuple_Size(items.get());
    // All items are tested before any code is read from one, since argumentCode does not check its
    // argument.
    for (Py_ssize_t k = 0; k < count; ++k) {
        if (!isArgument(PyTuple_GetItem(items.get(), k))) {
            PyErr_SetString(PyExc_TypeError, "request lists must hold Arguments");
            return false;
        }
    }
    // Handles from Python name cells of this tape's planes before any replay reads them.
    if (!checkReadableCode(tape, code, "evaluate", key, false)) return false;
    // True just when runLanes will drive a reverse sweep for this output. Then the adjoint cells
    // of the output and of every wrt handle are checked as well, since the sweep seeds the one and
    // reads the others.
    const bool adjoints = count > 0 && (code & 15) != 0 && differentiableBank(code & 15);
    if (adjoints && !checkReadableCode(tape, code, "evaluate", key, true)) return false;
    for (Py_ssize_t k = 0; adjoints && k < count; ++k) {
        PyObject* a = PyTuple_GetItem(items.get(), k);
        if (!checkReadableCode(tape, argumentCode(a), "evaluate", a, true)) return false;
    }
    column->code = code;
    column->kind = kind;
    const char* dtype = kind == kValueInt ? "int64" : kind == kValueBool ? "bool" : "float64";
    // The element type must match the pointer type runLanes casts data to for the same kind:
    // int64_t, bool or double.
    Ref array(newColumnArray(n, dtype, &column->data));
    // The dict takes its own reference, so the value array and column->data outlive this
    // function's Ref.
    if (!array || PyDict_SetItem(values, key, array.get()) != 0) return false;
    Ref d(PyDict_New());
    if (!d || PyDict_SetItem(derivs, key, d.get()) != 0) return false;
    for (Py_ssize_t k = 0; k < count; ++k) {
        PyObject* a = PyTuple_GetItem(items.get(), k);
        void* data = nullptr;
        Ref column64(newColumnArray(n, "float64", &data));
        if (!column64 || PyDict_SetItem(d.get(), a, column64.get()) != 0) return false;
        column->wrt.push_back(argumentCode(a));
        column->derivs.push_back(static_cast<double*>(data));
    }
    return true;
}

// ---- the lane runner ----

template <class V>
double laneOf(const V& v, unsigned j) {
    // The scalar workspace yields a plain double, which has no subscript, so the choice has to be
    // made at compile time.
    if constexpr (std::is_same_v<V, double>)
        return v;
    else
        return v[j];
}

// The name of the first external function the drive found loaded without its callables, or "".
std::string unreplayableBlock(const CBExec* exec, const Tape* tape) {
    const uint64_t count = VEXAPI_Ctl_CBExecErrorCount(exec);
    for (uint64_t i = 0; i < count; ++i) {
        if (VEXAPI_Ctl_CBExecErrorAtCode(exec, i) != kClientNotInstalled) continue;
        const int64_t block = VEXAPI_Ctl_CBExecErrorAtBlock(exec, i);
        const char* name = block < 0 ? nullptr : VEXAPI_Ctl_CBNodeName(tape, static_cast<uint64_t>(block));
        // A block without a name gives "?" rather than empty text, since the callers read empty as
        // no such block found.
        return name && name[0] ? name : "?";
    }
    return std::string();
}

// Replays one chunk, one lane group at a time: fill all lanes, run forward, mark flagged
// scenarios, copy out all values, then run one reverse sweep per output that has derivatives to
// give. start must lie on a group boundary. Rows are written at s + j for j below count only,
// which keeps neighbouring chunks apart.
template <class K>
void runLanes(vexaNG::VEXAWorkSpace<K, 0>& ws, const vexaNG::VEXAFunctions& session, const Plan& plan,
              uint64_t start, uint64_t end, LaneRunLatch& latch) {
    using Ws = vexaNG::VEXAWorkSpace<K, 0>;
    constexpr unsigned L = K::lanes;
    for (uint64_t s = start; s < end; s += L) {
        // The last group may be short: with 4 lanes and scenarios 8 to 10 (end excluded), count is
        // 2.
        const unsigned count = static_cast<unsigned>(std::min<uint64_t>(L, end - s));
        for (const InputColumn& c : plan.inputs) {
            for (unsigned j = 0; j < L; ++j) {
                // Spare lanes repeat the group's last scenario so that they replay real inputs and
                // raise no flag of their own making. With s=8 and count=2 the lanes hold scenarios
                // 8, 9, 9, 9.
                const uint64_t t = s + std::min(j, count - 1);
                // A short column repeats its last value. For scenario 9 a column of length 3 gives
                // index 2, and one of length 1 gives index 0.
                const uint64_t i = std::min(t, c.length - 1);
                if (c.kind == kValueInt)
                    ws.setVali(c.code, j, static_cast<const int64_t*>(c.data)[i]);
                else if (c.kind == kValueBool)
                    ws.setValb(c.code, j, static_cast<const uint8_t*>(c.data)[i] != 0);
                else
                    ws.setVal(c.code, j, static_cast<const double*>(c.data)[i]);
            }
        }
        session.forward(ws);
        // The bits are joined over the groups, so the latch says whether at least one group ran
        // compiled code, not that all did.
        latch.forwardUsedCompiled |= ws.stats().forward_used_compiled ? 1 : 0;
        bool flagged = false;
        for (unsigned j = 0; j < count; ++j) {
            // Spare lanes are not asked: they hold the same scenario as lane count - 1, and s + j
            // for them would lie outside this chunk or past the batch.
            if (!Ws::isAnyError(session, ws, static_cast<int32_t>(j))) continue;
            plan.failedMarks[s + j] = 1;
            flagged = true;
        }
        // Only looked up once a lane is flagged, and only the first name found in the chunk is
        // kept.
        if (flagged && latch.unreplayable.empty()) latch.unreplayable = unreplayableBlock(ws.exec(), session.tape());
        // Flagged scenarios are copied out too, because the exception carries the batch as
        // computed. All outputs are read before the first reverse sweep runs.
        for (const OutputColumn& c : plan.outputs) {
            if (c.kind == kValueInt) {
                int64_t* out = static_cast<int64_t*>(c.data);
                for (unsigned j = 0; j < count; ++j) out[s + j] = ws.vali(c.code, j);
            } else if (c.kind == kValueBool) {
                bool* out = static_cast<bool*>(c.data);
                for (unsigned j = 0; j < count; ++j) out[s + j] = ws.valb(c.code, j);
            } else {
                // A double output is fetched once for all lanes and then split, while the int and
                // bool getters are called lane by lane.
                const auto v = ws.val(c.code);
                double* out = static_cast<double*>(c.data);
                for (unsigned j = 0; j < count; ++j) out[s + j] = laneOf(v, j);
            }
        }
        for (const OutputColumn& c : plan.outputs) {
            if (c.wrt.empty()) continue;
            // No sweep is run for such an output; its derivatives are written as zeros because the
            // arrays were created uninitialised.
            if (!differentiableBank(c.code & 15)) {
                for (double* d : c.derivs)
                    for (unsigned j = 0; j < count; ++j) d[s + j] = 0.0;
                continue;
            }
            // Each output needs a sweep from cleared adjoints, or the contribution of the output
            // before it would be added in.
            ws.resetDiff();
            ws.wipeStaleAdjoints();
            // The seed is 1 in every lane. Lanes are separate scenarios, so one sweep gives each
            // its own derivatives of this output by all the requested inputs.
            ws.setDiffAllLanes(c.code, 1.0);
            session.reverse(ws);
            latch.reverseUsedCompiled |= ws.stats().reverse_used_compiled ? 1 : 0;
            latch.reverseRan = 1;
            // A lane the reverse flags (a derivative through a solve that is no estimate, or not
            // finite) is flagged as one the forward flags: its derivatives are not to be trusted.
            for (unsigned j = 0; j < count; ++j)
                if (Ws::isAnyError(session, ws, static_cast<int32_t>(j))) plan.failedMarks[s + j] = 1;
            for (size_t k = 0; k < c.wrt.size(); ++k) {
                double* d = c.derivs[k];
                // An input of an int or bool kind has no adjoint to read, so its derivative column
                // is zero by definition.
                if (!differentiableBank(c.wrt[k] & 15)) {
                    for (unsigned j = 0; j < count; ++j) d[s + j] = 0.0;
                    continue;
                }
                const auto g = ws.diff(c.wrt[k]);
                for (unsigned j = 0; j < count; ++j) d[s + j] = laneOf(g, j);
            }
        }
    }
}

// One chunk on a workspace of its own; never throws (the text of a failure goes to *error).
template <class K>
void runChunk(vexaNG::VEXAFunctions* session, const Plan* plan, uint64_t start, uint64_t end, LaneRunLatch* latch,
              std::string* error) noexcept {
    try {
        // The workspace holds the lane values and adjoints, so one per chunk keeps the threads
        // from overwriting each other, while the session with its tape is shared.
        std::shared_ptr<vexaNG::VEXAWorkSpace<K, 0>> ws = session->createWorkSpace<K>();
        runLanes<K>(*ws, *session, *plan, start, end, *latch);
    } catch (const std::exception& e) {
        // Storing the text may itself run out of memory, and an exception leaving this noexcept
        // function would end the process, hence the inner try.
        try {
            *error = e.what();
            // evaluateCore reads an empty string as a chunk that succeeded, so an exception with
            // an empty message needs some text.
            if (error->empty()) *error = "evaluate: a replay failed";
        } catch (...) {
        }
    } catch (...) {
        try {
            *error = "evaluate: a replay failed with an unknown exception";
        } catch (...) {
        }
    }
}

// Runs every chunk; the calling thread runs a single one itself, else joins one thread per chunk.
template <class K>
void runAll(vexaNG::VEXAFunctions* session, const Plan* plan, const std::vector<std::pair<uint64_t, uint64_t>>& chunks,
            std::vector<LaneRunLatch>& latches, std::vector<std::string>& errors) noexcept {
    // A batch that fits one chunk avoids the cost of starting a thread.
    if (chunks.size() == 1) {
        runChunk<K>(session, plan, chunks[0].first, chunks[0].second, &latches[0], &errors[0]);
        return;
    }
    std::vector<std::thread> threads;
    try {
        // With the room reserved, no reallocation takes place between thread starts, and
        // threads.size() is at each moment the index of the next chunk to start.
        threads.reserve(chunks.size());
        for (size_t i = 0; i < chunks.size(); ++i)
            threads.emplace_back(runChunk<K>, session, plan, chunks[i].first, chunks[i].second, &latches[i],
                                 &errors[i]);
    } catch (const std::exception& e) {
        // A chunk without a thread is reported; the started ones finish and are joined.
        try {
            // If the third thread cannot start, threads.size() is 2 and the text lands on chunk 2,
            // the first without a thread. Later chunks do not run either, but one text is enough
            // to make evaluateCore raise.
            errors[threads.size()] = std::string("evaluate: could not start a worker thread: ") + e.what();
        } catch (...) {
        }
    }
    // Also needed after a failed start: destroying a thread that is still joinable terminates the
    // process, and the running workers still use the caller's plan and latches.
    for (std::thread& t : threads) {
        try {
            t.join();
        } catch (...) {
        }
    }
}

// Raises the batch's ComputeBlockError with the results attached, and returns null on each path,
// so the caller can return its result directly. If a step on the way fails, that step's Python
// error is raised instead.
PyObject* buildFailure(PyObject* values, PyObject* derivs, const std::vector<uint8_t>& marks, int64_t first,
                       int64_t count, const std::string& unreplayable) {
    // The temporary string behind c_str() lives to the end of this statement, long enough for
    // Python to copy the text.
    Ref text(PyUnicode_FromString(unreplayable.empty() ? kFailedText : unreplayableText(unreplayable).c_str()));
    if (!text) return nullptr;
    Ref error(PyObject_CallFunctionObjArgs(g_computeBlockError, text.get(), nullptr));
    if (!error) return nullptr;
    void* data = nullptr;
    // The marks are copied into an array of their own, because the vector belongs to evaluateCore
    // and ends with the call while the exception may be kept.
    Ref failed(newColumnArray(marks.size(), "bool", &data));
    if (!failed) return nullptr;
    std::memcpy(data, marks.data(), marks.size());  // NumPy's bool is one byte, 0 or 1
    Ref firstObj(PyLong_FromLongLong(first));
    Ref countObj(PyLong_FromLongLong(count));
    if (!firstObj || !countObj || PyObject_SetAttrString(error.get(), "failed", failed.get()) != 0 ||
        PyObject_SetAttrString(error.get(), "first_scenario", firstObj.get()) != 0 ||
        PyObject_SetAttrString(error.get(), "scenarios", countObj.get()) != 0 ||
        PyObject_SetAttrString(error.get(), "values", values) != 0 ||
        PyObject_SetAttrString(error.get(), "derivs", derivs) != 0)
        return nullptr;
    // Raising an instance that is already built keeps the attributes set above; Python takes its
    // own reference to it.
    PyErr_SetObject(g_computeBlockError, error.get());
    return nullptr;
}

// Works in fixed phases: check the arguments and pick a workspace kind, take a replica, gather
// inputs and then outputs, run without the interpreter lock, and finally turn the marks and texts
// into a result or an error. What the workers touch must be gathered before the lock is released
// and stay alive until it is taken back.
PyObject* evaluateCore(PyObject*, PyObject* args, PyObject* kwds) {
    // funcs, request and inputs are positional only; num_threads and workspace also by keyword.
    static const char* keywords[] = {"", "", "", "num_threads", "workspace", nullptr};
    PyObject* funcs = nullptr;
    PyObject* request = nullptr;
    PyObject* inputs = nullptr;
    int numThreads = 1;
    // Stays null both when the argument is left out and when None is passed, as the z format
    // allows it; either way the object's default kind is tried first.
    const char* workspace = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOO|iz:evaluate_core", const_cast<char**>(keywords), &funcs,
                                     &request, &inputs, &numThreads, &workspace))
        return nullptr;
    if (!Py_IS_TYPE(funcs, g_functionsType)) {
        PyErr_SetString(PyExc_TypeError, "expected a Functions kernel");
        return nullptr;
    }
    if (!PyDict_Check(request) || !PyDict_Check(inputs)) {
        PyErr_SetString(PyExc_TypeError, "request and inputs must be dicts");
        return nullptr;
    }
    FunctionsObject* f = asFunctions(funcs);
    // Copying the shared pointer keeps this session alive for the call, even if the Functions
    // object is given another one.
    std::shared_ptr<vexaNG::VEXAFunctions> session = *f->session;
    if (refuseWithoutSealedRecording(*session, "evaluate_core", "evaluate_core")) return nullptr;
    if (!session->tape()) {
        PyErr_SetString(PyExc_RuntimeError,
                        "evaluate_core: this Functions object holds no sealed tape (none was recorded or loaded, or "
                        "its recording was discarded) -- record one (start_recording() ... stop_recording() on one "
                        "thread) or load_tape() first");
        return nullptr;
    }

    const WorkspaceKindRow* row = nullptr;
    // The default kind is a preference: if the tape's blocks do not support it, row stays null and
    // the kind is resolved below as if none were set. A kind named in the call skips this step and
    // raises instead of falling back.
    if (!workspace && f->defaultKind >= 0 && f->defaultKind <= 3) {
        const WorkspaceKindRow* chosen = nullptr;
        if (resolveWorkspaceKind(*session, kWorkspaceKindTable[f->defaultKind].name, &chosen, nullptr) == 0)
            row = chosen;
    }
    if (!row) {
        const char* block = nullptr;
        const int r = resolveWorkspaceKind(*session, workspace, &row, &block);
        if (r == -1) {
            PyErr_Format(PyExc_ValueError,
                         "evaluate_core: unknown workspace '%s' (valid: 'auto', 'scalar', 'avx2', 'avx512', 'arm64')",
                         workspace);
            return nullptr;
        }
        if (r == -2) {
            PyErr_Format(PyExc_ValueError,
                         "evaluate_core: block '%s' on this tape does not support the '%s' workspace kind (use "
                         "workspace='scalar' or 'auto')",
                         block ? block : "?", workspace);
            return nullptr;
        }
    }
    if (!g_numpy) {
        PyErr_SetString(PyExc_ImportError,
                        "evaluate_core needs NumPy (its inputs and outputs are NumPy arrays), and NumPy could not "
                        "be imported when _vexa_ng was loaded: install numpy");
        return nullptr;
    }

    // The replica keeps the tape of this moment for the whole run.
    std::shared_ptr<vexaNG::VEXAFunctions> replica;
    try {
        replica = session->replica();
    } catch (const std::exception&) {
        return PyErr_NoMemory();
    }
    // The handles are checked against the replica's tape, the same one the workers replay.
    // Gathering inputs can run Python code through NumPy, and a tape loaded meanwhile does not
    // change this one.
    const Tape* tape = replica->tape();

    Plan plan;
    std::vector<Ref> keep;
    std::vector<std::unique_ptr<uint64_t>> cells;
    // Starts at 1, so a request without inputs still replays one scenario.
    uint64_t n = 1;
    Ref values(PyDict_New());
    Ref derivs(PyDict_New());
    if (!values || !derivs) return nullptr;
    try {
        // PyDict_Items makes a separate list, so code that runs during a conversion may change the
        // dict without disturbing this loop. The pairs and their items are borrowed from that
        // list.
        Ref items(PyDict_Items(inputs));
        if (!items) return nullptr;
        for (Py_ssize_t k = 0; k < PyList_Size(items.get()); ++k) {
            PyObject* pair = PyList_GetItem(items.get(), k);
            InputColumn column{};
            if (!inputColumn(PyTuple_GetItem(pair, 0), PyTuple_GetItem(pair, 1), tape, keep, cells, &column))
                return nullptr;
            // The longest column sets the batch size. This loop must finish before the outputs are
            // gathered, as their arrays are allocated with n elements.
            n = std::max(n, column.length);
            plan.inputs.push_back(column);
        }
        Ref requested(PyDict_Items(request));
        if (!requested) return nullptr;
        for (Py_ssize_t k = 0; k < PyList_Size(requested.get()); ++k) {
            PyObject* pair = PyList_GetItem(requested.get(), k);
            OutputColumn column{};
            if (!outputColumn(PyTuple_GetItem(pair, 0), PyTuple_GetItem(pair, 1), tape, n, values.get(), derivs.get(),
                              &column))
                return nullptr;
            // Moving the column keeps its wrt and derivs buffers and copies the raw pointers,
            // which is all the workers need.
            plan.outputs.push_back(std::move(column));
        }
    } catch (const std::exception&) {
        return PyErr_NoMemory();
    }

    std::vector<std::pair<uint64_t, uint64_t>> chunks;
    std::vector<LaneRunLatch> latches;
    std::vector<std::string> errors;
    std::vector<uint8_t> failedMarks;
    try {
        failedMarks.assign(n, 0);
        // The plan keeps the raw address, so the vector must not be resized from here on.
        plan.failedMarks = failedMarks.data();
        // row->lanes has to equal the lane count of the workspace type chosen in the switch below;
        // otherwise chunks would not start on that type's group boundaries.
        chunks = evaluateChunks(n, row->lanes, numThreads);
        // One latch and one text per chunk, sized before the run because the workers are given
        // their addresses.
        latches.resize(chunks.size());
        errors.resize(chunks.size());
    } catch (const std::exception&) {
        return PyErr_NoMemory();
    }

    vexaNG::VEXAFunctions* s = replica.get();
    const Plan* p = &plan;
    // Between this macro and its partner no Python object may be touched and no exception may
    // pass, since the partner would be skipped and the lock not taken back. runAll is noexcept for
    // that reason.
    Py_BEGIN_ALLOW_THREADS
    switch (row->kindIndex) {
        case 1: runAll<vexaNG::VEXAAvx2F64>(s, p, chunks, latches, errors); break;
        case 2: runAll<vexaNG::VEXAAvx512F64>(s, p, chunks, latches, errors); break;
        case 3: runAll<vexaNG::VEXAArm64F64>(s, p, chunks, latches, errors); break;
        // Index 0, the scalar kind, and any index without a case of its own run one scenario at a
        // time.
        default: runAll<vexaNG::VEXAScalarF64>(s, p, chunks, latches, errors); break;
    }
    // The input arrays in keep are released only after this point, since dropping a reference
    // needs the lock.
    Py_END_ALLOW_THREADS
    keep.clear();
    replica.reset();

    // Asked before the worker texts, so that a Python exception raised in a callback reaches the
    // user as itself.
    if (restoreCapturedPythonError()) return nullptr;
    for (const std::string& e : errors) {
        if (e.empty()) continue;
        PyErr_SetString(PyExc_RuntimeError, e.c_str());
        return nullptr;
    }
    uint8_t forwardCompiled = 0, reverseCompiled = 0, reverseRan = 0;
    std::string unreplayable;
    for (const LaneRunLatch& l : latches) {
        forwardCompiled |= l.forwardUsedCompiled;
        reverseCompiled |= l.reverseUsedCompiled;
        reverseRan |= l.reverseRan;
        // Chunks are visited in batch order, so the name comes from the lowest scenario range that
        // has one, whichever thread finished first.
        if (unreplayable.empty()) unreplayable = l.unreplayable;
    }
    f->lastForwardUsedCompiled = forwardCompiled;
    // A run without a reverse sweep leaves the flag of the previous run alone rather than
    // reporting that the reverse was not compiled.
    if (reverseRan) f->lastReverseUsedCompiled = reverseCompiled;
    int64_t first = -1, failing = 0;
    for (uint64_t i = 0; i < n; ++i) {
        // Marks of 0, 1, 0, 1 give first = 1 and failing = 2; first stays -1 when nothing is
        // marked.
        if (!failedMarks[i]) continue;
        if (first < 0) first = static_cast<int64_t>(i);
        ++failing;
    }
    // One marked scenario is enough to raise, though the rest of the batch is complete and travels
    // on the exception.
    if (failing) return buildFailure(values.get(), derivs.get(), failedMarks, first, failing, unreplayable);
    return PyTuple_Pack(2, values.get(), derivs.get());
}

#ifdef VEXA_PYTHON_TEST_HOOKS
// _test_evaluate_chunks(n, lanes, threads) -> [(start, end), ...]
PyObject* testEvaluateChunks(PyObject*, PyObject* args) {
    unsigned long long n = 0;
    unsigned int lanes = 0;
    int threads = 0;
    if (!PyArg_ParseTuple(args, "KIi", &n, &lanes, &threads)) return nullptr;
    const auto chunks = evaluateChunks(n, lanes, threads);
    PyObject* list = PyList_New(0);
    if (!list) return nullptr;
    for (const auto& c : chunks) {
        PyObject* item = Py_BuildValue("(KK)", static_cast<unsigned long long>(c.first),
                                       static_cast<unsigned long long>(c.second));
        // PyList_Append takes its own reference, so the item made here is released on success as
        // well as on failure.
        if (!item || PyList_Append(list, item) != 0) {
            Py_XDECREF(item);
            Py_DECREF(list);
            return nullptr;
        }
        Py_DECREF(item);
    }
    return list;
}
#endif

}  // namespace

PyMethodDef* batchFunctionTable() {
    // Static because Python keeps pointers to these entries in the function objects it makes from
    // them, so the table must outlive the call.
    static PyMethodDef table[] = {
        {"evaluate_core", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(evaluateCore)),
         METH_VARARGS | METH_KEYWORDS, kDoc},
#ifdef VEXA_PYTHON_TEST_HOOKS
        {"_test_evaluate_chunks", testEvaluateChunks, METH_VARARGS, nullptr},
#endif
        {nullptr, nullptr, 0, nullptr},
    };
    return table;
}

}  // namespace vexa_py
