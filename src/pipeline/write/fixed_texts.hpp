#pragma once
// The texts the article itself carries beside what the model wrote: the
// headings of its extra sections and of its FAQ, in the article's language.
#include <string_view>

namespace clipwren::pipeline::write::fixed_texts {

enum class Text {
    key_takeaways,
    what_works,
    what_does_not,
    pros_and_cons,
    who_it_suits,
    who_should_skip,
    who_is_it_for,
    what_you_need,
    common_problems,
    quick_recap,
    what_you_will_learn,
    recap,
    mentioned,
    about_the_guest,
    what_is_new,
    known_issues,
    pricing,
    pricing_and_availability,
    list_at_a_glance,
    chapters,
    faq,
};

// The text in the language (a tag such as "de" or "pt-BR"; its language part
// counts); English where we have no table for the language.
std::string_view text_in(Text which, std::string_view language);

}  // namespace clipwren::pipeline::write::fixed_texts
