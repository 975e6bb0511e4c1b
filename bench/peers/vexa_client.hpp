// A client's view of the engine: an active number type on plain doubles whose operators report
// each operation through the address recorders of the C interface, and the planes of a replay
// workspace of any kind built from the sizing exports. Uses include/vexaNG/apiNG.h alone.
//
// Lifecycle: a constructed value is passive (its address unbound); a copy names the source's
// variable (one more reference), a move hands the reference over; the destructor unbinds. The
// result of an operator is bound by its recorder straight away, so it skips the constructor call.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "vexaNG/apiNG.h"

namespace vexa_client {

// The storage of a workspace plane. Cells are aligned as the SDK's workspaces align them (64 bytes
// serve every kind), so that no cell straddles two cache lines. On Linux a plane of several
// megabytes is mapped fresh on a 2 MB boundary with the huge-page advice given before its first
// touch: a replay runs through it end to end, and with 4 KB pages it would miss the TLB every few
// cells. A host without transparent huge pages ignores the advice; the bits never depend on it.
template <class T>
struct PlaneAllocator {
    using value_type = T;
    static constexpr size_t kAlign = 64;
    static constexpr size_t kHuge = size_t(2) << 20;
    PlaneAllocator() = default;
    template <class U>
    PlaneAllocator(const PlaneAllocator<U>&) {}  // NOLINT: rebinding converts
    static size_t rounded(size_t n, size_t to) { return (n * sizeof(T) + to - 1) / to * to; }
    static bool huge(size_t n) { return n * sizeof(T) >= 2 * kHuge; }
    T* allocate(size_t n) {
        if (n > (SIZE_MAX / 2) / sizeof(T)) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        if (huge(n)) {
            const size_t bytes = rounded(n, kHuge), span = bytes + kHuge;
            void* m = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (m == MAP_FAILED) throw std::bad_alloc();
            const uintptr_t at = reinterpret_cast<uintptr_t>(m), start = (at + kHuge - 1) / kHuge * kHuge;
            if (start > at) munmap(m, start - at);
            if (start + bytes < at + span) munmap(reinterpret_cast<void*>(start + bytes), at + span - start - bytes);
            madvise(reinterpret_cast<void*>(start), bytes, MADV_HUGEPAGE);
            return reinterpret_cast<T*>(start);
        }
#endif
        void* p = std::aligned_alloc(kAlign, rounded(n ? n : 1, kAlign));
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        if (huge(n)) {
            munmap(p, rounded(n, kHuge));
            return;
        }
#endif
        std::free(p);
    }
    template <class U>
    bool operator==(const PlaneAllocator<U>&) const {
        return true;
    }
    template <class U>
    bool operator!=(const PlaneAllocator<U>&) const {
        return false;
    }
};

class Active {
public:
    Active() : v_(0.0) { VEXAPI_VarConstructor(&v_); }
    Active(double x) : v_(x) { VEXAPI_VarConstructor(&v_); }  // NOLINT: a literal converts
    Active(const Active& o) : v_(o.v_) { VEXAPI_Assign(&o.v_, &v_, 0); }
    Active(Active&& o) noexcept : v_(o.v_) { VEXAPI_Assign(&o.v_, &v_, 1); }
    ~Active() { VEXAPI_VarDestructor(&v_); }
    Active& operator=(const Active& o) {
        v_ = o.v_;
        VEXAPI_Assign(&o.v_, &v_, 0);
        return *this;
    }
    Active& operator=(Active&& o) noexcept {
        v_ = o.v_;
        VEXAPI_Assign(&o.v_, &v_, 1);
        return *this;
    }
    Active& operator=(double x) {
        v_ = x;
        VEXAPI_VarDestructor(&v_);  // a literal: the address becomes passive
        return *this;
    }

    double value() const { return v_; }
    double* address() { return &v_; }
    uint64_t mark_input() { return VEXAPI_MarkAsInput(&v_); }
    uint64_t mark_output() { return VEXAPI_MarkAsOutput(&v_); }

    Active& operator+=(const Active& b) {
        v_ += b.v_;
        VEXAPI_Att(&v_, &b.v_, &v_);
        return *this;
    }
    Active& operator-=(const Active& b) {
        v_ -= b.v_;
        VEXAPI_Stt(&v_, &b.v_, &v_);
        return *this;
    }
    Active& operator*=(const Active& b) {
        v_ *= b.v_;
        VEXAPI_Mtt(&v_, &b.v_, &v_);
        return *this;
    }

