#pragma once
// The strict JSON reader every record reader of the program is built on.
//
// Text is parsed into a small document tree that keeps members in their
// order (repeated names included) and the byte offset where each value ends,
// so a record reader can refuse a repeated field and say where a stored text
// went wrong. Command arguments, which arrive already parsed, are turned into
// the same tree without positions. The field readers below produce the
// messages users and logs see ("missing field `x`", "unknown variant ...").
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace clipwren::json {

inline constexpr std::size_t kNoOffset = static_cast<std::size_t>(-1);
// The one nesting limit of every JSON text the program reads (model replies,
// job files, documents, arguments): more than 127 levels are refused.
inline constexpr int kDefaultMaxDepth = 127;

struct Position {
    std::size_t line = 0;    // 1-based
    std::size_t column = 0;  // bytes read on that line
    bool operator==(const Position&) const = default;
};

// Line and column of a byte offset: the position after `offset` bytes.
Position position_of(std::string_view text, std::size_t offset);

struct Error {
    std::string message;
    std::optional<Position> position;  // only for text

    // The message, followed by " at line {} column {}" when it has a position.
    std::string text() const;
    bool operator==(const Error&) const = default;
};

template <class T>
using JsonResult = Result<T, Error>;

struct Member;

class Value {
public:
    enum class Kind : std::uint8_t { null, boolean, integer, unsigned_integer, floating, string, array, object };

    Value() = default;
    static Value null() { return Value(); }
    static Value boolean(bool b);
    static Value integer(std::int64_t i);
    static Value unsigned_integer(std::uint64_t u);
    static Value floating(double d);
    static Value string(std::string s);
    static Value array(std::vector<Value> items);
    static Value object(std::vector<Member> members);

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::null; }
    bool is_string() const { return kind_ == Kind::string; }
    bool is_array() const { return kind_ == Kind::array; }
    bool is_object() const { return kind_ == Kind::object; }

    bool as_bool() const { return scalar_.b; }
    std::int64_t as_int() const { return scalar_.i; }
    std::uint64_t as_uint() const { return scalar_.u; }
    double as_double() const { return scalar_.d; }
    const std::string& as_string() const { return s_; }
    const std::vector<Value>& items() const { return items_; }
    const std::vector<Member>& members() const { return members_; }
    std::vector<Value>& items() { return items_; }
    std::vector<Member>& members() { return members_; }

    // Byte offset just after the value in the parsed text; kNoOffset otherwise.
    std::size_t end() const { return end_; }
    void set_end(std::size_t end) { end_ = end; }

private:
    Kind kind_ = Kind::null;
    union Scalar {
        bool b;
        std::int64_t i;
        std::uint64_t u;
        double d;
    } scalar_{.i = 0};
    std::string s_;
    std::vector<Value> items_;
    std::vector<Member> members_;
    std::size_t end_ = kNoOffset;
};

struct Member {
    std::string key;
    std::size_t key_end = kNoOffset;  // offset after the key's closing quote
    Value value;
};

// Parses one JSON value; only JSON white space may surround it. Repeated
// member names are kept; nesting deeper than `max_depth` is refused.
JsonResult<Value> parse(std::string_view text, int max_depth = kDefaultMaxDepth);

// The tree of an already parsed value (a command argument); no positions.
Value from_nlohmann(const nlohmann::json& j);

// Where the value being read came from; a few messages differ by origin.
enum class Origin { text, argument };

// The context of one read: the origin and, for text, the text itself so that
// errors can carry their position.
class Reader {
public:
    static Reader for_text(std::string_view text) { return Reader(Origin::text, text); }
    static Reader for_argument() { return Reader(Origin::argument, {}); }

    Origin origin() const { return origin_; }
    // An error located at a byte offset (no position for arguments).
    Error fail_at(std::size_t offset, std::string message) const;
    // An error located where `v` ends.
    Error fail(const Value& v, std::string message) const { return fail_at(v.end(), std::move(message)); }

private:
    Reader(Origin o, std::string_view text) : origin_(o), text_(text) {}
    Origin origin_;
    std::string_view text_;
};

