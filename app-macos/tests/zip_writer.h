// Zip archives written member by member, for packages the update step must refuse: any name, any mode, links, and
// declared sizes or checksums that do not match the data; and a folder's full listing, to see that nothing changed.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_support/temp_dir.h"

namespace testing_support {

/// One member as the archive holds it. The declared sizes and checksum follow from `data` unless set.
struct ZipMember {
  std::string name{};
  std::string data{};                           // a file's bytes, a link's target
  std::uint32_t mode = S_IFREG | 0644;          // Unix type and permission bits
  bool deflated = false;                        // method 8, the data in stored deflate blocks
  std::optional<std::uint32_t> size{};          // declared size once unpacked
  std::optional<std::uint32_t> compressed{};    // declared size in the archive
  std::optional<std::uint32_t> crc{};           // declared CRC-32
};

inline std::uint32_t zip_crc32(const std::string& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

/// The archive's bytes: each member's local header and data in order, then the directory.
inline std::string zip_bytes(const std::vector<ZipMember>& members) {
  std::string out, directory;
  const auto put = [](std::string& to, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) to.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  for (const ZipMember& m : members) {
    std::string body = m.data;
    if (m.deflated) {  // stored blocks of at most 65535 bytes, the last one marked final
      body.clear();
      std::size_t at = 0;
      do {
        const std::size_t n = std::min<std::size_t>(m.data.size() - at, 0xFFFF);
        body.push_back(at + n == m.data.size() ? 1 : 0);
        put(body, std::uint32_t(n), 2);
        put(body, std::uint32_t(~n & 0xFFFF), 2);
        body.append(m.data, at, n);
        at += n;
      } while (at < m.data.size());
    }
    const std::uint32_t crc = m.crc.value_or(zip_crc32(m.data));
    const std::uint32_t size = m.size.value_or(std::uint32_t(m.data.size()));
    const std::uint32_t compressed = m.compressed.value_or(std::uint32_t(body.size()));
    const std::uint16_t method = m.deflated ? 8 : 0;
    const auto offset = std::uint32_t(out.size());
    put(out, 0x04034b50, 4);
    put(out, 20, 2);
    put(out, 0, 2);
    put(out, method, 2);
    put(out, 0, 4);
    put(out, crc, 4);
    put(out, compressed, 4);
    put(out, size, 4);
    put(out, std::uint32_t(m.name.size()), 2);
    put(out, 0, 2);
    out += m.name;
    out += body;

    put(directory, 0x02014b50, 4);
    put(directory, (3 << 8) | 20, 2);  // made on Unix: the mode is in the high half of the external attributes
    put(directory, 20, 2);
    put(directory, 0, 2);
    put(directory, method, 2);
    put(directory, 0, 4);
    put(directory, crc, 4);
    put(directory, compressed, 4);
    put(directory, size, 4);
    put(directory, std::uint32_t(m.name.size()), 2);
    put(directory, 0, 2);
    put(directory, 0, 2);
    put(directory, 0, 2);
    put(directory, 0, 2);
    put(directory, m.mode << 16, 4);
    put(directory, offset, 4);
    directory += m.name;
  }
  const auto directory_at = std::uint32_t(out.size());
  out += directory;
  put(out, 0x06054b50, 4);
  put(out, 0, 4);
  put(out, std::uint32_t(members.size()), 2);
  put(out, std::uint32_t(members.size()), 2);
  put(out, std::uint32_t(directory.size()), 4);
  put(out, directory_at, 4);
  put(out, 0, 2);
  return out;
}

inline void write_zip(const std::filesystem::path& at, const std::vector<ZipMember>& members) {
  test_support::write_file(at, zip_bytes(members));
}

/// Everything below `folder` (links not followed, in name order) as members named from `prefix`, folders
/// first with a trailing "/".
inline std::vector<ZipMember> members_of(const std::filesystem::path& folder, const std::string& prefix) {
  std::vector<std::filesystem::path> all{folder};
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) all.push_back(e.path());
  std::sort(all.begin(), all.end());
  std::vector<ZipMember> out;
  for (const auto& p : all) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    const std::string rel = p == folder ? "" : "/" + p.lexically_relative(folder).generic_string();
    ZipMember m{.name = prefix + rel, .mode = std::uint32_t(st.st_mode)};
    if (S_ISDIR(st.st_mode)) m.name += "/";
    if (S_ISLNK(st.st_mode)) m.data = std::filesystem::read_symlink(p).string();
    if (S_ISREG(st.st_mode)) m.data = test_support::read_file(p);
    out.push_back(std::move(m));
  }
  return out;
}

/// One line per thing below `folder`, `folder` itself included, links not followed, in name order: its path
/// inside, type and permission bits, and a file's bytes or a link's target.
inline std::vector<std::string> listing(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  const auto line = [&](const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", unsigned(st.st_mode));
    std::string text = p.lexically_relative(folder).generic_string() + " " + mode;
    if (S_ISREG(st.st_mode)) text += " " + test_support::read_file(p);
    if (S_ISLNK(st.st_mode)) text += " -> " + std::filesystem::read_symlink(p).string();
    out.push_back(std::move(text));
  };
  line(folder);
  std::error_code ec;
  using Walk = std::filesystem::recursive_directory_iterator;
  for (auto it = Walk(folder, ec); !ec && it != Walk(); it.increment(ec)) line(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace testing_support
