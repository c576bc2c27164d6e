/*
 * Checks how an AppError is rendered, as a two-key JSON object for the wire, as prefixed text and
 * as a debug string, and that a message comes back unchanged from the JSON.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "error.hpp"

using clipwren::AppError;

TEST(AppError, WireAndTextForms) {
    struct Case {
        AppError e;
        const char* kind;
        const char* text;
    };
    const Case cases[] = {
        {AppError::not_found("job 7"), "not_found", "not found: job 7"},
        {AppError::invalid_input("bad"), "invalid_input", "invalid input: bad"},
        {AppError::invalid_state("job is done, cannot become running"), "invalid_state",
         "invalid state: job is done, cannot become running"},
        {AppError::from_database_error("disk I/O error"), "internal", "internal error: disk I/O error"},
        {AppError::internal(""), "internal", "internal error: "},
    };
    for (const auto& c : cases) {
        auto wire = c.e.to_ipc_error();
        // Comparing dumps of ordered_json makes key order count: "job 7" must give kind, then the
        // message without the "not found: " prefix that text() adds.
        EXPECT_EQ(wire.dump(), nlohmann::ordered_json({{"kind", c.kind}, {"message", c.e.message()}}).dump());
        EXPECT_EQ(wire.begin().key(), "kind");
        EXPECT_EQ(c.e.text(), c.text);
    }
}

TEST(AppError, MessageSurvivesWireForm) {
    // The last two bytes are é in UTF-8; dump() throws by default on invalid UTF-8.
    const std::string msg = "quote \" backslash \\ line\nbreak caf\xC3\xA9";
    auto wire = AppError::internal(msg).to_ipc_error().dump();
    EXPECT_EQ(nlohmann::json::parse(wire)["message"], msg);
    EXPECT_EQ(AppError::not_found("x").debug(), "NotFound(\"x\")");
}
