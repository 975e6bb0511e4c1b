// Printing the x86 routine step lists as C++ lane-pack statements.
#include "processor/c_pack/c_pack_twins.h"

#include <cstdio>

namespace vexang::processor {

using rp::Op;
using rp::Operand;
using rp::Program;

const rp::Program* twin_program(TwinRoutine r) {
    switch (r) {
        case TwinRoutine::Exp: return &rp::exp_program();
        case TwinRoutine::Log: return &rp::log_program();
        case TwinRoutine::Pow: return &rp::pow_program();
        case TwinRoutine::Sinh: return &rp::sinh_program();
        case TwinRoutine::Cosh: return &rp::cosh_program();
        case TwinRoutine::Tanh: return &rp::tanh_program();
        case TwinRoutine::Atan: return &rp::atan_program();
        case TwinRoutine::Asin: return &rp::asin_program();
        case TwinRoutine::Acos: return &rp::acos_program();
        case TwinRoutine::Div: return &rp::div_program();
        case TwinRoutine::Sin: return &rp::sin_program();
        case TwinRoutine::Cos: return &rp::cos_program();
        case TwinRoutine::Tan: return &rp::tan_program();
        case TwinRoutine::Erf: return &rp::erf_program();
        case TwinRoutine::Erfc: return &rp::erfc_program();
        case TwinRoutine::Asinh: return &rp::asinh_program();
        case TwinRoutine::Acosh: return &rp::acosh_program();
        case TwinRoutine::Atanh: return &rp::atanh_program();
        default: return nullptr;
    }
}

namespace {

// One pass over the steps: with out null it only types the registers and checks every step.
class TwinPrinter {
public:
    TwinPrinter(const MathRoutineEmitContext& c, ByteBuffer* out, bool single_mask)
        : c_(c), out_(out), single_(single_mask) {}

    bool run(const Program& p) {
        for (const rp::Step& s : p.steps)
            if (!step(s)) return false;
        return true;
    }
    u8 masks_used() const { return used_; }

private:
    const MathRoutineEmitContext& c_;
    ByteBuffer* out_;
    bool single_;
    bool mask_[6] = {};
    u8 used_ = 0;
    char a_[96], b_[96];

    unsigned long long krow(u32 k) const { return c_.group_base + 4ull * k; }
    unsigned long long srow(u32 i) const { return c_.scratch_base + i; }

    const char* m(u32 r, char* buf) {
        used_ |= static_cast<u8>(1u << r);
        if (single_) std::snprintf(buf, 96, "em");
        else std::snprintf(buf, 96, "em%u", r);
        return buf;
    }
    // A pack operand: a temporary, a broadcast constant row or a loaded scratch row.
    const char* pack(const Operand& s, char* buf) {
        if (s.kind == 0) std::snprintf(buf, 96, "e%u", s.n);
        else if (s.kind == 1) std::snprintf(buf, 96, "Pack::bcast(xc, %lluULL)", krow(s.n));
        else std::snprintf(buf, 96, "Pack::loadu(xs, %lluULL)", srow(s.n));
        return buf;
    }
    bool is_mask(const Operand& s) const { return s.kind == 0 && mask_[s.n]; }
    template <class... A>
    void line(const char* f, A... a) {
        if (out_) out_->appendf(f, a...);
    }
    void set(u8 d, bool is_m) { mask_[d] = is_m; }

