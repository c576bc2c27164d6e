#pragma once
// Unicode text helpers on UTF-8 bytes: code points, the Alphabetic, numeric
// (Nd, Nl, No), White_Space, Uppercase and Lowercase classes, white space
// (trimming, splitting, collapsing), lengths by code point, full case
// mappings, a lower-cased copy that remembers where each of its characters
// came from, and Latin transliteration. An ill-formed sequence (its longest
// valid prefix, or one byte) counts as one character, U+FFFD, that is not
// white space.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace clipwren::unicode {

// The code point at byte `i`, advancing `i` past it; an ill-formed sequence
// reads as U+FFFD.
char32_t next(std::string_view s, std::size_t& i);
// The code point that ends at byte `i` (exclusive), moving `i` to its start.
char32_t prev(std::string_view s, std::size_t& i);
void append(std::string& out, char32_t c);

bool is_white_space(char32_t c);  // White_Space
bool is_alpha(char32_t c);        // Alphabetic
bool is_numeric(char32_t c);      // general categories Nd, Nl, No
inline bool is_alnum(char32_t c) { return is_alpha(c) || is_numeric(c); }
bool is_upper(char32_t c);  // Uppercase
bool is_lower(char32_t c);  // Lowercase
// Controls, format characters (bidi controls and zero widths among them),
// separators of every kind (spaces, line and paragraph) and unassigned code
// points: general categories Cc, Cf, Cn, Zs, Zl and Zp.
bool is_invisible_or_space(char32_t c);
bool is_punctuation(char32_t c);  // general categories P*
bool is_symbol(char32_t c);       // general categories S*
bool is_mark(char32_t c);         // general categories M* (combining marks)
bool is_currency(char32_t c);     // general category Sc
bool is_math_or_other_symbol(char32_t c);  // general categories Sm, So
// A percent, per-mille or per-ten-thousand sign of any script ("%", "‰", "٪",
// "؉", "％"): punctuation whose name says so.
bool is_percent_sign(char32_t c);
inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// Without Unicode white space at both ends.
std::string_view trim(std::string_view s);

// True when the text holds Unicode white space anywhere.
bool has_white_space(std::string_view s);

// The pieces between runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view s);
// The words of a text in any script, the one count the article, its limits,
// its gate and its figures use: as ICU's word breaks find them (Japanese,
// Chinese and Thai write no spaces between words), never fewer than the
// pieces between white space.
std::size_t count_words(std::string_view s);
// The words ICU's word breaks find, in text order: runs of letters, kana,
// ideographs or numbers ("Ctrl+Alt+Left" gives three, "don't" one).
std::vector<std::string_view> words_any_script(std::string_view s);

// The pieces joined with one space: runs of white space become one space, none at the ends.
std::string collapse_white_space(std::string_view s);
// The same, but a lone no-break space (French "choix\u00A0:", "«\u202Foui\u202F»")
// or ideographic space stays as written: the writer chose it.
std::string tidy_white_space(std::string_view s);

// Without control characters (C0, DEL and C1) other than tab and line
// breaks: they have no place in article text and break its readers.
std::string without_controls(std::string_view s);

// The first run of characters that are not white space.
std::string_view first_token(std::string_view s);

// The first `n` code points (the whole text when it is shorter).
std::string_view take_chars(std::string_view s, std::size_t n);
std::size_t char_count(std::string_view s);

// Full lower-case mapping of the whole text, the same in every locale
// (context rules such as the final sigma apply); ill-formed sequences become U+FFFD.
std::string to_lower(std::string_view s);
// Full mapping of one character, without context (may be several characters).
std::string lower_char(char32_t c);
std::string upper_char(char32_t c);
// The text with its first character in title case, the rest as written:
// "ǆa" opens as "ǅa", "ßa" as "Ssa", and accents stay.
std::string upper_first(std::string_view s);
// The same in the language's own case rules: Turkish "i" becomes "İ", a
// Dutch "ij" becomes "IJ", a Greek "ό" becomes "Ό".
std::string upper_first(std::string_view s, std::string_view language);

