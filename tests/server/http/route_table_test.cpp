// The route table, guards and cross-origin layer through real sockets: each case sends one
// request on a fresh connection, checks the reply, and then checks that the connection is
// still usable (or was announced closed and is closed).

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/json.h"
#include "echo_handlers.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/server/test_server.h"

namespace ondrel::testing {
namespace {

// One request and the reply it must get. `run_case` sends the request bytes as they stand and
// compares status, body and allow-origin header, so a row needs no code of its own.
struct Case {
  std::string name;
  std::string request;
  int status;
  // The first character matters: an error body that doesn't start with `{` is taken for one of the
  // server's plain-text refusals, and its content type is checked too.
  std::string body;  // exact body; for handler replies the JSON text
  // Left empty, this demands that the header be absent; it does not skip the check.
  std::optional<std::string> allow_origin = std::nullopt;
};

// Builds the text expected from an echo handler out of the fields it reports. Bodies are compared
// as text, so a difference in formatting fails a case just as a wrong value does.
std::string echo(json fields) { return core::dump(fields); }

// Unknown paths, wrong methods, foreign hosts and foreign origins all get this same 405 text. A
// case expecting it shows that the request was refused, but not by which check.
const std::string kNotAllowed = "HTTP method not allowed";

class RouteTableTest : public ::testing::Test {
 protected:
  // All tests of this fixture share one server, started before the first and deleted after the
  // last. Tests that replace a handler therefore start a server of their own and don't use this
  // fixture.
  static void SetUpTestSuite() {
    server::ServerConfig config;
    config.linger_timeout = std::chrono::milliseconds(500);
    server_ = new TestServer(echo_routes(), config);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Sends the case, checks its reply, and that keep-alive holds afterwards.
  void run_case(const Case& c) {
    SCOPED_TRACE(c.name);
    HttpClient client(server_->port());
    client.send(c.request);
    // A reply to HEAD has no body even if its headers give a length, so the client must be told
    // not to wait for one.
    bool head = c.request.starts_with("HEAD ");
    RawResponse r = client.read_response(head);
    EXPECT_EQ(r.status, c.status);
    if (!head) {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(r.header("access-control-allow-origin"), c.allow_origin);
    // A handler may answer with an error status and a JSON body of its own, as
    // `/generate-hypotheses` does with its 404. Only the plain-text refusals are held to this
    // content type.
    if (r.status >= 400 && !c.body.starts_with("{")) {
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }
    // A reply may announce that the connection ends, for example when a refused body was never
    // read. The announcement must then be true, and no second request can be tried.
    if (r.closes()) {
      EXPECT_TRUE(client.closed_by_peer());
      return;
    }
    // Body bytes the server left unread would be taken for the start of this request. A correct
    // health reply shows that the connection stands exactly at a request boundary.
    client.send(http_request("GET", "/health"));
    RawResponse next = client.read_response();
    EXPECT_EQ(next.status, 200) << "keep-alive after " << c.name;
    EXPECT_EQ(next.body, echo({{"route", "health"}}));
  }

  void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) run_case(c);
  }

