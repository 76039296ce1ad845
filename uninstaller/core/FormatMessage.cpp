/*
 * Fills numbered placeholders of the form {index,name,arguments} in a markup text that the object
 * itself holds as its string. Each << replaces the placeholders whose index equals next_ and then
 * advances next_, so the order of the << calls decides which argument goes where. Substitute
 * splits a placeholder with ReadSection and hands the argument to the subformat registered under
 * its name. The choice subformat picks one of several texts by number, while bytesize and currency
 * shorten decimals through SetCurrency.
 */
#include "core/FormatMessage.h"

#include <clocale>
#include <cstdio>
#include <optional>

#include "core/MessageTexts.h"
#include "core/TextToNumber.h"

namespace Fdisk {

namespace {

using Common::String;

constexpr unsigned short kOpen = u'{';
constexpr unsigned short kClose = u'}';
constexpr unsigned short kComma = u',';

// One section of a placeholder and the position of the character that ended
// it (or of the "}" that stood where the section would start).
struct Section {
  String text;
  size_t end;
};

// Reads the section that starts after position from (a "{" or the end of the
// previous section). Nothing when the text ends before the section does.
std::optional<Section> ReadSection(const String& text, size_t from) {
  if (from >= text.size()) {
    return std::nullopt;
  }
  // Missing sections read as empty and leave the position on the "}". For "{0}" the index ends at
  // 2, and the name and arguments then both come back empty with end 2.
  if (text[from] == kClose) {
    return Section{String(), from};
  }
  // Commas and braces of a nested placeholder do not end the section. The depth cannot fall below
  // 0, because a "}" at depth 0 returns first.
  unsigned depth = 0;
  for (size_t i = from + 1; i < text.size(); ++i) {
    unsigned short c = text[i];
    if (depth == 0 && (c == kComma || c == kClose)) {
      return Section{text.substr(from + 1, i - from - 1), i};
    }
    if (c == kOpen) {
      ++depth;
    } else if (c == kClose) {
      --depth;
    }
  }
  return std::nullopt;
}

// The number of a text as TextToNumber leaves it in base 10, valid or not.
unsigned long long NumberOf(const String& text) {
  unsigned long long value = 0;
  TextToNumber(value, text.c_str(), 10);
  return value;
}

String Widen(const char* text) {
  String out;
  for (const char* p = text; *p != 0; ++p) {
    out.push_back(static_cast<unsigned char>(*p));
  }
  return out;
}

String LocaleDecimalPoint() {
  // Read anew on each call, as the decimal point follows the current C locale, the same one
  // snprintf uses for "%f".
  const struct lconv* conventions = localeconv();
  return conventions != nullptr && conventions->decimal_point != nullptr ? Widen(conventions->decimal_point) : String();
}

}  // namespace

FormatMessage::FormatMessage(const unsigned short* markup) {
  if (markup != nullptr) {
    assign(markup);
  }
  Register(Widen("simple").c_str(), new SubformatSimple);
  Register(Widen("choice").c_str(), new SubformatChoice);
  Register(Widen("bytesize").c_str(), new SubformatBytesize);
  Register(Widen("currency").c_str(), new SubformatCurrency);
}

FormatMessage::~FormatMessage() = default;

void FormatMessage::Register(const unsigned short* name, SubformatBase* subformat) {
  // Takes ownership of subformat; registering a name again drops the one held before.
  subformats_[String(name)].reset(subformat);
}

FormatMessage& FormatMessage::operator<<(const unsigned short* text) {
  // A null text counts as an empty argument and still uses up an index.
  return *this << (text != nullptr ? String(text) : String());
}

FormatMessage& FormatMessage::operator<<(const String& text) {
  Substitute(text);
  ++next_;
  return *this;
}

FormatMessage& FormatMessage::operator<<(int number) {
  // Room for "-2147483648", 11 characters, and the terminator.
  char buffer[16];
  snprintf(buffer, sizeof(buffer), "%d", number);
  return *this << ToWString<char*>(buffer);
}

void FormatMessage::Substitute(const String& argument) {
  String& text = *this;
  size_t pos = 0;
  while ((pos = text.find(kOpen, pos)) != String::npos) {
    // An unclosed placeholder ends the substitution, and the rest of the text stays as it is.
    std::optional<Section> index = ReadSection(text, pos);
    if (!index) {
      return;
    }
    unsigned long long number = 0;
    if (!TextToNumber(number, index->text.c_str(), 10) || static_cast<unsigned>(number) != next_) {
      // Only the index section is skipped, so placeholders nested in the arguments are still
      // found. With next_ at 0, "{1,choice,1#{0}}" gets its inner {0} filled now, before the outer
      // one is evaluated by the next argument.
      pos = index->end + 1;
      continue;
    }
    std::optional<Section> name = ReadSection(text, index->end);
    if (!name) {
      return;
    }
    std::optional<Section> arguments = ReadSection(text, name->end);
    if (!arguments) {
      return;
    }
    TrimString(name->text);
    if (name->text.empty()) {
      name->text = Widen("simple");
    }
    String output;
    auto subformat = subformats_.find(name->text);
    // An unknown name leaves output empty, so the placeholder disappears from the text.
    if (subformat != subformats_.end()) {
      subformat->second->DoFormat(argument, output, arguments->text);
    }
    text.replace(pos, arguments->end - pos + 1, output);
    // Steps over the inserted text, so an argument that itself contains "{0}" is not expanded by
    // the same <<. Later arguments search from the start again and do fill placeholders that a
    // chosen text brought in.
    pos += output.size();
  }
}

bool SubformatSimple::DoFormat(const String& value, String& output, String& arguments) {
  output = value;
  return true;
}

namespace {

// The reading of a "choice" argument list: limit, relation and text of the
// choice being read, and the candidate remembered from earlier choices.
class ChoiceReader {
 public:
  explicit ChoiceReader(unsigned long long value) : value_(value) {}

