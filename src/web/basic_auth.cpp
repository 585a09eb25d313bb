// SHA-256 (nettle) and the constant-time comparison of credentials.
#include "web/basic_auth.h"

#include <nettle/sha2.h>

#include <cstdint>

namespace web {

std::string sha256Hex(std::string_view text) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()));
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, SHA256_DIGEST_SIZE, digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t byte : digest) {
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
    }
    return out;
}

bool equalInConstantTime(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference = static_cast<unsigned char>(difference | (static_cast<unsigned char>(a[i]) ^
                                                              static_cast<unsigned char>(b[i])));
    }
    return difference == 0;
}

bool credentialsMatch(std::string_view givenUser, std::string_view givenPassword, std::string_view user,
                      std::string_view passwordSha256) {
    // Both compared whatever the first gives, so that the time tells nothing
    // about which one was wrong. The user's hash makes the lengths equal.
    const bool userMatches = equalInConstantTime(sha256Hex(givenUser), sha256Hex(user));
    const bool passwordMatches = equalInConstantTime(sha256Hex(givenPassword), passwordSha256);
    return userMatches && passwordMatches;
}

}  // namespace web
