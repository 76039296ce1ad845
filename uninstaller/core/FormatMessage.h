// A message text with numbered placeholders, filled one argument at a time.
//
//   Fdisk::FormatMessage text(u"{0} of {1}");
//   text << 3 << 7;   // text is now "3 of 7"
//
// A placeholder is "{index}", "{index,subformat}" or
// "{index,subformat,arguments}"; braces nest inside a section. The
// subformats are "simple" (the argument as it is, also for an empty name),
// "choice" (a text chosen by the argument's value, "0#none|1#one|1<many"),
// "bytesize" (a byte count in Bytes, KB, MB, GB or TB with the given number
// of decimals) and "currency" (a decimal number cut to the given number of
// decimals, never rounded). Malformed markup is left in the text; a
// placeholder naming an unknown subformat disappears.
//
// Not synchronised: one object belongs to one thread at a time.
#pragma once

#include <map>
#include <memory>

#include "core/NonCopyable.h"
#include "core/String.h"

namespace Fdisk {

// Renders one argument for a placeholder.
class SubformatBase {
 public:
  // value: the argument's text; output: empty, to be filled; arguments: the
  // placeholder's third section. The answer is not used.
  virtual bool DoFormat(const Common::String& value, Common::String& output, Common::String& arguments) = 0;
  virtual ~SubformatBase() = default;
};

class SubformatSimple : public SubformatBase {
 public:
  bool DoFormat(const Common::String& value, Common::String& output, Common::String& arguments) override;
};

class SubformatChoice : public SubformatBase {
 public:
  bool DoFormat(const Common::String& value, Common::String& output, Common::String& arguments) override;
};

class SubformatBytesize : public SubformatBase {
 public:
  bool DoFormat(const Common::String& value, Common::String& output, Common::String& arguments) override;
};

class SubformatCurrency : public SubformatBase {
 public:
  bool DoFormat(const Common::String& value, Common::String& output, Common::String& arguments) override;
};

// The message text itself; after the last argument it holds the finished
// text.
class FormatMessage : public Common::String, private Common::NonCopyable {
 public:
  // Copies the NUL-terminated markup and registers the four subformats.
  explicit FormatMessage(const unsigned short* markup);
  virtual ~FormatMessage();

  // Takes ownership of subformat; one registered under the same name before
  // is deleted and replaced.
  void Register(const unsigned short* name, SubformatBase* subformat);

  // Substitutes the argument for every placeholder of the current index, then
  // moves to the next index. Text inserted for an argument is not scanned
  // again in that argument's pass (the next pass scans the whole text).
  FormatMessage& operator<<(const unsigned short* text);
  FormatMessage& operator<<(const Common::String& text);
  FormatMessage& operator<<(int number);

 private:
  void Substitute(const Common::String& argument);

  std::map<Common::String, std::unique_ptr<SubformatBase>> subformats_;
  unsigned next_ = 0;
};

// Removes leading and trailing U+0020 spaces (no other white space).
void TrimString(Common::String& text);

// Each byte of an 8-bit text as one UTF-16 unit of the same value.
template <class T>
Common::String ToWString(T text);
template <>
Common::String ToWString<char*>(char* text);
template <>
Common::String ToWString<const char*>(const char* text);

// text up to and including the current locale's decimal point followed by at
// most digits further characters; text unchanged when it holds no decimal
// point. Nothing is rounded or padded.
Common::String SetCurrency(Common::String text, unsigned long long digits);

}  // namespace Fdisk
