// Thorough jobs in languages whose words the spaces do not count, and in
// languages whose help pages say the same step for another key or name a
// channel: every section the model wrote is stored, under its heading, with
// its sentences as written.
#include <gtest/gtest.h>

#include "support/scripts_text.hpp"
#include "thorough/road.hpp"
#include "util/unicode.hpp"

using namespace clipwren;
using namespace clipwren::testing;
using jobs::model::JobStatus;
namespace fs = std::filesystem;

namespace {

// Sentences joined as the language writes them.
std::string joined(const std::vector<std::string>& sentences, std::size_t from, std::size_t to, const std::string& language) {
    std::string out;
    const bool spaced = language != "ja" && language != "zh";
    for (std::size_t k = from; k < to && k < sentences.size(); ++k) out += (out.empty() || !spaced ? "" : " ") + sentences[k];
    return out;
}

// What the speaker says: the same words, a small one after each, so that the
// article is no copy of the speech.
std::string said(const std::string& text, const std::string& filler) {
    if (filler.empty()) return text;
    std::string out;
    for (auto w : unicode::split_white_space(text)) out += (out.empty() ? "" : " ") + std::string(w) + " " + filler;
    return out;
}

// A script of three parts, 30 seconds each: the video says the sentences in
// three lines, the writer writes them as one paragraph, the reviewer and the
// editor as two.
road::Script script_of(const std::string& language, const std::vector<std::pair<std::string, std::vector<std::string>>>& sections,
                       const std::string& filler) {
    road::Script s{language, {}, sections.front().first};
    std::int64_t at = 0;
    for (const auto& [heading, sentences] : sections) {
        road::Part p;
        p.heading = heading;
        p.start_ms = at;
        p.end_ms = at + 30000;
        at = p.end_ms;
        const std::size_t n = sentences.size(), third = (n + 2) / 3, half = (n + 1) / 2;
        for (std::size_t k = 0; k < 3; ++k) p.spoken.push_back(said(joined(sentences, k * third, (k + 1) * third, language), filler));
        p.written = joined(sentences, 0, n, language);
        p.reviewed_lead = joined(sentences, 0, half, language);
        p.reviewed_rest = p.edited_rest = joined(sentences, half, n, language);
        s.parts.push_back(std::move(p));
    }
    return s;
}

// The job's stored article: the sections the outline made, none merged away.
writing::article::Article stored(const road::Script& script) {
    road::Following following(script);
    road::Road r;
    road::answer_well(r.model);
    jobs::model::JobOptions o;
    o.language = script.language;
    const auto job = r.job(o);
    const auto ended = r.finish(job);
    EXPECT_EQ(ended.status, JobStatus::done) << ended.error.value_or("");
    auto row = r.db.get_article_for_job(job.id);
    EXPECT_TRUE(row.ok() && row.value());
    const auto a = road::article_of(r.dir(job));
    if (row.ok() && row.value()) EXPECT_EQ(static_cast<std::uint64_t>(row.value()->word_count), a.word_count());
    return a;
}

std::vector<const writing::article::ArticleSection*> written_sections(const writing::article::Article& a) {
    std::vector<const writing::article::ArticleSection*> out;
    for (const auto& s : a.sections)
        if (!s.id.starts_with("x-")) out.push_back(&s);
    return out;
}

std::string body_of(const writing::article::ArticleSection& s) {
    std::string out;
    for (const auto& b : s.blocks)
        if (const auto* p = b.as<writing::article::Block::Paragraph>()) out += p->text + "\n";
    return out;
}

}  // namespace

TEST(ThoroughLanguages, SectionsWithoutSpacesKeepTheirHeadings) {
    for (const auto& text : scripts::without_spaces()) {
        std::vector<std::pair<std::string, std::vector<std::string>>> sections;
        for (const auto& s : text.sections) sections.emplace_back(s.heading, s.lines);
        const auto script = script_of(text.language, sections, text.language == "th" ? "ครับ" : "");
        const auto a = stored(script);
        EXPECT_EQ(a.language, text.language);
        const auto kept = written_sections(a);
        ASSERT_EQ(kept.size(), 3u) << text.language;
        std::size_t characters = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(kept[k]->heading, text.sections[k].heading) << text.language;
            const std::string body = body_of(*kept[k]);
            for (const auto& l : text.sections[k].lines) {
                EXPECT_NE(body.find(l), std::string::npos) << text.language << ": " << l << "\n" << body;
                characters += unicode::char_count(l);
            }
        }
        EXPECT_GT(a.word_count(), characters / 4) << text.language;
    }
}

TEST(ThoroughLanguages, ParallelStepsAndChannelsAreStoredAsWritten) {
    for (const auto& [language, sections] : scripts::parallel_steps()) {
        const auto script = script_of(language, sections, language == "hu" ? "hát" : "doncs");
        const auto a = stored(script);
        std::string body;
        for (const auto* s : written_sections(a)) body += body_of(*s);
        for (const auto& [heading, sentences] : sections)
            for (const auto& l : sentences) EXPECT_NE(body.find(l), std::string::npos) << language << ": " << l << "\n" << body;
    }
}
