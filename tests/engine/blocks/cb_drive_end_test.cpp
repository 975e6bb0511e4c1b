// A drive that a solver's or a client block's lane errors end: on p = 4, -1, -4, 16, x^2 - p = 0
// has no root on lanes 1 and 2 (a client block computing x = sqrt(p) reports those lanes, or all
// lanes, as failed). Where the tape goes on after the failing block, neither the forward nor a
// reverse over it computes anything past that block, so every lane reads as failed, with a record
// naming the block and the first failed lane; every reverse over that forward reports each of its
// records again, with the same lanes of the same bools; a block that forward did not reach has no
// state of it (not converged on every lane, NaN figures). Where the failing block is the tape's
// last step, only lanes 1 and 2 are flagged (all lanes for a client block's error of all lanes)
// and the other lanes keep their roots and derivatives; a client block's failures, which no state
// of the engine keeps, are reported by every reverse too. All of it interpreted and on tapes
// compiled for the AVX2 family (the JIT, id 13, and the C source backend, id 1), whose kernels
// replay the gaps. The client block alike whether it is opened around its output or attached as
// an empty leaf, under the root, in a sequential block, after a checkpoint or after another client
// block, on avx2 and avx512 workspaces and on tapes compiled by every x86 id of either family and
// the scalar ones (whose kernels those workspaces do not run).
#include <cmath>
#include <deque>
#include <string>

#include "vexaNG/VEXAWorkSpace.h"

#include "blocks/cb_solver_fixture.h"
#include "host_isa.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

const std::vector<double> kP = {4.0, -1.0, -4.0, 16.0};
const std::vector<double> kGoodP = {4.0, 1.0, 9.0, 16.0};
constexpr double kUnset = -7.0;  // what the outputs hold before any forward reaches them

// From 1, Newton's first step on x^2 + 1 lands on the flat point 0; on x^2 + 4 it never settles.
const char* const kNewtonFlat =
    "core Newton: lane bailed on df/dx == 0 (flat objective) without converging. Its value is the frozen iterate, "
    "not a root, and the residual may be large. Improve the initial guess.";
const std::string kNewtonRanOut = newton_ran_out(60, "1e-14");
const char* const kBrentNoBracket =
    "core Brent: bracket [lo, hi] does not straddle a sign change (f(lo)*f(hi) > 0) on this lane";

enum class Client { None, Lanes, All, LanesTwice };
// How the client block is recorded: opened and closed around its output, or attached as an empty
// leaf with its output marked after it.
enum class Form { Opened, Empty };
// Where it sits: under the root, in a sequential block, right after a checkpoint, or right after a
// client block of the same form that copies q (two blocks in a row).
enum class Place { Root, Nested, AfterCheckpoint, AfterCopy };

struct DriveEndCase {
    const char* name;
    int blocks;       // 1: x solves x^2 = p; 2: then w solves w^2 = x (w = p^(1/4))
    bool brent;       // the first block is a Brent on the bracket [0, 5]
    bool tail;        // out = (last root) * 1 follows the blocks; else the last root is the output
    Client client = Client::None;  // the first block is a client block computing x = sqrt(q), q = p * 1
    Form form = Form::Opened;
    Place place = Place::Root;
};

// The client block: x = sqrt(q) on the lanes where q >= 0; the others fail, each with its own
// record (Lanes) or all lanes with one record (All). The reverse adds dx/dq on the lanes it computed;
// LanesTwice also reports the failed lanes again from the reverse, which lists each failure once.
constexpr int32_t kClientCode = 21;
const char* const kClientLaneText = "client: no square root of a negative q on this lane";
const char* const kClientAllText = "client: no square root of a negative q";

struct SqrtClient {
    u64 q = 0, x = 0;
    Client mode = Client::Lanes;
    bool copy = false;  // x = q on every lane instead
};

