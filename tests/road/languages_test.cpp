// A German, Spanish, Japanese and Russian video page whose only captions
// track is in its own language, written up by a model that writes the way the language does:
// abbreviations, titles before names, ordinals and dates, and sentences that
// end inside quotation marks. The whole road through the test host as the
// build lays it out, the page read by Debian's yt-dlp, every model call
// answered by the loopback stand-in; the sentence check is shown each
// sentence as the language cuts it, and the stored article reads as the
// model wrote it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "ingest/media.hpp"
#include "road/video_page.hpp"
#include "support/article_replies.hpp"
#include "support/named_model.hpp"
#include "support/scripts_text.hpp"
#include "support/temp_dir.hpp"
#include "support/test_host.hpp"

namespace languages_road {

using namespace clipwren::testing;
using Json = nlohmann::json;
namespace fs = std::filesystem;

struct Video {
    std::string language;
    std::string title;
    // What is said, a cue a line; each becomes a fact.
    std::vector<std::string> speech;
    // The article's sentences, each retelling the line said at its place in
    // other words, in three sections.
    std::vector<std::string> article;
    std::vector<std::string> headings;
    // Sentences the check must be shown one by one, as written.
    std::vector<std::string> sentences;
    // What the rules used to make of the text: none of it may be stored.
    std::vector<std::string> damaged;
    // The heading of the article's questions, in its language.
    std::string faq_heading;
    // Whether every section is long enough to stand: then each heading is stored.
    bool sections_stand = false;
};

// The pieces between spaces.
std::vector<std::string> spaced_words(const std::string& line) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : line + " ") {
        if (c != ' ') {
            cur += c;
            continue;
        }
        if (!cur.empty()) out.push_back(std::move(cur));
        cur.clear();
    }
    return out;
}

std::string captions(const std::vector<std::string>& speech) {
    std::string vtt = "WEBVTT\n";
    for (std::size_t i = 0; i < speech.size(); ++i) {
        auto at = [](std::size_t s) {
            char b[16];
            std::snprintf(b, sizeof b, "00:%02zu:%02zu.000", s / 60, s % 60);
            return std::string(b);
        };
        vtt += "\n" + at(3 * i) + " --> " + at(3 * i + 3) + "\n" + speech[i] + "\n";
    }
    return vtt;
}

void write_up(const Video& v) {
    TempDir tmp;
    fs::create_directories(tmp / "site");
    media::video(tmp / "site" / "clip.mp4", 3, true);
    media::write_file(tmp / "site" / ("clip." + v.language + ".vtt"), captions(v.speech));
    VideoPage page(tmp / "site", v.title, v.language);

    NamedModel model;
    replies::answer_well(model);
    // Japanese puts no spaces between its words: every line said is a fact.
    model.on("facts", [](const ModelCall& c) { return replies::facts_of_lines(c, 1, 0); });
    model.on("fast_article", [&](const ModelCall& c) {
        Json a = replies::article(c);
        const auto shown = replies::shown_facts(c.prompt);
        Json sections = Json::array();
        const std::size_t per = (v.article.size() + v.headings.size() - 1) / v.headings.size();
        for (std::size_t k = 0; k < v.headings.size(); ++k) {
            std::string text;
            Json ids = Json::array();
            for (std::size_t i = per * k; i < std::min(per * (k + 1), v.article.size()); ++i) {
                text += (text.empty() ? "" : " ") + v.article[i];
                // The line it retells is a fact the section cites.
                for (const auto& f : shown)
                    if (v.speech[i].starts_with(f.statement)) ids.push_back(f.id);
            }
            sections.push_back({{"heading", v.headings[k]},
                                {"factIds", ids},
                                {"blocks", Json::array({{{"kind", "paragraph"}, {"text", text}}})}});
        }
        a["sections"] = sections;
        a["title"] = v.title;
        return ModelReply(a.dump());
    });

    install_models(tmp / "data");
    Host host(tmp / "data", true);
    use_writer_at(host, model.base());
    // No language is asked: the video's only track decides it.
    Json settled = settled_page_job(host, page, {{"style", "summary"}, {"content_type", "review"}});
    const std::string id = settled["id"];
    ASSERT_EQ(settled["status"], "done") << settled.dump();

    std::set<std::string> checked;
    std::string prompts;
    for (const auto& c : model.calls("grounding")) {
        prompts += c.prompt;
        replies::each_line(c.prompt, std::regex(R"(^\d+\. (.+)$)"), [&](const std::smatch& m) { checked.insert(m[1]); });
    }
    for (const auto& sentence : v.sentences) EXPECT_TRUE(checked.contains(sentence)) << sentence << "\n" << prompts;

    Json stored = host.call("get_article_for_job", {{"jobId", id}});
    ASSERT_TRUE(stored.is_object()) << stored.dump();
    EXPECT_EQ(stored["language"], v.language) << stored.dump();
    const std::string text = Json::parse(stored["doc_json"].get<std::string>()).dump();
    // Nothing here is for the rules to mend: every sentence the model wrote
    // is stored as it wrote it.
    for (const auto& sentence : v.article) EXPECT_NE(text.find(sentence), std::string::npos) << sentence << "\n" << text;
    for (const auto& wrong : v.damaged) EXPECT_EQ(text.find(wrong), std::string::npos) << wrong << "\n" << text;
    // The article's own headings are in its language, none in English.
    EXPECT_NE(text.find("\"" + v.faq_heading + "\""), std::string::npos) << v.faq_heading << "\n" << text;
    EXPECT_EQ(text.find("Frequently asked questions"), std::string::npos) << text;
    if (v.sections_stand)
        for (const auto& h : v.headings) EXPECT_NE(text.find("\"" + h + "\""), std::string::npos) << h << "\n" << text;
}

