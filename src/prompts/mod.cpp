/*
 * Renders text templates that mix fixed text with {{ expression }} outputs and {% if %} or {% for
 * %} blocks, filled from a JSON context. The source is cut into pieces, the pieces are built into
 * a tree of nodes with the expressions parsed on the way, and a renderer walks that tree and
 * appends to one output string. Templates of the table are parsed once, on first use, and shared
 * read-only; a template passed as source is parsed at every call. Values may point into the tree
 * and the context during rendering, so both must outlive it. Failures travel up as messages, but a
 * table template that does not parse aborts the process.
 */
#include "prompts/mod.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "util/unicode.hpp"

namespace clipwren::prompts {

namespace {

using Json = nlohmann::json;

// --- expressions --------------------------------------------------------------

struct Expr {
    // The kind decides which members count: name uses text, literal uses literal, field uses text
    // and a (the object), negate and length use a, and the two comparisons use both a and b.
    enum class Kind { name, literal, field, negate, equals, not_equals, length };
    Kind kind = Kind::name;
    std::string text;  // the name, or the field's name
    Json literal;
    std::unique_ptr<Expr> a;
    std::unique_ptr<Expr> b;
};

using ExprPtr = std::unique_ptr<Expr>;

// The message is complete, line number included, so callers hand it up unchanged.
struct ParseError {
    std::string message;
};

// Recursive descent, loosest binding first: not, then == and !=, then filters, then single values.
// So "not a == b | length" reads as not (a == (b | length)).
class ExprParser {
public:
    // Only a view of the source is kept, so it must outlive the parser. Names and texts are copied
    // into the tree, which does not depend on it.
    ExprParser(std::string_view src, std::size_t line) : src_(src), line_(line) {}

    Result<ExprPtr, ParseError> parse_all() {
        auto e = parse_not();
        if (!e.ok()) return e;
        skip();
        // The methods below stop where their grammar ends, so leftovers surface only here: "a b"
        // yields the name a and then fails with "unexpected 'b'".
        if (pos_ != src_.size()) return fail("unexpected '" + std::string(src_.substr(pos_)) + "'");
        return e;
    }

    // The loop variable of a for tag: "name in".
    static bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
    // Shared with split_tag, so tag words and names in expressions end at the same characters.
    static bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

private:
    // The line is that of the tag's opening delimiter, also when the fault sits further down in a
    // tag of several lines.
    Err<ParseError> fail(std::string what) const {
        return err(ParseError{what + " on line " + std::to_string(line_)});
    }

    void skip() {
        while (pos_ < src_.size() && (src_[pos_] == ' ' || src_[pos_] == '\t' || src_[pos_] == '\n')) ++pos_;
    }

    // Matches whole words only: "not x" gives "not", but "nothing" does not, as a name character
    // follows. On failure just white space has been passed, so the caller can try something else.
    bool word(std::string_view w) {
        skip();
        if (src_.substr(pos_, w.size()) != w) return false;
        std::size_t end = pos_ + w.size();
        if (end < src_.size() && is_name_char(src_[end])) return false;
        pos_ = end;
        return true;
    }

    bool symbol(std::string_view s) {
        skip();
        if (src_.substr(pos_, s.size()) != s) return false;
        pos_ += s.size();
        return true;
    }

    // Empty when no name starts here. Reserved words are returned like other names; parse_primary
    // is what refuses them.
    std::optional<std::string> name() {
        skip();
        if (pos_ >= src_.size() || !is_name_start(src_[pos_])) return std::nullopt;
        std::size_t start = pos_;
        while (pos_ < src_.size() && is_name_char(src_[pos_])) ++pos_;
        return std::string(src_.substr(start, pos_ - start));
    }

    Result<ExprPtr, ParseError> parse_not() {
        if (word("not")) {
            // Recursion lets "not not x" nest, and makes a "not" cover a whole comparison.
            auto inner = parse_not();
            if (!inner.ok()) return inner;
            auto e = std::make_unique<Expr>();
            e->kind = Expr::Kind::negate;
            e->a = std::move(inner).value();
            return e;
        }
        return parse_compare();
    }

    // Takes at most one comparison. "a == b == c" leaves "== c" for parse_all to refuse, and a
    // negated right side needs brackets, as in "a == (not b)".
    Result<ExprPtr, ParseError> parse_compare() {
        auto left = parse_filtered();
        if (!left.ok()) return left;
        Expr::Kind kind;
        if (symbol("==")) {
            kind = Expr::Kind::equals;
        } else if (symbol("!=")) {
            kind = Expr::Kind::not_equals;
        } else {
            return left;
        }
        auto right = parse_filtered();
        if (!right.ok()) return right;
        auto e = std::make_unique<Expr>();
        e->kind = kind;
        e->a = std::move(left).value();
        e->b = std::move(right).value();
        return e;
    }

