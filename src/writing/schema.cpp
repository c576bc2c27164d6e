/*
 * Builds the JSON Schemas that model replies must fit and checks parsed replies against them. The
 * builders compose small pieces such as s(), array() and object(), so an object schema made here
 * is closed and lists its properties as required. validate() calls violations(), which first walks
 * the schema with check_schema() and refuses one it cannot apply, then walks schema and value
 * together with a Checker. That order matters: the Checker reads keywords without testing their
 * types again. Schema faults come back as an error text, value faults as violations carrying the
 * JSON Pointer of the offending spot.
 */
#include "writing/schema.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <string_view>
#include <utility>

#include "util/unicode.hpp"

namespace clipwren::writing::schema {

// --- builders ---------------------------------------------------------------

Json s() { return Json{{"type", "string"}}; }

// A string with one allowed value, used as the tag that tells the block variants apart.
Json kind(const std::string& value) {
    Json k = s();
    k["enum"] = Json::array({value});
    return k;
}

namespace {

using Props = std::vector<std::pair<std::string, Json>>;

// A closed object that requires every property, in the order given.
Json object(Props props) {
    // "required" is filled in the same pass as "properties", so the two cannot drift apart. The
    // name is copied into both, while the schema is moved out of props, which the function owns.
    Json properties = Json::object();
    Json required = Json::array();
    for (auto& [name, schema] : props) {
        required.push_back(name);
        properties[name] = std::move(schema);
    }
    return Json{{"type", "object"},
                {"properties", std::move(properties)},
                {"required", std::move(required)},
                {"additionalProperties", false}};
}

// Sets no length bounds, so an empty list conforms; callers that need a cap add "maxItems" to the
// result.
Json array(Json items) { return Json{{"type", "array"}, {"items", std::move(items)}}; }
Json strings() { return array(s()); }
Json integer() { return Json{{"type", "integer"}}; }
Json boolean() { return Json{{"type", "boolean"}}; }

// For choices fixed in the code; texts_enum() does the same for a list known only at run time.
Json one_of_texts(std::initializer_list<std::string_view> values) {
    Json e = Json::array();
    for (auto v : values) e.push_back(std::string(v));
    Json t = s();
    t["enum"] = std::move(e);
    return t;
}

// An empty list gives an empty enum, which no value can satisfy.
Json texts_enum(const std::vector<std::string>& values) {
    Json t = s();
    t["enum"] = Json(values);
    return t;
}

// Allows null in place of the value, but not leaving the property out: object() still lists it as
// required. A section without a quote therefore has to say "quote": null.
Json nullable(Json schema) { return Json{{"anyOf", Json::array({Json{{"type", "null"}}, std::move(schema)})}}; }

// Each name becomes a required list of strings in lists_object(). Keep the array size in step with
// the names: with too large a size the spare entries are empty texts, and the schema would demand
// a property with an empty name.
constexpr std::array<std::string_view, 12> kLists = {"pros",       "cons",   "bestFor",   "notFor",
                                                     "objectives", "recap",  "takeaways", "mentions",
                                                     "requirements", "troubleshooting", "guest", "whatsNew"};

Json lists_object() {
    Props p;
    for (auto name : kLists) p.emplace_back(std::string(name), strings());
    return object(std::move(p));
}

// The texts that frame an article, in their declared order.
Props framing_texts() {
    // Returns the properties rather than a finished object, so that callers can put more before or
    // after them and close the object once.
    Props p;
    for (const char* name : {"title", "summary", "intro", "conclusion", "metaTitle", "metaDescription", "slug"}) {
        p.emplace_back(name, s());
    }
    p.emplace_back("keywords", strings());
    return p;
}

Json faq_items() { return array(object({{"question", s()}, {"answer", s()}})); }

// The shape shared by facts_schema() and verdicts_schema(), which differ only in the kinds they
// admit. A change to the fields here changes both replies.
Json verdict_items(Json kinds) {
    return object({{"verdicts",
                    array(object({{"kind", std::move(kinds)},
                                  {"statement", s()},
                                  {"evidence", s()},
                                  {"timestampMs", integer()}}))}});
}

// Used for facts and for picks, so a pick can carry exactly the kinds a fact can.
// verdicts_schema() has its own list, which leaves out "fact" and "step".
Json fact_kinds() { return one_of_texts({"fact", "step", "positive", "negative", "price", "limitation"}); }

}  // namespace

// --- reply schemas ------------------------------------------------------------

Json topics_schema() {
    return object({{"topics", array(object({{"title", s()},
                                             {"summary", s()},
                                             {"startMs", integer()},
                                             {"endMs", integer()}}))}});
}

Json outline_schema() {
    // The keys match those documented on OutlineReply and OutlineSectionReply; renaming one here
    // means changing the reading side too.
    return object({{"title", s()},
                   {"summary", s()},
                   {"focusKeyword", s()},
                   {"secondaryKeywords", strings()},
                   {"angle", s()},
                   {"sections", array(object({{"heading", s()},
                                               {"keyPoints", strings()},
                                               {"startMs", integer()},
                                               {"endMs", integer()}}))}});
}

// Restricts picks to the ids handed in. With no ids the enum is empty, so the only conforming
// answer is an empty "frameIds" list. Repeated ids are not excluded by the schema.
Json frame_pick_schema(const std::vector<std::string>& ids) {
    return object({{"frameIds", array(texts_enum(ids))}});
}

// A list whose items take one of several closed forms. The "kind" tags differ, so a block can
// match at most one form: a heading with level 3 passes, while one with level 2 fails its own form
// on the level and the others on the tag.
Json block_array_schema(const std::vector<std::string>& frame_ids) {
    Json variants = Json::array();
    variants.push_back(object({{"kind", kind("paragraph")}, {"text", s()}}));
    Json level = integer();
    level["enum"] = Json::array({3, 4});
    variants.push_back(object({{"kind", kind("heading")}, {"level", std::move(level)}, {"text", s()}}));
    variants.push_back(object({{"kind", kind("list")}, {"items", strings()}}));
    // The figure form is offered only when there are frames to name. With no ids its "frameId"
    // enum would be empty and the form could never match.
    if (!frame_ids.empty()) {
        variants.push_back(object(
            {{"kind", kind("figure")}, {"frameId", texts_enum(frame_ids)}, {"caption", s()}, {"alt", s()}}));
    }
    return array(Json{{"anyOf", std::move(variants)}});
}

Json section_schema(const std::vector<std::string>& frame_ids) {
    return object({{"heading", s()},
                   {"blocks", block_array_schema(frame_ids)},
                   {"quote", nullable(object({{"text", s()}, {"timestampMs", integer()}}))}});
}

// Adds a cap on the number of blocks to section_schema(); a ceiling of 0 leaves only the empty
// list valid.
Json section_schema_bounded(const std::vector<std::string>& frame_ids, std::size_t ceiling) {
    Json schema = section_schema(frame_ids);
    // Relies on the layout made by object() and on the name "blocks" in section_schema().
    // operator[] creates missing members, so after a rename this line would add a stray "blocks"
    // property instead of failing.
    schema["properties"]["blocks"]["maxItems"] = static_cast<std::uint64_t>(ceiling);
    return schema;
}

Json fast_article_schema() {
    // The section blocks are the section reply's own definition, without figures.
    Json blocks = section_schema({})["properties"]["blocks"];
    // The order of these additions is the order of "required": the keyword, the framing texts, the
    // sections, then "faq" and "lists".
    Props props{{"focusKeyword", s()}};
    for (auto& p : framing_texts()) props.push_back(std::move(p));
    props.emplace_back("sections", array(object({{"heading", s()},
                                                 {"factIds", array(integer())},
                                                 {"blocks", std::move(blocks)}})));
    props.emplace_back("faq", faq_items());
    props.emplace_back("lists", lists_object());
    return object(std::move(props));
}

// The framing texts plus the FAQ, which together are the nine fields of IntroConclusionReply.
Json intro_conclusion_schema() {
    Props props = framing_texts();
    props.emplace_back("faq", faq_items());
    return object(std::move(props));
}

Json facts_schema() { return verdict_items(fact_kinds()); }

Json verdicts_schema() { return verdict_items(one_of_texts({"positive", "negative", "price", "limitation"})); }

Json picks_schema() { return object({{"picks", array(object({{"line", integer()}, {"kind", fact_kinds()}}))}}); }

Json grounding_schema() {
    // Entries in both lists start at 1, so a 0 is refused. Compare proofread_schema(), where ids
    // start at 0.
    Json number = integer();
    number["minimum"] = 1;
    return object({{"unsupported", array(number)}, {"repeated", array(number)}});
}

Json extras_schema() { return lists_object(); }

Json faq_schema() { return object({{"faq", faq_items()}}); }

Json proofread_schema() {
    Json id = integer();
    id["minimum"] = 0;
    return object({{"corrections", array(object({{"id", std::move(id)}, {"find", s()}, {"replace", s()}}))}});
}

Json quote_check_schema() { return object({{"complete", boolean()}}); }

Json transcript_fix_schema() { return object({{"text", s()}}); }

Json frame_description_schema() {
    // The length limits count characters as unicode::char_count() does, not bytes. The keys of
    // this reply are in snake_case, unlike the camelCase of the article schemas.
    Json caption = s();
    caption["maxLength"] = 220;
    Json visible = s();
    visible["maxLength"] = 300;
    return object({{"caption", std::move(caption)},
                   {"frame_type", one_of_texts({"slide", "screen_recording", "diagram", "person_talking", "product",
                                                "b_roll", "other"})},
                   {"visible_text", std::move(visible)},
                   {"usefulness", Json{{"type", "number"}, {"minimum", 0}, {"maximum", 1}}}});
}

Json frame_regions_schema() {
    // Coordinates may be fractional and have a floor of 0 but no ceiling, as the schema does not
    // know the size of the image.
    auto coordinate = [] { return Json{{"type", "number"}, {"minimum", 0}}; };
    Json regions = array(object({{"label", one_of_texts({"face", "webcam", "other"})},
                                 {"x1", coordinate()},
                                 {"y1", coordinate()},
                                 {"x2", coordinate()},
                                 {"y2", coordinate()}}));
    regions["maxItems"] = 6;
    return object({{"regions", std::move(regions)}});
}

Json price_read_schema() { return object({{"prices", strings()}}); }

Json keyword_schema() { return object({{"keyword", s()}}); }

// --- validation -----------------------------------------------------------------

namespace {

constexpr std::string_view kDialect = "https://json-schema.org/draft/2020-12/schema";
// The limit validate() passes to violations(), so a reply wrong in a hundred places still gives a
// message with at most five faults.
constexpr std::size_t kShown = 5;

// Keywords that change what is valid but that this validator does not
// implement: a schema using one is refused rather than half checked.
constexpr std::array<std::string_view, 23> kUnsupported = {
    "$ref",          "$dynamicRef",      "allOf",           "oneOf",
    "not",           "if",               "then",            "else",
    "prefixItems",   "contains",         "minContains",     "maxContains",
    "patternProperties", "propertyNames", "dependentRequired", "dependentSchemas",
    "unevaluatedItems", "unevaluatedProperties", "uniqueItems", "pattern",
    "multipleOf",    "minProperties",    "maxProperties"};

// check_keywords() accepts no type name outside this list, and has_type() depends on that. A new
// name needs a branch there as well.
constexpr std::array<std::string_view, 7> kTypes = {"null",   "boolean", "object", "array",
                                                    "number", "string",  "integer"};

// A JSON Pointer token: "~" as "~0", "/" as "~1".
void append_token(std::string& out, std::string_view token) {
    // Escaping keeps a name containing "/" a single step: the property "a/b" is appended as
    // "/a~1b".
    out += '/';
    for (char c : token) {
        if (c == '~') {
            out += "~0";
        } else if (c == '/') {
            out += "~1";
        } else {
            out += c;
        }
    }
}

// A float with no fractional part counts as an integer, as Draft 2020-12 has it: 3.0 passes and
// 3.5 does not. The finite test keeps infinities out, since floor() returns them unchanged.
bool is_integral(const Json& v) {
    if (v.is_number_integer()) return true;
    if (!v.is_number_float()) return false;
    double d = v.get<double>();
    return std::isfinite(d) && std::floor(d) == d;
}

// Exact for every int64, uint64 and double: the x86-64 long double holds all.
long double number_of(const Json& v) {
    // The unsigned case has to come first: is_number_integer() is also true for unsigned values,
    // and reading one above the int64 range as signed would change it.
    if (v.is_number_unsigned()) return static_cast<long double>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<long double>(v.get<std::int64_t>());
    return static_cast<long double>(v.get<double>());
}

// Equality as the standard has it: numbers by value (1 equals 1.0), never a
// boolean equal to a number.
bool equal(const Json& a, const Json& b) {
    // Numbers are compared before the types are, because the library gives signed, unsigned and
    // floating numbers different types and the type test would tell 1 from 1.0.
    if (a.is_number() && b.is_number()) return number_of(a) == number_of(b);
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!equal(a[i], b[i])) return false;
        }
        return true;
    }
    if (a.is_object()) {
        // With equal sizes and unique keys, finding each key of a in b proves the key sets equal.
        // The order of members plays no part.
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !equal(it.value(), *other)) return false;
        }
        return true;
    }
    return a == b;
}

