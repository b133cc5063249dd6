#pragma once
// The settings store: the current Settings shared in memory and saved to
// `~/.ondrel/settings.json` after every change.
//
// A cheap handle: copies share one state. Safe for concurrent use; every operation is
// synchronous and holds the lock only to copy or assign, never across the file write. Writes
// are atomic (mode 0600), and a copy older than the one already written is not written, so
// two setters racing leave the file with the newest settings. A failed write is logged at
// error level with the file and the system's reason, and the change that caused it reports
// the reason; memory keeps the change either way, and the newest settings are written again
// (see core::retry_write_later) until they land, which the log says at info level.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <expected>
#include <string>
#include <string_view>

#include "settings/settings.h"

namespace ondrel::settings {

// Why a change did not fully take.
struct ChangeError {
  enum class Kind {
    invalid,    // the value is not allowed; nothing changed
    not_saved,  // memory has the change, the file does not: `reason` is the system's text
  };
  Kind kind;
  std::string reason;
};
using ChangeResult = std::expected<void, ChangeError>;

// What a store may be handed from outside. The defaults are the agent's own behaviour.
struct SettingsStoreConfig {
  // Called by each write of the file with its copy of the settings taken, before the write is
  // ordered against the others; none by default. Tests hold a write here to order racing writes.
  std::function<void()> before_file_write;
};

class SettingsStore {
 public:
  // Creates `~/.ondrel` (0700) and loads the file; a missing, unreadable or unusable file
  // gives Settings{} (no tool, not onboarded, no autostart), silently, except that anything
  // but a regular file there (a FIFO, a device) is never waited on and is logged once at
  // WARN.
  SettingsStore();
  explicit SettingsStore(SettingsStoreConfig config);

  const std::filesystem::path& path() const { return path_; }

  // Removes the temporaries of settings-file writes that an agent which has ended left in
  // `~/.ondrel`; other files stay. Only for the one agent of this user (it holds the
  // single-instance lock), before any store is made. Returns the number removed.
  static std::size_t remove_leftover_temporaries();

  Settings get() const;
  // Writes the current settings to the file. Error: the system's reason (also logged).
  std::expected<void, std::string> persist() const;
  // Accepts exactly "claude", "codex" or "gemini"; anything else is Kind::invalid and changes
  // nothing. There is no way to clear the tool once set.
  ChangeResult set_active_cli(std::string_view cli);
  ChangeResult set_onboarded(bool onboarded);
  ChangeResult set_autostart(bool autostart);

 private:
  struct State;

  template <typename Change>
  ChangeResult change_and_persist(Change&& change);

  std::shared_ptr<State> state_;
  std::filesystem::path path_;

  // Writes the settings as they are now unless newer ones are on disk already. Error: the
  // system's reason.
  static std::expected<void, std::string> write_newest(State& state, const std::filesystem::path& path);
};

}  // namespace ondrel::settings
