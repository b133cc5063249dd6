/*
 * Checks the folder of temporary images against the real file system, with HOME pointed at a
 * throwaway folder. A manager is created, makes its own private folder under .ondrel/tmp, turns
 * data URLs or encoded bytes into numbered frame files, and takes the folder away again when it is
 * released. Because each test works on real files, names, modes and contents are read back from
 * disk and not from the manager alone. The sweep of folders left behind by earlier runs is tested
 * apart from the fixture, as it needs no manager.
 */
#include "cli/common/temp_images.h"

#include <sys/stat.h>

#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "support/temp_home.h"

namespace ondrel::cli::common {
namespace {
namespace fs = std::filesystem;

using testing::mode_of;

// Reads in binary so that bytes such as \r\n and \0 come back unaltered. A file that cannot be
// opened gives an empty string, so a missing image shows up as a failed comparison.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TempImageManager, LeftoverImageFoldersGoAndEverythingElseStays) {
  testing::TempHome home;
  const fs::path tmp = home.path() / ".ondrel" / "tmp";
  const std::vector<std::string> leftovers = {"ondrel_analysis_0f8e8c2a-3b9d-4c1e-9a7f-1234567890ab",
                                              "ondrel_analysis_ffffffff-ffff-4fff-bfff-ffffffffffff"};
  // Near misses of the pattern: the prefix with nothing after it, a suffix that is no UUID, and a
  // UUID in upper-case hex. Each must survive, so the sweep cannot match on the prefix alone.
  const std::vector<std::string> kept = {"ondrel_analysis_", "ondrel_analysis_not-a-uuid",
                                         "ondrel_analysis_0F8E8C2A-3B9D-4C1E-9A7F-1234567890AB", "other"};
  for (const auto& name : leftovers) {
    // A nested folder and a file make the leftover non-empty, so it goes only if the removal is
    // recursive.
    fs::create_directories(tmp / name / "inner");
    std::ofstream(tmp / name / "frame_0.png") << "x";
  }
  for (const auto& name : kept) fs::create_directories(tmp / name);
  // A link with the folders' name is not followed: what it points at stays.
  const fs::path elsewhere = home.path() / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "precious") << "x";
  // The name fits the pattern in full, so being a link is the one thing that keeps it from
  // removal; it is not counted in the total below either.
  const std::string linked = "ondrel_analysis_11111111-2222-4333-8444-555555555555";
  fs::create_directory_symlink(elsewhere, tmp / linked);

  EXPECT_EQ(TempImageManager::remove_leftovers(), leftovers.size());
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(tmp / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::is_directory(tmp / name)) << name;
  EXPECT_TRUE(fs::is_symlink(tmp / linked));
  EXPECT_TRUE(fs::exists(elsewhere / "precious"));

  // A folder of the manager's own making is one of them.
  auto manager = TempImageManager::create();
  ASSERT_TRUE(manager);
  // The path is copied while the manager is alive. The sweep takes a live manager's folder too, so
  // it belongs before any manager is made.
  const fs::path own = manager->dir();
  EXPECT_EQ(TempImageManager::remove_leftovers(), 1u);
  EXPECT_FALSE(fs::exists(own));
}

// A manager made under a temporary HOME.
class TempImagesTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp skips the test body, which is why the tests can use manager_ without
  // checking it again.
  void SetUp() override { ASSERT_TRUE(manager_) << manager_.error(); }

  // Must stay above manager_: members are built in order, so HOME is already replaced when
  // create() runs, and the manager is released before the home goes.
  testing::TempHome home_;
  std::expected<TempImageManager, std::string> manager_ = TempImageManager::create();
};

TEST_F(TempImagesTest, PrivateFolderAndFilesWithDecodedBytes) {
  const fs::path dir = manager_->dir();
  EXPECT_EQ(dir.parent_path(), home_.path() / ".ondrel/tmp");
  const std::string name = dir.filename().string();
  ASSERT_TRUE(name.starts_with("ondrel_analysis_"));
  // The prefix has 16 characters and a UUID 36: 32 hex digits and 4 hyphens.
  EXPECT_EQ(name.size(), 16u + 36u);
  EXPECT_EQ(mode_of(dir), 0700u);

  // The length is given because the bytes hold a \0, at which a plain C string would end.
  const std::string bytes("\x89PNG\r\n\x1a\n\0\xff", 10);
  auto saved = manager_->save_image("data:image/png;base64," + core::base64_encode(bytes), 3);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, dir / "frame_3.png");
  EXPECT_EQ(read_all(*saved), bytes);
  EXPECT_EQ(mode_of(*saved), 0600u);
}

TEST_F(TempImagesTest, ExtensionFollowsTheDataUrlPrefixOnly) {
  struct Case {
    std::string url;
    std::string file;
  };
  // QUJD decodes to ABC in each case, so the name is all that varies. The jpeg and jpg prefixes
  // give .jpg; other types, other letter case and no prefix at all give .png.
  const Case cases[] = {
      {"data:image/jpeg;base64,QUJD", "frame_0.jpg"},
      {"data:image/jpg;base64,QUJD", "frame_1.jpg"},
      {"data:image/png;base64,QUJD", "frame_2.png"},
      {"data:image/webp;base64,QUJD", "frame_3.png"},
      {"data:image/JPEG;base64,QUJD", "frame_4.png"},  // case-sensitive
      {"QUJD", "frame_5.png"},                          // no comma: decoded whole
  };
  std::size_t index = 0;
  for (const auto& c : cases) {
    auto saved = manager_->save_image(c.url, index++);
    ASSERT_TRUE(saved) << c.url << ": " << saved.error();
    EXPECT_EQ(saved->filename(), c.file) << c.url;
    EXPECT_EQ(read_all(*saved), "ABC") << c.url;
  }
  EXPECT_EQ(manager_->files().size(), 6u);
}