    Result<ExprPtr, ParseError> parse_filtered() {
        auto e = parse_primary();
        if (!e.ok()) return e;
        ExprPtr value = std::move(e).value();
        // Each filter wraps what came before it, so filters apply from left to right.
        while (symbol("|")) {
            auto filter = name();
            if (!filter) return fail("expected a filter name");
            // Filter names are checked while parsing, so an unknown one is reported even if its
            // branch would never be rendered.
            if (*filter != "length") return fail("unknown filter '" + *filter + "'");
            auto f = std::make_unique<Expr>();
            f->kind = Expr::Kind::length;
            f->a = std::move(value);
            value = std::move(f);
        }
        return value;
    }

    Result<ExprPtr, ParseError> parse_primary() {
        skip();
        if (pos_ >= src_.size()) return fail("expected a value");
        char c = src_[pos_];
        if (c == '"' || c == '\'') {
            // A text runs to the next quote of the same sort, with no escapes; a single quote can
            // appear inside double quotes and the other way round.
            std::size_t end = src_.find(c, pos_ + 1);
            if (end == std::string_view::npos) return fail("unterminated text");
            auto e = std::make_unique<Expr>();
            e->kind = Expr::Kind::literal;
            e->literal = std::string(src_.substr(pos_ + 1, end - pos_ - 1));
            pos_ = end + 1;
            return e;
        }
        if (c >= '0' && c <= '9') {
            std::int64_t n = 0;
            // Reads digits only, with no sign or fraction: "1.5" gives 1 and leaves ".5" to be
            // refused. A number beyond the range of int64 fails as "bad number".
            auto [p, ec] = std::from_chars(src_.data() + pos_, src_.data() + src_.size(), n);
            if (ec != std::errc()) return fail("bad number");
            pos_ = static_cast<std::size_t>(p - src_.data());
            auto e = std::make_unique<Expr>();
            e->kind = Expr::Kind::literal;
            e->literal = n;
            return e;
        }
        // Brackets start again at the loosest level. The result is returned without looking for a
        // dot, so "(a).b" is refused; fields can follow only names and other fields.
        if (symbol("(")) {
            auto inner = parse_not();
            if (!inner.ok()) return inner;
            if (!symbol(")")) return fail("expected ')'");
            return inner;
        }
        auto n = name();
        if (!n) return fail("unexpected '" + std::string(1, c) + "'");
        // These words cannot start a value, though they may be field names, as in "a.in". There is
        // no operator for "and" or "or", so "a and b" fails in parse_all.
        if (*n == "not" || *n == "in" || *n == "and" || *n == "or") return fail("unexpected '" + *n + "'");
        auto e = std::make_unique<Expr>();
        e->kind = Expr::Kind::name;
        e->text = *n;
        // Builds from the left: "a.b.c" becomes field c of (field b of the name a).
        while (symbol(".")) {
            auto field = name();
            if (!field) return fail("expected a field name after '.'");
            auto f = std::make_unique<Expr>();
            f->kind = Expr::Kind::field;
            f->text = *field;
            f->a = std::move(e);
            e = std::move(f);
        }
        return e;
    }

