// Build step: decodes a PNG into tightly packed 8-bit RGBA rows (top to bottom) and writes a C++ source
// that embeds them.
// Usage: pelto_png_to_rgba <png> <rgba out> <cpp out> <header> <ns::function> <symbol>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += "\\\\\\";
    out += c;
  }
  return out;
}

bool write_if_changed(const std::string& path, const std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::ostringstream old;
    old << in.rdbuf();
    if (old.str() == content) return true;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s <png> <rgba out> <cpp out> <header> <ns::function> <symbol>\n", argv[0]);
    return 2;
  }
  const std::string png = argv[1], rgba_path = argv[2], cpp_path = argv[3], header = argv[4];
  const std::string function = argv[5], symbol = argv[6];

  GError* error = nullptr;
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(png.c_str(), &error);
  if (loaded == nullptr) {
    std::fprintf(stderr, "cannot decode %s: %s\n", png.c_str(), error ? error->message : "unknown error");
    return 1;
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  g_object_unref(loaded);
  if (pixbuf == nullptr || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || gdk_pixbuf_get_n_channels(pixbuf) != 4) {
    std::fprintf(stderr, "%s is not an 8-bit image\n", png.c_str());
    return 1;
  }
  // A loaded pixbuf's sizes are positive.
  const auto width = static_cast<std::size_t>(gdk_pixbuf_get_width(pixbuf));
  const auto height = static_cast<std::size_t>(gdk_pixbuf_get_height(pixbuf));
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::string bytes;
  bytes.reserve(width * height * 4);
  for (std::size_t row = 0; row < height; ++row) {
    bytes.append(reinterpret_cast<const char*>(pixels) + row * stride, width * 4);
  }
  g_object_unref(pixbuf);

  // The source names the pixels' checksum, so that new pixels rebuild it.
  std::uint64_t checksum = 1469598103934665603ull;
  for (const char c : bytes) checksum = (checksum ^ static_cast<unsigned char>(c)) * 1099511628211ull;

  const auto split = function.rfind("::");
  const std::string ns = split == std::string::npos ? "" : function.substr(0, split);
  const std::string name = split == std::string::npos ? function : function.substr(split + 2);

  std::ostringstream cpp;
  cpp << "// Generated from " << png << "; do not edit. Pixels checksum " << std::hex << checksum << std::dec
      << ".\n#include \"" << header << "\"\n\n"
      << "__asm__(\".section .rodata\\n.globl " << symbol << "\\n.hidden " << symbol << "\\n.balign 16\\n"
      << symbol << ":\\n.incbin \\\"" << escaped(rgba_path) << "\\\"\\n.previous\\n\");\n"
      << "extern \"C\" const unsigned char " << symbol << "[];\n\n"
      << "namespace " << ns << " {\n\n"
      << "pelto::RgbaImage " << name << "() {\n"
      << "  return pelto::RgbaImage{" << width << "u, " << height << "u, std::span<const unsigned char>("
      << symbol << ", " << bytes.size() << "u)};\n}\n\n}  // namespace " << ns << "\n";

  if (!write_if_changed(rgba_path, bytes) || !write_if_changed(cpp_path, cpp.str())) {
    std::fprintf(stderr, "cannot write the outputs\n");
    return 1;
  }
  return 0;
}
