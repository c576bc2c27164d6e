#pragma once
// Random identifiers.
#include <string>

namespace clipwren::ids {

// A random version-4 UUID as 32 lower-case hex digits.
std::string uuid_v4_simple();

// The same in its hyphenated form (8-4-4-4-12).
std::string uuid_v4();

}  // namespace clipwren::ids
