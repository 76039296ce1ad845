#pragma once
// The key handle over a Node of the key tree.
#include <memory>

#include "registry/Node.h"
#include "registry/RegKey.h"

namespace Common::Registry {

class RegKeyImpl : public RegKey {
 public:
  explicit RegKeyImpl(std::shared_ptr<Node> node) : node_(std::move(node)) {}

  Error GetName(String& out) const override;
  std::unique_ptr<ValueIterator> GetValues() const override;
  std::unique_ptr<KeyIterator> GetSubkeys() const override;
  Error CreateValue(const unsigned short* name, std::unique_ptr<RegValue>& out) override;
  Error OpenValue(const unsigned short* name, std::unique_ptr<RegValue>& out) override;
  Error DeleteValue(const unsigned short* name) override;
  Error CreateSubkey(const unsigned short* path, std::unique_ptr<RegKey>& out,
                     const reg_access_internals* access) override;
  Error OpenSubkey(const unsigned short* path, std::unique_ptr<RegKey>& out) override;
  Error DeleteSubkey(const unsigned short* path) override;
  Error DeleteSubkeyForced(const unsigned short* path, unsigned flags) override;

  // A cursor standing on the entry of that sort at the "\"-separated path
  // (a value's name is one component); null when there is none, with
  // unread set to the load error of the key where the search stopped (a key
  // file whose lock wait ran out), else success.
  std::unique_ptr<Node::Iterator> FindItr(Sort sort, const String& path, Error& unread) const;

 private:
  std::shared_ptr<Node> node_;
};

}  // namespace Common::Registry
