#include "platform/linux/x11/x_screen.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/linux/x11/x_display.hpp"

namespace hv::platform::x11 {

namespace {

// Damage rectangles beyond this many in one acquisition are taken as the whole area.
constexpr int kMaxDamageRects = 256;
// The rectangles grabbed in one acquisition, after merging neighbours.
constexpr std::size_t kMaxGrabRects = 12;
// Two rectangles are grabbed as one when their bounding box adds at most this many
// pixels: one request less is worth more than a few pixels read twice.
constexpr std::uint64_t kMergeSlack = 64 * 64;

std::uint64_t pixels_of(const PixelRect& r) { return std::uint64_t{r.width} * r.height; }

PixelRect bounding_box(const PixelRect& a, const PixelRect& b) {
  const std::uint32_t left = std::min(a.left, b.left), top = std::min(a.top, b.top);
  const std::uint32_t right = std::max(a.left + a.width, b.left + b.width);
  const std::uint32_t bottom = std::max(a.top + a.height, b.top + b.height);
  return {left, top, right - left, bottom - top};
}

// Folds each rectangle into the first kept one it joins cheaply, else keeps it; past
// kMaxGrabRects it goes into the one it grows least.
std::vector<PixelRect> merge_rects(const std::vector<PixelRect>& rects) {
  std::vector<PixelRect> out;
  for (const PixelRect& r : rects) {
    auto cheap = std::ranges::find_if(out, [&](const PixelRect& kept) {
      return pixels_of(bounding_box(kept, r)) <= pixels_of(kept) + pixels_of(r) + kMergeSlack;
    });
    if (cheap != out.end()) {
      *cheap = bounding_box(*cheap, r);
    } else if (out.size() < kMaxGrabRects) {
      out.push_back(r);
    } else {
      auto least = std::ranges::min_element(out, {}, [&](const PixelRect& kept) {
        return pixels_of(bounding_box(kept, r)) - pixels_of(kept);
      });
      *least = bounding_box(*least, r);
    }
  }
  return out;
}

// Copies an image of `at`'s size into `out` at `at` as BGRA rows. The usual 32-bit
// little-endian layout is copied row by row; any other layout goes through the colour
// masks. With `compare`, only rows that differ from what `out` held are written, and the
// answer is the band of rows that did (none when none did); without, the whole of `at`.
std::optional<PixelRect> copy_image(const XImage& image, ScreenImage& out, const PixelRect& at,
                                    bool compare) {
  const std::size_t out_row = std::size_t{out.width} * 4;
  const std::size_t row_bytes = std::size_t{at.width} * 4;
  std::optional<std::uint32_t> first, last;
  auto store_row = [&](std::uint32_t y, const std::uint8_t* src) {
    std::uint8_t* dst = out.pixels.data() + out_row * (at.top + y) + std::size_t{at.left} * 4;
    if (compare && std::memcmp(src, dst, row_bytes) == 0) return;
    std::memcpy(dst, src, row_bytes);
    if (!first) first = y;
    last = y;
  };
  const bool direct = image.bits_per_pixel == 32 && image.byte_order == LSBFirst &&
                      image.red_mask == 0xff0000 && image.green_mask == 0xff00 &&
                      image.blue_mask == 0xff;
  if (direct) {
    for (std::uint32_t y = 0; y < at.height; ++y) {
      store_row(y, reinterpret_cast<const std::uint8_t*>(image.data) +
                       static_cast<std::size_t>(image.bytes_per_line) * y);
    }
  } else {
    auto channel = [](unsigned long pixel, unsigned long mask) -> std::uint8_t {
      if (mask == 0) return 0;
      const unsigned long v = (pixel & mask) >> std::countr_zero(mask);
      const unsigned long max = mask >> std::countr_zero(mask);
      return static_cast<std::uint8_t>(v * 255 / max);
    };
    XImage& mutable_image = const_cast<XImage&>(image);
    std::vector<std::uint8_t> row(row_bytes);
    for (std::uint32_t y = 0; y < at.height; ++y) {
      for (std::uint32_t x = 0; x < at.width; ++x) {
        const unsigned long p = XGetPixel(&mutable_image, static_cast<int>(x), static_cast<int>(y));
        std::uint8_t* px = &row[std::size_t{x} * 4];
        px[0] = channel(p, image.blue_mask);
        px[1] = channel(p, image.green_mask);
        px[2] = channel(p, image.red_mask);
        px[3] = 0xff;
      }
      store_row(y, row.data());
    }
  }
  if (!first) return std::nullopt;
  return PixelRect{at.left, at.top + *first, at.width, *last - *first + 1};
}

struct ImageFree {
  void operator()(XImage* image) const {
    image->data = nullptr;  // never XDestroyImage's to free here
    XDestroyImage(image);
  }
};
using ImagePtr = std::unique_ptr<XImage, ImageFree>;

// One MIT-SHM segment attached to the server, large enough for an image of the size it
// was made for; any smaller image can be read into it as well.
class ShmSegment {
 public:
  static std::expected<std::unique_ptr<ShmSegment>, std::string> create(const XDisplay& display,
                                                                        Visual* visual, int depth,
                                                                        std::uint32_t width,
                                                                        std::uint32_t height) {
    auto segment = std::unique_ptr<ShmSegment>(new ShmSegment(display, visual, depth));
    auto sized = segment->image(width, height);
    if (!sized) return std::unexpected(std::string("XShmCreateImage failed"));
    const std::size_t bytes = static_cast<std::size_t>(sized->bytes_per_line) * height;
    segment->image_.reset();  // made before the segment had an address
    segment->info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (segment->info_.shmid < 0) return std::unexpected(std::string("shmget failed"));
    void* address = shmat(segment->info_.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(segment->info_.shmid, IPC_RMID, nullptr);
      segment->info_.shmid = -1;
      return std::unexpected(std::string("shmat failed"));
    }
    segment->info_.shmaddr = static_cast<char*>(address);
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
    if (info_.shmaddr != nullptr) shmdt(info_.shmaddr);
  }
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;

