/*
 * Finds faces in one decoded screenshot and returns them as boxes in percent of the picture. A
 * shared OpenCV classifier is read on the first call from bytes linked into the program and kept
 * from then on. A call shrinks and greys the picture, scans it under the classifier's lock and
 * converts the hits, dropping boxes that come out too small. A picture without pixels gives an
 * empty list; an unreadable model or an exception during the scan gives an error.
 */
#include "pipeline/faces.hpp"

#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>

#include <algorithm>
#include <cstddef>
#include <mutex>

#include "util/image.hpp"

namespace clipwren::pipeline::data {
extern const unsigned char face_model[];
extern const std::size_t face_model_size;
}  // namespace clipwren::pipeline::data

namespace clipwren::pipeline::faces {

namespace {

// The classifier is read once; detection is not safe to run on one
// classifier from two threads at a time.
struct Detector {
    std::mutex mu;
    cv::CascadeClassifier cascade;
    bool loaded = false;
};

// C++ runs the initialiser of a local static once even when threads race for it, so loaded can be
// read later without the lock. The object is not freed.
Detector& detector() {
    static Detector* d = [] {
        auto* made = new Detector;
        try {
            cv::FileStorage fs(std::string(reinterpret_cast<const char*>(data::face_model), data::face_model_size),
                               cv::FileStorage::READ | cv::FileStorage::MEMORY);
            made->loaded = fs.isOpened() && made->cascade.read(fs.getFirstTopLevelNode()) && !made->cascade.empty();
        } catch (const cv::Exception&) {
            made->loaded = false;
        }
        return made;
    }();
    return *d;
}

}  // namespace

std::optional<Region> to_region(int x, int y, unsigned width, unsigned height, unsigned W, unsigned H) {
    const double fw = W == 0 ? 1.0 : double(W), fh = H == 0 ? 1.0 : double(H);
    Region r;
    // Capping the corner at 99 leaves at least 1 % for the size, which is then cut at the
    // picture's edge. In a picture 200 pixels wide, x = 190 and width 20 give 95 and min(10, 5) =
    // 5.
    r.x = std::min(99.0, double(std::max(x, 0)) / fw * 100.0);
    r.y = std::min(99.0, double(std::max(y, 0)) / fh * 100.0);
    r.w = std::min(double(width) / fw * 100.0, 100.0 - r.x);
    r.h = std::min(double(height) / fh * 100.0, 100.0 - r.y);
    if (r.w < 1.0 || r.h < 1.0) return std::nullopt;
    return r;
}

Result<std::vector<Region>, std::string> detect(const image::Image& picture) {
    Detector& d = detector();
    if (!d.loaded) return err(std::string("the built-in face model could not be read"));
    image::Image work = picture.width > kDetectWidth
                            ? image::resize(picture, kDetectWidth,
                                            image::scaled_height(picture.width, picture.height, kDetectWidth),
                                            image::Filter::triangle)
                            : picture;
    work = image::to_grey(work);
    if (work.width == 0 || work.height == 0) return std::vector<Region>{};
    // The Mat borrows the pixels without copying them, so work has to outlive the scan.
    cv::Mat grey(int(work.height), int(work.width), CV_8UC1, work.pixels.data());
    std::vector<cv::Rect> found;
    try {
        std::lock_guard lock(d.mu);
        d.cascade.detectMultiScale(grey, found, 1.0 / double(kPyramidFactor), kMinNeighbours, 0,
                                   cv::Size(int(kMinFace), int(kMinFace)));
    } catch (const cv::Exception& e) {
        return err(std::string(e.what()));
    }
    std::vector<Region> out;
    for (const auto& f : found) {
        // Measured against the picture that was scanned, so a shrunken one needs no scaling back.
        if (auto r = to_region(f.x, f.y, unsigned(f.width), unsigned(f.height), work.width, work.height)) out.push_back(*r);
    }
    return out;
}

}  // namespace clipwren::pipeline::faces
