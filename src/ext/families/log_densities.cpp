// orvanel_log_densities: rows of independent steps, so blocks of steps are handed out to
// the threads in any order with the same bits.
#include <algorithm>
#include <atomic>
#include <cstdint>

#include "ext/batch.hpp"
#include "ext/families/family.hpp"
#include "ext/pool.hpp"
#include "ext/runs.hpp"
#include "ext/tuning.hpp"

namespace orvanel::ext {

std::int32_t run_log_densities(const families::Family& family, const double* observations, std::int64_t steps,
                               double* log_densities, const orvanel_options* options) {
  const std::int64_t K = family.states(), D = family.dimensions();
  if (K == 0 || steps == 0) return ORVANEL_OK;
  // Blocks of about kWorkBetweenReads operations between two reads of the cancel flag.
  const std::int64_t block = std::clamp<std::int64_t>(kWorkBetweenReads / (K * (D + 1)), 1, kMostStepsBetweenReads);
  const std::int64_t blocks = (steps + block - 1) / block;
  int threads = threads_for(blocks, options);
  if (options == nullptr || options->threads == 0) {
    const double worth = static_cast<double>(steps) * static_cast<double>(K * (D + 1)) / kWorkPerThread;
    threads = std::max(1, std::min(threads, static_cast<int>(worth)));
  }
  const volatile int* cancel = cancel_flag(options);
  std::atomic<std::int64_t> next{0};
  std::atomic<bool> stopped{false};
  on_threads(threads, [&](int) {
    for (std::int64_t b; !stopped.load(std::memory_order_relaxed) && (b = next.fetch_add(1)) < blocks;) {
      if (cancelled(cancel)) {
        stopped = true;
        return;
      }
      const std::int64_t first = b * block, last = std::min(steps, first + block);
      family.log_densities(observations, first, last, log_densities + first * K);
    }
  });
  return stopped ? ORVANEL_ERR_CANCELLED : ORVANEL_OK;
}

}  // namespace orvanel::ext
