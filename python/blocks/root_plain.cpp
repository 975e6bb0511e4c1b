// root_scalar with no recording: the slope search, the bracket and the verdict on a sign change
// (root_plain.h says what each does).
#include "blocks/root_plain.h"

#include <algorithm>
#include <iterator>

namespace vexaNG {

static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double NewtonPlainF::operator()(double at) {
    const double value = call(context, at);
    if (bracket) bracket->observe(at, value);
    if (value == 0.0 && std::isfinite(at)) zero = at;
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
    if (side_ != 0) first = oneSided(first);
    NewtonSlope verdict = NewtonSlope::Resolved;
    chosen_ = first;
    // Where the slope is to judge by, or its step falls under confirmBelow, the difference over 4 s confirms it.
    // A difference that straddles a jump reads a slope whose Newton step lands within a few of its own steps:
    // that one is confirmed too, so that Newton moves by the slope of the piece it stands on.
    const double newtonStep = std::fabs(fx_ / first.slope());
    const bool check = small || confirm ||
                       (first.usable() && (!(newtonStep >= confirmBelow) || newtonStep <= 16.0 * first.step));
    if (std::isfinite(x_) && std::isfinite(fx_) &&
        !(first.usable() && !astride(first) && !curvesAcross(first) &&
          (!check || newtonSlopesAgree(first, at(std::ldexp(s, 2))))))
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
// x on one piece of f beside a jump within the step: the one-sided differences from x over s and 4 s (from
// the central ones' probes c and wider) agree on one side, and on the other f's change over s keeps three
// quarters or more of its change over 4 s (it jumps there, between x and x -+ s); chosen_ is then the
// piece's one-sided difference over s.
bool NewtonSlopeSearch::onePiece(const NewtonProbes& c, const NewtonProbes& wider) {
    if (side_ != 0 || !c.finite() || !wider.finite() || !std::isfinite(fx_)) return false;
    auto right = [&](NewtonProbes p) {
        p.spacing = (p.step + x_) - x_;
        p.lo = fx_;
        return p;
    };
    auto left = [&](NewtonProbes p) {
        p.spacing = x_ - (x_ - p.step);
        p.hi = fx_;
        return p;
    };
    auto keepsSize = [](const NewtonProbes& a, const NewtonProbes& b) {
        return std::fabs(b.hi - b.lo) > 0.0 && std::fabs(a.hi - a.lo) >= 0.75 * std::fabs(b.hi - b.lo);
    };
    const NewtonProbes r = right(c), r4 = right(wider), l = left(c), l4 = left(wider);
    const bool onRight = r.clears(kClear) && newtonSlopesAgree(r, r4);
    const bool onLeft = l.clears(kClear) && newtonSlopesAgree(l, l4);
    if (onRight && !onLeft && keepsSize(l, l4)) {
        chosen_ = r;
        return true;
    }
    if (onLeft && !onRight && keepsSize(r, r4)) {
        chosen_ = l;
        return true;
    }
    return false;
}

// Narrower steps read steeper slopes where f curves, saturates, passes a pole or has an infinite slope; there
// f's change over the step falls as the step narrows (as a power of the step: at a root of power p, p; at a
// smooth point, 1), or grows (beside a pole), or keeps its size with each probe on its own side (a jump). f's
// scatter (noise of a solver inside it, a hashed noise) keeps its size and never grows past its bound: f's
// change over p, 2^16 times narrower than the widest difference or more, has not fallen as the power 1/8 of
// the step (the least power by which the narrowing of a sign change shows f continuous) and has not grown past
// 4 times the largest change over the widest steps (`bound`).
static bool scattered(const NewtonProbes& widest, const NewtonProbes& p, double bound) {
    const double ratio = p.step / widest.step, change = std::fabs(p.hi - p.lo);
    return ratio <= 0x1p-16 && change >= std::pow(ratio, 0.125) * std::fabs(widest.hi - widest.lo) &&
           change <= 4.0 * bound;
}
// The narrowing for a difference that clears f's rounding but is no slope (the differences over
// cur.step and 4 times it differ): true where it decides: Resolved where two agree, Infinite where
// the differences grew by half or more at every level down to x's neighbours (or the last level
// tried) or to f's rounding (three levels at least), Unresolved (chosen_ the narrowest difference
// reached) where every narrower difference was steeper but none agreed down to x's neighbours; false
// where none agreed and a narrower difference was no steeper, or where one sinks into f's rounding first
// (f is not curving away within the step: the wider steps are searched), or where f's change scattered
// (scattered) at levels whose differences never showed a jump: the wider steps are searched then too, where
// f's change stands clear of its scatter.
bool NewtonSlopeSearch::narrow(NewtonProbes cur, double least, NewtonSlope& verdict) {
    const NewtonProbes widest = cur;
    bool growing = true;  // each narrower difference at least 1.5 times the one over 4 times its step
    bool keeps = true;    // and f's change over it three quarters or more of the change over 4 times it
    int levels = 0;       // narrower differences that read a steeper slope
    bool shallower = false;  // one of them read a shallower one
    bool bottom = false;  // reached x's neighbours, f's rounding or the last level
    double scatter = 0.0;  // the largest change of f at a level where it scattered
    double bound = std::fabs(widest.hi - widest.lo);  // the largest change over the widest steps
    double above = widest.step;  // the step of the level before the last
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
        // Once f's change scattered, two differences that agree may be two draws of its scatter (the next
        // narrower one confirms them), and a piece's may be one (none is taken).
        if (s >= std::ldexp(widest.step, -8)) bound = std::fmax(bound, std::fabs(p.hi - p.lo));
        if (scattered(widest, p, bound)) scatter = std::fmax(scatter, std::fabs(p.hi - p.lo));
        if (newtonSlopesAgree(p, q) &&
            (scatter == 0.0 || s == least || newtonSlopesAgree(at(std::fmax(0.25 * s, least)), p))) {
            chosen_ = p;
            verdict = NewtonSlope::Resolved;
            return true;
        }
        if (scatter == 0.0 && onePiece(p, q)) {
            verdict = NewtonSlope::Resolved;
            return true;
        }
        // A narrower difference that reads a shallower slope (a step wider than the distance to a multiple
        // root reads its curvature, 3 e^2 + s^2 for 3 e^2 at (x - 1)^3): narrower steps may still agree.
        if (!(std::fabs(p.slope()) > std::fabs(q.slope()))) shallower = true;
        ++levels;
        growing = growing && std::fabs(p.slope()) >= 1.5 * std::fabs(q.slope());
        keeps = keeps && std::fabs(p.hi - p.lo) >= 0.75 * std::fabs(q.hi - q.lo);
        above = cur.step;
        cur = p;
        bottom = s == least || k == 39;
    }
    // Where f's change scattered, and showed no jump, the wider steps searched are to clear its scatter; and
    // steeper slopes down to the bottom are its scatter's: they say nothing of its slope.
    if (scatter > 0.0 && !(growing && keeps)) scatter_ = scatter;
    if (!bottom || levels == 0 || shallower || scatter_ > 0.0) return false;
    if (skipped(above, cur.step)) {
        verdict = NewtonSlope::Resolved;
        return true;
    }
    // Where the slope is infinite Newton moves, at the start, by the widest chord (its step reaches into
    // f's domain; the narrowest chord's step is a rounding of x); elsewhere by the narrowest, the
    // nearest to a slope.
    chosen_ = growing ? widest : cur;
    why_ = NewtonUnresolved::Narrow;
    verdict = growing ? NewtonSlope::Infinite : NewtonSlope::Unresolved;
    // Where f's change kept its size at every level (its differences grew as the step shrank), f jumps
    // within the narrowest step.
    jump_ = growing && keeps;
    jumpBelow_ = cur.lo, jumpAbove_ = cur.hi;
    return true;
}
// The last level skipped the powers of 4 between it and the one before (1024 or 2^30 at a time, or down to x's
// neighbours): f's own scale may lie among them (a pole the wider step straddled, rounding that x's neighbours read:
// 250 doubles above a pole at 1e-6, x / 1e-6 rounds to doubles of 1 spaced unlike x's), and no verdict that every
// narrower difference reads a steeper slope stands before they are read, 4 times at a time, below `above` and above
// `last`: true (chosen_ the difference) where two agree.
bool NewtonSlopeSearch::skipped(double above, double last) {
    for (double t = 0.25 * above; t > last; t *= 0.25) {
        const NewtonProbes p = at(t), q = at(std::ldexp(t, 2));
        if (!p.finite() || !q.finite()) return false;
        if (p.clears(kClear) && newtonSlopesAgree(p, q)) {
            chosen_ = p;
            return true;
        }
    }
    return false;
}
// Narrower steps where a probe of the first difference left f's domain (the first pair inside it, and not
// straddled), or where both lie across a sign change from x (the first pair whose probes both keep f's sign at
// x: `own`, the slope of x's own piece); first, where none is.
NewtonProbes NewtonSlopeSearch::inside(const NewtonProbes& first, double least, bool& own) {
    own = false;
    // x is an end of f's own piece for the bracket's outward probes (NewtonBracket::pieceEnd).
    if (astride(first) && f_.bracket) f_.bracket->straddle(x_);
    // (down to x's neighbours; at x = 0, 1024^4 times narrower at most)
    const double floor = x_ != 0.0 ? least : first.step / 1099511627776.0;  // 1024^4
    // Straddled, a pair is read only where both its probes keep f's sign at x (a pair with one across a pole
    // f changes sign at reads a slope of the wrong sign); else one-sided over the widest step whose probe on one
    // side keeps it, the other outside f's domain or across the sign change.
    const bool straddled = first.finite() && astride(first);
    auto keeps = [&](double v) { return std::isfinite(v) && v * fx_ > 0.0; };
    NewtonProbes edge;
    int edgeSide = 0;
    for (double s = first.step / 1024.0; s > 0.0; s /= 1024.0) {
        if (s < floor) s = floor;
        const NewtonProbes p = central(s);
        keep(p);
        if (p.finite() && (straddled ? keeps(p.lo) && keeps(p.hi) : !astride(p))) {
            own = straddled;
            return p;
        }
        if (edgeSide == 0 && first.finite() && (straddled || !p.finite())) {
            if (keeps(p.hi) && !keeps(p.lo)) edge = p, edgeSide = 1;
            if (keeps(p.lo) && !keeps(p.hi)) edge = p, edgeSide = -1;
        }
        if (s == floor) break;
    }
    // (1/(x + 2.5) - 1e15 from the double above -2.5, its root 2.25 doubles beyond: one-sided on x's side of the
    // pole at x's neighbour, as beside an edge of f's domain)
    if (edgeSide == 0) return first;
    side_ = edgeSide;
    return oneSided(edge);
}

// The step an earlier search took serves here too: its difference clears f's rounding and is linear.
bool NewtonSlopeSearch::rememberedServes(double firstStep) {
    if (!(remembered_ > 0.0 && std::isfinite(remembered_) && remembered_ != firstStep)) return false;
    const NewtonProbes p = at(remembered_);
    if (!(p.clears(kClear) && newtonSlopesAgree(p, at(std::ldexp(remembered_, 2))))) return false;
    chosen_ = p;
    return true;
}

// Wider steps from cur until f's change clears kClear ulps of its values, and 16 times its scatter where the
// narrowing met one; cur (and chosen_) become the difference reached. False where a wider step leaves f's domain
// or the doubles first; `changed`: f changed over some step.
bool NewtonSlopeSearch::widenToClear(NewtonProbes& cur, bool& changed) {
    auto clear = [&](const NewtonProbes& p) { return p.clears(kClear) && std::fabs(p.hi - p.lo) > 16.0 * scatter_; };
    for (int k = 0; !clear(cur); ++k) {
        const int jump = k < 6 ? 10 : 30;  // 1024, then 2^30
        const double s = std::ldexp(cur.step, jump);
        NewtonProbes next = std::isfinite(s) && s > cur.step ? at(s) : NewtonProbes{};
        if (!next.finite()) return false;
        changed = changed || next.lo != next.hi;
        // The least power of 4 of the step under s at which the change clears: by bisection.
        const double base = cur.step;
        int below = 0, above = clear(next) ? jump / 2 : 0;
        while (above - below > 1) {
            const int mid = (below + above) / 2;
            const NewtonProbes p = at(std::ldexp(base, 2 * mid));
            if (p.finite() && clear(p)) {
                above = mid;
                next = p;
            } else {
                below = mid;
            }
        }
        cur = next;
        chosen_ = cur;
    }
    return true;
}

namespace {
// The chords a search with no slope may move Newton by: the least across which f changes sign (`bracket`), and
// the least whose step from x stays within its own span (`spanned`).
struct NewtonChords {
    NewtonProbes bracket, spanned;
    bool any() const { return bracket.finite() || spanned.finite(); }
    void consider(const NewtonProbes& p, double fx) {
        const double slope = p.slope();
        if (!p.finite() || slope == 0.0 || !std::isfinite(slope)) return;
        if (!bracket.finite() && !(p.lo * p.hi > 0.0)) bracket = p;
        if (!spanned.finite() && std::fabs(fx / slope) <= p.step) spanned = p;
    }
};
}  // namespace

// Wider steps from cur until the differences over s and 4 s read one slope: the one over s is taken. Where
// none agree, a chord is all there is: a direction. Newton moves by the least chord across which f changes sign
// (a bracket: x**3 - 8 at 1e-6 seen out to where it crosses 0, a sigmoid's plateau seen across its turn, an
// implied volatility's flat wing seen across to the other), else by the least whose step from x stays within
// its own span, else by the least that clears f's rounding (chosen_).
NewtonSlope NewtonSlopeSearch::widenToAgree(NewtonProbes cur) {
    const NewtonProbes leastChord = chosen_;
    NewtonChords chords;
    chords.consider(cur, fx_);
    for (int k = 0; k < 16; ++k) {
        const double s = std::ldexp(cur.step, 2);
        const NewtonProbes next = std::isfinite(s) && s > cur.step ? at(s) : NewtonProbes{};
        if (newtonSlopesAgree(cur, next)) {
            chosen_ = cur;
            return NewtonSlope::Resolved;
        }
        if (!next.finite()) break;
        cur = next;
        chords.consider(cur, fx_);
        // A chord across which f changes sign has been found, and the wider differences read no slope
        // either.
        if (chords.bracket.finite()) break;
    }
    // Where neither is among those, wider chords (1024 times at a time) are looked at for one, and the
    // least power of 4 that serves is found by bisection.
    for (int k = 0; k < 24 && !chords.any() && cur.finite(); ++k) {
        const double base = cur.step, s = std::ldexp(base, 10);
        if (!(std::isfinite(s) && s > base)) break;
        cur = at(s);
        chords.consider(cur, fx_);
        int below = 0, above = chords.any() ? 5 : 0;
        while (above - below > 1) {
            const int mid = (below + above) / 2;
            NewtonChords narrower;
            narrower.consider(at(std::ldexp(base, 2 * mid)), fx_);
            if (narrower.any()) {
                above = mid;
                chords = narrower;
            } else {
                below = mid;
            }
        }
    }
    chosen_ = chords.bracket.finite() ? chords.bracket : chords.spanned.finite() ? chords.spanned : leastChord;
    return NewtonSlope::Unresolved;
}

NewtonSlope NewtonSlopeSearch::search(const NewtonProbes& first) {
    // x's neighbours: a step of one unit in x's last place (the least double at 0)
    const double tiny = std::numeric_limits<double>::denorm_min();
    const double least = x_ != 0.0 ? std::fmax(std::ldexp(1.0, std::ilogb(x_) - 52), tiny) : tiny;
    NewtonProbes cur = first;
    near_ = !first.finite() && (std::isfinite(first.lo) || std::isfinite(first.hi));
    bool own = false;
    if (!cur.finite() || astride(cur)) cur = inside(first, least, own);
    if (!cur.finite()) {
        // Every narrower step left f's domain too: one-sided from x on the side the first step kept.
        cur = at(first.step);
        if (!cur.finite()) return NewtonSlope::Resolved;
    }
    chosen_ = cur;
    // Straddled, a narrower pair of x's own piece two narrowings down or more (2^20 times under the first step:
    // the straddle held over the first narrowing) is its slope: wider steps reach across the sign changes beside
    // it, and no agreement over them tells more (a start 8 doubles above a pole whose root lies 82 doubles beyond,
    // where f's slope changes by a quarter a double).
    if (own && cur.step <= first.step / 1048576.0) return NewtonSlope::Resolved;
    if (rememberedServes(first.step)) return NewtonSlope::Resolved;
    // A difference that clears f's rounding: linear over its step, or else narrower steps.
    if (cur.clears(kClear)) {
        const NewtonProbes wider = at(std::ldexp(cur.step, 2));
        if (newtonSlopesAgree(cur, wider)) {
            chosen_ = cur;
            return NewtonSlope::Resolved;
        }
        if (onePiece(cur, wider)) return NewtonSlope::Resolved;
        NewtonSlope verdict;
        if (narrow(cur, least, verdict)) return verdict;
        chosen_ = cur;
    }
    // Whether f changed over any step: where it never does, the slope is 0 (flat), as ever.
    bool changed = cur.lo != cur.hi;
    if (!widenToClear(cur, changed)) return changed ? NewtonSlope::Unresolved : NewtonSlope::Resolved;
    return widenToAgree(cur);
}

void NewtonBracket::observe(double x, double fx) {
    if (!std::isfinite(x) || !std::isfinite(fx) || fx == 0.0) return;
    if (seen_.size() >= kMostPoints && !inside(x)) return;
    const auto [at, fresh] = seen_.insert_or_assign(x, fx);
    (void)fresh;
    // The narrowest sign change is between two neighbours in x: the new point's, with either of them.
    auto consider = [&](std::map<double, double>::const_iterator a, std::map<double, double>::const_iterator b) {
        if ((a->second > 0.0) == (b->second > 0.0) || across(a->first, b->first, a->second)) return;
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

bool NewtonBracket::across(double a, double b, double fa) const {
    for (auto d = dropped_.lower_bound(a); d != dropped_.end() && d->first <= b; ++d)
        if (d->second.hi <= b) return true;
    // (a pair inside a dropped sign change, with its signs the same way round, is that sign change seen narrower:
    // the pole a restart from beside it would step back onto)
    auto d = dropped_.upper_bound(a);
    if (d == dropped_.begin()) return false;
    --d;
    return d->first <= a && b <= d->second.hi && (fa > 0.0) == d->second.loPositive;
}

void NewtonBracket::drop() {
    if (!holds_) return;
    dropped_[lo_] = Dropped{hi_, flo_ > 0.0};
    holds_ = false;
    for (auto a = seen_.begin(), b = a == seen_.end() ? a : std::next(a); b != seen_.end(); ++a, ++b) {
        if ((a->second > 0.0) == (b->second > 0.0) || across(a->first, b->first, a->second)) continue;
        if (holds_ && !(b->first - a->first < hi_ - lo_)) continue;
        holds_ = true;
        lo_ = a->first, flo_ = a->second, hi_ = b->first, fhi_ = b->second;
    }
}

bool NewtonBracket::keepAhead(double from, double toward) {
    if (!holds_ || !std::isfinite(from) || std::isnan(toward) || toward == from) return false;
    const bool up = toward > from;
    double bestLo = 0.0, bestHi = 0.0, bestFlo = 0.0, bestFhi = 0.0, bestGap = HUGE_VAL;
    for (auto a = seen_.begin(), b = a == seen_.end() ? a : std::next(a); b != seen_.end(); ++a, ++b) {
        if ((a->second > 0.0) == (b->second > 0.0) || across(a->first, b->first, a->second)) continue;
        const double gap = up ? a->first - from : from - b->first;
        // (a sign change `from` is an end of contains it only where the step heads into it: from a start between
        // two, the one on the side Newton's step takes)
        const bool contains = up ? a->first <= from && from < b->first : a->first < from && from <= b->first;
        if (!contains && gap < 0.0) continue;
        const double g = contains ? 0.0 : gap;
        if (g < bestGap) bestGap = g, bestLo = a->first, bestHi = b->first, bestFlo = a->second, bestFhi = b->second;
    }
    if (!(bestGap < HUGE_VAL)) return false;
    lo_ = bestLo, hi_ = bestHi, flo_ = bestFlo, fhi_ = bestFhi;
    return true;
}

bool NewtonBracket::droppedWithin(double a, double b) const {
    for (const auto& [lo, d] : dropped_)
        if (lo <= b && d.hi >= a) return true;
    return false;
}

int NewtonBracket::awayFromDropped(double x, double reach) const {
    for (const auto& [lo, d] : dropped_)
        if (lo <= x + reach && d.hi >= x - reach) return x >= d.hi ? 1 : x <= lo ? -1 : 0;
    return 0;
}

bool NewtonBracket::seen(double x, double& fx) const {
    const auto at = seen_.find(x);
    if (at == seen_.end()) return false;
    fx = at->second;
    return true;
}

bool NewtonBracket::nextSeen(double x, bool up, double& fx) const {
    auto it = up ? seen_.upper_bound(x) : seen_.lower_bound(x);
    if (up) {
        if (it == seen_.end()) return false;
    } else {
        if (it == seen_.begin()) return false;
        --it;
    }
    fx = it->second;
    return true;
}

void NewtonBracket::straddle(double x) {
    if (straddled_.size() < kMostPoints) straddled_.insert(x);
}

double NewtonBracket::pieceEnd(double end, bool up) const {
    if (up) {
        const auto p = straddled_.upper_bound(end);
        return p == straddled_.end() ? HUGE_VAL : *p;
    }
    const auto p = straddled_.lower_bound(end);
    return p == straddled_.begin() ? -HUGE_VAL : *std::prev(p);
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

// f at 1, 2, 4 and 8 units beyond an end of a sign change (`end`: f there) keeps the end's sign, grows away from
// it and lies on its line within what the line changes over a unit (f's scatter is under that), and `change` is no
// more than that either.
static bool changeWithinUnit(const double beyond[4], double end, double change) {
    for (int k = 0; k < 4; ++k)
        if (!std::isfinite(beyond[k]) || beyond[k] == 0.0 || (beyond[k] > 0.0) != (end > 0.0)) return false;
    const double m = std::fabs(beyond[3] - beyond[0]) / 7.0;  // f's change over a unit along its line
    const double line = beyond[3] > beyond[0] ? m : -m;
    if (!(std::fabs(beyond[3]) > std::fabs(beyond[0])) || !(change <= m)) return false;
    return std::fabs(beyond[1] - beyond[0] - line) <= m && std::fabs(beyond[2] - beyond[0] - 3.0 * line) <= m;
}

// A jump or f's scatter: on the side where f's change beside the sign change first reaches 8 times the jump (16,
// 256, ... units out, up to a quarter of |x|: a scatter wider than that is a grid x is rounded to, as in (B + x) - B;
// f may cross 0 on the way), f's line over that reach is drawn on f's own piece (from f a unit beyond the end, not
// at the end: an end may be a break's own value between its sides, as sign(0) = 0, one more jump off the line of
// either piece), and f is read where the line changes by a quarter, a half, one and two times the jump: where f lies
// on the line within a sixteenth of the jump there, f's scatter is well under the jump, which stands clear of it
// (Jump: a saw a (x - c) -+ J, whose pieces cross 0 beside it, too); else the sign change is within f's scatter
// (Rounding: a staircase of f's rounding, even one whose steps run against f's slope). Where f's change never
// reaches 8 times the jump (f keeps its values on both sides: a step table, floor, sign), it is a jump.
static NewtonSignChange::Kind jumpOrScatter(NewtonPlainF& f, double lo, double hi, double flo, double fhi, double unit,
                                            double reach, const double below[4], const double above[4]) {
    bool alive[2] = {true, true};
    int side = -1;
    const double jump = std::fabs(fhi - flo);
    double distance = 0.0, far = 0.0;
    for (double d = 16.0 * unit; side < 0 && d <= reach && (alive[0] || alive[1]); d *= 16.0) {
        for (int k = 0; k < 2 && side < 0; ++k) {
            if (!alive[k]) continue;
            const double end = k == 0 ? flo : fhi;
            const double v = f(k == 0 ? lo - d : hi + d);
            // (f may cross 0 out there: another root beside a jump, or f's scatter about this one)
            if (!std::isfinite(v)) {
                alive[k] = false;
            } else if (std::fabs(v - end) >= 8.0 * jump) {
                side = k, distance = d, far = v;
            }
        }
    }
    if (side < 0) return NewtonSignChange::Jump;
    const double beyond = side == 0 ? below[0] : above[0];
    const bool onPiece = std::isfinite(beyond);
    const double base = onPiece ? beyond : side == 0 ? flo : fhi, from = onPiece ? unit : 0.0;
    const double slope = (far - base) / (distance - from), along = jump / std::fabs(slope);
    bool onLine = true;
    for (double part : {0.25, 0.5, 1.0, 2.0}) {
        const double d = part * along;
        if (!(d < distance)) continue;
        const double v = f(side == 0 ? lo - d : hi + d);
        onLine = onLine && std::isfinite(v) && std::fabs(v - base - slope * (d - from)) <= 0.0625 * jump;
    }
    return onLine ? NewtonSignChange::Jump : NewtonSignChange::Rounding;
}

// A pole whose root lies within 8 units of it: |f| at each end stands 4 times or more above f at every probe on
// its side (below lo, above hi; a probe outside f's domain or its piece is left out, one on each side at least).
// f at a root is least at its sign change; f's scatter does not fall away from it on both sides; a jump's
// pieces keep their values.
static bool peaksAt(double flo, double fhi, const double below[4], const double above[4]) {
    for (int k = 0; k < 2; ++k) {
        const double* beyond = k == 0 ? below : above;
        const double end = std::fabs(k == 0 ? flo : fhi);
        bool any = false;
        for (int j = 0; j < 4; ++j) {
            if (!std::isfinite(beyond[j])) continue;
            any = true;
            if (!(std::fabs(beyond[j]) <= end / 4.0)) return false;
        }
        if (!any) return false;
    }
    return true;
}

// Five values or more in a row (at most 8) run one way (`up`), and their changes grow or shrink strictly along
// them.
static bool runsSmoothly(const double* run, int n, bool up) {
    if (n < 5) return false;
    double d[7];
    for (int k = 0; k + 1 < n; ++k) {
        d[k] = run[k + 1] - run[k];
        if (!std::isfinite(d[k]) || d[k] == 0.0 || (d[k] > 0.0) != up) return false;
    }
    for (int k = 0; k + 2 < n - 1; ++k)
        if (!((std::fabs(d[k + 1]) - std::fabs(d[k])) * (std::fabs(d[k + 2]) - std::fabs(d[k + 1])) > 0.0))
            return false;
    return true;
}

// f at neighbouring doubles lo, hi and the doubles beside them (below[0..1], above[0..1]) is smooth on x's grid:
// it runs one way over the six (five where the next double but one is a pole, f not finite there), and its
// change from each to the next grows or shrinks strictly along them, the change across the sign change among
// them (1/(x - 1) - 1e15 at its root four doubles from the pole, where f's slope changes by half from one double
// to the next). A jump stands out of that run; f's rounding moves in steps that repeat.
static bool smoothOnGrid(double flo, double fhi, const double below[2], const double above[2]) {
    double run[6];
    int n = 0;
    if (std::isfinite(below[1])) run[n++] = below[1];
    run[n++] = below[0], run[n++] = flo, run[n++] = fhi, run[n++] = above[0];
    if (std::isfinite(above[1])) run[n++] = above[1];
    return runsSmoothly(run, n, fhi > flo);
}

namespace {
// f on its own piece about a sign change: a probe past a point whose slope probes both lay across a sign change
// (another root's or a pole's, NewtonBracket::pieceEnd) is read as one outside f's domain.
struct NewtonOwnPiece {
    NewtonPlainF& f;
    double floor, ceiling;
    double operator()(double at) const { return at < floor || at > ceiling ? kNaN : f(at); }
};

// How f at the probes beyond a sign change's ends reads against the ends (f at lo and hi).
struct NewtonOutward {
    bool anyFinite = false;  // some probe lies in f's domain
    bool away = true;        // every probe keeps its end's sign and |f| grows away from the end
    bool toward = true;      // every probe keeps its end's sign and |f| falls, by half at least 8 units out
    bool again = false;      // some probe takes the other sign from its end: f changes sign again
    NewtonOutward(double flo, double fhi, const double below[4], const double above[4]) {
        auto keepsSign = [](double v, double end) { return v != 0.0 && (v > 0.0) == (end > 0.0); };
        for (int k = 0; k < 4; ++k) {
            const double pairs[2][2] = {{below[k], flo}, {above[k], fhi}};
            for (const auto& [v, end] : pairs) {
                if (!std::isfinite(v)) continue;
                anyFinite = true;
                const bool same = keepsSign(v, end);
                again = again || !same;
                away = away && same && std::fabs(v) > std::fabs(end);
                toward = toward && same && std::fabs(v) < std::fabs(end) &&
                         (k < 3 || std::fabs(v) <= 0.5 * std::fabs(end));
            }
        }
    }
};
}  // namespace

// f at 1, 2, 4 and 8 units beyond each end of [lo, hi] (below lo, above hi); where a probe that far leaves f's
// domain or its piece (an edge near the sign change), the unit is the bracket's width. Returns the unit read at.
static double readOutward(const NewtonOwnPiece& own, double lo, double hi, double width, double unit, double below[4],
                          double above[4]) {
    for (int pass = 0; pass < 2; ++pass) {
        bool finite = true;
        for (int k = 0; k < 4; ++k) {
            below[k] = own(lo - std::ldexp(unit, k));
            above[k] = own(hi + std::ldexp(unit, k));
            finite = finite && std::isfinite(below[k]) && std::isfinite(above[k]);
        }
        if (finite || !(width < unit)) break;
        unit = width;
    }
    return unit;
}

// A root among f's scatter (its rounding, a solver's noise inside it): the line through f at the ends and the
// eight points beyond them crosses 0 within a unit of the bracket, and f scatters about it by no more than the
// line changes over a unit (xtol is above the scatter over f's slope).
static bool crossesOnLine(double lo, double hi, double flo, double fhi, double unit, const double below[4],
                          const double above[4]) {
    double xs[10], ys[10];
    int n = 0;
    for (int k = 0; k < 4; ++k) {
        xs[n] = -std::ldexp(unit, k) - (hi - lo), ys[n++] = below[k];
        xs[n] = std::ldexp(unit, k), ys[n++] = above[k];
    }
    xs[n] = lo - hi, ys[n++] = flo;
    xs[n] = 0.0, ys[n++] = fhi;  // x measured from hi
    double mx = 0.0, my = 0.0;
    for (int k = 0; k < n; ++k) {
        if (!std::isfinite(ys[k])) return false;
        mx += xs[k], my += ys[k];
    }
    mx /= n, my /= n;
    double sxy = 0.0, sxx = 0.0;
    for (int k = 0; k < n; ++k) sxy += (xs[k] - mx) * (ys[k] - my), sxx += (xs[k] - mx) * (xs[k] - mx);
    const double m = sxy / sxx;
    double scatter = 0.0;
    for (int k = 0; k < n; ++k) scatter = std::fmax(scatter, std::fabs(ys[k] - my - m * (xs[k] - mx)));
    const double zero = mx - my / m;  // from hi
    return m != 0.0 && std::isfinite(m) && scatter <= std::fabs(m) * unit && zero >= (lo - hi) - unit && zero <= unit;
}

// Where x's grid is finer than f's, f holds one value over neighbouring doubles (x / s rounds to one double for two
// neighbouring x where s is no power of 2): f is read on its own grid, its values at up to 8 doubles beyond each
// end, each value held over neighbouring doubles taken once (three at most on each side; x / s holds a value over
// two doubles at most, and a value held over three is a flat piece's or f's coarser rounding, where the reading
// ends on that side), and runs smoothly across the sign change there as on x's grid (runsSmoothly): 1/(x/3.7 -
// 1)**2 - 1e24 at its root's two doubles steps by 4.4e20 every double or two, the sign change one of those steps.
// f's rounding's staircase repeats its steps.
static bool smoothOnOwnGrid(const NewtonOwnPiece& own, double lo, double hi, double flo, double fhi) {
    double side[2][3];
    int count[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
        double at = k == 0 ? lo : hi, last = k == 0 ? flo : fhi;
        for (int j = 0, held = 0; j < 8 && count[k] < 3 && held < 3; ++j) {
            at = std::nextafter(at, k == 0 ? -HUGE_VAL : HUGE_VAL);
            const double v = own(at);
            if (!std::isfinite(v)) break;
            held = v == last ? held + 1 : 0;
            if (v != last) side[k][count[k]++] = v, last = v;
        }
    }
    double run[8];
    int n = 0;
    for (int j = count[0]; j-- > 0;) run[n++] = side[0][j];
    run[n++] = flo, run[n++] = fhi;
    for (int j = 0; j < count[1]; ++j) run[n++] = side[1][j];
    return runsSmoothly(run, n, fhi > flo);
}

// A sign change at neighbouring doubles with f smooth on x's grid about them (smoothOnGrid): read on the probes
// where they lie a double apart, else on the two doubles beyond each end (a root 62 doubles from a pole of order 6
// at xtol 2 doubles, where f curves by a fifth over a unit); where f held a value over two of those doubles, on
// f's own grid (smoothOnOwnGrid).
static bool smoothAtNeighbours(const NewtonOwnPiece& own, double lo, double hi, double flo, double fhi, double unit,
                               double width, const double below[4], const double above[4]) {
    if (std::nextafter(lo, hi) != hi) return false;
    const double l1 = std::nextafter(lo, -HUGE_VAL), h1 = std::nextafter(hi, HUGE_VAL);
    double gridBelow[2] = {below[0], below[1]}, gridAbove[2] = {above[0], above[1]};
    if (!(unit == width && lo - unit == l1 && hi + unit == h1)) {
        gridBelow[0] = own(l1), gridBelow[1] = own(std::nextafter(l1, -HUGE_VAL));
        gridAbove[0] = own(h1), gridAbove[1] = own(std::nextafter(h1, HUGE_VAL));
    }
    if (smoothOnGrid(flo, fhi, gridBelow, gridAbove)) return true;
    const bool held = gridBelow[0] == flo || gridAbove[0] == fhi || gridBelow[1] == gridBelow[0] ||
                      gridAbove[1] == gridAbove[0];
    return held && smoothOnOwnGrid(own, lo, hi, flo, fhi);
}

// The readings of a closed sign change, in the order they decide (root_plain.h says what each reads).
NewtonSignChange newtonJudgeSignChange(NewtonPlainF& f, const NewtonBracket& bracket, double iterate, double within,
                                       bool byProbes) {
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
    // The unit of the judgement: the width the caller judges at (xtol, the accuracy of f's solvers, or the
    // width at which the narrowing showed f continuous: a sigmoid of scale 1e-300 is judged on its own scale,
    // not 1e-15 away in its far tails), never under the bracket's width; never a scale of x's alone.
    const double size = std::fmax(std::fabs(lo), std::fabs(hi));
    const double jump = std::fabs(fhi - flo);
    const NewtonOwnPiece own{f, bracket.pieceEnd(lo, false), bracket.pieceEnd(hi, true)};
    double below[4], above[4];
    const double unit = readOutward(own, lo, hi, width, std::fmax(width, within), below, above);
    const NewtonOutward seen(flo, fhi, below, above);
    auto settle = [&](NewtonSignChange::Kind kind) {
        out.kind = kind;
        f.bracket = kept;
        // f exactly 0 near the sign change: a root there, by f's own evidence.
        const double z = f.zero;
        if (kind != NewtonSignChange::Root && z >= lo - 8.0 * unit && z <= hi + 8.0 * unit) {
            out.kind = NewtonSignChange::Root;
            out.x = z;
            out.fx = 0.0;
        }
        return out;
    };
    // Beyond the domain on both sides nothing says f jumps: the sign change within xtol stands.
    if (!seen.anyFinite) return settle(NewtonSignChange::Root);
    // Where the narrowing showed how |f| at the ends shrinks, it has decided whether f's shrinkage shows a root:
    // the probes read shrinkage only where it left too few widths to tell, and then by the same shrinkage read
    // outward, on the probes alone (the ends may be a break's own value between its sides, as sign(0) = 0):
    // f keeps each side's sign and grows away from the sign change, and the larger |f| 8 units out is
    // sqrt(2) times or more that 1 unit out (a root of power p grows by about 8^p: an infinite slope's too);
    // or f lies on its line among its scatter (crossesOnLine).
    const bool grows = std::fmax(std::fabs(below[3]), std::fabs(above[3])) >=
                       1.4142135623730951 * std::fmax(std::fabs(below[0]), std::fabs(above[0]));
    if (byProbes && ((seen.away && grows) || crossesOnLine(lo, hi, flo, fhi, unit, below, above)))
        return settle(NewtonSignChange::Root);
    // A pole: |f| falls away from the sign change on both sides (by half at least over 8 units), or a pole whose
    // root lies within 8 units of it (peaksAt).
    if (seen.toward || peaksAt(flo, fhi, below, above)) return settle(NewtonSignChange::Pole);
    // f changes sign again within 8 units: its rounding or noise, or roots closer together than xtol.
    if (seen.again) return settle(NewtonSignChange::Rounding);
    // f's change across the sign change is within what f changes over a unit at its slope beside it, on a side
    // where f lies on its line (xtol is above f's rounding over its slope): at xtol there is no jump to tell from
    // a root, whatever the narrowing read, a root at the end where |f| is the smaller. A kink at its root is one:
    // its steep side's slope bounds f's change across it, though the larger |f| at the ends kept its size while
    // the narrowing moved only the shallow side's end. At neighbouring doubles, f smooth on x's grid about them
    // is one too (smoothAtNeighbours).
    if (changeWithinUnit(below, flo, jump) || changeWithinUnit(above, fhi, jump) ||
        smoothAtNeighbours(own, lo, hi, flo, fhi, unit, width, below, above)) {
        out.x = std::fabs(flo) <= std::fabs(fhi) ? lo : hi;
        out.fx = out.x == lo ? flo : fhi;
        return settle(NewtonSignChange::Root);
    }
    return settle(jumpOrScatter(f, lo, hi, flo, fhi, unit, 0.25 * size, below, above));
}

}  // namespace vexaNG
