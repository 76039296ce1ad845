#pragma once
// The fixed keys of a registry root: a tree of names whose leaves are
// folders of key files. A fixed key lists only its tree children and
// creates and deletes nothing (0xBE0060).
#include <variant>
#include <vector>

#include "registry/Item.h"

namespace Common::Registry {

// Owner of the fixed key tree of one registry root.
class MemItemTreeHolder : private NonCopyable {
 public:
  // A branch (children in insertion order) or a leaf (a folder of key files).
  struct Composite {
    String name;
    std::variant<std::vector<Composite>, ItemFab::ArgType> content;
  };

  // The top record: a branch named name without children.
  explicit MemItemTreeHolder(const String& name) : root_{name, std::vector<Composite>()} {}
  Composite& Root() { return root_; }

  // Adds the "\"-separated path below composite, which must be a branch
  // (else std::bad_variant_access): existing branches of a component's
  // exact name are reused, the last component becomes a new leaf holding
  // argument (also when a record of that name exists).
  static void AddRecursive(Composite& composite, const String& path, const ItemFab::ArgType& argument);

 private:
  Composite root_;
};

// A fixed key: a branch of the tree. Neither the branch nor the fab is owned.
class MemItem : public Item {
 public:
  MemItem(const MemItemTreeHolder::Composite* node, ItemFab* fab) : node_(node), fab_(fab) {}
  std::unique_ptr<ItemIterator> GetIterator() override;
  Error CreateSubitem(Sort sort, const String& name, std::unique_ptr<Item>& out) override;

 private:
  const MemItemTreeHolder::Composite* node_;
  ItemFab* fab_;  // makes the items of leaves
};

// The root of a registry: a MemItem over the holder's top record that owns
// the holder and the fab.
class RootItem : public MemItem {
 public:
  RootItem(std::unique_ptr<MemItemTreeHolder> holder, std::unique_ptr<ItemFab> fab)
      : MemItem(&holder->Root(), fab.get()), holder_(std::move(holder)), fab_(std::move(fab)) {}

 private:
  std::unique_ptr<MemItemTreeHolder> holder_;
  std::unique_ptr<ItemFab> fab_;
};

}  // namespace Common::Registry
