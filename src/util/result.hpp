#pragma once
// Value-or-error return type used by every fallible operation.
#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace clipwren {

template <class E>
struct Err {
    E error;
};

template <class E>
Err<std::decay_t<E>> err(E&& e) {
    return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result(const T& v) : v_(std::in_place_index<0>, v) {}
    Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
    template <class E2, class = std::enable_if_t<std::is_constructible_v<E, E2&&>>>
    Result(Err<E2>&& e) : v_(std::in_place_index<1>, std::move(e.error)) {}
    template <class E2, class = std::enable_if_t<std::is_constructible_v<E, const E2&>>>
    Result(const Err<E2>& e) : v_(std::in_place_index<1>, e.error) {}
    // An error value converts implicitly when it cannot be mistaken for a value.
    template <class U = E, class = std::enable_if_t<!std::is_same_v<T, U> && !std::is_convertible_v<U, T>>>
    Result(const E& e) : v_(std::in_place_index<1>, e) {}
    template <class U = E, class = std::enable_if_t<!std::is_same_v<T, U> && !std::is_convertible_v<U, T>>>
    Result(E&& e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    E& error() & { assert(!ok()); return std::get<1>(v_); }
    const E& error() const& { assert(!ok()); return std::get<1>(v_); }
    E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }

    template <class U>
    T value_or(U&& fallback) const& { return ok() ? value() : static_cast<T>(std::forward<U>(fallback)); }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <class E2, class = std::enable_if_t<std::is_constructible_v<E, E2&&>>>
    Result(Err<E2>&& e) : e_(std::move(e.error)) {}
    template <class E2, class = std::enable_if_t<std::is_constructible_v<E, const E2&>>>
    Result(const Err<E2>& e) : e_(e.error) {}
    Result(const E& e) : e_(e) {}
    Result(E&& e) : e_(std::move(e)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    void value() const { assert(ok()); }
    E& error() & { assert(!ok()); return *e_; }
    const E& error() const& { assert(!ok()); return *e_; }
    E&& error() && { assert(!ok()); return std::move(*e_); }

private:
    std::optional<E> e_;
};

// Result<void, E> success value.
inline constexpr struct Ok {
    template <class E>
    operator Result<void, E>() const { return Result<void, E>(); }
} ok_v{};

}  // namespace clipwren

// Propagates the error of an expression whose error type converts to the caller's.
#define CW_TRY(expr)                                          \
    do {                                                      \
        auto&& cw_try_r_ = (expr);                            \
        if (!cw_try_r_.ok()) return ::clipwren::err(std::move(cw_try_r_).error()); \
    } while (0)

// Binds the value of a successful expression, or propagates its error.
#define CW_TRY_ASSIGN(lhs, expr) CW_TRY_ASSIGN_IMPL(CW_CONCAT(cw_tmp_, __LINE__), lhs, expr)
#define CW_CONCAT_INNER(a, b) a##b
#define CW_CONCAT(a, b) CW_CONCAT_INNER(a, b)
#define CW_TRY_ASSIGN_IMPL(tmp, lhs, expr)                         \
    auto tmp = (expr);                                             \
    if (!tmp.ok()) return ::clipwren::err(std::move(tmp).error()); \
    lhs = std::move(tmp).value()
