#pragma once
// The planning records the stages hand on (topics.json, outline.json) and the
// records model replies are read into.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "writing/article.hpp"

namespace clipwren::writing::model {

struct TopicReply;

// One subject of the video and when it is discussed.
struct Topic {
    std::string title;
    std::string summary;
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;

    // The reply's texts trimmed; times unchanged.
    static Topic from(TopicReply&& reply);
    bool operator==(const Topic&) const = default;
};

// The bytes of topics.json ("[]" for an empty list) and its reader.
std::string write_topics_json(const std::vector<Topic>& topics);
json::JsonResult<std::vector<Topic>> read_topics_json(std::string_view bytes);
// Each reply's topics converted in order.
std::vector<Topic> topics_from(std::vector<TopicReply>&& replies);

struct OutlineSection {
    std::string id;  // "s" and a number
    std::string heading;
    std::vector<std::string> key_points;
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    std::vector<std::string> frame_ids;  // filled by frame matching
    bool operator==(const OutlineSection&) const = default;
};

struct Outline {
    std::string title;
    std::string summary;
    std::vector<OutlineSection> sections;
    std::string focus_keyword;
    std::vector<std::string> secondary_keywords;
    std::string angle;
    std::string source;  // "model", "topics" or "fast"

    // The bytes of outline.json: pretty JSON, no final line break. These
    // records cannot fail to write; the result keeps the writers' shape.
    Result<std::string, json::Error> write_pretty_json() const;
    static json::JsonResult<Outline> read_json(std::string_view bytes);
    bool operator==(const Outline&) const = default;
};

// An id that may name a section's files: [A-Za-z0-9_-]{1,64}.
bool is_section_id(std::string_view id);

// Section ids name the writer's files: each becomes [A-Za-z0-9_-]{1,64} and
// unique ("s{n}" for one that is not, "-2", "-3" appended to repeats).
// Applied whenever an outline is read.
void unique_section_ids(std::vector<OutlineSection>& sections);

// Stable ascending order of start_ms.
void sort_by_start(std::vector<OutlineSection>& sections);

// --- model replies (camelCase keys, read from parsed values) -----------------

struct TopicReply {
    std::string title;
    std::string summary;
    std::int64_t start_ms = 0;  // "startMs"
    std::int64_t end_ms = 0;    // "endMs"
    bool operator==(const TopicReply&) const = default;
};

struct TopicsReply {
    std::vector<TopicReply> topics;
    static json::JsonResult<TopicsReply> from_json_value(const nlohmann::json& j);
    static json::JsonResult<TopicsReply> from_json_value(const json::Value& v);
};

struct OutlineSectionReply {
    std::string heading;
    std::vector<std::string> key_points;  // "keyPoints"
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    bool operator==(const OutlineSectionReply&) const = default;
};

struct OutlineReply {
    std::string title;
    std::string summary;
    std::vector<OutlineSectionReply> sections;
    std::string focus_keyword;                    // "focusKeyword"
    std::vector<std::string> secondary_keywords;  // "secondaryKeywords"
    std::string angle;
    static json::JsonResult<OutlineReply> from_json_value(const nlohmann::json& j);
    static json::JsonResult<OutlineReply> from_json_value(const json::Value& v);
};

struct FramePickReply {
    std::vector<std::string> frame_ids;  // "frameIds"
    static json::JsonResult<FramePickReply> from_json_value(const nlohmann::json& j);
    static json::JsonResult<FramePickReply> from_json_value(const json::Value& v);
};

// The framing of an article: title, summary, intro, conclusion, search texts, FAQ.
struct IntroConclusionReply {
    std::string title;
    std::string summary;
    std::string intro;
    std::string conclusion;
    std::string meta_title;        // "metaTitle"
    std::string meta_description;  // "metaDescription"
    std::string slug;
    std::vector<std::string> keywords;
    std::vector<article::FaqItem> faq;
    static json::JsonResult<IntroConclusionReply> from_json_value(const nlohmann::json& j);
    static json::JsonResult<IntroConclusionReply> from_json_value(const json::Value& v);
};

}  // namespace clipwren::writing::model
