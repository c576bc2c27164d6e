#pragma once
// The article as an A4 PDF: the editor document walked block by block and
// laid out with the embedded Lato faces, then numbered "n / total".
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "export/pdf_layout.hpp"
#include "util/result.hpp"

namespace clipwren::exports::pdf {

// A picture's bytes by its `src`; none leaves the picture out.
using Loader = std::function<std::optional<std::string>(std::string_view src)>;

struct Info {
    std::string title;
    std::string subject;
    std::vector<std::string> keywords;
};

// Takes the PDF's bytes as they are produced; false stops the writing.
using Writer = std::function<bool(std::string_view bytes)>;

struct Rendered {
    std::size_t pages = 0;
    // Characters of the text, subject and keywords that no installed face can show, drawn as "?".
    std::size_t replaced = 0;
};

// The PDF written out page by page as it is laid out: what one page needs is
// all that is held (a picture's bytes are handed on once), whatever the
// number of pages and pictures. The font or writer's error text on failure.
Result<Rendered, std::string> render_to(const nlohmann::json& doc, const Info& info, const Loader& loader,
                                        pdf_layout::Faces faces, const Writer& write);
// The PDF bytes, or the font or writer's error text.
Result<std::string, std::string> render(const nlohmann::json& doc, const Info& info, const Loader& loader);
// The same with faces already loaded (tests, the benchmark).
Result<std::string, std::string> render(const nlohmann::json& doc, const Info& info, const Loader& loader,
                                        pdf_layout::Faces faces);

// One run per child of the node's content with a non-empty text, bold and
// italic from its marks; nested blocks are passed over.
std::vector<pdf_layout::Run> runs_of(const nlohmann::json& node);

}  // namespace clipwren::exports::pdf
