#pragma once
// Checks that the grabber, reading only what changed, hands the tile differ what a full
// capture would: after each step of a script the grabber's picture equals the slow
// capture of the same area (cursor drawn, brought to the target size), and a differ told
// only the changed parts answers exactly what a differ hashing every tile answers.
// A test using it links hv_screen_capture.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/screen.hpp"
#include "screen_capture/diff.hpp"
#include "screen_capture/grabber.hpp"

namespace hv::testing {

struct CaptureStep {
  std::string name;
  std::function<void()> act;
};

inline void expect_same_diff(const screen_capture::TileDiffResult& a,
                             const screen_capture::TileDiffResult& b) {
  using Kind = screen_capture::TileDiffResult::Kind;
  ASSERT_EQ(a.kind, b.kind);
  EXPECT_EQ(a.changed_quality, b.changed_quality);
  EXPECT_EQ(a.changed_count, b.changed_count);
  if (a.kind == Kind::FullFrame) {
    EXPECT_TRUE(std::ranges::equal(a.jpeg, b.jpeg)) << "whole-picture JPEGs differ";
  }
  ASSERT_EQ(a.tiles.size(), b.tiles.size());
  for (std::size_t i = 0; i < a.tiles.size(); ++i) {
    EXPECT_EQ(a.tiles[i].col, b.tiles[i].col) << i;
    EXPECT_EQ(a.tiles[i].row, b.tiles[i].row) << i;
    EXPECT_EQ(a.tiles[i].jpeg, b.tiles[i].jpeg) << "tile " << i;
  }
}

// Runs the steps with a fresh grabber on `screen`; the first grab comes before them.
// Answers how many grabs were Unchanged.
inline int expect_damage_capture_matches_full(platform::Screen& screen,
                                              const screen_capture::CaptureSettings& request,
                                              const std::vector<CaptureStep>& steps) {
  namespace sc = screen_capture;
  sc::ScreenGrabber grabber(screen);
  sc::TileDiffer told, hashing_all;
  int unchanged = 0;
  std::vector<CaptureStep> script{{"first picture", {}}};
  script.insert(script.end(), steps.begin(), steps.end());
  for (const auto& step : script) {
    SCOPED_TRACE(step.name);
    if (step.act) step.act();
    auto grabbed = grabber.grab_frame(request);
    if (!grabbed) {
      ADD_FAILURE() << grabbed.error().text() << " " << grabbed.error().detail;
      return unchanged;
    }
    EXPECT_EQ(grabber.backend(), sc::kFastPathName);
    auto reference = sc::fit_target_size(screen, request);
    if (!reference) {
      ADD_FAILURE() << reference.error().text();
      return unchanged;
    }
    const sc::BgraFrame& picture = *grabbed->frame;
    EXPECT_EQ(picture.width, reference->width);
    EXPECT_EQ(picture.height, reference->height);
    if (picture.pixels.size() != reference->pixels.size()) return unchanged;
    std::size_t differing = 0;
    for (std::size_t i = 0; i < picture.pixels.size(); i += 4) {
      differing += !std::equal(&picture.pixels[i], &picture.pixels[i] + 3, &reference->pixels[i]);
    }
    EXPECT_EQ(differing, 0u) << "pixels differ from the full capture";
    const bool still = grabbed->kind == sc::Grab::Kind::Unchanged;
    unchanged += still;
    const std::span<const platform::PixelRect> parts =
        still ? std::span<const platform::PixelRect>() : grabbed->changed;
    // Copies: the results point into their differs until the next call.
    const auto a = told.diff_tiles(picture, 70, false, parts);
    const auto b = hashing_all.diff_tiles(*reference, 70, false);
    expect_same_diff(a, b);
  }
  return unchanged;
}

}  // namespace hv::testing
