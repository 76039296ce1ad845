/*
 * Serves the fixed upper part of a registry from an in-memory tree. AddRecursive grows the tree
 * path by path, a MemItem lists the children of one branch, and opening a child gives either
 * another MemItem or, for a leaf, whatever item the fab makes. Items and cursors point into the
 * tree's vectors, so a branch must not be added to while they are in use.
 */
#include "registry/MemItem.h"

#include "registry/KeyFile.h"
#include "registry/RegistryErrors.h"

namespace Common::Registry {
namespace {

using Composite = MemItemTreeHolder::Composite;

class MemIterator : public ItemIterator {
 public:
  MemIterator(const std::vector<Composite>& children, ItemFab* fab) : children_(children), fab_(fab) {}
  void Next() override { ++position_; }
  bool Valid() const override { return position_ < children_.size(); }
  String GetName() const override { return Valid() ? children_[position_].name : String(); }
  Error Open(std::unique_ptr<Item>& out) const override {
    if (!Valid()) return Make(COMMON_LINE_TAG("Open"), kDeletedItem);
    const Composite& child = children_[position_];
    if (const auto* leaf = std::get_if<ItemFab::ArgType>(&child.content)) {
      std::unique_ptr<Item> made;
      Error error = fab_->Create(*leaf, made);
      // The made item decides success, and out stays untouched when there is none.
      if (!made) return error;
      out = std::move(made);
      return Success;
    }
    out = std::make_unique<MemItem>(&child, fab_);
    return Success;
  }
  Error Delete() const override { return Make(COMMON_LINE_TAG("Delete"), kNotSupported); }

 private:
  const std::vector<Composite>& children_;
  ItemFab* fab_;
  std::size_t position_ = 0;
};

}  // namespace

void MemItemTreeHolder::AddRecursive(Composite& composite, const String& path, const ItemFab::ArgType& argument) {
  auto& children = std::get<std::vector<Composite>>(composite.content);
  String head, tail;
  SplitPath(path, head, tail, u'\\');
  if (tail.empty()) {
    children.push_back(Composite{path, argument});
    return;
  }
  for (Composite& child : children) {
    // Adding "A\B" and then "A\C" descends into the same "A" the second time, which ends up with
    // the leaves "B" and "C".
    if (child.name == head) return AddRecursive(child, tail, argument);
  }
  children.push_back(Composite{head, std::vector<Composite>()});
  AddRecursive(children.back(), tail, argument);
}

std::unique_ptr<ItemIterator> MemItem::GetIterator() {
  return std::make_unique<MemIterator>(std::get<std::vector<Composite>>(node_->content), fab_);
}

Error MemItem::CreateSubitem(Sort, const String&, std::unique_ptr<Item>&) {
  return Make(COMMON_LINE_TAG("CreateSubitem"), kNotSupported);
}

}  // namespace Common::Registry
