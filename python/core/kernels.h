// The shared kernels that record one operation on NgReal and NgBool cells, the plain way (no
// location) or the traced way (the _DBG twin with a call site). Each writes its result into a
// cell the caller provides and owns (constructed passive) and computes the value itself.
#pragma once

#include "core/py_api.h"
#include "core/values.h"
#include "vexaNG/apiNG.h"

namespace vexa_py {

enum UnaryOpId {
    kUnaryNegative = 0, kUnaryExp, kUnaryLog, kUnarySqrt, kUnarySin, kUnaryCos, kUnaryTan, kUnaryAsin,
    kUnaryAcos, kUnaryAtan, kUnarySinh, kUnaryCosh, kUnaryTanh, kUnaryAsinh, kUnaryAcosh, kUnaryAtanh,
    kUnaryErf, kUnaryErfc, kUnaryCbrt, kUnaryExpm1, kUnaryLog1p, kUnaryAbs
};
enum CompositeOpId {
    kCompositeExp2 = 0, kCompositeLog2, kCompositeLog10, kCompositeSquare, kCompositeReciprocal,
    kCompositeSign, kCompositeCdfNormal
};
enum BinaryOpId { kBinaryAdd = 0, kBinarySubtract, kBinaryMultiply, kBinaryDivide, kBinaryPow, kBinaryAtan2 };
enum CompareOpId { kCompareLess = 0, kCompareLessEqual, kCompareGreater, kCompareGreaterEqual, kCompareEqual,
                   kCompareNotEqual };
enum BoolOpId { kBoolAnd = 0, kBoolOr, kBoolXor };

// The handle-family exports of one BinaryOpId: two addresses (tt), address and constant (tg with
// handle 0), constant and address (gt with handle 0), each plain and traced.
struct BinaryExports {
    GHandle (*tt)(const double*, const double*);
    GHandle (*ttDbg)(const double*, const double*, const CallSiteRecord*);
    GHandle (*tg)(const double*, GHandle, double);
    GHandle (*tgDbg)(const double*, GHandle, double, const CallSiteRecord*);
    GHandle (*gt)(GHandle, double, const double*);
    GHandle (*gtDbg)(GHandle, double, const double*, const CallSiteRecord*);
};
const BinaryExports& binaryExports(int op);

// The id whose name (or alias) equals name exactly, else -1.
int unaryOpId(const char* name);
int compositeOpId(const char* name);

double binaryValue(int op, double a, double b);
bool compareValue(int op, double a, double b);

// Adopts a handle temporary into a cell (releasing it when nothing binds).
void adoptHandle(NgReal& out, double value, GHandle handle);
void adoptBoolHandle(NgBool& out, bool value, GHandle handle);

NgReal* recordBinary(NgReal& out, int op, const NgReal& a, const NgReal& b, const CallSiteRecord* site);
NgReal* recordBinaryVarConst(NgReal& out, int op, const NgReal& a, double c, const CallSiteRecord* site);
NgReal* recordBinaryConstVar(NgReal& out, int op, double c, const NgReal& b, const CallSiteRecord* site);
NgBool* recordCompare(NgBool& out, int op, const NgReal& a, const NgReal& b, const CallSiteRecord* site);
NgBool* recordCompareVarConst(NgBool& out, int op, const NgReal& a, double c, const CallSiteRecord* site);
NgBool* recordBoolBinary(NgBool& out, int op, const NgBool& a, const NgBool& b, const CallSiteRecord* site);
NgBool* recordBoolNot(NgBool& out, const NgBool& a, const CallSiteRecord* site);
NgReal* recordSelect(NgReal& out, const NgBool& c, const NgReal& a, const NgReal& b, const CallSiteRecord* site);
NgReal* recordUnary(NgReal& out, int op, const NgReal& x, const CallSiteRecord* site);
NgReal* recordAbs(NgReal& out, const NgReal& x, const CallSiteRecord* site);
NgBool* recordClassify(NgBool& out, int kind, const NgReal& x, const CallSiteRecord* site);
NgReal* recordCopysign(NgReal& out, const NgReal& a, const NgReal& b, const CallSiteRecord* site);
NgReal* recordCopysignConst(NgReal& out, const NgReal& a, double c, const CallSiteRecord* site);
NgReal* recordCompositeUnary(NgReal& out, int op, const NgReal& x, const CallSiteRecord* site);

// x ** k as a chain of multiplications (and one division for k < 0) when k is integral and
// |k| <= 16: stores the new object (null with an error when allocation failed) and answers true.
// Answers false, recording nothing, for any other k.
bool integerPowerChain(const NgReal& x, double k, PyObject** out);

}  // namespace vexa_py
