#pragma once
// Zip archives as the stand-in ditto reads and writes them (stored or deflated members).
#include <filesystem>
#include <string>

namespace zip {

/// Unpacks every member of the archive below dest; returns an error text, empty on success. Members whose
/// names leave dest (absolute, or with "..") are refused before anything is written; a member whose path passes
/// through a link (one an earlier member made included) fails the extraction, so nothing is created, written or
/// followed outside dest. Files get the archive's permission bits without setuid, setgid and sticky, under the
/// umask. The archive is read in pieces and each member streamed through bounded buffers, whatever size it
/// declares; one whose data does not match its declared sizes or CRC fails the extraction.
std::string extract(const std::filesystem::path& archive, const std::filesystem::path& dest);

/// Packs source (a folder or a file) into a new archive of stored members; with keep_parent the member names
/// start with the source's own name. Returns an error text, empty on success.
std::string create(const std::filesystem::path& source, const std::filesystem::path& archive, bool keep_parent);

}  // namespace zip