void* sqrt_forward(void* user, CBView* view) {
    const auto* c = static_cast<const SqrtClient*>(user);
    bool failed = false;
    for (u32 l = 0; l < view->lanes; ++l) {
        const double q = VEXAPI_Ctl_CBVal(view, c->q, l);
        if (c->copy) {
            VEXAPI_Ctl_CBSetVal(view, c->x, l, q);
        } else if (q >= 0.0) {
            VEXAPI_Ctl_CBSetVal(view, c->x, l, std::sqrt(q));
        } else if (c->mode != Client::All) {
            VEXAPI_Ctl_CBSetErrorLane(view, kClientCode, kClientLaneText, static_cast<i32>(l));
        } else {
            failed = true;
        }
    }
    if (failed) VEXAPI_Ctl_CBSetError(view, kClientCode, kClientAllText);
    return nullptr;
}

void sqrt_reverse(void* user, CBView* view, void*) {
    const auto* c = static_cast<const SqrtClient*>(user);
    for (u32 l = 0; l < view->lanes; ++l) {
        const double q = VEXAPI_Ctl_CBVal(view, c->q, l);
        if (c->copy) {
            VEXAPI_Ctl_CBSetDiff(view, c->q, l, VEXAPI_Ctl_CBDiff(view, c->q, l) + VEXAPI_Ctl_CBDiff(view, c->x, l));
        } else if (q > 0.0) {
            const double dq = 0.5 / std::sqrt(q) * VEXAPI_Ctl_CBDiff(view, c->x, l);
            VEXAPI_Ctl_CBSetDiff(view, c->q, l, VEXAPI_Ctl_CBDiff(view, c->q, l) + dq);
        } else if (c->mode == Client::LanesTwice) {
            VEXAPI_Ctl_CBSetErrorLane(view, kClientCode, kClientLaneText, static_cast<i32>(l));
        }
    }
}

// One client block reading q: opened around its output x, or attached empty with x marked after it.
int64_t record_client_block(ModelRecorder& m, const char* name, SqrtClient* client, Rec q, Form form, Rec* x) {
    CBClientTable table{};
    table.user = client;
    table.supported_kinds = 255;
    table.forward = sqrt_forward;
    table.reverse = sqrt_reverse;
    const int64_t blk = form == Form::Empty ? VEXAPI_Ctl_CBAttachEmpty(name, &table) : VEXAPI_Ctl_CBOpen(name, &table);
    *x = m.input(client->copy ? q.value : std::sqrt(q.value));
    if (form == Form::Opened) VEXAPI_Ctl_CBClose(static_cast<u64>(blk));
    client->q = q.code;
    client->x = x->code;
    return blk;
}

// Records the client block on the open recording: q = p * 1, then the block where the case places
// it; returns the block's index, x in *x.
int64_t record_sqrt_client(ModelRecorder& m, Rec p, const DriveEndCase& c, SqrtClient* client, SqrtClient* copy,
                           Rec* x) {
    Rec q = m.op(MulTT, p, ModelRecorder::passive(1.0), p.value);
    const int64_t seq = c.place == Place::Nested ? VEXAPI_Ctl_CBOpen("seq", nullptr) : -1;
    if (c.place == Place::AfterCheckpoint) m.checkpoint();
    if (c.place == Place::AfterCopy) {
        copy->copy = true;
        Rec y{};
        record_client_block(m, "copy", copy, q, c.form, &y);
        q = y;
    }
    const int64_t blk = record_client_block(m, "client", client, q, c.form, x);
    if (seq >= 0) VEXAPI_Ctl_CBClose(static_cast<u64>(seq));
    return blk;
}

void PrintTo(const DriveEndCase& c, std::ostream* os) { *os << c.name; }

struct DriveEndTape {
    SqrtClient client, copy;
    Tape* tape = nullptr;
    u64 p = 0, guess = 0, lo = 0, hi = 0, out = 0;
    int64_t first = -1, second = -1;  // the blocks' node indexes (-1: no second block)
};

