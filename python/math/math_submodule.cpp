// The submodule _vexa_ng.math: differentiable scalar functions over idouble, iint and plain
// numbers. Plain numbers give plain results from the C math library; an active operand records
// the operation (through the handle recorders, or the shared kernels with the calling line in a
// traced recording) and gives an active result.
#include <cmath>
#include <cstdio>

#include "core/bool_operands.h"
#include "core/kernels.h"
#include "core/module_globals.h"
#include "core/objects.h"
#include "core/trace.h"
#include "math/control_types.h"

namespace vexa_py {

namespace {

// ---- one-argument functions ----

enum class Form { Simple, Exp2, Log2, Log10, CdfNormal, Sign, Rounding };

// One row of the one-argument table. plain is null in the rows whose form is Exp2, Log2, Log10,
// CdfNormal or Sign, because recordUnaryPlain builds those from several operations. A new Simple
// or Rounding row must supply it, since it is called there without a null test.
struct UnaryMath {
    const char* name;
    double (*passive)(double);        // the value of a plain operand
    GHandle (*plain)(const double*);  // the handle recorder of the Simple and Rounding forms
    Form form;
};

// Factors of the composed recordings: 2^x is exp(x * ln 2), and log2 and log10 are the natural
// logarithm times 1 / ln 2 and 1 / ln 10.
constexpr double kLn2 = 0.6931471805599453;
constexpr double kLog2E = 1.4426950408889634;
constexpr double kLog10E = 0.4342944819032518;
constexpr double kMinusSqrtHalf = -0.7071067811865476;

// The normal distribution function as erfc(-x / sqrt 2) / 2. Going through erfc keeps the far
// lower tail: at x = -10 the result is tiny but not zero, while (1 + erf) / 2 would round to 0. At
// x = 0 it is 0.5.
double cdfNormal(double x) { return std::erfc(x * kMinusSqrtHalf) * 0.5; }
// Subtracts two truth values: -3.0 gives 0 - 1 = -1.0. Zero and NaN fail both comparisons and give
// 0.0, which the recorded Sign form reproduces.
double sign(double x) { return static_cast<double>((x > 0.0) - (x < 0.0)); }

// A lambda without captures converts to the function pointer in UnaryMath::passive, and its double
// parameter picks the double overload of the library function.
#define VEXA_C(f) [](double x) { return std::f(x); }
// The row order must equal that of UnaryIndex, by which unaryFunction picks its row. The name
// serves error messages, but is also the key given to unaryOpId and compositeOpId and the label of
// the call site, so changing it can change which recorder is used.
const UnaryMath kUnary[] = {
    {"exp", VEXA_C(exp), VEXAPI_G_Et, Form::Simple},
    {"expm1", VEXA_C(expm1), VEXAPI_G_Expm1t, Form::Simple},
    {"exp2", VEXA_C(exp2), nullptr, Form::Exp2},
    {"log", VEXA_C(log), VEXAPI_G_Lt, Form::Simple},
    {"log2", VEXA_C(log2), nullptr, Form::Log2},
    {"log10", VEXA_C(log10), nullptr, Form::Log10},
    {"log1p", VEXA_C(log1p), VEXAPI_G_Log1pt, Form::Simple},
    {"sqrt", VEXA_C(sqrt), VEXAPI_G_Sqrtt, Form::Simple},
    {"cbrt", VEXA_C(cbrt), VEXAPI_G_Cbrtt, Form::Simple},
    {"sin", VEXA_C(sin), VEXAPI_G_Sint, Form::Simple},
    {"cos", VEXA_C(cos), VEXAPI_G_Cost, Form::Simple},
    {"tan", VEXA_C(tan), VEXAPI_G_Tant, Form::Simple},
    {"asin", VEXA_C(asin), VEXAPI_G_Asint, Form::Simple},
    {"acos", VEXA_C(acos), VEXAPI_G_Acost, Form::Simple},
    {"atan", VEXA_C(atan), VEXAPI_G_Atant, Form::Simple},
    {"sinh", VEXA_C(sinh), VEXAPI_G_Sinht, Form::Simple},
    {"cosh", VEXA_C(cosh), VEXAPI_G_Cosht, Form::Simple},
    {"tanh", VEXA_C(tanh), VEXAPI_G_Tanht, Form::Simple},
    {"asinh", VEXA_C(asinh), VEXAPI_G_Asinht, Form::Simple},
    {"acosh", VEXA_C(acosh), VEXAPI_G_Acosht, Form::Simple},
    {"atanh", VEXA_C(atanh), VEXAPI_G_Atanht, Form::Simple},
    {"erf", VEXA_C(erf), VEXAPI_G_Erft, Form::Simple},
    {"erfc", VEXA_C(erfc), VEXAPI_G_Erfct, Form::Simple},
    {"cdf_normal", cdfNormal, nullptr, Form::CdfNormal},
    {"sign", sign, nullptr, Form::Sign},
    {"floor", VEXA_C(floor), VEXAPI_G_Floort, Form::Rounding},
    {"ceil", VEXA_C(ceil), VEXAPI_G_Ceilt, Form::Rounding},
    {"trunc", VEXA_C(trunc), VEXAPI_G_Trunct, Form::Rounding},
};
#undef VEXA_C

// Positions in kUnary, to be kept in step with it: kLog2 is 4 and kUnary[4] is the log2 row. An
// entry added to one list must go at the same place in the other, or the functions behind it
// compute their neighbour.
enum UnaryIndex {
    kExp, kExpm1, kExp2, kLog, kLog2, kLog10, kLog1p, kSqrt, kCbrt, kSin, kCos, kTan, kAsin, kAcos, kAtan,
    kSinh, kCosh, kTanh, kAsinh, kAcosh, kAtanh, kErf, kErfc, kCdfNormal, kSign, kFloor, kCeil, kTrunc
};

// The refusal of an operand, unless its classification left its own error (a value of another
// thread's recording).
void refuse(const char* name) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_TypeError, "%s: expected idouble/float", name);
}

