// The encoders of the x86-64 VEX generator: three-byte VEX in register and memory form, the one
// gather it uses, the plane-pointer load and the immediate broadcasts. Each instruction is
// assembled in place and appended with one capacity check.
#include <cstring>

#include "processor/x86/bin_avx2_processor.h"

namespace vexang {

namespace {

inline u8 vex_byte1(u32 reg, u32 rm, u32 map) {
    return static_cast<u8>((reg < 8 ? 0x80u : 0u) | 0x40u | (rm < 8 ? 0x20u : 0u) | map);
}

inline u8 vex_byte2(u32 w, u32 vvvv, u32 l, u32 pp) {
    return static_cast<u8>(w << 7 | (~vvvv & 15u) << 3 | l << 2 | pp);
}

// Appends one whole instruction with a single capacity check (the copy of a fixed size is inlined).
template <size_t N>
inline void put_instruction(ByteBuffer& b, const u8 (&bytes)[N]) {
    char* tail = b.reserve_tail(N);
    if (!tail) return;  // a failed growth: the kernel is dropped
    std::memcpy(tail, bytes, N);
    b.length += N;
    b.data[b.length] = 0;
}

}  // namespace

void BinAvx2F64Processor::vex3_rr(ByteBuffer& b, u32 map, u32 w, u32 pp, u32 l, u8 opcode, u32 reg, u32 vvvv,
                                  u32 rm) {
    const u8 bytes[5] = {0xC4, vex_byte1(reg, rm, map), vex_byte2(w, vvvv, l, pp), opcode,
                         static_cast<u8>(0xC0u | (reg & 7u) << 3 | (rm & 7u))};
    put_instruction(b, bytes);
}

void BinAvx2F64Processor::vex3_mem(ByteBuffer& b, u32 map, u32 w, u32 pp, u32 l, u8 opcode, u32 reg, u32 vvvv,
                                   u32 base, i32 disp32) {
    const u32 d = static_cast<u32>(disp32);
    const u8 bytes[9] = {0xC4,
                         vex_byte1(reg, base, map),
                         vex_byte2(w, vvvv, l, pp),
                         opcode,
                         static_cast<u8>(0x80u | (reg & 7u) << 3 | (base & 7u)),
                         static_cast<u8>(d),
                         static_cast<u8>(d >> 8),
                         static_cast<u8>(d >> 16),
                         static_cast<u8>(d >> 24)};
    put_instruction(b, bytes);
}

void BinAvx2F64Processor::vex3_gather(ByteBuffer& b, u32 dst, u32 base, u32 index, u32 mask, i32 disp32) {
    const u32 d = static_cast<u32>(disp32);
    const u8 bytes[10] = {0xC4,
                          static_cast<u8>((dst < 8 ? 0x80u : 0u) | (index < 8 ? 0x40u : 0u) | (base < 8 ? 0x20u : 0u) |
                                          0x02u),
                          static_cast<u8>(0x85u | (~mask & 15u) << 3),
                          0x93,
                          static_cast<u8>(0x84u | (dst & 7u) << 3),
                          static_cast<u8>(0xC0u | (index & 7u) << 3 | (base & 7u)),
                          static_cast<u8>(d),
                          static_cast<u8>(d >> 8),
                          static_cast<u8>(d >> 16),
                          static_cast<u8>(d >> 24)};
    put_instruction(b, bytes);
}

void BinAvx2F64Processor::broadcast_imm32(ByteBuffer& b, u32 reg, u32 bits) {
    b.put_u8(0xB8);  // mov eax, imm32
    b.put_u32(bits);
    vex3_rr(b, 1, 0, 1, 0, 0x6E, reg, 0, 0);    // vmovd xmm reg, eax
    vex3_rr(b, 2, 0, 1, 1, 0x18, reg, 0, reg);  // vbroadcastss ymm reg, xmm reg
}

void BinAvx2F64Processor::broadcast_imm64(ByteBuffer& b, u32 reg, u64 bits) {
    b.put_u8(0x48);  // mov rax, imm64
    b.put_u8(0xB8);
    b.put_u64(bits);
    vex3_rr(b, 1, 1, 1, 0, 0x6E, reg, 0, 0);    // vmovq xmm reg, rax
    vex3_rr(b, 2, 0, 1, 1, 0x19, reg, 0, reg);  // vbroadcastsd ymm reg, xmm reg
}

u32 BinAvx2F64Processor::bank_base(u32 side, u32 bank) {
    const PlaneSlot s = bank_cache.acquire(side, bank);
    if (s.needs_load) emit_plane_load_x86_code(*code, s.slot, side, bank);
    return 8 + s.slot;
}

}  // namespace vexang
