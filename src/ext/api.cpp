// The exported functions: checks at the boundary, the work in run.cpp.
#include "ext/alone.hpp"
#include "ext/call.hpp"
#include "orvanel_ext.h"

extern "C" {

ORVANEL_EXT_API int32_t orvanel_version(void) { return ORVANEL_EXT_VERSION_NUMBER; }

ORVANEL_EXT_API const char* orvanel_status_message(int32_t code) {
  switch (code) {
    case ORVANEL_OK: return "success";
    case ORVANEL_ERR_NULL: return "a pointer the call needs is null";
    case ORVANEL_ERR_SIZE: return "a length or count is out of range";
    case ORVANEL_ERR_CLASS: return "an annotation class lies outside 1..M";
    case ORVANEL_ERR_OVERLAP: return "an output array shares memory with another array of the call";
    case ORVANEL_ERR_ARGUMENT:
      return "an unknown variant or flag, a reserved field not zero, a negative thread count, or a misaligned array";
    case ORVANEL_ERR_NO_MEMORY: return "the heap refused the call's working memory";
    case ORVANEL_ERR_CANCELLED: return "cancelled by the caller";
    default: return "unknown status code";
  }
}

ORVANEL_EXT_API int32_t orvanel_smooth_many(const orvanel_model* model, orvanel_sequence* sequences, int64_t count,
                                            const orvanel_options* options, orvanel_location* where) {
  const orvanel::ext::Fault fault = orvanel::ext::check_call(model, sequences, count, options, where);
  std::int32_t status = fault.code;
  if (status == ORVANEL_OK) {
    using orvanel::ext::Alone;
    const Alone alone = orvanel::ext::runs_alone(*model, sequences, count, options)
                            ? orvanel::ext::run_alone(orvanel::ext::checked_model(*model, options), sequences[0],
                                                      orvanel::ext::cancel_flag(options))
                            : Alone::Declined;
    status = alone == Alone::Done        ? ORVANEL_OK
             : alone == Alone::Cancelled ? ORVANEL_ERR_CANCELLED
                                         : orvanel::ext::run_call(*model, sequences, count, options);
  }
  orvanel::ext::report(where, fault);
  return status;
}

}  // extern "C"
