// The interpreter's loops exist once for the baseline instruction set and once per vector unit of
// the host: a replay of the advection pair on every workspace kind gives the same bits whichever
// build runs. This process runs the host's builds; children run with the vector units switched
// off (the baseline loops) and with AVX-512 switched off (the AVX2 loops for the 8- and 16-lane
// kinds), and every value and adjoint is compared bit for bit through a digest.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "advection.hpp"
#include "compile/child_process.h"
#include "vexa_client.hpp"

namespace {

namespace adv = bench_models::advection;
using vexa_client::Active;

// FNV-1a over the bits of every output value and input adjoint of every lane, both models, all
// eight kinds; some output weights are zero so that the zero rule runs too.
std::string replay_digest() {
    unsigned long long h = 1469598103934665603ull;
    auto mix = [&](double x) {
        unsigned long long b;
        std::memcpy(&b, &x, 8);
        for (int i = 0; i < 8; ++i) h = (h ^ ((b >> (8 * i)) & 0xFF)) * 1099511628211ull;
    };
    std::vector<double> w(adv::kNx), q0(adv::kNx);
    adv::output_weights(w.data());
    for (int i = 0; i < adv::kNx; i += 3) w[i] = 0.0;
    adv::initial_profile(q0.data());
    for (bool toon : {false, true}) {
        std::vector<uint64_t> in(adv::kNx), out(adv::kNx);
        Tape* tape = nullptr;
        {
            std::vector<Active> x(q0.begin(), q0.end()), y(adv::kNx);
            VEXAPI_Ctl_StartRecording();
            for (int i = 0; i < adv::kNx; ++i) in[i] = x[i].mark_input();
            if (toon) adv::toon(2, adv::kCourant, x.data(), y.data());
            else adv::lax_wendroff(2, adv::kCourant, x.data(), y.data());
            for (int i = 0; i < adv::kNx; ++i) out[i] = y[i].mark_output();
            tape = VEXAPI_Ctl_StopRecording();
        }
        if (!tape) return "no tape";
        for (int kind = 0; kind < 8; ++kind) {
            vexa_client::Workspace ws(tape, kind);
            for (int l = 0; l < ws.lanes(); ++l)
                for (int i = 0; i < adv::kNx; ++i) ws.set_value(in[i], l, q0[i] * (1.0 + 0.0625 * l));
            ws.forward(tape);
            ws.reverse(tape, out.data(), w.data(), adv::kNx);
            for (int l = 0; l < ws.lanes(); ++l)
                for (int i = 0; i < adv::kNx; ++i) {
                    mix(ws.value(out[i], l));
                    mix(ws.adjoint(in[i], l));
                }
        }
        VEXAPI_Ctl_FreeTape(tape);
    }
    char text[32];
    std::snprintf(text, sizeof text, "%016llx", h);
    return text;
}

TEST(LoopBuildsChild, Digest) {
    if (!vexang::test::running_as_child()) GTEST_SKIP() << "runs as the child of LoopBuilds.SameBitsOnEveryBuild";
    std::printf("digest=%s\n", replay_digest().c_str());
}

TEST(LoopBuilds, SameBitsOnEveryBuild) {
    const std::string here = replay_digest();
    for (const char* off : {"all", "avx512"}) {
        const vexang::test::ChildRun r =
            vexang::test::run_child("LoopBuildsChild.Digest", {{"VEXANG_HOST_ISA_DISABLE", off}});
        ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
        EXPECT_EQ(vexang::test::child_value(r.out, "digest"), here) << "switched off: " << off;
    }
}

}  // namespace
