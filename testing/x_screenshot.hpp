#pragma once
// A PNG of a whole X display, for tests that must show what was drawn: the file is kept
// under the build folder for a person to look at. A test using it links the X11 client
// library and libpng.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>
#include <stdio.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace hv::testing {

// Pixels of the root window of `display_name` as RGB rows, with their size.
struct RootPixels {
  std::vector<std::uint8_t> rgb;

  // The pixel at (x, y) as 0xRRGGBB.
  std::uint32_t at(std::uint32_t x, std::uint32_t y) const {
    const std::uint8_t* p = &rgb[(std::size_t{y} * width + x) * 3];
    return std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
  }
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

inline std::optional<RootPixels> grab_root(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return std::nullopt;
  const Window root = DefaultRootWindow(display);
  XWindowAttributes attributes;
  XGetWindowAttributes(display, root, &attributes);
  XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  std::optional<RootPixels> out;
  if (image != nullptr) {
    RootPixels pixels;
    pixels.width = static_cast<std::uint32_t>(attributes.width);
    pixels.height = static_cast<std::uint32_t>(attributes.height);
    pixels.rgb.resize(std::size_t{pixels.width} * pixels.height * 3);
    for (std::uint32_t y = 0; y < pixels.height; ++y) {
      for (std::uint32_t x = 0; x < pixels.width; ++x) {
        const unsigned long p = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
        std::uint8_t* o = &pixels.rgb[(std::size_t{y} * pixels.width + x) * 3];
        o[0] = static_cast<std::uint8_t>((p >> 16) & 0xff);
        o[1] = static_cast<std::uint8_t>((p >> 8) & 0xff);
        o[2] = static_cast<std::uint8_t>(p & 0xff);
      }
    }
    out = std::move(pixels);
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return out;
}

// Writes the display as a PNG to `file`; the pixels, or none when it could not.
inline std::optional<RootPixels> save_screenshot(const std::string& display_name,
                                                 const std::filesystem::path& file) {
  auto pixels = grab_root(display_name);
  if (!pixels) return std::nullopt;
  std::filesystem::create_directories(file.parent_path());
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = pixels->width;
  image.height = pixels->height;
  image.format = PNG_FORMAT_RGB;
  if (!png_image_write_to_file(&image, file.c_str(), 0, pixels->rgb.data(), 0, nullptr)) {
    return std::nullopt;
  }
  return pixels;
}

}  // namespace hv::testing
