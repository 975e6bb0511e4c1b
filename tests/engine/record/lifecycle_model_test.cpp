// The variable lifecycle against a model of its bookkeeping: random sequences of a client's
// constructor, copy, move, destructor and handle calls between recorded ops, on addresses spread
// over more 4 KiB parts than the private cache holds (hits and misses both), with slot reuse on
// and off and across a checkpoint. The model keeps its own binding of every address, reference
// counts, birth and death positions, reuse flags and a last-in first-out free list per bank, and
// names the slot every op's result must take and the operand it reads: the tape's op records,
// slot records and free lists must match it after every sequence.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "record_fixture.h"
#include "recording/tape.h"

namespace vexang {
namespace {

using testing_support::RecorderTest;

struct ModelSlot {
    u64 refs = 0, birth = 0, death = 0;
    u8 reused = 0;
    bool needed = false;  // the value-needed bit: the slot is never freed
};

struct Model {
    bool reuse = true;
    u8 bank = 0;
    u64 byte_pos = 0, next_fresh = 0, watermark = 0;
    std::map<const double*, u64> bound;  // address -> code (absent: passive)
    std::vector<ModelSlot> slots;
    std::vector<u64> free_list;
    std::vector<u64> results;   // per op: the result code it must name
    std::vector<u64> operands;  // per op: its first operand (the active one when one is passive)

