/*
 * Reads JSON text into a tree of Value nodes, converts such nodes to plain C++ types, and writes
 * JSON text. Located reading drives the nlohmann SAX parser, whose callbacks build the tree and
 * note where values ended; unlocated reading tries a direct parser first and falls back on the
 * library. The readers take a node and a Reader, and report a mismatch as an Error, with line and
 * column when the node came from text with a known offset. Writing goes through the library's dump
 * or through TextOut, which fills a string by raw pointers.
 */
#include "util/json.hpp"

#include <nlohmann/json.hpp>

#include "util/json_scan.hpp"
#include "util/text.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>

namespace clipwren::json {

namespace {

// A character iterator that tells the parser's caller how far the parser has
// read: each step publishes the new position through `cursor`.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator() = default;
    CountingIterator(const char* p, const char** cursor) : p_(p), cursor_(cursor) {}
    reference operator*() const { return *p_; }
    // The parser advances as it takes a character, so the published pointer stands just past the
    // last character read.
    CountingIterator& operator++() {
        ++p_;
        if (cursor_ != nullptr) *cursor_ = p_;
        return *this;
    }
    CountingIterator operator++(int) {
        auto old = *this;
        ++*this;
        return old;
    }
    // Only the text position decides equality, so the end iterator compares correctly although its
    // cursor is null.
    bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
    bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

private:
    const char* p_ = nullptr;
    const char** cursor_ = nullptr;
};

// Receives the library's SAX callbacks and builds the tree in place. stack_ points at the
// containers still open, innermost last; a new value goes into the top one, or becomes the root
// when none is open. The text must outlive the builder, which keeps only a view of it. A callback
// that returns false stops the parse.
class Builder {
public:
    using nj = nlohmann::json;

    Builder(std::string_view text, int max_depth, bool positions)
        : text_(text), cursor_(text.data()), max_depth_(max_depth), positions_(positions) {}

    // The iterator writes through this address, so the builder must not move while the parse runs.
    // Without positions the cursor stays at the start, and offset() gives kNoOffset instead.
    const char** cursor() { return &cursor_; }

    bool null() { return place_ok(Value::null(), offset()); }
    bool boolean(bool b) { return place_ok(Value::boolean(b), offset()); }
    bool number_integer(nj::number_integer_t i) { return place_ok(Value::integer(i), number_end()); }
    // Values up to 9223372036854775807 are stored as signed integers, which leaves the unsigned
    // kind for larger ones. The readers depend on this split: read_i64 refuses an unsigned_integer
    // without looking at its value.
    bool number_unsigned(nj::number_unsigned_t u) {
        if (u <= static_cast<nj::number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
            return place_ok(Value::integer(static_cast<std::int64_t>(u)), number_end());
        }
        return place_ok(Value::unsigned_integer(u), number_end());
    }
    bool number_float(nj::number_float_t d, const nj::string_t&) { return place_ok(Value::floating(d), number_end()); }
    bool string(nj::string_t& s) { return place_ok(Value::string(std::move(s)), offset()); }
    bool binary(nj::binary_t&) { return place_ok(Value::null(), offset()); }

    bool start_object(std::size_t) {
        std::vector<Member> members;
        members.reserve(8);
        return open(Value::object(std::move(members)));
    }
    bool start_array(std::size_t) { return open(Value::array({})); }
    bool key(nj::string_t& k) {
        // The member is added with a placeholder that place() fills when the value arrives.
        // Repeated keys stay separate members here; read_record refuses a repeated field, while
        // read_string_map lets the last one win.
        stack_.back()->members().push_back(Member{std::move(k), offset(), Value()});
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // Shortens the library's message and records it with the place of the failure. `[1` runs out
    // inside the array and gives "EOF while parsing a list"; `1 2` gives "trailing characters".
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        std::string what = ex.what();
        // Drop the library's own "[json.exception...] parse error at line 1, column 2: " lead.
        auto col = what.find("column ");
        if (col != std::string::npos) {
            auto colon = what.find(": ", col);
            if (colon != std::string::npos) what = what.substr(colon + 2);
        }
        // nlohmann says "unexpected end of input" for text cut short and
        // "...; expected end of input" for text left over after the value.
        if (what.find("unexpected end of input") != std::string::npos) {
            if (what.find("while parsing object") != std::string::npos) what = "EOF while parsing an object";
            else if (what.find("while parsing array") != std::string::npos) what = "EOF while parsing a list";
            else what = "EOF while parsing a value";
        } else if (what.find("; expected end of input") != std::string::npos) {
            what = "trailing characters";
        }
        // The library's "last read" excerpt can carry raw bytes of the input.
        set_error(position, text::lossy_utf8(what));
        return false;
    }

