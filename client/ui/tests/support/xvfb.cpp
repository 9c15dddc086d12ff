/*
 * Takes screenshots by running imagemagick inside the test's display, loads the PNG into packed
 * RGB bytes and compares colours there. A failed command or an unreadable file gives an empty
 * result, so callers can simply poll again. It also lays out the temporary folders that the
 * program's environment points to.
 */
#include "support/xvfb.hpp"

#include <stb_image.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace vl::ui::test {

namespace fs = std::filesystem;
using vl::test::shell_quote;

namespace {

std::optional<Image> load_png(const std::string& path) {
  int w = 0, h = 0, n = 0;
  // The last argument forces three channels, so the copy below can rely on w * h * 3 bytes.
  unsigned char* data = stbi_load(path.c_str(), &w, &h, &n, 3);
  if (data == nullptr) return std::nullopt;
  Image img{w, h, std::vector<std::uint8_t>(data, data + static_cast<std::size_t>(w) * h * 3)};
  stbi_image_free(data);
  return img;
}

}  // namespace

Rgb Image::at(int x, int y) const {
  // Rows are packed without padding: at width 100, pixel (5, 2) starts at byte (2 * 100 + 5) * 3 =
  // 615. Coordinates must lie inside the image.
  const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

int Image::count(Rgb c, int x, int y, int w, int h, int tol) const {
  int n = 0;
  // Clipped to the image, so a rectangle partly or wholly outside counts just the pixels that
  // exist. With a tolerance of 6, a channel wanted as 235 accepts 229 to 241.
  for (int yy = std::max(0, y); yy < std::min(height, y + h); ++yy) {
    for (int xx = std::max(0, x); xx < std::min(width, x + w); ++xx) {
      const Rgb p = at(xx, yy);
      if (std::abs(p.r - c.r) <= tol && std::abs(p.g - c.g) <= tol && std::abs(p.b - c.b) <= tol)
        ++n;
    }
  }
  return n;
}

bool Image::contains(Rgb c, int x, int y, int w, int h, int tol) const {
  return count(c, x, y, w, h, tol) > 0;
}

std::optional<Image> screenshot(const Xvfb& x) {
  const auto path = fs::temp_directory_path() /
                    ("vl-shot-" + std::to_string(::getpid()) + x.display().substr(1) + ".png");
  auto [rc, out] = x.run("import -window root " + shell_quote(path.string()) + " 2>/dev/null");
  if (rc != 0) return std::nullopt;
  auto img = load_png(path);
  if (!img) return std::nullopt;
  // Copying is best effort: its error is dropped and the test goes on. The name is the same for
  // each shot of one process and display, so the newest replaces the one before.
  if (const char* keep = std::getenv("VL_KEEP_SHOTS")) {
    std::error_code ec;
    fs::copy_file(path, fs::path(keep) / path.filename(), fs::copy_options::overwrite_existing, ec);
  }
  std::error_code ec;
  fs::remove(path, ec);
  return img;
}

std::optional<Image> window_shot(const Xvfb& x, const std::string& window,
                                 const std::string& path) {
  auto [rc, out] =
      x.run("import -window " + shell_quote(window) + " " + shell_quote(path) + " 2>/dev/null");
  if (rc != 0) return std::nullopt;
  return load_png(path);
}

TempHome::TempHome() {
  for (const char* d : {"config", "cache", "data", "runtime"}) fs::create_directories(dir_ / d);
  // The XDG runtime directory must be accessible to its owner alone.
  fs::permissions(dir_ / "runtime", fs::perms::owner_all);
}

std::map<std::string, std::string> TempHome::env() const {
  return {{"HOME", path_},
          {"XDG_CONFIG_HOME", path_ + "/config"},
          {"XDG_CACHE_HOME", path_ + "/cache"},
          {"XDG_DATA_HOME", path_ + "/data"},
          {"XDG_RUNTIME_DIR", path_ + "/runtime"},
          {"TMPDIR", path_}};
}

}  // namespace vl::ui::test
