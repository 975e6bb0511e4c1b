// The reverse kernel compiler of the C++ source generator (backend ids 0, 1, 2, 11, 12, 18, 19,
// 20): sixteen cache registers 16 to 31, the guard's mask in mask register 6, no chunks. A tape's
// units are built in batches, like its forward units.
#include <memory>
#include <vector>

#include "codegen/codegen_context.h"
#include "compile/reverse_compile/reverse_walk.h"
#include "processor/c_pack/c_pack_build.h"
#include "processor/c_pack/c_pack_compile.h"
#include "processor/c_pack/c_pack_processor.h"

namespace vexang {

namespace reverse_detail {

// Specialises the traits that the shared reverse templates use to drive this generator. It must
// stay ahead of the functions below, since they instantiate those templates.
template <>
struct GenTraits<CPackProcessor> {
    // The cache takes registers 16 to 31, so first plus count is 32, exactly kValueRegisters;
    // change the three together.
    static constexpr u32 kCacheFirst = 16;
    static constexpr i32 kCacheCount = 16;
    static constexpr u16 kGuardMaskReg = 6;
    static constexpr u32 kValueRegisters = 32;
    static constexpr bool kChunks = false;
    // The integer index of an array read.
    static void load_index(CPackProcessor& g, u16 d, u64 slot, u32 bank) { g.load_int(d, slot, bank); }
    static bool failed(const CPackProcessor& g) { return g.unsupported != 0; }
    static void prepare(CPackProcessor& p, u8) {
        for (int i = 0; i < 10; ++i) p.group_base[i] = processor::kCPackGroupBase[i];
        p.scratch_base = processor::kCPackScratchBase;
        set_codegen_tls_context(kSoftDivideConstBase, kSoftDivideScratchBase, kSoftDivideSpillBase);
    }
    static bool emit(ReverseEmitContext<CPackProcessor>* ctx, const DecodedEntry* e) { return emit_adjoint_c(ctx, e); }
};

}  // namespace reverse_detail

void guard_zero_adjoint(ReverseEmitContext<CPackProcessor>* ctx, u16 reg) { reverse_detail::guard_t(ctx, reg); }

void accumulate_adjoint_c(ReverseEmitContext<CPackProcessor>* ctx, u64 code, u16 reg, u8 guarded) {
    reverse_detail::accumulate_t<CPackProcessor, false>(ctx, code, reg, 0, 0, guarded != 0);
}

// The product form passes 0 for the unused single register and is always guarded, whereas the
// plain form lets its caller choose.
void accumulate_adjoint_product_c(ReverseEmitContext<CPackProcessor>* ctx, u64 code, u16 b, u16 c) {
    reverse_detail::accumulate_t<CPackProcessor, true>(ctx, code, 0, b, c, true);
}

bool emit_adjoint_c(ReverseEmitContext<CPackProcessor>* ctx, const DecodedEntry* e) {
    return reverse_detail::emit_adjoint_t(ctx, e);
}

// Compiles one segment by itself. compile_reverse_segments also compares its chosen member with
// this function's address to divert a range to the batch version below.
bool compile_reverse_segment_c(Tape* tape, ReverseKernelTable* table, u64 segment, BankByteMaps* live,
                               BankByteMaps* carried, const CarriedStateAnalysis* analysis, u64 tape_bytes, u8 tag,
                               u8 kind) {
    return reverse_detail::compile_reverse_t<CPackProcessor>(tape, table, segment, live, carried, analysis,
                                                            tape_bytes, tag, kind);
}

// Generates units from last down to first and builds them in groups. Returns how many were
// installed, not how many were generated. The caller owns live and carried, which every walk
// reuses.
u64 compile_reverse_segments_c(Tape* tape, ReverseKernelTable* table, u64 first, u64 last, BankByteMaps* live,
                               BankByteMaps* carried, const CarriedStateAnalysis* analysis, u64 tape_bytes, u8 tag,
                               u8 kind) {
    // A generated unit waiting for its batch's build.
    struct Pending {
        u64 segment;
        // The artifact and list are released by explicit calls, once per unit: in flush, or in the
        // failure branch if the unit never joins the batch.
        KernelArtifact art;
        GrowArray<u64> list;
        u8 needs_tables;
        u64 value_planes, adjoint_planes;  // noted while its unit was generated
    };
    std::vector<Pending> batch;
    u64 count = 0, bytes = 0;
    const auto flush = [&] {
        std::vector<KernelArtifact*> artifacts;
        for (Pending& p : batch) artifacts.push_back(&p.art);
        // The trailing parentheses zero the flags, so a unit the build leaves unmarked counts as
        // not installed.
        std::unique_ptr<bool[]> installed(new bool[batch.size()]());
        processor::build_cpp_batch(artifacts.data(), artifacts.size(), installed.get());
        for (size_t i = 0; i < batch.size(); ++i) {
            Pending& p = batch[i];
            if (installed[i]) {
                reverse_detail::file_reverse_kernel(&reverse_entries(table)[p.segment], &p.art, &p.list, nullptr,
                                                    nullptr, 0, tag, p.needs_tables, p.value_planes,
                                                    p.adjoint_planes);
                ++count;
            }
            // Runs for installed and rejected units alike, and only after filing, which still
            // reads both.
            artifact_destroy(&p.art);
            vec_free(p.list);
        }
        batch.clear();
        bytes = 0;
    };
    ReverseKernelEntry* entries = reverse_entries(table);
    // With first 0 and last 2 this visits 2, 1, 0; the test comes before the decrement, so first =
    // 0 ends the unsigned loop correctly.
    for (u64 s = last + 1; s-- > first;) {
        if (reverse_entry_state(&entries[s]) != kReverseNeverCompiled) continue;
        Pending p{};
        p.segment = s;
        u64 start = 0, end = 0;
        CPackProcessor g(kind);
        const bool walked =
            reverse_detail::walk_reverse_t(tape, table, s, live, carried, analysis, tape_bytes, kind, g, &p.list,
                                           &start, &end);
        // Taken before the failure test so that both outcomes release the artifact the same way.
        g.take_artifact(&p.art);
        if (!walked || p.list.failed || g.unsupported || codegen_allocation_failed()) {
            artifact_destroy(&p.art);
            vec_free(p.list);
            continue;
        }
        p.needs_tables = segment_needs_kernel_tables(tape, start, end) ? 1 : 0;
        // Read now because the noted planes belong to the latest generation; by flush time another
        // unit may have been walked.
        kernel_planes_of_generated(p.needs_tables, &p.value_planes, &p.adjoint_planes);
        bytes += p.art.source_length;
        batch.push_back(p);
        // Tested after adding, so a batch can pass the byte limit by part of its last unit.
        if (bytes >= processor::kCppBatchBytes || batch.size() >= processor::kCppBatchUnits) flush();
    }
    // Builds the remainder; count rises only inside flush, so this must precede the return.
    if (!batch.empty()) flush();
    return count;
}

}  // namespace vexang