    std::optional<Error>& error() { return error_; }
    Value& root() { return root_; }

private:
    std::size_t offset() const {
        return positions_ ? static_cast<std::size_t>(cursor_ - text_.data()) : kNoOffset;
    }

    // The parser reads one character past a number before it reports it,
    // unless the text ended right after the number.
    std::size_t number_end() const {
        // In `12,` the cursor stands at 3 once the comma is read, so the number ends at 2. When
        // the text is just `12`, the last character read is a digit and the offset stays. The test
        // is enough because a JSON number ends in a digit.
        std::size_t off = offset();
        if (off != kNoOffset && off > 0 && (text_[off - 1] < '0' || text_[off - 1] > '9')) --off;
        return off;
    }

    void set_error(std::size_t off, std::string message) {
        if (!error_) error_ = Error{std::move(message), position_of(text_, off)};
    }

    // Stores the value and returns its address inside the tree. The pointers in stack_ stay valid
    // because a container gains elements only while it is on top; a parent cannot grow, and so
    // move its children, until the open child has been closed and popped.
    Value* place(Value v, std::size_t end) {
        v.set_end(end);
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Value* top = stack_.back();
        if (top->is_array()) {
            top->items().push_back(std::move(v));
            return &top->items().back();
        }
        top->members().back().value = std::move(v);
        return &top->members().back().value;
    }
    bool open(Value container) {
        // Checked before the container is placed. With a limit of 2, `[[1]]` passes and `[[[`
        // fails at its third bracket.
        if (stack_.size() >= static_cast<std::size_t>(max_depth_)) {
            set_error(offset(), "recursion limit exceeded");
            return false;
        }
        // The end is not known yet; close() fills it in after the closing bracket.
        stack_.push_back(place(std::move(container), kNoOffset));
        return true;
    }

    bool close() {
        stack_.back()->set_end(offset());
        stack_.pop_back();
        return true;
    }

    // The SAX interface wants bool results from the scalar callbacks.
    bool place_ok(Value v, std::size_t end) {
        place(std::move(v), end);
        return true;
    }

    std::string_view text_;
    const char* cursor_;
    int max_depth_;
    bool positions_;
    std::vector<Value*> stack_;
    Value root_;
    std::optional<Error> error_;
};

// A direct reader for the common case: well-formed text of plain values,
// such as the compact texts the program stores. It reads nothing it could
// read differently from the library (the scanner gives up at anything
// unusual), and the library's parser then reads the text instead.
class FastParser {
public:
    FastParser(std::string_view text, int max_depth) : s_(text), max_depth_(max_depth) {}

    // Gives a value only when it was read whole and nothing follows it. A failure carries no
    // message, since the caller then turns to the library.
    std::optional<Value> run() {
        Value v;
        if (!value(v, 0) || !s_.at_end()) return std::nullopt;
        return v;
    }

private:
    bool value(Value& out, int depth) {
        switch (s_.peek()) {
            case '"': {
                std::string s;
                if (!s_.string(s)) return false;
                out = Value::string(std::move(s));
                return true;
            }
            case '{': return object(out, depth);
            case '[': return array(out, depth);
            // The value is set before the literal is checked; on a mismatch the false result makes
            // the callers drop what `out` holds.
            case 't': out = Value::boolean(true); return s_.literal("true");
            case 'f': out = Value::boolean(false); return s_.literal("false");
            case 'n': out = Value::null(); return s_.literal("null");
            default: {
                Scanner::Number n;
                if (!s_.number(n)) return false;
                out = n.integral ? Value::integer(n.integer) : Value::floating(n.floating);
                return true;
            }
        }
    }

