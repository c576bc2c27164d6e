// The one address rule for sites and AI servers: where a login ends, what a
// plain host is, and where a base address has a query or fragment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/links.hpp"

namespace clipwren::links {
namespace {

TEST(AddressLogin, APasswordWithSlashQuestionOrHashIsStillALogin) {
    struct Case {
        std::string address, without, user, password;
    };
    for (const Case& c : std::vector<Case>{
             {"https://me:pw@blog.example.com/x", "https://blog.example.com/x", "me", "pw"},
             {"https://me:pa/ss@blog.example.com/x", "https://blog.example.com/x", "me", "pa/ss"},
             {"https://me:pa?ss@blog.example.com", "https://blog.example.com", "me", "pa?ss"},
             {"https://me:pa#ss@blog.example.com/wp", "https://blog.example.com/wp", "me", "pa#ss"},
             {"https://me:p%40ss/x@blog.example.com", "https://blog.example.com", "me", "p@ss/x"},
             {"http://me@localhost:8080/", "http://localhost:8080/", "me", ""},
             {"https://user:p@ss@blog.example.com", "https://blog.example.com", "user", "p@ss"},
             {"http://me:pa/ss@[::1]:8080/v1", "http://[::1]:8080/v1", "me", "pa/ss"},
             // A password of digits before a "/", "?" or "#" is no port.
             {"https://admin:1234/SEKA08@blog.example.com/x", "https://blog.example.com/x", "admin", "1234/SEKA08"},
             {"http://admin:2024/LEGX1@localhost:8080", "http://localhost:8080", "admin", "2024/LEGX1"},
             {"https://me:99?x#y@blog.example.com", "https://blog.example.com", "me", "99?x#y"},
             // All before the last "@" of the authority, an "@" in the password too.
             {"https://me:pa/ss@x@blog.example.com/p@q", "https://blog.example.com/p@q", "me", "pa/ss@x"},
             // A port and then an "@" in the path reads as a login too: refused, never stored as one.
             {"https://blog.example.com:8443/@me", "https://me", "blog.example.com", "8443/"},
         }) {
        const auto l = split_login(c.address);
        ASSERT_TRUE(l.has_value()) << c.address;
        EXPECT_EQ(l->address, c.without) << c.address;
        EXPECT_EQ(l->user, c.user) << c.address;
        EXPECT_EQ(l->password, c.password) << c.address;
        EXPECT_EQ(c.without.find(c.password.empty() ? "me@" : c.password), std::string::npos) << c.address;
    }
    // A port, or an "@" in the path or query, is no login.
    for (const std::string address : {"https://medium.example/@writer",
                                      "https://blog.example.com/?by=me@x", "https://blog.example.com", "blog@x",
                                      // An IPv6 host's colons, before a model name with an "@" in the path.
                                      "http://[::1]:8080/v1/models/m@001:generate", "http://[fe80::1]/x@y"}) {
        EXPECT_FALSE(split_login(address).has_value()) << address;
    }
}

TEST(AddressHost, OnlyAPlainHostIsAccepted) {
    for (const std::string address :
         {"https://blog.example.com", "https://blog.example.com:8443/a b?x#y", "http://127.0.0.1:9/v1",
          "http://[::1]:81/", "https://bücher.example.de/", "https://blog%2Dx.example.com", "https://me:pw@host.example/",
          "https://blog.example:1/", "https://blog.example:65535", "http://[::1]:65535/"}) {
        EXPECT_TRUE(plain_host(address)) << address;
    }
    for (const std::string address : {
             "https://", "https:///x", "https://:443", "https://blog example.com", "https://blog\tx.example",
             "https://blog%0A.example", "https://blog%7f.example", "https://blog\u2028.example",
             "https://blog\u2029.example", "https://blog\u0085.example", "https://blog%C2%85.example",
             "https://blog\u00A0.example", "https://blog%C2%A0.example", "https://blog\u3000.example",
             "https://blog\u202E.example", "https://blog%E2%80%AE.example", "https://blog\u2066.example",
             "https://blog\u200B.example", "https://blog\uFEFF.example", "https://blog\u00AD.example",
             "https://blog\".example", "https://blog<x>.example", "https://blog%25.example",
             "https://blog.example:80a", "http://[::1", "http://[::1]x", "http://[zz]/", "no address",
             // A port is 1 to 65535.
             "https://blog.example:0", "https://blog.example:65536/", "https://blog.example:99999",
             "http://[::1]:0/", "http://[::1]:70000/", "https://blog.example:+80",
         }) {
        EXPECT_FALSE(plain_host(address)) << address;
    }
}

TEST(AddressCharacters, NoPartHoldsAControlBidiOrSeparatorCharacter) {
    for (const std::string address : {"https://blog.example/a\u2028b", "https://blog.example/\u202Eexe", "https://b.example/x?\u2066",
                                      "https://b.example/#\u0085", "http://localhost:8080/v1\n", "https://b.example/\u00A0",
                                      "https://b.example/\u200B", "https://b.example/\u3000", "https://me:p\u2029w@b.example"}) {
        EXPECT_TRUE(foreign_character(address)) << address;
    }
    for (const std::string address : {"https://blog.example/a b", "https://bücher.example/über/日本", "http://[::1]:8/v1?x#y"}) {
        EXPECT_FALSE(foreign_character(address)) << address;
    }
}

TEST(AddressScheme, ReadInAnyLetterCase) {
    struct Case {
        std::string typed, read;
    };
    for (const Case& c : std::vector<Case>{{"Https://Blog.Example/P", "https://Blog.Example/P"},
                                           {"HTTP://localhost:8080", "http://localhost:8080"},
                                           {"https://b.example", "https://b.example"},
                                           {"h-t://x", "h-t://x"},
                                           {"no scheme", "no scheme"}}) {
        EXPECT_EQ(lower_scheme(c.typed), c.read) << c.typed;
    }
}

TEST(AddressBase, AQueryOrFragmentAfterTheHost) {
    for (const std::string address : {"https://b.example?x=1", "https://b.example#@evil.example", "https://b.example/p?q",
                                      "https://b.example/#", "https://me:pa?ss@b.example/x?y"}) {
        EXPECT_TRUE(has_query_or_fragment(address)) << address;
    }
    for (const std::string address : {"https://b.example", "https://b.example/wp", "https://me:pa?ss@b.example/x",
                                      "https://me:pa#ss@b.example"}) {
        EXPECT_FALSE(has_query_or_fragment(address)) << address;
    }
}

}  // namespace
}  // namespace clipwren::links
