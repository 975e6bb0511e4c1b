// Both analyses against a brute-force oracle on randomly recorded multi-segment tapes. The
// oracle works from the decoded records and the slot records alone: an op is live when a later
// live op reads its result, or the result is a differentiable output, before anything kills it
// (a DeallocVar or another write that is not a select's false half); the lists follow from
// that per segment as plain sets.
#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "compile/analyses_fixture.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

// Marks a slot without a death position. It is the largest u64, so it cannot be mistaken for a
// position on the tape.
constexpr u64 kAll = ~u64{0};

// Looks at the bank bits alone: bit 1 set and bit 3 clear. Banks 3 and 7 pass (7 & 0xA = 2), banks
// 1 and 5 do not, and neither does the code 0 of a passive operand.
bool diff(u64 c) { return (c & 0xA) == 2; }

// Holds the expected results as plain sets and vectors, all computed in the constructor. It keeps
// a pointer to the tape without owning it, so the tape must outlive it. The cost is quadratic or
// worse in the number of records, which is why the tapes stay at a few hundred steps.
struct Oracle {
    const Tape* t;
    std::vector<u64> pos;
    std::vector<DecodedEntry> rec;
    std::vector<u64> start;  // per segment, then the tape's end
    u64 n = 0;

    bool failed = false;
    std::vector<std::set<u64>> live_in, dead_writes, fwd_reads;
    std::vector<std::vector<std::pair<u64, u8>>> carried;  // per segment, (code, flags) by bank and slot
    std::vector<u32> output_birth;
    std::vector<u64> escaping;

    explicit Oracle(const Tape* tape) : t(tape) {
        n = t->checkpoints.size + 1;
        for (u64 s = 0; s <= n; ++s) {
            if (s == 0) {
                start.push_back(0);
                continue;
            }
            if (s == n) {
                start.push_back(VEXAPI_Ctl_TapeBytes(t));
                continue;
            }
            // A checkpoint names a chunk and not a byte position. One taken after the last chunk
            // has no entry in chunk_starts, and its segment starts at the tape's end.
            u64 c = t->checkpoints.data[s - 1].start_chunk;
            start.push_back(c < t->chunks.size ? t->chunk_starts.data[c] : VEXAPI_Ctl_TapeBytes(t));
        }
        for (u64 p = 0; p < VEXAPI_Ctl_TapeBytes(t); p += 16) {
            DecodedEntry e;
            u64 next;
            EXPECT_TRUE(VEXAPI_Ctl_TapeDecodeAt(t, p, &e, &next));
            pos.push_back(p);
            rec.push_back(e);
        }
        // The order matters: carried_state reads `failed` and `live_in`, which liveness fills.
        liveness();
        carried_state();
    }

    // Takes the last segment that starts at or before p, so among segments with equal starts the
    // highest number wins: with starts 0, 64, 64 position 64 belongs to segment 2.
    u64 seg_of(u64 p) const {
        u64 s = 0;
        for (u64 k = 0; k < n; ++k)
            if (start[k] <= p) s = k;
        return s;
    }
    // A slot without a record counts as born at position 0, hence in segment 0.
    u64 birth(u64 c) const {
        const auto& tab = t->slot_tables[c & 15];
        return (c >> 4) < tab.size ? tab.data[c >> 4].birth : 0;
    }
    bool is_output(u64 c) const {
        for (u64 i = 0; i < t->outputs.size; ++i)
            if (t->outputs.data[i] == c) return true;
        return false;
    }
    // Operand 2 must be a constant's code, nonzero with bank bits 0. The pool entry it names holds
    // the descriptor's index, and an index outside the table gives null.
    const ArrayDescriptor* descriptor(u64 operand2) const {
        if (operand2 == 0 || (operand2 & 15)) return nullptr;
        u64 idx = t->constants.data[operand2 >> 4];
        return idx < t->array_descriptors.size ? &t->array_descriptors.data[idx] : nullptr;
    }

