// The command line read into CommandLine.
#include "base/command_line.h"

#include <string_view>

std::string commandLineUsage() {
    return "Usage: quellmere [--config PATH] [--check-config] | --version\n"
           "  --config PATH   the settings file (default: config.ini in the working directory);\n"
           "                  relative paths in it are taken from its folder\n"
           "  --check-config  read and check the settings, try the database, and exit:\n"
           "                  0 when Quellmere can start with them, 1 with the reasons\n"
           "  --version       print the version and exit\n";
}

std::variant<CommandLine, std::string> parseCommandLine(int argc, const char* const* argv) {
    CommandLine line;
    bool configGiven = false;
    bool checkGiven = false;
    bool versionGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        std::string_view config;
        if (arg == "--config") {
            if (i + 1 >= argc) return std::string("--config needs a file name");
            config = argv[++i];
        } else if (arg.starts_with("--config=")) {
            config = arg.substr(9);
        } else if (arg == "--check-config") {
            if (checkGiven) return std::string("--check-config is given twice");
            checkGiven = true;
            continue;
        } else if (arg == "--version") {
            versionGiven = true;
            continue;
        } else {
            return "unknown argument '" + std::string(arg) + "'";
        }
        if (configGiven) return std::string("--config is given twice");
        if (config.empty()) return std::string("--config needs a file name");
        configGiven = true;
        line.configPath = std::string(config);
    }
    if (versionGiven) {
        if (argc != 2) return std::string("--version goes alone");
        line.action = CommandLine::Action::Version;
    } else if (checkGiven) {
        line.action = CommandLine::Action::CheckConfig;
    }
    return line;
}
