// Build-time embedding of the built-in pages.
//
//   vessa-pages-gen --pages DIR --icon FILE.png --plugin-scripts DIR --out FILE.cpp
//
// Every file of DIR becomes an asset keyed "/<name>". For each HTML page the SHA-256 of every
// inline script element's text, exactly as stored, is written beside it as "'sha256-<base64>'",
// so the asset server can list the page's scripts in its policy without hashing at run time.
// Contents are stored Brotli-compressed. The icon's pixels become the default window icon
// (96 by 96 RGBA), and each "<plug-in>.js" of the plug-in script folder a plug-in page script.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "literal.hpp"

namespace fs = std::filesystem;

namespace {

using vessa::app_config::gen::braced;
using vessa::app_config::gen::lit;

[[noreturn]] void die(const std::string& message) {
  std::cerr << "vessa-pages-gen: " << message << "\n";
  std::exit(1);  // NOLINT(concurrency-mt-unsafe): the generator runs on one thread
}

std::string sha256_source(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}

// The file as the executable stores it: Brotli at its best quality (decompressed when served).
std::string brotli(const std::string& content) {
  size_t size = BrotliEncoderMaxCompressedSize(content.size());
  if (size == 0) size = content.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             content.size(), reinterpret_cast<const uint8_t*>(content.data()),
                             &size, reinterpret_cast<uint8_t*>(out.data())))
    die("brotli compression failed");
  out.resize(size);
  return out;
}

bool html_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Whether the attributes of a start tag (the text after "<script") name a "src" attribute.
// Attribute names end at white space, "/", "=" or ">"; values may be quoted.
bool has_src_attribute(const std::string& attributes) {
  size_t i = 0;
  while (i < attributes.size()) {
    while (i < attributes.size() && (html_space(attributes[i]) || attributes[i] == '/')) ++i;
    size_t name_start = i;
    while (i < attributes.size() && !html_space(attributes[i]) && attributes[i] != '/' &&
           attributes[i] != '=')
      ++i;
    std::string name = attributes.substr(name_start, i - name_start);
    if (name == "src") return true;
    while (i < attributes.size() && html_space(attributes[i])) ++i;
    if (i < attributes.size() && attributes[i] == '=') {
      ++i;
      while (i < attributes.size() && html_space(attributes[i])) ++i;
      if (i < attributes.size() && (attributes[i] == '"' || attributes[i] == '\'')) {
        char quote = attributes[i++];
        size_t end = attributes.find(quote, i);
        i = end == std::string::npos ? attributes.size() : end + 1;
      } else {
        while (i < attributes.size() && !html_space(attributes[i])) ++i;
      }
    }
    if (name.empty() && i == name_start) ++i;
  }
  return false;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The text of every inline <script> element (those without a src attribute), in page order.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  std::string low = lower(html);
  size_t at = 0;
  while ((at = low.find("<script", at)) != std::string::npos) {
    size_t after = at + 7;
    // "<scripts>" or "<script-x>" is another element.
    if (after < low.size() && !html_space(low[after]) && low[after] != '/' && low[after] != '>') {
      at = after;
      continue;
    }
    size_t tag_end = low.find('>', at);
    if (tag_end == std::string::npos) die("unterminated script tag");
    std::string attributes = low.substr(after, tag_end - after);
    size_t close = low.find("</script", tag_end);
    if (close == std::string::npos) die("script element without end tag");
    if (!has_src_attribute(attributes))
      out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    at = close;
  }
  return out;
}

