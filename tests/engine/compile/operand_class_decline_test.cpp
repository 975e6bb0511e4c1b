// Records whose operands are of another value class than their opcode reads, put into a sealed
// tape behind the reader's and the recorders' backs (a bool's code as a product's factor, a
// double as a select's condition): neither the forward lowering nor the reverse compiler of ids
// 16, 13, 1 and 14 builds a kernel for such a segment, so no kernel reads the 1-byte bool plane as
// 8-byte cells (or a double plane as bytes); the segment replays on the interpreter with its
// results. The same tape without the edit gets its kernels.
#include <cstdio>
#include <string>

#include "host_isa.h"
#include "reverse_kernels_fixture.h"

namespace vexang::test {
namespace {

enum class Edit { kNone, kBoolFactor, kDoubleCondition };

// x, y per-lane inputs, s a scalar one; c = x < y (a per-lane random bool), p = x * y,
// q = c ? x : s, r = p * s. The edit names c as p's first factor, or y as q's condition.
struct ClassModel : ReverseModel {
    explicit ClassModel(Edit edit) {
        double* x = cell(0.3);
        double* y = cell(1.7);
        double* s = cell(2.0);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        VEXAPI_MarkAsInputScalar(s);
        bool* c = reinterpret_cast<bool*>(cell());
        VEXAPI_CmpLT(x, y, c);
        double* p = out();
        VEXAPI_Mtt(x, y, p);
        double* q = out();
        VEXAPI_If(c, x, s, q);
        double* r = out();
        VEXAPI_Mtt(p, s, r);
        const u64 cc = VEXAPI_Ctl_GetVarIdx(c), cp = rec.code(p), cq = rec.code(q), cyy = rec.code(y);
        finish(x, y, s, {});
        Tape* t = tape();
        if (!t || edit == Edit::kNone) return;
        for (u64 k = 0; k < t->chunks.size; ++k) {
            TapeChunk* chunk = t->chunks.data[k];
            for (u64 off = 0; chunk && off + 16 <= chunk->size; off += 16) {
                const OpFields f = op_record_unpack(chunk->data + off);
                if (edit == Edit::kBoolFactor && f.opcode == MulTT && f.result == cp)
                    op_record_pack(chunk->data + off, f.opcode, f.result, cc, f.b);
                if (edit == Edit::kDoubleCondition && (f.opcode == IfTrue || f.opcode == IfFalse) && f.result == cq)
                    op_record_pack(chunk->data + off, f.opcode, f.result, cyy, f.b);
            }
        }
    }
};

// The outputs of two workspaces: "" when equal on every lane bit for bit (NaN as NaN).
template <class K>
std::string output_difference(const ReverseModel& m, const KernelWorkspace<K>& want, const KernelWorkspace<K>& got) {
    using E = typename K::E;
    for (size_t i = 0; i < m.out_codes.size(); ++i) {
        const u64 code = m.out_codes[i];
        for (int l = 0; l < ((code & 4) ? K::W : 1); ++l) {
            const E a = want.value(code, l), c = got.value(code, l);
            if ((a != a && c != c) || std::memcmp(&a, &c, sizeof a) == 0) continue;
            return "output " + std::to_string(i) + " lane " + std::to_string(l);
        }
    }
    return "";
}

// The workspace kind whose family the kernels of the id serve.
i32 workspace_kind_of(u32 id) {
    switch (backend_dispatch_tag(id)) {
        case 1: return VEXAPI_WS_Avx2F64;
        case 2: return VEXAPI_WS_Avx512F64;
        default: return VEXAPI_WS_ScalarF64;
    }
}

TEST(OperandClassDecline, GeneratorsLeaveRecordsOfOtherClassesToTheInterpreter) {
    const struct {
        const char* name;
        Edit edit;
    } cases[] = {{"as recorded", Edit::kNone}, {"bool factor", Edit::kBoolFactor}, {"double condition", Edit::kDoubleCondition}};
    for (const u32 id : {16u, 13u, 1u, 14u}) {
        if (!vexa_test::host_runs_backend(id)) continue;
        for (const auto& tc : cases) {
            SCOPED_TRACE(std::string(tc.name) + ", id " + std::to_string(id));
            ClassModel compiled(tc.edit), plain(tc.edit);
            Tape* t = compiled.tape();
            ASSERT_NE(t, nullptr);
            VEXAPI_Ctl_TapeCompile(t, 0, 0, static_cast<VEXAPI_CompileBackend>(id));
            const u64 reverse = VEXAPI_Ctl_TapeCompileReverse(t, static_cast<VEXAPI_CompileBackend>(id));
            const bool edited = tc.edit != Edit::kNone;
            EXPECT_EQ(VEXAPI_Ctl_TapeSegmentCompiled(t, 0) != 0, !edited) << "forward kernel";
            EXPECT_EQ(reverse, edited ? 0u : 1u) << "reverse kernels";
            // The oracle's kernels are of another family: its replays take the interpreter.
            const u32 other = workspace_kind_of(id) == VEXAPI_WS_ScalarF64 ? 13 : 16;
            VEXAPI_Ctl_TapeCompileReverse(plain.tape(), static_cast<VEXAPI_CompileBackend>(other));
            with_workspace_kind(workspace_kind_of(id), [&](auto kd) {
                using K = decltype(kd);
                for (int run = 0; run * K::W < kRevInputCount; ++run) {
                    KernelWorkspace<K> want(plain.tape()), got(t);
                    ::testing::internal::CaptureStderr();  // the family mismatch notices
                    prepare_reverse(want, plain, run, false);
                    ::testing::internal::GetCapturedStderr();
                    prepare_reverse(got, compiled, run, true);
                    ASSERT_EQ(output_difference(plain, want, got), "") << "run " << run;
                    ::testing::internal::CaptureStderr();
                    VEXAPI_Ctl_ReverseWS(plain.tape(), want.v, want.d, &want.flags, K::kind, nullptr);
                    ::testing::internal::GetCapturedStderr();
                    ReplayStats gs{};
                    VEXAPI_Ctl_ReverseWS(t, got.v, got.d, &got.flags, K::kind, &gs);
                    EXPECT_EQ(VEXAPI_Ctl_WSLastReverseUsedCompiled(&gs) != 0, !edited);
                    ASSERT_EQ(compare_adjoints(plain, want, got), "") << "run " << run;
                }
            });
        }
    }
}

}  // namespace
}  // namespace vexang::test