    std::string_view src_;
    std::size_t line_;
    // Position of the next unread character, never beyond the end of src_, which the substr calls
    // rely on.
    std::size_t pos_ = 0;
};

// --- template tree ----------------------------------------------------------------

struct Node;
using Body = std::vector<Node>;

// Branches are kept in source order, as the renderer takes the first one whose test holds.
struct Branch {
    ExprPtr test;  // null for else
    Body body;
};

struct Node {
    // A "when" node is an if tag with its elif and else parts. Only it uses branches, and only a
    // loop uses body.
    enum class Kind { text, output, when, loop };
    Kind kind = Kind::text;
    std::string text;  // text, or the loop variable
    ExprPtr expr;      // output, or the list of a loop
    std::vector<Branch> branches;
    Body body;
};

struct Tag {
    enum class Kind { output, block };
    Kind kind;
    std::string inner;  // without the delimiters, trimmed
    // Line on which the tag opens, counted from 1.
    std::size_t line;
};

// Pieces of a template: texts and tags, with the white space rules applied.
struct Piece {
    bool is_tag = false;
    std::string text;
    Tag tag{Tag::Kind::output, {}, 0};
};

// Narrows the view without copying, so the result lives only as long as the text behind it.
std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// Each turn finds the next opening delimiter and emits the text before it and then the tag. The
// closer is found by plain search, so "}}" inside a quoted text also ends an output tag. Pieces
// own their strings and do not depend on src.
Result<std::vector<Piece>, ParseError> lex(std::string_view src) {
    // The final line break of a template is not part of it.
    if (src.ends_with("\r\n")) {
        src.remove_suffix(2);
    } else if (src.ends_with('\n')) {
        src.remove_suffix(1);
    }
    std::vector<Piece> out;
    std::size_t pos = 0;
    std::size_t line = 1;
    // Tells whether pos is at the start of a line. Text without a line break counts as indentation
    // only in that case.
    bool line_starting = true;
    while (pos < src.size()) {
        std::size_t open = pos;
        for (;;) {
            open = src.find('{', open);
            // A brace as the very last character cannot open a tag and stays text.
            if (open == std::string_view::npos || open + 1 >= src.size()) {
                open = std::string_view::npos;
                break;
            }
            char next = src[open + 1];
            if (next == '{' || next == '%' || next == '#') break;
            // A lone brace, as in "{a", is plain text, so the search goes on from the next
            // character.
            ++open;
        }
        std::string_view text = src.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
        if (open == std::string_view::npos) {
            out.push_back(Piece{false, std::string(text), {}});
            break;
        }
        char kind = src[open + 1];
        if (kind == '#') return err(ParseError{"comments are not supported on line " + std::to_string(line)});
        std::string_view closer = kind == '{' ? "}}" : "%}";
        std::size_t close = src.find(closer, open + 2);
        // Line breaks in the text are counted before the closer is checked, so that an unclosed
        // tag is reported on the line where it opens.
        for (char c : text) line += c == '\n';
        if (close == std::string_view::npos) {
            return err(ParseError{"unclosed tag on line " + std::to_string(line)});
        }
        std::string_view inner = src.substr(open + 2, close - open - 2);
        // Such marks are refused here with a clear message instead of reaching the expression
        // parser as stray symbols.
        if (!inner.empty() && (inner.front() == '-' || inner.front() == '+' || inner.back() == '-')) {
            return err(ParseError{"white space control is not supported on line " + std::to_string(line)});
        }
        // Taken before the breaks inside the tag are counted, so a tag of several lines keeps its
        // first line.
        std::size_t tag_line = line;
        for (char c : inner) line += c == '\n';
        std::size_t after = close + 2;
        if (kind == '%') {
            // Indentation before a block tag on its own line goes.
            std::size_t line_start = text.rfind('\n');
            std::size_t from = line_start == std::string_view::npos ? 0 : line_start + 1;
            // In "a\n  {% if x %}\nb" the text "a\n  " is cut to "a\n" and the break after the tag
            // is skipped, so the tag's line leaves nothing behind. In "a {% if x %}" the space
            // stays, because other text shares the line.
            if (line_start != std::string_view::npos || line_starting) {
                std::string_view rest = text.substr(from);
                if (rest.find_first_not_of(" \t") == std::string_view::npos) text = text.substr(0, from);
            }
            // And so does the first line break after it.
            if (after < src.size() && src[after] == '\n') {
                ++after;
                ++line;
            } else if (src.substr(after, 2) == "\r\n") {
                after += 2;
                ++line;
            }
        }
        // Two tags side by side have no text between them, and no empty piece is made.
        if (!text.empty()) out.push_back(Piece{false, std::string(text), {}});
        out.push_back(Piece{true, {}, Tag{kind == '{' ? Tag::Kind::output : Tag::Kind::block,
                                          std::string(trim_ascii(inner)), tag_line}});
        // Holds after a block tag whose line break was swallowed, so the indentation of a block
        // tag on the very next line is removed as well.
        line_starting = after > 0 && src[after - 1] == '\n';
        pos = after;
    }
    return out;
}

// The first word of a block tag and the rest.
std::pair<std::string_view, std::string_view> split_tag(std::string_view inner) {
    // The word ends at the first character that cannot be in a name: "if(x)" splits into "if" and
    // "(x)". It is empty when the tag starts with a symbol.
    std::size_t end = 0;
    while (end < inner.size() && ExprParser::is_name_char(inner[end])) ++end;
    return {inner.substr(0, end), trim_ascii(inner.substr(end))};
}

// All methods move one shared cursor, pos_. parse_body stops in front of a closing tag, and
// parse_if and parse_for consume it; their mutual recursion gives the nesting. pieces_ is never
// resized, so references to tags and views into their text stay valid throughout.
class TreeParser {
public:
    explicit TreeParser(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {}

    Result<Body, ParseError> parse() {
        auto body = parse_body();
        if (!body.ok()) return body;
        // parse_body stops early only at a block tag, so what is left here is a closing or else
        // tag with no opener, and reading its tag is valid.
        if (pos_ != pieces_.size()) {
            const Tag& t = pieces_[pos_].tag;
            return err(ParseError{"unexpected '" + t.inner + "' on line " + std::to_string(t.line)});
        }
        return body;
    }

private:
    // Nodes up to the next elif, else, endif or endfor tag (left unread).
    Result<Body, ParseError> parse_body() {
        Body body;
        while (pos_ < pieces_.size()) {
            Piece& p = pieces_[pos_];
            if (!p.is_tag) {
                Node n;
                n.kind = Node::Kind::text;
                // Moves the text out of the piece, so the pieces can be walked only once.
                n.text = std::move(p.text);
                body.push_back(std::move(n));
                ++pos_;
                continue;
            }
            const Tag& tag = p.tag;
            if (tag.kind == Tag::Kind::output) {
                auto e = ExprParser(tag.inner, tag.line).parse_all();
                if (!e.ok()) return err(std::move(e).error());
                Node n;
                n.kind = Node::Kind::output;
                n.expr = std::move(e).value();
                body.push_back(std::move(n));
                ++pos_;
                continue;
            }
            auto [word, rest] = split_tag(tag.inner);
            // Whether this tag fits is left to the caller, which lets one method serve the top
            // level, if and for.
            if (word == "elif" || word == "else" || word == "endif" || word == "endfor") return body;
            if (word == "if") {
                auto n = parse_if(rest, tag.line);
                if (!n.ok()) return err(std::move(n).error());
                body.push_back(std::move(n).value());
            } else if (word == "for") {
                auto n = parse_for(rest, tag.line);
                if (!n.ok()) return err(std::move(n).error());
                body.push_back(std::move(n).value());
            } else {
                return err(ParseError{"unknown tag '" + std::string(word) + "' on line " + std::to_string(tag.line)});
            }
        }
        return body;
    }

    // Each turn of the loop reads one branch and the tag that ends it. "line" stays with the
    // opening if, for the missing endif message, while current_line follows the elif whose test is
    // being parsed.
    Result<Node, ParseError> parse_if(std::string_view test, std::size_t line) {
        Node n;
        n.kind = Node::Kind::when;
        ++pos_;
        std::string_view current = test;
        std::size_t current_line = line;
        bool is_else = false;
        for (;;) {
            Branch b;
            if (!is_else) {
                auto e = ExprParser(current, current_line).parse_all();
                if (!e.ok()) return err(std::move(e).error());
                b.test = std::move(e).value();
            }
            auto body = parse_body();
            if (!body.ok()) return err(std::move(body).error());
            b.body = std::move(body).value();
            n.branches.push_back(std::move(b));
            if (pos_ >= pieces_.size()) return err(ParseError{"if on line " + std::to_string(line) + " has no endif"});
            const Tag& t = pieces_[pos_].tag;
            auto [word, rest] = split_tag(t.inner);
            ++pos_;
            if (word == "endif") {
                if (!rest.empty()) return err(ParseError{"unexpected text after endif on line " + std::to_string(t.line)});
                return n;
            }
            // After else only endif is accepted, so a second else or a late elif fails here. An
            // endfor never closes an if.
            if (is_else || word == "endfor") {
                return err(ParseError{"unexpected '" + t.inner + "' on line " + std::to_string(t.line)});
            }
            if (word == "else") {
                if (!rest.empty()) return err(ParseError{"unexpected text after else on line " + std::to_string(t.line)});
                is_else = true;
            } else {
                // Only elif gets here: parse_body stops at four words, and the other three have
                // been dealt with above.
                current = rest;
                current_line = t.line;
            }
        }
    }

    Result<Node, ParseError> parse_for(std::string_view rest, std::size_t line) {
        Node n;
        n.kind = Node::Kind::loop;
        // For "item in clips" the first split gives "item" and "in clips", the second "in" and
        // "clips".
        auto [var, tail] = split_tag(rest);
        auto [in, list] = split_tag(tail);
        // "loop" is refused as a variable because eval compares frame names first, and it would
        // hide the loop counter.
        if (var.empty() || in != "in" || list.empty() || var == "loop") {
            return err(ParseError{"a for tag reads 'for name in list' on line " + std::to_string(line)});
        }
        n.text = std::string(var);
        auto e = ExprParser(list, line).parse_all();
        if (!e.ok()) return err(std::move(e).error());
        n.expr = std::move(e).value();
        ++pos_;
        auto body = parse_body();
        if (!body.ok()) return err(std::move(body).error());
        n.body = std::move(body).value();
        if (pos_ >= pieces_.size()) return err(ParseError{"for on line " + std::to_string(line) + " has no endfor"});
        const Tag& t = pieces_[pos_].tag;
        // An elif, else or endif that belongs to no open if also stops the body and is refused
        // here.
        if (split_tag(t.inner).first != "endfor" || !split_tag(t.inner).second.empty()) {
            return err(ParseError{"unexpected '" + t.inner + "' on line " + std::to_string(t.line)});
        }
        ++pos_;
        return n;
    }

    std::vector<Piece> pieces_;
    std::size_t pos_ = 0;
};

Result<Body, std::string> parse_template(std::string_view source) {
    auto pieces = lex(source);
    if (!pieces.ok()) return err(std::move(pieces).error().message);
    auto body = TreeParser(std::move(pieces).value()).parse();
    if (!body.ok()) return err(std::move(body).error().message);
    return std::move(body).value();
}

// --- rendering ---------------------------------------------------------------------

struct RenderError {
    std::string message;
};

// A value during rendering: a context value (borrowed), a literal or loop
// counter (owned), or a name the context does not hold.
// A value during rendering, cheap to copy: a value of the context, a literal
// or a loop counter (borrowed), a result of its own (a truth value or a
// count), or a name the context does not hold.
struct Val {
    // "loop" stands for the bare name loop inside a for; its ref points at the counter of the
    // innermost frame.
    enum class Kind : std::uint8_t { ref, boolean, count, undefined, loop };
    Kind kind = Kind::ref;
    // Set for ref and loop, null for the other kinds. It is not owned, so the value it points at
    // must stay in place while this Val is used.
    const Json* ref = nullptr;
    bool b = false;
    std::uint64_t n = 0;
    // undefined: the name, and the value that lacked it as a field (null for a name)
    const std::string* name = nullptr;
    const Json* owner = nullptr;

