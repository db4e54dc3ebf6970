// A probe window for the process tests: on the X display named by DISPLAY it opens one
// window covering the whole screen, paints a fixed test picture (smooth gradients and a
// few blocks of colour), and reports on stdout, one flushed line each:
//   ready <width> <height>            once the window is shown and painted
//   button <x> <y> <button>           for each button press in the window
//   key <text>                        for each key press that types text (XLookupString)
//   changed <n> <epoch ms>            after `change <n>` from stdin: the marked region
//                                     now shows colour n (the time is when the server
//                                     has it, in milliseconds since 1970)
//   grabbed <path>                    after `grab <path>`: the root window's pixels as a
//                                     binary PPM (P6) in <path>
//   region <x> <y> <width> <height>   after `region`: where `change` paints
// It ends on `quit` or at the end of stdin. Built with the tests only; Xlib only.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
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

unsigned long pixel_value(const XImage& image, Rgb c) {
  auto place = [](unsigned long mask, std::uint8_t value) {
    if (mask == 0) return 0UL;
    int shift = 0;
    while (((mask >> shift) & 1UL) == 0) ++shift;
    unsigned long top = mask >> shift;
    return ((static_cast<unsigned long>(value) * top / 255UL) << shift) & mask;
  };
  return place(image.red_mask, c.r) | place(image.green_mask, c.g) | place(image.blue_mask, c.b);
}

std::uint8_t component(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1UL) == 0) ++shift;
  const unsigned long top = mask >> shift;
  return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255UL / top);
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
          say("button " + std::to_string(event.xbutton.x) + " " + std::to_string(event.xbutton.y) +
              " " + std::to_string(event.xbutton.button));
        } else if (event.type == KeyPress) {
          std::array<char, 32> text{};
          KeySym sym = 0;
          const int n = XLookupString(&event.xkey, text.data(), static_cast<int>(text.size()) - 1,
                                      &sym, nullptr);
          if (n > 0) say("key " + std::string(text.data(), static_cast<std::size_t>(n)));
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
    XMapRaised(d, window_);
    XFlush(d);
  }

  ImageHandle make_picture() {
    Display* d = display_.get();
    const int screen = DefaultScreen(d);
    ImageHandle image(XGetImage(d, RootWindow(d, screen), 0, 0, static_cast<unsigned>(width_),
                                static_cast<unsigned>(height_), AllPlanes, ZPixmap));
    if (!image) return nullptr;
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        XPutPixel(image.get(), x, y, pixel_value(*image, test_pixel(x, y, width_, height_)));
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

  void command(const std::string& line) {
    if (line.starts_with("change ")) {
      char* end = nullptr;
      const long n = std::strtol(line.c_str() + 7, &end, 10);
      if (end == line.c_str() + 7 || *end != '\0' || n < 0 || n > 1'000'000) {
        say("error bad change number");
        return;
      }
      change_ = static_cast<int>(n);
      paint_region();
      // The server has drawn it once XSync returns.
      XSync(display_.get(), False);
      char text[64];
      std::snprintf(text, sizeof text, "changed %d %.3f", change_, epoch_ms());
      say(text);
    } else if (line.starts_with("grab ")) {
      const std::string path = line.substr(5);
      say(grab(path) ? "grabbed " + path : "error grab " + path);
    } else if (line == "region") {
      say("region " + std::to_string(kRegionX) + " " + std::to_string(kRegionY) + " " +
          std::to_string(kRegionWidth) + " " + std::to_string(kRegionHeight));
    } else {
      say("error unknown command");
    }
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
};

}  // namespace

int main() {
  auto probe = Probe::open();
  return probe ? probe->run() : 1;
}
