#include "zip.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace zip {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

std::uint32_t get(const Bytes& b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b.at(at + std::size_t(i));
  return v;
}

void put(Bytes& b, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}

// In one read: archives hold whole application bundles, which a byte-wise copy reads slowly in debug builds.
bool read_all(const fs::path& p, Bytes& out) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const auto size = in.tellg();
  if (size < 0) return false;
  out.resize(static_cast<std::size_t>(size));
  in.seekg(0);
  return static_cast<bool>(in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size())));
}

struct Member {
  std::string name;
  std::uint16_t method = 0;
  std::uint32_t compressed = 0;
  std::uint32_t size = 0;
  std::uint32_t mode = 0;  // Unix mode bits, 0 when the archive has none
  std::uint32_t local = 0;
};

bool safe(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  for (const auto& c : fs::path(name))
    if (c == "..") return false;
  return true;
}

std::string inflate_raw(const std::uint8_t* data, std::size_t n, std::size_t size, Bytes& out) {
  out.assign(size, 0);
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return "inflate failed";
  z.next_in = const_cast<Bytes::value_type*>(data);
  z.avail_in = uInt(n);
  z.next_out = out.data();
  z.avail_out = uInt(size);
  const int r = inflate(&z, Z_FINISH);
  inflateEnd(&z);
  return r == Z_STREAM_END && z.total_out == size ? "" : "corrupt member";
}

}  // namespace

std::string extract(const fs::path& archive, const fs::path& dest) {
  Bytes b;
  if (!read_all(archive, b)) return archive.string() + ": No such file or directory";
  // The end record sits in the last 64 KiB + 22 bytes.
  std::size_t end = std::string::npos;
  for (std::size_t i = b.size() >= 22 ? b.size() - 22 : 0; b.size() >= 22; --i) {
    if (get(b, i, 4) == 0x06054b50) {
      end = i;
      break;
    }
    if (i == 0 || b.size() - i > 65557) break;
  }
  if (end == std::string::npos) return "Couldn't read pkzip signature.";
  try {
    const std::uint32_t count = get(b, end + 10, 2);
    std::size_t at = get(b, end + 16, 4);
    std::vector<Member> members;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (get(b, at, 4) != 0x02014b50) return "Couldn't read the archive's directory.";
      Member m;
      const std::uint32_t flags = get(b, at + 8, 2);
      if (flags & 1) return "Encrypted archives are not supported.";
      m.method = std::uint16_t(get(b, at + 10, 2));
      m.compressed = get(b, at + 20, 4);
      m.size = get(b, at + 24, 4);
      const std::uint32_t name_len = get(b, at + 28, 2), extra = get(b, at + 30, 2), comment = get(b, at + 32, 2);
      if ((get(b, at + 4, 2) >> 8) == 3) m.mode = get(b, at + 38, 4) >> 16;
      m.local = get(b, at + 42, 4);
      if (at + 46 + name_len > b.size()) return "Couldn't read the archive's directory.";
      m.name.assign(reinterpret_cast<const char*>(&b[at + 46]), name_len);
      if (!safe(m.name)) return "Refusing unsafe member name: " + m.name;
      if (m.method != 0 && m.method != 8) return "Unsupported compression in " + m.name;
      members.push_back(m);
      at += 46 + name_len + extra + comment;
    }
    for (const Member& m : members) {
      const fs::path target = dest / m.name;
      if (m.name.back() == '/' || S_ISDIR(m.mode)) {
        fs::create_directories(target);
        continue;
      }
      if (get(b, m.local, 4) != 0x04034b50) return "Couldn't read member " + m.name;
      const std::size_t data = m.local + 30 + get(b, m.local + 26, 2) + get(b, m.local + 28, 2);
      if (data + m.compressed > b.size()) return "Truncated member " + m.name;
      Bytes content;
      if (m.method == 0) {
        content.assign(b.begin() + std::ptrdiff_t(data), b.begin() + std::ptrdiff_t(data + m.compressed));
      } else if (auto e = inflate_raw(&b[data], m.compressed, m.size, content); !e.empty()) {
        return e + ": " + m.name;
      }
      fs::create_directories(target.parent_path());
      std::error_code ec;
      fs::remove(target, ec);
      if (S_ISLNK(m.mode)) {
        fs::create_symlink(std::string(content.begin(), content.end()), target);
        continue;
      }
      std::ofstream out(target, std::ios::binary);
      out.write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
      if (!out) return "Couldn't write " + target.string();
      out.close();
      if (m.mode & 0777) ::chmod(target.c_str(), m.mode & 07777);
    }
  } catch (const std::out_of_range&) {
    return "Truncated archive.";
  } catch (const fs::filesystem_error& e) {
    return e.what();
  }
  return "";
}

