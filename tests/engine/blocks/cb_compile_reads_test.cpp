// Blocks whose variables only the block reads (a residual, a guess, a bracket, LM unknowns and
// residuals, the values a client block's callbacks read, inside its range or from before it) left
// unmarked as outputs, on tapes compiled for the reverse alone or forward and reverse: the block
// drives give bit for bit the values and adjoints of the same tape never compiled, on the
// workspace family of the kernels and on another one (where every segment runs on the
// interpreter), and those agree with the closed forms and, lane by lane, with the interpreter on
// the scalar kind. Two Brent blocks each followed by a client block that adds its adjoint into the
// solution's, with the input an output too, give every lane its own sum.
#include <cmath>
#include <cstdio>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "blocks/cb_fixture.h"
#include "host_isa.h"
#include "replay/public_recording.h"

namespace vexang::testing_support {
namespace {

enum class Block {
    Newton,
    Brent,
    LM,
    Client,
    ClientInput,
    ClientReleased,
    BrentClientPairs,
    // A client block without records of its own (attached empty) reading a and b, both released
    // right after it: a then b, b then a, with a checkpoint between the block and the releases, and
    // with z marked after the attach.
    EmptyReleased,
    EmptyReleasedSwapped,
    EmptyCheckpoint,
    EmptyLateZ,
};
// What follows the block: a record reading its result (the output), or nothing (the result itself
// is the output).
enum class Tail { Record, None };
enum class Compile { Reverse, Full };

const char* block_name(Block b) {
    switch (b) {
        case Block::Newton: return "Newton";
        case Block::Brent: return "Brent";
        case Block::LM: return "LM";
        case Block::Client: return "Client";
        case Block::ClientInput: return "ClientInput";
        case Block::ClientReleased: return "ClientReleased";
        case Block::EmptyReleased: return "EmptyReleased";
        case Block::EmptyReleasedSwapped: return "EmptyReleasedSwapped";
        case Block::EmptyCheckpoint: return "EmptyCheckpoint";
        case Block::EmptyLateZ: return "EmptyLateZ";
        default: return "BrentClientPairs";
    }
}

// The client block of the model: its body computes y, its forward replays the body and writes
// z = 2y, its reverse carries z's adjoint to y and replays the body backwards. Only the callbacks
// read y.
struct Doubler {
    u64 y = 0, z = 0;
};

void* doubler_forward(void* user, CBView* view) {
    const auto* d = static_cast<const Doubler*>(user);
    VEXAPI_Ctl_CBReplaySelfForward(view);
    for (u32 l = 0; l < view->lanes; ++l) VEXAPI_Ctl_CBSetVal(view, d->z, l, 2.0 * VEXAPI_Ctl_CBVal(view, d->y, l));
    return nullptr;
}

void doubler_reverse(void* user, CBView* view, void*) {
    const auto* d = static_cast<const Doubler*>(user);
    for (u32 l = 0; l < view->lanes; ++l) VEXAPI_Ctl_CBSetDiff(view, d->y, l, 2.0 * VEXAPI_Ctl_CBDiff(view, d->z, l));
    VEXAPI_Ctl_CBReplaySelfReverse(view, 1);
}

// A client block without records of its own: it reads a, computed before it, and writes z = 3a.
struct Tripler {
    u64 a = 0, z = 0;
};

void* tripler_forward(void* user, CBView* view) {
    const auto* d = static_cast<const Tripler*>(user);
    for (u32 l = 0; l < view->lanes; ++l) VEXAPI_Ctl_CBSetVal(view, d->z, l, 3.0 * VEXAPI_Ctl_CBVal(view, d->a, l));
    return nullptr;
}

void tripler_reverse(void* user, CBView* view, void*) {
    const auto* d = static_cast<const Tripler*>(user);
    for (u32 l = 0; l < view->lanes; ++l) VEXAPI_Ctl_CBSetDiff(view, d->a, l, 3.0 * VEXAPI_Ctl_CBDiff(view, d->z, l));
}

// A client block without records of its own reading a and b, computed before it: z = 3a + 2b.
struct Mixer {
    u64 a = 0, b = 0, z = 0;
};

void* mixer_forward(void* user, CBView* view) {
    const auto* d = static_cast<const Mixer*>(user);
    for (u32 l = 0; l < view->lanes; ++l) {
        const double a = VEXAPI_Ctl_CBVal(view, d->a, l), b = VEXAPI_Ctl_CBVal(view, d->b, l);
        VEXAPI_Ctl_CBSetVal(view, d->z, l, 3.0 * a + 2.0 * b);
    }
    return nullptr;
}

void mixer_reverse(void* user, CBView* view, void*) {
    const auto* d = static_cast<const Mixer*>(user);
    for (u32 l = 0; l < view->lanes; ++l) {
        const double dz = VEXAPI_Ctl_CBDiff(view, d->z, l);
        VEXAPI_Ctl_CBSetDiff(view, d->a, l, 3.0 * dz);
        VEXAPI_Ctl_CBSetDiff(view, d->b, l, 2.0 * dz);
    }
}

bool is_empty_block(Block b) {
    return b == Block::EmptyReleased || b == Block::EmptyReleasedSwapped || b == Block::EmptyCheckpoint ||
           b == Block::EmptyLateZ;
}

// The same, with a reverse that adds 3 dz into a's adjoint, as a client summing the contributions
// of several readers does: a's adjoint holds nothing when this reverse runs first, and must read
// 0.0 on every lane then.
void tripler_reverse_adding(void* user, CBView* view, void*) {
    const auto* d = static_cast<const Tripler*>(user);
    for (u32 l = 0; l < view->lanes; ++l)
        VEXAPI_Ctl_CBSetDiff(view, d->a, l, VEXAPI_Ctl_CBDiff(view, d->a, l) + 3.0 * VEXAPI_Ctl_CBDiff(view, d->z, l));
}

// out(p) through one block, recorded through the C interface; nothing but out is an output (and
// the outputs in seeds, which the drives seed too).
struct BlockModel {
    PublicRecording rec;
    Doubler doubler;
    Tripler tripler;
    Tripler pairs[2];
    Mixer mixer;
    u64 p = 0, out = 0;
    std::vector<u64> seeds;
    u32 kinds = 0;  // the workspace kinds the block runs on

