#pragma once
// What the program and its face-detector module share: the module holds the
// OpenCV detector, so that OpenCV's libraries are loaded only when a picture is
// first searched for faces, not each time the program starts.
#include <cstddef>
#include <cstdint>

namespace clipwren::pipeline::frames::face_module {

// The module's file, found through the program's library path.
inline constexpr const char* kFileName = "clipwren-faces.so";
inline constexpr const char* kDetectSymbol = "clipwren_faces_detect";
// Raised whenever the request below changes, so a stale module is refused.
inline constexpr std::uint32_t kVersion = 2;

// One cascade's search of one picture.
struct Request {
    std::uint32_t version;
    // One byte per pixel, rows packed.
    const unsigned char* grey;
    unsigned width;
    unsigned height;
    // The cascade model, read at its first request and kept.
    const unsigned char* model;
    std::size_t model_size;
    unsigned min_face;
    double scale_step;
    int min_neighbours;
    // Search the picture mirrored left to right as well: a profile cascade
    // knows faces turned to one side only.
    bool mirrored;
    void* context;
    // Boxes in pixels of the picture as given (mirrored ones mapped back).
    void (*found)(void* context, int x, int y, int width, int height);
    // Called once, with the reason, when the search fails.
    void (*failed)(void* context, const char* message);
};

// True when the search ran (every face passed to `found`); false after `failed`.
using DetectFn = bool (*)(const Request* request);

}  // namespace clipwren::pipeline::frames::face_module
