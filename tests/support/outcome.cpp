/*
 * Turns a sandbox's listed files into strings that can be compared whole.
 */
#include "support/outcome.h"

#include <sys/stat.h>

std::map<std::string, std::string> snapshot(const Sandbox& box, const std::string& untimed) {
    std::map<std::string, std::string> files;
    for (const std::string& name : box.list()) {
        struct stat status {};
        const std::string path = box.path(name).string();
        if (::lstat(path.c_str(), &status) != 0) continue;
        const std::string mtime = name == untimed ? "" : " mtime " + std::to_string(status.st_mtime);
        // The mode includes the file type bits, so links and directories are told apart without
        // their contents being read.
        files[name] = "mode " + std::to_string(status.st_mode) + mtime + "\n" +
                      (S_ISREG(status.st_mode) ? box.read(name) : "");
    }
    return files;
}
