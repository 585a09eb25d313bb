#include "base/configfile_handler.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>

#include "base/log.h"

std::map<std::string, std::map<std::string, std::string>> ConfigFileHandler::configData;

bool ConfigFileHandler::fileExists(const std::string& filePath) {
    std::ifstream file(filePath);
    return file.is_open();
}

std::string ConfigFileHandler::trim(const std::string& str) {
    const std::size_t first = str.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const std::size_t last = str.find_last_not_of(" \t");
    return str.substr(first, last - first + 1);
}

std::string ConfigFileHandler::normalizeLineEndings(const std::string& line) {
    std::string result;
    result.reserve(line.size());
    for (const char c : line) {
        if (c != '\r') result += c;
    }
    return result;
}

bool ConfigFileHandler::loadConfig(const std::string& filePath) {
    std::ifstream file(filePath);
    if (!file.is_open()) return false;

    std::string currentSection;
    std::string rawLine;
    while (std::getline(file, rawLine)) {
        const std::string line = trim(normalizeLineEndings(rawLine));
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            currentSection = line.substr(1, line.size() - 2);
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos || currentSection.empty()) continue;
        configData[currentSection][trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    return true;
}

std::string ConfigFileHandler::getParam(const std::string& section, const std::string& key) {
    const auto sectionIt = configData.find(section);
    if (sectionIt == configData.end()) {
        logMessage(LogLevel::Error, "Section not found: " + section);
        return {};
    }
    const auto keyIt = sectionIt->second.find(key);
    if (keyIt == sectionIt->second.end()) {
        logMessage(LogLevel::Error, "Key not found: " + key);
        return {};
    }
    return keyIt->second;
}

bool ConfigFileHandler::hasParam(const std::string& section, const std::string& key) {
    const auto sectionIt = configData.find(section);
    return sectionIt != configData.end() && sectionIt->second.count(key) > 0;
}

int ConfigFileHandler::getIntParam(const std::string& section, const std::string& key) {
    const std::string value = getParam(section, key);
    if (value.empty()) {
        logMessage(LogLevel::Error, "Key not found or empty value for: [" + section + "] " + key);
        throw std::runtime_error("Missing or empty value for key: " + key);
    }
    // Decimal conversion as std::stoi does it: leading white space, a sign,
    // digits; the rest of the text is ignored.
    errno = 0;
    char* end = nullptr;
    const long number = std::strtol(value.c_str(), &end, 10);
    if (end == value.c_str()) {
        logMessage(LogLevel::Error,
                   "Invalid integer format for key: [" + section + "] " + key + " with value: " + value);
        throw std::runtime_error("Invalid integer value for key: " + key);
    }
    if (errno == ERANGE || number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) {
        logMessage(LogLevel::Error,
                   "Integer value out of range for key: [" + section + "] " + key + " with value: " + value);
        throw std::runtime_error("Integer value out of range for key: " + key);
    }
    return static_cast<int>(number);
}

int ConfigFileHandler::getPortParam(const std::string& section, const std::string& key) {
    const int port = getIntParam(section, key);
    if (port >= kMinPort && port <= kMaxPort) return port;
    const std::string range = "(" + std::to_string(kMinPort) + " to " + std::to_string(kMaxPort) + ")";
    logMessage(LogLevel::Error, "Port out of range " + range + " for key: [" + section + "] " + key +
                                    " with value: " + getParam(section, key));
    throw std::runtime_error("Port value out of range " + range + " for key: " + key);
}
