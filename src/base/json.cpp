// Reading of forwarder JSON: values, members, elements and strings.
#include "base/json.h"

#include <cstdint>

namespace json {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isBareChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
           c == '.';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isSimpleEscape(char c) {
    return c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't';
}

void skipBlanks(std::string_view text, std::size_t& pos) {
    while (pos < text.size() && isBlank(text[pos])) ++pos;
}

// The four hex digits at `pos` as a number, or -1 when there are not four.
long hex4At(std::string_view text, std::size_t pos) {
    if (pos > text.size() || text.size() - pos < 4) return -1;
    long value = 0;
    for (std::size_t i = pos; i < pos + 4; ++i) {
        const int digit = hexValue(text[i]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// `pos` at an opening quote: moves one past the closing quote.
bool skipString(std::string_view text, std::size_t& pos) {
    ++pos;
    while (pos < text.size()) {
        // Most strings hold no escape: the closing quote is the next quote
        // when no backslash comes before it.
        const std::string_view rest = text.substr(pos);
        const std::size_t quote = rest.find('"');
        if (quote == std::string_view::npos) return false;
        const std::size_t backslash = rest.substr(0, quote).find('\\');
        if (backslash == std::string_view::npos) {
            pos += quote + 1;
            return true;
        }
        pos += backslash + 1;
        if (pos >= text.size()) return false;
        const char escape = text[pos++];
        if (escape == 'u') {
            if (hex4At(text, pos) < 0) return false;
            pos += 4;
        } else if (!isSimpleEscape(escape)) {
            return false;
        }
    }
    return false;
}

bool skipValue(std::string_view text, std::size_t& pos, int depth);

// Moves `pos` (at a value's first character) one past the value.
struct SkipEachValue {
    bool operator()(std::string_view, std::string_view text, std::size_t& pos, int depth) const {
        return skipValue(text, pos, depth);
    }
};

// `pos` at '{' or '[': moves one past the matching bracket. `visit` is
// called with each member (key token, value) or element (empty key, value)
// once the delimiter after it has been seen, and stops the walk by returning
// true (the text after that item is not looked at). `skip` moves over each
// value (with its key token, the text, the value's position and depth);
// one that looks into a value on its way saves a second walk.
template <class Visit, class Skip = SkipEachValue>
bool walkContainer(std::string_view text, std::size_t& pos, int depth, Visit&& visit, Skip&& skip = {}) {
    if (depth >= kMaxDepth) return false;
    const char close = text[pos] == '{' ? '}' : ']';
    ++pos;
    skipBlanks(text, pos);
    if (pos < text.size() && text[pos] == close) {
        ++pos;
        return true;
    }
    for (;;) {
        std::string_view key;
        if (close == '}') {
            skipBlanks(text, pos);
            if (pos >= text.size() || text[pos] != '"') return false;
            const std::size_t keyStart = pos;
            if (!skipString(text, pos)) return false;
            key = text.substr(keyStart, pos - keyStart);
            skipBlanks(text, pos);
            if (pos >= text.size() || text[pos] != ':') return false;
            ++pos;
        }
        skipBlanks(text, pos);
        const std::size_t valueStart = pos;
        if (!skip(key, text, pos, depth + 1)) return false;
        const std::string_view item = text.substr(valueStart, pos - valueStart);
        skipBlanks(text, pos);
        if (pos >= text.size()) return false;
        const char delimiter = text[pos++];
        if (delimiter != ',' && delimiter != close) return false;
        if (visit(key, item)) return true;
        if (delimiter == close) return true;
    }
}

bool skipValue(std::string_view text, std::size_t& pos, int depth) {
    skipBlanks(text, pos);
    if (pos >= text.size()) return false;
    const char first = text[pos];
    if (first == '"') return skipString(text, pos);
    if (first == '{' || first == '[') {
        return walkContainer(text, pos, depth, [](std::string_view, std::string_view) { return false; });
    }
    const std::size_t start = pos;
    while (pos < text.size() && isBareChar(text[pos])) ++pos;
    return pos > start;
}

// Walks the container `container` (a value's text, blanks around it allowed).
template <class Visit, class Skip = SkipEachValue>
bool walk(std::string_view container, char open, Visit&& visit, Skip&& skip = {}) {
    std::size_t pos = 0;
    skipBlanks(container, pos);
    if (pos >= container.size() || container[pos] != open) return false;
    return walkContainer(container, pos, 0, visit, skip);
}

void appendUtf8(std::string& out, std::uint32_t codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

// `escaped`: whether the token holds a backslash, when the caller knows.
bool keyEquals(std::string_view keyToken, std::string_view key, std::optional<bool> escaped = std::nullopt) {
    // A key without escapes is its characters between the quotes; most keys
    // differ from the one looked for in their first character.
    const std::string_view inner = keyToken.substr(1, keyToken.size() - 2);
    if (!escaped) escaped = inner.find('\\') != std::string_view::npos;
    if (!*escaped) {
        if (inner.size() != key.size()) return false;
        if (!inner.empty() && inner.front() != key.front()) return false;
        return inner == key;
    }
    const std::optional<std::string> decoded = stringOf(keyToken);
    return decoded && *decoded == key;
}

}  // namespace

std::optional<std::string_view> value(std::string_view text, std::size_t& pos) {
    std::size_t at = pos;
    skipBlanks(text, at);
    const std::size_t start = at;
    if (!skipValue(text, at, 0)) return std::nullopt;
    pos = at;
    return text.substr(start, at - start);
}

std::optional<std::string_view> wholeValue(std::string_view text) {
    std::size_t pos = 0;
    const std::optional<std::string_view> found = value(text, pos);
    skipBlanks(text, pos);
    if (!found || pos != text.size()) return std::nullopt;
    return found;
}

bool isObject(std::string_view value) {
    return !value.empty() && value.front() == '{';
}

bool isArray(std::string_view value) {
    return !value.empty() && value.front() == '[';
}

bool isString(std::string_view value) {
    return !value.empty() && value.front() == '"';
}

std::optional<std::string_view> member(std::string_view object, std::string_view key) {
    std::optional<std::string_view> found;
    const bool wellFormed = walk(object, '{', [&](std::string_view name, std::string_view item) {
        if (!keyEquals(name, key)) return false;
        found = item;
        return true;
    });
    if (!wellFormed) return std::nullopt;
    return found;
}

std::optional<std::vector<Member>> members(std::string_view object) {
    std::vector<Member> result;
    const bool wellFormed = walk(object, '{', [&](std::string_view name, std::string_view item) {
        result.push_back({name, item, name.find('\\') != std::string_view::npos});
        return false;
    });
    if (!wellFormed) return std::nullopt;
    return result;
}

std::optional<std::string_view> find(const std::vector<Member>& members, std::string_view key) {
    for (const Member& m : members) {
        if (keyEquals(m.key, key, m.escaped)) return m.value;
    }
    return std::nullopt;
}

std::optional<std::vector<std::string_view>> elements(std::string_view array) {
    std::vector<std::string_view> result;
    const bool wellFormed = walk(array, '[', [&](std::string_view, std::string_view item) {
        result.push_back(item);
        return false;
    });
    if (!wellFormed) return std::nullopt;
    return result;
}

std::optional<ArrayMember> arrayMember(std::string_view object, std::string_view key) {
    // The array is walked once: its elements are taken while the object's
    // walk moves over it.
    bool found = false;
    std::optional<ArrayMember> result;
    const auto skip = [&](std::string_view name, std::string_view text, std::size_t& pos, int depth) {
        if (found || pos >= text.size() || text[pos] != '[' || !keyEquals(name, key)) return skipValue(text, pos, depth);
        const std::size_t start = pos;
        std::vector<std::string_view> items;
        if (!walkContainer(text, pos, depth, [&](std::string_view, std::string_view item) {
                items.push_back(item);
                return false;
            })) {
            return false;
        }
        result = ArrayMember{text.substr(start, pos - start), std::move(items)};
        return true;
    };
    const bool wellFormed = walk(
        object, '{',
        [&](std::string_view name, std::string_view) {
            found = keyEquals(name, key);
            return found;
        },
        skip);
    if (!wellFormed || !found) return std::nullopt;
    return result;
}

std::optional<std::string> stringOf(std::string_view value) {
    std::size_t end = 0;
    if (!isString(value) || !skipString(value, end) || end != value.size()) return std::nullopt;
    const std::string_view inner = value.substr(1, value.size() - 2);
    std::string out;
    out.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
        const char c = inner[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        // skipString has checked every escape: one character follows the
        // backslash, four hex digits follow a 'u'.
        const char escape = inner[++i];
        switch (escape) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto codePoint = static_cast<std::uint32_t>(hex4At(inner, i + 1));
                i += 4;
                const bool high = codePoint >= 0xD800 && codePoint <= 0xDBFF;
                const bool low = codePoint >= 0xDC00 && codePoint <= 0xDFFF;
                const long next = i + 2 < inner.size() && inner[i + 1] == '\\' && inner[i + 2] == 'u'
                                      ? hex4At(inner, i + 3)
                                      : -1;
                if (high && next >= 0xDC00 && next <= 0xDFFF) {
                    codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (static_cast<std::uint32_t>(next) - 0xDC00);
                    i += 6;
                } else if (high || low) {
                    codePoint = 0xFFFD;
                }
                appendUtf8(out, codePoint);
                break;
            }
            default: out += escape; break;  // '"', '\\', '/'
        }
    }
    return out;
}

}  // namespace json
