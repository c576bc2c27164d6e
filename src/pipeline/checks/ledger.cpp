// The ledger of checked text and the last check at the store.
#include "pipeline/checks/ledger.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sodium.h>

#include <algorithm>
#include <array>

#include "jobs/runner.hpp"
#include "pipeline/checks/ground.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace clipwren::pipeline::checks::ledger {

namespace {

using writing::article::Article;
using writing::article::Block;
using writing::article::FaqItem;

constexpr std::string_view kLog = "pipeline::checks";
// Texts sent in one call at most; the reply holds only numbers.
constexpr std::size_t kBatch = 140;

thread_local Ledger* g_current = nullptr;
thread_local Scope* g_scope = nullptr;

// Where a text of the article stands.
enum class Kind {
    title, meta_title, meta_description, slug, keyword, summary, intro, conclusion, faq,
    heading, sub_heading, entry, caption, alt
};

struct Piece {
    Kind kind;
    std::size_t section = 0;  // the section, or the FAQ item
    std::size_t block = 0;    // the block of a sub-heading or caption
    std::size_t index = 0;    // the sentence or entry, from 0
    std::string text;
    // The sentences of one text share a run: a later step that only cut or
    // joined them differently still says what a check passed.
    std::size_t run = 0;
};

bool is_framing(Kind k) {
    return k == Kind::summary || k == Kind::intro || k == Kind::conclusion || k == Kind::faq;
}
bool in_section(Kind k) {
    return k == Kind::heading || k == Kind::sub_heading || k == Kind::entry || k == Kind::caption || k == Kind::alt;
}

std::vector<std::string> sentences(std::string_view text, std::string_view language) {
    return checks::ground::split_sentences(text, language);
}

template <class... F>
struct Each : F... {
    using F::operator()...;
};

// The words of a text, as the ledger's key has them, one a piece.
std::vector<std::string> key_words(std::string_view text) {
    std::vector<std::string> out;
    const std::string k = key(text);
    for (auto w : unicode::split_white_space(k)) out.emplace_back(w);
    return out;
}

// Each of `part`'s words stands in `whole`, in the same order.
bool in_order(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
    std::size_t at = 0;
    for (const auto& w : part) {
        while (at < whole.size() && whole[at] != w) ++at;
        if (at++ >= whole.size()) return false;
    }
    return !part.empty();
}

// The slug is made of the title's own words: it says no more than the title, and follows it.
bool slug_of_title(std::string_view slug, std::string_view title) {
    return in_order(unicode::slug_words(slug), unicode::slug_words(title));
}

// Each word of `text` (as the key has it) is one of `words`.
bool words_in(std::string_view text, const std::set<std::string>& words) {
    const auto own = key_words(text);
    return std::all_of(own.begin(), own.end(), [&](const std::string& w) { return words.contains(w); });
}

// An extra section is the program's own: its heading and the headings of
// its lists are fixed texts in the article's language, which say nothing
// of the video; only its items are the model's.
bool own_section(const writing::article::ArticleSection& s) { return s.id.starts_with("x-"); }

// Every text the article holds that a reader sees, in reading order. Each
// field of the article is named here, so that one added later is either
// listed or said not to be prose (the build stops until it is).
std::vector<Piece> pieces_of(const Article& a, std::string_view language) {
    std::vector<Piece> out;
    std::size_t runs = 0;
    auto add = [&](Piece p) {
        if (p.run == 0) p.run = ++runs;
        if (!unicode::trim(p.text).empty()) out.push_back(std::move(p));
    };
    auto add_sentences = [&](Kind k, std::string_view text, std::size_t item, std::size_t first) {
        std::size_t i = first;
        const std::size_t run = ++runs;
        for (auto& s : sentences(text, language)) add({k, item, 0, i++, std::move(s), run});
    };
    // Not prose: the language tag, the prompts' version, how the article was made.
    const auto& [title, language_tag, summary, intro, conclusion, prompt_version, sections, faq, seo, generation] = a;
    (void)language_tag, (void)prompt_version, (void)generation;
    const auto& [meta_title, meta_description, slug, keywords] = seo;
    add({Kind::title, 0, 0, 0, title});
    add({Kind::meta_title, 0, 0, 0, meta_title});
    add_sentences(Kind::meta_description, meta_description, 0, 0);
    // The address is read as its words.
    if (!slug_of_title(slug, title)) add({Kind::slug, 0, 0, 0, text::join(unicode::slug_words(slug), " ")});
    for (std::size_t k = 0; k < keywords.size(); ++k) add({Kind::keyword, 0, 0, k, keywords[k]});
    add_sentences(Kind::summary, summary, 0, 0);
    add_sentences(Kind::intro, intro, 0, 0);
    add_sentences(Kind::conclusion, conclusion, 0, 0);
    for (std::size_t i = 0; i < sections.size(); ++i) {
        // Not prose: the id, the times, the notes (the program's own).
        const auto& [id, heading, start_ms, end_ms, blocks, warnings] = sections[i];
        (void)id, (void)start_ms, (void)end_ms, (void)warnings;
        const bool own = own_section(sections[i]);
        if (!own) add({Kind::heading, i, 0, 0, heading});
        std::size_t k = 0;
        std::vector<Piece> entries;
        for (std::size_t j = 0; j < blocks.size(); ++j) {
            std::visit(Each{[&](const Block::Heading& h) {
                                if (!own) add({Kind::sub_heading, i, j, 0, h.text});
                            },
                            [&](const Block::Figure& f) {
                                // Not prose: the screenshot's file. The alt that says what the caption says follows it.
                                add({Kind::caption, i, j, 0, f.caption});
                                if (key(f.alt) != key(f.caption)) add({Kind::alt, i, j, 0, f.alt});
                            },
                            [&](const Block::Paragraph& p) {
                                const std::size_t run = ++runs;
                                for (auto& e : sentences(p.text, language))
                                    entries.push_back({Kind::entry, i, 0, k++, std::move(e), run});
                            },
                            [&](const Block::List& l) {
                                for (const auto& item : l.items) entries.push_back({Kind::entry, i, 0, k++, item, ++runs});
                            },
                            // A quote is the speaker's words, held to the transcript word for word by its own check.
                            [&](const Block::Quote&) {}},
                       blocks[j].v);
        }
        for (auto& e : entries) add(std::move(e));
    }
    for (std::size_t i = 0; i < faq.size(); ++i) {
        const auto& [question, answer] = faq[i];
        add({Kind::faq, i, 0, 0, question});
        add_sentences(Kind::faq, answer, i, 1);
    }
    return out;
}

// The text without its sentences whose numbers (from 0) are in `gone`.
std::string without(std::string_view text, const std::set<std::size_t>& gone, std::string_view language) {
    if (gone.empty()) return std::string(text);
    std::vector<std::string> kept;
    std::size_t i = 0;
    for (auto& s : sentences(text, language))
        if (!gone.contains(i++)) kept.push_back(std::move(s));
    return text::join(kept, " ");
}

// Which numbered entries of the blocks are list items (the rest are sentences).
std::vector<bool> list_entries(const std::vector<Block>& blocks, std::string_view language) {
    std::vector<bool> out;
    for (const auto& b : blocks) {
        if (const auto* p = b.as<Block::Paragraph>()) out.insert(out.end(), sentences(p->text, language).size(), false);
        else if (const auto* l = b.as<Block::List>()) out.insert(out.end(), l->items.size(), true);
    }
    return out;
}

// A section whose note says that it could not be checked, or not reliably.
bool marked(const writing::article::ArticleSection& s) {
    return std::any_of(s.warnings.begin(), s.warnings.end(), [](const std::string& w) {
        return w == checks::ground::kUncheckedNote || w == checks::notes::kUnreliable;
    });
}

void add_note(writing::article::ArticleSection& s, std::string_view note) {
    if (std::find(s.warnings.begin(), s.warnings.end(), note) == s.warnings.end()) s.warnings.emplace_back(note);
}

// What came of the last check for each text sent.
enum class Verdict { passed, flagged, unchecked, unreliable };

void cut(Article& a, const std::vector<Piece>& sent, const std::vector<Verdict>& verdicts, const Final& given) {
    const std::string_view language = given.language;
    std::vector<std::set<std::size_t>> entries(a.sections.size()), blocks(a.sections.size());
    std::vector<std::set<std::size_t>> alts(a.sections.size());
    std::vector<bool> heading(a.sections.size(), false);
    std::set<std::size_t> faq, meta, summary, intro, conclusion, keywords;
    bool title = false, meta_title = false, slug = false;
    for (std::size_t n = 0; n < sent.size(); ++n) {
        const Piece& p = sent[n];
        if (verdicts[n] == Verdict::unchecked || verdicts[n] == Verdict::unreliable) {
            if (in_section(p.kind))
                add_note(a.sections[p.section],
                         verdicts[n] == Verdict::unchecked ? checks::ground::kUncheckedNote : checks::notes::kUnreliable);
            continue;
        }
        if (verdicts[n] != Verdict::flagged) continue;
        switch (p.kind) {
            case Kind::title: title = true; break;
            case Kind::meta_title: meta_title = true; break;
            case Kind::meta_description: meta.insert(p.index); break;
            case Kind::slug: slug = true; break;
            case Kind::keyword: keywords.insert(p.index); break;
            case Kind::summary: summary.insert(p.index); break;
            case Kind::intro: intro.insert(p.index); break;
            case Kind::conclusion: conclusion.insert(p.index); break;
            case Kind::faq: faq.insert(p.section); break;
            case Kind::heading: heading[p.section] = true; break;
            case Kind::sub_heading:
            case Kind::caption: blocks[p.section].insert(p.block); break;
            case Kind::alt: alts[p.section].insert(p.block); break;
            case Kind::entry: entries[p.section].insert(p.index + 1); break;
        }
    }

    for (std::size_t i = 0; i < a.sections.size(); ++i) {
        auto& s = a.sections[i];
        checks::notes::Removed gone;
        // An alt follows its caption: it goes with it, and a flagged alt
        // gives way to the caption it stands beside.
        for (std::size_t j : alts[i])
            if (auto* f = s.blocks[j].as<Block::Figure>()) f->alt = blocks[i].contains(j) ? std::string() : f->caption;
        for (std::size_t j : blocks[i]) {
            if (auto* f = s.blocks[j].as<Block::Figure>()) {
                f->alt.clear();
                f->caption.clear();
            }
        }
        for (auto j = blocks[i].rbegin(); j != blocks[i].rend(); ++j)
            if (s.blocks[*j].is<Block::Heading>()) s.blocks.erase(s.blocks.begin() + static_cast<std::ptrdiff_t>(*j));
        if (!entries[i].empty()) {
            const auto items = list_entries(s.blocks, language);
            for (std::size_t n : entries[i]) {
                if (n - 1 < items.size() && items[n - 1]) ++gone.list_items;
                else ++gone.unsupported;
            }
            s.blocks = checks::ground::prune(std::move(s.blocks), entries[i], language);
        }
        if (heading[i]) {
            // The section's own first words, which a check has seen, or the
            // heading it was planned with; a section is never left without one.
            const auto planned = given.planned_headings.find(s.id);
            if (auto made = checks::ground::heading_from_content(s.blocks, language, true)) s.heading = std::move(*made);
            else if (planned != given.planned_headings.end() && !unicode::trim(planned->second).empty() &&
                     key(planned->second) != key(s.heading))
                s.heading = planned->second;
            else add_note(s, checks::notes::kUnreliable);
        }
        if (gone.total() > 0) checks::notes::add_warnings(s, gone);
    }

    a.seo.meta_description = without(a.seo.meta_description, meta, language);
    a.summary = without(a.summary, summary, language);
    a.intro = without(a.intro, intro, language);
    a.conclusion = without(a.conclusion, conclusion, language);
    if (!faq.empty()) {
        std::vector<FaqItem> kept;
        for (std::size_t i = 0; i < a.faq.size(); ++i)
            if (!faq.contains(i)) kept.push_back(std::move(a.faq[i]));
        a.faq = std::move(kept);
    }
    if (!keywords.empty()) {
        std::vector<std::string> kept;
        for (std::size_t k = 0; k < a.seo.keywords.size(); ++k)
            if (!keywords.contains(k)) kept.push_back(std::move(a.seo.keywords[k]));
        a.seo.keywords = std::move(kept);
    }
    if (title && !unicode::trim(given.fallback_title).empty()) a.title = given.fallback_title;
    if (meta_title) a.seo.meta_title = a.title;
    // The address is made again from the title the article keeps.
    if (slug) a.seo.slug.clear();
}

std::vector<std::string> texts_of(const std::vector<Piece>& pieces) {
    std::vector<std::string> out;
    for (const auto& p : pieces) out.push_back(p.text);
    return out;
}

// Which pieces the ledger holds, alone or with the sentences of their run.
std::vector<bool> runs_passed(const Ledger& ledger, const std::vector<Piece>& pieces);

// Which pieces stand as passed: the ledger's, and the keywords whose every
// word stands in the video's own words (`own`) or in a title a check passed.
std::vector<bool> passed_or_own(const Ledger& ledger, const std::vector<Piece>& pieces, std::string_view own) {
    auto out = runs_passed(ledger, pieces);
    std::set<std::string> words;
    bool read = false;
    for (std::size_t n = 0; n < pieces.size(); ++n) {
        if (pieces[n].kind != Kind::keyword || out[n]) continue;
        if (!read) {
            for (auto& w : key_words(own)) words.insert(std::move(w));
            for (std::size_t t = 0; t < pieces.size(); ++t)
                if (pieces[t].kind == Kind::title && out[t])
                    for (auto& w : key_words(pieces[t].text)) words.insert(std::move(w));
            read = true;
        }
        out[n] = words_in(pieces[n].text, words);
    }
    return out;
}

std::vector<bool> runs_passed(const Ledger& ledger, const std::vector<Piece>& pieces) {
    std::vector<bool> out(pieces.size(), false);
    for (std::size_t from = 0; from < pieces.size();) {
        std::size_t to = from + 1;
        while (to < pieces.size() && pieces[to].run == pieces[from].run) ++to;
        std::vector<std::string> texts;
        for (std::size_t n = from; n < to; ++n) texts.push_back(pieces[n].text);
        const auto run = ledger.passed_runs(texts);
        std::copy(run.begin(), run.end(), out.begin() + static_cast<std::ptrdiff_t>(from));
        from = to;
    }
    return out;
}

// A mark between two digits that belongs to the number: "5.5" is neither "55" nor "5 5".
bool in_number(char32_t c) { return c == '.' || c == ',' || c == U'\u066B' || c == U'\u066C'; }

// Words of a script written without spaces meet with none between them, so
// that a quote mark cut out of Japanese or Thai leaves the same key.
void append_word(std::string& out, std::string_view word) {
    if (word.empty()) return;
    if (!out.empty()) {
        std::size_t end = out.size(), start = 0;
        const bool glued =
            unicode::in_spaceless_script(unicode::prev(out, end)) || unicode::in_spaceless_script(unicode::next(word, start));
        if (!glued) out += ' ';
    }
    out += word;
}

}  // namespace

