// Select recording: out = cond ? x : y under a random condition, as a pair of op records that
// write one result slot (if-true, then if-false). Callers record a select only for a random
// condition; for one that cannot change on replay they pick the branch themselves.
#pragma once

#include "recording/tape.h"

namespace vexang {

// Select codes: the result's type, and the opcode pair written.
inline constexpr u8 kSelectDouble = 152;  // IfTrue, IfFalse
inline constexpr u8 kSelectBool = 153;    // BoolIfTrue, BoolIfFalse
inline constexpr u8 kSelectInt = 154;     // iIntIfTrue, iIntIfFalse

// The pair on cond, x and y (variables or bank-0 constants, none 0) with their record-time values
// (0.0 where the caller has none; a bool as 1.0 / 0.0). Returns the result code, which carries one
// reference for the caller to bind; 0 (nothing recorded) for an unknown select code, and for a
// condition that is not a bool or a branch of another class than the result (the recording then
// fails with error 8 and pauses).
u64 record_select(Tape* t, u8 code, u64 cond, u64 x, u64 y, double cond_value, double x_value, double y_value,
                  double result_value, const CallSiteRecord* site);

// Appends the two records; both or neither.
void emit_select_pair(Tape* t, u8 first_op, u8 second_op, u64 result, u64 cond, u64 x, u64 y,
                      const CallSiteRecord* site);

// Forms with constant branches (interned, x before y) for the callers.
u64 record_select_double_cc(Tape* t, u64 cond, double x_const, double y_const, double cond_value,
                            const CallSiteRecord* site);
u64 record_select_double_ch(Tape* t, u64 cond, double x_const, u64 y, double cond_value, double y_value,
                            const CallSiteRecord* site);
u64 record_select_double_hc(Tape* t, u64 cond, u64 x, double y_const, double cond_value, double x_value,
                            const CallSiteRecord* site);
u64 record_select_int_cc(Tape* t, u64 cond, double x_const, double y_const, double cond_value,
                         const CallSiteRecord* site);
u64 record_select_int_ch(Tape* t, u64 cond, double x_const, u64 y, double cond_value, double y_value,
                         const CallSiteRecord* site);
u64 record_select_int_hc(Tape* t, u64 cond, u64 x, double y_const, double cond_value, double x_value,
                         const CallSiteRecord* site);
u64 record_select_bool_cc(Tape* t, u64 cond, double x_const, double y_const);
u64 record_select_bool_ch(Tape* t, u64 cond, double x_const, u64 y, double cond_value, double y_value);
u64 record_select_bool_hc(Tape* t, u64 cond, u64 x, double y_const, double cond_value, double x_value);
u64 record_select_bool(Tape* t, u64 cond, u64 x, u64 y, double cond_value, double x_value, double y_value);

}  // namespace vexang
