#pragma once
// Reading of the JSON texts that packet forwarders send: the members of an
// object, the elements of an array, and string values with their escapes.
// Every function takes its text as a view, checks each position before it
// reads it, and never reads outside the view.
//
// The text is read as JSON defines it: white space (blank, tab, line feed,
// carriage return) may stand between any two tokens, and strings carry every
// escape JSON has. One leniency: a bare value (a number or a literal such as
// true) is any run of letters, digits, '+', '-' and '.', so that a value a
// forwarder prints from a C float, such as NaN, inf or -nan, reaches the
// number conversion, which rejects it, instead of making the whole entry
// unreadable. Nesting deeper than kMaxDepth is not well-formed.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json {

inline constexpr int kMaxDepth = 64;

// One member of an object: its key as the string token (with its quotes and
// escapes as written) and its value's text.
struct Member {
    std::string_view key;
    std::string_view value;
    bool escaped = false;  // the key token holds an escape: compared by its characters
};

// The value that starts at the first non-blank character at or after `pos`:
// its whole text, a string with its quotes, an object or array with its
// brackets. On success `pos` is one past the value. nullopt, with `pos`
// unchanged, when no well-formed value starts there.
std::optional<std::string_view> value(std::string_view text, std::size_t& pos);

// `text` without the blanks around it, when it is exactly one well-formed value.
std::optional<std::string_view> wholeValue(std::string_view text);

// True when `value` (a value's text) is an object, an array, a string.
bool isObject(std::string_view value);
bool isArray(std::string_view value);
bool isString(std::string_view value);

// Value of the first member named `key` of the object `object`. nullopt when
// there is none, or when `object` is not a well-formed object up to and
// including that member (what follows it is not looked at).
std::optional<std::string_view> member(std::string_view object, std::string_view key);

// Every member of the object `object`, in order; nullopt when it is not a
// well-formed object.
std::optional<std::vector<Member>> members(std::string_view object);

// The value of the first of `members` named `key`.
std::optional<std::string_view> find(const std::vector<Member>& members, std::string_view key);

// The elements of the array `array`, in order; nullopt when it is not a
// well-formed array.
std::optional<std::vector<std::string_view>> elements(std::string_view array);

// The value of the first member named `key` of `object` when it is an array:
// its text and its elements in order, as member(object, key) and elements()
// give them. nullopt when there is no such member, the object is not
// well-formed up to and including it, or its value is not a well-formed array.
struct ArrayMember {
    std::string_view array;
    std::vector<std::string_view> elements;
};
std::optional<ArrayMember> arrayMember(std::string_view object, std::string_view key);

// The characters of the string value `value` (a string token with its
// quotes), escapes decoded: \uXXXX to UTF-8, a surrogate pair to one
// character, a lone surrogate to U+FFFD. nullopt when it is not a string.
std::optional<std::string> stringOf(std::string_view value);

}  // namespace json