    // Differentiable codes a live op reads; false when the op cannot be modelled.
    bool gathered(const DecodedEntry& e, std::vector<u64>* out) const {
        out->clear();
        u8 op = e.opcode;
        auto take = [&](u64 c) {
            if (diff(c)) out->push_back(c);
        };
        // The first comparison relies on the opcode order, in which the opcodes up to DivTT are
        // treated as reading two operands.
        if (op <= DivTT || op == PowTT || op == Atan2TT || op == MaxTT || op == MinTT) {
            take(e.operand1);
            take(e.operand2);
            return true;
        }
        if (op == NegT || op == ExpT || op == LogT || op == SqrtT || (op >= SinT && op <= CopyT) || op == CbrtT ||
            op == Expm1T || op == Log1pT || op == AbsT) {
            take(e.operand1);
            return true;
        }
        // Each half of a select passes on the value in operand 2. Operand 1, the condition, gets
        // no adjoint and is left out.
        if (op == IfTrue || op == IfFalse) {
            take(e.operand2);
            return true;
        }
        if (op == ArrayGetD2 || op == ArrayGetD3 || op == ArrayGetD4) {
            const ArrayDescriptor* d = descriptor(e.operand2);
            // The index has to be a variable. An array read by a constant index counts as one that
            // cannot be modelled, just like a read without a descriptor.
            if (!(e.operand1 & 1) || !d) return false;
            // ArrayGetD3 lists bare codes, the other two list pairs, so every second pool entry is
            // a code there.
            u64 stride = op == ArrayGetD3 ? 1 : 2;
            for (u64 j = 0; j < d->length; ++j) take(t->constants.data[d->pool_offset + stride * j]);
            // The limit applies to the differentiable elements, with repeated codes counted each
            // time. 128 still pass, 129 do not.
            return out->size() <= 128;
        }
        return false;
    }

    void liveness() {
        u64 N = rec.size();
        std::vector<char> live(N, 0);
        std::vector<std::vector<u64>> reads(N);
        // A select writes its result twice, and the false half may leave the value of the true
        // half in place. It therefore does not end the life of an earlier write, while any other
        // write or a DeallocVar does.
        auto kills = [&](u64 q, u64 c) {
            const DecodedEntry& e = rec[q];
            if (e.result != c) return false;
            return e.opcode == DeallocVar || (e.opcode != IfFalse && e.opcode != BoolIfFalse && e.opcode != iIntIfFalse);
        };
        auto live_after = [&](u64 p, u64 c) {
            for (u64 q = p + 1; q < N; ++q) {
                // Reads are tested before kills, because an op that reads c and also writes it,
                // such as v = v * 3, still uses the old value.
                if (live[q] && std::find(reads[q].begin(), reads[q].end(), c) != reads[q].end()) return true;
                if (kills(q, c)) return false;
            }
            return diff(c) && is_output(c);
        };
        // Runs from the last record back, since live_after(q) needs the final `live` and `reads`
        // of all later records.
        for (u64 q = N; q-- > 0;) {
            const DecodedEntry& e = rec[q];
            if (e.opcode == DeallocVar || !diff(e.result)) continue;
            live[q] = live_after(q, e.result);
            // An op that cannot be modelled fails the tape only if it is live. `reads` is filled
            // for live ops alone, so dead ones keep nothing alive.
            if (live[q] && !gathered(e, &reads[q])) failed = true;
        }
        live_in.assign(n, {});
        dead_writes.assign(n, {});
        std::vector<std::map<u64, u64>> last_write(n);
        for (u64 q = 0; q < N; ++q) {
            u64 s = seg_of(pos[q]);
            if (live[q])
                for (u64 c : reads[q])
                    if (birth(c) < start[s]) live_in[s].insert(c);
            // Later writes replace earlier ones in the map, so only the last write of a code in
            // the segment decides whether the code is listed as a dead write.
            if (rec[q].opcode != DeallocVar && diff(rec[q].result)) last_write[s][rec[q].result] = q;
        }
        for (u64 s = 0; s < n; ++s)
            for (auto [r, q] : last_write[s])
                if (!live[q]) dead_writes[s].insert(r);
    }

