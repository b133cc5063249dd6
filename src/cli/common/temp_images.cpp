#include "cli/common/temp_images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "core/base64.h"
#include "core/fd.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/uuid.h"
#include "process/process.h"

namespace ondrel::cli::common {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kFolderPrefix = "ondrel_analysis_";

fs::path temp_root() { return core::data_dir() / "tmp"; }

// "ondrel_analysis_" and a UUID in its text form.
bool is_image_folder_name(std::string_view name) {
  if (!name.starts_with(kFolderPrefix)) return false;
  const std::string_view id = name.substr(kFolderPrefix.size());
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The folders of this process that exist, and whether the agent is stopping; a folder is
// created and entered under the same lock, so none is left behind by the way out.
struct LiveFolders {
  std::mutex mutex;
  std::set<fs::path> folders;
  bool stopping = false;
};

LiveFolders& live_folders() {
  static LiveFolders* live = new LiveFolders();  // for the life of the process
  return *live;
}

bool is_jpeg_data_url(std::string_view data_url) {
  return data_url.starts_with("data:image/jpeg") || data_url.starts_with("data:image/jpg");
}

// Creates or replaces `path` with mode 0600 from the start, so the image is never readable
// by others, even for an instant.
std::expected<void, std::string> write_private_file(const fs::path& path, std::string_view bytes) {
  core::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(core::os_error_text(errno));
  ::fchmod(fd.get(), 0600);
  if (auto written = fd.write_all(bytes); !written) return std::unexpected(core::os_error_text(written.error()));
  if (::close(fd.release()) != 0) return std::unexpected(core::os_error_text(errno));
  return {};
}

}  // namespace

std::expected<TempImageManager, std::string> TempImageManager::create() {
  fs::path dir = temp_root() / (std::string(kFolderPrefix) + core::new_uuid_v4());
  auto& live = live_folders();
  std::lock_guard lock(live.mutex);
  if (live.stopping) return std::unexpected("Failed to create temp dir: " + std::string(process::kStoppingText));
  // Every folder on the way is created private; the last one is ours alone.
  if (auto made = core::create_dirs(dir, 0700); !made) {
    return std::unexpected("Failed to create temp dir: " + made.error());
  }
  live.folders.insert(dir);
  return TempImageManager(std::move(dir));
}

TempImageManager::TempImageManager(TempImageManager&& other) noexcept
    : dir_(std::exchange(other.dir_, {})),
      files_mutex_(std::exchange(other.files_mutex_, std::make_unique<std::mutex>())),
      files_(std::move(other.files_)) {}

TempImageManager& TempImageManager::operator=(TempImageManager&& other) noexcept {
  if (this != &other) {
    cleanup();
    dir_ = std::exchange(other.dir_, {});
    std::swap(files_mutex_, other.files_mutex_);
    files_ = std::move(other.files_);
  }
  return *this;
}

TempImageManager::~TempImageManager() { cleanup(); }

std::expected<fs::path, std::string> TempImageManager::save_image(std::string_view data_url, std::size_t index) {
  const auto comma = data_url.find(',');
  const std::string_view payload = comma == std::string_view::npos ? data_url : data_url.substr(comma + 1);
  auto bytes = core::base64_decode_strict(payload);
  if (!bytes) return std::unexpected("Base64 decode failed: " + bytes.error());

  return save_file(*bytes, index, is_jpeg_data_url(data_url) ? "jpg" : "png");
}

std::string_view image_media_type(std::string_view bytes, std::string_view otherwise) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  return otherwise;
}

std::string_view image_media_type_of_base64(std::string_view base64, std::string_view otherwise) {
  // The signatures above, as base64 writes them from the first byte on.
  if (base64.starts_with("iVBORw0KGgo")) return "image/png";
  if (base64.starts_with("/9j/")) return "image/jpeg";
  return otherwise;
}

std::expected<fs::path, std::string> TempImageManager::save_jpeg(std::string_view bytes, std::size_t index) {
  return save_file(bytes, index, image_media_type(bytes, "image/jpeg") == "image/png" ? "png" : "jpg");
}

std::expected<fs::path, std::string> TempImageManager::save_file(std::string_view bytes, std::size_t index,
                                                                 const char* ext) {
  fs::path path = dir_ / ("frame_" + std::to_string(index) + "." + ext);
  if (auto written = write_private_file(path, bytes); !written) {
    return std::unexpected("Failed to write image: " + written.error());
  }
  std::lock_guard lock(*files_mutex_);
  files_.push_back(path);
  return path;
}

std::size_t TempImageManager::remove_leftovers() {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(temp_root(), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // A link of that name is not a folder of ours: it is left alone, and never followed.
    if (!is_image_folder_name(it->path().filename().string()) || !it->is_directory(type_ec) || it->is_symlink(type_ec)) {
      continue;
    }
    std::error_code remove_ec;
    if (fs::remove_all(it->path(), remove_ec) != static_cast<std::uintmax_t>(-1) && !remove_ec) ++removed;
  }
  return removed;
}

std::size_t TempImageManager::remove_all_of_this_run() {
  auto& live = live_folders();
  std::lock_guard lock(live.mutex);
  live.stopping = true;
  std::size_t removed = 0;
  for (const auto& dir : live.folders) {
    std::error_code ec;
    if (fs::remove_all(dir, ec) != static_cast<std::uintmax_t>(-1) && !ec) ++removed;
  }
  live.folders.clear();
  return removed;
}

void TempImageManager::cleanup() {
  if (dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
  auto& live = live_folders();
  std::lock_guard lock(live.mutex);
  live.folders.erase(dir_);
}

}  // namespace ondrel::cli::common