void record(const DriveEndCase& c, DriveEndTape& r) {
    ModelRecorder m;
    Rec p = m.input(4.0), g = m.input(1.0), lo = m.input(0.0), hi = m.input(5.0);
    r.p = p.code, r.guess = g.code, r.lo = lo.code, r.hi = hi.code;
    Rec target = p;
    Rec root{};
    for (int b = 0; b < c.blocks; ++b) {
        if (c.client != Client::None && b == 0) {
            r.client.mode = c.client;
            Rec x{};
            r.first = record_sqrt_client(m, p, c, &r.client, &r.copy, &x);
            root = target = x;
            continue;
        }
        const bool brent = c.brent && b == 0;
        const int64_t blk = brent ? VEXAPI_Ctl_CBOpenBrent("brent") : VEXAPI_Ctl_CBOpenNewton("newton");
        Rec x = m.input(std::sqrt(target.value));
        Rec y = sub(m, mul(m, x, x), target);
        VEXAPI_Ctl_CBClose(static_cast<u64>(blk));
        if (brent) {
            const BrentConfig cfg{x.code, y.code, lo.code, hi.code, 0.0, 1e-14, 100, 0};
            EXPECT_EQ(VEXAPI_Ctl_CBBrentConfigure(static_cast<u64>(blk), &cfg), 1);
        } else {
            const NewtonConfig cfg{x.code, y.code, g.code, 0.0, 1e-14, 60, 0};
            EXPECT_EQ(VEXAPI_Ctl_CBNewtonConfigure(static_cast<u64>(blk), &cfg), 1);
        }
        (b == 0 ? r.first : r.second) = blk;
        root = target = x;
    }
    Rec out = c.tail ? m.op(MulTT, root, ModelRecorder::passive(1.0), root.value) : root;
    mark_output(out);
    r.out = out.code;
    r.tape = m.stop();
}

using Lanes = std::vector<int>;

Rows describe(CBExec* e, int64_t block) {
    Rows rows;
    VEXAPI_Ctl_CBDescribeState(e, static_cast<u64>(block), &rows, collect_row);
    return rows;
}

// A Newton block's converged row, or the rows of a block the last forward did not reach.
std::vector<double> converged_row(CBExec* e, int64_t block) {
    for (const auto& [name, values] : describe(e, block))
        if (name == "converged") return values;
    return {};
}

void expect_unreached(CBExec* e, int64_t block) {
    EXPECT_EQ(VEXAPI_Ctl_CBBlockState(e, static_cast<u64>(block)), nullptr);
    const Rows rows = describe(e, block);
    std::vector<std::string> names;
    for (const auto& [name, values] : rows) {
        names.push_back(name);
        for (double x : values) {
            if (name == "converged") {
                EXPECT_EQ(x, 0.0) << name;
            } else {
                EXPECT_TRUE(std::isnan(x)) << name << " " << x;
            }
        }
        EXPECT_EQ(values.size(), name == "iterations" ? 1u : 4u) << name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"iterations", "solution", "dy_dx_at_solution", "accuracy",
                                               "iters_per_lane", "converged"}));
}

// Lanes of a W-lane workspace after the pattern of kP's four: 1 where the lane is good.
template <class K>
Lanes good_lanes() {
    Lanes v;
    for (int l = 0; l < K::W; ++l) v.push_back(l % 4 == 0 || l % 4 == 3);
    return v;
}

