#pragma once
// A private folder of decoded screenshots for one analysis or chat call, for the tools that
// are handed images as files. The manager owns its folder ~/.ondrel/tmp/ondrel_analysis_<uuid>
// (mode 0700) and removes it with everything in it when it is destroyed, whichever way the
// call ended. Movable, not copyable; one task at a time, except that the saves of one task may
// run on several threads at once.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::cli::common {

// The media type of an encoded image by its own bytes: "image/png" for the PNG signature,
// "image/jpeg" for the JPEG one, else `otherwise`. A screenshot is labelled by what it is,
// never by what the call expected (the agent keeps a screen without interactive elements as
// the PNG it came as).
std::string_view image_media_type(std::string_view bytes, std::string_view otherwise);
// The same for base64 text, from its first characters.
std::string_view image_media_type_of_base64(std::string_view base64, std::string_view otherwise);

class TempImageManager {
 public:
  // Creates the folder (and ~/.ondrel/tmp). Error: "Failed to create temp dir: " + OS text,
  // or "Failed to create temp dir: The agent is stopping" once remove_all_of_this_run ran.
  static std::expected<TempImageManager, std::string> create();

  TempImageManager(TempImageManager&& other) noexcept;
  TempImageManager& operator=(TempImageManager&& other) noexcept;
  TempImageManager(const TempImageManager&) = delete;
  TempImageManager& operator=(const TempImageManager&) = delete;
  ~TempImageManager();

  // Decodes the base64 payload of a data URL (after the first ",", or the whole text) and
  // writes it as frame_<index>.jpg (prefix "data:image/jpeg" or "data:image/jpg") or
  // frame_<index>.png, mode 0600, replacing an earlier file of that name.
  // Errors: "Base64 decode failed: " + decoder text (nothing written), or
  // "Failed to write image: " + OS text.
  std::expected<std::filesystem::path, std::string> save_image(std::string_view data_url, std::size_t index);

  // Writes the encoded bytes themselves as frame_<index>.jpg (frame_<index>.png when they are
  // a PNG, so that a tool that goes by the name labels it right), mode 0600, replacing an
  // earlier file of that name. Error: "Failed to write image: " + OS text.
  std::expected<std::filesystem::path, std::string> save_jpeg(std::string_view bytes, std::size_t index);

  // Removes the image folders (of the name above, in ~/.ondrel/tmp) that the calls of an
  // agent which has ended left behind; everything else there stays. Only for the one agent of
  // this user (it holds the single-instance lock), before any call starts. Returns the number
  // removed.
  static std::size_t remove_leftovers();

  // For the agent's way out: removes every folder of this process that still exists (their
  // calls are cut short with the agent) and refuses new ones. Returns the number removed. Any
  // thread; idempotent.
  static std::size_t remove_all_of_this_run();

  // Removes the folder recursively; errors are ignored. Safe to call more than once.
  void cleanup();

  const std::filesystem::path& dir() const { return dir_; }
  const std::vector<std::filesystem::path>& files() const { return files_; }

 private:
  explicit TempImageManager(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::expected<std::filesystem::path, std::string> save_file(std::string_view bytes, std::size_t index,
                                                               const char* ext);

  std::filesystem::path dir_;  // empty once moved from: nothing to remove
  std::unique_ptr<std::mutex> files_mutex_ = std::make_unique<std::mutex>();
  std::vector<std::filesystem::path> files_;  // guarded by *files_mutex_
};

}  // namespace ondrel::cli::common
