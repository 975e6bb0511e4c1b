// The array lookups of the x86 assembly texts (see asm_x86_arrays.h). Each lookup first checks
// every argument it would print, then prints; the AVX2 and AVX-512 forms differ line by line (masks
// in vector registers and blendv, or in k registers and masked blends), so each step prints its
// own pair.
#include "processor/asm_x86/asm_x86_arrays.h"

namespace vexang::processor {

namespace {

// The assembler encodes a displacement as a signed 32-bit number, so a byte offset above this
// limit would not fit.
constexpr u64 kMaxDisplacement = 0x7FFFFFFF;
// Counts doubles, not bytes: 8 * 0xFFFFFFF = 0x7FFFFFF8, the last multiple of 8 that still fits
// kMaxDisplacement.
constexpr u64 kMaxTableOffset = 0xFFFFFFF;
constexpr u32 kValueSide = 0, kConstantPlane = 0;

using ull = unsigned long long;

// A slot of such a plane holds a whole row of lanes (32 or 64 bytes). A slot of another plane that
// passes element_ok is one 8-byte value shared by all lanes.
inline bool vector_plane(u32 plane) { return (plane & 4) != 0; }
// A bool plane holds one byte per lane: no element of a double or integer list lives there.
inline bool bool_plane(u32 plane) { return (plane & 8) != 0 && (plane & 2) == 0; }

// 1 + floor(log2 n): the passes that bring [0, n] down to one position (n > 0).
u32 search_passes(i64 n) { return 64u - static_cast<u32>(__builtin_clzll(static_cast<u64>(n))); }

// The limit is divided instead of the slot being multiplied, so a huge slot cannot overflow past
// the test. With 64-byte rows the last accepted slot is 33554431, at byte 2147483584.
bool element_ok(const ArrayElementRef& e, u64 row) {
    if (!e.is_variable) return e.constant_index <= kMaxDisplacement / 8;
    if (bool_plane(e.bank)) return false;
    return e.slot <= kMaxDisplacement / (vector_plane(e.bank) ? row : 8);
}

// Runs over the whole list before a Printer exists, so a refused lookup leaves the text untouched.
bool elements_ok(const ArrayElementRef* elements, i64 n, u64 row) {
    for (i64 j = 0; j < n; ++j)
        if (!element_ok(elements[j], row)) return false;
    return true;
}

// Holds the register convention the lookups share. AVX2 keeps the clamped index or lo in ymm15, hi
// in ymm0 and mid in ymm1; AVX-512 uses zmm0 for the index or lo, zmm1 for hi and zmm2 for mid.
// Index, key and destination registers must lie outside this scratch set, since the helpers
// overwrite it without saving.
struct Printer {
    const X86ArrayText& t;
    ByteBuffer& b;
    bool z;           // AVX-512
    const char* v;    // "ymm" or "zmm"
    u64 row;          // bytes of a vector-plane slot
    explicit Printer(const X86ArrayText& text)
        : t(text), b(*text.text), z(text.avx512), v(text.avx512 ? "zmm" : "ymm"), row(text.avx512 ? 64 : 32) {}

    // May append a pointer load to the same text, so call it before appending the instruction that
    // uses the returned name.
    const char* pointer(u32 plane) { return t.bank_pointer(t.processor, kValueSide, plane); }

    // Every lane of register r = k (through rax).
    void broadcast(u16 r, i64 k) {
        // Goes through the low lane of r itself, so rax and r are the only registers it changes.
        b.appendf("    movabs rax, %lld\n    vmovq  xmm%u, rax\n    vbroadcastsd %s%u, xmm%u\n", static_cast<long long>(k),
                  r, v, r, r);
    }
    void zero(u16 r) {
        if (z) b.appendf("    vpxorq   zmm%u, zmm%u, zmm%u\n", r, r, r);
        else b.appendf("    vpxor    ymm%u, ymm%u, ymm%u\n", r, r, r);
    }

