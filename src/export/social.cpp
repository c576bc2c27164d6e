/*
 * Asks a language model to write one promotional post about a job's article for a chosen social
 * network. The document tree is flattened to plain text, cut to a word limit and joined with the
 * platform's row of a fixed table into the user message, while the writing rules, language and
 * brand voice travel as the system prompt. The reply is stripped of outer blanks and quotes and
 * then measured. For X, a post over the limit leads to a second request in the same conversation.
 * The table is indexed by the platform enum, so the two must keep the same order.
 */
#include "export/social.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <vector>

#include "ai/router.hpp"
#include "export/material.hpp"
#include "jobs/queue.hpp"
#include "lib.hpp"
#include "util/unicode.hpp"
#include "util/secrets.hpp"
#include "writing/document.hpp"

namespace clipwren::exports::social {

namespace {

using nlohmann::json;

// The wire name is what callers send, name and instruction are pasted into the user message, and
// max_tokens caps the reply. The text members are views, so they must point at storage that
// outlives the table, as string literals do.
struct PlatformInfo {
    std::string_view wire;
    std::string_view name;
    std::uint32_t max_tokens;
    std::string_view instruction;
};

// Row i belongs to the SocialPlatform with value i: x_post is 3, so its row is the fourth. A new
// platform needs its enumerator and its row at the same position. The lengths in the instructions
// are only requests to the model; too_long measures the X posts, against 280 rather than the 270
// asked for here, which leaves a small margin.
constexpr std::array<PlatformInfo, 5> kPlatforms = {{
    {"linkedin", "LinkedIn", 900,
     "A LinkedIn post of 150 to 250 words. The first line is a hook that stands alone (it is all people see before "
     "\"see more\"): a concrete insight, a problem or a surprising fact from the article. Then short paragraphs of 1 "
     "to 2 sentences with a blank line between them, professional but human. End with one question that invites "
     "comments, then 3 to 5 relevant hashtags on the last line. At most 2 emojis, none in the first line. No links in "
     "the text; write \"Link in the first comment\" as the final line before the hashtags."},
    {"facebook", "Facebook", 900,
     "A Facebook post of 60 to 120 words. Conversational and friendly, as if talking to followers. Open with a hook, "
     "give the one most useful takeaway of the article, and end with a question that invites replies. Up to 3 emojis. "
     "At most 2 hashtags. No links in the text; end with the line \"Read the full article: [link]\"."},
    {"instagram", "Instagram", 900,
     "An Instagram caption of 100 to 150 words. The first line is a strong hook (only about 125 characters show "
     "before \"more\"). Use short lines and blank lines for rhythm, 1 to 4 emojis, a clear takeaway, and a call to "
     "action such as \"Save this for later\" or \"Link in bio\". Finish with a blank line and 8 to 12 relevant "
     "hashtags (mix broad and specific). After the hashtags add one line starting with \"Image idea:\" that suggests "
     "what picture or carousel to pair it with, based on the article."},
    {"x_post", "X", 300,
     "A single post for X of at most 270 characters including spaces and hashtags. One sharp insight or takeaway from "
     "the article, no filler, at most 1 hashtag, no emojis unless they add meaning. Do not include a link."},
    {"x_thread", "X", 1400,
     "A thread for X of 5 to 7 posts. Post 1 is the hook (a promise or a sharp insight) and ends with \"\U0001F9F5\". "
     "Each following post makes one point from the article in at most 270 characters, and the last post gives the "
     "takeaway and says the full article is linked. Number them like \"1/6\". Separate posts with a line containing "
     "only \"---\". At most 2 hashtags in the whole thread."},
}};

// There is no bounds check, so the value must be one of the declared enumerators;
// platform_from_wire yields no others.
const PlatformInfo& info(SocialPlatform p) { return kPlatforms[static_cast<std::size_t>(p)]; }

namespace document = writing::document;

// The reply without surrounding blanks and double quotes.
std::string clean_reply(std::string_view text) {
    // The first trim brings the quotes to the edges, and the last one removes blanks that stood
    // inside them. A reply made only of quotes and blanks ends up empty, which generate reports as
    // an error.
    std::string_view v = unicode::trim(text);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return std::string(unicode::trim(v));
}

}  // namespace

std::optional<SocialPlatform> platform_from_wire(std::string_view wire) {
    for (std::size_t i = 0; i < kPlatforms.size(); ++i) {
        // The match is exact and case-sensitive. The cast is valid because the table follows the
        // enum's order.
        if (kPlatforms[i].wire == wire) return static_cast<SocialPlatform>(i);
    }
    return std::nullopt;
}

std::string plain_text_inline(const json& node) {
    std::string out;
    for (const auto& child : document::content(node)) {
        // A node with its own text is a leaf here: its children are not visited. Other nodes add
        // whatever their children hold, or nothing when they have none.
        if (auto text = document::text(child, "text")) {
            out += *text;
        } else {
            out += plain_text_inline(child);
        }
    }
    return out;
}

std::string plain_text(const json& doc) {
    std::vector<std::string> blocks;
    for (const auto& node : document::content(doc)) {
        std::string type = document::text(node, "type").value_or("");
        if (type == "heading") {
            // The extra newline joins the one put between blocks, giving a blank line above a
            // heading: paragraph A, heading B, paragraph C becomes "A\n\nB\nC".
            blocks.push_back("\n" + plain_text_inline(node));
        } else if (type == "paragraph") {
            blocks.push_back(plain_text_inline(node));
        } else if (type == "bulletList" || type == "orderedList") {
            // Bulleted and numbered lists look the same in the result, since the numbers are not
            // carried over.
            for (const auto& element : document::content(node)) {
                // An item reads as its first child's text.
                const auto& children = document::content(element);
                blocks.push_back("- " + (children.empty() ? std::string() : plain_text_inline(children[0])));
            }
        }
    }
    std::string out;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i > 0) out += '\n';
        out += blocks[i];
    }
    return out;
}

