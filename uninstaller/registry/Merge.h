#pragma once
// The three-way merge of a key file at save time. Three copies of one key
// file meet: the loaded copy (as this process read it, may be absent), the
// in-memory copy (with this process's changes) and the disk copy (read again
// under the exclusive lock, may be absent). Entries are "key" and "value"
// elements matched by their name attribute, level by level; the result holds
// values then keys, each sorted by name in UTF-16 code units.
//
// For one name:
//   loaded, not in memory       this process deleted it: dropped
//   in memory, not loaded       this process added it: the in-memory one
//   a key otherwise             kept when the disk has it, contents merged
//   a value not in memory or    the disk's (another process's addition stays,
//     not on disk                 a value the disk lost is dropped)
//   a value in all three        the in-memory type and data when they differ
//                               from the loaded copy's (this process changed
//                               them), else the disk's: data this process
//                               merely read never overwrites another
//                               process's change
#include <map>

#include "core/String.h"
#include "xml/xml_parser.h"

namespace Common::Registry {

struct XmlRegistryMergeItem {
  const xml_parser::tag* loaded = nullptr;
  const xml_parser::tag* memory = nullptr;
  const xml_parser::tag* disk = nullptr;
  bool isKey = false;
};

// Names in order of their UTF-16 code units, case-sensitive.
using XmlRegistryMergeMap = std::map<String, XmlRegistryMergeItem>;

// Appends to out the merged values and keys of one level, recursing into keys.
void MergeXmlRegistryDataRecursive(const xml_parser::tag* loaded, const xml_parser::tag* memory,
                                   const xml_parser::tag* disk, xml_parser::tag* out);
// The entries ("key" when keys, else "value") of one level of the three
// copies; of several children of one name in a copy the last one counts.
void InitializeMergeMap(bool keys, XmlRegistryMergeMap& result, const xml_parser::tag* loaded,
                        const xml_parser::tag* memory, const xml_parser::tag* disk);
// The element whose content the result takes for one name, or null when the
// name is dropped.
const xml_parser::tag* SelectMergeTag(const XmlRegistryMergeItem& item);

}  // namespace Common::Registry
