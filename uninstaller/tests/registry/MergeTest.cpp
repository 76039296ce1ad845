// The three-way merge of a key file: one table of cases over the loaded,
// in-memory and disk copies.
#include <gtest/gtest.h>

#include <optional>

#include "RegistryTestHelpers.h"
#include "registry/Merge.h"

namespace {

using namespace RegistryTest;

// Wraps the data in quotes, as the stored form has it, and escapes nothing, so an argument must
// not hold characters that mean something in XML.
std::string V(const std::string& name, const std::string& data, const std::string& type = "TString") {
  return "<value name=\"" + name + "\" type=\"" + type + "\">\"" + data + "\"</value>";
}
// The inner text is finished markup from V or K, so calls nest and add up: K("K", V("a", "1") +
// V("b", "2")) is one key with two values.
std::string K(const std::string& name, const std::string& inner) {
  return "<key name=\"" + name + "\">" + inner + "</key>";
}

// A copy of the key file holding inner; nullopt stands for no copy at all.
std::unique_ptr<xml_parser::tag> Copy(const std::optional<std::string>& inner) {
  // An empty string still makes a root element without children, so the cases can tell an empty
  // copy from a missing one.
  if (!inner) return nullptr;
  auto root = Common::Registry::LoadXmlData("<registry name=\"x\">" + *inner + "</registry>");
  // A text that fails to parse also returns null, which the merge would take for a missing copy;
  // this message is what tells the two apart.
  EXPECT_TRUE(root) << *inner;
  return root;
}

// The first three fields are the inputs and merged is the text Describe gives for the result:
// values as name=type:"data", keys as name{...}, with a space between neighbours.
struct MergeCase {
  const char* what;
  std::optional<std::string> loaded, memory, disk;
  const char* merged;
};

TEST(MergeTest, TableOfCases) {
  const std::optional<std::string> none;
  // For an entry in the loaded copy, being gone from either other copy removes it. If all three
  // hold it, a difference between loaded and memory, in data or type, makes memory win; otherwise
  // disk does. So 1, 2, 3 gives 2, but 1, 1, 3 gives 3. An entry not loaded is taken from either
  // side, with memory first when both added it.
  const MergeCase cases[] = {
      // Values.
      {"deleted here, changed on disk", V("V", "1"), "", V("V", "2"), ""},
      {"deleted here and on disk", V("V", "1"), "", "", ""},
      {"added here", "", V("V", "1"), "", "V=TString:\"1\""},
      {"added here and on disk", "", V("N", "mine"), V("N", "theirs"), "N=TString:\"mine\""},
      {"added on disk", "", "", V("V", "1"), "V=TString:\"1\""},
      {"added on both sides, two names", "", V("A", "a"), V("B", "b"), "A=TString:\"a\" B=TString:\"b\""},
      {"changed here only", V("V", "1"), V("V", "2"), V("V", "1"), "V=TString:\"2\""},
      {"changed here and on disk", V("V", "1"), V("V", "2"), V("V", "3"), "V=TString:\"2\""},
      {"only read here, changed on disk", V("V", "1"), V("V", "1"), V("V", "3"), "V=TString:\"3\""},
      {"only read here, type changed on disk", V("V", "1"), V("V", "1"), V("V", "1", "Tdword"), "V=Tdword:\"1\""},
      {"type changed here only", V("V", "1"), V("V", "1", "Tdword"), V("V", "1"), "V=Tdword:\"1\""},
      {"read here, unchanged anywhere", V("V", "1"), V("V", "1"), V("V", "1"), "V=TString:\"1\""},
      {"only read here, deleted on disk", V("V", "1"), V("V", "1"), "", ""},
      {"changed here, deleted on disk", V("V", "1"), V("V", "2"), "", ""},
      {"names differing in case are two values", "", V("Abc", "m"), V("abc", "d"),
       "Abc=TString:\"m\" abc=TString:\"d\""},
      {"first save: no loaded copy, no disk copy", none,
       K("kb", "") + V("b", "2") + K("ka", V("z", "9") + V("y", "8")) + V("a", "1"), none,
       "a=TString:\"1\" b=TString:\"2\" ka{y=TString:\"8\" z=TString:\"9\"} kb{}"},
      {"no disk copy: what was loaded goes, what was added stays", V("V", "1"), V("V", "1") + V("W", "2"), none,
       "W=TString:\"2\""},
      {"a value without type keeps an empty one", "", "<value name=\"V\">\"1\"</value>", "", "V=:\"1\""},
      {"a value's extra content is dropped", "", "<value name=\"V\" type=\"TString\" x=\"1\">\"1\"<i/>tail</value>", "",
       "V=TString:\"1\""},
      {"without a name attribute nothing is kept", "", "<value type=\"TString\">\"1\"</value>", "", ""},
      {"duplicates: the last one of a copy counts", "", V("D", "first") + V("D", "last"), "", "D=TString:\"last\""},
      // Keys.
      {"key deleted here, changed on disk", K("K", V("a", "1")), "", K("K", V("a", "2")), ""},
      {"key deleted on disk, changed here", K("K", V("a", "1")), K("K", V("a", "2")), "", ""},
      {"key added here", "", K("K", V("a", "1")), "", "K{a=TString:\"1\"}"},
      {"key added on disk", "", "", K("K", V("a", "1")), "K{a=TString:\"1\"}"},
      {"key in all three: contents merged", K("K", V("x", "1")), K("K", V("x", "1") + V("a", "mine")),
       K("K", V("x", "2") + V("b", "theirs")), "K{a=TString:\"mine\" b=TString:\"theirs\" x=TString:\"2\"}"},
      {"nested deletion inside a kept key", K("K", K("Sub", "") + V("v", "1")), K("K", V("v", "1")),
       K("K", K("Sub", V("s", "1")) + V("v", "1")), "K{v=TString:\"1\"}"},
      {"key names differing in case are two keys", "", K("Key", ""), K("key", ""), "Key{} key{}"},
      {"a key and a value of one name", "", K("N", "") + V("N", "1"), "", "N=TString:\"1\" N{}"},
  };
  for (const MergeCase& c : cases) {
    auto loaded = Copy(c.loaded), memory = Copy(c.memory), disk = Copy(c.disk);
    xml_parser::tag out("registry");
    // The merge gets bare pointers, so the three owners above must outlive the call; the result is
    // built below the empty out element.
    Common::Registry::MergeXmlRegistryDataRecursive(loaded.get(), memory.get(), disk.get(), &out);
    EXPECT_EQ(Describe(&out), c.merged) << c.what;
  }
}

// The inputs make the merge drop, add and take over: V is gone from disk, K is new in memory and W
// is new on disk.
TEST(MergeTest, InputCopiesAreLeftAsTheyWere) {
  auto loaded = Copy(V("V", "1")), memory = Copy(V("V", "2") + K("K", "")), disk = Copy(V("W", "3"));
  // The bars keep the three texts apart, so an entry moved from one copy into its neighbour still
  // changes the string.
  const std::string before = Describe(loaded.get()) + "|" + Describe(memory.get()) + "|" + Describe(disk.get());
  xml_parser::tag out("registry");
  Common::Registry::MergeXmlRegistryDataRecursive(loaded.get(), memory.get(), disk.get(), &out);
  EXPECT_EQ(Describe(loaded.get()) + "|" + Describe(memory.get()) + "|" + Describe(disk.get()), before);
}

}  // namespace