    void carried_state() {
        fwd_reads.assign(n, {});
        // Forward reads cover dead ops too: replaying forward reads the operands whether or not an
        // adjoint will need the result.
        for (u64 q = 0; q < rec.size(); ++q) {
            const DecodedEntry& e = rec[q];
            if (e.opcode == DeallocVar) continue;
            u64 s = seg_of(pos[q]);
            std::vector<u64> cand{e.operand1};
            if (e.arity >= 2) cand.push_back(e.operand2);
            if (e.opcode >= ArrayGetD0 && e.opcode <= ArrayGetI4) {
                if (const ArrayDescriptor* d = descriptor(e.operand2)) {
                    // The stride follows the descriptor's kind. The kinds that get 0 add no
                    // candidates, and the loop condition then stops before the first element.
                    u64 stride = d->kind == 4 ? 2 : (d->kind == 1 || d->kind == 3) ? 1 : 0;
                    for (u64 j = 0; stride && j < d->length; ++j) cand.push_back(t->constants.data[d->pool_offset + stride * j]);
                }
            }
            for (u64 c : cand)
                if (c != 0 && (c & 15) != 0 && (c & 1) && birth(c) < start[s]) fwd_reads[s].insert(c);
        }
        std::set<u64> any_live_in;
        // Live-ins of a failed liveness are not used. Flag 1 then depends on the differentiable
        // outputs alone.
        if (!failed)
            for (auto& s : live_in) any_live_in.insert(s.begin(), s.end());
        carried.assign(n, {});
        for (u64 k = 0; k < 16; ++k) {
            // Slots start at 1 and are visited bank by bank in rising order. The test compares
            // this list as a sequence, so the order is part of what is expected.
            for (u64 j = 1; j < t->next_fresh[k]; ++j) {
                u64 code = j << 4 | k;
                const auto& tab = t->slot_tables[k];
                u64 b = birth(code), d = j < tab.size ? tab.data[j].death : 0;
                // The stored death is shifted: 0 means none, 1 stands for position 0, and larger
                // values for d - 2. With death 34 the last position is 32: a value born at 16 ends
                // there, while one born at 48 counts as alive because that death came before its
                // birth.
                u64 last = d == 0 ? kAll : d == 1 ? 0 : d - 2;
                bool alive = last == kAll || last < b;
                // A value that ends in the segment it was born in is not carried out of it.
                if (!alive && seg_of(last) <= seg_of(b)) continue;
                // Bit 4 says alive at the end, bit 2 an output, bit 1 that an adjoint is needed. A
                // differentiable value that is alive and an output gets 7; one that is alive, no
                // output and live into some later segment gets 5.
                u8 f = (alive ? 4 : 0) | (is_output(code) ? 2 : 0) |
                       ((any_live_in.count(code) || (diff(code) && is_output(code))) ? 1 : 0);
                carried[seg_of(b)].push_back({code, f});
            }
        }
        for (u64 i = 0; i < t->outputs.size; ++i) {
            u64 c = t->outputs.data[i];
            output_birth.push_back(c == 0 || (c & 15) == 0 ? 0xFFFFFFFFu : static_cast<u32>(seg_of(birth(c))));
        }
        for (auto& run : carried)
            for (auto [c, f] : run) {
                const auto& fl = t->slot_flags[c & 15];
                bool marked = (c >> 4) < fl.size && (fl.data[c >> 4] & 2);
                // Flags of exactly 5 select values still alive and needed by the reverse pass but
                // not declared as outputs. A slot flagged with bit 2 in slot_flags is left out.
                if ((f & 7) == 5 && !marked) escaping.push_back(c);
            }
    }
};

