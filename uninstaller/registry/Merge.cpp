/*
 * Combines the loaded, in-memory and disk copies of a key file into one new tree. Each level is
 * gathered into maps by name, one choice is made per name, and keys are then merged the same way
 * one level down. The inputs are only read; the chosen types and data are copied into out.
 */
#include "registry/Merge.h"

#include "registry/KeyFile.h"

namespace Common::Registry {
namespace {

using Slot = const xml_parser::tag* XmlRegistryMergeItem::*;

void AddCopy(bool keys, XmlRegistryMergeMap& result, const xml_parser::tag* copy, Slot slot) {
  if (!copy) return;
  const std::string& sought = keys ? TAG_KEY : TAG_VALUE;
  String name;
  for (const xml_parser::tag* child : copy->children) {
    // Entries without a name attribute get no slot and so don't reach the merged result.
    if (child->name != sought || !GetNameFromXmlTag(child, name)) continue;
    XmlRegistryMergeItem& item = result[name];
    item.*slot = child;
    item.isKey = keys;
  }
}

bool SameTypeAndData(const xml_parser::tag* a, const xml_parser::tag* b) {
  String typeA, typeB;
  GetRegValueTypeNameFromXmlTag(a, typeA);
  GetRegValueTypeNameFromXmlTag(b, typeB);
  return typeA == typeB && GetFirstText(a) == GetFirstText(b);
}

}  // namespace

void InitializeMergeMap(bool keys, XmlRegistryMergeMap& result, const xml_parser::tag* loaded,
                        const xml_parser::tag* memory, const xml_parser::tag* disk) {
  result.clear();
  AddCopy(keys, result, loaded, &XmlRegistryMergeItem::loaded);
  AddCopy(keys, result, memory, &XmlRegistryMergeItem::memory);
  AddCopy(keys, result, disk, &XmlRegistryMergeItem::disk);
}

const xml_parser::tag* SelectMergeTag(const XmlRegistryMergeItem& item) {
  if (item.loaded && !item.memory) return nullptr;
  if (!item.loaded && item.memory) return item.memory;
  // For a key, the disk element only shows that the key still exists. For a value missing on disk
  // this gives null, so it is dropped.
  if (item.isKey || !item.memory || !item.disk) return item.disk;
  // In all three copies.
  return SameTypeAndData(item.memory, item.loaded) ? item.disk : item.memory;
}

void MergeXmlRegistryDataRecursive(const xml_parser::tag* loaded, const xml_parser::tag* memory,
                                   const xml_parser::tag* disk, xml_parser::tag* out) {
  XmlRegistryMergeMap values, keys;
  InitializeMergeMap(false, values, loaded, memory, disk);
  InitializeMergeMap(true, keys, loaded, memory, disk);
  String type;
  for (const auto& [name, item] : values) {
    const xml_parser::tag* chosen = SelectMergeTag(item);
    if (!chosen) continue;
    xml_parser::tag* value = CreateRegValueXmlTag(out, name);
    GetRegValueTypeNameFromXmlTag(chosen, type);
    value->setString("type", type);
    value->texts.front() = GetFirstText(chosen);
  }
  for (const auto& [name, item] : keys) {
    // Only presence counts here, since the contents come from all three copies. A key new in
    // memory recurses with null loaded and disk copies, so its whole subtree is taken from memory.
    if (!SelectMergeTag(item)) continue;
    MergeXmlRegistryDataRecursive(item.loaded, item.memory, item.disk, CreateRegKeyXmlTag(out, name));
  }
}

}  // namespace Common::Registry
