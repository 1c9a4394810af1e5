// Program start-up and dispatch.
#pragma once

#include <string>

// Runs one VOQ command from the command line; returns the exit status.
int voq_main(int argc, char** argv);

// Reads the first argument, already upper-cased, into options and
// command_letter. raw is the same argument as it stands in the process's
// argument memory: the password characters after a G are overwritten
// there, so that the password does not stay visible in the process list.
// Ends the run through fatal_error on a missing, mixed or unknown command.
void read_first_argument(const std::string& argument, char* raw);

// Appends the words of the list file that the entry of name_list at index
// (which begins with '@') names at the end of name_list ("@NAME" reads
// NAME with the default extension .CMD; a lone "@" reads standard input);
// the entry itself stays, for build_name_list to leave out. Ends the run
// through fatal_error when the file cannot be opened or read (a read
// error is never taken for its end), when it refers back to itself,
// directly or through other list files, or when the run has already read
// MAX_LIST_FILES list files.
void expand_list_file(std::size_t index);

// Most list files one run reads (the same file counted each time it is
// read): a chain of list files that name the next one more than once
// grows without bound otherwise.
constexpr std::size_t MAX_LIST_FILES = 100000;

// True when the command line held name arguments after the archive name,
// even if list-file expansion left none of them: a selection that was
// given and came to nothing selects nothing, never every file.
extern bool name_arguments_given;

// Builds name_list from the arguments after the archive name and expands
// every list-file reference in it. A word of a list file longer than 99
// characters is reported and counted, and left out.
void build_name_list(int count, char** arguments);
