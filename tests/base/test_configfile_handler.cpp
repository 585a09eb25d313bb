// The settings file: its format, the lookups and their messages and errors.
//
// The loaded settings are one store for the whole process that is never
// cleared, so every test loads sections of its own names and no test depends
// on another one having run or not.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/configfile_handler.h"
#include "base/log.h"

namespace {

class ConfigTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = testing::TempDir() + "quellmere_config_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        setLogLevel(2);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Writes `content` byte for byte into a file of the temporary folder.
    std::string writeFile(const std::string& name, const std::string& content) {
        const std::string path = (dir_ / name).string();
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        return path;
    }

    // Writes and loads a file; what loading writes to standard output is checked to be nothing.
    void load(const std::string& name, const std::string& content) {
        const std::string path = writeFile(name, content);
        testing::internal::CaptureStdout();
        const bool loaded = ConfigFileHandler::loadConfig(path);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        ASSERT_TRUE(loaded) << path;
    }

    std::filesystem::path dir_;
};

// getParam with what it writes to standard output.
struct Lookup {
    std::string value;
    std::string output;
};

Lookup lookup(const std::string& section, const std::string& key) {
    testing::internal::CaptureStdout();
    std::string value = ConfigFileHandler::getParam(section, key);
    return {std::move(value), testing::internal::GetCapturedStdout()};
}

// getIntParam with what it writes to standard output and the text of the
// std::runtime_error it throws, if any.
struct IntLookup {
    std::optional<int> value;
    std::string error;
    std::string output;
};

IntLookup intLookup(const std::string& section, const std::string& key) {
    IntLookup result;
    testing::internal::CaptureStdout();
    try {
        result.value = ConfigFileHandler::getIntParam(section, key);
    } catch (const std::runtime_error& e) {
        result.error = e.what();
    }
    result.output = testing::internal::GetCapturedStdout();
    return result;
}

TEST_F(ConfigTest, MissingFileIsReportedByResultOnly) {
    const std::string missing = (dir_ / "absent.ini").string();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ConfigFileHandler::fileExists(missing));
    EXPECT_FALSE(ConfigFileHandler::loadConfig(missing));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(ConfigFileHandler::fileExists(writeFile("present.ini", "")));
}

// No test loads a section named exactly "Database".
TEST_F(ConfigTest, EmptyFileLoadsAndLookupsReportMissingSection) {
    load("empty.ini", "");
    EXPECT_EQ(lookup("Database", "host").value, "");
    EXPECT_EQ(lookup("Database", "host").output, "Section not found: Database\n");
    const IntLookup port = intLookup("Database", "port");
    EXPECT_FALSE(port.value.has_value());
    EXPECT_EQ(port.output, "Section not found: Database\nKey not found or empty value for: [Database] port\n");
    EXPECT_EQ(port.error, "Missing or empty value for key: port");
}

TEST_F(ConfigTest, CrLfReadsLikeLf) {
    const auto content = [](const std::string& section, const std::string& eol) {
        return "[" + section + "]" + eol + "host = db.local" + eol + "\tuser\t=\t alice " + eol + "port=4000" + eol +
               "last=end";  // the last line needs no line end
    };
    load("lf.ini", content("EolLf", "\n"));
    load("crlf.ini", content("EolCrLf", "\r\n") + "\r\nsecret=se\rcr\r\ret\r\n");
    for (const char* section : {"EolLf", "EolCrLf"}) {
        SCOPED_TRACE(section);
        EXPECT_EQ(lookup(section, "host").value, "db.local");
        EXPECT_EQ(lookup(section, "user").value, "alice");
        EXPECT_EQ(lookup(section, "last").value, "end");
        EXPECT_EQ(intLookup(section, "port").value, 4000);
    }
    EXPECT_EQ(lookup("EolCrLf", "secret").value, "secret");
}

TEST_F(ConfigTest, LoneCarriageReturnsDoNotEndLines) {
    load("cr.ini", "[LoneCr]\nalpha=1\rbeta=2\r[LoneCrOther]\rgamma=3\r");
    EXPECT_EQ(lookup("LoneCr", "alpha").value, "1beta=2[LoneCrOther]gamma=3");
    const Lookup beta = lookup("LoneCr", "beta");
    EXPECT_EQ(beta.value, "");
    EXPECT_EQ(beta.output, "Key not found: beta\n");
    EXPECT_EQ(lookup("LoneCrOther", "gamma").output, "Section not found: LoneCrOther\n");
}

