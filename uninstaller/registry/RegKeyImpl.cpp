/*
 * Turns "\"-separated paths and plain names into Nodes and wraps those Nodes in handles. Opening
 * and deleting go through FindItr, which walks storage cursors and adds no entry; creating goes
 * through Node::CreateChild instead. A handle holds only a shared Node, so two handles of one tree
 * on the same entry see the same state. Failure shows as a null cursor or null node, after which
 * the caller picks the error to report.
 */
#include "registry/RegKeyImpl.h"

#include "registry/KeyFile.h"
#include "registry/RegValueImpl.h"
#include "registry/RegistryErrors.h"

namespace Common::Registry {
namespace {

// Moves the cursor to the next entry of sort, starting at the current one.
void SkipTo(Node::Iterator& cursor, Sort sort) {
  while (cursor.Valid() && cursor.GetSort() != sort) cursor.Next();
}

// Narrows a cursor over mixed entries to one sort. After construction and after each Next the
// cursor stands on an entry of kSort or past the end. With value A, key B, value C, a key iterator
// starts on B and its first Next ends it.
template <typename Interface, Sort kSort, typename Handle, typename HandleImpl>
class EntryIterator : public Interface {
 public:
  // The cursor must not be null; GetValues and GetSubkeys test it first.
  explicit EntryIterator(std::unique_ptr<Node::Iterator> cursor) : cursor_(std::move(cursor)) {
    SkipTo(*cursor_, kSort);
  }
  void Next() override {
    // The step has to come before SkipTo, which stays put on an entry that already matches.
    cursor_->Next();
    SkipTo(*cursor_, kSort);
  }
  bool Valid() override { return cursor_->Valid(); }

 protected:
  std::unique_ptr<Handle> Get() const {
    std::shared_ptr<Node> node;
    // The error is dropped, so null can mean that the entry's node was deleted. It does not mark
    // the end of the iteration; Valid does.
    if (!cursor_->GetNode(node).IsSuccess()) return nullptr;
    return std::make_unique<HandleImpl>(std::move(node));
  }

