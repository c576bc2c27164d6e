// The face-detector module: OpenCV's cascade classifier behind the plain
// interface of pipeline/frames/face_module.hpp. Nothing thrown leaves the module.
#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pipeline/frames/face_module.hpp"

namespace {

using clipwren::pipeline::frames::face_module::Request;

// A classifier searches one picture at a time; the idle ones of each model
// wait here, so stills searched at once each get their own.
struct Classifiers {
    std::mutex mu;
    // Keyed by the address of the model bytes, not by their content: the same model at another
    // address gets a list of its own. A classifier in use is in no list, so a list grows only to
    // the number that were searching at the same time.
    std::map<const unsigned char*, std::vector<std::unique_ptr<cv::CascadeClassifier>>> idle;
};

Classifiers& classifiers() {
    // Allocated once and not deleted, so no destructor runs at exit while a thread may still be
    // searching. The language makes this first initialisation happen once even when several
    // threads arrive together.
    static Classifiers* c = new Classifiers;
    return *c;
}

std::unique_ptr<cv::CascadeClassifier> take(const Request& r) {
    {
        Classifiers& c = classifiers();
        std::lock_guard lock(c.mu);
        auto& idle = c.idle[r.model];
        if (!idle.empty()) {
            auto out = std::move(idle.back());
            idle.pop_back();
            return out;
        }
    }
    // The lock is already released here, so reading a model does not hold up threads that take or
    // return another classifier. Null means the model could not be read.
    auto out = std::make_unique<cv::CascadeClassifier>();
    cv::FileStorage fs(std::string(reinterpret_cast<const char*>(r.model), r.model_size),
                       cv::FileStorage::READ | cv::FileStorage::MEMORY);
    if (!fs.isOpened() || !out->read(fs.getFirstTopLevelNode()) || out->empty()) return nullptr;
    return out;
}

void give_back(const Request& r, std::unique_ptr<cv::CascadeClassifier> classifier) {
    Classifiers& c = classifiers();
    std::lock_guard lock(c.mu);
    c.idle[r.model].push_back(std::move(classifier));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) bool clipwren_faces_detect(const Request* r) {
    if (r == nullptr || r->version != clipwren::pipeline::frames::face_module::kVersion) {
        if (r != nullptr && r->failed != nullptr) r->failed(r->context, "the face detector module does not match the program");
        return false;
    }
    std::vector<cv::Rect> found;
    try {
        auto classifier = take(*r);
        if (!classifier) {
            r->failed(r->context, "the built-in face model could not be read");
            return false;
        }
        // Wraps the caller's pixels without copying them, so they must stay valid until both
        // searches are done. No row stride is given, so rows must follow each other with exactly
        // `width` bytes each.
        cv::Mat grey(int(r->height), int(r->width), CV_8UC1, const_cast<unsigned char*>(r->grey));
        const cv::Size smallest(int(r->min_face), int(r->min_face));
        classifier->detectMultiScale(grey, found, r->scale_step, r->min_neighbours, 0, smallest);
        if (r->mirrored) {
            cv::Mat flipped;
            cv::flip(grey, flipped, 1);
            std::vector<cv::Rect> other;
            classifier->detectMultiScale(flipped, other, r->scale_step, r->min_neighbours, 0, smallest);
            // Turns a box of the flipped picture back to the original's coordinates: with width
            // 640, a box at x 100 that is 50 wide becomes x 640 - 100 - 50 = 490. The boxes of
            // both passes are kept side by side and not merged.
            for (auto b : other) found.emplace_back(int(r->width) - b.x - b.width, b.y, b.width, b.height);
        }
        // Reached only when no search threw; after an exception the classifier is destroyed with
        // its pointer instead of going back to the idle list.
        give_back(*r, std::move(classifier));
    } catch (const std::exception& e) {
        r->failed(r->context, e.what());
        return false;
    }
    for (const auto& f : found) r->found(r->context, f.x, f.y, f.width, f.height);
    return true;
}
