// The five families behind family.hpp, and what their files share.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>

#include "ext/families/family.hpp"
#include "orvanel_ext.h"

namespace orvanel::ext::families {

// log(2 pi), rounded to nearest.
inline constexpr double kLog2Pi = 0x1.d67f1c864beb5p+0;

inline bool is_missing(double x) { return x != x; }

// The symbol x names among S, or -1 (missing, the missing code -1, or no symbol).
inline std::int64_t symbol_of(double x, std::int64_t S) {
  return x >= 0.0 && x < static_cast<double>(S) && x == std::floor(x) ? static_cast<std::int64_t>(x) : -1;
}

// A Poisson count: a whole number in 0 .. 2^53.
inline bool is_count(double x) { return x >= 0.0 && x < 0x1p53 && x == std::floor(x); }

// The Gaussian families' support, finite numbers or NaN: the first of steps [first, last)
// of D dimensions with an infinity, else -1.
std::int64_t first_infinite(const double* observations, std::int64_t D, std::int64_t first, std::int64_t last);

// Each checks the parameters of K states (emission.parameters holds sizes()' count, the
// dimensions and symbols already checked) and prepares them; ORVANEL_ERR_ARGUMENT for
// bad parameters. May throw std::bad_alloc.
std::int32_t prepare_categorical(const orvanel_emission& emission, std::int64_t K, std::unique_ptr<Family>* family);
std::int32_t prepare_poisson(const orvanel_emission& emission, std::int64_t K, std::unique_ptr<Family>* family);
std::int32_t prepare_gaussian_diagonal(const orvanel_emission& emission, std::int64_t K,
                                       std::unique_ptr<Family>* family);
std::int32_t prepare_gaussian_full(const orvanel_emission& emission, std::int64_t K,
                                   std::unique_ptr<Family>* family);
std::int32_t prepare_bernoulli(const orvanel_emission& emission, std::int64_t K, std::unique_ptr<Family>* family);

// The variance floor's D doubles: null (no floor), or each finite and > 0.
bool floor_valid(const double* floor, std::int64_t D);

}  // namespace orvanel::ext::families
