// The x86-64 machine-code driver: one BinAvx2F64Processor per segment, configured, lowered with the
// variant whose register pool leaves the scratch registers of the segment's operations free, and
// installed chunk by chunk, all or nothing.
#include "compile/x64_driver.h"

#include <atomic>
#include <cstring>

#include "codegen/codegen_context.h"
#include "codegen/lowering_instances.h"
#include "codegen/segment_lowering_core.h"
#include "compile/artifact_install.h"
#include "compile/forward_drivers.h"
#include "processor/x86/bin_avx2_processor.h"
#include "record/double/opcodes.h"

namespace vexang {

namespace {

// Walks the records of [start, end) until match answers true; false when none does or a record
// cannot be read.
template <class Match>
bool scan(const Tape* tape, u64 start, u64 end, Match match) {
    // An empty range or a start at or past the tape's end holds no record, so the answer is no
    // match and no cursor is placed there.
    if (!tape || start >= end || start >= VEXAPI_Ctl_TapeBytes(tape)) return false;
    TapeCursor cur = tape_cursor_at(tape, start);
    DecodedEntry e;
    while (cur.position() < end) {
        if (!cur.read(&e)) return false;
        if (match(e)) return true;
    }
    return false;
}

// The range test relies on SinT to ErfcT being consecutive opcodes; an opcode added between them
// would count as transcendental too.
bool is_transcendental(u8 op) {
    return op == ExpT || op == LogT || op == PowTT || (op >= SinT && op <= ErfcT) || op == Atan2TT || op == CbrtT ||
           op == Expm1T;
}

bool is_array_op(u8 op) { return op >= ArrayGetD0 && op <= ArrayGetI4; }

// A lower bound whose descriptor (the pool entry operand 2 names, read only inside the pool) is
// an array of kind other than 0.
bool lower_bound_over_variables(const Tape* tape, const u64* pool, u64 pool_size, const DecodedEntry& e) {
    if (e.opcode != LowerBound || !pool) return false;
    // The pool index sits above the low four bits of operand 2: 0x35 gives index 3. The bound
    // check has to come before pool[index] is read.
    const u64 index = e.operand2 >> 4;
    if (index >= pool_size) return false;
    ArrayDescriptor d;
    return VEXAPI_Ctl_TapeArrayInfo(tape, pool[index], &d) != 0 && d.kind != 0;
}

std::atomic<i64> g_fail_chunk_install{-1};

// Matched by position with the pointer list in build_segment_x64_jit, so both must keep the same
// order. The values do not simply ascend: 5713 goes to atan2_cbrt_base and the 5609 after it to
// inverse_hyperbolic_base.
constexpr u64 kGroupBases[10] = {1, 81, 181, 373, 473, 1249, 5413, 5713, 5609, 5953};
constexpr u64 kScratchBase = 8;

}  // namespace

bool segment_has_array_ops(const Tape* tape, u64 start, u64 end) {
    return scan(tape, start, end, [](const DecodedEntry& e) { return is_array_op(e.opcode); });
}

bool segment_has_finite_tests(const Tape* tape, u64 start, u64 end) {
    return scan(tape, start, end, [](const DecodedEntry& e) { return e.opcode == IsFinite || e.opcode == IsInf; });
}

bool segment_has_array_lower_bound(const Tape* tape, u64 start, u64 end) {
    const u64* pool = VEXAPI_Ctl_TapeConstantsData(tape);
    const u64 pool_size = VEXAPI_Ctl_TapeConstantsCount(tape);
    return pool && scan(tape, start, end, [&](const DecodedEntry& e) {
        return lower_bound_over_variables(tape, pool, pool_size, e);
    });
}

bool segment_has_int_round(const Tape* tape, u64 start, u64 end) {
    return scan(tape, start, end, [](const DecodedEntry& e) { return e.opcode == iIntRound; });
}

u8 x64_jit_variant(const Tape* tape, u64 start, u64 end, u8 kind) {
    const bool single = kind == ProcAsmAvx2F32 || kind == ProcAsmAvx512F32 || kind == ProcJitAvx2F32 ||
                        kind == ProcJitAvx512F32;
    // One walk answers every scan: each flag is what its own scan, stopping at its first match or
    // at an unreadable record, would answer.
    const u64* pool = VEXAPI_Ctl_TapeConstantsData(tape);
    const u64 pool_size = VEXAPI_Ctl_TapeConstantsCount(tape);
    const bool divless = !single && divless_enabled();
    bool transcendental = false, lower_bound = false, array = false, round = false, divide = false;
    scan(tape, start, end, [&](const DecodedEntry& e) {
        const u8 op = e.opcode;
        transcendental = transcendental || is_transcendental(op);
        lower_bound = lower_bound || lower_bound_over_variables(tape, pool, pool_size, e);
        array = array || is_array_op(op);
        round = round || op == iIntRound;
        divide = divide || op == DivTT;
        // Stopping early can leave the other flags unset, which does not matter because a
        // transcendental alone already decides for variant 4 below.
        return transcendental;  // nothing outranks it
    });
    // The tests run from the narrowest register pool to the widest, so a segment with several
    // needs gets the pool that meets the strictest one. A double segment with an array read and a
    // DivTT gets 4 when software divide is on and 3 when it is off; a single-precision one gets 1,
    // or 2 if it also has iIntRound.
    if (transcendental || (lower_bound && !single)) return 4;
    // The software divide writes registers 0 to 5 inline: keep them out of the pool.
    if (divless && divide) return 4;
    if (array && !single) return 3;
    if (single && round) return 2;
    return 1;
}

void x64_jit_test_fail_chunk_install(i64 index) { g_fail_chunk_install.store(index); }

void x64_jit_kernel_destroy(X64JitKernel* k) {
    // The artifacts must be destroyed before the array that holds them is freed. The final memset
    // leaves a count of 0, so a second call walks no chunks.
    for (u64 i = 0; i < k->chunk_count; ++i) artifact_destroy(&k->chunk_artifacts[i]);
    engine_free(k->chunk_artifacts);
    engine_free(k->chunk_entries);
    artifact_destroy(&k->artifact);
    std::memset(k, 0, sizeof *k);
}

bool build_segment_x64_jit(X64JitKernel* out, const Tape* tape, const char* name, u64 start, u64 end, u8 kind) {
    std::memset(out, 0, sizeof *out);
    BinAvx2F64Processor p(kind);
    p.set_chunk_limit(kernel_chunk_bytes());
    u64* const bases[10] = {&p.exp_base,        &p.log_base,          &p.pow_base,        &p.hyperbolic_base,
                            &p.erf_base,        &p.trig_base,         &p.inverse_trig_base, &p.atan2_cbrt_base,
                            &p.inverse_hyperbolic_base, &p.divide_base};
    for (int i = 0; i < 10; ++i) *bases[i] = kGroupBases[i];
    p.set_scratch_base(kScratchBase);
    const bool scalar = kind == ProcJitX64ScalarF64;
    // The soft-divide context belongs to the thread and is set again for each build before
    // lowering, since an earlier build on this thread may have been for a kind with other scratch
    // and spill bases.
    set_codegen_tls_context(kSoftDivideConstBase, scalar ? kSoftDivideScratchBaseScalar : kSoftDivideScratchBase,
                            scalar ? kSoftDivideSpillBaseScalar : kSoftDivideSpillBase);

    bool lowered = false;
    switch (x64_jit_variant(tape, start, end, kind)) {
        case 4: lowered = lower_segment_x64_jit_v4(p, name, tape, start, end); break;
        case 3: lowered = lower_segment_x64_jit_v3(p, name, tape, start, end); break;
        case 2: lowered = lower_segment_x64_jit_v2(p, name, tape, start, end); break;
        default: lowered = lower_segment_x64_jit_v1(p, name, tape, start, end); break;
    }
    // No artifact has been taken or installed yet and out is still zeroed, so there is nothing to
    // undo here.
    if (!lowered || p.failed) return false;

    KernelArtifact main;
    p.take_artifact(&main);
    if (!processor::install(main)) {
        artifact_destroy(&main);
        return false;
    }
    const u64 k = p.chunk_count();
    if (k >= 2) {
        // The main artifact is the first chunk, so k = 3 gives n = 2 further artifacts and 3
        // entries: main, artifacts[0], artifacts[1].
        const u64 n = k - 1;
        auto* artifacts = static_cast<KernelArtifact*>(engine_calloc(n, sizeof(KernelArtifact)));
        if (!artifacts) record_failure();
        auto* entries = static_cast<KernelEntryFn*>(engine_calloc(k, sizeof(KernelEntryFn)));
        if (!entries) record_failure();
        if (!artifacts || !entries) {
            engine_free(artifacts);
            engine_free(entries);
            artifact_destroy(&main);
            return false;
        }
        for (u64 i = 0; i < n; ++i) {
            p.chunk_processor(&artifacts[i], i);
            const bool forced = g_fail_chunk_install.load() == static_cast<i64>(i);
            // The install runs before the forced flag is tested, so the test hook exercises the
            // release of an artifact that went through a real install. Cleanup covers 0 to i,
            // including the one that failed; later elements were never filled.
            if (!processor::install(artifacts[i]) || forced) {
                for (u64 j = 0; j <= i; ++j) artifact_destroy(&artifacts[j]);
                engine_free(artifacts);
                engine_free(entries);
                artifact_destroy(&main);
                return false;
            }
        }
        // The entry address is copied while main still holds it; artifact_move below empties main.
        entries[0] = main.entry;
        for (u64 i = 0; i < n; ++i) entries[i + 1] = artifacts[i].entry;
        out->chunk_artifacts = artifacts;
        out->chunk_entries = entries;
        out->chunk_count = n;
    }
    artifact_move(&out->artifact, &main);
    artifact_destroy(&main);
    return true;
}

bool compile_segment_x64_jit(CompiledKernelEntry* entry, const Tape* tape, const char* name, u64 start, u64 end,
                             u8 tag, u64, u8 kind) {
    X64JitKernel k;
    // A failed build leaves the entry as it was.
    if (!build_segment_x64_jit(&k, tape, name, start, end, kind)) return false;
    artifact_move(&entry->artifact, &k.artifact);
    // The arrays now belong to the entry, so k must not go through x64_jit_kernel_destroy, which
    // would free them while the entry still points to them.
    entry->chunk_artifacts = k.chunk_artifacts;
    entry->chunk_entries = k.chunk_entries;
    entry->chunk_count = k.chunk_count;
    entry->tag = tag;
    artifact_destroy(&k.artifact);  // emptied by the move
    return true;
}

}  // namespace vexang