    bool object(Value& out, int depth) {
        // `depth` counts the containers around this one, which gives the same limit as the
        // builder's. Going past it only makes this parser give up; the library then reads the text
        // again and the builder produces the error.
        if (depth >= max_depth_ || !s_.take('{')) return false;
        std::vector<Member> members;
        // A stored record has a few dozen members; what it holds, a few.
        members.reserve(depth == 0 ? 32 : 8);
        if (!s_.take('}')) {
            do {
                // The reference survives the nested call, which adds to vectors of its own and not
                // to this one.
                Member& m = members.emplace_back();
                if (!s_.string(m.key) || !s_.take(':') || !value(m.value, depth + 1)) return false;
            } while (s_.take(','));
            if (!s_.take('}')) return false;
        }
        out = Value::object(std::move(members));
        return true;
    }

    bool array(Value& out, int depth) {
        if (depth >= max_depth_ || !s_.take('[')) return false;
        std::vector<Value> items;
        if (!s_.take(']')) {
            do {
                if (!value(items.emplace_back(), depth + 1)) return false;
            } while (s_.take(','));
            if (!s_.take(']')) return false;
        }
        out = Value::array(std::move(items));
        return true;
    }

    Scanner s_;
    int max_depth_;
};

// Uses the shortest digits that read back as the same double, with `.0` added where they would
// look like an integer: 2 becomes 2.0, 1e+30 stays. The n in the search set leaves inf and nan as
// they are.
std::string format_float(double d) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, res.ptr);
    if (s.find_first_of(".en") == std::string::npos) s += ".0";
    return s;
}

std::string escaped(std::string_view s) { return dump(nlohmann::json(std::string(s))); }

}  // namespace

// --- values -------------------------------------------------------------------

Value Value::boolean(bool b) {
    Value v;
    // kind_ tells which member of scalar_, or which other field, holds the content, so each maker
    // here sets the two together.
    v.kind_ = Kind::boolean;
    v.scalar_.b = b;
    return v;
}
Value Value::integer(std::int64_t i) {
    Value v;
    v.kind_ = Kind::integer;
    v.scalar_.i = i;
    return v;
}
Value Value::unsigned_integer(std::uint64_t u) {
    Value v;
    v.kind_ = Kind::unsigned_integer;
    v.scalar_.u = u;
    return v;
}
Value Value::floating(double d) {
    Value v;
    v.kind_ = Kind::floating;
    v.scalar_.d = d;
    return v;
}
Value Value::string(std::string s) {
    Value v;
    v.kind_ = Kind::string;
    v.s_ = std::move(s);
    return v;
}
Value Value::array(std::vector<Value> items) {
    Value v;
    v.kind_ = Kind::array;
    v.items_ = std::move(items);
    return v;
}
Value Value::object(std::vector<Member> members) {
    Value v;
    v.kind_ = Kind::object;
    v.members_ = std::move(members);
    return v;
}

Position position_of(std::string_view text, std::size_t offset) {
    if (offset > text.size()) offset = text.size();
    Position p{1, 0};
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++p.line;
            line_start = i + 1;
        }
    }
    p.column = offset - line_start;
    return p;
}

std::string Error::text() const {
    if (!position) return message;
    return message + " at line " + std::to_string(position->line) + " column " + std::to_string(position->column);
}

