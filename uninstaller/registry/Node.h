#pragma once
// The in-memory key tree between key handles and storage items.
//
// A Node stands for one storage entry and owns its Item; it holds a strong
// reference to its parent, so a handle keeps the whole chain above it alive,
// and weak references to its live children. Nodes are made on demand while
// paths are walked and disappear with the last handle that needs them; a
// node's item is destroyed with it (a key file is saved then). A deleted
// node has lost its item but keeps its name, parent and children table.
//
// Invariant: at most one live Node stands for one entry of a parent; the
// parent's child table maps the entry's child key ("k" or "v" + name) to it.
//
// Locks: each node has a recursive Mutex guarding item_ and children_. A
// parent's lock is taken before its children's (deletion goes depth-first);
// a Props accessor holds its node's lock for its whole life. The handles of
// one tree serve one thread; the locks keep a tree's own calls consistent.
#include <map>
#include <memory>

#include "core/Mutex.h"
#include "registry/Item.h"

namespace Common::Registry {

class Node : public std::enable_shared_from_this<Node> {
 public:
  class Iterator;
  class Props;

  Node(const String& name, std::shared_ptr<Node> parent, std::unique_ptr<Item> item);
  // Destroys the item first (a key file is saved then), then drops the parent.
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const String& Name() const { return name_; }

  // A cursor over the item's entries; null for a deleted node or an item
  // without entries.
  std::unique_ptr<Iterator> GetIterator();
  // The live child node under key; null when there is none.
  std::shared_ptr<Node> GetChild(const String& key) const EXCLUDES(lock_);
  // Registers child under key unless a live child with its item is there.
  void SetChild(const String& key, const std::shared_ptr<Node>& child) REQUIRES(lock_);
  // The node of the entry the item cursor stands on, made when there is no
  // live one.
  Error HoldChild(const ItemIterator& entry, std::shared_ptr<Node>& out) REQUIRES(lock_);
  // The child of that sort and (case-insensitive) name, made when missing;
  // existed tells which. out and existed are written only on success.
  Error CreateChild(Sort sort, const String& name, std::shared_ptr<Node>& out, bool& existed) EXCLUDES(lock_);
  // Deletes the live children (keys before values), then marks the item
  // deleted and destroys it.
  void DeleteItemsRecursive();
  // The item's attribute accessor, holding this node's lock; null for a
  // deleted node or an item without attributes.
  std::unique_ptr<Props> GetProps();
  // The item's load error (Item::GetLoadError); success for a deleted node.
  Error GetLoadError() const;

 private:
  friend class Iterator;

  // GetChild's body, for callers that hold the lock.
  std::shared_ptr<Node> FindChild(const String& key) const REQUIRES(lock_);

  String name_;
  std::shared_ptr<Node> parent_;
  mutable Mutex lock_;
  std::map<String, std::weak_ptr<Node>> children_ GUARDED_BY(lock_);
  std::unique_ptr<Item> item_ GUARDED_BY(lock_);  // null once deleted
};

// A cursor over a node's storage entries. Each step takes the node's lock
// for itself only; a cursor whose node has been deleted is not valid.
class Node::Iterator : private NonCopyable {
 public:
  Iterator(std::shared_ptr<Node> node, std::unique_ptr<ItemIterator> entries)
      : node_(std::move(node)), entries_(std::move(entries)) {}
  ~Iterator();

  bool Valid() const;
  Sort GetSort() const;
  String GetName() const;
  void Next();
  // The node of the current entry: 0xBE0064 when the cursor's node is
  // deleted, 0xBE0065 when the entry's node is.
  Error GetNode(std::shared_ptr<Node>& out) const;
  // Deletes the current entry with everything below it.
  Error Delete() const;

 private:
  std::shared_ptr<Node> node_;
  std::unique_ptr<ItemIterator> entries_;
};

// A node's attributes and data, its lock held while the accessor lives.
class Node::Props : private NonCopyable {
 public:
  Props(std::shared_ptr<Node> node, std::unique_ptr<ItemProps> props);
  ~Props();
  ItemProps& operator*() { return *props_; }
  ItemProps* operator->() { return props_.get(); }

 private:
  std::shared_ptr<Node> node_;
  std::unique_ptr<ItemProps> props_;
};

// The child key of an entry: "k" or "v" followed by its name.
String ChildKey(Sort sort, const String& name);

// Names equal after Unicode upper-casing (the lengths may change: "ß" is "SS").
bool CICompare(const String& a, const String& b);

}  // namespace Common::Registry
