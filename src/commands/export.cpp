// The export commands of the article screen: the HTML to copy, Markdown
// files, picture files, the PDF and social posts.
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>

#include "export/material.hpp"
#include "commands/dialogs.hpp"
#include "commands/mod.hpp"
#include "export/files.hpp"
#include "export/pdf.hpp"
#include "export/social.hpp"
#include "jobs/queue.hpp"
#include "lib.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace clipwren::commands {

using exports::material::article_and_doc;
using exports::material::export_material;

namespace {

// A system clock set before 1970 gives 0 instead of a negative time.
std::int64_t now_seconds() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

// A path can hold bytes that are not UTF-8, which a JSON string can't carry, so the result is
// meant for showing and may differ from the real name.
nlohmann::json path_text(const std::filesystem::path& p) { return text::lossy_utf8(p.native()); }

// What an export had to go without, told beside where it was saved; null when nothing.
nlohmann::ordered_json missing_text(const exports::material::ExportMaterial& m) {
    return m.missing ? nlohmann::ordered_json(*m.missing) : nlohmann::ordered_json();
}

// Call this only with a failed result, since error() is read without a test.
Reply file_error(const Result<void, std::string>& r) { return Reply::failure(AppError::from_file_error(r.error())); }

// A chosen folder that is a file (or a file where a folder of the export goes) is the user's to change.
std::optional<Reply> not_a_folder(const std::filesystem::path& folder) {
    // The error_code overload keeps status() from throwing. A path that is missing or can't be
    // inspected gives nullopt, leaving it to the later create or write to report trouble. Links
    // are followed, so a link to a folder passes.
    std::error_code ec;
    auto status = std::filesystem::status(folder, ec);
    if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) return std::nullopt;
    return Reply::failure(AppError::invalid_input("\"" + text::lossy_utf8(folder.native()) +
                                                  "\" is a file, not a folder. Choose a folder and try again."));
}

// The material is loaded before the dialog opens, so a job that can't be exported fails before the
// user is asked for a folder. Pictures are written before the Markdown, so a picture that fails to
// save leaves no new Markdown file pointing at it.
Reply export_markdown_files(const AppState& state, const std::string& job_id) {
    auto material = export_material(state, job_id);
    if (!material.ok()) return Reply::failure(material.error());
    auto folder = dialogs::current()->pick_folder({});
    // Closing the dialog is not an error: the page gets null and nothing has been written.
    if (!folder) return Reply::null();
    if (auto wrong = not_a_folder(*folder)) return *wrong;
    const auto& m = material.value();
    auto out = exports::files::markdown_files(m.doc, m.record, m.seo,
                                              state.queue->project_dir(job_id), now_seconds());
    if (!out.images.empty()) {
        // Each slug has its own picture folder, so articles with different slugs can share one
        // export folder. The slug "my-trip" gives images/my-trip/ and my-trip.md side by side; an
        // article without pictures gets no images folder.
        auto images = *folder / "images" / out.slug;
        // Either level may already exist as a file, so both are checked, and the message names the
        // one in the way.
        if (auto wrong = not_a_folder(*folder / "images")) return *wrong;
        if (auto wrong = not_a_folder(images)) return *wrong;
        if (auto r = files::create_dirs(images); !r.ok()) return file_error(r);
        files::remove_stale_temporaries(images);
        for (const auto& img : out.images) {
            if (auto r = files::write_bytes(images / img.name, img.bytes); !r.ok()) return file_error(r);
        }
    }
    files::remove_stale_temporaries(*folder);
    if (auto r = files::write_bytes(*folder / (out.slug + ".md"), out.markdown); !r.ok()) return file_error(r);
    nlohmann::ordered_json saved;
    saved["path"] = path_text(*folder);
    saved["missing"] = missing_text(m);
    return Reply::success(saved);
}

// Puts the pictures in a subfolder of the chosen folder and replies with that subfolder's path,
// not the one the user picked.
Reply export_images(const AppState& state, const std::string& job_id) {
    auto material = export_material(state, job_id);
    if (!material.ok()) return Reply::failure(material.error());
    auto images = exports::website::collect_images(material->doc, state.queue->project_dir(job_id));
    // Tested before the dialog, so nobody picks a folder for an article with nothing to save.
    if (images.empty()) return Reply::failure(AppError::invalid_input("This article has no pictures to save."));
    auto folder = dialogs::current()->pick_folder({});
    if (!folder) return Reply::null();
    if (auto wrong = not_a_folder(*folder)) return *wrong;
    std::string slug = exports::files::picture_slug(material->seo.slug);
    // With the slug "my-trip" the pictures go into my-trip-images inside the chosen folder.
    auto target = *folder / (slug + "-images");
    if (auto wrong = not_a_folder(target)) return *wrong;
    if (auto r = files::create_dirs(target); !r.ok()) return file_error(r);
    files::remove_stale_temporaries(target);
    for (std::size_t i = 0; i < images.size(); ++i) {
        // Numbers start at 1, so the third picture, at index 2, is passed as 3. The picture's own
        // name goes along too.
        auto name = exports::files::picture_file_name(slug, i + 1, images[i].name);
        if (auto r = files::write_bytes(target / name, images[i].bytes); !r.ok()) return file_error(r);
    }
    return Reply::success(path_text(target));
}

