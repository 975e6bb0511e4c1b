// root_scalar with no recording: the slope search, the bracket and the verdict on a sign change
// (root_plain.h says what each does).
#include "blocks/root_plain.h"

#include <algorithm>
#include <iterator>

namespace vexaNG {

double NewtonPlainF::operator()(double at) {
    const double value = call(context, at);
    if (bracket) bracket->observe(at, value);
    return value;
}

double NewtonPlainF::rounding() const {
    return std::fmax(roundingOf ? roundingOf(context) : 0.0, std::numeric_limits<double>::epsilon());
}

bool newtonSlopesAgree(const NewtonProbes& a, const NewtonProbes& b) {
    if (!a.finite() || !b.finite()) return false;
    const double p = a.slope(), q = b.slope();
    return p != 0.0 && std::isfinite(p) && std::isfinite(q) && (p > 0.0) == (q > 0.0) &&
           std::fabs(p - q) <= 0.125 * std::fmin(std::fabs(p), std::fabs(q));
}

NewtonSlope NewtonSlopeSearch::measure(double h, bool confirm, double confirmBelow, double& step, double& spacing,
                                       double& fm, double& fp) {
    const bool small = std::isfinite(x_) && h * 1024.0 > std::fabs(x_);
    // (at a subnormal x, 2^-26 of its binade may be below the least double: the least double then)
    const double s = x_ == 0.0 ? h
                     : small   ? std::fmax(std::ldexp(1.0, std::ilogb(x_) - 26), std::numeric_limits<double>::denorm_min())
                               : newtonPlainStep(h, x_);
    NewtonProbes first = central(s);
    if (s == h) first.spacing = h + h;
    keep(first);
    NewtonSlope verdict = NewtonSlope::Resolved;
    chosen_ = first;
    // Where the slope is to judge by, or its step falls under confirmBelow, the difference over 4 s confirms it.
    const bool check = small || confirm || (first.usable() && !(std::fabs(fx_ / first.slope()) >= confirmBelow));
    if (std::isfinite(x_) && std::isfinite(fx_) &&
        !(first.usable() && (!check || newtonSlopesAgree(first, at(std::ldexp(s, 2))))))
        verdict = search(first);
    if (verdict == NewtonSlope::Resolved && chosen_.step != first.step && chosen_.lo != chosen_.hi)
        remembered_ = chosen_.step;
    step = chosen_.step;
    spacing = chosen_.spacing;
    fm = chosen_.lo;
    fp = chosen_.hi;
    return verdict;
}

NewtonProbes NewtonSlopeSearch::central(double s) {
    NewtonProbes p;
    p.step = s;
    p.eps = f_.rounding();
    if (pairs_ >= kPairs) return p;
    ++pairs_;
    p.lo = f_(x_ - s);
    p.hi = f_(s + x_);
    p.spacing = (s + x_) - (x_ - s);
    return p;
}
// The one-sided difference over s on the side that stays in f's domain, from a central one's probe.
NewtonProbes NewtonSlopeSearch::oneSided(const NewtonProbes& c) const {
    NewtonProbes p = c;
    if (side_ == 1) p.lo = fx_;
    if (side_ == -1) p.hi = fx_;
    p.spacing = (side_ == -1 ? x_ : c.step + x_) - (side_ == 1 ? x_ : x_ - c.step);
    return p;
}
void NewtonSlopeSearch::keep(const NewtonProbes& p) {
    if (count_ < kKept && std::isfinite(p.spacing)) kept_[count_++] = p;
}
// The difference over s, each central pair evaluated once: central, or once a probe left f's domain
// on one side, one-sided on the other.
NewtonProbes NewtonSlopeSearch::at(double s) {
    NewtonProbes c;
    bool known = false;
    for (int i = 0; i < count_ && !known; ++i)
        if (kept_[i].step == s) c = kept_[i], known = true;
    if (!known) {
        c = central(s);
        keep(c);
    }
    if (side_ == 0 && !c.finite() && std::isfinite(c.lo) != std::isfinite(c.hi))
        side_ = std::isfinite(c.hi) ? 1 : -1;
    return side_ == 0 ? c : oneSided(c);
}
// The narrowing for a difference that clears f's rounding but is no slope (the differences over
// cur.step and 4 times it differ): true where it decides: Resolved where two agree, Infinite where
// the differences grew by half or more at every level down to x's neighbours (or the last level
// tried) or to f's rounding (three levels at least), Unresolved (chosen_ the narrowest difference
// reached) where every narrower difference was steeper but none agreed down to x's neighbours; false
// where none agreed and a narrower difference was no steeper, or where one sinks into f's rounding first
// (f is not curving away within the step: the wider steps are searched).
bool NewtonSlopeSearch::narrow(NewtonProbes cur, double least, NewtonSlope& verdict) {
    const NewtonProbes widest = cur;
    bool growing = true;  // each narrower difference at least 1.5 times the one over 4 times its step
    int levels = 0;       // narrower differences that read a steeper slope
    bool shallower = false;  // one of them read a shallower one
    bool bottom = false;  // reached x's neighbours, f's rounding or the last level
    for (int k = 0; k < 40 && !bottom; ++k) {
        const int jump = k < 4 ? 2 : k < 8 ? 10 : 30;
        double s = std::ldexp(cur.step, -jump);
        if (!(s >= least)) s = least;
        if (!(s < cur.step)) {
            bottom = true;
            break;
        }
        const NewtonProbes p = at(s), q = at(std::ldexp(s, 2));
        if (!p.finite() || !q.finite()) break;
        if (!p.clears(kClear)) {
            bottom = growing && levels >= 3;
            if (!bottom) return false;
            break;
        }
        if (newtonSlopesAgree(p, q)) {
            chosen_ = p;
            verdict = NewtonSlope::Resolved;
            return true;
        }
        // A narrower difference that reads a shallower slope (a step wider than the distance to a multiple
        // root reads its curvature, 3 e^2 + s^2 for 3 e^2 at (x - 1)^3): narrower steps may still agree.
        if (!(std::fabs(p.slope()) > std::fabs(q.slope()))) shallower = true;
        ++levels;
        growing = growing && std::fabs(p.slope()) >= 1.5 * std::fabs(q.slope());
        cur = p;
        bottom = s == least || k == 39;
    }
    if (!bottom || levels == 0 || shallower) return false;
    // Where the slope is infinite Newton moves, at the start, by the widest chord (its step reaches into
    // f's domain; the narrowest chord's step is a rounding of x); elsewhere by the narrowest, the
    // nearest to a slope.
    chosen_ = growing ? widest : cur;
    why_ = NewtonUnresolved::Narrow;
    verdict = growing ? NewtonSlope::Infinite : NewtonSlope::Unresolved;
    return true;
}
NewtonSlope NewtonSlopeSearch::search(const NewtonProbes& first) {
    const int e = x_ != 0.0 ? std::ilogb(x_) : 0;
    // x's neighbours: a step of one unit in x's last place (the least double at 0)
    const double least = x_ != 0.0 ? std::fmax(std::ldexp(1.0, e - 52), std::numeric_limits<double>::denorm_min())
                                   : std::numeric_limits<double>::denorm_min();
    NewtonProbes cur = first;
    near_ = !first.finite() && (std::isfinite(first.lo) || std::isfinite(first.hi));
    if (!cur.finite()) {
        // Narrower steps where a probe left f's domain, down to x's neighbours (at x = 0, 1024^4
        // times narrower at most).
        const double floor = x_ != 0.0 ? least : first.step / 1099511627776.0;  // 1024^4
        for (double s = first.step / 1024.0; s > 0.0; s /= 1024.0) {
            if (s < floor) s = floor;
            const NewtonProbes p = central(s);
            keep(p);
            if (p.finite()) {
                cur = p;
                break;
            }
            if (s == floor) break;
        }
    }
    if (!cur.finite()) {
        // Every narrower step left f's domain too: one-sided from x on the side the first step kept.
        cur = at(first.step);
        if (!cur.finite()) return NewtonSlope::Resolved;
    }
    chosen_ = cur;
    // The step an earlier search took, where it serves here too.
    if (remembered_ > 0.0 && std::isfinite(remembered_) && remembered_ != first.step) {
        const NewtonProbes p = at(remembered_);
        if (p.clears(kClear) && newtonSlopesAgree(p, at(std::ldexp(remembered_, 2)))) {
            chosen_ = p;
            return NewtonSlope::Resolved;
        }
    }
    // A difference that clears f's rounding: linear over its step, or else narrower steps.
    if (cur.clears(kClear)) {
        if (newtonSlopesAgree(cur, at(std::ldexp(cur.step, 2)))) {
            chosen_ = cur;
            return NewtonSlope::Resolved;
        }
        NewtonSlope verdict;
        if (narrow(cur, least, verdict)) return verdict;
        chosen_ = cur;
    }
    // Whether f changed over any step: where it never does, the slope is 0 (flat), as ever.
    bool changed = cur.lo != cur.hi;
    // Wider steps until f's change clears kClear ulps of its values.
    for (int k = 0; !cur.clears(kClear); ++k) {
        const int jump = k < 6 ? 10 : 30;  // 1024, then 2^30
        const double s = std::ldexp(cur.step, jump);
        NewtonProbes next = std::isfinite(s) && s > cur.step ? at(s) : NewtonProbes{};
        if (!next.finite()) return changed ? NewtonSlope::Unresolved : NewtonSlope::Resolved;
        changed = changed || next.lo != next.hi;
        if (next.clears(kClear)) {
            // The least power of 4 of the step under s at which the change clears: by bisection.
            const double base = cur.step;
            int below = 0, above = jump / 2;
            while (above - below > 1) {
                const int mid = (below + above) / 2;
                const NewtonProbes p = at(std::ldexp(base, 2 * mid));
                if (p.finite() && p.clears(kClear)) {
                    above = mid;
                    next = p;
                } else {
                    below = mid;
                }
            }
        }
        cur = next;
        chosen_ = cur;
    }
    // Wider steps until the differences over s and 4 s read one slope: the one over s is taken. Where
    // none agree, a chord is all there is: a direction. Newton moves by the least chord across which f
    // changes sign (a bracket: x**3 - 8 at 1e-6 seen out to where it crosses 0, a sigmoid's plateau
    // seen across its turn, an implied volatility's flat wing seen across to the other), else by the
    // least whose step from x stays within its own span, else by the least that clears f's rounding
    // (chosen_).
    const NewtonProbes leastChord = chosen_;
    NewtonProbes bracket, spanned;
    auto consider = [&](const NewtonProbes& p) {
        const double slope = p.slope();
        if (!p.finite() || slope == 0.0 || !std::isfinite(slope)) return;
        if (!bracket.finite() && !(p.lo * p.hi > 0.0)) bracket = p;
        if (!spanned.finite() && std::fabs(fx_ / slope) <= p.step) spanned = p;
    };
    consider(cur);
    for (int k = 0; k < 16; ++k) {
        const double s = std::ldexp(cur.step, 2);
        const NewtonProbes next = std::isfinite(s) && s > cur.step ? at(s) : NewtonProbes{};
        if (newtonSlopesAgree(cur, next)) {
            chosen_ = cur;
            return NewtonSlope::Resolved;
        }
        if (!next.finite()) break;
        cur = next;
        consider(cur);
        // A chord across which f changes sign has been found, and the wider differences read no slope
        // either.
        if (bracket.finite()) break;
    }
    // Where neither is among those, wider chords (1024 times at a time) are looked at for one, and the
    // least power of 4 that serves is found by bisection.
    for (int k = 0; k < 24 && !bracket.finite() && !spanned.finite() && cur.finite(); ++k) {
        const double base = cur.step, s = std::ldexp(base, 10);
        if (!(std::isfinite(s) && s > base)) break;
        cur = at(s);
        consider(cur);
        if (!bracket.finite() && !spanned.finite()) continue;
        int below = 0, above = 5;
        while (above - below > 1) {
            const int mid = (below + above) / 2;
            NewtonProbes saved[2] = {bracket, spanned};
            bracket = spanned = NewtonProbes{};
            consider(at(std::ldexp(base, 2 * mid)));
            if (bracket.finite() || spanned.finite()) {
                above = mid;
            } else {
                below = mid;
                bracket = saved[0];
                spanned = saved[1];
            }
        }
    }
    chosen_ = bracket.finite() ? bracket : spanned.finite() ? spanned : leastChord;
    return NewtonSlope::Unresolved;
}

void NewtonBracket::observe(double x, double fx) {
    if (!std::isfinite(x) || !std::isfinite(fx) || fx == 0.0) return;
    if (seen_.size() >= kMostPoints && !inside(x)) return;
    const auto [at, fresh] = seen_.insert_or_assign(x, fx);
    (void)fresh;
    // The narrowest sign change is between two neighbours in x: the new point's, with either of them.
    auto consider = [&](std::map<double, double>::const_iterator a, std::map<double, double>::const_iterator b) {
        if ((a->second > 0.0) == (b->second > 0.0) || across(a->first, b->first)) return;
        if (holds_ && !(b->first - a->first < hi_ - lo_)) return;
        holds_ = true;
        lo_ = a->first, flo_ = a->second, hi_ = b->first, fhi_ = b->second;
    };
    if (at != seen_.begin()) consider(std::prev(at), at);
    if (std::next(at) != seen_.end()) consider(at, std::next(at));
    // A point at an end of the bracket seen again with the other sign (an f that answers differently
    // from call to call) leaves the old pair: it is found again among the neighbours.
    if (holds_ && (x == lo_ || x == hi_)) {
        const bool stale = (x == lo_ && (fx > 0.0) != (flo_ > 0.0)) || (x == hi_ && (fx > 0.0) != (fhi_ > 0.0));
        if (stale) {
            holds_ = false;
            for (auto a = seen_.begin(), b = std::next(a); b != seen_.end(); ++a, ++b) consider(a, b);
        }
    }
}

bool NewtonBracket::across(double a, double b) const {
    for (auto d = dropped_.lower_bound(a); d != dropped_.end() && d->first <= b; ++d)
        if (d->second <= b) return true;
    return false;
}

void NewtonBracket::drop() {
    if (!holds_) return;
    dropped_[lo_] = hi_;
    holds_ = false;
    for (auto a = seen_.begin(), b = a == seen_.end() ? a : std::next(a); b != seen_.end(); ++a, ++b) {
        if ((a->second > 0.0) == (b->second > 0.0) || across(a->first, b->first)) continue;
        if (holds_ && !(b->first - a->first < hi_ - lo_)) continue;
        holds_ = true;
        lo_ = a->first, flo_ = a->second, hi_ = b->first, fhi_ = b->second;
    }
}

bool NewtonBracket::adopt(double x) {
    if (!holds_ || !std::isfinite(x)) return false;
    if (inside(x)) return true;
    const auto above = seen_.upper_bound(x);
    if (above == seen_.begin() || above == seen_.end()) return false;
    const auto below = std::prev(above);
    if (below->first == x || (below->second > 0.0) == (above->second > 0.0) || across(below->first, above->first))
        return false;
    lo_ = below->first, flo_ = below->second, hi_ = above->first, fhi_ = above->second;
    return true;
}

bool NewtonBracket::adoptCrossed(double from, double to) {
    if (!holds_ || !std::isfinite(from) || std::isnan(to) || from == to) return false;
    auto take = [&](std::map<double, double>::const_iterator a, std::map<double, double>::const_iterator b) {
        if ((a->second > 0.0) == (b->second > 0.0) || across(a->first, b->first)) return false;
        lo_ = a->first, flo_ = a->second, hi_ = b->first, fhi_ = b->second;
        return true;
    };
    if (to > from) {
        auto a = seen_.lower_bound(from);
        if (a == seen_.end()) return false;
        for (auto b = std::next(a); b != seen_.end() && b->first <= to; ++a, ++b)
            if (take(a, b)) return true;
    } else {
        auto b = seen_.upper_bound(from);
        if (b == seen_.begin()) return false;
        for (--b; b != seen_.begin();) {
            const auto a = std::prev(b);
            if (a->first < to) break;
            if (take(a, b)) return true;
            b = a;
        }
    }
    return false;
}

double NewtonBracket::middle() const {
    const double a = std::fabs(lo_), b = std::fabs(hi_);
    if ((lo_ > 0.0 && hi_ > 0.0) || (lo_ < 0.0 && hi_ < 0.0)) {
        if (std::fmax(a, b) > 4.0 * std::fmin(a, b)) return std::copysign(std::sqrt(a) * std::sqrt(b), lo_);
    }
    return 0.5 * lo_ + 0.5 * hi_;
}

bool NewtonBracket::closed(double within) const {
    if (!holds_) return false;
    if (hi_ - lo_ <= within) return true;
    const double m = middle();
    return !(m > lo_ && m < hi_);
}

double newtonUlp(double x) { return std::nextafter(std::fabs(x), HUGE_VAL) - std::fabs(x); }

bool newtonFlat(double d) { return !std::isfinite(d) || !std::isfinite(1.0 / d); }

bool newtonChordIdle(double v, double chordFrom, double rounding) {
    return std::isfinite(chordFrom) &&
           !(std::fabs(v - chordFrom) > 64.0 * rounding * std::fmax(std::fabs(v), std::fabs(chordFrom)));
}

bool newtonChordEnds(double x, double v, double dv, double xtol, int idleChords, bool signChangeKept) {
    return newtonFlat(dv) || !(std::fabs(v / dv) >= xtol) || x - v / dv == x || (idleChords >= 2 && !signChangeKept);
}

bool newtonUnchangedOverStep(double v, double vBefore, double x, double baseX) { return v == vBefore && x != baseX; }

bool newtonClosingIn(bool resolved, double step, double xtol, double x) {
    return resolved && std::fabs(step) <= 1024.0 * std::fmax(xtol, 4.0 * newtonUlp(x));
}

bool newtonSlowChordStep(bool chord, double width, double widthBefore, double step, double lastStep, double x) {
    return chord && !(width <= 0.5 * widthBefore) && !(std::fabs(step) <= 0.5 * lastStep) &&
           std::fabs(step) > 4.0 * newtonUlp(x);
}

NewtonSignChange newtonJudgeSignChange(NewtonPlainF& f, const NewtonBracket& bracket, double iterate, double within) {
    const double lo = bracket.lo(), hi = bracket.hi(), flo = bracket.flo(), fhi = bracket.fhi();
    NewtonSignChange out;
    const bool iterateIsEnd = iterate == lo || iterate == hi;
    out.x = iterateIsEnd ? iterate : std::fabs(flo) <= std::fabs(fhi) ? lo : hi;
    out.fx = out.x == lo ? flo : fhi;
    // The probes beyond the ends see f where the bracket was wider; they are kept from the bracket
    // (a probe that brackets anew would move it under the verdict).
    NewtonBracket* const kept = f.bracket;
    f.bracket = nullptr;
    const double width = std::fmax(hi - lo, std::nextafter(std::fabs(hi), HUGE_VAL) - std::fabs(hi));
    const double noise = std::ldexp(std::fmax(std::fabs(lo), std::fabs(hi)), -26);
    const double distances[2] = {1024.0 * width, noise};
    bool falls = false, grows = false, seen = false;
    for (int k = 0; k < 2 && !falls; ++k) {
        const double d = distances[k];
        if (k == 1 && !(d > distances[0])) break;
        const double below = f(lo - d), above = f(hi + d);
        // Each side that stays in f's domain and keeps the end's sign (a probe past another root or a
        // pole reads nothing of this one) tells how |f| moves toward the sign change.
        bool all = true, any = false, toward = true;
        auto side = [&](double out_value, double end_value) {
            if (!std::isfinite(out_value) || (out_value > 0.0) != (end_value > 0.0)) return;
            any = true;
            all = all && std::fabs(out_value) > 4.0 * std::fmax(std::fabs(flo), std::fabs(fhi));
            toward = toward && std::fabs(out_value) < std::fabs(end_value);
        };
        side(below, flo);
        side(above, fhi);
        seen = seen || any;
        falls = any && all;
        if (k == 0) grows = any && toward;
    }
    // Beyond the domain on both sides (or past other sign changes at both distances) nothing says f
    // jumps: the sign change within xtol stands, as it always has.
    out.kind = falls || !seen ? NewtonSignChange::Root : grows ? NewtonSignChange::Pole : NewtonSignChange::Jump;
    if (out.kind == NewtonSignChange::Root) {
        const double unit = std::fmax(within, width);
        for (double k = 1.0; k <= 8.0 && out.kind == NewtonSignChange::Root; k += k) {
            const double below = f(lo - k * unit), above = f(hi + k * unit);
            // f beyond an end takes the end's sign and a larger size, as it does moving off a root
            auto away = [](double beyond, double end) {
                return !std::isfinite(beyond) || ((beyond > 0.0) == (end > 0.0) && std::fabs(beyond) > std::fabs(end));
            };
            if (!away(below, flo) || !away(above, fhi)) out.kind = NewtonSignChange::Rounding;
        }
    }
    f.bracket = kept;
    return out;
}

}  // namespace vexaNG
