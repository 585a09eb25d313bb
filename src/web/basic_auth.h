#pragma once
// HTTP basic authentication against a user name and a password's SHA-256
// (as config.ini holds it): the check compares in constant time.

#include <string>
#include <string_view>

namespace web {

// The SHA-256 of `text` as 64 lower-case hex digits.
std::string sha256Hex(std::string_view text);

// Whether `a` and `b` are equal, in a time that depends on their lengths only.
bool equalInConstantTime(std::string_view a, std::string_view b);

// Whether user and password match `user` and `passwordSha256` (lower-case hex).
bool credentialsMatch(std::string_view givenUser, std::string_view givenPassword, std::string_view user,
                      std::string_view passwordSha256);

}  // namespace web