  // The pointer is static because gtest makes a new fixture object for each test, while the
  // suite's set-up and tear-down are static functions.
  static TestServer* server_;
};

TestServer* RouteTableTest::server_ = nullptr;

// Two routes can match one path, and the first that accepts the request wins. `/jobs/latest` is
// tried before `/jobs/:id`, but a query with a repeated key makes it decline, so the request ends
// at the id route with the id `latest`. The plain list has no such fallback and answers 400.
TEST_F(RouteTableTest, PathsSegmentsAndMatchOrder) {
  // Some routes accept extra segments and others refuse them, so both kinds have rows. Ids are
  // passed on undecoded: `a%2Fb` stays as sent and does not become two segments. The echo of an
  // import reports the length of `pad`, hence 3 for `abc`. The ignored body of `/node/ensure` must
  // still be cleared from the connection, or the health check after it would fail.
  run_cases({
      {"health", http_request("GET", "/health"), 200, echo({{"route", "health"}})},
      {"health accepts extra segments", http_request("GET", "/health/anything"), 200, echo({{"route", "health"}})},
      {"job view takes the first segment", http_request("GET", "/jobs/x/y"), 200,
       echo({{"route", "get_job"}, {"id", "x"}})},
      {"results share the job view", http_request("GET", "/results/abc"), 200,
       echo({{"route", "get_job"}, {"id", "abc"}})},
      {"setup status id", http_request("GET", "/cli/setup/t-1"), 200,
       echo({{"route", "cli_setup_status"}, {"id", "t-1"}})},
      {"segments stay raw", http_request("GET", "/jobs/a%2Fb"), 200, echo({{"route", "get_job"}, {"id", "a%2Fb"}})},
      {"latest before :id", http_request("GET", "/jobs/latest"), 200,
       echo({{"route", "get_latest_job"}, {"figmaFileKey", nullptr}})},
      {"job list", http_request("GET", "/jobs"), 200, echo({{"route", "list_jobs"}, {"figmaFileKey", nullptr}})},
      {"job list with a trailing slash", http_request("GET", "/jobs/"), 200,
       echo({{"route", "list_jobs"}, {"figmaFileKey", nullptr}})},
      {"job list query decoded", http_request("GET", "/jobs?figmaFileKey=abc%20def+x"), 200,
       echo({{"route", "list_jobs"}, {"figmaFileKey", "abc def x"}})},
      {"empty query value is a text", http_request("GET", "/jobs/latest?figmaFileKey="), 200,
       echo({{"route", "get_latest_job"}, {"figmaFileKey", ""}})},
      {"duplicate key refuses the list", http_request("GET", "/jobs?figmaFileKey=a&figmaFileKey=b"), 400,
       "Invalid query string"},
      {"duplicate key falls through latest to :id", http_request("GET", "/jobs/latest?figmaFileKey=a&figmaFileKey=b"),
       200, echo({{"route", "get_job"}, {"id", "latest"}})},
      {"empty parameter segment", http_request("GET", "/jobs//x"), 405, kNotAllowed},
      {"unknown path", http_request("GET", "/nothing"), 405, kNotAllowed},
      {"paths are case-sensitive", http_request("GET", "/Health"), 405, kNotAllowed},
      {"chat stream refuses extra segments",
       http_request("POST", "/chat/stream/x", "", R"({"jobId":"j","message":"m"})"), 405, kNotAllowed},
      {"chat refuses extra segments", http_request("POST", "/chat/x", "", R"({"jobId":"j","message":"m"})"), 405,
       kNotAllowed},
      {"hypotheses refuse extra segments", http_request("POST", "/generate-hypotheses/x", "", "{}"), 405, kNotAllowed},
      {"import accepts extra segments", http_request("POST", "/import/x", "", R"({"pad":"abc"})"), 200,
       echo({{"route", "import"}, {"pad", 3}})},
      {"hypotheses choose their own status", http_request("POST", "/generate-hypotheses", "", "{}"), 404,
       R"({"error":"Job not found or not complete"})"},
      {"node ensure reads no body", http_request("POST", "/node/ensure", "", "ignored bytes"), 200,
       echo({{"route", "node_ensure"}})},
      {"node ensure without any length", http_request("POST", "/node/ensure", "", "", false), 200,
       echo({{"route", "node_ensure"}})},
      {"absolute-form target", http_request("GET", "http://127.0.0.1:21212/jobs/q?x=1"), 200,
       echo({{"route", "get_job"}, {"id", "q"}})},
  });
}

// Each handler names itself in its reply, so a request sent to the wrong slot shows up as a wrong
// `route`. Optional members that were not sent come back as null, which separates them from
// members that were sent empty.
TEST_F(RouteTableTest, EveryRouteReachesItsHandler) {
  run_cases({
      {"prerequisites", http_request("GET", "/cli/prerequisites"), 200, echo({{"route", "prerequisites"}})},
      {"install", http_request("POST", "/cli/install", "", R"({"cli":"codex"})"), 200,
       echo({{"route", "cli_install"}, {"cli", "codex"}})},
      {"login", http_request("POST", "/cli/login", "", R"({"cli":"claude"})"), 200,
       echo({{"route", "cli_login"}, {"cli", "claude"}})},
      {"get settings", http_request("GET", "/settings"), 200, echo({{"route", "get_settings"}})},
      {"post settings", http_request("POST", "/settings", "", R"({"onboarded":true})"), 200,
       echo({{"route", "post_settings"}, {"activeCli", nullptr}, {"onboarded", true}})},
      {"logout", http_request("POST", "/cli/logout", "", R"({"cli":"gemini"})"), 200,
       echo({{"route", "cli_logout"}, {"cli", "gemini"}})},
      {"node status", http_request("GET", "/node/status"), 200, echo({{"route", "node_status"}})},
      {"get autostart", http_request("GET", "/autostart"), 200, echo({{"route", "get_autostart"}})},
      {"post autostart", http_request("POST", "/autostart", "", R"({"enabled":false})"), 200,
       echo({{"route", "post_autostart"}, {"body", {{"enabled", false}}}})},
      {"chat", http_request("POST", "/chat", "", R"({"jobId":"j","message":"m","displayMessage":null})"), 200,
       echo({{"route", "chat"}, {"jobId", "j"}, {"message", "m"}, {"displayMessage", nullptr}})},
      {"analyze", http_request("POST", "/analyze", "", R"({"projectId":"p1","lang":"ko"})"), 200,
       echo({{"route", "analyze"}, {"projectId", "p1"}, {"cli", nullptr}, {"lang", "ko"}})},
  });
}

// One row per route: its request reaches its own handler; another method, a foreign Host and a
// foreign Origin are refused before it; a body route takes a body of exactly its limit (padded
// with whitespace) and refuses one byte more before reading it.
TEST_F(RouteTableTest, EveryRowMethodGuardsAndBodyLimit) {
  struct Row {
    std::string method;
    std::string path;
    std::string body;
    std::string reply;  // the handler's whole reply body
    // Left empty for routes that read no body, which includes the POST route `/node/ensure`. The
    // two limit cases are then left out.
    std::optional<std::size_t> limit = std::nullopt;
    int status = 200;
  };
  const std::string chat = R"({"jobId":"j","message":"m"})";
  const std::string cli = R"({"cli":"codex"})";
  // The limits run from 1024 bytes for `/autostart` to 10485760 for `/import`. When a route is
  // added or its limit changes, its row here must follow, as nothing derives the rows from the
  // table itself. The job-list and latest rows send no query, so their key comes back as null.
  const std::vector<Row> rows = {
      {"GET", "/health", "", echo({{"route", "health"}})},
      {"POST", "/import", R"({"pad":""})", echo({{"route", "import"}, {"pad", 0}}), 10485760},
      {"POST", "/analyze", R"({"projectId":"p"})",
       echo({{"route", "analyze"}, {"projectId", "p"}, {"cli", nullptr}, {"lang", nullptr}}), 1048576},
      {"GET", "/jobs", "", echo({{"route", "list_jobs"}, {"figmaFileKey", nullptr}})},
      {"GET", "/jobs/latest", "", echo({{"route", "get_latest_job"}, {"figmaFileKey", nullptr}})},
      {"GET", "/jobs/j1", "", echo({{"route", "get_job"}, {"id", "j1"}})},
      {"GET", "/results/r1", "", echo({{"route", "get_job"}, {"id", "r1"}})},
      {"POST", "/chat/stream", chat, "{\"type\":\"delta\",\"text\":\"m\"}\n{\"type\":\"done\"}\n", 1048576},
      {"POST", "/chat", chat, echo({{"route", "chat"}, {"jobId", "j"}, {"message", "m"}, {"displayMessage", nullptr}}),
       1048576},
      {"POST", "/generate-hypotheses", "{}", R"({"error":"Job not found or not complete"})", 262144, 404},
      {"GET", "/cli/prerequisites", "", echo({{"route", "prerequisites"}})},
      {"POST", "/cli/install", cli, echo({{"route", "cli_install"}, {"cli", "codex"}}), 65536},
      {"POST", "/cli/login", cli, echo({{"route", "cli_login"}, {"cli", "codex"}}), 65536},
      {"GET", "/cli/setup/t1", "", echo({{"route", "cli_setup_status"}, {"id", "t1"}})},
      {"GET", "/settings", "", echo({{"route", "get_settings"}})},
      {"POST", "/settings", "{}", echo({{"route", "post_settings"}, {"activeCli", nullptr}, {"onboarded", nullptr}}),
       65536},
      {"POST", "/cli/logout", cli, echo({{"route", "cli_logout"}, {"cli", "codex"}}), 65536},
      {"GET", "/node/status", "", echo({{"route", "node_status"}})},
      {"POST", "/node/ensure", "", echo({{"route", "node_ensure"}})},
      {"GET", "/autostart", "", echo({{"route", "get_autostart"}})},
      {"POST", "/autostart", "{}", echo({{"route", "post_autostart"}, {"body", json::object()}}), 1024},
  };
  const std::string too_large = "The request payload is too large";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.path);
    // The last three cases differ from the first in one thing each: the method, the host or the
    // origin. A 405 can therefore only come from that difference.
    std::vector<Case> cases = {
        {"its handler", http_request(row.method, row.path, "", row.body), row.status, row.reply},
        {"another method", http_request("PUT", row.path, "", row.body), 405, kNotAllowed},
        {"a foreign host", http_request(row.method, row.path, "Host: evil.example", row.body), 405, kNotAllowed},
        {"a foreign origin", http_request(row.method, row.path, "Origin: https://evil.example", row.body), 405,
         kNotAllowed},
    };
    if (row.limit) {
      // Trailing blanks are valid JSON, so the padded body must give the same reply as the short
      // one. For `/autostart` that is `{}` and 1022 blanks. The subtraction is unsigned, so a
      // row's body must not be longer than its limit.
      const std::string exact = row.body + std::string(*row.limit - row.body.size(), ' ');
      cases.push_back({"a body of exactly the limit", http_request(row.method, row.path, "", exact), row.status,
                       row.reply});
      // This body would still parse, so only the length check can refuse it.
      cases.push_back({"one byte over the limit", http_request(row.method, row.path, "", exact + " "), 413, too_large});
    }
    run_cases(cases);
  }
}

