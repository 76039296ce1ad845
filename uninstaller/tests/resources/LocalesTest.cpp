/*
 * Checks how locale names become the list of languages to look up: single names are mapped to
 * supported ones, the environment gives the detected list, and that list is completed with
 * fallbacks. Each test runs a table of inputs and exact results, in which order, repeats and empty
 * entries count. The environment test sets or unsets all the variables it uses for every case, so
 * the machine's own language settings don't leak in.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resources/ResourceApi.h"
#include "support/ScopedEnvironment.h"

namespace {

using List = std::vector<std::string>;

TEST(Locales, ToSupportedLocale) {
  struct Case {
    const char* locale;
    const char* supported;
  };
  const Case cases[] = {
      {"zh_Hant_HK", "zh_TW"},
      {"zh_Hant_TW", "zh_TW"},
      {"zh_Hans_CN", "zh"},
      {"zh_HK", "zh_TW"},
      {"zh_MO", "zh_TW"},
      {"en_GB", "en_UK"},
      {"en_UK", "en_UK"},
      {"en_US", "en"},
      {"de_CH", "de"},
      {"pt_BR", "pt"},
      {"fr", "fr"},
      {"f", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Common::ToSupportedLocale(c.locale), c.supported) << c.locale;
  EXPECT_EQ(Common::ToSupportedLocale(nullptr), "");
}

TEST(Locales, DetectionFromTheEnvironment) {
  struct Case {
    const char* label;
    const char* list;      // KORVANE_LANGUAGE_LIST, null: unset
    const char* language;  // LANGUAGE
    const char* lcAll;
    const char* lang;
    List detected;
  };
  // 64 letters are one more than the 63 bytes an item may have, so only "en" is left of this list.
  static const std::string tooLong = std::string(64, 'x') + ";en";
  // A regional name is followed by its plain language once its run ends: "zh_TW:zh_HK" gives zh_TW
  // twice, then zh, before LANG adds en.
  const Case cases[] = {
      {"nothing set", nullptr, nullptr, nullptr, nullptr, {}},
      {"empty items count", "de-CH;;fr", nullptr, nullptr, nullptr, {"de", "", "fr"}},
      {"regional runs get their language",
       "zh-TW;en-GB;de",
       nullptr,
       nullptr,
       nullptr,
       {"zh_TW", "zh", "en_UK", "en", "de"}},
      {"list then preferred languages", "fr", "es-419:de-DE", nullptr, nullptr, {"fr", "es", "de"}},
      {"LANG with codeset and modifier", nullptr, nullptr, nullptr, "de_CH.UTF-8@euro", {"de"}},
      {"LANGUAGE before LANG", nullptr, "zh_TW:zh_HK", nullptr, "en_US.UTF-8", {"zh_TW", "zh_TW", "zh", "en"}},
      {"LC_ALL wins over LANG", nullptr, nullptr, "pt_BR.UTF-8", "de_DE", {"pt"}},
      {"C and POSIX skipped", nullptr, "C:POSIX", "C", "de_DE", {}},
      {"items over 63 bytes skipped", tooLong.c_str(), nullptr, nullptr, nullptr, {"en"}},
      {"one-byte item maps to empty", "x;de", nullptr, nullptr, nullptr, {"", "de"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    UninstallerTest::ScopedEnvironment environment;
    auto set = [&](const char* name, const char* value) {
      // Null removes the variable, which isn't the same as setting it to an empty text.
      if (value) {
        environment.Set(name, value);
      } else {
        environment.Unset(name);
      }
    };
    set("KORVANE_LANGUAGE_LIST", c.list);
    set("LANGUAGE", c.language);
    set("LC_ALL", c.lcAll);
    set("LC_MESSAGES", nullptr);
    set("LANG", c.lang);
    EXPECT_EQ(Common::AutodetectLocales(), c.detected);
  }
}

TEST(Locales, LocaleListWithFallbacks) {
  struct Case {
    List detected;
    List list;
  };
  // Fallbacks go to the end and only if missing: zh_TW adds zh, while pt_BR adds nothing because
  // pt is there. Repeats are dropped, a first empty entry stays, and a list with nothing but empty
  // entries becomes en.
  const Case cases[] = {
      {{"es", "de"}, {"es", "de", "es_ES"}},
      {{"zh_TW", "zh", "en"}, {"zh_TW", "zh", "en"}},
      {{"zh_TW", "pt_BR", "pt"}, {"zh_TW", "pt_BR", "pt", "zh"}},
      {{"de", "", "fr", ""}, {"de", "", "fr"}},
      {{}, {"en"}},
      {{"", ""}, {"en"}},
      {{"de", "de"}, {"de"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Common::MakeLocaleList(c.detected), c.list);
}

}  // namespace
