/*
 * Generates short clips by running command-line tools, and adds file helpers and a scoped change
 * to the program lookup. Each clip function builds an argument list, passes it to run_tool and
 * returns its output path even when the tool failed, so the failure is seen in the test result,
 * not in the return value. ToolDir sets an override on construction and clears it on destruction
 * without restoring an earlier one, so two of them must not overlap.
 */
#pragma once
// Small media for the ingestion tests, made by the real ffmpeg and espeak-ng:
// a few seconds at a tiny size so the suite stays fast.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "proc/mod.hpp"
#include "sidecar/mod.hpp"

namespace clipwren::testing::media {

namespace fs = std::filesystem;

// ADD_FAILURE marks the test as failed but lets it continue; a caller that cannot go on without
// the output has to assert on the returned bool.
inline bool run_tool(const std::string& program, const std::vector<std::string>& args) {
    auto r = proc::capture(program, args, std::chrono::seconds(60));
    if (!r.ok() || !r->status.success()) {
        ADD_FAILURE() << program << " failed: " << (r.ok() ? r->err : std::string("could not start"));
        return false;
    }
    return true;
}

// -y lets a test write the same path twice; without it ffmpeg would not overwrite an existing file
// unasked.
inline std::vector<std::string> ffmpeg_head() { return {"-y", "-hide_banner", "-loglevel", "error"}; }

// A test pattern with (optionally) a tone, `seconds` long.
inline fs::path video(const fs::path& out, int seconds, bool with_audio) {
    auto a = ffmpeg_head();
    std::string d = std::to_string(seconds);
    for (std::string s : {"-f", "lavfi", "-i"}) a.push_back(s);
    a.push_back("testsrc=size=96x64:rate=10:duration=" + d);
    if (with_audio) {
        for (std::string s : {"-f", "lavfi", "-i"}) a.push_back(s);
        a.push_back("sine=frequency=440:sample_rate=16000:duration=" + d);
    }
    // testsrc produces RGB, and without an explicit yuv420p libx264 would pick a 4:4:4 format.
    for (std::string s : {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}) a.push_back(s);
    if (with_audio) {
        for (std::string s : {"-c:a", "aac"}) a.push_back(s);
    }
    a.push_back(out.string());
    run_tool("/usr/bin/ffmpeg", a);
    return out;
}

// Plain colours that change at the given seconds (the last one runs to `total`).
inline fs::path scene_video(const fs::path& out, const std::vector<int>& cuts, int total) {
    static const char* colours[] = {"red", "blue", "green", "white", "black", "yellow"};
    std::string graph;
    // The cuts must rise and lie strictly between 0 and total, or a colour gets a zero or negative
    // length. With cuts {2, 5} and total 6 the bounds are 0, 2, 5, 6: red for 2 s, blue for 3 s,
    // green for 1 s.
    std::vector<int> bounds = {0};
    bounds.insert(bounds.end(), cuts.begin(), cuts.end());
    bounds.push_back(total);
    std::string labels;
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        graph += "color=c=" + std::string(colours[i % 6]) + ":s=96x64:r=10:d=" + std::to_string(bounds[i + 1] - bounds[i]) +
                 "[v" + std::to_string(i) + "];";
        labels += "[v" + std::to_string(i) + "]";
    }
    graph += labels + "concat=n=" + std::to_string(bounds.size() - 1) + ":v=1:a=0,format=yuv420p[out]";
    auto a = ffmpeg_head();
    // c_str() keeps the braced list to one element type; a std::string among the literals would
    // not compile.
    for (std::string s : {"-filter_complex", graph.c_str(), "-map", "[out]", "-c:v", "libx264", "-preset", "ultrafast"})
        a.push_back(s);
    a.push_back(out.string());
    run_tool("/usr/bin/ffmpeg", a);
    return out;
}

// Spoken English from espeak-ng over a test pattern.
inline fs::path speech_video(const fs::path& out, const std::string& words) {
    fs::path wav = out.parent_path() / (out.stem().string() + "-speech.wav");
    run_tool("/usr/bin/espeak-ng", {"-w", wav.string(), words});
    auto a = ffmpeg_head();
    for (std::string s : {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=10", "-i"}) a.push_back(s);
    a.push_back(wav.string());
    // The test pattern has no duration here, so -shortest is what ends the encoding, when the
    // speech runs out.
    for (std::string s : {"-shortest", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"})
        a.push_back(s);
    a.push_back(out.string());
    run_tool("/usr/bin/ffmpeg", a);
    return out;
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Points the program-folder lookup at a folder holding the real ffmpeg and
// ffprobe (and whatever else a test links there).
class ToolDir {
public:
    explicit ToolDir(const fs::path& dir) : dir_(dir) {
        fs::create_directories(dir_);
        link("ffmpeg", "/usr/bin/ffmpeg");
        link("ffprobe", "/usr/bin/ffprobe");
        sidecar::override_program_dir(dir_);
    }
    ~ToolDir() { sidecar::override_program_dir(std::nullopt); }
    // The old name is removed first because create_symlink throws if it exists; a test can
    // therefore replace a link made by the constructor.
    void link(const std::string& name, const fs::path& target) {
        std::error_code ec;
        fs::remove(dir_ / name, ec);
        fs::create_symlink(target, dir_ / name);
    }
    const fs::path& path() const { return dir_; }

private:
    fs::path dir_;
};

}  // namespace clipwren::testing::media
