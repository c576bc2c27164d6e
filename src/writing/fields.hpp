#pragma once
// Field readers of the writing records for the strict record reader: one
// template per value type, bound to the member it fills. Texts come from a
// model's reply or a job's files and go on into every export: control
// characters other than tab and line breaks are left out as they are read.
#include <cstdint>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/unicode.hpp"

namespace clipwren::writing::fields {

template <class R, std::string R::*M>
Result<void, json::Error> text(const json::Reader& r, const json::Value& v, R& out) {
    CW_TRY_ASSIGN(auto read, json::read_string(r, v));
    out.*M = unicode::without_controls(read);
    return ok_v;
}

template <class R, std::vector<std::string> R::*M>
Result<void, json::Error> texts(const json::Reader& r, const json::Value& v, R& out) {
    CW_TRY_ASSIGN(auto read, json::read_string_list(r, v));
    for (auto& s : read) s = unicode::without_controls(s);
    out.*M = std::move(read);
    return ok_v;
}

template <class R, std::int64_t R::*M>
Result<void, json::Error> i64(const json::Reader& r, const json::Value& v, R& out) {
    CW_TRY_ASSIGN(out.*M, json::read_i64(r, v));
    return ok_v;
}

template <class R, std::uint64_t R::*M>
Result<void, json::Error> u64(const json::Reader& r, const json::Value& v, R& out) {
    CW_TRY_ASSIGN(out.*M, json::read_u64(r, v));
    return ok_v;
}

}  // namespace clipwren::writing::fields
