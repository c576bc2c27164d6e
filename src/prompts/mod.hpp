#pragma once
// The prompt library: the program's named templates and their renderer.
//
// Templates use a small part of the Jinja language: {{ name }} and
// {{ name.field }}, if/elif/else/endif on a value, its negation or its
// equality with a text, for/endfor over a list with loop.index, and the
// length filter. Rendering is strict (a name the context lacks fails, also
// when it is only tested), removes the line break after a block tag and the
// indentation before one, drops the template's final line break and escapes
// nothing. Context values are printed, never read as template text.
#include <nlohmann/json_fwd.hpp>

#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace clipwren::prompts {

struct Template {
    std::string_view name;
    std::string_view text;
};

// The 25 templates in their fixed order.
std::span<const Template> table();

// Parses every template of the table once; stops the program with "prompt
// template must parse" when one does not. Called at start-up.
void check_templates();

// The named template rendered with `context` (an object of its variables),
// without white space at either end. An unknown name gives the engine's
// message; a failure while rendering gives "prompt '{name}': {message}".
Result<std::string, std::string> render(std::string_view name, const nlohmann::json& context);

// The engine on its own: renders `source` as a template, output untrimmed.
// For the program's own template texts only (tests, benchmarks); text from
// a video or a model is never a template, only a context value.
Result<std::string, std::string> render_source(std::string_view source, const nlohmann::json& context);

}  // namespace clipwren::prompts
