/*
 * Decides which verdicts about a product may be used, and whether a given text already states
 * them. Verdicts come in as JSON, either wrapped in a Reply or as the bare list that write_list
 * produces, and both ways share one record reader. grounded holds a verdict against the transcript
 * and the screen text, using the phrase tables to drop remarks that are no real criticism, and
 * corrects its time. is_covered compares a verdict with a text, by numbers for prices and by word
 * stems otherwise. The functions keep no state between calls.
 */
#include "pipeline/planning/verdicts.hpp"

#include <algorithm>
#include <set>
#include <nlohmann/json.hpp>

#include "pipeline/checks/ground_internal.hpp"
#include "pipeline/ingest/transcript.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"
#include "writing/fields.hpp"
#include "writing/validate.hpp"

namespace clipwren::pipeline::planning::verdicts {

namespace {

using json::Reader;
using json::Value;
namespace fields = writing::fields;

// What says the reviewer did not try something, or points at the review
// itself, rather than at the product: by the language the points are in.
constexpr std::string_view kReviewerPhrases[] = {
    "has not used",    "have not used",        "haven't used",          "has not tested",  "have not tested",
    "haven't tested",  "has not tried",        "have not tried",        "haven't tried",   "did not test",
    "did not try",     "not yet used",         "not yet tested",        "not yet tried",   "in my review",
    "in this review",  "in the review",        "of the review",         "the reviewer has not",
    "the presenter has not", "was not tested", "was not covered"};
constexpr std::string_view kReviewerPhrasesDe[] = {
    "nicht getestet", "nicht ausprobiert", "nicht benutzt", "noch nicht genutzt", "in meinem test",
    "in diesem test", "in meinem review", "in diesem review", "der tester hat nicht", "wurde nicht getestet",
    "wurde nicht behandelt"};
constexpr std::string_view kReviewerPhrasesFr[] = {
    "n'a pas test\u00E9", "n'ai pas test\u00E9", "n'a pas essay\u00E9", "n'ai pas essay\u00E9", "n'a pas utilis\u00E9",
    "n'ai pas utilis\u00E9", "pas encore test\u00E9", "dans ce test", "dans mon test", "n'a pas \u00E9t\u00E9 test\u00E9"};
constexpr std::string_view kReviewerPhrasesEs[] = {
    "no ha probado", "no he probado", "no ha usado", "no he usado", "no ha utilizado", "no he utilizado",
    "en esta rese\u00F1a", "en mi rese\u00F1a", "en este an\u00E1lisis", "no se prob\u00F3", "no fue probado"};
constexpr std::string_view kReviewerPhrasesIt[] = {
    "non ha provato", "non ho provato", "non ha usato", "non ho usato", "non ha testato", "non ho testato",
    "in questa recensione", "nella mia recensione", "non \u00E8 stato testato"};

// What makes a problem a guess, a slip of the presenter's or too small to count.

constexpr std::string_view kNoProblemPhrases[] = {
    "suggests",      "suggesting", "may not always",     "might not",        "could indicate",
    "possibly",      "appears to", "seems to",           "seems that",       "accidentally",
    "typo",          "misclick",   "pressed save twice", "still developing", "still in development",
    "is new and",    "appsumo radar", "less than 100",   "fewer than 100",   "requires a unit"};
constexpr std::string_view kNoProblemPhrasesDe[] = {
    "scheint", "scheinbar", "anscheinend", "m\u00F6glicherweise", "eventuell", "deutet darauf hin", "versehentlich",
    "tippfehler", "verklickt", "noch in entwicklung", "weniger als 100"};
constexpr std::string_view kNoProblemPhrasesFr[] = {
    "semble", "semblent", "apparemment", "peut-\u00EAtre", "possiblement", "pourrait indiquer", "par erreur",
    "faute de frappe", "encore en d\u00E9veloppement", "moins de 100"};
constexpr std::string_view kNoProblemPhrasesEs[] = {
    "parece", "parecen", "al parecer", "posiblemente", "quiz\u00E1s", "podr\u00EDa indicar", "sin querer", "por error",
    "errata", "todav\u00EDa en desarrollo", "menos de 100"};
constexpr std::string_view kNoProblemPhrasesIt[] = {
    "sembra", "sembrano", "apparentemente", "forse", "possibilmente", "potrebbe indicare", "per sbaglio",
    "errore di battitura", "ancora in sviluppo", "meno di 100"};

// Holds views only, which is fine because they point at the constant tables above.
struct Phrases {
    std::string_view language;
    std::span<const std::string_view> reviewer, no_problem;
};

// English must stay first, since phrases_for falls back to the first entry.
constexpr Phrases kPhrases[] = {
    {"en", kReviewerPhrases, kNoProblemPhrases},     {"de", kReviewerPhrasesDe, kNoProblemPhrasesDe},
    {"fr", kReviewerPhrasesFr, kNoProblemPhrasesFr}, {"es", kReviewerPhrasesEs, kNoProblemPhrasesEs},
    {"it", kReviewerPhrasesIt, kNoProblemPhrasesIt},
};

// The language's phrases; English where we have no table, as a point in
// another language may still be written in English words.
const Phrases& phrases_for(std::string_view language) {
    const std::string code = unicode::primary_language(language);
    for (const auto& p : kPhrases)
        if (p.language == code) return p;
    return kPhrases[0];
}

// The keys must match those write_list writes, or read_list could not read back a stored list.
const json::Field<Verdict> kVerdictFields[] = {
    {{"kind", true, true}, fields::text<Verdict, &Verdict::kind>},
    {{"statement", true, true}, fields::text<Verdict, &Verdict::statement>},
    {{"evidence", true, true}, fields::text<Verdict, &Verdict::evidence>},
    {{"timestampMs", true, true}, fields::i64<Verdict, &Verdict::timestamp_ms>},
};

// Shared by read_list, for a bare array, and by kReplyFields, for the array under "verdicts".
json::JsonResult<std::vector<Verdict>> read_verdicts(const Reader& r, const Value& v) {
    return json::read_list<Verdict>(r, v, [](const Reader& rd, const Value& x, Verdict& o) {
        return json::read_record(rd, x, "Verdict", kVerdictFields, o);
    });
}

const json::Field<Reply> kReplyFields[] = {
    {{"verdicts", true, true},
     [](const Reader& r, const Value& v, Reply& o) -> Result<void, json::Error> {
         CW_TRY_ASSIGN(o.verdicts, read_verdicts(r, v));
         return ok_v;
     }},
};

// The phrases match whole words, as every text rule does: "typo" is not
// found in "typography", "less than 100" not in "less than 1000".
bool contains_any(std::string_view text, std::span<const std::string_view> phrases) {
    // Only the text is lowercased here, so new phrases belong in the tables in lower case.
    return pipeline::checks::ground::detail::contains_any(unicode::to_lower(text), phrases);
}

}  // namespace

Result<Reply, std::string> Reply::from_json_value(const nlohmann::json& j) {
    Reply out;
    auto r = json::read_record(Reader::for_argument(), json::from_nlohmann(j), "Reply", kReplyFields, out);
    if (!r.ok()) return err(r.error().text());
    return out;
}

std::string write_list(const std::vector<Verdict>& list) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& v : list) {
        nlohmann::ordered_json o;
        o["kind"] = v.kind;
        o["statement"] = v.statement;
        o["evidence"] = v.evidence;
        o["timestampMs"] = v.timestamp_ms;
        a.push_back(std::move(o));
    }
    // With the replace handler, invalid UTF-8 becomes the replacement character. The default
    // handler would throw.
    return a.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::vector<Verdict>, std::string> read_list(std::string_view bytes) {
    auto r = json::read_text<std::vector<Verdict>>(bytes, read_verdicts);
    if (!r.ok()) return err(r.error().text());
    return std::move(r).value();
}

