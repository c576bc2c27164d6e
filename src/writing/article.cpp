/*
 * Turns articles, sections, blocks and model answers from JSON into structs and back, and counts
 * their words. Reading is table-driven: a const table per struct pairs each member name with a
 * function that stores its value, `json::read_record` works through the table, and nested lists
 * come back to the readers here, down to `read_block`, which picks a table by the block's tag.
 * Writing goes the other way through the `*_json` helpers, which build ordered values under the
 * same member names. A member added to one side therefore has to be added to the other, or it is
 * lost on a round trip.
 */
#include "writing/article.hpp"

#include <nlohmann/json.hpp>

#include "util/unicode.hpp"
#include "writing/fields.hpp"

namespace clipwren::writing::article {

using json::Error;
using json::Reader;
using json::Value;
using oj = nlohmann::ordered_json;

namespace {

// The order is part of the contract: `Block::kind()` indexes this array with the variant's index,
// so entry 0 must name the first alternative, entry 1 the second and so on. The same spellings are
// compared in `read_block` and listed in its error for an unknown kind.
constexpr std::string_view kKinds[] = {"paragraph", "figure", "list", "heading", "quote"};

// --- blocks -------------------------------------------------------------------

const json::Field<Block::Paragraph> kParagraphFields[] = {
    {{"text", true, true}, fields::text<Block::Paragraph, &Block::Paragraph::text>},
};
// Table order matters for blocks: in the array form values are matched by position, so swapping
// "caption" and "alt" here would swap them in ["figure", "f1", "a caption", "an alt"].
const json::Field<Block::Figure> kFigureFields[] = {
    {{"frameId", true, true}, fields::text<Block::Figure, &Block::Figure::frame_id>},
    {{"caption", true, true}, fields::text<Block::Figure, &Block::Figure::caption>},
    {{"alt", true, true}, fields::text<Block::Figure, &Block::Figure::alt>},
};
const json::Field<Block::List> kListFields[] = {
    {{"items", true, true}, fields::texts<Block::List, &Block::List::items>},
};
const json::Field<Block::Heading> kHeadingFields[] = {
    {{"level", true, true},
     [](const Reader& r, const Value& v, Block::Heading& h) -> Result<void, Error> {
         CW_TRY_ASSIGN(h.level, json::read_u8(r, v));
         return ok_v;
     }},
    {{"text", true, true}, fields::text<Block::Heading, &Block::Heading::text>},
};
const json::Field<Block::Quote> kQuoteFields[] = {
    {{"text", true, true}, fields::text<Block::Quote, &Block::Quote::text>},
    {{"timestampMs", true, true}, fields::i64<Block::Quote, &Block::Quote::timestamp_ms>},
};

// One kind's fields read from the object (the tag is skipped as an unknown
// member) or from the values after the tag in the array form.
template <class T, std::size_t N>
json::JsonResult<Block> read_kind(const Reader& r, const Value& v, std::string_view variant,
                                  const json::Field<T> (&fields)[N]) {
    // The array form is strict: it needs exactly N values after the tag, while the object form
    // leaves absent members to `read_record`.
    T out{};
    if (v.is_object()) {
        CW_TRY(json::read_record(r, v, variant, fields, out));
        return Block(std::move(out));
    }
    // `read_block` has already ruled out everything but objects and arrays, so this is an array.
    const auto& items = v.items();
    // The tag takes one place. `read_block` refuses an empty array before coming here; without
    // that the unsigned subtraction would wrap to a huge count.
    std::size_t given = items.size() - 1;
    // Keeps the message grammatical: "1 element" for a paragraph, "3 elements" for a figure.
    auto elements = [](std::size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); };
    // The count is settled before the loop below, which indexes `items[i + 1]` without a check.
    // For a quote N is 2: ["quote", "Hi"] gives 1 and fails here.
    if (given < N) {
        return err(r.fail(v, json::invalid_length(given, "struct variant Block::" + std::string(variant) + " with " +
                                                             elements(N))));
    }
    if (given > N) return err(r.fail(v, json::invalid_length(given, elements(N) + " in sequence")));
    // Calls each field's reader directly instead of going through `read_record`, so the flags in
    // the table play no part in this form. With N = 2 it reads items 1 and 2, item 0 being the
    // tag.
    for (std::size_t i = 0; i < N; ++i) CW_TRY(fields[i].read(r, items[i + 1], out));
    return Block(std::move(out));
}

}  // namespace

