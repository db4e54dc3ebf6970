// A probe window for the process tests: on the X display named by DISPLAY it opens one
// window covering the whole screen, below every other window, paints a fixed test picture
// (smooth gradients and a few blocks of colour), and reports on stdout, one flushed line
// each:
//   ready <width> <height>            once the window is shown and painted
//   button <x> <y> <button>           for each button press in the window, which then
//                                     takes the keyboard focus (a window manager gives
//                                     none to this unmanaged window)
//   key <text>                        for each key press that types text (the symbol from
//                                     XLookupString, in UTF-8)
//   changed <n> <epoch ms>            after `change <n>` from stdin: the marked region
//                                     now shows colour n (the time is when the server
//                                     has it, in milliseconds since 1970)
//   grabbed <path>                    after `grab <path>`: the root window's pixels as a
//                                     binary PPM (P6) in <path>
//   region <x> <y> <width> <height>   after `region`: where `change` paints
//   scene <n> <epoch ms>              after `scene <n>`: the whole window shows scene n (a
//                                     gradient moved by n, with noise: every tile
//                                     changes; the top-left 64 × 64 block in the flat
//                                     colour of n, see scene_mark), the region as before
//   burst <n> <sound ms> <flash ms>   after `burst <n>`: a 50 ms 1 kHz burst played on
//                                     PulseAudio's default sink and the region repainted
//                                     with colour n at the same instant; the times are
//                                     when the sink plays the burst's first sample and
//                                     when the X server has the new colour
// It ends on `quit` or at the end of stdin. Built with the tests only; Xlib, and the
// PulseAudio simple API for the bursts (connected on the first one).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <pulse/simple.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

// The region that `change` repaints, aligned on the capture's 64-pixel tiles.
constexpr int kRegionX = 832;
constexpr int kRegionY = 448;
constexpr int kRegionWidth = 256;
constexpr int kRegionHeight = 192;

// Colours `change` cycles through; neighbours differ strongly in every channel.
constexpr std::array<Rgb, 6> kRegionColours{{
    {230, 40, 40},
    {40, 200, 230},
    {240, 220, 50},
    {60, 40, 200},
    {50, 210, 80},
    {200, 60, 220},
}};

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

struct ImageDestroyer {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImageHandle = std::unique_ptr<XImage, ImageDestroyer>;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

struct SimpleFree {
  void operator()(pa_simple* s) const { pa_simple_free(s); }
};
using SimpleHandle = std::unique_ptr<pa_simple, SimpleFree>;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

double epoch_ms() {
  using namespace std::chrono;
  return static_cast<double>(
             duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) /
         1000.0;
}

std::uint8_t channel(int value) {
  return static_cast<std::uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
}

// The test picture: red rises left to right, green top to bottom, blue along the
// diagonal, with a few flat blocks; smooth enough that JPEG keeps it well.
Rgb test_pixel(int x, int y, int width, int height) {
  struct Block {
    int x, y, w, h;
    Rgb colour;
  };
  static constexpr std::array<Block, 4> kBlocks{{
      {96, 96, 192, 128, {250, 250, 250}},
      {384, 160, 256, 96, {20, 20, 20}},
      {128, 448, 320, 128, {30, 90, 200}},
      {704, 96, 192, 192, {220, 140, 30}},
  }};
  for (const auto& b : kBlocks) {
    if (x >= b.x && x < b.x + b.w && y >= b.y && y < b.y + b.h) return b.colour;
  }
  return {channel(40 + x * 180 / width), channel(30 + y * 190 / height),
          channel(200 - (x + y) * 160 / (width + height))};
}

// The flat colour of scene n's top-left block, by which a viewer tells the scenes apart.
Rgb scene_mark(int n) {
  return {channel(40 + n * 47 % 176), channel(40 + n * 89 % 176), channel(40 + n * 23 % 176)};
}

// Packs colours into the pixel values of one image's format; each mask's place is found
// once, as whole pictures are packed pixel by pixel.
class PixelPacker {
 public:
  explicit PixelPacker(const XImage& image)
      : red_(image.red_mask), green_(image.green_mask), blue_(image.blue_mask) {}
  unsigned long operator()(Rgb c) const {
    return red_.place(c.r) | green_.place(c.g) | blue_.place(c.b);
  }

 private:
  struct Channel {
    explicit Channel(unsigned long m) : mask(m) {
      if (mask == 0) return;
      while (((mask >> shift) & 1UL) == 0) ++shift;
      top = mask >> shift;
    }
    unsigned long place(std::uint8_t value) const {
      return ((static_cast<unsigned long>(value) * top / 255UL) << shift) & mask;
    }
    unsigned long mask;
    unsigned long top = 0;
    int shift = 0;
  };
  Channel red_, green_, blue_;
};

unsigned long pixel_value(const XImage& image, Rgb c) { return PixelPacker(image)(c); }

std::uint8_t component(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1UL) == 0) ++shift;
  const unsigned long top = mask >> shift;
  return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255UL / top);
}

