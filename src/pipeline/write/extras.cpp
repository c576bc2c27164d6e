// The twelve extra lists, their cleaning and the extra sections made of them.
#include "pipeline/write/extras.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "jobs/model.hpp"
#include "jobs/runner.hpp"
#include "pipeline/article_rules.hpp"
#include "pipeline/checks/audit.hpp"
#include "pipeline/checks/entries.hpp"
#include "pipeline/checks/notes.hpp"
#include "pipeline/write/fixed_texts.hpp"
#include "util/unicode.hpp"
#include "writing/fields.hpp"

namespace clipwren::pipeline::write::extras {

namespace {

using jobs::model::ContentType;
using writing::fields::texts;
using T = fixed_texts::Text;
using fixed_texts::text_in;

// Ties each key of the reply to its list. A new list needs a row here and a place in all_lists
// too, or it would be read but neither cleaned nor checked.
const json::Field<ExtrasReply> kFields[] = {
    {{"pros", false, false}, texts<ExtrasReply, &ExtrasReply::pros>},
    {{"cons", false, false}, texts<ExtrasReply, &ExtrasReply::cons>},
    {{"bestFor", false, false}, texts<ExtrasReply, &ExtrasReply::best_for>},
    {{"notFor", false, false}, texts<ExtrasReply, &ExtrasReply::not_for>},
    {{"objectives", false, false}, texts<ExtrasReply, &ExtrasReply::objectives>},
    {{"recap", false, false}, texts<ExtrasReply, &ExtrasReply::recap>},
    {{"takeaways", false, false}, texts<ExtrasReply, &ExtrasReply::takeaways>},
    {{"mentions", false, false}, texts<ExtrasReply, &ExtrasReply::mentions>},
    {{"requirements", false, false}, texts<ExtrasReply, &ExtrasReply::requirements>},
    {{"troubleshooting", false, false}, texts<ExtrasReply, &ExtrasReply::troubleshooting>},
    {{"guest", false, false}, texts<ExtrasReply, &ExtrasReply::guest>},
    {{"whatsNew", false, false}, texts<ExtrasReply, &ExtrasReply::whats_new>},
};

// Both limits are applied by clean_lists, after unfit items are gone.
constexpr std::size_t kMaxPros = 7;
// assemble can add points to the cons without applying this limit again, so a finished list may be
// longer.
constexpr std::size_t kMaxCons = 8;

// Decides on one item as a whole: it stays unchanged or it goes. With names known, any change
// strip_presenter would make is enough to refuse it. Without names only an item that says "the
// presenter" is tested that way.
bool keeps(const std::string& item, bool first_person, const std::vector<std::string>& presenter_words,
           bool have_names, const checks::ground::Subject& subject) {
    // The first person is fine only in an article written in it.
    if (!first_person && checks::audit::uses_first_person(item)) return false;
    if (planning::verdicts::about_the_reviewer(item, subject.language)) return false;
    if (have_names) return checks::ground::strip_presenter(item, presenter_words, subject) == item;
    // The empty list of words leaves strip_presenter with no name to look for, only what it finds
    // by itself.
    if (unicode::to_lower(item).find("the presenter") != std::string::npos)
        return checks::ground::strip_presenter(item, {}, subject) == item;
    return true;
}

// Strips the credit, tests the item and then compares it with those already kept. The order of the
// reply is preserved, and of two items that say the same the first one stays.
std::vector<std::string> clean_one(const std::vector<std::string>& items, bool first_person,
                                   const std::vector<std::string>& presenter_words, bool have_names,
                                   const checks::ground::Subject& subject) {
    std::vector<std::string> kept;
    for (const auto& given : items) {
        // A statement only credited to the presenter keeps its statement.
        const std::string item = checks::ground::strip_attributions(given, presenter_words, subject);
        // Tested after the credit is gone. The other way round, an item would be lost for a name
        // that only stood in its credit.
        if (!keeps(item, first_person, presenter_words, have_names, subject)) continue;
        // Only kept items are compared, so one that was refused does not block a later item that
        // says the same and passes.
        const bool near = std::any_of(kept.begin(), kept.end(),
                                      [&](const std::string& k) { return planning::verdicts::covers_both_ways(k, item); });
        if (!near) kept.push_back(item);
    }
    return kept;
}

// Extra sections that follow the body take this as their time. An empty body gives 0.
std::int64_t end_time(const std::vector<ArticleSection>& body) { return body.empty() ? 0 : body.back().end_ms; }

// A section of one cleaned list, when the list has an item.
std::optional<ArticleSection> list_section(std::string id, std::string heading, const std::vector<std::string>& items,
                                           std::int64_t time) {
    // The test is made on the cleaned list, so items of nothing but white space do not produce an
    // empty section.
    auto cleaned = list(items);
    if (cleaned.empty()) return std::nullopt;
    return section(std::move(id), std::move(heading), {Block(Block::List{std::move(cleaned)})}, time);
}

// Lets a builder's result be passed straight in, with an empty one adding nothing.
void add(std::vector<ArticleSection>& to, std::optional<ArticleSection> s) {
    if (s) to.push_back(std::move(*s));
}

// Sub-headed lists ("What works" over the pros); a pair only when its list has an item.
std::vector<Block> headed_lists(std::initializer_list<std::pair<std::string_view, const std::vector<std::string>*>> parts) {
    // The parts hold pointers to the caller's lists, which must not be null. The lists themselves
    // are copied while being cleaned and are not changed.
    std::vector<Block> blocks;
    for (const auto& [title, items] : parts) {
        auto cleaned = list(*items);
        // Skips the heading along with its list, so no heading is left standing over nothing.
        if (cleaned.empty()) continue;
        blocks.push_back(Block::Heading{3, std::string(title)});
        blocks.push_back(Block::List{std::move(cleaned)});
    }
    return blocks;
}

// Keeps the order of the points and does not group them by kind. A limitation between two negative
// points stays between them.
std::vector<std::string> statements(const std::vector<Verdict>& points, std::initializer_list<std::string_view> kinds) {
    std::vector<std::string> out;
    for (const auto& p : points)
        if (std::find(kinds.begin(), kinds.end(), p.kind) != kinds.end()) out.push_back(p.statement);
    return out;
}

}  // namespace

Result<ExtrasReply, std::string> ExtrasReply::from_json_value(const nlohmann::json& v) {
    ExtrasReply out;
    auto r = read_extras_reply(json::Reader::for_argument(), json::from_nlohmann(v), out);
    // The reader's error is turned into text here, because this form of the function promises a
    // plain string.
    if (!r.ok()) return err(r.error().text());
    return out;
}

Result<void, json::Error> read_extras_reply(const json::Reader& r, const json::Value& v, ExtrasReply& out) {
    return json::read_record(r, v, "ExtrasReply", kFields, out);
}

// The order is part of how supported works: it numbers the items through these lists and later
// walks them again by the same numbers. The pointers lead into l and hold only while it stays
// where it is.
std::vector<std::vector<std::string>*> all_lists(ExtrasReply& l) {
    return {&l.pros,         &l.cons,     &l.best_for,     &l.not_for,         &l.objectives, &l.recap,
            &l.takeaways,    &l.mentions, &l.requirements, &l.troubleshooting, &l.guest,      &l.whats_new};
}

void clean_lists(ExtrasReply& lists, bool first_person, const std::vector<checks::ground::Name>& presenter_names,
                 const checks::ground::Subject& subject) {
    const auto words = checks::ground::name_words(presenter_names);
    // Whether names are known is decided by the names themselves, not by the words made from them.
    for (auto* l : all_lists(lists)) *l = clean_one(*l, first_person, words, !presenter_names.empty(), subject);
    // Cutting comes last, so only items that passed take up room. Of 9 pros with 3 refused, the 6
    // left are all kept. What is cut comes off the end.
    if (lists.pros.size() > kMaxPros) lists.pros.resize(kMaxPros);
    if (lists.cons.size() > kMaxCons) lists.cons.resize(kMaxCons);
}

// Puts the items of all the lists to the check in one call as one numbered run, then takes out the
// ones it names.
Result<void, jobs::runner::StageError> supported(ExtrasReply& lists, std::string_view source,
                                                 ai::router::Router& router, jobs::runner::StageCtx& ctx) {
    std::vector<std::string> sentences;
    for (auto* l : all_lists(lists)) sentences.insert(sentences.end(), l->begin(), l->end());
    // With nothing to check there is no model call.
    if (sentences.empty()) return ok_v;
    CW_TRY_ASSIGN(auto checked, checks::ground::unsupported(router, ctx, source, "", "", sentences, false));
    // A set, so that a number the check names twice counts once in the share that believed looks
    // at.
    std::set<std::size_t> gone;
    // The numbers start at 1. One outside the run belongs to no item and is ignored.
    for (std::size_t n : checked.unsupported)
        if (n >= 1 && n <= sentences.size()) gone.insert(n);
    // When so many are named that the answer is not believed, none of the lists is changed.
    if (!checks::notes::believed(gone.size(), sentences.size())) return ok_v;
    // Runs on from list to list without starting again, just as the sentences were joined above.
    // With 3 pros and 2 cons the first con is number 4. It has to rise for kept and removed items
    // alike, or all the later ones would be matched wrongly.
    std::size_t number = 0;
    for (auto* l : all_lists(lists)) {
        std::vector<std::string> kept;
        for (auto& item : *l)
            if (!gone.count(++number)) kept.push_back(std::move(item));
        *l = std::move(kept);
    }
    return ok_v;
}

// Joins the lists before and after the body for one check and parts them again afterwards. If the
// check fails, both are already empty when the error reaches the caller.
Result<std::uint64_t, jobs::runner::StageError> check_lists(ai::router::Router& router, jobs::runner::StageCtx& ctx,
                                                            Extras& lists, std::string_view source, bool repeats,
                                                            std::size_t batch, std::string_view language,
                                                            checks::notes::Removed* removed) {
    // Has to be read before the move below, since it is the only record of where the first group
    // ends.
    const std::size_t leading = lists.before.size();
    std::vector<ArticleSection> all = std::move(lists.before);
    for (auto& s : lists.after) all.push_back(std::move(s));
    // A vector that was moved from holds nothing one may count on, so both are cleared before
    // sections are added to them again.
    lists.before.clear();
    lists.after.clear();
    // A batch of 0 asks for everything at once: the size becomes the number of sentences in all
    // the sections, such as 12 for three lists of four one-sentence items. With no sentences it is
    // raised to 1, so the check never gets a 0.
    if (batch == 0) {
        for (const auto& s : all) batch += checks::ground::numbered(s.blocks, language).size();
        batch = std::max<std::size_t>(batch, 1);
    }
    // Only what the video does not back goes (and with `repeats` what the
    // check calls repeated): a list may repeat the body.
    CW_TRY_ASSIGN(const std::uint64_t count,
                  checks::entries::check(router, ctx, all, source, false, repeats, batch, language, removed));
    // The index tells which group a section came from. This holds only while the check keeps the
    // sections in their order and removes none itself.
    for (std::size_t i = 0; i < all.size(); ++i) {
        const bool listed =
            std::any_of(all[i].blocks.begin(), all[i].blocks.end(), [](const Block& b) { return b.is<Block::List>(); });
        // An emptied list keeps its notes: what was taken out is said on the article.
        if (listed || !all[i].warnings.empty()) (i < leading ? lists.before : lists.after).push_back(std::move(all[i]));
    }
    return count;
}

// Runs of white space are collapsed, which also joins an item written over several lines, and
// items left blank are dropped.
std::vector<std::string> list(const std::vector<std::string>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) {
        std::string t = unicode::collapse_white_space(item);
        if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
}

// Start and end are the same because an extra section is not taken from a stretch of the video.
// The time only says where it stands.
ArticleSection section(std::string id, std::string heading, std::vector<Block> blocks, std::int64_t time) {
    ArticleSection s;
    s.id = std::move(id);
    s.heading = std::move(heading);
    s.start_ms = time;
    s.end_ms = time;
    s.blocks = std::move(blocks);
    return s;
}

std::string time_label(std::int64_t start_ms) {
    // Whole seconds, rounded down, with a negative time shown as 00:00.
    const std::int64_t s = std::max<std::int64_t>(start_ms / 1000, 0);
    // Below one hour the hours are left out: 65000 gives "01:05" and 3599999 still gives "59:59".
    // From 3600000 on they come first without padding, so 3725000 gives "1:02:05".
    if (start_ms < 3600000) return fmt::format("{:02}:{:02}", s / 60, s % 60);
    return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

// Empty when no point is of either kind, and add then leaves the section out.
std::optional<ArticleSection> known_issues(const std::vector<Verdict>& points, std::int64_t time,
                                           std::string_view language) {
    return list_section("x-issues", std::string(text_in(T::known_issues, language)),
                        statements(points, {"limitation", "negative"}), time);
}

// The heading comes from the caller, since a review and a news article name this section
// differently.
std::optional<ArticleSection> pricing_named(const std::vector<Verdict>& points, std::int64_t time,
                                            std::string heading) {
    return list_section("x-pricing", std::move(heading), statements(points, {"price"}), time);
}

// Uses the headings as they are now, so it has to be called once the body's headings are final. A
// blank heading gives no item.
std::optional<ArticleSection> list_at_a_glance(const std::vector<ArticleSection>& body, std::string_view language) {
    std::vector<std::string> headings;
    for (const auto& s : body) headings.push_back(s.heading);
    return list_section("x-glance", std::string(text_in(T::list_at_a_glance, language)), headings, end_time(body));
}

// One line for each section, such as "12:30 First steps". The time in front means that a section
// with a blank heading still gets its line.
std::optional<ArticleSection> chapters(const std::vector<ArticleSection>& body, std::string_view language) {
    std::vector<std::string> lines;
    for (const auto& s : body) lines.push_back(time_label(s.start_ms) + " " + s.heading);
    return list_section("x-chapters", std::string(text_in(T::chapters, language)), lines, end_time(body));
}

// Builds what needs no extra reply from the model, from the body and the points alone. It fills
// only the group after the body; assemble takes the result and appends its own sections to it.
Extras deterministic(ContentType type, const std::vector<ArticleSection>& body, const std::vector<Verdict>& points,
                     std::string_view language) {
    Extras out;
    const std::int64_t t = end_time(body);
    switch (type) {
        case ContentType::review: add(out.after, pricing_named(points, t, std::string(text_in(T::pricing, language)))); break;
        case ContentType::listicle: add(out.after, list_at_a_glance(body, language)); break;
        case ContentType::podcast: add(out.after, chapters(body, language)); break;
        // The order of the calls is the order in the article: known issues first, then the price.
        case ContentType::news:
            add(out.after, known_issues(points, t, language));
            add(out.after, pricing_named(points, t, std::string(text_in(T::pricing_and_availability, language))));
            break;
        // These types are named and not left to a default, so a compiler can warn when a new type
        // is not handled. Their extra sections come from assemble.
        case ContentType::seo:
        case ContentType::how_to:
        case ContentType::course:
        case ContentType::interview: break;
    }
    return out;
}

// Stricter than the rule for paragraphs: an item that still names the presenter goes as a whole.
// Items go first, then emptied lists, then sections without a list, each step depending on the one
// before.
void drop_presenter_items(Extras& extras, const std::vector<checks::ground::Name>& presenter_names,
                          const checks::ground::Subject& subject) {
    // Without names nothing is touched, not even a list that was already empty.
    if (presenter_names.empty()) return;
    const auto words = checks::ground::name_words(presenter_names);
    for (auto* sections : {&extras.before, &extras.after}) {
        for (auto& s : *sections) {
            for (auto& b : s.blocks)
                if (auto* l = b.as<Block::List>()) {
                    // The credit is stripped before the test below, so an item that is only
                    // credited to the presenter keeps its statement.
                    for (auto& item : l->items) item = checks::ground::strip_attributions(item, words, subject);
                    std::erase_if(l->items, [&](const std::string& item) { return checks::ground::strip_presenter(item, words, subject) != item; });
                }
            std::erase_if(s.blocks, [](const Block& b) {
                const auto* l = b.as<Block::List>();
                return l && l->items.empty();
            });
        }
        // Asks for a list and not for any block, because a section with only sub-headings left
        // would otherwise stay.
        std::erase_if(*sections, [](const ArticleSection& s) {
            return std::none_of(s.blocks.begin(), s.blocks.end(), [](const Block& b) { return b.is<Block::List>(); });
        });
    }
}

// Adds the reply's lists to the sections already in extras, behind those in each group. The lists
// are taken by value, as a review adds to its cons here. The reply is expected to have been
// cleaned and checked already, since only the presenter rule is applied at the end.
Extras assemble(ContentType type, bool first_person, ExtrasReply lists, const std::vector<Verdict>& points,
                const std::vector<ArticleSection>& body, Extras extras,
                const std::vector<checks::ground::Name>& presenter_names, const checks::ground::Subject& subject) {
    // Sections after the body take the body's end as their time, and those before it take 0.
    const std::int64_t end = end_time(body);
    // References and not copies, so what is added here is what drop_presenter_items sees and what
    // is returned.
    auto& before = extras.before;
    auto& after = extras.after;
    const std::string_view language = subject.language;
    auto named = [&](T which) { return std::string(text_in(which, language)); };
    switch (type) {
        case ContentType::seo: add(before, list_section("x-takeaways", named(T::key_takeaways), lists.takeaways, 0)); break;
        case ContentType::review: {
            // In the third person a drawback found among the points must not go missing because
            // the reply left it out. An article in the first person keeps the cons as the reply
            // gave them.
            if (!first_person) {
                // Each point is tested against the cons as the reply gave them.
                std::string given;
                // Joined once, before any point is added. A point added below therefore does not
                // count as cover for the next one, and two that resemble each other can both get
                // in.
                for (const auto& c : lists.cons) given += (given.empty() ? "" : " ") + c;
                for (const auto& p : points)
                    if ((p.kind == "negative" || p.kind == "limitation") &&
                        !planning::verdicts::is_covered(p, given, subject.language))
                        lists.cons.push_back(p.statement);
            }
            // Either half may be missing. Only when both lists are empty is the section left out.
            auto pros_cons = headed_lists({{text_in(T::what_works, language), &lists.pros}, {text_in(T::what_does_not, language), &lists.cons}});
            if (!pros_cons.empty()) before.push_back(section("x-pros-cons", named(T::pros_and_cons), std::move(pros_cons), 0));
            auto who = headed_lists({{text_in(T::who_it_suits, language), &lists.best_for}, {text_in(T::who_should_skip, language), &lists.not_for}});
            if (!who.empty()) after.push_back(section("x-who", named(T::who_is_it_for), std::move(who), end));
            break;
        }
        case ContentType::how_to:
            // Requirements come before the steps. Troubleshooting and the recap follow them in
            // this order, behind anything extras already held.
            add(before, list_section("x-requirements", named(T::what_you_need), lists.requirements, 0));
            add(after, list_section("x-troubleshooting", named(T::common_problems), lists.troubleshooting, end));
            add(after, list_section("x-recap", named(T::quick_recap), lists.recap, end));
            break;
        // Nothing is taken from the reply here. The list at a glance comes from deterministic.
        case ContentType::listicle: break;
        case ContentType::course:
            add(before, list_section("x-objectives", named(T::what_you_will_learn), lists.objectives, 0));
            add(after, list_section("x-recap", named(T::recap), lists.recap, end));
            break;
        case ContentType::podcast:
            add(before, list_section("x-takeaways", named(T::key_takeaways), lists.takeaways, 0));
            add(after, list_section("x-mentions", named(T::mentioned), lists.mentions, end));
            break;
        case ContentType::interview:
            // The guest is introduced before the takeaways, as sections appear in the order they
            // are added.
            add(before, list_section("x-guest", named(T::about_the_guest), lists.guest, 0));
            add(before, list_section("x-takeaways", named(T::key_takeaways), lists.takeaways, 0));
            break;
        // Stands before the body, while the known issues and the price that deterministic made
        // stay after it.
        case ContentType::news: add(before, list_section("x-new", named(T::what_is_new), lists.whats_new, 0)); break;
    }
    // The cons topped up from the raw points keep to the same rule as the reply's own items.
    drop_presenter_items(extras, presenter_names, subject);
    return extras;
}

}  // namespace clipwren::pipeline::write::extras