// Accepts a block as an object with a "kind" member in any position, or as an array whose first
// element is the kind. The tag is found first because it decides which table the rest is read
// with.
json::JsonResult<Block> read_block(const Reader& r, const Value& v) {
    const Value* tag = nullptr;
    if (v.is_object()) {
        // Goes through all members even after the tag is found, so that a second "kind" is
        // reported at its own key rather than silently ignored.
        for (const auto& m : v.members()) {
            if (m.key != "kind") continue;
            if (tag != nullptr) return err(r.fail_at(m.key_end, json::duplicate_field("kind")));
            tag = &m.value;
        }
        if (tag == nullptr) return err(r.fail(v, json::missing_field("kind")));
    } else if (v.is_array()) {
        if (v.items().empty()) return err(r.fail(v, json::missing_field("kind")));
        tag = &v.items().front();
    } else {
        return err(r.fail(v, json::invalid_type(v, "internally tagged enum Block")));
    }
    // Errors about the tag point at the tag's value, not at the whole block.
    if (!tag->is_string()) return err(r.fail(*tag, json::invalid_type(*tag, "variant identifier")));
    const std::string& kind = tag->as_string();
    if (kind == "paragraph") return read_kind(r, v, "Paragraph", kParagraphFields);
    if (kind == "figure") return read_kind(r, v, "Figure", kFigureFields);
    if (kind == "list") return read_kind(r, v, "List", kListFields);
    if (kind == "heading") return read_kind(r, v, "Heading", kHeadingFields);
    if (kind == "quote") return read_kind(r, v, "Quote", kQuoteFields);
    return err(r.fail(*tag, json::unknown_variant(kind, kKinds)));
}

// `read_list` wants a callback that fills an element in place, while `read_block` returns its
// block; the lambda bridges the two. Stored sections and section answers both read their blocks
// here, so they accept the same forms.
Result<void, Error> read_block_list(const Reader& r, const Value& v, std::vector<Block>& out) {
    CW_TRY_ASSIGN(out, json::read_list<Block>(r, v, [](const Reader& rd, const Value& x, Block& b) -> Result<void, Error> {
        CW_TRY_ASSIGN(b, read_block(rd, x));
        return ok_v;
    }));
    return ok_v;
}

// Relies on `kKinds` following the order of the variant's alternatives.
std::string_view Block::kind() const { return kKinds[v.index()]; }