std::string key(std::string_view text) {
    const std::string low = unicode::to_lower(text);
    std::vector<char32_t> cs;
    for (std::size_t i = 0; i < low.size();) cs.push_back(unicode::next(low, i));
    const auto digit = [&](std::size_t i) { return i < cs.size() && unicode::is_numeric(cs[i]); };
    // The nearest character on either side that is not white space is a digit.
    const auto beside_number = [&](std::size_t i) {
        std::size_t j = i;
        while (j > 0 && unicode::is_white_space(cs[j - 1])) --j;
        if (j > 0 && unicode::is_numeric(cs[j - 1])) return true;
        j = i + 1;
        while (j < cs.size() && unicode::is_white_space(cs[j])) ++j;
        return digit(j);
    };
    std::string out, word;
    const auto add = [&out](std::string_view w) { append_word(out, w); };
    for (std::size_t i = 0; i < cs.size(); ++i) {
        const char32_t c = cs[i];
        // A combining mark (a tone mark, a virama) belongs to the word it sits on.
        if (unicode::is_alnum(c) || (unicode::is_mark(c) && !word.empty()) ||
            (in_number(c) && i > 0 && unicode::is_numeric(cs[i - 1]) && digit(i + 1))) {
            unicode::append(word, c);
            continue;
        }
        add(word);
        word.clear();
        // Both minus signs say the same; a hyphen is one only before a digit, never inside a word.
        if (c == U'\u2212' && beside_number(i)) add("-");
        else if (c == '-' && digit(i + 1) && (i == 0 || !unicode::is_alnum(cs[i - 1]))) add("-");
        else if (unicode::is_currency(c) ||
                 (beside_number(i) && (unicode::is_math_or_other_symbol(c) || unicode::is_percent_sign(c)))) {
            std::string mark;
            unicode::append(mark, c);
            add(mark);
        }
    }
    add(word);
    return out;
}