// A playback stream on the default sink that plays silence until a burst is asked for,
// so that a burst starts one short, known latency after it is written. Its thread writes
// 10 ms blocks; `burst` answers the wall-clock time (ms) at which the sink plays the
// burst's first sample, or nothing when the stream cannot be opened or does not answer.
class BurstPlayer {
 public:
  static std::unique_ptr<BurstPlayer> open() {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 2};
    // A short target buffer: the latency the burst waits behind.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(30'000, &spec));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &spec));
    attr.fragsize = static_cast<std::uint32_t>(-1);
    int error = 0;
    SimpleHandle stream(pa_simple_new(nullptr, "hv-x-probe", PA_STREAM_PLAYBACK, nullptr, "burst",
                                      &spec, nullptr, &attr, &error));
    if (!stream) return nullptr;
    return std::unique_ptr<BurstPlayer>(new BurstPlayer(std::move(stream)));
  }
  BurstPlayer(const BurstPlayer&) = delete;
  BurstPlayer& operator=(const BurstPlayer&) = delete;

  std::optional<double> burst() {
    std::unique_lock lock(mutex_);
    onset_.reset();
    requested_ = true;
    if (!answered_.wait_for(lock, std::chrono::seconds(2), [this] { return onset_.has_value(); }))
      return std::nullopt;
    return onset_;
  }

 private:
  static constexpr std::uint32_t kRate = 48000;
  static constexpr std::size_t kBlockFrames = kRate / 100;
  static constexpr std::size_t kBurstFrames = kRate / 20;

  explicit BurstPlayer(SimpleHandle stream)
      : stream_(std::move(stream)), thread_([this](const std::stop_token& stop) { run(stop); }) {}

  void run(const std::stop_token& stop) {
    std::vector<std::int16_t> block(kBlockFrames * 2);
    std::size_t burst_at = kBurstFrames;  // frames of the burst written so far
    while (!stop.stop_requested()) {
      {
        std::lock_guard lock(mutex_);
        if (requested_ && burst_at == kBurstFrames) {
          requested_ = false;
          int error = 0;
          const pa_usec_t latency = pa_simple_get_latency(stream_.get(), &error);
          if (latency != static_cast<pa_usec_t>(-1)) {
            onset_ = epoch_ms() + static_cast<double>(latency) / 1000.0;
            burst_at = 0;
          } else {
            onset_ = -1.0;
          }
          answered_.notify_all();
        }
      }
      for (std::size_t i = 0; i < kBlockFrames; ++i, ++burst_at) {
        const double value = burst_at < kBurstFrames
                                 ? 16000.0 * std::sin(2.0 * std::numbers::pi * 1000.0 *
                                                      static_cast<double>(burst_at) / kRate)
                                 : 0.0;
        block[2 * i] = block[2 * i + 1] = static_cast<std::int16_t>(value);
      }
      burst_at = std::min(burst_at, kBurstFrames);
      int error = 0;
      if (pa_simple_write(stream_.get(), block.data(), block.size() * sizeof(std::int16_t),
                          &error) < 0)
        return;
    }
  }

  SimpleHandle stream_;
  std::mutex mutex_;
  std::condition_variable answered_;
  bool requested_ = false;
  std::optional<double> onset_;
  std::jthread thread_;
};

// The number that ends a command line from `at` on: 0 to 1,000,000, nothing else after it.
std::optional<int> number_after(const std::string& line, std::size_t at) {
  char* end = nullptr;
  const long n = std::strtol(line.c_str() + at, &end, 10);
  if (end == line.c_str() + at || *end != '\0' || n < 0 || n > 1'000'000) return std::nullopt;
  return static_cast<int>(n);
}

