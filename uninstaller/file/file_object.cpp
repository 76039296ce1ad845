/*
 * Hands over an object's single pending error and supplies the refusal for unanswered control
 * requests.
 */
#include "file/file_object.h"

#include "file/FileErrors.h"

void file_object::IOCTL(ioctl_argument&) {
  if (!HasError()) error = FileErrors::Make(COMMON_LINE_TAG("IOCTL"), FileErrors::kUnsupported);
}

Common::Error file_object::GetError() {
  Common::Error pending = std::move(error);
  error = Common::Success;
  return pending;
}