// The PDF is streamed to disk while it is rendered. The order matters: choose the path, load the
// faces, open the output, render, check both kinds of failure, and only then commit. A return
// before the commit leaves the chosen file's content as it was.
Reply export_pdf(const AppState& state, const std::string& job_id) {
    auto material = export_material(state, job_id);
    if (!material.ok()) return Reply::failure(material.error());
    const auto& seo = material->seo;
    dialogs::SaveFile options;
    options.suggested_name = exports::files::file_slug(seo.slug) + ".pdf";
    options.filters.push_back({"PDF", {"*.pdf"}});
    auto path = dialogs::current()->save_file(options);
    if (!path) return Reply::null();
    auto project = state.queue->project_dir(job_id);
    // Loaded before the output is opened, so a failure here ends the export without touching the
    // disk.
    auto faces = exports::pdf_layout::Faces::load();
    if (!faces.ok()) return Reply::failure(AppError::internal(faces.error()));
    files::remove_stale_temporaries(path->parent_path());
    // Written as it is produced into a file that takes the chosen one's place only once whole.
    auto file = files::ReplacingFile::open(*path);
    if (!file.ok()) return Reply::failure(AppError::from_file_error(file.error()));
    // The byte callback can only answer true or false, so the text of a failed write is kept here
    // for the reply.
    std::string write_error;
    auto done = exports::pdf::render_to(
        material->doc, {material->record.title, seo.meta_description, seo.keywords},
        [&](std::string_view src) { return exports::website::read_frame(project, src); }, std::move(faces).value(),
        [&](std::string_view bytes) {
            auto w = file->write(bytes);
            if (!w.ok()) write_error = w.error();
            return w.ok();
        });
    // Looked at before the render result: when a write fails, for instance on a full disk, the
    // user should get the file error and not a general internal one.
    if (!write_error.empty()) return Reply::failure(AppError::from_file_error(write_error));
    if (!done.ok()) return Reply::failure(AppError::internal(done.error()));
    // The last step that can fail; the reply claims a saved path only after it succeeds.
    if (auto r = file->commit(); !r.ok()) return file_error(r);
    nlohmann::ordered_json saved;
    saved["path"] = path_text(*path);
    saved["replaced"] = done->replaced;
    saved["missing"] = missing_text(*material);
    return Reply::success(saved);
}

}  // namespace

// Handlers decode their arguments first and return a decoding error directly, while failures of
// the work itself go through Reply::failure. The command name is repeated in the arg_ calls, so a
// rename has to change both places.
void register_export_commands(Registry& r) {
    r.add({"export_markdown_files",
           [](const AppState& state, const nlohmann::json& args) {
               auto job_id = arg_string(args, "export_markdown_files", "job_id");
               if (!job_id.ok()) return job_id.error();
               return export_markdown_files(state, job_id.value());
           },
           true, "Saves the article as a Markdown file with front matter and its pictures into a folder the user picks."});

    r.add({"export_images",
           [](const AppState& state, const nlohmann::json& args) {
               auto job_id = arg_string(args, "export_images", "job_id");
               if (!job_id.ok()) return job_id.error();
               return export_images(state, job_id.value());
           },
           true, "Saves the article's pictures as numbered files into a new folder inside a folder the user picks."});

    r.add({"export_pdf",
           [](const AppState& state, const nlohmann::json& args) {
               auto job_id = arg_string(args, "export_pdf", "job_id");
               if (!job_id.ok()) return job_id.error();
               return export_pdf(state, job_id.value());
           },
           true, "Saves the article as an A4 PDF where the user chooses."});

    r.add({"generate_social_post",
           [](const AppState& state, const nlohmann::json& args) {
               auto job_id = arg_string(args, "generate_social_post", "job_id");
               if (!job_id.ok()) return job_id.error();
               auto platform = arg_with<exports::social::SocialPlatform>(
                   args, "generate_social_post", "platform",
                   [](const nlohmann::json& v) -> Result<exports::social::SocialPlatform, std::string> {
                       // This list only feeds the error text; platform_from_wire decides what is
                       // accepted. A new platform has to be added in both, or the message will
                       // leave out a valid name.
                       static constexpr std::array<std::string_view, 5> names = {"linkedin", "facebook", "instagram",
                                                                                  "x_post", "x_thread"};
                       // A value such as 5 is reported as the wrong type, and an unknown string as
                       // an unknown variant with the accepted names.
                       if (!v.is_string()) return err(json::invalid_type(json::from_nlohmann(v), "a string"));
                       if (auto p = exports::social::platform_from_wire(v.get<std::string>())) return *p;
                       return err(json::unknown_variant(v.get<std::string>(), names));
                   });
               if (!platform.ok()) return platform.error();
               auto post = exports::social::generate(state, job_id.value(), platform.value());
               if (!post.ok()) return Reply::failure(post.error());
               return Reply::success(nlohmann::json(post.value()));
           },
           true, "Writes one short social-media post about the article for the chosen platform."});

    // Unlike the other exports, this one opens no dialog and writes no file here: the fragment
    // itself is the reply, as a JSON string.
    r.add({"export_article_html",
           [](const AppState& state, const nlohmann::json& args) {
               auto job_id = arg_string(args, "export_article_html", "job_id");
               if (!job_id.ok()) return job_id.error();
               auto embed = arg_bool(args, "export_article_html", "embed_images");
               if (!embed.ok()) return embed.error();
               // Both arguments are decoded before the article is loaded, so a malformed call
               // costs no loading.
               auto loaded = article_and_doc(state, job_id.value());
               if (!loaded.ok()) return Reply::failure(loaded.error());
               return Reply::success(nlohmann::json(exports::files::copy_html(
                   loaded->doc, state.queue->project_dir(job_id.value()), embed.value())));
           },
           true, "The article as an HTML fragment for the clipboard, pictures by file name or embedded."});
}

}  // namespace clipwren::commands