    static Val of(const Json& j) { return Val{Kind::ref, &j, false, 0, nullptr, nullptr}; }
    static Val boolean(bool v) { return Val{Kind::boolean, nullptr, v, 0, nullptr, nullptr}; }
    static Val count(std::uint64_t v) { return Val{Kind::count, nullptr, false, v, nullptr, nullptr}; }
    static Val missing(const std::string& name, const Json* owner) {
        return Val{Kind::undefined, nullptr, false, 0, &name, owner};
    }
    bool undefined() const { return kind == Kind::undefined; }
    // Must not be called on an undefined value, whose ref is null. The renderer passes values
    // through defined() first. For ref and loop this copies the JSON, which can be a whole list.
    Json as_json() const {
        switch (kind) {
            case Kind::boolean: return b;
            case Kind::count: return n;
            default: return *ref;
        }
    }
};

// Python's repr of a float: the shortest text that reads back, with ".0" on
// whole numbers and an exponent outside 1e-4 .. 1e16.
std::string float_text(double d) {
    // These have no digits or exponent to take apart, so they are settled first.
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    char buf[64];
    // Scientific form always has an exponent, which gives one layout to split: 12.5 becomes
    // "1.25e+01", hence digits "125" and exponent 1.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, end);
    std::size_t e = sci.find('e');
    std::string mantissa = sci.substr(0, e);
    int exponent = std::atoi(sci.c_str() + e + 1);
    bool negative = !mantissa.empty() && mantissa[0] == '-';
    if (negative) mantissa.erase(0, 1);
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits += c;
    }
    std::string out = negative ? "-" : "";
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            // 0.0025 is "2.5e-03": two zeros follow the point, then "25".
            out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        } else {
            std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
            // 120.0 has digits "12" and int_len 3, so one zero is added and the result is "120.0".
            if (digits.size() <= int_len) {
                out += digits + std::string(int_len - digits.size(), '0') + ".0";
            } else {
                // 12.5 has digits "125" and int_len 2, so the point goes after "12".
                out += digits.substr(0, int_len) + "." + digits.substr(int_len);
            }
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp[16];
    // The exponent has a sign and at least two digits: 1e16 prints as "1e+16" and 0.00001 as
    // "1e-05".
    std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exp;
}

// Both sides must be numbers. Going through one type makes 1 equal 1.0, and a count held as
// unsigned equal a signed literal.
bool numbers_equal(const Json& a, const Json& b) {
    auto as_long_double = [](const Json& v) -> long double {
        if (v.is_number_unsigned()) return static_cast<long double>(v.get<std::uint64_t>());
        if (v.is_number_integer()) return static_cast<long double>(v.get<std::int64_t>());
        return static_cast<long double>(v.get<double>());
    };
    return as_long_double(a) == as_long_double(b);
}

// A boolean equals only a boolean, so true is not 1. Numbers inside lists and objects are compared
// by the JSON library, not by numbers_equal.
bool values_equal(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) return numbers_equal(a, b);
    if (a.is_boolean() != b.is_boolean()) return false;
    return a == b;
}

// Renders one tree against one context. frames_ holds the for loops now running, innermost last,
// and is the only state that changes during a run.
class Renderer {
public:
    explicit Renderer(const Json& context) : context_(context) { frames_.reserve(4); }

