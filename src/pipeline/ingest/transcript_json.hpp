#pragma once
// Reading a JSON list of records with the strict reader, shared by the
// readers of transcript.json, source.json and speech server replies.
#include "util/json.hpp"

namespace clipwren::pipeline::ingest::transcript {

using json::read_list;

}  // namespace clipwren::pipeline::ingest::transcript
