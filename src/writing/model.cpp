/*
 * Turns topic lists and outlines into JSON text and back, and reads the model's replies into
 * records. Each record has a table that binds a JSON key to a reader and the member it fills;
 * lists of records hand their elements to a second table. Stored data uses snake_case keys and
 * replies use camelCase, so the two kinds have separate tables. A topic reply becomes a stored
 * topic through Topic::from, while an outline read from text also has its section ids repaired
 * before it is returned. Writers and tables are not linked by the compiler: a key renamed in one
 * must be renamed in the other.
 */
#include "writing/model.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <string>

#include "util/unicode.hpp"
#include "writing/fields.hpp"

namespace clipwren::writing::model {

using json::Error;
using json::Reader;
using json::Value;
using oj = nlohmann::ordered_json;

// The limit of 64 counts bytes, and the ranges are spelled out so that the result does not depend
// on the locale: "x-intro_2" passes, while an empty id, a space, a dot or a byte of an accented
// letter fails.
bool is_section_id(std::string_view id) {
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

namespace {

// The keys must match those write_topics_json writes. The text reader drops control characters
// before a value reaches the record.
const json::Field<Topic> kTopicFields[] = {
    {{"title", true, true}, fields::text<Topic, &Topic::title>},
    {{"summary", true, true}, fields::text<Topic, &Topic::summary>},
    {{"start_ms", true, true}, fields::i64<Topic, &Topic::start_ms>},
    {{"end_ms", true, true}, fields::i64<Topic, &Topic::end_ms>},
};

// Ids are taken as plain texts here, without a check of their form; Outline::read_json does that
// once the whole list is known, since uniqueness depends on the other sections.
const json::Field<OutlineSection> kOutlineSectionFields[] = {
    {{"id", true, true}, fields::text<OutlineSection, &OutlineSection::id>},
    {{"heading", true, true}, fields::text<OutlineSection, &OutlineSection::heading>},
    {{"key_points", true, true}, fields::texts<OutlineSection, &OutlineSection::key_points>},
    {{"start_ms", true, true}, fields::i64<OutlineSection, &OutlineSection::start_ms>},
    {{"end_ms", true, true}, fields::i64<OutlineSection, &OutlineSection::end_ms>},
    {{"frame_ids", false, false}, fields::texts<OutlineSection, &OutlineSection::frame_ids>},
};

const json::Field<Outline> kOutlineFields[] = {
    {{"title", true, true}, fields::text<Outline, &Outline::title>},
    {{"summary", true, true}, fields::text<Outline, &Outline::summary>},
    {{"sections", true, true},
     [](const Reader& r, const Value& v, Outline& o) -> Result<void, Error> {
         // An error in one section ends the read and is passed up, so the outline never receives a
         // partly read list.
         CW_TRY_ASSIGN(o.sections, json::read_list<OutlineSection>(r, v, [](const Reader& rd, const Value& x,
                                                                             OutlineSection& s) {
             return json::read_record(rd, x, "OutlineSection", kOutlineSectionFields, s);
         }));
         return ok_v;
     }},
    {{"focus_keyword", false, false}, fields::text<Outline, &Outline::focus_keyword>},
    {{"secondary_keywords", false, false}, fields::texts<Outline, &Outline::secondary_keywords>},
    {{"angle", false, false}, fields::text<Outline, &Outline::angle>},
    {{"source", false, false}, fields::text<Outline, &Outline::source>},
};

const json::Field<TopicReply> kTopicReplyFields[] = {
    {{"title", true, true}, fields::text<TopicReply, &TopicReply::title>},
    {{"summary", true, true}, fields::text<TopicReply, &TopicReply::summary>},
    {{"startMs", true, true}, fields::i64<TopicReply, &TopicReply::start_ms>},
    {{"endMs", true, true}, fields::i64<TopicReply, &TopicReply::end_ms>},
};

const json::Field<TopicsReply> kTopicsReplyFields[] = {
    {{"topics", true, true},
     [](const Reader& r, const Value& v, TopicsReply& t) -> Result<void, Error> {
         CW_TRY_ASSIGN(t.topics, json::read_list<TopicReply>(r, v, [](const Reader& rd, const Value& x, TopicReply& o) {
             return json::read_record(rd, x, "TopicReply", kTopicReplyFields, o);
         }));
         return ok_v;
     }},
};

// Replies have no key for an id or for frame ids, unlike stored sections; those two members do not
// come from this answer.
const json::Field<OutlineSectionReply> kOutlineSectionReplyFields[] = {
    {{"heading", true, true}, fields::text<OutlineSectionReply, &OutlineSectionReply::heading>},
    {{"keyPoints", true, true}, fields::texts<OutlineSectionReply, &OutlineSectionReply::key_points>},
    {{"startMs", true, true}, fields::i64<OutlineSectionReply, &OutlineSectionReply::start_ms>},
    {{"endMs", true, true}, fields::i64<OutlineSectionReply, &OutlineSectionReply::end_ms>},
};

const json::Field<OutlineReply> kOutlineReplyFields[] = {
    {{"title", true, true}, fields::text<OutlineReply, &OutlineReply::title>},
    {{"summary", true, true}, fields::text<OutlineReply, &OutlineReply::summary>},
    {{"sections", true, true},
     [](const Reader& r, const Value& v, OutlineReply& o) -> Result<void, Error> {
         CW_TRY_ASSIGN(o.sections, json::read_list<OutlineSectionReply>(
                                       r, v, [](const Reader& rd, const Value& x, OutlineSectionReply& s) {
                                           return json::read_record(rd, x, "OutlineSectionReply",
                                                                    kOutlineSectionReplyFields, s);
                                       }));
         return ok_v;
     }},
    {{"focusKeyword", false, false}, fields::text<OutlineReply, &OutlineReply::focus_keyword>},
    {{"secondaryKeywords", false, false}, fields::texts<OutlineReply, &OutlineReply::secondary_keywords>},
    {{"angle", false, false}, fields::text<OutlineReply, &OutlineReply::angle>},
};

const json::Field<FramePickReply> kFramePickFields[] = {
    {{"frameIds", true, true}, fields::texts<FramePickReply, &FramePickReply::frame_ids>},
};

// The FAQ goes through the article module's list reader, so the form of an item is defined there
// and not repeated in this table.
const json::Field<IntroConclusionReply> kIntroConclusionFields[] = {
    {{"title", true, true}, fields::text<IntroConclusionReply, &IntroConclusionReply::title>},
    {{"summary", true, true}, fields::text<IntroConclusionReply, &IntroConclusionReply::summary>},
    {{"intro", true, true}, fields::text<IntroConclusionReply, &IntroConclusionReply::intro>},
    {{"conclusion", true, true}, fields::text<IntroConclusionReply, &IntroConclusionReply::conclusion>},
    {{"metaTitle", false, false}, fields::text<IntroConclusionReply, &IntroConclusionReply::meta_title>},
    {{"metaDescription", false, false}, fields::text<IntroConclusionReply, &IntroConclusionReply::meta_description>},
    {{"slug", false, false}, fields::text<IntroConclusionReply, &IntroConclusionReply::slug>},
    {{"keywords", false, false}, fields::texts<IntroConclusionReply, &IntroConclusionReply::keywords>},
    {{"faq", false, false},
     [](const Reader& r, const Value& v, IntroConclusionReply& x) { return article::read_faq_list(r, v, x.faq); }},
};

// A reply record from a parsed value: no positions in its errors.
template <class R, std::size_t N>
json::JsonResult<R> read_reply(const Value& v, std::string_view name, const json::Field<R> (&fields)[N]) {
    // Value-initialised, so a member whose key is left out holds its default or zero instead of an
    // indeterminate value.
    R out{};
    CW_TRY(json::read_record(Reader::for_argument(), v, name, fields, out));
    return out;
}

oj texts_json(const std::vector<std::string>& v) {
    oj a = oj::array();
    for (const auto& s : v) a.push_back(s);
    return a;
}

// Indents by two spaces and keeps non-ASCII text as UTF-8. The replace handler puts U+FFFD in
// place of invalid UTF-8; with the library's default handler, dump would throw on such bytes.
std::string pretty(const oj& j) { return j.dump(2, ' ', false, oj::error_handler_t::replace); }

}  // namespace

// Trims both texts at their ends and takes the times over as they are; a range that ends before it
// starts is not rejected or swapped here.
Topic Topic::from(TopicReply&& reply) {
    return Topic{std::string(unicode::trim(reply.title)), std::string(unicode::trim(reply.summary)), reply.start_ms,
                 reply.end_ms};
}

// Gives one topic for each reply in the same order, without merging duplicates or sorting by time.
std::vector<Topic> topics_from(std::vector<TopicReply>&& replies) {
    std::vector<Topic> out;
    out.reserve(replies.size());
    for (auto& r : replies) out.push_back(Topic::from(std::move(r)));
    return out;
}

std::string write_topics_json(const std::vector<Topic>& topics) {
    // The ordered JSON type keeps keys in the order they are assigned, so the order of these
    // statements is the order in the output. An empty list gives "[]".
    oj a = oj::array();
    for (const auto& t : topics) {
        oj j = oj::object();
        j["title"] = t.title;
        j["summary"] = t.summary;
        j["start_ms"] = t.start_ms;
        j["end_ms"] = t.end_ms;
        a.push_back(std::move(j));
    }
    return pretty(a);
}

json::JsonResult<std::vector<Topic>> read_topics_json(std::string_view bytes) {
    return json::read_text<std::vector<Topic>>(
        bytes,
        [](const Reader& r, const Value& v) {
            return json::read_list<Topic>(r, v, [](const Reader& rd, const Value& x, Topic& t) {
                return json::read_record(rd, x, "Topic", kTopicFields, t);
            });
        },
        article::kMaxFileDepth);
}

// Writes every member, also empty ones, so an outline without an angle still has "angle": "". No
// step here returns an error of its own.
Result<std::string, json::Error> Outline::write_pretty_json() const {
    oj j = oj::object();
    j["title"] = title;
    j["summary"] = summary;
    oj secs = oj::array();
    for (const auto& s : sections) {
        oj x = oj::object();
        x["id"] = s.id;
        x["heading"] = s.heading;
        x["key_points"] = texts_json(s.key_points);
        x["start_ms"] = s.start_ms;
        x["end_ms"] = s.end_ms;
        x["frame_ids"] = texts_json(s.frame_ids);
        secs.push_back(std::move(x));
    }
    j["sections"] = std::move(secs);
    j["focus_keyword"] = focus_keyword;
    j["secondary_keywords"] = texts_json(secondary_keywords);
    j["angle"] = angle;
    j["source"] = source;
    return pretty(j);
}

json::JsonResult<Outline> Outline::read_json(std::string_view bytes) {
    return json::read_text<Outline>(
        bytes,
        [](const Reader& r, const Value& v) -> json::JsonResult<Outline> {
            Outline o;
            CW_TRY(json::read_record(r, v, "Outline", kOutlineFields, o));
            // Must follow the full read, as it needs all ids at once. Malformed or repeated ids
            // are therefore replaced and not reported, and the returned ids can differ from those
            // in the text.
            unique_section_ids(o.sections);
            return o;
        },
        article::kMaxFileDepth);
}

// Goes front to back, so the first holder of a valid id keeps it unless an earlier repair already
// took it. The ids "a", "a", "" become "a", "a-2", "s3"; with "a", "a", "a-2" the last becomes
// "a-2-2". A list of valid, distinct ids is left unchanged. Replacement ids depend on position, so
// sorting before or after this call can give different ones.
void unique_section_ids(std::vector<OutlineSection>& sections) {
    std::set<std::string, std::less<>> seen;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        auto& s = sections[i];
        // Cutting the base to 56 bytes leaves room for a hyphen and seven digits within the 64
        // allowed, so a suffixed id still passes is_section_id. Two equal ids of 64 bytes give the
        // full id and one of 58.
        std::string base = is_section_id(s.id) ? s.id.substr(0, 56) : "s" + std::to_string(i + 1);
        std::string id = is_section_id(s.id) ? s.id : base;
        // Checked for generated ids too: after a section named "s2", an invalid id in second place
        // would also become "s2", and so gets "s2-2".
        for (int n = 2; seen.contains(id); ++n) id = base + "-" + std::to_string(n);
        // Stored before the move below, which leaves the local string with unspecified content.
        seen.insert(id);
        s.id = std::move(id);
    }
}

// Stable, so sections with the same start keep their given order. Only the start counts: ends,
// overlaps and ids are neither compared nor changed.
void sort_by_start(std::vector<OutlineSection>& sections) {
    std::stable_sort(sections.begin(), sections.end(),
                     [](const OutlineSection& a, const OutlineSection& b) { return a.start_ms < b.start_ms; });
}

json::JsonResult<TopicsReply> TopicsReply::from_json_value(const Value& v) {
    return read_reply(v, "TopicsReply", kTopicsReplyFields);
}
// Converts the value and hands it to the overload above, so both input types follow the same table
// and rules; the other replies do likewise.
json::JsonResult<TopicsReply> TopicsReply::from_json_value(const nlohmann::json& j) {
    return from_json_value(json::from_nlohmann(j));
}
json::JsonResult<OutlineReply> OutlineReply::from_json_value(const Value& v) {
    return read_reply(v, "OutlineReply", kOutlineReplyFields);
}
json::JsonResult<OutlineReply> OutlineReply::from_json_value(const nlohmann::json& j) {
    return from_json_value(json::from_nlohmann(j));
}
json::JsonResult<FramePickReply> FramePickReply::from_json_value(const Value& v) {
    return read_reply(v, "FramePickReply", kFramePickFields);
}
json::JsonResult<FramePickReply> FramePickReply::from_json_value(const nlohmann::json& j) {
    return from_json_value(json::from_nlohmann(j));
}
json::JsonResult<IntroConclusionReply> IntroConclusionReply::from_json_value(const Value& v) {
    return read_reply(v, "IntroConclusionReply", kIntroConclusionFields);
}
json::JsonResult<IntroConclusionReply> IntroConclusionReply::from_json_value(const nlohmann::json& j) {
    return from_json_value(json::from_nlohmann(j));
}

}  // namespace clipwren::writing::model
