#include "pipeline/write/fixed_texts.hpp"

#include <array>
#include <cstddef>

#include "util/unicode.hpp"

namespace clipwren::pipeline::write::fixed_texts {

namespace {

constexpr std::size_t kTexts = static_cast<std::size_t>(Text::faq) + 1;

struct Table {
    std::string_view language;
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
};

}  // namespace

std::string_view text_in(Text which, std::string_view language) {
    const std::string primary = unicode::primary_language(language);
    const auto at = static_cast<std::size_t>(which);
    for (const auto& t : kTables) {
        if (t.language == primary) return t.texts[at];
    }
    return kTables[0].texts[at];
}

}  // namespace clipwren::pipeline::write::fixed_texts
