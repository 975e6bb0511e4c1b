// The generators as the emulator plays them: one profile per ProcessorKind.
#include "emu/emu_processor.h"

#include "vexaNG/apiNG.h"

namespace vexang::emu {

namespace {

// Builds the profile of a CPack kind. Like the three builders below, it starts from a
// default-constructed EmuProfile and sets only some fields, so a capability that is not named
// keeps the struct's default. The workspace is a separate argument because several kinds share
// one: 0 and 17 both run on ScalarF64.
EmuProfile cpack(u8 kind, i32 ws, u32 lanes, bool single) {
    EmuProfile p;
    p.kind = kind;
    p.family = EmuFamily::CPack;
    p.name = "CPackProcessor";
    p.workspace_kind = ws;
    p.lanes = lanes;
    // Selects the element type at run time: run() instantiates run_as for float when this is true
    // and for double when it is false, so it must agree with the lane count and the workspace.
    p.single = single;
    p.mask_file = true;  // Mask variables m0, m1, ...; both counts come from begin_kernel
    p.has_int_loads = true;
    p.has_select_by_index_int = true;
    p.has_read_table_int = true;
    p.native_expm1 = true;
    return p;
}

EmuProfile avx2(u8 kind, EmuFamily family, i32 ws, u32 lanes, bool single) {
    EmuProfile p;
    p.kind = kind;
    p.family = family;
    // Whatever is not AsmAvx2 gets the Bin name, so callers must pass one of the two AVX2
    // families.
    p.name = family == EmuFamily::AsmAvx2 ? "AsmAvx2F64Processor" : "BinAvx2F64Processor";
    p.workspace_kind = ws;
    p.lanes = lanes;
    p.single = single;
    p.value_registers = 16;  // ymm0-ymm15, masks among them
    if (family == EmuFamily::BinAvx2) {
        p.has_select_by_index_int = true;  // a forward to select_by_index
        p.has_chunks = true;
        p.has_chunk_processor = true;
    }
    return p;
}

EmuProfile avx512(u8 kind, EmuFamily family, i32 ws, u32 lanes, bool single) {
    EmuProfile p;
    p.kind = kind;
    p.family = family;
    p.name = family == EmuFamily::AsmAvx512 ? "AsmAvx512F64Processor" : "BinAvx512F64Processor";
    p.workspace_kind = ws;
    p.lanes = lanes;
    p.single = single;
    p.value_registers = 32;  // zmm0-zmm31
    // Makes run_as read mask operands from the mask file instead of the value file, and put mask
    // results there.
    p.mask_file = true;
    p.mask_registers = 8;  // k0-k7
    p.has_iblend = true;
    p.has_select_by_index_int = family == EmuFamily::BinAvx512;
    return p;
}

EmuProfile arm64(u8 kind, EmuFamily family, i32 ws, u32 lanes, bool single) {
    EmuProfile p;
    p.kind = kind;
    p.family = family;
    p.name = family == EmuFamily::AsmArm64 ? "AsmArm64F64Processor" : "BinArm64F64Processor";
    p.workspace_kind = ws;
    p.lanes = lanes;
    p.single = single;
    p.value_registers = 32;  // v0-v31, masks among them
    // The two Arm64 families part here and at has_chunk_processor: the Asm one has integer loads,
    // the Bin one the chunk processor, and both have chunks.
    p.has_int_loads = family == EmuFamily::AsmArm64;
    p.has_select_by_index_int = true;
    p.has_chunks = true;
    p.has_chunk_processor = family == EmuFamily::BinArm64;
    return p;
}

}  // namespace

// Maps a kind number to its profile. The number is repeated as the first argument and ends up in
// p.kind, so the two must stay equal when a case is added. Numbers without a case, such as 9 or
// 15, yield a default profile instead of an error.
EmuProfile emu_profile(u8 kind) {
    switch (kind) {
        case 0: return cpack(0, VEXAPI_WS_ScalarF64, 1, false);
        case 1: return cpack(1, VEXAPI_WS_Avx2F64, 4, false);
        case 2: return cpack(2, VEXAPI_WS_Avx512F64, 8, false);
        case 17: return cpack(17, VEXAPI_WS_ScalarF64, 1, false);
        case 18: return cpack(18, VEXAPI_WS_Avx2F64, 4, false);
        case 22: return cpack(22, VEXAPI_WS_ScalarF32, 1, true);
        case 23: return cpack(23, VEXAPI_WS_Avx2F32, 8, true);
        case 24: return cpack(24, VEXAPI_WS_Avx512F32, 16, true);
        // Lane counts follow the register width: 256 bits hold 4 doubles or 8 floats, 512 bits
        // hold 8 or 16, and the 128-bit Arm registers hold 2 or 4.
        case 3: return avx2(3, EmuFamily::AsmAvx2, VEXAPI_WS_Avx2F64, 4, false);
        case 5: return avx2(5, EmuFamily::AsmAvx2, VEXAPI_WS_Avx2F32, 8, true);
        case 11: return avx2(11, EmuFamily::BinAvx2, VEXAPI_WS_Avx2F64, 4, false);
        case 12: return avx2(12, EmuFamily::BinAvx2, VEXAPI_WS_Avx2F32, 8, true);
        // The scalar kind loads one cell broadcast and stores lane 0 (the one-cell form); its
        // lanes beyond 0 are copies that nothing reads, so one lane stands for them.
        case 20: return avx2(20, EmuFamily::BinAvx2, VEXAPI_WS_ScalarF64, 1, false);
        case 4: return avx512(4, EmuFamily::AsmAvx512, VEXAPI_WS_Avx512F64, 8, false);
        case 6: return avx512(6, EmuFamily::AsmAvx512, VEXAPI_WS_Avx512F32, 16, true);
        case 19: return avx512(19, EmuFamily::BinAvx512, VEXAPI_WS_Avx512F64, 8, false);
        case 25: return avx512(25, EmuFamily::BinAvx512, VEXAPI_WS_Avx512F32, 16, true);
        case 7: return arm64(7, EmuFamily::AsmArm64, VEXAPI_WS_Arm64F64, 2, false);
        case 8: return arm64(8, EmuFamily::AsmArm64, VEXAPI_WS_Arm64F32, 4, true);
        case 13: return arm64(13, EmuFamily::BinArm64, VEXAPI_WS_Arm64F64, 2, false);
        case 14: return arm64(14, EmuFamily::BinArm64, VEXAPI_WS_Arm64F32, 4, true);
        // One lane on the scalar workspace, but still with the register count and capabilities of
        // the Arm64 Bin family.
        case 21: return arm64(21, EmuFamily::BinArm64, VEXAPI_WS_ScalarF64, 1, false);
        default: return EmuProfile{};
    }
}

}  // namespace vexang::emu