// id: the backend the tape is compiled with, -1 for none.
template <class K>
void drive_end(const DriveEndCase& c, int id) {
    DriveEndTape r;
    record(c, r);
    ScopedTape t(r.tape);
    if (id >= 0) {
        const auto backend = static_cast<VEXAPI_CompileBackend>(id);
        EXPECT_GT(VEXAPI_Ctl_TapeCompile(t, 0, VEXAPI_Ctl_TapeCheckPointCount(t), backend), 0u);
        EXPECT_GT(VEXAPI_Ctl_TapeCompileReverse(t, backend), 0u);
    }
    // The kernels replay where they are of the workspace's family; the interpreter elsewhere.
    const bool compiled = id >= 0 && backend_dispatch_tag(static_cast<u32>(id)) == K::tag;
    ScopedExec e(t);
    ReplayStats stats{};
    VEXAPI_Ctl_CBExecSetObservables(e, &stats);
    TablesWorkspace<K> ws(t);
    const u64 all_ok = VEXAPI_Ctl_TapeCbAllOkIdx(t);
    const u64 check = cb_node_at(t, static_cast<u64>(r.first))->check_code;
    auto lanes_of = [&](u64 code) {
        Lanes v;
        for (int l = 0; l < K::W; ++l) v.push_back(ws.bool_byte(code, l));
        return v;
    };
    const Lanes all(K::W, 1), none(K::W, 0), good = good_lanes<K>();
    const double power = c.blocks == 2 ? 0.25 : 0.5;
    auto drive = [&](const std::vector<double>& p) {
        set_lanes(ws, r.p, p);
        set_lanes(ws, r.guess, {1.0});
        set_lanes(ws, r.lo, {0.0});
        set_lanes(ws, r.hi, {5.0});
        if (c.tail)
            for (int l = 0; l < K::W; ++l) ws.set_value(r.out, l, kUnset);
        forward(e.e, ws);
    };
    auto expect_good = [&]() {
        EXPECT_TRUE(errors(e).empty());
        EXPECT_EQ(lanes_of(all_ok), all);
        for (int l = 0; l < K::W; ++l) {
            EXPECT_NEAR(ws.value(r.out, l), std::pow(kGoodP[l % 4], power), 1e-12) << "lane " << l;
            EXPECT_NEAR(ws.adjoint(r.p, l), power * std::pow(kGoodP[l % 4], power - 1.0), 1e-12) << "lane " << l;
        }
        for (int64_t b : {r.first, r.second}) {
            if (b < 0 || (b == r.first && c.client != Client::None)) continue;  // the client keeps no state
            EXPECT_NE(VEXAPI_Ctl_CBBlockState(e, static_cast<u64>(b)), nullptr);
            if (b != r.first || !c.brent) {
                EXPECT_EQ(converged_row(e, b), std::vector<double>(all.begin(), all.end())) << "block " << b;
            }
        }
    };

    // A good drive first: the second block then holds a state of its own.
    drive(kGoodP);
    EXPECT_EQ(compiled, VEXAPI_Ctl_WSLastForwardUsedCompiled(&stats) != 0);
    reverse(e.e, ws, r.out);
    EXPECT_EQ(compiled, VEXAPI_Ctl_WSLastReverseUsedCompiled(&stats) != 0);
    expect_good();

    const char* name = c.client != Client::None ? "client" : c.brent ? "brent" : "newton";
    const bool stops_short = c.tail || c.blocks == 2;  // something follows the failing block
    // The failures of lanes 1 and 2 of every four, in lane order; one record for an error of all lanes.
    std::vector<ErrorRow> want;
    for (int l = 0; l < K::W; l += 4) {
        if (c.client == Client::Lanes || c.client == Client::LanesTwice) {
            want.insert(want.end(), {{kClientCode, r.first, kClientLaneText}, {kClientCode, r.first, kClientLaneText}});
        } else if (c.client == Client::None) {
            want.insert(want.end(), {{c.brent ? -9 : -13, r.first, c.brent ? kBrentNoBracket : kNewtonFlat},
                                     {c.brent ? -9 : -13, r.first, c.brent ? kBrentNoBracket : kNewtonRanOut}});
        }
    }
    if (c.client == Client::All) want = {{kClientCode, r.first, kClientAllText}};
    // An error of all lanes flagged every lane already: no record of its own for the drive's end.
    if (stops_short && c.client != Client::All)
        want.push_back({want[0].code, r.first, forward_ended(r.first, name, 1)});
    const Lanes failed = c.client == Client::All ? none : good;
    const Lanes ok = stops_short ? none : failed;

    drive(kP);
    auto expect_failed = [&]() {
        EXPECT_EQ(errors(e), want);
        EXPECT_EQ(VEXAPI_Ctl_CBExecError(e), want[0].code);
        EXPECT_EQ(VEXAPI_Ctl_CBExecErrorBlock(e), r.first);
        EXPECT_EQ(lanes_of(all_ok), ok);
        EXPECT_EQ(lanes_of(check), failed);  // the block's own bool: its failed lanes
        if (!c.brent && c.client == Client::None) {
            EXPECT_EQ(converged_row(e, r.first), std::vector<double>(good.begin(), good.end()));
        }
        // The block after the failing one never ran on this forward: no state of it is current.
        if (r.second >= 0) expect_unreached(e, r.second);
    };
    expect_failed();
    for (int l = 0; l < K::W; ++l) {
        if (!good[l]) continue;
        // What the drive reached holds this forward's values; the rest holds none of them.
        if (!stops_short) {
            EXPECT_NEAR(ws.value(r.out, l), std::pow(kP[l % 4], power), 1e-12) << "lane " << l;
        } else if (c.tail) {
            EXPECT_EQ(ws.value(r.out, l), kUnset) << "lane " << l;
        }
    }

    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE("reverse " + std::to_string(pass));
        reverse(e.e, ws, r.out);
        // Every failure of the forward, each lane's, never "without a prior forward".
        expect_failed();
        for (int l = 0; l < K::W; ++l) {
            if (!good[l]) continue;
            const double d = stops_short ? 0.0 : power * std::pow(kP[l % 4], power - 1.0);
            EXPECT_NEAR(ws.adjoint(r.p, l), d, 1e-12) << "lane " << l;
        }
    }

    // A forward without failures clears it all, and its reverse carries every lane.
    drive(kGoodP);
    reverse(e.e, ws, r.out);
    expect_good();
}

