#pragma once
// Characters that trip text code: case maps that change length or depend on
// context, spaces that are and are not white space, marks and emoji.
#include <string_view>

namespace clipwren::testing::unicode {

inline constexpr std::string_view kDottedI = "\u0130";      // İ: lower-cases to i + U+0307 (3 bytes from 2)
inline constexpr std::string_view kKelvin = "\u212A";       // K sign: lower-cases to ASCII k (1 byte from 3)
inline constexpr std::string_view kSharpS = "\u00DF";       // ß: upper-cases to SS
inline constexpr std::string_view kSigma = "\u039F\u0394\u039F\u03A3";  // ΟΔΟΣ: final sigma when lower-cased whole
inline constexpr std::string_view kNbsp = "\u00A0";         // white space
inline constexpr std::string_view kEllipsis = "\u2026";     // not a sentence end
inline constexpr std::string_view kZwsp = "\u200B";         // not white space
inline constexpr std::string_view kCombining = "e\u0301";   // e + combining acute
inline constexpr std::string_view kEmoji = "\U0001F600";

}  // namespace clipwren::testing::unicode
