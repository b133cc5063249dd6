/*
 * Cuts a locale name down to its language and territory, checks their shape and joins them with a
 * hyphen. The environment lookup picks one variable and passes its value through that conversion.
 * The first non-empty value decides alone: LC_ALL=C with LANG=ko_KR gives no language, not
 * "ko-KR".
 */
#include "server/system/locale.h"

#include <cstdlib>

namespace ondrel::server::system {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_of(std::string_view s, bool (*pred)(char)) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> language_tag(std::string_view name) {
  // A missing separator gives npos, which keeps the whole name. "sr_RS.UTF-8@latin" becomes
  // "sr_RS.UTF-8", then "sr_RS".
  name = name.substr(0, name.find('@'));
  name = name.substr(0, name.find('.'));
  if (name == "C" || name == "POSIX") return std::nullopt;
  std::string_view language = name.substr(0, name.find('_'));
  if (language.size() < 2 || language.size() > 8 || !all_of(language, is_alpha)) return std::nullopt;
  std::string tag(language);
  // Shorter only when an underscore was found, so the +1 skips exactly that. "es_419" gives
  // "es-419"; "ko_" leaves an empty territory and is refused.
  if (language.size() < name.size()) {
    std::string_view territory = name.substr(language.size() + 1);
    bool alpha2 = territory.size() == 2 && all_of(territory, is_alpha);
    bool digit3 = territory.size() == 3 && all_of(territory, is_digit);
    if (!alpha2 && !digit3) return std::nullopt;
    tag += '-';
    tag += territory;
  }
  return tag;
}

std::optional<std::string> preferred_language(const std::function<const char*(const char*)>& getenv) {
  auto read = [&](const char* var) -> std::string_view {
    const char* v = getenv ? getenv(var) : std::getenv(var);
    return v == nullptr ? std::string_view{} : std::string_view{v};
  };
  for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string_view value = read(var);
    // "::de:en" yields "de"; a value of colons alone becomes empty and falls through to LC_ALL.
    if (var == std::string_view("LANGUAGE")) {
      while (value.starts_with(':')) value.remove_prefix(1);
      value = value.substr(0, value.find(':'));
    }
    if (!value.empty()) return language_tag(value);
  }
  return std::nullopt;
}

}  // namespace ondrel::server::system