// (case, backend id or -1 for none, workspace kind)
class DriveEnd : public ::testing::TestWithParam<std::tuple<DriveEndCase, int, int>> {};

TEST_P(DriveEnd, EveryFailureOfTheForwardIsReportedAfterTheForwardAndEveryReverse) {
    const DriveEndCase& c = std::get<0>(GetParam());
    const int id = std::get<1>(GetParam());
    if (id >= 0) VEXA_REQUIRE_BACKEND(static_cast<u32>(id));
    if (std::get<2>(GetParam()) == VEXAPI_WS_Avx512F64) {
        drive_end<KindAvx512F64>(c, id);
    } else {
        drive_end<KindAvx2F64>(c, id);
    }
}

// The client block as the tape's last step, recorded and driven through the SDK: isAnyError reads
// the failed lanes after the forward and after every reverse, the error records are the forward's,
// and the other lanes keep their derivatives.
class SdkDriveEnd : public ::testing::TestWithParam<std::tuple<Client, u32>> {};

TEST_P(SdkDriveEnd, AReverseKeepsTheClientBlocksFailedLanes) {
    const Client mode = std::get<0>(GetParam());
    const u32 id = std::get<1>(GetParam());  // 0: interpreted
    if (id) VEXA_REQUIRE_BACKEND(id);
    SqrtClient client;
    client.mode = mode;
    auto s = vexaNG::VEXAFunctions::create();
    s->startRecording();
    double pv = 4.0, qv = 4.0, xv = 2.0;
    const u64 p = VEXAPI_MarkAsInput(&pv);
    VEXAPI_Mtc(&pv, 1.0, &qv);
    CBClientTable table{};
    table.user = &client;
    table.supported_kinds = 255;
    table.forward = sqrt_forward;
    table.reverse = sqrt_reverse;
    const int64_t blk = VEXAPI_Ctl_CBOpen("client", &table);
    client.x = VEXAPI_MarkAsInput(&xv);
    VEXAPI_Ctl_CBClose(static_cast<u64>(blk));
    client.q = VEXAPI_MarkAsOutput(&qv);  // for its code (left unseeded)
    const u64 out = VEXAPI_MarkAsOutput(&xv);
    s->stopRecording();
    if (id) {
        EXPECT_GT(s->compile(id).first, 0u);
    }
    auto ws = s->createWorkSpace<vexaNG::VEXAAvx2F64>();
    using WS = vexaNG::VEXAWorkSpace<vexaNG::VEXAAvx2F64, 0>;
    const std::vector<bool> failed = mode == Client::All ? std::vector<bool>{true, true, true, true}
                                                         : std::vector<bool>{false, true, true, false};
    std::vector<ErrorRow> want = {{kClientCode, blk, kClientLaneText}, {kClientCode, blk, kClientLaneText}};
    if (mode == Client::All) want = {{kClientCode, blk, kClientAllText}};
    auto expect_failed = [&]() {
        for (int l = 0; l < 4; ++l) EXPECT_EQ(WS::isAnyError(*s, *ws, l), failed[l]) << "lane " << l;
        EXPECT_TRUE(WS::isAnyError(*s, *ws, -1));
        EXPECT_EQ(errors(ws->exec()), want);
    };
    for (unsigned l = 0; l < 4; ++l) ws->setVal(p, l, kP[l]);
    s->forward(*ws);
    expect_failed();
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE("reverse " + std::to_string(pass));
        ws->setDiffAllLanes(out, 1.0);
        s->reverse(*ws);
        expect_failed();
        const auto d = ws->diff(p);
        EXPECT_NEAR(d[0], 0.25, 1e-12);
        EXPECT_NEAR(d[3], 0.125, 1e-12);
    }
}

