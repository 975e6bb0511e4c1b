/*
 * Writes the instruction that loads a plane's base pointer into a slot's register, as C++ source,
 * assembly text or machine code, and declares the C++ pointers. For x86 and AArch64, the text and
 * code emitters apply the same masks, so both pick the same register and table entry. Nothing is
 * kept between calls; the output buffer is the only thing changed.
 */
#include "codegen/bank_pointer_cache.h"

namespace vexang {

namespace {

const char* const kX86SlotRegister[4] = {"r8", "r9", "r10", "r11"};
const char* const kArm64SlotRegister[2] = {"x14", "x15"};

// Table entries are 8-byte pointers, so offsets run from 0 to 504.
u32 plane_offset(u32 bank) { return (bank & 63u) * 8u; }

}  // namespace

void emit_plane_load_cpp(ByteBuffer& out, u32 slot, u32 side, u32 bank) {
    out.appendf("    g%d = %c[%u];\n", static_cast<int>(slot), (side & 1u) ? 'd' : 'v', bank & 63u);
}

void emit_plane_load_x86_text(ByteBuffer& out, u32 slot, u32 side, u32 bank) {
    out.appendf("    mov    %s, qword ptr [%s + %u]\n", kX86SlotRegister[slot & 3u], (side & 1u) ? "rsi" : "rdi",
                plane_offset(bank));
}

void encode_plane_load_x86(u8 bytes[7], u32 slot, u32 side, u32 bank) {
    const u32 disp = plane_offset(bank);
    bytes[0] = 0x4C;  // REX.W + REX.R: 64-bit load into r8..r15
    bytes[1] = 0x8B;  // mov r64, r/m64
    // The displacement always takes four bytes, even for bank 0, which fixes the length at seven.
    // Slot 2 on side 1 gives 0x80 | 0x10 | 6 = 0x96, r10 loaded through rsi.
    bytes[2] = static_cast<u8>(0x80u | (slot & 3u) << 3 | ((side & 1u) ? 6u : 7u));  // [rsi|rdi + disp32]
    bytes[3] = static_cast<u8>(disp);
    bytes[4] = static_cast<u8>(disp >> 8);
    bytes[5] = static_cast<u8>(disp >> 16);
    bytes[6] = static_cast<u8>(disp >> 24);
}

void emit_plane_load_x86_code(ByteBuffer& out, u32 slot, u32 side, u32 bank) {
    u8 bytes[7];
    encode_plane_load_x86(bytes, slot, side, bank);
    out.append_n(bytes, sizeof bytes);
}

void emit_plane_load_arm64_text(ByteBuffer& out, u32 slot, u32 side, u32 bank) {
    out.appendf("    ldr     %s, [%s, #%u]\n", kArm64SlotRegister[slot & 1u], (side & 1u) ? "x1" : "x0",
                plane_offset(bank));
}

// The immediate counts 8-byte units, so the bank goes in unscaled, while the text form prints
// bytes. Slot 1, side 1, bank 3 gives 0xF9400C2F, printed as #24.
u32 encode_plane_load_arm64(u32 slot, u32 side, u32 bank) {
    // LDR Xt, [Xn, #imm12 * 8]
    return 0xF9400000u | (bank & 63u) << 10 | (side & 1u) << 5 | (14u + (slot & 1u));
}

void emit_plane_load_arm64_code(ByteBuffer& out, u32 slot, u32 side, u32 bank) {
    const u32 word = encode_plane_load_arm64(slot, side, bank);
    const u8 bytes[4] = {static_cast<u8>(word), static_cast<u8>(word >> 8), static_cast<u8>(word >> 16),
                         static_cast<u8>(word >> 24)};
    out.append_n(bytes, sizeof bytes);
}

void emit_plane_pointer_declarations(ByteBuffer& out, u32 used_mask) {
    if (used_mask == 0) return;
    out.append("    void ");
    const char* prefix = "";
    for (int k = 0; k < 32; ++k) {
        if (!(used_mask >> k & 1u)) continue;
        out.appendf("%s*g%d", prefix, k);
        prefix = ", ";
    }
    out.append(";\n");
}

}  // namespace vexang