std::string system_prompt(std::string_view language, const std::optional<std::string>& brand_voice) {
    std::string p =
        "You are a social media copywriter. You write posts that promote a blog article, using only what the article "
        "says.\n"
        "Rules you must never break:\n"
        "- Only use facts, numbers and names that appear in the article. Never invent statistics, results or quotes.\n"
        "- Write in the language of the article (" +
        std::string(language) +
        "), in plain everyday words.\n"
        "- Sound like a person, not a brand: no \"unlock\", \"game-changer\", \"dive into\", \"in today's world\" or "
        "\"excited to share\".\n"
        "- Give the reader one clear reason to care in the first line.\n"
        "- Output only the post text, with no explanation, no title and no surrounding quotation marks.";
    // A missing or empty voice leaves the prompt as it is. The voice comes after the rules, so its
    // heading repeats that facts may not be invented.
    if (brand_voice && !brand_voice->empty()) {
        p += "\nWrite in this brand voice (it never allows inventing facts):\n" + *brand_voice + "\n";
    }
    return p;
}

// Only the two X formats are measured; for the others the answer is none whatever the length.
std::optional<std::size_t> too_long(SocialPlatform platform, std::string_view text) {
    if (platform == SocialPlatform::x_post) {
        std::size_t n = unicode::char_count(text);
        return n > kPostLimit ? std::optional<std::size_t>(n) : std::nullopt;
    }
    if (platform != SocialPlatform::x_thread) return std::nullopt;
    std::size_t start = 0;
    while (true) {
        // The separator needs a newline on both sides. In "A\n---\nB" it is found at 1, so the
        // first part is "A" and the next starts at 1 + 5 = 6, at "B".
        std::size_t at = text.find("\n---\n", start);
        std::string_view part = text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
        // Blanks around a part do not count towards its length.
        std::size_t n = unicode::char_count(unicode::trim(part));
        if (n > kPostLimit) return n;
        if (at == std::string_view::npos) return std::nullopt;
        start = at + 5;
    }
}

AppResult<std::string> generate(const AppState& state, const std::string& job_id, SocialPlatform platform) {
    // A missing job or article returns here, before any model call is made. The job supplies the
    // routing, mode and brand voice; the loaded article supplies the title, language and document.
    CW_TRY_ASSIGN(auto job, state.queue->db().require_job(job_id));
    CW_TRY_ASSIGN(auto loaded, exports::material::article_and_doc(state, job_id));
    const auto& p = info(platform);
    // The cut to 3500 words bounds the size of the prompt for long articles.
    std::string article = unicode::collapse_white_space(unicode::first_words(plain_text(loaded.doc), 3500));
    std::string prompt = "Article title: " + loaded.record.title + "\n\nArticle:\n" + article + "\n\nWrite this for " +
                         std::string(p.name) + ": " + std::string(p.instruction);
    // Kept outside the loop because a second attempt must carry the first exchange along.
    std::vector<ai::types::Message> conversation{ai::types::Message::user(std::move(prompt))};
    for (int attempt = 1;; ++attempt) {
        ai::types::CompletionRequest request;
        request.messages = conversation;
        request.system = system_prompt(loaded.record.language, job.options.brand_voice);
        request.temperature = 0.7f;
        request.max_tokens = p.max_tokens;
        request.light = false;
        auto reply = state.router->complete(job.routing, ai::router::Role::Write, job.options.ai_mode, request, {});
        // The model service's error text is scrubbed of secrets before it becomes a message for
        // the user.
        if (!reply.ok()) return err(AppError::invalid_state(secrets::scrub(reply.error().user_message())));
        std::string text = clean_reply(reply.value().text);
        // A blank reply is no post: say so instead of showing an empty one.
        if (text.empty()) {
            return err(AppError::invalid_state("The AI model sent back an empty post. Try again."));
        }
        auto count = too_long(platform, text);
        // The second reply is returned whatever its length, so the loop ends after two model calls
        // at most.
        if (!count || attempt == 2) return text;
        // The model's own post goes in before the complaint, so that "rewrite it shorter" has
        // something to refer to.
        conversation.push_back(ai::types::Message::assistant(text));
        conversation.push_back(ai::types::Message::user(
            "That is too long: one post has " + std::to_string(*count) + " characters and the limit is " +
            std::to_string(kPostLimit) + ". Rewrite it shorter, keeping the same meaning, and answer with the post text only."));
    }
}

}  // namespace clipwren::exports::social