    // The clamped index into ymm15 (AVX2) or zmm0 (AVX-512).
    void index_clamp(u16 g, i64 n) {
        // Both forms raise negative lanes to 0 first, then cut at n - 1: with n = 5, index -3
        // becomes 0 and 9 becomes 4. Register g is only read, which lets a caller reuse it as the
        // destination afterwards.
        const i64 m = n > 0 ? n - 1 : 0;
        if (z) {
            b.appendf("    vpxorq   zmm%u, zmm%u, zmm%u\n    vpmaxsq  zmm%u, zmm%u, zmm%u\n", 1, 1, 1, 0, g, 1);
            broadcast(1, m);
            b.appendf("    vpminsq  zmm%u, zmm%u, zmm%u\n", 0, 0, 1);
        } else {
            // AVX2 has no 64-bit min or max. The mask 0 > g clears negative lanes through vpandn,
            // then a second compare selects the lanes above m and blendv replaces them with m.
            b.appendf("    vpxor    ymm%u, ymm%u, ymm%u\n    vpcmpgtq ymm%u, ymm%u, ymm%u\n    vpandn   ymm%u, ymm%u, ymm%u\n",
                      0, 0, 0, 1, 0, g, 15, 1, g);
            broadcast(0, m);
            b.appendf("    vpcmpgtq ymm%u, ymm%u, ymm%u\n    vblendvpd ymm%u, ymm%u, ymm%u, ymm%u\n", 1, 15, 0, 15, 15, 0, 1);
        }
    }
    u16 clamp_register() const { return z ? 0 : 15; }

    // Element e into every lane of r (its own lane of a vector plane).
    void load_element(u16 r, const ArrayElementRef& e) {
        // Expects an element that passed element_ok; the displacement is not checked again here.
        // The load is unaligned, so the row needs no particular alignment.
        if (e.is_variable && vector_plane(e.bank)) {
            const char* R = pointer(e.bank);
            b.appendf("    vmovupd %s%u, [%s + %llu]\n", v, r, R, static_cast<ull>(e.slot * row));
            return;
        }
        const u64 at = e.is_variable ? e.slot * 8 : e.constant_index * 8;
        const char* R = pointer(e.is_variable ? e.bank : kConstantPlane);
        b.appendf("    vbroadcastsd %s%u, qword ptr [%s + %llu]\n", v, r, R, static_cast<ull>(at));
    }

