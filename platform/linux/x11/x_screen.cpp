#include "platform/linux/x11/x_screen.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <utility>

#include "platform/linux/x11/x_display.hpp"

namespace hv::platform::x11 {

namespace {

// Copies an image's pixels into `out` as BGRA rows. The usual 32-bit little-endian
// layout is copied row by row; any other layout goes through the colour masks.
// With `compare`, returns whether the pixels differ from what `out` held.
bool copy_image(const XImage& image, ScreenImage& out, bool compare) {
  const auto width = static_cast<std::uint32_t>(image.width);
  const auto height = static_cast<std::uint32_t>(image.height);
  const std::size_t row_bytes = std::size_t{width} * 4;
  const bool resized = out.width != width || out.height != height;
  if (resized) {
    out.width = width;
    out.height = height;
    out.pixels.assign(row_bytes * height, 0);
  }
  bool changed = resized || !compare;
  const bool direct = image.bits_per_pixel == 32 && image.byte_order == LSBFirst &&
                      image.red_mask == 0xff0000 && image.green_mask == 0xff00 &&
                      image.blue_mask == 0xff;
  if (direct) {
    for (std::uint32_t y = 0; y < height; ++y) {
      const auto* src = reinterpret_cast<const std::uint8_t*>(image.data) +
                        static_cast<std::size_t>(image.bytes_per_line) * y;
      std::uint8_t* dst = out.pixels.data() + row_bytes * y;
      if (!changed && std::memcmp(src, dst, row_bytes) == 0) continue;
      changed = true;
      std::memcpy(dst, src, row_bytes);
    }
    return changed;
  }
  auto channel = [](unsigned long pixel, unsigned long mask) -> std::uint8_t {
    if (mask == 0) return 0;
    const unsigned long v = (pixel & mask) >> std::countr_zero(mask);
    const unsigned long max = mask >> std::countr_zero(mask);
    return static_cast<std::uint8_t>(v * 255 / max);
  };
  XImage& mutable_image = const_cast<XImage&>(image);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const unsigned long p = XGetPixel(&mutable_image, static_cast<int>(x), static_cast<int>(y));
      const std::uint8_t bgra[4] = {channel(p, image.blue_mask), channel(p, image.green_mask),
                                    channel(p, image.red_mask), 0xff};
      std::uint8_t* dst = out.pixels.data() + row_bytes * y + std::size_t{x} * 4;
      if (!changed && std::memcmp(dst, bgra, 4) == 0) continue;
      changed = true;
      std::memcpy(dst, bgra, 4);
    }
  }
  return changed;
}

struct ImageFree {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImagePtr = std::unique_ptr<XImage, ImageFree>;

// One MIT-SHM segment with the image that describes it, attached to the server.
class ShmSegment {
 public:
  static std::expected<std::unique_ptr<ShmSegment>, std::string> create(const XDisplay& display,
                                                                        Visual* visual, int depth,
                                                                        std::uint32_t width,
                                                                        std::uint32_t height) {
    auto segment = std::unique_ptr<ShmSegment>(new ShmSegment(display));
    segment->image_.reset(XShmCreateImage(display.get(), visual, static_cast<unsigned>(depth),
                                          ZPixmap, nullptr, &segment->info_, width, height));
    if (!segment->image_) return std::unexpected(std::string("XShmCreateImage failed"));
    const std::size_t bytes = static_cast<std::size_t>(segment->image_->bytes_per_line) * height;
    segment->info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (segment->info_.shmid < 0) return std::unexpected(std::string("shmget failed"));
    void* address = shmat(segment->info_.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(segment->info_.shmid, IPC_RMID, nullptr);
      segment->info_.shmid = -1;
      return std::unexpected(std::string("shmat failed"));
    }
    segment->info_.shmaddr = static_cast<char*>(address);
    segment->image_->data = segment->info_.shmaddr;
    segment->info_.readOnly = False;
    XErrorTrap trap(display);
    const Bool attached = XShmAttach(display.get(), &segment->info_);
    auto error = trap.finish();
    // Marked for removal now: it goes away once both sides have detached, even if this
    // process ends abruptly.
    shmctl(segment->info_.shmid, IPC_RMID, nullptr);
    if (!attached || error) {
      return std::unexpected("XShmAttach failed" + (error ? ": " + *error : std::string()));
    }
    segment->attached_ = true;
    return segment;
  }

