// Links against an installed orvanel and runs the smallest forward pass.
#include <orvanel.h>

#include <cstdio>

int main() {
  double emission[] = {0.9, 0.1, 0.2, 0.8}, initial[] = {0.5, 0.5}, transition[] = {0.7, 0.4, 0.3, 0.6};
  double F[4] = {0};
  int T = 2, K = 2;
  Forward(emission, initial, transition, &T, &K, F);
  std::printf("%.6f %.6f %.6f %.6f\n", F[0], F[1], F[2], F[3]);
  return F[1] > 0.185 && F[1] < 0.186 ? 0 : 1;
}
