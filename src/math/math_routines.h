// Out-of-line math routines of the code generators and the opcode each one stands for.
#pragma once

#include <cstdint>

namespace vexang {

enum MathRoutineId : int32_t {
    MathExp = 0, MathLog = 1, MathPow = 2, MathSinh = 3, MathCosh = 4, MathTanh = 5, MathErf = 6,
    MathErfc = 7, MathSin = 8, MathCos = 9, MathTan = 10, MathAtan = 11, MathAsin = 12, MathAcos = 13,
    MathAsinh = 14, MathAcosh = 15, MathAtanh = 16, MathAtan2 = 17, MathCbrt = 18,
};

// The routine of an opcode (only the low 8 bits of the argument count), or -1.
int math_routine_id(uint32_t opcode);

}  // namespace vexang