    // Appends to out and calls itself for branches and loop bodies. After an error, out keeps what
    // was written before it; the callers in this file then drop it.
    Result<void, RenderError> body(const Body& nodes, std::string& out) {
        for (const auto& n : nodes) {
            switch (n.kind) {
                case Node::Kind::text:
                    out += n.text;
                    break;
                case Node::Kind::output: {
                    auto v = defined(*n.expr);
                    if (!v.ok()) return err(std::move(v).error());
                    print(v.value(), out);
                    break;
                }
                case Node::Kind::when: {
                    for (const auto& b : n.branches) {
                        bool take = true;
                        // An else has no test and is always taken when reached.
                        if (b.test) {
                            auto t = test(*b.test);
                            if (!t.ok()) return err(std::move(t).error());
                            take = t.value();
                        }
                        if (take) {
                            auto r = body(b.body, out);
                            if (!r.ok()) return r;
                            // Leaves the loop over branches, so later tests are not evaluated and
                            // an undefined name in them causes no error.
                            break;
                        }
                    }
                    break;
                }
                case Node::Kind::loop: {
                    // The list is evaluated before the frame is pushed, so in "for x in x" the
                    // second x is the outer one.
                    auto list = defined(*n.expr);
                    if (!list.ok()) return err(std::move(list).error());
                    // Only a borrowed value can be an array. Texts and objects are refused too,
                    // not walked by character or key.
                    if (list.value().kind != Val::Kind::ref || !list.value().ref->is_array()) {
                        return err(RenderError{"cannot loop over " + kind_name(list.value().as_json())});
                    }
                    const Json& items = *list.value().ref;
                    if (items.empty()) break;
                    // The item is null just until the first turn sets it; an empty list has
                    // already left, so no expression sees the null.
                    frames_.push_back(Frame{&n.text, nullptr, Json(0)});
                    for (std::size_t i = 0; i < items.size(); ++i) {
                        // The frame may move while the body runs: reach it by position.
                        frames_.back().item = &items[i];
                        frames_.back().index = i + 1;
                        auto r = body(n.body, out);
                        if (!r.ok()) {
                            // Every way out after the push pops the frame, so frames_ stays
                            // matched to the loops still running.
                            frames_.pop_back();
                            return r;
                        }
                    }
                    frames_.pop_back();
                    break;
                }
            }
        }
        return ok_v;
    }

private:
    struct Frame {
        const std::string* name;
        const Json* item;
        // Held as Json so that loop.index can be lent out like a context value.
        Json index;  // loop.index, from 1
    };

