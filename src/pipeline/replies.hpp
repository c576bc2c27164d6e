#pragma once
// Where the write stage's kept replies are opened: the stage dispatcher
// opens them in the job's folder before the stage runs, and from then on
// every structured call of the job (pipeline::llm) takes a reply it already
// has rather than sending the request again, until the dispatcher saves or
// forgets them when the stage ends.
#include <filesystem>

namespace clipwren::pipeline::llm {

// The kept replies of the job's folder are read and in use.
void open_replies(const std::filesystem::path& dir);

}  // namespace clipwren::pipeline::llm
