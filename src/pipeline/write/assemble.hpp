#pragma once
// The assemble stage: the job's article.json becomes the editor document (a
// TipTap JSON tree) and is stored as the job's article with its first
// revision. The document is made here and nowhere else; the article screen,
// the exports and the publishers read it.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/stage_fwd.hpp"
#include "util/result.hpp"

namespace clipwren::writing::article {
struct Article;
}
namespace clipwren::writing::frames {
struct FrameRecord;
}

namespace clipwren::pipeline::write::assemble {

// The fixed heading of the FAQ part of the document, in English; an article
// in another language carries its own (fixed_texts).
inline constexpr std::string_view kFaqHeading = "Frequently asked questions";
// Heading blocks of the body are kept within these levels, so no reader
// meets <h0> or <h9>; the title (1) and the FAQ questions (3) keep theirs.
inline constexpr unsigned kMinBlockLevel = 2;
inline constexpr unsigned kMaxBlockLevel = 6;

// A "text" node of the trimmed string; none when nothing is left.
std::optional<nlohmann::json> text_node(std::string_view text);
// A "paragraph" holding text_node of the string; none when that gives none.
std::optional<nlohmann::json> paragraph(std::string_view text);

// The whole document of an article. A figure's "src" is its frame record's
// path only when that path is the record's own file under frames/; otherwise
// it is empty and readers find the picture by its frameId.
nlohmann::json to_tiptap(const writing::article::Article& article,
                         const std::vector<writing::frames::FrameRecord>& frames);

// The stored text: compact, members in ascending byte order, non-ASCII as is.
std::string serialize(const nlohmann::json& doc);

// The records whose file, with every link resolved, still lies inside the
// project folder's frames/ folder keep their path; the others lose it.
std::vector<writing::frames::FrameRecord> confined(const std::filesystem::path& project_dir,
                                          std::vector<writing::frames::FrameRecord> frames);

Result<void, jobs::runner::StageError> run(PipelineRunner& runner, jobs::runner::StageCtx& ctx);

}  // namespace clipwren::pipeline::write::assemble