namespace {

// --- FAQ, SEO, generation, sections, article --------------------------------

const json::Field<FaqItem> kFaqFields[] = {
    {{"question", true, true}, fields::text<FaqItem, &FaqItem::question>},
    {{"answer", true, true}, fields::text<FaqItem, &FaqItem::answer>},
};

// Serves both the "seo" member of an article and an SEO text read by itself.
const json::Field<Seo> kSeoFields[] = {
    {{"meta_title", true, true}, fields::text<Seo, &Seo::meta_title>},
    {{"meta_description", true, true}, fields::text<Seo, &Seo::meta_description>},
    {{"slug", true, true}, fields::text<Seo, &Seo::slug>},
    {{"keywords", true, true}, fields::texts<Seo, &Seo::keywords>},
};

const json::Field<Generation> kGenerationFields[] = {
    {{"outline_source", true, true}, fields::text<Generation, &Generation::outline_source>},
    {{"fallback_sections", true, true}, fields::texts<Generation, &Generation::fallback_sections>},
    {{"reviewed_sections", true, true}, fields::texts<Generation, &Generation::reviewed_sections>},
    {{"review_kept_original", true, true}, fields::texts<Generation, &Generation::review_kept_original>},
    {{"audited_sections", false, false}, fields::texts<Generation, &Generation::audited_sections>},
    {{"verdicts_found", false, false}, fields::u64<Generation, &Generation::verdicts_found>},
    {{"verdicts_appended", false, false}, fields::u64<Generation, &Generation::verdicts_appended>},
    {{"seo_issues", false, false}, fields::texts<Generation, &Generation::seo_issues>},
    {{"language_corrections", false, false}, fields::u64<Generation, &Generation::language_corrections>},
};

const json::Field<ArticleSection> kSectionFields[] = {
    {{"id", true, true}, fields::text<ArticleSection, &ArticleSection::id>},
    {{"heading", true, true}, fields::text<ArticleSection, &ArticleSection::heading>},
    {{"start_ms", true, true}, fields::i64<ArticleSection, &ArticleSection::start_ms>},
    {{"end_ms", true, true}, fields::i64<ArticleSection, &ArticleSection::end_ms>},
    {{"blocks", true, true},
     [](const Reader& r, const Value& v, ArticleSection& s) { return read_block_list(r, v, s.blocks); }},
    {{"warnings", false, false}, fields::texts<ArticleSection, &ArticleSection::warnings>},
};

// Has the shape `read_list` calls for each element, and is also what `ArticleSection::read_json`
// uses, so a section on its own and one inside an article follow the same rules.
Result<void, Error> read_section(const Reader& r, const Value& v, ArticleSection& s) {
    return json::read_record(r, v, "ArticleSection", kSectionFields, s);
}

const json::Field<Article> kArticleFields[] = {
    {{"title", true, true}, fields::text<Article, &Article::title>},
    {{"language", true, true}, fields::text<Article, &Article::language>},
    {{"summary", true, true}, fields::text<Article, &Article::summary>},
    {{"intro", false, false}, fields::text<Article, &Article::intro>},
    {{"conclusion", false, false}, fields::text<Article, &Article::conclusion>},
    {{"prompt_version", true, true}, fields::text<Article, &Article::prompt_version>},
    {{"sections", true, true},
     [](const Reader& r, const Value& v, Article& a) -> Result<void, Error> {
         CW_TRY_ASSIGN(a.sections, json::read_list<ArticleSection>(r, v, read_section));
         return ok_v;
     }},
    {{"faq", false, false}, [](const Reader& r, const Value& v, Article& a) { return read_faq_list(r, v, a.faq); }},
    {{"seo", false, false},
     [](const Reader& r, const Value& v, Article& a) { return json::read_record(r, v, "Seo", kSeoFields, a.seo); }},
    {{"generation", false, false},
     [](const Reader& r, const Value& v, Article& a) -> Result<void, Error> {
         // An explicit null means no generation record. `Article::write_pretty_json` writes null
         // for an empty one, so this branch is what lets such an article be read back.
         if (v.is_null()) {
             a.generation.reset();
             return ok_v;
         }
         // Filled in a local and moved in only after the whole record has been read, so a failed
         // read leaves no half-filled record in the article.
         Generation g;
         CW_TRY(json::read_record(r, v, "Generation", kGenerationFields, g));
         a.generation = std::move(g);
         return ok_v;
     }},
};

// --- section answers ----------------------------------------------------------

const json::Field<QuoteOut> kQuoteOutFields[] = {
    {{"text", true, true}, fields::text<QuoteOut, &QuoteOut::text>},
    {{"timestampMs", true, true}, fields::i64<QuoteOut, &QuoteOut::timestamp_ms>},
};

const json::Field<SectionOutput> kSectionOutputFields[] = {
    {{"heading", true, true}, fields::text<SectionOutput, &SectionOutput::heading>},
    {{"blocks", true, true},
     [](const Reader& r, const Value& v, SectionOutput& s) { return read_block_list(r, v, s.blocks); }},
    {{"quote", false, false},
     [](const Reader& r, const Value& v, SectionOutput& s) -> Result<void, Error> {
         // A null quote is accepted and means the same as none.
         if (v.is_null()) {
             s.quote.reset();
             return ok_v;
         }
         QuoteOut q;
         CW_TRY(json::read_record(r, v, "QuoteOut", kQuoteOutFields, q));
         s.quote = std::move(q);
         return ok_v;
     }},
};

// --- writing ------------------------------------------------------------------

oj texts_json(const std::vector<std::string>& v) {
    // Starts as an array, not as a default value, so an empty vector is written as [] and not as
    // null.
    oj a = oj::array();
    for (const auto& s : v) a.push_back(s);
    return a;
}

// Writes the object form that `read_block` takes, with the tag first; the ordered type keeps
// members in the order they are set. A level 2 heading comes out as
// {"kind":"heading","level":2,"text":"..."}.
oj block_json(const Block& b) {
    oj j = oj::object();
    j["kind"] = b.kind();
    if (auto* p = b.as<Block::Paragraph>()) {
        j["text"] = p->text;
    } else if (auto* f = b.as<Block::Figure>()) {
        j["frameId"] = f->frame_id;
        j["caption"] = f->caption;
        j["alt"] = f->alt;
    } else if (auto* l = b.as<Block::List>()) {
        j["items"] = texts_json(l->items);
    } else if (auto* h = b.as<Block::Heading>()) {
        j["level"] = h->level;
        j["text"] = h->text;
    } else if (auto* q = b.as<Block::Quote>()) {
        j["text"] = q->text;
        j["timestampMs"] = q->timestamp_ms;
    }
    return j;
}

oj seo_json(const Seo& s) {
    oj j = oj::object();
    j["meta_title"] = s.meta_title;
    j["meta_description"] = s.meta_description;
    j["slug"] = s.slug;
    j["keywords"] = texts_json(s.keywords);
    return j;
}

// The warnings are written even when there are none, as [].
oj section_json(const ArticleSection& s) {
    oj j = oj::object();
    j["id"] = s.id;
    j["heading"] = s.heading;
    j["start_ms"] = s.start_ms;
    j["end_ms"] = s.end_ms;
    oj blocks = oj::array();
    for (const auto& b : s.blocks) blocks.push_back(block_json(b));
    j["blocks"] = std::move(blocks);
    j["warnings"] = texts_json(s.warnings);
    return j;
}

oj generation_json(const Generation& g) {
    oj j = oj::object();
    j["outline_source"] = g.outline_source;
    j["fallback_sections"] = texts_json(g.fallback_sections);
    j["reviewed_sections"] = texts_json(g.reviewed_sections);
    j["review_kept_original"] = texts_json(g.review_kept_original);
    j["audited_sections"] = texts_json(g.audited_sections);
    j["verdicts_found"] = g.verdicts_found;
    j["verdicts_appended"] = g.verdicts_appended;
    j["seo_issues"] = texts_json(g.seo_issues);
    j["language_corrections"] = g.language_corrections;
    return j;
}

std::string pretty(const oj& j) { return j.dump(2, ' ', false, oj::error_handler_t::replace); }

}  // namespace