    friend Active operator+(const Active& a, const Active& b) {
        Active r(a.v_ + b.v_, kBound);
        VEXAPI_Att(&a.v_, &b.v_, &r.v_);
        return r;
    }
    friend Active operator-(const Active& a, const Active& b) {
        Active r(a.v_ - b.v_, kBound);
        VEXAPI_Stt(&a.v_, &b.v_, &r.v_);
        return r;
    }
    friend Active operator*(const Active& a, const Active& b) {
        Active r(a.v_ * b.v_, kBound);
        VEXAPI_Mtt(&a.v_, &b.v_, &r.v_);
        return r;
    }
    friend Active operator/(const Active& a, const Active& b) {
        Active r(a.v_ / b.v_, kBound);
        VEXAPI_Dtt(&a.v_, &b.v_, &r.v_);
        return r;
    }
    friend Active operator+(const Active& a, double c) {
        Active r(a.v_ + c, kBound);
        VEXAPI_Atc(&a.v_, c, &r.v_);
        return r;
    }
    friend Active operator+(double c, const Active& b) { return b + c; }
    friend Active operator-(const Active& a, double c) {
        Active r(a.v_ - c, kBound);
        VEXAPI_Stc(&a.v_, c, &r.v_);
        return r;
    }
    friend Active operator-(double c, const Active& b) {
        Active r(c - b.v_, kBound);
        VEXAPI_Sct(c, &b.v_, &r.v_);
        return r;
    }
    friend Active operator*(const Active& a, double c) {
        Active r(a.v_ * c, kBound);
        VEXAPI_Mtc(&a.v_, c, &r.v_);
        return r;
    }
    friend Active operator*(double c, const Active& b) {
        Active r(c * b.v_, kBound);
        VEXAPI_Mtc(&b.v_, c, &r.v_);
        return r;
    }
    friend Active operator/(const Active& a, double c) {
        Active r(a.v_ / c, kBound);
        VEXAPI_Dtc(&a.v_, c, &r.v_);
        return r;
    }
    friend Active operator/(double c, const Active& b) {
        Active r(c / b.v_, kBound);
        VEXAPI_Dct(c, &b.v_, &r.v_);
        return r;
    }
    friend Active operator-(const Active& a) {
        Active r(-a.v_, kBound);
        VEXAPI_Nt(&a.v_, &r.v_);
        return r;
    }
    friend Active exp(const Active& a) {
        Active r(std::exp(a.v_), kBound);
        VEXAPI_Et(&a.v_, &r.v_);
        return r;
    }
    friend Active log(const Active& a) {
        Active r(std::log(a.v_), kBound);
        VEXAPI_Lt(&a.v_, &r.v_);
        return r;
    }

private:
    enum BoundTag { kBound };
    // An operator's result: its recorder binds the address next, replacing whatever it held.
    Active(double x, BoundTag) : v_(x) {}
    double v_;
};

// Lanes and element size of each workspace kind (see WorkspaceKind).
inline int kind_lanes(int kind) {
    static const int lanes[8] = {1, 1, 4, 8, 8, 16, 2, 4};
    return lanes[kind];
}
inline bool kind_is_f32(int kind) { return kind & 1; }

// The planes of one workspace for a sealed tape, built the way a client builds them from the
// sizing exports: value cells per slot (W per slot in the per-lane banks 4-7), the frozen planes
// and constants the tape owns, adjoint cells and flag bytes for the differentiable banks.
class Workspace {
public:
    Workspace(const Tape* tape, int kind)
        : kind_(kind), lanes_(kind_lanes(kind)), elem_(kind_is_f32(kind) ? 4 : 8), values_(16), adjoints_(16),
          flags_(16) {
        v_[VEXAPI_VT_Constants] = const_cast<uint64_t*>(VEXAPI_Ctl_TapeConstantsData(tape));
        v_[VEXAPI_VT_TranscConsts] = const_cast<double*>(VEXAPI_Ctl_TranscConstTable());
        scratch_.assign(VEXAPI_Ctl_TapeTranscScratchRows(tape) * lanes_ + 1, 0.0);
        v_[VEXAPI_VT_MathScratch] = scratch_.data();
        for (uint32_t bank = 1; bank < 16; ++bank) {
            const uint64_t cells = VEXAPI_Ctl_TapeBankCount(tape, bank) + 1;
            const uint64_t lanes = (bank & 4) ? lanes_ : 1;
            if (bank == 2 || bank == 6 || bank == 8 || bank == 10) {
                v_[bank] = const_cast<double*>(VEXAPI_Ctl_TapeFrozenValuePlane(tape, bank));
            } else if (bank != 4 && bank != 12 && bank != 14) {
                values_[bank].assign(cells * lanes, 0.0);  // 8 bytes a cell serve every element type
                v_[bank] = values_[bank].data();
            }
            if (bank == 2 || bank == 3 || bank == 6 || bank == 7) {
                adjoints_[bank].assign(cells * lanes, 0.0);
                d_[bank] = adjoints_[bank].data();
                flags_[bank].assign(cells, 0);
                f_.planes[bank] = flags_[bank].data();
            }
        }
    }
    int lanes() const { return lanes_; }