// A random recording: inputs of four kinds, arithmetic, selects, array reads, integer and bool
// ops, results written twice, releases, DeallocVar records, outputs and checkpoints.
TapePtr random_tape(u64 seed) {
    std::mt19937_64 rng(seed);
    // Plain remainders of the generator's numbers are used, since the standard fixes the sequence
    // of mt19937_64 but not the results of its distributions.
    auto pick = [&](u64 k) { return static_cast<u64>(rng() % k); };
    AnalysisRecorder r;
    std::vector<Rec> pool, ints;
    const int kinds[] = {7, 7, 3, 1, 5};
    for (u64 i = 0, m = 2 + pick(4); i < m; ++i) pool.push_back(r.in(0.5 + i, kinds[pick(5)]));
    auto any = [&] { return pool[pick(pool.size())]; };
    auto operand = [&] { return pick(5) == 0 ? ModelRecorder::passive(1.5) : any(); };
    const u8 binary[] = {AddTT, SubTT, MulTT, DivTT, PowTT, Atan2TT, MaxTT, MinTT};
    const u8 unary[] = {NegT, ExpT, LogT, SqrtT, SinT, CosT, TanhT, ErfT, CopyT, CbrtT, AbsT, Expm1T, Log1pT};
    // Seeds 3, 10, 17 and so on up to 80 get one FloorT with a differentiable result. It makes the
    // liveness fail only if that result turns out to be live.
    bool inject_unmodelled = seed % 7 == 3;
    u64 steps = 40 + pick(200);
    u64 inject_at = pick(steps);
    for (u64 step = 0; step < steps; ++step) {
        u64 p = pick(100);
        if (inject_unmodelled && step == inject_at) {
            pool.push_back({r.raw_new(FloorT, 7, any().code), 1.0});
        } else if (p < 6) {
            r.checkpoint();
        } else if (p < 11 && pool.size() > 2) {
            // The size test keeps at least two variables in the pool, so `any` always has
            // something to draw. A released variable leaves the pool, and later ops do not name
            // it.
            u64 i = pick(pool.size());
            r.release(pool[i]);
            pool.erase(pool.begin() + static_cast<long>(i));
        } else if (p < 14) {
            // Unlike a release, this leaves the variable in the pool, so later records may still
            // read or rewrite a code after its DeallocVar.
            r.dealloc(any().code);
        } else if (p < 18) {
            r.out(any());
        } else if (p < 22) {
            Rec cond = r.op(CmpLT, any(), operand(), 1.0);
            pool.push_back(r.select(cond, operand(), operand()));
        } else if (p < 27) {
            Codes values;
            bool pairs = pick(2);
            for (u64 i = 0, m = 1 + pick(6); i < m; ++i) {
                values.push_back(pick(6) == 0 ? 0 : any().code);
                if (pairs) values.push_back(0x3FF0000000000000ull);
            }
            // One index in forty is a constant, the second way for a tape to reach the failed
            // state.
            u64 index = pick(40) == 0 ? r.constant(2.0) : any().code;
            u64 arr = r.array(pairs ? 4 : 3, values);
            pool.push_back({r.raw_new(pairs ? ArrayGetD4 : ArrayGetD3, 7, index, arr), 1.0});
        } else if (p < 31) {
            ints.push_back(r.op(iIntRound, any(), 1.0));
            if (ints.size() > 1) ints.push_back(r.op(iIntAdd, ints[pick(ints.size())], ints[pick(ints.size())], 2.0));
        } else if (p < 33) {
            pool.push_back(r.op(FloorT, any(), 1.0));
        } else if (p < 37 && pool.size() > 2) {
            // A second write into an existing result.
            u64 i = pick(pool.size());
            Rec v = pool[i];
            // The offset lies between 1 and size - 1, so a differs from v: with four entries and i
            // = 3 the choice falls on 0, 1 or 2.
            Rec a = pool[(i + 1 + pick(pool.size() - 1)) % pool.size()];
            r.raw(pick(2) ? AddTT : MulTT, v.code, a.code, r.constant(3.0));
        } else if (pick(3) == 0) {
            Rec a = any();
            Rec res = r.op(unary[pick(std::size(unary))], a, 0.7);
            // An op may yield code 0, no variable, and such a result must not enter the pool.
            if (res.code) pool.push_back(res);
        } else {
            Rec a = any(), b = operand();
            if (pick(2)) std::swap(a, b);
            Rec res = r.op(binary[pick(std::size(binary))], a, b, 0.7);
            if (res.code) pool.push_back(res);
        }
    }
    r.out(any());
    return r.seal();
}

template <class T>
std::set<T> as_set(const std::vector<T>& v) {
    // The set alone would hide a code listed twice, so the sizes are compared as well.
    std::set<T> s(v.begin(), v.end());
    EXPECT_EQ(s.size(), v.size()) << "no code twice in one run";
    return s;
}