    double* cell(double v = 0.0) { return rec.cell(v); }
    u64 code(const double* x) const { return rec.code(x); }

    explicit BlockModel(Block block, Tail tail = Tail::Record) {
        double* pv = cell(4.0);
        p = VEXAPI_MarkAsInput(pv);
        double* solved = nullptr;
        if (block == Block::Newton) {
            // x*x - p = 0 from the guess p/2 + 1.
            double* half = cell(2.0);
            VEXAPI_Mtc(pv, 0.5, half);
            double* guess = cell(3.0);
            VEXAPI_Atc(half, 1.0, guess);
            const i64 node = VEXAPI_Ctl_CBOpenNewton("newton");
            solved = cell(1.0);
            VEXAPI_MarkAsInput(solved);
            double* xx = cell(1.0);
            VEXAPI_Mtt(solved, solved, xx);
            double* y = cell(-3.0);
            VEXAPI_Stt(xx, pv, y);
            VEXAPI_Ctl_CBClose(static_cast<u64>(node));
            const NewtonConfig c{code(solved), code(y), code(guess), -1.0, 1e-13, 60, 0};
            EXPECT_EQ(VEXAPI_Ctl_CBNewtonConfigure(static_cast<u64>(node), &c), 1);
        } else if (block == Block::Brent) {
            // x*x - p = 0 on [0 p, p + 1].
            double* lo = cell(0.0);
            VEXAPI_Mtc(pv, 0.0, lo);
            double* hi = cell(5.0);
            VEXAPI_Atc(pv, 1.0, hi);
            const i64 node = VEXAPI_Ctl_CBOpenBrent("brent");
            solved = cell(1.0);
            VEXAPI_MarkAsInput(solved);
            double* xx = cell(1.0);
            VEXAPI_Mtt(solved, solved, xx);
            double* y = cell(-3.0);
            VEXAPI_Stt(xx, pv, y);
            VEXAPI_Ctl_CBClose(static_cast<u64>(node));
            const BrentConfig c{code(solved), code(y), code(lo), code(hi), -2.0, 1e-13, 100, 0};
            EXPECT_EQ(VEXAPI_Ctl_CBBrentConfigure(static_cast<u64>(node), &c), 1);
        } else if (block == Block::LM) {
            // The line u0 + u1 t fitted to p t^2 at t = 0, 1, 2: u0 = -p/3, u1 = 2p.
            double* data[3];
            for (int k = 0; k < 3; ++k) {
                data[k] = cell(4.0 * k * k);
                VEXAPI_Mtc(pv, double(k * k), data[k]);
            }
            const i64 node = VEXAPI_Ctl_CBOpenLM("lm");
            double* u0 = cell(0.0);
            double* u1 = cell(1.0);
            VEXAPI_MarkAsInput(u0);
            VEXAPI_MarkAsInput(u1);
            u64 residuals[3];
            for (int k = 0; k < 3; ++k) {
                double* m = cell(1.0 * k);
                VEXAPI_Mtc(u1, double(k), m);
                double* s = cell(1.0 * k);
                VEXAPI_Att(u0, m, s);
                double* r = cell(k - 4.0 * k * k);
                VEXAPI_Stt(s, data[k], r);
                residuals[k] = code(r);
            }
            VEXAPI_Ctl_CBClose(static_cast<u64>(node));
            const u64 unknowns[2] = {code(u0), code(u1)};
            const double start[2] = {0.0, 1.0};
            const LMConfig c{unknowns, residuals, start, 2, 3, 1e-14, 1e-14, 0.0, 400, 0};
            EXPECT_EQ(VEXAPI_Ctl_CBLMConfigure(static_cast<u64>(node), &c), 1);
            solved = cell(1.0);
            VEXAPI_Att(u0, u1, solved);
        } else if (block == Block::ClientInput || block == Block::ClientReleased) {
            // a = p*p, read by the client block alone; ClientReleased makes a's address passive
            // right after the block, with no record between them (a's slot dies at the block).
            double* a = cell(16.0);
            VEXAPI_Mtt(pv, pv, a);
            CBClientTable table{};
            table.user = &tripler;
            table.supported_kinds = 255;
            table.forward = tripler_forward;
            table.reverse = tripler_reverse;
            const i64 node = VEXAPI_Ctl_CBOpen("tripler", &table);
            solved = cell(48.0);
            VEXAPI_MarkAsInput(solved);
            VEXAPI_Ctl_CBClose(static_cast<u64>(node));
            tripler = Tripler{code(a), code(solved)};
            if (block == Block::ClientReleased) VEXAPI_VarDestructor(a);
        } else if (is_empty_block(block)) {
            // a = p*p and b = 0.5 p, read by the empty block alone and released right after it.
            double* a = cell(16.0);
            VEXAPI_Mtt(pv, pv, a);
            double* b = cell(2.0);
            VEXAPI_Mtc(pv, 0.5, b);
            CBClientTable table{};
            table.user = &mixer;
            table.supported_kinds = 255;
            table.forward = mixer_forward;
            table.reverse = mixer_reverse;
            solved = cell(52.0);
            if (block != Block::EmptyLateZ) VEXAPI_MarkAsInput(solved);
            EXPECT_GE(VEXAPI_Ctl_CBAttachEmpty("mixer", &table), 0);
            if (block == Block::EmptyLateZ) VEXAPI_MarkAsInput(solved);
            if (block == Block::EmptyCheckpoint) VEXAPI_CheckPoint();
            mixer = Mixer{code(a), code(b), code(solved)};
            if (block == Block::EmptyReleasedSwapped) std::swap(a, b);
            VEXAPI_VarDestructor(a);
            VEXAPI_VarDestructor(b);
        } else if (block == Block::BrentClientPairs) {
            // Twice: x^3 - p = 0 by Brent on [p - 20, p + 5], then a client block reading x that
            // writes z = 3x. The outputs: z of the first pair, p itself, and out (the second z).
            for (int k = 0; k < 2; ++k) {
                double* lo = cell(*pv - 20.0);
                VEXAPI_Atc(pv, -20.0, lo);
                double* hi = cell(*pv + 5.0);
                VEXAPI_Atc(pv, 5.0, hi);
                const i64 node = VEXAPI_Ctl_CBOpenBrent("brent");
                double* x = cell(std::cbrt(*pv));
                VEXAPI_MarkAsInput(x);
                double* xx = cell(*x * *x);
                VEXAPI_Mtt(x, x, xx);
                double* xxx = cell(*xx * *x);
                VEXAPI_Mtt(xx, x, xxx);
                double* y = cell(0.0);
                VEXAPI_Stt(xxx, pv, y);
                VEXAPI_Ctl_CBClose(static_cast<u64>(node));
                const BrentConfig c{code(x), code(y), code(lo), code(hi), -2.0, 1e-13, 100, 0};
                EXPECT_EQ(VEXAPI_Ctl_CBBrentConfigure(static_cast<u64>(node), &c), 1);
                CBClientTable table{};
                table.user = &pairs[k];
                table.supported_kinds = 255;
                table.forward = tripler_forward;
                table.reverse = tripler_reverse_adding;
                const i64 client = VEXAPI_Ctl_CBOpen("tripler", &table);
                solved = cell(3.0 * *x);
                VEXAPI_MarkAsInput(solved);
                VEXAPI_Ctl_CBClose(static_cast<u64>(client));
                pairs[k] = Tripler{code(x), code(solved)};
                if (k == 0) {
                    double* o = solved;
                    if (tail == Tail::Record) {
                        o = cell(*solved);
                        VEXAPI_Mtc(solved, 1.0, o);
                    }
                    seeds.push_back(VEXAPI_MarkAsOutput(o));
                }
            }
            seeds.push_back(VEXAPI_MarkAsOutput(pv));
        } else {
            CBClientTable table{};
            table.user = &doubler;
            table.supported_kinds = 255;
            table.forward = doubler_forward;
            table.reverse = doubler_reverse;
            const i64 node = VEXAPI_Ctl_CBOpen("doubler", &table);
            double* y = cell(16.0);
            VEXAPI_Mtt(pv, pv, y);
            solved = cell(32.0);
            VEXAPI_MarkAsInput(solved);
            VEXAPI_Ctl_CBClose(static_cast<u64>(node));
            doubler = Doubler{code(y), code(solved)};
        }
        double* o = solved;
        if (tail == Tail::Record) {
            o = cell(*solved);
            VEXAPI_Mtc(solved, 1.0, o);
        }
        out = VEXAPI_MarkAsOutput(o);
        rec.stop();
        EXPECT_EQ(VEXAPI_Ctl_CBNodeSupportedKinds(rec.tape, 1, &kinds), 1);
    }
};

// out and d out / dp in closed form.
double closed_value(Block b, double p) {
    switch (b) {
        case Block::Newton:
        case Block::Brent: return std::sqrt(p);
        case Block::LM: return 5.0 * p / 3.0;
        case Block::Client: return 2.0 * p * p;
        case Block::BrentClientPairs: return 3.0 * std::cbrt(p);
        case Block::EmptyReleased:
        case Block::EmptyReleasedSwapped:
        case Block::EmptyCheckpoint:
        case Block::EmptyLateZ: return 3.0 * p * p + p;
        default: return 3.0 * p * p;
    }
}
double closed_derivative(Block b, double p) {
    switch (b) {
        case Block::Newton:
        case Block::Brent: return 0.5 / std::sqrt(p);
        case Block::LM: return 5.0 / 3.0;
        case Block::Client: return 4.0 * p;
        case Block::BrentClientPairs: return 1.0 + 2.0 / (std::cbrt(p) * std::cbrt(p));  // p, z1 and z2 seeded
        case Block::EmptyReleased:
        case Block::EmptyReleasedSwapped:
        case Block::EmptyCheckpoint:
        case Block::EmptyLateZ: return 6.0 * p + 1.0;
        default: return 6.0 * p;
    }
}

const double kP[] = {2.0, 3.0, 5.0, 7.0, 11.0, 13.0, 17.0, 19.0};

// Per lane: out, d out / dp; then the drive's error code.
struct DriveResult {
    std::vector<double> value, adjoint;
    i32 error = 0;
    bool used_compiled = false;
};

// The forward drive, then the reverse drive with out (and the model's other seeds) seeded 1 on every
// lane, twice (the second pair starts from the planes the first left). Lane l takes
// p = kP[(l + first) % 8].
template <class K>
DriveResult drive(const BlockModel& m, int first = 0) {
    Tape* t = m.rec.tape;
    const u64 p = m.p, out = m.out;
    TablesWorkspace<K> ws(t);
    for (int l = 0; l < K::W; ++l) ws.set_value(p, l, static_cast<typename K::E>(kP[(l + first) % 8]));
    ScopedExec e(t);
    ReplayStats stats{};
    VEXAPI_Ctl_CBExecSetObservables(e, &stats);
    DriveResult r;
    for (int pass = 0; pass < 2; ++pass) {
        VEXAPI_Ctl_CBForwardBlock(e, ws.v, ws.d, &ws.flags, K::kind, 0);
        r.used_compiled = r.used_compiled || VEXAPI_Ctl_WSLastForwardUsedCompiled(&stats);
        r.error = r.error ? r.error : VEXAPI_Ctl_CBExecError(e);
        ws.begin_seeds();
        for (int l = 0; l < K::W; ++l) {
            ws.seed(out, l, 1.0);
            for (const u64 s : m.seeds) ws.seed(s, l, 1.0);
        }
        VEXAPI_Ctl_CBReverseBlock(e, ws.v, ws.d, &ws.flags, K::kind, 0);
        r.used_compiled = r.used_compiled || VEXAPI_Ctl_WSLastReverseUsedCompiled(&stats);
        r.error = r.error ? r.error : VEXAPI_Ctl_CBExecError(e);
    }
    for (int l = 0; l < K::W; ++l) {
        r.value.push_back(static_cast<double>(ws.value(out, l)));
        r.adjoint.push_back(static_cast<double>(ws.adjoint(p, l)));
    }
    return r;
}

DriveResult drive_kind(i32 kind, const BlockModel& m) {
    DriveResult r;
    with_workspace_kind(kind, [&](auto k) { r = drive<decltype(k)>(m); });
    return r;
}

// Lane by lane, the interpreter on the scalar kind with that lane's p.
DriveResult drive_scalar_lanes(const BlockModel& m, int lanes) {
    DriveResult r;
    for (int l = 0; l < lanes; ++l) {
        const DriveResult one = drive<KindScalarF64>(m, l);
        r.value.push_back(one.value[0]);
        r.adjoint.push_back(one.adjoint[0]);
        r.error = r.error ? r.error : one.error;
    }
    return r;
}

i32 workspace_kind_of_id(u32 id) {
    for (const WorkspaceKindInfo& k : kWorkspaceKinds)
        if (k.tag == backend_dispatch_tag(id)) return k.kind;
    return VEXAPI_WS_ScalarF64;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Case {
    Block block;
    u32 id;
    Compile compile;
    Tail tail = Tail::Record;
};

std::string case_name(const ::testing::TestParamInfo<Case>& i) {
    return std::string(block_name(i.param.block)) + "_id" + std::to_string(i.param.id) +
           (i.param.compile == Compile::Full ? "_full" : "_reverse") + (i.param.tail == Tail::None ? "_untailed" : "");
}

class BlockReadsAfterCompile : public ::testing::TestWithParam<Case> {};

TEST_P(BlockReadsAfterCompile, DrivesEqualTheInterpreterBitForBit) {
    const Case c = GetParam();
    VEXA_REQUIRE_BACKEND(c.id);
    BlockModel compiled(c.block, c.tail), plain(c.block, c.tail);
    Tape* t = compiled.rec.tape;
    ASSERT_NE(t, nullptr);
    const auto id = static_cast<VEXAPI_CompileBackend>(c.id);
    if (c.compile == Compile::Full) VEXAPI_Ctl_TapeCompile(t, 0, VEXAPI_Ctl_TapeCheckPointCount(t), id);
    EXPECT_GT(VEXAPI_Ctl_TapeCompileReverse(t, id), 0u);
    // The kernels' own family where the block runs on it, and the scalar and AVX2 families.
    const i32 own = workspace_kind_of_id(c.id);
    std::vector<i32> kinds{VEXAPI_WS_ScalarF64, VEXAPI_WS_Avx2F64};
    if (own != VEXAPI_WS_ScalarF64 && own != VEXAPI_WS_Avx2F64 && (compiled.kinds >> own & 1))
        kinds.push_back(own);
    for (const i32 kind : kinds) {
        SCOPED_TRACE("workspace kind " + std::to_string(kind));
        ::testing::internal::CaptureStderr();  // the family mismatch notice
        const DriveResult want = drive_kind(kind, plain);
        const DriveResult got = drive_kind(kind, compiled);
        ::testing::internal::GetCapturedStderr();
        const DriveResult scalar = drive_scalar_lanes(plain, int(want.value.size()));
        EXPECT_EQ(want.error, 0);
        EXPECT_EQ(got.error, 0);
        EXPECT_EQ(scalar.error, 0);
        EXPECT_FALSE(want.used_compiled);
        if (kind == own) {
            EXPECT_TRUE(got.used_compiled);
        }
        ASSERT_EQ(got.value.size(), want.value.size());
        for (size_t l = 0; l < want.value.size(); ++l) {
            EXPECT_TRUE(same_bits(got.value[l], want.value[l])) << "lane " << l << ": out " << got.value[l]
                                                                << ", the interpreter " << want.value[l];
            EXPECT_TRUE(same_bits(got.adjoint[l], want.adjoint[l])) << "lane " << l << ": d out/dp " << got.adjoint[l]
                                                                    << ", the interpreter " << want.adjoint[l];
            EXPECT_TRUE(same_bits(want.value[l], scalar.value[l]))
                << "lane " << l << ": out " << want.value[l] << ", the scalar interpreter " << scalar.value[l];
            EXPECT_TRUE(same_bits(want.adjoint[l], scalar.adjoint[l]))
                << "lane " << l << ": d out/dp " << want.adjoint[l] << ", the scalar interpreter " << scalar.adjoint[l];
            const double v = closed_value(c.block, kP[l % 8]), d = closed_derivative(c.block, kP[l % 8]);
            EXPECT_NEAR(want.value[l], v, 1e-9 * v) << "lane " << l;
            EXPECT_NEAR(want.adjoint[l], d, 1e-7 * d) << "lane " << l;
        }
    }
}

std::vector<Case> cases() {
    std::vector<Case> out;
    for (Block b : {Block::Newton, Block::Brent, Block::LM, Block::Client, Block::ClientInput})
        for (u32 id : {16u, 13u, 14u}) {
            // The solvers do not replay on AVX-512 workspaces, so a compile for that kind installs
            // nothing on their tapes (the compile tests check the refusal).
            if (id == 14u && b != Block::Client && b != Block::ClientInput) continue;
            for (Compile m : {Compile::Reverse, Compile::Full}) out.push_back({b, id, m});
        }
    // A client input released right at the block, with and without a record after the release.
    for (Tail tail : {Tail::Record, Tail::None}) {
        for (u32 id : {16u, 13u, 14u})
            for (Compile m : {Compile::Reverse, Compile::Full}) out.push_back({Block::ClientReleased, id, m, tail});
        out.push_back({Block::ClientReleased, 1u, Compile::Full, tail});
    }
    // Two Brent + client pairs, with and without a record after each client block.
    for (Tail tail : {Tail::Record, Tail::None}) {
        for (Compile m : {Compile::Reverse, Compile::Full}) out.push_back({Block::BrentClientPairs, 13u, m, tail});
        out.push_back({Block::BrentClientPairs, 1u, Compile::Full, tail});
    }
    // The C++ source backends cost a build each: the Newton block, and one client block.
    for (u32 id : {0u, 1u})
        for (Compile m : {Compile::Reverse, Compile::Full}) out.push_back({Block::Newton, id, m});
    out.push_back({Block::ClientInput, 1u, Compile::Full});
    // Empty client blocks whose inputs are released right after them, with and without a record
    // after the releases; the C++ source backends on the first shape.
    for (Block b : {Block::EmptyReleased, Block::EmptyReleasedSwapped, Block::EmptyCheckpoint, Block::EmptyLateZ})
        for (Tail tail : {Tail::Record, Tail::None})
            for (u32 id : {16u, 13u, 14u})
                for (Compile m : {Compile::Reverse, Compile::Full}) out.push_back({b, id, m, tail});
    for (u32 id : {0u, 1u, 2u}) out.push_back({Block::EmptyReleased, id, Compile::Full, Tail::None});
    out.push_back({Block::EmptyLateZ, 1u, Compile::Reverse, Tail::Record});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Blocks, BlockReadsAfterCompile, ::testing::ValuesIn(cases()), case_name);

// An LM block configured with an unknown that its own body writes: the residual r = p / 2 + p itself,
// which the block seeds for its Jacobian. Every replay of the body overwrites what the solver sets,
// so no residual moves with the unknown and every lane is singular (the interpreter's walk clears
// the seed as it passes r's record; a compiled kernel leaves it, which read back as a derivative of
// 1). Compiled for the reverse alone or forward and reverse, the drives give bit for bit the
// interpreter's errors, check bools, Jacobian, cost, values and adjoints.
struct WrittenUnknownLM {
    PublicRecording rec;
    u64 p = 0, out = 0;
    i64 block = -1;
    explicit WrittenUnknownLM(Tail tail) {
        double* pv = rec.cell(4.0);
        p = VEXAPI_MarkAsInput(pv);
        block = VEXAPI_Ctl_CBOpenLM("lm");
        double* u = rec.cell(2.0);
        VEXAPI_Mtc(pv, 0.5, u);
        double* r = rec.cell(6.0);
        VEXAPI_Att(u, pv, r);
        VEXAPI_Ctl_CBClose(static_cast<u64>(block));
        const u64 unknown = rec.code(r), residual = rec.code(r);
        const double start[1] = {0.0};
        const LMConfig c{&unknown, &residual, start, 1, 1, 1e-14, 1e-14, 0.0, 400, 0};
        EXPECT_EQ(VEXAPI_Ctl_CBLMConfigure(static_cast<u64>(block), &c), 1);
        double* o = u;
        if (tail == Tail::Record) {
            o = rec.cell(6.0);
            VEXAPI_Mtc(u, 3.0, o);
        }
        out = VEXAPI_MarkAsOutput(o);
        rec.stop();
    }
};

// One forward and one reverse of a block's tape on a fresh workspace with p per lane from lane_p:
// the errors and check bools after each, two arrays of the block's state after the forward (what
// `read_state` takes from it), then the output's value and p's adjoint per lane.
struct BlockRun {
    std::vector<std::string> errors;
    std::vector<int> ok;
    std::vector<double> state_a, state_b, value, adjoint;
    bool used_compiled = false;
};

template <class K, class ReadState>
BlockRun drive_block(Tape* t, u64 p, u64 out, i64 block, const double* lane_p, ReadState read_state) {
    TablesWorkspace<K> ws(t);
    for (int l = 0; l < K::W; ++l) ws.set_value(p, l, lane_p[l % 8]);
    ScopedExec e(t);
    ReplayStats stats{};
    VEXAPI_Ctl_CBExecSetObservables(e, &stats);
    BlockRun r;
    auto note = [&](const char* when) {
        for (u64 i = 0; i < VEXAPI_Ctl_CBExecErrorCount(e); ++i)
            r.errors.push_back(std::string(when) + " " + std::to_string(VEXAPI_Ctl_CBExecErrorAtCode(e, i)) + " " +
                               VEXAPI_Ctl_CBExecErrorAtMessage(e, i));
        for (int l = 0; l < K::W; ++l) r.ok.push_back(ws.bool_byte(VEXAPI_Ctl_TapeCbAllOkIdx(t), l));
    };
    VEXAPI_Ctl_CBForwardBlock(e, ws.v, ws.d, &ws.flags, K::kind, 0);
    note("forward");
    if (const void* s = VEXAPI_Ctl_CBBlockState(e, static_cast<u64>(block))) read_state(s, K::W, r);
    ws.begin_seeds();
    for (int l = 0; l < K::W; ++l) ws.seed(out, l, 1.0);
    VEXAPI_Ctl_CBReverseBlock(e, ws.v, ws.d, &ws.flags, K::kind, 0);
    r.used_compiled = VEXAPI_Ctl_WSLastReverseUsedCompiled(&stats);
    note("reverse");
    for (int l = 0; l < K::W; ++l) {
        r.value.push_back(ws.value(out, l));
        r.adjoint.push_back(ws.adjoint(p, l));
    }
    return r;
}

// A compiled run against the interpreter's: the same errors and check bools, and the same bits in
// every state entry, value and adjoint.
void expect_same_run(const BlockRun& got, const BlockRun& want) {
    EXPECT_FALSE(want.used_compiled);
    EXPECT_TRUE(got.used_compiled);
    EXPECT_EQ(got.errors, want.errors);
    EXPECT_EQ(got.ok, want.ok);
    const std::pair<const std::vector<double>*, const std::vector<double>*> arrays[] = {
        {&got.state_a, &want.state_a}, {&got.state_b, &want.state_b}, {&got.value, &want.value},
        {&got.adjoint, &want.adjoint}};
    for (const auto& [g, w] : arrays) {
        ASSERT_EQ(g->size(), w->size());
        for (size_t l = 0; l < w->size(); ++l)
            EXPECT_TRUE(same_bits((*g)[l], (*w)[l])) << "lane " << l << ": " << (*g)[l] << " for " << (*w)[l];
    }
}

// The Jacobian's one entry and the cost per lane.
void read_lm_state(const void* state, int lanes, BlockRun& r) {
    const auto* s = static_cast<const LMState*>(state);
    r.state_a.assign(s->jacobian, s->jacobian + lanes);
    r.state_b.assign(s->cost_per_lane, s->cost_per_lane + lanes);
}

class WrittenUnknownAfterCompile : public ::testing::TestWithParam<std::tuple<u32, Compile, Tail>> {};

TEST_P(WrittenUnknownAfterCompile, FlagsTheLaneAsTheInterpreterDoes) {
    const u32 id = std::get<0>(GetParam());
    VEXA_REQUIRE_BACKEND(id);
    WrittenUnknownLM compiled(std::get<2>(GetParam())), plain(std::get<2>(GetParam()));
    Tape* t = compiled.rec.tape;
    ASSERT_NE(t, nullptr);
    if (std::get<1>(GetParam()) == Compile::Full)
        VEXAPI_Ctl_TapeCompile(t, 0, VEXAPI_Ctl_TapeCheckPointCount(t), static_cast<VEXAPI_CompileBackend>(id));
    EXPECT_GT(VEXAPI_Ctl_TapeCompileReverse(t, static_cast<VEXAPI_CompileBackend>(id)), 0u);
    const i32 own = workspace_kind_of_id(id);
    with_workspace_kind(own, [&](auto k) {
        using K = decltype(k);
        const BlockRun want = drive_block<K>(plain.rec.tape, plain.p, plain.out, plain.block, kP, read_lm_state),
                       got = drive_block<K>(t, compiled.p, compiled.out, compiled.block, kP, read_lm_state);
        // The interpreter: every lane singular (a zero Jacobian), after the forward and the reverse.
        ASSERT_FALSE(want.errors.empty());
        EXPECT_NE(want.errors[0].find("singular"), std::string::npos) << want.errors[0];
        EXPECT_EQ(want.state_a, std::vector<double>(K::W, 0.0));
        EXPECT_EQ(want.ok, std::vector<int>(2 * K::W, 0));
        expect_same_run(got, want);
    });
}

INSTANTIATE_TEST_SUITE_P(Blocks, WrittenUnknownAfterCompile,
                         ::testing::Combine(::testing::Values(16u, 13u), ::testing::Values(Compile::Reverse, Compile::Full),
                                            ::testing::Values(Tail::Record, Tail::None)),
                         [](const ::testing::TestParamInfo<std::tuple<u32, Compile, Tail>>& i) {
                             return "id" + std::to_string(std::get<0>(i.param)) +
                                    (std::get<1>(i.param) == Compile::Full ? "_full" : "_reverse") +
                                    (std::get<2>(i.param) == Tail::None ? "_untailed" : "");
                         });


// A Newton or Brent block configured with an x that its own body writes: x and the residual are
// both r = p / 2 + p, so the residual never moves with x and every lane is flat (at p = 0, lane 0,
// the residual is 0 where it starts, a root no derivative passes through). The block reads dy/dx
// off x after a seeded reverse of its body, where a compiled kernel leaves the seed. Compiled for
// the reverse alone or forward and reverse, the drives give bit for bit the interpreter's errors,
// check bools, solutions, slopes, values and adjoints.
struct WrittenRootSolver {
    PublicRecording rec;
    u64 p = 0, out = 0;
    i64 block = -1;
    explicit WrittenRootSolver(Block b) {
        double* pv = rec.cell(4.0);
        p = VEXAPI_MarkAsInput(pv);
        double* lo = rec.cell(0.0);
        VEXAPI_Mtc(pv, 0.0, lo);
        double* hi = rec.cell(7.0);
        VEXAPI_Atc(pv, 3.0, hi);
        block = b == Block::Newton ? VEXAPI_Ctl_CBOpenNewton("newton") : VEXAPI_Ctl_CBOpenBrent("brent");
        double* u = rec.cell(2.0);
        VEXAPI_Mtc(pv, 0.5, u);
        double* r = rec.cell(6.0);
        VEXAPI_Att(u, pv, r);
        VEXAPI_Ctl_CBClose(static_cast<u64>(block));
        if (b == Block::Newton) {
            const NewtonConfig c{rec.code(r), rec.code(r), rec.code(lo), -7.0, 1e-13, 30, 0};
            EXPECT_EQ(VEXAPI_Ctl_CBNewtonConfigure(static_cast<u64>(block), &c), 1);
        } else {
            const BrentConfig c{rec.code(r), rec.code(r), rec.code(lo), rec.code(hi), -7.0, 1e-13, 100, 0};
            EXPECT_EQ(VEXAPI_Ctl_CBBrentConfigure(static_cast<u64>(block), &c), 1);
        }
        double* o = rec.cell(18.0);
        VEXAPI_Mtc(r, 3.0, o);
        out = VEXAPI_MarkAsOutput(o);
        rec.stop();
    }
};

// The solutions and dy/dx there per lane (Newton's and Brent's states begin alike).
void read_root_state(const void* state, int lanes, BlockRun& r) {
    const auto* s = static_cast<const BrentState*>(state);
    r.state_a.assign(s->solution, s->solution + lanes);
    r.state_b.assign(s->dy_dx_at_solution, s->dy_dx_at_solution + lanes);
}

class WrittenRootAfterCompile : public ::testing::TestWithParam<std::tuple<Block, u32, Compile>> {};

TEST_P(WrittenRootAfterCompile, FlagsEveryLaneAsTheInterpreterDoes) {
    const u32 id = std::get<1>(GetParam());
    VEXA_REQUIRE_BACKEND(id);
    const Block b = std::get<0>(GetParam());
    WrittenRootSolver compiled(b), plain(b);
    Tape* t = compiled.rec.tape;
    ASSERT_NE(t, nullptr);
    if (std::get<2>(GetParam()) == Compile::Full)
        VEXAPI_Ctl_TapeCompile(t, 0, VEXAPI_Ctl_TapeCheckPointCount(t), static_cast<VEXAPI_CompileBackend>(id));
    EXPECT_GT(VEXAPI_Ctl_TapeCompileReverse(t, static_cast<VEXAPI_CompileBackend>(id)), 0u);
    with_workspace_kind(workspace_kind_of_id(id), [&](auto k) {
        using K = decltype(k);
        static constexpr double kLaneP[] = {0.0, 2.0, 5.0, 7.0, 11.0, 13.0, 17.0, 19.0};
        const BlockRun want = drive_block<K>(plain.rec.tape, plain.p, plain.out, plain.block, kLaneP, read_root_state),
                       got = drive_block<K>(t, compiled.p, compiled.out, compiled.block, kLaneP, read_root_state);
        // The interpreter: every lane flat (dy/dx 0); lane 0 at a root where no derivative passes.
        ASSERT_FALSE(want.errors.empty());
        EXPECT_NE(want.errors[0].find("forward"), std::string::npos) << want.errors[0];
        EXPECT_EQ(want.state_b, std::vector<double>(K::W, 0.0));
        EXPECT_EQ(want.ok, std::vector<int>(2 * K::W, 0));
        expect_same_run(got, want);
    });
}

INSTANTIATE_TEST_SUITE_P(Blocks, WrittenRootAfterCompile,
                         ::testing::Combine(::testing::Values(Block::Newton, Block::Brent), ::testing::Values(16u, 13u),
                                            ::testing::Values(Compile::Reverse, Compile::Full)),
                         [](const ::testing::TestParamInfo<std::tuple<Block, u32, Compile>>& i) {
                             return std::string(block_name(std::get<0>(i.param))) + "_id" +
                                    std::to_string(std::get<1>(i.param)) +
                                    (std::get<2>(i.param) == Compile::Full ? "_full" : "_reverse");
                         });

}  // namespace
}  // namespace vexang::testing_support