bool has_type(const Json& v, std::string_view type) {
    if (type == "null") return v.is_null();
    if (type == "boolean") return v.is_boolean();
    if (type == "object") return v.is_object();
    if (type == "array") return v.is_array();
    if (type == "number") return v.is_number();
    if (type == "string") return v.is_string();
    return is_integral(v);  // "integer"
}

// The value as a message shows it, cut short when long.
std::string shown(const Json& v) {
    // The replace handler substitutes invalid UTF-8; the default handler would throw while an
    // error message is being put together.
    std::string text = v.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (text.size() > 80) {
        std::string_view cut = unicode::take_chars(text, 60);
        text = std::string(cut) + "…";
    }
    return text;
}

// --- compiling: is the schema one this validator can apply? --------------------

struct BadSchema {
    std::string text;
};

// Accepts 2.0 as well as 2, so limits written as floats are allowed; number_of() later compares
// them by value.
bool non_negative_integer(const Json& v) { return is_integral(v) && number_of(v) >= 0; }

// Declared ahead because the two functions call each other: check_keywords() hands nested schemas
// back to check_schema().
std::optional<BadSchema> check_schema(const Json& schema, const std::string& at);

// Returns the first fault found, or nothing if the schema can be applied. `at` is the pointer to
// this schema, empty at the root. A minLength of -1 under the property "a" is reported as
// "minLength must be a non-negative integer (at /properties/a/minLength)".
std::optional<BadSchema> check_keywords(const Json& schema, const std::string& at) {
    auto bad = [&](std::string_view keyword, std::string_view what) {
        std::string where = at;
        append_token(where, keyword);
        return BadSchema{std::string(keyword) + " " + std::string(what) + " (at " + where + ")"};
    };
    // Looks at this level only; nested schemas get the same test through the recursion below.
    // Keywords that neither this list nor the checks below name, such as "format", pass without
    // any effect, so a newly used keyword that restricts values has to be implemented or listed.
    for (auto keyword : kUnsupported) {
        if (schema.contains(keyword)) return bad(keyword, "is not supported");
    }
    if (auto it = schema.find("$schema"); it != schema.end()) {
        // The dialect address is accepted with or without an empty fragment, the trailing "#".
        if (!it->is_string() || (it->get<std::string>() != kDialect && it->get<std::string>() != std::string(kDialect) + "#")) {
            return bad("$schema", "names a dialect other than Draft 2020-12");
        }
    }
    // After this block a type is a known name or a non-empty list of distinct known names, which
    // lets check_type() take string references without testing.
    if (auto it = schema.find("type"); it != schema.end()) {
        auto known = [](const Json& t) {
            if (!t.is_string()) return false;
            for (auto name : kTypes) {
                if (t.get<std::string>() == name) return true;
            }
            return false;
        };
        if (it->is_array()) {
            if (it->empty()) return bad("type", "must not be an empty list");
            for (std::size_t i = 0; i < it->size(); ++i) {
                if (!known((*it)[i])) return bad("type", "must name JSON types");
                for (std::size_t j = 0; j < i; ++j) {
                    if ((*it)[i] == (*it)[j]) return bad("type", "must not repeat a type");
                }
            }
        } else if (!known(*it)) {
            return bad("type", "must name a JSON type");
        }
    }
    if (auto it = schema.find("properties"); it != schema.end()) {
        if (!it->is_object()) return bad("properties", "must be an object");
        for (auto p = it->begin(); p != it->end(); ++p) {
            std::string where = at;
            append_token(where, "properties");
            append_token(where, p.key());
            if (auto e = check_schema(p.value(), where)) return e;
        }
    }
    // check_object() reads these entries as strings, so anything else must be refused here.
    if (auto it = schema.find("required"); it != schema.end()) {
        if (!it->is_array()) return bad("required", "must be a list");
        for (std::size_t i = 0; i < it->size(); ++i) {
            if (!(*it)[i].is_string()) return bad("required", "must list property names");
            for (std::size_t j = 0; j < i; ++j) {
                if ((*it)[i] == (*it)[j]) return bad("required", "must not repeat a name");
            }
        }
    }
    // Both keywords hold one schema, and a plain true or false is a valid one. A list under
    // "items" is refused by check_schema() as not being a schema.
    for (std::string_view keyword : {"additionalProperties", "items"}) {
        if (auto it = schema.find(keyword); it != schema.end()) {
            std::string where = at;
            append_token(where, keyword);
            if (auto e = check_schema(*it, where)) return e;
        }
    }
    // An empty list is let through, as texts_enum() can produce one; it simply matches no value.
    if (auto it = schema.find("enum"); it != schema.end() && !it->is_array()) return bad("enum", "must be a list");
    for (std::string_view keyword : {"minItems", "maxItems", "minLength", "maxLength"}) {
        if (auto it = schema.find(keyword); it != schema.end() && !non_negative_integer(*it)) {
            return bad(keyword, "must be a non-negative integer");
        }
    }
    for (std::string_view keyword : {"minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum"}) {
        if (auto it = schema.find(keyword); it != schema.end() && !it->is_number()) {
            return bad(keyword, "must be a number");
        }
    }
    if (auto it = schema.find("anyOf"); it != schema.end()) {
        // A list without branches could match nothing, so it is treated as a mistake in the
        // schema.
        if (!it->is_array() || it->empty()) return bad("anyOf", "must be a non-empty list of schemas");
        for (std::size_t i = 0; i < it->size(); ++i) {
            std::string where = at;
            append_token(where, "anyOf");
            append_token(where, std::to_string(i));
            if (auto e = check_schema((*it)[i], where)) return e;
        }
    }
    return std::nullopt;
}

