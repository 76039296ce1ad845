/*
 * Converts between a typed datum and the pair stored for a value, a type name and a quoted text.
 * Reading strips the outer quotes and lets Deserialize choose a parser by type name; writing runs
 * Serialize and puts the quotes back. Both hold the node's lock through Props while they work,
 * whereas the two converters touch no node. The converters mirror each other, so a change to one
 * text form needs its counterpart in the other.
 */
#include "registry/RegValueImpl.h"

#include <limits>

#include "registry/Base64.h"
#include "registry/RegistryErrors.h"

namespace Common::Registry {
namespace {

const String kTypeAttribute = {u't', u'y', u'p', u'e'};
const String kTString = {u'T', u'S', u't', u'r', u'i', u'n', u'g'};
const String kTdword = {u'T', u'd', u'w', u'o', u'r', u'd'};
const String kTqword = {u'T', u'q', u'w', u'o', u'r', u'd'};
constexpr unsigned short kQuote = u'"';

// Widens unit by unit, which suits the plain digits of std::to_string passed here.
String Widen(const std::string& text) { return String(text.begin(), text.end()); }

// Uses the outermost pair because AddQuotes escapes nothing: "a"b" with its outer quotes gives
// a"b, and two quotes alone give an empty text. A single quote is returned unchanged.
String RemoveQuotes(const String& text) {
  const std::size_t first = text.find(kQuote);
  const std::size_t last = text.rfind(kQuote);
  if (first == String::npos || first == last) return text;
  return text.substr(first + 1, last - first - 1);
}

String AddQuotes(const String& data) { return String(1, kQuote) + data + String(1, kQuote); }

// A decimal number as formatted extraction reads it: leading white space, an
// optional "+", digits to the end of the text. A minus sign is refused
// rather than wrapped ("-1" is not 4294967295).
template <typename Number>
bool ParseNumber(const String& data, Number& out) {
  std::string text;
  for (unsigned short unit : data) {
    if ((unit & 0xFF) == 0) break;
    text.push_back(static_cast<char>(unit & 0xFF));
  }
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  if (i < text.size() && text[i] == '+') ++i;
  // Refuses empty text, blanks alone and a bare "+".
  if (i == text.size()) return false;
  Number value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    const Number digit = static_cast<Number>(text[i] - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. For 32 bits and
    // value 429496729, digit 5 gives the limit 429496729 and passes; digit 6 gives 429496728 and
    // is refused.
    if (value > (std::numeric_limits<Number>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

// Empty text gives one empty item. A final LF closes the last item without opening another: "a" LF
// gives just "a", while "a" LF LF "b" gives three items.
std::vector<String> SplitLines(const String& data) {
  std::vector<String> items;
  std::size_t position = 0;
  for (;;) {
    const std::size_t lineFeed = data.find(u'\n', position);
    items.push_back(data.substr(position, lineFeed == String::npos ? String::npos : lineFeed - position));
    if (lineFeed == String::npos) break;
    position = lineFeed + 1;
    if (position >= data.size()) break;
  }
  return items;
}

Error BadText() { return Make(COMMON_LINE_TAG("Deserialize"), kFailedToReadValue); }

template <typename Number>
Error ReadNumber(const String& data, RegistryVariable& out) {
  Number number = 0;
  if (!ParseNumber(data, number)) return BadText();
  // The type of number selects the variant's alternative, so "7" read as Tdword and as Tqword
  // gives data that typed reads tell apart.
  out = number;
  return Success;
}

Error ReadBytes(const String& data, RegistryVariable& out) {
  // An upper bound for the decoded size: 4 characters give room for 4 bytes, of which 3 can be
  // used. Empty text still gets 1 byte, so the buffer pointer differs from the null that signals
  // failure.
  std::vector<unsigned char> bytes((3 * data.size() + 6) / 4);
  unsigned char* end =
      Base64::_Decode(bytes.data(), data.data(), data.data() + data.size(), Base64::_DecodeTable, true);
  if (!end) return BadText();
  // Cuts the buffer to the bytes really decoded.
  bytes.resize(static_cast<std::size_t>(end - bytes.data()));
  out = std::move(bytes);
  return Success;
}

// A visitor with one overload for each kind of datum; it writes straight into the caller's two
// strings.
struct Serializer {
  String& type;
  String& data;
  void operator()(const String& s) const {
    type = kTString;
    data = s;
  }
  void operator()(const std::vector<String>& items) const {
    type = TYPE_MULTISTRING;
    data.clear();
    for (std::size_t i = 0; i < items.size(); ++i) {
      // The separator goes between items only. An item that itself contains LF is read back as
      // several.
      if (i) data.push_back(u'\n');
      data += items[i];
    }
  }
  void operator()(unsigned int n) const {
    type = kTdword;
    data = Widen(std::to_string(n));
  }
  void operator()(unsigned long long n) const {
    type = kTqword;
    data = Widen(std::to_string(n));
  }
  void operator()(const std::vector<unsigned char>& bytes) const {
    type = TYPE_BINARYVALUE;
    // Four characters for each started group of three bytes: 4 bytes give 8 characters, 0 bytes
    // give none.
    data.assign((bytes.size() + 2) / 3 * 4, 0);
    unsigned short* end =
        Base64::_Encode(data.data(), bytes.data(), bytes.data() + bytes.size(), Base64::_EncodeTable, true);
    data.resize(static_cast<std::size_t>(end - data.data()));
  }
};

}  // namespace

Error Deserialize(const String& type, const String& data, RegistryVariable& out) {
  RegistryVariable result;
  Error error = Success;
  // Type names are compared exactly, so "tstring" ends as kBadValueType.
  if (type == kTString) {
    result = data;
  } else if (type == TYPE_MULTISTRING) {
    result = SplitLines(data);
  } else if (type == kTdword) {
    error = ReadNumber<unsigned int>(data, result);
  } else if (type == kTqword) {
    error = ReadNumber<unsigned long long>(data, result);
  } else if (type == TYPE_BINARYVALUE) {
    error = ReadBytes(data, result);
  } else {
    error = Make(COMMON_LINE_TAG("Deserialize"), kBadValueType);
  }
  // The result is built aside, so a failed parse leaves the caller's datum as it was.
  if (error.IsSuccess()) out.swap(result);
  return error;
}

void Serialize(const RegistryVariable& value, String& type, String& data) { std::visit(Serializer{type, data}, value); }

Error RegValueImpl::GetValue(RegistryVariable& out, bool) {
  // Type and data are read under one hold of the lock, so they belong to the same write.
  std::unique_ptr<Node::Props> props = node_->GetProps();
  if (!props) return Make(COMMON_LINE_TAG("GetValue"), kFailedToReadValue);
  return Deserialize((*props)->Get(kTypeAttribute), RemoveQuotes((*props)->GetData()), out);
}

Error RegValueImpl::SetValue(const RegistryVariable& value, bool) {
  std::unique_ptr<Node::Props> props = node_->GetProps();
  if (!props) return Make(COMMON_LINE_TAG("SetValue"), kFailedToReadValue);
  String type, data;
  // Both texts are complete before the first of them is stored.
  Serialize(value, type, data);
  (*props)->Set(kTypeAttribute, type);
  (*props)->SetData(AddQuotes(data));
  return Success;
}

Error RegValueImpl::GetName(String& out) const {
  out = node_->Name();
  return Success;
}

}  // namespace Common::Registry
