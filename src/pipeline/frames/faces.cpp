/*
 * Finds faces in a picture and returns them as boxes in percent of its width and height. The
 * detector sits in a separate module that is loaded at the first call; the picture is shrunk if
 * wide, turned grey and handed to it once for the frontal cascade and once for the profile one.
 * The module reports boxes and errors through callbacks, which write to a search record on the
 * caller's stack. Boxes that repeat an earlier face are left out, and a failure of either search
 * fails the whole detection.
 */
#include "pipeline/frames/faces.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstddef>

#include "pipeline/frames/face_module.hpp"
#include "util/image.hpp"

namespace clipwren::pipeline::data {
extern const unsigned char face_model[];
extern const std::size_t face_model_size;
extern const unsigned char profile_model[];
extern const std::size_t profile_model_size;
}  // namespace clipwren::pipeline::data

namespace clipwren::pipeline::frames::faces {

namespace {

// Either the function is set or the error says why it is not.
struct Module {
    frames::face_module::DetectFn detect = nullptr;
    std::string error;
};

// Loaded at the first detection and kept for the life of the process.
const Module& module() {
    // A static local is initialised once, even with several threads calling. A failed load is kept
    // as well, so later calls return the same error without trying again.
    static const Module m = [] {
        Module out;
        // Immediate binding makes an unresolved function fail here, with a message, rather than in
        // the middle of a search. The handle is never closed, which keeps the function pointer
        // valid.
        void* handle = dlopen(frames::face_module::kFileName, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = dlerror();
            out.error = std::string("the face detector could not be loaded: ") + (why ? why : frames::face_module::kFileName);
            return out;
        }
        out.detect = reinterpret_cast<frames::face_module::DetectFn>(dlsym(handle, frames::face_module::kDetectSymbol));
        if (out.detect == nullptr) out.error = "the face detector module has no detector";
        return out;
    }();
    return m;
}

// What the callbacks reach through the context pointer: the size of the searched picture, to turn
// pixels into percent, and the places for results and error.
struct Search {
    unsigned width;
    unsigned height;
    std::vector<Region> found;
    std::string error;
};

}  // namespace

// Turns pixels into percent and cuts the box at the right and bottom edges. In a picture 640 wide,
// a box at x 320 with width 400 starts at 50 and would be 62.5 wide, so it is cut to 50. Boxes
// under 1 percent in either direction give nothing, and a picture side of 0 is taken as 1 to avoid
// dividing by zero.
std::optional<Region> to_region(int x, int y, unsigned width, unsigned height, unsigned W, unsigned H) {
    const double fw = W == 0 ? 1.0 : double(W), fh = H == 0 ? 1.0 : double(H);
    Region r;
    r.x = std::min(99.0, double(std::max(x, 0)) / fw * 100.0);
    r.y = std::min(99.0, double(std::max(y, 0)) / fh * 100.0);
    r.w = std::min(double(width) / fw * 100.0, 100.0 - r.x);
    r.h = std::min(double(height) / fh * 100.0, 100.0 - r.y);
    if (r.w < 1.0 || r.h < 1.0) return std::nullopt;
    return r;
}

// A share of the picture's width, rounded down, but not less than the fixed minimum.
unsigned min_face(unsigned width) {
    return std::max(kMinFace, static_cast<unsigned>(double(width) * kMinFaceShare));
}

namespace {

struct Cascade {
    const unsigned char* model;
    std::size_t size;
    double step;
    int neighbours;
    bool mirrored;
};

// A box of one cascade that another already found: its centre lies inside it.
bool seen(const std::vector<Region>& found, const Region& r) {
    const double cx = r.x + r.w / 2, cy = r.y + r.h / 2;
    return std::any_of(found.begin(), found.end(), [&](const Region& f) {
        return cx >= f.x && cx <= f.x + f.w && cy >= f.y && cy <= f.y + f.h;
    });
}

}  // namespace

Result<std::vector<Region>, std::string> detect(const image::Image& picture) {
    const Module& m = module();
    if (m.detect == nullptr) return err(m.error);
    // Only wider pictures are resized. The boxes need no scaling back, since percentages hold for
    // both sizes.
    image::Image work = picture.width > kDetectWidth
                            ? image::resize(picture, kDetectWidth,
                                            image::scaled_height(picture.width, picture.height, kDetectWidth),
                                            image::Filter::triangle)
                            : picture;
    work = image::to_grey(work);
    // An empty picture has no faces, which is a result and not an error.
    if (work.width == 0 || work.height == 0) return std::vector<Region>{};
    // The frontal cascade runs first, so its box is the one kept when the profile cascade finds
    // the same face.
    const Cascade cascades[] = {
        {data::face_model, data::face_model_size, kFrontalStep, kFrontalNeighbours, false},
        {data::profile_model, data::profile_model_size, kProfileStep, kProfileNeighbours, true}};
    std::vector<Region> faces;
    for (const auto& cascade : cascades) {
        Search search{work.width, work.height, {}, {}};
        frames::face_module::Request request{};
        request.version = frames::face_module::kVersion;
        request.grey = work.pixels.data();
        request.width = work.width;
        request.height = work.height;
        request.model = cascade.model;
        request.model_size = cascade.size;
        request.min_face = min_face(work.width);
        request.scale_step = cascade.step;
        request.min_neighbours = cascade.neighbours;
        request.mirrored = cascade.mirrored;
        request.context = &search;
        // A lambda without captures converts to the plain function pointer the module expects, so
        // its state has to come through the context.
        request.found = [](void* context, int x, int y, int width, int height) {
            auto* s = static_cast<Search*>(context);
            if (auto r = to_region(x, y, unsigned(width), unsigned(height), s->width, s->height)) s->found.push_back(*r);
        };
        request.failed = [](void* context, const char* message) { static_cast<Search*>(context)->error = message; };
        if (!m.detect(&request)) return err(search.error);
        for (const auto& r : search.found) {
            // Faces grow inside this loop, so a box is also compared with those just added from
            // its own cascade.
            if (!seen(faces, r)) faces.push_back(r);
        }
    }
    return faces;
}

}  // namespace clipwren::pipeline::frames::faces