    // lo = 0, hi = n: AVX2 ymm15 and ymm0, AVX-512 zmm0 and zmm1.
    void search_bounds(i64 n) {
        // hi starts at n, not n - 1, so that a key above every entry can end at n.
        if (z) {
            zero(0);
            broadcast(1, n);
        } else {
            zero(15);
            broadcast(0, n);
        }
    }
    // mid = (lo + hi) >> 1 into ymm1 / zmm2.
    void midpoint() {
        // lo and hi stay within [0, n], so the sum is not negative and a logical shift halves it
        // correctly; AVX2 has no arithmetic 64-bit right shift.
        if (z) b.appendf("    vpaddq   zmm%u, zmm%u, zmm%u\n    vpsrlq   zmm%u, zmm%u, 1\n", 2, 0, 1, 2, 2);
        else b.appendf("    vpaddq   ymm%u, ymm%u, ymm%u\n    vpsrlq   ymm%u, ymm%u, 1\n", 1, 15, 0, 1, 1);
    }
    void result(u16 d) { b.appendf("    vmovapd %s%u, %s%u\n", v, d, v, z ? 0 : 15); }
};

// Strides 1 and 2 are the ones the lookups can print: the index is used as it is or added to
// itself once.
bool table_ok(u64 offset, u32 stride) { return (stride == 1 || stride == 2) && offset <= kMaxTableOffset; }

}  // namespace

// Starts with element 0 in every lane, then lets each later element overwrite the lanes whose
// clamped index equals its position. With three elements, index 7 is clamped to 2 and takes the
// last one. A lane at 0 matches no later j and keeps element 0.
bool x86_text_select_by_index(const X86ArrayText& t, u16 d, const ArrayElementRef* elements, i64 n, u16 index) {
    if (n <= 0 || n > kX86TextMaxSelectElements || !elements_ok(elements, n, t.avx512 ? 64 : 32)) return false;
    Printer p(t);
    p.index_clamp(index, n);
    p.load_element(d, elements[0]);
    for (i64 j = 1; j < n; ++j) {
        if (p.z) {
            p.broadcast(1, j);
            p.b.appendf("    vpcmpeqq k%u, zmm%u, zmm%u\n", 1, 0, 1);
            p.load_element(2, elements[j]);
            p.b.appendf("    vblendmpd zmm%u {k%u}, zmm%u, zmm%u\n", d, 1, d, 2);
        } else {
            // ymm0 holds j and then the mask made from it, so j is broadcast anew for each
            // element.
            p.broadcast(0, j);
            p.b.appendf("    vpcmpeqq ymm%u, ymm%u, ymm%u\n", 0, 15, 0);
            p.load_element(1, elements[j]);
            p.b.appendf("    vblendvpd ymm%u, ymm%u, ymm%u, ymm%u\n", d, d, 1, 0);
        }
    }
    return true;
}

bool x86_text_read_table(const X86ArrayText& t, u16 d, u64 offset, u32 stride, i64 n, u16 index) {
    if (!table_ok(offset, stride)) return false;
    Printer p(t);
    if (n <= 0) {
        // An empty table: nothing is read, the lanes are 0 as the interpreter's.
        p.zero(d);
        return true;
    }
    p.index_clamp(index, n);
    const u16 c = p.clamp_register();
    // Doubling the index lets the fixed scale of 8 cover stride 2. For offset 10 and index 3 the
    // address is 6 * 8 + 80 = 128 bytes, which is pool entry 16.
    if (stride == 2) p.b.appendf("    vpaddq   %s%u, %s%u, %s%u\n", p.v, c, p.v, c, p.v, c);
    const char* R = p.pointer(kConstantPlane);
    // A gather reads just the lanes set in its mask and clears the mask as it completes, so an
    // all-ones mask is made right before it. AVX2 also faults when destination, index and mask
    // share a register.
    if (p.z)
        p.b.appendf("    kxnorw   k%u, k0, k0\n    vgatherqpd zmm%u{k%u}, [%s + zmm%u*8 + %llu]\n", 1, d, 1, R, 0,
                    static_cast<ull>(8 * offset));
    else
        p.b.appendf("    vpcmpeqd ymm%u, ymm%u, ymm%u\n    vgatherqpd ymm%u, [%s + ymm%u*8 + %llu], ymm%u\n", 0, 0, 0, d,
                    R, 15, static_cast<ull>(8 * offset), 0);
    return true;
}

// Each lane runs its own binary search over [lo, hi], and lo is the answer once the two meet. The
// number of passes depends on n alone, so lanes that finish early must be held still.
bool x86_text_lower_bound_table(const X86ArrayText& t, u16 d, u64 offset, u32 stride, i64 n, u16 x) {
    if (!table_ok(offset, stride)) return false;
    Printer p(t);
    if (n <= 0) {
        p.zero(d);
        return true;
    }
    const char* R = p.pointer(kConstantPlane);
    const ull at = 8 * offset;
    p.search_bounds(n);
    // For n = 5 this is 3: the interval [0, 5] shrinks to at most [0, 2], then [0, 1], then a
    // single position.
    const u32 passes = search_passes(n);
    for (u32 s = 0; s < passes; ++s) {
        p.midpoint();
        if (p.z) {
            // Register 4 takes the doubled index because the plain mid is still needed to update
            // the bounds.
            u16 q = 2;
            if (stride == 2) {
                p.b.appendf("    vpaddq   zmm%u, zmm%u, zmm%u\n", 4, 2, 2);
                q = 4;
            }
            // k1 marks lanes with hi > lo, and the gather gets a copy in k2 because it clears its
            // mask. A finished lane must not read: with n = 5 it can reach lo = hi = 5 after two
            // passes, and its mid would lie past the table. k3 then marks active lanes whose entry
            // is below x, k2 the other active ones. hi takes mid before mid is raised by
            // subtracting all-ones (-1), and lo takes mid + 1. Predicate 17 is an ordered
            // less-than, so NaN moves hi.
            p.b.appendf("    vpcmpq   k%u, zmm%u, zmm%u, 6\n    kmovw    k%u, k%u\n"
                        "    vgatherqpd zmm%u{k%u}, [%s + zmm%u*8 + %llu]\n    vcmppd   k%u, zmm%u, zmm%u, 17\n"
                        "    kandw    k%u, k%u, k%u\n    kandnw   k%u, k%u, k%u\n    vpblendmq zmm%u {k%u}, zmm%u, zmm%u\n"
                        "    vpternlogq zmm%u, zmm%u, zmm%u, 255\n    vpsubq   zmm%u, zmm%u, zmm%u\n"
                        "    vpblendmq zmm%u {k%u}, zmm%u, zmm%u\n",
                        1, 1, 0, 2, 1, 3, 2, R, q, at, 3, 3, x, 3, 3, 1, 2, 3, 1, 1, 2, 1, 2, 3, 3, 3, 2, 2, 3, 0, 3, 0, 2);
        } else {
            u16 q = 1;
            if (stride == 2) {
                p.b.appendf("    vpaddq   ymm%u, ymm%u, ymm%u\n", 4, 1, 1);
                q = 4;
            }
            // The same step with vector masks. The gather clears ymm3, so hi > lo is computed
            // again before it limits the comparison. A true lane of the mask is -1, so subtracting
            // ymm2 gives mid + 1 exactly where lo will take it.
            p.b.appendf("    vpcmpgtq ymm%u, ymm%u, ymm%u\n    vgatherqpd ymm%u, [%s + ymm%u*8 + %llu], ymm%u\n"
                        "    vcmppd   ymm%u, ymm%u, ymm%u, 17\n    vpcmpgtq ymm%u, ymm%u, ymm%u\n"
                        "    vpand    ymm%u, ymm%u, ymm%u\n    vpandn   ymm%u, ymm%u, ymm%u\n"
                        "    vblendvpd ymm%u, ymm%u, ymm%u, ymm%u\n    vpsubq   ymm%u, ymm%u, ymm%u\n"
                        "    vblendvpd ymm%u, ymm%u, ymm%u, ymm%u\n",
                        3, 0, 15, 2, R, q, at, 3, 2, 2, x, 3, 0, 15, 2, 2, 3, 3, 2, 3, 0, 0, 1, 3, 1, 1, 2, 15, 15, 1, 2);
        }
    }
    p.result(d);
    return true;
}

// Tries the gather form first, as it costs one read per pass whatever the length of the list; the
// scattered form loads all n elements in every pass.
bool x86_text_lower_bound_vars(const X86ArrayText& t, u16 d, const ArrayElementRef* elements, i64 n, u16 x) {
    if (n <= 0) return false;
    const u64 row = t.avx512 ? 64 : 32;
    const ArrayElementRef& e0 = elements[0];
    // Consecutive means variables of one plane in rising slots without a gap. A list that starts
    // with a constant takes the scattered form even if its pool indices are consecutive.
    bool contiguous = e0.is_variable != 0;
    for (i64 j = 1; contiguous && j < n; ++j)
        contiguous = elements[j].is_variable && elements[j].bank == e0.bank && elements[j].slot == e0.slot + static_cast<u64>(j);
    if (!contiguous && n > kX86TextMaxScatteredElements) return false;
    // A consecutive list needs only its first element's displacement; a scattered one every element's.
    if (!(contiguous ? element_ok(e0, row) : elements_ok(elements, n, row))) return false;
    Printer p(t);
    const bool rows = contiguous && vector_plane(e0.bank);
    const ull base = contiguous ? e0.slot * (rows ? row : 8) : 0;
    const char* R = nullptr;
    // The base pointer is bound once for all passes, which holds because the gather form asks for
    // no other plane in between. The scattered form leaves R null and lets load_element bind a
    // pointer for each element.
    if (p.z) {
        if (contiguous) R = p.pointer(e0.bank);
        p.search_bounds(n);
    } else {
        p.search_bounds(n);
        if (contiguous) R = p.pointer(e0.bank);
    }
    // In a vector plane each lane has its own copy of an element, so the gather index must include
    // the lane number. Register 5 keeps these numbers through all passes; the scattered form,
    // which uses it as a temporary, never runs together with this one.
    if (rows) {
        // The lane numbers 0 .. W - 1, one per lane, in register 5.
        if (p.z)
            p.b.appendf("    movabs rax, %lld\n    vmovq  xmm%u, rax\n    vpmovzxbq zmm%u, xmm%u\n", 506097522914230528LL, 5,
                        5, 5);
        else
            p.b.appendf("    mov    eax, 50462976\n    vmovd  xmm%u, eax\n    vpmovzxbq ymm%u, xmm%u\n", 5, 5, 5);
    }
    const u32 passes = search_passes(n);
    for (u32 s = 0; s < passes; ++s) {
        if (p.z) {
            p.b.appendf("    vpaddq   zmm%u, zmm%u, zmm%u\n    vpsrlq   zmm%u, zmm%u, 1\n    vpcmpq   k%u, zmm%u, zmm%u, 6\n",
                        2, 0, 1, 2, 2, 1, 1, 0);
        } else {
            p.midpoint();
        }
        // For AVX2, mid = 2 in lane 3 gives index 2 * 4 + 3 = 11, or byte 88: row 2 at 64 plus 24
        // within it.
        if (contiguous) {
            // Element mid (lane l of it in a vector plane: index mid * W + l) of every active lane.
            if (rows)
                p.b.appendf("    vpsllq   %s%u, %s%u, %d\n    vpaddq   %s%u, %s%u, %s%u\n", p.v, 4, p.v, p.z ? 2 : 1,
                            p.z ? 3 : 2, p.v, 4, p.v, 4, p.v, 5);
            else
                p.b.appendf("    vmovapd  %s%u, %s%u\n", p.v, 4, p.v, p.z ? 2 : 1);
            if (p.z) {
                p.b.appendf("    kmovw    k%u, k%u\n    vgatherqpd zmm%u{k%u}, [%s + zmm%u*8 + %llu]\n", 2, 1, 3, 2, R, 4,
                            base);
            } else {
                p.b.appendf("    vpcmpgtq ymm%u, ymm%u, ymm%u\n    vgatherqpd ymm%u, [%s + ymm%u*8 + %llu], ymm%u\n", 3,
                            0, 15, 2, R, 4, base, 3);
                // The gather has cleared ymm3, and the bounds update below needs the active lanes
                // again.
                p.b.appendf("    vpcmpgtq ymm%u, ymm%u, ymm%u\n", 3, 0, 15);
            }
        } else {
            // Element mid assembled per lane from the whole list.
            const u16 value = p.z ? 3 : 2;
            // A finished lane may have mid = n, which matches no j and leaves element 0 in place;
            // the active mask discards that value below.
            p.load_element(value, elements[0]);
            for (i64 j = 1; j < n; ++j) {
                if (p.z) {
                    p.broadcast(4, j);
                    p.b.appendf("    vpcmpeqq k%u, zmm%u, zmm%u\n", 2, 2, 4);
                    p.load_element(5, elements[j]);
                    p.b.appendf("    vblendmpd zmm%u {k%u}, zmm%u, zmm%u\n", 3, 2, 3, 5);
                } else {
                    p.broadcast(3, j);
                    p.b.appendf("    vpcmpeqq ymm%u, ymm%u, ymm%u\n", 3, 1, 3);
                    p.load_element(4, elements[j]);
                    p.b.appendf("    vblendvpd ymm%u, ymm%u, ymm%u, ymm%u\n", 2, 2, 4, 3);
                }
            }
            // ymm3 served as the equality mask in the loop above, so the active mask can be made
            // only now. AVX-512 keeps it in k1 throughout.
            if (!p.z) p.b.appendf("    vpcmpgtq ymm%u, ymm%u, ymm%u\n", 3, 0, 15);
        }
        // The same bounds update as in the table search, with register 4 as the temporary. hi must
        // be blended before mid is incremented in place.
        if (p.z)
            p.b.appendf("    vcmppd   k%u, zmm%u, zmm%u, 17\n    kandw    k%u, k%u, k%u\n    kandnw   k%u, k%u, k%u\n"
                        "    vpblendmq zmm%u {k%u}, zmm%u, zmm%u\n    vpternlogq zmm%u, zmm%u, zmm%u, 255\n"
                        "    vpsubq   zmm%u, zmm%u, zmm%u\n    vpblendmq zmm%u {k%u}, zmm%u, zmm%u\n",
                        3, 3, x, 3, 3, 1, 2, 3, 1, 1, 2, 1, 2, 4, 4, 4, 2, 2, 4, 0, 3, 0, 2);
        else
            p.b.appendf("    vcmppd   ymm%u, ymm%u, ymm%u, 17\n    vpand    ymm%u, ymm%u, ymm%u\n"
                        "    vpandn   ymm%u, ymm%u, ymm%u\n    vblendvpd ymm%u, ymm%u, ymm%u, ymm%u\n"
                        "    vpsubq   ymm%u, ymm%u, ymm%u\n    vblendvpd ymm%u, ymm%u, ymm%u, ymm%u\n",
                        4, 2, x, 4, 4, 3, 3, 4, 3, 0, 0, 1, 3, 1, 1, 4, 15, 15, 1, 4);
    }
    p.result(d);
    return true;
}

}  // namespace vexang::processor
