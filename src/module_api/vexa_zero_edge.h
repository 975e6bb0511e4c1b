// The edge of f's 0s, as both root doors judge it: root_scalar's solve on plain numbers and the Newton block. f is
// exactly 0 at hi and not 0 (finite) at lo; whether the stretch of 0s that begins at hi is a root's is read from f's
// values behind the edge, one probe at a time, so that either door drives it (the plain door from its loop, the
// Newton block per lane).
//
// The number format tells two kinds of 0s apart. 0s that f reaches through its subnormals are its underflow: f's
// value lies below the doubles there, and they show no root, whatever lies beyond them (f's values again, a NaN, an
// overflow, another underflow); only f changing sign across them does, which the door reads on its own. 0s that f
// reaches from normal values are its own arithmetic's (a clip, a cancellation, a multiple root's rounding, a step),
// and they are judged on the scale of tol, where f's values are resolved, never on f's own grid of doubles (where
// every computed f holds each value over neighbouring doubles):
// - the edge is narrowed, as a sign change is, down to tol (or neighbouring doubles); f of flo's other sign on the
//   way moves the edge's nonzero end there, so that the edge read is the one beside the 0s;
// - f's last value before it, flo, subnormal: an underflow (exp(-x) beyond 708, erfc(x) beyond 26.5);
// - else f is read behind the edge, 16 times farther a probe from 16 narrowed widths, to the first distance u where
//   f is resolved: |f| 16 times above flo (flo may be a rounding unit: a rounding tail's last unit, tanh(x) - 1's
//   -1.1e-16 over 0.35; a multiple root's or a 4PL curve's rounding band), or, at the first probe, above flo by under
//   a 16th of it (a change far finer than flo: flo is no rounding unit of f's, as on max(0, 1 - x)**(1/2048)). f 0
//   again there is read past (its last units and 0s interleave). u is then found to within 2^(1/4) by halvings of
//   its logarithm, so that the fall read is the one nearest the edge;
// - there Newton's steps are read (continuity shows as shrinkage): log |f| over x's distance u, 2 u and 4 u from the
//   edge gains the same in both spans, within a factor of 1.6, on a power's fall, along which Newton's step shrinks
//   in proportion to the distance (a root: a hinge on a computed quantity, max(0, 100 exp(x) - 105), a clipped
//   decay, a power at any p from about 1e-6 up, a root's rounding band the edge bounds); twice as much in the
//   farther span on an exponential's tail, along which the step keeps its length (1 for exp(-x), 0.5 for
//   tanh(x) - 1, about 1.07 for x**50 exp(-x), whose last values 1.8e-180 are normal but held as exp's subnormals
//   step), or little where f levels off (tanh(x) - 1 toward -2): a tail; f all but level (under 2^-20 a span): a step;
// - f never resolved as far as it is read (f's domain's end, or the doubles' end): a step onto 0, f's own 0s (an
//   indicator, a jump onto 0 from a value f keeps or rises to).
// Behind the edge, f of flo's other sign is a sign change on the way (kCrosses): a root lies there, and the door
// reads it as any sign change. The reading costs at most kVexaEdgeSteps halvings (about log2 of the width over tol
// where the ends lie within a binade, some 11 a binade where they lie binades apart), at most one probe a factor of
// 16 out to the doubles' end (about 270 where f holds its value), 4 halvings and 2 more.
#ifndef VEXA_ZERO_EDGE_H
#define VEXA_ZERO_EDGE_H

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "vexaNG_module.h"

constexpr int kVexaEdgeSteps = 4200;

class VexaZeroEdge {
public:
    enum Verdict : std::uint8_t {
        kReadsOn,    // f is wanted at probe()
        kRoot,       // f falls to 0 at the edge as a root's fall does
        kUnderflow,  // f's last value before its 0s is subnormal: its underflow, no root
        kTail,       // f's fall stops at a value it holds (a rounding tail): no root
        kStep,       // f does not fall to 0 toward the edge: a step of f onto its own 0s
        kCrosses     // f took the other sign on the way: a sign change, read as one
    };

    // lo (f = flo, finite, not 0) and hi (f exactly 0), judged on the scale of tol.
    Verdict begin(double lo, double flo, double hi, double tol) {
        lo_ = lo, flo_ = flo, hi_ = hi, tol_ = tol;
        steps_ = 0;
        phase_ = kNarrow;
        return narrow();
    }

    // f at probe().
    Verdict take(double y) {
        // (f of the other sign between its values and its 0s: the edge is the one beside the 0s, narrowed on from
        // there; behind the edge, a sign change on the way)
        const bool other = y != 0.0 && std::isfinite(y) && (y > 0.0) != (flo_ > 0.0);
        if (other && phase_ != kNarrow) return end(kCrosses);
        switch (phase_) {
            case kNarrow:
                if (y == 0.0) {
                    hi_ = probe_;
                } else if (std::isfinite(y)) {
                    lo_ = probe_;
                    flo_ = y;
                } else {
                    return narrowed();  // (f fails between its values and its 0s: the edge is read as it stands)
                }
                return narrow();
            case kScan: return scan(y);
            case kRefine: return refine(y);
            case kShrink: return shrink(y);
            default: return end(kStep);
        }
    }

