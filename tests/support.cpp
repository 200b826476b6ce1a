/*
 * Gives the tests several independent routes to the same results. A model, often from
 * random_model, goes through the drivers on shifted host arrays or through the kernels on
 * row-pointer matrices, and both routes return column-major outputs that can be compared directly.
 * brute_force reaches the marginals without the library, by enumerating state paths with the two
 * weight functions. In both library routes the forward pass must come first, as the backward pass
 * consumes its F.
 */
#include "support.hpp"

#include <cmath>

namespace orvanel::testing {

namespace {

// A copy of `values` that starts `offset` elements into its storage.
template <class T>
struct Shifted {
  // Both initialisers read the parameter offset, not the member of that name, so the order in
  // which the members are declared does not matter.
  Shifted(const std::vector<T>& values, int offset) : storage(offset, T{}), offset(offset) {
    storage.insert(storage.end(), values.begin(), values.end());
  }
  T* data() { return storage.data() + offset; }
  // Drops the leading padding, so results line up with unshifted ones.
  std::vector<T> values() const { return std::vector<T>(storage.begin() + offset, storage.end()); }
  std::vector<T> storage;
  int offset;
};

}  // namespace

Outputs run_drivers(Variant variant, const Model& model, double fill, int offset) {
  int T = model.T, K = model.K, M = model.M;
  const std::vector<double> outputs(static_cast<std::size_t>(T) * K, fill);
  Shifted<double> E(model.E, offset), init(model.init, offset), A(model.A, offset);
  Shifted<double> F(outputs, offset), G(outputs, offset), Tau(outputs, offset);
  Shifted<int> a(model.a, offset), r(model.r, offset);
  // One argument set serves both directions, which is how F passes from the forward call to the
  // backward one.
  const Arguments arguments{E.data(), init.data(), A.data(), F.data(), G.data(), Tau.data(),
                            a.data(), r.data(), &T,       &K,         &M};
  driver(variant, Direction::Forward).call(arguments);
  driver(variant, Direction::Backward).call(arguments);
  return {F.values(), G.values(), Tau.values()};
}

Rows::Rows(int rows, int cols, double fill)
    : rows_(rows), cols_(cols), cells_(static_cast<std::size_t>(rows) * cols, fill), pointers_(rows) {
  // The pointers refer to the buffer of cells_, which must therefore never be resized. Moving a
  // Rows keeps them valid, because a moved vector hands over its buffer.
  for (int i = 0; i < rows; ++i) pointers_[i] = cells_.data() + static_cast<std::size_t>(i) * cols;
}

// Transposes the storage order: a 2 x 2 host array {0.9, 0.1, 0.2, 0.8} becomes the rows {0.9,
// 0.2} and {0.1, 0.8}.
Rows Rows::from_host(const std::vector<double>& host, int rows, int cols) {
  Rows out(rows, cols);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) out.pointers_[i][j] = host[i + static_cast<std::size_t>(j) * rows];
  return out;
}

std::vector<double> Rows::to_host() const {
  std::vector<double> host(cells_.size());
  for (int i = 0; i < rows_; ++i)
    for (int j = 0; j < cols_; ++j) host[i + static_cast<std::size_t>(j) * rows_] = pointers_[i][j];
  return host;
}

Outputs run_kernels(Variant variant, Model m, double fill) {
  const int T = m.T, K = m.K, M = m.M;
  Rows E = Rows::from_host(m.E, T, K), F(T, K, fill), G(T, K, fill), Tau(T, K, fill);
  // A homogeneous model has a single initial column, so reading M columns would be wrong there
  // whatever M says.
  Rows A = Rows::from_host(m.A, K, K * M), Init = Rows::from_host(m.init, K, variant == Variant::Homogeneous ? 1 : M);
  const Working working{E.mat(), Init.mat(), A.mat(), F.mat(), G.mat(), Tau.mat(), m.init.data(),
                        m.a.data(), m.r.data(), T, K};
  driver(variant, Direction::Forward).kernels(working);
  driver(variant, Direction::Backward).kernels(working);
  return {F.to_host(), G.to_host(), Tau.to_host()};
}

