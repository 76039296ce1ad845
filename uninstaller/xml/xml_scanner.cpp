/*
 * Splits XML text into tokens, one per call of next(), for a caller that reads the public fields
 * after it. next() moves the token start up to the cursor, then runs the scan routine for the
 * current state until one reports a token. Content and attribute text arrives in pieces, so the
 * caller has to join successive kText tokens. spaceState_ carries pending or suppressed whitespace
 * from one scan to the next, which is how a run collapses to one space. Bytes are addressed by
 * position in buffer_, since looking ahead may read more input and reallocate it.
 */
#include "xml/xml_scanner.h"

#include <cstring>

#include "file/file.h"

namespace {

constexpr std::size_t kReadSize = 32768;
constexpr std::size_t kMagicReadSize = 4;  // so that "BXML" takes exactly its four bytes
constexpr std::uint32_t kMaxCodePoint = 0x10FFFF;

bool IsSpace(unsigned char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
// Names are ASCII here: a byte of 0x80 or above is no name character, so a tag whose name starts
// with one gives kError.
bool IsNameStart(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':'; }
bool IsNameChar(unsigned char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }
// NUL counts as a control byte, so the end-of-input sentinel stops a text run without a check of
// its own.
bool IsControl(unsigned char c) { return c < 0x20; }
int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

struct Entity {
  const char* name;  // with its ";"
  char16_t value;
};
constexpr Entity kEntities[] = {
    {"amp;", u'&'}, {"lt;", u'<'}, {"gt;", u'>'}, {"quot;", u'"'}, {"apos;", u'\''},
};

}  // namespace

xml_scanner::xml_scanner(i_file* file) : file_(file) {
  // next() returns at once on kEndOfInput, so token must hold another value before the first scan.
  token = kError;
  next();
}

unsigned char xml_scanner::Fill(std::size_t pos) {
  // After a short read the buffer is cut back to the bytes received, and reading goes on until pos
  // is covered or nothing more comes.
  while (pos >= buffer_.size() && !eof_) {
    const std::size_t want = state_ == kStart ? kMagicReadSize : kReadSize;
    const std::size_t old = buffer_.size();
    buffer_.resize(old + want);
    std::size_t got = 0;
    file_->Read(&buffer_[old], want, got);
    buffer_.resize(old + got);
    if (got == 0) {
      eof_ = true;
      buffer_.push_back('\0');  // the end-of-input sentinel
    }
  }
  // Positions beyond the sentinel read as 0 too, so lookahead such as At(cursor_ + 9) needs no
  // bounds check.
  return pos < buffer_.size() ? static_cast<unsigned char>(buffer_[pos]) : 0;
}

bool xml_scanner::Matches(const char* text) {
  for (std::size_t i = 0; text[i]; ++i) {
    if (At(cursor_ + i) != static_cast<unsigned char>(text[i])) return false;
  }
  return true;
}

// Counts the consumed bytes into line and column, so that both describe the place where the next
// scan begins.
void xml_scanner::AdvanceTokenStart() {
  for (; tokenStart_ < cursor_; ++tokenStart_) {
    const char c = buffer_[tokenStart_];
    if (c == '\n') {
      ++line;
      column = 0;
    } else if (c == '\t') {
      // A tab moves to the next multiple of 8: from column 3 to 8, from 8 to 16.
      column = (column | 7) + 1;
    } else {
      ++column;
    }
  }
  // Keep only the bytes from the token start on.
  if (tokenStart_ >= kReadSize) {
    // The loop has brought tokenStart_ up to cursor_, so both become 0. Waiting for 32768 consumed
    // bytes saves moving the buffer at each token.
    buffer_.erase(0, tokenStart_);
    cursor_ -= tokenStart_;
    tokenStart_ = 0;
  }
}

void xml_scanner::next() {
  if (token == kEndOfInput) return;
  tokenName.clear();
  tokenText.clear();
  for (;;) {
    // A scan that returns false may have consumed input, so the start moves again and the token's
    // position excludes skipped whitespace and comments.
    AdvanceTokenStart();
    bool produced = false;
    switch (state_) {
      case kStart: produced = ScanStart(); break;
      case kContent: produced = ScanContent(); break;
      case kCData: produced = ScanCData(); break;
      case kInTag: produced = ScanInTag(); break;
      case kDoubleQuoted: produced = ScanAttributeValue('"'); break;
      case kSingleQuoted: produced = ScanAttributeValue('\''); break;
      case kComment:
      case kInstruction:
      case kDocType: produced = ScanSkipped(); break;
    }
    if (produced) return;
  }
}

bool xml_scanner::EmitText() {
  // Pending whitespace becomes one space in front of the text: "a", a line break and "b" give the
  // tokens "a" and " b".
  if (spaceState_ == kPending) tokenText.insert(tokenText.begin(), u' ');
  spaceState_ = kNone;
  return Emit(kText);
}

bool xml_scanner::ScanStart() {
  if (Matches("BXML")) {
    cursor_ += 4;
    return Emit(kBinaryMagic);
  }
  if (Matches("\xEF\xBB\xBF")) cursor_ += 3;
  state_ = kContent;
  return false;
}

std::size_t xml_scanner::NameEnd(std::size_t from) {
  while (IsNameChar(At(from))) ++from;
  return from;
}

bool xml_scanner::ScanContent() {
  const unsigned char c = At(cursor_);
  if (IsSpace(c)) {
    std::size_t end = cursor_;
    while (IsSpace(At(end))) ++end;
    if (preserve) {
      ConvertRun(cursor_, end);
      cursor_ = end;
      return EmitText();
    }
    // Whitespace right after a start tag finds kSuppressed and is dropped. Otherwise it waits for
    // what follows: an end tag discards it, while text, CDATA or a start tag turns it into one
    // space.
    if (spaceState_ == kNone) spaceState_ = kPending;
    cursor_ = end;
    return false;
  }
  if (c == '&') return ScanReference();
  if (c == '<') return ScanContentMarkup();
  if (c >= 0x21) {
    std::size_t end = cursor_;
    // The stop bytes are ASCII, so the run cannot end inside a valid multi-byte UTF-8 sequence.
    for (unsigned char b = At(end); b >= 0x20 && b != ' ' && b != '&' && b != '<'; b = At(++end)) {
    }
    if (!ConvertRun(cursor_, end)) return Emit(kError);
    cursor_ = end;
    return EmitText();
  }
  // What is left is a control byte: the sentinel means the end, while a NUL read from the file is
  // an error.
  return Emit(IsSentinel(cursor_) ? kEndOfInput : kError);
}

bool xml_scanner::ScanContentMarkup() {
  const unsigned char next = At(cursor_ + 1);
  if (next == '/' && IsNameStart(At(cursor_ + 2))) {
    const std::size_t end = NameEnd(cursor_ + 2);
    tokenName.assign(buffer_, cursor_ + 2, end - cursor_ - 2);
    cursor_ = end;
    spaceState_ = kNone;
    state_ = kInTag;
    return Emit(kEndTag);
  }
  if (Matches("<!--")) {
    cursor_ += 4;
    state_ = kComment;
    return false;
  }
  if (Matches("<!DOCTYPE") && IsSpace(At(cursor_ + 9))) {
    // Nine characters and the whitespace byte checked above.
    cursor_ += 10;
    state_ = kDocType;
    return false;
  }
  if (next == '?') {
    cursor_ += 2;
    state_ = kInstruction;
    return false;
  }
  const bool cdata = Matches("<![CDATA[");
  if (!cdata && !IsNameStart(next)) return Emit(kError);
  // In "x <b>" the space comes out as a kText token of its own. EmitText() sets kNone, so the
  // second pass goes on to the tag.
  if (spaceState_ == kPending) return EmitText();  // the markup is scanned again next time
  if (cdata) {
    cursor_ += 9;
    spaceState_ = kNone;
    state_ = kCData;
    return false;
  }
  const std::size_t end = NameEnd(cursor_ + 1);
  tokenName.assign(buffer_, cursor_ + 1, end - cursor_ - 1);
  cursor_ = end;
  spaceState_ = kSuppressed;
  state_ = kInTag;
  return Emit(kStartTag);
}

bool xml_scanner::ScanInTag() {
  const unsigned char c = At(cursor_);
  if (IsSpace(c)) {
    while (IsSpace(At(cursor_))) ++cursor_;
    return false;
  }
  if (c == '/' && At(cursor_ + 1) == '>') {
    cursor_ += 2;
    state_ = kContent;
    spaceState_ = kNone;
    return Emit(kEmptyTagClose);
  }
  if (c == '>') {
    ++cursor_;
    state_ = kContent;
    // spaceState_ stays as the tag left it: kSuppressed after a start tag, kNone after an end tag
    // without attributes.
    return Emit(kTagClose);
  }
  if (IsNameStart(c)) {
    const std::size_t end = NameEnd(cursor_);
    tokenName.assign(buffer_, cursor_, end - cursor_);
    cursor_ = end;
    return Emit(kAttributeName);
  }
  // The token covers the equals sign, optional whitespace and the opening quote. Whether a name
  // came before is left to the caller.
  if (c == '=') {
    std::size_t end = cursor_ + 1;
    while (IsSpace(At(end))) ++end;
    const unsigned char quote = At(end);
    if (quote == '"' || quote == '\'') {
      cursor_ = end + 1;
      state_ = quote == '"' ? kDoubleQuoted : kSingleQuoted;
      spaceState_ = kSuppressed;
      return Emit(kAttributeValueStart);
    }
    return Emit(kError);
  }
  return Emit(IsSentinel(cursor_) ? kEndOfInput : kError);
}

bool xml_scanner::ScanAttributeValue(char quote) {
  const unsigned char c = At(cursor_);
  if (IsSpace(c)) {
    ++cursor_;
    if (spaceState_ == kNone) spaceState_ = kPending;
    return false;
  }
  if (c == static_cast<unsigned char>(quote)) {
    // The closing quote gives no token of its own. kSuppressed drops whitespace pending before the
    // quote and makes content after the tag start without a leading space.
    ++cursor_;
    state_ = kInTag;
    spaceState_ = kSuppressed;
    return false;
  }
  if (c == '&') return ScanReference();
  if (c == '<') return Emit(kError);
  if (IsControl(c)) return Emit(IsSentinel(cursor_) ? kEndOfInput : kError);
  std::size_t end = cursor_;
  for (unsigned char b = At(end);
       !IsControl(b) && b != ' ' && b != '&' && b != '<' && b != static_cast<unsigned char>(quote); b = At(++end)) {
  }
  if (!ConvertRun(cursor_, end)) return Emit(kError);
  cursor_ = end;
  return EmitText();
}

bool xml_scanner::ScanCData() {
  const unsigned char c = At(cursor_);
  if (c == ']') {
    // In "]]]>" the first bracket is emitted as text and the other three bytes close the section.
    // An empty section still gives one empty kText token.
    if (Matches("]]>")) {
      cursor_ += 3;
      state_ = kContent;
      return EmitText();
    }
    ++cursor_;
    tokenText.push_back(u']');
    return EmitText();
  }
  if (c == '\t' || c == '\n') {
    ++cursor_;
    tokenText.push_back(c);
    return EmitText();
  }
  // Dropping carriage returns turns CRLF into LF inside CDATA.
  if (c == '\r') {
    ++cursor_;
    return false;
  }
  // The sentinel lands here too, so an unclosed section ends in kError.
  if (IsControl(c)) return Emit(kError);
  std::size_t end = cursor_;
  for (unsigned char b = At(end); !IsControl(b) && b != ']'; b = At(++end)) {
  }
  if (!ConvertRun(cursor_, end)) return Emit(kError);
  cursor_ = end;
  return EmitText();
}

bool xml_scanner::ScanSkipped() {
  struct Ending {
    const char* text;
    std::size_t length;
  };
  static constexpr Ending kEndings[] = {{"-->", 3}, {"?>", 2}, {">", 1}};
  // kEndings follows the order of kComment, kInstruction and kDocType in State, so the two must
  // change together.
  const Ending& ending = kEndings[state_ - kComment];
  for (;;) {
    const unsigned char c = At(cursor_);
    if (c == static_cast<unsigned char>(ending.text[0]) && Matches(ending.text)) {
      cursor_ += ending.length;
      state_ = kContent;
      return false;
    }
    const bool subset = state_ == kDocType && c == '[';  // an internal subset
    if (subset || (IsControl(c) && c != '\t' && c != '\n' && c != '\r')) {
      if (cursor_ != tokenStart_) return false;  // the refused byte starts a token of its own
      return Emit(!subset && IsSentinel(cursor_) ? kEndOfInput : kError);
    }
    ++cursor_;
  }
}

bool xml_scanner::ScanReference() {
  std::size_t pos = cursor_ + 1;
  for (const Entity& entity : kEntities) {
    const std::size_t length = std::strlen(entity.name);
    bool match = true;
    for (std::size_t i = 0; i < length && match; ++i) match = At(pos + i) == static_cast<unsigned char>(entity.name[i]);
    if (match) {
      cursor_ = pos + length;
      tokenText.push_back(entity.value);
      return EmitText();
    }
  }
  if (At(pos) != '#') return Emit(kError);
  ++pos;
  const bool hex = At(pos) == 'x';
  if (hex) ++pos;
  const std::size_t digitsStart = pos;
  std::uint32_t value = 0;
  for (;; ++pos) {
    const unsigned char c = At(pos);
    const int digit = hex ? HexValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (digit < 0) break;
    value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
    // Checked at each digit, so value is at most 0x10FFFF before the next multiplication and
    // cannot wrap 32 bits.
    if (value > kMaxCodePoint) return Emit(kError);
  }
  if (pos == digitsStart || At(pos) != ';') return Emit(kError);
  cursor_ = pos + 1;
  // Surrogates and 0xFFFE pass here although ConvertRun() refuses them as raw UTF-8; the text
  // writer writes them as references for that reason. A space from "&#32;" is not collapsed
  // either.
  AppendCodePoint(value);
  return EmitText();
}

// Splits values above 0xFFFF into a surrogate pair: 0x1F600 leaves 0xF600, which gives 0xD83D and
// 0xDE00.
void xml_scanner::AppendCodePoint(std::uint32_t codePoint) {
  if (codePoint < 0x10000) {
    tokenText.push_back(static_cast<unsigned short>(codePoint));
    return;
  }
  codePoint -= 0x10000;
  tokenText.push_back(static_cast<unsigned short>(0xD800 + (codePoint >> 10)));
  tokenText.push_back(static_cast<unsigned short>(0xDC00 + (codePoint & 0x3FF)));
}

bool xml_scanner::ConvertRun(std::size_t from, std::size_t to) {
  // No UTF-8 sequence gives more units than it has bytes, so this is enough for the run.
  tokenText.reserve(tokenText.size() + (to - from));
  std::size_t i = from;
  auto refuse = [&](std::size_t at) {
    // A run that can be refused holds no tab or line feed, so the byte distance is also the column
    // distance.
    column += static_cast<std::uint32_t>(at - tokenStart_);
    return false;
  };
  while (i < to) {
    const unsigned char c = static_cast<unsigned char>(buffer_[i]);
    if (c < 0x80) {
      if (IsControl(c) && !IsSpace(c)) return refuse(i);
      tokenText.push_back(c);
      ++i;
      continue;
    }
    // The lead byte gives the length and the range of the second byte.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    std::uint32_t value = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      value = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      value = c & 0x0F;
      // The narrowed ranges keep out overlong forms after 0xE0 and 0xF0, surrogates after 0xED and
      // values above 0x10FFFF after 0xF4.
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      value = c & 0x07;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return refuse(i);
    }
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k >= to) return refuse(i);
      const unsigned char b = static_cast<unsigned char>(buffer_[i + k]);
      if (k == 1 ? (b < low || b > high) : !IsContinuation(b)) return refuse(i);
      // For E2 82 AC the value goes from 0x2 to 0x82 and then to 0x20AC.
      value = (value << 6) | (b & 0x3F);
    }
    if (value == 0xFFFE || value == 0xFFFF) return refuse(i);
    AppendCodePoint(value);
    i += length;
  }
  return true;
}