    double probe() const { return probe_; }
    // The edge as narrowed: f's last value flo at lo, its 0 at hi.
    double lo() const { return lo_; }
    double flo() const { return flo_; }
    double hi() const { return hi_; }

private:
    enum Phase : std::uint8_t { kNarrow, kScan, kRefine, kShrink, kDone };

    Verdict end(Verdict v) {
        phase_ = kDone;
        return v;
    }
    Verdict ask(double at) {
        if (!std::isfinite(at) || at == hi_) return end(kStep);
        probe_ = at;
        return kReadsOn;
    }
    double behind(double u) const { return hi_ + back_ * u; }

    Verdict narrow() {
        if (std::fabs(hi_ - lo_) > tol_ && steps_ < kVexaEdgeSteps) {
            const double m = vexa_edge_middle(lo_, hi_);
            if (m != lo_ && m != hi_ && std::isfinite(m)) {
                ++steps_;
                probe_ = m;
                return kReadsOn;
            }
        }
        return narrowed();
    }
    Verdict narrowed() {
        if (std::fabs(flo_) < DBL_MIN) return end(kUnderflow);
        back_ = lo_ < hi_ ? -1.0 : 1.0;
        f0_ = std::fabs(flo_);
        u_ = std::fmax(std::fabs(hi_ - lo_), std::fabs(std::nextafter(hi_, back_ * HUGE_VAL) - hi_));
        first_ = true;
        phase_ = kScan;
        return farther();
    }
    Verdict farther() {
        u_ *= 16.0;
        return ask(behind(u_));
    }
    // Behind the edge, 16 times farther a probe, to the first distance u where f is resolved: where |f| stands 16
    // times above f's last value (its rounding units, where it is a rounding tail's or a rounding band's), or, at the
    // first probe, just above it.
    Verdict scan(double y) {
        if (!std::isfinite(y)) return end(kStep);
        // (f 0 again behind the edge: its last units and 0s interleave there, f's rounding, resolved farther back)
        if (y == 0.0) {
            first_ = false;
            return farther();
        }
        const double a = std::fabs(y);
        const bool first = first_;
        first_ = false;
        // (at the first probe, f above its last value by under a 16th of it resolves a change far finer than that
        // value, which is then no rounding unit of f's: a power's fall as slow as max(0, 1 - x)**(1/2048)'s)
        if (!(a >= 16.0 * f0_) && !(first && a > f0_ && a - f0_ <= f0_ / 16.0)) return farther();
        if (first) return shrinkFrom(a);
        // (the first distance where f stands 16 times above its last value lies within the last factor of 16:
        // found to within 2^(1/4) by halvings of its logarithm, so that the spans read lie on the fall nearest the
        // edge, not where f has levelled off, as tanh(x) - 1 at -2)
        below_ = u_ / 16.0;
        fu_ = a;
        refine_ = 0;
        phase_ = kRefine;
        return ask(behind(std::sqrt(below_) * std::sqrt(u_)));
    }
    Verdict refine(double y) {
        const double at = std::sqrt(below_) * std::sqrt(u_);
        if (y != 0.0 && std::isfinite(y) && std::fabs(y) >= 16.0 * f0_)
            u_ = at, fu_ = std::fabs(y);
        else
            below_ = at;
        if (++refine_ < 4) return ask(behind(std::sqrt(below_) * std::sqrt(u_)));
        return shrinkFrom(fu_);
    }
    Verdict shrinkFrom(double a) {
        f_[0] = a;
        n_ = 1;
        phase_ = kShrink;
        return ask(behind(2.0 * u_));
    }
    // log |f| over u, 2 u and 4 u from the edge: the same gain in both spans on a root's fall (within a factor of 1.6:
    // a root a few u beyond the edge, in the rounding band it bounds, gains less in the nearer), twice as much in the
    // farther on an exponential's tail, little in the farther where f saturates (tanh(x) - 1 toward -2).
    Verdict shrink(double y) {
        if (y == 0.0 || !std::isfinite(y)) return end(kTail);
        f_[n_++] = std::fabs(y);
        if (n_ < 3) return ask(behind(4.0 * u_));
        const double g1 = std::log(f_[1] / f_[0]), g2 = std::log(f_[2] / f_[1]);
        // (f all but level there, gaining under 2^-20 a span, does not fall to the edge: f steps onto its 0s)
        if (std::fabs(g1) <= 0x1p-20 && std::fabs(g2) <= 0x1p-20) return end(kStep);
        const bool power = g1 > 0.0 && g2 > 0.0 && g2 <= 1.6 * g1 && g1 <= 1.6 * g2;
        return end(power ? kRoot : kTail);
    }

    Phase phase_ = kDone;
    double lo_ = NAN, flo_ = NAN, hi_ = NAN, tol_ = NAN, probe_ = NAN;
    double back_ = NAN, u_ = NAN, f0_ = NAN, below_ = NAN, fu_ = NAN;
    double f_[3] = {NAN, NAN, NAN};
    int n_ = 0, steps_ = 0, refine_ = 0;
    bool first_ = false;
};

#endif
