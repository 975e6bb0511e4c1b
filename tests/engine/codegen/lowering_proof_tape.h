// The random tapes of the lowering proofs: recorded through the public recorders over every
// opcode family, with per-lane edge values, frozen, scalar and constant operands and random
// checkpoints; the codes whose cells a partly emulated replay must leave as the interpreter does,
// and the comparison of those cells.
#pragma once

#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "segment_workspace.h"
#include "recording/emitters.h"
#include "recording/recording_context.h"
#include "replay/forward_drive.h"
#include "replay/public_recording.h"
#include "replay/workspace_fixture.h"
#include "vexaNG/apiNG_array.h"
#include "vexaNG/apiNG_bool.h"
#include "vexaNG/apiNG_int.h"

namespace vexang::testing_support {


// The workspace with its random planes filled with a seeded pattern before the inputs are set.
template <class K>
struct PoisonedWorkspace : testing_support::KernelWorkspace<K> {
    explicit PoisonedWorkspace(Tape* t) : testing_support::KernelWorkspace<K>(t) {}
    void poison(u64 seed) {
        std::mt19937_64 rng(seed);
        for (int b : {1, 3, 5, 7, 9, 11, 13, 15})
            for (u8& c : this->value_store[b]) c = static_cast<u8>(rng());
    }
};

// ---- the random tape -----------------------------------------------------------------------------

// Which op families the generator records besides the double ones.
struct GenOptions {
    bool discrete = false;
    bool arrays = false;
};

// Per-lane edge values.
inline const double kEdge[16] = {0.3, -0.0, INFINITY, std::bit_cast<double>(0x7FF8000000000042ull), 1e-310, -2.5, 1e300,
                          0.5, 2.5, -1.0, 7.0, -INFINITY, 0.0, 3.75, -1e-300, 1.0};
inline const double kEdge2[16] = {1.7, 2.0, -INFINITY, 0.0, 3.0, std::nan(""), -1e-300, 7.5,
                           -0.0, 1e308, 0.25, 4.0, -3.5, INFINITY, 0.125, -2.0};

using UnaryRec = void (*)(const double*, double*);
using BinaryRec = void (*)(const double*, const double*, double*);
using TcRec = void (*)(const double*, double, double*);
using CtRec = void (*)(double, const double*, double*);
using CmpRec = void (*)(const double*, const double*, bool*);
using ClassRec = void (*)(const double*, bool*);
#define ROW_(name, op) &VEXAPI_##name,
inline const UnaryRec kUnary[] = {VEXAPI_DOUBLE_RECORDERS_T(ROW_)};
inline const BinaryRec kBinary[] = {VEXAPI_DOUBLE_RECORDERS_TT(ROW_)};
inline const TcRec kTc[] = {VEXAPI_DOUBLE_RECORDERS_TC(ROW_)};
inline const CtRec kCt[] = {VEXAPI_DOUBLE_RECORDERS_CT(ROW_)};
inline const CmpRec kCmp[] = {VEXAPI_DOUBLE_RECORDERS_TT_BOOL(ROW_)};
inline const ClassRec kClass[] = {VEXAPI_DOUBLE_RECORDERS_T_BOOL(ROW_)};
#undef ROW_
inline const double kConsts[] = {0.0, -0.0, 1.0, -2.5, 0.5, 1e300, INFINITY, -INFINITY, std::nan(""), 3.0};

struct RandomTape {
    PublicRecording rec;
    std::deque<bool> bools;
    std::deque<int64_t> ints;
    std::deque<std::vector<double>> arrays;
    std::deque<std::vector<int64_t>> int_arrays;
    u64 cx = 0, cy = 0, cs = 0;
    u64 segments = 0;

