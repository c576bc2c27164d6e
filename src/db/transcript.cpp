// The transcript rows of a job; the full-text index follows them by triggers.
#include "db/mod.hpp"
#include "db/sql.hpp"
#include "writing/transcript.hpp"

namespace clipwren::db {

// Deletes the job's old rows and inserts the new ones in one transaction, so a failed insert
// brings the old transcript back. An empty vector just clears the job.
AppResult<void> Db::replace_transcript(const std::string& job_id,
                                       const std::vector<writing::transcript::Segment>& segments) const {
    CW_TRY_ASSIGN(auto conn, connect());
    return conn.transaction([&]() -> AppResult<void> {
        CW_TRY_ASSIGN(auto del, conn.prepare("DELETE FROM transcript_segments WHERE job_id = ?1"));
        del.bind(1, job_id);
        CW_TRY(del.run());
        CW_TRY_ASSIGN(auto ins, conn.prepare("INSERT INTO transcript_segments (job_id, start_ms, end_ms, text) "
                                             "VALUES (?1, ?2, ?3, ?4)"));
        for (const auto& s : segments) {
            ins.bind(1, job_id).bind(2, s.start_ms).bind(3, s.end_ms).bind(4, s.text);
            CW_TRY(ins.run());
            // A finished statement must be reset before its next run; the kept bindings are all
            // overwritten on the next pass.
            CW_TRY(ins.reset());
        }
        return ok_v;
    });
}

}  // namespace clipwren::db
