#include "util/secrets.hpp"

#include <algorithm>
#include <array>

#include "util/text.hpp"

namespace clipwren::secrets {

namespace {

constexpr std::string_view kHidden = "[hidden]";

bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Every occurrence of a secret in use, longest first so that no part of a
// longer one is left.
std::string without_known(std::string_view text, const std::vector<std::string>& known) {
    std::vector<std::string> needles;
    for (const auto& k : known) {
        std::string_view v = text::trim_ascii(k);
        if (v.size() >= 4) needles.emplace_back(v);
        // A password shown in groups is sent without its blanks.
        std::string packed;
        for (char c : v) {
            if (c != ' ') packed += c;
        }
        if (packed.size() >= 4 && packed.size() != v.size()) needles.push_back(packed);
    }
    std::sort(needles.begin(), needles.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    std::string out(text);
    for (const auto& n : needles) {
        for (auto at = out.find(n); at != std::string::npos; at = out.find(n, at + kHidden.size())) {
            out.replace(at, n.size(), kHidden);
        }
    }
    return out;
}

// Field names whose value is a secret, as headers, query parameters, form
// fields or JSON members write them.
constexpr std::array<std::string_view, 14> kSecretFields = {
    "x-api-key", "x-goog-api-key", "api-key",       "api_key", "apikey", "access_token", "refresh_token",
    "id_token",  "client_secret",  "authorization", "token",   "secret", "password",     "key"};

// "name: value", "name=value" and "\"name\":\"value\"": the value hidden.
std::string without_fields(std::string_view text) {
    const std::string lower = text::lower_ascii(text);
    std::string out;
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::string_view field;
        for (auto name : kSecretFields) {
            if (lower.compare(i, name.size(), name) != 0) continue;
            if (i > 0 && (word_char(text[i - 1]) || text[i - 1] == '.')) continue;
            field = name;
            break;
        }
        if (field.empty()) {
            ++i;
            continue;
        }
        std::size_t j = i + field.size();
        if (j < text.size() && (text[j] == '"' || text[j] == '\'')) ++j;
        while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
        const bool equals = j < text.size() && text[j] == '=';
        const bool colon = j < text.size() && text[j] == ':';
        // "key" alone is a common word: only "key=" names a secret.
        if (!equals && !(colon && field != "key")) {
            i += field.size();
            continue;
        }
        ++j;
        while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '"' || text[j] == '\'')) ++j;
        std::size_t end = j;
        auto value_end = [&](std::size_t from) {
            std::size_t e = from;
            while (e < text.size() && !blank(text[e]) && text[e] != '&' && text[e] != '"' && text[e] != '\'' &&
                   text[e] != ',' && text[e] != ';' && text[e] != '}' && text[e] != ')')
                ++e;
            return e;
        };
        end = value_end(j);
        if (end == j) {
            i = j;
            continue;
        }
        // "Authorization: Bearer x": the scheme stays, the credentials go.
        const std::string scheme = text::lower_ascii(text.substr(j, end - j));
        if (field == "authorization" && (scheme == "bearer" || scheme == "basic" || scheme == "token")) {
            std::size_t k = end;
            while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
            j = k;
            end = value_end(k);
            if (end == j) {
                i = j;
                continue;
            }
        }
        out.append(text.substr(copied, j - copied));
        out += kHidden;
        copied = end;
        i = end;
    }
    out.append(text.substr(copied));
    return out;
}

bool jwt_like(std::string_view core) {
    if (!core.starts_with("eyJ") || core.find('.') == std::string_view::npos) return false;
    return std::all_of(core.begin(), core.end(), [](char c) { return word_char(c) || c == '.' || c == '='; });
}

// "Basic" is also an English word: what follows it is hidden when it reads
// as Base64 credentials, not as a lower-case word.
bool basic_credentials(std::string_view core) {
    if (core.size() < 4 || core.size() % 4 != 0) return false;
    bool plain_word = true;
    for (char c : core) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !(c >= '0' && c <= '9') && c != '+' && c != '/' && c != '=') return false;
        if (!(c >= 'a' && c <= 'z')) plain_word = false;
    }
    return !plain_word;
}

enum class Next { show, bearer, basic };

// Word by word: addresses cut to scheme and host, the word after "Bearer"
// or "Basic", JWTs and key-like words hidden.
std::string without_keyish_words(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    Next hide_next = Next::show;
    while (i < text.size()) {
        if (blank(text[i])) {
            out += text[i++];
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && !blank(text[end])) ++end;
        std::string_view word = text.substr(i, end - i);
        i = end;
        // Punctuation around a word stays as it was.
        std::size_t lead = word.find_first_not_of("\"'([{<");
        if (lead == std::string_view::npos) {
            out += word;
            continue;
        }
        std::size_t tail = word.find_last_not_of("\"')]}>.,;:!?");
        if (tail == std::string_view::npos || tail < lead) {
            out += word;
            continue;
        }
        std::string_view core = word.substr(lead, tail + 1 - lead);
        out += word.substr(0, lead);
        std::string lower = text::lower_ascii(core);
        auto scheme = lower.find("://");
        if (hide_next != Next::show) {
            const bool hidden_already = core == "hidden" && word.substr(0, lead).ends_with('[');
            out += hidden_already || (hide_next == Next::basic && !basic_credentials(core)) ? core : kHidden;
            hide_next = Next::show;
        } else if (scheme != std::string::npos && (lower.starts_with("http") || lower.starts_with("ws"))) {
            // An address keeps its scheme and host only.
            std::size_t host_end = core.find_first_of("/?#", scheme + 3);
            std::string_view host = core.substr(0, host_end);
            if (auto at = host.find('@', scheme + 3); at != std::string_view::npos) {
                out += core.substr(0, scheme + 3);
                out += core.substr(at + 1, (host_end == std::string_view::npos ? core.size() : host_end) - at - 1);
            } else {
                out += host;
            }
        } else {
            bool keyish = lower.starts_with("sk-") || lower.starts_with("sk_") || core.starts_with("AIza") ||
                          lower.starts_with("xai-") || lower.starts_with("gsk_") || jwt_like(core);
            std::size_t run = 0;
            std::size_t longest = 0;
            for (char c : core) {
                run = word_char(c) ? run + 1 : 0;
                longest = std::max(longest, run);
            }
            out += keyish || longest >= 32 ? kHidden : core;
            hide_next = lower == "bearer" ? Next::bearer : lower == "basic" ? Next::basic : Next::show;
        }
        out += word.substr(tail + 1);
    }
    return out;
}

}  // namespace

std::string scrub(std::string_view text, const std::vector<std::string>& known) {
    return without_fields(without_keyish_words(without_known(text, known)));
}

}  // namespace clipwren::secrets