// OPTIONS without an Origin header is no preflight and is refused like other unsupported methods.
// A GET on `/analyze` gets 405 and not the 411 for a missing length, so the method is judged
// before the body headers.
TEST_F(RouteTableTest, MethodsOtherThanGetAndPost) {
  run_cases({
      {"PUT", http_request("PUT", "/health", "", ""), 405, kNotAllowed},
      {"HEAD is not GET", http_request("HEAD", "/health", "", "", false), 405, kNotAllowed},
      {"OPTIONS without Origin", http_request("OPTIONS", "/health", "", "", false), 405, kNotAllowed},
      {"DELETE", http_request("DELETE", "/jobs/x", "", "", false), 405, kNotAllowed},
      {"POST on a GET route", http_request("POST", "/health", "", "{}"), 405, kNotAllowed},
      {"GET on a POST route", http_request("GET", "/analyze"), 405, kNotAllowed},
  });
}

TEST_F(RouteTableTest, BodyLengthTypeAndParse) {
  // The text around the padding is 10 bytes long: 8 before it and 2 after. With 10485750 letters
  // the body is exactly 10485760 bytes, and the echo reports the number of letters.
  const std::string exact = R"({"pad":")" + std::string(10485760 - 10, 'x') + R"("})";
  ASSERT_EQ(exact.size(), 10485760u);
  const std::string over = R"({"pad":")" + std::string(10485761 - 10, 'x') + R"("})";
  // Here the wrapping takes 8 bytes, which leaves 1016 letters to reach 1024.
  std::string autostart_exact = R"({"a":")" + std::string(1024 - 8, 'y') + R"("})";
  ASSERT_EQ(autostart_exact.size(), 1024u);
  std::string deep_ok = std::string(128, '[') + std::string(128, ']');
  // The any-value reader allows 128 levels. The 129th bracket is the one refused, which is why the
  // expected error names column 129.
  std::string deep_bad = std::string(129, '[') + std::string(129, ']');
  const std::string chat = R"({"jobId":"j","message":"m"})";
  std::string deep_unread;
  // Each round opens an array and an object, so 100 rounds nest 200 levels, well past the limit
  // that holds for values that are built. It passes below only because the member is skipped.
  for (int i = 0; i < 100; ++i) deep_unread += R"([{"k":)";
  deep_unread += "\"\\ud800\"";
  for (int i = 0; i < 100; ++i) deep_unread += "}]";
  const json analyze_p = {{"route", "analyze"}, {"projectId", "p"}, {"cli", nullptr}, {"lang", nullptr}};
  // An empty body with a declared length of zero reaches the parser and gets 400, while a request
  // without a length gets 411. The length 99999999999 doesn't fit in 32 bits, so a narrower
  // counter would wrap. Since none of that body is sent, the refusal has to come from the header
  // alone. Parse errors are the reader's own text behind a fixed prefix, with positions counted in
  // the body.
  run_cases({
      {"import of exactly the limit", http_request("POST", "/import", "", exact), 200,
       echo({{"route", "import"}, {"pad", 10485760 - 10}})},
      {"import one byte over", http_request("POST", "/import", "", over), 413, "The request payload is too large"},
      {"declared length over the limit, nothing sent",
       "POST /import HTTP/1.1\r\nHost: localhost\r\nContent-Length: 99999999999\r\n\r\n", 413,
       "The request payload is too large"},
      {"chunked import", chunked_request("POST", "/import", "", R"({"pad":""})"), 411,
       "A content-length header is required"},
      {"post without any body", http_request("POST", "/analyze", "", "", false), 411,
       "A content-length header is required"},
      {"autostart at its limit", http_request("POST", "/autostart", "", autostart_exact), 200,
       echo({{"route", "post_autostart"}, {"body", json::parse(autostart_exact)}})},
      {"autostart one over", http_request("POST", "/autostart", "", autostart_exact + " "), 413,
       "The request payload is too large"},
      {"text/plain", http_request("POST", "/analyze", "Content-Type: text/plain", R"({"projectId":"p"})"), 415,
       "The request's content-type is not supported"},
      {"not a media type", http_request("POST", "/analyze", "Content-Type: application/", R"({"projectId":"p"})"), 415,
       "The request's content-type is not supported"},
      {"json with a charset",
       http_request("POST", "/analyze", "Content-Type: application/json; charset=utf-8", R"({"projectId":"p"})"), 200,
       echo({{"route", "analyze"}, {"projectId", "p"}, {"cli", nullptr}, {"lang", nullptr}})},
      {"json in capitals", http_request("POST", "/analyze", "Content-Type: Application/JSON", R"({"projectId":"p"})"),
       200, echo({{"route", "analyze"}, {"projectId", "p"}, {"cli", nullptr}, {"lang", nullptr}})},
      {"no content type", http_request("POST", "/analyze", "", R"({"projectId":"p","cli":null,"lang":null})"), 200,
       echo({{"route", "analyze"}, {"projectId", "p"}, {"cli", nullptr}, {"lang", nullptr}})},
      {"missing field", http_request("POST", "/analyze", "", "{}"), 400,
       "Request body deserialize error: missing field `projectId` at line 1 column 2"},
      {"wrong type", http_request("POST", "/analyze", "", R"({"projectId":5})"), 400,
       "Request body deserialize error: invalid type: integer `5`, expected a string at line 1 column 14"},
      {"not an object", http_request("POST", "/chat", "", R"("x")"), 400,
       "Request body deserialize error: invalid type: string \"x\", expected struct ChatRequest at line 1 column 3"},
      {"duplicate field", http_request("POST", "/cli/install", "", R"({"cli":"codex","cli":"codex"})"), 400,
       "Request body deserialize error: duplicate field `cli` at line 1 column 20"},
      {"trailing characters", http_request("POST", "/chat/stream", "", chat + "x"), 400,
       "Request body deserialize error: trailing characters at line 1 column 28"},
      {"empty body", http_request("POST", "/import", "", ""), 400,
       "Request body deserialize error: EOF while parsing a value at line 1 column 0"},
      {"invalid JSON for any value", http_request("POST", "/generate-hypotheses", "", "{\"a\":\n tru}"), 400,
       "Request body deserialize error: expected ident at line 2 column 5"},
      {"nesting of 128", http_request("POST", "/import", "", deep_ok), 200, echo({{"route", "import"}, {"pad", 0}})},
      {"nesting of 129", http_request("POST", "/import", "", deep_bad), 400,
       "Request body deserialize error: recursion limit exceeded at line 1 column 129"},
      // A member outside the record is skipped whatever it holds, as long as it is JSON.
      {"unknown member with a lone surrogate", http_request("POST", "/analyze", "", R"({"projectId":"p","x":"\ud800"})"),
       200, echo(analyze_p)},
      {"unknown member nested 200 deep", http_request("POST", "/analyze", "", R"({"x":)" + deep_unread + R"(,"projectId":"p"})"),
       200, echo(analyze_p)},
      {"unknown member too large for a double", http_request("POST", "/analyze", "", R"({"projectId":"p","x":[1e999]})"),
       400, "Request body deserialize error: number out of range at line 1 column 27"},
      {"unknown member that is no JSON", http_request("POST", "/analyze", "", R"({"projectId":"p","x":[1,]})"), 400,
       "Request body deserialize error: trailing comma at line 1 column 25"},
      {"lone surrogate in a member the record reads", http_request("POST", "/analyze", "", R"({"projectId":"\ud800"})"),
       400, "Request body deserialize error: lone leading surrogate in hex escape at line 1 column 20"},
  });
}

