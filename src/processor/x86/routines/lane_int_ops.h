// Two packed instructions the routine bodies use beside the emitter vocabulary: the 64-bit integer
// equality (vpcmpeqq) and rounding toward zero (vroundpd, immediate 3).
#pragma once

#include "processor/x86/bin_avx2_processor.h"
#include "processor/x86/routines/routine_emit.h"

namespace vexang::rt {

// d = (a == s as 64-bit integers), all ones or all zeros per lane.
inline void emit_ieq(Emitter& e, Ymm d, Ymm a, Src s) {
    if (s.mem) BinAvx2F64Processor::vex3_mem(e.b, 2, 0, 1, 1, 0x29, d.n, a.n, s.m.base, s.m.disp);
    else BinAvx2F64Processor::vex3_rr(e.b, 2, 0, 1, 1, 0x29, d.n, a.n, s.reg);
}

// d = trunc(a).
inline void emit_trunc(Emitter& e, Ymm d, Ymm a) {
    BinAvx2F64Processor::vex3_rr(e.b, 3, 0, 1, 1, 0x09, d.n, 0, a.n);
    e.b.put_u8(3);
}

}  // namespace vexang::rt
