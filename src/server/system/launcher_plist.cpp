// The launch-agent back end: a property list in ~/Library/LaunchAgents that the service
// manager runs at login.

#include "server/system/launcher.h"
#include "server/system/launcher_file.h"

namespace ondrel::server::system {
namespace {

// Copies character by character, so an ampersand it has just written is not escaped again: "A&B"
// gives "A&amp;B". Quotes pass through unchanged, which is fine between tags but would not do
// inside an attribute value.
std::string xml_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// The label and the program path are the only variable parts, and both are escaped. The path is
// the sole element of the argument array, so spaces in it need no quoting.
std::string plist_contents(std::string_view label, const std::filesystem::path& program) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n"
      "\t<string>";
  out += xml_escaped(label);
  out +=
      "</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n"
      "\t\t<string>";
  out += xml_escaped(program.string());
  out +=
      "</string>\n"
      "\t</array>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "</dict>\n"
      "</plist>\n";
  return out;
}

}  // namespace

std::unique_ptr<Launcher> make_plist_launcher(const LauncherOptions& options) {
  detail::Registration reg;
  reg.app_path = options.app_path.value_or("/Applications/Ondrel.app");
  reg.folder = detail::launcher_home(options) / "Library" / "LaunchAgents";
  reg.file = reg.folder / (options.app_name + ".plist");
  reg.creatable_levels = 1;  // LaunchAgents only; ~/Library belongs to the system
  reg.folder_mode = 0755;
  // Needs `app_path` set above. The label is the same name that, with ".plist" added, names the
  // file.
  reg.contents = plist_contents(options.app_name, reg.app_path);
  return std::make_unique<detail::FileLauncher>(std::move(reg));
}

}  // namespace ondrel::server::system