TEST_F(RouteTableTest, HostGuard) {
  std::vector<Case> cases;
  // The header is built without a blank after the colon, so the last entry tests exactly the
  // blanks it contains: they are stripped before the comparison.
  for (std::string host : {"localhost:21212", "127.0.0.1:21212", "localhost", "127.0.0.1", " localhost:21212 "}) {
    cases.push_back({"host '" + host + "' passes", http_request("GET", "/health", "Host:" + host), 200,
                     echo({{"route", "health"}})});
  }
  for (std::string host : {"localhostx", "localhost.evil.com:21212", "127.0.0.10", "127.0.0.1.nip.io:21212",
                           "localhost-1", "LOCALHOST:21212", "[::1]:21212", "", "192.168.1.20:21212"}) {
    cases.push_back({"host '" + host + "' refused", http_request("GET", "/health", "Host: " + host), 405, kNotAllowed});
  }
  // This holds only if the request goes out with no Host line at all; a missing host is refused
  // like a foreign one.
  cases.push_back({"no host at all", http_request("GET", "/health", "No-Host: 1"), 405, kNotAllowed});
  // The allowed host stands once first and once last, so looking at only one of the lines would
  // accept one of the pairs. Two equal lines are refused as well.
  for (std::string hosts : {"Host: 127.0.0.1\r\nHost: evil.com", "Host: evil.com\r\nHost: 127.0.0.1",
                            "Host: localhost\r\nHost: localhost"}) {
    cases.push_back({"two hosts refused: " + hosts, http_request("GET", "/health", hosts), 405, kNotAllowed});
  }
  // The two bytes are valid UTF-8 for one letter, yet the header doesn't count as text. That is a
  // malformed request with status 400, not a refusal by the guard.
  cases.push_back({"host that is not text", http_request("GET", "/health", "Host: localh\xc3\xb6st"), 400,
                   "Invalid request header \"host\""});
  // This request breaks two rules, and the answer shows which is checked first: the host guard
  // gives 405 before the size check could give 413. The next case does the same for a chunked
  // body, which would otherwise get 411.
  cases.push_back({"refused host with an oversized body",
                   http_request("POST", "/import", "Host: example.com", std::string(10485761, ' ')), 405, kNotAllowed});
  cases.push_back({"refused host never reaches the body checks",
                   chunked_request("POST", "/analyze", "Host: example.com", "{}"), 405, kNotAllowed});
  run_cases(cases);
}

