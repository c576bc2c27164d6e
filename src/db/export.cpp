// Export target rows.
#include "db/export.hpp"

#include <nlohmann/json.hpp>

#include "db/mod.hpp"
#include "db/sql.hpp"

namespace clipwren::db {

namespace {

// Stores the targets that articles can be exported to, with reading, saving and deleting by id and
// a list sorted by name. Each Db method opens its own connection and runs a single statement. Both
// reads start from this column list and build their rows with read_target, which takes the columns
// by position, so the two must change together.
constexpr std::string_view kTargetColumns = "SELECT id, kind, name, base_url, username, config_json FROM export_targets";

AppResult<ExportTarget> read_target(const Stmt& st) {
    ExportTarget t;
    CW_TRY(st.columns(t.id, t.kind, t.name, t.base_url, t.username, t.config_json));
    return t;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ExportTarget& t) {
    j = nlohmann::ordered_json::object();
    j["id"] = t.id;
    j["kind"] = t.kind;
    j["name"] = t.name;
    j["base_url"] = t.base_url;
    j["username"] = t.username;
    // The configuration goes out as a string holding its text, not as a nested object, and as null
    // when there is none.
    j["config_json"] = t.config_json ? nlohmann::ordered_json(*t.config_json) : nullptr;
}

// An unknown id gives an empty optional and no error, so the caller decides what a missing target
// means.
AppResult<std::optional<ExportTarget>> Db::get_export_target(std::string_view id) const {
    CW_TRY_ASSIGN(auto conn, connect());
    CW_TRY_ASSIGN(auto st, conn.prepare(std::string(kTargetColumns) + " WHERE id = ?1"));
    st.bind(1, id);
    return st.first(read_target);
}

AppResult<std::vector<ExportTarget>> Db::list_export_targets() const {
    CW_TRY_ASSIGN(auto conn, connect());
    CW_TRY_ASSIGN(auto st, conn.prepare(std::string(kTargetColumns) + " ORDER BY name"));
    return st.all(read_target);
}

// Inserts the target or, if its id exists, overwrites every other column. Callers must pass the
// complete row: an empty config_json clears the stored one.
AppResult<void> Db::upsert_export_target(const ExportTarget& t) const {
    CW_TRY_ASSIGN(auto conn, connect());
    CW_TRY_ASSIGN(auto st, conn.prepare("INSERT INTO export_targets (id, kind, name, base_url, username, config_json) "
                                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(id) DO UPDATE SET kind = ?2, "
                                        "name = ?3, base_url = ?4, username = ?5, config_json = ?6"));
    st.bind(1, t.id).bind(2, t.kind).bind(3, t.name).bind(4, t.base_url).bind(5, t.username).bind(6, t.config_json);
    return st.run();
}

// Deleting an id that has no row succeeds too, as the number of deleted rows is not checked.
AppResult<void> Db::delete_export_target(std::string_view id) const {
    CW_TRY_ASSIGN(auto conn, connect());
    CW_TRY_ASSIGN(auto st, conn.prepare("DELETE FROM export_targets WHERE id = ?1"));
    st.bind(1, id);
    return st.run();
}

}  // namespace clipwren::db
