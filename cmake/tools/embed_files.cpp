// Build-time generator: writes a C++ source that holds every file of the settings page's
// build folder as a byte table keyed by absolute path ("/index.html"), and the window icon
// decoded to 8-bit RGBA. The output is rewritten only when its text changes, so an
// unchanged page does not recompile the library.
//
//   embed_files <output.cpp> <dist folder> <window icon png> <page built: 0|1>

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(std::ostringstream& out, const std::string& name, const std::string& bytes) {
  out << "alignas(16) constexpr std::uint8_t " << name << "[] = {";
  if (bytes.empty()) out << "0";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out << "\n ";
    out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  out << "\n};\n";
}

std::string decode_rgba(const fs::path& png_path, unsigned& width, unsigned& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  const std::string file = read_all(png_path);
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size()))
    throw std::runtime_error("cannot decode " + png_path.string() + ": " + image.message);
  image.format = PNG_FORMAT_RGBA;
  std::string rgba(PNG_IMAGE_SIZE(image), '\0');
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr))
    throw std::runtime_error("cannot decode " + png_path.string() + ": " + image.message);
  width = image.width;
  height = image.height;
  return rgba;
}

// C++ string literal for a key; keys are plain relative paths, escaped all the same.
std::string literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: embed_files <output.cpp> <dist folder> <window icon png> <page built: 0|1>\n";
    return 2;
  }
  try {
    const fs::path output = argv[1];
    const fs::path dist = argv[2];
    const fs::path icon = argv[3];
    const bool page_built = std::string(argv[4]) == "1";

    std::vector<std::pair<std::string, fs::path>> files;
    if (fs::is_directory(dist)) {
      for (const auto& entry : fs::recursive_directory_iterator(dist)) {
        if (!entry.is_regular_file()) continue;
        files.emplace_back("/" + fs::relative(entry.path(), dist).generic_string(), entry.path());
      }
    }
    std::sort(files.begin(), files.end());
    const bool has_page = std::any_of(files.begin(), files.end(), [](const auto& f) { return f.first == "/index.html"; });
    if (page_built && !has_page) throw std::runtime_error("the page's build has no index.html in " + dist.string());

    std::ostringstream out;
    out << "// Generated at build time from the settings page's build; do not edit.\n"
           "#include \"app/embedded.h\"\n\n"
           "namespace ondrel::app {\nnamespace {\n\n";
    for (std::size_t i = 0; i < files.size(); ++i) write_bytes(out, "file_" + std::to_string(i), read_all(files[i].second));

    unsigned width = 0, height = 0;
    write_bytes(out, "window_icon", decode_rgba(icon, width, height));

    if (!files.empty()) {
      out << "\nconstexpr EmbeddedFile files[] = {\n";
      for (std::size_t i = 0; i < files.size(); ++i)
        out << "    {" << literal(files[i].first) << ", std::span<const std::uint8_t>(file_" << i << ")},\n";
      out << "};\n";
    }
    out << "\n}  // namespace\n\n"
        << "std::span<const EmbeddedFile> embedded_files() { return "
        << (files.empty() ? "{}" : "files") << "; }\n\n"
        << "WindowIcon embedded_window_icon() { return {" << width << ", " << height
        << ", std::span<const std::uint8_t>(window_icon)}; }\n\n"
        << "bool embedded_page_built() { return " << (page_built ? "true" : "false") << "; }\n\n"
        << "}  // namespace ondrel::app\n";

    const std::string text = out.str();
    if (fs::exists(output) && read_all(output) == text) return 0;
    fs::create_directories(output.parent_path());
    const fs::path temp = output.string() + ".tmp";
    {
      std::ofstream file(temp, std::ios::binary | std::ios::trunc);
      file << text;
      if (!file) throw std::runtime_error("cannot write " + temp.string());
    }
    fs::rename(temp, output);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "embed_files: " << e.what() << '\n';
    return 1;
  }
}
