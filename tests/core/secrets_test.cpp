// The one scrubber for text from providers and sites that becomes a message.
#include <gtest/gtest.h>

#include "util/secrets.hpp"

namespace clipwren {
namespace {

TEST(Secrets, WhatIsRemovedAndWhatStays) {
    struct Case {
        std::string text, expected;
    };
    const Case cases[] = {
        // Addresses keep scheme and host; known key prefixes and long key-like words go.
        {"HTTP 500: see https://user:pw@api.example.com:8443/v1/a?key=AIzaSy123 now.",
         "HTTP 500: see https://api.example.com:8443 now."},
        {"sent Authorization: Bearer abc.def, (sk-proj-1234) and 0123456789abcdef0123456789abcdef!",
         "sent Authorization: Bearer [hidden], ([hidden]) and [hidden]!"},
        {"model gpt-4o-mini is over capacity", "model gpt-4o-mini is over capacity"},
        // Field values, as headers, parameters and JSON write them.
        {"got x-api-key: q1w2e3 from you", "got x-api-key: [hidden] from you"},
        {"X-Api-Key:q1w2e3", "X-Api-Key:[hidden]"},
        {"query api_key=q1w2e3&x=1", "query api_key=[hidden]&x=1"},
        {R"({"password":"hunter2","user":"me"})", R"({"password":"[hidden]","user":"me"})"},
        {"token=abc; secret: xyz", "token=[hidden]; secret: [hidden]"},
        {"Authorization: Basic dTpw was refused", "Authorization: Basic [hidden] was refused"},
        {"authorization=Bearer t0k", "authorization=Bearer [hidden]"},
        // Basic credentials and JWTs anywhere.
        {"login Basic YWRtaW46cHc= failed", "login Basic [hidden] failed"},
        {"the Basic plan has no access", "the Basic plan has no access"},
        {"jwt eyJhbGciOiJub25lIn0.eyJzdWIiOiIxIn0. expired", "jwt [hidden]. expired"},
        // A common word "key" with a colon is text.
        {"missing key: title", "missing key: title"},
        {"monkey=banana", "monkey=banana"},
    };
    for (const auto& c : cases) EXPECT_EQ(secrets::scrub(c.text), c.expected) << c.text;
}

TEST(Secrets, TheSecretsInUseAreRemovedWhereverTheyStand) {
    EXPECT_EQ(secrets::scrub("bad key k3y9 (k3y9k3y9)", {"k3y9"}), "bad key [hidden] ([hidden][hidden])");
    EXPECT_EQ(secrets::scrub("pw abcd efgh or abcdefgh", {"abcd efgh"}), "pw [hidden] or [hidden]");
    // Too short to tell from text: left to the other rules.
    EXPECT_EQ(secrets::scrub("a b c", {"a"}), "a b c");
    EXPECT_EQ(secrets::scrub("Bearer s3cr3t-value", {"s3cr3t-value"}), "Bearer [hidden]");
}

}  // namespace
}  // namespace clipwren
