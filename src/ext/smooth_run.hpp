// orvanel_smooth_many's run over the pool (smooth.cpp), its memory taken first and each
// thread's part run on its own: run_smooth starts the threads for it, the E-step runs it
// between its other passes on threads it has already started.
#pragma once

#include <cstdint>

#include "ext/batch.hpp"
#include "ext/heap.hpp"
#include "ext/pool.hpp"
#include "orvanel_ext.h"

namespace orvanel::ext {

class SmoothRun {
 public:
  // A checked call of count > 0 sequences with K > 0; its working memory taken (ready()).
  SmoothRun(const orvanel_model& model, orvanel_sequence* sequences, std::int64_t count,
            const orvanel_options* options);
  ~SmoothRun();
  SmoothRun(const SmoothRun&) = delete;
  SmoothRun& operator=(const SmoothRun&) = delete;

  bool ready() const { return order_ != nullptr; }  // false: the heap refused it
  int threads() const { return pool_.threads(); }
  // Thread p's groups, p < threads(); others may still run theirs when it returns.
  void share(int p);
  // Every sequence smoothed; false while some are still running, or once the cancel flag
  // stopped one (stopped()).
  bool finished() const { return pool_.all_done(); }
  bool stopped() const { return pool_.stopped(); }

 private:
  const Model checked_;
  const LaneKernels& table_;
  const bool drivers_;
  const int vectors_, block_;
  const volatile int* const cancel_;
  Pool pool_;
  Bytes space_bytes_;
  char* spaces_ = nullptr;
  orvanel_sequence** order_ = nullptr;
};

}  // namespace orvanel::ext
