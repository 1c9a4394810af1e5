// The command layer's side of decoding: it hands the core decoder the
// archive and the output file, and turns the faults that come back into
// the program's messages, counts and ends of the run.
#pragma once

#include <cstdio>
#include <string>

#include "program/archive/archive.h"
#include "core/coding/block_io.h"
#include "core/coding/status.h"

// Results of unpack_member.
constexpr int MEMBER_OK = 0;
constexpr int MEMBER_CRC_FAILED = 1;   // reported and counted with warnings or K
constexpr int MEMBER_UNDECODABLE = 2;  // reported and counted: nothing of it is to be kept

// Called, when set, before each report about the member being decoded
// (a corrupt code, a member that cannot be decoded, a failed CRC or
// length check); false mutes that report: nothing printed, nothing
// counted, the result unchanged.
extern bool (*before_member_report)();

// Sets the run's decoding settings up from options (the password, text
// mode unless image mode): called by a reading command before its first
// member and before its read-ahead starts, and never while a worker
// decodes. Every decoding of the run, on the main thread and on the
// workers, uses these settings.
void begin_decoding();
const DecodeSettings& decoding_settings();

// Decodes the entry of this method whose header read_header just read
// from the archive into out (none: only the CRC is computed), with the
// run's decoding settings, never more than header.length bytes of it.
// What the decoding gives is judged by member_verdict (unpack.h): MEMBER_OK
// when the decoded bytes' CRC equals header.crc and their count
// header.length, else MEMBER_CRC_FAILED ("fails CRC check", or "fails
// length check" when only the count differs). A member that cannot be
// decoded (bad bit width, bad tree, stack overflow, unknown method) ends
// the run when damage_ends_run, else it is reported on standard error,
// counted, and MEMBER_UNDECODABLE is returned. A corrupt code is reported
// (with warnings) and counted where it was found among the decoded bytes,
// and the bytes before it are judged as above. A failed read of the
// archive or write of out ends the run with the errno of that call. A
// member a worker decoded ahead for exactly this entry (ahead.h) is put
// out from its staging instead, with the same messages in the same places;
// its coded bytes are still read through the archive stream. On return
// the archive stands at the next header; a position that cannot be told
// or sought ends the run with "Cannot read archive: %s".
int unpack_member(std::FILE* archive, std::FILE* out, const EntryHeader& header, std::uint8_t method,
                  bool damage_ends_run = true);
// The same with the decoded bytes going to a sink of the caller's (none:
// only the CRC is computed), such as a file written by descriptor.
int unpack_member(std::FILE* archive, const ByteSink& out, const EntryHeader& header, std::uint8_t method,
                  bool damage_ends_run);

// The message of a fault as the program prints it: for a fault that ends
// the run the text after "VOQ: " (without the newline); for CORRUPT_CODE
// and UNKNOWN_METHOD the lines printed on standard output, newlines
// included. archive_name and entry_name fill the messages that name them.
std::string fault_message(const Fault& fault, const std::string& archive_name, const std::string& entry_name);