// A character of a script written without spaces between its words (Han,
// Hiragana, Katakana, Thai, Khmer, …), by its script extensions: ICU says
// which scripts break lines between letters.
bool in_spaceless_script(char32_t c);

// East Asian wide or full-width ("。", "漢", "Ａ"): such text sets no space between sentences.
bool is_wide(char32_t c);

// A mark that ends a sentence in some script: ". ! ?" and "。！？", "।",
// "؟", "۔" and the rest of Unicode's sentence terminals.
bool is_sentence_terminal(char32_t c);

// A lower-cased copy made one character at a time, with the byte offset in
// the original where each byte of the copy came from: a match found in the
// copy is cut from the original at `origin(pos)`, whatever the lengths the
// mapping changed (İ, the Kelvin sign). Unlike `to_lower`, no context rule
// applies: a final sigma folds to σ.
struct Folded {
    std::string text;
    std::vector<std::size_t> from;  // one entry per byte of text, plus the end

    std::size_t origin(std::size_t pos) const { return from[pos]; }
};
Folded fold(std::string_view s);

// The language part of a tag, in small letters ("de" of "de-AT", "DE");
// English when there is none.
std::string primary_language(std::string_view tag);

// Byte offsets, in order, where ICU's sentence break iterator for the
// language (a tag such as "en" or "de-AT"; its language part counts) lets a
// new sentence begin, before any abbreviation is weighed: `is_abbreviation`
// says which of them an abbreviation takes back. The end of the text is the
// last offset. Ill-formed sequences count as U+FFFD.
std::vector<std::size_t> sentence_breaks(std::string_view s, std::string_view language);

// Whether a word that ends in "." is an abbreviation of the language after
// which the sentence may go on. The words are ICU's own list for the
// language ("Mr.", "Prof.", "Nr.", "Sra."), less the entries that are
// ordinary words or single letters there ("Go.", "Pro.", "A.", "App."), and
// a few more of ours ("Fig.", "Oct.", "Dr. med.", "EE. UU."); a word is
// matched whole, never by its end. Besides, a word made of parts of one or
// two letters with full stops between them ("U.S.", "p.m.", "e.g."). A
// number ("$4.99.", "2.5."), a domain ("example.com.") or an ellipsis is
// none. Opening brackets and quotes before it are passed over.
bool is_abbreviation(std::string_view word, std::string_view language);

// Whether the language has a list of abbreviations at all (ICU's or ours):
// without one, no word before a full stop can be told from an abbreviation.
bool has_abbreviations(std::string_view language);

// Whether the word is a month's name or its short form in the language, in
// any letter case ("Oktober", "okt.", "septiembre"), as ICU's calendar data
// writes them.
bool is_month_name(std::string_view word, std::string_view language);

// The text in Latin letters without marks ("Привет" becomes "Privet", "東京"
// "dong jing"); what has no Latin form stays as it is.
std::string to_latin_ascii(std::string_view s);

// The words of a web address, lower case: letters and digits in ASCII,
// transliterated whole ("prüfen" is "prufen", "Łódź" is "lodz"), so no word
// is cut at a letter; the letters of a script with no Latin form stay.
std::vector<std::string> slug_words(std::string_view text);

// A host name in the ASCII form the network uses (IDNA, UTS #46 without
// transitional mappings): "BÜCHER.example" -> "xn--bcher-kva.example".
// None when the name cannot be put in that form.
std::optional<std::string> host_to_ascii(std::string_view host);

// The text up to the end of its `n`th word, words as ICU's word breaks find
// them in any script (letters, kana, ideographs, numbers; a Japanese phrase
// has several); the whole text when it has fewer. `found` is set to the
// words the prefix holds.
std::string_view first_words(std::string_view s, std::size_t n, std::size_t* found = nullptr);

}  // namespace clipwren::unicode
