/*
 * Turns a ufunc name into elementwise work on arrays by searching two static tables. A one-input
 * name needs an exact array; absolute value, copies and classification branch off at once, while
 * the other names record through recordUnary or recordCompositeUnary when a call site was captured
 * and through untracedUnary when none was. On the untraced path most functions record a short
 * chain of VEXAPI_G_ calls that ends in one handle, and adoptHandle joins it to the value computed
 * alongside. Two-input names are routed, operands in written order, to the arithmetic, power,
 * copysign, dot and comparison functions.
 */
#include "array/array_ufunc.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "array/array_kernels.h"
#include "array/array_number.h"
#include "array/array_reductions.h"
#include "core/kernels.h"
#include "core/trace.h"

namespace vexa_py {

namespace {

constexpr double kLn2 = 0.6931471805599453;
constexpr double kLog2E = 1.4426950408889634;
constexpr double kLog10E = 0.4342944819032518;
constexpr double kMinusSqrtHalf = -0.7071067811865476;

// mapElements for a function whose recording ends in one handle: element(x) records (the export
// first) and returns {value, handle}; the handle is adopted into the element.
template <class Element>
PyObject* mapHandles(PyObject* x, Element element) {
    return mapElements(x, [&](NgReal& out, const NgReal& xi) {
        // The pair carries the handle first and the value second, while adoptHandle takes the
        // value before the handle, hence the crossed members.
        std::pair<GHandle, double> r = element(xi);
        adoptHandle(out, r.second, r.first);
    });
}

// Export records the function and Value computes its number, so the two must stand for the same
// function or the recording and the stored value would disagree.
template <GHandle (*Export)(const double*), double (*Value)(double)>
PyObject* handleKernel(PyObject* x) {
    return mapHandles(x, [](const NgReal& xi) {
        GHandle h = Export(&xi.value);
        return std::pair<GHandle, double>(h, Value(xi.value));
    });
}

// The table stores function pointers, so the built-in minus needs a named function to point to.
double negate(double v) { return -v; }

// How a name runs when it is not traced.
enum class Path { kAbsolute, kHandle, kExp2, kLog2, kLog10, kKernel, kSign, kCopy, kClassify };

// The path decides which of the later fields is read; the others stay null or 0 in the row.
struct UnaryName {
    const char* name;
    Path path;
    GHandle (*handle)(const double*);  // kHandle
    double (*value)(double);           // kHandle
    PyObject* (*kernel)(PyObject*);    // kKernel
    int classify;                      // kClassify: 0 isfinite, 1 isnan, 2 isinf
};

#define VEXA_HANDLE_NAME(n, e, f) {n, Path::kHandle, e, f, nullptr, 0}
#define VEXA_KERNEL_NAME(n, k) {n, Path::kKernel, nullptr, nullptr, k, 0}
// Searched from the top, and the first equal name wins. Names that share a path or a kernel behave
// alike: positive, conjugate and conj all copy, because a real number is its own conjugate.
const UnaryName kUnaryNames[] = {
    {"absolute", Path::kAbsolute, nullptr, nullptr, nullptr, 0},
    {"fabs", Path::kAbsolute, nullptr, nullptr, nullptr, 0},
    VEXA_HANDLE_NAME("negative", VEXAPI_G_Nt, negate),
    VEXA_HANDLE_NAME("exp", VEXAPI_G_Et, ::exp),
    {"exp2", Path::kExp2, nullptr, nullptr, nullptr, 0},
    VEXA_HANDLE_NAME("expm1", VEXAPI_G_Expm1t, ::expm1),
    VEXA_HANDLE_NAME("log", VEXAPI_G_Lt, ::log),
    {"log2", Path::kLog2, nullptr, nullptr, nullptr, 0},
    {"log10", Path::kLog10, nullptr, nullptr, nullptr, 0},
    VEXA_HANDLE_NAME("log1p", VEXAPI_G_Log1pt, ::log1p),
    VEXA_HANDLE_NAME("sqrt", VEXAPI_G_Sqrtt, ::sqrt),
    VEXA_HANDLE_NAME("cbrt", VEXAPI_G_Cbrtt, ::cbrt),
    VEXA_HANDLE_NAME("sin", VEXAPI_G_Sint, ::sin),
    VEXA_HANDLE_NAME("cos", VEXAPI_G_Cost, ::cos),
    VEXA_HANDLE_NAME("tan", VEXAPI_G_Tant, ::tan),
    VEXA_HANDLE_NAME("arcsin", VEXAPI_G_Asint, ::asin),
    VEXA_HANDLE_NAME("arccos", VEXAPI_G_Acost, ::acos),
    VEXA_HANDLE_NAME("arctan", VEXAPI_G_Atant, ::atan),
    VEXA_HANDLE_NAME("sinh", VEXAPI_G_Sinht, ::sinh),
    VEXA_HANDLE_NAME("cosh", VEXAPI_G_Cosht, ::cosh),
    VEXA_HANDLE_NAME("tanh", VEXAPI_G_Tanht, ::tanh),
    VEXA_HANDLE_NAME("arcsinh", VEXAPI_G_Asinht, ::asinh),
    VEXA_HANDLE_NAME("arccosh", VEXAPI_G_Acosht, ::acosh),
    VEXA_KERNEL_NAME("arctanh", arrayArctanh),
    VEXA_KERNEL_NAME("erf", arrayErf),
    VEXA_KERNEL_NAME("erfc", arrayErfc),
    VEXA_KERNEL_NAME("floor", arrayFloor),
    VEXA_KERNEL_NAME("ceil", arrayCeil),
    VEXA_KERNEL_NAME("trunc", arrayTrunc),
    VEXA_KERNEL_NAME("ndtr", arrayNdtr),
    VEXA_KERNEL_NAME("square", arraySquare),
    {"sign", Path::kSign, nullptr, nullptr, nullptr, 0},
    VEXA_KERNEL_NAME("reciprocal", arrayReciprocal),
    {"positive", Path::kCopy, nullptr, nullptr, nullptr, 0},
    {"conjugate", Path::kCopy, nullptr, nullptr, nullptr, 0},
    {"conj", Path::kCopy, nullptr, nullptr, nullptr, 0},
    {"isfinite", Path::kClassify, nullptr, nullptr, nullptr, 0},
    {"isnan", Path::kClassify, nullptr, nullptr, nullptr, 1},
    {"isinf", Path::kClassify, nullptr, nullptr, nullptr, 2},
};
#undef VEXA_HANDLE_NAME
#undef VEXA_KERNEL_NAME

// Serves both absolute and fabs, so either name is keyed as "absolute". The two recorders take
// their arguments in opposite order: recordAbs has the output first, recordFabs has it last.
PyObject* unaryAbsolute(PyObject* x) {
    const CallSiteRecord* site = captureCallSite("absolute");
    if (site) return mapElements(x, [site](NgReal& out, const NgReal& xi) { recordAbs(out, xi, site); });
    return mapElements(x, [](NgReal& out, const NgReal& xi) { recordFabs(xi, out); });
}

// The result is a bool array of the same length, not an array of numbers, so this cannot go
// through mapElements. The kind codes are those of the table; with a call site recordClassify gets
// the code itself, otherwise it selects one of three recorders.
PyObject* unaryClassify(const char* name, int kind, PyObject* x) {
    const ArrayObject* a = recordArrayOf(x);
    if (!a) return nullptr;
    const CallSiteRecord* site = captureCallSite(name);
    PyObject* result = newBoolArray(a->length);
    if (!result) return nullptr;
    NgBool* out = asBoolArray(result)->elements;
    for (Py_ssize_t i = 0; i < a->length; ++i) {
        const NgReal& xi = a->elements[i];
        if (site) {
            recordClassify(out[i], kind, xi, site);
        } else if (kind == 0) {
            recordIsFinite(xi, out[i]);
        } else if (kind == 1) {
            recordIsNan(xi, out[i]);
        } else {
            recordIsInf(xi, out[i]);
        }
    }
    return result;
}

// log(x) * c: the logarithm's handle consumed by the product.
PyObject* logTimes(PyObject* x, double c) {
    return mapHandles(x, [c](const NgReal& xi) {
        // The product takes the logarithm's handle together with its value l, so l must be the
        // logarithm of the same element. For x = 8 and c = kLog2E, l is about 2.0794 and the
        // result is 3.
        GHandle t = VEXAPI_G_Lt(&xi.value);
        const double l = std::log(xi.value);
        GHandle h = VEXAPI_G_Mgc_r(t, l, c);
        return std::pair<GHandle, double>(h, l * c);
    });
}

// Runs a row for which no call site was captured. The absolute, copy and classify paths have been
// served by dispatchUnaryUfunc before this point; a new Path needs its own case, since the default
// returns null without setting a Python error.
PyObject* untracedUnary(const UnaryName& row, PyObject* x) {
    switch (row.path) {
        case Path::kHandle: {
            GHandle (*handle)(const double*) = row.handle;
            double (*value)(double) = row.value;
            return mapHandles(x, [handle, value](const NgReal& xi) {
                GHandle h = handle(&xi.value);
                return std::pair<GHandle, double>(h, value(xi.value));
            });
        }
        case Path::kExp2:
            return mapHandles(x, [](const NgReal& xi) {
                // Uses 2^x = e^(x ln 2): for x = 3, y is about 2.0794 and exp(y) gives 8. The
                // handle of the product feeds the exponential.
                GHandle t = VEXAPI_G_Mtg(&xi.value, 0, kLn2);
                const double y = xi.value * kLn2;
                GHandle h = VEXAPI_G_Eg_r(t, y);
                return std::pair<GHandle, double>(h, std::exp(y));
            });
        case Path::kLog2: return logTimes(x, kLog2E);
        case Path::kLog10: return logTimes(x, kLog10E);
        case Path::kKernel: return row.kernel(x);
        case Path::kSign: return mapElements(x, [](NgReal& out, const NgReal& xi) { recordSignElement(out, xi); });
        default: return nullptr;
    }
}

}  // namespace

// Nests two selections: pos is 1 if x > 0 and 0 otherwise, then out is -1 if x < 0 and pos
// otherwise. For x = -2, pos is 0 and out becomes -1; for NaN both comparisons are false, so out
// is 0.
void recordSignElement(NgReal& out, const NgReal& x) {
    const double v = x.value;
    // The order of these declarations is part of what gets recorded, because C++ destroys locals
    // in reverse order; moving one changes the order of the releases.
    NgReal zero(0.0), one(1.0);
    NgBool gt(kResultCell);
    if (recordFlag) {
        // This zero lives only inside the braces, so it is released right after the comparison and
        // before the selection is recorded.
        NgReal t(0.0);
        VEXAPI_CmpGT(&x.value, &t.value, gt.asBool());
    }
    // The plain value is computed outside the recording test, so the result is the same with
    // recording off.
    gt.value = v > 0.0;
    NgReal pos(kResultCell);
    if (recordFlag) VEXAPI_If(gt.asBool(), &one.value, &zero.value, &pos.value);
    pos.value = gt.value ? 1.0 : 0.0;
    NgReal minus(-1.0);
    NgBool lt(kResultCell);
    if (recordFlag) {
        NgReal t(0.0);
        VEXAPI_CmpLT(&x.value, &t.value, lt.asBool());
    }
    lt.value = v < 0.0;
    // The output holds 0.0 while its variable is constructed and receives its real value only
    // after the selection. The flag is read again after the constructor, so the selection is
    // recorded only if recording is still on.
    out.value = 0.0;
    if (recordFlag) {
        VEXAPI_VarConstructor(&out.value);
        if (recordFlag) VEXAPI_If(lt.asBool(), &minus.value, &pos.value, &out.value);
    }
    out.value = lt.value ? -1.0 : pos.value;
    // lt, minus, pos, gt, one and zero are released in that order
}

// These kernels capture no call site themselves, so calling one directly takes the same route as
// the untraced table path.
PyObject* arrayArctanh(PyObject* x) { return handleKernel<VEXAPI_G_Atanht, ::atanh>(x); }
PyObject* arrayErf(PyObject* x) { return handleKernel<VEXAPI_G_Erft, ::erf>(x); }
PyObject* arrayErfc(PyObject* x) { return handleKernel<VEXAPI_G_Erfct, ::erfc>(x); }
PyObject* arrayFloor(PyObject* x) { return handleKernel<VEXAPI_G_Floort, ::floor>(x); }
PyObject* arrayCeil(PyObject* x) { return handleKernel<VEXAPI_G_Ceilt, ::ceil>(x); }
PyObject* arrayTrunc(PyObject* x) { return handleKernel<VEXAPI_G_Trunct, ::trunc>(x); }

PyObject* arrayNdtr(PyObject* x) {
    return mapHandles(x, [](const NgReal& xi) {
        // The normal distribution function as 0.5 * erfc(-x / sqrt 2): x = 0 gives 0.5 and x = 1
        // about 0.8413. Going through erfc keeps precision for very negative x, where 0.5 * (1 +
        // erf) would cancel to almost nothing.
        GHandle t = VEXAPI_G_Mtg(&xi.value, 0, kMinusSqrtHalf);
        const double y = xi.value * kMinusSqrtHalf;
        GHandle e = VEXAPI_G_Erfcg_r(t, y);
        const double c = std::erfc(y);
        GHandle h = VEXAPI_G_Mcg_r(0.5, e, c);
        return std::pair<GHandle, double>(h, c * 0.5);
    });
}

PyObject* arraySquare(PyObject* x) {
    return mapHandles(x, [](const NgReal& xi) {
        // Both factors are the same element, so its address is passed twice.
        GHandle h = VEXAPI_G_Mtt(&xi.value, &xi.value);
        return std::pair<GHandle, double>(h, xi.value * xi.value);
    });
}

PyObject* arrayReciprocal(PyObject* x) {
    return mapHandles(x, [](const NgReal& xi) {
        // Zero is not tested for: IEEE division gives an infinity with the sign of the zero.
        GHandle h = VEXAPI_G_Dgt(0, 1.0, &xi.value);
        return std::pair<GHandle, double>(h, 1.0 / xi.value);
    });
}

// NotImplemented comes back as a new reference with no Python error set, whereas null means that
// an error is pending.
PyObject* dispatchUnaryUfunc(const char* name, PyObject* x) {
    if (!isExactArray(x)) return Py_NewRef(Py_NotImplemented);
    const UnaryName* row = nullptr;
    for (const UnaryName& r : kUnaryNames) {
        if (std::strcmp(r.name, name) == 0) {
            row = &r;
            break;
        }
    }
    if (!row) return Py_NewRef(Py_NotImplemented);
    switch (row->path) {
        case Path::kAbsolute: return unaryAbsolute(x);
        case Path::kCopy: return arrayCopy(x, nullptr);
        case Path::kClassify: return unaryClassify(row->name, row->classify, x);
        default: break;
    }
    // the call-site key is the table's own text: the registry remembers keys by address
    const int id = unaryOpId(row->name);
    // The composite id is looked up only if the name has no single operation id. A name with
    // neither captures no call site and goes straight to untracedUnary.
    const int composite = id < 0 ? compositeOpId(row->name) : -1;
    const CallSiteRecord* site = (id >= 0 || composite >= 0) ? captureCallSite(row->name) : nullptr;
    if (!site) return untracedUnary(*row, x);
    if (id >= 0)
        return mapElements(x, [id, site](NgReal& out, const NgReal& xi) { recordUnary(out, id, xi, site); });
    return mapElements(x, [composite, site](NgReal& out, const NgReal& xi) {
        recordCompositeUnary(out, composite, xi, site);
    });
}

namespace {

enum class BinaryGroup { kArithmetic, kPower, kCopysign, kDot, kCompare };

// The op field has meaning only for the arithmetic and comparison groups; the 0 in other rows is
// never read.
struct BinaryName {
    const char* name;
    BinaryGroup group;
    int op;           // kArithmetic: ArrayBinaryOp; kCompare: Python's comparison code
    const char* key;  // the call-site key of the kernels that take one here
};

// Aliases share operation and key: divide is recorded as true_divide, fmax as maximum and
// float_power as power, so each pair runs the same kernel under one call-site key.
const BinaryName kBinaryNames[] = {
    {"add", BinaryGroup::kArithmetic, kArrayAdd, "__add__"},
    {"subtract", BinaryGroup::kArithmetic, kArraySubtract, "__sub__"},
    {"multiply", BinaryGroup::kArithmetic, kArrayMultiply, "__mul__"},
    {"true_divide", BinaryGroup::kArithmetic, kArrayTrueDivide, "__truediv__"},
    {"divide", BinaryGroup::kArithmetic, kArrayTrueDivide, "__truediv__"},
    {"power", BinaryGroup::kPower, 0, "power"},
    {"float_power", BinaryGroup::kPower, 0, "power"},
    {"maximum", BinaryGroup::kArithmetic, kArrayMaximum, "maximum"},
    {"fmax", BinaryGroup::kArithmetic, kArrayMaximum, "maximum"},
    {"minimum", BinaryGroup::kArithmetic, kArrayMinimum, "minimum"},
    {"fmin", BinaryGroup::kArithmetic, kArrayMinimum, "minimum"},
    {"arctan2", BinaryGroup::kArithmetic, kArrayArctan2, "arctan2"},
    {"copysign", BinaryGroup::kCopysign, 0, "copysign"},
    {"matmul", BinaryGroup::kDot, 0, nullptr},
    {"equal", BinaryGroup::kCompare, Py_EQ, nullptr},
    {"not_equal", BinaryGroup::kCompare, Py_NE, nullptr},
    {"less", BinaryGroup::kCompare, Py_LT, nullptr},
    {"less_equal", BinaryGroup::kCompare, Py_LE, nullptr},
    {"greater", BinaryGroup::kCompare, Py_GT, nullptr},
    {"greater_equal", BinaryGroup::kCompare, Py_GE, nullptr},
};

}  // namespace

// Operand types are not checked here; the chosen function receives them as given. Every group
// returns, so the loop moves on only past names that differ.
PyObject* dispatchBinaryUfunc(const char* name, PyObject* a, PyObject* b) {
    for (const BinaryName& row : kBinaryNames) {
        if (std::strcmp(row.name, name) != 0) continue;
        switch (row.group) {
            // The call site is captured before the kernel looks at its operands, and a null one is
            // passed on as it is.
            case BinaryGroup::kArithmetic: return arrayArithmetic(row.op, a, b, captureCallSite(row.key));
            case BinaryGroup::kPower: return arrayPower(a, b, captureCallSite(row.key));
            case BinaryGroup::kCopysign: return arrayCopysign(a, b, captureCallSite(row.key));
            case BinaryGroup::kDot: return arrayDot(a, b);
            case BinaryGroup::kCompare: return arrayRichCompare(a, b, row.op);
        }
    }
    return Py_NewRef(Py_NotImplemented);
}

}  // namespace vexa_py
