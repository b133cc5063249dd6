#pragma once
// The user's preferred language, read the way the C library chooses the language of
// messages: the first of LANGUAGE (a colon-separated list; its first entry), LC_ALL,
// LC_MESSAGES and LANG that is set and not empty, turned into a language tag
// ("ko_KR.UTF-8" -> "ko-KR", "de_DE@euro" -> "de-DE"). The "C" and "POSIX" locales name no
// language.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel::server::system {

// The tag of one locale name; none for "C", "POSIX" (with or without a codeset) and for
// names that are not of the form language[_territory][.codeset][@modifier].
std::optional<std::string> language_tag(std::string_view locale_name);

// The preferred language from the environment `getenv` reads (the process's by default);
// none when no variable names a language.
std::optional<std::string> preferred_language(
    const std::function<const char*(const char*)>& getenv = nullptr);

}  // namespace ondrel::server::system