    u64 code_of(const double* a) const {
        auto it = bound.find(a);
        return it == bound.end() ? 0 : it->second;
    }
    void release(u64 code) {
        if (!code) return;
        ModelSlot& s = slots.at(code >> 4);
        ASSERT_GT(s.refs, 0u);
        if (--s.refs || s.needed) return;
        s.death = byte_pos + 1;
        if ((code >> 4) >= watermark) free_list.push_back(code >> 4);
    }
    void bind(const double* a, u64 code) {
        const u64 old = code_of(a);
        if (code) bound[a] = code;
        else bound.erase(a);
        release(old);
    }
    // An op on an active operand (first): its result slot, then the out address rebound.
    void op(u64 first, const double* out) {
        operands.push_back(first);
        u64 slot;
        u8 reused = 0;
        if (reuse && !free_list.empty()) {
            slot = free_list.back();
            free_list.pop_back();
            reused = 1;
        } else {
            slot = next_fresh++;
        }
        if (slots.size() <= slot) slots.resize(slot + 1);
        slots[slot] = ModelSlot{1, byte_pos, 0, reused};
        byte_pos += 16;
        const u64 code = slot << 4 | bank;
        results.push_back(code);
        bind(out, code);
    }
    void add_ref(u64 code) {
        if (code) ++slots.at(code >> 4).refs;
    }
};

}  // namespace

class LifecycleModel : public RecorderTest {
protected:
    void run_sequence(std::vector<double>& memory, unsigned seed, bool reuse, bool checkpoint, bool scalar = false);
};

// Runs one random sequence of lifecycle calls and ops, the engine and the model side by side.
void LifecycleModel::run_sequence(std::vector<double>& memory, unsigned seed, bool reuse, bool checkpoint,
                                  bool scalar) {
    std::mt19937 rng(seed);
    // 160 addresses, two per 4 KiB part: 80 parts, more than the private cache's 64 entries.
    std::vector<double*> cells;
    for (int j = 0; j < 160; ++j) cells.push_back(&memory[(j / 2) * 600 + (j % 2) * 3]);
    for (double* p : cells) *p = 1.0;
    auto pick = [&] { return cells[rng() % cells.size()]; };

    VEXAPI_Ctl_StartRecordingWithOptions(reuse ? nullptr : std::vector<RecordingOption>{{2, 1}}.data(), reuse ? 0 : 1);
    ASSERT_NE(ctx(), nullptr);
    Tape* t = tape();
    Model m;
    m.reuse = reuse;
    for (int j = 0; j < 12; ++j) {
        const u64 code = scalar ? VEXAPI_MarkAsInputScalar(cells[j * 13]) : VEXAPI_MarkAsInput(cells[j * 13]);
        ASSERT_NE(code, 0u);
        m.bank = code & 15;
        m.bound[cells[j * 13]] = code;
    }
    m.next_fresh = t->next_fresh[m.bank];
    m.watermark = t->watermark[m.bank];
    m.byte_pos = t->byte_pos;
    const u64 start_pos = m.byte_pos;
    m.slots.resize(m.next_fresh);
    // The inputs as marked (their values needed).
    for (auto& [a, code] : m.bound) {
        const SlotRecord& r = t->slot_tables[m.bank].data[code >> 4];
        m.slots.at(code >> 4) = ModelSlot{1, r.birth, 0, 0, (r.references & 1) != 0};
    }
    std::vector<GHandle> handles;
    std::vector<u64> handle_codes;

    const int n = 4000;
    for (int i = 0; i < n; ++i) {
        if (checkpoint && i == n / 2) {
            VEXAPI_CheckPoint();
            m.watermark = m.next_fresh;
            m.free_list.clear();
        }
        double* a = pick();
        double* b = pick();
        double* out = rng() % 4 == 0 ? a : pick();
        const u64 ca = m.code_of(a), cb = m.code_of(b);
        const unsigned action = rng() % 10;
        switch (action) {
            case 0:
            case 1:
            case 2:  // out = a + b
                VEXAPI_Att(a, b, out);
                if (ca || cb) m.op(ca ? ca : cb, out);
                else m.bind(out, 0);
                break;
            case 3:  // out = a * 2 (or 0.5)
                VEXAPI_Mtc(a, rng() % 2 ? 2.0 : 0.5, out);
                if (ca) m.op(ca, out);
                else m.bind(out, 0);
                break;
            case 4:  // copy
                VEXAPI_Assign(a, out, 0);
                if (a != out) {
                    m.add_ref(ca);
                    m.bind(out, ca);
                }
                break;
            case 5:  // move
                VEXAPI_Assign(a, out, 1);
                if (a != out) {
                    if (ca) m.bound.erase(a);
                    m.bind(out, ca);
                }
                break;
            case 6:  // a destructor, or a constructor on a reused address
            case 7:
                if (rng() % 2) VEXAPI_VarDestructor(a);
                else VEXAPI_VarConstructor(a);
                m.bind(a, 0);
                break;
            case 8: {  // a handle taken, or one handed back
                if (handles.empty() || rng() % 2) {
                    const GHandle h = VEXAPI_G_FromVar(a);
                    if (!ca) {
                        EXPECT_EQ(h, 0u);
                        break;
                    }
                    m.add_ref(ca);
                    handles.push_back(h);
                    handle_codes.push_back(ca);
                } else {
                    const size_t k = rng() % handles.size();
                    if (rng() % 2) {
                        VEXAPI_VarGDestructor(handles[k]);
                        m.release(handle_codes[k]);
                    } else {
                        VEXAPI_AssignG(handles[k], out, 1);  // the handle's reference moves to out
                        m.bind(out, handle_codes[k]);
                    }
                    handles.erase(handles.begin() + k);
                    handle_codes.erase(handle_codes.begin() + k);
                }
                break;
            }
            default:  // in place: a += b
                VEXAPI_Att(a, b, a);
                if (ca || cb) m.op(ca ? ca : cb, a);
                else m.bind(a, 0);
                break;
        }
        ASSERT_EQ(t->byte_pos, m.byte_pos) << "step " << i << " action " << action;
        ASSERT_EQ(shadow_lookup(ctx(), out), m.code_of(out)) << "step " << i << " action " << action;
    }
    for (GHandle h : handles) VEXAPI_VarGDestructor(h);
    for (u64 code : handle_codes) m.release(code);

    // Every op record names the result the model gave it.
    std::vector<u8> ops(t->byte_pos);
    tape_copy_bytes(t, ops.data(), ops.size());
    ASSERT_EQ(ops.size(), start_pos + 16 * m.results.size());
    for (size_t k = 0; k < m.results.size(); ++k) {
        const OpFields f = op_record_unpack(ops.data() + start_pos + 16 * k);
        ASSERT_EQ(f.result, m.results[k]) << "op " << k;
        ASSERT_EQ(f.a, m.operands[k]) << "op " << k;
    }
    // Slot records and the free list.
    const GrowArray<SlotRecord>& table = t->slot_tables[m.bank];
    ASSERT_EQ(t->next_fresh[m.bank], m.next_fresh);
    ASSERT_GE(table.size, m.next_fresh);
    for (u64 s = 1; s < m.next_fresh; ++s) {
        const SlotRecord& r = table.data[s];
        EXPECT_EQ(r.references, m.slots[s].refs * 2 + m.slots[s].needed) << "slot " << s;
        EXPECT_EQ(r.birth, m.slots[s].birth) << "slot " << s;
        EXPECT_EQ(r.death, m.slots[s].death) << "slot " << s;
        EXPECT_EQ(r.reused, m.slots[s].reused) << "slot " << s;
    }
    const GrowArray<u64>& list = t->free_lists[m.bank];
    EXPECT_EQ(std::vector<u64>(list.data, list.data + list.size), m.free_list);
    EXPECT_NE(stop(), nullptr);
}

TEST_F(LifecycleModel, RandomLifecycleSequencesKeepTheModelsSlotsAndFreeLists) {
    std::vector<double> memory(80 * 600 + 8);
    const struct {
        bool reuse, checkpoint, scalar;  // scalar: the inputs and results in another bank than the common one
    } cases[] = {{true, false, false}, {false, false, false}, {true, true, false}, {true, false, true}, {true, true, true}};
    for (unsigned seed = 1; seed <= 4; ++seed)
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " reuse " << c.reuse << " checkpoint " << c.checkpoint
                                            << " scalar " << c.scalar);
            run_sequence(memory, seed, c.reuse, c.checkpoint, c.scalar);
            if (HasFatalFailure()) return;
        }
}