  // Reads `rect` of `drawable` into the segment; the image describes it until the next
  // read.
  std::expected<const XImage*, std::string> read(Window drawable, std::int32_t left,
                                                 std::int32_t top, std::uint32_t width,
                                                 std::uint32_t height) {
    auto sized = image(width, height);
    if (!sized) return std::unexpected(std::string("XShmCreateImage failed"));
    XErrorTrap trap(display_);
    const Bool ok = XShmGetImage(display_.get(), drawable, sized, left, top, AllPlanes);
    if (auto error = trap.finish_replied(); error || !ok) {
      return std::unexpected("XShmGetImage failed" + (error ? ": " + *error : std::string()));
    }
    return sized;
  }

 private:
  ShmSegment(const XDisplay& display, Visual* visual, int depth)
      : display_(display), visual_(visual), depth_(depth) {
    info_.shmid = -1;
    info_.shmaddr = nullptr;
  }

  // The image header for a picture of this size at the segment's start, kept while the
  // size stays.
  XImage* image(std::uint32_t width, std::uint32_t height) {
    if (image_ && static_cast<std::uint32_t>(image_->width) == width &&
        static_cast<std::uint32_t>(image_->height) == height) {
      return image_.get();
    }
    image_.reset(XShmCreateImage(display_.get(), visual_, static_cast<unsigned>(depth_), ZPixmap,
                                 info_.shmaddr, &info_, width, height));
    return image_.get();
  }

  const XDisplay& display_;
  Visual* visual_;
  int depth_;
  XShmSegmentInfo info_{};
  ImagePtr image_;
  bool attached_ = false;
};

struct CursorFree {
  void operator()(XFixesCursorImage* image) const { XFree(image); }
};

// What the display's extensions offer, with the events the screen needs chosen.
struct Extensions {
  bool has_shm = false;
  bool has_xfixes = false;
  bool has_randr = false;
  bool has_damage = false;
  // Raw motion of every pointer device, wherever the pointer is.
  bool has_motion = false;
  int input_opcode = 0;
  int damage_events = 0;
  int xfixes_events = 0;
  int randr_events = 0;
};

// The display connection and what its captures share, with what its events said: damage
// notices by damage object, screen-size changes, cursor-shape changes, pointer motion.
struct Connection {
  XDisplay display;
  Window root = 0;
  Visual* visual = nullptr;
  int depth = 0;
  Extensions extensions;

  std::vector<Damage> damage_notices;
  std::uint64_t screen_changes = 0;
  bool cursor_changed = false;
  bool pointer_moved = false;
  // The shape last read, with the pointer position of that read; none before the first.
  std::optional<CursorImage> cursor_shape;

  explicit Connection(XDisplay d) : display(std::move(d)) {}
  Display* get() const { return display.get(); }
  // What every call answers once the connection is lost, before touching Xlib.
  std::optional<std::string> gone() const {
    if (!display.lost()) return std::nullopt;
    return std::string(kConnectionLost);
  }