  // Feeds one character; true once the output is decided.
  bool Feed(unsigned short c);
  // The output once Feed answered true.
  const String& Output() const { return output_; }
  // The output after the last character.
  String Finish();

 private:
  enum class State { Limit, Relation, Text };
  static constexpr unsigned short kQuote = 0xF800;
  static constexpr unsigned short kLessOrEqual = 0x2264;

  static bool IsEquality(unsigned short c) { return c == u'#' || c == kLessOrEqual; }
  // A choice without a limit gets the greatest number, which only an equal value can reach.
  unsigned long long Limit() const { return limit_.empty() ? ~0ULL : NumberOf(limit_); }
  String& Current();
  bool Judge();
  void Clear();

  const unsigned long long value_;
  State state_ = State::Limit;
  bool quoting_ = false;
  String limit_;
  String relation_;
  String text_;
  // Optional, so that a remembered choice with an empty text differs from having none.
  std::optional<String> candidate_;
  String output_;
};

String& ChoiceReader::Current() {
  switch (state_) {
    case State::Limit: return limit_;
    case State::Relation: return relation_;
    case State::Text: break;
  }
  return text_;
}

bool ChoiceReader::Feed(unsigned short c) {
  if (c == kQuote) {
    // A quote right after the relation already starts the text; without this the quoted characters
    // would land in relation_.
    if (state_ == State::Relation) {
      state_ = State::Text;
    }
    quoting_ = !quoting_;
    return false;
  }
  if (quoting_) {
    Current().push_back(c);
    return false;
  }
  if (c == u' ') {
    // Spaces inside a limit are dropped, while the first one after a relation belongs to the text:
    // "1# x" yields " x".
    if (state_ != State::Limit) {
      state_ = State::Text;
      text_.push_back(c);
    }
    return false;
  }
  // Signs can pile up, as in "1<#x", which is why the relation is a string that Judge and Finish
  // loop over. Once the text has begun, they are ordinary characters.
  if (IsEquality(c) && state_ != State::Text) {
    relation_.push_back(c);
    state_ = State::Relation;
    return false;
  }
  if (c == u'<' && state_ == State::Limit) {
    relation_.push_back(c);
    state_ = State::Relation;
    return false;
  }
  if (c == u'|' && state_ != State::Limit) {
    return Judge();
  }
  if (state_ == State::Relation) {
    state_ = State::Text;
  }
  Current().push_back(c);
  return false;
}

// A choice ended by "|": selected on equality, remembered as the candidate
// when the value lies above its limit, else the reading ends here.
bool ChoiceReader::Judge() {
  unsigned long long limit = Limit();
  for (unsigned short relation : relation_) {
    if (IsEquality(relation) && value_ == limit) {
      output_ = text_;
      return true;
    }
    if ((IsEquality(relation) || relation == u'<') && value_ > limit) {
      candidate_ = text_;
      Clear();
      return false;
    }
  }
  // Reached when the value fits no relation of this choice. In "5#five|9#nine|", value 7 stops at
  // 9 and gives the candidate "five"; value 3 has no candidate and gets the text of the first
  // choice.
  output_ = candidate_ ? *candidate_ : text_;
  return true;
}

// Keeps candidate_, which has to outlast the choice it came from.
void ChoiceReader::Clear() {
  limit_.clear();
  relation_.clear();
  text_.clear();
  state_ = State::Limit;
}

String ChoiceReader::Finish() {
  unsigned long long limit = Limit();
  for (unsigned short relation : relation_) {
    // The last choice has no successor to compare with, so an equality sign here accepts every
    // value from its limit upwards.
    if ((IsEquality(relation) && value_ >= limit) || (relation == u'<' && value_ > limit)) {
      return text_;
    }
  }
  return candidate_ ? *candidate_ : text_;
}

}  // namespace

bool SubformatChoice::DoFormat(const String& value, String& output, String& arguments) {
  if (arguments.empty()) {
    // Without choices output keeps what the caller put in, which is empty when called from
    // Substitute.
    return true;
  }
  ChoiceReader reader(value.empty() ? ~0ULL : NumberOf(value));
  for (unsigned short c : arguments) {
    if (reader.Feed(c)) {
      output = reader.Output();
      return true;
    }
  }
  output = reader.Finish();
  return true;
}

namespace {

// The unit after 0 to 4 divisions by 1024; none after more.
String UnitText(unsigned steps) {
  static const TextFromMessageFile* const kUnits[] = {
      &TEXT_FDISK_MARKUP_BYTES,  &TEXT_FDISK_MARKUP_KBYTES, &TEXT_FDISK_MARKUP_MBYTES,
      &TEXT_FDISK_MARKUP_GBYTES, &TEXT_FDISK_MARKUP_TBYTES,
  };
  if (steps >= sizeof(kUnits) / sizeof(kUnits[0])) {
    return String();
  }
  return String(GetTextFromMessageFile(*kUnits[steps]));
}

// Cuts text before its first ".".
void CutAtPoint(String& text) {
  size_t point = text.find(u'.');
  if (point != String::npos) {
    text.resize(point);
  }
}

}  // namespace

// A precision of 0 gives the whole part of the "%f" text (not rounded, like
// the cut of every other precision).
bool SubformatBytesize::DoFormat(const String& value, String& output, String& arguments) {
  unsigned long long count = NumberOf(value);
  unsigned long long precision = NumberOf(arguments);
  double number = static_cast<double>(count);
  unsigned steps = 0;
  if (count >= 1024) {
    do {
      // 1/1024 is a power of two, so the scaling itself adds no rounding error.
      number *= 1.0 / 1024;
      ++steps;
    } while (number >= 1024);
  }
  char buffer[400];
  snprintf(buffer, sizeof(buffer), "%f", number);
  String text = ToWString<char*>(buffer);
  if (precision == 0) {
    String point = LocaleDecimalPoint();
    size_t at = point.empty() ? String::npos : text.find(point);
    if (at != String::npos) {
      text.resize(at);
    }
  } else {
    text = SetCurrency(text, precision);
  }
  // Undivided counts are whole bytes, so the zeros printed by "%f" carry no information: "512.00"
  // becomes "512".
  if (count < 1024) {
    CutAtPoint(text);
  }
  output = text;
  output.push_back(u' ');
  output.append(UnitText(steps));
  return true;
}

bool SubformatCurrency::DoFormat(const String& value, String& output, String& arguments) {
  unsigned long long decimals = NumberOf(arguments);
  // Zero decimals pass the value through whole, so "12.50" stays as it is, unlike precision 0 in
  // bytesize.
  output = decimals == 0 ? value : SetCurrency(value, decimals);
  return true;
}

void TrimString(String& text) {
  size_t first = text.find_first_not_of(u' ');
  // Covers empty and all-space text, for which substr would be given npos and throw.
  if (first == String::npos) {
    text.clear();
    return;
  }
  size_t last = text.find_last_not_of(u' ');
  text = text.substr(first, last - first + 1);
}

template <>
String ToWString<char*>(char* text) {
  return Widen(text);
}

template <>
String ToWString<const char*>(const char* text) {
  return Widen(text);
}

// Cuts without rounding or padding: with 2 digits "3.14159" becomes "3.14" and "3.1" stays. A text
// without the locale's decimal point comes back unchanged.
String SetCurrency(String text, unsigned long long digits) {
  String point = LocaleDecimalPoint();
  size_t at = point.empty() ? String::npos : text.find(point);
  if (at == String::npos) {
    return text;
  }
  size_t keep = at + point.size();
  size_t rest = text.size() - keep;
  // Taking the smaller count before adding keeps a huge digits value from overflowing the size or
  // lengthening the text.
  text.resize(keep + (digits < rest ? static_cast<size_t>(digits) : rest));
  return text;
}

}  // namespace Fdisk
