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
    enum class Kind { name, literal, field, negate, equals, not_equals, length };
    Kind kind = Kind::name;
    std::string text;  // the name, or the field's name
    Json literal;
    std::unique_ptr<Expr> a;
    std::unique_ptr<Expr> b;
};

using ExprPtr = std::unique_ptr<Expr>;

struct ParseError {
    std::string message;
};

class ExprParser {
public:
    ExprParser(std::string_view src, std::size_t line) : src_(src), line_(line) {}

    Result<ExprPtr, ParseError> parse_all() {
        auto e = parse_not();
        if (!e.ok()) return e;
        skip();
        if (pos_ != src_.size()) return fail("unexpected '" + std::string(src_.substr(pos_)) + "'");
        return e;
    }

    // The loop variable of a for tag: "name in".
    static bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
    static bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

private:
    Err<ParseError> fail(std::string what) const {
        return err(ParseError{what + " on line " + std::to_string(line_)});
    }

    void skip() {
        while (pos_ < src_.size() && (src_[pos_] == ' ' || src_[pos_] == '\t' || src_[pos_] == '\n')) ++pos_;
    }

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

    std::optional<std::string> name() {
        skip();
        if (pos_ >= src_.size() || !is_name_start(src_[pos_])) return std::nullopt;
        std::size_t start = pos_;
        while (pos_ < src_.size() && is_name_char(src_[pos_])) ++pos_;
        return std::string(src_.substr(start, pos_ - start));
    }

    Result<ExprPtr, ParseError> parse_not() {
        if (word("not")) {
            auto inner = parse_not();
            if (!inner.ok()) return inner;
            auto e = std::make_unique<Expr>();
            e->kind = Expr::Kind::negate;
            e->a = std::move(inner).value();
            return e;
        }
        return parse_compare();
    }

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
        while (symbol("|")) {
            auto filter = name();
            if (!filter) return fail("expected a filter name");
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
            auto [p, ec] = std::from_chars(src_.data() + pos_, src_.data() + src_.size(), n);
            if (ec != std::errc()) return fail("bad number");
            pos_ = static_cast<std::size_t>(p - src_.data());
            auto e = std::make_unique<Expr>();
            e->kind = Expr::Kind::literal;
            e->literal = n;
            return e;
        }
        if (symbol("(")) {
            auto inner = parse_not();
            if (!inner.ok()) return inner;
            if (!symbol(")")) return fail("expected ')'");
            return inner;
        }
        auto n = name();
        if (!n) return fail("unexpected '" + std::string(1, c) + "'");
        if (*n == "not" || *n == "in" || *n == "and" || *n == "or") return fail("unexpected '" + *n + "'");
        auto e = std::make_unique<Expr>();
        e->kind = Expr::Kind::name;
        e->text = *n;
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
    std::size_t pos_ = 0;
};

// --- template tree ----------------------------------------------------------------

struct Node;
using Body = std::vector<Node>;

struct Branch {
    ExprPtr test;  // null for else
    Body body;
};

struct Node {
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
    std::size_t line;
};