  // Takes the events the server has sent so far, without waiting or asking it anything.
  void take_events() {
    if (display.lost()) return;
    while (XEventsQueued(get(), QueuedAfterReading) > 0) {
      XEvent event;
      XNextEvent(get(), &event);
      if (extensions.has_damage && event.type == extensions.damage_events + XDamageNotify) {
        const Damage damage = reinterpret_cast<const XDamageNotifyEvent&>(event).damage;
        if (std::ranges::find(damage_notices, damage) == damage_notices.end()) {
          damage_notices.push_back(damage);
        }
      } else if (extensions.has_xfixes &&
                 event.type == extensions.xfixes_events + XFixesCursorNotify) {
        cursor_changed = true;
      } else if (extensions.has_randr &&
                 event.type == extensions.randr_events + RRScreenChangeNotify) {
        XRRUpdateConfiguration(&event);
        ++screen_changes;
      } else if (extensions.has_motion && event.type == GenericEvent &&
                 event.xcookie.extension == extensions.input_opcode) {
        pointer_moved = true;
      }
    }
  }

  bool damage_noticed(Damage damage) const {
    return std::ranges::find(damage_notices, damage) != damage_notices.end();
  }
  void forget_damage(Damage damage) { std::erase(damage_notices, damage); }

  // The root window's size now (it follows mode changes without waiting for events).
  std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> root_size() const {
    if (auto error = gone()) return std::unexpected(*error);
    XErrorTrap trap(display);
    XWindowAttributes attributes{};
    const Status ok = XGetWindowAttributes(get(), root, &attributes);
    if (auto error = trap.finish_replied(); error || !ok) {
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

// An area of the root window read through one MIT-SHM segment of its size. With the
// Damage extension only what the server reported as drawn since the last acquisition is
// read, and nothing at all while nothing was; without it the whole area every time. A
// screen-size change reads the whole area once.
class XShmCapture final : public FastCapture {
 public:
  XShmCapture(std::shared_ptr<Connection> connection, std::unique_ptr<ShmSegment> segment,
              ScreenArea area)
      : connection_(std::move(connection)),
        segment_(std::move(segment)),
        area_(area),
        screen_changes_(connection_->screen_changes) {}

  ~XShmCapture() override {
    if (connection_->display.lost()) return;
    if (damage_ != 0) {
      XDamageDestroy(connection_->get(), damage_);
      connection_->forget_damage(damage_);
    }
    if (region_ != 0) XFixesDestroyRegion(connection_->get(), region_);
  }
  XShmCapture(const XShmCapture&) = delete;
  XShmCapture& operator=(const XShmCapture&) = delete;

  // Starts the damage reports (when the server has the extension); drawing from now on
  // is reported.
  std::optional<std::string> track_damage() {
    if (!connection_->extensions.has_damage) return std::nullopt;
    XErrorTrap trap(connection_->display);
    region_ = XFixesCreateRegion(connection_->get(), nullptr, 0);
    damage_ = XDamageCreate(connection_->get(), connection_->root, XDamageReportNonEmpty);
    return trap.finish();
  }

  const ScreenArea& area() const override { return area_; }

  bool change_pending() override {
    if (damage_ == 0 || connection_->display.lost()) return false;
    // Whatever was asked of the server goes out before a wait for its events.
    XFlush(connection_->get());
    connection_->take_events();
    return connection_->damage_noticed(damage_) || connection_->screen_changes != screen_changes_ ||
           connection_->cursor_changed || connection_->pointer_moved;
  }

  // Every visible change is announced while damage and pointer motion are reported and
  // the cursor is shown (showing a hidden cursor is not announced).
  int change_descriptor() const override {
    if (damage_ == 0 || !connection_->extensions.has_motion || !connection_->cursor_shape ||
        connection_->display.lost()) {
      return -1;
    }
    return ConnectionNumber(connection_->get());
  }

  std::expected<std::vector<PixelRect>, std::string> acquire(std::chrono::milliseconds) override {
    if (auto error = connection_->gone()) return std::unexpected(*error);
    connection_->take_events();
    const PixelRect whole{0, 0, area_.width, area_.height};
    bool read_whole =
        damage_ == 0 || image_.width == 0 || connection_->screen_changes != screen_changes_;
    if (!read_whole && !connection_->damage_noticed(damage_)) return std::vector<PixelRect>{};
    screen_changes_ = connection_->screen_changes;
    std::vector<PixelRect> reads;
    if (damage_ != 0) {
      // Taken before the pixels are read: drawing after this is reported again.
      connection_->forget_damage(damage_);
      auto damaged = take_damage();
      if (!damaged) return std::unexpected(damaged.error());
      if (damaged->size() > kMaxDamageRects) read_whole = true;
      if (!read_whole) reads = merge_rects(*damaged);
    }
    if (read_whole) reads = {whole};
    const bool first = image_.width == 0;
    if (first) {
      image_.width = area_.width;
      image_.height = area_.height;
      image_.pixels.assign(std::size_t{area_.width} * area_.height * 4, 0);
    }
    std::vector<PixelRect> changed;
    for (const PixelRect& r : reads) {
      auto image = segment_->read(connection_->root, area_.left + static_cast<std::int32_t>(r.left),
                                  area_.top + static_cast<std::int32_t>(r.top), r.width, r.height);
      if (!image) {
        if (first) image_ = {};
        return std::unexpected(image.error());
      }
      if (auto band = copy_image(**image, image_, r, !first)) changed.push_back(*band);
    }
    return changed;
  }

  const ScreenImage& image() const override { return image_; }
  ScreenImage& image() override { return image_; }

 private:
  // Empties the damage object's region and answers its rectangles, clipped to the area
  // in the image's pixels.
  std::expected<std::vector<PixelRect>, std::string> take_damage() {
    Display* d = connection_->get();
    XErrorTrap trap(connection_->display);
    XDamageSubtract(d, damage_, None, region_);
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(d, region_, &count);
    if (auto error = trap.finish_replied()) {
      if (rects != nullptr) XFree(rects);
      return std::unexpected("damage region unreadable: " + *error);
    }
    std::vector<PixelRect> out;
    const std::int64_t right = std::int64_t{area_.left} + area_.width;
    const std::int64_t bottom = std::int64_t{area_.top} + area_.height;
    for (int i = 0; rects != nullptr && i < count; ++i) {
      const XRectangle& r = rects[i];
      const std::int64_t l = std::max<std::int64_t>(r.x, area_.left);
      const std::int64_t t = std::max<std::int64_t>(r.y, area_.top);
      const std::int64_t rr = std::min<std::int64_t>(std::int64_t{r.x} + r.width, right);
      const std::int64_t b = std::min<std::int64_t>(std::int64_t{r.y} + r.height, bottom);
      if (rr <= l || b <= t) continue;
      out.push_back({static_cast<std::uint32_t>(l - area_.left),
                     static_cast<std::uint32_t>(t - area_.top), static_cast<std::uint32_t>(rr - l),
                     static_cast<std::uint32_t>(b - t)});
    }
    if (rects != nullptr) XFree(rects);
    return out;
  }

  std::shared_ptr<Connection> connection_;
  std::unique_ptr<ShmSegment> segment_;
  ScreenArea area_;
  std::uint64_t screen_changes_;
  Damage damage_ = 0;
  XserverRegion region_ = 0;
  ScreenImage image_;
};

class XScreen final : public Screen {
 public:
  explicit XScreen(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

  bool connected() const override { return !connection_->display.lost(); }

  std::expected<std::vector<ScreenMonitor>, std::string> monitors() override {
    if (auto error = connection_->gone()) return std::unexpected(*error);
    std::vector<ScreenMonitor> out;
    if (connection_->extensions.has_randr) {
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
      if (trap.finish_replied()) out.clear();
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
    if (!connection_->extensions.has_shm)
      return std::unexpected(std::string("MIT-SHM is not available"));
    auto root = connection_->root_size();
    if (!root) return std::unexpected(root.error());
    if (!inside(area, *root)) return std::unexpected(std::string("area outside the screen"));
    auto segment = ShmSegment::create(connection_->display, connection_->visual, connection_->depth,
                                      area.width, area.height);
    if (!segment) return std::unexpected(segment.error());
    auto capture = std::make_unique<XShmCapture>(connection_, std::move(*segment), area);
    if (auto error = capture->track_damage()) {
      return std::unexpected("damage tracking failed: " + *error);
    }
    return capture;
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
    std::unique_ptr<XImage, int (*)(XImage*)> image(
        XGetImage(d, connection_->root, static_cast<int>(left), static_cast<int>(top),
                  static_cast<unsigned>(right - left), static_cast<unsigned>(bottom - top),
                  AllPlanes, ZPixmap),
        [](XImage* i) { return XDestroyImage(i); });
    if (auto error = trap.finish(); error || !image) {
      return std::unexpected("XGetImage failed" + (error ? ": " + *error : std::string()));
    }
    copy_image(
        *image, out,
        {static_cast<std::uint32_t>(left - area.left), static_cast<std::uint32_t>(top - area.top),
         static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)},
        false);
    return out;
  }

  // The shape is read again only after the server said it changed (or while it is
  // hidden); otherwise only the pointer's position is asked.
  std::expected<std::optional<CursorImage>, std::string> cursor() override {
    if (auto error = connection_->gone()) return std::unexpected(*error);
    if (!connection_->extensions.has_xfixes)
      return std::unexpected(std::string("XFixes is not available"));
    connection_->take_events();
    auto& shape = connection_->cursor_shape;
    // Motion from here on is announced again.
    connection_->pointer_moved = false;
    if (!shape || connection_->cursor_changed) return read_cursor();
    Window root_return = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XErrorTrap trap(connection_->display);
    const Bool same_screen = XQueryPointer(connection_->get(), connection_->root, &root_return,
                                           &child, &x, &y, &wx, &wy, &mask);
    if (auto error = trap.finish_replied())
      return std::unexpected("XQueryPointer failed: " + *error);
    if (same_screen) {
      shape->x = x;
      shape->y = y;
    }
    return std::optional<CursorImage>(*shape);
  }

 private:
  std::expected<std::optional<CursorImage>, std::string> read_cursor() {
    connection_->cursor_changed = false;
    connection_->cursor_shape.reset();
    XErrorTrap trap(connection_->display);
    std::unique_ptr<XFixesCursorImage, CursorFree> image(XFixesGetCursorImage(connection_->get()));
    if (auto error = trap.finish_replied(); error || !image) {
      return std::unexpected("XFixesGetCursorImage failed" +
                             (error ? ": " + *error : std::string()));
    }
    // A hidden cursor is read again each time: showing it need not be announced.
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
    connection_->cursor_shape = out;
    return std::optional<CursorImage>(std::move(out));
  }

  std::shared_ptr<Connection> connection_;
};

// The queries of the extensions the screen uses (its first calls into them) and the
// events it asks them for.
Extensions set_up_extensions(Display* d) {
  Extensions found;
  const Window root = DefaultRootWindow(d);
  found.has_shm = XShmQueryExtension(d) != 0;
  int error_base = 0;
  if (XFixesQueryExtension(d, &found.xfixes_events, &error_base)) {
    int major = 4, minor = 0;
    found.has_xfixes = XFixesQueryVersion(d, &major, &minor) != 0;
    // Shape changes come as events; the shape is read only after one.
    if (found.has_xfixes) XFixesSelectCursorInput(d, root, XFixesDisplayCursorNotifyMask);
  }
  if (XRRQueryExtension(d, &found.randr_events, &error_base)) {
    int major = 0, minor = 0;
    // Monitors need RandR 1.5.
    found.has_randr =
        XRRQueryVersion(d, &major, &minor) != 0 && (major > 1 || (major == 1 && minor >= 5));
    if (found.has_randr) XRRSelectInput(d, root, RRScreenChangeNotifyMask);
  }
  int input_event = 0, input_error = 0;
  if (XQueryExtension(d, "XInputExtension", &found.input_opcode, &input_event, &input_error)) {
    // 2.1 and later report raw motion during grabs too.
    int major = 2, minor = 2;
    if (XIQueryVersion(d, &major, &minor) == Success) {
      unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
      XISetMask(bits, XI_RawMotion);
      XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
      found.has_motion = XISelectEvents(d, root, &mask, 1) == Success;
    }
  }
  // Damage regions are XFixes regions.
  if (found.has_xfixes && XDamageQueryExtension(d, &found.damage_events, &error_base)) {
    int major = 1, minor = 1;
    found.has_damage = XDamageQueryVersion(d, &major, &minor) != 0;
  }
  return found;
}

}  // namespace

std::expected<std::unique_ptr<Screen>, std::string> open_x_screen(const std::string& display_name) {
  Extensions found;
  auto display =
      XDisplay::open(display_name, [&found](Display* d) { found = set_up_extensions(d); });
  if (!display) return std::unexpected(display.error());
  auto connection = std::make_shared<Connection>(std::move(*display));
  Display* d = connection->get();
  const int screen = DefaultScreen(d);
  connection->root = RootWindow(d, screen);
  connection->visual = DefaultVisual(d, screen);
  connection->depth = DefaultDepth(d, screen);
  connection->extensions = found;
  if (auto error = connection->gone()) return std::unexpected(*error);
  return std::make_unique<XScreen>(std::move(connection));
}

ScreenOpener x_screen_opener(std::string display_name) {
  return [name = std::move(display_name)] { return open_x_screen(name); };
}

}  // namespace hv::platform::x11