Result<void, Error> read_faq_item(const Reader& r, const Value& v, FaqItem& out) {
    return json::read_record(r, v, "FaqItem", kFaqFields, out);
}

Result<void, Error> read_faq_list(const Reader& r, const Value& v, std::vector<FaqItem>& out) {
    CW_TRY_ASSIGN(out, json::read_list<FaqItem>(r, v, read_faq_item));
    return ok_v;
}

// Converts to the reader's own value type first, so a block that arrives as an nlohmann value
// passes through the same checks as one read from a file.
json::JsonResult<Block> Block::from_json_value(const nlohmann::json& j) {
    return read_block(Reader::for_argument(), json::from_nlohmann(j));
}

json::JsonResult<FaqItem> FaqItem::from_json_value(const nlohmann::json& j) {
    FaqItem f;
    CW_TRY(read_faq_item(Reader::for_argument(), json::from_nlohmann(j), f));
    return f;
}

// Uses the plain nlohmann type, which sorts its keys: "answer" is dumped before "question", unlike
// in `Article::write_pretty_json`.
nlohmann::json faq_to_json(const std::vector<FaqItem>& faq) {
    nlohmann::json a = nlohmann::json::array();
    // Each inner pair starts with a string, so the library builds an object with two members here,
    // not an array of arrays.
    for (const auto& f : faq) a.push_back({{"question", f.question}, {"answer", f.answer}});
    return a;
}