    RandomTape(u64 seed, u32 ops, const GenOptions& o) {
        std::mt19937_64 rng(seed);
        const auto pick = [&](u64 n) { return static_cast<size_t>(rng() % n); };
        double* x = rec.cell(0.3);
        double* y = rec.cell(1.7);
        double* s = rec.cell(-1.5);
        double* f = rec.cell(0.25);
        VEXAPI_MarkAsInput(x);
        VEXAPI_MarkAsInput(y);
        VEXAPI_MarkAsInputScalar(s);
        VEXAPI_MarkAsDiff(f);  // frozen
        cx = rec.code(x);
        cy = rec.code(y);
        cs = rec.code(s);
        std::vector<double*> live = {x, y, s, f};
        std::vector<bool*> conds;
        std::vector<int64_t*> integers;
        Tape* tape = &active_recording_context()->tape;
        const auto any = [&] { return live[pick(live.size())]; };
        const auto fresh = [&](double v) { return rec.cell(v); };
        for (u32 i = 0; i < ops; ++i) {
            const u32 what = static_cast<u32>(rng() % (o.arrays ? 16 : o.discrete ? 14 : 10));
            double* out = nullptr;
            switch (what) {
                case 0: case 1: {
                    double* a = any();
                    out = fresh(*a);
                    // expm1 and log1p fail every x86 kernel: rare, so that most segments run.
                    UnaryRec f = kUnary[pick(std::size(kUnary))];
                    while ((f == &VEXAPI_Expm1t || f == &VEXAPI_Log1pt) && rng() % 8) f = kUnary[pick(std::size(kUnary))];
                    f(a, out);
                    break;
                }
                case 2: case 3: {
                    double *a = any(), *b = any();
                    out = fresh(*a + *b);
                    kBinary[pick(std::size(kBinary))](a, b, out);
                    break;
                }
                case 4: {
                    double* a = any();
                    out = fresh(*a);
                    kTc[pick(std::size(kTc))](a, kConsts[pick(std::size(kConsts))], out);
                    break;
                }
                case 5: {
                    double* a = any();
                    out = fresh(*a);
                    kCt[pick(std::size(kCt))](kConsts[pick(std::size(kConsts))], a, out);
                    break;
                }
                case 6: {
                    bools.push_back(rng() & 1);
                    bool* c = reinterpret_cast<bool*>(&bools.back());
                    if (rng() & 1) kCmp[pick(std::size(kCmp))](any(), any(), c);
                    else kClass[pick(std::size(kClass))](any(), c);
                    if (VEXAPI_Ctl_GetVarIdx(c) & 1) conds.push_back(c);
                    break;
                }
                case 7: {
                    if (conds.empty()) break;
                    double *a = any(), *b = any();
                    bool* c = conds[pick(conds.size())];
                    out = fresh(*c ? *a : *b);
                    VEXAPI_If(c, a, b, out);
                    break;
                }
                case 8: {
                    if (rng() % 4 == 0) VEXAPI_CheckPoint();
                    break;
                }
                case 9: {
                    // A DeallocVar for a variable that nothing reads again and the tape does not keep.
                    if (live.size() <= 6) break;
                    const size_t k = 4 + pick(live.size() - 4);
                    const u64 code = rec.code(live[k]);
                    if (!(code & 1) || VEXAPI_Ctl_TapeIsReserved(tape, code)) break;
                    op_record_append(tape, DeallocVar, code, 0, 0, nullptr);
                    live.erase(live.begin() + static_cast<long>(k));
                    break;
                }
                // The discrete families.
                case 10: {
                    if (conds.size() < 2) break;
                    bools.push_back(false);
                    bool* c = reinterpret_cast<bool*>(&bools.back());
                    bool *a = conds[pick(conds.size())], *b = conds[pick(conds.size())];
                    switch (pick(4)) {
                        case 0: VEXAPI_BoolAnd(a, b, c); break;
                        case 1: VEXAPI_BoolOr(a, b, c); break;
                        case 2: VEXAPI_BoolXor(a, b, c); break;
                        default: VEXAPI_BoolNot(a, c); break;
                    }
                    if (VEXAPI_Ctl_GetVarIdx(c) & 1) conds.push_back(c);
                    break;
                }
                case 11: {
                    ints.push_back(0);
                    int64_t* n = &ints.back();
                    if (rng() & 1) VEXAPI_iIntRoundFromDouble(any(), n);
                    else VEXAPI_iIntTruncFromDouble(any(), n);
                    if (VEXAPI_Ctl_GetVarIdx(n) & 1) integers.push_back(n);
                    break;
                }
                case 12: {
                    if (integers.empty()) break;
                    int64_t *a = integers[pick(integers.size())], *b = integers[pick(integers.size())];
                    if (rng() & 1) {
                        ints.push_back(0);
                        int64_t* n = &ints.back();
                        switch (pick(4)) {
                            case 0: VEXAPI_iIntAtt(a, b, n); break;
                            case 1: VEXAPI_iIntStt(a, b, n); break;
                            case 2: VEXAPI_iIntMtt(a, b, n); break;
                            default:
                                if (conds.empty()) break;
                                VEXAPI_iIntIf(conds[pick(conds.size())], a, b, n);
                                break;
                        }
                        if (VEXAPI_Ctl_GetVarIdx(n) & 1) integers.push_back(n);
                    } else {
                        bools.push_back(false);
                        bool* c = reinterpret_cast<bool*>(&bools.back());
                        switch (pick(3)) {
                            case 0: VEXAPI_iIntCmpLT(a, b, c); break;
                            case 1: VEXAPI_iIntCmpGT(a, b, c); break;
                            default: VEXAPI_iIntCmpEQ(a, b, c); break;
                        }
                        if (VEXAPI_Ctl_GetVarIdx(c) & 1) conds.push_back(c);
                    }
                    break;
                }
                case 13: {
                    if (integers.empty()) break;
                    out = fresh(0.0);
                    VEXAPI_iIntToDouble(integers[pick(integers.size())], out);
                    break;
                }
                // ArrayGet and LowerBound over client arrays whose elements are passive values,
                // live doubles of any class (frozen, random, mixed) or live integers, by a random
                // index or key; stride 1 or 2.
                default: {
                    if (integers.empty()) break;
                    const int64_t* index = integers[pick(integers.size())];
                    const u64 n = 1 + pick(5), stride = 1 + pick(2);
                    arrays.emplace_back(n * stride, 0.0);
                    std::vector<double>& arr = arrays.back();
                    const u32 mix = static_cast<u32>(pick(4));  // 0 passive, 1 live, 2 frozen only, 3 mixed
                    for (u64 i = 0; i < n; ++i) {
                        double* cell = &arr[i * stride];
                        *cell = static_cast<double>(i) - 1.5;
                        const bool bind = mix == 1 || (mix == 3 && (rng() & 1));
                        double* src = mix == 2 ? f : bind ? any() : nullptr;
                        if (src) {
                            *cell = *src;
                            VEXAPI_Assign(src, cell, 0);
                        }
                    }
                    if (what == 14) {
                        out = fresh(0.0);
                        VEXAPI_iIntArrayGetD(arr.data(), stride, static_cast<i64>(n), index, out);
                    } else if (rng() & 1) {
                        int_arrays.emplace_back(n * stride, int64_t{3});
                        std::vector<int64_t>& ia = int_arrays.back();
                        for (u64 i = 0; i < n; ++i)
                            if ((rng() & 1)) VEXAPI_iIntAssign(integers[pick(integers.size())], &ia[i * stride], false);
                        ints.push_back(0);
                        VEXAPI_iIntArrayGetI(ia.data(), stride, static_cast<i64>(n), index, &ints.back());
                        if (VEXAPI_Ctl_GetVarIdx(&ints.back()) & 1) integers.push_back(&ints.back());
                    } else {
                        ints.push_back(0);
                        VEXAPI_iIntLowerBound(arr.data(), 1, static_cast<i64>(arr.size()), any(), &ints.back());
                        if (VEXAPI_Ctl_GetVarIdx(&ints.back()) & 1) integers.push_back(&ints.back());
                    }
                    break;
                }
            }
            if (out && VEXAPI_Ctl_GetVarIdx(out) != 0) live.push_back(out);
        }
        for (size_t k = 4; k < live.size(); k += 3) VEXAPI_MarkAsOutput(live[k]);
        rec.stop();
        segments = rec.tape->checkpoints.size + 1;
    }
};

// Codes whose cells must agree after a replay that emulates some segments: every code the tape
// reserves, every output, and every code whose last value is read by an op of a later segment
// than the one that computed it (a value computed and read within one emulated segment may live
// in registers only). Codes read from `from_position` on only, when the segments before it ran on
// the interpreter.
inline std::set<u64> compared_codes(const Tape* t, u64 from_position) {
    std::map<u64, std::pair<u64, bool>> last;  // code -> (segment of its last write, read later)
    std::set<u64> out;
    for (u64 seg = 0; seg < t->checkpoints.size + 1; ++seg) {
        const auto [begin, end] = segment_range(t, seg);
        DecodedEntry e;
        u64 at = begin, next = 0;
        while (at < end && VEXAPI_Ctl_TapeDecodeAt(t, at, &e, &next)) {
            const u64 pos = at;
            at = next;
            if (e.opcode == DeallocVar) continue;
            const auto read = [&](u64 c) {
                if (!(c & 1) || pos < from_position) return;
                auto it = last.find(c);
                if (it == last.end()) out.insert(c);  // never written: an input
                else if (it->second.first < seg) it->second.second = true;
            };
            if (e.arity >= 1) read(e.operand1);
            if (e.arity >= 2) read(e.operand2);
            if (e.result & 1) last[e.result] = {seg, false};
        }
    }
    for (const auto& [c, w] : last)
        if (w.second) out.insert(c);
    for (int b = 1; b < 16; b += 2)
        for (u64 s = 1; s <= VEXAPI_Ctl_TapeBankCount(t, b); ++s)
            if (VEXAPI_Ctl_TapeIsReserved(t, s << 4 | b)) out.insert(s << 4 | b);
    for (u64 i = 0; i < VEXAPI_Ctl_TapeOutputCount(t); ++i)
        if (VEXAPI_Ctl_TapeOutputAt(t, i) & 1) out.insert(VEXAPI_Ctl_TapeOutputAt(t, i));
    return out;
}

// The first of `codes` whose cell in `got` differs from `ref` ("" when all agree). Which of two
// NaN operands an operation passes on (and so the NaN's sign and payload) is the compiler's choice
// in the interpreter and in the emulator alike: NaN lanes agree when both are NaN.
template <class K>
std::string first_difference(const PoisonedWorkspace<K>& ref, const PoisonedWorkspace<K>& got,
                             const std::set<u64>& codes) {
    for (u64 code : codes) {
        const int bank = static_cast<int>(code & 15);
        const u64 cell = Workspace<K>::cell_bytes(bank);
        const u64 w = (bank & 4) ? K::W : 1;
        const u8* r = ref.value_store[bank].data() + (code >> 4) * w * cell;
        const u8* g = got.value_store[bank].data() + (code >> 4) * w * cell;
        bool same = std::memcmp(r, g, w * cell) == 0;
        if (!same && !(bank & 8)) {
            same = true;
            for (u64 l = 0; l < w; ++l) {
                typename K::E a, b;
                std::memcpy(&a, r + l * cell, cell);
                std::memcpy(&b, g + l * cell, cell);
                if (std::memcmp(&a, &b, cell) != 0 && !(std::isnan(a) && std::isnan(b))) same = false;
            }
        }
        if (!same)
            return "code " + std::to_string(code) + " (bank " + std::to_string(bank) + ", slot " +
                   std::to_string(code >> 4) + ") differs from the interpreter";
    }
    return "";
}


}  // namespace vexang::testing_support