TEST_F(ConfigTest, LineFormat) {
    load("format.ini",
         "orphan=before any section\n"
         "[Fmt]\n"
         "; semi=1\n"
         "# hash=2\n"
         "  \t;indented=3\n"
         "port = 4000 ; database port\n"
         "key=a=b\n"
         "quoted=\"x y\"\n"
         "hashed=v # kept\n"
         "empty=\n"
         "=no key\n"
         "no equals sign\n"
         "  spaced key \t=  spaced value  \n"
         "Case=upper\n"
         "[Other]junk\n"
         "stillFmt=yes\n"
         "[]\n"
         "afterEmpty=1\n"
         "[Fmt]\n"
         "again=2\n");
    struct Case {
        const char* key;
        const char* value;
    };
    const Case stored[] = {
        {"port", "4000 ; database port"},
        {"key", "a=b"},
        {"quoted", "\"x y\""},
        {"hashed", "v # kept"},
        {"", "no key"},
        {"spaced key", "spaced value"},
        {"Case", "upper"},
        {"stillFmt", "yes"},
        {"again", "2"},
    };
    for (const Case& c : stored) {
        SCOPED_TRACE(c.key);
        const Lookup found = lookup("Fmt", c.key);
        EXPECT_EQ(found.value, c.value);
        EXPECT_EQ(found.output, "");
    }
    const Lookup empty = lookup("Fmt", "empty");
    EXPECT_EQ(empty.value, "");
    EXPECT_EQ(empty.output, "");

    const char* const absent[] = {"; semi", "# hash", ";indented", "no equals sign", "case", "afterEmpty", "orphan"};
    for (const char* key : absent) {
        SCOPED_TRACE(key);
        EXPECT_EQ(lookup("Fmt", key).output, std::string("Key not found: ") + key + "\n");
    }
    EXPECT_EQ(intLookup("Fmt", "port").value, 4000);
    EXPECT_EQ(lookup("", "orphan").output, "Section not found: \n");
    EXPECT_EQ(lookup("", "afterEmpty").output, "Section not found: \n");
    EXPECT_EQ(lookup("Other", "stillFmt").output, "Section not found: Other\n");
    EXPECT_EQ(lookup("Otherjunk", "stillFmt").output, "Section not found: Otherjunk\n");
}

TEST_F(ConfigTest, SectionNamesAreExactAndCaseSensitive) {
    load("sections.ini", "[ Database ]\nhost=spaced\n[database]\nhost=lower\n");
    EXPECT_EQ(lookup("Database", "host").output, "Section not found: Database\n");
    EXPECT_EQ(lookup(" Database ", "host").value, "spaced");
    EXPECT_EQ(lookup("database", "host").value, "lower");
}

TEST_F(ConfigTest, LaterDuplicatesWinAndRepeatedSectionsMerge) {
    load("dup.ini", "[Dup]\na=1\nb=2\n[DupOther]\na=3\n[Dup]\na=9\nc=4\n");
    EXPECT_EQ(lookup("Dup", "a").value, "9");
    EXPECT_EQ(lookup("Dup", "b").value, "2");
    EXPECT_EQ(lookup("Dup", "c").value, "4");
    EXPECT_EQ(lookup("DupOther", "a").value, "3");
}

TEST_F(ConfigTest, SecondLoadAddsAndReplaces) {
    load("reload.ini", "[Reload]\na=1\nb=2\n");
    EXPECT_EQ(lookup("Reload", "a").value, "1");
    load("reload.ini", "[Reload]\na=5\n[ReloadNew]\nz=26\n");
    EXPECT_EQ(lookup("Reload", "a").value, "5");
    EXPECT_EQ(lookup("Reload", "b").value, "2");
    EXPECT_EQ(lookup("ReloadNew", "z").value, "26");
}

TEST_F(ConfigTest, FailedLookupsAddNothing) {
    load("ghost.ini", "[GhostKnown]\nk=v\n");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(lookup("Ghost", "k").output, "Section not found: Ghost\n");
        EXPECT_EQ(lookup("GhostKnown", "missing").output, "Key not found: missing\n");
    }
}

TEST_F(ConfigTest, MessagesAreErrorLevel) {
    setLogLevel(1);
    EXPECT_EQ(lookup("NotLoadedAnywhere", "k").output, "Section not found: NotLoadedAnywhere\n");
    setLogLevel(0);
    EXPECT_EQ(lookup("NotLoadedAnywhere", "k").output, "");
    const IntLookup silent = intLookup("NotLoadedAnywhere", "k");
    EXPECT_EQ(silent.output, "");
    EXPECT_EQ(silent.error, "Missing or empty value for key: k");
}