// Pieces of a template: texts and tags, with the white space rules applied.
struct Piece {
    bool is_tag = false;
    std::string text;
    Tag tag{Tag::Kind::output, {}, 0};
};

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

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
    bool line_starting = true;
    while (pos < src.size()) {
        std::size_t open = pos;
        for (;;) {
            open = src.find('{', open);
            if (open == std::string_view::npos || open + 1 >= src.size()) {
                open = std::string_view::npos;
                break;
            }
            char next = src[open + 1];
            if (next == '{' || next == '%' || next == '#') break;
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
        for (char c : text) line += c == '\n';
        if (close == std::string_view::npos) {
            return err(ParseError{"unclosed tag on line " + std::to_string(line)});
        }
        std::string_view inner = src.substr(open + 2, close - open - 2);
        if (!inner.empty() && (inner.front() == '-' || inner.front() == '+' || inner.back() == '-')) {
            return err(ParseError{"white space control is not supported on line " + std::to_string(line)});
        }
        std::size_t tag_line = line;
        for (char c : inner) line += c == '\n';
        std::size_t after = close + 2;
        if (kind == '%') {
            // Indentation before a block tag on its own line goes.
            std::size_t line_start = text.rfind('\n');
            std::size_t from = line_start == std::string_view::npos ? 0 : line_start + 1;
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
        if (!text.empty()) out.push_back(Piece{false, std::string(text), {}});
        out.push_back(Piece{true, {}, Tag{kind == '{' ? Tag::Kind::output : Tag::Kind::block,
                                          std::string(trim_ascii(inner)), tag_line}});
        line_starting = after > 0 && src[after - 1] == '\n';
        pos = after;
    }
    return out;
}

// The first word of a block tag and the rest.
std::pair<std::string_view, std::string_view> split_tag(std::string_view inner) {
    std::size_t end = 0;
    while (end < inner.size() && ExprParser::is_name_char(inner[end])) ++end;
    return {inner.substr(0, end), trim_ascii(inner.substr(end))};
}

class TreeParser {
public:
    explicit TreeParser(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {}

    Result<Body, ParseError> parse() {
        auto body = parse_body();
        if (!body.ok()) return body;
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
            if (is_else || word == "endfor") {
                return err(ParseError{"unexpected '" + t.inner + "' on line " + std::to_string(t.line)});
            }
            if (word == "else") {
                if (!rest.empty()) return err(ParseError{"unexpected text after else on line " + std::to_string(t.line)});
                is_else = true;
            } else {
                current = rest;
                current_line = t.line;
            }
        }
    }

    Result<Node, ParseError> parse_for(std::string_view rest, std::size_t line) {
        Node n;
        n.kind = Node::Kind::loop;
        auto [var, tail] = split_tag(rest);
        auto [in, list] = split_tag(tail);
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
struct Val {
    const Json* ref = nullptr;
    Json owned;
    std::optional<std::string> undefined;  // the message of any use of it

    const Json& get() const { return ref != nullptr ? *ref : owned; }
};

// Python's repr of a float: the shortest text that reads back, with ".0" on
// whole numbers and an exponent outside 1e-4 .. 1e16.
std::string float_text(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    char buf[64];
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
            out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        } else {
            std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= int_len) {
                out += digits + std::string(int_len - digits.size(), '0') + ".0";
            } else {
                out += digits.substr(0, int_len) + "." + digits.substr(int_len);
            }
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp[16];
    std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exp;
}

bool numbers_equal(const Json& a, const Json& b) {
    auto as_long_double = [](const Json& v) -> long double {
        if (v.is_number_unsigned()) return static_cast<long double>(v.get<std::uint64_t>());
        if (v.is_number_integer()) return static_cast<long double>(v.get<std::int64_t>());
        return static_cast<long double>(v.get<double>());
    };
    return as_long_double(a) == as_long_double(b);
}

bool values_equal(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) return numbers_equal(a, b);
    if (a.is_boolean() != b.is_boolean()) return false;
    return a == b;
}

class Renderer {
public:
    explicit Renderer(const Json& context) : context_(context) {}

    Result<void, RenderError> body(const Body& nodes, std::string& out) {
        for (const auto& n : nodes) {
            switch (n.kind) {
                case Node::Kind::text:
                    out += n.text;
                    break;
                case Node::Kind::output: {
                    auto v = eval(*n.expr);
                    if (!v.ok()) return err(std::move(v).error());
                    auto r = print(v.value(), out);
                    if (!r.ok()) return r;
                    break;
                }
                case Node::Kind::when: {
                    for (const auto& b : n.branches) {
                        bool take = true;
                        if (b.test) {
                            auto v = eval(*b.test);
                            if (!v.ok()) return err(std::move(v).error());
                            auto t = truth(v.value());
                            if (!t.ok()) return err(std::move(t).error());
                            take = t.value();
                        }
                        if (take) {
                            auto r = body(b.body, out);
                            if (!r.ok()) return r;
                            break;
                        }
                    }
                    break;
                }
                case Node::Kind::loop: {
                    auto list = defined(*n.expr);
                    if (!list.ok()) return err(std::move(list).error());
                    const Json& items = list.value().get();
                    if (!items.is_array()) {
                        return err(RenderError{"cannot loop over " + kind_name(items)});
                    }
                    for (std::size_t i = 0; i < items.size(); ++i) {
                        Frame f{n.text, &items[i], Json{{"index", i + 1}}};
                        frames_.push_back(std::move(f));
                        auto r = body(n.body, out);
                        frames_.pop_back();
                        if (!r.ok()) return r;
                    }
                    break;
                }
            }
        }
        return ok_v;
    }

private:
    struct Frame {
        std::string name;
        const Json* item;
        Json loop;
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

    static Err<RenderError> undefined_error(const Val& v) { return err(RenderError{*v.undefined}); }

    // A value that must exist: any use of an undefined one fails.
    Result<Val, RenderError> defined(const Expr& e) {
        auto v = eval(e);
        if (v.ok() && v.value().undefined) return undefined_error(v.value());
        return v;
    }

    Result<Val, RenderError> eval(const Expr& e) {
        switch (e.kind) {
            case Expr::Kind::literal: {
                Val v;
                v.owned = e.literal;
                return v;
            }
            case Expr::Kind::name: {
                Val v;
                for (auto f = frames_.rbegin(); f != frames_.rend(); ++f) {
                    if (f->name == e.text) {
                        v.ref = f->item;
                        return v;
                    }
                    if (e.text == "loop") {
                        v.ref = &f->loop;
                        return v;
                    }
                }
                if (context_.is_object()) {
                    if (auto it = context_.find(e.text); it != context_.end()) {
                        v.ref = &*it;
                        return v;
                    }
                }
                v.undefined = "'" + e.text + "' is undefined";
                return v;
            }
            case Expr::Kind::field: {
                auto base = defined(*e.a);
                if (!base.ok()) return base;
                const Json& obj = base.value().get();
                Val v;
                if (obj.is_object()) {
                    if (auto it = obj.find(e.text); it != obj.end()) {
                        if (base.value().ref != nullptr) {
                            v.ref = &*it;
                        } else {
                            v.owned = *it;
                        }
                        return v;
                    }
                }
                v.undefined = kind_name(obj) + " has no field '" + e.text + "'";
                return v;
            }
            case Expr::Kind::negate: {
                auto inner = eval(*e.a);
                if (!inner.ok()) return inner;
                auto t = truth(inner.value());
                if (!t.ok()) return err(std::move(t).error());
                Val v;
                v.owned = !t.value();
                return v;
            }
            case Expr::Kind::equals:
            case Expr::Kind::not_equals: {
                auto a = defined(*e.a);
                if (!a.ok()) return a;
                auto b = defined(*e.b);
                if (!b.ok()) return b;
                bool same = values_equal(a.value().get(), b.value().get());
                Val v;
                v.owned = e.kind == Expr::Kind::equals ? same : !same;
                return v;
            }
            case Expr::Kind::length: {
                auto a = defined(*e.a);
                if (!a.ok()) return a;
                const Json& x = a.value().get();
                Val v;
                if (x.is_array() || x.is_object()) {
                    v.owned = x.size();
                } else if (x.is_string()) {
                    v.owned = unicode::char_count(x.get_ref<const std::string&>());
                } else {
                    return err(RenderError{kind_name(x) + " has no length"});
                }
                return v;
            }
        }
        return err(RenderError{"unknown expression"});
    }

    static Result<bool, RenderError> truth(const Val& v) {
        if (v.undefined) return undefined_error(v);
        const Json& x = v.get();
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

    static Result<void, RenderError> print(const Val& v, std::string& out) {
        if (v.undefined) return undefined_error(v);
        const Json& x = v.get();
        switch (x.type()) {
            case Json::value_t::string: out += x.get_ref<const std::string&>(); break;
            case Json::value_t::boolean: out += x.get<bool>() ? "true" : "false"; break;
            case Json::value_t::null: out += "none"; break;
            case Json::value_t::number_integer: out += std::to_string(x.get<std::int64_t>()); break;
            case Json::value_t::number_unsigned: out += std::to_string(x.get<std::uint64_t>()); break;
            case Json::value_t::number_float: out += float_text(x.get<double>()); break;
            default: out += x.dump(-1, ' ', false, Json::error_handler_t::replace); break;
        }
        return ok_v;
    }

    const Json& context_;
    std::vector<Frame> frames_;
};

// --- the library --------------------------------------------------------------------

struct Library {
    std::vector<std::pair<std::string_view, Body>> parsed;
    std::optional<std::string> fault;
};

const Library& library() {
    static const Library lib = [] {
        Library l;
        for (const auto& t : table()) {
            auto body = parse_template(t.text);
            if (!body.ok()) {
                l.fault = std::string(t.name) + ": " + body.error();
                break;
            }
            l.parsed.emplace_back(t.name, std::move(body).value());
        }
        return l;
    }();
    if (lib.fault) {
        std::fprintf(stderr, "prompt template must parse: %s\n", lib.fault->c_str());
        std::abort();
    }
    return lib;
}

}  // namespace

void check_templates() { (void)library(); }

Result<std::string, std::string> render(std::string_view name, const nlohmann::json& context) {
    const Library& lib = library();
    const Body* found = nullptr;
    for (const auto& [n, body] : lib.parsed) {
        if (n == name) {
            found = &body;
            break;
        }
    }
    if (found == nullptr) return err("template not found: '" + std::string(name) + "'");
    std::string out;
    auto r = Renderer(context).body(*found, out);
    if (!r.ok()) return err("prompt '" + std::string(name) + "': " + r.error().message);
    return std::string(unicode::trim(out));
}

Result<std::string, std::string> render_source(std::string_view source, const nlohmann::json& context) {
    auto body = parse_template(source);
    if (!body.ok()) return err(std::move(body).error());
    std::string out;
    auto r = Renderer(context).body(body.value(), out);
    if (!r.ok()) return err(std::move(r).error().message);
    return out;
}

}  // namespace clipwren::prompts