// Records f of the active cell x into result the plain way.
void recordUnaryPlain(const UnaryMath& f, const NgReal& x, NgReal& result) {
    // The recorders used here return only handles, so each case also computes the value itself and
    // joins the two in adoptHandle. Intermediate values are computed again for the same reason, as
    // the recorder of the next step takes them beside the handle.
    switch (f.form) {
        case Form::Simple:
        case Form::Rounding:
            adoptHandle(result, f.passive(x.value), f.plain(&x.value));
            return;
        case Form::Exp2: {
            // Two operations, the product with ln 2 and then the exponential of it; h1 carries the
            // first into the second. For x = 3, t is about 2.0794 and the result
            // 7.999999999999998, not 8.
            const GHandle h1 = VEXAPI_G_Mtg(&x.value, 0, kLn2);
            const double t = x.value * kLn2;
            adoptHandle(result, std::exp(t), VEXAPI_G_Eg_r(h1, t));
            return;
        }
        case Form::Log2:
        case Form::Log10: {
            // Both logarithms share one recording and differ only in the final factor. For log2 of
            // 8, l is about 2.0794 and l * k is 2.9999999999999996.
            const double k = f.form == Form::Log2 ? kLog2E : kLog10E;
            const GHandle h1 = VEXAPI_G_Lt(&x.value);
            const double l = std::log(x.value);
            adoptHandle(result, l * k, VEXAPI_G_Mgc_r(h1, l, k));
            return;
        }
        case Form::CdfNormal: {
            // Three chained operations that mirror cdfNormal: scale, erfc, halve. For x = 0 they
            // give t = -0.0, e = 1 and the result 0.5. The steps must stay the same as in
            // cdfNormal, so that plain and active operands agree.
            const GHandle h1 = VEXAPI_G_Mtg(&x.value, 0, kMinusSqrtHalf);
            const double t = x.value * kMinusSqrtHalf;
            const GHandle h2 = VEXAPI_G_Erfcg_r(h1, t);
            const double e = std::erfc(t);
            adoptHandle(result, e * 0.5, VEXAPI_G_Mcg_r(0.5, h2, e));
            return;
        }
        case Form::Sign: {
            // The sign is recorded as selections so that a replay with another x can choose
            // another branch; a constant would keep the sign of the recorded x. For x = -2, c1 is
            // false and p is 0, then c2 is true and the result is -1. For NaN both are false and 0
            // comes through.
            NgReal zero(0.0), one(1.0), minusOne(-1.0);
            NgBool c1(kResultCell), c2(kResultCell);
            c1.value = x.value > 0.0;
            // Only the recording of the comparison depends on recordFlag. The value of c1 is set
            // in either case, because the selection below needs it.
            if (recordFlag) {
                NgReal z(0.0);
                VEXAPI_CmpGT(&x.value, &z.value, c1.asBool());
            }
            NgReal p(kResultCell);
            NgReal::select(c1, one, zero, p);
            c2.value = x.value < 0.0;
            if (recordFlag) {
                NgReal z(0.0);
                VEXAPI_CmpLT(&x.value, &z.value, c2.asBool());
            }
            // Takes p as its other branch, so the first selection has to be finished before this
            // one.
            NgReal::select(c2, minusOne, p, result);
            return;
        }
    }
}

// Evaluates or records one function of one operand. A plain operand is answered at once; a traced
// active one goes to a shared kernel found by name; whatever is left goes to recordUnaryPlain. A
// null return means that a Python error is set.
PyObject* unary(const UnaryMath& f, PyObject* arg) {
    Operand o;
    if (!classifyOperand(arg, o)) {
        refuse(f.name);
        return nullptr;
    }
    // The result is a Python float for every function in the table, so floor(2.5) is 2.0 and not
    // the int that Python's math.floor gives.
    if (!o.isAddress()) return PyFloat_FromDouble(f.passive(o.value));
    const NgReal& x = *o.cell;
    NgReal result(kResultCell);
    // Rounding forms skip the traced kernels even in a traced recording and are recorded through
    // their handle recorder. For the other forms all three conditions must hold: tracing,
    // recording switched on, and an operand that is active.
    if (f.form != Form::Rounding && isTracing() && recordFlag && x.isActive()) {
        // A negative id means that the name is not among the single kernels, and the composite
        // ones are tried next. The call site is captured only after a lookup has succeeded.
        if (int id = unaryOpId(f.name); id >= 0) {
            recordUnary(result, id, x, captureCallSite(f.name));
            return NgReal_FromDouble(&result);
        }
        if (int id = compositeOpId(f.name); id >= 0) {
            recordCompositeUnary(result, id, x, captureCallSite(f.name));
            return NgReal_FromDouble(&result);
        }
    }
    // Reached by rounding functions, by untraced or inactive operands, and by names that neither
    // lookup knows.
    recordUnaryPlain(f, x, result);
    return NgReal_FromDouble(&result);
}

