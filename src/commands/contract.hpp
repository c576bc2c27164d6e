#pragma once
// The command contract: every command's name, wire arguments, result type,
// whether it runs as a background task, and its one-line description, in the
// order of registration. The page's typed bindings are made from the same text.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace clipwren::commands {

struct Description {
    std::string name;
    std::vector<std::pair<std::string, std::string>> args;  // wire key, type
    std::string result;
    bool background = true;
    std::string doc;
};

// The contract file's exact text.
std::string_view contract_text();

// The descriptions, read once from the contract text.
const std::vector<Description>& descriptions();

// The description of one command, or nullptr.
const Description* describe(std::string_view name);

}  // namespace clipwren::commands
