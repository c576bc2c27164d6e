/*
 * Brings a database up to the list of scripts built into the program, recording each applied
 * script in a table of the database itself. `resolved` pairs every script with a checksum, and
 * `apply` compares that list with the recorded rows before it runs what is absent. Each script is
 * committed together with its record, so a run that stops halfway can be taken up again at the
 * next start. Failures come back as finished message texts.
 */
#include "db/migrations.hpp"

#include <fmt/core.h>
#include <openssl/evp.h>

#include <chrono>
#include <map>

#include "db/sql.hpp"

namespace clipwren::db::migrations {

// Gives the raw digest bytes, not hex, which is why the checksum is bound and read as a blob.
std::string sha384(std::string_view bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha384(), nullptr);
    return std::string(reinterpret_cast<const char*>(out), len);
}

std::vector<Migration> resolved() {
    std::vector<Migration> list;
    for (const Script& s : embedded()) {
        // Only the SQL is hashed. A new description leaves the checksum alone, while a single
        // changed space in a released script makes `apply` refuse databases that already ran it.
        list.push_back({s.version, std::string(s.description), std::string(s.sql), sha384(s.sql)});
    }
    return list;
}

namespace {

// Run at every start, so it has to accept a table that already exists.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    " version BIGINT PRIMARY KEY,"
    " description TEXT NOT NULL,"
    " installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,"
    " success BOOLEAN NOT NULL,"
    " checksum BLOB NOT NULL,"
    " execution_time BIGINT NOT NULL)";

std::string bookkeeping_error(const AppError& e) { return fmt::format("while executing migrations: {}", e.message()); }

Result<void, std::string> apply_one(Conn& conn, const Migration& m) {
    const auto started = std::chrono::steady_clock::now();
    {
        // The transaction covers the script and its record. An early return leaves it uncommitted,
        // so no script takes effect without being recorded.
        auto tx = conn.begin();
        if (!tx.ok()) return err(bookkeeping_error(tx.error()));
        if (auto r = conn.exec(m.sql); !r.ok()) {
            return err(fmt::format("while executing migration {}: {}", m.version, r.error().message()));
        }
        auto record = [&]() -> AppResult<void> {
            // The time is not known until the commit is over, so -1 stands in for it and is
            // replaced below.
            CW_TRY_ASSIGN(auto st, conn.prepare("INSERT INTO schema_migrations (version, description, success, "
                                                "checksum, execution_time) VALUES (?1, ?2, TRUE, ?3, -1)"));
            st.bind(1, m.version).bind(2, m.description).bind_blob(3, m.checksum);
            CW_TRY(st.run());
            // Commits only after the record has been written; a failure of either is reported as a
            // bookkeeping error.
            return tx.value().commit();
        };
        if (auto r = record(); !r.ok()) return err(bookkeeping_error(r.error()));
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    // Runs after the commit, so the nanoseconds stored include it. If this update fails, the start
    // fails too, but the migration stays applied and the next start skips it.
    auto timing = [&]() -> AppResult<void> {
        CW_TRY_ASSIGN(auto st, conn.prepare("UPDATE schema_migrations SET execution_time = ?1 WHERE version = ?2"));
        st.bind(1, static_cast<int64_t>(elapsed.count())).bind(2, m.version);
        return st.run();
    };
    if (auto r = timing(); !r.ok()) return err(bookkeeping_error(r.error()));
    return ok_v;
}

struct Applied {
    std::string checksum;
    bool success = true;
};

// Creates the table when needed, so a new database yields an empty map and every script counts as
// unapplied.
Result<std::map<int64_t, Applied>, std::string> read_applied(Conn& conn) {
    auto rows = [&]() -> AppResult<std::map<int64_t, Applied>> {
        CW_TRY(conn.exec(kCreateTable));
        CW_TRY_ASSIGN(auto st, conn.prepare("SELECT version, checksum, success FROM schema_migrations ORDER BY version"));
        std::map<int64_t, Applied> out;
        while (true) {
            CW_TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            CW_TRY_ASSIGN(int64_t version, st.int64(0));
            CW_TRY_ASSIGN(int64_t success, st.int64(2));
            out[version] = Applied{st.blob(1), success != 0};
        }
        return out;
    }();
    if (!rows.ok()) return err(rows.error().message());
    return std::move(rows).value();
}

}  // namespace

Result<void, std::string> apply(Conn& conn, const std::vector<Migration>& list) {
    CW_TRY_ASSIGN(auto applied, read_applied(conn));
    // apply_one records only TRUE, so a false row needs a decision by hand before anything else is
    // run.
    for (const auto& [version, row] : applied) {
        if (!row.success) {
            return err(fmt::format("migration {} is partially applied; remove its row from the {} table by hand and "
                                   "start again",
                                   version, kTable));
        }
    }
    // Refuses a database that is ahead of the program: with versions 1 to 5 recorded and a list
    // ending at 4, version 5 is unknown and nothing is applied.
    for (const auto& [version, row] : applied) {
        bool known = false;
        for (const auto& m : list) known = known || m.version == version;
        if (!known) return err(fmt::format("migration {} was previously applied but is missing in the resolved migrations", version));
    }
    // Goes in the order of the list and stops at the first failure. Scripts applied before that
    // point stay applied.
    for (const auto& m : list) {
        auto it = applied.find(m.version);
        if (it != applied.end()) {
            if (it->second.checksum != m.checksum) {
                return err(fmt::format("migration {} was previously applied but has been modified", m.version));
            }
            continue;
        }
        CW_TRY(apply_one(conn, m));
    }
    return ok_v;
}

}  // namespace clipwren::db::migrations
