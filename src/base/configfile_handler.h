#pragma once
// Settings from an INI-style file, looked up by section and key.

#include <map>
#include <string>

class ConfigFileHandler {
public:
    ConfigFileHandler() = delete;

    // True when the file can be opened for reading. Logs nothing.
    static bool fileExists(const std::string& filePath);

    // Reads the whole file into the settings; false when it cannot be opened.
    // A later load adds to what is loaded and replaces equal keys.
    static bool loadConfig(const std::string& filePath);

    // True when the section holds the key (for settings that have defaults).
    // Logs nothing.
    static bool hasParam(const std::string& section, const std::string& key);

    // The stored value, or empty text after an Error message when the section
    // or the key is missing.
    static std::string getParam(const std::string& section, const std::string& key);

    // The value as a decimal int. Throws std::runtime_error after an Error
    // message when it is missing, empty, not a number or out of the int range.
    static int getIntParam(const std::string& section, const std::string& key);

    // The value as a TCP or UDP port: getIntParam's value, which must lie in
    // kMinPort to kMaxPort. Throws std::runtime_error as getIntParam does, and
    // for a number outside that range after an Error message naming it.
    static int getPortParam(const std::string& section, const std::string& key);
    static constexpr int kMinPort = 1;
    static constexpr int kMaxPort = 65535;

private:
    static std::string trim(const std::string& str);
    static std::string normalizeLineEndings(const std::string& line);

    static std::map<std::string, std::map<std::string, std::string>> configData;
};
