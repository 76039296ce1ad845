#pragma once
// The registry's error values (module 0xBE) and its two error kinds.
#include "core/Error.h"
#include "core/LineTag.h"
#include "core/MessageTexts.h"

namespace Common::Registry {

enum Code : unsigned {
  kNotSupported = 0xBE0060,       // TEXT_REG_ERROR_LX_OPERATION_IS_NOT_SUPPORTED
  kWrongRoot = 0xBE0061,          // TEXT_REG_ERROR_LX_WRONG_ROOT
  kFailedToReadValue = 0xBE0062,  // TEXT_REG_ERROR_LX_FAILED_TO_READ_VALUE
  kBadValueType = 0xBE0063,       // TEXT_REG_ERROR_LX_BAD_VALUE_TYPE
  kDeletedItem = 0xBE0064,        // TEXT_REG_ERROR_LX_ACCESS_TO_DELETED_ITEM
  kDeletedIterator = 0xBE0065,    // TEXT_REG_ERROR_LX_DELETED_KEY_ITR_DEREF
  kFailedToCreateDir = 0xBE0066,  // TEXT_REG_ERROR_LX_FAILED_TO_CREATE_DIR
  kFailedToRemoveTag = 0xBE0068,  // TEXT_REG_ERROR_LX_FAILED_TO_REMOVE_TAG
  kSubkeyNotFound = 0xBE0081,     // TEXT_REG_ERROR_LX_SUBKEY_NOT_FOUND
  kValueNotFound = 0xBE0082,      // TEXT_REG_ERROR_LX_VALUE_NOT_FOUND
  kTypeMismatch = 0xBE0083,       // TEXT_REG_ERROR_VALUE_TYPE_MISMATCH
};

// A plain error of the code with its message text.
Error Make(LineTag tag, unsigned code);

}  // namespace Common::Registry

namespace Common {

// Code 0xBE0081 with the field "Key" (the key path as the caller gave it).
Error ErrorRegistryTextAndKey(LineTag tag, unsigned code, const unsigned short* text, const unsigned short* key);
// The code (0xBE0082 or 0xBE0062) with the field "Value" (the value name).
Error ErrorRegistryTextAndValue(LineTag tag, unsigned code, const unsigned short* text, const unsigned short* value);

}  // namespace Common
