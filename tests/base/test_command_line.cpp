// The command line: the options, their combinations and the mistakes.
#include "base/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Action = CommandLine::Action;

std::variant<CommandLine, std::string> parse(std::vector<const char*> args) {
    args.insert(args.begin(), "quellmere");
    return parseCommandLine(static_cast<int>(args.size()), args.data());
}

TEST(CommandLine, ReadsTheOptions) {
    struct Case {
        std::vector<const char*> args;
        Action action;
        std::string config;
    };
    const std::vector<Case> cases = {
        {{}, Action::Run, "config.ini"},
        {{"--config", "/etc/quellmere/config.ini"}, Action::Run, "/etc/quellmere/config.ini"},
        {{"--config=sub/q.ini"}, Action::Run, "sub/q.ini"},
        {{"--check-config"}, Action::CheckConfig, "config.ini"},
        {{"--check-config", "--config", "a.ini"}, Action::CheckConfig, "a.ini"},
        {{"--version"}, Action::Version, "config.ini"},
    };
    for (const Case& c : cases) {
        const auto result = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<CommandLine>(result)) << std::get<std::string>(result);
        EXPECT_EQ(std::get<CommandLine>(result).action, c.action);
        EXPECT_EQ(std::get<CommandLine>(result).configPath, c.config);
    }
}

TEST(CommandLine, RejectsMistakesWithTheReason) {
    struct Case {
        std::vector<const char*> args;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {{"--config"}, "--config needs a file name"},
        {{"--config="}, "--config needs a file name"},
        {{"--config", "a", "--config", "b"}, "--config is given twice"},
        {{"--check-config", "--check-config"}, "--check-config is given twice"},
        {{"--version", "--check-config"}, "--version goes alone"},
        {{"config.ini"}, "unknown argument 'config.ini'"},
        {{"-c"}, "unknown argument '-c'"},
    };
    for (const Case& c : cases) {
        const auto result = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.reason;
        EXPECT_EQ(std::get<std::string>(result), c.reason);
    }
}

}  // namespace
