#pragma once
// application/x-www-form-urlencoded parsing as the WHATWG URL standard gives it: pairs
// split at "&" (empty pieces skipped), name and value split at the first "=", "+" read as a
// space, percent escapes decoded (a malformed escape stays as it is), then UTF-8 decoded with
// invalid sequences replaced by U+FFFD.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondrel::server {

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

}  // namespace ondrel::server
