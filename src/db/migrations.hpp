#pragma once
// The fixed, ordered list of schema migrations built into the program, and
// the procedure that brings a database up to date with it.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace clipwren::db {
class Conn;
}

namespace clipwren::db::migrations {

// One script as compiled in from migrations/ (ascending versions).
struct Script {
    int64_t version;
    std::string_view description;
    std::string_view sql;
};
std::span<const Script> embedded();

struct Migration {
    int64_t version = 0;
    std::string description;
    std::string sql;
    std::string checksum;  // the 48 raw bytes of the script's SHA-384 digest
};

// The program's list with checksums, ascending by version.
std::vector<Migration> resolved();

std::string sha384(std::string_view bytes);

// The table in which applied migrations are recorded.
inline constexpr std::string_view kTable = "schema_migrations";

// Applies the migrations of `list` that the database has not recorded, in
// version order; refuses a record that does not match the list. The message
// on failure is the one the program stops with.
Result<void, std::string> apply(Conn& conn, const std::vector<Migration>& list);

}  // namespace clipwren::db::migrations