// Python passes a METH_O function only the module and the argument, nothing that tells which
// function was meant. The row is therefore a template argument, which gives each method table
// entry a C function of its own.
template <int I>
PyObject* unaryFunction(PyObject*, PyObject* arg) {
    return unary(kUnary[I], arg);
}

// Uses the absolute value protocol of the object instead of classifyOperand, so the result type is
// the operand's own choice: a Python int stays an int, and abs(-3) is 3 rather than 3.0.
PyObject* absFunction(PyObject*, PyObject* arg) { return PyNumber_Absolute(arg); }

// ---- two operands ----

// A and B as cells of their own: a copy sharing an address operand's variable, or a constant.
const NgReal& temporary(const Operand& o, LazyCell<NgReal>& holder) {
    // The returned reference points into holder, so the caller must keep the holder alive for as
    // long as it uses the cell.
    return o.isAddress() ? holder.emplace(*o.cell) : holder.emplace(o.value);
}

// Both operands as an integer pair: at least one an iint, each an iint or an int in range.
bool intPair(PyObject* a, PyObject* b, IntOperand& ia, IntOperand& ib) {
    // Two plain Python ints are turned away here, so arithmetic and comparisons treat them as
    // doubles, and max and min leave them to the builtin. False is no error in itself: the callers
    // go on to their next kind of operand.
    if (!NgInt_Check(a) && !NgInt_Check(b)) return false;
    classifyIntOperand(a, ia);
    classifyIntOperand(b, ib);
    return ia.ok() && ib.ok();
}

// One active operand is enough, as the operation then depends on a variable.
bool tracedPair(const NgReal& a, const NgReal& b) { return isTracing() && recordFlag && (a.isActive() || b.isActive()); }

// Indexed by the kBinary constants, so the order must follow their numbering.
const char* const kBinaryNames[6] = {"add", "subtract", "multiply", "divide", "pow", "atan2"};

// Tries the operand kinds from the narrowest to the widest: integer pair, then a power with a
// plain exponent, then doubles. Values of another thread's recording are refused before any of
// this, so that no branch can record them.
PyObject* binary(PyObject* args, int op) {
    const char* name = kBinaryNames[op];
    PyObject *a, *b;
    if (!PyArg_UnpackTuple(args, name, 2, 2, &a, &b)) return nullptr;
    if (refuseForeignValue(a) || refuseForeignValue(b)) return nullptr;
    // Relies on add, subtract and multiply having the lowest operation numbers. Divide, pow and
    // atan2 have no integer form here, so two iints go through the double path for them.
    if (op <= kBinaryMultiply) {
        IntOperand ia, ib;
        if (intPair(a, b, ia, ib)) {
            const NgInt& A = ia.cellFor();
            const NgInt& B = ib.cellFor();
            NgInt r(0);
            constructIntResult(r);
            // Signed overflow is undefined in C++, so the arithmetic is done on unsigned copies,
            // which wrap modulo 2^64: INT64_MAX + 1 becomes INT64_MIN.
            const uint64_t ua = static_cast<uint64_t>(A.value), ub = static_cast<uint64_t>(B.value);
            if (op == kBinaryAdd) {
                // The recorder is given the address of the result cell, and the value is stored
                // after the call, so the result holds this sum whether or not recording is on.
                if (recordFlag) VEXAPI_iIntAtt(&A.value, &B.value, &r.value);
                r.value = static_cast<int64_t>(ua + ub);
            } else if (op == kBinarySubtract) {
                if (recordFlag) VEXAPI_iIntStt(&A.value, &B.value, &r.value);
                r.value = static_cast<int64_t>(ua - ub);
            } else {
                if (recordFlag) VEXAPI_iIntMtt(&A.value, &B.value, &r.value);
                r.value = static_cast<int64_t>(ua * ub);
            }
            return NgInt_FromInt64(&r);
        }
    }
    Operand oa, ob;
    if (!classifyOperand(a, oa) || !classifyOperand(b, ob)) {
        refuse(name);
        return nullptr;
    }
    // Only a cell raised to a plain exponent is offered to the power chain. When it accepts, its
    // result is returned as it stands; otherwise pow is recorded like the other operations.
    if (op == kBinaryPow && oa.isAddress() && !ob.isAddress()) {
        PyObject* chained = nullptr;
        if (integerPowerChain(*oa.cell, ob.value, &chained)) return chained;
    }
    LazyCell<NgReal> ha, hb;
    const NgReal& A = temporary(oa, ha);
    const NgReal& B = temporary(ob, hb);
    const BinaryExports& e = binaryExports(op);
    // The site stays null when nothing is traced or when no call site could be captured. The
    // operation is then recorded through the recorder without a location, so a missing site loses
    // the location and not the operation.
    const CallSiteRecord* site = tracedPair(A, B) ? captureCallSite(name) : nullptr;
    const GHandle h = site ? e.ttDbg(&A.value, &B.value, site) : e.tt(&A.value, &B.value);
    NgReal result(kResultCell);
    // The cells made by temporary let one pair of recorders serve variable and constant operands
    // alike; the value comes separately from binaryValue.
    adoptHandle(result, binaryValue(op, A.value, B.value), h);
    return NgReal_FromDouble(&result);
}

