/*
 * Builds the element tree from text or binary input and edits it. read() lets the scanner's first
 * token choose the path: ParseTag descends through text tokens, while binary_reader turns reader
 * events into nodes and tracks the open ones on a stack. Both link a node into the tree before
 * filling it, so after a failure the partial tree can still be freed through root. Parsing,
 * insertTag and removeTag change children and texts together, since code here indexes one by the
 * other.
 */
#include "xml/xml_parser.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "file/file.h"
#include "xml/binary_xml.h"
#include "xml/xml_scanner.h"

const std::string xml_parser::tag::CommentTagName = "!--";

namespace {

// Builds the tree of an xml_parser from a binary document.
class binary_reader : public xml_reader_interface {
 public:
  explicit binary_reader(xml_parser* parser) : parser_(parser) {}
  // The file must be positioned right after "BXML".
  bool parse(i_file* file) { return doParse(file); }

  // The stack does not own its tags, so clearing leftovers of a failed document frees nothing.
  void onDocumentStart() override { stack_.clear(); }
  void onElementStart(const std::string& name) override;
  void onElementEnd() override { stack_.pop_back(); }
  void onAttributeFound(const std::string& name, const Common::String& value) override;
  void onTextFound(const Common::String& text) override;

 private:
  xml_parser* parser_;
  std::vector<xml_parser::tag*> stack_;  // the open elements, innermost last
};

void binary_reader::onElementStart(const std::string& name) {
  auto* created = new xml_parser::tag(name);
  if (stack_.empty()) {
    delete parser_->root;
    parser_->root = created;
  } else {
    xml_parser::tag* top = stack_.back();
    // Inserting at the end also adds an empty last text, the slot that the next onTextFound fills.
    top->insertTag(top->texts.end(), created);
  }
  stack_.push_back(created);
}

void binary_reader::onAttributeFound(const std::string& name, const Common::String& value) {
  // emplace keeps the first value when a name repeats; the text reader refuses such a document
  // instead.
  stack_.back()->attributes.emplace(name, value);
}

// The readers report one text before the first child and one after each child, so the last entry
// is the one that belongs to this event.
void binary_reader::onTextFound(const Common::String& text) { stack_.back()->texts.back() = text; }

const Common::String kPreserve = {u'p', u'r', u'e', u's', u'e', u'r', u'v', u'e'};

// Appends a text token; the first piece is taken over without a copy.
void Append(Common::String& to, Common::String& piece) {
  if (to.empty()) {
    to.swap(piece);
  } else {
    to += piece;
  }
}

// Parses the element t whose start tag's name was just scanned; depth is t's
// depth (the root is 1) and elements counts the elements built so far, t
// included. On failure the scanner stays at the token that did not fit and
// what was built stays linked into the tree.
bool ParseTag(xml_parser::tag& t, xml_scanner& s, bool preserve, unsigned depth, unsigned& elements) {
  if (depth > xml_parser::kMaxDepth) return false;
  while (s.token == xml_scanner::kAttributeName) {
    const std::string name = s.tokenName;
    if (t.attributes.count(name)) return false;
    s.next();
    if (s.token != xml_scanner::kAttributeValueStart) return false;
    s.next();
    // Creates the attribute before any text token is seen, so an empty value is stored as well.
    Common::String& value = t.attributes[name].value;
    while (s.token == xml_scanner::kText) {
      Append(value, s.tokenText);
      s.next();
    }
    if (name == "xml:space" && value == kPreserve) {
      // Two copies are kept: the scanner's flag governs the tokens scanned from here on, the local
      // one is handed down to the children.
      s.preserve = true;
      preserve = true;
    }
  }
  if (s.token == xml_scanner::kEmptyTagClose) {
    s.next();
    return true;
  }
  if (s.token != xml_scanner::kTagClose) return false;
  s.next();
  for (;;) {
    if (s.token == xml_scanner::kStartTag) {
      // Tested before the allocation, so element number kMaxElements is still accepted and the
      // next one is never built.
      if (elements == xml_parser::kMaxElements) return false;
      ++elements;
      auto* child = new xml_parser::tag(s.tokenName);
      child->parent = &t;
      t.children.push_back(child);
      // Opens the slot for the data after this child: in <a>x<b/>y</a> x goes to texts[0], b adds
      // texts[1], and y lands there.
      t.texts.emplace_back();
      s.next();
      if (!ParseTag(*child, s, preserve, depth + 1, elements)) return false;
      s.preserve = preserve;
    } else if (s.token == xml_scanner::kText) {
      Append(t.texts.back(), s.tokenText);
      s.next();
    } else {
      break;
    }
  }
  if (s.token != xml_scanner::kEndTag || s.tokenName != t.name) return false;
  s.next();
  if (s.token != xml_scanner::kTagClose) return false;
  s.next();
  return true;
}

}  // namespace

