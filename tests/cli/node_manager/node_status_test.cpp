#include "cli/node_manager/node_status.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/json.h"

namespace ondrel::cli::node_manager {
namespace {

TEST(MeetsMinimumVersion, FollowsTheParsingRules) {
  struct Case {
    std::string text;
    bool expected;
  };
  const Case cases[] = {
      {"v22.14.0", true},
      {"22.0.0", true},
      {"v23.1.0\n", true},
      {"v22.1.0.7", true},            // parts after the third are not looked at
      {"v22.1.0.x", true},
      {"+22.1.0", true},              // one "+" is allowed on each part
      {"v+22.+1.+0", true},
      {"vvv22.0.0", true},            // the whole run of "v" goes
      {"\xC2\xA0 v22.0.0\xE2\x80\x83", true},  // Unicode white space trimmed
      {"022.000.001", true},
      {"4294967295.0.0", true},
      {"v21.7.3", false},
      {"v22.1", false},               // fewer than three parts
      {"v22.0.0-nightly", false},     // third part is not a number
      {"V22.1.0", false},             // upper-case V stays
      {"v 22.0.0", false},
      {"22..0", false},               // an empty part counts and fails
      {"22.1.", false},
      {"++22.0.0", false},
      {"+.0.0", false},
      {"-22.0.0", false},
      {"22.-1.0", false},
      {"4294967296.0.0", false},      // over 32 bits
      {"99999999999999999999.0.0", false},
      {"\xEF\xBC\x92\xEF\xBC\x92.0.0", false},  // full-width digits are not digits
      {"", false},
      {"v", false},
  };
  for (const auto& c : cases) EXPECT_EQ(meets_minimum_version(c.text), c.expected) << '"' << c.text << '"';
}

TEST(NodeStatusJson, TypedFormKeepsDeclarationOrderGenericFormSorts) {
  const NodeStatus managed{true, "v22.14.0", true, true, "/home/u/.ondrel/node"};
  EXPECT_EQ(core::dump(to_ordered_json(managed)),
            R"({"available":true,"version":"v22.14.0","meets_minimum":true,"managed":true,)"
            R"("managed_path":"/home/u/.ondrel/node"})");
  EXPECT_EQ(core::dump(to_json(managed)),
            R"({"available":true,"managed":true,"managed_path":"/home/u/.ondrel/node","meets_minimum":true,)"
            R"("version":"v22.14.0"})");

  // Absent values are null, never left out.
  const NodeStatus none{};
  EXPECT_EQ(core::dump(to_ordered_json(none)),
            R"({"available":false,"version":null,"meets_minimum":false,"managed":false,"managed_path":null})");
  EXPECT_EQ(core::dump(to_json(NodeStatus{false, "", false, false, std::nullopt})),
            R"({"available":false,"managed":false,"managed_path":null,"meets_minimum":false,"version":""})");
}

// Sets or unsets HOME for one scope.
class ScopedHome {
 public:
  explicit ScopedHome(const char* value) {
    if (const char* h = std::getenv("HOME")) previous_ = h;
    if (value) {
      ::setenv("HOME", value, 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ~ScopedHome() {
    if (previous_) {
      ::setenv("HOME", previous_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> previous_;
};

TEST(ManagedNodePaths, FollowHomeOrFallBackToTmp) {
  struct Case {
    const char* home;
    std::string dir;
  };
  const Case cases[] = {
      {"/home/u", "/home/u/.ondrel/node"},
      {"/home/u/", "/home/u/.ondrel/node"},
      {"/home/\xC3\xA9", "/home/\xC3\xA9/.ondrel/node"},
      {nullptr, "/tmp/.ondrel/node"},
      {"/home/\xFF", "/tmp/.ondrel/node"},  // not UTF-8
  };
  for (const auto& c : cases) {
    ScopedHome home(c.home);
    EXPECT_EQ(managed_node_dir().string(), c.dir) << (c.home ? c.home : "(unset)");
    EXPECT_EQ(managed_node_binary().string(), c.dir + "/bin/node");
  }
}

}  // namespace
}  // namespace ondrel::cli::node_manager