    static std::string kind_name(const Json& v) {
        switch (v.type()) {
            case Json::value_t::null: return "none";
            case Json::value_t::boolean: return "a boolean";
            case Json::value_t::string: return "a text";
            case Json::value_t::array: return "a list";
            case Json::value_t::object: return "an object";
            default: return "a number";
        }
    }

    static Err<RenderError> undefined_error(const Val& v) {
        // With no owner the name itself was not found; otherwise the message says what sort of
        // value lacked the field.
        if (v.owner == nullptr) return err(RenderError{"'" + *v.name + "' is undefined"});
        return err(RenderError{kind_name(*v.owner) + " has no field '" + *v.name + "'"});
    }

    // A value that must exist: any use of an undefined one fails.
    Result<Val, RenderError> defined(const Expr& e) {
        auto v = eval(e);
        if (v.ok() && v.value().undefined()) return undefined_error(v.value());
        return v;
    }

    // An undefined name is an error here, not false: "if x" fails when the context has no x.
    Result<bool, RenderError> test(const Expr& e) {
        auto v = defined(e);
        if (!v.ok()) return err(std::move(v).error());
        return truth(v.value());
    }

    // May return an undefined value, which defined() turns into an error. Results borrow from the
    // tree, the context or a frame, and no frame is added or removed during evaluation.
    Result<Val, RenderError> eval(const Expr& e) {
        switch (e.kind) {
            case Expr::Kind::literal: return Val::of(e.literal);
            case Expr::Kind::name: {
                // Innermost loop first, so an inner variable hides an outer one of the same name,
                // and both hide the context.
                for (auto f = frames_.rbegin(); f != frames_.rend(); ++f) {
                    if (*f->name == e.text) return Val::of(*f->item);
                    // Any running loop claims the name "loop", so a context value called loop can
                    // be read only outside loops.
                    if (e.text == "loop") return Val{Val::Kind::loop, &f->index, false, 0, nullptr, nullptr};
                }
                if (context_.is_object()) {
                    if (auto it = context_.find(e.text); it != context_.end()) return Val::of(*it);
                }
                return Val::missing(e.text, nullptr);
            }
            case Expr::Kind::field: {
                auto base = defined(*e.a);
                if (!base.ok()) return base;
                if (base.value().kind == Val::Kind::loop) {
                    if (e.text == "index") return Val::of(*base.value().ref);
                    // Static because the returned Val keeps a pointer to it as the owner.
                    static const Json kLoop = Json::object();
                    return Val::missing(e.text, &kLoop);
                }
                if (base.value().kind == Val::Kind::ref && base.value().ref->is_object()) {
                    const Json& obj = *base.value().ref;
                    if (auto it = obj.find(e.text); it != obj.end()) return Val::of(*it);
                    return Val::missing(e.text, &obj);
                }
                // Only objects have fields; a result of our own is never one.
                static const Json kNull;
                return Val::missing(e.text, base.value().kind == Val::Kind::ref ? base.value().ref : &kNull);
            }
            case Expr::Kind::negate: {
                auto t = test(*e.a);
                if (!t.ok()) return err(std::move(t).error());
                return Val::boolean(!t.value());
            }
            case Expr::Kind::equals:
            case Expr::Kind::not_equals: {
                // Both sides must exist, so comparing with an undefined name fails instead of
                // giving false.
                auto a = defined(*e.a);
                if (!a.ok()) return a;
                auto b = defined(*e.b);
                if (!b.ok()) return b;
                // Two borrowed values are compared in place; copies are made only when a side is a
                // computed result. "items | length == 3" takes the second way.
                bool same = a.value().kind == Val::Kind::ref && b.value().kind == Val::Kind::ref
                                ? values_equal(*a.value().ref, *b.value().ref)
                                : values_equal(a.value().as_json(), b.value().as_json());
                return Val::boolean(e.kind == Expr::Kind::equals ? same : !same);
            }
            case Expr::Kind::length: {
                auto a = defined(*e.a);
                if (!a.ok()) return a;
                // A computed result has no length: "items | length | length" parses but fails here
                // with "a number has no length".
                if (a.value().kind != Val::Kind::ref) {
                    return err(RenderError{kind_name(a.value().as_json()) + " has no length"});
                }
                const Json& x = *a.value().ref;
                if (x.is_array() || x.is_object()) return Val::count(x.size());
                // Counts characters through the unicode helper, not the bytes that size() would
                // give.
                if (x.is_string()) return Val::count(unicode::char_count(x.get_ref<const std::string&>()));
                return err(RenderError{kind_name(x) + " has no length"});
            }
        }
        return err(RenderError{"unknown expression"});
    }

