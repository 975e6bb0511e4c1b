// One Black-Scholes path: 64 steps of geometric Brownian motion in log space and a smoothed call
// payoff, discounted. Inputs: spot, volatility and rate; maturity, strike and the normals are
// passive. A template over the number type like the advection pair, with a hand-written adjoint.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace bench_models::bs_path {

constexpr int kSteps = 64;
constexpr double kMaturity = 1.0;
constexpr double kStrike = 100.0;
constexpr double kWidth = 2.0;  // smoothing width of the payoff h log(1 + exp((s - K) / h))

// Deterministic standard normals (an LCG through Box-Muller), n of them.
inline std::vector<double> normals(int n, uint64_t seed) {
    std::vector<double> z(n);
    uint64_t s = seed;
    auto uniform = [&s] {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return (static_cast<double>(s >> 11) + 0.5) / 9007199254740992.0;
    };
    const double two_pi = 2.0 * std::acos(-1.0);
    for (int i = 0; i < n; i += 2) {
        const double r = std::sqrt(-2.0 * std::log(uniform())), t = two_pi * uniform();
        z[i] = r * std::cos(t);
        if (i + 1 < n) z[i + 1] = r * std::sin(t);
    }
    return z;
}

// The discounted smoothed payoff of one path driven by z[0..kSteps-1].
template <class T>
T path(const T& spot, const T& vol, const T& rate, const double* z) {
    using std::exp;
    using std::log;
    const double dt = kMaturity / kSteps, sqrt_dt = std::sqrt(dt);
    T drift = (rate - 0.5 * (vol * vol)) * dt;
    T vol_step = vol * sqrt_dt;
    T x = log(spot);
    for (int k = 0; k < kSteps; ++k) x = x + (drift + vol_step * z[k]);
    T s = exp(x);
    T payoff = kWidth * log(1.0 + exp((s - kStrike) / kWidth));
    T discount = exp(-rate * kMaturity);
    return discount * payoff;
}

// The mean of `paths` paths, path p driven by z[p * kSteps ...].
template <class T>
T mean_of_paths(const T& spot, const T& vol, const T& rate, const double* z, int paths) {
    T sum = path(spot, vol, rate, z);
    for (int p = 1; p < paths; ++p) sum += path(spot, vol, rate, z + static_cast<size_t>(p) * kSteps);
    return sum * (1.0 / paths);
}

// Hand-written adjoint of mean_of_paths: the value, and d/d spot, vol, rate in grad[0..2].
inline double mean_of_paths_adjoint(double spot, double vol, double rate, const double* z, int paths,
                                    double grad[3]) {
    const double dt = kMaturity / kSteps, sqrt_dt = std::sqrt(dt);
    const double drift = (rate - 0.5 * vol * vol) * dt, discount = std::exp(-rate * kMaturity);
    grad[0] = grad[1] = grad[2] = 0.0;
    double sum = 0.0;
    for (int p = 0; p < paths; ++p) {
        const double* zp = z + static_cast<size_t>(p) * kSteps;
        double x = std::log(spot), zsum = 0.0;
        for (int k = 0; k < kSteps; ++k) {
            x = x + (drift + vol * sqrt_dt * zp[k]);
            zsum += zp[k];
        }
        const double s = std::exp(x), e = std::exp((s - kStrike) / kWidth);
        const double payoff = kWidth * std::log(1.0 + e);
        sum += discount * payoff;
        // d value / d x = discount * sigmoid((s - K) / h) * s
        const double dx = discount * (e / (1.0 + e)) * s;
        grad[0] += dx / spot;
        grad[1] += dx * (-vol * dt * kSteps + sqrt_dt * zsum);
        grad[2] += dx * dt * kSteps - kMaturity * discount * payoff;
    }
    for (int i = 0; i < 3; ++i) grad[i] /= paths;
    return sum / paths;
}

}  // namespace bench_models::bs_path