 private:
  std::unique_ptr<Node::Iterator> cursor_;
};

class KeyIteratorImpl : public EntryIterator<RegKey::KeyIterator, KEY_SORT, RegKey, RegKeyImpl> {
 public:
  using EntryIterator::EntryIterator;
  std::unique_ptr<RegKey> GetKey() override { return Get(); }
  std::unique_ptr<RegKey> GetKey() const override { return Get(); }
};

class ValueIteratorImpl : public EntryIterator<RegKey::ValueIterator, VALUE_SORT, RegValue, RegValueImpl> {
 public:
  using EntryIterator::EntryIterator;
  std::unique_ptr<RegValue> GetValue() override { return Get(); }
  std::unique_ptr<RegValue> GetValue() const override { return Get(); }
};

const unsigned short* Text(TextFromMessageFile id) { return GetTextFromMessageFile(id); }

}  // namespace

Error RegKeyImpl::GetName(String& out) const {
  out = node_->Name();
  return Success;
}

std::unique_ptr<RegKey::ValueIterator> RegKeyImpl::GetValues() const {
  std::unique_ptr<Node::Iterator> cursor = node_->GetIterator();
  // A deleted key ends here, before the iterator's constructor would dereference the cursor. The
  // cursor holds its own reference to the node, so the iterator may outlive this handle.
  if (!cursor) return nullptr;
  return std::make_unique<ValueIteratorImpl>(std::move(cursor));
}

std::unique_ptr<RegKey::KeyIterator> RegKeyImpl::GetSubkeys() const {
  std::unique_ptr<Node::Iterator> cursor = node_->GetIterator();
  if (!cursor) return nullptr;
  return std::make_unique<KeyIteratorImpl>(std::move(cursor));
}

// Finds one component per round: for the key path "A\B" the first round matches A and moves to its
// node, the second matches B and returns the cursor on it.
std::unique_ptr<Node::Iterator> RegKeyImpl::FindItr(Sort sort, const String& path, Error& unread) const {
  // Set first, so that the early returns below mean "not found" and not a load error.
  unread = Success;
  std::shared_ptr<Node> current = node_;
  String component, rest = path;
  for (;;) {
    SplitPath(rest, component, rest, u'\\');
    // A value is looked for in this key alone, so a value path with more than one component has no
    // match.
    if (sort == VALUE_SORT && !rest.empty()) return nullptr;
    std::unique_ptr<Node::Iterator> cursor = current->GetIterator();
    if (!cursor) return nullptr;
    // The sort is compared too, because a key and a value of one parent may share a name.
    while (cursor->Valid() && !(cursor->GetSort() == sort && CICompare(cursor->GetName(), component))) {
      cursor->Next();
    }
    if (!cursor->Valid()) {
      // Running out of entries does not prove absence when the key's content could not be loaded;
      // the load error lets callers tell the two apart.
      unread = current->GetLoadError();
      return nullptr;
    }
    // The cursor is returned rather than the node, because deletion works on the cursor's entry.
    if (rest.empty()) return cursor;
    // A path passes through keys only.
    if (cursor->GetSort() != KEY_SORT) return nullptr;
    std::shared_ptr<Node> next;
    (void)cursor->GetNode(next);
    if (!next) return nullptr;
    // The previous node may be let go here, since the new one holds a strong reference to its
    // parent.
    current = std::move(next);
  }
}

Error RegKeyImpl::CreateValue(const unsigned short* name, std::unique_ptr<RegValue>& out) {
  std::shared_ptr<Node> value;
  bool existed = false;
  Error error = node_->CreateChild(VALUE_SORT, name, value, existed);
  // CreateChild writes value only on success, so a null pointer is the failure test.
  if (!value) return error;
  {
    // The accessor holds the value's lock; the enclosing block releases it before the handle is
    // made.
    std::unique_ptr<Node::Props> props = value->GetProps();
    if (!props) return Make(COMMON_LINE_TAG("CreateValue"), kFailedToReadValue);
    // Only a new value gets the defaults; otherwise opening an existing one would wipe its type
    // and data.
    if (!existed) {
      (*props)->Set(String{u't', u'y', u'p', u'e'}, String{u'T', u'S', u't', u'r', u'i', u'n', u'g'});
      (*props)->SetData(String());
    }
  }
  out = std::make_unique<RegValueImpl>(std::move(value));
  return Success;
}

Error RegKeyImpl::OpenValue(const unsigned short* name, std::unique_ptr<RegValue>& out) {
  Error unread;
  std::unique_ptr<Node::Iterator> cursor = FindItr(VALUE_SORT, name, unread);
  if (!cursor) {
    // A load error takes precedence, as "not found" would claim something about content that was
    // never read.
    if (!unread.IsSuccess()) return unread;
    return ErrorRegistryTextAndValue(COMMON_LINE_TAG("OpenValue"), kValueNotFound,
                                     Text(TEXT_REG_ERROR_LX_VALUE_NOT_FOUND), name);
  }
  std::shared_ptr<Node> value;
  Error error = cursor->GetNode(value);
  if (!value) return error;
  out = std::make_unique<RegValueImpl>(std::move(value));
  return Success;
}

Error RegKeyImpl::DeleteValue(const unsigned short* name) {
  Error unread;
  std::unique_ptr<Node::Iterator> cursor = FindItr(VALUE_SORT, name, unread);
  if (!cursor) {
    if (!unread.IsSuccess()) return unread;
    return ErrorRegistryTextAndValue(COMMON_LINE_TAG("DeleteValue"), kValueNotFound,
                                     Text(TEXT_REG_ERROR_LX_VALUE_NOT_FOUND), name);
  }
  std::shared_ptr<Node> value;
  Error error = cursor->GetNode(value);
  if (!value) return error;
  std::unique_ptr<Node::Props> props = value->GetProps();
  // A value whose attributes cannot be reached is refused and its entry left in place.
  if (!props) {
    return ErrorRegistryTextAndValue(COMMON_LINE_TAG("DeleteValue"), kFailedToReadValue,
                                     Text(TEXT_REG_ERROR_LX_FAILED_TO_READ_VALUE), name);
  }
  return cursor->Delete();
}

Error RegKeyImpl::CreateSubkey(const unsigned short* path, std::unique_ptr<RegKey>& out, const reg_access_internals*) {
  std::shared_ptr<Node> current = node_;
  String component, rest = path;
  do {
    SplitPath(rest, component, rest, u'\\');
    std::shared_ptr<Node> child;
    // Not read afterwards: existing and new keys are treated alike. With A present, "A\B\C" opens
    // A, then makes B and C.
    bool existed = false;
    Error error = current->CreateChild(KEY_SORT, component, child, existed);
    if (!child) return error;
    current = std::move(child);
  } while (!rest.empty());
  out = std::make_unique<RegKeyImpl>(std::move(current));
  return Success;
}

Error RegKeyImpl::OpenSubkey(const unsigned short* path, std::unique_ptr<RegKey>& out) {
  Error unread;
  std::unique_ptr<Node::Iterator> cursor = FindItr(KEY_SORT, path, unread);
  if (!cursor) {
    if (!unread.IsSuccess()) return unread;
    return ErrorRegistryTextAndKey(COMMON_LINE_TAG("OpenSubkey"), kSubkeyNotFound,
                                   Text(TEXT_REG_ERROR_LX_SUBKEY_NOT_FOUND), path);
  }
  std::shared_ptr<Node> key;
  // The last key's node is fetched only now; if it was deleted, GetNode's own error is returned
  // instead of "not found".
  Error error = cursor->GetNode(key);
  if (!key) return error;
  out = std::make_unique<RegKeyImpl>(std::move(key));
  return Success;
}

Error RegKeyImpl::DeleteSubkey(const unsigned short* path) {
  Error unread;
  std::unique_ptr<Node::Iterator> cursor = FindItr(KEY_SORT, path, unread);
  if (!cursor) {
    if (!unread.IsSuccess()) return unread;
    return ErrorRegistryTextAndKey(COMMON_LINE_TAG("DeleteSubkey"), kSubkeyNotFound,
                                   Text(TEXT_REG_ERROR_LX_SUBKEY_NOT_FOUND), path);
  }
  // The cursor belongs to the parent of the last component, so the keys leading to it stay.
  return cursor->Delete();
}

Error RegKeyImpl::DeleteSubkeyForced(const unsigned short* path, unsigned) { return DeleteSubkey(path); }

}  // namespace Common::Registry
