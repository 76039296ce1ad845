#pragma once
// The value handle. A value's entry carries the attribute "type" (the type
// name) and its data text, the datum's text form between double quotes:
//   "TString"       the string itself
//   "TMultiString"  the items joined by LF
//   "Tdword"        decimal digits, 0 to 4294967295
//   "Tqword"        decimal digits, 0 to 18446744073709551615
//   "TBinaryValue"  Base64 of the bytes
// Reading takes the text between the first and the last double quote (the
// whole text when it holds fewer than two); quotes inside are not escaped.
#include <memory>

#include "registry/Node.h"
#include "registry/RegKey.h"

namespace Common::Registry {

inline const String TYPE_MULTISTRING = {u'T', u'M', u'u', u'l', u't', u'i', u'S', u't', u'r', u'i', u'n', u'g'};
inline const String TYPE_BINARYVALUE = {u'T', u'B', u'i', u'n', u'a', u'r', u'y', u'V', u'a', u'l', u'u', u'e'};

class RegValueImpl : public RegValue {
 public:
  explicit RegValueImpl(std::shared_ptr<Node> node) : node_(std::move(node)) {}

  Error GetValue(RegistryVariable& out, bool flag) override;
  Error SetValue(const RegistryVariable& value, bool flag) override;
  Error GetName(String& out) const override;

 private:
  std::shared_ptr<Node> node_;
};

// The datum of a type name and data text (quotes removed); out is written
// only on success. 0xBE0062 for a bad number or Base64 text, 0xBE0063 for
// an unknown type name.
Error Deserialize(const String& type, const String& data, RegistryVariable& out);
// The type name and data text (without quotes) of a datum.
void Serialize(const RegistryVariable& value, String& type, String& data);

}  // namespace Common::Registry