template <int Op>
PyObject* binaryFunction(PyObject*, PyObject* args) {
    return binary(args, Op);
}

// Follows the double path of binary, with recordCopysign doing both the value and the recording.
// It gets a null site when the call is not traced.
PyObject* copysignFunction(PyObject*, PyObject* args) {
    PyObject *a, *b;
    if (!PyArg_UnpackTuple(args, "copysign", 2, 2, &a, &b)) return nullptr;
    Operand oa, ob;
    if (!classifyOperand(a, oa) || !classifyOperand(b, ob)) {
        refuse("copysign");
        return nullptr;
    }
    LazyCell<NgReal> ha, hb;
    const NgReal& A = temporary(oa, ha);
    const NgReal& B = temporary(ob, hb);
    const CallSiteRecord* site = tracedPair(A, B) ? captureCallSite("copysign") : nullptr;
    NgReal result(kResultCell);
    recordCopysign(result, A, B, site);
    return NgReal_FromDouble(&result);
}

// ---- comparisons ----

enum Comparison { kEqualTo, kNotEqual, kLess, kGreater, kLeq, kGeq };
// Both arrays are indexed by Comparison and must keep its order. kCompareIds translates to the ids
// of the shared comparison kernel, so the two numberings need not agree.
const char* const kComparisonNames[6] = {"equal_to", "not_equal", "less", "greater", "leq", "geq"};
const int kCompareIds[6] = {kCompareEqual, kCompareNotEqual, kCompareLess, kCompareGreater, kCompareLessEqual,
                            kCompareGreaterEqual};

// Records the logical not of c as an operation of its own. The comparison behind c must already be
// recorded, since the result depends on it.
PyObject* negated(NgBool& c) {
    NgBool r(kResultCell);
    recordBoolNot(r, c, nullptr);
    return NgBool_FromBool(&r);
}

// Needs only three recorded comparisons: not_equal, geq and leq are the negations of equal, less
// and greater. For leq(2, 2), 2 > 2 is false and its negation true. This holds because integers
// have no NaN; with doubles, the negation of a > b would be true for NaN, so compare passes them
// to recordCompare with an id for each relation.
PyObject* compareIntegers(IntOperand& ia, IntOperand& ib, int which) {
    const NgInt& A = ia.cellFor();
    const NgInt& B = ib.cellFor();
    NgBool c(kResultCell);
    switch (which) {
        case kEqualTo:
        case kNotEqual:
            if (recordFlag) VEXAPI_iIntCmpEQ(&A.value, &B.value, c.asBool());
            c.value = A.value == B.value;
            break;
        case kLess:
        case kGeq:
            if (recordFlag) VEXAPI_iIntCmpLT(&A.value, &B.value, c.asBool());
            c.value = A.value < B.value;
            break;
        // Serves kGreater and kLeq.
        default:
            if (recordFlag) VEXAPI_iIntCmpGT(&A.value, &B.value, c.asBool());
            c.value = A.value > B.value;
            break;
    }
    if (which == kNotEqual || which == kLeq || which == kGeq) return negated(c);
    return NgBool_FromBool(&c);
}

// Tries an integer pair, then for equality a pair of booleans, then doubles, and gives an ibool in
// every successful case, also for two plain numbers.
PyObject* compare(PyObject* args, int which) {
    const char* name = kComparisonNames[which];
    PyObject *a, *b;
    if (!PyArg_UnpackTuple(args, name, 2, 2, &a, &b)) return nullptr;
    if (refuseForeignValue(a) || refuseForeignValue(b)) return nullptr;
    IntOperand ia, ib;
    if (intPair(a, b, ia, ib)) return compareIntegers(ia, ib, which);
    // Booleans have a path of their own only for equality; an ordering such as less goes on to the
    // double operands. So does an equality in which just one side can be read as a boolean.
    if ((which == kEqualTo || which == kNotEqual) &&
        (NgBool_Check(a) || NgBool_Check(b) || PyBool_Check(a) || PyBool_Check(b))) {
        BoolOperand ba, bb;
        if (classifyBoolOperand(a, ba) && classifyBoolOperand(b, bb)) {
            NgBool x(kResultCell);
            // Exclusive or is true exactly when the two differ, so it is not_equal directly and
            // equal_to after a negation: for True and False it gives true, and equal_to gives
            // false.
            recordBoolBinary(x, kBoolXor, ba.cellFor(), bb.cellFor(), nullptr);
            if (which == kNotEqual) return NgBool_FromBool(&x);
            return negated(x);
        }
    }
    Operand oa, ob;
    if (!classifyOperand(a, oa) || !classifyOperand(b, ob)) {
        refuse(name);
        return nullptr;
    }
    LazyCell<NgReal> ha, hb;
    const NgReal& A = temporary(oa, ha);
    const NgReal& B = temporary(ob, hb);
    NgBool c(kResultCell);
    recordCompare(c, kCompareIds[which], A, B, nullptr);
    return NgBool_FromBool(&c);
}

