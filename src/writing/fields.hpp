#pragma once
// Field readers of the writing records for the strict record reader: one
// template per value type, bound to the member it fills.
#include <cstdint>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace clipwren::writing::fields {

template <class R, std::string R::*M>
Result<void, json::Error> text(const json::Reader& r, const json::Value& v, R& out) {
    CW_TRY_ASSIGN(out.*M, json::read_string(r, v));
    return ok_v;
}

template <class R, std::vector<std::string> R::*M>
Result<void, json::Error> texts(const json::Reader& r, const json::Value& v, R& out) {
    CW_TRY_ASSIGN(out.*M, json::read_string_list(r, v));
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
