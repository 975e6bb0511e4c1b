// NgWsAny: what the module does with a workspace, without knowing its lane kind; NgWsHolder<K>
// implements it over the SDK's typed workspace of lane kind K.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <utility>

#include "vexaNG/VEXAFunctions.h"
#include "vexaNG/VEXAStateMap.h"

namespace vexa_py {

// Hides the lane kind of a typed workspace behind virtual calls, so that Python-facing code can
// hold one pointer whatever the lane count. A varIdx code, and a lane where one is taken, pass
// straight through to the typed workspace, so callers check handles beforehand. Value and seed
// setters with a lane write that lane, while the overloads without one broadcast. val and diff
// fill a caller's array of lanes() doubles. forward and reverse take the session as an argument,
// because the holder keeps the workspace and no session of its own.
class NgWsAny {
public:
    virtual ~NgWsAny() = default;
    virtual int kind() const = 0;
    virtual unsigned lanes() const = 0;
    virtual void setVal(uint64_t code, unsigned lane, double x) = 0;
    virtual void setVal(uint64_t code, double x) = 0;
    virtual void setVali(uint64_t code, unsigned lane, int64_t n) = 0;
    virtual void setVali(uint64_t code, int64_t n) = 0;
    virtual void setValb(uint64_t code, unsigned lane, bool flag) = 0;
    virtual void setValb(uint64_t code, bool flag) = 0;
    virtual double val(uint64_t code, double* out) const = 0;
    virtual int64_t vali(uint64_t code, unsigned lane) const = 0;
    virtual bool valb(uint64_t code, unsigned lane) const = 0;
    virtual void setDiff(uint64_t code, unsigned lane, double x) = 0;
    virtual void setDiff(uint64_t code, double x) = 0;
    virtual void diff(uint64_t code, double* out) const = 0;
    virtual void resetDiff() = 0;
    virtual uint8_t liveSeedMarker() const = 0;
    virtual void forward(const vexaNG::VEXAFunctions& session) = 0;
    virtual void reverse(const vexaNG::VEXAFunctions& session) = 0;
    virtual bool lastForwardUsedCompiled() const = 0;
    virtual bool lastReverseUsedCompiled() const = 0;
    virtual bool isAnyError(const vexaNG::VEXAFunctions& session, int32_t lane) const = 0;
    virtual vexaNG::CheckCursor checkIterator(const vexaNG::VEXAFunctions& session, int32_t lane,
                                              bool failedOnly) const = 0;
    virtual vexaNG::StateMap stateMap(const vexaNG::VEXAFunctions& session, uint64_t block) const = 0;
    // Throws std::logic_error unless the session still holds the tape the workspace was bound to;
    // the module checks it before it checks a handle against that tape.
    virtual void checkTape() const = 0;
    // The execution record of the workspace's block drives (null before the first drive).
    virtual CBExec* execRecord() const = 0;
};

// Forwards to the typed workspace of lane kind K. The lane count is a compile-time constant here,
// which lets val and diff choose between the single-number and the indexable form of the SDK's
// return value.
template <class K>
class NgWsHolder final : public NgWsAny {
    using Ws = vexaNG::VEXAWorkSpace<K, 0>;
    static constexpr unsigned L = K::lanes;

public:
    explicit NgWsHolder(std::shared_ptr<Ws> owner) : ws_(owner.get()), owner_(std::move(owner)) {}

    int kind() const override { return K::kind; }
    unsigned lanes() const override { return L; }
    void setVal(uint64_t code, unsigned lane, double x) override { ws_->setVal(code, lane, x); }
    void setVal(uint64_t code, double x) override { ws_->setVal(code, x); }
    void setVali(uint64_t code, unsigned lane, int64_t n) override { ws_->setVali(code, lane, n); }
    void setVali(uint64_t code, int64_t n) override { ws_->setVali(code, n); }
    void setValb(uint64_t code, unsigned lane, bool flag) override { ws_->setValb(code, lane, flag); }
    void setValb(uint64_t code, bool flag) override { ws_->setValb(code, flag); }
    // out needs room for L doubles and is written in either branch; the return value repeats lane
    // 0.
    double val(uint64_t code, double* out) const override {
        const auto v = ws_->val(code);
        // With one lane the SDK returns a plain number, on which v[j] would not compile, so the
        // choice has to be made with if constexpr. Four lanes fill out[0] to out[3].
        if constexpr (L == 1) {
            out[0] = v;
            return v;
        } else {
            for (unsigned j = 0; j < L; ++j) out[j] = v[j];
            return v[0];
        }
    }
    int64_t vali(uint64_t code, unsigned lane) const override { return ws_->vali(code, lane); }
    bool valb(uint64_t code, unsigned lane) const override { return ws_->valb(code, lane); }
    void setDiff(uint64_t code, unsigned lane, double x) override { ws_->setDiff(code, lane, x); }
    // The broadcast seed has its own name in the SDK, unlike the value setters, which are
    // overloads.
    void setDiff(uint64_t code, double x) override { ws_->setDiffAllLanes(code, x); }
    void diff(uint64_t code, double* out) const override {
        const auto v = ws_->diff(code);
        if constexpr (L == 1)
            out[0] = v;
        else
            for (unsigned j = 0; j < L; ++j) out[j] = v[j];
    }
    void resetDiff() override { ws_->resetDiff(); }
    // Reads the first byte of the first flag plane that exists, or 0 when there is none. The
    // Workspace type's reverse() takes 1 as a live seed and warns on any other value.
    uint8_t liveSeedMarker() const override {
        for (const uint8_t* p : ws_->flagPlanes()->planes)
            if (p) return p[0];
        return 0;
    }
    void forward(const vexaNG::VEXAFunctions& session) override { session.forward(*ws_); }
    void reverse(const vexaNG::VEXAFunctions& session) override { session.reverse(*ws_); }
    bool lastForwardUsedCompiled() const override { return ws_->stats().forward_used_compiled != 0; }
    bool lastReverseUsedCompiled() const override { return ws_->stats().reverse_used_compiled != 0; }
    bool isAnyError(const vexaNG::VEXAFunctions& session, int32_t lane) const override {
        return Ws::isAnyError(session, *ws_, lane);
    }
    vexaNG::CheckCursor checkIterator(const vexaNG::VEXAFunctions& session, int32_t lane,
                                      bool failedOnly) const override {
        return Ws::openCheckCursor(session, *ws_, lane, failedOnly);
    }
    // The session goes unused: the map is built from the workspace and the block number.
    vexaNG::StateMap stateMap(const vexaNG::VEXAFunctions&, uint64_t block) const override {
        return vexaNG::stateMap(*ws_, block);
    }
    void checkTape() const override { ws_->checkTape(); }
    CBExec* execRecord() const override { return ws_->exec(); }

private:
    // Borrowed from owner_, which keeps the workspace alive. It must stay declared before owner_:
    // members are initialized in declaration order, and the constructor has to read owner.get()
    // before it moves the pointer away, or ws_ would be null.
    Ws* ws_;
    std::shared_ptr<Ws> owner_;
};

}  // namespace vexa_py
