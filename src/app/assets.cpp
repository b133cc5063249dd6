/*
 * Turns a request URI into a reply from the embedded file table, and judges which URLs the window
 * may open or load. serve_settings_page checks the origin; serve_asset then reduces the URI to a
 * table key, picks a file and, for HTML, writes one nonce into both the body and the policy, which
 * must agree for the browser to accept the style element. The link and navigation rules are plain
 * tests on the URL text and keep no state.
 */
#include "app/assets.h"

#include <algorithm>
#include <array>
#include <random>

#include "app/config.h"
#include "core/base64.h"

namespace ondrel::app {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Lowers only `text`, so `prefix` must already be in lower case.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

const EmbeddedFile* find_key(std::span<const EmbeddedFile> table, std::string_view key) {
  const auto it = std::find_if(table.begin(), table.end(), [&](const EmbeddedFile& f) { return f.key == key; });
  return it == table.end() ? nullptr : &*it;
}

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, or the loop would never end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

std::string asset_key_from_uri(std::string_view uri) {
  std::string_view path = uri;
  if (const std::size_t scheme = path.find("://"); scheme != std::string_view::npos) {
    path = path.substr(scheme + 3);
    const std::size_t slash = path.find('/');
    // A URI that ends at the host leaves an empty path, and its key becomes "/".
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  // Cut before decoding, so that an encoded "%3F" or "%23" stays part of the file name.
  path = path.substr(0, path.find_first_of("?#"));

  std::string key = "/";
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    // A "%" without two hex digits after it is kept: "/a%20b" gives "/a b", but "/a%2" stays
    // "/a%2".
    if (c == '%' && i + 2 < path.size()) {
      const int hi = hex_value(path[i + 1]);
      const int lo = hex_value(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        c = static_cast<char>(hi * 16 + lo);
        i += 2;
      }
    }
    if (key.size() == 1 && key[0] == '/' && c == '/') continue;  // one leading slash
    key += c;
  }
  return key;
}

const EmbeddedFile* resolve_asset(std::span<const EmbeddedFile> table, std::string_view key) {
  if (const EmbeddedFile* file = find_key(table, key)) return file;
  const std::string with_html = std::string(key) + ".html";
  if (const EmbeddedFile* file = find_key(table, with_html)) return file;
  return find_key(table, "/index.html");
}

std::string_view mime_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kTypes = {{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  // Only the last path segment is searched, so the dot in "/v1.2/readme" does not count as an
  // extension.
  const std::size_t slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), ascii_lower);
  for (const auto& [suffix, type] : kTypes) {
    if (ext == suffix) return type;
  }
  return "application/octet-stream";
}

std::string content_security_policy_with_nonce(std::string_view nonce) {
  const std::string source = " 'nonce-" + std::string(nonce) + "'";
  std::string policy(kContentSecurityPolicy);
  // Directives are separated by ";"; the nonce goes at the end of style-src.
  std::size_t start = 0;
  while (start < policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string::npos) end = policy.size();
    std::size_t name = start;
    while (name < end && policy[name] == ' ') ++name;
    const std::string_view directive = std::string_view(policy).substr(name, end - name);
    // The space after the name keeps longer names such as "style-src-elem" from matching.
    if (directive == "style-src" || directive.starts_with("style-src ")) {
      // Inserted before the ";": "style-src 'self'; img-src x" becomes "style-src 'self'
      // 'nonce-N'; img-src x".
      policy.insert(end, source);
      return policy;
    }
    start = end + 1;
  }
  // A policy with no style-src gets one that holds the nonce alone.
  return policy + "; style-src" + source;
}

std::string new_style_nonce() {
  std::random_device random;
  std::string bytes(16, '\0');
  // Four draws fill the 16 bytes, each giving four, low byte first.
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const unsigned value = random();
    for (std::size_t j = 0; j < 4 && i + j < bytes.size(); ++j) bytes[i + j] = static_cast<char>(value >> (8 * j));
  }
  return core::base64_encode(bytes);
}

std::optional<AssetResponse> serve_asset(std::span<const EmbeddedFile> table, std::string_view uri,
                                         std::string_view nonce) {
  const EmbeddedFile* file = resolve_asset(table, asset_key_from_uri(uri));
  if (file == nullptr) return std::nullopt;
  AssetResponse response;
  response.key = file->key;
  // Typed by the file found, not the key asked for: a missing "/x.js" that falls back to
  // "/index.html" goes out as text/html.
  response.mime_type = mime_type_for(file->key);
  response.body.assign(reinterpret_cast<const char*>(file->bytes.data()), file->bytes.size());
  if (response.mime_type == "text/html") {
    replace_all(response.body, kStyleNoncePlaceholder, nonce);
    response.content_security_policy = content_security_policy_with_nonce(nonce);
  }
  return response;
}

std::optional<platform::PageResponse> serve_settings_page(std::string_view uri) {
  // Needed before the lookup, since resolve_asset falls back to the index page and would answer
  // for a foreign origin too.
  if (!is_own_page(uri)) return std::nullopt;
  auto asset = serve_asset(app_context().assets, uri, new_style_nonce());
  if (!asset) return std::nullopt;
  return platform::PageResponse{std::move(asset->mime_type), std::move(asset->body),
                                std::move(asset->content_security_policy)};
}

bool is_openable_link(std::string_view url) {
  // Unsigned, so that bytes from 0x80 up pass; as negative chars they would fall under the 0x20
  // limit.
  for (const unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  for (const std::string_view prefix : {"http://", "https://", "mailto:", "tel:"}) {
    // No two prefixes can match the same URL, so the first match decides: "tel:" alone is refused,
    // "TEL:1" passes.
    if (starts_with_ci(url, prefix)) return url.size() > prefix.size();
  }
  return false;
}

bool is_own_page(std::string_view url) {
  const std::string_view origin = kAssetOrigin;
  if (!url.starts_with(origin)) return false;
  const std::string_view rest = url.substr(origin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

NavigationDecision decide_navigation(std::string_view url, NavigationKind kind) {
  switch (kind) {
    case NavigationKind::NewWindow:
      return is_openable_link(url) ? NavigationDecision::OpenInBrowser : NavigationDecision::Refuse;
    case NavigationKind::SubFrame:
      if (url == "about:blank") return NavigationDecision::Allow;
      [[fallthrough]];
    case NavigationKind::MainFrame:
      return is_own_page(url) ? NavigationDecision::Allow : NavigationDecision::Refuse;
  }
  // Reached only by a value outside the enum, as every case above returns.
  return NavigationDecision::Refuse;
}

}  // namespace ondrel::app
