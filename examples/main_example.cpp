// The main example: prints the engine's version, then records the model
//     y = (x0 * x1 + 2.5) * x0
// into a tape store as op records and prints the sealed segment back.
// (It grows into a recorded model and its gradient as recording and replay land.)
#include <cstdio>

#include "record/double/opcodes.h"
#include "recording/constant_pool.h"
#include "recording/slots.h"
#include "recording/tape.h"
#include "vexaNG/apiNG.h"

using namespace vexang;

int main() {
    std::printf("vexa-ng %s (ABI revision %d, tape IR version %d)\n", VEXAPI_Ctl_Version(),
                VEXAPI_Ctl_AbiRevision(), VEXAPI_Ctl_IRVersion());

    Tape tape;
    tape_init(&tape, kDefaultChunkBytes);
    const u8 rd = 3;  // random differentiable, scalar
    u64 x0 = make_code(slot_alloc_fresh(&tape, rd), rd);
    u64 x1 = make_code(slot_alloc_fresh(&tape, rd), rd);
    auto emit = [&](u8 op, u64 a, u64 b) {
        u64 r = make_code(slot_alloc(&tape, op_result_kind(op, code_bank(a), code_bank(b))), rd);
        op_record_pack(tape_reserve_op(&tape), op, r, a, b);
        tape_note_opcode(&tape, op);
        return r;
    };
    u64 p = emit(MulTT, x0, x1);
    u64 s = emit(AddTT, p, constant_code(&tape, 2.5));
    var_release(&tape, p);
    u64 y = emit(MulTT, s, x0);
    record_checkpoint(&tape);

    std::printf("tape: %llu op records, %llu constants, %llu segment(s)\n",
                static_cast<unsigned long long>(op_count(&tape)),
                static_cast<unsigned long long>(tape.constants.size - 1),
                static_cast<unsigned long long>(tape.checkpoints.size));
    auto name = [](u64 code) {
        static char buf[4][32];
        static int k = 0;
        char* b = buf[k++ & 3];
        std::snprintf(b, 32, "%s#%llu", kBankNames[code_bank(code)], static_cast<unsigned long long>(code_slot(code)));
        return b;
    };
    for (u64 pos = 0; pos < tape_position(&tape); pos += 16) {
        DecodedEntry e;
        decode_entry_at(&tape, &e, pos);
        OpName n = op_name(e.opcode);
        std::printf("  %3llu  %-6s %s = %s %s %s\n", static_cast<unsigned long long>(pos / 16), n.mnemonic,
                    name(e.result), name(e.operand1), n.op ? n.op : n.function, name(e.operand2));
    }
    std::printf("output %s\n", name(y));
    tape_destroy(&tape);
    return 0;
}
