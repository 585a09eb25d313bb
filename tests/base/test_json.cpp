// Reading of forwarder JSON: where values end, members and elements, and the
// limits that keep hostile text harmless. (Member lookup and string escapes
// through getJsonValue are in test_functions.cpp.)

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace {

using Views = std::vector<std::string_view>;

TEST(JsonValue, EndsWhereTheValueEnds) {
    const struct {
        std::string_view text;
        std::optional<std::string_view> value;
        std::size_t end;  // position after the value
    } cases[] = {
        {R"("a\"b" ,)", R"("a\"b")", 6},
        {R"("a\\" ,)", R"("a\\")", 5},
        {R"("\u0041\\\"x" ,)", R"("\u0041\\\"x")", 13},
        {R"("a\")", std::nullopt, 0},
        {R"("a\q")", std::nullopt, 0},
        {" \t\r\n-12.5e3,", "-12.5e3", 11},
        {R"({"a":[1,{"b":"]"}]} x)", R"({"a":[1,{"b":"]"}]})", 19},
        {"[ ]", "[ ]", 3},
        {"NaN}", "NaN", 3},
        {"", std::nullopt, 0},
        {"   ", std::nullopt, 0},
        {",1", std::nullopt, 0},
        {R"("open)", std::nullopt, 0},
        {R"({"a":1)", std::nullopt, 0},
        {R"({"a":1]})", std::nullopt, 0},
        {"[1,]", std::nullopt, 0},
        {"[,1]", std::nullopt, 0},
        {R"({"a":1,})", std::nullopt, 0},
        {R"({1:2})", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::size_t pos = 0;
        EXPECT_EQ(json::value(c.text, pos), c.value);
        EXPECT_EQ(pos, c.end);
    }
}

TEST(JsonValue, WholeValueAllowsOnlyBlanksAround) {
    EXPECT_EQ(json::wholeValue(" \n{\"a\" : [ 1 , 2 ]}\r\n\t"), "{\"a\" : [ 1 , 2 ]}");
    EXPECT_EQ(json::wholeValue("{} {}"), std::nullopt);
    EXPECT_EQ(json::wholeValue("{},"), std::nullopt);
}

// Nesting is bounded, so that a datagram of 65,000 brackets is rejected
// without exhausting the stack.
TEST(JsonValue, NestingBeyondTheLimitIsNotWellFormed) {
    const auto nested = [](int depth) {
        return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
    };
    EXPECT_TRUE(json::wholeValue(nested(json::kMaxDepth)).has_value());
    EXPECT_FALSE(json::wholeValue(nested(json::kMaxDepth + 1)).has_value());
    EXPECT_FALSE(json::wholeValue(nested(65000)).has_value());
    EXPECT_FALSE(json::wholeValue(std::string(65000, '{')).has_value());
}

TEST(JsonContainers, MembersAndElementsInOrder) {
    const std::optional<std::vector<json::Member>> members =
        json::members(" {\"a\" : 1 ,\n\"b\":{\"c\":[2]},\"a\":\"x\"} ");
    ASSERT_TRUE(members.has_value());
    ASSERT_EQ(members->size(), 3U);
    EXPECT_EQ((*members)[0].key, R"("a")");
    EXPECT_EQ((*members)[0].value, "1");
    EXPECT_EQ((*members)[1].value, R"({"c":[2]})");
    EXPECT_EQ((*members)[2].value, R"("x")");
    EXPECT_EQ(json::find(*members, "a"), "1");  // the first of duplicates
    EXPECT_EQ(json::find(*members, "c"), std::nullopt);
    // A key written with escapes is found by its characters.
    EXPECT_EQ(json::find(*json::members(R"({"ab":1,"\u0061":2})"), "a"), "2");

    EXPECT_EQ(json::elements("[ {\"a\":1} ,2,\"s\",[3] ]"), (Views{R"({"a":1})", "2", R"("s")", "[3]"}));
    EXPECT_EQ(json::elements("[]"), Views{});
    EXPECT_EQ(json::elements("{}"), std::nullopt);
    EXPECT_EQ(json::elements("[1,2"), std::nullopt);
    EXPECT_EQ(json::members("[]"), std::nullopt);
    EXPECT_TRUE(json::members(R"({"a":1}x)").has_value());  // what follows the object is the caller's
}

TEST(JsonContainers, ArrayMemberIsTheMembersArrayWithItsElements) {
    const struct {
        std::string_view object;
        std::optional<std::string_view> array;  // nullopt: no array member
        Views elements;
    } cases[] = {
        {R"({"x":"rxpk","rxpk":[ {"a":1} ,[2]],"stat":{}})", R"([ {"a":1} ,[2]])", {R"({"a":1})", "[2]"}},
        {R"({"rxpk":[]})", "[]", {}},
        {R"({"\u0072xpk":[1]})", "[1]", {"1"}},
        {R"({"rxpk":[1],"rxpk":[2]})", "[1]", {"1"}},  // the first of duplicates
        {R"({"rxpk":[1]} trailing)", "[1]", {"1"}},   // what follows the object is the caller's
        {R"({"rxpk":[1],"bad")", "[1]", {"1"}},        // nor what follows the member
        {R"({"rxpk":{"a":[1]}})", std::nullopt, {}},
        {R"({"rxpk":"[1]"})", std::nullopt, {}},
        {R"({"rxpk":[1,]})", std::nullopt, {}},
        {R"({"other":[1]})", std::nullopt, {}},
        {R"({"other":[1,],"rxpk":[1]})", std::nullopt, {}},
        {R"([{"rxpk":[1]}])", std::nullopt, {}},
        {R"({"rxpk":)", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.object);
        const std::optional<json::ArrayMember> found = json::arrayMember(c.object, "rxpk");
        ASSERT_EQ(found.has_value(), c.array.has_value());
        if (!found) continue;
        EXPECT_EQ(found->array, *c.array);
        EXPECT_EQ(found->elements, c.elements);
    }
}

TEST(JsonString, OnlyAWholeStringTokenIsAString) {
    EXPECT_EQ(json::stringOf(R"("a\/b")"), "a/b");
    EXPECT_EQ(json::stringOf(R"("\u0000")"), std::string(1, '\0'));
    EXPECT_EQ(json::stringOf("12"), std::nullopt);
    EXPECT_EQ(json::stringOf(R"("ab" )"), std::nullopt);
    EXPECT_EQ(json::stringOf(R"("ab)"), std::nullopt);
    EXPECT_EQ(json::stringOf(R"("a\)"), std::nullopt);
    EXPECT_EQ(json::stringOf(R"("\u00G0")"), std::nullopt);
}

}  // namespace