TEST_F(RouteTableTest, OriginGuardAndAllowOrigin) {
  std::vector<Case> cases;
  // An accepted origin comes back unchanged in the allow-origin header, so each case expects its
  // own origin there.
  for (std::string origin : {"null", "http://localhost:5173", "https://127.0.0.1:8443", "http://127.0.0.1:21212",
                             "https://localhost:1", "ondrel-app://localhost"}) {
    cases.push_back({"origin '" + origin + "' passes", http_request("GET", "/health", "Origin: " + origin), 200,
                     echo({{"route", "health"}}), origin});
  }
  for (std::string origin : {"http://localhost", "https://127.0.0.1", "HTTP://LOCALHOST:5173", "nullx", "Null",
                             "https://evil.example", "ondrel://launch", "http://localhost.evil.com:80"}) {
    cases.push_back({"origin '" + origin + "' refused", http_request("GET", "/health", "Origin: " + origin), 405,
                     kNotAllowed});
  }
  for (std::string origins : {"Origin: null\r\nOrigin: https://evil.example", "Origin: https://evil.example\r\nOrigin: null",
                              "Origin: http://localhost:5173\r\nOrigin: http://localhost:5173"}) {
    cases.push_back({"two origins refused: " + origins, http_request("GET", "/health", origins), 405, kNotAllowed});
  }
  cases.push_back({"no origin: no allow-origin header", http_request("GET", "/health"), 200,
                   echo({{"route", "health"}})});
  cases.push_back({"origin that is not text", http_request("GET", "/health", "Origin: http://localhost:1/\x80"), 400,
                   "Invalid request header \"origin\""});
  // The origin itself is accepted here, but the request fails before its handler runs, and such a
  // refusal carries no allow-origin header. The next case has a handler that answers 404 itself
  // and does get the header, so what counts is who answers and not the status.
  cases.push_back({"refusals carry no cross-origin header",
                   chunked_request("POST", "/import", "Origin: null", "{}"), 411, "A content-length header is required"});
  cases.push_back({"a handler's own status still gets the header",
                   http_request("POST", "/generate-hypotheses", "Origin: null", "{}"), 404,
                   R"({"error":"Job not found or not complete"})", "null"});
  run_cases(cases);
}