std::optional<BadSchema> check_schema(const Json& schema, const std::string& at) {
    // true allows any value and false allows none, so neither has keywords to look at.
    if (schema.is_boolean()) return std::nullopt;
    if (!schema.is_object()) {
        return BadSchema{shown(schema) + " is not a schema (at " + at + ")"};
    }
    return check_keywords(schema, at);
}

// --- applying -------------------------------------------------------------------

class Checker {
public:
    // Stops after `limit` violations (0: no limit); a branch of anyOf only
    // needs to know whether there is one.
    explicit Checker(std::size_t limit) : limit_(limit) {}

    std::size_t count() const { return found_.size(); }
    std::vector<Violation>& found() { return found_; }

    // Adds the faults of v under schema to found_. Expects a schema that has passed
    // check_schema(). `path` is one buffer shared by the whole walk: it points at v on entry and
    // is the same again on return.
    void check(const Json& schema, const Json& v, std::string& path) {
        if (stop()) return;
        if (schema.is_boolean()) {
            if (!schema.get<bool>()) add("no value is allowed here", path);
            return;
        }
        // A wrong type does not end the check. The text "3" against a heading level gives two
        // faults, one for the type and one for the enum.
        if (auto it = schema.find("type"); it != schema.end()) check_type(*it, v, path);
        if (auto it = schema.find("enum"); it != schema.end()) {
            bool any = false;
            for (const auto& allowed : *it) any = any || equal(allowed, v);
            if (!any) add(shown(v) + " is not one of " + shown(*it), path);
        }
        if (auto it = schema.find("const"); it != schema.end() && !equal(*it, v)) {
            add(shown(v) + " is not the required value " + shown(*it), path);
        }
        // Keywords for one kind of value are ignored on the others, so "maxLength" says nothing
        // about a number. Only "type" rules out the wrong kind.
        if (v.is_object()) check_object(schema, v, path);
        if (v.is_array()) check_array(schema, v, path);
        if (v.is_string()) check_string(schema, v, path);
        if (v.is_number()) check_number(schema, v, path);
        if (auto it = schema.find("anyOf"); it != schema.end()) {
            bool any = false;
            for (const auto& branch : *it) {
                // Each branch gets its own Checker, so the faults of a branch that fails never
                // reach found_. A limit of 1 suffices, since one fault already rules the branch
                // out. If all fail, a single fault is added for the whole value.
                Checker probe(1);
                probe.check(branch, v, path);
                if (probe.count() == 0) {
                    any = true;
                    break;
                }
            }
            if (!any) add(shown(v) + " matches none of the allowed forms", path);
        }
    }

private:
    bool stop() const { return limit_ != 0 && found_.size() >= limit_; }