class Probe {
 public:
  static std::unique_ptr<Probe> open() {
    DisplayHandle display(XOpenDisplay(nullptr));
    if (!display) {
      say("error cannot open the display");
      return nullptr;
    }
    return std::unique_ptr<Probe>(new Probe(std::move(display)));
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  ~Probe() { XFreeGC(display_.get(), gc_); }

  int run() {
    bool shown = false;
    std::string input;
    for (;;) {
      while (XPending(display_.get()) > 0) {
        XEvent event;
        XNextEvent(display_.get(), &event);
        if (event.type == Expose && event.xexpose.count == 0) {
          paint_all();
          if (!shown) {
            shown = true;
            XSetInputFocus(display_.get(), window_, RevertToParent, CurrentTime);
            XSync(display_.get(), False);
            say("ready " + std::to_string(width_) + " " + std::to_string(height_));
          }
        } else if (event.type == ButtonPress) {
          XSetInputFocus(display_.get(), window_, RevertToParent, event.xbutton.time);
          XFlush(display_.get());
          say("button " + std::to_string(event.xbutton.x) + " " + std::to_string(event.xbutton.y) +
              " " + std::to_string(event.xbutton.button));
        } else if (event.type == KeyPress) {
          // The symbol the key gives with the event's modifiers, written as UTF-8.
          std::array<char, 32> latin1{};
          KeySym sym = 0;
          XLookupString(&event.xkey, latin1.data(), static_cast<int>(latin1.size()) - 1, &sym,
                        nullptr);
          std::array<char, 8> text{};
          if (xkb_keysym_to_utf8(static_cast<xkb_keysym_t>(sym), text.data(), text.size()) > 1) {
            say("key " + std::string(text.data()));
          }
        }
      }
      std::array<pollfd, 2> fds{
          {{ConnectionNumber(display_.get()), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}}};
      if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) return 1;
      if (fds[1].revents & (POLLIN | POLLHUP)) {
        std::array<char, 512> chunk{};
        const ssize_t got = read(STDIN_FILENO, chunk.data(), chunk.size());
        if (got <= 0) return 0;
        input.append(chunk.data(), static_cast<std::size_t>(got));
        for (auto end = input.find('\n'); end != std::string::npos; end = input.find('\n')) {
          const std::string line = input.substr(0, end);
          input.erase(0, end + 1);
          if (line == "quit") return 0;
          command(line);
        }
        if (input.size() > 4096) input.clear();
      }
      if (fds[0].revents & (POLLERR | POLLHUP)) return 1;
    }
  }

 private:
  explicit Probe(DisplayHandle display) : display_(std::move(display)) {
    Display* d = display_.get();
    const int screen = DefaultScreen(d);
    width_ = DisplayWidth(d, screen);
    height_ = DisplayHeight(d, screen);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = ExposureMask | ButtonPressMask | KeyPressMask;
    attributes.background_pixel = BlackPixel(d, screen);
    window_ =
        XCreateWindow(d, RootWindow(d, screen), 0, 0, static_cast<unsigned>(width_),
                      static_cast<unsigned>(height_), 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWOverrideRedirect | CWEventMask | CWBackPixel, &attributes);
    XStoreName(d, window_, "hv-x-probe");
    gc_ = XCreateGC(d, window_, 0, nullptr);
    picture_ = make_picture();
    // At the bottom of the stack, as a desktop's background: windows opened later
    // (managed by a window manager or not) show above it.
    XLowerWindow(d, window_);
    XMapWindow(d, window_);
    XFlush(d);
  }

