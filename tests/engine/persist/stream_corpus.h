// The recordings the stream tests and the structure-aware fuzzer start from: every kind of tape
// this engine records through its C interface, and the stream pieces the tests edit (the frozen
// section of one bank, the slot lifetime columns).
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "persist/stream_fixture.h"
#include "persist/tape_stream.h"

namespace vexang::testing_support {

struct CorpusTape {
    std::string name;
    Tape* tape = nullptr;
};

// The inputs of a tape as its records show them: the leaves of its random double banks.
inline std::vector<u64> loaded_inputs(const Tape* t) {
    std::vector<u64> out;
    for (u8 b : {1, 3, 5, 7}) {
        const u64 n = VEXAPI_Ctl_TapeBankCount(t, b) + 1;
        std::vector<u8> roles(n);
        VEXAPI_Ctl_TapeSlotRoles(t, b, roles.data(), n);
        for (u64 s = 1; s < n; ++s)
            if (roles[s] & VEXAPI_SlotInput) out.push_back(make_code(s, b));
    }
    return out;
}

inline std::vector<u64> loaded_outputs(const Tape* t) {
    std::vector<u64> out;
    for (u64 i = 0; i < t->outputs.size; ++i)
        if ((t->outputs.data[i] & 15) != 0 && !(t->outputs.data[i] & 8)) out.push_back(t->outputs.data[i]);
    return out;
}

// z = x * 3, and the constant 2.5 marked as an output (the pool slot gets a flag byte).
inline CorpusTape record_constant_output() {
    static double x, z, c;
    x = 0.5;
    c = 2.5;
    VEXAPI_Ctl_StartRecording();
    VEXAPI_MarkAsInput(&x);
    z = x * 3.0;
    VEXAPI_Mtc(&x, 3.0, &z);
    VEXAPI_MarkAsOutput(&z);
    VEXAPI_MarkAsOutput(&c);
    return {"constant output", VEXAPI_Ctl_StopRecording()};
}

// A per-lane frozen leaf (a passive double made an adjoint tap) read by a product, and a scalar
// one pinned per lane: bank 6 of the tape keeps frozen values.
inline CorpusTape record_frozen_reader() {
    static double x, d, e, y, z;
    x = 0.75;
    d = -1.25;
    e = 3.5;
    VEXAPI_Ctl_StartRecording();
    VEXAPI_MarkAsInput(&x);
    VEXAPI_MarkAdjointTap(&d);
    y = x * d;
    VEXAPI_Mtt(&x, &d, &y);
    VEXAPI_MarkAdjointTapScalar(&e);
    VEXAPI_PinVar(&e, 2);
    z = y + e;
    VEXAPI_Att(&y, &e, &z);
    VEXAPI_MarkAsOutput(&z);
    return {"frozen reader", VEXAPI_Ctl_StopRecording()};
}

// Integer and bool inputs: k = n + 2, f = k as a double times x, b = x < f.
inline CorpusTape record_discrete_inputs() {
    static double x, f, kd;
    static int64_t n, two, k;
    static bool lt;
    x = 1.5;
    n = 4;
    two = 2;
    VEXAPI_Ctl_StartRecording();
    VEXAPI_MarkAsInput(&x);
    VEXAPI_iIntMarkAsInput(&n);
    k = n + two;
    VEXAPI_iIntAtt(&n, &two, &k);
    kd = static_cast<double>(k);
    VEXAPI_iIntToDouble(&k, &kd);
    f = kd * x;
    VEXAPI_Mtt(&kd, &x, &f);
    lt = x < f;
    VEXAPI_CmpLT(&x, &f, &lt);
    VEXAPI_MarkAsOutput(&f);
    VEXAPI_iIntMarkAsOutput(&k);
    return {"integer inputs", VEXAPI_Ctl_StopRecording()};
}

inline std::vector<CorpusTape> record_corpus() {
    std::vector<CorpusTape> c;
    c.push_back({"small", record_small().tape});
    c.push_back({"rich", record_rich().tape});
    c.push_back({"rich nested", record_rich(2).tape});
    c.push_back(record_constant_output());
    c.push_back(record_frozen_reader());
    c.push_back(record_discrete_inputs());
    return c;
}

// The payload of section 7 with bank `bank`'s plane cut to `keep` values.
inline Bytes frozen_section_with(const Tape* t, int bank, u64 keep) {
    Bytes out;
    auto put = [&](u64 v) {
        const size_t at = out.size();
        out.resize(at + 8);
        wr64(out, at, v);
    };
    for (int b = 0; b < 16; ++b) {
        const u64 n = b == bank ? keep : t->frozen_planes[b].size;
        put(n);
        for (u64 i = 0; i < n; ++i) put(t->frozen_planes[b].data[i]);
    }
    return out;
}

// One word of the slot lifetime columns of section 3: its stream offset, column (0 references,
// 1 birth, 2 death), bank and slot.
struct LifetimeWord {
    u64 at;
    int column;
    int bank;
    u64 slot;
};

inline std::vector<LifetimeWord> slot_lifetime_words(const Bytes& stream) {
    std::vector<LifetimeWord> out;
    const auto secs = parse_stream(stream);
    const ParsedSection* s = find_section(secs, kTagSlotBanks);
    if (!s) return out;
    u64 p = s->payload;
    for (int b = 0; b < 16; ++b) {
        const u64 n = rd64(stream, p + 8);
        p += 16;
        if (n > 1) {
            for (int column = 0; column < 3; ++column)
                for (u64 i = 1; i < n; ++i) out.push_back({p + 8 * ((n - 1) * column + (i - 1)), column, b, i});
            p += 25 * (n - 1);
        }
        p = (p + 7) & ~u64{7};
    }
    return out;
}

}  // namespace vexang::testing_support
