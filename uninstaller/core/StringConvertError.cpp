/*
 * Defines an error kind that carries a UTF-16 text and one named 8-bit string. The constructor
 * builds the record with a table of functions in which only two differ from the defaults: one
 * answers the field "string" from its slot, the other lists the field names.
 */
#include "core/StringConvertError.h"

#include <cstring>

#include "core/ErrorKind.h"

namespace Common {

namespace {

constexpr unsigned kStringSlot = 1;
constexpr char kStringField[] = "string";

const char* GetAString(const Error::ErrorData* record, const char* field) {
  if (field != nullptr && strcmp(field, kStringField) == 0) {
    return static_cast<const char*>(_ErrorGetSlot(record, kStringSlot));
  }
  // Any other name, null included, is left to the default lookup.
  return _ErrorDefaultGetAString(record, field);
}

const char* GetFieldList(const Error::ErrorData*) { return "string,$module"; }

}  // namespace

extern const Error::ErrorMetaclass _ErrorMetaclass_StringConvertError = {
    _ErrorDefaultDestructor, _ErrorDefaultMakeCopy, _ErrorDefaultGetText_WString, _ErrorDefaultGetNumber, GetAString,
    _ErrorDefaultGetWString, GetFieldList,
};

// Slot 0 holds the text, slot 1 the field "string".

StringConvertError::StringConvertError(LineTag tag, unsigned code, const unsigned short* text, const char* string) {
  // The order of this array decides the slots, so kStringSlot must change with it.
  const ErrorString strings[] = {{text, true}, {string, false}};
  *static_cast<Error*>(this) = Error(_ErrorMakeRecord(&_ErrorMetaclass_StringConvertError, tag, code, strings, 2));
}

}  // namespace Common
