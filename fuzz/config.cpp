// The settings file: the input is loaded as a file (an in-memory file named
// by its /proc/self/fd path), then the settings the program reads at start-up
// are looked up. Every key=value line of the input must be there (hasParam)
// and read back as the last value the input gives it, a key that is not there
// reads as empty text, and getIntParam must return the stored text's number or
// throw std::runtime_error.
//
// The loaded settings are one store for the process that a load adds to and
// never clears, so only what this input sets is compared.

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz_support.h"
#include "base/configfile_handler.h"

namespace {

// The keys main() reads: port and loglevel as numbers, the others as text.
// Each is looked up both ways.
constexpr std::pair<const char*, const char*> kProgramKeys[] = {
    {"Database", "host"}, {"Database", "port"}, {"Database", "user"},
    {"Database", "password"}, {"Database", "dbname"}, {"Application", "loglevel"},
};

std::string trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

// The settings the INI format gives: lines end at '\n', '\r' is dropped
// anywhere, lines are trimmed of blanks and tabs, ';' and '#' start comments,
// "[name]" opens a section, "key=value" inside a section sets a key.
std::map<std::pair<std::string, std::string>, std::string> settingsOf(std::string_view text) {
    std::map<std::pair<std::string, std::string>, std::string> settings;
    std::string section;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string raw(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        std::erase(raw, '\r');
        const std::string line = trim(raw);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos || section.empty()) continue;
        settings[{section, trim(std::string_view(line).substr(0, eq))}] = trim(std::string_view(line).substr(eq + 1));
    }
    return settings;
}

// getIntParam's number for a stored text: strtol's, when it read digits and
// the result fits an int.
bool expectedInt(const std::string& text, int& number) {
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || end == text.c_str() || errno == ERANGE) return false;
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return false;
    number = static_cast<int>(value);
    return true;
}

void checkInt(const std::string& section, const std::string& key) {
    const std::string stored = ConfigFileHandler::getParam(section, key);
    int expected = 0;
    const bool valid = expectedInt(stored, expected);
    try {
        const int number = ConfigFileHandler::getIntParam(section, key);
        FUZZ_CHECK(valid && number == expected);
    } catch (const std::runtime_error&) {
        FUZZ_CHECK(!valid);
    }
}

int file = -1;
std::string path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzz::quietOutput();
    file = memfd_create("quellmere-fuzz-config", 0);
    if (file < 0) {
        std::perror("memfd_create");
        std::abort();
    }
    path = "/proc/self/fd/" + std::to_string(file);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (ftruncate(file, 0) != 0 || pwrite(file, data, size, 0) != static_cast<ssize_t>(size)) {
        std::perror("writing the settings file");
        std::abort();
    }
    FUZZ_CHECK(ConfigFileHandler::loadConfig(path));

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& [where, value] : settingsOf(text)) {
        FUZZ_CHECK(ConfigFileHandler::hasParam(where.first, where.second));
        FUZZ_CHECK(ConfigFileHandler::getParam(where.first, where.second) == value);
        checkInt(where.first, where.second);
    }
    for (const auto& [section, key] : kProgramKeys) {
        const std::string value = ConfigFileHandler::getParam(section, key);
        FUZZ_CHECK(ConfigFileHandler::hasParam(section, key) || value.empty());
        checkInt(section, key);
    }
    return 0;
}
