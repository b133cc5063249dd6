/*
 * Checks how POSIX locale settings turn into a language tag, first for single names and then for a
 * whole environment. The second step takes the environment as a lookup function, so the tests can
 * pass a map and leave the process's variables alone.
 */
#include "server/system/locale.h"

#include <gtest/gtest.h>

#include <map>

namespace ondrel::server::system {
namespace {

TEST(Locale, NamesBecomeLanguageTags) {
  struct Case {
    const char* name;
    std::optional<std::string> tag;
  };
  // What follows a dot or an at sign is cut off. A region is two letters or three digits, so
  // es_419 passes but en_USA does not.
  const Case cases[] = {
      {"ko_KR.UTF-8", "ko-KR"}, {"en_US", "en-US"},  {"de_DE@euro", "de-DE"}, {"fr", "fr"},
      {"ja_JP.eucJP", "ja-JP"}, {"es_419", "es-419"}, {"pt_BR.utf8@x", "pt-BR"},
      {"C", std::nullopt},      {"C.UTF-8", std::nullopt}, {"POSIX", std::nullopt},
      {"", std::nullopt},       {"x", std::nullopt},    {"en_", std::nullopt},  {"en_USA", std::nullopt},
      {"../etc", std::nullopt}, {"e1_US", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(language_tag(c.name), c.tag);
  }
}

TEST(Locale, FirstVariableThatIsSetDecides) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::optional<std::string> expected;
  };
  // LANGUAGE comes first, then LC_ALL, LC_MESSAGES and LANG. Empty values and empty list items are
  // skipped, but POSIX in LC_ALL counts as set and stops the search before LANG.
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"LANG", "ko_KR.UTF-8"}}, "ko-KR"},
      {{{"LANG", "C"}}, std::nullopt},
      {{{"LANG", "en_GB.UTF-8"}, {"LC_MESSAGES", "fr_FR.UTF-8"}}, "fr-FR"},
      {{{"LANG", "en_GB"}, {"LC_MESSAGES", "fr_FR"}, {"LC_ALL", "de_DE"}}, "de-DE"},
      {{{"LC_ALL", "de_DE"}, {"LANGUAGE", "ja_JP:en_US"}}, "ja-JP"},
      {{{"LC_ALL", "de_DE"}, {"LANGUAGE", ":pt_BR:en"}}, "pt-BR"},
      {{{"LANGUAGE", ""}, {"LC_ALL", ""}, {"LANG", "it_IT"}}, "it-IT"},
      {{{"LC_ALL", "POSIX"}, {"LANG", "it_IT"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Absent variables give null, as the real getenv does, while empty ones give an empty string.
    // The pointers stay valid because they refer to strings in the case table.
    auto getenv = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(preferred_language(getenv), c.expected) << ::testing::PrintToString(c.env);
  }
}

}  // namespace
}  // namespace ondrel::server::system
