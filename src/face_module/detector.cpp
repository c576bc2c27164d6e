// The face-detector module: OpenCV's cascade classifier behind the plain
// interface of pipeline/face_module.hpp. Nothing thrown leaves the module.
#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>

#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "pipeline/face_module.hpp"

namespace {

using clipwren::pipeline::face_module::Request;

// The classifier is read once; detection is not safe to run on one
// classifier from two threads at a time.
struct Detector {
    std::mutex mu;
    cv::CascadeClassifier cascade;
    bool tried = false;
    bool loaded = false;
};

Detector& detector() {
    static Detector* d = new Detector;
    return *d;
}

bool load(Detector& d, const Request& r) {
    if (d.tried) return d.loaded;
    d.tried = true;
    try {
        cv::FileStorage fs(std::string(reinterpret_cast<const char*>(r.model), r.model_size),
                           cv::FileStorage::READ | cv::FileStorage::MEMORY);
        d.loaded = fs.isOpened() && d.cascade.read(fs.getFirstTopLevelNode()) && !d.cascade.empty();
    } catch (const cv::Exception&) {
        d.loaded = false;
    }
    return d.loaded;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) bool clipwren_faces_detect(const Request* r) {
    if (r == nullptr || r->version != clipwren::pipeline::face_module::kVersion) {
        if (r != nullptr && r->failed != nullptr) r->failed(r->context, "the face detector module does not match the program");
        return false;
    }
    Detector& d = detector();
    std::vector<cv::Rect> found;
    try {
        std::lock_guard lock(d.mu);
        if (!load(d, *r)) {
            r->failed(r->context, "the built-in face model could not be read");
            return false;
        }
        cv::Mat grey(int(r->height), int(r->width), CV_8UC1, const_cast<unsigned char*>(r->grey));
        d.cascade.detectMultiScale(grey, found, r->scale_step, r->min_neighbours, 0,
                                   cv::Size(int(r->min_face), int(r->min_face)));
    } catch (const std::exception& e) {
        r->failed(r->context, e.what());
        return false;
    }
    for (const auto& f : found) r->found(r->context, f.x, f.y, f.width, f.height);
    return true;
}
