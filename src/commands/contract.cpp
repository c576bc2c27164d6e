/*
 * Parses the compiled-in contract text on first use and keeps the result for the life of the
 * program, so the references and pointers handed out by the lookups stay valid.
 */
#include "commands/contract.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace clipwren::commands {

namespace {

std::vector<Description> read_contract() {
    // The text is compiled in, so a fault here is a build fault, not a user's.
    auto doc = nlohmann::json::parse(contract_text());
    std::vector<Description> out;
    for (const auto& c : doc.at("commands")) {
        Description d;
        d.name = c.at("name").get<std::string>();
        for (const auto& a : c.at("args")) d.args.emplace_back(a.at(0).get<std::string>(), a.at(1).get<std::string>());
        d.result = c.at("result").get<std::string>();
        // A command that leaves this key out runs in the background; the other keys are read with
        // at(), which throws when one is absent.
        d.background = c.value("background", true);
        d.doc = c.at("doc").get<std::string>();
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace

const std::vector<Description>& descriptions() {
    static const std::vector<Description> all = read_contract();
    return all;
}

const Description* describe(std::string_view name) {
    for (const auto& d : descriptions()) {
        if (d.name == name) return &d;
    }
    return nullptr;
}

}  // namespace clipwren::commands