INSTANTIATE_TEST_SUITE_P(Sdk, SdkDriveEnd, ::testing::Combine(::testing::Values(Client::Lanes, Client::All),
                                                              ::testing::Values(0u, 13u, 1u)),
                         [](const ::testing::TestParamInfo<std::tuple<Client, u32>>& i) {
                             const u32 id = std::get<1>(i.param);
                             return std::string(std::get<0>(i.param) == Client::All ? "all" : "lanes") +
                                    (id ? "_id" + std::to_string(id) : "_interpreted");
                         });

std::string case_name(const ::testing::TestParamInfo<std::tuple<DriveEndCase, int, int>>& i) {
    const int id = std::get<1>(i.param);
    return std::string(std::get<0>(i.param).name) + (id >= 0 ? "_id" + std::to_string(id) : "_interpreted") +
           (std::get<2>(i.param) == VEXAPI_WS_Avx512F64 ? "_avx512" : "");
}

INSTANTIATE_TEST_SUITE_P(Cases, DriveEnd,
                         ::testing::Combine(::testing::Values(DriveEndCase{"one_newton", 1, false, true},
                                                              DriveEndCase{"two_newtons", 2, false, true},
                                                              DriveEndCase{"two_newtons_last", 2, false, false},
                                                              DriveEndCase{"brent", 1, true, true},
                                                              DriveEndCase{"brent_then_newton", 2, true, false},
                                                              DriveEndCase{"newton_last", 1, false, false},
                                                              DriveEndCase{"brent_last", 1, true, false},
                                                              DriveEndCase{"client_then_newton", 2, false, false,
                                                                           Client::Lanes},
                                                              DriveEndCase{"empty_client_then_newton", 2, false,
                                                                           false, Client::Lanes, Form::Empty},
                                                              DriveEndCase{"empty_client_after_copy_then_newton", 2,
                                                                           false, false, Client::LanesTwice,
                                                                           Form::Empty, Place::AfterCopy}),
                                            ::testing::Values(-1, 13, 1), ::testing::Values(VEXAPI_WS_Avx2F64)),
                         case_name);

// The client block alone (no solver block, so avx512 workspaces take the tape too), opened or
// empty, wherever it sits, as the tape's last step or with a record after it, failing in its
// reverse too: interpreted and compiled by every x86 id of the avx2, avx512 and scalar families.
std::vector<DriveEndCase> client_cases() {
    static std::deque<std::string> names;
    std::vector<DriveEndCase> rows;
    auto add = [&](Form form, Place place, Client mode, bool tail) {
        std::string n = form == Form::Empty ? "empty_client" : "client";
        n += place == Place::Nested ? "_nested" : place == Place::AfterCheckpoint ? "_after_checkpoint"
             : place == Place::AfterCopy                                         ? "_after_copy"
                                                                                 : "";
        n += mode == Client::All ? "_all" : mode == Client::LanesTwice ? "_lanes_twice" : "_lanes";
        n += tail ? "" : "_last";
        names.push_back(n);
        rows.push_back(DriveEndCase{names.back().c_str(), 1, false, tail, mode, form, place});
    };
    for (Form form : {Form::Opened, Form::Empty})
        for (bool tail : {true, false}) {
            for (Client mode : {Client::Lanes, Client::LanesTwice, Client::All}) add(form, Place::Root, mode, tail);
            for (Place place : {Place::Nested, Place::AfterCheckpoint, Place::AfterCopy})
                add(form, place, form == Form::Empty ? Client::LanesTwice : Client::Lanes, tail);
        }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Clients, DriveEnd,
                         ::testing::Combine(::testing::ValuesIn(client_cases()),
                                            ::testing::Values(-1, 16, 13, 14, 0, 1, 2),
                                            ::testing::Values(VEXAPI_WS_Avx2F64, VEXAPI_WS_Avx512F64)),
                         case_name);

}  // namespace
