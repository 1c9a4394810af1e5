// L and V: the short and the verbose listing of an archive.
//
// The listing walks the entry headers and skips every member's coded
// bytes; nothing is decoded. Each entry is claimed by the first name
// argument that matches it; names that claimed nothing are reported once
// the walk is over. N reduces the listing to bare names, K to the totals.
// The totals are summed in 64 bits: entries of 32-bit sizes add up past
// 32 bits in an archive of a few gigabytes. Names are shown through
// printable_name, in the same columns.

#include <sys/stat.h>
#include <sys/types.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "program/archive/archive.h"
#include "program/cli/names.h"
#include "program/cli/run_state.h"
#include "program/cli/startup.h"
#include "program/commands/commands.h"
#include "program/commands/select.h"

namespace {

constexpr const char* MONTH_NAMES[16] = {
    "???", "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul",
    "Aug", "Sep", "Oct", "Nov", "Dec", "???", "???", "???",
};

// The verbose listing's method column, 8 characters wide.
const char* method_label(unsigned method) {
    switch (method) {
        case STORED_OLD:
        case STORED: return "   --   ";
        case PACKED: return " Packed ";
        case SQUEEZED: return "Squeezed";
        case CRUNCHED_5:
        case CRUNCHED_6:
        case CRUNCHED_7: return "crunched";
        case CRUNCHED_8: return "Crunched";
        case SQUASHED: return "Squashed";
        default: return "Unknown!";
    }
}

// Percentage saved by coding `length` bytes into `size`: 100 - size*100/length,
// truncated toward zero; negative when the coding grew. Sizes are entry
// sizes or their totals (each below 2^63 / 100: at most 2^31 entries of
// at most 2^31 bytes). length must not be 0.
long long saving(std::int64_t size, std::int64_t length) {
    return static_cast<long long>(100 - size * 100 / length);
}

// Adds to a total in 64 bits. Lengths may be negative in a damaged header;
// no archive holds enough entries to carry a total past 64 bits, and
// should one try, the sum wraps instead of overflowing.
std::int64_t add_to_total(std::int64_t total, std::int64_t value) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(total) + static_cast<std::uint64_t>(value));
}

// A length or size for a column of 8: as it is when it fits, else in
// units of 1024 (K), 1024 K (M) or 1024 M (G), rounded up, with the unit's
// letter, so that members of 100 MB or more keep the columns in line.
std::string column_number(long long value) {
    constexpr std::size_t WIDTH = 8;
    char text[32];
    std::snprintf(text, sizeof text, "%lld", value);
    const bool negative = value < 0;
    unsigned long long magnitude =
        negative ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    for (const char* unit = "KMGTP"; std::strlen(text) > WIDTH && *unit != '\0'; ++unit) {
        magnitude = magnitude / 1024 + (magnitude % 1024 != 0);
        std::snprintf(text, sizeof text, "%s%llu%c", negative ? "-" : "", magnitude, *unit);
    }
    std::string column(WIDTH > std::strlen(text) ? WIDTH - std::strlen(text) : 0, ' ');
    return column + text;
}

void print_headings() {
    const bool verbose = options.verbose_list;
    std::printf("Name          Length  %s  Date     %s\n", verbose ? "  Stowage    SF   Size now" : "",
                verbose ? "  Time    CRC" : "");
    std::printf("============  ========%s  =========%s\n", verbose ? "  ========  ====  ========" : "",
                verbose ? "  ======  ====" : "");
}

void print_entry(std::string_view stored_name, const EntryHeader& header, std::uint8_t method) {
    const std::string name = printable_name(stored_name);
    if (!options.show_notes) {
        std::printf("%s\n", name.c_str());
        return;
    }
    std::printf("%-12s  %s  ", name.c_str(), column_number(header.length).c_str());
    if (options.verbose_list) {
        std::fputs(method_label(method), stdout);
        if (header.length != 0)
            std::printf("  %3lld%%", saving(header.size, header.length));
        else
            std::fputs("  ---", stdout);
        std::printf("  %s  ", column_number(header.size).c_str());
    }
    const unsigned day = header.date & 0x1F;
    const unsigned month = (header.date >> 5) & 0x0F;
    const unsigned year = ((header.date >> 9) + 80) % 100;
    std::printf("%2u %3s %02u", day, MONTH_NAMES[month], year);
    if (options.verbose_list) {
        const unsigned hour = header.time >> 11;
        const unsigned minute = (header.time >> 5) & 0x3F;
        std::printf("  %2u:%02u%c  %04x", hour > 12 ? hour - 12 : hour, minute, hour >= 12 ? 'p' : 'a',
                    static_cast<unsigned>(header.crc));
    }
    std::fputc('\n', stdout);
}

}  // namespace

void list_archive(std::vector<std::string>& names) {
    std::vector<bool> found(names.size(), false);
    strip_path(names);

    if (options.show_notes && !options.special_mode) print_headings();

    open_archive(0);
    // A listed entry that the archive's end cuts off is told and counted,
    // as T tells it; the listing goes on.
    std::int64_t count = 0;
    std::int64_t length_total = 0;
    std::int64_t size_total = 0;
    EntryHeader header;
    std::uint8_t method = 0;
    while (read_header(header, method, archive.read_stream)) {
        const std::string_view name = entry_name(header);
        bool selected = names.empty() && !name_arguments_given;
        if (!selected) {
            const std::size_t claimer = claiming_name(name, names);
            selected = claimer < names.size();
            if (selected) found[claimer] = true;
        }
        if (selected) {
            if (!options.special_mode) print_entry(name, header, method);
            count += 1;
            length_total = add_to_total(length_total, header.length);
            size_total = add_to_total(size_total, header.size);
        }
        if (selected && entry_cut_short(header)) {
            std::printf("Archive truncated in file %s\n", printable_name(name).c_str());
            ++error_count;
        }
    }
    close_archive(0);

    if (!options.show_notes) return;

    if (!options.special_mode)
        std::printf("        ====  ========%s\n", options.verbose_list ? "            ====  ========" : "");
    std::printf("Total %6lld  %s", static_cast<long long>(count), column_number(length_total).c_str());
    if (options.verbose_list) {
        if (length_total != 0)
            std::printf("            %3lld%%", saving(size_total, length_total));
        else
            std::fputs("            ---", stdout);
        std::printf("  %s", column_number(size_total).c_str());
    }
    std::fputc('\n', stdout);

    report_names_not_found(names, found);
}
