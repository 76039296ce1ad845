/*
 * Puts a new error on top of a failed one; the success check comes first, so a set code never
 * turns success into a failure.
 */
#include "analytics/ErrorStackBuilder.h"

namespace Home {

Common::Error ErrorStackBuilder::MakeError(Common::LineTag tag, const Common::Error& reason,
                                           Common::String errorText) const {
  if (reason.IsSuccess()) return Common::Success;
  if (code == 0) return reason;
  if (errorText.empty()) errorText = text;
  if (errorText.empty()) reason.GetText(errorText);
  Common::Error error(tag, code, errorText.c_str());
  error.AddReason(reason);
  return error;
}

}  // namespace Home
