// Directory scans: one wildcard path expanded into the names of the
// matching directory entries, handed out one per call.
//
// One scan is in progress at a time. Its first call reads the whole
// directory through scandir (sorted with alphasort), keeps copies of the
// accepted names, and hands them out in that order; the call after the
// last name ends the scan.

#include "program/cli/scan.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "program/cli/names.h"

namespace {

// The scan in progress: the accepted names in sorted order and the index
// of the next one to hand out. An empty list means no scan in progress.
std::vector<std::string> scan_names;
std::size_t scan_index = 0;

// The wildcard pattern that the scandir filter applies.
std::string scan_pattern;

// errno of the last scan whose directory could not be read; 0 otherwise.
int last_scan_error = 0;

int accept_entry(const struct dirent* entry) {
    if (scan_pattern.empty() || scan_pattern == "*.*" || scan_pattern == "*") return 1;
    return match_name(entry->d_name, scan_pattern);
}

// Reads the directory of `path` and keeps the names its last component
// accepts. Leaves scan_names empty when nothing matches or the directory
// cannot be read.
void start_scan(const std::string& path) {
    // A path whose only separator is its first character lies in the root
    // directory; a path without one lies in the current directory.
    const std::size_t separator = path.find_last_of("/\\");
    const std::string directory = separator == std::string::npos ? std::string(".")
                                  : separator == 0                ? std::string("/")
                                                                  : path.substr(0, separator);
    scan_pattern = separator == std::string::npos ? path : path.substr(separator + 1);

    struct dirent** entries = nullptr;
    const int count = ::scandir(directory.c_str(), &entries, accept_entry, alphasort);
    scan_names.clear();
    scan_index = 0;
    last_scan_error = count < 0 ? (errno != 0 ? errno : EIO) : 0;
    if (count <= 0) {
        std::free(entries);
        return;
    }
    scan_names.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        scan_names.emplace_back(entries[i]->d_name);
        std::free(entries[i]);
    }
    std::free(entries);
}

}  // namespace

std::optional<std::string> scan_directory(const std::optional<std::string>& path) {
    if (scan_names.empty()) {
        if (!path.has_value()) return std::nullopt;
        start_scan(*path);
    }
    if (scan_index < scan_names.size()) return scan_names[scan_index++];
    scan_names.clear();
    scan_index = 0;
    return std::nullopt;
}

int scan_error() { return last_scan_error; }

std::string current_directory() {
    char* text = ::getcwd(nullptr, 0);
    if (text == nullptr) return {};
    std::string directory = text;
    std::free(text);
    return directory;
}
