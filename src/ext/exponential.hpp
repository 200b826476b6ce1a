// The library's exponential: binary64 multiplies and adds, each rounded on its own (no
// fused multiply-add, no C library), so that exponentiated log-likelihoods have the same
// bits on every platform, compiler and vector width. Written once over GCC vector types,
// as the logarithm is; one lane is the scalar exponential.
//
// x = (128 e + j) ln2/128 + r with |r| <= ln2/256, so exp x = 2^e * 2^(j/128) * exp r.
// n = 128 e + j is the integer nearest x*128/ln2; r = x - n*ln2/128 comes as rh + rl
// exactly (n*L_hi exact: L_hi has 34 significant bits and |n| < 2^18; x - n*L_hi exact by
// Sterbenz; the two-sum with n*L_lo keeps what its rounding drops). With T = 2^(j/128) =
// T_hi + T_lo from the table (106 bits) and exp r = 1 + rh + P,
//     T exp r = T_hi + T_hi*rh + (T_hi*P + T_lo + T_lo*rh)
// where T_hi*rh is split exactly (Dekker's product) and T_hi + its high part exactly
// (fast two-sum): everything that carries the result is exact, and the rest, at most
// |P| <= 2^-18 of it, is rounded at about 2^-70. One rounding at the end, so the result
// is correctly rounded unless the exact value lies within about 2^-17 ulp of a halfway
// point (none in millions of random arguments; the tests measure the largest error on a
// large sample), and always within 1 ulp. P = rl + rh*rl + rh^2 (1/2! + rh/3! + ... +
// rh^5/7!), the Taylor terms past r^7 below 2^-83.
//
// The scaling by 2^e is exact: in two factors where 2^e alone would overflow (e = 1024).
// A subnormal result (x below -1022 ln2) is rounded once too, where its last bit lies:
// w = 2^(-1022-e) is added to the sum first, so that w + v has the subnormal's ulp, and
// taken off again exactly. Special values: exp(+-0) = 1, exp(+infinity) = +infinity,
// exp(-infinity) = +0.0, and the quiet NaN 0x7ff8000000000000 for a NaN.
#pragma once

#include <bit>
#include <cstdint>

