/*
 * Puts shared, locked nodes above the storage items. A node holds one item, and a null item means
 * the node was deleted. Children are remembered through weak pointers, so callers opening the same
 * entry share one node for as long as somebody holds it. Locks are taken parent before child.
 * Iterators and property accessors keep their node alive and go through its lock.
 */
#include "registry/Node.h"

#include "core/StringConversion.h"
#include "registry/RegistryErrors.h"

namespace Common::Registry {

// The prefix keeps a key and a value of one name apart: "Run" becomes "kRun" or "vRun".
String ChildKey(Sort sort, const String& name) {
  String key(1, sort == VALUE_SORT ? u'v' : u'k');
  return key + name;
}

bool CICompare(const String& a, const String& b) {
  String upperA = a, upperB = b;
  ConvertToUpperCase(upperA);
  ConvertToUpperCase(upperB);
  return upperA == upperB;
}

Node::Node(const String& name, std::shared_ptr<Node> parent, std::unique_ptr<Item> item)
    : name_(name), parent_(std::move(parent)), item_(std::move(item)) {}

// Dropping the item here, ahead of the members' own destruction, means parent_ is still in place
// while the item is destroyed and possibly saves.
Node::~Node() { item_.reset(); }

std::unique_ptr<Node::Iterator> Node::GetIterator() {
  MutexGuard guard(lock_);
  if (!item_) return nullptr;
  std::unique_ptr<ItemIterator> entries = item_->GetIterator();
  if (!entries) return nullptr;
  return std::make_unique<Iterator>(shared_from_this(), std::move(entries));
}

std::shared_ptr<Node> Node::GetChild(const String& key) const {
  MutexGuard guard(lock_);
  return FindChild(key);
}

// The caller holds lock_. An expired weak pointer gives null, just like a name that was never
// stored.
std::shared_ptr<Node> Node::FindChild(const String& key) const {
  auto it = children_.find(key);
  return it == children_.end() ? nullptr : it->second.lock();
}

void Node::SetChild(const String& key, const std::shared_ptr<Node>& child) {
  if (std::shared_ptr<Node> present = FindChild(key)) {
    MutexGuard presentGuard(present->lock_);  // parent before child
    // A live node that still has its item is kept; an expired or deleted one is replaced, so a
    // deleted name can be created again.
    if (present->item_) return;
  }
  children_[key] = child;
}

Error Node::HoldChild(const ItemIterator& entry, std::shared_ptr<Node>& out) {
  const String key = ChildKey(entry.GetSort(), entry.GetName());
  out = FindChild(key);
  if (out) return Success;
  std::unique_ptr<Item> item;
  Error error = entry.Open(item);
  if (!item) return error;
  // The node takes the entry's stored spelling, which may differ in case from the name CreateChild
  // was asked for.
  out = std::make_shared<Node>(entry.GetName(), shared_from_this(), std::move(item));
  SetChild(key, out);
  return Success;
}

Error Node::CreateChild(Sort sort, const String& name, std::shared_ptr<Node>& out, bool& existed) {
  MutexGuard guard(lock_);
  if (!item_) return Make(COMMON_LINE_TAG("CreateChild"), kDeletedItem);
  const String key = ChildKey(sort, name);
  std::unique_ptr<ItemIterator> entries = item_->GetIterator();
  if (!entries) return Make(COMMON_LINE_TAG("TryHoldChild"), kDeletedItem);
  std::shared_ptr<Node> found;
  for (; entries->Valid(); entries->Next()) {
    // Upper-casing leaves the prefixes different ("K" and "V"), so asking for the key "RUN" finds
    // the key "Run" but not a value "Run".
    if (!CICompare(ChildKey(entries->GetSort(), entries->GetName()), key)) continue;
    Error error = HoldChild(*entries, found);
    if (!error.IsSuccess()) return error;
    break;
  }
  if (found) {
    out = std::move(found);
    existed = true;
    return Success;
  }
  std::unique_ptr<Item> item;
  Error error = item_->CreateSubitem(sort, name, item);
  if (!item) return error;
  out = std::make_shared<Node>(name, shared_from_this(), std::move(item));
  SetChild(key, out);
  existed = false;
  return Success;
}

// Works from the deepest held nodes upwards, because a tag item uses an element and a dirty flag
// owned by the file item above it.
void Node::DeleteItemsRecursive() {
  MutexGuard guard(lock_);
  if (!item_) return;
  for (const auto& [key, weak] : children_) {  // "k..." before "v..."
    if (std::shared_ptr<Node> child = weak.lock()) child->DeleteItemsRecursive();
  }
  // Must come before the reset: a changed file item that isn't marked deleted saves itself when
  // destroyed.
  item_->MarkDeleted();
  item_.reset();
}

std::unique_ptr<Node::Props> Node::GetProps() {
  MutexGuard guard(lock_);
  if (!item_) return nullptr;
  std::unique_ptr<ItemProps> props = item_->GetProps();
  if (!props) return nullptr;
  return std::make_unique<Props>(shared_from_this(), std::move(props));
}

Error Node::GetLoadError() const {
  MutexGuard guard(lock_);
  return item_ ? item_->GetLoadError() : Success;
}

// The accessor holds its node's lock from construction to destruction, which
// the analysis cannot follow across the two functions.
Node::Props::Props(std::shared_ptr<Node> node, std::unique_ptr<ItemProps> props) NO_THREAD_SAFETY_ANALYSIS
    : node_(std::move(node)),
      props_(std::move(props)) {
  // GetProps still holds this lock when it makes the accessor, so the same thread must be able to
  // take it twice. Other threads wait on the node until the accessor is destroyed.
  node_->lock_.Lock();
}

Node::Props::~Props() NO_THREAD_SAFETY_ANALYSIS {
  // The item's accessor goes first, while the lock still protects the item it works on.
  props_.reset();
  node_->lock_.Unlock();
}

Node::Iterator::~Iterator() {
  // The item cursor belongs to the node's item: drop it under the node's lock.
  MutexGuard guard(node_->lock_);
  entries_.reset();
}

bool Node::Iterator::Valid() const {
  MutexGuard guard(node_->lock_);
  // After a deletion the item is gone, so the cursor is no longer asked; the node's null item ends
  // the iteration.
  return node_->item_ && entries_->Valid();
}

Sort Node::Iterator::GetSort() const {
  MutexGuard guard(node_->lock_);
  return node_->item_ ? entries_->GetSort() : KEY_SORT;
}

String Node::Iterator::GetName() const {
  MutexGuard guard(node_->lock_);
  return node_->item_ ? entries_->GetName() : String();
}

void Node::Iterator::Next() {
  MutexGuard guard(node_->lock_);
  if (node_->item_) entries_->Next();
}

Error Node::Iterator::GetNode(std::shared_ptr<Node>& out) const {
  MutexGuard guard(node_->lock_);
  if (!node_->item_) return Make(COMMON_LINE_TAG("GetNode"), kDeletedItem);
  std::shared_ptr<Node> child;
  Error error = node_->HoldChild(*entries_, child);
  if (!error.IsSuccess()) return error;
  // HoldChild also returns a remembered node whose item was already dropped, so the child is
  // checked under its own lock before it is handed out.
  MutexGuard childGuard(child->lock_);
  if (!child->item_) return Make(COMMON_LINE_TAG("GetNode"), kDeletedIterator);
  out = std::move(child);
  return Success;
}

Error Node::Iterator::Delete() const {
  MutexGuard guard(node_->lock_);
  if (!node_->item_) return Make(COMMON_LINE_TAG("Delete"), kDeletedItem);
  std::shared_ptr<Node> child = node_->FindChild(ChildKey(entries_->GetSort(), entries_->GetName()));
  if (child) {
    bool deleted;
    {
      MutexGuard childGuard(child->lock_);
      deleted = !child->item_;
    }
    if (deleted) return Make(COMMON_LINE_TAG("Delete"), kDeletedItem);
    // Held nodes below the entry lose their items before the storage entry is removed, so a
    // changed key file is not saved again afterwards. An entry without a held node needs only the
    // removal.
    child->DeleteItemsRecursive();
  }
  // On success the cursor already stands on the following child, so a loop that deletes must not
  // call Next as well.
  return entries_->Delete();
}

}  // namespace Common::Registry
