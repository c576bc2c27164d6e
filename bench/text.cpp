// The text rules and the quality gate over the transcript and article of a
// three-hour video, against the time to read that transcript file alone;
// the sentence splitter's throughput; and the meta filter on its worst text
// against plain prose.
//
//   bench_text
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "pipeline/checks/gate.hpp"
#include "pipeline/checks/ground.hpp"
#include "pipeline/ingest/transcript.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"
#include "writing/validate.hpp"

using Clock = std::chrono::steady_clock;
using namespace clipwren;
namespace ground = pipeline::checks::ground;
using writing::article::Block;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Spoken-style English from a fixed vocabulary, with capitals, numbers and
// the odd non-ASCII word, cut into sentences of 6 to 20 words.
class Words {
public:
    // Draws 6 to 20 words joined by single spaces. About one word in 41 is a number instead, a
    // multiple of 25 from 0 to 1000.
    std::string sentence() {
        static const char* vocab[] = {"the", "export", "settings", "panel", "we", "open", "and", "then", "click",
                                      "Acme", "Widget", "button", "really", "fast", "project", "file", "it", "this",
                                      "twenty", "five", "naïve", "Straße", "video", "timeline", "render", "about",
                                      "because", "quality", "audio", "track", "music", "layer", "colour", "grade"};
        std::uniform_int_distribution<int> len(6, 20), pick(0, std::size(vocab) - 1), num(0, 40);
        std::string s;
        int n = len(rng_);
        for (int i = 0; i < n; ++i) {
            if (i) s += ' ';
            if (num(rng_) == 0) s += std::to_string(num(rng_) * 25);
            else s += vocab[pick(rng_)];
        }
        // Only the first byte is raised. That works because every vocabulary word starts with an
        // ASCII letter, "naïve" included, and a digit stays as it is. The string is never empty
        // since n is at least 6. The cast to unsigned char is needed because toupper is undefined
        // for negative values.
        s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
        // Six of the 41 possible draws (0, 7, 14, 21, 28, 35) divide by 7, so about one sentence
        // in seven is a question.
        return s + (num(rng_) % 7 == 0 ? "?" : ".");
    }

private:
    // The fixed seed gives the same text on each run with the same standard library, so timings
    // can be compared. Each call advances the state, so adding or moving a sentence() call changes
    // all the text drawn after it.
    std::mt19937 rng_{12345};
};

}  // namespace