std::string Seo::write_compact() const { return json::dump(seo_json(*this)); }

json::JsonResult<Seo> Seo::read_json(std::string_view bytes) {
    return json::read_text<Seo>(
        bytes,
        [](const Reader& r, const Value& v) -> json::JsonResult<Seo> {
            Seo seo;
            CW_TRY(json::read_record(r, v, "Seo", kSeoFields, seo));
            return seo;
        },
        kMaxFileDepth);
}

// Sections without warnings are left out, so an entry's position says nothing about the section's
// position: if only the third of three sections has warnings, the result has one entry, found by
// its id. With no warnings at all the result is [].
std::string section_notes_json(const Article& article) {
    oj out = oj::array();
    for (const auto& s : article.sections) {
        // The id ties the notes to the section's heading even after the editor renames it.
        if (!s.warnings.empty()) {
            oj one = oj::object();
            one["id"] = s.id;
            one["heading"] = s.heading;
            one["warnings"] = texts_json(s.warnings);
            out.push_back(std::move(one));
        }
    }
    return json::dump(out);
}

std::string ArticleSection::write_pretty_json() const { return pretty(section_json(*this)); }

json::JsonResult<ArticleSection> ArticleSection::read_json(std::string_view bytes) {
    return json::read_text<ArticleSection>(
        bytes,
        [](const Reader& r, const Value& v) -> json::JsonResult<ArticleSection> {
            ArticleSection s;
            CW_TRY(read_section(r, v, s));
            return s;
        },
        kMaxFileDepth);
}

// Every member is written, empty or not.
std::string Article::write_pretty_json() const {
    oj j = oj::object();
    j["title"] = title;
    j["language"] = language;
    j["summary"] = summary;
    j["intro"] = intro;
    j["conclusion"] = conclusion;
    j["prompt_version"] = prompt_version;
    oj secs = oj::array();
    for (const auto& s : sections) secs.push_back(section_json(s));
    j["sections"] = std::move(secs);
    oj f = oj::array();
    for (const auto& item : faq) {
        oj x = oj::object();
        x["question"] = item.question;
        x["answer"] = item.answer;
        f.push_back(std::move(x));
    }
    j["faq"] = std::move(f);
    j["seo"] = seo_json(seo);
    // Both branches must be the same type, hence the wrapped null; the reader turns it back into
    // an empty optional.
    j["generation"] = generation ? generation_json(*generation) : oj(nullptr);
    return pretty(j);
}

json::JsonResult<Article> Article::read_json(std::string_view bytes) {
    return json::read_text<Article>(
        bytes,
        [](const Reader& r, const Value& v) -> json::JsonResult<Article> {
            Article a;
            CW_TRY(json::read_record(r, v, "Article", kArticleFields, a));
            return a;
        },
        kMaxFileDepth);
}

// The counts of `Article` and of `doc_word_count` both go through here, which keeps them
// comparable.
std::uint64_t text_word_count(std::string_view text) { return unicode::count_words(text); }

