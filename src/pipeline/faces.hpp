#pragma once
// The local face detector: frontal faces in one decoded screenshot, as boxes
// in percent of the picture.
//
// The detector is OpenCV's cascade classifier with the frontal-face model of
// Debian's opencv-data, built into the program; the settings below are its
// translation of the funnel detector's (smallest face 20 pixels, pyramid
// factor 0.8, that is a scale step of 1.25).
#include <string>
#include <vector>

#include "pipeline/frame_privacy.hpp"
#include "util/result.hpp"

namespace clipwren::image {
struct Image;
}

namespace clipwren::pipeline::faces {

using frame_privacy::Region;

inline constexpr unsigned kMinFace = 20;
inline constexpr float kPyramidFactor = 0.8f;
// Overlapping windows a face needs before it counts: the cascade's form of
// the funnel detector's score threshold.
inline constexpr int kMinNeighbours = 3;
inline constexpr unsigned kDetectWidth = 1000;

// The faces found, in the detector's order. Fails only when the detector's
// module cannot be opened or the built-in model cannot be read, which are
// faults of the program, not "no faces".
Result<std::vector<Region>, std::string> detect(const image::Image& picture);

// A detected box in pixels of a W x H picture as a region in percent; none
// when it is narrower or lower than 1 %.
std::optional<Region> to_region(int x, int y, unsigned width, unsigned height, unsigned W, unsigned H);

}  // namespace clipwren::pipeline::faces
