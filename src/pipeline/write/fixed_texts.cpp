/*
 * Keeps ready-made headings and labels for articles, such as "Key takeaways" or "Chapters", in 33
 * languages, and hands them out by plain lookup. The language picks a row and the enumerator picks
 * the place in it, so nothing ties a text to its meaning but its position. A language without a
 * row gets the English text. The table is built at compile time and never changes, so lookups
 * share no mutable state and need no set-up call first.
 */
#include "pipeline/write/fixed_texts.hpp"

#include <array>
#include <cstddef>

#include "util/unicode.hpp"

namespace clipwren::pipeline::write::fixed_texts {

namespace {

// Holds only while faq is the last enumerator and the values run from 0 without gaps. An
// enumerator added after faq would not be counted, and its index would lie past the end of every
// row. A new one therefore goes before faq, together with a new text at the same place in all
// rows.
constexpr std::size_t kTexts = static_cast<std::size_t>(Text::faq) + 1;

// One language's texts. Both members are views of string literals, so a table owns nothing, can be
// a compile-time constant and gives out texts that stay valid for the whole run.
struct Table {
    // Compared exactly, including case, with the primary code that text_in works out, so it must
    // be a bare lower-case code such as "de", not "de-AT". With one row per language, regional
    // forms share their texts: whatever reduces to "pt" gets the same Portuguese row.
    std::string_view language;
    // A row with too many texts does not compile, but one with too few does: the missing places at
    // its end become empty views, and a text left out in the middle shifts all later ones by one.
    // Without "Recap" in the English row, for instance, its place would give "Mentioned in this
    // episode". Each text is used as written, so it carries its own punctuation, such as the
    // no-break space before the French question mark.
    std::array<std::string_view, kTexts> texts;  // in the order of `Text`
};

// One row per language, each in the order of `Text`.
constexpr Table kTables[] = {
    {"en",
     {"Key takeaways", "What works", "What does not", "Pros and cons at a glance", "Who it suits", "Who should skip it",
      "Who is it for?", "What you need", "Common problems and fixes", "Quick recap", "What you will learn", "Recap",
      "Mentioned in this episode", "About the guest", "What is new at a glance", "Known issues and limits", "Pricing",
      "Pricing and availability", "The list at a glance", "Chapters", "Frequently asked questions"}},
    {"de",
     {"Das Wichtigste in Kürze", "Was gut funktioniert", "Was nicht funktioniert", "Vor- und Nachteile im Überblick",
      "Für wen es passt", "Wer besser verzichtet", "Für wen ist es geeignet?", "Was Sie brauchen",
      "Häufige Probleme und Lösungen", "Kurz zusammengefasst", "Was Sie lernen", "Zusammenfassung",
      "Erwähnt in dieser Folge", "Über den Gast", "Die Neuerungen im Überblick", "Bekannte Probleme und Grenzen",
      "Preise", "Preise und Verfügbarkeit", "Die Liste im Überblick", "Kapitel", "Häufig gestellte Fragen"}},
    {"fr",
     {"Points clés", "Ce qui fonctionne", "Ce qui ne fonctionne pas", "Avantages et inconvénients en bref",
      "À qui il convient", "Qui devrait s’en passer", "À qui s’adresse-t-il\u00A0?", "Ce qu’il vous faut",
      "Problèmes courants et solutions", "Récapitulatif rapide", "Ce que vous allez apprendre", "Récapitulatif",
      "Cités dans cet épisode", "À propos de l’invité", "Les nouveautés en bref", "Problèmes connus et limites",
      "Tarifs", "Tarifs et disponibilité", "La liste en bref", "Chapitres", "Questions fréquentes"}},
    {"es",
     {"Puntos clave", "Lo que funciona", "Lo que no funciona", "Ventajas y desventajas de un vistazo", "Para quién es",
      "Quién debería evitarlo", "¿Para quién es?", "Lo que necesitas", "Problemas comunes y soluciones",
      "Resumen rápido", "Lo que aprenderás", "Resumen", "Mencionado en este episodio", "Sobre el invitado",
      "Novedades de un vistazo", "Problemas conocidos y limitaciones", "Precios", "Precios y disponibilidad",
      "La lista de un vistazo", "Capítulos", "Preguntas frecuentes"}},
    {"it",
     {"Punti chiave", "Cosa funziona", "Cosa non funziona", "Pro e contro in breve", "A chi è adatto",
      "Chi dovrebbe evitarlo", "A chi è rivolto?", "Cosa serve", "Problemi comuni e soluzioni", "Riepilogo rapido",
      "Cosa imparerai", "Riepilogo", "Citati in questo episodio", "L’ospite", "Le novità in breve",
      "Problemi noti e limiti", "Prezzi", "Prezzi e disponibilità", "La lista in breve", "Capitoli",
      "Domande frequenti"}},
    {"pt",
     {"Pontos principais", "O que funciona", "O que não funciona", "Prós e contras em resumo", "Para quem é indicado",
      "Quem deve evitar", "Para quem é?", "O que você precisa", "Problemas comuns e soluções", "Resumo rápido",
      "O que você vai aprender", "Resumo", "Citados neste episódio", "Sobre o convidado", "Novidades em resumo",
      "Problemas conhecidos e limitações", "Preços", "Preços e disponibilidade", "A lista em resumo", "Capítulos",
      "Perguntas frequentes"}},
    {"nl",
     {"Belangrijkste punten", "Wat werkt", "Wat niet werkt", "Voor- en nadelen in het kort", "Voor wie het geschikt is",
      "Wie het beter overslaat", "Voor wie is het?", "Wat je nodig hebt", "Veelvoorkomende problemen en oplossingen",
      "Snelle samenvatting", "Wat je leert", "Samenvatting", "Genoemd in deze aflevering", "Over de gast",
      "Wat er nieuw is in het kort", "Bekende problemen en beperkingen", "Prijzen", "Prijzen en beschikbaarheid",
      "De lijst in het kort", "Hoofdstukken", "Veelgestelde vragen"}},
    {"pl",
     {"Najważniejsze wnioski", "Co działa", "Co nie działa", "Zalety i wady w skrócie", "Dla kogo",
      "Kto powinien zrezygnować", "Dla kogo to jest?", "Czego potrzebujesz", "Typowe problemy i rozwiązania",
      "Krótkie podsumowanie", "Czego się nauczysz", "Podsumowanie", "Wspomniane w tym odcinku", "O gościu",
      "Nowości w skrócie", "Znane problemy i ograniczenia", "Ceny", "Ceny i dostępność", "Lista w skrócie",
      "Rozdziały", "Najczęściej zadawane pytania"}},
    {"ru",
     {"Главное", "Что работает", "Что не работает", "Плюсы и минусы вкратце", "Кому подойдёт", "Кому не стоит",
      "Для кого это?", "Что понадобится", "Частые проблемы и решения", "Краткий итог", "Чему вы научитесь", "Итоги",
      "Упомянуто в выпуске", "О госте", "Что нового вкратце", "Известные проблемы и ограничения", "Цены",
      "Цены и доступность", "Список вкратце", "Главы", "Часто задаваемые вопросы"}},
    {"ja",
     {"要点", "良い点", "良くない点", "長所と短所のまとめ", "向いている人", "向いていない人", "誰に向いているか",
      "必要なもの", "よくある問題と対処法", "まとめ", "学べること", "おさらい", "今回のエピソードで紹介されたもの",
      "ゲストについて", "新機能のまとめ", "既知の問題と制限", "料金", "料金と提供状況", "リストのまとめ", "チャプター",
      "よくある質問"}},
    {"sv",
     {"Viktigaste punkterna", "Det som fungerar", "Det som inte fungerar", "För- och nackdelar i korthet", "Vem den passar", "Vem som bör avstå", "Vem passar den för?", "Det här behöver du", "Vanliga problem och lösningar", "Snabb sammanfattning", "Det här lär du dig", "Sammanfattning", "Nämnt i avsnittet", "Om gästen", "Nyheterna i korthet", "Kända problem och begränsningar", "Priser", "Pris och tillgänglighet", "Listan i korthet", "Kapitel", "Vanliga frågor"}},
    {"da",
     {"Det vigtigste", "Det, der virker", "Det, der ikke virker", "Fordele og ulemper i overblik", "Hvem den passer til", "Hvem bør springe den over", "Hvem er den til?", "Det skal du bruge", "Almindelige problemer og løsninger", "Kort opsummering", "Det lærer du", "Opsummering", "Nævnt i denne episode", "Om gæsten", "Nyheder i overblik", "Kendte problemer og begrænsninger", "Priser", "Priser og tilgængelighed", "Listen i overblik", "Kapitler", "Ofte stillede spørgsmål"}},
    {"no",
     {"Det viktigste", "Dette fungerer", "Dette fungerer ikke", "Fordeler og ulemper i korte trekk", "Hvem den passer for", "Hvem bør la den være", "Hvem er den for?", "Dette trenger du", "Vanlige problemer og løsninger", "Kort oppsummert", "Dette lærer du", "Oppsummering", "Nevnt i denne episoden", "Om gjesten", "Nyhetene i korte trekk", "Kjente problemer og begrensninger", "Priser", "Pris og tilgjengelighet", "Listen i korte trekk", "Kapitler", "Ofte stilte spørsmål"}},
    {"fi",
     {"Tärkeimmät asiat", "Mikä toimii", "Mikä ei toimi", "Hyvät ja huonot puolet lyhyesti", "Kenelle se sopii", "Kenen kannattaa jättää väliin", "Kenelle se on tarkoitettu?", "Mitä tarvitset", "Yleisiä ongelmia ja ratkaisuja", "Lyhyt yhteenveto", "Mitä opit", "Yhteenveto", "Jaksossa mainittua", "Tietoa vieraasta", "Uudet ominaisuudet lyhyesti", "Tunnetut ongelmat ja rajoitukset", "Hinnat", "Hinnat ja saatavuus", "Lista lyhyesti", "Luvut", "Usein kysytyt kysymykset"}},
    {"cs",
     {"Hlavní body", "Co funguje", "Co nefunguje", "Výhody a nevýhody v kostce", "Pro koho se hodí", "Pro koho se nehodí", "Pro koho to je?", "Co budete potřebovat", "Časté problémy a jejich řešení", "Stručné shrnutí", "Co se naučíte", "Shrnutí", "Zmíněno v tomto díle", "O hostovi", "Novinky v kostce", "Známé problémy a omezení", "Ceny", "Cena a dostupnost", "Seznam v kostce", "Kapitoly", "Časté dotazy"}},
    {"tr",
     {"Öne çıkan noktalar", "Neler iyi", "Neler iyi değil", "Artıları ve eksileri bir bakışta", "Kimlere uygun", "Kimler uzak durmalı", "Kimler için?", "İhtiyacınız olanlar", "Sık karşılaşılan sorunlar ve çözümleri", "Kısa özet", "Neler öğreneceksiniz", "Özet", "Bu bölümde bahsedilenler", "Konuk hakkında", "Yenilikler bir bakışta", "Bilinen sorunlar ve sınırlamalar", "Fiyatlandırma", "Fiyat ve bulunabilirlik", "Bir bakışta liste", "Bölümler", "Sıkça sorulan sorular"}},
    {"uk",
     {"Головне", "Що працює", "Що не працює", "Плюси й мінуси коротко", "Кому підійде", "Кому не варто", "Для кого це?", "Що знадобиться", "Типові проблеми та рішення", "Короткий підсумок", "Чого ви навчитеся", "Підсумки", "Згадано у випуску", "Про гостя", "Що нового коротко", "Відомі проблеми та обмеження", "Ціни", "Ціни та доступність", "Список коротко", "Розділи", "Поширені запитання"}},
    {"ar",
     {"أهم النقاط", "نقاط القوة", "نقاط الضعف", "المزايا والعيوب باختصار", "لمن يناسب", "لمن لا يناسب", "لمن هو موجّه؟", "ما الذي تحتاجه", "مشكلات شائعة وحلولها", "ملخص سريع", "ما الذي ستتعلمه", "الخلاصة", "ذُكر في هذه الحلقة", "عن الضيف", "الجديد باختصار", "مشكلات معروفة وقيود", "الأسعار", "السعر والتوفر", "القائمة باختصار", "الفصول", "الأسئلة الشائعة"}},
    {"he",
     {"עיקרי הדברים", "מה עובד", "מה לא עובד", "יתרונות וחסרונות במבט מהיר", "למי זה מתאים", "למי זה לא מתאים", "למי זה מיועד?", "מה צריך", "בעיות נפוצות ופתרונות", "סיכום קצר", "מה תלמדו", "סיכום", "הוזכר בפרק", "על האורח", "מה חדש במבט מהיר", "בעיות ידועות ומגבלות", "מחירים", "מחיר וזמינות", "הרשימה במבט מהיר", "פרקים", "שאלות נפוצות"}},
    {"hi",
     {"मुख्य बातें", "क्या अच्छा है", "क्या कमज़ोर है", "खूबियाँ और कमियाँ एक नज़र में", "यह किसके लिए सही है", "यह किसके लिए सही नहीं है", "यह किसके लिए है?", "आपको क्या चाहिए", "आम समस्याएँ और उनके समाधान", "संक्षेप में", "आप क्या सीखेंगे", "सारांश", "इस एपिसोड में जिनका ज़िक्र हुआ", "मेहमान के बारे में", "नया क्या है, एक नज़र में", "ज्ञात समस्याएँ और सीमाएँ", "कीमत", "कीमत और उपलब्धता", "सूची एक नज़र में", "चैप्टर", "अक्सर पूछे जाने वाले प्रश्न"}},
    {"id",
     {"Poin-poin penting", "Yang berfungsi baik", "Yang kurang", "Kelebihan dan kekurangan", "Cocok untuk siapa", "Siapa yang sebaiknya melewatkannya", "Untuk siapa?", "Yang Anda perlukan", "Masalah umum dan solusinya", "Ringkasan singkat", "Yang akan Anda pelajari", "Ringkasan", "Disebut dalam episode ini", "Tentang tamu", "Apa yang baru", "Masalah yang diketahui dan batasannya", "Harga", "Harga dan ketersediaan", "Daftar sekilas", "Bab", "Pertanyaan yang sering diajukan"}},
    {"ko",
     {"핵심 요약", "좋은 점", "아쉬운 점", "장단점 한눈에 보기", "이런 분께 추천", "이런 분께는 맞지 않습니다", "누구에게 맞을까요?", "필요한 것", "자주 발생하는 문제와 해결 방법", "빠른 요약", "배울 내용", "정리", "이번 에피소드에서 언급된 것", "게스트 소개", "새로운 기능 한눈에 보기", "알려진 문제와 제한 사항", "가격", "가격 및 출시 정보", "목록 한눈에 보기", "챕터", "자주 묻는 질문"}},
    {"zh",
     {"要点", "优点", "不足", "优缺点一览", "适合人群", "不适合人群", "适合谁？", "所需准备", "常见故障及解决方法", "快速回顾", "你将学到", "回顾", "本期提到的内容", "关于嘉宾", "新功能一览", "已知问题和限制", "价格", "价格与上市情况", "清单一览", "章节", "常见问题"}},
    {"vi",
     {"Những điểm chính", "Điểm mạnh", "Điểm yếu", "Ưu và nhược điểm", "Phù hợp với ai", "Ai nên bỏ qua", "Dành cho ai?", "Những gì bạn cần", "Sự cố thường gặp và cách khắc phục", "Tóm tắt nhanh", "Bạn sẽ học được gì", "Tóm tắt", "Được nhắc đến trong tập này", "Về khách mời", "Có gì mới", "Vấn đề đã biết và giới hạn", "Giá", "Giá bán và thời gian ra mắt", "Danh sách tóm tắt", "Chương", "Câu hỏi thường gặp"}},
    {"th",
     {"ประเด็นสำคัญ", "สิ่งที่ทำได้ดี", "สิ่งที่ยังไม่ดี", "ข้อดีข้อเสียโดยสรุป", "เหมาะกับใคร", "ไม่เหมาะกับใคร", "สำหรับใคร?", "สิ่งที่ต้องเตรียม", "ปัญหาที่พบบ่อยและวิธีแก้", "สรุปสั้น ๆ", "สิ่งที่คุณจะได้เรียนรู้", "สรุป", "สิ่งที่กล่าวถึงในตอนนี้", "เกี่ยวกับแขกรับเชิญ", "มีอะไรใหม่", "ปัญหาที่ทราบและข้อจำกัด", "ราคา", "ราคาและการวางจำหน่าย", "สรุปรายการ", "บท", "คำถามที่พบบ่อย"}},
    {"el",
     {"Τα βασικά σημεία", "Τι λειτουργεί", "Τι δεν λειτουργεί", "Πλεονεκτήματα και μειονεκτήματα με μια ματιά", "Σε ποιους ταιριάζει", "Σε ποιους δεν ταιριάζει", "Για ποιον είναι;", "Τι θα χρειαστείτε", "Συνήθη προβλήματα και λύσεις", "Σύντομη ανακεφαλαίωση", "Τι θα μάθετε", "Ανακεφαλαίωση", "Αναφέρθηκαν σε αυτό το επεισόδιο", "Για τον καλεσμένο", "Τι νέο υπάρχει με μια ματιά", "Γνωστά προβλήματα και περιορισμοί", "Τιμές", "Τιμή και διαθεσιμότητα", "Η λίστα με μια ματιά", "Κεφάλαια", "Συχνές ερωτήσεις"}},
    {"ro",
     {"Idei principale", "Ce funcționează", "Ce nu funcționează", "Avantaje și dezavantaje pe scurt", "Cui i se potrivește", "Cui nu i se potrivește", "Pentru cine este?", "De ce ai nevoie", "Probleme frecvente și soluții", "Recapitulare rapidă", "Ce vei învăța", "Recapitulare", "Menționate în acest episod", "Despre invitat", "Noutăți pe scurt", "Probleme cunoscute și limitări", "Prețuri", "Preț și disponibilitate", "Lista pe scurt", "Capitole", "Întrebări frecvente"}},
    {"hu",
     {"A legfontosabb tudnivalók", "Ami jól működik", "Ami nem működik", "Előnyök és hátrányok röviden", "Kinek ajánljuk", "Kinek nem ajánljuk", "Kinek szól?", "Amire szükséged lesz", "Gyakori problémák és megoldások", "Gyors összefoglaló", "Amit megtanulsz", "Összefoglalás", "Az epizódban említettek", "A vendégről", "Újdonságok röviden", "Ismert problémák és korlátok", "Árak", "Ár és elérhetőség", "A lista röviden", "Fejezetek", "Gyakran ismételt kérdések"}},
    {"bg",
     {"Основни изводи", "Какво работи", "Какво не работи", "Плюсове и минуси накратко", "За кого е подходящо", "За кого не е подходящо", "За кого е?", "Какво ви трябва", "Чести проблеми и решения", "Кратко обобщение", "Какво ще научите", "Обобщение", "Споменато в епизода", "За госта", "Новото накратко", "Известни проблеми и ограничения", "Цени", "Цена и наличност", "Списъкът накратко", "Глави", "Често задавани въпроси"}},
    {"hr",
     {"Ključni zaključci", "Što funkcionira", "Što ne funkcionira", "Prednosti i nedostaci ukratko", "Kome odgovara", "Kome ne odgovara", "Za koga je?", "Što vam treba", "Česti problemi i rješenja", "Kratki pregled", "Što ćete naučiti", "Sažetak", "Spomenuto u ovoj epizodi", "O gostu", "Novosti ukratko", "Poznati problemi i ograničenja", "Cijene", "Cijena i dostupnost", "Popis ukratko", "Poglavlja", "Često postavljana pitanja"}},
    {"sk",
     {"Hlavné body", "Čo funguje", "Čo nefunguje", "Výhody a nevýhody v skratke", "Pre koho sa hodí", "Pre koho sa nehodí", "Pre koho to je?", "Čo budete potrebovať", "Časté problémy a ich riešenia", "Stručné zhrnutie", "Čo sa naučíte", "Zhrnutie", "Spomenuté v tejto epizóde", "O hosťovi", "Novinky v skratke", "Známe problémy a obmedzenia", "Ceny", "Cena a dostupnosť", "Zoznam v skratke", "Kapitoly", "Často kladené otázky"}},
    {"sl",
     {"Ključne ugotovitve", "Kaj deluje", "Kaj ne deluje", "Prednosti in slabosti na kratko", "Komu ustreza", "Komu ne ustreza", "Za koga je?", "Kaj potrebujete", "Pogoste težave in rešitve", "Kratek povzetek", "Kaj se boste naučili", "Povzetek", "Omenjeno v tej epizodi", "O gostu", "Novosti na kratko", "Znane težave in omejitve", "Cene", "Cena in razpoložljivost", "Seznam na kratko", "Poglavja", "Pogosta vprašanja"}},
    {"ca",
     {"Punts clau", "El que funciona", "El que no funciona", "Avantatges i inconvenients d’un cop d’ull", "Per a qui és adequat", "Qui se l’hauria d’estalviar", "Per a qui és?", "Què necessites", "Problemes habituals i solucions", "Resum ràpid", "Què aprendràs", "Resum", "Esmentat en aquest episodi", "Sobre el convidat", "Novetats d’un cop d’ull", "Problemes coneguts i limitacions", "Preus", "Preus i disponibilitat", "La llista d’un cop d’ull", "Capítols", "Preguntes freqüents"}},
};

}  // namespace

// Gives one fixed text in the wanted language, or in English when the table has no row for it. The
// caller is not told which of the two happened. The result views a string literal, so it can be
// kept without copying and does not depend on the language argument staying alive.
std::string_view text_in(Text which, std::string_view language) {
    // An owned string rather than a view, because the next step may replace it. With "nn" it
    // becomes "no", so the FAQ heading is "Ofte stilte spørsmål"; without that step both written
    // forms of Norwegian would match no row and fall back to English.
    std::string primary = unicode::primary_language(language);
    // Bokmål and Nynorsk share the Norwegian table.
    if (primary == "nb" || primary == "nn") primary = "no";
    // The array access below does not check its index, so the caller must pass a named enumerator.
    // A number cast to Text that lies beyond faq would read outside the row.
    const auto at = static_cast<std::size_t>(which);
    // A linear search is enough for a few dozen short codes, and it leaves the order of the rows
    // free apart from the first. If a code stood in the table twice, the later row would never be
    // reached. A new language needs only its row; nothing here has to change.
    for (const auto& t : kTables) {
        if (t.language == primary) return t.texts[at];
    }
    // The fallback goes by position, not by the code "en", so the English row must stay first:
    // sorting the table by code would make Arabic the fallback. An empty or unknown language ends
    // here as well, so the caller gets a readable heading instead of an error.
    return kTables[0].texts[at];
}

}  // namespace clipwren::pipeline::write::fixed_texts
