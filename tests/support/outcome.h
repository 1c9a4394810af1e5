// What a run of the program leaves, for comparing runs that must agree
// (one worker against several, one way of decoding against another): its
// streams, its status and every file of its sandbox.
#pragma once

#include <map>
#include <string>

#include "support/sandbox.h"

struct Outcome {
    std::string out;
    std::string err;
    int status = -1;
    std::map<std::string, std::string> files;
};

// Each file of the sandbox's directory (symbolic links not followed) as
// its mode, its modification time and, for a regular file, its bytes. The
// file named untimed (one the run writes, such as a file holding standard
// output) is taken without its time.
std::map<std::string, std::string> snapshot(const Sandbox& box, const std::string& untimed = "");