template <int Which>
PyObject* compareFunction(PyObject*, PyObject* args) {
    return compare(args, Which);
}

// ---- max and min ----

// An iint with a variable, or of a recording open on another thread (never unwrapped into a plain int).
bool hasVariable(PyObject* o) { return isActiveIntOperand(o); }
// Looks at the type alone, so an iint without a variable counts as well.
bool isActiveObject(PyObject* o) { return NgReal_Check(o) || NgInt_Check(o) || NgBool_Check(o); }
// An empty keyword dictionary counts the same as none.
bool noKeywords(PyObject* kwargs) { return !kwargs || PyDict_Size(kwargs) == 0; }

// c = a < b (max) or b < a (min); r = c ? b : a.
PyObject* extremumOfIntegers(IntOperand& ia, IntOperand& ib, bool isMax) {
    const NgInt& A = ia.cellFor();
    const NgInt& B = ib.cellFor();
    NgBool c(kResultCell);
    if (recordFlag) {
        // Both directions use the less-than recorder, with the operands swapped for min. The
        // strict comparison makes a tie choose a.
        if (isMax)
            VEXAPI_iIntCmpLT(&A.value, &B.value, c.asBool());
        else
            VEXAPI_iIntCmpLT(&B.value, &A.value, c.asBool());
    }
    c.value = isMax ? A.value < B.value : B.value < A.value;
    NgInt r(0);
    constructIntResult(r);
    // The comparison must be recorded before this selection, which takes c as its condition. For
    // max(3, 5), 3 < 5 is true and r becomes b = 5; for max(5, 5) it is false and r stays a.
    if (recordFlag) VEXAPI_iIntIf(c.asBool(), &B.value, &A.value, &r.value);
    r.value = c.value ? B.value : A.value;
    return NgInt_FromInt64(&r);
}

// At least one of a and b must be an idouble, which extremum has checked: the last recording
// branch below reads ob.cell without testing it.
PyObject* extremumOfDoubles(PyObject* a, PyObject* b, bool isMax) {
    const char* name = isMax ? "max" : "min";
    Operand oa, ob;
    if (!classifyOperand(a, oa) || !classifyOperand(b, ob)) {
        refuse(name);
        return nullptr;
    }
    const double va = oa.value, vb = ob.value;
    // Written as comparisons because std::fmax and std::fmin would pass over a NaN. Here max(NaN,
    // 1) is NaN and max(1, NaN) is 1, since a failed comparison keeps the first operand. The value
    // must follow the same rule as the recorded operation.
    const double value = isMax ? (va < vb ? vb : va) : (vb < va ? vb : va);
    LazyCell<NgReal> ha, hb;
    const NgReal& A = temporary(oa, ha);
    const NgReal& B = temporary(ob, hb);
    NgReal result(kResultCell);
    if (tracedPair(A, B)) {
        if (const CallSiteRecord* site = captureCallSite(name)) {
            adoptHandle(result, value,
                        isMax ? VEXAPI_G_Maxtt_DBG(&A.value, &B.value, site) : VEXAPI_G_Mintt_DBG(&A.value, &B.value, site));
            return NgReal_FromDouble(&result);
        }
        // Without a call site the operation is still recorded, only without its location.
        if (recordFlag) (isMax ? VEXAPI_Maxtt : VEXAPI_Mintt)(&A.value, &B.value, &result.value);
    } else if (recordFlag) {
        // A plain number is passed by value to the recorders that take a constant on that side, so
        // that just the idouble operands go in by address.
        if (oa.isAddress() && ob.isAddress())
            (isMax ? VEXAPI_Maxtt : VEXAPI_Mintt)(&oa.cell->value, &ob.cell->value, &result.value);
        else if (oa.isAddress())
            (isMax ? VEXAPI_Maxtc : VEXAPI_Mintc)(&oa.cell->value, vb, &result.value);
        else
            (isMax ? VEXAPI_Maxct : VEXAPI_Minct)(va, &ob.cell->value, &result.value);
    }
    // Stored after the recorders, which are given the address of this value; with recording off it
    // is the only place where the result gets its value.
    result.value = value;
    return NgReal_FromDouble(&result);
}

// A message with non-ASCII text and one name in it (the interpreter's formatter takes only ASCII).
void setMessage(PyObject* type, const char* format, const char* name) {
    // The format must hold exactly one %s. Text beyond the buffer is cut off by snprintf, not
    // written past its end.
    char message[600];
    std::snprintf(message, sizeof message, format, name);
    PyErr_SetString(type, message);
}

// A Python int of a passive iint (new reference), or o itself with one more reference.
PyObject* unwrapPassiveInt(PyObject* o, bool& replaced) {
    // With a Python int in its place, the builtin compares plain numbers and can return a plain
    // int as the winner. An iint with a variable is left as it is, since unwrapping it would drop
    // its dependence.
    if (NgInt_Check(o) && !hasVariable(o)) {
        replaced = true;
        return PyLong_FromLongLong(plainIntCellOf(o).value);
    }
    Py_INCREF(o);
    return o;
}