std::string digest(std::string_view text) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> hash{};
    crypto_hash_sha256(hash.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
    std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex{};
    return sodium_bin2hex(hex.data(), hex.size(), hash.data(), hash.size());
}

void Ledger::add(std::string k, const std::string* digest) {
    if (k.empty()) return;
    auto [at, added] = passed_.try_emplace(std::move(k));
    changes_ += added;
    if (digest) changes_ += at->second.insert(*digest).second;
}

std::string Ledger::keep(std::string_view evidence) {
    if (evidence.empty()) return {};
    std::string d = digest(evidence);
    if (evidence_.try_emplace(d, evidence).second) ++changes_;
    return d;
}

void Ledger::pass_all(const std::vector<std::string>& texts, std::string_view evidence,
                      const std::set<std::size_t>& flagged) {
    const std::string d = keep(evidence);
    for (std::size_t i = 0; i < texts.size(); ++i)
        if (!flagged.contains(i + 1)) add(key(texts[i]), d.empty() ? nullptr : &d);
}

void Ledger::pass(std::string_view text, std::string_view evidence) { pass_all({std::string(text)}, evidence); }

void Ledger::adopt(std::string k, std::string_view evidence) {
    const std::string d = keep(evidence);
    add(std::move(k), d.empty() ? nullptr : &d);
}

