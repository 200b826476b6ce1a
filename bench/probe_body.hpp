// The probe, written once over W-lane vectors and compiled once per instruction set.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "fast/vector.hpp"
#include "probe.hpp"

namespace orvanel::bench {
namespace {

double now_ns() {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

volatile double sink;

template <int W>
struct Probe {
  using V = typename fast::VectorOf<W>::type;

  static V splat(double x) {
    V v;
    for (int l = 0; l < W; ++l) v[l] = x;
    return v;
  }
  template <int N>
  static void keep(const V (&acc)[N]) {
    double s = 0.0;
    for (int c = 0; c < N; ++c) s += acc[c][0];
    sink = s;
  }

  static double muladd_lanes_per_ns() {
    constexpr int N = 12;  // chains of multiply then add: enough to fill every pipe
    constexpr long kReps = 20'000'000 / W;
    volatile double vx = 0.999999, vy = 1e-6;
    const V x = splat(vx), y = splat(vy);
    V acc[N];
    for (int c = 0; c < N; ++c) acc[c] = splat(1.0 + c);
    const double t0 = now_ns();
    for (long r = 0; r < kReps; ++r)
      for (int c = 0; c < N; ++c) acc[c] = acc[c] * x + y;
    const double ns = now_ns() - t0;
    keep(acc);
    return static_cast<double>(kReps) * N * W / ns;
  }

  // As above, but every multiply reads one operand from a buffer of `bytes`, swept over
  // and over in rows of eight vectors as the forward steps sweep the transition weights:
  // what the caches deliver once the weights outgrow the registers.
  static double muladd_lanes_per_ns_from(std::size_t bytes) {
    constexpr int N = 8;
    const std::size_t rows = bytes / sizeof(V) / N;
    std::vector<V> buffer(rows * N, splat(1e-6));
    const long sweeps = static_cast<long>(40'000'000 / W / (rows * N)) + 1;
    volatile double vx = 0.999999;
    const double x = vx;
    V acc[N];
    for (int c = 0; c < N; ++c) acc[c] = splat(1.0 + c);
    const double t0 = now_ns();
    for (long r = 0; r < sweeps; ++r)
      for (std::size_t i = 0; i < rows; ++i) {
        const V* row = &buffer[i * N];
        for (int c = 0; c < N; ++c) acc[c] += row[c] * x;
      }
    const double ns = now_ns() - t0;
    keep(acc);
    return static_cast<double>(sweeps) * rows * N * W / ns;
  }

  static double div_lanes_per_ns() {
    constexpr int N = 8;
    constexpr long kReps = 4'000'000 / W;
    volatile double vx = 1.0000001;
    const V x = splat(vx);
    V acc[N];
    for (int c = 0; c < N; ++c) acc[c] = splat(1.0 + c);
    const double t0 = now_ns();
    for (long r = 0; r < kReps; ++r)
      for (int c = 0; c < N; ++c) acc[c] = acc[c] / x;
    const double ns = now_ns() - t0;
    keep(acc);
    return static_cast<double>(kReps) * N * W / ns;
  }

  // ns per operation of a dependent chain a = op(a, x).
  template <class Op>
  static double latency_ns(double x0, long reps, Op op) {
    volatile double vx = x0;
    const double x = vx;
    double a = 1.0;
    const double t0 = now_ns();
    for (long r = 0; r < reps; ++r) a = op(a, x);
    const double ns = now_ns() - t0;
    sink = a;
    return ns / static_cast<double>(reps);
  }

  static double ghz() {
    constexpr long kReps = 20'000'000;
    long v = 0;
    const double t0 = now_ns();
    for (long r = 0; r < kReps; ++r)
      asm volatile(
          "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
          "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
          : "+r"(v));
    const double ns = now_ns() - t0;
    sink = static_cast<double>(v);
    return 10.0 * kReps / ns;
  }

  // The best of three runs of a rate: the first may still find the clock low.
  template <class Rate>
  static double best_of_three(Rate rate) {
    double best = 0;
    for (int run = 0; run < 3; ++run) {
      const double r = rate();
      best = r > best ? r : best;
    }
    return best;
  }

  static Limits measure(const char* vectors) {
    Limits out{vectors, ghz(), best_of_three(muladd_lanes_per_ns), best_of_three(div_lanes_per_ns), {}, 0, 0, 0};
    for (int s = 0; s < Limits::kSweeps; ++s)
      out.muladd_from[s] =
          best_of_three([s] { return muladd_lanes_per_ns_from(static_cast<std::size_t>(Limits::kSweepKiB[s]) << 10); });
    out.add_ns = latency_ns(1e-300, 20'000'000, [](double a, double x) { return a + x; });
    out.mul_ns = latency_ns(1.0000001, 20'000'000, [](double a, double x) { return a * x; });
    out.div_ns = latency_ns(1.0000001, 5'000'000, [](double a, double x) { return a / x; });
    return out;
  }
};

}  // namespace
}  // namespace orvanel::bench