  ~ShmSegment() {
    // A lost connection takes the server's side of the segment with it.
    if (attached_ && !display_.lost()) {
      XShmDetach(display_.get(), &info_);
      XSync(display_.get(), False);
    }
    if (image_) image_->data = nullptr;  // the segment is not XDestroyImage's to free
    image_.reset();
    if (info_.shmaddr != nullptr) shmdt(info_.shmaddr);
  }
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;

  XImage* image() const { return image_.get(); }

 private:
  explicit ShmSegment(const XDisplay& display) : display_(display) {
    info_.shmid = -1;
    info_.shmaddr = nullptr;
  }
  const XDisplay& display_;
  XShmSegmentInfo info_{};
  ImagePtr image_;
  bool attached_ = false;
};

struct CursorFree {
  void operator()(XFixesCursorImage* image) const { XFree(image); }
};

// The display connection and what its captures share. The segments are declared after
// the display so that they are detached before it closes.
struct Connection {
  XDisplay display;
  Window root = 0;
  Visual* visual = nullptr;
  int depth = 0;
  bool has_shm = false;
  bool has_xfixes = false;
  bool has_randr = false;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::shared_ptr<ShmSegment>> segments;

  explicit Connection(XDisplay d) : display(std::move(d)) {}
  Display* get() const { return display.get(); }
  // What every call answers once the connection is lost, before touching Xlib.
  std::optional<std::string> gone() const {
    if (!display.lost()) return std::nullopt;
    return std::string(kConnectionLost);
  }

  std::expected<std::shared_ptr<ShmSegment>, std::string> segment_for(std::uint32_t width,
                                                                      std::uint32_t height) {
    const auto key = std::make_pair(width, height);
    if (auto it = segments.find(key); it != segments.end()) return it->second;
    auto created = ShmSegment::create(display, visual, depth, width, height);
    if (!created) return std::unexpected(created.error());
    auto shared = std::shared_ptr<ShmSegment>(std::move(*created));
    segments.emplace(key, shared);
    return shared;
  }

  // The root window's size now (it follows mode changes without waiting for events).
  std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> root_size() const {
    if (auto error = gone()) return std::unexpected(*error);
    XErrorTrap trap(display);
    XWindowAttributes attributes{};
    const Status ok = XGetWindowAttributes(get(), root, &attributes);
    if (auto error = trap.finish(); error || !ok) {
      return std::unexpected("root window unreadable" + (error ? ": " + *error : std::string()));
    }
    return std::make_pair(static_cast<std::uint32_t>(std::max(attributes.width, 1)),
                          static_cast<std::uint32_t>(std::max(attributes.height, 1)));
  }
};

bool inside(const ScreenArea& area, std::pair<std::uint32_t, std::uint32_t> root) {
  return area.left >= 0 && area.top >= 0 && area.width > 0 && area.height > 0 &&
         std::uint64_t{static_cast<std::uint32_t>(area.left)} + area.width <= root.first &&
         std::uint64_t{static_cast<std::uint32_t>(area.top)} + area.height <= root.second;
}

class XShmCapture final : public FastCapture {
 public:
  XShmCapture(std::shared_ptr<Connection> connection, std::shared_ptr<ShmSegment> segment,
              ScreenArea area)
      : connection_(std::move(connection)), segment_(std::move(segment)), area_(area) {}

  const ScreenArea& area() const override { return area_; }

