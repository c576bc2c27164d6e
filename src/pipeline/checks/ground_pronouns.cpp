// The words that open a sentence leaning on one before it, language by
// language: the third person's pronouns and possessives and the pointing
// words ("it", "this", "these"). A word that also opens sentences on its own
// (an article, a polite "you", "here") is left out, so that a true opening
// stays.
#include <algorithm>
#include <initializer_list>

#include "pipeline/checks/ground.hpp"
#include "util/unicode.hpp"

namespace clipwren::pipeline::checks::ground {

namespace {

// One row of the table. The list does not own its words, but the table lives as long as the
// program, so a span over a row stays valid after the lookup returns.
struct Pronouns {
    // Compared exactly with the primary language, so it must be the bare lower-case tag, with no
    // region.
    std::string_view language;
    // Each entry must be a single word without an apostrophe: only the first word of a text is
    // compared, and it is cut at its apostrophe beforehand.
    std::initializer_list<std::string_view> words;
};

// Lower case. Japanese, Chinese, Korean and Thai: the first word as ICU's
// word breaks find it (with its particle where Korean writes one on).
const Pronouns kPronouns[] = {
    {"nl", {"hij", "zij", "ze", "dit", "dat", "deze", "hun"}},
    {"de", {"er", "es", "dies", "diese", "dieser", "dieses", "diesen", "jene", "jener", "jenes", "sein", "seine"}},
    {"fr", {"il", "elle", "ils", "elles", "cela", "ceci", "ça", "ce", "cet", "cette", "ces", "celui", "celle", "ceux",
            "celles", "son", "sa", "ses", "leur", "leurs"}},
    {"es", {"él", "ella", "ellos", "ellas", "esto", "eso", "este", "esta", "estos", "estas", "ese", "esa", "esos",
            "esas"}},
    {"it", {"esso", "essa", "essi", "esse", "egli", "lui", "questo", "questa", "questi", "queste", "quello", "quella",
            "quelli", "quelle", "ciò", "suo", "sua", "suoi", "sue", "loro"}},
    {"pt", {"ele", "ela", "eles", "elas", "isso", "isto", "este", "esta", "estes", "estas", "esse", "essa", "esses",
            "essas"}},
    {"sv", {"han", "hon", "den", "det", "de", "dem", "hans", "hennes", "dess", "deras", "denna", "detta", "dessa"}},
    {"da", {"han", "hun", "den", "det", "de", "dem", "hans", "hendes", "dens", "dets", "deres", "denne", "dette",
            "disse"}},
    {"no", {"han", "hun", "den", "det", "de", "dem", "hans", "hennes", "dens", "dets", "deres", "denne", "dette",
            "disse"}},
    {"fi", {"se", "hän", "ne", "he", "tämä", "nämä", "tuo", "nuo", "sen", "niiden", "hänen", "heidän"}},
    {"pl", {"on", "ona", "ono", "oni", "one", "to", "ten", "ta", "te", "tego", "jego", "jej", "ich"}},
    {"cs", {"on", "ona", "ono", "oni", "ony", "to", "ten", "ta", "tento", "tato", "toto", "tyto", "jeho", "její",
            "jejich"}},
    {"sk", {"on", "ona", "ono", "oni", "ony", "to", "ten", "tá", "tento", "táto", "toto", "tieto", "jeho", "jej",
            "ich"}},
    {"sl", {"on", "ona", "ono", "oni", "one", "to", "ta", "njegov", "njen", "njihov"}},
    {"hr", {"on", "ona", "ono", "oni", "one", "to", "taj", "ovo", "ovaj", "ova", "njegov", "njezin", "njihov"}},
    {"tr", {"o", "bu", "şu", "onlar", "bunlar", "şunlar", "onun", "bunun", "onların"}},
    {"ru", {"он", "она", "оно", "они", "это", "этот", "эта", "эти", "его", "её", "ее", "их"}},
    {"uk", {"він", "вона", "воно", "вони", "це", "цей", "ця", "ці", "його", "її", "їх", "їхній"}},
    {"bg", {"той", "тя", "то", "те", "това", "този", "тази", "тези"}},
    {"el", {"αυτό", "αυτός", "αυτή", "αυτοί", "αυτές", "αυτά", "αυτού", "αυτής", "αυτών", "εκείνο", "εκείνος",
            "εκείνη", "εκείνα"}},
    {"ro", {"el", "ea", "ei", "ele", "acesta", "aceasta", "aceștia", "acestea", "acest", "această", "aceste", "acela",
            "aceea", "acel", "acea"}},
    {"hu", {"ő", "ők", "ez", "ezek", "azok", "ezt", "ennek", "ezzel"}},
    {"ca", {"ell", "ella", "ells", "elles", "això", "allò", "aquest", "aquesta", "aquests", "aquestes", "aquell",
            "aquella"}},
    {"id", {"dia", "ia", "mereka", "ini", "itu", "beliau"}},
    {"vi", {"nó", "họ", "đây", "đó"}},
    {"ar", {"هو", "هي", "هم", "هن", "هذا", "هذه", "ذلك", "تلك", "هؤلاء", "أولئك", "إنه", "إنها"}},
    {"he", {"הוא", "היא", "הם", "הן", "זה", "זו", "זאת", "אלה", "אלו"}},
    {"hi", {"यह", "वह", "ये", "वे", "इसका", "उसका", "इसकी", "उसकी", "इसके", "उसके", "इसे", "उसे"}},
    {"ja", {"それ", "これ", "あれ", "彼", "彼女", "彼ら", "それら", "これら", "その", "この", "あの"}},
    {"zh", {"它", "他", "她", "它们", "他们", "她们", "它們", "他們", "她們", "这", "那", "這", "这些", "那些", "這些",
            "这个", "那个", "這個", "那個", "其", "此"}},
    {"ko", {"그", "그는", "그가", "그녀", "그녀는", "그녀가", "그것", "그것은", "그것이", "그들", "그들은", "이", "이것",
            "이것은", "이것이", "이는", "이들은", "그의", "그녀의", "그들의", "이러한", "그러한"}},
    {"th", {"มัน", "เขา", "พวกเขา", "นี่", "นั่น", "สิ่งนี้"}},
};

}  // namespace

// Finds the word list for a language tag and returns a view of it, with nothing copied. An empty
// span means that the language has no list.
std::span<const std::string_view> pronouns_of(std::string_view language) {
    // The rows know nothing of regions: looked up whole, a tag such as "nb-NO" would find no row.
    std::string primary = unicode::primary_language(language);
    // Both written forms of Norwegian share the row "no", so a change to that row affects all
    // three tags.
    if (primary == "nb" || primary == "nn") primary = "no";
    // English has no row in the table; without this line it would fall through to the empty span.
    if (primary == "en") return PRONOUNS;
    // The first row that fits wins, so words for a language already listed belong in its row; a
    // second row would never be reached.
    for (const auto& p : kPronouns)
        if (p.language == primary) return {p.words.begin(), p.words.size()};
    return {};
}

// Looks only at the first word, lowered and cut at an apostrophe, and asks whether the language's
// list holds exactly that word.
bool starts_with_pronoun(std::string_view text, std::string_view language) {
    const auto words = pronouns_of(language);
    // A language without a list answers false, so its sentences are not taken to lean on the one
    // before.
    if (words.empty()) return false;
    // The lists are lower case, so "Dit" at the start of a Dutch sentence must become "dit" to be
    // found. The lowered text is kept in a local because the word is later handled as a view.
    const std::string low = unicode::to_lower(text);
    const auto found = unicode::words_any_script(low);
    // Text of nothing but punctuation or white space may yield no words, and front() on an empty
    // list is undefined.
    if (found.empty()) return false;
    // "it's", "c'est": the word before the apostrophe.
    std::string_view first = found.front();
    // Straight and curly apostrophes are both tried: "it's" becomes "it". Where there is no mark,
    // find gives npos and substr keeps the whole word.
    for (std::string_view mark : {"'", "\u2019"}) first = first.substr(0, first.find(mark));
    // The whole word must be equal: German "es" is found, "essen" is not. This is why the Korean
    // row lists "그" and also "그는", the same word with its particle.
    return std::find(words.begin(), words.end(), first) != words.end();
}

}  // namespace clipwren::pipeline::checks::ground