    // Tests the limit again because one call of check() can add several faults after its own test
    // at the top.
    void add(std::string message, const std::string& path) {
        if (!stop()) found_.push_back({std::move(message), path});
    }

    void check_type(const Json& type, const Json& v, const std::string& path) {
        if (type.is_string()) {
            if (!has_type(v, type.get_ref<const std::string&>())) {
                add(shown(v) + " is not of type \"" + type.get<std::string>() + "\"", path);
            }
            return;
        }
        // With a list of types, matching one is enough; the message shows the whole list.
        for (const auto& t : type) {
            if (has_type(v, t.get_ref<const std::string&>())) return;
        }
        add(shown(v) + " is not of type " + shown(type), path);
    }

    void check_object(const Json& schema, const Json& v, std::string& path) {
        if (auto it = schema.find("required"); it != schema.end()) {
            for (const auto& name : *it) {
                if (!v.contains(name.get_ref<const std::string&>())) {
                    add(shown(name) + " is a required property", path);
                }
            }
        }
        auto props = schema.find("properties");
        auto extra = schema.find("additionalProperties");
        std::vector<std::string> unexpected;
        // A member named in "properties" is checked against that schema; "additionalProperties"
        // applies only to the rest. If neither covers the member, it is accepted as it is.
        for (auto m = v.begin(); m != v.end(); ++m) {
            const Json* sub = nullptr;
            if (props != schema.end()) {
                if (auto p = props->find(m.key()); p != props->end()) sub = &*p;
            }
            if (sub == nullptr && extra != schema.end()) {
                if (extra->is_boolean() && !extra->get<bool>()) {
                    // Refused names are gathered so that they make one fault between them. With a
                    // limit of five, a reply full of stray members would otherwise crowd out the
                    // other faults.
                    unexpected.push_back(m.key());
                    continue;
                }
                sub = &*extra;
            }
            if (sub == nullptr) continue;
            // Remembers the length so that the resize after the check removes exactly the token
            // added here, whatever its escaped length.
            std::size_t mark = path.size();
            append_token(path, m.key());
            check(*sub, m.value(), path);
            path.resize(mark);
        }
        if (!unexpected.empty()) {
            std::string names;
            for (const auto& n : unexpected) {
                if (!names.empty()) names += ", ";
                names += shown(Json(n));
            }
            add("additional properties are not allowed (" + names + (unexpected.size() == 1 ? " was" : " were") +
                    " unexpected)",
                path);
        }
    }

