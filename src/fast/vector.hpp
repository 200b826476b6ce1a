// GCC's vector types of W doubles, spelled out per width (the vector_size attribute
// takes no template argument). Compiled with the flags of the including unit.
#pragma once

namespace orvanel::fast {
namespace {

template <int W>
struct VectorOf;
template <>
struct VectorOf<2> {
  typedef double type __attribute__((vector_size(16)));
};
template <>
struct VectorOf<4> {
  typedef double type __attribute__((vector_size(32)));
};
template <>
struct VectorOf<8> {
  typedef double type __attribute__((vector_size(64)));
};

}  // namespace
}  // namespace orvanel::fast
