#pragma once
// npm's global install and the AI tools' own sign-in and status commands as today's releases
// play them (npm 11, Claude Code 2.1.351, Codex CLI 0.177.3, Gemini CLI 0.72.0). What the
// tools print and write is replayed from their recordings (tests/fixtures/tools/<tool>/
// <release>/signin/, recorded by tests/real_tools/setup.sh); what no recording holds stays
// built here: npm's own output, what a tool says once a real browser finished its sign-in,
// and Gemini's link when no browser opened. A step {"npm": {...}} or {"sign_in": {...}} plays
// them (fake_tool.cpp).
//
// {"npm": {"prefix": "/p"}}: "install -g <package>" lays the package out under the global
// prefix as npm does (<prefix>/lib/node_modules/<package>, its launcher linked from
// <prefix>/bin/<tool> to this program) and prints npm's summary; "prefix -g" prints the
// prefix. The prefix is the step's "prefix", else npm_config_prefix (any case) of the
// environment, else the folder above the one npm was called from (npm's own default).
//
// {"sign_in": {"browser_ms": 300}}: the tool's sign-in command ("claude auth login",
// "codex login", "gemini" with its answer on standard input) or status command ("claude auth
// status", "codex login status"). A sign-in prints the link to open where the tool prints it,
// then waits. With "browser_ms" a browser finishes the sign-in after that long: the tool
// stores the credentials files the releases took as signed in when setup.sh laid them down
// ($HOME/.claude/.credentials.json, $HOME/.codex/auth.json, $HOME/.gemini/oauth_creds.json
// and google_accounts.json), says so and exits 0. Claude first refuses a ~/.claude.json that
// is not JSON (exit 1); Gemini refuses as the tool does when its settings select no method
// and no GEMINI_API_KEY is set (exit 41), or when it has no display to open a browser on (no
// DISPLAY or WAYLAND_DISPLAY, exit 41). Status commands read those files as the tools do.

#include <nlohmann/json.hpp>

#include "releases.h"

namespace fake_tool {

// Plays the step; ends the program when the command ends.
void play_setup(const Call& call, const nlohmann::json& step);

}  // namespace fake_tool
