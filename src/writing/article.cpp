#include "writing/article.hpp"

#include <nlohmann/json.hpp>

namespace clipwren::writing::article {

namespace {

using nlohmann::json;

Result<std::string, std::string> text_field(const json& obj, const char* key, const char* where) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::string();
    if (!it->is_string()) return err(std::string(where) + "." + key + ": invalid type: " + it->type_name() +
                                     ", expected a string");
    return it->get<std::string>();
}

}  // namespace

Result<Article, std::string> parse(std::string_view json_text) {
    json j;
    try {
        j = json::parse(json_text);
    } catch (const std::exception& e) {
        return err(std::string(e.what()));
    }
    if (!j.is_object()) return err(std::string("invalid type: ") + j.type_name() + ", expected an article object");
    Article a;
    if (auto s = j.find("seo"); s != j.end() && !s->is_null()) {
        if (!s->is_object()) return err(std::string("seo: invalid type: ") + s->type_name() + ", expected an object");
        Seo seo;
        auto title = text_field(*s, "meta_title", "seo");
        auto desc = text_field(*s, "meta_description", "seo");
        auto slug = text_field(*s, "slug", "seo");
        for (auto* r : {&title, &desc, &slug}) {
            if (!r->ok()) return err(r->error());
        }
        seo.meta_title = title.value();
        seo.meta_description = desc.value();
        seo.slug = slug.value();
        if (auto k = s->find("keywords"); k != s->end() && !k->is_null()) {
            if (!k->is_array()) return err(std::string("seo.keywords: invalid type: ") + k->type_name() + ", expected a list");
            for (const auto& w : *k) {
                if (!w.is_string()) return err(std::string("seo.keywords: invalid type: ") + w.type_name() +
                                               ", expected a string");
                seo.keywords.push_back(w.get<std::string>());
            }
        }
        a.seo = std::move(seo);
    }
    if (auto f = j.find("faq"); f != j.end() && !f->is_null()) {
        if (!f->is_array()) return err(std::string("faq: invalid type: ") + f->type_name() + ", expected a list");
        for (const auto& item : *f) {
            if (!item.is_object()) return err(std::string("faq: invalid type: ") + item.type_name() + ", expected an object");
            auto q = text_field(item, "question", "faq");
            auto ans = text_field(item, "answer", "faq");
            if (!q.ok()) return err(q.error());
            if (!ans.ok()) return err(ans.error());
            a.faq.push_back({q.value(), ans.value()});
        }
    }
    return a;
}

}  // namespace clipwren::writing::article