// Languages that write no spaces between words: three sections of 300
// characters each are three sections, under their own headings. (Thai is
// said with a small word after each of its words, so that the article is no
// copy of the speech.)
TEST(WholeRoad, JapaneseChineseAndThaiSectionsKeepTheirHeadings) {
    const std::map<std::string, std::string> faq = {{"ja", "よくある質問"}, {"zh", "常见问题"}, {"th", "คำถามที่พบบ่อย"}};
    for (const auto& script : scripts::without_spaces()) {
        Video v;
        v.language = script.language;
        v.title = script.sections.front().heading;
        for (const auto& s : script.sections) {
            v.headings.push_back(s.heading);
            for (const auto& l : s.lines) {
                std::string said;
                if (script.language == "th")
                    for (const auto& w : std::vector<std::string>(spaced_words(l))) said += (said.empty() ? "" : " ") + w + " ครับ";
                v.speech.push_back(script.language == "th" ? said : l);
                v.article.push_back(l);
            }
        }
        v.faq_heading = faq.at(script.language);
        v.sections_stand = true;
        SCOPED_TRACE(script.language);
        write_up(v);
    }
}

TEST(WholeRoad, AGermanArticleReadsAsWritten) {
    write_up({"de",
              "Acme Drucker P5 im Test",
              {"Beim ersten Start zeigt der Drucker bei uns einen Fehler an.",
               "Die App stürzt danach sofort ab und startet dann wieder neu.",
               "Für alle Geräte kommt das Update dann am 3. Oktober heraus.",
               "Im großen Test bekam der Drucker am Ende den 2. Platz.",
               "Auf dem Drucker laufen viele Apps gut, zum Beispiel die Kamera.",
               "Weil er günstig ist, spart man mit ihm im Jahr viel Geld.",
               "Zwei leise Druckmodi bietet der Drucker unter anderem auch.",
               "Am Stück dauert so ein Ausdruck etwa zehn Minuten lang.",
               "Das Update hilft im Büro, sagt uns Dr. med. Weber dazu.",
               "Seit einem Jahr läuft auf dem Drucker schon sein Server.",
               "Es geht schnell, und dann druckt er die ganze Seite aus.",
               "Mit 200 g wiegt er wenig, was für so ein Gerät wenig ist."},
              {"Der Drucker hat einen Fehler beim ersten Start.", "Danach stürzt die App ab und startet neu.",
               "Das Update kommt am 3. Oktober für alle Geräte.", "Der 2. Platz im großen Test geht an den Drucker.",
               "Viele Apps, z. B. die Kamera, laufen auf dem Drucker gut.", "Er ist günstig, d. h. er spart im Jahr Geld.",
               "Der Drucker bietet u. a. zwei leise Druckmodi.", "Ein Ausdruck dauert ca. zehn Minuten am Stück.",
               "Laut Dr. med. Weber hilft das Update im Büro.", "Der Server des Druckers läuft seit einem Jahr.",
               "\u201EEs geht schnell.\u201C Dann druckt er die Seite.", "Er wiegt 200 g. Das ist für einen Drucker leicht."},
              {"Start und Updates", "Apps und Kosten", "Alltag im Büro"},
              {"Der Drucker hat einen Fehler beim ersten Start.", "Danach stürzt die App ab und startet neu.",
               "Das Update kommt am 3. Oktober für alle Geräte.", "Der 2. Platz im großen Test geht an den Drucker.",
               "Viele Apps, z. B. die Kamera, laufen auf dem Drucker gut.",
               "Der Drucker bietet u. a. zwei leise Druckmodi.", "\u201EEs geht schnell.\u201C",
               "Dann druckt er die Seite.", "Er wiegt 200 g."},
              {"z. B. Die", "d. H.", "u. A.", "ca. Zehn", "3. oktober"},
              "Häufig gestellte Fragen"});
}