    void set_value(uint64_t code, int lane, double x) {
        void* cell = value_cell(code, lane);
        if (elem_ == 4) {
            const float y = static_cast<float>(x);
            std::memcpy(cell, &y, 4);
        } else {
            std::memcpy(cell, &x, 8);
        }
    }
    double value(uint64_t code, int lane) { return read(value_cell(code, lane)); }

    void forward(Tape* tape, ReplayStats* stats = nullptr) { VEXAPI_Ctl_ForwardWS(tape, v_, d_, &f_, kind_, stats); }
    // Clears a stale workspace, seeds weight w on every lane of output `code`, runs the reverse.
    void reverse(const Tape* tape, const uint64_t* outputs, const double* weights, int count,
                 ReplayStats* stats = nullptr) {
        bool stale = false;
        for (int b = 0; b < 16; ++b)
            if (f_.planes[b]) {
                stale = f_.planes[b][0] == VEXAPI_ADJ_STALE;
                break;
            }
        for (int b = 0; b < 16; ++b) {
            if (!f_.planes[b]) continue;
            if (stale) std::memset(f_.planes[b], 0, flags_[b].size());
            f_.planes[b][0] = VEXAPI_ADJ_SEEDED;
        }
        for (int i = 0; i < count; ++i) {
            const uint64_t code = outputs[i];
            uint8_t& flag = f_.planes[code & 15][code >> 4];
            for (int l = 0; l < lanes_; ++l) {
                void* cell = adjoint_cell(code, l);
                write(cell, flag ? read(cell) + weights[i] : weights[i]);
            }
            flag = 1;
        }
        VEXAPI_Ctl_ReverseWS(tape, v_, d_, &f_, kind_, stats);
    }
    // An adjoint is meaningful only while its flag is set; unreached variables read 0.
    double adjoint(uint64_t code, int lane) {
        return f_.planes[code & 15][code >> 4] ? read(adjoint_cell(code, lane)) : 0.0;
    }

private:
    uint64_t index(uint64_t code, int lane) const {
        return (code & 4) ? (code >> 4) * lanes_ + lane : (code >> 4);
    }
    void* value_cell(uint64_t code, int lane) {
        return reinterpret_cast<char*>(values_[code & 15].data()) + index(code, lane) * elem_;
    }
    void* adjoint_cell(uint64_t code, int lane) {
        return reinterpret_cast<char*>(adjoints_[code & 15].data()) + index(code, lane) * elem_;
    }
    double read(const void* cell) const {
        if (elem_ == 4) {
            float y;
            std::memcpy(&y, cell, 4);
            return y;
        }
        double x;
        std::memcpy(&x, cell, 8);
        return x;
    }
    void write(void* cell, double x) const {
        if (elem_ == 4) {
            const float y = static_cast<float>(x);
            std::memcpy(cell, &y, 4);
        } else {
            std::memcpy(cell, &x, 8);
        }
    }

    int kind_, lanes_, elem_;
    std::vector<std::vector<double, PlaneAllocator<double>>> values_, adjoints_;
    std::vector<std::vector<uint8_t, PlaneAllocator<uint8_t>>> flags_;
    std::vector<double, PlaneAllocator<double>> scratch_;
    void* v_[VEXAPI_VT_ClientEntries] = {};
    void* d_[16] = {};
    AdjFlagPlanes f_{};
};

}  // namespace vexa_client