namespace {

JsonResult<Value> parse_with(std::string_view text, int max_depth, bool positions) {
    // The library would silently skip a byte order mark, so it is refused before the parser sees
    // it.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return err(Error{"expected value", Position{1, 1}});
    // The library reads a NUL byte as the end of the input; in JSON text it
    // is never valid, so the text before it is read and the NUL refused.
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
        // The part before the first NUL holds no other, so this calls itself only once. An error
        // in that part takes precedence. Otherwise the column counts the NUL itself: `1` followed
        // by a NUL reports column 2.
        auto before = parse_with(text.substr(0, nul), max_depth, positions);
        if (!before.ok()) return before;
        return err(Error{"trailing characters", position_of(text, nul + 1)});
    }
    Builder b(text, max_depth, positions);
    bool ok = false;
    try {
        if (positions) {
            CountingIterator first(text.data(), b.cursor());
            CountingIterator last(text.data() + text.size(), nullptr);
            ok = nlohmann::json::sax_parse(first, last, &b);
        } else {
            ok = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &b);
        }
    } catch (const std::exception& e) {
        // An error the builder already recorded is kept; an exception is used only when there is
        // none, and has no position.
        if (!b.error()) b.error() = Error{text::lossy_utf8(e.what()), std::nullopt};
    }
    if (!ok || b.error()) {
        if (b.error()) return err(std::move(*b.error()));
        return err(Error{"could not parse the text", std::nullopt});
    }
    // The tree is moved out, so this must be the last use of the builder.
    return std::move(b.root());
}

}  // namespace

JsonResult<Value> parse(std::string_view text, int max_depth) { return parse_with(text, max_depth, true); }

namespace detail {
// A failure of the direct parser does not mean the text is wrong: the library reads it again from
// the start and decides. Neither route measures where values ended, but a syntax error still
// carries the position the library gives.
JsonResult<Value> parse_unlocated(std::string_view text, int max_depth) {
    if (auto v = FastParser(text, max_depth).run()) return std::move(*v);
    return parse_with(text, max_depth, false);
}
}  // namespace detail

namespace {

// Rebuilds a library document as a Value tree; `depth` counts the containers around the node. Keys
// get no offset, as there is no source text. Binary and discarded nodes become null.
Value convert(const nlohmann::json& j, int depth) {
    switch (j.type()) {
        case nlohmann::json::value_t::boolean: return Value::boolean(j.get<bool>());
        case nlohmann::json::value_t::number_integer: return Value::integer(j.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: {
            auto u = j.get<std::uint64_t>();
            // The same split as in the builder, so the readers treat both sources alike.
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return Value::integer(static_cast<std::int64_t>(u));
            }
            return Value::unsigned_integer(u);
        }
        case nlohmann::json::value_t::number_float: return Value::floating(j.get<double>());
        case nlohmann::json::value_t::string: return Value::string(j.get<std::string>());
        case nlohmann::json::value_t::array: {
            if (depth >= kDefaultMaxDepth) return Value::null();
            std::vector<Value> items;
            items.reserve(j.size());
            for (const auto& e : j) items.push_back(convert(e, depth + 1));
            return Value::array(std::move(items));
        }
        case nlohmann::json::value_t::object: {
            if (depth >= kDefaultMaxDepth) return Value::null();
            std::vector<Member> members;
            members.reserve(j.size());
            for (const auto& [k, e] : j.items()) members.push_back(Member{k, kNoOffset, convert(e, depth + 1)});
            return Value::object(std::move(members));
        }
        default: return Value::null();
    }
}

}  // namespace

// Containers nested deeper than the text reader allows become null, so that
// no reader walks (or frees) an unbounded tree.
Value from_nlohmann(const nlohmann::json& j) { return convert(j, 0); }

// A position needs both a text origin and a known offset; otherwise the error has its message
// alone. The line and column are counted only now, so text_ must still be the text that the
// offsets were taken from.
Error Reader::fail_at(std::size_t offset, std::string message) const {
    if (origin_ == Origin::text && offset != kNoOffset) return Error{std::move(message), position_of(text_, offset)};
    return Error{std::move(message), std::nullopt};
}

// --- messages -----------------------------------------------------------------

