// The text rules over real sentences in each language an article is written
// in: what is true stays as written, in German, French, Spanish and Italian
// as in English.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <tuple>

#include <unicode/brkiter.h>

#include "pipeline/checks/ground.hpp"
#include "pipeline/checks/proofread.hpp"
#include "util/unicode.hpp"
#include "writing/validate.hpp"

namespace clipwren::pipeline::checks::ground {
namespace languages_tests {

using Strings = std::vector<std::string>;

struct Cut {
    std::string language;
    std::string text;
    Strings want;
};

// Abbreviations, titles, ordinals, units and quotation marks, each the way
// the language writes them.
TEST(Languages, SentenceCuts) {
    const Cut rows[] = {
        // Words that end in a letter of an abbreviation list end their sentence.
        {"de", "Der Drucker hat einen Fehler. Danach stürzt die App ab.",
         {"Der Drucker hat einen Fehler.", "Danach stürzt die App ab."}},
        {"de", "Wir testen den Server. Er läuft seit einem Jahr. Das ist gut.",
         {"Wir testen den Server.", "Er läuft seit einem Jahr.", "Das ist gut."}},
        {"de", "Es ist kurz nach acht Uhr. Der Betrieb. Dann Pause.",
         {"Es ist kurz nach acht Uhr.", "Der Betrieb.", "Dann Pause."}},
        {"de", "Ich nutze die App. Sie ist gut.", {"Ich nutze die App.", "Sie ist gut."}},
        {"de", "Wir wählen Plan B. Dann zahlen wir.", {"Wir wählen Plan B.", "Dann zahlen wir."}},
        // Ordinals and dates.
        {"de", "Das Update kommt am 3. Oktober. Dann ist es fertig.", {"Das Update kommt am 3. Oktober.", "Dann ist es fertig."}},
        {"de", "Der 2. Platz geht an Acme. Gut.", {"Der 2. Platz geht an Acme.", "Gut."}},
        {"de", "Zum 5. Mal gewinnt es. Wir sind froh.", {"Zum 5. Mal gewinnt es.", "Wir sind froh."}},
        {"de", "Die Akkuleistung liegt bei 80. Das reicht.", {"Die Akkuleistung liegt bei 80.", "Das reicht."}},
        {"en", "It ships Oct. 12 in the US. Preorders open now.", {"It ships Oct. 12 in the US.", "Preorders open now."}},
        // Titles and companies before a name.
        {"de", "Laut Dr. med. Weber hilft es. Gut.", {"Laut Dr. med. Weber hilft es.", "Gut."}},
        {"de", "Prof. Müller testet es. Fr. Schmidt auch.", {"Prof. Müller testet es.", "Fr. Schmidt auch."}},
        {"de", "Es kostet ca. Zehn Euro, d. h. Sie sparen, u. a. Strom.",
         {"Es kostet ca. Zehn Euro, d. h. Sie sparen, u. a. Strom."}},
        {"en", "Acme Co. Ltd. makes the phone. It is cheap.", {"Acme Co. Ltd. makes the phone.", "It is cheap."}},
        {"en", "It weighs 200 g. It is light.", {"It weighs 200 g.", "It is light."}},
        {"de", "Es wiegt 200 g. Das ist leicht.", {"Es wiegt 200 g.", "Das ist leicht."}},
        {"fr", "M. Dupont teste le routeur. Il coûte 90 euros.", {"M. Dupont teste le routeur.", "Il coûte 90 euros."}},
        {"fr", "Mme. Laurent aime le jeu. Puis elle rejoue.", {"Mme. Laurent aime le jeu.", "Puis elle rejoue."}},
        {"fr", "Le Prof. Martin répond. Ensuite on teste.", {"Le Prof. Martin répond.", "Ensuite on teste."}},
        {"es", "La Sra. Gómez prueba el router. El router cuesta 90 euros.",
         {"La Sra. Gómez prueba el router.", "El router cuesta 90 euros."}},
        {"es", "Se vende en EE. UU. desde hoy. Cuesta poco.", {"Se vende en EE. UU. desde hoy.", "Cuesta poco."}},
        {"es", "El Prof. Ruiz lo explica. Tiene 8 GB de RAM. El precio baja.",
         {"El Prof. Ruiz lo explica.", "Tiene 8 GB de RAM.", "El precio baja."}},
        {"es", "Vimos el mar. Luego volvimos.", {"Vimos el mar.", "Luego volvimos."}},
        {"it", "Il Prof. Rossi lo prova. Poi lo spegne.", {"Il Prof. Rossi lo prova.", "Poi lo spegne."}},
        {"it", "Il Sig. Bianchi paga ca. 20 euro. Va bene.", {"Il Sig. Bianchi paga ca. 20 euro.", "Va bene."}},
        // A sentence that ends inside its quotation marks is cut after them.
        {"en", "\"It works.\" Then it crashed.", {"\"It works.\"", "Then it crashed."}},
        {"de", "\u201EEs geht.\u201C Dann st\u00FCrzt es ab.", {"\u201EEs geht.\u201C", "Dann st\u00FCrzt es ab."}},
        {"es", "\u00ABFunciona.\u00BB Luego falla.", {"\u00ABFunciona.\u00BB", "Luego falla."}},
        {"fr", "\u00AB \u00C7a marche. \u00BB Puis \u00E7a plante.", {"\u00AB \u00C7a marche. \u00BB", "Puis \u00E7a plante."}},
        {"it", "\u00ABFunziona.\u00BB Poi si blocca.", {"\u00ABFunziona.\u00BB", "Poi si blocca."}},
        {"en", "She said \"it works.\" and left.", {"She said \"it works.\" and left."}},
    };
    for (const auto& r : rows) EXPECT_EQ(split_sentences(r.text, r.language), r.want) << r.language << ": " << r.text;
    // The ground check numbers the sentences as the article's language cuts them.
    EXPECT_EQ(numbered({Block(Block::Paragraph{"Der Drucker hat einen Fehler. Danach stürzt die App ab."})}, "de").size(), 2u);
}

// Each script's own end marks cut where ICU cuts; the short forms of "and so
// on" end a sentence; a language's own abbreviations, initials and units are
// read as the language writes them.
TEST(Languages, SentenceCutsInEveryScript) {
    const Cut rows[] = {
        {"ja", "これはペンです。あれは本です！本当？はい。", {"これはペンです。", "あれは本です！", "本当？", "はい。"}},
        {"zh", "我们测试了路由器。它很快！价格呢？很便宜。", {"我们测试了路由器。", "它很快！", "价格呢？", "很便宜。"}},
        {"hi", "यह एक किताब है। वह एक कलम है।", {"यह एक किताब है।", "वह एक कलम है।"}},
        {"ar", "ما هذا؟ هذا كتاب.", {"ما هذا؟", "هذا كتاب."}},
        {"el", "Τι είναι αυτό; Είναι ένα βιβλίο.", {"Τι είναι αυτό;", "Είναι ένα βιβλίο."}},
        {"el", "Τι κάνεις\u037E Καλά.", {"Τι κάνεις\u037E", "Καλά."}},
        // "And so on" closes its sentence.
        {"de", "Es gibt Bilder, Texte usw. Lesen Sie mehr im Handbuch.", {"Es gibt Bilder, Texte usw.", "Lesen Sie mehr im Handbuch."}},
        {"it", "Ci sono foto, testi ecc. Se vuoi, leggi la guida.", {"Ci sono foto, testi ecc.", "Se vuoi, leggi la guida."}},
        {"cs", "Jsou tam obrázky, texty atd. Tato verze je nová.", {"Jsou tam obrázky, texty atd.", "Tato verze je nová."}},
        {"tr", "Resimler, metinler vb. Bu sürüm yeni.", {"Resimler, metinler vb.", "Bu sürüm yeni."}},
        {"ru", "Здесь библиотеки, шрифты и т. д. Пакеты ставит apt.", {"Здесь библиотеки, шрифты и т. д.", "Пакеты ставит apt."}},
        // The language's own abbreviations go on the sentence.
        {"ru", "Подробнее см. Раздел 5 руководства.", {"Подробнее см. Раздел 5 руководства."}},
        {"uk", "Офіс у м. Київ працює щодня.", {"Офіс у м. Київ працює щодня."}},
        {"pl", "Kościół św. Piotra jest stary.", {"Kościół św. Piotra jest stary."}},
        {"tr", "Bazı aylar, örn. Ocak, soğuktur.", {"Bazı aylar, örn. Ocak, soğuktur."}},
        {"cs", "Viz str. 103 v návodu.", {"Viz str. 103 v návodu."}},
        {"id", "Ia bertemu Prof. Dr. Budi di kampus.", {"Ia bertemu Prof. Dr. Budi di kampus."}},
        {"vi", "Tôi sống ở TP. Hồ Chí Minh.", {"Tôi sống ở TP. Hồ Chí Minh."}},
        // A unit after a number ends its sentence.
        {"uk", "Відстань 5 м. Далі йде дорога.", {"Відстань 5 м.", "Далі йде дорога."}},
        // Initials go with the name after them.
        {"ru", "Об этом сказал А. В. Иванов на встрече.", {"Об этом сказал А. В. Иванов на встрече."}},
        {"en", "-- T. Pratchett, Good Omens", {"-- T. Pratchett, Good Omens"}},
        // A short form that closes a name ends its sentence before an opener.
        {"en", "He bought it from Acme Co. It was cheap.", {"He bought it from Acme Co.", "It was cheap."}},
        {"en", "The speech was by Martin Luther King Jr. He gave it in 1963.",
         {"The speech was by Martin Luther King Jr.", "He gave it in 1963."}},
        // So does a dotted short form; one that leads into what follows, or a name, keeps it.
        {"en", "I live in the U.S. How about you?", {"I live in the U.S.", "How about you?"}},
        {"en", "I live in the E.U. How about you?", {"I live in the E.U.", "How about you?"}},
        {"en", "She gave him the i.v. It was a great I.V. that she gave him. She gave him the I.V. It was night.",
         {"She gave him the i.v.", "It was a great I.V. that she gave him.", "She gave him the I.V.", "It was night."}},
        {"en", "I work for the U.S. Government in Virginia.", {"I work for the U.S. Government in Virginia."}},
        {"en", "Some apps, e.g. The Guardian, load slowly.", {"Some apps, e.g. The Guardian, load slowly."}},
    };
    for (const auto& r : rows) EXPECT_EQ(split_sentences(r.text, r.language), r.want) << r.language << ": " << r.text;
    // The ground check numbers a Japanese paragraph sentence by sentence.
    EXPECT_EQ(numbered({Block(Block::Paragraph{"これはペンです。あれは本です！"})}, "ja").size(), 2u);
}

// Plain ICU's sentences for the language, trimmed.
Strings icu_sentences(const std::string& text, const std::string& language) {
    Strings out;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> bi(icu::BreakIterator::createSentenceInstance(icu::Locale(language.c_str()), status));
    if (U_FAILURE(status)) return out;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    bi->setText(ut, status);
    int32_t from = 0;
    for (int32_t b = bi->next(); b != icu::BreakIterator::DONE; from = b, b = bi->next()) {
        const auto piece = unicode::trim(std::string_view(text).substr(from, b - from));
        if (!piece.empty()) out.emplace_back(piece);
    }
    utext_close(ut);
    return out;
}

// A peer segmenter's golden rules for Japanese, Chinese and Hindi (pySBD's,
// and those a fork of it adds), and paragraphs of Debian's Chinese FAQ: each
// is cut as the rule says. How many plain ICU cuts right is printed beside.
TEST(Languages, GoldenRulesInJapaneseChineseAndHindi) {
    struct Golden {
        std::string language;
        Strings want;
        std::string text;  // when the sentences do not stand side by side as joined
    };
    const Golden rows[] = {
        {"ja", {"これはペンです。", "それはマーカーです。"}},
        {"ja", {"それは何ですか？", "ペンですか？"}},
        {"ja", {"良かったね！", "すごい！"}},
        {"ja",
         {"自民党税制調査会の幹部は、「引き下げ幅は３．２９％以上を目指すことになる」と指摘していて、今後、公明党と合意したうえで、"
          "３０日に決定する与党税制改正大綱に盛り込むことにしています。",
          "２％台後半を目指すとする方向で最終調整に入りました。"}},
        {"ja", {"これは父の\n家です。"}},
        {"zh",
         {"安永已聯繫周怡安親屬，協助辦理簽證相關事宜，周怡安家屬1月1日晚間搭乘東方航空班機抵達上海，他們步入入境大廳時神情落寞、不發一語。",
          "周怡安來自台中，去年剛從元智大學畢業，同年9月加入安永。"}},
        {"zh", {"我们明天一起去看《摔跤吧！爸爸》好吗？", "好！"}},
        {"hi", {"सच्चाई यह है कि इसे कोई नहीं जानता।", "हो सकता है यह फ़्रेन्को के खिलाफ़ कोई विद्रोह रहा हो, या फिर बेकाबू हो गया कोई आनंदोत्सव।"}},
        // The fork's.
        {"ja", {"彼は「本当に来るの？」と聞いた。", "私は『行きます！』と答えた。"}},
        {"ja", {"「今日はここまで。」彼は言った。", "そして帰った。"}},
        {"ja", {"リリースはver.2.1です。", "次は2.2を予定しています。"}},
        {"ja", {"今日はAIとU.S.の事例を調査する。", "明日まとめる。"}},
        {"ja", {"まず確認する……次に実装する。", "最後に共有する！"}},
        {"ja", {"本当に大丈夫？！", "たぶん大丈夫。"}},
        {"ja", {"本当！？", "次。"}},
        {"ja", {"本当？？", "次。"}},
        {"ja", {"本当！！", "次。"}},
        {"ja", {"彼は(本当に来るの？)と聞いた。", "次。"}},
        {"zh", {"他说：「今天先这样。」", "然后离开。"}},
        {"zh", {"「今天先这样。」他说。", "然后离开。"}},
        {"zh", {"她问《计划A（试行版）！》什么时候发布？", "预计明天。"}},
        {"zh", {"版本号是3.14。", "下一个里程碑是4.0。"}},
        {"zh", {"这个功能支持AI、U.S.标准。", "真的很实用！"}},
        {"zh", {"先看第一部分……再看第二部分。", "最后总结！"}},
        {"zh", {"今天上线了吗？！", "还没有。"}},
        {"zh", {"她说：「请看第3.2节。」", "然后继续。"}},
        {"zh", {"项目支持U.S.标准。", "下一步开始联调。"}},
        {"zh", {"他问：“准备好了吗？”", "我点头。"}, "他问：“准备好了吗？”我点头。"},
        {"zh", {"先处理A.I.模块。", "再检查B端。"}},
        {"zh", {"这是第2.1版……不是最终版。", "明天再说。"}},
        {"zh", {"「先这样吧！」她回答。", "随后离开。"}},
        {"zh", {"版本号是v2.0。", "请尽快验证。"}},
        {"zh", {"她说：“版本是v2.1.0。”", "随后提交。"}, "她说：“版本是v2.1.0。”随后提交。"},
        {"zh", {"她回答：“先看U.S.版，再看中文版。”", "然后离开。"}, "她回答：“先看U.S.版，再看中文版。”然后离开。"},
        {"zh", {"他说：“真的？！”", "我笑了。"}, "他说：“真的？！”我笑了。"},
        {"zh", {"请参考第3.2.1节。", "然后提交。"}},
        {"zh", {"她说：“No. 5先别动。”", "我们继续。"}, "她说：“No. 5先别动。”我们继续。"},
        {"zh", {"这是第2.0版（内测）。", "明天公开。"}},
        {"zh", {"项目代号是A.I.-7。", "下一阶段开始。"}},
        {"zh", {"她说(版本2.0。)然后离开。"}},
        {"zh", {"真的！？", "下一句。"}},
        // Debian's Chinese FAQ: what brackets hold ends no sentence around them.
        {"zh",
         {"配置一个已经被解压缩的软件包：dpkg --configure foo。",
          "这一命令会执行软件包的 postinst（参见第 7.6 节 “什么是 Debian preinst、postinst、prerm，和 postrm 脚本？”）脚本，并执行一些其他操作。",
          "这一命令也会更新软件包的 conffiles 列出的文件。",
          "注意“configure”操作的参数是软件包名（例如 foo），不是 Debian 档案文件名（例如 foo_VVV-RRR.deb）。"}},
        {"zh",
         {"有三种主要的发布版本：“稳定（stable）”版、“测试（testing）”版和“不稳定（unstable）”版。",
          "“测试”版有时会“冻结”（参见第 6.5.1 节 ““测试”的过程是怎样的？它是如何“冻结”的？”）。",
          "此外，还有“旧的稳定（oldstable）”版（也就是之前的“稳定”版），以及“实验（experimental）”版。"}},
        {"zh",
         {"本计划的名字的发音为 Deb'-ee-en，Deb 的 e 是短元音 e，重音在第一个音节。",
          "这个单词是 Debra，以及 Ian Murdock，本计划的建立者，两个名字的缩写。",
          "（字典对 Ian 的发音似乎模棱两可（！），但是 Ian 本人倾向于 ee'-en。）"}},
    };
    std::map<std::string, std::array<int, 3>> score;  // rows, ours right, plain ICU right
    for (const auto& r : rows) {
        const std::string text = r.text.empty() ? join_sentences(r.want) : r.text;
        const auto ours = split_sentences(text, r.language);
        EXPECT_EQ(ours, r.want) << r.language << ": " << text;
        auto& s = score[r.language];
        ++s[0];
        s[1] += ours == r.want;
        s[2] += icu_sentences(text, r.language) == r.want;
    }
    for (const auto& [language, s] : score)
        std::cout << language << ": " << s[0] << " rows, " << s[1] << " cut right, plain ICU " << s[2] << "\n";
}

// Where the language ends a sentence that plain ICU or the cutter got wrong:
// a full stop written straight onto a bracket after Korean or onto Chinese,
// the short forms of saints' and ranks' titles before a name, a month's short
// form in a date, a dotted country before a question, a short form in
// brackets. Each beside a true sentence end that still cuts; how many rows
// plain ICU cuts right is printed.
TEST(Languages, CutsWhereTheLanguageEndsItsSentence) {
    const Cut rows[] = {
        {"ko", "설정을 엽니다.(확인)을 누릅니다.", {"설정을 엽니다.", "(확인)을 누릅니다."}},
        {"ko", "메뉴를 엽니다.[저장]을 선택합니다.", {"메뉴를 엽니다.", "[저장]을 선택합니다."}},
        {"ko", "카메라가 좋습니다. 가격은 비쌉니다.", {"카메라가 좋습니다.", "가격은 비쌉니다."}},
        {"ko", "그는 \"좋습니다.\"라고 말했습니다.", {"그는 \"좋습니다.\"라고 말했습니다."}},
        {"zh", "我们测试了路由器.它很快.", {"我们测试了路由器.", "它很快."}},
        {"zh", "先运行 apt update.然后安装软件包.", {"先运行 apt update.", "然后安装软件包."}},
        {"zh", "请联系Mr.王。他会回答。", {"请联系Mr.王。", "他会回答。"}},
        {"zh", "项目支持U.S.标准。下一步开始联调。", {"项目支持U.S.标准。", "下一步开始联调。"}},
        {"ja", "リリースはver.2.1です。次は2.2です。", {"リリースはver.2.1です。", "次は2.2です。"}},
        {"cs", "Katedrála sv. Víta stojí na Hradě.", {"Katedrála sv. Víta stojí na Hradě."}},
        {"cs", "Rozkaz vydal kpt. Novák z druhé roty. Pak odešel.",
         {"Rozkaz vydal kpt. Novák z druhé roty.", "Pak odešel."}},
        {"pl", "Rozkaz wydał kpt. Nowak wieczorem.", {"Rozkaz wydał kpt. Nowak wieczorem."}},
        {"pl", "Pułkiem dowodził płk. Kowalski. Potem przyszła wiosna.",
         {"Pułkiem dowodził płk. Kowalski.", "Potem przyszła wiosna."}},
        {"es", "El pedido llegó el 15 de mar. 2023 a la tienda.", {"El pedido llegó el 15 de mar. 2023 a la tienda."}},
        {"es", "Vimos el mar. 20 personas nadaban.", {"Vimos el mar.", "20 personas nadaban."}},
        {"da", "Varen kommer fra U.S.A. Hvad koster den?", {"Varen kommer fra U.S.A.", "Hvad koster den?"}},
        {"en", "I work for the U.S. Government in Virginia.", {"I work for the U.S. Government in Virginia."}},
        {"fi", "Asenna ensin palvelin (esim. Apache) ja sitten PHP.", {"Asenna ensin palvelin (esim. Apache) ja sitten PHP."}},
        {"hu", "Nyisd meg egy szerkesztőben (pl. Jegyzettömb) a fájlt.",
         {"Nyisd meg egy szerkesztőben (pl. Jegyzettömb) a fájlt."}},
        {"en", "Open it in an editor (ex. Vim) and save it.", {"Open it in an editor (ex. Vim) and save it."}},
        {"ca", "Obriu-lo amb un editor (p. ex. Vim) i deseu-lo.", {"Obriu-lo amb un editor (p. ex. Vim) i deseu-lo."}},
        {"en", "It crashed (see below). Then it worked.", {"It crashed (see below).", "Then it worked."}},
        {"fi", "Asenna palvelin. Sitten käynnistä se.", {"Asenna palvelin.", "Sitten käynnistä se."}},
    };
    int icu_right = 0;
    for (const auto& r : rows) {
        EXPECT_EQ(split_sentences(r.text, r.language), r.want) << r.language << ": " << r.text;
        icu_right += icu_sentences(r.text, r.language) == r.want;
    }
    std::cout << std::size(rows) << " rows, plain ICU cuts " << icu_right << " right\n";
}

// A private name goes with its sentence, and the sentence around it is cut
// where the language ends it.
TEST(Languages, PrivateNamesGoWithTheirSentenceOnly) {
    const std::vector<Name> names = {{"Ana", "Gómez"}, {"Jean", "Dupont"}, {"Karla", "Schmidt"}, {"Marco", "Rossi"}};
    const Cut rows[] = {
        {"es", "La Sra. Ana Gómez lo prueba. El router cuesta 90 euros.", {"El router cuesta 90 euros."}},
        {"fr", "M. Jean Dupont le teste. Le routeur coûte 90 euros.", {"Le routeur coûte 90 euros."}},
        {"de", "Fr. Karla Schmidt testet ihn. Der Router kostet 90 Euro.", {"Der Router kostet 90 Euro."}},
        {"it", "Il Sig. Marco Rossi lo prova. Il router costa 90 euro.", {"Il router costa 90 euro."}},
        {"en", "Dr. Jean Dupont tried it. The router costs 90 euros.", {"The router costs 90 euros."}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(strip_private_names(r.text, names, r.language), r.want.front()) << r.language << ": " << r.text;
}

TEST(Languages, HeadingsFromContentKeepTheirWords) {
    const std::pair<std::string, std::string> rows[] = {
        {"es", "Según la Sra. Gómez el router es rápido y barato."},
        {"de", "Die Kosten liegen bei 2 Mrd. Euro im ersten Jahr."},
        {"fr", "Selon M. Dupont le routeur est rapide et pas cher."},
        {"it", "Secondo il Prof. Rossi il router è veloce."},
        {"de", "Am 3. Oktober kommt das Update für alle Geräte."},
        {"tr", "içinde ayarlar ve dosyalar var."},
        {"ru", "Подробнее см. Раздел 5 руководства. Второе предложение."},
        {"el", "όταν τελειώσει η εγκατάσταση, ανοίξτε το πρόγραμμα."},
    };
    const std::string want[] = {"Según la Sra. Gómez el router es rápido y", "Die Kosten liegen bei 2 Mrd. Euro im ersten",
                                "Selon M. Dupont le routeur est rapide et pas", "Secondo il Prof. Rossi il router è veloce",
                                "Am 3. Oktober kommt das Update für alle Geräte", "İçinde ayarlar ve dosyalar var",
                                "Подробнее см. Раздел 5 руководства",
                                "Όταν τελειώσει η εγκατάσταση, ανοίξτε το πρόγραμμα"};  // the accent stays
    for (std::size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(heading_from_content({Block(Block::Paragraph{rows[i].second})}, rows[i].first), want[i]) << rows[i].second;
}

TEST(Languages, ListTitlesCountInTheirLanguage) {
    const std::tuple<std::string, std::string, std::string> rows[] = {
        {"de", "Die 7 besten Apps für Fotos", "Die 5 besten Apps für Fotos"},
        {"de", "Top 7 Tipps für das Pixel 8", "Top 5 Tipps für das Pixel 8"},
        {"fr", "Les 7 meilleures applis photo", "Les 5 meilleures applis photo"},
        {"es", "Las 7 mejores apps de fotos", "Las 5 mejores apps de fotos"},
        {"es", "Los 7 trucos del Galaxy S24", "Los 5 trucos del Galaxy S24"},
        {"it", "Le 7 migliori app per foto", "Le 5 migliori app per foto"},
        {"it", "I 7 trucchi di Windows 11", "I 5 trucchi di Windows 11"},
        {"pl", "Najlepsze 7 aplikacji do zdjęć", "Najlepsze 5 aplikacji do zdjęć"},
        {"ru", "Лучшие 7 приложений для фото", "Лучшие 5 приложений для фото"},
        {"tr", "En İyi 7 fotoğraf uygulaması", "En İyi 5 fotoğraf uygulaması"},
        {"fr", "Voici 7 applis photo", "Voici 5 applis photo"},
        // A number of a name stays in any language.
        {"de", "Windows 7 Tipps und Tricks", "Windows 7 Tipps und Tricks"},
        {"fr", "Pixel 7 : astuces", "Pixel 7 : astuces"},
    };
    for (const auto& [language, title, want] : rows) EXPECT_EQ(fix_list_number(title, 5, 7, language), want) << title;
}

// A banned or leak phrase counts only as whole words, and a number only with
// all its digits.
TEST(Languages, PhrasesMatchWholeWords) {
    const Subject en{"en", "", ""};
    for (const char* kept : {"We begin today's test with the camera.", "The skydive into the lake was filmed.",
                             "The Unlocked version costs $699.", "Delves are rare in this app."}) {
        EXPECT_EQ(strip_banned(kept, BANNED_PHRASES, en), kept) << kept;
    }
    for (const char* gone : {"In today's market it sells.", "Let's dive into the menu.", "Unlock the phone first."}) {
        EXPECT_EQ(strip_banned(gone, BANNED_PHRASES, en), "") << gone;
    }
    const std::string_view fewer[] = {"fewer than 100", "less than 5"};
    for (const char* kept : {"It sold fewer than 100,000 units.", "It needs less than 5.5 GB.", "It uses fewer than 100.5 MB."})
        EXPECT_EQ(strip_banned(kept, fewer, en), kept) << kept;
    EXPECT_EQ(strip_banned("It sold fewer than 100 units.", fewer, en), "");
    EXPECT_EQ(strip_banned("It needs less than 5. Fine.", fewer, Subject{"en", "", ""}), "Fine.");
}

TEST(Languages, MetaLabelsAndMarkdown) {
    const Subject en{"en", "", ""};
    const std::pair<std::string, std::string> rows[] = {
        {"Figure 8 is a knot every climber knows. It holds.", "Figure 8 is a knot every climber knows. It holds."},
        {"Figure 2 shows the flow. It is fast.", "It is fast."},
        {"Figure 3: the menu. It is fast.", "It is fast."},
        {"Figure 12 - the menu", ""},
        {"See ![alt text](cat.png) here.", "See ![alt text](cat.png) here."},
        {"Read [caption](notes.md) first.", "Read [caption](notes.md) first."},
        {"Great view [caption: the dashboard] of data.", "Great view of data."},
    };
    for (const auto& [in, want] : rows) EXPECT_EQ(strip_meta(in, en), want) << in;
    EXPECT_EQ(strip_meta("Abbildung 2 zeigt das Menü. Es ist schnell.", Subject{"de", "", ""}), "Es ist schnell.");
    EXPECT_EQ(strip_meta("Figura 8 es un nudo que todos conocen.", Subject{"es", "", ""}),
              "Figura 8 es un nudo que todos conocen.");
}

}  // namespace languages_tests
}  // namespace clipwren::pipeline::checks::ground

namespace clipwren::pipeline::checks::proofread {
namespace languages_tests {

// Capitals after abbreviations of the language, spacing before names that
// start with a mark, and doubled words that are real words.
TEST(Languages, Typography) {
    struct Row {
        std::string language;
        std::string in;
        std::string out;
    };
    const Row rows[] = {
        {"de", "Apps, z. B. die Kamera, laufen gut.", "Apps, z. B. die Kamera, laufen gut."},
        {"de", "Es ist günstig, d. h. er spart Geld.", "Es ist günstig, d. h. er spart Geld."},
        {"de", "Es gibt u. a. zwei Modi.", "Es gibt u. a. zwei Modi."},
        {"de", "es dauert ca. zehn Minuten. danach ist es fertig.", "es dauert ca. zehn Minuten. Danach ist es fertig."},
        {"de", "Der Akku hält bzw. reicht lange.", "Der Akku hält bzw. reicht lange."},
        {"de", "Das Update kommt am 3. oktober.", "Das Update kommt am 3. oktober."},
        {"es", "Hay apps, p. ej. la cámara, que van bien.", "Hay apps, p. ej. la cámara, que van bien."},
        {"es", "cuesta aprox. diez euros. luego baja.", "cuesta aprox. diez euros. Luego baja."},
        {"fr", "Des applis, p. ex. la caméra, marchent.", "Des applis, p. ex. la caméra, marchent."},
        {"fr", "il coûte env. dix euros. ensuite il baisse.", "il coûte env. dix euros. Ensuite il baisse."},
        {"it", "costa ca. dieci euro. poi scende.", "costa ca. dieci euro. Poi scende."},
        {"it", "Ci sono app, ecc. e altre cose.", "Ci sono app, ecc. e altre cose."},
        {"en", "It weighs 200 g. then it ships.", "It weighs 200 g. then it ships."},
        {"de", "laut Karla S. reicht der Akku. danach lädt er.", "laut Karla S. reicht der Akku. Danach lädt er."},
        {"de", "Friedrich II. hatte recht, und im 3. level auch.", "Friedrich II. hatte recht, und im 3. level auch."},
        {"es", "Hay dos modos: a) el rápido, b) el lento.", "Hay dos modos: a) el rápido, b) el lento."},
        {"de", "Wir nutzen z.B. die App. Sie läuft.", "Wir nutzen z.B. die App. Sie läuft."},
        // A name that starts with a mark keeps the space before it.
        {"en", "Add it to .gitignore and .env files.", "Add it to .gitignore and .env files."},
        {"en", "It runs on .NET and ./build.sh builds it.", "It runs on .NET and ./build.sh builds it."},
        {"en", "Type :wq to save .", "Type :wq to save."},
        {"de", "Lege es in .gitignore ab .", "Lege es in .gitignore ab."},
        // Reduplications stay; a dropped word leaves its marks behind.
        {"en", "We grilled mahi mahi with ylang ylang oil.", "We grilled mahi mahi with ylang ylang oil."},
        {"en", "The joke starts with knock knock.", "The joke starts with knock knock."},
        // What is quoted was typed as it stands.
        {"en", "Type \"test test\" in the box.", "Type \"test test\" in the box."},
        {"en", "He typed \u201Cgo go\u201D twice.", "He typed \u201Cgo go\u201D twice."},
        // A small letter after a word the rules cannot tell from an
        // abbreviation, and a command, a file name, code or a typed key stay
        // as written; a capital is raised in the language's own case rules.
        {"nl", "Boeken, kranten enz. voor iedereen.", "Boeken, kranten enz. voor iedereen."},
        {"fr", "Il part, c.-à-d. que tout va bien.", "Il part, c.-à-d. que tout va bien."},
        {"en", "It costs ca. ten dollars.", "It costs ca. ten dollars."},
        {"en", "It runs on most systems, esp. on Linux.", "It runs on most systems, esp. on Linux."},
        {"de", "Sie wohnt in der Hauptstr. neben dem Park.", "Sie wohnt in der Hauptstr. neben dem Park."},
        {"en", "Refresh the lists. apt-get update fetches them.", "Refresh the lists. apt-get update fetches them."},
        {"en", "Unpack the source. dpkg-source does it.", "Unpack the source. dpkg-source does it."},
        {"id", "Ketik ? untuk bantuan.", "Ketik ? untuk bantuan."},
        {"en", "Set the mode to u=rw,g=r first.", "Set the mode to u=rw,g=r first."},
        {"fi", "Avaa tiedosto. sitten tallenna se.", "Avaa tiedosto. sitten tallenna se."},
        {"tr", "dosyayı açın. içinde ayarlar var.", "dosyayı açın. İçinde ayarlar var."},
        {"nl", "het is koud buiten. ijs ligt op straat.", "het is koud buiten. IJs ligt op straat."},
        {"de", "der Akku hält lange. danach lädt er.", "der Akku hält lange. Danach lädt er."},
        {"en", "It is the best best phone (really really) today.", "It is the best phone (really) today."},
        // Chinese and Japanese set no space beside a comma; a format quoted whole is typed as it stands.
        {"zh", "要接受默认值,只需按回车.要清除一个字段,则输入 字符串 none.", "要接受默认值,只需按回车.要清除一个字段,则输入 字符串 none."},
        {"zh", "测试程序也就是ab,将向Apache server发送带有HTTP POST 的请求.", "测试程序也就是ab,将向Apache server发送带有HTTP POST 的请求."},
        {"uk",
         "Наприклад, якщо показано «ХХХ:СС.дд», послідовні натискання ^E змінюватимуть формат показу так: «ХХ:СС», «Години,ХХ», «Дні+Години» і, нарешті, «Тижні+Дні».",
         "Наприклад, якщо показано «ХХХ:СС.дд», послідовні натискання ^E змінюватимуть формат показу так: «ХХ:СС», «Години,ХХ», «Дні+Години» і, нарешті, «Тижні+Дні»."},
        {"en", "Use the tags,then save.", "Use the tags, then save."},
    };
    for (const auto& r : rows) EXPECT_EQ(typography(r.in, r.language), r.out) << r.language << ": " << r.in;
}

}  // namespace languages_tests
}  // namespace clipwren::pipeline::checks::proofread

namespace clipwren::writing::validate {
namespace languages_tests {

transcript::Segment said(std::string text) { return {0, 1000, std::move(text), {}}; }

// What a transcript says supports a number written in digits, and nothing it does not say.
TEST(Languages, SpokenNumbers) {
    struct Row {
        std::string language;
        std::string spoken;
        Strings supported;
        Strings unsupported;
    };
    const Row rows[] = {
        {"en", "It costs twenty five dollars.", {"25"}, {"20", "5"}},
        {"en", "It has thirty two gigabytes.", {"32"}, {"30", "2"}},
        {"en", "It lasts two and a half hours.", {"2.5", "2"}, {"3"}},
        {"en", "It sold a million units.", {"1000000"}, {"100000"}},
        {"en", "It sold 1.2 million units.", {"1200000", "1.2"}, {"12"}},
        {"en", "It sold two million units.", {"2000000"}, {}},
        {"de", "Der Akku hält zweieinhalb Stunden.", {"2.5"}, {"3"}},
        {"de", "Es hat 1,5 Millionen Nutzer.", {"1500000", "1.5"}, {}},
        {"de", "Er kostet fünfundzwanzig Euro.", {"25"}, {"20"}},
        {"fr", "Il coûte 1 500 euros.", {"1500"}, {}},
        {"fr", "Il dure deux heures et demie.", {"2.5"}, {}},
        {"fr", "Il y a 2 millions d'utilisateurs.", {"2000000"}, {}},
        {"es", "Dura dos horas y media.", {"2.5"}, {}},
        {"es", "Tiene un millón de usuarios.", {"1000000"}, {}},
        {"it", "Dura due ore e mezza.", {"2.5"}, {}},
        {"it", "Ha 3 milioni di utenti.", {"3000000"}, {}},
        {"en", "It costs one hundred and fifty dollars.", {"150"}, {"50"}},
        // Every gender and case of the language's number words.
        {"pt", "São duas câmeras.", {"2"}, {}},
        {"ru", "Это заняло около пяти минут.", {"5"}, {}},
        {"pl", "Trwa to około pięciu minut.", {"5"}, {}},
        {"cs", "Jsou tam dvě kamery.", {"2"}, {}},
        {"el", "Έχει τρεις κάμερες.", {"3"}, {}},
        {"ar", "لديه إثنتان من الكاميرات.", {"2"}, {}},
        {"ko", "카메라가 다섯 개 있습니다.", {"5"}, {}},
        {"ja", "カメラが五台あります。", {"5"}, {}},
        {"zh", "它有七百个用户。", {"700"}, {}},
        // The scale words of the language's compact numbers.
        {"ru", "Продано 5 млн копий.", {"5000000"}, {}},
        {"tr", "Uygulamayı 5 milyon kişi kullanıyor.", {"5000000"}, {}},
        {"id", "Aplikasi ini dipakai 5 juta orang.", {"5000000"}, {}},
        {"ja", "3万人が使っています。", {"30000"}, {}},
        {"hi", "इसे 10 लाख लोग इस्तेमाल करते हैं।", {"1000000"}, {}},
        // Ukrainian writes its apostrophe as ', ’ or ʼ: the word stays whole.
        {"uk", "Камера знімає п'ять кадрів на секунду.", {"5"}, {"4"}},
        {"uk", "Вона важить дев’ять кілограмів.", {"9"}, {"8"}},
        {"uk", "Це коштує дев'яносто гривень.", {"90"}, {"9"}},
        {"uk", "Батарея заряджається за п’ятнадцять хвилин.", {"15"}, {"5"}},
        {"uk", "Навушники коштують п'ятсот гривень.", {"500"}, {"5"}},
    };
    for (const auto& r : rows) {
        const auto source = SourceText::make({said(r.spoken)}, r.language);
        for (const auto& n : r.supported) EXPECT_TRUE(source.supports_number(n)) << r.spoken << " supports " << n;
        for (const auto& n : r.unsupported) EXPECT_FALSE(source.supports_number(n)) << r.spoken << " does not support " << n;
    }
    // A figure with its thousands set off by a space is one number where the language writes it so.
    EXPECT_EQ(numbers_in("Il coûte 1 500 euros, soit 2\u202F000 000 au total.", "fr"), (Strings{"1500", "2000000"}));
    EXPECT_EQ(numbers_in("Es kostet 1\u00A0500 Euro.", "de"), (Strings{"1500"}));
    EXPECT_EQ(numbers_in("Pick 3 100 times", "en"), (Strings{"3", "100"}));
    EXPECT_EQ(numbers_in("Cuesta 10 000 euros.", "es"), (Strings{"10000"}));
    EXPECT_EQ(numbers_in("Es kostet 1'000 Franken oder 2\u2019500 Euro.", "de"), (Strings{"1000", "2500"}));
    // Every numbering system's digits are read, so a wrong one is caught too.
    EXPECT_EQ(numbers_in("\u0627\u0644\u0633\u0639\u0631 \u0667\u0660\u0660 \u062F\u0648\u0644\u0627\u0631", "ar"), (Strings{"700"}));
    EXPECT_EQ(numbers_in("\u0915\u0940\u092E\u0924 \u096D\u0966\u0966 \u0930\u0941\u092A\u092F\u0947", "hi"), (Strings{"700"}));
    EXPECT_EQ(numbers_in("\uFF17\uFF10\uFF10\u5186", "ja"), (Strings{"700"}));
}

// What was said, a paragraph true to it, and figures it does not say.
struct SaidRow {
    std::string language;
    std::string spoken;
    std::string written;
    Strings unsupported;
};

// The paragraph's figures all stand against what was said; the others are caught.
template <std::size_t N>
void expect_said_and_caught(const SaidRow (&rows)[N]) {
    for (const auto& r : rows) {
        const auto source = SourceText::make({said(r.spoken)}, r.language);
        const auto check = check_section({"H", {article::Block(article::Block::Paragraph{r.written})}, std::nullopt}, {}, source);
        EXPECT_TRUE(check.problems.empty()) << r.language << ": " << r.spoken << " / " << r.written << " / "
                                            << (check.problems.empty() ? "" : check.problems.front());
        for (const auto& n : r.unsupported) EXPECT_FALSE(source.supports_number(n)) << r.spoken << " does not say " << n;
    }
}

// Numbers said with a scale word, a fraction or a compound number word, in
// the scripts an article is written in: the true figure in digits stands, a
// different one is still caught.
TEST(Languages, ScaleWordsFractionsAndCompoundsSayTheirNumbers) {
    const SaidRow rows[] = {
        // Scale words written onto digits, in any digits, inside a word, after a space in Thai.
        {"ja", "２万円で買えます。", "20,000円で買えます。", {"2000", "200000"}},
        {"ja", "価格は1.5万円です。", "価格は15,000円です。", {"50000"}},
        {"ja", "価格は2万5000円です。", "価格は25,000円です。", {"30000"}},
        {"zh", "价格是2万元。", "价格是20,000元。", {"2000"}},
        {"th", "ราคา 2 หมื่นบาท", "ราคา 20,000 บาท", {"200000"}},
        // A number word before a scale word says the number an article writes beside it.
        {"zh", "用户有三万人。", "用户有3万人，也就是30,000人。", {"30", "4"}},
        {"zh", "价格是三万五千元。", "价格是3万5000元。", {"35"}},
        {"hi", "इसकी कीमत तीन लाख रुपये है।", "इसकी कीमत 3 लाख रुपये है, यानी 3,00,000 रुपये।", {"30", "4"}},
        {"th", "ราคาสองหมื่นบาท", "ราคา 20,000 บาท", {"2000"}},
        {"th", "มีผู้ใช้สามล้านคน", "มีผู้ใช้ 3 ล้านคน หรือ 3,000,000 คน", {"30"}},
        {"ko", "가격은 삼만 원입니다.", "가격은 3만 원, 곧 30,000원입니다.", {"30"}},
        {"de", "Es kostet eine Million Euro.", "Es kostet 1 Mio. Euro.", {"10"}},
        // Fractions and halves in words.
        {"pl", "Ładowanie trwa półtorej godziny.", "Ładowanie trwa 1,5 godziny.", {"2"}},
        {"pl", "Ładowanie trwa dwie i pół godziny.", "Ładowanie trwa 2,5 godziny.", {"3"}},
        {"pl", "Kosztuje półtora tysiąca złotych.", "Kosztuje 1500 złotych.", {"2000"}},
        {"cs", "Nabíjení trvá dvě a půl hodiny.", "Nabíjení trvá 2,5 hodiny.", {"3"}},
        {"cs", "Nabití trvá půl hodiny.", "Nabití trvá 0,5 hodiny.", {"1"}},
        {"ru", "Зарядка занимает полтора часа.", "Зарядка занимает 1,5 часа.", {"2"}},
        {"ru", "Зарядка занимает два с половиной часа.", "Зарядка занимает 2,5 часа.", {"3"}},
        {"ru", "Это стоит полторы тысячи рублей.", "Это стоит 1500 рублей.", {"2000"}},
        {"ru", "Прошло три четверти часа.", "Прошло 0,75 часа.", {"0.5"}},
        {"uk", "Заряджання займає півтори години.", "Заряджання займає 1,5 години.", {"2"}},
        {"hi", "इसकी कीमत डेढ़ लाख रुपये है।", "इसकी कीमत 1.5 लाख यानी 150000 रुपये है।", {"2"}},
        {"hi", "चार्ज होने में साढ़े तीन घंटे लगते हैं।", "चार्ज होने में 3.5 घंटे लगते हैं।", {"4"}},
        // Arabic hundreds written onto their number, in either spelling of a hundred.
        {"ar", "يكلف ثلاثمائة دولار.", "يكلف 300 دولار.", {"3", "30"}},
        {"ar", "يكلف ثمانمئة دولار.", "يكلف 800 دولار.", {"8"}},
        {"ar", "يكلف ثلاث مئة دولار.", "يكلف 300 دولار.", {"3"}},
        {"ar", "يكلف حوالي مئتين دولار.", "يكلف حوالي 200 دولار.", {"2"}},
        // A figure grouped with apostrophes keeps its decimals, beside its spelled form.
        {"de", "Der Preis beträgt 2’500.50 Franken.", "Der Preis beträgt 2'500.50 Franken.", {"50", "2500"}},
        {"de", "Das Auto kostet zwanzigtausend Franken.", "Das Auto kostet 20'000 Franken.", {"2000"}},
    };
    expect_said_and_caught(rows);
    // A word that holds a number word at its start says no number where words are cut by ICU: Thai "สามารถ" (can) is no "สาม" (3).
    EXPECT_FALSE(SourceText::make({said("สามารถใช้ได้ทุกวัน")}, "th").supports_number("3"));
    EXPECT_EQ(numbers_in("Es kostet 2'500.50 oder 1 500,25 Franken.", "de"), (Strings{"2500.50", "1500.25"}));
}

// A word that looks like a number word but that the language's spell-out
// rules do not read (a case form they lack, a number word with an ending,
// numerals they cannot parse) says a number that is unknown, not wrong: the
// true figure beside it stands, a figure no such word may say is still caught.
TEST(Languages, NumbersTheReaderCannotReadAreUnknown) {
    const SaidRow rows[] = {
        {"cs", "Baterie se nabije během dvou hodin.", "Baterie se nabije za 2 hodiny.", {"3", "20"}},
        {"sk", "Batéria sa nabije do dvoch hodín.", "Batéria sa nabije za 2 hodiny.", {"3"}},
        {"sl", "Baterija se napolni v dveh urah.", "Baterija se napolni v 2 urah.", {"3"}},
        {"uk", "Батарея заряджається протягом двох годин.", "Батарея заряджається за 2 години.", {"3"}},
        {"ar", "يمكنك تسجيل خمس دقائق من الفيديو.", "يمكنك تسجيل 5 دقائق من الفيديو.", {"7", "50000"}},
        {"hu", "Ötöt vettem belőle a boltban.", "5 darabot vettem belőle.", {"6"}},
        {"tr", "Üçü de su geçirmez.", "3 model de su geçirmez.", {"4"}},
        {"ja", "二三日で届きます。", "2、3日で届きます。", {"5"}},
        // One number over several words, a case form the rules lack before a
        // multiplier: the phrase says the number, its head alone says none.
        {"cs", "Baterie vydrží do dvou set nabití.", "Baterie vydrží 200 nabití.", {"2", "100"}},
        {"cs", "Cena začíná u tří tisíc korun.", "Cena začíná u 3000 korun.", {"3", "1000"}},
        {"cs", "Paměť stačí do dvou set padesáti fotografií.", "Paměť stačí na 250 fotografií.", {"2", "200", "50"}},
        {"pl", "Cena zaczyna się od dwu tysięcy złotych.", "Cena zaczyna się od 2000 złotych.", {"2", "1000"}},
        {"uk", "Ціна починається від двох тисяч гривень.", "Ціна починається від 2000 гривень.", {"2", "1000"}},
        {"uk", "Батарея витримує близько п'ятисот циклів.", "Батарея витримує близько 500 циклів.", {"5", "100"}},
        {"uk", "Вага не перевищує двохсот грамів.", "Вага не перевищує 200 грамів.", {"2", "100"}},
        {"ar", "يكلف خمس مائة دولار.", "يكلف 500 دولار.", {"5", "100"}},
        // A multiplier in a case the rules do not spell, after its number.
        {"cs", "Mluvili jsme o třech tisících korunách.", "Mluvili jsme o 3000 korunách.", {"3", "1000"}},
        {"cs", "Cena se rovná dvěma tisícům korun.", "Cena se rovná 2000 korun.", {"2", "1000"}},
        {"uk", "Літак летить на двох тисячах метрів.", "Літак летить на висоті 2000 метрів.", {"2", "1000"}},
    };
    expect_said_and_caught(rows);
    // A number word the rules read whole is read as written, never as another one;
    // a scale word in the plural says many, not the number.
    const auto english = SourceText::make({said("It has two cameras.")}, "en");
    EXPECT_TRUE(english.supports_number("2"));
    EXPECT_FALSE(english.supports_number("20"));
    for (const auto& [language, spoken, number] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"en", "Hundreds of people use it.", "100"},
             {"de", "Tausende nutzen die App.", "1000"},
             {"ru", "Приложением пользуются сотни людей.", "100"}})
        EXPECT_FALSE(SourceText::make({said(spoken)}, language).supports_number(number)) << spoken;
    // An apostrophe stays inside a word only where the language's number
    // words hold one: French "qu'un" still says one.
    EXPECT_TRUE(SourceText::make({said("Il n'a qu'un port USB.")}, "fr").supports_number("1"));
    // A case form beside a word that multiplies nothing keeps its own number.
    EXPECT_TRUE(SourceText::make({said("Vybírat lze ze dvou stolů.")}, "cs").supports_number("2"));
}

}  // namespace languages_tests
}  // namespace clipwren::writing::validate
