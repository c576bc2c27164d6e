// Proofreading: typography first, then the model's corrections in batches of
// whole texts, collected and applied in one pass under the guards.
#include "pipeline/checks/proofread.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "jobs/runner.hpp"
#include "pipeline/llm.hpp"
#include "prompts/mod.hpp"
#include "util/unicode.hpp"
#include "util/log.hpp"
#include "writing/fields.hpp"
#include "writing/schema.hpp"
#include "writing/validate.hpp"

namespace clipwren::pipeline::checks::proofread {

namespace {

using Json = nlohmann::json;
using jobs::runner::StageError;
using writing::article::Article;
using writing::article::Block;

constexpr std::string_view kLog = "pipeline::checks::proofread";
// A limit on joining texts, not on a text's length: one longer than this still goes whole, in a
// batch of its own.
constexpr std::size_t kBatchWords = 1800;
constexpr std::uint32_t kBudget = 2500;

const json::Field<Correction> kCorrectionFields[] = {
    {{"id", true, true}, writing::fields::u64<Correction, &Correction::id>},
    {{"find", true, true}, writing::fields::text<Correction, &Correction::find>},
    {{"replace", true, true}, writing::fields::text<Correction, &Correction::replace>},
};
const json::Field<Reply> kReplyFields[] = {
    {{"corrections", true, true},
     [](const json::Reader& r, const json::Value& v, Reply& o) -> Result<void, json::Error> {
         CW_TRY_ASSIGN(o.corrections, json::read_list<Correction>(r, v, [](const json::Reader& rd,
                                                                            const json::Value& x, Correction& c) {
                           return json::read_record(rd, x, "Correction", kCorrectionFields, c);
                       }));
         return ok_v;
     }},
};

std::size_t occurrences(std::string_view text, std::string_view piece) {
    std::size_t n = 0;
    // Moving on by one character counts overlapping matches too: "aa" occurs twice in "aaa". That
    // matters to a caller that needs to know the place is unique.
    for (std::size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

std::size_t sentence_marks(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        // Only the number of marks is compared later, so "." may become "!", but two sentences
        // cannot be joined by dropping a mark. A decimal point counts as a mark as well.
        return c == '.' || c == '!' || c == '?';
    }));
}

// Words of `a` (each occurrence) that `b` does not have.
std::size_t missing_words(std::string_view a, std::string_view b) {
    // Words are split at white space only, so case and punctuation make a difference: against "The
    // cat", the text "Teh cat," misses both of its words.
    const auto theirs = unicode::split_white_space(b);
    std::size_t n = 0;
    for (auto w : unicode::split_white_space(a))
        if (std::find(theirs.begin(), theirs.end(), w) == theirs.end()) ++n;
    return n;
}

// Decides whether a correction is small enough to be a proofreading change. The tests bound what
// may differ in figures, length, sentence marks and words; a correction failing one of them is
// dropped, not repaired.
bool passes(std::string_view text, const Correction& c, std::string_view language) {
    if (unicode::trim(c.find).empty() || unicode::trim(c.replace).empty() || c.find == c.replace) return false;
    // With no match there is nothing to replace, and with two or more the intended place is
    // unknown. The blank test above has to come first, since an empty piece would be found at
    // every position.
    if (occurrences(text, c.find) != 1) return false;
    if (writing::validate::numbers_in(c.find, language) != writing::validate::numbers_in(c.replace, language)) return false;
    const std::size_t from = unicode::char_count(c.find), to = unicode::char_count(c.replace);
    // Short pieces get a fixed allowance of 8 characters, longer ones a third of their length: 12
    // characters may change by 8, 60 characters by 20.
    const std::size_t allowed = std::max<std::size_t>(8, from / 3);
    // The larger is chosen first because these are unsigned: 3 - 5 would wrap to a huge number.
    if ((from > to ? from - to : to - from) > allowed) return false;
    if (sentence_marks(c.find) != sentence_marks(c.replace)) return false;
    // Both directions are needed: the first limits the words taken out, the second those put in.
    // "teh cat" to "the cat" misses one word each way and passes.
    return missing_words(c.find, c.replace) <= 4 && missing_words(c.replace, c.find) <= 4;
}

}  // namespace

json::JsonResult<Reply> Reply::from_json_value(const nlohmann::json& j) {
    Reply out;
    CW_TRY(json::read_record(json::Reader::for_argument(), json::from_nlohmann(j), "Reply", kReplyFields, out));
    return out;
}