// Counts the intro, the conclusion, the FAQ and the sections with their headings. Title, summary,
// SEO fields and a figure's alt text are left out: a section headed "Open settings" with the
// paragraph "Click Save now" and a figure captioned "Save button" adds 2 + 3 + 2 = 7, whatever the
// alt says.
std::uint64_t Article::word_count() const {
    std::uint64_t n = text_word_count(intro) + text_word_count(conclusion);
    for (const auto& f : faq) n += text_word_count(f.question) + text_word_count(f.answer);
    for (const auto& s : sections) {
        n += text_word_count(s.heading);
        for (const auto& b : s.blocks) {
            if (auto* p = b.as<Block::Paragraph>()) n += text_word_count(p->text);
            else if (auto* f = b.as<Block::Figure>()) n += text_word_count(f->caption);
            else if (auto* l = b.as<Block::List>()) {
                for (const auto& item : l->items) n += text_word_count(item);
            } else if (auto* h = b.as<Block::Heading>()) n += text_word_count(h->text);
            else if (auto* q = b.as<Block::Quote>()) n += text_word_count(q->text);
        }
    }
    return n;
}

// Walks a tree of nodes that keep their text in "text" and their children in "content". An array
// gives the sum of its elements; null, strings and numbers give 0. Each text node is counted by
// itself, without being joined to its neighbours: a paragraph holding the text nodes "one two" and
// "three" gives 2 + 1 = 3.
std::uint64_t doc_word_count(const nlohmann::json& doc) {
    if (doc.is_array()) {
        std::uint64_t n = 0;
        for (const auto& e : doc) n += doc_word_count(e);
        return n;
    }
    if (!doc.is_object()) return 0;
    std::uint64_t n = 0;
    auto type = doc.find("type");
    auto text = doc.find("text");
    // The type checks come before `get_ref`, which throws when the value is not a string. A "text"
    // member on a node of another type is not counted.
    if (type != doc.end() && type->is_string() && type->get_ref<const std::string&>() == "text" &&
        text != doc.end() && text->is_string()) {
        n += text_word_count(text->get_ref<const std::string&>());
    }
    // Children are followed whatever the node's type, so unknown wrappers do not hide the text
    // inside them.
    auto content = doc.find("content");
    if (content != doc.end()) n += doc_word_count(*content);
    return n;
}

json::JsonResult<SectionOutput> SectionOutput::from_json_value(const Value& v) {
    SectionOutput s;
    CW_TRY(json::read_record(Reader::for_argument(), v, "SectionOutput", kSectionOutputFields, s));
    return s;
}

json::JsonResult<SectionOutput> SectionOutput::from_json_value(const nlohmann::json& j) {
    return from_json_value(json::from_nlohmann(j));
}

// Folds the separate quote into the blocks, so later code has one list to deal with. It consumes
// the object it is called on, and the result never has a quote of its own, so normalizing it again
// changes nothing.
SectionOutput SectionOutput::normalized() && {
    SectionOutput out{std::move(heading), std::move(blocks), std::nullopt};
    // A missing quote, or one of nothing but Unicode white space, adds no block. Trimming serves
    // this test only; a kept quote keeps its text as written.
    if (!quote || unicode::trim(quote->text).empty()) return out;
    Block qb(Block::Quote{std::move(quote->text), quote->timestamp_ms});
    // The quote goes right after the first paragraph: figure, paragraph, list becomes figure,
    // paragraph, quote, list.
    auto it = out.blocks.begin();
    while (it != out.blocks.end() && !it->is<Block::Paragraph>()) ++it;
    // Without a paragraph the quote goes last. This case has to be split off because `it + 1`
    // would step past the end.
    if (it == out.blocks.end()) out.blocks.push_back(std::move(qb));
    else out.blocks.insert(it + 1, std::move(qb));
    return out;
}

}  // namespace clipwren::writing::article
