#pragma once
// What every fuzz target shares: quiet output, exact-size copies of the input
// and the check that ends a run when a guarantee is broken.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string_view>

#include "base/log.h"

namespace fuzz {

// Drops whatever is written to it.
class NullBuffer : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char* /*text*/, std::streamsize count) override { return count; }
};

// Log threshold Silent, and std::cerr and std::clog discarded: the log lines
// and the conversions' messages would only slow every run. libFuzzer, the
// sanitizers and fuzz::check write to file descriptor 2 directly and are still
// seen.
inline void quietOutput() {
    static NullBuffer sink;
    std::cerr.rdbuf(&sink);
    std::clog.rdbuf(&sink);
    setLogLevel(0);
}

// Ends the run as a crash, so that libFuzzer writes the input that broke the
// guarantee `what`.
[[noreturn]] inline void fail(const char* file, int line, const char* what) {
    std::fprintf(stderr, "%s:%d: guarantee broken: %s\n", file, line, what);
    std::fflush(stderr);
    std::abort();
}

#define FUZZ_CHECK(condition) \
    do { \
        if (!(condition)) ::fuzz::fail(__FILE__, __LINE__, #condition); \
    } while (false)

// `size` bytes in a heap block of exactly that size: AddressSanitizer reports
// a read one byte past the end, which a larger buffer would hide.
class ExactCopy {
public:
    ExactCopy(const std::uint8_t* bytes, std::size_t size)
        : size_(size), bytes_(std::make_unique<char[]>(size)) {
        if (size > 0) std::memcpy(bytes_.get(), bytes, size);
    }
    const char* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }
    std::string_view view() const { return {bytes_.get(), size_}; }

private:
    std::size_t size_;
    std::unique_ptr<char[]> bytes_;
};

inline bool isLowerHex(std::string_view text) {
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Exactly `digits` lower-case hex digits.
inline bool isLowerHex(std::string_view text, std::size_t digits) {
    return text.size() == digits && isLowerHex(text);
}

// Whole bytes as lower-case hex digits: an even count, possibly none.
inline bool isHexBytes(std::string_view text) {
    return text.size() % 2 == 0 && isLowerHex(text);
}

}  // namespace fuzz