    // Needs a defined value. Null, false, zero and empty texts, lists and objects are false; the
    // text "0" is true because it is not empty.
    static bool truth(const Val& v) {
        if (v.kind == Val::Kind::boolean) return v.b;
        if (v.kind == Val::Kind::count) return v.n != 0;
        const Json& x = *v.ref;
        switch (x.type()) {
            case Json::value_t::null: return false;
            case Json::value_t::boolean: return x.get<bool>();
            case Json::value_t::string: return !x.get_ref<const std::string&>().empty();
            case Json::value_t::array:
            case Json::value_t::object: return !x.empty();
            case Json::value_t::number_float: return x.get<double>() != 0.0;
            case Json::value_t::number_integer: return x.get<std::int64_t>() != 0;
            case Json::value_t::number_unsigned: return x.get<std::uint64_t>() != 0;
            default: return true;
        }
    }

    // Needs a defined value. A text is written as it is, with no quotes or escaping.
    static void print(const Val& v, std::string& out) {
        if (v.kind == Val::Kind::boolean) {
            out += v.b ? "true" : "false";
            return;
        }
        if (v.kind == Val::Kind::count) {
            out += std::to_string(v.n);
            return;
        }
        const Json& x = *v.ref;
        switch (x.type()) {
            case Json::value_t::string: out += x.get_ref<const std::string&>(); break;
            case Json::value_t::boolean: out += x.get<bool>() ? "true" : "false"; break;
            case Json::value_t::null: out += "none"; break;
            case Json::value_t::number_integer: out += std::to_string(x.get<std::int64_t>()); break;
            case Json::value_t::number_unsigned: out += std::to_string(x.get<std::uint64_t>()); break;
            case Json::value_t::number_float: out += float_text(x.get<double>()); break;
            // Lists and objects become compact JSON, so null inside a list prints as "null" though
            // alone it prints as "none". The replace handler swaps invalid UTF-8 for a replacement
            // character, where the default would throw.
            default: out += x.dump(-1, ' ', false, Json::error_handler_t::replace); break;
        }
    }