std::string describe(const Value& v) {
    // Scalars show their content, such as integer `7` or floating point `2.0`. Arrays and objects
    // give only their sort, so a message does not grow with the container.
    switch (v.kind()) {
        case Value::Kind::null: return "null";
        case Value::Kind::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
        case Value::Kind::integer: return "integer `" + std::to_string(v.as_int()) + "`";
        case Value::Kind::unsigned_integer: return "integer `" + std::to_string(v.as_uint()) + "`";
        case Value::Kind::floating: return "floating point `" + format_float(v.as_double()) + "`";
        case Value::Kind::string: return "string " + escaped(v.as_string());
        case Value::Kind::array: return "sequence";
        case Value::Kind::object: return "map";
    }
    return "null";
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }
std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }
// For a value of the wrong kind; invalid_value is for the right kind with unfit content. Where a
// u8 is wanted, true gives "invalid type: boolean `true`, expected u8" and 300 gives "invalid
// value: integer `300`, expected u8".
std::string invalid_type(const Value& found, std::string_view expected) {
    return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
    return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

// The wording follows the number of names: `a`, then `a` or `b`, then one of `a`, `b`, `c`. An
// empty list has a text of its own, as there is nothing to expect.
std::string unknown_variant(std::string_view found, std::span<const std::string_view> names) {
    std::string s = "unknown variant `" + std::string(found) + "`, expected ";
    if (names.empty()) return "unknown variant `" + std::string(found) + "`, there are no variants";
    if (names.size() == 1) return s + "`" + std::string(names[0]) + "`";
    if (names.size() == 2) return s + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    s += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) s += ", ";
        s += "`" + std::string(names[i]) + "`";
    }
    return s;
}

// --- value readers --------------------------------------------------------------

JsonResult<std::string> read_string(const Reader& r, const Value& v) {
    if (!v.is_string()) return err(r.fail(v, invalid_type(v, "a string")));
    return v.as_string();
}

JsonResult<bool> read_bool(const Reader& r, const Value& v) {
    if (v.kind() != Value::Kind::boolean) return err(r.fail(v, invalid_type(v, "a boolean")));
    return v.as_bool();
}

// The range is tested in 64 bits before the cast, so 4294967296 is refused and not wrapped to 0.
// An unsigned_integer is too large by its kind alone. A floating value is a wrong type even when
// it is whole, such as 1.0.
JsonResult<std::uint32_t> read_u32(const Reader& r, const Value& v) {
    if (v.kind() == Value::Kind::integer) {
        if (v.as_int() < 0 || v.as_int() > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
            return err(r.fail(v, invalid_value(describe(v), "u32")));
        }
        return static_cast<std::uint32_t>(v.as_int());
    }
    if (v.kind() == Value::Kind::unsigned_integer) return err(r.fail(v, invalid_value(describe(v), "u32")));
    return err(r.fail(v, invalid_type(v, "u32")));
}

JsonResult<std::uint8_t> read_u8(const Reader& r, const Value& v) {
    if (v.kind() == Value::Kind::integer) {
        if (v.as_int() < 0 || v.as_int() > 255) return err(r.fail(v, invalid_value(describe(v), "u8")));
        return static_cast<std::uint8_t>(v.as_int());
    }
    if (v.kind() == Value::Kind::unsigned_integer) return err(r.fail(v, invalid_value(describe(v), "u8")));
    return err(r.fail(v, invalid_type(v, "u8")));
}

// The two integer kinds together cover the whole range, so among integers only negative ones fail.
JsonResult<std::uint64_t> read_u64(const Reader& r, const Value& v) {
    if (v.kind() == Value::Kind::integer) {
        if (v.as_int() < 0) return err(r.fail(v, invalid_value(describe(v), "u64")));
        return static_cast<std::uint64_t>(v.as_int());
    }
    if (v.kind() == Value::Kind::unsigned_integer) return v.as_uint();
    return err(r.fail(v, invalid_type(v, "u64")));
}

JsonResult<std::int64_t> read_i64(const Reader& r, const Value& v) {
    if (v.kind() == Value::Kind::integer) return v.as_int();
    if (v.kind() == Value::Kind::unsigned_integer) return err(r.fail(v, invalid_value(describe(v), "i64")));
    return err(r.fail(v, invalid_type(v, "i64")));
}

// Integers are accepted too, but beyond 2^53 they may be rounded: 9007199254740993 becomes
// 9007199254740992.
JsonResult<double> read_f64(const Reader& r, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::integer: return static_cast<double>(v.as_int());
        case Value::Kind::unsigned_integer: return static_cast<double>(v.as_uint());
        case Value::Kind::floating: return v.as_double();
        default: return err(r.fail(v, invalid_type(v, "f64")));
    }
}

