#pragma once
// Reading a JSON list of records with the strict reader, shared by the
// readers of transcript.json, source.json and speech server replies.
#include <vector>

#include "util/json.hpp"

namespace clipwren::pipeline::transcript {

template <class T, class F>
Result<std::vector<T>, json::Error> read_list(const json::Reader& r, const json::Value& v, F&& read_one) {
    if (!v.is_array()) return err(r.fail(v, json::invalid_type(v, "a sequence")));
    std::vector<T> out;
    out.reserve(v.items().size());
    for (const auto& item : v.items()) {
        T x;
        CW_TRY(read_one(r, item, x));
        out.push_back(std::move(x));
    }
    return out;
}

}  // namespace clipwren::pipeline::transcript