bool Ledger::passed(std::string_view text) const {
    const auto k = key(text);
    return k.empty() || passed_.contains(k);
}

std::vector<std::string> Ledger::evidence(std::string_view text) const {
    std::vector<std::string> out;
    const auto at = passed_.find(key(text));
    if (at == passed_.end()) return out;
    for (const auto& d : at->second)
        if (const auto e = evidence_.find(d); e != evidence_.end()) out.push_back(e->second);
    return out;
}

std::vector<bool> Ledger::passed_runs(const std::vector<std::string>& texts) const {
    std::vector<bool> out(texts.size(), false);
    std::vector<std::string> keys;
    for (const auto& t : texts) keys.push_back(key(t));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::string joined;
        for (std::size_t j = i; j < texts.size(); ++j) {
            if (keys[j].empty()) continue;
            append_word(joined, keys[j]);
            if (passed_.contains(joined)) std::fill(out.begin() + static_cast<std::ptrdiff_t>(i), out.begin() + static_cast<std::ptrdiff_t>(j + 1), true);
        }
        if (keys[i].empty()) out[i] = true;
    }
    return out;
}

namespace {

// The ledger as kept with the job: each evidence once by its digest, and
// each passed key with the digests of what its checks were given.
//   {"evidence": {"<sha-256>": "<source text>"}, "passed": {"<key>": ["<sha-256>"]}}
nlohmann::json kept_form(const Ledger& l) {
    nlohmann::json evidence = nlohmann::json::object(), passed = nlohmann::json::object();
    for (const auto& [d, text] : l.evidence_kept()) evidence[d] = text;
    for (const auto& [k, ds] : l.keys()) passed[k] = ds;
    return nlohmann::json{{"evidence", std::move(evidence)}, {"passed", std::move(passed)}};
}

// Evidence whose text does not give the digest it is filed under is not
// taken, nor a key none of whose digests names evidence taken: what it was
// checked against is lost. The form from before evidence was kept, a list
// of keys, holds nothing: its keys left out the marks beside a figure ("$5"
// and "5" were one), so its texts are checked again.
void take_kept(const nlohmann::json& j, Ledger& l) {
    if (!j.is_object() || !j.contains("passed") || !j["passed"].is_object()) return;
    std::unordered_map<std::string, std::string> evidence;
    if (const auto e = j.find("evidence"); e != j.end() && e->is_object())
        for (const auto& [d, text] : e->items())
            if (text.is_string() && digest(text.get_ref<const std::string&>()) == d)
                evidence.emplace(d, text.get<std::string>());
    for (const auto& [k, ds] : j["passed"].items()) {
        if (!ds.is_array()) continue;
        if (ds.empty()) l.adopt(k);
        for (const auto& d : ds) {
            const auto at = d.is_string() ? evidence.find(d.get<std::string>()) : evidence.end();
            if (at != evidence.end()) l.adopt(k, at->second);
        }
    }
}

}  // namespace

