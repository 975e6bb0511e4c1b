// Where a value cell's life ends off the plain path: in a paused stretch of its recording, on
// another thread, or as a handle temporary of an earlier recording. Each model is y = x x + p with
// p the constant 5, recorded at x = 3; a right tape replays (14, 6) at x = 3 and (21, 8) at x = 4.
// The dead cell and the constant share one piece of memory, as an allocator hands it out again.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "vexaNG/VEXAFunctions.h"

using vexaNG::NgInt;
using vexaNG::NgReal;

namespace {

NgReal mul(const NgReal& a, const NgReal& b) {
    NgReal r{a.value * b.value};  VEXAPI_Mtt(&a.value, &b.value, &r.value);
    return r;
}
NgReal add(const NgReal& a, const NgReal& b) {
    NgReal r{a.value + b.value};  VEXAPI_Att(&a.value, &b.value, &r.value);
    return r;
}

// One piece of memory for two cells in turn.
template <class Cell>
struct Slot {
    alignas(Cell) unsigned char bytes[sizeof(Cell)];
    template <class... A>
    Cell* make(A&&... a) { return new (bytes) Cell(static_cast<A&&>(a)...); }
};

struct Replay {
    double recorded, v3, d3, v4, d4;
};

// Records body(x) -> y with x marked at 3, then replays y and dy/dx at x = 3 and x = 4.
template <class Body>
Replay recordAndReplay(Body body) {
    auto f = vexaNG::VEXAFunctions::create();
    Replay out{};
    uint64_t ax = 0, ry = 0;
    {
        NgReal x{3.0};
        f->startRecording();
        ax = VEXAPI_MarkAsInput(&x.value);
        NgReal y = body(x);
        ry = VEXAPI_MarkAsOutput(&y.value);
        out.recorded = y.value;
        f->stopRecording();
    }
    EXPECT_NE(f->tape(), nullptr);
    auto ws = f->createWorkSpace<vexaNG::VEXAAvx2F64>();
    ws->setVal(ax, 0, 3.0);
    ws->setVal(ax, 1, 4.0);
    ws->setVal(ax, 2, 3.0);
    ws->setVal(ax, 3, 4.0);
    f->forward(*ws);
    ws->setDiffAllLanes(ry, 1.0);
    f->reverse(*ws);
    const auto v = ws->val(ry), d = ws->diff(ax);
    out.v3 = v[0];
    out.d3 = d[0];
    out.v4 = v[1];
    out.d4 = d[1];
    return out;
}

void expectRightTape(const Replay& r) {
    EXPECT_EQ(r.recorded, 14.0);
    EXPECT_EQ(r.v3, 14.0);
    EXPECT_EQ(r.d3, 6.0);
    EXPECT_EQ(r.v4, 21.0);
    EXPECT_EQ(r.d4, 8.0);
}

// A cell that dies while its thread's recording is paused clears its binding there, and so does
// a constant made in the paused stretch: the constant made at the dead cell's memory is 5.
TEST(CellLifetime, ValueDeadInAPausedStretchLeavesNoBinding) {
    expectRightTape(recordAndReplay([](const NgReal& x) {
        Slot<NgReal> slot;
        NgReal* dead = slot.make(mul(x, x));
        NgReal sq = mul(x, x);
        VEXAPI_Ctl_PauseRecording();
        EXPECT_EQ(VEXAPI_cell_record_flag, 0);    // nothing records ...
        EXPECT_EQ(VEXAPI_cell_lifetime_flag, 1);  // ... but a recording is open
        dead->~NgReal();
        NgReal* p = slot.make(5.0);
        VEXAPI_Ctl_ResumeRecording();
        NgReal y = add(sq, *p);
        p->~NgReal();
        return y;
    }));
    EXPECT_EQ(VEXAPI_cell_lifetime_flag, 0);
}

// The same for an integer cell: round(x) dies in the pause, the constant 5 takes its memory.
TEST(CellLifetime, IntegerDeadInAPausedStretchLeavesNoBinding) {
    expectRightTape(recordAndReplay([](const NgReal& x) {
        Slot<NgInt> slot;
        NgInt* dead = slot.make(int64_t{0});
        VEXAPI_iIntRoundFromDouble(&x.value, &dead->value);
        dead->value = 3;
        NgReal sq = mul(x, x);
        VEXAPI_Ctl_PauseRecording();
        dead->~NgInt();
        NgInt* k = slot.make(int64_t{5});
        VEXAPI_Ctl_ResumeRecording();
        NgReal p{0.0};
        p.fromInt(*k);
        k->~NgInt();
        return add(sq, p);
    }));
}

// The ownership rule for other threads, as the README states it: a cell of an open recording
// destroyed on a thread that does not record leaves its binding, so a constant made at that memory
// on such a thread and handed to the recording reads as the dead variable; the replay at the
// recording's own inputs shows it. The safe form hands the cell back to the recording's thread to
// be destroyed there.
TEST(CellLifetime, OtherThreadsDestroyOnlyThroughTheRecordingsThread) {
    const Replay wrong = recordAndReplay([](const NgReal& x) {
        Slot<NgReal> slot;
        NgReal* dead = slot.make(mul(x, x));
        NgReal sq = mul(x, x);
        NgReal* p = nullptr;
        std::thread([&] {
            dead->~NgReal();
            p = slot.make(5.0);
        }).join();
        NgReal y = add(sq, *p);
        p->~NgReal();
        return y;
    });
    EXPECT_EQ(wrong.recorded, 14.0);
    EXPECT_NE(wrong.v3, wrong.recorded) << "the self-check at the recording's inputs catches it";

    expectRightTape(recordAndReplay([](const NgReal& x) {
        Slot<NgReal> slot;
        NgReal* cell = slot.make(mul(x, x));
        NgReal sq = mul(x, x);
        // The worker reads the value and gives the cell back; the recording's thread destroys it.
        std::promise<NgReal*> back;
        std::thread([&] {
            const double seen = cell->value;
            EXPECT_EQ(seen, 9.0);
            back.set_value(cell);
        }).join();
        back.get_future().get()->~NgReal();
        NgReal* p = slot.make(5.0);
        NgReal y = add(sq, *p);
        p->~NgReal();
        return y;
    }));
}

// A handle temporary of an earlier recording destroyed during a later one: let go, not used, so
// the later recording reports no passive use.
TEST(CellLifetime, HandleOfAnEarlierRecordingDiesWithoutAWarning) {
    auto first = vexaNG::VEXAFunctions::create();
    std::unique_ptr<vexaNG::idoubleNGG> h;
    {
        NgReal x{2.0};
        first->startRecording();
        VEXAPI_MarkAsInput(&x.value);
        h = std::make_unique<vexaNG::idoubleNGG>(4.0, VEXAPI_G_Mtt(&x.value, &x.value));
        EXPECT_NE(h->handle, 0u);
        first->stopRecording();
    }
    auto second = vexaNG::VEXAFunctions::create();
    {
        NgReal y{1.5};
        second->startRecording();
        VEXAPI_MarkAsInput(&y.value);
        h.reset();
        NgReal z = mul(y, y);
        VEXAPI_MarkAsOutput(&z.value);
        second->stopRecording();
    }
    ASSERT_NE(second->tape(), nullptr);
    EXPECT_TRUE(second->passiveWarnings().empty());
}

// Threads at once: two record their own models on cells while a third makes and destroys cells
// without recording (reading the flags the others write). Every tape is its own model.
TEST(CellLifetime, CellsOnThreadsThatRecordAndThreadsThatDoNot) {
    std::atomic<bool> done{false};
    std::thread idle([&] {
        double sum = 0.0;
        while (!done.load()) {
            for (int i = 0; i < 256; ++i) {
                NgReal a{1.0 + i}, b{a};
                NgInt k{i};
                sum += b.value + static_cast<double>(k.value) + (a.isActive() ? 1.0 : 0.0);
            }
        }
        EXPECT_GT(sum, 0.0);
    });
    auto recorder = [](double scale) {
        for (int round = 0; round < 40; ++round) {
            const Replay r = recordAndReplay([scale](const NgReal& x) {
                std::vector<NgReal> terms;
                for (int i = 0; i < 8; ++i) terms.push_back(mul(x, NgReal{scale}));
                NgReal y = mul(x, x);
                for (const NgReal& t : terms) {
                    VEXAPI_Att(&y.value, &t.value, &y.value);  y.value += t.value;
                }
                return y;
            });
            // y = x^2 + 8 scale x
            EXPECT_EQ(r.v4, 16.0 + 32.0 * scale);
            EXPECT_EQ(r.d4, 8.0 + 8.0 * scale);
        }
    };
    std::thread a(recorder, 0.5), b(recorder, 0.25);
    a.join();
    b.join();
    done.store(true);
    idle.join();
}

}  // namespace
