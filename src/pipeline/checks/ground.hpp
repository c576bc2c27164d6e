#pragma once
// The deterministic text rules every writer runs over model text: sentences
// and words, sentence filters, repeats, block pruning, names and spellings,
// captions, headings and block polishing. Pure functions: no I/O, no state,
// no failure; odd input gives an unchanged or empty result. Phrase lists are
// lower case and matched against lower-cased text.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pipeline/checks/notes.hpp"
#include "pipeline/ingest/transcript.hpp"
#include "pipeline/stage_fwd.hpp"
#include "util/result.hpp"
#include "writing/article.hpp"

namespace clipwren::pipeline::checks::ground {

using writing::article::ArticleSection;
using writing::article::Block;

// --- sentences and words ----------------------------------------------------

inline constexpr std::array<std::string_view, 13> PRONOUNS = {
    "it", "he", "its", "she", "his", "her", "this", "that", "they", "them", "these", "those", "their"};

using Trigrams = std::unordered_set<std::string>;

// Trimmed, non-empty sentences in text order; a cut needs ". ! ?", white
// space, and no abbreviation of the text's language before it ("Mr.",
// "e.g.", "U.S.", "Fig.", "No. 1", "John F. Kennedy", "z. B."). A number, a
// domain or an ellipsis before the full stop ends the sentence when a
// capital follows.
std::vector<std::string> split_sentences(std::string_view text, std::string_view language);
// Sentences put back together: one space between them, none after a
// sentence that ends in a full-width mark ("。", "！", "？"), as Chinese and
// Japanese write them.
std::string join_sentences(const std::vector<std::string>& sentences);
void append_sentence(std::string& out, std::string_view sentence);
// Whether the full stop that ends at byte `mark_end` ends no sentence in the
// language because the word before it is an abbreviation, an initial or an
// ordinal that the word at `next_at` belongs to ("z. B. die", "am 3. Oktober"),
// or a full-width end mark there ends no sentence because of the brackets
// around it ("《摔跤吧！爸爸》").
bool ends_no_sentence(std::string_view text, std::size_t mark_end, std::size_t next_at, std::string_view language);
// Maximal runs of letters and numbers, as written.
std::vector<std::string> tokens(std::string_view text);
// Words of the lower-cased text.
std::size_t word_count(std::string_view text);
// Three consecutive words of the lower-cased text joined by one space.
Trigrams trigrams(std::string_view text);
// |A ∩ B| / |A|; A must not be empty.
double containment(const Trigrams& a, const Trigrams& b);
// |A ∩ B| / min(|A|, |B|); 0 when either is empty.
double overlap(const Trigrams& a, const Trigrams& b);
// Texts between quotation marks (straight or curly, mixed), untrimmed.
std::vector<std::string> quoted_spans(std::string_view text);
// The first word is one of PRONOUNS (English).
bool starts_with_pronoun(std::string_view text);
// The first word leans on a sentence before it in the language ("it",
// "det", "它", "그것은"); a language without such data gives false.
bool starts_with_pronoun(std::string_view text, std::string_view language);
// The words of the language that do so: PRONOUNS for English, none for a
// language not known.
std::span<const std::string_view> pronouns_of(std::string_view language);
// Emphasis marks, the run of tags a model sets after its text, leading "#"
// and a section label removed. `own` is what the video says and shows: a tag
// it holds stays.
std::string clean_text(std::string_view text, std::string_view own = {});

// --- sentence filters -------------------------------------------------------

// What a text is written in and about: its language cuts its sentences, and
// the product's name and the focus keyword are its own words, so a leak or
// banned phrase that is part of them ("the speaker" in a speaker review)
// removes nothing.
struct Subject {
    // Each is given: a rule never guesses the language or the product.
    Subject(std::string language, std::string product_name, std::string focus_keyword)
        : language(std::move(language)), product_name(std::move(product_name)), focus_keyword(std::move(focus_keyword)) {}
    std::string language;
    std::string product_name;
    std::string focus_keyword;
    // The video's own words as `video_text` writes them, or empty: a leak
    // phrase naming a thing that the speaker or the screen uses in the same
    // sense ("the recording shows the plate" of a dashcam) is the product's
    // thing, not the article's source.
    std::string video_text;
};

// The transcript's and the screen's words, lower-cased, each run of other
// characters one space, with a space at both ends: made once per stage.
std::string video_text(std::span<const writing::transcript::Segment> segments,
                       std::span<const std::string> screen_texts);

extern const std::array<std::string_view, 53> LEAK_PHRASES;
extern const std::array<std::string_view, 18> CLICHE_PHRASES;
extern const std::array<std::string_view, 5> SUMMARY_OPENERS;
extern const std::array<std::string_view, 9> BANNED_PHRASES;
extern const std::array<std::string_view, 3> PRESENTER_PHRASES;
extern const std::array<std::string_view, 8> QUOTE_REFERENCES;

// Brackets that are wholly caption, alt-text or figure labels go, and
// sentences that open with one; an unclosed bracket removes nothing.
std::string strip_meta(std::string_view text, const Subject& subject);
std::string strip_leaks(std::string_view text, const Subject& subject);
bool talks_about_itself(std::string_view text, const Subject& subject);
std::string strip_banned(std::string_view text, std::span<const std::string_view> phrases, const Subject& subject);
std::string strip_presenter(std::string_view text, const std::vector<std::string>& names, const Subject& subject);
// A leading, inserted or trailing credit to the presenter ("According to
// Dana, …", "…, Dana says.", "As the presenter notes, …") taken out of each
// sentence, the statement kept; a text without one comes back unchanged.
std::string strip_attributions(std::string_view text, const std::vector<std::string>& names,
                               const Subject& subject);
// The presenter rule for any text: credits dropped, then the sentences that
// still name the presenter.
std::string without_presenter(std::string_view text, const std::vector<std::string>& names,
                              const Subject& subject);
// A heading keeps its place: credits dropped, then the presenter's name words
// (with their possessive) and presenter phrases taken out of it.
std::string heading_without_presenter(std::string_view heading, const std::vector<std::string>& names,
                                      const Subject& subject);
std::string strip_quote_refs(std::string_view text, const Subject& subject);
std::string strip_copied_prose(std::string_view text, const Trigrams& screen, const Trigrams& spoken,
                               const Subject& subject);

// --- repeats ----------------------------------------------------------------

// Whether the sentence says nothing of its own beside the other: it has five
// words or more and each of them, case and punctuation aside, stands in the
// other. Only such a sentence is a repeat.
bool adds_nothing(std::string_view sentence, std::string_view other);
// Sentences and list items that add nothing to an earlier one go; every
// other one stays where it is.
void dedupe_sentences(std::vector<ArticleSection>& sections, std::string_view language);
// The framing text without sentences that add nothing to a sentence of the
// other texts or to one it keeps.
std::string drop_overlapping(std::string_view text, const std::vector<std::string>& others,
                             std::string_view language);

// --- block pruning ----------------------------------------------------------

// Paragraph sentences and list items, numbered from 1 in this order.
std::vector<std::string> numbered(const std::vector<Block>& blocks, std::string_view language);
std::vector<Block> prune(std::vector<Block> blocks, const std::set<std::size_t>& remove, std::string_view language);
std::vector<Block> fix_floating_starts(std::vector<Block> blocks, std::string_view language);
std::string clean_faq_answer(std::string_view answer, std::string_view language);

// --- names ------------------------------------------------------------------

using Name = std::vector<std::string>;
// (key: words concatenated and lower-cased, shown: words joined by a space)
using RunPair = std::pair<std::string, std::string>;
// (variant found in the article, the spelling that replaces it)
using SpellingPair = std::pair<std::string, std::string>;

// Letters and digits kept, everything else cut from both ends.
std::string_view trim_alnum(std::string_view word);

// Names the presenter gives for themself in the first 90 seconds, after the
// words that introduce a name in the language spoken. Words of the product's
// name never make a name, so "This is Acme Widget" names no one.
std::vector<Name> presenter_names(const std::vector<writing::transcript::Segment>& segments,
                                  std::string_view product_name, std::string_view language);
std::vector<Name> private_names(const std::vector<std::string>& texts, const std::unordered_set<std::string>& spoken);
bool is_title_word(std::string_view word);
std::vector<RunPair> title_case_runs(std::string_view text);
std::string strip_private_names(std::string_view text, const std::vector<Name>& names, std::string_view language);
// Every word of every name, in order: what strip_presenter looks for.
std::vector<std::string> name_words(const std::vector<Name>& names);

std::string product_name(std::string_view title);
std::string unify_name(std::string_view text, std::string_view name);
std::vector<SpellingPair> spelling_variants(std::string_view article_text, std::string_view names,
                                            std::string_view screen_text);
std::string apply_spelling_variants(std::string_view text, const std::vector<SpellingPair>& pairs);
// Whether the span [start, end) (byte offsets) is part of a web or e-mail address.
bool in_web_address(std::string_view text, std::size_t start, std::size_t end);

// --- on-screen spelling -----------------------------------------------------

std::vector<std::string> screen_phrases(const std::vector<std::string>& texts);
std::string apply_screen_phrases(std::string_view text, const std::vector<std::string>& phrases);
std::string apply_screen_spelling(std::string_view text, const std::vector<std::string>& screen_words,
                                  const std::unordered_set<std::string>& spoken,
                                  const std::unordered_set<std::string>& shown);
std::string adopt_case(std::string_view word, std::string_view reference);
std::size_t edit_distance(std::u32string_view a, std::u32string_view b);
std::size_t edit_distance(std::string_view a, std::string_view b);

// --- captions ---------------------------------------------------------------

std::string clean_caption(std::string_view caption);
bool same_caption(std::string_view a, std::string_view b);
// Person words with their plurals ("speakers", "men"), as whole words.
std::string strip_person_mentions(std::string_view caption);
// A caption or alt text without its leak and cliche phrases, matched as whole
// words: "Team view with the speaker." becomes "Team view.", "As you can
// see, the menu opens." "The menu opens."; a sentence that is only a leak goes.
std::string strip_caption_leaks(std::string_view caption, std::string_view language);
bool echoes_prompt(std::string_view text);
bool echoes_screen_text(std::string_view text, std::string_view screen_text);
std::string strip_subtitles(std::string_view visible, std::string_view spoken);
std::string strip_test_input(std::string_view visible);
bool is_test_input(std::string_view piece);

// --- headings ---------------------------------------------------------------

std::string polish_heading(std::string_view text);
bool heading_is_bad(std::string_view text);
bool is_label_heading(std::string_view text);
// The first words of the first sentence as a heading (with `lists`, of the
// first sentence or list item), up to nine words as the script breaks them;
// none when there are fewer than three.
std::optional<std::string> heading_from_content(const std::vector<Block>& blocks, std::string_view language,
                                                bool lists = false);
// Sub-headings over 24 words or fewer go; the text under them stays.
std::vector<Block> drop_stub_headings(std::vector<Block> blocks);

// --- block polishing and list numbers ---------------------------------------

std::vector<Block> polish_blocks(std::vector<Block> blocks, std::string_view section_heading,
                                 const Subject& subject);
// The title's list number set to `number`, only where the title names
// `given`, the count the model gave the list: "24 Hours with the Pixel 8"
// keeps its hours when the model wrote seven items.
std::string fix_list_number(std::string_view text, std::size_t number, std::size_t given, std::string_view language);
// "{n}. text": an existing list marker ("7.", "7)", "#7", "No. 7") is
// replaced, any other text kept whole ("12 hours of battery life").
std::string number_item(std::size_t position, std::string_view text);
std::string without_number(std::string_view text);

// --- the model's ground check ------------------------------------------------

// What the checker answered: 1-based numbers of the sentences it was shown.
struct GroundReply {
    std::vector<std::uint64_t> unsupported;
    std::vector<std::uint64_t> repeated;  // absent reads as empty
    static json::JsonResult<GroundReply> from_json_value(const nlohmann::json& v);
};

// Sentence numbers, 1 to the number of sentences sent.
struct Grounding {
    // What the caller drops: the unsupported sentences and, outside framing
    // mode, the repeated ones too.
    std::set<std::size_t> remove;
    std::set<std::size_t> unsupported;
    // False when the model gave no usable answer: both sets are empty, but
    // the text was not checked and must not be passed off as checked.
    bool checked = true;
};

// The note a caller puts on text that it keeps unchecked.
inline constexpr std::string_view kUncheckedNote =
    "This text could not be checked against the video: the model gave no usable answer. Read it before publishing.";

// Which sentences the model finds unsupported by `source` (or, outside
// framing mode, only repeating earlier ones). No sentences, no call. A
// provider failure or a prompt that cannot be rendered is the error; no
// usable answer is logged and gives empty sets, marked unchecked.
Result<Grounding, jobs::runner::StageError> unsupported(ai::router::Router& router, jobs::runner::StageCtx& ctx,
                                                        std::string_view source, std::string_view brief,
                                                        std::string_view earlier,
                                                        const std::vector<std::string>& sentences, bool framing);

// The framing's sentences (summary, intro, conclusion, then each FAQ
// question with its answer) checked in framing mode against `source`: the
// flagged ones leave their text, unless the check flags more than 90 % of
// them or a text would lose more than half of its words (the texts then stay,
// but the check was not reliable); an FAQ item with a flagged sentence goes
// whole. Unchecked when the check gave no usable answer (the framing then
// stays as written); a provider failure is the error.
//
// Other texts may go in the same call (`beside`): the framing's numbers are
// unchanged by them, and the caller decides what becomes of those flagged.
struct Beside {
    std::vector<std::string> texts;
    // 1-based numbers of the texts the check found unsupported.
    std::set<std::size_t> flagged;
    // True when the check gave a usable answer that is believed.
    bool judged = false;
};
Result<checks::notes::Framing, jobs::runner::StageError> check_framing(ai::router::Router& router, jobs::runner::StageCtx& ctx,
                                                     writing::article::Article& article, std::string_view source,
                                                     std::string_view brief, Beside* beside = nullptr);

}  // namespace clipwren::pipeline::checks::ground
