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

// The PDF bytes, or the font or writer's error text.
Result<std::string, std::string> render(const nlohmann::json& doc, const Info& info, const Loader& loader);
// The same with faces already loaded (tests, the benchmark).
Result<std::string, std::string> render(const nlohmann::json& doc, const Info& info, const Loader& loader,
                                        pdf_layout::Faces faces);

// One run per child of the node's content with a non-empty text, bold and
// italic from its marks; nested blocks are passed over.
std::vector<pdf_layout::Run> runs_of(const nlohmann::json& node);

}  // namespace clipwren::exports::pdf
