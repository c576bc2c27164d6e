/*
 * Takes brand voices from cleaning a single one, through word lists, the rendered prompt text and
 * JSON, to saving the whole list in a database. The tests up to the JSON ones are pure calls on
 * voices or lists built in place. The `BrandStore` tests run against a database opened for each
 * test and can read the raw `brand_voices` setting past the brand functions. In the long save test
 * each step works on the list the step before left behind, so its steps can't be reordered.
 */
#include "brand/mod.hpp"

#include <gtest/gtest.h>

#include "ai/fixture.hpp"

using namespace clipwren;
using brand::BrandVoice;
using brand::BrandVoices;

namespace {

// The default tone makes the voice valid, since cleaning refuses one that has only a name. Pass
// `{}` to leave the tone out.
BrandVoice voice(std::string name, std::vector<std::string> tone = {"warm"}) {
    BrandVoice v;
    v.name = std::move(name);
    v.tone = std::move(tone);
    return v;
}

// `n` counts copies of `s`, not bytes: 61 copies of "é" are 122 bytes in UTF-8.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

TEST(BrandVoice, CleaningCutsByCharacters) {
    // Each field goes past its limit: 61 of 60, 1501 of 1500, 6001 of 6000 and 700 of 600. The
    // accented and Japanese text shows that the limit counts characters, because a cut at 60 bytes
    // would keep just 30 of the two-byte "é".
    BrandVoice v = voice(repeat("é", 61));
    // The outer spaces have to go before the cut. Cutting first would count the two leading spaces
    // and leave 1498 characters.
    v.about = "  " + repeat("日", 1501) + "  ";
    v.sample = repeat("a", 6001);
    v.use_words = repeat("ü", 700);
    auto c = v.cleaned();
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.value().name, repeat("é", 60));
    EXPECT_EQ(c.value().about, repeat("日", 1500));
    EXPECT_EQ(c.value().sample.size(), 6000u);
    EXPECT_EQ(c.value().use_words, repeat("ü", 600));
}

TEST(BrandVoice, CleaningRefusals) {
    // A name made of an ideographic space and a tab is as blank as one of plain spaces. In the
    // last case the tones are blank and a perspective is set, which shows that a perspective alone
    // doesn't describe a voice.
    struct Case {
        BrandVoice v;
        const char* message;
    } cases[] = {
        {voice("   ", {}), "Give the brand voice a name."},
        {voice("\u3000\t", {"warm"}), "Give the brand voice a name."},
        {[] { auto v = voice("Acme", {" ", ""}); v.perspective = "we"; return v; }(),
         "Describe the voice: add a tone, a description, words to use or avoid, or a writing sample."},
    };
    for (const auto& c : cases) {
        auto r = c.v.cleaned();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), AppError::invalid_input(c.message));
    }
    EXPECT_TRUE(voice("Acme", {"warm"}).cleaned().ok());
}

TEST(BrandVoice, ToneAndPerspective) {
    // Blank tones are dropped before the limit of eight is applied. Of these eleven entries the
    // blank one goes, "one" to "nine" fill the eight places, and "ten" and the long one fall off.
    // Had the blank been counted, "nine" would be lost.
    BrandVoice v = voice("Acme", {"one", "  ", "three", "four", "five", "six", "seven", "eight", "nine", "ten",
                                  std::string(40, 'x')});
    v.perspective = " You ";
    auto c = v.cleaned().value();
    EXPECT_EQ(c.tone, (std::vector<std::string>{"one", "three", "four", "five", "six", "seven", "eight", "nine"}));
    EXPECT_EQ(c.perspective, "you");
    // The long tone stands alone here so that the limit of eight can't drop it, and its own cut
    // from 40 to 30 characters shows.
    v.tone = {std::string(40, 'x')};
    v.perspective = "I";
    c = v.cleaned().value();
    EXPECT_EQ(c.tone[0], std::string(30, 'x'));
    EXPECT_EQ(c.perspective, "i");
    // An unknown perspective is cleared rather than refused.
    v.perspective = "neutral";
    EXPECT_EQ(v.cleaned().value().perspective, "");
}

