#pragma once
// The text reader's tokenizer. It reads its file strictly forward and keeps
// only the bytes from the current token's start on.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/String.h"

class i_file;

class xml_scanner {
 public:
  enum Token : std::uint32_t {
    kEndOfInput = 0,
    kError = 1,
    kStartTag = 2,
    kTagClose = 3,
    kEmptyTagClose = 4,
    kEndTag = 5,
    kAttributeName = 6,
    kAttributeValueStart = 7,
    kText = 8,
    kBinaryMagic = 9,
  };

  // Scans the first token.
  explicit xml_scanner(i_file* file);
  xml_scanner(const xml_scanner&) = delete;
  xml_scanner& operator=(const xml_scanner&) = delete;

  // Scans the next token; nothing changes once the end of input is reached.
  void next();

  Token token = kError;
  std::string tokenName;     // of a start tag, end tag or attribute name
  Common::String tokenText;  // of a text token
  bool preserve = false;     // whitespace preservation in content
  std::uint32_t line = 1;    // of the current token's start, from 1
  std::uint32_t column = 0;  // of the current token's start, from 0, in bytes

 private:
  enum State : std::uint32_t {
    kStart = 0,
    kContent = 1,
    kCData = 2,
    kInTag = 3,
    kDoubleQuoted = 4,
    kSingleQuoted = 5,
    kComment = 6,
    kInstruction = 7,
    kDocType = 8,
  };
  enum SpaceState : std::uint32_t { kNone = 0, kPending = 1, kSuppressed = 2 };

  // Each returns true when it produced a token, false to go on scanning.
  bool ScanStart();
  bool ScanContent();
  bool ScanContentMarkup();
  bool ScanInTag();
  bool ScanAttributeValue(char quote);
  bool ScanCData();
  bool ScanSkipped();
  bool ScanReference();

  // The byte at buffer position pos, reading more input when needed; 0 past
  // the end of the input.
  unsigned char At(std::size_t pos) {
    if (pos < buffer_.size()) return static_cast<unsigned char>(buffer_[pos]);
    return Fill(pos);
  }
  unsigned char Fill(std::size_t pos);
  bool IsSentinel(std::size_t pos) const { return eof_ && pos + 1 == buffer_.size(); }
  bool Matches(const char* text);
  void AdvanceTokenStart();
  bool EmitText();
  bool Emit(Token kind) {
    token = kind;
    return true;
  }
  // Converts buffer[from, to) from UTF-8 into tokenText; false (with the
  // column moved to the refused byte) when a sequence is refused.
  bool ConvertRun(std::size_t from, std::size_t to);
  void AppendCodePoint(std::uint32_t codePoint);
  std::size_t NameEnd(std::size_t from);

  i_file* file_;
  bool eof_ = false;
  State state_ = kStart;
  SpaceState spaceState_ = kSuppressed;
  std::string buffer_;
  std::size_t tokenStart_ = 0;
  std::size_t cursor_ = 0;
};