// A price with numbers is judged by them alone: each number of the statement must occur in the
// text, whatever the wording. A price without numbers falls through to the comparison of stems.
bool is_covered(const Verdict& v, std::string_view text, std::string_view language) {
    if (v.kind == "price") {
        const auto wanted = writing::validate::numbers_in(v.statement, language);
        if (!wanted.empty()) {
            // Numbers equal in value say the same price ("349.00" is "349").
            std::set<std::string> have;
            for (const auto& n : writing::validate::numbers_in(text, language))
                have.insert(writing::validate::number_value(n));
            return std::all_of(wanted.begin(), wanted.end(),
                               [&](const std::string& n) { return have.count(writing::validate::number_value(n)) > 0; });
        }
    }
    const auto mine = stems(v.statement);
    const std::size_t n = mine.size();
    // A statement without stems leaves nothing to look for, so it counts as covered.
    if (n == 0) return true;
    const std::size_t m = writing::validate::shared_stems(mine, stems(text));
    // At least half of the stems must be shared, and at least two unless there is only one. So 1
    // stem needs 1, 3 need 2, 4 need 2 and 5 need 3.
    return m >= std::min<std::size_t>(2, n) && 2 * m >= n;
}

// Groups kinds that may stand for one another. "negative" and "limitation" share family 3, where
// any unknown kind lands as well.
int kind_family(std::string_view kind) {
    if (kind == "fact" || kind == "step") return 0;
    if (kind == "positive") return 1;
    if (kind == "price") return 2;
    return 3;
}

bool same_kind_family(std::string_view a, std::string_view b) { return kind_family(a) == kind_family(b); }

bool about_the_reviewer(std::string_view text, std::string_view language) {
    return contains_any(text, phrases_for(language).reviewer);
}
bool not_a_real_problem(std::string_view text, std::string_view language) {
    return contains_any(text, phrases_for(language).no_problem);
}