  std::expected<bool, std::string> acquire(std::chrono::milliseconds) override {
    if (auto error = connection_->gone()) return std::unexpected(*error);
    Display* d = connection_->get();
    XErrorTrap trap(connection_->display);
    const Bool ok =
        XShmGetImage(d, connection_->root, segment_->image(), area_.left, area_.top, AllPlanes);
    if (auto error = trap.finish(); error || !ok) {
      return std::unexpected("XShmGetImage failed" + (error ? ": " + *error : std::string()));
    }
    return copy_image(*segment_->image(), image_, true);
  }

  const ScreenImage& image() const override { return image_; }
  ScreenImage& image() override { return image_; }

 private:
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<ShmSegment> segment_;
  ScreenArea area_;
  ScreenImage image_;
};

class XScreen final : public Screen {
 public:
  explicit XScreen(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

  bool connected() const override { return !connection_->display.lost(); }

  std::expected<std::vector<ScreenMonitor>, std::string> monitors() override {
    if (auto error = connection_->gone()) return std::unexpected(*error);
    std::vector<ScreenMonitor> out;
    if (connection_->has_randr) {
      XErrorTrap trap(connection_->display);
      int count = 0;
      XRRMonitorInfo* list = XRRGetMonitors(connection_->get(), connection_->root, True, &count);
      for (int i = 0; list != nullptr && i < count; ++i) {
        const XRRMonitorInfo& m = list[i];
        out.push_back({{m.x, m.y, static_cast<std::uint32_t>(std::max(m.width, 1)),
                        static_cast<std::uint32_t>(std::max(m.height, 1))},
                       m.primary != 0});
      }
      if (list != nullptr) XRRFreeMonitors(list);
      if (trap.finish()) out.clear();
      if (auto error = connection_->gone()) return std::unexpected(*error);
    }
    if (!out.empty()) return out;
    // Without RandR monitors the whole root window is the one monitor.
    auto root = connection_->root_size();
    if (!root) return std::unexpected(root.error());
    out.push_back({{0, 0, root->first, root->second}, true});
    return out;
  }

  std::expected<std::unique_ptr<FastCapture>, std::string> open_fast_capture(
      const ScreenArea& area) override {
    if (auto error = connection_->gone()) return std::unexpected(*error);
    if (!connection_->has_shm) return std::unexpected(std::string("MIT-SHM is not available"));
    auto list = monitors();
    if (!list) return std::unexpected(list.error());
    if (std::ranges::none_of(*list, [&](const ScreenMonitor& m) { return m.area == area; })) {
      return std::unexpected(std::string("no monitor has this area"));
    }
    auto root = connection_->root_size();
    if (!root) return std::unexpected(root.error());
    if (!inside(area, *root)) return std::unexpected(std::string("monitor outside the screen"));
    auto segment = connection_->segment_for(area.width, area.height);
    if (!segment) return std::unexpected(segment.error());
    return std::make_unique<XShmCapture>(connection_, std::move(*segment), area);
  }

  std::expected<ScreenImage, std::string> capture_area(const ScreenArea& area) override {
    if (area.width == 0 || area.height == 0) return std::unexpected(std::string("empty area"));
    auto root = connection_->root_size();
    if (!root) return std::unexpected(root.error());
    ScreenImage out{area.width, area.height,
                    std::vector<std::uint8_t>(std::size_t{area.width} * area.height * 4, 0)};
    // XGetImage refuses areas that leave the root window: read the part inside it.
    const std::int64_t left = std::max<std::int64_t>(area.left, 0);
    const std::int64_t top = std::max<std::int64_t>(area.top, 0);
    const std::int64_t right =
        std::min<std::int64_t>(area.left + std::int64_t{area.width}, std::int64_t{root->first});
    const std::int64_t bottom =
        std::min<std::int64_t>(area.top + std::int64_t{area.height}, std::int64_t{root->second});
    if (right <= left || bottom <= top) return out;
    Display* d = connection_->get();
    XErrorTrap trap(connection_->display);
    ImagePtr image(XGetImage(d, connection_->root, static_cast<int>(left), static_cast<int>(top),
                             static_cast<unsigned>(right - left),
                             static_cast<unsigned>(bottom - top), AllPlanes, ZPixmap));
    if (auto error = trap.finish(); error || !image) {
      return std::unexpected("XGetImage failed" + (error ? ": " + *error : std::string()));
    }
    ScreenImage part;
    copy_image(*image, part, false);
    const std::size_t dx = static_cast<std::size_t>(left - area.left);
    const std::size_t dy = static_cast<std::size_t>(top - area.top);
    for (std::uint32_t y = 0; y < part.height; ++y) {
      std::memcpy(&out.pixels[((dy + y) * area.width + dx) * 4],
                  &part.pixels[std::size_t{y} * part.width * 4], std::size_t{part.width} * 4);
    }
    return out;
  }

  std::expected<std::optional<CursorImage>, std::string> cursor() override {
    if (auto error = connection_->gone()) return std::unexpected(*error);
    if (!connection_->has_xfixes) return std::unexpected(std::string("XFixes is not available"));
    XErrorTrap trap(connection_->display);
    std::unique_ptr<XFixesCursorImage, CursorFree> image(XFixesGetCursorImage(connection_->get()));
    if (auto error = trap.finish(); error || !image) {
      return std::unexpected("XFixesGetCursorImage failed" +
                             (error ? ": " + *error : std::string()));
    }
    if (image->width == 0 || image->height == 0) return std::optional<CursorImage>();
    CursorImage out;
    out.x = image->x;
    out.y = image->y;
    out.hot_x = image->xhot;
    out.hot_y = image->yhot;
    out.width = image->width;
    out.height = image->height;
    out.serial = image->cursor_serial;
    const std::size_t count = std::size_t{out.width} * out.height;
    out.pixels.resize(count * 4);
    for (std::size_t i = 0; i < count; ++i) {
      // Each long holds one premultiplied ARGB pixel in its low 32 bits.
      const auto argb = static_cast<std::uint32_t>(image->pixels[i]);
      out.pixels[i * 4 + 0] = static_cast<std::uint8_t>(argb);
      out.pixels[i * 4 + 1] = static_cast<std::uint8_t>(argb >> 8);
      out.pixels[i * 4 + 2] = static_cast<std::uint8_t>(argb >> 16);
      out.pixels[i * 4 + 3] = static_cast<std::uint8_t>(argb >> 24);
    }
    return std::optional<CursorImage>(std::move(out));
  }

 private:
  std::shared_ptr<Connection> connection_;
};

}  // namespace

std::expected<std::unique_ptr<Screen>, std::string> open_x_screen(const std::string& display_name) {
  auto display = XDisplay::open(display_name);
  if (!display) return std::unexpected(display.error());
  auto connection = std::make_shared<Connection>(std::move(*display));
  Display* d = connection->get();
  const int screen = DefaultScreen(d);
  connection->root = RootWindow(d, screen);
  connection->visual = DefaultVisual(d, screen);
  connection->depth = DefaultDepth(d, screen);
  connection->has_shm = XShmQueryExtension(d) != 0;
  int event_base = 0, error_base = 0;
  if (XFixesQueryExtension(d, &event_base, &error_base)) {
    int major = 4, minor = 0;
    connection->has_xfixes = XFixesQueryVersion(d, &major, &minor) != 0;
  }
  if (XRRQueryExtension(d, &event_base, &error_base)) {
    int major = 0, minor = 0;
    // Monitors need RandR 1.5.
    connection->has_randr =
        XRRQueryVersion(d, &major, &minor) != 0 && (major > 1 || (major == 1 && minor >= 5));
  }
  if (auto error = connection->gone()) return std::unexpected(*error);
  return std::make_unique<XScreen>(std::move(connection));
}

ScreenOpener x_screen_opener(std::string display_name) {
  return [name = std::move(display_name)] { return open_x_screen(name); };
}

}  // namespace hv::platform::x11