// The order of the calls is a contract: run numbers the texts by it and finds them again by it.
// Empty texts are visited too, and `touch` may change a string but must not add or remove
// sections, blocks or items, or the numbers would shift.
void visit(Article& a, const std::function<void(std::string&)>& touch) {
    touch(a.title);
    touch(a.summary);
    touch(a.intro);
    touch(a.conclusion);
    touch(a.seo.meta_description);
    for (auto& item : a.faq) {
        touch(item.question);
        touch(item.answer);
    }
    for (auto& s : a.sections) {
        touch(s.heading);
        for (auto& b : s.blocks) {
            if (auto* p = b.as<Block::Paragraph>()) touch(p->text);
            if (auto* l = b.as<Block::List>())
                for (auto& item : l->items) touch(item);
            if (auto* h = b.as<Block::Heading>()) touch(h->text);
        }
    }
}

Applied apply(std::string_view text, const std::vector<Correction>& corrections, std::string_view language) {
    Applied out{std::string(text), 0};
    for (const auto& c : corrections) {
        // Tested against the text as already corrected, not as the model saw it. If "teh" to "the"
        // comes twice for "teh cat", the second finds no match and is skipped, giving a count of
        // 1.
        if (!passes(out.text, c, language)) continue;
        out.text.replace(out.text.find(c.find), c.find.size(), c.replace);
        ++out.count;
    }
    return out;
}

// Walks the article three times: to tidy typography, to copy the texts for the model, and to apply
// what came back. The result adds texts changed by typography to corrections applied, so 3 tidied
// texts and 2 corrections return 5.
Result<std::uint64_t, StageError> run(ai::router::Router& router, jobs::runner::StageCtx& ctx, Article& article) {
    std::uint64_t count = 0;
    visit(article, [&](std::string& text) {
        std::string tidy = typography(text, article.language);
        if (tidy == text) return;
        text = std::move(tidy);
        ++count;
    });
    if (ctx.job.options.skip_review) return count;

    std::vector<std::string> texts;
    // Taken after the typography pass, so the model quotes the wording that its corrections will
    // be matched against.
    visit(article, [&](std::string& text) { texts.push_back(text); });

    // Whole texts in batches of about 1800 words; texts without words are not sent.
    std::vector<Json> batches;
    Json batch = Json::array();
    std::size_t total = 0;
    for (std::size_t id = 0; id < texts.size(); ++id) {
        const std::size_t n = unicode::count_words(texts[id]);
        // Texts of 1000, 700 and 300 words make two batches, as 1700 + 300 exceeds 1800. The test
        // for an empty batch keeps an overlong first text from pushing an empty one.
        if (!batch.empty() && total + n > kBatchWords) {
            batches.push_back(std::move(batch));
            batch = Json::array();
            total = 0;
        }
        // Skipped without renumbering: id stays the position in the visit, which the last pass
        // counts in the same way.
        if (n == 0) continue;
        batch.push_back({{"id", id}, {"text", texts[id]}});
        total += n;
    }
    if (!batch.empty()) batches.push_back(std::move(batch));

    const Json schema = writing::schema::proofread_schema();
    const std::string language = llm::language_name(article.language);
    std::vector<Correction> collected;
    for (auto& items : batches) {
        auto prompt = prompts::render("proofread", Json{{"language", language}, {"items", std::move(items)}});
        if (!prompt.ok()) return err(StageError::fatal(prompt.error()));
        llm::Call call{std::nullopt, std::move(prompt).value(), schema, "proofread", kBudget, 0.0f,
                       ai::router::Role::Write};
        auto reply = llm::json_call<Reply>(llm::target_of(router, ctx), call, llm::record_reader<Reply>(),
                                           [](const Reply&) { return std::vector<std::string>{}; });
        if (!reply.ok()) {
            // An error returned here ends the run before any correction is applied, leaving only
            // the typography changes. Otherwise just this batch goes without corrections and the
            // next one is still sent.
            CW_TRY(llm::stage_failure(reply.error(), kLog, "the proofreading gave no usable answer",
                                      "the text stays as it is"));
            continue;
        }
        for (auto& c : reply.value().value.corrections) collected.push_back(std::move(c));
    }

    std::uint64_t id = 0;
    visit(article, [&](std::string& text) {
        std::vector<Correction> mine;
        // Corrections keep the order in which they were collected, which matters because each sees
        // the result of those before it. An id that belongs to no text is never matched and so has
        // no effect.
        for (const auto& c : collected)
            if (c.id == id) mine.push_back(c);
        // Counted before the early return, so that texts without corrections still use up their
        // number.
        ++id;
        if (mine.empty()) return;
        auto done = checks::proofread::apply(text, mine, article.language);
        text = std::move(done.text);
        count += done.count;
    });
    log::info(kLog, "proofreading: {} correction(s) applied", count);
    return count;
}

}  // namespace clipwren::pipeline::checks::proofread