TEST(WholeRoad, ASpanishArticleReadsAsWritten) {
    write_up({"es",
              "Análisis del router Acme R7",
              {"En su casa la Sra. Gómez ha probado este router varios días.",
               "En la tienda este router cuesta unos noventa euros en total.",
               "Van bien muchas apps con el router, por ejemplo la cámara.",
               "Desde el mes pasado se vende también en EE. UU. y Canadá.",
               "La configuración del router la explica luego el Prof. Ruiz.",
               "De RAM tiene 8 GB, y pronto baja además su precio final.",
               "Funciona muy bien al principio, pero luego falla la conexión.",
               "Fuimos a ver el mar y después regresamos a casa con el router."},
              {"La Sra. Gómez prueba el router en su casa.", "El router cuesta noventa euros en la tienda.",
               "Hay muchas apps, p. ej. la cámara, que van bien con el router.", "Se vende en EE. UU. desde el mes pasado.",
               "El Prof. Ruiz explica la configuración del router.", "Tiene 8 GB de RAM. El precio baja pronto.",
               "\u00ABFunciona muy bien.\u00BB Luego falla la conexión.", "Vimos el mar. Luego volvimos a casa con el router."},
              {"Prueba en casa", "Configuración y memoria", "Uso diario"},
              {"La Sra. Gómez prueba el router en su casa.", "Se vende en EE. UU. desde el mes pasado.",
               "El Prof. Ruiz explica la configuración del router.", "Tiene 8 GB de RAM.", "El precio baja pronto.",
               "\u00ABFunciona muy bien.\u00BB", "Luego falla la conexión.", "Vimos el mar."},
              {"p. Ej.", "Ej. La", "UU. Desde", "La Sra. El"},
              "Preguntas frecuentes"});
}

// Japanese ends its sentences with its own marks and writes numbers in
// characters: each sentence is checked on its own, and "二つ" and "十分"
// support the figures written in digits.
TEST(WholeRoad, AJapaneseArticleReadsAsWritten) {
    write_up({"ja",
              "Acme プリンター P5 レビュー",
              {"このプリンターは初めて起動したときにエラーが表示されました。",
               "その後アプリがすぐに落ちて、もう一度起動し直しました。",
               "アップデートは10月3日にすべての機種に配信されます。",
               "大きな比較テストでこのプリンターは2位になりました。",
               "カメラなど多くのアプリがこのプリンターで問題なく動きます。",
               "値段が安いので、一年でかなりの節約になります。",
               "静かな印刷モードが二つ用意されています。",
               "一枚の印刷にはおよそ十分かかります。"},
              {"初回起動時にエラーが出ました。", "アプリはその後すぐに落ちました！再起動はしました。",
               "10月3日に全機種へアップデートが届きます。", "比較テストでは2位でした。",
               "カメラを含む多くのアプリが快適に動きます。", "安いので年間でかなり節約できます。",
               "静音印刷モードは2つあります。", "印刷は一枚あたり約10分です。"},
              {"起動とアップデート", "アプリと価格", "日々の使い方"},
              {"初回起動時にエラーが出ました。", "アプリはその後すぐに落ちました！", "再起動はしました。",
               "比較テストでは2位でした。", "静音印刷モードは2つあります。", "印刷は一枚あたり約10分です。"},
              {},
              "よくある質問"});
}

// Russian abbreviations and initials stay inside their sentence, and number
// words in their cases ("пяти") support the figures written in digits.
TEST(WholeRoad, ARussianArticleReadsAsWritten) {
    write_up({"ru",
              "Обзор принтера Acme P5",
              {"При первом запуске принтер у нас сразу показал ошибку.",
               "После этого приложение падает и затем снова запускается.",
               "Обновление для всех устройств выйдет 3 октября.",
               "В большом тесте принтер в итоге занял 2 место.",
               "На принтере хорошо работают многие приложения, например камера.",
               "Он дешёвый, поэтому за год экономит много денег.",
               "Среди прочего принтер предлагает два тихих режима печати.",
               "Печать одной страницы длится около пяти минут.",
               "Обновление помогает в офисе, говорит нам А. В. Иванов."},
              {"Принтер показал ошибку при первом запуске.", "Потом приложение падает и запускается снова.",
               "Обновление выйдет 3 октября для всех устройств.", "В большом тесте принтер занял 2-е место.",
               "Многие приложения, напр. камера, хорошо работают на принтере.",
               "Он дешёвый, т. е. экономит деньги за год.", "Принтер предлагает 2 тихих режима печати.",
               "Одна страница печатается около 5 минут.", "По словам А. В. Иванова, обновление помогает в офисе."},
              {"Запуск и обновления", "Приложения и цена", "Работа в офисе"},
              {"Принтер показал ошибку при первом запуске.", "Обновление выйдет 3 октября для всех устройств.",
               "Многие приложения, напр. камера, хорошо работают на принтере.",
               "Он дешёвый, т. е. экономит деньги за год.", "Одна страница печатается около 5 минут.",
               "По словам А. В. Иванова, обновление помогает в офисе."},
              {"т. Е.", "напр. Камера"},
              "Часто задаваемые вопросы"});
}

}  // namespace languages_road