JsonResult<std::vector<std::string>> read_string_list(const Reader& r, const Value& v) {
    if (!v.is_array()) return err(r.fail(v, invalid_type(v, "a sequence")));
    std::vector<std::string> out;
    out.reserve(v.items().size());
    for (const auto& e : v.items()) {
        // The first element that is not a string ends the reading with its error, and the strings
        // gathered so far are dropped.
        CW_TRY_ASSIGN(auto s, read_string(r, e));
        out.push_back(std::move(s));
    }
    return out;
}

JsonResult<std::map<std::string, std::string>> read_string_map(const Reader& r, const Value& v) {
    if (!v.is_object()) return err(r.fail(v, invalid_type(v, "a map")));
    std::map<std::string, std::string> out;
    for (const auto& m : v.members()) {
        CW_TRY_ASSIGN(auto s, read_string(r, m.value));
        // Assignment lets the last of several equal keys win. The map sorts its keys, so the order
        // of the text is lost.
        out[m.key] = std::move(s);
    }
    return out;
}

// Gives the index of the name in `names`, so the order of that list carries the meaning. The name
// may be a string or the only key of an object whose value is null: with names a and b, both "b"
// and {"b": null} give 1.
JsonResult<std::size_t> read_variant(const Reader& r, const Value& v, std::span<const std::string_view> names) {
    auto index_of = [&](const std::string& s) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == s) return i;
        }
        return std::nullopt;
    };
    if (v.is_string()) {
        if (auto i = index_of(v.as_string())) return *i;
        return err(r.fail(v, unknown_variant(v.as_string(), names)));
    }
    if (v.is_object()) {
        if (v.members().size() != 1) return err(r.fail(v, invalid_value("map", "map with a single key")));
        const Member& m = v.members().front();
        auto i = index_of(m.key);
        // A key has no Value of its own, so the error takes the offset stored with the member.
        if (!i) return err(r.fail_at(m.key_end, unknown_variant(m.key, names)));
        if (!m.value.is_null()) return err(r.fail(m.value, invalid_type(m.value, "unit")));
        return *i;
    }
    return err(r.fail(v, invalid_type(v, "string or map")));
}

namespace detail {

// Reads a record from an object by field name, or from an array by position. `rule` describes
// field i and `read` stores a value for it; both get indexes below `count`. `read` is not called
// for an absent field, whose target therefore keeps what it held before.
Result<void, Error> read_record(const Reader& r, const Value& v, std::string_view name, std::size_t count,
                                const std::function<const FieldRule&(std::size_t)>& rule,
                                const std::function<Result<void, Error>(std::size_t, const Value&)>& read) {
    if (v.is_object()) {
        std::vector<bool> seen_many;
        bool seen_few[64] = {};
        if (count > 64) seen_many.assign(count, false);
        auto seen_at = [&](std::size_t i) -> bool { return count > 64 ? seen_many[i] : seen_few[i]; };
        auto mark = [&](std::size_t i) {
            if (count > 64) {
                seen_many[i] = true;
            } else {
                seen_few[i] = true;
            }
        };
        // Stored texts list the fields in declaration order: look at the next one first.
        std::size_t next = 0;
        for (const Member& m : v.members()) {
            // The guess is tried first and a full search follows a miss. With fields a, b, c and
            // the text order a, c, b: a matches at 0; c misses at 1 and is found at 2; for b the
            // guess is 3, which the range test stops before rule() is called, and the search finds
            // 1.
            std::size_t i = next;
            if (i >= count || rule(i).name != m.key) {
                i = 0;
                while (i < count && rule(i).name != m.key) ++i;
            }
            // An unknown member is skipped and leaves the guess as it was, so the next known field
            // can still match at once.
            if (i == count) continue;
            next = i + 1;
            if (seen_at(i)) return err(r.fail_at(m.key_end, duplicate_field(m.key)));
            mark(i);
            CW_TRY(read(i, m.value));
        }
        // Runs after all members were read, so an error inside a member is reported before a
        // missing field. Of several missing fields, the first in declaration order is named.
        for (std::size_t i = 0; i < count; ++i) {
            if (!seen_at(i) && rule(i).required) return err(r.fail(v, missing_field(rule(i).name)));
        }
        return ok_v;
    }
    if (v.is_array()) {
        const auto& items = v.items();
        // Past the end of the array, defaulted fields are passed over; the
        // first field the array form needs is reported by its position.
        for (std::size_t i = 0; i < count; ++i) {
            if (i < items.size()) {
                CW_TRY(read(i, items[i]));
            } else if (rule(i).positional) {
                // With three fields and one element, a positional second field gives "invalid
                // length 1", expecting a struct with 3 elements.
                return err(r.fail(v, invalid_length(i, "struct " + std::string(name) + " with " +
                                                           std::to_string(count) +
                                                           (count == 1 ? " element" : " elements"))));
            }
        }
        // Extra elements are refused only after the known fields were read. Text input points at
        // the first extra element; other input has no place to show and gives the total length.
        if (items.size() > count) {
            if (r.origin() == Origin::text) return err(r.fail(items[count], "trailing characters"));
            return err(r.fail(v, invalid_length(items.size(), "fewer elements in array")));
        }
        return ok_v;
    }
    return err(r.fail(v, invalid_type(v, "struct " + std::string(name))));
}

}  // namespace detail