  ImageHandle make_picture() {
    Display* d = display_.get();
    const int screen = DefaultScreen(d);
    ImageHandle image(XGetImage(d, RootWindow(d, screen), 0, 0, static_cast<unsigned>(width_),
                                static_cast<unsigned>(height_), AllPlanes, ZPixmap));
    if (!image) return nullptr;
    const PixelPacker pack(*image);
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        XPutPixel(image.get(), x, y, pack(test_pixel(x, y, width_, height_)));
      }
    }
    return image;
  }

  void paint_all() {
    if (!picture_) return;
    XPutImage(display_.get(), window_, gc_, picture_.get(), 0, 0, 0, 0,
              static_cast<unsigned>(width_), static_cast<unsigned>(height_));
    if (change_ >= 0) paint_region();
    XFlush(display_.get());
  }

  void paint_region() {
    if (!picture_) return;
    const Rgb c = kRegionColours[static_cast<std::size_t>(change_) % kRegionColours.size()];
    XSetForeground(display_.get(), gc_, pixel_value(*picture_, c));
    XFillRectangle(display_.get(), window_, gc_, kRegionX, kRegionY, kRegionWidth, kRegionHeight);
  }

  // Scene n over the whole window: a gradient moved by n with noise, the mark block, then
  // the region.
  void paint_scene(int n) {
    if (!picture_) return;
    std::uint32_t noise = 0x9e3779b9u * static_cast<std::uint32_t>(n + 1);
    const int shift = n * 37;
    // Each channel's gradient depends on one coordinate (red on x, green on y, blue on
    // x + y): worked out once per scene, the pixels only add their noise.
    std::vector<int> red(static_cast<std::size_t>(width_));
    std::vector<int> green(static_cast<std::size_t>(height_));
    std::vector<int> blue(static_cast<std::size_t>(width_ + height_));
    for (int x = 0; x < width_; ++x)
      red[static_cast<std::size_t>(x)] = ((x + shift) % width_) * 200 / width_ + 20;
    for (int y = 0; y < height_; ++y)
      green[static_cast<std::size_t>(y)] = ((y + shift) % height_) * 200 / height_ + 20;
    for (int d = 0; d < width_ + height_; ++d)
      blue[static_cast<std::size_t>(d)] =
          ((d + 2 * shift) % (width_ + height_)) * 180 / (width_ + height_) + 30;
    const PixelPacker pack(*picture_);
    const unsigned long mark = pack(scene_mark(n));
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        noise = noise * 1664525u + 1013904223u;
        const int jitter = static_cast<int>(noise >> 28) - 8;
        const Rgb c{channel(red[static_cast<std::size_t>(x)] + jitter),
                    channel(green[static_cast<std::size_t>(y)] + jitter),
                    channel(blue[static_cast<std::size_t>(x + y)] + jitter)};
        XPutPixel(picture_.get(), x, y, x < 64 && y < 64 ? mark : pack(c));
      }
    }
    paint_all();
    XSync(display_.get(), False);
  }

  void command(const std::string& line) {
    if (line.starts_with("change ")) {
      const std::optional<int> n = number_after(line, 7);
      if (!n) {
        say("error bad change number");
        return;
      }
      change_ = *n;
      paint_region();
      // The server has drawn it once XSync returns.
      XSync(display_.get(), False);
      char text[64];
      std::snprintf(text, sizeof text, "changed %d %.3f", change_, epoch_ms());
      say(text);
    } else if (line.starts_with("grab ")) {
      const std::string path = line.substr(5);
      say(grab(path) ? "grabbed " + path : "error grab " + path);
    } else if (line.starts_with("burst ")) {
      const std::optional<int> n = number_after(line, 6);
      if (n) {
        burst(*n);
      } else {
        say("error bad burst number");
      }
    } else if (line.starts_with("scene ")) {
      const std::optional<int> n = number_after(line, 6);
      if (!n) {
        say("error bad scene number");
        return;
      }
      paint_scene(*n);
      char text[64];
      std::snprintf(text, sizeof text, "scene %d %.3f", *n, epoch_ms());
      say(text);
    } else if (line == "region") {
      say("region " + std::to_string(kRegionX) + " " + std::to_string(kRegionY) + " " +
          std::to_string(kRegionWidth) + " " + std::to_string(kRegionHeight));
    } else {
      say("error unknown command");
    }
  }

  // The burst's sound and the region's new colour at one instant: the colour is painted
  // when the sink plays the burst's first sample.
  void burst(int n) {
    if (!sound_) sound_ = BurstPlayer::open();
    const std::optional<double> onset = sound_ ? sound_->burst() : std::nullopt;
    if (!onset || *onset < 0) {
      say("error no sound");
      return;
    }
    const double wait_ms = *onset - epoch_ms();
    if (wait_ms > 0)
      std::this_thread::sleep_for(
          std::chrono::microseconds(static_cast<long long>(wait_ms * 1000.0)));
    change_ = n;
    paint_region();
    XSync(display_.get(), False);
    char text[96];
    std::snprintf(text, sizeof text, "burst %d %.3f %.3f", change_, *onset, epoch_ms());
    say(text);
  }

  bool grab(const std::string& path) {
    Display* d = display_.get();
    XSync(d, False);
    const int screen = DefaultScreen(d);
    ImageHandle image(XGetImage(d, RootWindow(d, screen), 0, 0, static_cast<unsigned>(width_),
                                static_cast<unsigned>(height_), AllPlanes, ZPixmap));
    if (!image) return false;
    std::vector<std::uint8_t> rgb;
    rgb.reserve(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 3);
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        const unsigned long p = XGetPixel(image.get(), x, y);
        rgb.push_back(component(p, image->red_mask));
        rgb.push_back(component(p, image->green_mask));
        rgb.push_back(component(p, image->blue_mask));
      }
    }
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file) return false;
    std::fprintf(file.get(), "P6\n%d %d\n255\n", width_, height_);
    return std::fwrite(rgb.data(), 1, rgb.size(), file.get()) == rgb.size();
  }

  DisplayHandle display_;
  int width_ = 0;
  int height_ = 0;
  Window window_ = 0;
  GC gc_ = nullptr;
  ImageHandle picture_;
  int change_ = -1;
  // Destroyed before the display: its thread ends first.
  std::unique_ptr<BurstPlayer> sound_;
};

}  // namespace

int main() {
  auto probe = Probe::open();
  return probe ? probe->run() : 1;
}