    const Json& context_;
    std::vector<Frame> frames_;
};

// --- the library --------------------------------------------------------------------

// A parsed template and the size of its fixed text, which the output is
// given room for at once.
struct Parsed {
    Body body;
    std::size_t size_hint = 0;
};

// Each loop body is counted once however often it will run, and loop variable names are added in,
// so this is an estimate and not a bound.
std::size_t text_size(const Body& nodes) {
    std::size_t n = 0;
    for (const auto& node : nodes) {
        n += node.text.size();
        n += text_size(node.body);
        for (const auto& b : node.branches) n += text_size(b.body);
    }
    return n;
}

struct Library {
    // Names are views into the table's entries, whose characters must stay alive as long as the
    // library.
    std::vector<std::pair<std::string_view, Parsed>> parsed;
    std::optional<std::string> fault;
};

const Library& library() {
    // A local static is initialised once, even when several threads arrive together, and is const
    // afterwards, so renders can share it without a lock.
    static const Library lib = [] {
        Library l;
        for (const auto& t : table()) {
            auto body = parse_template(t.text);
            if (!body.ok()) {
                // Stops at the first template that fails; the process ends below, so the rest
                // would not be used.
                l.fault = std::string(t.name) + ": " + body.error();
                break;
            }
            std::size_t hint = text_size(body.value()) + 1024;
            l.parsed.emplace_back(t.name, Parsed{std::move(body).value(), hint});
        }
        return l;
    }();
    // Checked before the library is handed out, so callers never see a partly filled one.
    if (lib.fault) {
        std::fprintf(stderr, "prompt template must parse: %s\n", lib.fault->c_str());
        std::abort();
    }
    return lib;
}

}  // namespace

// Forces the parsing, so that calling it early brings out a broken table template before the first
// render does.
void check_templates() { (void)library(); }

// An unknown name and a rendering failure both come back as messages naming the template. Unlike
// render_source, the result is trimmed at both ends.
Result<std::string, std::string> render(std::string_view name, const nlohmann::json& context) {
    const Library& lib = library();
    const Parsed* found = nullptr;
    for (const auto& [n, parsed] : lib.parsed) {
        if (n == name) {
            found = &parsed;
            break;
        }
    }
    if (found == nullptr) return err("template not found: '" + std::string(name) + "'");
    std::string out;
    out.reserve(found->size_hint);
    // The tree stays in the static library, so the pointers the renderer takes into it remain
    // valid.
    auto r = Renderer(context).body(found->body, out);
    if (!r.ok()) return err("prompt '" + std::string(name) + "': " + r.error().message);
    std::string_view kept = unicode::trim(out);
    // The offset and the size are read before out is changed, because kept is a view into out and
    // stops being valid once erase moves the characters.
    std::size_t front = static_cast<std::size_t>(kept.data() - out.data());
    std::size_t size = kept.size();
    out.erase(0, front);
    out.resize(size);
    return out;
}

// Parses source afresh and returns the output untrimmed. The tree is a local that lives until
// rendering is done, as the renderer's values point into it.
Result<std::string, std::string> render_source(std::string_view source, const nlohmann::json& context) {
    auto body = parse_template(source);
    if (!body.ok()) return err(std::move(body).error());
    std::string out;
    auto r = Renderer(context).body(body.value(), out);
    if (!r.ok()) return err(std::move(r).error().message);
    return out;
}

}  // namespace clipwren::prompts