bool xml_parser::read(i_file* file, unsigned& line, unsigned& column) {
  delete root;
  root = nullptr;
  xml_scanner scanner(file);
  bool ok = false;
  if (scanner.token == xml_scanner::kStartTag) {
    root = new tag(scanner.tokenName);
    scanner.next();
    unsigned elements = 1;
    // The root counts as the first element, at depth 1. Anything but the end of input after its
    // end tag makes the document fail.
    ok = ParseTag(*root, scanner, false, 1, elements) && scanner.token == xml_scanner::kEndOfInput && !file->HasError();
  } else if (scanner.token == xml_scanner::kBinaryMagic) {
    ok = binary_reader(this).parse(file);
  }
  line = scanner.line;
  column = scanner.column + 1;
  return ok;
}

// Lossy above U+00FF: U+20AC becomes the byte AC.
std::string xml_parser::tag::attribute::getCString() const {
  std::string out(value.size(), '\0');
  for (std::size_t i = 0; i < value.size(); ++i) out[i] = static_cast<char>(value[i] & 0xFF);
  return out;
}

// One empty text and no children establish the invariant for a new element.
xml_parser::tag::tag(const std::string& name) : name(name), texts(1) {}

// Recurses through the children; a tag taken out by removeTag is no longer among them and stays
// with its holder.
xml_parser::tag::~tag() {
  for (tag* child : children) delete child;
}

Common::String xml_parser::tag::getString(const std::string& name, const Common::String& def) const {
  auto it = attributes.find(name);
  return it == attributes.end() ? def : it->second.value;
}

void xml_parser::tag::setString(const std::string& name, const Common::String& value) { attributes[name] = value; }

std::string xml_parser::tag::getCString(const std::string& name, const std::string& def) const {
  auto it = attributes.find(name);
  return it == attributes.end() ? def : it->second.getCString();
}

int xml_parser::tag::getInt(const std::string& name, int def) const {
  auto it = attributes.find(name);
  if (it == attributes.end()) return def;
  const std::string text = it->second.getCString();
  // Parsing stops at the first character that does not fit: "12px" gives 12, "0x10" gives 0.
  return static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
}

// pos must point into this tag's own texts, and child must not still be linked elsewhere, or two
// parents would delete it. With texts {A, B} around one child, the end gives k = 2: the new child
// becomes children[1] and texts becomes {A, B, ""}. For k = 0 it becomes children[0] with the new
// empty text in front of it.
void xml_parser::tag::insertTag(iterator pos, tag* child) {
  const std::size_t k = static_cast<std::size_t>(pos - texts.begin());
  child->parent = this;
  children.insert(children.begin() + static_cast<std::ptrdiff_t>(k == 0 ? 0 : k - 1), child);
  texts.insert(texts.begin() + static_cast<std::ptrdiff_t>(k), Common::String());
}

bool xml_parser::tag::removeTag(tag* child) {
  std::size_t i = 0;
  while (i < children.size() && children[i] != child) ++i;
  if (i == children.size()) return false;
  Common::String& before = texts[i];
  // The invariant guarantees this entry, even for the last child.
  Common::String& after = texts[i + 1];
  const bool afterIsLastAndEmpty = after.empty() && i + 2 == texts.size();
  const bool beforeEndsWithSpace = !before.empty() && before.back() == u' ';
  const bool afterStartsWithSpace = !after.empty() && after.front() == u' ';
  // "a " and " b" join as "a b"; "a " before an empty last text becomes "a".
  if (beforeEndsWithSpace && (afterIsLastAndEmpty || afterStartsWithSpace)) {
    before.pop_back();
  } else if (i == 0 && before.empty() && afterStartsWithSpace) {
    // At the very start of the content a leading space goes as well: "" and " b" give "b".
    after.erase(0, 1);
  }
  // Must come before the erase, which destroys the text that after refers to.
  before += after;
  texts.erase(texts.begin() + static_cast<std::ptrdiff_t>(i + 1));
  children.erase(children.begin() + static_cast<std::ptrdiff_t>(i));
  return true;
}
