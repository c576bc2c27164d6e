// Settings: one JSON text per key, stored as its writer passed it.
#include "db/mod.hpp"
#include "db/sql.hpp"

namespace clipwren::db {

// An unknown key gives an empty optional, whereas a stored NULL is an error, because text()
// refuses NULL.
AppResult<std::optional<std::string>> Db::get_setting(std::string_view key) const {
    CW_TRY_ASSIGN(auto conn, connect());
    CW_TRY_ASSIGN(auto st, conn.prepare("SELECT value_json FROM settings WHERE key = ?1"));
    st.bind(1, key);
    return st.first([](const Stmt& row) { return row.text(0); });
}

// Insert and overwrite are one statement, so no separate lookup can go stale in between. The text
// is stored unparsed, so valid JSON is the caller's duty.
AppResult<void> Db::set_setting(std::string_view key, std::string_view value_json) const {
    CW_TRY_ASSIGN(auto conn, connect());
    CW_TRY_ASSIGN(auto st, conn.prepare("INSERT INTO settings (key, value_json) VALUES (?1, ?2) "
                                        "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json"));
    st.bind(1, key).bind(2, value_json);
    return st.run();
}

}  // namespace clipwren::db