// --- writing --------------------------------------------------------------------

std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string dump(const nlohmann::ordered_json& j) {
    // Writes without indentation and keeps characters beyond ASCII as UTF-8. The replace handler
    // puts U+FFFD for invalid bytes, where the library's default would throw.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// The length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    // Bytes below 0xC2 are ASCII, continuation bytes or the overlong leads 0xC0 and 0xC1, and
    // leads from 0xF5 would pass U+10FFFF; none of them starts a sequence here.
    std::size_t n = c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
    // Tested before the following bytes are read, so a sequence cut off by the end gives 0 and
    // nothing past the view is touched.
    if (n == 0 || i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    }
    unsigned char d = byte(i + 1);
    if (c == 0xE0 && d < 0xA0) return 0;  // overlong
    if (c == 0xED && d > 0x9F) return 0;  // surrogate
    if (c == 0xF0 && d < 0x90) return 0;  // overlong
    if (c == 0xF4 && d > 0x8F) return 0;  // beyond U+10FFFF
    return n;
}

// What a string's byte becomes: 0 as it stands, 1 a byte of UTF-8 to be
// checked, else the letter of its short escape, or 'u' for \u00xx.
constexpr auto kStringByte = [] {
    std::array<char, 256> kind{};
    // The order matters: all control characters first get the long form, then those with a short
    // escape are overwritten.
    for (std::size_t c = 0; c < 0x20; ++c) kind[c] = 'u';
    kind['"'] = '"';
    kind['\\'] = '\\';
    kind['\b'] = 'b';
    kind['\f'] = 'f';
    kind['\n'] = 'n';
    kind['\r'] = 'r';
    kind['\t'] = 't';
    for (std::size_t c = 0x80; c < 0x100; ++c) kind[c] = 1;
    return kind;
}();

// The longest number text: a sign, 17 digits, the point, "e-308".
constexpr std::size_t kNumberRoom = 32;

}  // namespace

void TextOut::grow(std::size_t n) {
    // From p_ to end_ the string is room and not yet text, so the written length comes from p_ and
    // not from size(). Both pointers are set anew because the first resize may move the buffer;
    // the second stays within the capacity.
    const auto used = static_cast<std::size_t>(p_ - out_.data());
    // The string doubles as it grows; all its room is then taken at once.
    out_.resize(used + n);
    out_.resize(out_.capacity());
    p_ = out_.data() + used;
    end_ = out_.data() + out_.size();
}

