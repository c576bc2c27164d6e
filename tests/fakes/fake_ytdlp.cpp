// A stand-in yt-dlp for what only a video platform answers: caption lists,
// live streams, private videos, caption files and error texts.
//
// It reads its script from "script.json" beside the path it was started by
// (a link named yt-dlp in a data folder's bin), appends its arguments as one
// JSON array per line to "calls.log" there, and answers by mode:
//   --version                  prints "version"
//   -J                         "probe":     {"stdout", "stderr", "exit"}
//   --skip-download            "subtitles": {"files": {name: text}, "stderr", "exit"}
//                                           files are written beside the -o template
//   --progress-template        "download":  {"lines": [...], "bytes": text, "stderr", "exit"}
//                                           lines go to stdout, bytes to the -o path
// Any mode may set "hang": true to sleep until killed after printing.
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string arg_after(const std::vector<std::string>& args, const std::string& flag) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == flag) return args[i + 1];
    }
    return {};
}

bool has(const std::vector<std::string>& args, const std::string& flag) {
    for (const auto& a : args) {
        if (a == flag) return true;
    }
    return false;
}

int answer(const json& mode) {
    if (mode.contains("stderr")) std::cerr << mode["stderr"].get<std::string>() << std::flush;
    if (mode.value("hang", false)) {
        for (;;) pause();
    }
    return mode.value("exit", 0);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    fs::path here = fs::path(argv[0]).parent_path();
    json script = json::object();
    {
        std::ifstream in(here / "script.json");
        if (in) script = json::parse(in, nullptr, false);
        if (script.is_discarded()) script = json::object();
    }
    if (has(args, "--version")) {
        std::cout << script.value("version", std::string("2023.03.04")) << "\n";
        return 0;
    }
    {
        std::ofstream log(here / "calls.log", std::ios::app);
        log << json(args).dump() << "\n";
    }

    if (has(args, "-J")) {
        json mode = script.value("probe", json::object());
        std::cout << mode.value("stdout", std::string()) << std::flush;
        return answer(mode);
    }
    if (has(args, "--skip-download")) {
        json mode = script.value("subtitles", json::object());
        fs::path folder = fs::path(arg_after(args, "-o")).parent_path();
        const json files = mode.value("files", json::object());
        for (const auto& [name, text] : files.items()) {
            std::ofstream(folder / name, std::ios::binary) << text.get<std::string>();
        }
        return answer(mode);
    }
    if (has(args, "--progress-template")) {
        json mode = script.value("download", json::object());
        const json lines = mode.value("lines", json::array());
        for (const auto& line : lines) std::cout << line.get<std::string>() << "\n" << std::flush;
        if (mode.contains("bytes")) {
            std::ofstream(arg_after(args, "-o"), std::ios::binary) << mode["bytes"].get<std::string>();
        }
        return answer(mode);
    }
    std::cerr << "ERROR: the stand-in does not know this command line\n";
    return 2;
}
