// Command handlers, one per command family.
#pragma once

#include <string>
#include <vector>

void list_archive(std::vector<std::string>& names);                 // L, V
void extract_members(std::vector<std::string>& names, bool print);  // E, X, P
// For P, before anything is printed: the members' bytes go to the
// standard output the run was given, every other line to standard error.
void print_members_alone();
void test_archive();                                                 // T
void add_members(std::vector<std::string>& names, bool move, bool update,
                 bool freshen);                                      // A, M, U, F
void delete_members(std::vector<std::string>& names);               // D
void convert_members(std::vector<std::string>& names);              // C
void run_member(std::vector<std::string>& names);                   // R
