// Name rules shared by every command: upper-casing, DOS-style name
// forming, wildcard matching, directory stripping, and the printable form
// of a name for messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Replaces every lower-case letter a-z by its upper-case form, in place.
void upper_case(std::string& text);

// Builds a DOS-style name from a raw name and a template that supplies
// the base and extension the raw name lacks; the base is cut to 8
// characters and the extension to a dot and 3 more. The directory part
// of the raw name (up to its last '/' or '\') is kept whole.
std::string make_file_name(std::string_view raw, std::string_view template_name);

// Wildcard comparison, base part then extension, case-sensitive: '?'
// matches one character, '*' the rest of the part. Returns 1 on a match.
int match_name(std::string_view name, std::string_view pattern);

// Position just after the last path separator of a name, by the rule of
// strip_path: the last '\', else the last '/', else the last ':'; 0 when
// there is none.
std::size_t base_offset(std::string_view name);

// Replaces every name by its part after the last path separator.
void strip_path(std::vector<std::string>& names);

// The name as it may be shown on a terminal: every control byte (below
// 0x20, and 0x7F) replaced by '?', every other byte kept, so that the
// text has the name's length and fills the same columns. Names read from
// an archive pass through it before they reach any message or listing;
// files are still created under the stored names.
std::string printable_name(std::string_view name);
