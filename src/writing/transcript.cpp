/*
 * Converts a transcript to JSON text and back. Writing builds the tree by hand, while reading is
 * driven by one field table per record: the transcript table reads its segments through the
 * segment table, which reads its words through the word table. An error at any depth is passed up
 * to the entry point, which hands it out as plain text. The key names are spelled once in the
 * writer and again in the tables, so a renamed key must change in both.
 */
#include "writing/transcript.hpp"

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace clipwren::writing::transcript {

// --- transcript.json ------------------------------------------------------------

std::string Transcript::write_json() const {
    // The ordered variant keeps keys in insertion order, so the order of the assignments below is
    // the order in the file; plain nlohmann::json would sort them.
    nlohmann::ordered_json root;
    root["source"] = source;
    // A missing language is written as null, so the key is present either way. Both branches are
    // wrapped because the conditional needs one common type.
    root["language"] = language ? nlohmann::ordered_json(*language) : nlohmann::ordered_json(nullptr);
    auto segs = nlohmann::ordered_json::array();
    for (const auto& s : segments) {
        nlohmann::ordered_json js;
        js["start_ms"] = s.start_ms;
        js["end_ms"] = s.end_ms;
        js["text"] = s.text;
        auto words = nlohmann::ordered_json::array();
        for (const auto& w : s.words) {
            nlohmann::ordered_json jw;
            jw["start_ms"] = w.start_ms;
            jw["end_ms"] = w.end_ms;
            jw["text"] = w.text;
            words.push_back(std::move(jw));
        }
        // Written even when there are none: a segment without words gets "words": [].
        js["words"] = std::move(words);
        segs.push_back(std::move(js));
    }
    root["segments"] = std::move(segs);
    // With the replace handler, invalid UTF-8 in a text becomes U+FFFD, where the default handler
    // would throw. Such a text does not read back equal to the original. The false leaves
    // non-ASCII characters unescaped.
    return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

using json::Error;
using json::Reader;
using json::Value;


// The member pointer picks the field to fill, so words and segments share one reader for both
// their times.
template <class R>
Result<void, Error> read_time(const Reader& r, const Value& v, int64_t R::*field, R& out) {
    CW_TRY_ASSIGN(out.*field, json::read_i64(r, v));
    return ok_v;
}

const json::Field<Word> kWordFields[] = {
    {{"start_ms", true, true}, [](const Reader& r, const Value& v, Word& w) { return read_time(r, v, &Word::start_ms, w); }},
    {{"end_ms", true, true}, [](const Reader& r, const Value& v, Word& w) { return read_time(r, v, &Word::end_ms, w); }},
    {{"text", true, true},
     [](const Reader& r, const Value& v, Word& w) -> Result<void, Error> {
         CW_TRY_ASSIGN(w.text, json::read_string(r, v));
         return ok_v;
     }},
};

Result<void, Error> read_word(const Reader& r, const Value& v, Word& w) {
    return json::read_record(r, v, "Word", kWordFields, w);
}

const json::Field<Segment> kSegmentFields[] = {
    {{"start_ms", true, true},
     [](const Reader& r, const Value& v, Segment& s) { return read_time(r, v, &Segment::start_ms, s); }},
    {{"end_ms", true, true}, [](const Reader& r, const Value& v, Segment& s) { return read_time(r, v, &Segment::end_ms, s); }},
    {{"text", true, true},
     [](const Reader& r, const Value& v, Segment& s) -> Result<void, Error> {
         CW_TRY_ASSIGN(s.text, json::read_string(r, v));
         return ok_v;
     }},
    {{"words", false, false},
     [](const Reader& r, const Value& v, Segment& s) -> Result<void, Error> {
         CW_TRY_ASSIGN(s.words, json::read_list<Word>(r, v, read_word));
         return ok_v;
     }},
};

Result<void, Error> read_segment(const Reader& r, const Value& v, Segment& s) {
    return json::read_record(r, v, "Segment", kSegmentFields, s);
}

const json::Field<Transcript> kTranscriptFields[] = {
    {{"source", true, true},
     [](const Reader& r, const Value& v, Transcript& t) -> Result<void, Error> {
         CW_TRY_ASSIGN(t.source, json::read_string(r, v));
         return ok_v;
     }},
    {{"language", false, true},
     [](const Reader& r, const Value& v, Transcript& t) -> Result<void, Error> {
         CW_TRY_ASSIGN(t.language, json::read_optional<std::string>(r, v, json::read_string));
         return ok_v;
     }},
    {{"segments", true, true},
     [](const Reader& r, const Value& v, Transcript& t) -> Result<void, Error> {
         CW_TRY_ASSIGN(t.segments, json::read_list<Segment>(r, v, read_segment));
         return ok_v;
     }},
};

}  // namespace

// The record is filled in a local inside the lambda, so a failure halfway yields only the error
// text and no partly filled transcript.
Result<Transcript, std::string> Transcript::read_json(std::string_view bytes) {
    auto r = json::read_text<Transcript>(bytes, [](const Reader& rd, const Value& v) -> json::JsonResult<Transcript> {
        Transcript t;
        CW_TRY(json::read_record(rd, v, "Transcript", kTranscriptFields, t));
        return t;
    });
    if (!r.ok()) return err(r.error().text());
    return std::move(r).value();
}

}  // namespace clipwren::writing::transcript