// --- message texts ----------------------------------------------------------
// How a value found is named: "null", "map", "sequence", "boolean `true`",
// "integer `5`", "floating point `2.5`", "string \"x\"".
std::string describe(const Value& v);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string invalid_type(const Value& found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
// "unknown variant `x`, expected `a` or `b`" / "expected one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view found, std::span<const std::string_view> names);

// --- value readers ----------------------------------------------------------
JsonResult<std::string> read_string(const Reader& r, const Value& v);
JsonResult<bool> read_bool(const Reader& r, const Value& v);
JsonResult<std::uint8_t> read_u8(const Reader& r, const Value& v);
JsonResult<std::uint32_t> read_u32(const Reader& r, const Value& v);
JsonResult<std::uint64_t> read_u64(const Reader& r, const Value& v);
JsonResult<std::int64_t> read_i64(const Reader& r, const Value& v);
JsonResult<double> read_f64(const Reader& r, const Value& v);
JsonResult<std::vector<std::string>> read_string_list(const Reader& r, const Value& v);
// An object of strings into a key-ordered map; a repeated key keeps its last value.
JsonResult<std::map<std::string, std::string>> read_string_map(const Reader& r, const Value& v);
// The index of one of `names`: a string, or an object whose one member is a
// name with the value null.
JsonResult<std::size_t> read_variant(const Reader& r, const Value& v, std::span<const std::string_view> names);

// null reads as absent; anything else through `read`.
template <class T, class F>
JsonResult<std::optional<T>> read_optional(const Reader& r, const Value& v, F&& read) {
    if (v.is_null()) return std::optional<T>();
    auto x = read(r, v);
    if (!x.ok()) return err(std::move(x).error());
    return std::optional<T>(std::move(x).value());
}

// A JSON array read element by element with `read_one(reader, value, T&)`.
template <class T, class F>
JsonResult<std::vector<T>> read_list(const Reader& r, const Value& v, F&& read_one) {
    if (!v.is_array()) return err(r.fail(v, invalid_type(v, "a sequence")));
    std::vector<T> out;
    out.reserve(v.items().size());
    for (const auto& item : v.items()) {
        T x;
        CW_TRY(read_one(r, item, x));
        out.push_back(std::move(x));
    }
    return out;
}

// --- records ----------------------------------------------------------------
// How one field of a record is read.
struct FieldRule {
    std::string_view name;
    // Missing from the object form: "missing field `{}`".
    bool required = false;
    // Must be present in the array form (the leading positions).
    bool positional = false;
};

// One field of a record of type R: its rule and how it stores a value into R.
// The record is set to its defaults before the read.
template <class R>
struct Field {
    FieldRule rule;
    Result<void, Error> (*read)(const Reader&, const Value&, R&);
};

namespace detail {
Result<void, Error> read_record(const Reader& r, const Value& v, std::string_view name, std::size_t count,
                                const std::function<const FieldRule&(std::size_t)>& rule,
                                const std::function<Result<void, Error>(std::size_t, const Value&)>& read);
}

// Reads a record in its object form (fields in any order, unknown members
// skipped, a repeated field refused, required fields checked in declaration
// order at the end) or in its positional array form. `name` is the record's
// type name ("JobOptions"); messages call it "struct JobOptions".
template <class R>
Result<void, Error> read_record(const Reader& r, const Value& v, std::string_view name,
                                std::span<const Field<R>> fields, R& out) {
    return detail::read_record(
        r, v, name, fields.size(), [&](std::size_t i) -> const FieldRule& { return fields[i].rule; },
        [&](std::size_t i, const Value& x) { return fields[i].read(r, x, out); });
}
template <class R, std::size_t N>
Result<void, Error> read_record(const Reader& r, const Value& v, std::string_view name, const Field<R> (&fields)[N],
                                R& out) {
    return read_record<R>(r, v, name, std::span<const Field<R>>(fields), out);
}

namespace detail {
// The tree without positions: quicker, for texts that are usually sound.
JsonResult<Value> parse_unlocated(std::string_view text, int max_depth = kDefaultMaxDepth);
}  // namespace detail

// Parses `text` and reads it with `read`, errors carrying their position.
template <class T, class F>
JsonResult<T> read_text(std::string_view text, F&& read, int max_depth = kDefaultMaxDepth) {
    {
        auto v = detail::parse_unlocated(text, max_depth);
        if (v.ok()) {
            JsonResult<T> r = read(Reader::for_text(text), v.value());
            if (r.ok()) return r;
        }
    }
    // Something is wrong: read again, keeping positions, to say where.
    auto located = parse(text, max_depth);
    if (!located.ok()) return err(std::move(located).error());
    return read(Reader::for_text(text), located.value());
}

// --- writing ----------------------------------------------------------------
// Compact text of a value: no white space, non-ASCII written unescaped,
// control characters escaped, invalid UTF-8 replaced.
std::string dump(const nlohmann::json& j);
std::string dump(const nlohmann::ordered_json& j);

// Pieces of the same compact form, for writers of large lists that build
// their text directly.
// A JSON string: the quote, the backslash and control characters escaped
// (\b \f \n \r \t, the rest as \u00xx), invalid UTF-8 replaced by U+FFFD.
void append_string(std::string& out, std::string_view s);
// The shortest text that reads back as the same number ("1.0" for whole
// numbers); null when it is not finite.
void append_double(std::string& out, double d);
void append_int(std::string& out, std::int64_t i);

// The same pieces written straight into a string's room, after the text it
// holds: one check for room a piece instead of one append a byte. The
// string holds just what was written once the writer is gone.
class TextOut {
public:
    explicit TextOut(std::string& out) : out_(out), p_(out.data() + out.size()), end_(p_) {}
    ~TextOut() { out_.resize(static_cast<std::size_t>(p_ - out_.data())); }
    TextOut(const TextOut&) = delete;
    TextOut& operator=(const TextOut&) = delete;

    // Text put in as it stands (punctuation, member names, other JSON).
    [[gnu::always_inline]] void raw(char c) {
        room(1);
        *p_++ = c;
    }
    void raw(std::string_view piece) {
        room(piece.size());
        std::memcpy(p_, piece.data(), piece.size());
        p_ += piece.size();
    }
    // `N` bytes put in as they stand: with the length known where it is
    // called, the copy is a few moves instead of a call.
    template <std::size_t N>
    [[gnu::always_inline]] void raw_fixed(const char* piece) {
        room(N);
        std::memcpy(p_, piece, N);
        p_ += N;
    }
    void string(std::string_view s);
    // A string known to need no escape (a member name, a value's name),
    // quoted, with `after` put in as it stands.
    void plain_string(std::string_view s, std::string_view after = {});
    // A member's quoted name and the colon.
    void key(std::string_view name) { plain_string(name, ":"); }
    void number(double d);
    void integer(std::int64_t i);

private:
    void room(std::size_t n) {
        if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
    }
    void grow(std::size_t n);

    std::string& out_;
    char* p_;
    char* end_;
};

}  // namespace clipwren::json
