/*
 * Checks the SHA-256 code against known digests, then uses the one-call form as the reference for
 * hashing in pieces and hashing a file.
 */
#include "cli/sha256.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_home.h"

namespace ondrel::cli {
namespace {

// The 56-byte input is an edge: the padding adds one marker byte and an eight-byte length, and 56
// + 1 + 8 = 65 no longer fits a 64-byte block.
TEST(Sha256, MatchesPublishedVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",  // 56 bytes: padding spills
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha256_hex(c.input), c.digest) << c.input.size() << " bytes";
}

TEST(Sha256, PieceSizesDoNotChangeTheDigest) {
  std::string data;
  // 7 and 256 share no factor, so 256 steps in a row yield all byte values, zero included.
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i * 7));
  const std::string whole = sha256_hex(data);
  // Sizes just around the 64-byte block leave partial blocks between updates. `substr` shortens
  // the last piece: with 127, seven full pieces are followed by one of 111 bytes.
  for (std::size_t piece : {1u, 3u, 55u, 63u, 64u, 65u, 127u}) {
    Sha256 h;
    for (std::size_t at = 0; at < data.size(); at += piece) h.update(std::string_view(data).substr(at, piece));
    EXPECT_EQ(to_hex(h.finish()), whole) << piece;
  }
}

TEST(Sha256, HashesFilesAndReportsMissingOnes) {
  const auto dir = testing::make_temp_dir("sha256");
  const auto file = dir / "data.bin";
  const std::string data(200000, 'q');  // several read pieces
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is hashed.
  std::ofstream(file, std::ios::binary) << data;
  auto digest = sha256_file_hex(file);
  ASSERT_TRUE(digest.has_value()) << digest.error();
  EXPECT_EQ(*digest, sha256_hex(data));

  auto missing = sha256_file_hex(dir / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ondrel::cli
