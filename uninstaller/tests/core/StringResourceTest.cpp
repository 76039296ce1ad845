// String resources and the ICU data hook load through the resource
// provider; each case runs in a child process, because the string-resource
// file and the resource module are opened once per process.
#include "core/StringResource.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "WideText.h"
#include "core/IcuDataHook.h"
#include "core/ResourceProvider.h"
#include "support/ChildProcess.h"
#include "support/FakeResourceProvider.h"

namespace {

using UninstallerTest::W;

// A loader whose module holds a "resource.xml" with two strings.
class XmlProvider : public UninstallerTest::FakeResourceProvider {
 public:
  explicit XmlProvider(bool hasXml) : hasXml_(hasXml) {
    strings_["Title"] = W(u"Halvstone \u00e9dition");
    strings_["Empty"] = W(u"");
  }

  // Counts the attempt before deciding, so refused opens are counted as well. The provider's own
  // address serves as the handle, and only for the module that this fake handed out.
  ResourceApi::XmlHandle* OpenXml(ResourceApi::ModuleHandle* module, const char* name) override {
    ++xmlOpens;
    lastXmlName = name;
    return hasXml_ && module == Module() ? reinterpret_cast<ResourceApi::XmlHandle*>(this) : nullptr;
  }
  // A missing name gives null, while an empty string gives a pointer to its zero unit, so callers
  // can tell the two apart. The pointers lead into strings_ and stay valid while the provider
  // lives and its map is left unchanged.
  const unsigned short* GetXmlString(ResourceApi::XmlHandle* handle, const char* name) override {
    if (handle != reinterpret_cast<ResourceApi::XmlHandle*>(this)) return nullptr;
    auto it = strings_.find(name);
    return it == strings_.end() ? nullptr : it->second.c_str();
  }

  int xmlOpens = 0;
  std::string lastXmlName;

 private:
  const bool hasXml_;
  std::map<std::string, Common::String> strings_;
};

// Every failed check returns its own number as the child's exit code, so the code names the check
// that failed.
TEST(StringResourceTest, StringsComeFromResourceXmlOpenedOnce) {
  UninstallerTest::ChildResult child = UninstallerTest::RunInChild([] {
    XmlProvider provider(true);
    Common::SetResourceProvider(&provider);
    const unsigned short* title = LoadStringResource("Title");
    if (title == nullptr || Common::String(title) != W(u"Halvstone \u00e9dition")) return 10;
    const unsigned short* empty = LoadStringResource("Empty");
    if (empty == nullptr || *empty != 0) return 11;
    if (LoadStringResource("Missing") != nullptr) return 12;
    if (LoadStringResource(nullptr) != nullptr) return 13;
    // Compares addresses: a repeated lookup must give the same pointer, not a fresh copy of the
    // text.
    if (LoadStringResource("Title") != title) return 14;  // the same text, owned by the handle
    if (LoadStringResourceText("Title") != W(u"Halvstone \u00e9dition")) return 17;
    if (!LoadStringResourceText("Missing").empty()) return 18;
    if (provider.xmlOpens != 1) return 15;
    if (provider.lastXmlName != "resource.xml") return 16;
    return 0;
  });
  EXPECT_EQ(child.exitCode, 0) << child.output;
}

TEST(StringResourceTest, MissingFileGivesNullAndIsNotOpenedAgain) {
  UninstallerTest::ChildResult child = UninstallerTest::RunInChild([] {
    XmlProvider provider(false);
    Common::SetResourceProvider(&provider);
    // The repeated and the different name both have to be answered without a second attempt, so
    // the failure to open is remembered for the file and not for one name.
    for (const char* name : {"Title", "Title", "Other"}) {
      if (LoadStringResource(name) != nullptr) return 10;
    }
    return provider.xmlOpens == 1 ? 0 : 11;
  });
  EXPECT_EQ(child.exitCode, 0) << child.output;
}

TEST(IcuDataHookTest, MapsDataFromTheResourceModule) {
  UninstallerTest::ChildResult child = UninstallerTest::RunInChild([] {
    UninstallerTest::FakeResourceProvider provider;
    provider.SetFile("icudt38l.dat", std::string(24, 'd'));
    provider.SetFile("coll_root.res", std::string(100, 'r'));
    // One byte less than the 24 of the first file, which is accepted below: the two sit on either
    // side of the smallest size that can be mapped.
    provider.SetFile("small.res", std::string(23, 's'));
    Common::SetResourceProvider(&provider);

    IcuDataMemory memory = {};
    // Refused are a null path, a path without the leading "./", a path below the .dat name,
    // another folder, a file that is too short and one that does not exist. The third and fourth
    // show that the folder must be icudt38l, even though coll_root.res is there.
    for (const char* refused : {static_cast<const char*>(nullptr), "icudt38l.dat", "./icudt38l.dat/x",
                                "./other/coll/root.res", "./icudt38l/small.res", "./icudt38l/missing.res"}) {
      if (uprv_mapFile_3_8(&memory, refused)) return 10;
      if (memory.pHeader != nullptr || memory.length != 0) return 11;
    }
    if (!uprv_mapFile_3_8(&memory, "./icudt38l.dat")) return 12;
    // The three pointers hold the same address, and unmapping has to reset them together with the
    // length.
    if (memory.length != 24 || memory.pHeader != memory.mapAddr || memory.map != memory.mapAddr) return 13;
    if (static_cast<const char*>(memory.pHeader)[0] != 'd') return 14;
    uprv_unmapFile_3_8(&memory);
    if (memory.pHeader != nullptr || memory.mapAddr != nullptr || memory.map != nullptr || memory.length != 0)
      return 15;
    // A second call finds null pointers left by the first, so it must not release the buffer
    // again.
    uprv_unmapFile_3_8(&memory);  // no buffer: left alone
    uprv_unmapFile_3_8(nullptr);

    // The part after "./icudt38l/" is the file name once its slash is replaced: "coll/root.res" is
    // looked up as "coll_root.res".
    if (!uprv_mapFile_3_8(&memory, "./icudt38l/coll/root.res")) return 16;  // "/" read as "_"
    if (memory.length != 100 || static_cast<const char*>(memory.pHeader)[0] != 'r') return 17;
    uprv_unmapFile_3_8(&memory);
    return 0;
  });
  EXPECT_EQ(child.exitCode, 0) << child.output;
}

}  // namespace