std::string create(const fs::path& source, const fs::path& archive, bool keep_parent) {
  std::error_code ec;
  const auto status = fs::symlink_status(source, ec);
  if (ec || !fs::exists(status)) return source.string() + ": No such file or directory";
  std::vector<std::pair<fs::path, std::string>> entries;  // path on disk, member name
  const std::string top = keep_parent ? source.filename().string() : "";
  auto name_of = [&](const fs::path& rel) { return top.empty() ? rel.generic_string() : top + "/" + rel.generic_string(); };
  if (fs::is_directory(status)) {
    if (!top.empty()) entries.emplace_back(source, top + "/");
    std::vector<fs::path> all;
    for (auto it = fs::recursive_directory_iterator(source); it != fs::recursive_directory_iterator(); ++it) all.push_back(it->path());
    std::sort(all.begin(), all.end());
    for (const auto& p : all) {
      const bool dir = fs::is_directory(fs::symlink_status(p));
      entries.emplace_back(p, name_of(p.lexically_relative(source)) + (dir ? "/" : ""));
    }
  } else {
    entries.emplace_back(source, source.filename().string());
  }

  Bytes out, directory;
  for (const auto& [path, name] : entries) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return path.string() + ": " + std::strerror(errno);
    Bytes content;
    if (S_ISLNK(st.st_mode)) {
      const auto target = fs::read_symlink(path).string();
      content.assign(target.begin(), target.end());
    } else if (S_ISREG(st.st_mode) && !read_all(path, content)) {
      return path.string() + ": cannot read";
    }
    const auto crc = std::uint32_t(crc32(0, content.data(), uInt(content.size())));
    const auto offset = std::uint32_t(out.size());
    put(out, 0x04034b50, 4);
    put(out, 20, 2);
    put(out, 0, 2);
    put(out, 0, 2);
    put(out, 0, 4);  // time and date
    put(out, crc, 4);
    put(out, std::uint32_t(content.size()), 4);
    put(out, std::uint32_t(content.size()), 4);
    put(out, std::uint32_t(name.size()), 2);
    put(out, 0, 2);
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), content.begin(), content.end());

    put(directory, 0x02014b50, 4);
    put(directory, (3 << 8) | 20, 2);
    put(directory, 20, 2);
    put(directory, 0, 2);
    put(directory, 0, 2);
    put(directory, 0, 4);
    put(directory, crc, 4);
    put(directory, std::uint32_t(content.size()), 4);
    put(directory, std::uint32_t(content.size()), 4);
    put(directory, std::uint32_t(name.size()), 2);
    put(directory, 0, 2);
    put(directory, 0, 2);
    put(directory, 0, 2);
    put(directory, 0, 2);
    put(directory, std::uint32_t(st.st_mode) << 16, 4);
    put(directory, offset, 4);
    directory.insert(directory.end(), name.begin(), name.end());
  }
  const auto dir_offset = std::uint32_t(out.size());
  out.insert(out.end(), directory.begin(), directory.end());
  put(out, 0x06054b50, 4);
  put(out, 0, 2);
  put(out, 0, 2);
  put(out, std::uint32_t(entries.size()), 2);
  put(out, std::uint32_t(entries.size()), 2);
  put(out, std::uint32_t(directory.size()), 4);
  put(out, dir_offset, 4);
  put(out, 0, 2);
  std::ofstream f(archive, std::ios::binary);
  f.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
  return f ? "" : archive.string() + ": cannot write";
}

}  // namespace zip