// Writes `s` as a quoted JSON string. Plain stretches are copied eight bytes at a time; the byte
// that stops a stretch goes through kStringByte, and then the fast loop resumes. `s` must not view
// the output string itself, since making room may move it.
void TextOut::string(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    // Every byte escaped as \u00xx, the quotes, and the eight bytes a run
    // of plain ones may write past its end.
    room(6 * s.size() + 2 + 8);
    // Local pointers: writes through the member would make each byte reload it.
    char* out = p_;
    const char* in = s.data();
    const char* const end = in + s.size();
    *out++ = '"';
    while (in != end) {
        if constexpr (std::endian::native == std::endian::little) {
            // Plain bytes eight at a time, copied whole and then counted;
            // the last few read without going past the text's end.
            for (;;) {
                const auto left = static_cast<std::size_t>(end - in);
                std::uint64_t w;
                std::uint64_t stops;
                if (left >= 8) {
                    std::memcpy(&w, in, 8);
                    stops = string_stops(w);
                } else {
                    // Here 1 to 7 bytes are left, and the mask keeps positions beyond the text
                    // from counting as stops.
                    w = load_short(in, left);
                    stops = first_bytes(string_stops(w), left);
                }
                // Eight bytes are written whatever they are, but `out` advances only over the
                // plain ones, so later writes cover the rest.
                std::memcpy(out, &w, 8);
                if (stops != 0) {
                    // In a little-endian word the first character is the lowest byte, so the zero
                    // bits below the first stop, divided by 8, count the plain bytes. For
                    // `ab"cdefg` that is 2, and the quote is then escaped below.
                    const int plain = std::countr_zero(stops) / 8;
                    in += plain;
                    out += plain;
                    break;
                }
                const std::size_t step = left >= 8 ? 8 : left;
                in += step;
                out += step;
                if (in == end) break;
            }
            if (in == end) break;
        }
        const auto c = static_cast<unsigned char>(*in);
        const char kind = kStringByte[c];
        // Where the word loop is not compiled in, plain bytes pass through here one at a time.
        if (kind == 0) {
            *out++ = *in++;
        } else if (kind == 1) {
            const std::size_t n = utf8_length(s, static_cast<std::size_t>(in - s.data()));
            // A bad byte is replaced alone and reading goes on at the next, so E2 82 without its
            // third byte becomes two U+FFFD. Three bytes out for one in stay within the six
            // reserved.
            if (n == 0) {
                std::memcpy(out, "\xEF\xBF\xBD", 3);
                out += 3;
                ++in;
            } else {
                std::memcpy(out, in, n);
                out += n;
                in += n;
            }
        } else {
            *out++ = '\\';
            *out++ = kind;
            if (kind == 'u') {
                *out++ = '0';
                *out++ = '0';
                *out++ = hex[c >> 4];
                *out++ = hex[c & 0x0F];
            }
            ++in;
        }
    }
    *out++ = '"';
    p_ = out;
}

// Copies `s` between quotes without checking or escaping, so the caller must pass valid UTF-8 free
// of quotes, backslashes and control characters. `after` follows the closing quote as it stands,
// for instance a colon or a comma.
void TextOut::plain_string(std::string_view s, std::string_view after) {
    room(s.size() + 2 + after.size());
    *p_++ = '"';
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
    *p_++ = '"';
    if (!after.empty()) {
        std::memcpy(p_, after.data(), after.size());
        p_ += after.size();
    }
}

void TextOut::number(double d) {
    // JSON has no form for infinity or NaN. The null written instead does not read back through
    // read_f64, which refuses it.
    if (!std::isfinite(d)) {
        raw("null");
        return;
    }
    room(kNumberRoom);
    const char* start = p_;
    p_ = std::to_chars(p_, end_, d).ptr;
    // A whole number gets `.0` so that it reads back as floating and not as an integer: 3 becomes
    // 3.0, while 1e+30 stays.
    if (std::string_view(start, static_cast<std::size_t>(p_ - start)).find_first_of(".e") == std::string_view::npos) {
        *p_++ = '.';
        *p_++ = '0';
    }
}

void TextOut::integer(std::int64_t i) {
    room(kNumberRoom);
    // The longest result is -9223372036854775808 with 20 characters, so the conversion cannot run
    // out of room.
    p_ = std::to_chars(p_, end_, i).ptr;
}

void append_string(std::string& out, std::string_view s) { TextOut(out).string(s); }
void append_double(std::string& out, double d) { TextOut(out).number(d); }
void append_int(std::string& out, std::int64_t i) { TextOut(out).integer(i); }

}  // namespace clipwren::json