// Splits the segments, in order and without gaps, into runs of at most budget words. The spans
// point into the caller's segments, which must outlive the result. With a budget of 100, segments
// of 60, 50 and 30 words give two chunks: the first alone, then the other two with 80.
std::vector<std::span<const writing::transcript::Segment>> chunks(std::span<const writing::transcript::Segment> segments,
                                                         std::uint64_t budget) {
    std::vector<std::span<const writing::transcript::Segment>> out;
    std::size_t begin = 0;
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const std::uint64_t w = unicode::count_words(segments[i].text);
        // The test on begin keeps a chunk from being empty: a single segment above the budget gets
        // a chunk of its own instead of being split.
        if (count + w > budget && i > begin) {
            out.push_back(segments.subspan(begin, i - begin));
            begin = i;
            count = 0;
        }
        count += w;
    }
    if (begin < segments.size()) out.push_back(segments.subspan(begin));
    return out;
}

// Returns the verdict with its statement tidied and its time corrected, or nothing if the source
// does not bear it out. The evidence is looked for in a single segment, then in a screen line,
// then across segments, and the first hit decides the time.
std::optional<Verdict> grounded(Verdict v, std::span<const writing::transcript::Segment> segments,
                                std::span<const ScreenLine> screen, std::string_view language) {
    using writing::validate::normalize;
    v.statement = unicode::collapse_white_space(v.statement);
    // Evidence, speech and screen lines all go through the same normalize, so the searches do not
    // depend on differences it evens out.
    const std::string e = normalize(v.evidence);
    std::vector<std::string> spoken;
    spoken.reserve(segments.size());
    for (const auto& s : segments) spoken.push_back(normalize(s.text));
    auto in_speech = std::find_if(spoken.begin(), spoken.end(),
                                  [&](const std::string& s) { return s.find(e) != std::string::npos; });
    // Praise must be spoken, and within one segment. Evidence found only on screen, or only across
    // a segment border, is not enough for this kind, though it is for the others.
    if (v.kind == "positive" && in_speech == spoken.end()) return std::nullopt;
    if (v.statement.empty()) return std::nullopt;
    // Only criticism is held against the phrase tables. A fact that contains "seems to" is not
    // dropped for it.
    if ((v.kind == "negative" || v.kind == "limitation") &&
        (about_the_reviewer(v.statement, language) || not_a_real_problem(v.statement, language)))
        return std::nullopt;
    // One or two words would turn up almost anywhere and prove little. An empty string would even
    // match the first segment, since find reports it at position 0, so this has to come before
    // in_speech is used for the time.
    if (e.empty() || unicode::count_words(e) < 3) return std::nullopt;
    static constexpr std::string_view kKinds[] = {"fact", "step", "positive", "negative", "limitation", "price"};
    if (std::find(std::begin(kKinds), std::end(kKinds), v.kind) == std::end(kKinds)) return std::nullopt;

    if (in_speech != spoken.end()) {
        // Replaces the time that came with the verdict by the start of the segment that holds the
        // evidence.
        v.timestamp_ms = segments[static_cast<std::size_t>(in_speech - spoken.begin())].start_ms;
    } else {
        auto on_screen = std::find_if(screen.begin(), screen.end(), [&](const ScreenLine& l) {
            return normalize(l.second).find(e) != std::string::npos;
        });
        if (on_screen != screen.end()) {
            v.timestamp_ms = on_screen->first;
        } else {
            // The last resort is a quote that runs over a segment border, which no single segment
            // contains. No one segment can then supply the time, so the verdict keeps the one it
            // came with.
            std::string joined;
            for (const auto& s : spoken) joined += (joined.empty() ? "" : " ") + s;
            if (joined.find(e) == std::string::npos) return std::nullopt;
        }
    }

    // Evidence alone does not vouch for the amount, so each number in the statement must also
    // occur in the speech or on screen, though not necessarily near the evidence. A price without
    // numbers passes.
    if (v.kind == "price") {
        std::string raw;
        // Built from the raw texts, not the normalized ones. The spaces between them keep digits
        // at the end of one text from running into the next.
        for (std::size_t i = 0; i < segments.size(); ++i) raw += (i ? " " : "") + segments[i].text;
        raw += ' ';
        for (std::size_t i = 0; i < screen.size(); ++i) raw += (i ? " " : "") + screen[i].second;
        const auto have = writing::validate::numbers_in(raw, language);
        // Numbers are compared here exactly as numbers_in returns them, not by value as in
        // is_covered.
        for (const auto& n : writing::validate::numbers_in(v.statement, language))
            if (std::find(have.begin(), have.end(), n) == have.end()) return std::nullopt;
    }
    return v;
}

}  // namespace clipwren::pipeline::planning::verdicts