namespace orvanel::ext {
namespace {

// 2^(j/128) for j = 0..127 as the double nearest it and the double nearest the rest.
struct ExponentialTable {
  double hi, lo;
};
alignas(64) inline constexpr ExponentialTable kTwoToTheJ128[128] = {
    {1.0, 0.0},
    {0x1.0163da9fb3335p+0, 0x1.b61299ab8cdb7p-54},
    {0x1.02c9a3e778061p+0, -0x1.19083535b085dp-56},
    {0x1.04315e86e7f85p+0, -0x1.0a31c1977c96ep-54},
    {0x1.059b0d3158574p+0, 0x1.d73e2a475b465p-55},
    {0x1.0706b29ddf6dep+0, -0x1.c91dfe2b13c27p-55},
    {0x1.0874518759bc8p+0, 0x1.186be4bb284ffp-57},
    {0x1.09e3ecac6f383p+0, 0x1.1487818316136p-54},
    {0x1.0b5586cf9890fp+0, 0x1.8a62e4adc610bp-54},
    {0x1.0cc922b7247f7p+0, 0x1.01edc16e24f71p-54},
    {0x1.0e3ec32d3d1a2p+0, 0x1.03a1727c57b53p-59},
    {0x1.0fb66affed31bp+0, -0x1.b9bedc44ebd7bp-57},
    {0x1.11301d0125b51p+0, -0x1.6c51039449b3ap-54},
    {0x1.12abdc06c31ccp+0, -0x1.1b514b36ca5c7p-58},
    {0x1.1429aaea92de0p+0, -0x1.32fbf9af1369ep-54},
    {0x1.15a98c8a58e51p+0, 0x1.2406ab9eeab0ap-55},
    {0x1.172b83c7d517bp+0, -0x1.19041b9d78a76p-55},
    {0x1.18af9388c8deap+0, -0x1.11023d1970f6cp-54},
    {0x1.1a35beb6fcb75p+0, 0x1.e5b4c7b4968e4p-55},
    {0x1.1bbe084045cd4p+0, -0x1.95386352ef607p-54},
    {0x1.1d4873168b9aap+0, 0x1.e016e00a2643cp-54},
    {0x1.1ed5022fcd91dp+0, -0x1.1df98027bb78cp-54},
    {0x1.2063b88628cd6p+0, 0x1.dc775814a8495p-55},
    {0x1.21f49917ddc96p+0, 0x1.2a97e9494a5eep-55},
    {0x1.2387a6e756238p+0, 0x1.9b07eb6c70573p-54},
    {0x1.251ce4fb2a63fp+0, 0x1.ac155bef4f4a4p-55},
    {0x1.26b4565e27cddp+0, 0x1.2bd339940e9d9p-55},
    {0x1.284dfe1f56381p+0, -0x1.a4c3a8c3f0d7ep-54},
    {0x1.29e9df51fdee1p+0, 0x1.612e8afad1255p-55},
    {0x1.2b87fd0dad990p+0, -0x1.10adcd6381aa4p-59},
    {0x1.2d285a6e4030bp+0, 0x1.0024754db41d5p-54},
    {0x1.2ecafa93e2f56p+0, 0x1.1ca0f45d52383p-56},
    {0x1.306fe0a31b715p+0, 0x1.6f46ad23182e4p-55},
    {0x1.32170fc4cd831p+0, 0x1.a9ce78e18047cp-55},
    {0x1.33c08b26416ffp+0, 0x1.32721843659a6p-54},
    {0x1.356c55f929ff1p+0, -0x1.b5cee5c4e4628p-55},
    {0x1.371a7373aa9cbp+0, -0x1.63aeabf42eae2p-54},
    {0x1.38cae6d05d866p+0, -0x1.e958d3c9904bdp-54},
    {0x1.3a7db34e59ff7p+0, -0x1.5e436d661f5e3p-56},
    {0x1.3c32dc313a8e5p+0, -0x1.efff8375d29c3p-54},
    {0x1.3dea64c123422p+0, 0x1.ada0911f09ebcp-55},
    {0x1.3fa4504ac801cp+0, -0x1.7d023f956f9f3p-54},
    {0x1.4160a21f72e2ap+0, -0x1.ef3691c309278p-58},
    {0x1.431f5d950a897p+0, -0x1.1c7dde35f7999p-55},
    {0x1.44e086061892dp+0, 0x1.89b7a04ef80d0p-59},
    {0x1.46a41ed1d0057p+0, 0x1.c944bd1648a76p-54},
    {0x1.486a2b5c13cd0p+0, 0x1.3c1a3b69062f0p-56},
    {0x1.4a32af0d7d3dep+0, 0x1.9cb62f3d1be56p-54},
    {0x1.4bfdad5362a27p+0, 0x1.d4397afec42e2p-56},
    {0x1.4dcb299fddd0dp+0, 0x1.8ecdbbc6a7833p-54},
    {0x1.4f9b2769d2ca7p+0, -0x1.4b309d25957e3p-54},
    {0x1.516daa2cf6642p+0, -0x1.f768569bd93efp-55},
    {0x1.5342b569d4f82p+0, -0x1.07abe1db13cadp-55},
    {0x1.551a4ca5d920fp+0, -0x1.d689cefede59bp-55},
    {0x1.56f4736b527dap+0, 0x1.9bb2c011d93adp-54},
    {0x1.58d12d497c7fdp+0, 0x1.295e15b9a1de8p-55},
    {0x1.5ab07dd485429p+0, 0x1.6324c054647adp-54},
    {0x1.5c9268a5946b7p+0, 0x1.c4b1b816986a2p-60},
    {0x1.5e76f15ad2148p+0, 0x1.ba6f93080e65ep-54},
    {0x1.605e1b976dc09p+0, -0x1.3e2429b56de47p-54},
    {0x1.6247eb03a5585p+0, -0x1.383c17e40b497p-54},
    {0x1.6434634ccc320p+0, -0x1.c483c759d8933p-55},
    {0x1.6623882552225p+0, -0x1.bb60987591c34p-54},
    {0x1.68155d44ca973p+0, 0x1.038ae44f73e65p-57},
    {0x1.6a09e667f3bcdp+0, -0x1.bdd3413b26456p-54},
    {0x1.6c012750bdabfp+0, -0x1.2895667ff0b0dp-56},
    {0x1.6dfb23c651a2fp+0, -0x1.bbe3a683c88abp-57},
    {0x1.6ff7df9519484p+0, -0x1.83c0f25860ef6p-55},
    {0x1.71f75e8ec5f74p+0, -0x1.16e4786887a99p-55},
    {0x1.73f9a48a58174p+0, -0x1.0a8d96c65d53cp-54},
    {0x1.75feb564267c9p+0, -0x1.0245957316dd3p-54},
    {0x1.780694fde5d3fp+0, 0x1.866b80a02162dp-54},
    {0x1.7a11473eb0187p+0, -0x1.41577ee04992fp-55},
    {0x1.7c1ed0130c132p+0, 0x1.f124cd1164dd6p-54},
    {0x1.7e2f336cf4e62p+0, 0x1.05d02ba15797ep-56},
    {0x1.80427543e1a12p+0, -0x1.27c86626d972bp-54},
    {0x1.82589994cce13p+0, -0x1.d4c1dd41532d8p-54},
    {0x1.8471a4623c7adp+0, -0x1.8d684a341cdfbp-55},
    {0x1.868d99b4492edp+0, -0x1.fc6f89bd4f6bap-54},
    {0x1.88ac7d98a6699p+0, 0x1.994c2f37cb53ap-54},
    {0x1.8ace5422aa0dbp+0, 0x1.6e9f156864b27p-54},
    {0x1.8cf3216b5448cp+0, -0x1.0d55e32e9e3aap-56},
    {0x1.8f1ae99157736p+0, 0x1.5cc13a2e3976cp-55},
    {0x1.9145b0b91ffc6p+0, -0x1.dd6792e582524p-54},
    {0x1.93737b0cdc5e5p+0, -0x1.75fc781b57ebcp-57},
    {0x1.95a44cbc8520fp+0, -0x1.64b7c96a5f039p-56},
    {0x1.97d829fde4e50p+0, -0x1.d185b7c1b85d1p-54},
    {0x1.9a0f170ca07bap+0, -0x1.173bd91cee632p-54},
    {0x1.9c49182a3f090p+0, 0x1.c7c46b071f2bep-56},
    {0x1.9e86319e32323p+0, 0x1.824ca78e64c6ep-56},
    {0x1.a0c667b5de565p+0, -0x1.359495d1cd533p-54},
    {0x1.a309bec4a2d33p+0, 0x1.6305c7ddc36abp-54},
    {0x1.a5503b23e255dp+0, -0x1.d2f6edb8d41e1p-54},
    {0x1.a799e1330b358p+0, 0x1.bcb7ecac563c7p-54},
    {0x1.a9e6b5579fdbfp+0, 0x1.0fac90ef7fd31p-54},
    {0x1.ac36bbfd3f37ap+0, -0x1.f9234cae76cd0p-55},
    {0x1.ae89f995ad3adp+0, 0x1.7a1cd345dcc81p-54},
    {0x1.b0e07298db666p+0, -0x1.bdef54c80e425p-54},
    {0x1.b33a2b84f15fbp+0, -0x1.2805e3084d708p-57},
    {0x1.b59728de5593ap+0, -0x1.c71dfbbba6de3p-54},
    {0x1.b7f76f2fb5e47p+0, -0x1.5584f7e54ac3bp-56},
    {0x1.ba5b030a1064ap+0, -0x1.efcd30e54292ep-54},
    {0x1.bcc1e904bc1d2p+0, 0x1.23dd07a2d9e84p-55},
    {0x1.bf2c25bd71e09p+0, -0x1.efdca3f6b9c73p-54},
    {0x1.c199bdd85529cp+0, 0x1.11065895048ddp-55},
    {0x1.c40ab5fffd07ap+0, 0x1.b4537e083c60ap-54},
    {0x1.c67f12e57d14bp+0, 0x1.2884dff483cadp-54},
    {0x1.c8f6d9406e7b5p+0, 0x1.1acbc48805c44p-56},
    {0x1.cb720dcef9069p+0, 0x1.503cbd1e949dbp-56},
    {0x1.cdf0b555dc3fap+0, -0x1.dd83b53829d72p-55},
    {0x1.d072d4a07897cp+0, -0x1.cbc3743797a9cp-54},
    {0x1.d2f87080d89f2p+0, -0x1.d487b719d8578p-54},
    {0x1.d5818dcfba487p+0, 0x1.2ed02d75b3707p-55},
    {0x1.d80e316c98398p+0, -0x1.11ec18beddfe8p-54},
    {0x1.da9e603db3285p+0, 0x1.c2300696db532p-54},
    {0x1.dd321f301b460p+0, 0x1.2da5778f018c3p-54},
    {0x1.dfc97337b9b5fp+0, -0x1.1a5cd4f184b5cp-54},
    {0x1.e264614f5a129p+0, -0x1.7b627817a1496p-54},
    {0x1.e502ee78b3ff6p+0, 0x1.39e8980a9cc8fp-55},
    {0x1.e7a51fbc74c83p+0, 0x1.2d522ca0c8de2p-54},
    {0x1.ea4afa2a490dap+0, -0x1.e9c23179c2893p-54},
    {0x1.ecf482d8e67f1p+0, -0x1.c93f3b411ad8cp-54},
    {0x1.efa1bee615a27p+0, 0x1.dc7f486a4b6b0p-54},
    {0x1.f252b376bba97p+0, 0x1.3a1a5bf0d8e43p-54},
    {0x1.f50765b6e4540p+0, 0x1.9d3e12dd8a18bp-54},
    {0x1.f7bfdad9cbe14p+0, -0x1.dbb12d006350ap-54},
    {0x1.fa7c1819e90d8p+0, 0x1.74853f3a5931ep-55},
    {0x1.fd3c22b8f71f1p+0, 0x1.2eb74966579e7p-57},
};

template <class V>
[[gnu::always_inline]] inline V exponential(V x) {
  using I = decltype(x < x);  // 64-bit signed lanes, all ones where a comparison holds
  constexpr int kLanes = sizeof(V) / sizeof(double);
  constexpr double k128OverLn2 = 0x1.71547652b82fep+7;
  constexpr double kLn2Over128Hi = 0x1.62e42fef8p-8, kLn2Over128Lo = 0x1.1cf79abc9e3b4p-43;
  constexpr double kShifter = 0x1.8p52;       // adding it rounds to an integer, held in the low bits
  constexpr double kSplitter = 0x1p27 + 1.0;  // Veltkamp's: a double into two halves of 26 bits
  // Beyond these the result is +infinity or +0.0; between them the arithmetic below finds
  // the overflow or the underflow itself.
  constexpr double kAboveMax = 709.8, kBelowHalfMin = -745.2;
  constexpr double kSubnormalBelow = -0x1.6232bdd7abcd2p+9;  // the least double >= -1022 ln2

  const V shifted = x * k128OverLn2 + kShifter;
  const V nd = shifted - kShifter;
  const I n = std::bit_cast<I>(shifted) - std::bit_cast<std::int64_t>(kShifter);
  const I e = n >> 7, j = n & 127;

  const V a = x - nd * kLn2Over128Hi, b = nd * kLn2Over128Lo;
  const V rh = a - b, v = rh - a;
  const V rl = (a - (rh - v)) - (b + v);

  V p = rh * (1.0 / 5040);
  p = rh * (1.0 / 720 + p);
  p = rh * (1.0 / 120 + p);
  p = rh * (1.0 / 24 + p);
  p = rh * (1.0 / 6 + p);
  p = rl + (rh * rl + (rh * rh) * (0.5 + p));

  V t_hi, t_lo;
  for (int l = 0; l < kLanes; ++l) t_hi[l] = kTwoToTheJ128[j[l]].hi, t_lo[l] = kTwoToTheJ128[j[l]].lo;
  const auto split = [](V y, V* high, V* low) {
    const V c = kSplitter * y;
    *high = c - (c - y);
    *low = y - *high;
  };
  V t_hh, t_hl, rh_h, rh_l;
  split(t_hi, &t_hh, &t_hl);
  split(rh, &rh_h, &rh_l);
  const V u = t_hi * rh;
  const V u_error = (((t_hh * rh_h - u) + t_hh * rh_l) + t_hl * rh_h) + t_hl * rh_l;
  const V s = t_hi + u;
  const V tail = (u - (s - t_hi)) + (u_error + (t_hi * p + (t_lo + t_lo * rh)));

  // The subnormal results add w first (w = +0.0 otherwise); fast two-sum, as w >= s/2.
  const I subnormal = x < kSubnormalBelow;
  const V w = subnormal ? std::bit_cast<V>((1 - e) << 52) : V{} + 0.0;
  const V sw = w + s;
  const V y = sw + ((s - (sw - w)) + tail);
  // 2^e as 2^(e-d) * 2^d, both normal doubles: e = 1024 overflows only in the second
  // product, and the subnormals' e, down to -1076, lands on the subnormal grid in it.
  const I d = subnormal ? I{} - 64 : e > 1023 ? I{} + 1 : I{};
  const V scaled = ((y - w) * std::bit_cast<V>((e - d + 1023) << 52)) * std::bit_cast<V>((d + 1023) << 52);

  const V infinity = std::bit_cast<V>(I{} + 0x7ff0000000000000), nan = std::bit_cast<V>(I{} + 0x7ff8000000000000);
  // 2^-53 is the one argument whose tail (2^-53 + 2^-107) loses, rounded, the part that
  // puts its exponential past the halfway point 1 + 2^-53: the rounding would go to even.
  const V result = x == 0x1p-53 ? V{} + (1.0 + 0x1p-52) : scaled;
  return x > kAboveMax ? infinity : x < kBelowHalfMin ? V{} + 0.0 : x == x ? result : nan;
}

// One double, in the first lane of a vector of two (as the logarithm's).
inline double exponential(double x) {
  typedef double Two __attribute__((vector_size(2 * sizeof(double))));
  return exponential(Two{x, 0.0})[0];
}

}  // namespace
}  // namespace orvanel::ext