std::uint64_t Random::next() {
  // The state moves by a fixed odd step modulo 2^64, so the n-th value depends on the seed and n
  // alone.
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

Model random_model(Random& random, Variant variant, int T, int K, int M, bool zeros) {
  Model m;
  m.T = T;
  m.K = K;
  m.M = variant == Variant::Homogeneous ? 1 : M;
  // About one weight in five is zero when zeros is set. Otherwise the short circuit skips that
  // draw, so the flag also changes every later value of the sequence.
  auto weight = [&] { return zeros && random.below(5) == 0 ? 0.0 : 0.05 + random.uniform(); };
  m.E.resize(static_cast<std::size_t>(T) * K);
  for (double& x : m.E) x = weight();
  m.init.resize(static_cast<std::size_t>(K) * m.M);
  // Initial weights stay positive even with zeros set.
  for (double& x : m.init) x = 0.05 + random.uniform();
  m.A.resize(static_cast<std::size_t>(K) * K * m.M);
  for (double& x : m.A) x = weight();
  m.a.resize(T);
  for (int& x : m.a) x = 1 + random.below(m.M);
  m.r.resize(T);
  for (int& x : m.r) x = variant == Variant::Restarting && random.below(4) == 0 ? 1 + random.below(3) : 0;
  return m;
}

// The model's weights straight from the host arrays, independently of the library.
double initial_weight(Variant v, const Model& m, int k) {
  return v == Variant::Homogeneous ? m.init[k] : m.init[k + static_cast<std::size_t>(m.a[0] - 1) * m.K];
}

// The transition takes its class from the step it enters and its restart flag from the step it
// leaves, so t must not exceed T - 2. A restart weight ignores j. With K = 2, class 2, i = 0 and j
// = 1 the matrix index is (1 * 2 + 1) * 2 = 6.
double transition_weight(Variant v, const Model& m, int t, int i, int j) {
  const int K = m.K;
  if (v == Variant::Homogeneous) return m.A[i + static_cast<std::size_t>(j) * K];
  const int klass = m.a[t + 1];
  if (v == Variant::Restarting && m.r[t] != 0) return m.init[i + static_cast<std::size_t>(klass - 1) * K];
  return m.A[i + static_cast<std::size_t>((klass - 1) * K + j) * K];
}

namespace {

// Each row must have a positive sum, or the division yields no distribution.
void normalise_rows(std::vector<double>& rows, int K) {
  for (std::size_t t = 0; t * K < rows.size(); ++t) {
    double sum = 0.0;
    for (int k = 0; k < K; ++k) sum += rows[t * K + k];
    for (int k = 0; k < K; ++k) rows[t * K + k] /= sum;
  }
}

}  // namespace

Marginals brute_force(Variant v, const Model& m) {
  const int T = m.T, K = m.K;
  Marginals out{std::vector<double>(static_cast<std::size_t>(T) * K),
                std::vector<double>(static_cast<std::size_t>(T) * K)};
  std::vector<int> path(T, 0);
  std::size_t paths = 1;
  for (int t = 0; t < T; ++t) paths *= K;
  for (std::size_t p = 0; p < paths; ++p) {
    std::size_t code = p;
    // Reads p as a number in base K, lowest digit first: with K = 3, p = 5 gives the states 2, 1,
    // 0, and so on.
    for (int t = 0; t < T; ++t, code /= K) path[t] = static_cast<int>(code % K);
    // The prefix weight up to step t enters the filtered row t. Every prefix is shared by
    // K^(T-1-t) paths; it is counted once, with the path whose later states are all 0.
    int last_nonzero = T - 1;
    while (last_nonzero > 0 && path[last_nonzero] == 0) --last_nonzero;
    double weight = initial_weight(v, m, path[0]) * m.e(0, path[0]);
    for (int t = 0;; ++t) {
      // With K = 2 and T = 3, path 1,0,0 adds its prefixes to all three rows, while path 1,0,1
      // adds only to the last, its shorter prefixes being counted by 1,0,0.
      if (t >= last_nonzero) out.filtered[static_cast<std::size_t>(t) * K + path[t]] += weight;
      if (t + 1 == T) break;
      weight *= transition_weight(v, m, t, path[t], path[t + 1]) * m.e(t + 1, path[t + 1]);
    }
    for (int t = 0; t < T; ++t) out.smoothed[static_cast<std::size_t>(t) * K + path[t]] += weight;
  }
  normalise_rows(out.filtered, K);
  normalise_rows(out.smoothed, K);
  return out;
}

}  // namespace orvanel::testing
