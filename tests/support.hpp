// Shared fixtures of the test suites: host-side models of the three variants, the
// drivers of drivers.hpp run on copies of them and their kernel compositions on
// row-indexed matrices, and a deterministic generator that gives the same models on
// every platform.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "drivers.hpp"
#include "orvanel.h"

namespace orvanel::testing {

// Host arrays of one model, column-major as the drivers take them.
struct Model {
  int T = 0, K = 0, M = 1;
  std::vector<double> E;     // T x K
  std::vector<double> init;  // K (homogeneous) or K x M
  std::vector<double> A;     // K x K (homogeneous) or K x K*M
  std::vector<int> a;        // T classes in 1..M
  std::vector<int> r;        // T restart flags

  double e(int t, int k) const { return E[t + static_cast<std::size_t>(k) * T]; }
};

struct Outputs {
  std::vector<double> F, G, Tau;
};

// Runs the forward then the backward driver of `variant` on copies of the model's
// arrays; the outputs start from `fill`. Every array the drivers see starts `offset`
// elements into its storage, so that it can sit at any alignment.
Outputs run_drivers(Variant variant, const Model& model, double fill = 0.0, int offset = 0);

// A row-indexed working matrix for direct kernel calls.
class Rows {
 public:
  Rows(int rows, int cols, double fill = 0.0);
  static Rows from_host(const std::vector<double>& host, int rows, int cols);
  std::vector<double> to_host() const;
  Mat mat() { return pointers_.data(); }
  double* operator[](int i) { return pointers_[i]; }

 private:
  int rows_, cols_;
  std::vector<double> cells_;
  std::vector<double*> pointers_;
};

// Runs the forward then the backward kernel composition of `variant` on row-indexed
// copies of the model's arrays; the outputs start from `fill`.
Outputs run_kernels(Variant variant, Model model, double fill = 0.0);

// splitmix64: the same sequence under every compiler and standard library.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }  // [0, 1)
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }

 private:
  std::uint64_t state_;
};

// A random model with positive weights (and, where `zeros`, some structural zeros).
Model random_model(Random& random, Variant variant, int T, int K, int M, bool zeros = false);

// The weights of a model straight from its host arrays: w0(k) of step 0 and w_t(i, j) of
// the transition t -> t+1.
double initial_weight(Variant variant, const Model& model, int k);
double transition_weight(Variant variant, const Model& model, int t, int i, int j);

// Posterior marginals by summing over every state path: row t of `filtered` from the
// paths' prefixes up to t, row t of `smoothed` from the whole paths; row-major T x K.
struct Marginals {
  std::vector<double> filtered, smoothed;
};
Marginals brute_force(Variant variant, const Model& model);

inline std::vector<std::uint64_t> bits(const std::vector<double>& values) {
  std::vector<std::uint64_t> out(values.size());
  if (!values.empty()) std::memcpy(out.data(), values.data(), values.size() * sizeof(double));
  return out;
}

inline std::uint64_t bits(double value) {
  std::uint64_t out;
  std::memcpy(&out, &value, sizeof out);
  return out;
}

}  // namespace orvanel::testing
