/*
 * Runs the whole install against the fixture's server and the real tar, then checks the result,
 * the folders on disk and the number of requests. Most tests put old or broken files in place,
 * serve an archive, call `ensure` and look at `managed()` and `temp()`. The request count tells
 * whether a run stopped before the download or got past it. The final test needs no fixture and
 * checks the default configuration alone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "cli/node_manager/install.h"
#include "cli/sha256.h"
#include "core/json.h"
#include "install_fixture.h"
#include "support/script.h"

namespace ondrel::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cli::node_manager::archive_name;
using cli::node_manager::NodeStatus;

// Reads the script's text instead of running it. A file that can't be opened gives an empty
// string, so a search for a version in it fails.
std::string node_output(const fs::path& node) {
  std::ifstream in(node);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  return text;
}

TEST_F(InstallTest, DownloadsChecksUnpacksAndMovesThePrivateCopyIntoPlace) {
  serve_archive(good_archive());
  auto reply = runtime_.block_on(cli::node_manager::ensure_node_reply(config()));

  const std::string dir = managed().string();
  // Comparing the complete text also rules out extra members in the reply. The folder is spliced
  // in as it is, which holds as long as the temporary path has no character that JSON would
  // escape.
  EXPECT_EQ(core::dump(reply), R"({"status":{"available":true,"managed":true,"managed_path":")" + dir +
                                   R"(","meets_minimum":true,"version":"v22.14.0"},"success":true})");
  EXPECT_EQ(server_.hits(archive_path()), 1);
  EXPECT_TRUE(fs::is_regular_file(managed() / "bin" / "node"));
  // Links inside the folder survive the move and still resolve.
  EXPECT_EQ(fs::read_symlink(managed() / "bin" / "npm"), "../lib/node_modules/npm/bin/npm-cli.js");
  // is_regular_file follows links, so this shows that the link leads to a real file, while the
  // check of its text above shows only that the target was not rewritten.
  EXPECT_TRUE(fs::is_regular_file(managed() / "bin" / "npm"));
  EXPECT_FALSE(fs::exists(temp()));
  // The data folder the install created first is private.
  EXPECT_EQ(fs::status(home_.path() / ".ondrel").permissions() & fs::perms::all, fs::perms::owner_all);

  // The next call is answered by the private copy without a download.
  auto again = ensure();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->version, "v22.14.0");
  EXPECT_EQ(server_.hits(archive_path()), 1);
}

TEST_F(InstallTest, AcceptsAUsableNodeBeforeInstalling) {
  struct Case {
    const char* name;
    const char* machine_version;  // nullptr: no machine node
    const char* managed_version;  // nullptr: no private copy
    NodeStatus expected;
  };
  const std::string dir = managed().string();
  // In the expected status the fourth value is the managed flag and the last is its folder. Only
  // the middle row sets them, because there the lookup stops at the old machine node and the
  // private copy is tried separately.
  const Case cases[] = {
      {"machine node new enough", "v22.3.0", "v18.0.0", {true, "v22.3.0", true, false, std::nullopt}},
      {"machine node too old, private copy usable", "v20.11.1", "v22.14.0", {true, "v22.14.0", true, true, dir}},
      // Found through the lookup's last folder (the private bin): reported as not managed.
      {"private copy is the only node", nullptr, "v22.14.0", {true, "v22.14.0", true, false, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, so both places are emptied first. If v20.11.1 from the second
    // row stayed, the lookup would find it first in the third row and the private copy would be
    // reported as managed.
    fs::remove_all(machine_bin() / "node");
    fs::remove_all(managed());
    if (c.machine_version) write_script(machine_bin() / "node", std::string("echo ") + c.machine_version + "\n");
    if (c.managed_version) write_script(managed() / "bin" / "node", std::string("echo ") + c.managed_version + "\n");
    auto result = ensure();
    // ASSERT is needed because the next check dereferences the result; it ends the test, so later
    // rows don't run.
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, c.expected);
    EXPECT_EQ(server_.hits(archive_path()), 0);
    EXPECT_FALSE(fs::exists(temp()));
  }
}

TEST_F(InstallTest, ReplacesAPrivateCopyThatIsTooOldAndALeftOverTempFolder) {
  write_script(managed() / "bin" / "node", "echo v18.0.0\n");
  // A file that no archive contains: it would survive if the new copy were unpacked over the old
  // folder instead of replacing it.
  std::ofstream(managed() / "stale-marker") << "old";
  // The leftover's name also begins with "node-v", so it could be mistaken for the freshly
  // unpacked folder if the temporary folder were not cleared first.
  fs::create_directories(temp() / "node-v0.0.0-leftover");
  std::ofstream(temp() / "node.tar.gz") << "old archive";
  serve_archive(good_archive());

  auto result = ensure();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->version, "v22.14.0");
  EXPECT_TRUE(result->managed);
  EXPECT_FALSE(fs::exists(managed() / "stale-marker"));
  EXPECT_NE(node_output(managed() / "bin" / "node").find("v22.14.0"), std::string::npos);
  EXPECT_FALSE(fs::exists(temp()));
}

TEST_F(InstallTest, AFailedDownloadLeavesNoPrivateCopyAtAll) {
  write_script(managed() / "bin" / "node", "echo v18.0.0\n");  // too old: removed first
  auto result = ensure();                                      // nothing served: 404
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("curl failed: ")) << result.error();
  EXPECT_NE(result.error().find("404"), std::string::npos) << result.error();
  EXPECT_EQ(result.error().find("% Total"), std::string::npos) << result.error();  // no progress meter
  // The old v18.0.0 copy is not put back after the failure, so a failed upgrade leaves the user
  // without a private copy.
  EXPECT_FALSE(fs::exists(managed()));
  EXPECT_FALSE(fs::exists(temp()));

  auto reply = runtime_.block_on(cli::node_manager::ensure_node_reply(config()));
  EXPECT_EQ(reply["success"], false);
  // Exactly `success` and `error`: a failed reply carries no status.
  EXPECT_EQ(reply.size(), 2u);
  EXPECT_TRUE(reply["error"].get<std::string>().starts_with("curl failed: "));
}

TEST_F(InstallTest, DownloadThatStallsTimesOutWithTheLimitInItsText) {
  // Served directly, without `serve_archive`: the placeholder digest from the fixture is enough,
  // since the run ends before there are bytes to compare.
  server_.serve(archive_path(), FixtureServer::Reply{.stall = true});
  auto c = config();
  // The limit is changed on a local configuration, which is why the test calls `ensure_node`
  // itself: `ensure` would build a new one with the usual 20 s.
  c.download_limit = 1s;
  const auto started = std::chrono::steady_clock::now();
  auto result = runtime_.block_on(cli::node_manager::ensure_node(c));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Download timed out (1s)");
  EXPECT_LT(took, 10s);  // a stalled download would never end
  EXPECT_FALSE(fs::exists(temp()));
  EXPECT_FALSE(fs::exists(managed()));
}

// Each bad archive fails with its text; nothing is written outside the temporary folder and no
// private copy appears.
TEST_F(InstallTest, RefusesBadArchives) {
  enum class Temp { removed, kept };
  // `build` gets an empty folder and returns the bytes to serve. The error is matched in two
  // pieces because the text between them, such as a path or a digest, varies; an empty
  // `error_part` matches any text.
  struct Case {
    const char* name;
    std::function<std::string(const fs::path& root)> build;  // the archive bytes
    std::string error_prefix;
    std::string error_part;
    Temp temp_after;
    bool digest_known = true;
  };
  const fs::path outside = home_.path() / "outside-target";
  fs::create_directories(outside);
  const Case cases[] = {
      {"corrupt gzip", [](const fs::path&) { return std::string("this is not gzip data at all"); },
       "tar extraction failed: ", "gzip", Temp::removed},
      {"no node-v folder",
       [](const fs::path& root) {
         write_script(root / "other" / "bin" / "node", "echo v22.14.0\n");
         // A plain file with the right prefix: the name alone must not be enough, the entry has to
         // be a folder.
         std::ofstream(root / "node-v-is-a-file") << "x";
         return tar_gz(root, {"other", "node-v-is-a-file"});
       },
       "Extracted node directory not found", "", Temp::kept},
      {"member with ../",
       [](const fs::path& root) {
         make_node_tree(root, "v22.14.0");
         std::ofstream(root / "evil") << "escaped";
         // The transform stores "evil" under the name "../../evil", and -P stops tar from
         // stripping the leading "../" while packing. Unpacked in `temp()`, two levels below HOME,
         // the file would land directly in HOME.
         return tar_gz(root, {"evil", unpacked_name()}, {"-P", "--transform=s,^evil,../../evil,"});
       },
       "tar extraction failed: ", "Member name contains '..'", Temp::removed},
      {"absolute link",
       [outside](const fs::path& root) {
         make_node_tree(root, "v22.14.0");
         fs::create_symlink(outside, root / unpacked_name() / "lib" / "escape");
         return tar_gz(root, {unpacked_name()});
       },
       "Extracted archive is unsafe: link ", "/lib/escape points outside its folder", Temp::removed},
      {"relative link climbing out",
       [](const fs::path& root) {
         make_node_tree(root, "v22.14.0");
         // Once the folder is in its final place, three steps up from its bin lead to HOME and so
         // to the real `outside` folder. From the temporary place they end in .ondrel, which is
         // also outside the unpacked folder.
         fs::create_symlink("../../../outside-target", root / unpacked_name() / "bin" / "up");
         return tar_gz(root, {unpacked_name()});
       },
       "Extracted archive is unsafe: link ", "/bin/up points outside its folder", Temp::removed},
      {"link through an inner link",
       [](const fs::path& root) {
         make_node_tree(root, "v22.14.0");
         // "self" is the folder itself; "self/self/.." looks inside but leaves it.
         fs::create_symlink(".", root / unpacked_name() / "self");
         // Shortened as plain text, this target is just "self" and seems harmless; only following
         // the links on disk reveals the parent folder. A check that merely normalises the path
         // would let it through.
         fs::create_symlink("self/self/..", root / unpacked_name() / "sneaky");
         return tar_gz(root, {unpacked_name()});
       },
       "Extracted archive is unsafe: link ", "/sneaky points outside its folder", Temp::removed},
      {"fifo in the folder",
       [](const fs::path& root) {
         make_node_tree(root, "v22.14.0");
         // The exit code needs no check: without the fifo the archive would be a good one, the
         // install would succeed and the row would fail.
         run_program({"mkfifo", (root / unpacked_name() / "pipe").string()});
         return tar_gz(root, {unpacked_name()});
       },
       "Extracted archive is unsafe: ", "/pipe is not a file, folder or link", Temp::removed},
      {"digest mismatch", [this](const fs::path&) { return good_archive(); },
       "Downloaded archive failed its SHA-256 check (" + archive_name() + "): expected ", ", got ", Temp::removed,
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, since several rows build the same tree and its npm link can't be
    // created twice.
    const fs::path root = work() / ("bad" + std::to_string(++n));
    fs::create_directories(root);
    // The digest is taken from the bad bytes themselves, so they pass the checksum and reach the
    // later checks. Only the mismatch row then overwrites it, which has to happen after this call.
    serve_archive(c.build(root));
    if (!c.digest_known) digests_[archive_name()] = cli::sha256_hex("something else");

    auto result = ensure();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << result.error();
    EXPECT_NE(result.error().find(c.error_part), std::string::npos) << result.error();
    EXPECT_FALSE(fs::exists(managed()));
    // Checked in both directions. The folder kept by the second row is still there when the third
    // starts, so that row also begins with a leftover.
    EXPECT_EQ(fs::exists(temp()), c.temp_after == Temp::kept);
    if (c.temp_after == Temp::kept) {
      EXPECT_TRUE(fs::exists(temp() / "node.tar.gz"));
    }
    // These are the places an escaping member would reach: HOME for two levels up, .ondrel for
    // one. The emptiness check covers writes through the links.
    EXPECT_FALSE(fs::exists(home_.path() / "evil"));
    EXPECT_FALSE(fs::exists(home_.path() / ".ondrel" / "evil"));
    EXPECT_TRUE(fs::is_empty(outside));
  }
}

TEST_F(InstallTest, AnInstalledCopyThatFailsItsVersionCheckIsReportedAndStays) {
  // The archive's folder name and digest are in order and only the version its node prints is too
  // old, so the problem shows up after the move into place.
  serve_archive(good_archive("v18.0.0"));
  auto result = ensure();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Node.js installation completed but version check failed");
  EXPECT_TRUE(fs::exists(managed() / "bin" / "node"));
  EXPECT_FALSE(fs::exists(temp()));
}

TEST_F(InstallTest, ATempFolderThatCannotBeCreatedIsReportedWithTheSystemText) {
  // A regular file can't have children, so creating node_tmp below it fails. The zero hits at the
  // end show that the temporary folder is made before anything is requested.
  std::ofstream(home_.path() / ".ondrel") << "a file where the data folder belongs";
  serve_archive(good_archive());
  auto result = ensure();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Failed to create temp dir: Not a directory (os error 20)");
  EXPECT_EQ(server_.hits(archive_path()), 0);
}

TEST_F(InstallTest, AnArchiveWithoutAKnownDigestIsNeverFetchedAndTheOldCopyStays) {
  write_script(managed() / "bin" / "node", "echo v18.0.0\n");
  serve_archive(good_archive());
  // Must follow `serve_archive`, which adds the entry being removed here.
  digests_.clear();
  auto result = ensure();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "No known SHA-256 checksum for " + archive_name());
  EXPECT_EQ(server_.hits(archive_path()), 0);
  // Unlike after a failed download, the old copy survives: the digest is looked up before anything
  // is deleted.
  EXPECT_TRUE(fs::exists(managed() / "bin" / "node"));
  EXPECT_FALSE(fs::exists(temp()));
}

TEST(NodeArchive, NameAndAddressUseThisPlatformAndTheOfficialServer) {
  const cli::node_manager::NodeConfig defaults;
#if defined(__x86_64__) && defined(__linux__)
  EXPECT_EQ(archive_name(), "node-v22.14.0-linux-x64.tar.gz");
#endif
  EXPECT_EQ(cli::node_manager::download_url(defaults), "https://nodejs.org/dist/v22.14.0/" + archive_name());
  EXPECT_EQ(defaults.download_limit, std::chrono::seconds(300));
  EXPECT_EQ(defaults.extract_limit, std::chrono::seconds(60));
  // Every build's archive has a compiled-in digest.
  ASSERT_TRUE(defaults.archive_digests.contains(archive_name()));
  EXPECT_EQ(defaults.archive_digests.at("node-v22.14.0-linux-x64.tar.gz"),
            "9d942932535988091034dc94cc5f42b6dc8784d6366df3a36c4c9ccb3996f0c2");
}

}  // namespace
}  // namespace ondrel::testing