TEST_F(RouteTableTest, PreflightMatrix) {
  // The last argument leaves out the body length, so a preflight goes out as headers only.
  auto preflight = [](std::string path, std::string headers) {
    return http_request("OPTIONS", path, headers, "", false);
  };
  const std::string forbidden_method = "CORS request forbidden: request-method not allowed";
  const std::string forbidden_header = "CORS request forbidden: header not allowed";
  // OPTIONS with an Origin header is answered ahead of the guards and the route table, so a
  // foreign host, a foreign origin and an unknown path all get 200 here. Only the requested method
  // and headers are judged. Methods must match in exact case, while header names may have any case
  // and surrounding blanks. A trailing comma yields an empty name, which is refused.
  run_cases({
      {"allowed", preflight("/autostart", "Origin: null\r\nAccess-Control-Request-Method: POST\r\n"
                                          "Access-Control-Request-Headers: content-type"),
       200, "", "null"},
      {"no guard runs", preflight("/autostart", "Host: example.com\r\nOrigin: https://evil.example\r\n"
                                                "Access-Control-Request-Method: GET"),
       200, "", "https://evil.example"},
      {"no route needed", preflight("/nothing/here", "Origin: null\r\nAccess-Control-Request-Method: OPTIONS"), 200, "",
       "null"},
      {"headers trimmed, any case", preflight("/chat", "Origin: null\r\nAccess-Control-Request-Method: POST\r\n"
                                                       "Access-Control-Request-Headers:  Content-Type , CONTENT-TYPE"),
       200, "", "null"},
      {"DELETE", preflight("/autostart", "Origin: null\r\nAccess-Control-Request-Method: DELETE"), 403,
       forbidden_method},
      {"method in lower case", preflight("/autostart", "Origin: null\r\nAccess-Control-Request-Method: post"), 403,
       forbidden_method},
      {"no requested method", preflight("/autostart", "Origin: null"), 403, forbidden_method},
      {"another header", preflight("/autostart", "Origin: null\r\nAccess-Control-Request-Method: POST\r\n"
                                                 "Access-Control-Request-Headers: content-type, x-token"),
       403, forbidden_header},
      {"empty header name", preflight("/autostart", "Origin: null\r\nAccess-Control-Request-Method: POST\r\n"
                                                    "Access-Control-Request-Headers: content-type,"),
       403, forbidden_header},
  });
  // `run_case` looks only at the allow-origin header, so the lists of allowed methods and headers
  // need a request of their own.
  HttpClient client(server_->port());
  client.send(preflight("/autostart", "Origin: null\r\nAccess-Control-Request-Method: POST"));
  RawResponse r = client.read_response();
  EXPECT_EQ(r.header("access-control-allow-methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(r.header("access-control-allow-headers"), "content-type");
}

TEST_F(RouteTableTest, ExpectContinue) {
  HttpClient client(server_->port());
  const std::string body = R"({"projectId":"p"})";
  // Only the head is sent. The body is held back until the 100 arrives, so a server that waited
  // for the body first would leave both sides waiting.
  client.send("POST /analyze HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_EQ(client.read_response().status, 100);
  client.send(body);
  RawResponse r = client.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, echo({{"route", "analyze"}, {"projectId", "p"}, {"cli", nullptr}, {"lang", nullptr}}));

  // Refused before the body: no 100, and the connection closes since the body may never come.
  client.send("POST /import HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 10485761\r\n\r\n");
  RawResponse refused = client.read_response();
  // Since this is the first response read after the second request, a 413 here also proves that no
  // 100 came before it. The declared length is one byte over the import limit.
  EXPECT_EQ(refused.status, 413);
  EXPECT_TRUE(refused.closes());
  EXPECT_TRUE(client.closed_by_peer());
}

TEST_F(RouteTableTest, PipelinedRequestsAnswerInOrder) {
  HttpClient client(server_->port());
  // All three requests go out in one write, so the later ones are already waiting while the first
  // is served. The middle one has broken JSON but a complete body, so its 400 leaves the
  // connection usable for the third.
  client.send(http_request("GET", "/jobs/a") + http_request("POST", "/import", "", "[") + http_request("GET", "/jobs/b"));
  EXPECT_EQ(client.read_response().body, echo({{"route", "get_job"}, {"id", "a"}}));
  EXPECT_EQ(client.read_response().status, 400);
  EXPECT_EQ(client.read_response().body, echo({{"route", "get_job"}, {"id", "b"}}));
}

// A chat handler that answers once released, and counts how often it started and how often
// it ended (answered or dropped).
std::atomic<int> g_chats_started{0};
// The counters and the flag are atomic because the handler changes or reads them on the server's
// side while the test polls and sets them from its own thread.
std::atomic<int> g_chats_ended{0};
std::atomic<bool> g_chats_released{false};

// Counts through its destructor, which runs both when the handler returns and when its coroutine
// is dropped while suspended. A counter at the end of the handler would miss the dropped chats.
struct EndMark {
  ~EndMark() { ++g_chats_ended; }
};

// The request is taken by value so that the coroutine frame owns it across the waits; `message` is
// read only after the last of them.
server::awaitable<server::Response> held_chat(server::ChatRequest request) {
  // Made before the start is counted, so a chat seen as started is sure to be counted when it
  // ends.
  EndMark mark;
  ++g_chats_started;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // At most 6000 waits of 5 ms, about 30 seconds, so a test that fails before the release doesn't
  // hold the server forever. Each wait is also a point where the chat can be dropped.
  for (int i = 0; i < 6000 && !g_chats_released; ++i) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return server::json_response(json{{"route", "chat"}, {"message", request.message}});
}

// Beside the pipelining case: a client that sends the start of another request while its chat
// is served and then hangs up is noticed, and its chat dropped; one that stays is answered,
// the pipelined request after it.
TEST(RouteSlots, PipelinedBytesNeitherHideAHangUpNorGetLost) {
  server::RouteTable handlers = echo_routes();
  handlers.replace<server::ChatRequest>("chat", held_chat);
  TestServer server(std::move(handlers));
  const std::string chat = http_request("POST", "/chat", "", R"({"jobId":"j","message":"m"})");
  // The counters are globals, so they are reset here for the case that the test runs more than
  // once in a process.
  g_chats_started = 0;
  g_chats_ended = 0;
  g_chats_released = false;
  {
    // This client lives only to the end of the block; leaving the block is the hang-up.
    HttpClient client(server.port());
    client.send(chat);
    // The chat must be running before more bytes are sent, otherwise the test would not cover
    // bytes that arrive while a handler is at work.
    ASSERT_TRUE(eventually([] { return g_chats_started == 1; }));
    // An unfinished head: the server has bytes to read but no request to serve. It must keep
    // watching the connection after taking them in, or the hang-up would go unnoticed.
    client.send("GET /health HTTP/1.1\r\nHo");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The early bytes alone must not end the chat, so the count is checked while the client is
    // still connected.
    EXPECT_EQ(g_chats_ended, 0);
  }
  // The chats are not released yet and the handler would go on for about 30 seconds, so an end
  // within 2 seconds can only mean that it was dropped.
  EXPECT_TRUE(eventually([] { return g_chats_ended == 1; }, std::chrono::seconds(2)));

  HttpClient client(server.port());
  client.send(chat);
  // The counters run on from the first half, so the second chat is start number 2, and the one end
  // counted so far belongs to the first.
  ASSERT_TRUE(eventually([] { return g_chats_started == 2; }));
  // This time the pipelined request is complete. It must neither end the running chat nor be
  // answered ahead of it, so its reply is read last.
  client.send(http_request("GET", "/jobs/a"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(g_chats_ended, 1);
  g_chats_released = true;
  EXPECT_EQ(client.read_response().body, echo({{"route", "chat"}, {"message", "m"}}));
  EXPECT_EQ(client.read_response().body, echo({{"route", "get_job"}, {"id", "a"}}));
}

// The `co_return` is never reached, but it makes this function a coroutine. Without it the
// exception would leave the call itself and not arise when the server awaits the handler.
server::awaitable<server::Response> failing_handler() {
  throw std::runtime_error("broken\nhandler");
  co_return server::json_response(json::object());
}

TEST(RouteSlots, AHandlerThatThrowsGetsA500AndTheServerGoesOn) {
  server::RouteTable handlers = echo_routes();
  // The type argument names the request the handler takes; `void` stands for a slot whose handler
  // takes none.
  handlers.replace<void>("get_settings", failing_handler);
  TestServer server(std::move(handlers));
  HttpClient client(server.port());
  client.send(http_request("GET", "/settings"));
  RawResponse r = client.read_response();
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.closes());
  // The failed request ended its connection, so a new one is needed to show that the server still
  // answers.
  HttpClient next(server.port());
  next.send(http_request("GET", "/health"));
  EXPECT_EQ(next.read_response().status, 200);
}

TEST(RouteSlots, ABodyCutShortIsAReadError) {
  TestServer server(echo_routes());
  HttpClient client(server.port());
  // The header promises 100 bytes and only 12 follow. Shutting down just the sending side tells
  // the server that no more will come, while the client can still read the reply.
  client.send("POST /analyze HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n{\"projectId\"");
  ::shutdown(client.fd(), SHUT_WR);
  RawResponse r = client.read_response();
  EXPECT_EQ(r.status, 400);
  // A body that ends early is a read error, with another text than the parse errors, although the
  // 12 bytes would not parse either.
  EXPECT_EQ(r.body, "Request body read error: partial message");
  EXPECT_TRUE(r.closes());
}

TEST(RouteSlots, TheChecksRunBeforeTheSlotAndAnEmptySlotFailsLikeAThrowingHandler) {
  server::RouteTable routes = echo_routes();
  // An empty handler leaves the route in the table with nothing to call, so the request is still
  // matched and checked as before.
  routes.replace<server::AnalyzeRequest>("analyze", {});
  routes.replace<void>("node_status", {});
  TestServer server(std::move(routes));
  HttpClient client(server.port());
  // The body lacks `projectId`. A 400 here, and not a 500, shows that the body is read and judged
  // before the empty slot is called.
  client.send(http_request("POST", "/analyze", "", "{}"));
  EXPECT_EQ(client.read_response().status, 400);
  // Sent on the same connection, which a 400 leaves open. This route has no body to fail on, so
  // the request gets as far as the empty slot.
  client.send(http_request("GET", "/node/status"));
  RawResponse r = client.read_response();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Internal Server Error");
}

}  // namespace
}  // namespace ondrel::testing
