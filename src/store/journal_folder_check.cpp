// The journal folder's check of --check-config.
#include "store/journal_folder_check.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

std::optional<std::string> journalFolderProblem(const std::string& folder) {
    fs::path path = fs::absolute(folder);
    std::string missing;
    for (;;) {
        std::error_code ec;
        const fs::file_status status = fs::status(path, ec);
        if (fs::exists(status)) {
            if (!fs::is_directory(status)) return "[Journal] folder: " + path.string() + " is not a folder";
            if (::access(path.c_str(), W_OK | X_OK) != 0) {
                const std::string why = std::strerror(errno);
                return "[Journal] folder: " + path.string() + " is not writable by this user (" + why + ")" +
                       (missing.empty() ? "" : ", so " + folder + " cannot be created");
            }
            return std::nullopt;
        }
        if (!path.has_relative_path()) return "[Journal] folder: no existing parent of " + folder;
        missing = path.string();
        path = path.parent_path();
    }
}
