// idouble's method table and attributes: value access, marking, copying and pickling, Python's
// rounding and formatting protocols, the float-parity methods, classification into an active
// bool, the recorded one-argument math functions and the methods atan2, pow and copysign.
#include "core/idouble_methods.h"

#include <cmath>
#include <cstdint>

#include "core/idouble_method_docs.h"
#include "core/kernels.h"
#include "core/objects.h"
#include "core/passive_reads.h"
#include "core/trace.h"
#include "kernel/handle_types.h"

namespace vexa_py {

namespace {

// ---- value access ----

PyObject* plainValue(PyObject* self, PyObject*) { return PyFloat_FromDouble(plainCellOf(self).value); }

// Active means bit 0 of the engine's code is set, or bit 1 is set while bit 3 is clear. So codes
// 1, 2 and 11 give True, while 0, 8 and 10 give False. Without an open recording the engine is not
// asked at all.
PyObject* isActive(PyObject* self, PyObject*) {
    if (!recordFlag) Py_RETURN_FALSE;
    const uint64_t code = VEXAPI_Ctl_GetVarIdx(&plainCellOf(self).value);
    return PyBool_FromLong((code & 1) || ((code & 2) && !(code & 8)));
}

// Tests lifetimeFlag, not recordFlag, so the code can still be read after recording has stopped.
// With the flag off the engine is not called and the result is 0.
PyObject* varIndex(PyObject* self, PyObject*) {
    const uint64_t code = lifetimeFlag ? VEXAPI_Ctl_GetVarIdx(&plainCellOf(self).value) : 0;
    return PyLong_FromUnsignedLongLong(code);
}

// ---- marking ----

template <uint64_t (*Mark)(double*), bool Output>
PyObject* markAs(PyObject* self, PyObject*) {
    // recordCellOf can refuse the object; its null is passed straight on as a Python error. The
    // methods that record or copy the variable start with this check, while those that only need
    // the number use plainCellOf.
    NgReal* cell = recordCellOf(self);
    if (!cell) return nullptr;
    NgReal& x = *cell;
    // The old code has to be read before Mark runs, since marking can give the cell another one.
    // Both are needed below to tell which leaf was superseded.
    const uint64_t old = lifetimeFlag ? VEXAPI_Ctl_GetVarIdx(&x.value) : 0;
    // Outside a recording nothing is marked and code stays 0. The owner is then not claimed, but
    // the caller still gets a handle object carrying 0.
    const uint64_t code = recordFlag ? Mark(&x.value) : 0;
    if (code) claimForThisRecording(realOwnerOf(self));
    noteSupersededLeaf(old, code);
    // Output is a template parameter, so the Python type of the handle is fixed for each table
    // entry at compile time.
    return Output ? newResult(code, kStampNone) : newArgument(code);
}

// ---- copies, pickling, formatting, complex parity ----

PyObject* copySharing(PyObject* self, PyObject*) {
    // Serves both __copy__ and __deepcopy__. The copy constructor takes the whole cell, not just
    // its number, so unlike pickling the copy keeps its link to the recording. The memo that
    // __deepcopy__ receives is accepted and ignored.
    const NgReal* cell = recordCellOf(self);
    if (!cell) return nullptr;
    NgReal copy(*cell);
    return newRealObject(&copy);
}

// Pickling keeps the number alone: unpickled, the value is a constant. Inside a recording that is a
// conversion of the value's variable like float(), and is counted as one.
PyObject* reduce(PyObject* self, PyObject*) {
    // Yields the pair (type, (value,)), from which unpickling calls type(value). Py_TYPE(self) is
    // used rather than a fixed type, so a subclass instance is rebuilt as its own class. The
    // report comes first, while the cell is still at hand, and the cell itself never enters the
    // pickle.
    const NgReal* cell = recordCellOf(self);
    if (!cell) return nullptr;
    reportPassiveRead(*cell);
    return Py_BuildValue("O(d)", reinterpret_cast<PyObject*>(Py_TYPE(self)), cell->value);
}

// Hands the spec to float's own formatter, so a spec such as .2f turns 3.14159 into 3.14 and a bad
// spec raises float's error. No passive read is reported, because formatting is meant for display.
// The temporary float is released whether or not formatting succeeded.
PyObject* format(PyObject* self, PyObject* spec) {
    PyObject* f = PyFloat_FromDouble(plainCellOf(self).value);
    if (!f) return nullptr;
    PyObject* text = PyObject_Format(f, spec);
    Py_DECREF(f);
    return text;
}

// Builds a new object from a copy of the cell, so the result stays connected to the recording but
// is not the same Python object. The real attribute and conj() come through here too.
PyObject* conjugate(PyObject* self, PyObject*) {
    const NgReal* cell = recordCellOf(self);
    if (!cell) return nullptr;
    NgReal copy(*cell);
    return NgReal_FromDouble(&copy);
}

PyObject* realGetter(PyObject* self, void*) { return conjugate(self, nullptr); }
// Does not look at self: the answer is a plain Python float 0.0 that carries no variable.
PyObject* imagGetter(PyObject*, void*) { return PyFloat_FromDouble(0.0); }

// PyLong_FromDouble truncates toward zero and raises for NaN and infinities. Nothing is reported
// here, in contrast to is_integer, hex and as_integer_ratio.
PyObject* toInt(PyObject* self, PyObject*) { return PyLong_FromDouble(plainCellOf(self).value); }

// The float method `name` on the passive value, after a passive-use report.
PyObject* floatMethod(PyObject* self, const char* name, PyObject* argument, bool report) {
    // With report set, a refused object must return before its value is read or counted. Callers
    // that pass false have already run recordCellOf, and have reported the read themselves where
    // one was due.
    if (report && refuseForeignReal(self)) return nullptr;
    const NgReal& x = plainCellOf(self);
    if (report) reportPassiveRead(x);
    PyObject* f = PyFloat_FromDouble(x.value);
    if (!f) return nullptr;
    // A null format makes PyObject_CallMethod call without arguments. The result may be null; it
    // is returned after f is released, so the error reaches Python and nothing leaks.
    PyObject* r = argument ? PyObject_CallMethod(f, name, "O", argument) : PyObject_CallMethod(f, name, nullptr);
    Py_DECREF(f);
    return r;
}

// These three pass report = true, because their results are ordinary Python objects that a replay
// cannot update.
PyObject* isInteger(PyObject* self, PyObject*) { return floatMethod(self, "is_integer", nullptr, true); }
PyObject* asIntegerRatio(PyObject* self, PyObject*) { return floatMethod(self, "as_integer_ratio", nullptr, true); }
PyObject* hex(PyObject* self, PyObject*) { return floatMethod(self, "hex", nullptr, true); }

// ---- rounding protocol ----

// The engine's integer conversion: truncation toward zero, the minimum integer for NaN and for
// values outside the signed 64-bit range.
int64_t truncToInt64(double v) {
    // The lower bound is -2^63, which fits, and the upper is 2^63, which does not, hence >= and <.
    // The largest signed value, 2^63 - 1, has no exact double, so the limit cannot be written with
    // it. NaN fails both tests and falls through. The check must come before the cast, since
    // casting an out-of-range double is undefined in C++.
    if (v >= -9223372036854775808.0 && v < 9223372036854775808.0) return static_cast<int64_t>(v);
    return INT64_MIN;
}

// Three outcomes: an active value without digits becomes a recorded iint; an active value with
// digits is reported and becomes a passive float; an inactive value follows float.__round__ with
// no report. An explicit None counts as no digits, as in Python.
PyObject* round(PyObject* self, PyObject* args) {
    PyObject* ndigits = nullptr;
    if (!PyArg_ParseTuple(args, "|O", &ndigits)) return nullptr;
    if (ndigits == Py_None) ndigits = nullptr;
    NgReal* cell = recordCellOf(self);
    if (!cell) return nullptr;
    NgReal& x = *cell;
    if (x.isActive()) {
        if (!ndigits) {
            NgInt t(0);
            if (recordFlag) {
                VEXAPI_iIntConstructor(&t.value);
                if (recordFlag) VEXAPI_iIntRoundFromDouble(&x.value, &t.value);
            }
            // The number is computed here and stored after the engine calls, so the Python object
            // shows it with or without a recording. llround takes halves away from zero: 2.5 gives
            // 3 and -2.5 gives -3.
            t.value = std::llround(x.value);
            return NgInt_FromInt64(&t);
        }
        // Rounding to digits has no recorded form here, so the read is reported once and
        // floatMethod is then told not to report it again.
        reportPassiveRead(x);
    }
    return floatMethod(self, "__round__", ndigits, false);
}

// Behind math.trunc. An inactive value gives an ordinary Python int of any size, and raises for
// NaN or infinity. An active one gives an iint, where truncToInt64 supplies the 64-bit limits:
// -2.7 gives -2, and NaN gives INT64_MIN instead of raising.
PyObject* trunc(PyObject* self, PyObject*) {
    NgReal* cell = recordCellOf(self);
    if (!cell) return nullptr;
    NgReal& x = *cell;
    if (!x.isActive()) return floatMethod(self, "__trunc__", nullptr, false);
    NgInt t(0);
    if (recordFlag) {
        VEXAPI_iIntConstructor(&t.value);
        VEXAPI_iIntTruncFromDouble(&x.value, &t.value);
    }
    t.value = truncToInt64(x.value);
    return NgInt_FromInt64(&t);
}

// __floor__ / __ceil__ of an active value: the recorded rounding, then its truncation to an integer.
template <bool Ceil>
PyObject* integerRounding(PyObject* self, PyObject*) {
    NgReal* cell = recordCellOf(self);
    if (!cell) return nullptr;
    NgReal& x = *cell;
    if (!x.isActive()) return floatMethod(self, Ceil ? "__ceil__" : "__floor__", nullptr, false);
    // h is the recorded floor or ceiling as a double, y the same number computed here. For -2.5,
    // floor gives y = -3.0 and ceil gives y = -2.0. Truncating y afterwards changes nothing unless
    // it is outside the 64-bit range, since y is already whole.
    const GHandle h = Ceil ? VEXAPI_G_Ceilt(&x.value) : VEXAPI_G_Floort(&x.value);
    const double y = Ceil ? std::ceil(x.value) : std::floor(x.value);
    // k is built from h, so h has to stay alive until k has been assigned; it is released only at
    // the end.
    const GHandle k = recordFlag ? VEXAPI_G_iIntTruncFromDoubleg(h, y) : 0;
    NgInt t(0);
    t.value = truncToInt64(y);
    // While recording, k is handed to the integer cell. If the flag is no longer set but a handle
    // was made, k is destroyed instead so that it does not leak.
    if (recordFlag)
        VEXAPI_iIntAssignG(k, &t.value, 1);
    else if (k)
        VEXAPI_VarGDestructor(k);
    PyObject* r = NgInt_FromInt64(&t);
    if (h) VEXAPI_VarGDestructor(h);
    return r;
}

// ---- classification ----

template <int Kind>
PyObject* classify(PyObject* self, PyObject*) {
    // Kind indexes this array and is also what recordClassify receives: 0 is isfinite, 1 is isnan,
    // 2 is isinf. The method table lists isinf before isnan, so its entries read 0, 2, 1.
    static const char* const names[3] = {"isfinite", "isnan", "isinf"};
    const NgReal* cell = recordCellOf(self);
    if (!cell) return nullptr;
    const NgReal& x = *cell;
    // A call site is looked up only when tracing is on and the input is active; otherwise site is
    // null and the classification goes ahead without one.
    const CallSiteRecord* site = (isTracing() && x.isActive()) ? captureCallSite(names[Kind]) : nullptr;
    NgBool b(kResultCell);
    recordClassify(b, Kind, x, site);
    return NgBool_FromBool(&b);
}

// ---- one-argument math ----

enum class Composite { None, Exp2, Log2, Log10 };

// A row takes one of two shapes. With Composite::None, plain and f are both set and both used;
// with any other composite they are null and recordMath builds the result from several engine
// calls. Filling only one of them in a None row would make recordMath call a null pointer.
struct MathRow {
    const char* name;                  // looked up among the shared kernels' ids; null: never traced
    GHandle (*plain)(const double*);   // the handle recorder of the plain path
    double (*f)(double);               // the value
    Composite composite;
};

// The std functions are overloaded, so they cannot serve directly as plain table entries. Each
// wrapper picks the double version and has a single address of the type double (*)(double).
double cExp(double x) { return std::exp(x); }
double cExpm1(double x) { return std::expm1(x); }
double cLog(double x) { return std::log(x); }
double cLog1p(double x) { return std::log1p(x); }
double cSqrt(double x) { return std::sqrt(x); }
double cCbrt(double x) { return std::cbrt(x); }
double cSin(double x) { return std::sin(x); }
double cCos(double x) { return std::cos(x); }
double cTan(double x) { return std::tan(x); }
double cAsin(double x) { return std::asin(x); }
double cAcos(double x) { return std::acos(x); }
double cAtan(double x) { return std::atan(x); }
double cSinh(double x) { return std::sinh(x); }
double cCosh(double x) { return std::cosh(x); }
double cTanh(double x) { return std::tanh(x); }
double cAsinh(double x) { return std::asinh(x); }
double cAcosh(double x) { return std::acosh(x); }
double cAtanh(double x) { return std::atanh(x); }
double cErf(double x) { return std::erf(x); }
double cErfc(double x) { return std::erfc(x); }
double cFloor(double x) { return std::floor(x); }
double cCeil(double x) { return std::ceil(x); }
double cTrunc(double x) { return std::trunc(x); }

// The values are positions in kMath, so both lists must keep the same order: kSqrt is 7 and row 7
// is sqrt. A new function goes in at the same place in both, otherwise later methods would compute
// a different function.
enum MathIndex {
    kExp, kExpm1, kExp2, kLog, kLog2, kLog10, kLog1p, kSqrt, kCbrt, kSin, kCos, kTan, kAsin, kAcos, kAtan,
    kSinh, kCosh, kTanh, kAsinh, kAcosh, kAtanh, kErf, kErfc, kFloor, kCeil, kTrunc
};

// The last three rows have a null name, so floor, ceil and trunc skip the traced path in
// recordMath and go straight to their plain recorder.
const MathRow kMath[] = {
    {"exp", VEXAPI_G_Et, cExp, Composite::None},
    {"expm1", VEXAPI_G_Expm1t, cExpm1, Composite::None},
    {"exp2", nullptr, nullptr, Composite::Exp2},
    {"log", VEXAPI_G_Lt, cLog, Composite::None},
    {"log2", nullptr, nullptr, Composite::Log2},
    {"log10", nullptr, nullptr, Composite::Log10},
    {"log1p", VEXAPI_G_Log1pt, cLog1p, Composite::None},
    {"sqrt", VEXAPI_G_Sqrtt, cSqrt, Composite::None},
    {"cbrt", VEXAPI_G_Cbrtt, cCbrt, Composite::None},
    {"sin", VEXAPI_G_Sint, cSin, Composite::None},
    {"cos", VEXAPI_G_Cost, cCos, Composite::None},
    {"tan", VEXAPI_G_Tant, cTan, Composite::None},
    {"asin", VEXAPI_G_Asint, cAsin, Composite::None},
    {"acos", VEXAPI_G_Acost, cAcos, Composite::None},
    {"atan", VEXAPI_G_Atant, cAtan, Composite::None},
    {"sinh", VEXAPI_G_Sinht, cSinh, Composite::None},
    {"cosh", VEXAPI_G_Cosht, cCosh, Composite::None},
    {"tanh", VEXAPI_G_Tanht, cTanh, Composite::None},
    {"asinh", VEXAPI_G_Asinht, cAsinh, Composite::None},
    {"acosh", VEXAPI_G_Acosht, cAcosh, Composite::None},
    {"atanh", VEXAPI_G_Atanht, cAtanh, Composite::None},
    {"erf", VEXAPI_G_Erft, cErf, Composite::None},
    {"erfc", VEXAPI_G_Erfct, cErfc, Composite::None},
    {nullptr, VEXAPI_G_Floort, cFloor, Composite::None},
    {nullptr, VEXAPI_G_Ceilt, cCeil, Composite::None},
    {nullptr, VEXAPI_G_Trunct, cTrunc, Composite::None},
};

// Factors that reduce other bases to natural exp and log: 2^x = exp(x * ln 2), log2(x) = ln(x) /
// ln 2 and log10(x) = ln(x) / ln 10. The last two constants are the reciprocals, so a
// multiplication replaces the division.
constexpr double kLn2 = 0.6931471805599453;
constexpr double kLog2E = 1.4426950408889634;
constexpr double kLog10E = 0.4342944819032518;

// Tries up to three ways in turn: a traced single operation, a traced composite, then the plain
// handle recorders. The value and the recording land together in one result cell. The name test
// comes first because the id lookups need a real string.
PyObject* recordMath(const NgReal& x, const MathRow& row) {
    NgReal cell(kResultCell);
    if (row.name && isTracing() && x.isActive()) {
        // A negative id means that the shared kernels have no operation of this name. The
        // composite lookup is tried next, and if that fails too the plain path below still records
        // the function, without a call site.
        const int id = unaryOpId(row.name);
        if (id >= 0) {
            recordUnary(cell, id, x, captureCallSite(row.name));
            return NgReal_FromDouble(&cell);
        }
        const int composite = compositeOpId(row.name);
        if (composite >= 0) {
            recordCompositeUnary(cell, composite, x, captureCallSite(row.name));
            return NgReal_FromDouble(&cell);
        }
    }
    switch (row.composite) {
        case Composite::None:
            adoptHandle(cell, row.f(x.value), row.plain(&x.value));
            break;
        case Composite::Exp2: {
            // For x = 3, y is about 2.0794 and exp(y) is 8 up to rounding. t stands for the
            // recorded product x * ln 2, and y is passed along as its value, so both must be
            // formed from the same constant.
            const double y = x.value * kLn2;
            const GHandle t = VEXAPI_G_Mtg(&x.value, 0, kLn2);
            adoptHandle(cell, std::exp(y), VEXAPI_G_Eg_r(t, y));
            break;
        }
        case Composite::Log2:
        case Composite::Log10: {
            // One branch serves both bases, differing only in c. For log2(8), v is about 2.0794
            // and v * c is 3; for log10(1000), v is about 6.9078 and v * c is 3, each up to
            // rounding. The last bit can therefore differ from std::log2 or std::log10.
            const double c = row.composite == Composite::Log2 ? kLog2E : kLog10E;
            const double v = std::log(x.value);
            const GHandle l = VEXAPI_G_Lt(&x.value);
            adoptHandle(cell, v * c, VEXAPI_G_Mgc_r(l, v, c));
            break;
        }
    }
    return NgReal_FromDouble(&cell);
}

// One instantiation per index gives each table entry its own C function without closure data. Two
// spellings may share an index: asin and arcsin both use kAsin, so a traced call site reads asin
// for either.
template <int I>
PyObject* mathMethod(PyObject* self, PyObject*) {
    const NgReal* cell = recordCellOf(self);
    if (!cell) return nullptr;
    return recordMath(*cell, kMath[I]);
}

// ---- two-argument methods ----

// The argument as a cell: a copy sharing an address operand's variable, or a constant cell.
const NgReal& operandCell(const Operand& o, OptionalNgReal& holder) {
    // The returned reference points into holder, so the caller must keep holder alive until
    // recording is finished. Both callers declare it in their own scope before the call.
    if (o.isAddress()) return holder.emplaceCopy(*o.cell);
    return holder.emplaceConstant(o.value);
}

// Self is the base for pow and the first argument for atan2. The flow is: classify the operand,
// try the integer shortcut, record a handle, then pair that handle with the value computed by the
// C library.
template <bool Pow>
PyObject* binaryMethod(PyObject* self, PyObject* arg) {
    const NgReal* own = recordCellOf(self);
    if (!own) return nullptr;
    const NgReal& x = *own;
    Operand o;
    if (!classifyOperand(arg, o)) return refusedOperand();
    // Only an exponent given as a plain number is offered to integerPowerChain; one held in a cell
    // may vary between replays, so it goes to the general power. When the chain accepts, its
    // result is returned as it is, null included.
    if (Pow && !o.isAddress()) {
        PyObject* chained = nullptr;
        if (integerPowerChain(x, o.value, &chained)) return chained;
    }
    OptionalNgReal holder;
    const NgReal& b = operandCell(o, holder);
    GHandle h;
    // One active operand is enough to want a call site, so a passive base with an active exponent
    // is traced as well. A null site falls back to the ordinary recorder.
    if (isTracing() && (x.isActive() || b.isActive())) {
        const CallSiteRecord* site = captureCallSite(Pow ? "pow" : "atan2");
        if (Pow)
            h = site ? VEXAPI_G_Powtt_DBG(&x.value, &b.value, site) : VEXAPI_G_Powtt(&x.value, &b.value);
        else
            h = site ? VEXAPI_G_Atan2tt_DBG(&x.value, &b.value, site) : VEXAPI_G_Atan2tt(&x.value, &b.value);
    } else {
        h = Pow ? VEXAPI_G_Powtt(&x.value, &b.value) : VEXAPI_G_Atan2tt(&x.value, &b.value);
    }
    NgReal cell(kResultCell);
    // The number is computed from the same two cells that were given to the recorder, so value and
    // handle describe one operation. For atan2, self = 1.0 and arg = -1.0 give about 2.356.
    adoptHandle(cell, Pow ? std::pow(x.value, b.value) : std::atan2(x.value, b.value), h);
    return NgReal_FromDouble(&cell);
}

// Follows the operand handling of binaryMethod, but recordCopysign fills the result cell itself,
// so no handle passes through this method. The site is null when tracing is off or both operands
// are passive.
PyObject* copysign(PyObject* self, PyObject* arg) {
    const NgReal* own = recordCellOf(self);
    if (!own) return nullptr;
    const NgReal& x = *own;
    Operand o;
    if (!classifyOperand(arg, o)) return refusedOperand();
    OptionalNgReal holder;
    const NgReal& s = operandCell(o, holder);
    const CallSiteRecord* site =
        (isTracing() && (x.isActive() || s.isActive())) ? captureCallSite("copysign") : nullptr;
    NgReal cell(kResultCell);
    recordCopysign(cell, x, s, site);
    return NgReal_FromDouble(&cell);
}

// The index becomes a template argument, so it must be a constant expression such as a MathIndex
// name.
#define VEXA_MATH(name, index, doc) {name, mathMethod<index>, METH_NOARGS, doc}

// The flag in each row decides what the C function receives: METH_NOARGS passes a null second
// argument, METH_O the argument itself, and METH_VARARGS a tuple. round parses such a tuple, so
// its flag and its body must change together. The all-null row ends the table, and Python reads on
// until it meets that row.
PyMethodDef kMethods[] = {
    {"value", plainValue, METH_NOARGS, kDocValue},
    {"val", plainValue, METH_NOARGS, kDocVal},
    {"passive", plainValue, METH_NOARGS, kDocPassive},
    {"is_active", isActive, METH_NOARGS, kDocIsActive},
    {"var_index", varIndex, METH_NOARGS, kDocVarIndex},
    {"mark_as_input", markAs<VEXAPI_MarkAsInput, false>, METH_NOARGS, kDocMarkAsInput},
    {"mark_as_input_no_diff", markAs<VEXAPI_MarkAsInputNoDiff, false>, METH_NOARGS, kDocMarkAsInputNoDiff},
    {"mark_as_diff", markAs<VEXAPI_MarkAsDiff, false>, METH_NOARGS, kDocMarkAsDiff},
    {"mark_as_output", markAs<VEXAPI_MarkAsOutput, true>, METH_NOARGS, kDocMarkAsOutput},
    {"__copy__", copySharing, METH_NOARGS, nullptr},
    {"__deepcopy__", copySharing, METH_VARARGS, nullptr},
    {"__reduce__", reduce, METH_NOARGS, nullptr},
    {"__round__", round, METH_VARARGS, nullptr},
    {"__format__", format, METH_O, nullptr},
    {"__trunc__", trunc, METH_NOARGS, nullptr},
    {"__floor__", integerRounding<false>, METH_NOARGS, nullptr},
    {"__ceil__", integerRounding<true>, METH_NOARGS, nullptr},
    {"is_integer", isInteger, METH_NOARGS, kDocIsInteger},
    {"as_integer_ratio", asIntegerRatio, METH_NOARGS, kDocAsIntegerRatio},
    {"hex", hex, METH_NOARGS, kDocHex},
    {"conjugate", conjugate, METH_NOARGS, kDocConjugate},
    {"conj", conjugate, METH_NOARGS, kDocConj},
    {"to_int", toInt, METH_NOARGS, kDocToInt},
    {"isfinite", classify<0>, METH_NOARGS, kDocIsFinite},
    {"isinf", classify<2>, METH_NOARGS, kDocIsInf},
    {"isnan", classify<1>, METH_NOARGS, kDocIsNan},
    VEXA_MATH("exp", kExp, VEXA_DOC_MATH_NP("exp")),
    VEXA_MATH("expm1", kExpm1, VEXA_DOC_MATH_MAYBE_NP("expm1")),
    VEXA_MATH("exp2", kExp2, VEXA_DOC_MATH_MAYBE_NP("exp2")),
    VEXA_MATH("log", kLog, VEXA_DOC_MATH_NP("log")),
    VEXA_MATH("log2", kLog2, VEXA_DOC_MATH_MAYBE_NP("log2")),
    VEXA_MATH("log10", kLog10, VEXA_DOC_MATH_NP("log10")),
    VEXA_MATH("log1p", kLog1p, VEXA_DOC_MATH_MAYBE_NP("log1p")),
    VEXA_MATH("sqrt", kSqrt, VEXA_DOC_MATH_NP("sqrt")),
    VEXA_MATH("cbrt", kCbrt, VEXA_DOC_MATH_MAYBE_NP("cbrt")),
    VEXA_MATH("sin", kSin, VEXA_DOC_MATH_NP("sin")),
    VEXA_MATH("cos", kCos, VEXA_DOC_MATH_NP("cos")),
    VEXA_MATH("tan", kTan, VEXA_DOC_MATH_NP("tan")),
    VEXA_MATH("asin", kAsin, VEXA_DOC_MATH_MAYBE_NP("asin")),
    VEXA_MATH("acos", kAcos, VEXA_DOC_MATH_MAYBE_NP("acos")),
    VEXA_MATH("atan", kAtan, VEXA_DOC_MATH_MAYBE_NP("atan")),
    VEXA_MATH("arcsin", kAsin, VEXA_DOC_MATH_MAYBE_NP("arcsin")),
    VEXA_MATH("arccos", kAcos, VEXA_DOC_MATH_MAYBE_NP("arccos")),
    VEXA_MATH("arctan", kAtan, VEXA_DOC_MATH_MAYBE_NP("arctan")),
    VEXA_MATH("sinh", kSinh, VEXA_DOC_MATH_NP("sinh")),
    VEXA_MATH("cosh", kCosh, VEXA_DOC_MATH_NP("cosh")),
    VEXA_MATH("tanh", kTanh, VEXA_DOC_MATH_NP("tanh")),
    VEXA_MATH("asinh", kAsinh, VEXA_DOC_MATH_MAYBE_NP("asinh")),
    VEXA_MATH("acosh", kAcosh, VEXA_DOC_MATH_MAYBE_NP("acosh")),
    VEXA_MATH("atanh", kAtanh, VEXA_DOC_MATH_MAYBE_NP("atanh")),
    VEXA_MATH("arcsinh", kAsinh, VEXA_DOC_MATH_MAYBE_NP("arcsinh")),
    VEXA_MATH("arccosh", kAcosh, VEXA_DOC_MATH_MAYBE_NP("arccosh")),
    VEXA_MATH("arctanh", kAtanh, VEXA_DOC_MATH_MAYBE_NP("arctanh")),
    VEXA_MATH("erf", kErf, VEXA_DOC_MATH_NO_NP("erf")),
    VEXA_MATH("erfc", kErfc, VEXA_DOC_MATH_NO_NP("erfc")),
    VEXA_MATH("floor", kFloor, kDocFloor),
    VEXA_MATH("ceil", kCeil, kDocCeil),
    VEXA_MATH("trunc", kTrunc, kDocTrunc),
    {"atan2", binaryMethod<false>, METH_O, kDocAtan2},
    {"pow", binaryMethod<true>, METH_O, kDocPow},
    {"copysign", copysign, METH_O, kDocCopysign},
    {nullptr, nullptr, 0, nullptr},
};

#undef VEXA_MATH

// Stops the build when an entry is added or lost unnoticed; a deliberate change must update both
// the number and the message.
static_assert(sizeof(kMethods) / sizeof(kMethods[0]) == 62, "61 methods and the sentinel");

// The setters are null, so real and imag are read-only and assigning to them raises
// AttributeError.
PyGetSetDef kGetSet[] = {
    {"real", realGetter, nullptr, kDocReal, nullptr},
    {"imag", imagGetter, nullptr, kDocImag, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Hands out the static table itself, not a copy. Python's method descriptors keep pointing into
// these rows, so the table must live as long as the type does.
PyMethodDef* idoubleMethods() { return kMethods; }
PyGetSetDef* idoubleGetSet() { return kGetSet; }

}  // namespace vexa_py
