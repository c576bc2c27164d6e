// Outbox rows.
#include "db/outbox.hpp"

#include "db/mod.hpp"
#include "db/scheduled.hpp"
#include "db/sql.hpp"

namespace clipwren::db::outbox {

namespace {

// The order here must match the arguments in read_row, which takes the columns by position. The
// text ends at the table name, so a query only adds its own WHERE and ORDER BY.
constexpr std::string_view kColumns =
    "SELECT id, job_id, target_id, target_kind, address, scheduled_id, status_asked, run_at, author, floor, identity, "
    "pictures, idempotency_key, state, remote_id, link, message, created_at, settled_at FROM outbox";

// Turns the current result row into an OutboxRow. If a column fails to decode, its error is
// returned and the partly filled row is dropped.
AppResult<OutboxRow> read_row(const Stmt& st) {
    OutboxRow r;
    CW_TRY(st.columns(r.id, r.job_id, r.target_id, r.target_kind, r.address, r.scheduled_id, r.status_asked, r.run_at,
                      r.author, r.floor, r.identity, r.pictures, r.idempotency_key, r.state, r.remote_id, r.link,
                      r.message, r.created_at, r.settled_at));
    return r;
}

}  // namespace

AppResult<void> insert(const Db& db, const OutboxRow& r) {
    CW_TRY_ASSIGN(auto conn, db.connect());
    // The row is what a later start trusts about a request that may have
    // reached the site: on disk before the request goes out.
    CW_TRY(conn.exec("PRAGMA synchronous = FULL"));
    CW_TRY_ASSIGN(auto st, conn.prepare("INSERT INTO outbox (id, job_id, target_id, target_kind, address, "
                                        "scheduled_id, status_asked, run_at, author, floor, identity, pictures, "
                                        "idempotency_key, state, remote_id, link, message, created_at, settled_at) "
                                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
                                        "?16, ?17, ?18, ?19)"));
    // The numbers follow the column list of the INSERT above. A failed bind is kept in the
    // statement and comes back from run(), so the chain needs no checks of its own.
    st.bind(1, r.id)
        .bind(2, r.job_id)
        .bind(3, r.target_id)
        .bind(4, r.target_kind)
        .bind(5, r.address)
        .bind(6, r.scheduled_id)
        .bind(7, r.status_asked)
        .bind(8, r.run_at)
        .bind(9, r.author)
        .bind(10, r.floor)
        .bind(11, r.identity)
        .bind(12, r.pictures)
        .bind(13, r.idempotency_key)
        .bind(14, r.state)
        .bind(15, r.remote_id)
        .bind(16, r.link)
        .bind(17, r.message)
        .bind(18, r.created_at)
        .bind(19, r.settled_at);
    return st.run();
}

AppResult<std::optional<OutboxRow>> get(const Db& db, std::string_view id) {
    CW_TRY_ASSIGN(auto conn, db.connect());
    CW_TRY_ASSIGN(auto st, conn.prepare(std::string(kColumns) + " WHERE id = ?1"));
    st.bind(1, id);
    return st.first(read_row);
}

// The two states are those OutboxRow::open() accepts. Another open state would have to be added
// there, here, in all_open and in settle.
AppResult<std::vector<OutboxRow>> open_tries(const Db& db, std::string_view job_id, std::string_view target_id) {
    CW_TRY_ASSIGN(auto conn, db.connect());
    CW_TRY_ASSIGN(auto st, conn.prepare(std::string(kColumns) +
                                        " WHERE job_id = ?1 AND target_id = ?2 AND state IN ('sending', 'unknown') "
                                        "ORDER BY created_at DESC"));
    st.bind(1, job_id).bind(2, target_id);
    return st.all(read_row);
}

// The state is not tested, so the try returned may already be settled.
AppResult<std::optional<OutboxRow>> latest_for_scheduled(const Db& db, std::string_view scheduled_id) {
    CW_TRY_ASSIGN(auto conn, db.connect());
    CW_TRY_ASSIGN(auto st, conn.prepare(std::string(kColumns) +
                                        " WHERE scheduled_id = ?1 ORDER BY created_at DESC LIMIT 1"));
    st.bind(1, scheduled_id);
    return st.first(read_row);
}

// Oldest first, the reverse of open_tries.
AppResult<std::vector<OutboxRow>> all_open(const Db& db) {
    CW_TRY_ASSIGN(auto conn, db.connect());
    CW_TRY_ASSIGN(auto st, conn.prepare(std::string(kColumns) +
                                        " WHERE state IN ('sending', 'unknown') ORDER BY created_at"));
    return st.all(read_row);
}

// The state test is part of the UPDATE, so once a try has a final state a second call changes
// nothing and returns false, as does an unknown id. Passing "unknown" leaves the row open to a
// later call.
AppResult<bool> settle(const Db& db, std::string_view id, std::string_view state, std::optional<int64_t> remote_id,
                       std::optional<std::string_view> link, std::optional<std::string_view> message) {
    CW_TRY_ASSIGN(auto conn, db.connect());
    // COALESCE keeps the stored remote_id and link when the argument is empty, but message is
    // overwritten even then. With remote_id 42 and neither link nor message, the row gets 42,
    // keeps its link and loses its message.
    CW_TRY_ASSIGN(auto st, conn.prepare("UPDATE outbox SET state = ?2, remote_id = COALESCE(?3, remote_id), "
                                        "link = COALESCE(?4, link), message = ?5, settled_at = ?6 "
                                        "WHERE id = ?1 AND state IN ('sending', 'unknown')"));
    st.bind(1, id).bind(2, state).bind(3, remote_id).bind(4, link).bind(5, message).bind(6, scheduled::now_ms());
    CW_TRY(st.run());
    return conn.changes() == 1;
}

}  // namespace clipwren::db::outbox