// Hands the call to the captured builtin in four steps: copy the arguments with passive iints
// unwrapped, look for actives inside a single iterable, call, and check what came back. The copies
// leave the caller's tuple and dictionary untouched.
PyObject* delegate(PyObject* args, PyObject* kwargs, bool isMax) {
    const char* name = isMax ? "max" : "min";
    PyObject* builtin = isMax ? g_capturedMax : g_capturedMin;
    const Py_ssize_t n = PyTuple_Size(args);
    PyObject* callArgs = PyTuple_New(n);
    if (!callArgs) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        bool replaced = false;
        PyObject* item = unwrapPassiveInt(PyTuple_GetItem(args, i), replaced);
        if (!item) {
            Py_DECREF(callArgs);
            return nullptr;
        }
        // Takes over the reference to item, so it is not released here.
        PyTuple_SetItem(callArgs, i, item);
    }
    PyObject* callKwargs = nullptr;
    if (kwargs) {
        callKwargs = PyDict_New();
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (callKwargs && PyDict_Next(kwargs, &pos, &key, &value)) {
            bool replaced = false;
            PyObject* item = unwrapPassiveInt(value, replaced);
            // The dictionary takes a reference of its own, so item is released afterwards in
            // either case. Clearing callKwargs both ends the loop and marks the failure for the
            // test behind it.
            if (!item || PyDict_SetItem(callKwargs, key, item) < 0) Py_CLEAR(callKwargs);
            Py_XDECREF(item);
        }
        if (!callKwargs) {
            Py_DECREF(callArgs);
            return nullptr;
        }
    }
    PyObject* result = nullptr;
    bool failed = false;
    // A lone argument is the iterable form and can be inspected through a list. An iterator is
    // left out because listing it would use it up before the builtin sees it; its actives can only
    // be noticed in the result.
    if (n == 1 && !PyIter_Check(PyTuple_GetItem(callArgs, 0))) {
        PyObject* list = PySequence_List(PyTuple_GetItem(callArgs, 0));
        if (!list) {
            // The argument could not be listed, as in max(5). The error is dropped so that the
            // builtin meets the same argument and raises its own.
            PyErr_Clear();
        } else {
            bool any = false;
            for (Py_ssize_t i = 0; !failed && i < PyList_Size(list); ++i) {
                PyObject* item = PyList_GetItem(list, i);
                if (refuseForeignValue(item)) {
                    failed = true;
                } else if (NgReal_Check(item) || NgBool_Check(item) || hasVariable(item)) {
                    setMessage(PyExc_TypeError,
                                 "%s: an idouble/iint/ibool INSIDE an iterable is not supported \xe2\x80\x94 the "
                                 "builtins-style element comparison would freeze the winner at its record-time value "
                                 "(silently wrong derivatives on replay). Use the 2-argument form, reducing pairwise "
                                 "(functools.reduce) if needed.",
                                 name);
                    failed = true;
                } else if (NgInt_Check(item)) {
                    // PyList_SetItem takes over the new int and releases the old element, so item
                    // must not be used after it.
                    PyObject* plain = PyLong_FromLongLong(plainIntCellOf(item).value);
                    if (!plain) failed = true;
                    else PyList_SetItem(list, i, plain);
                    any = true;
                }
            }
            // The list replaces the argument only if an element was converted; otherwise the
            // builtin iterates the original object. Setting a tuple item is allowed here because
            // callArgs is new and has no other owner yet.
            if (!failed && any) PyTuple_SetItem(callArgs, 0, list);  // steals the list
            else Py_DECREF(list);
        }
    }
    if (!failed) {
        if (!builtin) {
            PyErr_Format(PyExc_RuntimeError, "%s: builtins.%s was not captured at module import", name, name);
        } else {
            result = PyObject_Call(builtin, callArgs, callKwargs);
            // The last check, for actives that could not be seen beforehand, such as those from a
            // generator. It notices them only when one of them is the winner.
            if (result && isActiveObject(result)) {
                Py_CLEAR(result);
                setMessage(PyExc_TypeError,
                             "%s: the delegated builtins call produced an idouble/iint/ibool \xe2\x80\x94 active "
                             "operands reached a builtins-style comparison (generator, default=, or N-ary form), "
                             "which freezes the winner at its record-time value. Use the 2-argument form.",
                             name);
            }
        }
    }
    Py_DECREF(callArgs);
    Py_XDECREF(callKwargs);
    return result;
}

