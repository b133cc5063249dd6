#include "app/config.h"

#include <pthread.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "core/files.h"

namespace ondrel::app {

namespace {

std::optional<unsigned> parse_number(std::string_view part) {
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

struct ContextThread {
  const ContextBuilder* builder;
  std::expected<AppContext, std::string> result = std::unexpected(std::string("not run"));
};

void* run_context_thread(void* arg) {
  auto* job = static_cast<ContextThread*>(arg);
  pthread_setname_np(pthread_self(), "ondrel-context");
  try {
    job->result = (*job->builder)();
  } catch (const std::exception& e) {
    job->result = std::unexpected(std::string(e.what()));
  }
  return nullptr;
}

}  // namespace

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  unsigned* fields[] = {&version.major, &version.minor, &version.patch};
  std::string_view rest = text;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = i < 2 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos) return std::unexpected("invalid version \"" + std::string(text) + "\"");
    const auto number = parse_number(rest.substr(0, dot));
    if (!number) return std::unexpected("invalid version \"" + std::string(text) + "\"");
    *fields[i] = *number;
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view();
  }
  return version;
}

bool is_valid_dev_url(std::string_view text) {
  std::string_view rest;
  if (text.starts_with("http://")) rest = text.substr(7);
  else if (text.starts_with("https://")) rest = text.substr(8);
  else return false;
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    const auto port = parse_number(authority.substr(colon + 1));
    if (!port || *port == 0 || *port > 65535) return false;
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return false;
  for (char c : authority) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  for (char c : rest) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::expected<AppContext, std::string> run_inner() {
  auto version = parse_semantic_version(kVersion);
  if (!version) return std::unexpected(version.error());
  if (!is_valid_dev_url(kDevUrl)) return std::unexpected("invalid development address \"" + std::string(kDevUrl) + "\"");
  const WindowIcon icon = embedded_window_icon();
  if (icon.width != 32 || icon.height != 32 || icon.rgba.size() != 32u * 32u * 4u)
    return std::unexpected(std::string("the window icon is not 32 x 32 RGBA"));

  AppContext context;
  context.product_name = kProductName;
  context.version = kVersion;
  context.identifier = kIdentifier;
  context.package = PackageInfo{std::string(kPackageName), *version, "", ""};
  context.dev_url = kDevUrl;
  context.content_security_policy = kContentSecurityPolicy;
  context.deep_link_schemes = {std::string(kDeepLinkScheme)};
  context.bundle_icons.assign(kBundleIcons.begin(), kBundleIcons.end());
  context.default_window_icon = icon;
  context.plugins = json{{"deep-link", {{"desktop", {{"schemes", json::array({kDeepLinkScheme})}}}}}};
  context.permissions = {PermissionGrant{std::string(kSettingsLabel), std::string(kShellOpenPermission)}};
  context.assets = embedded_files();
  return context;
}

std::expected<AppContext, std::string> build_context_on_thread(const ContextBuilder& builder) {
  ContextThread job{&builder};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextThreadStackBytes);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, run_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected("cannot create a thread with an 8 MiB stack: " + core::os_error_text(rc));
  pthread_join(thread, nullptr);
  if (!job.result) return std::unexpected("creating the compiled-in context failed: " + job.result.error());
  return std::move(job.result);
}

AppContext load_context_or_exit(const ContextBuilder& builder) {
  auto context = build_context_on_thread(builder);
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    std::fflush(stderr);
    std::exit(kStartupFailureExitStatus);
  }
  return std::move(*context);
}

}  // namespace ondrel::app