TEST(BrandVoice, SplitList) {
    // Line breaks separate entries, empty pieces vanish, and the quotes and the carriage return
    // are stripped from the second entry.
    EXPECT_EQ(brand::split_list("quick win\n\n\"trail-tested\"\r\n"),
              (std::vector<std::string>{"quick win", "trail-tested"}));
    // Commas and semicolons may be mixed, and doubled quotes come off as well.
    EXPECT_EQ(brand::split_list("a, b;c ,\"\"d\"\" "), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_TRUE(brand::split_list(",;\n ;").empty());
}

TEST(BrandVoice, RenderExampleAndSample) {
    BrandVoice v = voice("Pinecrest Trail Co", {"warm", "direct"});
    v.perspective = "we";
    v.use_words = "trail-tested, gear";
    // The word list is typed with commas but rendered with semicolons, because it is split and
    // joined again. Fields left empty add no line.
    EXPECT_EQ(v.render(),
              "Brand voice: Pinecrest Trail Co\n"
              "Tone: warm, direct.\n"
              "Point of view: write as the brand, in the first person plural (\"we\", \"our\"), and address the "
              "reader as \"you\".\n"
              "Words and phrases the brand likes to use, where they fit naturally: trail-tested; gear.");

    // Without a tone there is no tone line. The sample keeps its line break and is fenced by
    // triple quotes.
    BrandVoice s = voice("Acme", {});
    s.sample = "Line one.\nLine two.";
    EXPECT_EQ(s.render(),
              "Brand voice: Acme\nWriting sample. Imitate its voice, sentence rhythm and vocabulary. Never copy its "
              "content, facts or wording:\n\"\"\"\nLine one.\nLine two.\n\"\"\"");

    BrandVoice all = voice("Acme", {});
    all.about = "Outdoor gear.";
    all.perspective = "i";
    all.avoid_words = "cheap;\"best\"";
    EXPECT_EQ(all.render(),
              "Brand voice: Acme\nAbout the brand and its readers: Outdoor gear.\nPoint of view: write in the first "
              "person singular (\"I\", \"my\") as the author, and address the reader as \"you\".\nNever use these "
              "words or phrases, in any form: cheap; best.");
    // The list used for checking answers is split the same way as the one rendered above, so
    // quotes are gone from both.
    EXPECT_EQ(all.avoided(), (std::vector<std::string>{"cheap", "best"}));
}

TEST(BrandVoice, AvoidedWordsMatchWholeWordsOnly) {
    const std::vector<std::string> list = {"Game-changer", "leverage", "Best in class"};
    // Hits come back in the spelling and order of the list, not of the text. "Best in class" is no
    // hit, as its spaces don't match the hyphens of "best-in-class".
    EXPECT_EQ(brand::avoided_in(list, "A real game-changer! We LEVERAGE best-in-class tools."),
              (std::vector<std::string>{"Game-changer", "leverage"}));
    EXPECT_TRUE(brand::avoided_in({"car"}, "cars and a scarf").empty());
    EXPECT_EQ(brand::avoided_in({"car"}, "Look at that Car!"), (std::vector<std::string>{"car"}));
    // A run of blanks, tabs or line breaks matches any other run, yet the entry is returned with
    // its own spacing untouched.
    EXPECT_EQ(brand::avoided_in({"  Deep   Dive "}, "a deep\n\tdive, today"), (std::vector<std::string>{"  Deep   Dive "}));
    EXPECT_TRUE(brand::avoided_in({"e.g."}, "e.g. this").empty());
    // Ignoring case has to work beyond ASCII letters too.
    EXPECT_EQ(brand::avoided_in({"ÉTÉ"}, "un été chaud"), (std::vector<std::string>{"ÉTÉ"}));
    // The text has "leverage" first, but the reason follows the list order.
    EXPECT_EQ(brand::avoid_reason(list, "leverage the game-changer"),
              "these words are on the brand's never-use list, so rewrite without them: Game-changer, leverage");
    // An empty list and a text without hits both give no reason at all, not an empty one.
    EXPECT_FALSE(brand::avoid_reason({}, "anything"));
    EXPECT_FALSE(brand::avoid_reason(list, "nothing here"));
}

TEST(BrandVoice, JsonForms) {
    // Unknown fields are skipped and missing optional ones get empty values, so the rewritten text
    // has the full set of fields and loses `extra` and `future`.
    auto read = BrandVoices::from_text(
        R"({"voices":[{"id":"a","name":"A","extra":1}],"future":true})");
    ASSERT_TRUE(read.ok()) << read.error().text();
    EXPECT_EQ(read.value().voices[0].tone.size(), 0u);
    EXPECT_EQ(read.value().to_text(),
              R"({"voices":[{"id":"a","name":"A","about":"","tone":[],"perspective":"","use_words":"","avoid_words":"","sample":""}],"default_id":null})");
    // Reading is strict about the rest: a missing or non-text name, a tone that is null or plain
    // text, a repeated key, no `voices` list, and text after the closing brace. A tone may be
    // absent, as above, but not null.
    for (const char* bad : {
             R"({"voices":[{"id":"a"}]})",
             R"({"voices":[{"id":"a","name":5}]})",
             R"({"voices":[{"id":"a","name":"A","tone":null}]})",
             R"({"voices":[{"id":"a","name":"A","tone":"warm"}]})",
             R"({"voices":[],"voices":[]})",
             R"({"default_id":null})",
             R"({"voices":[]} x)",
         }) {
        EXPECT_FALSE(BrandVoices::from_text(bad).ok()) << bad;
    }
}

class BrandStore : public clipwren::testing::AiDbTest {};

TEST_F(BrandStore, SaveUpdateDeleteAndDefault) {
    auto empty = brand::load(db);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty.value().to_text(), R"({"voices":[],"default_id":null})");

    auto first = brand::save(db, voice("First"));
    ASSERT_TRUE(first.ok());
    const std::string id1 = first.value().voices[0].id;
    // A voice saved without an id gets a random UUID written as 32 hex digits without hyphens. The
    // digit at index 12 is the UUID version.
    EXPECT_EQ(id1.size(), 32u);
    EXPECT_EQ(id1.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(id1[12], '4');
    // The first voice saved becomes the default by itself; the second one below doesn't take that
    // over.
    EXPECT_EQ(first.value().default_id, id1);

    BrandVoice second = voice("Second");
    // A blank id counts as no id, so this adds a voice under a new id.
    second.id = "   ";
    auto two = brand::save(db, second).value();
    ASSERT_EQ(two.voices.size(), 2u);
    EXPECT_NE(two.voices[1].id, "   ");
    EXPECT_EQ(two.default_id, id1);

    // A known id replaces the voice in its place, so the list keeps its length and order.
    BrandVoice changed = voice("First again");
    changed.id = id1;
    auto replaced = brand::save(db, changed).value();
    ASSERT_EQ(replaced.voices.size(), 2u);
    EXPECT_EQ(replaced.voices[0].name, "First again");
    EXPECT_EQ(brand::load(db).value(), replaced);

    auto removed = brand::remove(db, id1).value();
    ASSERT_EQ(removed.voices.size(), 1u);
    // Removing the default voice hands the default to the one that remains.
    EXPECT_EQ(removed.default_id, removed.voices[0].id);
    // Removing an unknown id succeeds and changes nothing, whereas making an unknown id the
    // default is an error.
    EXPECT_EQ(brand::remove(db, "nope").value(), removed);

    auto missing = brand::set_default(db, std::string("nope"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), AppError::not_found("brand voice"));
    // The default can be cleared while a voice still exists.
    EXPECT_FALSE(brand::set_default(db, std::nullopt).value().default_id);

    auto last = brand::remove(db, removed.voices[0].id).value();
    EXPECT_TRUE(last.voices.empty());
    EXPECT_FALSE(last.default_id);
}

TEST_F(BrandStore, RefusedSaveWritesNothing) {
    auto r = brand::save(db, voice(" ", {}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(setting("brand_voices"), "<none>");
}

TEST_F(BrandStore, UnreadableValueIsListedEmptyButNeverOverwritten) {
    // The voice lacks its name, so this is valid JSON that can't be read as a voice list.
    const std::string stored = R"({"voices":[{"id":"a"}],"default_id":null})";
    put("brand_voices", stored);
    auto listed = brand::load(db);
    ASSERT_TRUE(listed.ok());
    EXPECT_TRUE(listed.value().voices.empty());
    // The three calls have already run when the loop body starts, so the comparison after the loop
    // covers what they all left in the setting.
    for (auto r : {brand::save(db, voice("New")), brand::remove(db, "a"), brand::set_default(db, std::nullopt)}) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), AppError::Kind::InvalidState);
        EXPECT_NE(r.error().message().find("brand voices could not be read"), std::string::npos) << r.error().message();
    }
    EXPECT_EQ(setting("brand_voices"), stored);
}
