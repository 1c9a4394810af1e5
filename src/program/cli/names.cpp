// Name rules shared by every command.
//
// Names follow DOS conventions: a base of at most 8 characters, an
// extension of a dot and at most 3 more, wildcards '?' and '*' that work
// on the base and the extension separately. Directory separators are '/'
// and '\' when a name is formed; strip_path gives '\' precedence over '/'
// and '/' over a drive colon. A name read from an archive is hostile
// text: messages show it through printable_name, never raw.

#include "program/cli/names.h"

namespace {

// The base (text before the first '.', at most 8 characters) and the
// extension (the first '.' and what follows, at most 4 characters).
struct NameParts {
    std::string_view base;
    std::string_view extension;
};

NameParts split_name(std::string_view name) {
    std::size_t dot = name.find('.');
    std::string_view base = name.substr(0, dot);
    std::string_view extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
    return {base.substr(0, 8), extension.substr(0, 4)};
}

constexpr int END = -1;

// Character at i, or END past the last one.
int char_at(std::string_view text, std::size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : END;
}

}  // namespace

void upper_case(std::string& text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
}

std::string make_file_name(std::string_view raw, std::string_view template_name) {
    std::size_t separator = raw.find_last_of("/\\");
    std::string_view directory;
    if (separator != std::string_view::npos) {
        directory = raw.substr(0, separator + 1);
        raw = raw.substr(separator + 1);
    }
    NameParts given = split_name(raw);
    NameParts defaults = split_name(template_name);

    std::string result(directory);
    result += given.base.empty() ? defaults.base : given.base;
    result += given.extension.empty() ? defaults.extension : given.extension;
    return result;
}

int match_name(std::string_view name, std::string_view pattern) {
    std::size_t i = 0;  // position in name
    std::size_t j = 0;  // position in pattern

    // Base parts.
    for (;;) {
        int n = char_at(name, i);
        int p = char_at(pattern, j);
        if ((n == '.' || n == END) && (p == '.' || p == END)) break;
        if (n == p || p == '?') {
            // A '?' at the end of the name matches nothing: only the
            // pattern moves on. Elsewhere it takes one character, even
            // the name's dot.
            if (n != END) ++i;
            ++j;
            continue;
        }
        if (p == '*') {
            while (i < name.size() && name[i] != '.') ++i;
            while (j < pattern.size() && pattern[j] != '.') ++j;
            break;
        }
        return 0;
    }

    // Extensions.
    if (char_at(name, i) == '.') ++i;
    if (char_at(pattern, j) == '.') ++j;
    for (;;) {
        int n = char_at(name, i);
        int p = char_at(pattern, j);
        if (n == END && p == END) return 1;
        if (n == p || p == '?') {
            if (n != END) ++i;
            ++j;
            continue;
        }
        return p == '*' ? 1 : 0;
    }
}

std::size_t base_offset(std::string_view name) {
    for (char separator : {'\\', '/', ':'}) {
        std::size_t at = name.rfind(separator);
        if (at != std::string_view::npos) return at + 1;
    }
    return 0;
}

void strip_path(std::vector<std::string>& names) {
    for (std::string& name : names) name.erase(0, base_offset(name));
}

std::string printable_name(std::string_view name) {
    std::string text(name);
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = '?';
    }
    return text;
}