int main() {
    Words words;
    // Three hours at about 150 spoken words a minute: 27,000 words in
    // segments of 3.6 seconds (about 2,000 of them).
    writing::transcript::Transcript t;
    t.source = "subtitles";
    t.language = "en";
    std::size_t spoken = 0;
    // The word count ends this loop, not the time, and the last sentence may carry it a little
    // past 27,000. Segments touch without gaps: 0 to 3600, 3600 to 7200 and so on.
    for (std::int64_t ms = 0; spoken < 27000; ms += 3600) {
        std::string text = words.sentence();
        // The words must be counted before text is moved into the segment on the next line.
        spoken += ground::word_count(text);
        t.segments.push_back({ms, ms + 3600, std::move(text), {}});
    }
    testing::TempDir dir;
    auto path = dir.path() / "transcript.json";
    if (!files::write_bytes(path, t.write_json()).ok()) return 1;

    // The article of such a video: 24 sections of about 250 words, with
    // lists, figures, quotes and sub-headings, and a FAQ of ten items.
    writing::article::Article article;
    article.title = "Acme Widget: a long tour";
    for (int s = 0; s < 24; ++s) {
        // Each section spans 450,000 ms, or 7.5 minutes, so 24 of them cover 180 minutes. Section
        // 1 runs from 450,000 to 900,000.
        writing::article::ArticleSection sec{"s" + std::to_string(s), "Section " + std::to_string(s), s * 450000,
                                             (s + 1) * 450000, {}, {}};
        for (int p = 0; p < 4; ++p) {
            std::string para;
            for (int k = 0; k < 4; ++k) para += (k ? " " : "") + words.sentence();
            sec.blocks.emplace_back(Block::Paragraph{para});
            // The figure id is "f" plus the section number, and the frames set built in the rules
            // loop has to hold the same ids. Change both together.
            if (p == 1) sec.blocks.push_back(Block(Block::Figure{"f" + std::to_string(s), "the screen shows " + words.sentence(), "alt"}));
            if (p == 2) sec.blocks.push_back(Block(Block::List{{words.sentence(), words.sentence(), words.sentence()}}));
        }
        sec.blocks.push_back(Block(Block::Heading{3, "More on " + std::to_string(s)}));
        sec.blocks.push_back(Block(Block::Paragraph{words.sentence() + " " + words.sentence()}));
        sec.blocks.push_back(Block(Block::Quote{t.segments[static_cast<std::size_t>(s) * 100].text, 0}));
        article.sections.push_back(std::move(sec));
    }
    for (int f = 0; f < 10; ++f) article.faq.push_back({words.sentence(), words.sentence() + " " + words.sentence()});
    article.intro = words.sentence() + " " + words.sentence();
    article.conclusion = words.sentence() + " " + words.sentence();

    // Reading the transcript file alone.
    double read_ms = 1e9;
    // The fastest of five rounds is kept, which drops rounds slowed by other work on the machine.
    // Each timing covers both the file read and the JSON parse.
    for (int round = 0; round < 5; ++round) {
        auto t0 = Clock::now();
        auto bytes = files::read_bytes(path);
        auto back = writing::transcript::Transcript::read_json(bytes.value());
        read_ms = std::min(read_ms, ms_since(t0));
        if (!back.ok()) return 1;
    }

    // The rules a writer runs over one job, the gate included.
    // The article is English, about one product.
    const ground::Subject subject("en", "Acme Widget", "");
    double rules_ms = 1e9;
    for (int round = 0; round < 5; ++round) {
        // The rules below move blocks out and rewrite text in place, so each round needs a fresh
        // copy of the article. It is made before the clock starts and so is not counted.
        auto copy = article;
        auto t0 = Clock::now();
        // The source text, trigrams and presenter names are rebuilt inside the timed part, so
        // their cost counts towards the job.
        auto source = writing::validate::SourceText::make(t.segments, "en").with_screen({"Export Settings | Plan 25"});
        std::string spoken_text;
        for (const auto& seg : t.segments) spoken_text += seg.text + " ";
        auto spoken_tri = ground::trigrams(spoken_text);
        auto presenter = ground::presenter_names(t.segments, "Acme Widget", "en");
        std::unordered_set<std::string> frames;
        for (int s = 0; s < 24; ++s) frames.insert("f" + std::to_string(s));
        std::string all_text;
        for (auto& sec : copy.sections) {
            // The blocks are moved into each rule and assigned back, so sec.blocks holds the
            // result of one step before the next one reads it.
            sec.blocks = ground::polish_blocks(std::move(sec.blocks), sec.heading, subject);
            sec.blocks = ground::fix_floating_starts(std::move(sec.blocks), "en");
            for (auto& b : sec.blocks) {
                // The pointer is null for blocks of other kinds, so figures, lists and headings
                // skip these text rules and add nothing to all_text.
                if (auto* p = b.as<Block::Paragraph>()) {
                    // The inner call runs first: quote references are gone before the prose is
                    // compared with the spoken trigrams.
                    p->text = ground::strip_copied_prose(ground::strip_quote_refs(p->text, subject), {}, spoken_tri, subject);
                    p->text = ground::apply_screen_phrases(ground::unify_name(p->text, "Acme Widget"), {"Export Settings"});
                    all_text += p->text + "\n";
                }
            }
            // check_section takes over the blocks, and the section it returns supplies the ones
            // kept. all_text was gathered before this, so it holds the paragraphs as they were
            // before the check.
            auto checked = writing::validate::check_section({sec.heading, std::move(sec.blocks), std::nullopt}, frames, source);
            sec.blocks = std::move(checked.section.blocks);
        }
        // This works across sections, so it has to wait until the loop above has finished with all
        // of them.
        ground::dedupe_sentences(copy.sections, "en");
        auto pairs = ground::spelling_variants(all_text, "Acme Widget", "Acme Widget");
        for (auto& f : copy.faq) f.answer = ground::clean_faq_answer(ground::strip_banned(f.answer, ground::BANNED_PHRASES, subject), "en");
        copy.intro = ground::drop_overlapping(ground::clean_text(copy.intro), {copy.summary}, "en");
        // The conclusion is compared with the intro as well as the summary, so the intro must be
        // cleaned first.
        copy.conclusion = ground::drop_overlapping(ground::clean_text(copy.conclusion), {copy.summary, copy.intro}, "en");
        if (!pairs.empty()) copy.intro = ground::apply_spelling_variants(copy.intro, pairs);
        pipeline::checks::gate::tidy(copy);
        // The gate sees the article after tidy has changed it, along with the number of spoken
        // words counted while the transcript was built.
        auto verdict = pipeline::checks::gate::check(copy, spoken);
        rules_ms = std::min(rules_ms, ms_since(t0));
        (void)verdict;
        (void)presenter;
    }

    // The splitter on 20 MB of prose.
    std::string big;
    while (big.size() < (20u << 20)) big += words.sentence() + " ";
    double split_ms = 1e9;
    std::size_t pieces = 0;
    for (int round = 0; round < 3; ++round) {
        auto t0 = Clock::now();
        // Only the count is kept, and it is the same in each round because the input does not
        // change. It is printed beside the speed.
        pieces = ground::split_sentences(big, "en").size();
        split_ms = std::min(split_ms, ms_since(t0));
    }
    // A megabyte here is 2^20 bytes, as in the size of the text. 20 MB split in 500 ms gives 40
    // MB/s.
    double mbps = static_cast<double>(big.size()) / (1 << 20) / (split_ms / 1000.0);

    // strip_meta on 160 KB of its worst text, repeated "[alt: x]" notes (each
    // one removed), against 160 KB of plain prose.
    auto strip_ms = [&subject](const std::string& text) {
        double best = 1e9;
        for (int round = 0; round < 5; ++round) {
            auto t0 = Clock::now();
            auto out = ground::strip_meta(text, subject);
            best = std::min(best, ms_since(t0));
            if (out.size() > text.size()) return -1.0;
        }
        return best;
    };
    // The note is 8 bytes long, so 20,480 copies make exactly 163,840 bytes. The prose can run
    // over by part of a sentence, which leaves the two sizes close enough to compare times
    // directly.
    std::string notes, prose;
    while (notes.size() < 160 * 1024) notes += "[alt: x]";
    while (prose.size() < 160 * 1024) prose += words.sentence() + " ";
    const double notes_ms = strip_ms(notes), prose_ms = strip_ms(prose);

    fmt::print("transcript: {} segments, {} words; article: {} sections, {} words\n", t.segments.size(), spoken,
               article.sections.size(), article.word_count());
    // The last column states a target as plain text. No code compares the figures with it, and a
    // slow run still returns 0.
    fmt::print("| reading transcript.json | {:.1f} ms | |\n", read_ms);
    fmt::print("| text rules and gate over the job | {:.1f} ms | under 1000 ms more than reading |\n", rules_ms);
    fmt::print("| sentence splitter, {} sentences | {:.0f} MB/s | above 20 MB/s |\n", pieces, mbps);
    fmt::print("| strip_meta, 160 KB of plain prose | {:.2f} ms | |\n", prose_ms);
    // The ratio is the notes time over the prose time: 3 ms against 2 ms prints 1.50x.
    fmt::print("| strip_meta, 160 KB of \"[alt: x]\" notes | {:.2f} ms ({:.2f}x plain) | within 3x of plain |\n", notes_ms,
               notes_ms / prose_ms);
    return 0;
}