TEST_F(ConfigTest, IntParamValuesMessagesAndErrors) {
    load("int.ini",
         "[IntCases]\n"
         "plain=4000\n"
         "plus=+7\n"
         "minus=-1\n"
         "zero=0\n"
         "suffix=4000abc\n"
         "hex=0x10\n"
         "max=2147483647\n"
         "min=-2147483648\n"
         "empty=\n"
         "abc=abc\n"
         "sign=+\n"
         "big=99999999999\n"
         "over=2147483648\n"
         "under=-2147483649\n"
         "huge=999999999999999999999999999\n");
    struct Case {
        const char* key;
        std::optional<int> value;
        const char* error;
        const char* output;
    };
    const Case cases[] = {
        {"plain", 4000, "", ""},
        {"plus", 7, "", ""},
        {"minus", -1, "", ""},
        {"zero", 0, "", ""},
        {"suffix", 4000, "", ""},
        {"hex", 0, "", ""},
        {"max", 2147483647, "", ""},
        {"min", -2147483647 - 1, "", ""},
        {"empty", std::nullopt, "Missing or empty value for key: empty",
         "Key not found or empty value for: [IntCases] empty\n"},
        {"missing", std::nullopt, "Missing or empty value for key: missing",
         "Key not found: missing\nKey not found or empty value for: [IntCases] missing\n"},
        {"abc", std::nullopt, "Invalid integer value for key: abc",
         "Invalid integer format for key: [IntCases] abc with value: abc\n"},
        {"sign", std::nullopt, "Invalid integer value for key: sign",
         "Invalid integer format for key: [IntCases] sign with value: +\n"},
        {"big", std::nullopt, "Integer value out of range for key: big",
         "Integer value out of range for key: [IntCases] big with value: 99999999999\n"},
        {"over", std::nullopt, "Integer value out of range for key: over",
         "Integer value out of range for key: [IntCases] over with value: 2147483648\n"},
        {"under", std::nullopt, "Integer value out of range for key: under",
         "Integer value out of range for key: [IntCases] under with value: -2147483649\n"},
        {"huge", std::nullopt, "Integer value out of range for key: huge",
         "Integer value out of range for key: [IntCases] huge with value: 999999999999999999999999999\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const IntLookup got = intLookup("IntCases", c.key);
        EXPECT_EQ(got.value, c.value);
        EXPECT_EQ(got.error, c.error);
        EXPECT_EQ(got.output, c.output);
    }

    const IntLookup noSection = intLookup("IntNoSuchSection", "port");
    EXPECT_EQ(noSection.error, "Missing or empty value for key: port");
    EXPECT_EQ(noSection.output,
              "Section not found: IntNoSuchSection\nKey not found or empty value for: [IntNoSuchSection] port\n");
}

// A port lies in 1 to 65535: a number outside ends the lookup as a number
// that is not one does, naming the range, never wrapped into it.
TEST_F(ConfigTest, PortParamMustLieInThePortRange) {
    load("port.ini",
         "[PortCases]\n"
         "low=1\n"
         "high=65535\n"
         "zero=0\n"
         "wrapsTo14401=79937\n"
         "justAbove=65536\n"
         "negative=-3306\n"
         "text=abc\n");
    struct Case {
        std::string key;
        std::optional<int> value;
        std::string error;
        std::string output;
    };
    const auto outside = [](const std::string& key, const std::string& value) {
        return Case{key, std::nullopt, "Port value out of range (1 to 65535) for key: " + key,
                    "Port out of range (1 to 65535) for key: [PortCases] " + key + " with value: " + value + "\n"};
    };
    const std::vector<Case> cases = {
        {"low", 1, "", ""},
        {"high", 65535, "", ""},
        outside("zero", "0"),
        outside("wrapsTo14401", "79937"),
        outside("justAbove", "65536"),
        outside("negative", "-3306"),
        {"text", std::nullopt, "Invalid integer value for key: text",
         "Invalid integer format for key: [PortCases] text with value: abc\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        IntLookup got;
        testing::internal::CaptureStdout();
        try {
            got.value = ConfigFileHandler::getPortParam("PortCases", c.key);
        } catch (const std::runtime_error& e) {
            got.error = e.what();
        }
        got.output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(got.value, c.value);
        EXPECT_EQ(got.error, c.error);
        EXPECT_EQ(got.output, c.output);
    }
}

}  // namespace