Scope::Scope(std::filesystem::path file) : outer_(g_current), file_(std::move(file)) {
    g_current = &own_;
    if (!file_.empty()) g_scope = this;
    if (file_.empty()) return;
    auto bytes = files::read_bytes(file_);
    if (!bytes.ok()) return;
    // A file that does not read holds nothing: its texts are checked again.
    take_kept(nlohmann::json::parse(bytes.value(), nullptr, false), own_);
    read_ = own_.changes();
}

Scope::~Scope() {
    g_current = outer_;
    if (g_scope == this) g_scope = nullptr;
    keep();
}

void Scope::keep() {
    if (file_.empty() || own_.changes() == read_) return;
    if (auto saved = files::write_bytes(file_, kept_form(own_).dump()); !saved.ok()) {
        log::warn(kLog, "the checked texts could not be kept with the job ({}); a run again checks them again",
                  saved.error());
        return;
    }
    read_ = own_.changes();
}

Ledger* current() { return g_current; }

void forget_kept() {
    if (!g_scope) return;
    std::error_code ec;
    std::filesystem::remove(g_scope->file_, ec);
    g_scope->file_.clear();
}

void record(const std::vector<std::string>& texts, std::string_view evidence, const std::set<std::size_t>& flagged) {
    if (!g_current) return;
    g_current->pass_all(texts, evidence, flagged);
    // Kept as each check records, so that a run stopped at any moment keeps every pass made before it.
    if (g_scope && &g_scope->own_ == g_current) g_scope->keep();
}

