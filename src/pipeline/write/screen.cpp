// The job's on-screen reference and the last tidy of a written section.
#include <algorithm>

#include "pipeline/checks/ground_internal.hpp"
#include "pipeline/write/write.hpp"
#include "util/unicode.hpp"

namespace clipwren::pipeline::write {

namespace {

// Builds the job's picture of what was shown and said, and uses it to tidy each written section.
// The Screen constructor collects spoken words, screen words, terms, private names and timed
// phrases once; tidy_section then reads them together with the frames and segments of one time
// window. Its steps run in a fixed order, from echoes and polish through quotes and copied prose
// to names and spelling, each working on what the last one left. screen_info stands apart and
// prepares the window's screen text and frame notes as plain strings.
constexpr std::size_t kScreenTextChars = 500;
// Slack on both sides of a section's window: for 60000 to 90000 ms, phrases shown from 45000 to
// 105000 ms are used.
constexpr std::int64_t kPhraseReachMs = 15000;

// Words are runs of letters here: digits and apostrophes cut them.
template <class F>
void for_each_letter_run(std::string_view text, F&& f) {
    checks::ground::detail::for_each_word(text, unicode::is_alpha,
                                  [&](std::size_t b, std::size_t e) { f(text.substr(b, e - b)); });
}

bool is_term(std::string_view word) {
    // A term has at least 7 characters, counted as characters and not bytes, with a capital first
    // and small letters after it. "Network" qualifies, "Import" is too short and "NetWork" fails
    // on its inner capital. The length test also ensures there is a first character to read.
    if (unicode::char_count(word) <= 6) return false;
    std::size_t i = 0;
    if (!unicode::is_upper(unicode::next(word, i))) return false;
    while (i < word.size())
        if (!unicode::is_lower(unicode::next(word, i))) return false;
    return true;
}

bool blank(std::string_view s) { return unicode::trim(s).empty(); }

// Applies `f` to every paragraph text and list item; paragraphs, items and
// lists left blank go.
template <class F>
std::vector<Block> map_texts(std::vector<Block> blocks, F&& f) {
    std::vector<Block> out;
    out.reserve(blocks.size());
    for (auto& b : blocks) {
        // Headings and quotes match neither branch and pass through unchanged, so callers treat
        // them separately.
        if (auto* p = b.as<Block::Paragraph>()) {
            p->text = f(p->text);
            if (blank(p->text)) continue;
        } else if (auto* l = b.as<Block::List>()) {
            // The items are gathered in a new list so that a list with some blank items shrinks,
            // and one with none left goes as a block.
            std::vector<std::string> items;
            for (auto& item : l->items) {
                std::string t = f(item);
                if (!blank(t)) items.push_back(std::move(t));
            }
            if (items.empty()) continue;
            l->items = std::move(items);
        }
        out.push_back(std::move(b));
    }
    return out;
}

// Blocks that echo the prompt or the screen go; the rest lose emphasis marks.
std::vector<Block> clean_blocks(std::vector<Block> blocks, std::string_view screen_text) {
    auto echoes = [&](std::string_view t) {
        return checks::ground::echoes_prompt(t) || checks::ground::echoes_screen_text(t, screen_text);
    };
    std::vector<Block> out;
    out.reserve(blocks.size());
    for (auto& b : blocks) {
        if (auto* p = b.as<Block::Paragraph>()) {
            if (echoes(p->text)) continue;
            p->text = checks::ground::clean_text(p->text, screen_text);
        } else if (auto* h = b.as<Block::Heading>()) {
            if (echoes(h->text)) continue;
            h->text = checks::ground::clean_text(h->text, screen_text);
        } else if (auto* l = b.as<Block::List>()) {
            // One item that echoes the prompt condemns the whole list. The screen test takes the
            // items joined together, because a copied screen can be spread over several items that
            // are each too little to tell.
            const bool prompt = std::any_of(l->items.begin(), l->items.end(),
                                            [](const std::string& i) { return checks::ground::echoes_prompt(i); });
            if (prompt || checks::ground::echoes_screen_text(checks::ground::detail::join(l->items, " "), screen_text)) continue;
            for (auto& item : l->items) item = checks::ground::clean_text(item, screen_text);
        }
        out.push_back(std::move(b));
    }
    return out;
}

}  // namespace

ScreenInfo screen_info(std::span<const FrameRecord> frames, std::int64_t from, std::int64_t to) {
    std::vector<std::string> distinct;
    std::vector<std::string> notes;
    for (const auto& f : frames) {
        // Both ends of the window are included, here and in tidy_section.
        if (f.timestamp_ms < from || f.timestamp_ms > to) continue;
        const std::string v = f.visible_text.value_or("");
        // A text that stays on screen over several frames enters the joined text once, in order of
        // first appearance. Each frame still gets its own note below.
        if (!blank(v) && std::find(distinct.begin(), distinct.end(), v) == distinct.end()) distinct.push_back(v);
        std::string note = "- " + f.caption.value_or("");
        if (!v.empty()) note += " [text on screen: " + v + "]";
        notes.push_back(std::move(note));
    }
    const std::string joined = checks::ground::detail::join(distinct, " | ");
    // The limit applies after joining and counts characters, so a multi-byte character is not
    // split. The notes are not cut.
    return ScreenInfo{std::string(unicode::take_chars(joined, kScreenTextChars)), checks::ground::detail::join(notes, "\n")};
}

Screen::Screen(std::span<const FrameRecord> frames, std::span<const Segment> segments, checks::ground::Subject subject)
    : subject_(std::move(subject)) {
    // The spoken words must be complete before private_names and the spelling steps use them. They
    // are stored in lower case, so lookups have to be in lower case too.
    for (const auto& s : segments)
        for_each_letter_run(s.text, [&](std::string_view w) { spoken_words_.insert(unicode::to_lower(w)); });

    std::vector<std::string> shown;
    for (const auto& f : frames)
        if (f.visible_text) shown.push_back(*f.visible_text);
    private_names_ = checks::ground::private_names(shown, spoken_words_);
    // The subject's video text is filled in from speech and screen when the caller left it empty;
    // a text that was given is kept.
    if (subject_.video_text.empty()) subject_.video_text = checks::ground::video_text(segments, shown);

    for (const auto& text : shown) {
        for_each_letter_run(text, [&](std::string_view w) {
            // Every word goes into the set in lower case, while a term keeps the spelling seen on
            // screen, because that spelling is what gets applied to the text.
            screen_words_.insert(unicode::to_lower(w));
            if (is_term(w)) terms_.emplace_back(w);
        });
    }
    // std::unique removes neighbouring duplicates alone, so the terms have to be sorted first.
    std::sort(terms_.begin(), terms_.end());
    terms_.erase(std::unique(terms_.begin(), terms_.end()), terms_.end());

    for (const auto& f : frames) {
        if (!f.visible_text) continue;
        // Each phrase carries the time of its frame, which correct_phrases needs to pick those
        // near a section.
        for (auto& p : checks::ground::screen_phrases({*f.visible_text})) phrases_.emplace_back(f.timestamp_ms, std::move(p));
    }
}

Screen Screen::without_presenter(std::vector<checks::ground::Name> names) && {
    // Works on a Screen the caller gives up and hands it back by move. The words are derived from
    // the names, so the two are set together.
    presenter_names_ = std::move(names);
    presenter_words_ = checks::ground::name_words(presenter_names_);
    return std::move(*this);
}

std::string Screen::correct_phrases(std::string_view text, std::int64_t from, std::int64_t to) const {
    std::vector<std::string> near;
    for (const auto& [t, phrase] : phrases_)
        if (t >= from - kPhraseReachMs && t <= to + kPhraseReachMs) near.push_back(phrase);
    return checks::ground::apply_screen_phrases(text, near);
}

Tidied Screen::tidy_section(std::vector<Block> blocks, std::string_view heading, std::string_view screen_text,
                            std::span<const FrameRecord> frames, std::span<const Segment> segments,
                            std::int64_t from, std::int64_t to) const {
    // Echoes go first, so the polish does not work on blocks that are about to be dropped.
    blocks = checks::ground::polish_blocks(clean_blocks(std::move(blocks), screen_text), heading, subject_);

    std::size_t quotes = 0;
    // A quote timed outside the section's window goes, and counts towards the same total as those
    // dropped later for standing on screen.
    quotes += std::erase_if(blocks, [&](const Block& b) {
        const auto* q = b.as<Block::Quote>();
        return q && (q->timestamp_ms < from || q->timestamp_ms > to);
    });

    std::vector<std::string> shown;
    for (const auto& f : frames)
        if (f.visible_text && f.timestamp_ms >= from && f.timestamp_ms <= to) shown.push_back(*f.visible_text);
    // The separator keeps the end of one frame's text from running straight into the start of the
    // next.
    checks::ground::Trigrams screen = checks::ground::trigrams(checks::ground::detail::join(shown, " . "));
    std::vector<std::string_view> said;
    for (const auto& s : segments)
        if (s.end_ms >= from && s.start_ms <= to) said.push_back(unicode::trim(s.text));
    const checks::ground::Trigrams spoken = checks::ground::trigrams(checks::ground::detail::join(said, " "));

    std::size_t copied = 0;
    blocks = map_texts(std::move(blocks), [&](const std::string& t) {
        auto kept = checks::ground::strip_copied_prose(t, screen, spoken, subject_);
        const auto before = checks::ground::split_sentences(t, subject_.language).size();
        const auto after = checks::ground::split_sentences(kept, subject_.language).size();
        // Counts the sentences lost, 5 before and 3 after adding 2. The comparison is needed
        // because the sizes are unsigned: if the kept text splits into more sentences, a plain
        // subtraction would wrap round to a huge number.
        copied += before > after ? before - after : 0;
        return kept;
    });

    quotes += std::erase_if(blocks, [&](const Block& b) {
        const auto* q = b.as<Block::Quote>();
        if (!q) return false;
        const checks::ground::Trigrams own = checks::ground::trigrams(q->text);
        // Without this return a quote with no trigrams would be dropped, since 0 * 2 >= 0 holds.
        if (own.empty()) return false;
        const auto on_screen = static_cast<std::size_t>(
            std::count_if(own.begin(), own.end(), [&](const std::string& t) { return screen.count(t) > 0; }));
        // Half or more on screen, in whole numbers: of 7 trigrams, 4 on screen drop the quote (8
        // >= 7) and 3 do not (6 < 7).
        return on_screen * 2 >= own.size();
    });

    std::size_t presenter = 0;
    blocks = map_texts(std::move(blocks), [&](const std::string& t) {
        std::string out = t;
        if (!presenter_names_.empty()) {
            // The presenter step comes first and is counted against `t` at once, so sentences
            // changed by the name and spelling steps below do not enter its count.
            out = checks::ground::without_presenter(t, presenter_words_, subject_);
            const auto before = checks::ground::split_sentences(t, subject_.language).size();
            const auto after = checks::ground::split_sentences(out, subject_.language).size();
            presenter += before > after ? before - after : 0;
        }
        out = checks::ground::strip_private_names(out, private_names_, subject_.language);
        out = checks::ground::apply_screen_spelling(out, terms_, spoken_words_, screen_words_);
        // Phrases are corrected last, on text whose single words already have their screen
        // spelling.
        return correct_phrases(out, from, to);
    });
    // map_texts leaves headings alone, so they get the spelling step here, without the name and
    // phrase steps.
    for (auto& b : blocks)
        if (auto* h = b.as<Block::Heading>())
            h->text = checks::ground::apply_screen_spelling(h->text, terms_, spoken_words_, screen_words_);

    // The screen trigrams are moved out last, once both the prose and the quote steps have used
    // them.
    return Tidied{std::move(blocks), std::move(screen), copied, quotes, presenter};
}

}  // namespace clipwren::pipeline::write