// Looks at all positional arguments before choosing a route, so the outcome does not depend on
// where an active stands. The order is: active iint, then idouble, then a pair with a passive
// iint, then the builtin.
PyObject* extremum(PyObject* args, PyObject* kwargs, bool isMax) {
    const char* name = isMax ? "max" : "min";
    const Py_ssize_t n = PyTuple_Size(args);
    bool anyActiveInt = false, anyReal = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* o = PyTuple_GetItem(args, i);
        if (refuseForeignValue(o)) return nullptr;
        anyActiveInt = anyActiveInt || hasVariable(o);
        anyReal = anyReal || NgReal_Check(o);
    }
    // Comes before the idouble branch, so an active iint paired with an idouble raises the error
    // below instead of being turned into a double without notice.
    if (anyActiveInt) {
        IntOperand ia, ib;
        if (n == 2 && noKeywords(kwargs) && intPair(PyTuple_GetItem(args, 0), PyTuple_GetItem(args, 1), ia, ib))
            return extremumOfIntegers(ia, ib, isMax);
        char message[600];
        std::snprintf(message, sizeof message,
                      "%s: an ACTIVE iint mixed with a float/idouble operand is not supported (the engine deletes "
                      "std::%s(iint, double), vexa-ng #955). Python's %s returns the winning OBJECT, int or float, a "
                      "type that depends on the record-time values, which the tape cannot represent. Convert "
                      "explicitly: vexa.math.%s(vexa.idouble(i), x) records a double %s; two iint/int operands "
                      "record an int %s.",
                      name, name, name, name, name, name);
        PyErr_SetString(PyExc_TypeError, message);
        return nullptr;
    }
    if (anyReal) {
        if (n != 2 || !noKeywords(kwargs)) {
            PyErr_Format(PyExc_TypeError,
                         "%s: with an idouble operand, exactly two positional arguments are supported (no "
                         "key=/default=)",
                         name);
            return nullptr;
        }
        return extremumOfDoubles(PyTuple_GetItem(args, 0), PyTuple_GetItem(args, 1), isMax);
    }
    // Two operands with a passive iint among them give an iint. Two plain ints fail intPair and
    // reach the builtin, which returns one of them unchanged.
    if (n == 2 && !kwargs) {
        IntOperand ia, ib;
        if (intPair(PyTuple_GetItem(args, 0), PyTuple_GetItem(args, 1), ia, ib))
            return extremumOfIntegers(ia, ib, isMax);
    }
    return delegate(args, kwargs, isMax);
}

PyObject* maxFunction(PyObject*, PyObject* args, PyObject* kwargs) { return extremum(args, kwargs, true); }
PyObject* minFunction(PyObject*, PyObject* args, PyObject* kwargs) { return extremum(args, kwargs, false); }

// The dash is written as its UTF-8 bytes. A hex escape takes in every hex digit that follows, so
// the escape must be followed by a space or another character that is not a hex digit.
const char kMaxDoc[] =
    "max(...): builtins.max semantics for PASSIVE operands (type-preserving, N-ary, iterable, key=/default=). With "
    "idouble actives ONLY the 2-argument form is supported, and it records ONE tape op (the engine's std::max "
    "overload, vexa-ng #1024): per lane at replay max(a, b) = (a < b) ? b : a, so on a tie, on a signed-zero pair "
    "(max(-0.0, +0.0) = -0.0) or with a NaN operand the result \xe2\x80\x94 and the whole adjoint \xe2\x80\x94 is "
    "the FIRST argument, exactly as in C++. Argument order matters on those inputs (max(x, c) != max(c, x)). An "
    "idouble/iint/ibool detected anywhere else \xe2\x80\x94 among 3+ args, inside an iterable, or as the delegated "
    "result (generator/default=) \xe2\x80\x94 raises TypeError: a builtins-style comparison of actives would freeze "
    "the winner at its record-time value. UNDEFINED (undetectable): one-shot iterators whose actives all lose to a "
    "passive winner, and key= callables returning actives \xe2\x80\x94 do not feed those to a recording. The passive "
    "path delegates to the builtins.max CAPTURED AT IMPORT of this module: a builtins patch installed AFTERWARDS is "
    "not followed (which is what keeps a client that patches builtins.max with THIS function from recursing).";

const char kMinDoc[] =
    "min(...): builtins.min semantics for PASSIVE operands (type-preserving, N-ary, iterable, key=/default=). With "
    "idouble actives ONLY the 2-argument form is supported, and it records ONE tape op (the engine's std::min "
    "overload, vexa-ng #1024): per lane at replay min(a, b) = (b < a) ? b : a, so on a tie, on a signed-zero pair "
    "or with a NaN operand the result \xe2\x80\x94 and the whole adjoint \xe2\x80\x94 is the FIRST argument, exactly "
    "as in C++. Argument order matters on those inputs. An idouble/iint/ibool detected anywhere else \xe2\x80\x94 "
    "among 3+ args, inside an iterable, or as the delegated result (generator/default=) \xe2\x80\x94 raises "
    "TypeError: a builtins-style comparison of actives would freeze the winner at its record-time value. UNDEFINED "
    "(undetectable): one-shot iterators whose actives all lose to a passive winner, and key= callables returning "
    "actives \xe2\x80\x94 do not feed those to a recording. The passive path delegates to the builtins.min CAPTURED "
    "AT IMPORT of this module: a builtins patch installed AFTERWARDS is not followed (which is what keeps a client "
    "that patches builtins.min with THIS function from recursing).";

const char kSignDoc[] =
    "sign(x) -> 1.0 when x > 0, -1.0 when x < 0, else 0.0. Recorded as two comparisons and two selections, so "
    "sign(nan) is 0.0 (NumPy's np.sign gives nan).";

const char kCopysignDoc[] =
    "copysign(x, y) -> |x| when y >= 0, else -|x|. Recorded as a selection on the comparison y >= 0, not on the "
    "sign bit of y: copysign(x, -0.0) is |x| and copysign(x, nan) is -|x| (NumPy's np.copysign and "
    "math.copysign give -|x| and, for a NaN without its sign bit, |x|).";

