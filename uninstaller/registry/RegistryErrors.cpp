/*
 * Builds the registry's errors, either with a message text picked by code or with the caller's
 * text and one extra named string. Registry::Make looks the code up in kTexts.
 * ErrorRegistryTextAndKey and ErrorRegistryTextAndValue pack two strings into a record whose kind
 * then answers the field name "Key" or "Value" from the second string. The tables are constant, so
 * the functions share no changing state.
 */
#include "registry/RegistryErrors.h"

#include <cstring>

#include "core/ErrorKind.h"

namespace Common {
namespace {

// Slot 1 is the second entry of the strings array in ErrorRegistryTextAndKey, so the index here
// and the order there must change together. Other names, "$module" among them, go to the default
// lookup.
const unsigned short* GetKeyField(const Error::ErrorData* record, const char* field) {
  if (std::strcmp(field, "Key") == 0) return static_cast<const unsigned short*>(_ErrorGetSlot(record, 1));
  return _ErrorDefaultGetWString(record, field);
}

const unsigned short* GetValueField(const Error::ErrorData* record, const char* field) {
  if (std::strcmp(field, "Value") == 0) return static_cast<const unsigned short*>(_ErrorGetSlot(record, 1));
  return _ErrorDefaultGetWString(record, field);
}

const char* KeyFields(const Error::ErrorData*) { return "Key,$module"; }
const char* ValueFields(const Error::ErrorData*) { return "Value,$module"; }

// The entries are positional and must follow the member order of ErrorMetaclass. Records are made
// with this object's address, so it stays at namespace scope.
const Error::ErrorMetaclass kTextAndKeyKind = {
    _ErrorDefaultDestructor,
    _ErrorDefaultMakeCopy,
    _ErrorDefaultGetText_WString,
    _ErrorDefaultGetNumber,
    _ErrorDefaultGetAString,
    GetKeyField,
    KeyFields,
};

const Error::ErrorMetaclass kTextAndValueKind = {
    _ErrorDefaultDestructor,
    _ErrorDefaultMakeCopy,
    _ErrorDefaultGetText_WString,
    _ErrorDefaultGetNumber,
    _ErrorDefaultGetAString,
    GetValueField,
    ValueFields,
};

struct CodeText {
  unsigned code;
  TextFromMessageFile id;
};
constexpr CodeText kTexts[] = {
    {Registry::kNotSupported, TEXT_REG_ERROR_LX_OPERATION_IS_NOT_SUPPORTED},
    {Registry::kWrongRoot, TEXT_REG_ERROR_LX_WRONG_ROOT},
    {Registry::kFailedToReadValue, TEXT_REG_ERROR_LX_FAILED_TO_READ_VALUE},
    {Registry::kBadValueType, TEXT_REG_ERROR_LX_BAD_VALUE_TYPE},
    {Registry::kDeletedItem, TEXT_REG_ERROR_LX_ACCESS_TO_DELETED_ITEM},
    {Registry::kDeletedIterator, TEXT_REG_ERROR_LX_DELETED_KEY_ITR_DEREF},
    {Registry::kFailedToCreateDir, TEXT_REG_ERROR_LX_FAILED_TO_CREATE_DIR},
    {Registry::kFailedToRemoveTag, TEXT_REG_ERROR_LX_FAILED_TO_REMOVE_TAG},
    {Registry::kSubkeyNotFound, TEXT_REG_ERROR_LX_SUBKEY_NOT_FOUND},
    {Registry::kValueNotFound, TEXT_REG_ERROR_LX_VALUE_NOT_FOUND},
    {Registry::kTypeMismatch, TEXT_REG_ERROR_VALUE_TYPE_MISMATCH},
};

}  // namespace

Error ErrorRegistryTextAndKey(LineTag tag, unsigned code, const unsigned short* text, const unsigned short* key) {
  const ErrorString strings[] = {{text, true}, {key, true}};
  return Error(_ErrorMakeRecord(&kTextAndKeyKind, tag, code, strings, 2));
}

Error ErrorRegistryTextAndValue(LineTag tag, unsigned code, const unsigned short* text, const unsigned short* value) {
  const ErrorString strings[] = {{text, true}, {value, true}};
  return Error(_ErrorMakeRecord(&kTextAndValueKind, tag, code, strings, 2));
}

namespace Registry {

// A code without a row in kTexts still gives an error, just without a message text.
Error Make(LineTag tag, unsigned code) {
  for (const CodeText& entry : kTexts) {
    if (entry.code == code) return Error(tag, code, GetTextFromMessageFile(entry.id));
  }
  return Error(tag, code);
}

}  // namespace Registry
}  // namespace Common
