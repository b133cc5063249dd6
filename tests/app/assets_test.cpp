/*
 * Follows a request from the settings window: its address is cut down to a key, the key picks an
 * embedded file, and the file becomes a response with a MIME type and, for HTML, a nonce placed in
 * both body and policy. Lookup and serving run first on a small hand-written table, so the
 * expected results are fixed. The later tests use the files built into the program, and the parts
 * that need the built page skip themselves when it is absent. The last two tests cover which links
 * go to the browser and which navigations may stay in the window.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <set>
#include <string>

#include "app/assets.h"
#include "app/config.h"
#include "core/base64.h"

namespace ondrel::app {
namespace {

// The policy as the agent must send it, byte for byte.
constexpr std::string_view kExpectedPolicy = "default-src 'self'; script-src 'self'; connect-src 'self' http://localhost:21212 http://127.0.0.1:21212; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:";

// The span only views the text, so it must be given string literals, which live as long as the
// program. The terminating zero is left out, and strlen would cut the bytes short at an embedded
// zero.
std::span<const std::uint8_t> bytes_of(const char* text) {
  return {reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)};
}

// Keys are in ascending order, as the embedded table's are checked to be. "/about" exists both
// with and without ".html" to show which wins, and the index page holds the placeholder twice to
// show that each occurrence is replaced.
const EmbeddedFile kTable[] = {
    {"/about", bytes_of("about-plain")},
    {"/about.html", bytes_of("about-html")},
    {"/docs.html", bytes_of("<p nonce=\"__ONDREL_STYLE_NONCE__\">docs</p>")},
    {"/index.html", bytes_of("<style nonce=\"__ONDREL_STYLE_NONCE__\"></style><b nonce=\"__ONDREL_STYLE_NONCE__\">")},
    {"/logo.png", bytes_of("\x89PNG")},
};

TEST(AssetLookup, PathThenHtmlThenIndex) {
  const std::pair<const char*, const char*> cases[] = {
      {"/about", "/about"},             // the path itself wins over path + ".html"
      {"/docs", "/docs.html"},          // then path + ".html"
      {"/docs.html", "/docs.html"},
      {"/missing", "/index.html"},      // then the page
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/none.js", "/index.html"},
      {"/logo.png", "/logo.png"},
      {"/LOGO.PNG", "/index.html"},     // keys are case-sensitive
  };
  for (const auto& [key, want] : cases) {
    const EmbeddedFile* file = resolve_asset(kTable, key);
    // Stops the test here on null, since the next line dereferences the pointer.
    ASSERT_NE(file, nullptr) << key;
    EXPECT_EQ(file->key, want) << key;
  }
  // The fallback is itself an entry of the table, so without "/index.html" a missing key gives
  // null, and serving gives no response at all.
  const EmbeddedFile no_page[] = {{"/logo.png", bytes_of("x")}};
  EXPECT_EQ(resolve_asset(no_page, "/missing"), nullptr);
  EXPECT_EQ(serve_asset(no_page, "ondrel-app://localhost/missing", "n"), std::nullopt);
}

// The path ends at whichever of '?' and '#' comes first, so "/docs#a?b" gives "/docs". Valid
// escapes are decoded ("%64" is 'd'), a doubled leading slash becomes one, and a missing leading
// slash is added. An address without a scheme is taken as a path.
TEST(AssetLookup, KeyFromUri) {
  const std::pair<const char*, const char*> cases[] = {
      {"ondrel-app://localhost/", "/"},
      {"ondrel-app://localhost", "/"},
      {"ondrel-app://localhost/index.html", "/index.html"},
      {"ondrel-app://localhost/docs?x=1#top", "/docs"},
      {"ondrel-app://localhost/docs#a?b", "/docs"},
      {"ondrel-app://localhost/%64ocs", "/docs"},
      {"ondrel-app://localhost/a%2", "/a%2"},       // broken escapes stay as they are
      {"ondrel-app://localhost/a%zz", "/a%zz"},
      {"ondrel-app://localhost//logo.png", "/logo.png"},
      {"/assets/x.js", "/assets/x.js"},
      {"index.html", "/index.html"},
  };
  for (const auto& [uri, want] : cases) EXPECT_EQ(asset_key_from_uri(uri), want) << uri;
}

// The extension is matched without regard to case, unlike the table keys. It must belong to the
// last path segment: the dot in "/dir.v1/file" does not count, so that key gets the general binary
// type.
TEST(AssetLookup, MimeTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},     {"/assets/index-C3qo-10h.js", "text/javascript"},
      {"/x.mjs", "text/javascript"},    {"/logo.png", "image/png"},
      {"/LOGO.PNG", "image/png"},       {"/a/b.css", "text/css"},
      {"/i.svg", "image/svg+xml"},      {"/f.woff2", "font/woff2"},
      {"/d.json", "application/json"},  {"/p.jpeg", "image/jpeg"},
      {"/favicon.ico", "image/vnd.microsoft.icon"},
      {"/README", "application/octet-stream"}, {"/dir.v1/file", "application/octet-stream"},
      {"/x.exe", "application/octet-stream"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(mime_type_for(key), want) << key;
}

TEST(ContentSecurityPolicy, CompiledInTextIsExact) {
  EXPECT_EQ(kContentSecurityPolicy, kExpectedPolicy);
  // The length is held separately, so an edit made alike to the policy and to the copy above still
  // fails here if it changes the size.
  EXPECT_EQ(kContentSecurityPolicy.size(), 182u);
}

// The nonce is added at the end of style-src, and '+', '/' and '=' go in unescaped, as base64
// nonces contain them. The other directives stay as they were.
TEST(ContentSecurityPolicy, NonceGoesIntoStyleSrc) {
  EXPECT_EQ(content_security_policy_with_nonce("abc+/="),
            "default-src 'self'; script-src 'self'; connect-src 'self' http://localhost:21212 "
            "http://127.0.0.1:21212; style-src 'self' 'unsafe-inline' 'nonce-abc+/='; img-src 'self' data:; "
            "font-src 'self' data:");
}

// 16 random bytes make 24 base64 characters: five groups of three bytes give 20, and the last byte
// gives four more with padding. A repeated nonce would leave the set smaller than 16.
TEST(ContentSecurityPolicy, FreshNoncePerCall) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    const std::string nonce = new_style_nonce();
    ASSERT_EQ(nonce.size(), 24u);
    const auto raw = core::base64_decode_strict(nonce);
    ASSERT_TRUE(raw) << nonce;
    EXPECT_EQ(raw->size(), 16u);
    seen.insert(nonce);
  }
  EXPECT_EQ(seen.size(), 16u);
}

TEST(ServeAsset, HtmlGetsTheNonceInBodyAndPolicy) {
  const auto page = serve_asset(kTable, "ondrel-app://localhost/", "N0nce");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->key, "/index.html");
  EXPECT_EQ(page->mime_type, "text/html");
  EXPECT_EQ(page->body, "<style nonce=\"N0nce\"></style><b nonce=\"N0nce\">");
  EXPECT_EQ(page->content_security_policy, content_security_policy_with_nonce("N0nce"));

  // The request names no extension, yet the nonce is filled in, so the HTML handling follows the
  // file that was found and not the address asked for.
  const auto docs = serve_asset(kTable, "ondrel-app://localhost/docs", "x");
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->body, "<p nonce=\"x\">docs</p>");

  // A file that is not HTML keeps its bytes unchanged and carries no policy, whatever nonce is
  // passed.
  const auto logo = serve_asset(kTable, "ondrel-app://localhost/logo.png", "unused");
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->mime_type, "image/png");
  EXPECT_EQ(logo->body, "\x89PNG");
  EXPECT_EQ(logo->content_security_policy, std::nullopt);
}

TEST(ServeAsset, EveryResponseHasItsOwnNonce) {
  if (!embedded_page_built()) GTEST_SKIP() << "the page was not built (no node/npm on the build machine)";
  const auto first = serve_settings_page("ondrel-app://localhost/");
  const auto second = serve_settings_page("ondrel-app://localhost/index.html");
  // Both responses must exist before their policies are dereferenced below.
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first->content_security_policy, *second->content_security_policy);
  EXPECT_NE(first->body, second->body);
  EXPECT_EQ(first->body.find(kStyleNoncePlaceholder), std::string::npos);
  const std::regex nonce_in_policy("'nonce-([A-Za-z0-9+/=]+)'");
  std::smatch m;
  // The nonce is read out of the policy and then looked for in the body, because a browser applies
  // the style element only if the two agree. The match refers into the policy string, so that
  // response has to outlive it.
  ASSERT_TRUE(std::regex_search(*first->content_security_policy, m, nonce_in_policy));
  EXPECT_NE(first->body.find("<style nonce=\"" + m[1].str() + "\">"), std::string::npos);
}

// Scheme and host must both match in full: "localhost.example" merely begins with the right host.
// A bare "/logo.png" is refused here, although the key function accepts it.
TEST(ServeAsset, TheSettingsPageServerAnswersOnlyTheWindowsOwnPages) {
  const auto logo = serve_settings_page("ondrel-app://localhost/logo.png");
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->mime_type, "image/png");
  EXPECT_EQ(logo->content_security_policy, std::nullopt);
  for (const char* url : {"https://example.com/logo.png", "ondrel-app://localhost.example/logo.png",
                          "ondrel://localhost/logo.png", "/logo.png", ""}) {
    EXPECT_FALSE(serve_settings_page(url).has_value()) << url;
  }
}

TEST(EmbeddedTable, HoldsThePageItsBundleAndTheLogo) {
  const auto table = embedded_files();
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.key < b.key; }));

  // The logo is checked before the skip below, so these checks run even on a machine that could
  // not build the page.
  const EmbeddedFile* logo = resolve_asset(table, "/logo.png");
  ASSERT_NE(logo, nullptr);
  // A non-null result is not enough: a missing logo would resolve to "/index.html", so the key is
  // compared too.
  ASSERT_EQ(logo->key, "/logo.png");
  // A PNG starts with 8 signature bytes, then 8 for the length and type of its header chunk, then
  // width and height at 4 bytes each, 24 in all.
  ASSERT_GE(logo->bytes.size(), 24u);
  const std::string_view head(reinterpret_cast<const char*>(logo->bytes.data()), 24);
  EXPECT_EQ(head.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  // The size is passed explicitly because the literal contains zeros. Each group of four is a
  // big-endian number: 0, 0, 1, 0 is 256.
  EXPECT_EQ(head.substr(16, 8), std::string_view("\0\0\1\0\0\0\1\0", 8));  // 256 x 256

  if (!embedded_page_built()) GTEST_SKIP() << "the page was not built (no node/npm on the build machine)";
  const EmbeddedFile* index = resolve_asset(table, "/index.html");
  ASSERT_NE(index, nullptr);
  ASSERT_EQ(index->key, "/index.html");
  const std::string html(reinterpret_cast<const char*>(index->bytes.data()), index->bytes.size());
  // The embedded page must still hold the placeholder, as it is replaced only when the page is
  // served.
  EXPECT_NE(html.find("<style nonce=\"__ONDREL_STYLE_NONCE__\">"), std::string::npos);
  EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);

  std::smatch m;
  // The script's file name has a part that is not fixed, so it is read from the page itself. This
  // proves that the page and the bundle belong together.
  ASSERT_TRUE(std::regex_search(html, m, std::regex(R"re(<script type="module" crossorigin src="(/assets/index-[A-Za-z0-9_-]+\.js)"></script>)re")))
      << html;
  const EmbeddedFile* bundle = resolve_asset(table, m[1].str());
  ASSERT_NE(bundle, nullptr);
  EXPECT_EQ(bundle->key, m[1].str());
  EXPECT_EQ(mime_type_for(bundle->key), "text/javascript");
  // A low bound that rules out an empty or stub bundle without tying the test to an exact size.
  EXPECT_GT(bundle->bytes.size(), 10000u);

  const auto page = serve_asset(table, "ondrel-app://localhost/no/such/page", "n");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->key, "/index.html");

  // The address the settings window opens on is served as the page and stays in the window.
  const auto window_page = serve_settings_page(kSettingsPageUrl);
  ASSERT_TRUE(window_page);
  EXPECT_EQ(window_page->mime_type, "text/html");
  EXPECT_NE(window_page->body.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_TRUE(window_page->content_security_policy);
  EXPECT_EQ(decide_navigation(kSettingsPageUrl, NavigationKind::MainFrame), NavigationDecision::Allow);
}

TEST(LinkRule, WhichLinksOpenInTheBrowser) {
  const std::pair<const char*, bool> cases[] = {
      {"https://www.figma.com/community", true},
      {"http://example.com", true},
      {"HTTPS://example.com/", true},
      {"mailto:someone@example.com", true},
      {"tel:+123", true},
      {"https://", false},
      {"mailto:", false},
      {"ftp://example.com", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ondrel://launch", false},
      {"ondrel-app://localhost/", false},
      {"data:text/html,hi", false},
      {"https://example.com/a b", false},
      {"https://example.com/\n", false},
      {" https://example.com", false},
      {"", false},
  };
  for (const auto& [url, openable] : cases) EXPECT_EQ(is_openable_link(url), openable) << url;
}

// The main frame stays on the app's own origin, and a subframe may also show "about:blank". A new
// window is not allowed in any of these cases: web, mail and phone links go to the browser, and
// the rest, the app's own address included, is refused.
TEST(LinkRule, NavigationDecisions) {
  using enum NavigationKind;
  using D = NavigationDecision;
  struct Case {
    const char* url;
    NavigationKind kind;
    D want;
  };
  const Case cases[] = {
      {"ondrel-app://localhost/", MainFrame, D::Allow},
      {"ondrel-app://localhost", MainFrame, D::Allow},
      {"ondrel-app://localhost/index.html?x#y", MainFrame, D::Allow},
      {"ondrel-app://localhost.evil/", MainFrame, D::Refuse},
      {"ondrel-app://other/", MainFrame, D::Refuse},
      {"https://www.figma.com/", MainFrame, D::Refuse},
      {"mailto:a@b.c", MainFrame, D::Refuse},
      {"http://localhost:21212/health", MainFrame, D::Refuse},
      {"about:blank", MainFrame, D::Refuse},
      {"about:blank", SubFrame, D::Allow},
      {"ondrel-app://localhost/x", SubFrame, D::Allow},
      {"https://www.figma.com/", SubFrame, D::Refuse},
      {"https://www.figma.com/", NewWindow, D::OpenInBrowser},
      {"tel:+123", NewWindow, D::OpenInBrowser},
      {"file:///etc/passwd", NewWindow, D::Refuse},
      {"ondrel-app://localhost/", NewWindow, D::Refuse},
      {"javascript:void(0)", NewWindow, D::Refuse},
  };
  // The kind is printed with the address because several addresses appear under more than one
  // kind.
  for (const Case& c : cases)
    EXPECT_EQ(decide_navigation(c.url, c.kind), c.want) << c.url << " kind " << static_cast<int>(c.kind);
}

}  // namespace
}  // namespace ondrel::app
