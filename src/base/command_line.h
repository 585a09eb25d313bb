#pragma once
// The command line: which configuration file, and whether to run, only check
// the settings, or print the version.

#include <string>
#include <variant>

struct CommandLine {
    enum class Action { Run, CheckConfig, Version };
    Action action = Action::Run;
    // The settings file; relative paths in it are taken from its folder.
    std::string configPath = "config.ini";
};

// The usage text, one line per option.
std::string commandLineUsage();

// `argv` without the program's name: --config PATH (or --config=PATH),
// --check-config, --version. A wrong or repeated argument gives the reason
// as text instead.
std::variant<CommandLine, std::string> parseCommandLine(int argc, const char* const* argv);