    bool step(const rp::Step& s) {
        const bool am = mask_[s.a], sm = is_mask(s.s);
        switch (s.op) {
            case Op::Load:
            case Op::Mov:
                if (s.s.kind == 0 && mask_[s.s.n]) {
                    char d[96];
                    line("      %s = %s;\n", m(s.d, d), m(s.s.n, a_));
                    set(s.d, true);
                    return true;
                }
                if (s.s.kind == 0) line("      e%u = e%u;\n", s.d, s.s.n);
                else line("      e%u = %s;\n", s.d, pack(s.s, a_));
                set(s.d, false);
                return true;
            case Op::Store:
                if (am) return false;
                line("      Pack::storeu(xs, %lluULL, e%u);\n", srow(s.s.n), s.a);
                return true;
            case Op::Zero: line("      e%u = Pack::set1(0.0);\n", s.d); set(s.d, false); return true;
            case Op::Add:
            case Op::Sub:
            case Op::Mul:
            case Op::Div: {
                if (am || sm) return false;
                const char o = s.op == Op::Add ? '+' : s.op == Op::Sub ? '-' : s.op == Op::Mul ? '*' : '/';
                line("      e%u = e%u %c %s;\n", s.d, s.a, o, pack(s.s, a_));
                set(s.d, false);
                return true;
            }
            case Op::Fma231:
                if (am || sm || mask_[s.d]) return false;
                line("      e%u = vexa_fma(e%u, %s, e%u);\n", s.d, s.a, pack(s.s, a_), s.d);
                return true;
            case Op::Sqrt:
                if (sm) return false;
                line("      e%u = vexa_sqrt(%s);\n", s.d, pack(s.s, a_));
                set(s.d, false);
                return true;
            case Op::And:
            case Op::PAnd:
            case Op::Or:
            case Op::Xor: {
                const bool is_and = s.op == Op::And || s.op == Op::PAnd;
                if (am && sm) {
                    char d[96];
                    const char* fn = is_and ? "vexa_and" : s.op == Op::Or ? "vexa_or" : "vexa_xor";
                    line("      %s = %s(%s, %s);\n", m(s.d, d), fn, m(s.a, a_), m(s.s.n, b_));
                    set(s.d, true);
                    return true;
                }
                if (am || sm) return false;
                const char* fn = is_and ? "vexa_iand" : s.op == Op::Or ? "vexa_ior" : "vexa_ixor";
                line("      e%u = %s(e%u, %s);\n", s.d, fn, s.a, pack(s.s, a_));
                set(s.d, false);
                return true;
            }
            case Op::PAdd:
            case Op::PSub:
                if (am || sm) return false;
                line("      e%u = %s(e%u, %s);\n", s.d, s.op == Op::PAdd ? "vexa_iadd" : "vexa_isub", s.a, pack(s.s, a_));
                set(s.d, false);
                return true;
            case Op::Shl:
            case Op::Shr:
                if (am) return false;
                line("      e%u = %s(e%u, %d);\n", s.d, s.op == Op::Shl ? "vexa_ishl" : "vexa_ishr", s.a, s.imm);
                set(s.d, false);
                return true;
            case Op::Cmp:
            case Op::PCmpEq: {
                if (am || sm) return false;
                char d[96];
                m(s.d, d);
                if (s.op == Op::PCmpEq) {
                    line("      %s = Mask::ieq(e%u, %s);\n", d, s.a, pack(s.s, a_));
                } else if (s.imm == 3) {
                    if (s.s.kind == 0 && s.s.n == s.a) line("      %s = Mask::is_nan(e%u);\n", d, s.a);
                    else line("      %s = vexa_or(Mask::is_nan(e%u), Mask::is_nan(%s));\n", d, s.a, pack(s.s, a_));
                } else if (s.imm == 12) {
                    pack(s.s, a_);
                    line("      %s = vexa_or(Mask::lt(e%u, %s), Mask::gt(e%u, %s));\n", d, s.a, a_, s.a, a_);
                } else {
                    const char* pred = s.imm == 0 ? "eq" : s.imm == 17 ? "lt" : s.imm == 30 ? "gt" : nullptr;
                    if (!pred) return false;
                    line("      %s = Mask::%s(e%u, %s);\n", d, pred, s.a, pack(s.s, a_));
                }
                set(s.d, true);
                return true;
            }
            case Op::PCmpGt: {
                if (am || sm) return false;
                char d[96];
                line("      %s = Mask::igt(e%u, %s);\n", m(s.d, d), s.a, pack(s.s, a_));
                set(s.d, true);
                return true;
            }
            case Op::Trunc:
                if (sm) return false;
                line("      e%u = vexa_trunc(%s);\n", s.d, pack(s.s, a_));
                set(s.d, false);
                return true;
            case Op::Gather: {
                // The table gather, lane by lane over every width: four table doubles from the
                // index in the row's integer lanes, into four scratch rows.
                const unsigned long long idx = srow(s.s.n), tab = c_.group_base + 284;
                line("      { long long _ib[Pack::W]; double _g0[Pack::W],_g1[Pack::W],_g2[Pack::W],_g3[Pack::W];\n"
                     "        Pack::store_ilanes(_ib, Pack::loadu(xs, %lluULL));\n"
                     "        const double* _tab = (const double*)xc + %lluULL;\n"
                     "        for (int _l=0;_l<(int)Pack::W;++_l){ long long _t=_ib[_l];\n"
                     "          _g0[_l]=_tab[_t]; _g1[_l]=_tab[_t+1]; _g2[_l]=_tab[_t+2]; _g3[_l]=_tab[_t+3]; }\n"
                     "        Pack::storeu(xs, %lluULL, Pack::load_dlanes(_g0));\n"
                     "        Pack::storeu(xs, %lluULL, Pack::load_dlanes(_g1));\n"
                     "        Pack::storeu(xs, %lluULL, Pack::load_dlanes(_g2));\n"
                     "        Pack::storeu(xs, %lluULL, Pack::load_dlanes(_g3)); }\n",
                     idx, tab, srow(s.imm), srow(s.imm + 1u), srow(s.imm + 2u), srow(s.imm + 3u));
                return true;
            }
            case Op::Blend: {
                if (!mask_[s.m] || am || sm) return false;
                char d[96];
                line("      e%u = vexa_blend(%s, %s, e%u);\n", s.d, m(s.m, d), pack(s.s, a_), s.a);
                set(s.d, false);
                return true;
            }
        }
        return false;
    }
};

int mask_count(u8 used) {
    int n = 0;
    for (int r = 0; r < 6; ++r) n += (used >> r) & 1;
    return n;
}

u8 masks_of(const Program& p) {
    ByteBuffer* none = nullptr;
    const MathRoutineEmitContext c{none, 0, 0};
    TwinPrinter t(c, nullptr, false);
    if (!t.run(p)) return 0xFF;
    return t.masks_used();
}

}  // namespace

std::string twin_declaration(const Program& p) {
    std::string s = "      Pack e0, e1, e2, e3, e4, e5;";
    const u8 used = masks_of(p);
    if (used == 0xFF || used == 0) return s + "\n";
    if (mask_count(used) == 1) return s + " Mask em;\n";
    s += " Mask ";
    bool first = true;
    for (int r = 0; r < 6; ++r) {
        if (!((used >> r) & 1)) continue;
        if (!first) s += ", ";
        s += "em" + std::to_string(r);
        first = false;
    }
    return s + ";\n";
}

int render_twin(const Program& p, const MathRoutineEmitContext& c) {
    const u8 used = masks_of(p);
    if (used == 0xFF) return -1;
    TwinPrinter t(c, c.code, mask_count(used) == 1);
    t.run(p);
    return p.result;
}

int emit_exp_twin(const MathRoutineEmitContext& c) { return render_twin(*twin_program(TwinRoutine::Exp), c); }
int emit_log_twin(const MathRoutineEmitContext& c) { return render_twin(*twin_program(TwinRoutine::Log), c); }
int emit_pow_twin(const MathRoutineEmitContext& c) { return render_twin(*twin_program(TwinRoutine::Pow), c); }
int emit_div_twin(const MathRoutineEmitContext& c) { return render_twin(*twin_program(TwinRoutine::Div), c); }
int emit_sinh_twin(const MathRoutineEmitContext& c) { return render_twin(*twin_program(TwinRoutine::Sinh), c); }
int emit_cosh_twin(const MathRoutineEmitContext& c) { return render_twin(*twin_program(TwinRoutine::Cosh), c); }
int emit_tanh_twin(const MathRoutineEmitContext& c) { return render_twin(*twin_program(TwinRoutine::Tanh), c); }
int emit_atan_twin(const MathRoutineEmitContext& c) { return render_twin(*twin_program(TwinRoutine::Atan), c); }
int emit_asin_twin(const MathRoutineEmitContext& c) { return render_twin(*twin_program(TwinRoutine::Asin), c); }
int emit_acos_twin(const MathRoutineEmitContext& c) { return render_twin(*twin_program(TwinRoutine::Acos), c); }

}  // namespace vexang::processor