// The annotated screenshots of an analysis: written as they are, whatever they hold, named by
// what they are (a screen kept as its PNG is no .jpg: a tool labels it by the name), replacing
// an earlier file.
TEST_F(TempImagesTest, EncodedBytesAreWrittenAsTheyAre) {
  const std::string jpeg("\xff\xd8\xff\xe0\0\x10JFIF\0", 11);
  const std::string png("\x89PNG\r\n\x1a\n\0\xff", 10);
  // Both saves use index 4, yet the two files stand side by side, because the extension comes from
  // the leading bytes and differs.
  auto first = manager_->save_jpeg(png, 4);
  auto second = manager_->save_jpeg(jpeg, 4);
  ASSERT_TRUE(first && second) << (first ? second.error() : first.error());
  EXPECT_EQ(*first, manager_->dir() / "frame_4.png");
  EXPECT_EQ(*second, manager_->dir() / "frame_4.jpg");
  EXPECT_EQ(read_all(*second), jpeg);
  EXPECT_EQ(mode_of(*second), 0600u);
  auto unchanged = manager_->save_jpeg(png, 5);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, manager_->dir() / "frame_5.png");
  EXPECT_EQ(read_all(*unchanged), png);
  EXPECT_EQ(manager_->files().size(), 3u);
  const std::string neither = "GIF89a";
  auto other = manager_->save_jpeg(neither, 6);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, manager_->dir() / "frame_6.jpg") << "what is neither keeps the name it always had";

  // The media type each tool is told: by the bytes, else what the caller supposed.
  EXPECT_EQ(image_media_type(png, "image/jpeg"), "image/png");
  EXPECT_EQ(image_media_type(jpeg, "image/png"), "image/jpeg");
  EXPECT_EQ(image_media_type(neither, "image/jpeg"), "image/jpeg");
  EXPECT_EQ(image_media_type_of_base64(core::base64_encode(png), "image/jpeg"), "image/png");
  EXPECT_EQ(image_media_type_of_base64(core::base64_encode(jpeg), "image/png"), "image/jpeg");
  // R0lGODlh is GIF89a in base64, so neither signature matches and the supposed type is returned.
  EXPECT_EQ(image_media_type_of_base64("R0lGODlh", "image/png"), "image/png");
}

TEST_F(TempImagesTest, StrictBase64ErrorsWriteNothing) {
  struct Case {
    std::string payload;
    std::string error;
  };
  // The last case is about leftover bits: Q and R carry 12 bits for one byte of 8, and R is 17,
  // binary 010001, whose low four bits are not zero. The numbers in the messages are the byte's
  // value and its offset, such as 32 for the space at offset 2.
  const Case cases[] = {
      {"QUJ", "Base64 decode failed: Invalid padding"},
      {"QU JD", "Base64 decode failed: Invalid symbol 32, offset 2."},
      {"QUJD\n", "Base64 decode failed: Invalid symbol 10, offset 4."},
      {"QR==", "Base64 decode failed: Invalid last symbol 82, offset 1."},
  };
  for (const auto& c : cases) {
    auto saved = manager_->save_image("data:image/png;base64," + c.payload, 0);
    ASSERT_FALSE(saved) << c.payload;
    EXPECT_EQ(saved.error(), c.error);
  }
  EXPECT_TRUE(manager_->files().empty());
  EXPECT_TRUE(fs::is_empty(manager_->dir()));
}

// WFla decodes to XYZ, so the content shows that the second save won, while the list records both
// saves under the same path.
TEST_F(TempImagesTest, SameIndexTwiceReplacesAndListsTwice) {
  ASSERT_TRUE(manager_->save_image("data:image/png;base64,QUJD", 7));
  ASSERT_TRUE(manager_->save_image("data:image/png;base64,WFla", 7));
  ASSERT_EQ(manager_->files().size(), 2u);
  EXPECT_EQ(manager_->files()[0], manager_->files()[1]);
  EXPECT_EQ(read_all(manager_->files()[0]), "XYZ");
}

TEST(TempImageManager, RemovedOnReleaseOnEveryPath) {
  testing::TempHome home;
  fs::path dir_a, dir_b;
  {
    auto a = TempImageManager::create();
    auto b = TempImageManager::create();
    ASSERT_TRUE(a && b);
    dir_a = a->dir();
    dir_b = b->dir();
    EXPECT_NE(dir_a, dir_b);
    ASSERT_TRUE(a->save_image("data:image/png;base64,QUJD", 0));
    // The failed save leaves the manager usable, and its folder must still go at the end of the
    // scope.
    ASSERT_FALSE(a->save_image("data:image/png;base64,QUJ", 1));
    TempImageManager moved = std::move(*b);  // the moved-from manager removes nothing
    EXPECT_TRUE(fs::exists(dir_b));
    moved.cleanup();
    EXPECT_FALSE(fs::exists(dir_b));
    moved.cleanup();  // twice is harmless
  }
  EXPECT_FALSE(fs::exists(dir_a));
  EXPECT_FALSE(fs::exists(dir_b));
}

TEST(TempImageManager, FolderThatCannotBeCreated) {
  testing::TempHome home;
  // A regular file in the parent's place makes creating .ondrel/tmp fail with ENOTDIR, which is 20
  // on Linux. The stream is a temporary, closed at the end of this statement.
  std::ofstream(home.path() / ".ondrel") << "a file where the folder should be";
  auto manager = TempImageManager::create();
  ASSERT_FALSE(manager);
  EXPECT_EQ(manager.error(), "Failed to create temp dir: Not a directory (os error 20)");
}

}  // namespace
}  // namespace ondrel::cli::common