const char kLastBitDocExp2[] =
    "exp2(x) -> 2 ** x. Plain numbers use the C library's exp2; an active x records exp(x * ln 2), whose last bit "
    "may differ from exp2 (exp2 of an active 3.0 is 7.999999999999998).";

const char kLastBitDocLog2[] =
    "log2(x) -> the base-2 logarithm. Plain numbers use the C library's log2; an active x records log(x) times "
    "1 / ln 2, whose last bit may differ from log2 (log2 of an active 8.0 is 2.9999999999999996).";

const char kLastBitDocLog10[] =
    "log10(x) -> the base-10 logarithm. Plain numbers use the C library's log10; an active x records log(x) times "
    "1 / ln 10, whose last bit may differ from log10.";

// The flags decide how Python calls each function and must fit its signature: METH_O passes the
// argument itself, METH_VARARGS a tuple, and METH_KEYWORDS adds the dictionary. max and min take
// three parameters, hence their cast through a neutral function pointer type. The row of nulls
// ends the table, and the table must live as long as the functions made from it.
PyMethodDef kMathMethods[] = {
    {"exp", unaryFunction<kExp>, METH_O, nullptr},
    {"expm1", unaryFunction<kExpm1>, METH_O, nullptr},
    {"exp2", unaryFunction<kExp2>, METH_O, kLastBitDocExp2},
    {"log", unaryFunction<kLog>, METH_O, nullptr},
    {"log2", unaryFunction<kLog2>, METH_O, kLastBitDocLog2},
    {"log10", unaryFunction<kLog10>, METH_O, kLastBitDocLog10},
    {"log1p", unaryFunction<kLog1p>, METH_O, nullptr},
    {"sqrt", unaryFunction<kSqrt>, METH_O, nullptr},
    {"cbrt", unaryFunction<kCbrt>, METH_O, nullptr},
    {"sin", unaryFunction<kSin>, METH_O, nullptr},
    {"cos", unaryFunction<kCos>, METH_O, nullptr},
    {"tan", unaryFunction<kTan>, METH_O, nullptr},
    {"asin", unaryFunction<kAsin>, METH_O, nullptr},
    {"acos", unaryFunction<kAcos>, METH_O, nullptr},
    {"atan", unaryFunction<kAtan>, METH_O, nullptr},
    {"sinh", unaryFunction<kSinh>, METH_O, nullptr},
    {"cosh", unaryFunction<kCosh>, METH_O, nullptr},
    {"tanh", unaryFunction<kTanh>, METH_O, nullptr},
    {"asinh", unaryFunction<kAsinh>, METH_O, nullptr},
    {"acosh", unaryFunction<kAcosh>, METH_O, nullptr},
    {"atanh", unaryFunction<kAtanh>, METH_O, nullptr},
    {"erf", unaryFunction<kErf>, METH_O, nullptr},
    {"erfc", unaryFunction<kErfc>, METH_O, nullptr},
    {"abs", absFunction, METH_O, nullptr},
    {"cdf_normal", unaryFunction<kCdfNormal>, METH_O, nullptr},
    {"sign", unaryFunction<kSign>, METH_O, kSignDoc},
    {"floor", unaryFunction<kFloor>, METH_O, nullptr},
    {"ceil", unaryFunction<kCeil>, METH_O, nullptr},
    {"trunc", unaryFunction<kTrunc>, METH_O, nullptr},
    {"add", binaryFunction<kBinaryAdd>, METH_VARARGS, nullptr},
    {"subtract", binaryFunction<kBinarySubtract>, METH_VARARGS, nullptr},
    {"multiply", binaryFunction<kBinaryMultiply>, METH_VARARGS, nullptr},
    {"divide", binaryFunction<kBinaryDivide>, METH_VARARGS, nullptr},
    {"pow", binaryFunction<kBinaryPow>, METH_VARARGS, nullptr},
    {"atan2", binaryFunction<kBinaryAtan2>, METH_VARARGS, nullptr},
    {"max", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(maxFunction)), METH_VARARGS | METH_KEYWORDS,
     kMaxDoc},
    {"min", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(minFunction)), METH_VARARGS | METH_KEYWORDS,
     kMinDoc},
    {"copysign", copysignFunction, METH_VARARGS, kCopysignDoc},
    {"equal_to", compareFunction<kEqualTo>, METH_VARARGS, nullptr},
    {"not_equal", compareFunction<kNotEqual>, METH_VARARGS, nullptr},
    {"less", compareFunction<kLess>, METH_VARARGS, nullptr},
    {"greater", compareFunction<kGreater>, METH_VARARGS, nullptr},
    {"leq", compareFunction<kLeq>, METH_VARARGS, nullptr},
    {"geq", compareFunction<kGeq>, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The size -1 tells Python that the module keeps its state in globals and so does not support
// being set up separately for several interpreters.
PyModuleDef kMathModule = {PyModuleDef_HEAD_INIT, "_vexa_ng.math", "AD-aware math functions (vexa-ng)", -1,
                           kMathMethods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

// Returns a new reference, or null with a Python error set; the caller has to attach the module to
// its parent.
PyObject* createMathModule() { return PyModule_Create2(&kMathModule, PYTHON_ABI_VERSION); }

}  // namespace vexa_py