void record_framing(const Article& a, std::string_view language, std::string_view evidence) {
    if (!g_current) return;
    std::vector<std::string> texts;
    for (const auto* text : {&a.summary, &a.intro, &a.conclusion})
        for (auto& s : sentences(*text, language)) texts.push_back(std::move(s));
    for (const auto& f : a.faq) {
        texts.push_back(f.question);
        for (auto& s : sentences(f.answer, language)) texts.push_back(std::move(s));
    }
    record(texts, evidence);
}

std::optional<std::string> checked_text(const std::vector<writing::article::ArticleSection>& sections,
                                        std::string_view language) {
    if (!g_current) return std::nullopt;
    Article a;
    for (const auto& s : sections)
        if (checks::notes::is_checked(s)) a.sections.push_back(s);
    std::string out;
    std::size_t section = 0;
    bool any = false;
    const auto pieces = pieces_of(a, language);
    const auto passed = runs_passed(*g_current, pieces);
    for (std::size_t n = 0; n < pieces.size(); ++n) {
        const auto& p = pieces[n];
        if (!passed[n]) continue;
        if (any) out += p.section == section ? "\n" : "\n\n";
        out += p.text;
        section = p.section;
        any = true;
    }
    return out;
}

Result<checks::notes::Framing, jobs::runner::StageError> check_framing(ai::router::Router& router,
                                                                       jobs::runner::StageCtx& ctx, Article& a,
                                                                       std::string_view source, const Final& given,
                                                                       bool headline_only) {
    checks::ground::Beside beside;
    std::vector<Piece> sent;
    bool framing_passed = true;
    if (g_current) {
        auto pieces = pieces_of(a, given.language);
        const auto passed = passed_or_own(*g_current, pieces, source);
        // A keyword whose words stand in this source is passed against it, for the last check too.
        std::vector<std::string> own;
        for (std::size_t n = 0; n < pieces.size(); ++n)
            if (pieces[n].kind == Kind::keyword && passed[n]) own.push_back(pieces[n].text);
        if (!own.empty()) record(own, source);
        for (std::size_t n = 0; n < pieces.size(); ++n) {
            auto& p = pieces[n];
            if (is_framing(p.kind)) framing_passed = framing_passed && passed[n];
            if (passed[n] || is_framing(p.kind)) continue;
            if (in_section(p.kind) && (headline_only || marked(a.sections[p.section]))) continue;
            beside.texts.push_back(p.text);
            sent.push_back(std::move(p));
        }
        // Every text a check passed already (the audit that kept the framing as
        // it was): asking again would only check it twice.
        if (framing_passed && sent.empty()) return checks::notes::Framing::checked;
    }
    CW_TRY_ASSIGN(const auto framing, checks::ground::check_framing(router, ctx, a, source, given.brief, &beside));
    if (framing == checks::notes::Framing::checked) record_framing(a, given.language, source);
    if (!beside.judged || sent.empty()) return framing;

    std::vector<Verdict> verdicts(sent.size(), Verdict::passed);
    for (std::size_t n : beside.flagged) verdicts[n - 1] = Verdict::flagged;
    record(texts_of(sent), source, beside.flagged);
    cut(a, sent, verdicts, given);
    log::info(kLog, "framing check: {} other text(s) checked beside the framing, {} taken out", sent.size(),
              beside.flagged.size());
    return framing;
}