    void check_array(const Json& schema, const Json& v, std::string& path) {
        // A value equal to the limit passes: with "maxItems" 6, six items are valid and seven are
        // not.
        if (auto it = schema.find("maxItems"); it != schema.end() && v.size() > number_of(*it)) {
            add(shown(v) + " has more than " + it->dump() + " items", path);
        }
        if (auto it = schema.find("minItems"); it != schema.end() && v.size() < number_of(*it)) {
            add(shown(v) + " has fewer than " + it->dump() + " items", path);
        }
        if (auto it = schema.find("items"); it != schema.end()) {
            for (std::size_t i = 0; i < v.size(); ++i) {
                std::size_t mark = path.size();
                // Items are numbered from 0 in the path, so the second item of "blocks" is found
                // at "/blocks/1".
                append_token(path, std::to_string(i));
                check(*it, v[i], path);
                path.resize(mark);
            }
        }
    }

    void check_string(const Json& schema, const Json& v, const std::string& path) {
        auto max = schema.find("maxLength");
        auto min = schema.find("minLength");
        // Leaves early so that strings without a length limit are not counted.
        if (max == schema.end() && min == schema.end()) return;
        std::size_t length = unicode::char_count(v.get_ref<const std::string&>());
        if (max != schema.end() && length > number_of(*max)) {
            add(shown(v) + " is longer than " + max->dump() + " characters", path);
        }
        if (min != schema.end() && length < number_of(*min)) {
            add(shown(v) + " is shorter than " + min->dump() + " characters", path);
        }
    }

