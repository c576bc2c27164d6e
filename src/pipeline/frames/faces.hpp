#pragma once
// The local face detector: faces in one decoded screenshot, as boxes in
// percent of the picture.
//
// The detector is OpenCV's cascade classifier with two models of Debian's
// opencv-data built into the program: the frontal-face one, and the
// profile-face one searched both ways round, for faces turned aside (a
// presenter looking at a second screen).
#include <optional>
#include <string>
#include <vector>

#include "pipeline/frames/privacy.hpp"
#include "util/result.hpp"

namespace clipwren::image {
struct Image;
}

namespace clipwren::pipeline::frames::faces {

using frames::privacy::Region;

// The smallest face searched for: 40 pixels in a 1280-pixel-wide still (a
// webcam box in a screen recording shows about that), as a share of the
// width, and never below the cascades' own windows.
inline constexpr double kMinFaceShare = 40.0 / 1280.0;
inline constexpr unsigned kMinFace = 20;
// Between two sizes the frontal search grows by 10 %: a coarser step lets
// faces that fall between two sizes pass unseen. The profile search, run
// twice (both ways round), takes coarser steps, which still finds turned
// faces of every size at a fraction of the cost.
inline constexpr double kFrontalStep = 1.1;
inline constexpr int kFrontalNeighbours = 4;
inline constexpr double kProfileStep = 1.25;
inline constexpr int kProfileNeighbours = 3;
inline constexpr unsigned kDetectWidth = 1000;

// The faces found. Fails only when the detector's module cannot be opened
// or a built-in model cannot be read, which are faults of the program, not
// "no faces".
Result<std::vector<Region>, std::string> detect(const image::Image& picture);

// The smallest face searched for in a picture `width` pixels wide.
unsigned min_face(unsigned width);

// A detected box in pixels of a W x H picture as a region in percent; none
// when it is narrower or lower than 1 %.
std::optional<Region> to_region(int x, int y, unsigned width, unsigned height, unsigned W, unsigned H);

}  // namespace clipwren::pipeline::frames::faces
