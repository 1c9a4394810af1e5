// L and V: the short and the verbose listing of an archive.
//
// The listing walks the entry headers and skips every member's coded
// bytes; nothing is decoded. Each entry is claimed by the first name
// argument that matches it; names that claimed nothing are reported once
// the walk is over. N reduces the listing to bare names, K to the totals.

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "archive/archive.h"
#include "cli/names.h"
#include "cli/run_state.h"
#include "commands/commands.h"
#include "commands/select.h"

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
// truncated toward zero; negative when the coding grew. The product is
// formed in 64 bits, so no 32-bit size overflows it. length must not be 0.
long saving(std::int32_t size, std::int32_t length) {
    return static_cast<long>(100 - static_cast<std::int64_t>(size) * 100 / length);
}

// Adds in 32 bits, wrapping like the totals' 32-bit counters.
std::int32_t add_wrapping(std::int32_t total, std::int32_t value) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(total) + static_cast<std::uint32_t>(value));
}

void print_headings() {
    const bool verbose = options.verbose_list;
    std::printf("Name          Length  %s  Date     %s\n", verbose ? "  Stowage    SF   Size now" : "",
                verbose ? "  Time    CRC" : "");
    std::printf("============  ========%s  =========%s\n", verbose ? "  ========  ====  ========" : "",
                verbose ? "  ======  ====" : "");
}

void print_entry(std::string_view name, const EntryHeader& header) {
    if (!options.show_notes) {
        std::printf("%.*s\n", static_cast<int>(name.size()), name.data());
        return;
    }
    std::printf("%-12.*s  %8ld  ", static_cast<int>(name.size()), name.data(), static_cast<long>(header.length));
    if (options.verbose_list) {
        std::fputs(method_label(current_method), stdout);
        if (header.length != 0)
            std::printf("  %3ld%%", saving(header.size, header.length));
        else
            std::fputs("  ---", stdout);
        std::printf("  %8ld  ", static_cast<long>(header.size));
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
    std::int32_t count = 0;
    std::int32_t length_total = 0;
    std::int32_t size_total = 0;
    EntryHeader header;
    while (read_header(header, archive.read_stream)) {
        const std::string_view name = entry_name(header);
        bool selected = names.empty();
        if (!selected) {
            const std::size_t claimer = claiming_name(name, names);
            selected = claimer < names.size();
            if (selected) found[claimer] = true;
        }
        if (selected) {
            if (!options.special_mode) print_entry(name, header);
            count = add_wrapping(count, 1);
            length_total = add_wrapping(length_total, header.length);
            size_total = add_wrapping(size_total, header.size);
        }
        skip_bytes(archive.read_stream, header.size);
    }
    close_archive(0);

    if (!options.show_notes) return;

    if (!options.special_mode)
        std::printf("        ====  ========%s\n", options.verbose_list ? "            ====  ========" : "");
    std::printf("Total %6ld  %8ld", static_cast<long>(count), static_cast<long>(length_total));
    if (options.verbose_list) {
        if (length_total != 0)
            std::printf("            %3ld%%", saving(size_total, length_total));
        else
            std::fputs("            ---", stdout);
        std::printf("  %8ld", static_cast<long>(size_total));
    }
    std::fputc('\n', stdout);

    report_names_not_found(names, found);
}
