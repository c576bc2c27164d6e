#pragma once
// A pull reader over JSON text, token by token, for readers that go straight
// into their own structs. It takes only the plain case: at anything unusual
// (a very long integer, a lone surrogate escape, bytes that are not UTF-8, an
// error of any kind) a call answers false, and the caller gives way to the
// full reader, which reads the text the same way or says what is wrong.
#include <cstdint>
#include <string>
#include <string_view>

namespace clipwren::json {

class Scanner {
public:
    explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    // Whether only white space is left.
    bool at_end() {
        skip_space();
        return p_ == end_;
    }
    // The next byte after white space, not taken; '\0' at the end.
    char peek() {
        skip_space();
        return p_ == end_ ? '\0' : *p_;
    }
    // Takes `c` when it comes next after white space.
    bool take(char c) {
        if (peek() != c) return false;
        ++p_;
        return true;
    }
    // The word (true, false, null) next after white space.
    bool literal(std::string_view word);
    // A string next after white space; its decoded text is appended to `out`.
    bool string(std::string& out);
    // A string without escapes next after white space, as it stands in the
    // text (a member name, a value's name); false for one with escapes.
    bool plain_string(std::string_view& out);
    // Takes the string whose text is exactly `plain` (no character in it
    // that would need an escape) when it comes next after white space.
    bool take_string(std::string_view plain) {
        if (peek() != '"' || static_cast<std::size_t>(end_ - p_) < plain.size() + 2 ||
            std::string_view(p_ + 1, plain.size()) != plain || p_[plain.size() + 1] != '"') {
            return false;
        }
        p_ += plain.size() + 2;
        return true;
    }
    // true or false next after white space.
    bool boolean(bool& out) {
        switch (peek()) {
            case 't': out = true; return literal("true");
            case 'f': out = false; return literal("false");
            default: return false;
        }
    }
    // null next after white space; nothing is taken otherwise.
    bool null() { return peek() == 'n' && literal("null"); }

    // A number next after white space: integers of up to 18 digits exactly,
    // other numbers as the nearest finite double.
    struct Number {
        bool integral = true;
        std::int64_t integer = 0;
        double floating = 0;
    };
    bool number(Number& out);

private:
    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    bool hex4(unsigned& cp);
    // Moves past the bytes a string holds as they are; whether any was non-ASCII.
    bool skip_run();

    const char* p_;
    const char* end_;
};

}  // namespace clipwren::json
