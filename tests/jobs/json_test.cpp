/*
 * Holds the JSON reader and writer to exact results: error wording with line and column, number
 * kinds, member order and output bytes. A small record is read both from text, where errors carry
 * a position, and from an already parsed tree, where they do not. Later tests feed the same
 * strings to the quick paths and to the ordinary parse or dump and require equal outcomes, so the
 * ordinary functions serve as the reference.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include "util/json.hpp"
#include "util/json_scan.hpp"
#include "util/text.hpp"

namespace json = clipwren::json;
using clipwren::Result;

namespace {

struct Pair {
    std::string name;
    std::optional<std::uint32_t> count;
    bool flag = false;
};

Result<void, json::Error> read_name(const json::Reader& r, const json::Value& v, Pair& p) {
    CW_TRY_ASSIGN(p.name, json::read_string(r, v));
    return clipwren::ok_v;
}
Result<void, json::Error> read_count(const json::Reader& r, const json::Value& v, Pair& p) {
    // A null gives an empty count; other values go through read_u32, so 4294967295 is the largest
    // that passes.
    CW_TRY_ASSIGN(p.count, json::read_optional<std::uint32_t>(r, v, json::read_u32));
    return clipwren::ok_v;
}
Result<void, json::Error> read_flag(const json::Reader& r, const json::Value& v, Pair& p) {
    CW_TRY_ASSIGN(p.flag, json::read_bool(r, v));
    return clipwren::ok_v;
}

// The first flag says whether the field must be present in the object form, the second whether it
// must be present in the array form. So {"name":"a"} is enough as an object, while ["a"] fails for
// want of count and ["a",null] passes without flag. The order of the rows is the order of the
// array's elements.
constexpr json::Field<Pair> kPairFields[] = {
    {{"name", true, true}, read_name},
    {{"count", false, true}, read_count},
    {{"flag", false, false}, read_flag},
};

json::JsonResult<Pair> read_pair(const json::Reader& r, const json::Value& v) {
    // Starts from the defaults, so an absent count stays empty and an absent flag stays false.
    Pair p;
    CW_TRY(json::read_record(r, v, "Pair", kPairFields, p));
    return p;
}

// Gives "ok" or the full error text, so that good and bad inputs fit in one table of cases.
std::string text_error(std::string_view text) {
    auto r = json::read_text<Pair>(text, read_pair);
    return r.ok() ? "ok" : r.error().text();
}

// The text is parsed by the library first, which throws on bad syntax and drops repeated keys.
// Cases for this helper must therefore be well formed, and duplicates can be tested from text
// alone.
std::string argument_error(std::string_view text) {
    auto v = json::from_nlohmann(nlohmann::json::parse(text));
    auto r = read_pair(json::Reader::for_argument(), v);
    return r.ok() ? "ok" : r.error().text();
}

}  // namespace

TEST(JsonReader, RecordErrorsFromText) {
    // Columns count from 1 and name the last byte taken in when the error is found. In the
    // repeated name case the second "name" fills columns 13 to 18, so the error is at 18, its
    // closing quote. For -1 the number fills 21 and 22, giving 22. Empty input has no byte to
    // point at and reports column 0.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"name":"a"})", "ok"},
        {R"({"name":"a","other":[1,{"x":2}],"other":3})", "ok"},  // unknown members, even repeated
        {"{}", "missing field `name` at line 1 column 2"},
        {"{\n  \"flag\": true\n}", "missing field `name` at line 3 column 1"},
        {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
        {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
        {R"({"name":"a","count":2.5})", "invalid type: floating point `2.5`, expected u32 at line 1 column 23"},
        {R"({"name":"a","count":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
        {R"({"name":"a","count":4294967295})", "ok"},
        {R"({"name":"a","flag":null})", "invalid type: null, expected a boolean at line 1 column 23"},
        {R"({"name":"a","count":null})", "ok"},
        {R"(["a"])", "invalid length 1, expected struct Pair with 3 elements at line 1 column 5"},
        {R"(["a",null])", "ok"},
        {R"(["a",null,true])", "ok"},
        {R"(["a",null,true,4])", "trailing characters at line 1 column 16"},
        {R"("a")", "invalid type: string \"a\", expected struct Pair at line 1 column 3"},
        {R"({"name":"a"} x)", "trailing characters at line 1 column 14"},
        {" \t\r\n{\"name\":\"a\"} \n", "ok"},
        {"\xEF\xBB\xBF{\"name\":\"a\"}", "expected value at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
    };
    for (auto [text, want] : cases) EXPECT_EQ(text_error(text), want) << text;
}

TEST(JsonReader, RecordErrorsFromArguments) {
    // Without a text there is no position. A surplus element is also worded differently: here the
    // whole length, 4, is known and reported, where the text reader stops at the fourth element
    // with "trailing characters".
    const std::pair<const char*, const char*> cases[] = {
        {"{}", "missing field `name`"},
        {R"(["a",null,true,4])", "invalid length 4, expected fewer elements in array"},
        {R"([])", "invalid length 0, expected struct Pair with 3 elements"},
        {R"({"name":true})", "invalid type: boolean `true`, expected a string"},
        {"[1]", "invalid type: integer `1`, expected a string"},
    };
    for (auto [text, want] : cases) EXPECT_EQ(argument_error(text), want) << text;
}

TEST(JsonReader, SyntaxErrorsCarryTheirPosition) {
    for (const char* text : {"", "{", "{\"name\":}", "[1,]", "{\"a\" 1}", "nul", "\"\xff\""}) {
        auto r = json::parse(text);
        ASSERT_FALSE(r.ok()) << text;
        // The position is an optional, so it is checked by itself before the text built from it.
        ASSERT_TRUE(r.error().position.has_value()) << text;
        EXPECT_NE(r.error().text().find(" at line 1 column "), std::string::npos) << r.error().text();
        // The library's own exception texts begin with a "[json.exception..." tag, which must not
        // reach the caller.
        EXPECT_EQ(r.error().text().find("json.exception"), std::string::npos) << r.error().text();
    }
}

TEST(JsonReader, NothingAfterTheValueNotEvenANul) {
    using namespace std::string_literals;
    // The s suffix keeps the embedded NUL bytes as part of the string; a plain literal turned into
    // a string would end at the first one and the case would test nothing.
    for (const std::string text : {"123\0"s, "{}\0{}"s, "[1]\0"s, "\"a\0b\""s}) {
        auto r = json::parse(text);
        EXPECT_FALSE(r.ok()) << text.size();
    }
    auto r = json::parse("123\0"s);
    ASSERT_FALSE(r.ok());
    // The digits fill columns 1 to 3, so column 4 is the NUL itself.
    EXPECT_EQ(r.error().text(), "trailing characters at line 1 column 4");
    EXPECT_TRUE(json::parse(" 123 \n").ok());
}

TEST(JsonReader, ErrorTextsAreUtf8WhateverTheInput) {
    // A syntax error quotes what was last read, which here includes stray or cut off multibyte
    // sequences: \xe2\x82 is the first two bytes of a three byte character. The message has to
    // stay valid UTF-8 all the same.
    for (const char* text : {"\"\xff\x01\"", "[\xc3", "tr\xe2\x82", "{\"k\": \xf5}"}) {
        auto r = json::parse(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_TRUE(clipwren::text::valid_utf8(r.error().text())) << r.error().text();
    }
}

TEST(JsonReader, DepthLimit) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(json::parse(nested(127)).ok());
    // Arrays 127 deep pass and the next level fails, so the error is at column 128, the 128th
    // opening bracket, before any closing one is read.
    auto deep = json::parse(nested(128));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, ArgumentsNestedTooDeeplyAreCut) {
    const int depth = 20000;
    // Far deeper than the text reader allows, so the limit has to be applied by the conversion
    // from the library's tree.
    auto deep = nlohmann::json::parse(std::string(depth, '[') + std::string(depth, ']'));
    json::Value v = json::from_nlohmann(deep);
    int levels = 0;
    const json::Value* at = &v;
    // Walks down with a pointer instead of recursion, counting the arrays that still hold an
    // element.
    while (at->is_array() && !at->items().empty()) {
        at = &at->items().front();
        ++levels;
    }
    EXPECT_EQ(levels, json::kDefaultMaxDepth);
    // What lay below the limit is replaced by null, not reported as an error.
    EXPECT_TRUE(at->is_null());
}

TEST(JsonReader, TreeKeepsOrderRepeatsAndKinds) {
    // The members come back as a list in text order, so both "b" entries survive at places 0 and
    // 2; refusing duplicates is left to the record reader.
    auto r = json::parse(R"({"b":1,"a":[true,-2,18446744073709551615,1.5e3,"x\u00e9"],"b":null})");
    ASSERT_TRUE(r.ok()) << r.error().text();
    const auto& m = r.value().members();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].key, "b");
    EXPECT_EQ(m[2].key, "b");
    EXPECT_TRUE(m[2].value.is_null());
    const auto& items = m[1].value.items();
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(json::describe(items[0]), "boolean `true`");
    EXPECT_EQ(json::describe(items[1]), "integer `-2`");
    // One below 2 to the power 64: too large for a signed 64-bit integer, yet kept exact as an
    // unsigned one.
    EXPECT_EQ(json::describe(items[2]), "integer `18446744073709551615`");
    // An exponent makes the number floating, even though 1.5e3 is a whole value.
    EXPECT_EQ(json::describe(items[3]), "floating point `1500.0`");
    EXPECT_EQ(items[4].as_string(), "x\xc3\xa9");
    EXPECT_EQ(json::describe(m[1].value), "sequence");
    EXPECT_EQ(json::describe(r.value()), "map");
}

TEST(JsonReader, Variants) {
    constexpr std::array<std::string_view, 2> two = {"thorough", "fast"};
    constexpr std::array<std::string_view, 3> three = {"off", "blur", "logo"};
    // Gives the index of the matched name as text, or the error, so both can be compared as
    // strings.
    auto arg = [](const char* text, std::span<const std::string_view> names) {
        auto r = json::read_variant(json::Reader::for_argument(), json::from_nlohmann(nlohmann::json::parse(text)),
                                    names);
        return r.ok() ? std::to_string(r.value()) : r.error().text();
    };
    EXPECT_EQ(arg(R"("fast")", two), "1");
    // A name may also come as an object whose one key is the name and whose value is null. Other
    // values under the key are refused, as {"fast":1} shows below.
    EXPECT_EQ(arg(R"({"thorough":null})", two), "0");
    // Names match byte for byte: neither case nor a leading blank is forgiven.
    EXPECT_EQ(arg(R"("Fast")", two), "unknown variant `Fast`, expected `thorough` or `fast`");
    EXPECT_EQ(arg(R"(" fast")", two), "unknown variant ` fast`, expected `thorough` or `fast`");
    // Two names are joined with "or"; a longer list is worded "one of".
    EXPECT_EQ(arg(R"("none")", three), "unknown variant `none`, expected one of `off`, `blur`, `logo`");
    EXPECT_EQ(arg(R"({"thorough":null,"fast":null})", two), "invalid value: map, expected map with a single key");
    EXPECT_EQ(arg(R"({})", two), "invalid value: map, expected map with a single key");
    EXPECT_EQ(arg(R"({"fast":1})", two), "invalid type: integer `1`, expected unit");
    EXPECT_EQ(arg(R"({"slow":null})", two), "unknown variant `slow`, expected `thorough` or `fast`");
    EXPECT_EQ(arg("1", two), "invalid type: integer `1`, expected string or map");
    EXPECT_EQ(arg("null", two), "invalid type: null, expected string or map");
    EXPECT_EQ(arg("[]", two), "invalid type: sequence, expected string or map");
    EXPECT_EQ(arg("false", two), "invalid type: boolean `false`, expected string or map");
}

TEST(JsonReader, StringMapKeepsTheLastOfARepeatedKey) {
    // A string map lets the later "b" replace the earlier one, where a record would fail with a
    // duplicate field.
    auto r = json::read_text<std::map<std::string, std::string>>(R"({"b":"1","a":"2","b":"3"})", json::read_string_map);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
    auto bad = json::read_text<std::map<std::string, std::string>>(R"({"a":1})", json::read_string_map);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), "invalid type: integer `1`, expected a string at line 1 column 6");
}

TEST(JsonWriter, EscapesOnlyWhatItMust) {
    nlohmann::ordered_json j;
    j["t"] = std::string("q\"b\\\b\f\n\r\t\x01\x1f\xc3\xa9/\x7f");
    // The slash, the byte 0x7f and the UTF-8 bytes stay as they are; control bytes without a short
    // form become four lower-case hex digits.
    EXPECT_EQ(json::dump(j), "{\"t\":\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\xc3\xa9/\x7f\"}");
    // The library's default dump throws on invalid UTF-8, so json::dump has to deal with it in
    // some other way.
    nlohmann::json bad = std::string("a\xff");
    EXPECT_NO_THROW(json::dump(bad));
}

// The pieces written straight into a string's room come out as the library
// writes the same values, after whatever the string held, however often the
// string has to grow.
TEST(JsonWriter, PiecesAgreeWithTheLibraryAsTheStringGrows) {
    const std::string texts[] = {
        "",
        "plain",
        "q\"b\\\b\f\n\r\t\x01\x1f\x7f/",
        std::string(3000, '\x01'),  // each byte six on the way out
        "\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80",
        "a\xff\xc3b\xed\xa0\x80\xf4\x90\x80\x80",
        std::string("nul\0in", 6),
        std::string(70000, 'x'),
    };
    // With a prefix present, the writer must append after what the string held and leave it
    // untouched.
    for (const std::string& prefix : {std::string(), std::string("[held]")}) {
        std::string out = prefix;
        std::string want = prefix;
        {
            // The writer lives in a block of its own, so it is finished and gone before the string
            // is compared.
            json::TextOut writer(out);
            // One round adds more than 88000 bytes, 18002 for the escaped control bytes and 70002
            // for the long plain text, so later rounds have to grow a string that is already
            // large.
            for (int round = 0; round < 3; ++round) {
                for (const std::string& t : texts) {
                    writer.string(t);
                    want += json::dump(nlohmann::json(t));
                    writer.raw(',');
                    want += ',';
                }
            }
            writer.key("k");
            // The second argument goes out unescaped right behind the closing quote, so "v" and
            // "]" come out as "v"].
            writer.plain_string("v", "]");
            want += R"("k":"v"])";
        }
        EXPECT_EQ(out, want);
    }
    // Finite values use the fewest digits that read back to the same double and keep a mark of
    // being floating, so zero is 0.0. JSON has no infinity or NaN, so both become null.
    const std::pair<double, const char*> numbers[] = {
        {0.0, "0.0"}, {-0.0, "-0.0"}, {1e21, "1e+21"}, {0.1 + 0.2, "0.30000000000000004"},
        {5e-324, "5e-324"}, {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
        {INFINITY, "null"}, {NAN, "null"},
    };
    for (auto [d, want] : numbers) {
        std::string out;
        json::append_double(out, d);
        EXPECT_EQ(out, want);
    }
    std::string ints;
    // The smallest value has no positive counterpart in 64 bits, so it cannot be written by
    // negating it first. The two numbers stand end to end because each call appends.
    json::append_int(ints, INT64_MIN);
    json::append_int(ints, INT64_MAX);
    EXPECT_EQ(ints, "-92233720368547758089223372036854775807");
}

// Strings are read and written eight bytes at a time, the last few on
// their own: one unusual byte at every place of every length up to three
// words must be met where it is, by the writer and by both quick readers.
TEST(JsonWriter, AnUnusualByteAtEveryPlaceOfEveryLength) {
    const std::string unusual[] = {"\"", "\\", std::string(1, '\0'), "\x01", "\x1f", " ", "\x7f",
                                   "\xc3\xa9", "\xe2\x82\xac", "\xff", "\xc3"};
    for (std::size_t length = 0; length <= 24; ++length) {
        // The last round, with at equal to length, replaces nothing and so covers the plain text
        // of that length.
        for (std::size_t at = 0; at <= length; ++at) {
            for (const std::string& odd : unusual) {
                std::string text(length, 'a');
                // One byte gives way to one or more, so a text of length 24 can grow to 26 bytes.
                if (at < length) text.replace(at, 1, odd);
                // Names the failing case: 8/7/34 is length 8, place 7, and a quote, whose byte
                // value is 34.
                const std::string where = std::to_string(length) + "/" + std::to_string(at) + "/" +
                                          std::to_string(static_cast<unsigned char>(odd[0]));

                std::string written;
                json::append_string(written, text);
                const std::string want = json::dump(nlohmann::json(text));
                ASSERT_EQ(written, want) << where;

                // Read back, escapes and all, as the library reads it.
                auto quick = json::detail::parse_unlocated(written);
                auto library = json::parse(written);
                ASSERT_EQ(quick.ok(), library.ok()) << where;
                if (quick.ok()) EXPECT_EQ(quick.value().as_string(), library.value().as_string()) << where;

                // The bytes as they stand between quotes: refused where they must be.
                const std::string quoted = "\"" + text + "\"";
                auto raw_quick = json::detail::parse_unlocated(quoted);
                auto raw_library = json::parse(quoted);
                // A quote in the middle ends the string early and leaves bytes behind it, a
                // control byte may not stand bare, and a lone \xff is not UTF-8. Both readers must
                // come to the same verdict on each.
                ASSERT_EQ(raw_quick.ok(), raw_library.ok()) << where;
                if (raw_quick.ok()) EXPECT_EQ(raw_quick.value().as_string(), text) << where;

                // A plain string is one the writer leaves as it is.
                json::Scanner scanner(quoted);
                std::string_view plain;
                // Reaching the end is part of the test: with an inner quote, as in "a"a", the
                // scanner could otherwise take the first "a" for the whole.
                const bool is_plain = scanner.plain_string(plain) && scanner.at_end();
                // Checked in both directions, so the scanner may neither call a string plain that
                // needs escaping nor turn down one that does not.
                EXPECT_EQ(is_plain, written == quoted && raw_library.ok()) << where;
                if (is_plain) EXPECT_EQ(plain, text) << where;
            }
        }
    }
}

namespace {

// The tree as text, kinds and values included, positions left out.
std::string shape(const json::Value& v) {
    using K = json::Value::Kind;
    // Each kind has its own mark, so an integer 1, an unsigned 1 and a floating 1 give i1, u1 and
    // f1 and cannot pass for each other.
    switch (v.kind()) {
        case K::null: return "null";
        case K::boolean: return v.as_bool() ? "true" : "false";
        case K::integer: return "i" + std::to_string(v.as_int());
        case K::unsigned_integer: return "u" + std::to_string(v.as_uint());
        case K::floating: {
            char buf[64];
            // Seventeen significant digits are enough to tell any two different doubles apart.
            std::snprintf(buf, sizeof buf, "f%.17g", v.as_double());
            return buf;
        }
        // The length goes first, so commas or braces inside a string cannot be mistaken for the
        // tree's own.
        case K::string: return "s" + std::to_string(v.as_string().size()) + ":" + v.as_string();
        case K::array: {
            std::string out = "[";
            for (const auto& e : v.items()) out += shape(e) + ",";
            return out + "]";
        }
        case K::object: {
            std::string out = "{";
            for (const auto& m : v.members()) out += m.key + "=" + shape(m.value) + ",";
            return out + "}";
        }
    }
    return "?";
}

}  // namespace

// Stored texts are read by a quick reader of its own; whatever it accepts
// must come out exactly as the library reads it, and whatever the library
// refuses must be refused with the library's message.
TEST(JsonReader, TheQuickReaderAgreesWithTheLibrary) {
    // Just within and just past the nesting limit: 127 opening brackets and 128.
    std::string deep_ok(127, '['), deep_bad(128, '[');
    deep_ok += std::string(127, ']');
    deep_bad += std::string(128, ']');
    // The numbers sit on both sides of the limits where the kind changes: the largest signed and
    // unsigned 64-bit values and their neighbours, and exponents beyond the range of a double. The
    // bad texts include cut off literals, lone surrogates, overlong UTF-8 and bytes left after a
    // complete value.
    const std::string cases[] = {
        R"({"ai_mode":"cloud","target_words":1200,"skip_review":false,"model":null,"avoid":["a","b"]})",
        " \t\r\n{ \"a\" : [ 1 , -2 , 0 , -0 , 3.25 , -1e-3 , 2E+2 , {} , [] ] }\n",
        R"({"k":1,"k":2,"k":{"k":[null,true]}})",
        R"("esc \" \\ \/ \b \f \n \r \t \u00e9 \u20ac \ud83d\ude00 \u0000")",
        "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"",
        "123456789012345678", "-123456789012345678", "1234567890123456789", "9223372036854775807",
        "9223372036854775808", "18446744073709551615", "18446744073709551616", "-9223372036854775809",
        "0.1", "1.7976931348623157e308", "1e400", "-1e400", "4.9e-324", "1e-400", "123.456e-7",
        deep_ok, deep_bad,
        // Texts that must be refused, as the library refuses them.
        "", " ", "{", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "01", "-", "1.", ".5", "1e", "+1", "tru", "nul",
        "\"open", "\"tab\there\"", R"("\x")", R"("\ud83d")", R"("\ude00")", R"("\ud83d\u0041")", R"("\u12")",
        "\"\xC3\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xFF\"",
        "1 2", "{} x", std::string("123\0", 4), "\xEF\xBB\xBF{}", "[1]]", "{\"a\":1}}",
    };
    for (const auto& text : cases) {
        auto quick = json::detail::parse_unlocated(text);
        auto library = json::parse(text);
        ASSERT_EQ(quick.ok(), library.ok()) << text;
        if (quick.ok()) {
            EXPECT_EQ(shape(quick.value()), shape(library.value())) << text;
        } else {
            // The bare messages are compared, without the positions.
            EXPECT_EQ(quick.error().message, library.error().message) << text;
        }
    }
}