std::string mime_of(const fs::path& path) {
  auto ext = path.extension().string();
  if (ext == ".html") return "text/html";
  if (ext == ".png") return "image/png";
  if (ext == ".js" || ext == ".ts") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

// The PNG's pixels as 8-bit RGBA, rows top to bottom; the default window icon is 96 by 96.
std::string icon_rgba(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str()))
    die("cannot read the icon " + path + ": " + image.message);
  if (image.width != 96 || image.height != 96) {
    png_image_free(&image);
    die("the icon " + path + " is not 96 by 96 pixels");
  }
  image.format = PNG_FORMAT_RGBA;
  std::string rgba(PNG_IMAGE_SIZE(image), '\0');
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr))
    die("cannot decode the icon " + path + ": " + image.message);
  return rgba;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  std::string pages_dir, out_path, icon_path, scripts_dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--pages")
      pages_dir = argv[i + 1];
    else if (arg == "--out")
      out_path = argv[i + 1];
    else if (arg == "--icon")
      icon_path = argv[i + 1];
    else if (arg == "--plugin-scripts")
      scripts_dir = argv[i + 1];
    else
      die("unknown argument " + arg);
  }
  if (pages_dir.empty() || out_path.empty())
    die("usage: --pages DIR [--icon FILE.png] [--plugin-scripts DIR] --out FILE");
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(pages_dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::ostringstream out;
  out << "// Generated by vessa-pages-gen from pages/. Do not edit.\n#include "
         "\"app_config/pages.hpp\"\n\n"
         "namespace vessa::app_config {\nnamespace {\n\n";
  std::vector<std::string> rows;
  int n = 0;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string mime = mime_of(file);
    std::string hashes = "h" + std::to_string(n);
    std::string body = "c" + std::to_string(n);
    ++n;
    std::vector<std::string> list;
    if (mime == "text/html") {
      for (const auto& script : inline_scripts(content)) list.push_back(sha256_source(script));
    }
    if (list.empty()) {
      out << "constexpr std::span<const std::string_view> " << hashes << "{};\n";
    } else {
      out << "constexpr std::string_view " << hashes << "_a[] = {";
      for (size_t i = 0; i < list.size(); ++i) out << (i ? ", " : "") << lit(list[i]);
      out << "};\nconstexpr std::span<const std::string_view> " << hashes << "{" << hashes
          << "_a};\n";
    }
    out << "constexpr std::string_view " << body << " = " << lit(brotli(content)) << ";\n";
    rows.push_back(braced({lit("/" + file.filename().string()), lit(mime), body, hashes, "true"}));
  }
  out << "\nconst framework::Asset kPages[] = {\n";
  for (const auto& row : rows) out << "    " << row << ",\n";
  out << "};\n\n";

  std::vector<fs::path> scripts;
  if (!scripts_dir.empty()) {
    for (const auto& entry : fs::directory_iterator(scripts_dir))
      if (entry.is_regular_file() && entry.path().extension() == ".js")
        scripts.push_back(entry.path());
  }
  std::sort(scripts.begin(), scripts.end());
  out << "const PluginScript kPluginScripts[] = {\n";
  for (const auto& script : scripts)
    out << "    {" << lit(script.stem().string()) << ", " << lit(read_all(script)) << "},\n";
  if (scripts.empty()) out << "    {std::string_view(), std::string_view()},\n";
  out << "};\n\n}  // namespace\n\nstd::span<const framework::Asset> pages() { return kPages; "
         "}\n\n";
  out << "std::span<const PluginScript> plugin_page_scripts() {\n  return std::span<const "
         "PluginScript>(kPluginScripts, "
      << scripts.size() << ");\n}\n\n";
  std::string rgba = icon_path.empty() ? std::string() : icon_rgba(icon_path);
  out << "Icon default_window_icon() {\n  return Icon{" << (rgba.empty() ? 0 : 96) << ", "
      << (rgba.empty() ? 0 : 96) << ", " << lit(rgba) << "};\n}\n\n";
  out << "}  // namespace vessa::app_config\n";
  std::ofstream file(out_path + ".tmp");
  file << out.str();
  file.close();
  if (!file || std::rename((out_path + ".tmp").c_str(), out_path.c_str()) != 0)
    die("cannot write " + out_path);
  return 0;
}
