/*
 * Turns an operation id and its operands into a result cell: the number is computed here in C++,
 * while a matching engine export supplies a handle or writes the binding. Ids index constant
 * tables of export pointers, so tables and header enums must keep the same order. The recorders
 * pick a traced export when there is a call site and an operand is active (reals) or random
 * (bools), and a plain one otherwise. Handles then go to adoptHandle or adoptBoolHandle, which
 * take them over. Composite functions, copysign and integer powers chain such steps through local
 * cells.
 */
#include "core/kernels.h"

#include <cmath>
#include <cstring>

#include "core/objects.h"
#include "core/trace.h"

namespace vexa_py {

namespace {

// Expands to one row in the field order of BinaryExports: tt, ttDbg, tg, tgDbg, gt, gtDbg. For n =
// A the row starts with VEXAPI_G_Att and ends with VEXAPI_G_Agt_DBG.
#define VEXA_BINARY_ROW(n)                                                                       \
    {VEXAPI_G_##n##tt, VEXAPI_G_##n##tt_DBG, VEXAPI_G_##n##tg, VEXAPI_G_##n##tg_DBG, VEXAPI_G_##n##gt, \
     VEXAPI_G_##n##gt_DBG}
// Indexed by BinaryOpId, so a new row must go where its enum value points: M is entry 2, which is
// kBinaryMultiply.
const BinaryExports kBinaryExports[6] = {VEXA_BINARY_ROW(A),   VEXA_BINARY_ROW(S),   VEXA_BINARY_ROW(M),
                                         VEXA_BINARY_ROW(D),   VEXA_BINARY_ROW(Pow), VEXA_BINARY_ROW(Atan2)};
#undef VEXA_BINARY_ROW

// plain reads two addresses and writes its bool through the third pointer. tgDbg takes the left
// side by address and the right side as a handle plus its value, and returns a handle for the
// caller to place.
struct CompareExports {
    void (*plain)(const double*, const double*, bool*);
    GHandle (*tgDbg)(const double*, GHandle, double, const CallSiteRecord*);
};
// Rows follow CompareOpId; a swapped pair would record a different comparison from the one
// compareValue computes.
const CompareExports kCompareExports[6] = {
    {VEXAPI_CmpLT, VEXAPI_G_CmpLTtg_DBG}, {VEXAPI_CmpLE, VEXAPI_G_CmpLEtg_DBG},
    {VEXAPI_CmpGT, VEXAPI_G_CmpGTtg_DBG}, {VEXAPI_CmpGE, VEXAPI_G_CmpGEtg_DBG},
    {VEXAPI_CmpEQ, VEXAPI_G_CmpEQtg_DBG}, {VEXAPI_CmpNE, VEXAPI_G_CmpNEtg_DBG}};
// Clamps op before indexing, so an id of 9 reads entry 5 and not memory past the table.
const CompareExports& compareExports(int op) { return kCompareExports[op < 0 ? 0 : (op > 5 ? 5 : op)]; }

// value computes the number, while plain and traced ask the engine for the handle of the same
// function at an operand address. alias may be null, and plain is null in the abs row.
struct UnaryRow {
    const char* name;
    const char* alias;
    double (*value)(double);
    GHandle (*plain)(const double*);
    GHandle (*traced)(const double*, const CallSiteRecord*);
};

// Gives unary minus a function address that the table can hold.
double negate(double x) { return -x; }
double fabsValue(double x) { return std::fabs(x); }

// The row position is the UnaryOpId. The count 22 is repeated in the loop of unaryOpId, so both
// change together when a function is added, and abs must stay at kUnaryAbs because recordUnary
// clamps to it.
const UnaryRow kUnaryRows[22] = {
    {"negative", nullptr, negate, VEXAPI_G_Nt, VEXAPI_G_Nt_DBG},
    {"exp", nullptr, ::exp, VEXAPI_G_Et, VEXAPI_G_Et_DBG},
    {"log", nullptr, ::log, VEXAPI_G_Lt, VEXAPI_G_Lt_DBG},
    {"sqrt", nullptr, ::sqrt, VEXAPI_G_Sqrtt, VEXAPI_G_Sqrtt_DBG},
    {"sin", nullptr, ::sin, VEXAPI_G_Sint, VEXAPI_G_Sint_DBG},
    {"cos", nullptr, ::cos, VEXAPI_G_Cost, VEXAPI_G_Cost_DBG},
    {"tan", nullptr, ::tan, VEXAPI_G_Tant, VEXAPI_G_Tant_DBG},
    {"asin", "arcsin", ::asin, VEXAPI_G_Asint, VEXAPI_G_Asint_DBG},
    {"acos", "arccos", ::acos, VEXAPI_G_Acost, VEXAPI_G_Acost_DBG},
    {"atan", "arctan", ::atan, VEXAPI_G_Atant, VEXAPI_G_Atant_DBG},
    {"sinh", nullptr, ::sinh, VEXAPI_G_Sinht, VEXAPI_G_Sinht_DBG},
    {"cosh", nullptr, ::cosh, VEXAPI_G_Cosht, VEXAPI_G_Cosht_DBG},
    {"tanh", nullptr, ::tanh, VEXAPI_G_Tanht, VEXAPI_G_Tanht_DBG},
    {"asinh", "arcsinh", ::asinh, VEXAPI_G_Asinht, VEXAPI_G_Asinht_DBG},
    {"acosh", "arccosh", ::acosh, VEXAPI_G_Acosht, VEXAPI_G_Acosht_DBG},
    {"atanh", "arctanh", ::atanh, VEXAPI_G_Atanht, VEXAPI_G_Atanht_DBG},
    {"erf", nullptr, ::erf, VEXAPI_G_Erft, VEXAPI_G_Erft_DBG},
    {"erfc", nullptr, ::erfc, VEXAPI_G_Erfct, VEXAPI_G_Erfct_DBG},
    {"cbrt", nullptr, ::cbrt, VEXAPI_G_Cbrtt, VEXAPI_G_Cbrtt_DBG},
    {"expm1", nullptr, ::expm1, VEXAPI_G_Expm1t, VEXAPI_G_Expm1t_DBG},
    {"log1p", nullptr, ::log1p, VEXAPI_G_Log1pt, VEXAPI_G_Log1pt_DBG},
    {"abs", nullptr, fabsValue, nullptr, VEXAPI_G_Abst_DBG},
};

// Paired by position with kCompositeIds. The ids are kept apart from the positions because ndtr
// and cdf_normal are two names for id 6.
const char* const kCompositeNames[8] = {"exp2", "log2", "log10", "square", "reciprocal", "sign", "ndtr",
                                        "cdf_normal"};
const int kCompositeIds[8] = {0, 1, 2, 3, 4, 5, 6, 6};

}  // namespace

const BinaryExports& binaryExports(int op) { return kBinaryExports[op < 0 ? 0 : (op > 5 ? 5 : op)]; }

// Linear search in which the index of the hit is the id: "asin" and "arcsin" both stop at row 7,
// which is kUnaryAsin.
int unaryOpId(const char* name) {
    for (int i = 0; i < 22; ++i) {
        if (std::strcmp(name, kUnaryRows[i].name) == 0) return i;
        // The null test must come first, since strcmp may not be given a null pointer and most
        // rows have no alias.
        if (kUnaryRows[i].alias && std::strcmp(name, kUnaryRows[i].alias) == 0) return i;
    }
    return -1;
}

int compositeOpId(const char* name) {
    for (int i = 0; i < 8; ++i)
        if (std::strcmp(name, kCompositeNames[i]) == 0) return kCompositeIds[i];
    return -1;
}

// Plain C++ arithmetic without a test for a zero divisor or a domain error; a caller that wants a
// Python exception has to test the operands itself.
double binaryValue(int op, double a, double b) {
    switch (op) {
        case kBinaryAdd: return a + b;
        case kBinarySubtract: return a - b;
        case kBinaryMultiply: return a * b;
        case kBinaryDivide: return a / b;
        case kBinaryPow: return std::pow(a, b);
        default: return std::atan2(a, b);
    }
}

// A NaN operand makes the five ordered and equality tests false and the final != true.
bool compareValue(int op, double a, double b) {
    switch (op) {
        case kCompareLess: return a < b;
        case kCompareLessEqual: return a <= b;
        case kCompareGreater: return a > b;
        case kCompareGreaterEqual: return a >= b;
        case kCompareEqual: return a == b;
        default: return a != b;
    }
}

// Pairs the number with its handle in a temporary and lets assignG bind it to the cell. The
// recorders do not release the handle after this call.
void adoptHandle(NgReal& out, double value, GHandle handle) {
    idoubleNGG h(value, handle);
    out.assignG(h);
}

// Takes over the handle: while recording it goes to the engine with the address of the cell,
// otherwise it is destroyed here. A caller must not release it afterwards.
void adoptBoolHandle(NgBool& out, bool value, GHandle handle) {
    // The byte is normalised to 0 or 1 and stored before the engine is given its address.
    out.value = value ? 1 : 0;
    if (recordFlag) {
        VEXAPI_BoolAssignG(handle, &out.value, 1);
    } else if (handle) {
        VEXAPI_VarGDestructor(handle);
    }
}

// Number and handle are both taken from the operands before out is written. With a site but no
// active operand the plain export is used, so the location is dropped.
NgReal* recordBinary(NgReal& out, int op, const NgReal& a, const NgReal& b, const CallSiteRecord* site) {
    const BinaryExports& e = binaryExports(op);
    double v = binaryValue(op, a.value, b.value);
    GHandle h = (site && (a.isActive() || b.isActive())) ? e.ttDbg(&a.value, &b.value, site) : e.tt(&a.value, &b.value);
    adoptHandle(out, v, h);
    return &out;
}

NgReal* recordBinaryVarConst(NgReal& out, int op, const NgReal& a, double c, const CallSiteRecord* site) {
    const BinaryExports& e = binaryExports(op);
    double v = binaryValue(op, a.value, c);
    // Handle 0 marks the right operand as a constant, so only its value c is passed.
    GHandle h = (site && a.isActive()) ? e.tgDbg(&a.value, 0, c, site) : e.tg(&a.value, 0, c);
    adoptHandle(out, v, h);
    return &out;
}

// Mirror of recordBinaryVarConst for a constant on the left, needed because subtraction, division,
// pow and atan2 depend on operand order.
NgReal* recordBinaryConstVar(NgReal& out, int op, double c, const NgReal& b, const CallSiteRecord* site) {
    const BinaryExports& e = binaryExports(op);
    double v = binaryValue(op, c, b.value);
    GHandle h = (site && b.isActive()) ? e.gtDbg(0, c, &b.value, site) : e.gt(0, c, &b.value);
    adoptHandle(out, v, h);
    return &out;
}

// There are three ways through: a traced compare by handle, a plain compare by address, and the
// bare value when nothing is being recorded.
NgBool* recordCompare(NgBool& out, int op, const NgReal& a, const NgReal& b, const CallSiteRecord* site) {
    const CompareExports& e = compareExports(op);
    bool v = compareValue(op, a.value, b.value);
    if (site && (a.isActive() || b.isActive())) {
        if (!recordFlag) {
            out.value = v;
            return &out;
        }
        // The table has no traced export for two addresses, so b is turned into a handle and
        // passed with its value. That handle is made here and therefore released here once the
        // compare has been called.
        GHandle hb = VEXAPI_G_FromVar(&b.value);
        GHandle h = e.tgDbg(&a.value, hb, b.value, site);
        if (hb) VEXAPI_VarGDestructor(hb);
        adoptBoolHandle(out, v, h);
        return &out;
    }
    out.value = v;
    if (recordFlag) {
        // The cell is constructed in the engine before the compare writes its result there. The
        // flag is read again because the compare should run only if recording is still on after
        // that call.
        VEXAPI_BoolConstructor(&out.value);
        if (recordFlag) e.plain(&a.value, &b.value, out.asBool());
    }
    return &out;
}

NgBool* recordCompareVarConst(NgBool& out, int op, const NgReal& a, double c, const CallSiteRecord* site) {
    const CompareExports& e = compareExports(op);
    bool v = compareValue(op, a.value, c);
    if (site && a.isActive()) {
        // The export is called whether or not recording is on; adoptBoolHandle then binds the
        // handle or destroys it.
        adoptBoolHandle(out, v, e.tgDbg(&a.value, 0, c, site));
        return &out;
    }
    out.value = v;
    if (recordFlag) {
        VEXAPI_BoolConstructor(&out.value);
        if (recordFlag) {
            // The plain export takes addresses only, so the constant needs a cell of its own that
            // lives through the call.
            NgReal constant(c);
            e.plain(&a.value, &constant.value, out.asBool());
        }
    }
    return &out;
}

NgBool* recordBoolBinary(NgBool& out, int op, const NgBool& a, const NgBool& b, const CallSiteRecord* site) {
    bool va = a.value != 0, vb = b.value != 0;
    // Works on truth values and not on raw bytes, so bytes 2 and 1 both count as true and their
    // xor is false. An op that is neither and nor or is treated as xor.
    bool v = op == kBoolAnd ? (va && vb) : op == kBoolOr ? (va || vb) : (va != vb);
    if (site && (a.isRandom() || b.isRandom())) {
        if (!recordFlag) {
            out.value = v;
            return &out;
        }
        // These exports are looked up at run time and may be null; the handle is then 0 and only
        // the computed value v carries the result.
        auto traced = op == kBoolAnd ? late.G_BoolAndgg_DBG : op == kBoolOr ? late.G_BoolOrgg_DBG : late.G_BoolXorgg_DBG;
        GHandle ha = VEXAPI_G_BoolFromVar(&a.value);
        GHandle hb = VEXAPI_G_BoolFromVar(&b.value);
        GHandle h = traced ? traced(ha, va, hb, vb, site) : 0;
        adoptBoolHandle(out, v, h);
        // The operand handles were created above and are released here, while h already belongs to
        // adoptBoolHandle.
        if (ha) VEXAPI_VarGDestructor(ha);
        if (hb) VEXAPI_VarGDestructor(hb);
        return &out;
    }
    out.value = v;
    if (recordFlag) {
        VEXAPI_BoolConstructor(&out.value);
        if (recordFlag) {
            if (op == kBoolAnd) {
                // BoolAnd and BoolXor are optional exports and need the null test, whereas BoolOr
                // is linked directly. When one is absent, out keeps the value stored above.
                if (late.BoolAnd) late.BoolAnd(&a.value, &b.value, &out.value);
            } else if (op == kBoolOr) {
                callWithBytes(VEXAPI_BoolOr, &a.value, &b.value, &out.value);
            } else if (late.BoolXor) {
                late.BoolXor(&a.value, &b.value, &out.value);
            }
        }
    }
    return &out;
}

// One-operand form of recordBoolBinary, with the same split into traced, plain and value-only
// paths.
NgBool* recordBoolNot(NgBool& out, const NgBool& a, const CallSiteRecord* site) {
    bool v = a.value == 0;
    if (site && a.isRandom()) {
        if (!recordFlag) {
            out.value = v;
            return &out;
        }
        GHandle ha = VEXAPI_G_BoolFromVar(&a.value);
        GHandle h = late.G_BoolNotg_DBG ? late.G_BoolNotg_DBG(ha, a.value != 0, site) : 0;
        adoptBoolHandle(out, v, h);
        if (ha) VEXAPI_VarGDestructor(ha);
        return &out;
    }
    out.value = v;
    if (recordFlag) {
        VEXAPI_BoolConstructor(&out.value);
        if (recordFlag) callWithBytes(VEXAPI_BoolNot, &a.value, &out.value);
    }
    return &out;
}

// Only the condition decides the path: if c is not random, NgReal::select handles the case even
// when a or b is active.
NgReal* recordSelect(NgReal& out, const NgBool& c, const NgReal& a, const NgReal& b, const CallSiteRecord* site) {
    if (site && c.isRandom()) {
        double v = c.value ? a.value : b.value;
        if (!recordFlag) {
            out.value = v;
            return &out;
        }
        // Condition and both branches go in as handles with their values, since the branch not
        // taken at the current inputs may be taken at others. All three are released after h has
        // been adopted.
        GHandle hc = VEXAPI_G_BoolFromVar(&c.value);
        GHandle ha = VEXAPI_G_FromVar(&a.value);
        GHandle hb = VEXAPI_G_FromVar(&b.value);
        GHandle h = VEXAPI_G_Ifg_DBG(hc, c.value != 0, ha, a.value, hb, b.value, site);
        adoptHandle(out, v, h);
        if (hc) VEXAPI_VarGDestructor(hc);
        if (ha) VEXAPI_VarGDestructor(ha);
        if (hb) VEXAPI_VarGDestructor(hb);
        return &out;
    }
    NgReal::select(c, a, b, out);
    return &out;
}

NgReal* recordUnary(NgReal& out, int op, const NgReal& x, const CallSiteRecord* site) {
    // An id outside the table falls back to the last row, so the index below is in range.
    if (op < 0 || op > kUnaryAbs) op = kUnaryAbs;
    const UnaryRow& row = kUnaryRows[op];
    if (site && x.isActive()) {
        adoptHandle(out, row.value(x.value), row.traced(&x.value, site));
        return &out;
    }
    // Must come before the plain call further down, because the abs row has a null plain pointer.
    if (op == kUnaryAbs) {
        recordFabs(x, out);
        return &out;
    }
    adoptHandle(out, row.value(x.value), row.plain(&x.value));
    return &out;
}

NgReal* recordAbs(NgReal& out, const NgReal& x, const CallSiteRecord* site) {
    return recordUnary(out, kUnaryAbs, x, site);
}

// kind 0 tests for finite, 1 for NaN, and other numbers for infinite.
NgBool* recordClassify(NgBool& out, int kind, const NgReal& x, const CallSiteRecord* site) {
    if (site && x.isActive()) {
        // The infinity test accepts both signs through fabs and is false for NaN, as a comparison
        // with NaN is false.
        bool v = kind == 0 ? std::isfinite(x.value) : kind == 1 ? std::isnan(x.value) : std::fabs(x.value) >= INFINITY;
        if (!recordFlag) {
            out.value = v;
            return &out;
        }
        GHandle hx = VEXAPI_G_FromVar(&x.value);
        GHandle h = kind == 0 ? VEXAPI_G_IsFiniteg_DBG(hx, x.value, site)
                    : kind == 1 ? VEXAPI_G_IsNang_DBG(hx, x.value, site)
                                : VEXAPI_G_IsInfg_DBG(hx, x.value, site);
        adoptBoolHandle(out, v, h);
        if (hx) VEXAPI_VarGDestructor(hx);
        return &out;
    }
    if (kind == 0)
        recordIsFinite(x, out);
    else if (kind == 1)
        recordIsNan(x, out);
    else
        recordIsInf(x, out);
    return &out;
}

// Builds the result as a selection between |a| and -|a| on b >= 0, so the sign of b stays a
// recorded condition. For a = 3 and b = -2 the condition is false and the result is -3.
NgReal* recordCopysign(NgReal& out, const NgReal& a, const NgReal& b, const CallSiteRecord* site) {
    if (site) {
        NgBool q(kResultCell);
        if (b.isActive()) {
            adoptBoolHandle(q, b.value >= 0.0, VEXAPI_G_CmpGEtg_DBG(&b.value, 0, 0.0, site));
        } else {
            q.value = b.value >= 0.0;
            if (recordFlag) {
                NgReal zero(0.0);
                VEXAPI_CmpGE(&b.value, &zero.value, q.asBool());
            }
        }
        // |a| is recorded into two cells: m1 is the positive branch and m2 only feeds the negation
        // n.
        NgReal m1(kResultCell), m2(kResultCell), n(kResultCell);
        if (a.isActive()) {
            adoptHandle(m1, std::fabs(a.value), VEXAPI_G_Abst_DBG(&a.value, site));
            adoptHandle(m2, std::fabs(a.value), VEXAPI_G_Abst_DBG(&a.value, site));
        } else {
            recordFabs(a, m1);
            recordFabs(a, m2);
        }
        recordUnary(n, kUnaryNegative, m2, site);
        return recordSelect(out, q, m1, n, site);
    }
    // Without a site the negation and the selection use handle temporaries, and only the selected
    // one is assigned to out.
    NgReal m(kResultCell);
    recordFabs(a, m);
    idoubleNGG h(-m.value, VEXAPI_G_Nt(&m.value));
    NgReal m2(kResultCell);
    recordFabs(a, m2);
    NgBool q(kResultCell);
    q.value = b.value >= 0.0;
    if (recordFlag) {
        NgReal zero(0.0);
        VEXAPI_CmpGE(&b.value, &zero.value, q.asBool());
    }
    idoubleNGG selected;
    idoubleNGG::select(q, m2, h, selected);
    out.assignG(selected);
    return &out;
}

// The sign of c is fixed, so no condition is recorded: c >= 0 copies |a|, anything else negates
// it. For a = -3 and c = -1, m is 3 and out becomes -3.
NgReal* recordCopysignConst(NgReal& out, const NgReal& a, double c, const CallSiteRecord* site) {
    NgReal m(kResultCell);
    if (site && a.isActive())
        adoptHandle(m, std::fabs(a.value), VEXAPI_G_Abst_DBG(&a.value, site));
    else
        recordFabs(a, m);
    if (c >= 0.0) {
        out.value = m.value;
        // Copying the number alone would leave out without a binding to m, so the assignment is
        // recorded too.
        if (recordFlag) VEXAPI_Assign(&m.value, &out.value, 0);
        return &out;
    }
    GHandle h = (site && m.isActive()) ? VEXAPI_G_Nt_DBG(&m.value, site) : VEXAPI_G_Nt(&m.value);
    adoptHandle(out, -m.value, h);
    return &out;
}

// Expands a function into simpler recorders that share one site, so its steps carry the same
// location.
NgReal* recordCompositeUnary(NgReal& out, int op, const NgReal& x, const CallSiteRecord* site) {
    switch (op) {
        case kCompositeExp2: {
            // For x = 3, t is about 2.0794 and its exponential about 8.
            NgReal t(kResultCell);
            recordBinaryVarConst(t, kBinaryMultiply, x, 0.6931471805599453, site);
            return recordUnary(out, kUnaryExp, t, site);
        }
        case kCompositeLog2:
        case kCompositeLog10: {
            // One natural logarithm scaled by a constant: for log10 of 1000, l is about 6.9078 and
            // the product about 3.
            NgReal l(kResultCell);
            recordUnary(l, kUnaryLog, x, site);
            return recordBinaryVarConst(out, kBinaryMultiply, l,
                                        op == kCompositeLog2 ? 1.4426950408889634 : 0.4342944819032518, site);
        }
        case kCompositeSquare:
            return recordBinary(out, kBinaryMultiply, x, x, site);
        case kCompositeReciprocal:
            return recordBinaryConstVar(out, kBinaryDivide, 1.0, x, site);
        case kCompositeSign: {
            // Two nested selections: s is 1 or 0 from x > 0, then x < 0 replaces it with -1. For x
            // = -2, s is 0 and the result -1; for x = 0 both tests fail and the result is 0.
            NgBool p(kResultCell), n(kResultCell);
            NgReal one(1.0), zero(0.0), minusOne(-1.0), s(kResultCell);
            recordCompareVarConst(p, kCompareGreater, x, 0.0, site);
            recordSelect(s, p, one, zero, site);
            recordCompareVarConst(n, kCompareLess, x, 0.0, site);
            return recordSelect(out, n, minusOne, s, site);
        }
        default: {
            // Computes half of erfc of the scaled argument; x = 0 gives erfc 1 and a result of
            // 0.5.
            NgReal t(kResultCell), e(kResultCell);
            recordBinaryVarConst(t, kBinaryMultiply, x, -0.7071067811865476, site);
            recordUnary(e, kUnaryErfc, t, site);
            return recordBinaryConstVar(out, kBinaryMultiply, 0.5, e, site);
        }
    }
}

// Multiplies an accumulator by x, n - 1 times, and inverts it for negative k. For x = 2 and k = -3
// it holds 2, 4, 8 and then 0.125. The answer is a recorded object if the accumulator is active
// within a lifetime or engine arithmetic is on, otherwise a Python float.
bool integerPowerChain(const NgReal& x, double k, PyObject** out) {
    if (std::isnan(k) || k != std::floor(k)) return false;
    // Also rejects infinities, which pass the floor test, and keeps the cast to long below in
    // range.
    if (std::fabs(k) > 16.0) return false;
    const CallSiteRecord* site = isTracing() ? captureCallSite("__pow__") : nullptr;
    long n = static_cast<long>(std::fabs(k));
    // For k = 0 this 1.0 is already the answer, and nothing is multiplied.
    NgReal acc(1.0);
    if (n >= 1) {
        acc.value = x.value;
        if (recordFlag) VEXAPI_Assign(&x.value, &acc.value, 0);
        for (long i = 1; i < n; ++i) {
            // Number and handle are computed from the old accumulator before adoptHandle
            // overwrites it.
            double v = acc.value * x.value;
            GHandle h = (site && (acc.isActive() || x.isActive())) ? VEXAPI_G_Mtt_DBG(&acc.value, &x.value, site)
                                                                    : VEXAPI_G_Mtt(&acc.value, &x.value);
            adoptHandle(acc, v, h);
        }
    }
    if (k < 0) {
        double v = 1.0 / acc.value;
        GHandle h = (site && acc.isActive()) ? VEXAPI_G_Dgt_DBG(0, 1.0, &acc.value, site)
                                             : VEXAPI_G_Dgt(0, 1.0, &acc.value);
        adoptHandle(acc, v, h);
    }
    *out = (lifetimeFlag && acc.isActive()) || engineArithmetic() ? newRealObject(&acc) : PyFloat_FromDouble(acc.value);
    return true;
}

}  // namespace vexa_py
