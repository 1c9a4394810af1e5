// The D command: removing the entries that the name arguments select.
//
// The archive is rebuilt: every entry is claimed by the first name that
// matches it and left out, or copied unchanged when no name matches.
// Names are matched by their base part alone, and names that claimed no
// entry are reported afterwards.

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "program/archive/archive.h"
#include "program/cli/names.h"
#include "program/cli/run_state.h"
#include "program/commands/commands.h"
#include "program/commands/select.h"

void delete_members(std::vector<std::string>& names) {
    if (names.empty()) fatal_message("You must tell me which files to delete!");

    strip_path(names);
    std::vector<bool> found(names.size(), false);

    open_archive(1);
    EntryHeader header;
    while (read_header(header, archive.read_stream)) {
        const std::string_view name = entry_name(header);
        const std::size_t claimer = claiming_name(name, names);
        if (claimer == names.size()) {
            write_header(header, archive.write_stream);
            copy_entry_bytes(archive.write_stream, header.size);
            continue;
        }
        found[claimer] = true;
        if (options.show_notes) std::printf("Deleting file: %s\n", printable_name(name).c_str());
    }
    current_method = 0;
    write_header(header, archive.write_stream);
    close_archive(1);

    if (options.show_notes) report_names_not_found(names, found);
}