// Releases of two banks whose slots carry the same numbers (per-lane and scalar inputs, each
// bank counting from its own first slot): each release lowers its own bank's record and pushes
// on its own bank's free list, through the destructor, a move-assignment and an op in place.
TEST_F(LifecycleModel, ReleasesOfTwoBanksKeepToTheirOwnTables) {
    start();
    Tape* t = tape();
    double* a = cell(1.0);
    double* b = cell(2.0);
    double* s = cell(3.0);
    double* u = cell(4.0);
    const u64 ca = VEXAPI_MarkAsInput(a), cb = VEXAPI_MarkAsInput(b);
    const u64 cs = VEXAPI_MarkAsInputScalar(s), cu = VEXAPI_MarkAsInputScalar(u);
    const u64 lane = ca & 15, scalar = cs & 15;
    ASSERT_NE(lane, scalar);
    ASSERT_EQ(cb & 15, lane);
    ASSERT_EQ(cu & 15, scalar);
    ASSERT_EQ(ca >> 4, cs >> 4);
    ASSERT_EQ(cb >> 4, cu >> 4);

    double* x = cell(0.0);
    double* y = cell(0.0);
    double* p = cell(0.0);
    double* q = cell(0.0);
    // Both free lists given room first (a slot freed and taken again), so that a release on the
    // wrong bank's table would find room there.
    VEXAPI_Att(a, b, x);
    VEXAPI_Att(s, u, y);
    VEXAPI_VarDestructor(x);
    VEXAPI_VarDestructor(y);
    ASSERT_GT(t->free_lists[lane].capacity, 1u);
    ASSERT_GT(t->free_lists[scalar].capacity, 1u);
    VEXAPI_Att(a, b, x);  // lane bank, next slot
    VEXAPI_Att(s, u, y);  // scalar bank, the same slot number
    VEXAPI_Att(a, a, p);
    VEXAPI_Att(s, s, q);
    const u64 cx = shadow_lookup(ctx(), x), cy = shadow_lookup(ctx(), y);
    const u64 cp = shadow_lookup(ctx(), p), cq = shadow_lookup(ctx(), q);
    ASSERT_EQ(cx & 15, lane);
    ASSERT_EQ(cy & 15, scalar);
    ASSERT_EQ(cx >> 4, cy >> 4);
    ASSERT_EQ(cp >> 4, cq >> 4);
    auto refs = [&](u64 code) { return t->slot_tables[code & 15].data[code >> 4].references; };
    auto list = [&](u64 bank) {
        const GrowArray<u64>& l = t->free_lists[bank];
        return std::vector<u64>(l.data, l.data + l.size);
    };

    VEXAPI_VarDestructor(y);  // the scalar temporary's last reference
    EXPECT_EQ(refs(cy), 0u);
    EXPECT_EQ(refs(cx), 2u);
    EXPECT_EQ(list(scalar), std::vector<u64>{cy >> 4});
    EXPECT_EQ(list(lane), std::vector<u64>{});

    VEXAPI_Assign(x, q, 1);  // q's scalar variable loses its last reference, x's moves to q
    EXPECT_EQ(refs(cq), 0u);
    EXPECT_EQ(refs(cp), 2u);
    EXPECT_EQ(shadow_lookup(ctx(), q), cx);
    EXPECT_EQ(list(scalar), (std::vector<u64>{cy >> 4, cq >> 4}));
    EXPECT_EQ(list(lane), std::vector<u64>{});

    VEXAPI_Att(p, b, p);  // in place: p's lane variable released after its op
    EXPECT_EQ(refs(cp), 0u);
    EXPECT_EQ(list(lane), std::vector<u64>{cp >> 4});
    EXPECT_EQ(list(scalar), (std::vector<u64>{cy >> 4, cq >> 4}));
    EXPECT_NE(stop(), nullptr);
}

}  // namespace vexang