    void check_number(const Json& schema, const Json& v, const std::string& path) {
        // The plain bounds admit the limit itself and the exclusive ones do not. The comparison
        // goes through number_of(), so an integer value can be held against a fractional bound.
        if (auto it = schema.find("minimum"); it != schema.end() && number_of(v) < number_of(*it)) {
            add(shown(v) + " is less than the minimum of " + it->dump(), path);
        }
        if (auto it = schema.find("maximum"); it != schema.end() && number_of(v) > number_of(*it)) {
            add(shown(v) + " is greater than the maximum of " + it->dump(), path);
        }
        if (auto it = schema.find("exclusiveMinimum"); it != schema.end() && number_of(v) <= number_of(*it)) {
            add(shown(v) + " is less than or equal to the minimum of " + it->dump(), path);
        }
        if (auto it = schema.find("exclusiveMaximum"); it != schema.end() && number_of(v) >= number_of(*it)) {
            add(shown(v) + " is greater than or equal to the maximum of " + it->dump(), path);
        }
    }

    std::size_t limit_;
    std::vector<Violation> found_;
};

}  // namespace

// An error means the schema cannot be applied and the value was not looked at; an empty list means
// the value conforms. A limit of 0 collects every violation.
Result<std::vector<Violation>, std::string> violations(const Json& schema, const Json& value, std::size_t limit) {
    if (auto bad = check_schema(schema, "")) return err(std::move(bad->text));
    Checker checker(limit);
    std::string path;
    checker.check(schema, value, path);
    // found() returns a reference, so without the move the list would be copied out of the local
    // checker.
    return std::move(checker.found());
}

// Returns nothing for a conforming value, otherwise one text with the faults joined by "; ".
// Against keyword_schema(), {"keyword": 5} gives: 5 is not of type "string" (at /keyword). A fault
// at the root has an empty pointer.
std::optional<std::string> validate(const Json& schema, const Json& value) {
    auto found = violations(schema, value, kShown);
    // A schema that cannot be applied also yields a text, so callers never mistake it for a pass;
    // the "internal:" prefix sets it apart from faults in the value.
    if (!found.ok()) return "internal: bad schema: " + found.error();
    if (found.value().empty()) return std::nullopt;
    std::string out;
    for (const auto& v : found.value()) {
        if (!out.empty()) out += "; ";
        out += v.message + " (at " + v.path + ")";
    }
    return out;
}

}  // namespace clipwren::writing::schema