TEST(AnalysesOracle, RandomTapesAgreeWithTheBruteForceSets) {
    int failed_tapes = 0, multi_segment = 0;
    for (u64 seed = 1; seed <= 80; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        TapePtr t = random_tape(seed);
        ASSERT_TRUE(t);
        Oracle o(t.get());
        LivenessPtr l(build_segment_liveness(t.get()));
        ASSERT_TRUE(l);
        // Stops the seed early when the two sides disagree on failure, because the checks below
        // choose what to expect from the oracle's flag.
        ASSERT_EQ(l->failed != 0, o.failed);
        failed_tapes += o.failed;
        multi_segment += o.n > 2;
        if (!o.failed) {
            for (u64 s = 0; s < o.n; ++s) {
                EXPECT_EQ(as_set(live_in_of(l.get(), s)), o.live_in[s]) << "live-in of segment " << s;
                EXPECT_EQ(as_set(dead_writes_of(l.get(), s)), o.dead_writes[s]) << "dead writes of segment " << s;
            }
        }
        std::vector<std::set<u64>> dead = o.dead_writes;
        CarriedPtr a(build_carried_state(t.get(), l.get()));
        ASSERT_TRUE(a);
        EXPECT_EQ(a->uses_liveness, o.failed ? 0 : 1);
        for (u64 s = 0; s < o.n; ++s) {
            EXPECT_EQ(a->seg_start.data[s], o.start[s]);
            std::vector<std::pair<u64, u8>> got;
            for (u64 i = a->carried_out_begin.data[s]; i < a->carried_out_end.data[s]; ++i)
                got.push_back({a->carried_out.data[i], a->carried_out_flags.data[i]});
            EXPECT_EQ(got, o.carried[s]) << "carried out of segment " << s;

            Codes fwd = run(a->fwd_reads, a->fwd_reads_begin, a->fwd_reads_end, s);
            EXPECT_EQ(as_set(fwd), o.fwd_reads[s]) << "forward reads of segment " << s;
            auto fwd_births = run(a->fwd_reads_birth_seg, a->fwd_reads_begin, a->fwd_reads_end, s);
            for (u64 i = 0; i < fwd.size(); ++i) EXPECT_EQ(fwd_births[i], o.seg_of(o.birth(fwd[i])));

            Codes acc = run(a->state_accessed, a->state_accessed_begin, a->state_accessed_end, s);
            auto kinds = run(a->state_accessed_kind, a->state_accessed_begin, a->state_accessed_end, s);
            auto births = run(a->state_accessed_birth_seg, a->state_accessed_begin, a->state_accessed_end, s);
            // Guards the next line, where std::equal reads as many entries of acc as fwd has.
            ASSERT_GE(acc.size(), fwd.size());
            EXPECT_TRUE(std::equal(fwd.begin(), fwd.end(), acc.begin())) << "forward reads come first";
            // Kind 1 marks a forward read, 2 a live-in of the reverse pass, and 3 a code that is
            // both. After a failed liveness just the forward reads remain.
            std::map<u64, u8> want;
            for (u64 c : o.fwd_reads[s]) want[c] |= 1;
            if (!o.failed)
                for (u64 c : o.live_in[s]) want[c] |= 2;
            std::map<u64, u8> have;
            for (u64 i = 0; i < acc.size(); ++i) {
                EXPECT_EQ(have.count(acc[i]), 0u);
                have[acc[i]] = kinds[i];
                EXPECT_EQ(births[i], o.seg_of(o.birth(acc[i])));
                // State accessed from outside must come from an earlier segment, so segment 0 can
                // have no entries.
                EXPECT_LT(births[i], s);
            }
            EXPECT_EQ(have, want) << "state accessed of segment " << s;

            std::set<u64> dead_carried;
            if (!o.failed)
                for (auto [c, f] : o.carried[s])
                    if (dead[s].count(c)) dead_carried.insert(c);
            if (o.failed) {
                EXPECT_EQ(a->dead_carried_out_begin.size, 0u);
            } else {
                EXPECT_EQ(as_set(run(a->dead_carried_out, a->dead_carried_out_begin, a->dead_carried_out_end, s)),
                          dead_carried);
            }
        }
        if (!o.failed) {
            for (u64 i = 0; i < l->live_in.size; ++i)
                EXPECT_EQ(a->live_in_birth_seg.data[i], o.seg_of(o.birth(l->live_in.data[i])));
        }
        EXPECT_EQ(std::vector<u32>(a->output_birth_seg.data, a->output_birth_seg.data + a->output_birth_seg.size),
                  o.output_birth);
        // Compared in order: by birth segment first, then by bank and slot.
        EXPECT_EQ(Codes(a->escaping.data, a->escaping.data + a->escaping.size), o.escaping);
        EXPECT_EQ(a->escape_notice_pending, o.escaping.empty() ? 0 : 1);
    }
    // The generator reaches the interesting shapes.
    EXPECT_GT(failed_tapes, 0);
    // At least 41 of the 80 tapes must have a usable liveness, or the set comparisons would be
    // skipped on too many seeds.
    EXPECT_LT(failed_tapes, 40);
    EXPECT_GT(multi_segment, 40);
}

}  // namespace
