// BinAvx512F64Processor from construction to the hand-over of its kernel, and the encoders every
// instruction goes through: EVEX in memory, register and gather form, two-byte VEX for the mask
// registers, the plane-pointer load and the immediate broadcasts.
#include <cstdlib>
#include <cstring>
#include <new>

#include "processor/avx512/bin_avx512_processor.h"

namespace vexang {

namespace {

// Appends one whole instruction with a single capacity check.
template <size_t N>
inline void put_instruction(ByteBuffer& b, const u8 (&bytes)[N]) {
    char* tail = b.reserve_tail(N);
    // Growth failure leaves the buffer as it was. Since an instruction is appended whole or not at
    // all, its bytes never end halfway.
    if (!tail) return;  // a failed growth: the kernel is dropped
    std::memcpy(tail, bytes, N);
    b.length += N;
    // The zero lies one past length, so it is not counted as code.
    b.data[b.length] = 0;
}

// EVEX stores its register extension bits inverted. Register 17 (binary 10001) gives 1 for bit 3
// and 0 for bit 4.
inline u8 bit_not(u32 x, u32 n) { return static_cast<u8>(((x >> n) & 1u) ^ 1u); }

// vvvv is also stored inverted, so an instruction without that operand passes 0 and gets the
// required 1111. With w = 1, vvvv = 0 and pp = 1 the byte is 0xFD.
inline u8 evex_p1(u8 w, u16 vvvv, u8 pp) {
    return static_cast<u8>((w & 1u) << 7 | (~vvvv & 15u) << 3 | 0x04u | (pp & 3u));
}

// Bit 4 of vvvv goes here, apart from its low four bits in evex_p1. The zeroing bit stays clear,
// so under a nonzero mask the lanes switched off keep their old destination value.
inline u8 evex_p2(u8 length, u8 broadcast, u16 vvvv, u8 mask) {
    return static_cast<u8>((length & 3u) << 5 | (broadcast & 1u) << 4 | bit_not(vvvv, 4) << 3 | (mask & 7u));
}

}  // namespace

BinAvx512F64Processor::BinAvx512F64Processor(u8 kind) {
    code = new (std::nothrow) ByteBuffer();
    if (!code) {
        record_failure();
        // The other methods dereference code without a check, so construction must not finish
        // without a buffer.
        std::abort();
    }
    std::memset(name, 0, sizeof name);
    failed = 0;
    f32 = kind == ProcJitAvx512F32 ? 1 : 0;
    reverse_kernel = 0;
    bank_cache.reset();
    exp_base = log_base = pow_base = hyperbolic_base = erf_base = 0;
    trig_base = inverse_trig_base = atan2_cbrt_base = inverse_hyperbolic_base = divide_base = 0;
    scratch_base = 0;
}

BinAvx512F64Processor::~BinAvx512F64Processor() { delete code; }

void BinAvx512F64Processor::begin_kernel(const char* kernel_name, u32, u32, u32) {
    copy_entry_name(name, kernel_name);
    // r8-r11 hold no plane pointers on entry to a kernel. An entry kept from the previous one
    // would suppress a load this kernel needs.
    bank_cache.reset();
}

void BinAvx512F64Processor::end_kernel() {
    const u8 bytes[4] = {0xC5, 0xF8, 0x77, 0xC3};  // vzeroupper; ret
    put_instruction(*code, bytes);
}

void BinAvx512F64Processor::take_artifact(KernelArtifact* out) {
    // Whatever out held is overwritten, not released. The clearing also sets the fields not
    // assigned below to zero.
    std::memset(out, 0, sizeof *out);
    out->kind = f32 ? ProcJitAvx512F32 : ProcJitAvx512F64;
    copy_entry_name(out->entry_name, name);
    artifact_take_code(out, *code);
    name[0] = 0;
}

// ---- encoders --------------------------------------------------------------------------------------

void BinAvx512F64Processor::evex_mem(u8 map, u8 w, u8 pp, u8 length, u8 opcode, u16 reg, u16 vvvv, u16 base,
                                     u32 disp32, u8 mask, u8 broadcast) {
    evex_mem(*code, map, w, pp, length, opcode, reg, vvvv, base, disp32, mask, broadcast);
}

void BinAvx512F64Processor::evex_mem(ByteBuffer& out, u8 map, u8 w, u8 pp, u8 length, u8 opcode, u16 reg, u16 vvvv,
                                     u16 base, u32 disp32, u8 mask, u8 broadcast) {
    // The constant 0x40 is the inverted index bit, meaning no index register. ModRM mode 10 always
    // takes a full disp32, which EVEX does not scale as it does disp8. A base whose low three bits
    // are 100 (rsp, r12) would announce a SIB byte, so it cannot be used. For reg 17, base r9 and
    // map 1 the second byte is 0xC1.
    const u8 bytes[10] = {0x62,
                          static_cast<u8>(bit_not(reg, 3) << 7 | 0x40u | bit_not(base, 3) << 5 | bit_not(reg, 4) << 4 |
                                          (map & 3u)),
                          evex_p1(w, vvvv, pp),
                          evex_p2(length, broadcast, vvvv, mask),
                          opcode,
                          static_cast<u8>(0x80u | (reg & 7u) << 3 | (base & 7u)),
                          static_cast<u8>(disp32),
                          static_cast<u8>(disp32 >> 8),
                          static_cast<u8>(disp32 >> 16),
                          static_cast<u8>(disp32 >> 24)};
    put_instruction(out, bytes);
}

void BinAvx512F64Processor::evex_rr(u8 map, u8 w, u8 pp, u8 length, u8 opcode, u16 reg, u16 vvvv, u16 rm,
                                    u8 mask) {
    evex_rr(*code, map, w, pp, length, opcode, reg, vvvv, rm, mask);
}

void BinAvx512F64Processor::evex_rr(ByteBuffer& out, u8 map, u8 w, u8 pp, u8 length, u8 opcode, u16 reg, u16 vvvv,
                                    u16 rm, u8 mask) {
    // With no index register in this form, the X bit carries bit 4 of rm, which is how zmm16-zmm31
    // are reached as the last operand.
    const u8 bytes[6] = {0x62,
                         static_cast<u8>(bit_not(reg, 3) << 7 | bit_not(rm, 4) << 6 | bit_not(rm, 3) << 5 |
                                         bit_not(reg, 4) << 4 | (map & 3u)),
                         evex_p1(w, vvvv, pp),
                         evex_p2(length, 0, vvvv, mask),
                         opcode,
                         static_cast<u8>(0xC0u | (reg & 7u) << 3 | (rm & 7u))};
    put_instruction(out, bytes);
}

void BinAvx512F64Processor::evex_gather(u16 dst, u16 base, u16 index, u8 mask, u32 disp32) {
    // The index is a vector register, so its bit 4 goes into the place evex_p2 uses for vvvv.
    // ModRM rm = 100 calls for the SIB byte, whose top bits 11 scale by 8. The mask must be k1-k7
    // and dst must differ from index, or the processor raises an invalid-opcode fault.
    const u8 bytes[11] = {0x62,
                          static_cast<u8>(bit_not(dst, 3) << 7 | bit_not(index, 3) << 6 | bit_not(base, 3) << 5 |
                                          bit_not(dst, 4) << 4 | 0x02u),
                          0xFD,
                          static_cast<u8>(0x40u | bit_not(index, 4) << 3 | (mask & 7u)),
                          0x93,
                          static_cast<u8>(0x84u | (dst & 7u) << 3),
                          static_cast<u8>(0xC0u | (index & 7u) << 3 | (base & 7u)),
                          static_cast<u8>(disp32),
                          static_cast<u8>(disp32 >> 8),
                          static_cast<u8>(disp32 >> 16),
                          static_cast<u8>(disp32 >> 24)};
    put_instruction(*code, bytes);
}

void BinAvx512F64Processor::vex2_rr(u8 opcode, u8 l, u16 reg, u16 vvvv, u16 rm) {
    vex2_rr(*code, opcode, l, reg, vvvv, rm);
}

void BinAvx512F64Processor::vex2_rr(ByteBuffer& out, u8 opcode, u8 l, u16 reg, u16 vvvv, u16 rm) {
    // This short prefix has no extension bits for rm, and the fixed 0x80 means reg is below 8,
    // which is enough for k0-k7. With l = 1 and vvvv = 2 the second byte is 0xEC.
    const u8 bytes[4] = {0xC5, static_cast<u8>(0x80u | (~vvvv & 15u) << 3 | (l & 1u) << 2), opcode,
                         static_cast<u8>(0xC0u | (reg & 7u) << 3 | (rm & 7u))};
    put_instruction(out, bytes);
}

u8 BinAvx512F64Processor::bank_base(u8 side, u8 bank) {
    const PlaneSlot s = bank_cache.acquire(side, bank);
    // The load is emitted at the point of first use. Later uses can rely on it because kernels
    // have no branches that could skip it.
    if (s.needs_load) emit_plane_load_x86_code(*code, s.slot, side, bank);
    // Slots 0-3 map to r8-r11. Both tables share these four registers, so a later call may
    // reassign this one; use the result before asking for another plane.
    return static_cast<u8>(8 + s.slot);
}

void BinAvx512F64Processor::broadcast_imm32(u16 zmm, u32 imm) {
    code->put_u8(0xB8);  // mov eax, imm32
    code->put_u32(imm);
    // rm 0 names eax here. The value passes through the low lane of the destination itself, so rax
    // is the only other register overwritten.
    evex_rr(1, 0, 1, 0, 0x6E, zmm, 0, 0, 0);    // vmovd xmm, eax
    evex_rr(2, 0, 1, 2, 0x18, zmm, 0, zmm, 0);  // vbroadcastss zmm, xmm
}

void BinAvx512F64Processor::broadcast_imm64(u16 zmm, u64 imm) {
    code->put_u8(0x48);  // mov rax, imm64
    code->put_u8(0xB8);
    code->put_u64(imm);
    // W = 1 turns the same opcode into the 64-bit move from rax.
    evex_rr(1, 1, 1, 0, 0x6E, zmm, 0, 0, 0);    // vmovq xmm, rax
    evex_rr(2, 1, 1, 2, 0x19, zmm, 0, zmm, 0);  // vbroadcastsd zmm, xmm
}

bool BinAvx512F64Processor::displacement(u64 slot, u64 size, u32& out) {
    u64 bytes;
    // The overflow test comes first because a wrapped product could look small enough. The limit
    // exists because the processor sign-extends disp32. With size 64, slot 33554431 gives
    // 0x7FFFFFC0 and passes, while 33554432 gives 0x80000000 and fails. On failure out is left
    // unset, so the caller must not use it.
    if (__builtin_mul_overflow(slot, size, &bytes) || bytes > 0x7FFFFFFFu) {
        failed = 1;
        return false;
    }
    out = static_cast<u32>(bytes);
    return true;
}

}  // namespace vexang
