/*
 * Maps an opcode to the id of its out-of-line math routine with one stateless switch; ids start at
 * 0, so the negative answer cannot be mistaken for a routine.
 */
#include "math/math_routines.h"

#include "record/double/opcodes.h"

namespace vexang {

int math_routine_id(uint32_t opcode) {
    // The cast drops everything above the low 8 bits, so 0x1200 | SinT selects the same routine as
    // SinT.
    switch (static_cast<uint8_t>(opcode)) {
        case ExpT: return MathExp;
        case LogT: return MathLog;
        case PowTT: return MathPow;
        case SinhT: return MathSinh;
        case CoshT: return MathCosh;
        case TanhT: return MathTanh;
        case ErfT: return MathErf;
        case ErfcT: return MathErfc;
        case SinT: return MathSin;
        case CosT: return MathCos;
        case TanT: return MathTan;
        case AtanT: return MathAtan;
        case AsinT: return MathAsin;
        case AcosT: return MathAcos;
        case AsinhT: return MathAsinh;
        case AcoshT: return MathAcosh;
        case AtanhT: return MathAtanh;
        case Atan2TT: return MathAtan2;
        case CbrtT: return MathCbrt;
        default: return -1;
    }
}

}  // namespace vexang
