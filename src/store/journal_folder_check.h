#pragma once
// Whether the journal's folder can be used, without creating it: for
// --check-config, which changes nothing on disk.

#include <optional>
#include <string>

// nullopt when `folder` is a folder this process may write, or is missing
// and its nearest existing parent is one (the journal creates it at the
// start); otherwise the reason, naming the path.
std::optional<std::string> journalFolderProblem(const std::string& folder);