Result<void, jobs::runner::StageError> final_check(ai::router::Router& router, jobs::runner::StageCtx& ctx,
                                                   Article& a, const Final& given, checks::notes::Framing& framing) {
    const Ledger none;
    const Ledger& ledger = g_current ? *g_current : none;
    std::vector<Piece> sent;
    std::vector<std::string> evidence;
    auto pieces = pieces_of(a, given.language);
    const auto passed = passed_or_own(ledger, pieces, given.evidence);
    for (std::size_t n = 0; n < pieces.size(); ++n) {
        auto& p = pieces[n];
        // Text that already carries its note where it stands is not sent again.
        if (in_section(p.kind) && marked(a.sections[p.section])) continue;
        if (is_framing(p.kind) && framing != checks::notes::Framing::checked) continue;
        if (passed[n]) evidence.push_back(std::move(p.text));
        else sent.push_back(std::move(p));
    }
    if (sent.empty()) return ok_v;

    const std::string source = fmt::format("The article's checked text:\n{}\n\nThe video's own words:\n{}",
                                           evidence.empty() ? std::string("(none)") : text::join(evidence, "\n"),
                                           given.evidence.empty() ? std::string("(none)") : given.evidence);

    std::vector<Verdict> verdicts(sent.size(), Verdict::passed);
    std::size_t flagged = 0, judged = 0;
    for (std::size_t from = 0; from < sent.size(); from += kBatch) {
        const std::size_t to = std::min(sent.size(), from + kBatch);
        std::vector<std::string> batch;
        for (std::size_t n = from; n < to; ++n) batch.push_back(sent[n].text);
        CW_TRY_ASSIGN(const auto found, checks::ground::unsupported(router, ctx, source, given.brief, "", batch, true));
        if (!found.checked) {
            std::fill(verdicts.begin() + static_cast<std::ptrdiff_t>(from), verdicts.begin() + static_cast<std::ptrdiff_t>(to),
                      Verdict::unchecked);
            continue;
        }
        judged += batch.size();
        for (std::size_t n : found.unsupported) {
            if (n < 1 || n > batch.size()) continue;
            verdicts[from + n - 1] = Verdict::flagged;
            ++flagged;
        }
    }
    // A check that flags nearly everything is not believed: the texts stay, marked.
    if (!checks::notes::believed(flagged, judged))
        for (auto& v : verdicts)
            if (v != Verdict::unchecked) v = Verdict::unreliable;

    bool framing_unchecked = false, framing_unreliable = false;
    std::size_t cut_count = 0;
    for (std::size_t n = 0; n < sent.size(); ++n) {
        if (in_section(sent[n].kind)) {
            cut_count += verdicts[n] == Verdict::flagged;
            continue;
        }
        cut_count += verdicts[n] == Verdict::flagged;
        framing_unchecked = framing_unchecked || verdicts[n] == Verdict::unchecked;
        framing_unreliable = framing_unreliable || verdicts[n] == Verdict::unreliable;
        // A title that gives way to nothing stays, and says so.
        if (verdicts[n] == Verdict::flagged && sent[n].kind == Kind::title && unicode::trim(given.fallback_title).empty())
            framing_unreliable = true;
    }
    if (g_current) {
        std::set<std::size_t> not_passed;
        for (std::size_t n = 0; n < sent.size(); ++n)
            if (verdicts[n] != Verdict::passed) not_passed.insert(n + 1);
        record(texts_of(sent), source, not_passed);
    }
    cut(a, sent, verdicts, given);
    if (framing_unchecked) framing = checks::notes::Framing::unchecked;
    else if (framing_unreliable && framing == checks::notes::Framing::checked) framing = checks::notes::Framing::unreliable;
    log::info(kLog, "last check: {} text(s) no check had passed, {} taken out", sent.size(), cut_count);
    return ok_v;
}

}  // namespace clipwren::pipeline::checks::ledger
