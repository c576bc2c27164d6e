#pragma once
// The JSON Schemas of the model replies, built in code, and the validator the
// structured call checks a parsed reply with.
//
// Every object schema is closed and lists all its properties as required, in
// declaration order; a nullable value is an anyOf whose first schema is the
// null type. Objects are nlohmann's sorted json, so the written form has its
// keys in byte order.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace clipwren::writing::schema {

using Json = nlohmann::json;

// {"type": "string"}
Json s();
// A string that must equal `value` exactly: the variant mark of a block.
Json kind(const std::string& value);

struct Violation {
    std::string message;
    // JSON Pointer of the offending part of the value; empty for the whole value.
    std::string path;
};

// The violations of `value` against `schema` in the order found, at most
// `limit` of them (0: all); the fault of a schema that cannot be compiled.
Result<std::vector<Violation>, std::string> violations(const Json& schema, const Json& value, std::size_t limit);

// Nothing when `value` satisfies `schema`; otherwise the first five
// violations as "{message} (at {pointer})" joined by "; ". A schema the
// validator cannot compile gives "internal: bad schema: {}".
std::optional<std::string> validate(const Json& schema, const Json& value);

// --- planning ---------------------------------------------------------------
Json topics_schema();
Json outline_schema();
Json frame_pick_schema(const std::vector<std::string>& ids);

// --- sections and articles --------------------------------------------------
// The list of article blocks: paragraph, heading (level 3 or 4), list, and a
// figure naming one of `frame_ids` when there are any.
Json block_array_schema(const std::vector<std::string>& frame_ids);
Json section_schema(const std::vector<std::string>& frame_ids);
Json section_schema_bounded(const std::vector<std::string>& frame_ids, std::size_t ceiling);
Json fast_article_schema();
Json intro_conclusion_schema();

// --- facts and checks -------------------------------------------------------
Json facts_schema();
Json picks_schema();
Json verdicts_schema();
Json grounding_schema();
Json extras_schema();
Json faq_schema();
Json proofread_schema();
Json quote_check_schema();
Json transcript_fix_schema();

// --- sent with a request, never validated -------------------------------------
Json frame_description_schema();
Json frame_regions_schema();
Json price_read_schema();
Json keyword_schema();

}  // namespace clipwren::writing::schema
