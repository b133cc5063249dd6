/*
 * Changes the shared settings in memory first, then saves a snapshot of them to disk. Each change
 * raises a version under the state lock; a write takes the settings and version together, renders
 * the text unlocked, and compares versions under a second lock before touching the file. A failed
 * write leaves a retry behind that takes a fresh snapshot when it runs.
 */
#include "settings/settings_store.h"

#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "core/paths.h"
#include "settings/tool_ids.h"

namespace ondrel::settings {

struct SettingsStore::State {
  mutable std::shared_mutex mutex;
  Settings settings;
  std::uint64_t version = 0;  // grows with every change, under `mutex`

  // Held across the file write; guards `written`, the version last on disk.
  std::mutex write_mutex;
  // Starts equal to `version`, so saving before any change still writes the file.
  std::uint64_t written = 0;

  SettingsStoreConfig config;
};

namespace {
constexpr std::string_view kFileName = "settings.json";
}  // namespace

std::size_t SettingsStore::remove_leftover_temporaries() {
  return core::remove_write_temporaries(core::data_dir(), [](std::string_view file) { return file == kFileName; });
}

SettingsStore::SettingsStore() : SettingsStore(SettingsStoreConfig{}) {}

SettingsStore::SettingsStore(SettingsStoreConfig config)
    : state_(std::make_shared<State>()), path_(core::data_dir() / kFileName) {
  state_->config = std::move(config);
  (void)core::create_dirs(core::data_dir(), 0700);
  auto text = core::read_file(path_);
  if (text) {
    if (auto loaded = parse_settings_file(*text)) state_->settings = std::move(*loaded);
  } else if (text.error() == core::kNotRegularFile) {
    core::log_warn("[settings] " + core::escape_controls(path_.string()) + " is not a regular file; using defaults");
  }
}

Settings SettingsStore::get() const {
  std::shared_lock lock(state_->mutex);
  return state_->settings;
}

std::expected<void, std::string> SettingsStore::persist() const {
  auto written = write_newest(*state_, path_);
  if (!written) {
    // Memory keeps the change; the log and the caller hear that the file did not get it, and
    // the newest settings are written again until they land.
    core::log_error("[settings] failed to write " + core::escape_controls(path_.string()) + ": " + written.error());
    // A weak pointer keeps a pending retry from prolonging the life of the state. The path is
    // copied because this handle may be gone by then, though other copies keep the state alive.
    std::weak_ptr<State> weak = state_;
    core::retry_write_later(path_.string(), [weak, path = path_] {
      auto state = weak.lock();
      if (!state) return true;  // the store is gone
      if (!write_newest(*state, path)) return false;
      core::log_info("[settings] wrote " + core::escape_controls(path.string()) + " after an earlier write failed");
      return true;
    });
    return std::unexpected(written.error());
  }
  return {};
}

// Static, taking the state and path, so that a retry can call it without a store object.
std::expected<void, std::string> SettingsStore::write_newest(State& state, const std::filesystem::path& path) {
  Settings copy;
  std::uint64_t version;
  {
    std::shared_lock lock(state.mutex);
    copy = state.settings;
    version = state.version;
  }
  std::string text = render_settings_file(copy);
  if (state.config.before_file_write) state.config.before_file_write();
  std::lock_guard lock(state.write_mutex);
  // Say one writer copies version 1 and another copies version 2 and writes first, setting
  // `written` to 2. The first then finds 1 < 2 and reports success, as the file already includes
  // its change. Equal versions are written again.
  if (version < state.written) return {};
  auto written = core::write_file_atomic(path, text, 0600);
  if (!written) return std::unexpected(written.error());
  // Set only after success, so a failed version does not block its own retry.
  state.written = version;
  return {};
}

template <typename Change>
ChangeResult SettingsStore::change_and_persist(Change&& change) {
  {
    // This scope must end before persist(), which takes the same mutex shared; that mutex is not
    // recursive.
    std::unique_lock lock(state_->mutex);
    change(state_->settings);
    // Raised under the same lock as the change, so no snapshot pairs new settings with an old
    // version.
    ++state_->version;
  }
  auto saved = persist();
  if (!saved) return std::unexpected(ChangeError{ChangeError::Kind::not_saved, std::move(saved.error())});
  return {};
}

ChangeResult SettingsStore::set_active_cli(std::string_view cli) {
  // Refused before any lock, so the version and the file stay as they are.
  if (!is_tool_id(cli)) return std::unexpected(ChangeError{ChangeError::Kind::invalid, {}});
  return change_and_persist([&](Settings& s) { s.active_cli = std::string(cli); });
}

ChangeResult SettingsStore::set_onboarded(bool onboarded) {
  return change_and_persist([&](Settings& s) { s.onboarded = onboarded; });
}

ChangeResult SettingsStore::set_autostart(bool autostart) {
  return change_and_persist([&](Settings& s) { s.autostart = autostart; });
}

}  // namespace ondrel::settings
