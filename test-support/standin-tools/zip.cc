#include "zip.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace zip {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A member's data passes through buffers of this size, whatever size it declares.
constexpr std::size_t kChunk = 64 * 1024;

std::uint32_t get(const std::uint8_t* b, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[i];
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

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The archive, read at the offsets asked for, never whole.
struct Archive {
  Fd fd;
  std::uint64_t size = 0;

  // Exactly `n` bytes at `at`; false when the archive ends first or the read fails.
  bool read(std::uint64_t at, void* out, std::size_t n) const {
    if (at > size || n > size - at) return false;
    auto* to = static_cast<char*>(out);
    while (n > 0) {
      const ssize_t got = ::pread(fd.get(), to, n, off_t(at));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      to += got;
      at += std::uint64_t(got);
      n -= std::size_t(got);
    }
    return true;
  }
};

struct Member {
  std::string name;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t compressed = 0;
  std::uint32_t size = 0;
  std::uint32_t mode = 0;  // Unix mode bits, 0 when the archive has none
  std::uint32_t local = 0;
};

// The name's components, without empty or "." ones; none when it is absolute, climbs with "..", holds a NUL or
// names nothing.
std::optional<std::vector<std::string>> components(const std::string& name) {
  if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) return std::nullopt;
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= name.size();) {
    const std::size_t slash = std::min(name.find('/', at), name.size());
    const std::string part = name.substr(at, slash - at);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out.push_back(part);
    at = slash + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The folder `parts[0..n)` below `dest`, each made when missing and none of them a link: a member whose path passes
// through a link, an earlier member's included, fails here, so nothing is reached outside `dest`.
std::variant<Fd, std::string> descend(int dest, const Member& m, const std::vector<std::string>& parts, std::size_t n) {
  Fd at(::fcntl(dest, F_DUPFD_CLOEXEC, 0));
  if (!at) return m.name + ": " + std::strerror(errno);
  for (std::size_t i = 0; i < n; ++i) {
    const char* part = parts[i].c_str();
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd next(::openat(at.get(), part, flags));
    if (!next && errno == ENOENT && (::mkdirat(at.get(), part, 0777) == 0 || errno == EEXIST)) {
      next = Fd(::openat(at.get(), part, flags));
    }
    if (!next) {
      const int error = errno;
      struct stat st{};
      if (::fstatat(at.get(), part, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return "Refusing member through a link: " + m.name;
      }
      return m.name + ": " + std::strerror(error);
    }
    at = std::move(next);
  }
  return at;
}

// Hands a member's data (at `data` in the archive) to `sink` in chunks, inflated when deflated, and checks it
// against the directory: exactly the declared compressed bytes taken, the declared size given and the CRC matched.
// An error text, empty when the data is sound and `sink` took every chunk (`sink_failed` when it refused one).
std::string stream(const Archive& a, std::uint64_t data, const Member& m,
                   const std::function<bool(const std::uint8_t*, std::size_t)>& sink, const std::string& sink_failed) {
  const std::string corrupt = "corrupt member: " + m.name;
  std::vector<std::uint8_t> in(kChunk), out(m.method == 8 ? kChunk : 0);
  std::uint64_t given = 0;
  auto crc = crc32(0, nullptr, 0);
  const auto give = [&](const std::uint8_t* bytes, std::size_t n) {
    given += n;
    crc = crc32(crc, bytes, uInt(n));
    return sink(bytes, n);
  };
  if (m.method == 0) {
    if (m.compressed != m.size) return corrupt;
    for (std::uint64_t done = 0; done < m.compressed;) {
      const std::size_t n = std::size_t(std::min<std::uint64_t>(kChunk, m.compressed - done));
      if (!a.read(data + done, in.data(), n)) return "Truncated member " + m.name;
      if (!give(in.data(), n)) return sink_failed;
      done += n;
    }
  } else {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return "inflate failed";
    const std::unique_ptr<z_stream, int (*)(z_stream*)> end(&z, inflateEnd);
    int r = Z_OK;
    for (std::uint64_t done = 0; done < m.compressed && r != Z_STREAM_END;) {
      const std::size_t n = std::size_t(std::min<std::uint64_t>(kChunk, m.compressed - done));
      if (!a.read(data + done, in.data(), n)) return "Truncated member " + m.name;
      done += n;
      z.next_in = in.data();
      z.avail_in = uInt(n);
      // Until inflate leaves room in the output: then it has given all it can of this input.
      do {
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        r = inflate(&z, Z_NO_FLUSH);
        if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) return corrupt;  // a buffer error: no progress yet
        const std::size_t produced = out.size() - z.avail_out;
        if (given + produced > m.size) return corrupt;
        if (produced > 0 && !give(out.data(), produced)) return sink_failed;
      } while (z.avail_out == 0 && r != Z_STREAM_END);
    }
    if (r != Z_STREAM_END || z.total_in != m.compressed) return corrupt;
  }
  if (given != m.size || crc != m.crc) return corrupt;
  return "";
}

// Writes all of `n` bytes to `fd`.
bool write_all(int fd, const std::uint8_t* bytes, std::size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, bytes, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes += put;
    n -= std::size_t(put);
  }
  return true;
}

// Unpacks one member below `dest` (a folder descriptor).
std::string extract_member(const Archive& a, int dest, const fs::path& dest_path, const Member& m) {
  const auto parts = *components(m.name);
  const bool folder = m.name.back() == '/' || S_ISDIR(m.mode);
  auto parent = descend(dest, m, parts, folder ? parts.size() : parts.size() - 1);
  if (auto* error = std::get_if<std::string>(&parent)) return *error;
  if (folder) return "";
  const int at = std::get<Fd>(parent).get();
  const char* leaf = parts.back().c_str();
  const std::string cannot_write = "Couldn't write " + (dest_path / m.name).string();

  std::uint8_t local[30];
  if (!a.read(m.local, local, sizeof local) || get(local, 4) != 0x04034b50) return "Couldn't read member " + m.name;
  const std::uint64_t data = std::uint64_t(m.local) + 30 + get(local + 26, 2) + get(local + 28, 2);
  if (data + m.compressed > a.size) return "Truncated member " + m.name;
  // What stood at the name goes, a link included, so the member is made anew and nothing is written through one.
  if (::unlinkat(at, leaf, 0) != 0 && errno != ENOENT) return cannot_write;

  if (S_ISLNK(m.mode)) {
    if (m.size >= PATH_MAX) return "corrupt member: " + m.name;
    std::string target;
    auto e = stream(
        a, data, m,
        [&](const std::uint8_t* bytes, std::size_t n) {
          target.append(reinterpret_cast<const char*>(bytes), n);
          return true;
        },
        cannot_write);
    if (!e.empty()) return e;
    if (::symlinkat(target.c_str(), at, leaf) != 0) return cannot_write;
    return "";
  }
  // The archive's permission bits, without setuid, setgid and sticky; the umask applies as it does to any file made.
  const mode_t perms = (m.mode & 0777) != 0 ? mode_t(m.mode & 0777) : 0666;
  Fd out(::openat(at, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perms));
  if (!out) return cannot_write;
  return stream(
      a, data, m, [&](const std::uint8_t* bytes, std::size_t n) { return write_all(out.get(), bytes, n); },
      cannot_write);
}

}  // namespace

std::string extract(const fs::path& archive, const fs::path& dest) {
  Archive a{Fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC))};
  struct stat st{};
  if (!a.fd || ::fstat(a.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return archive.string() + ": No such file or directory";
  }
  a.size = std::uint64_t(st.st_size);
  // The end record sits in the last 64 KiB + 22 bytes.
  const std::size_t tail_size = std::size_t(std::min<std::uint64_t>(a.size, 65557));
  std::vector<std::uint8_t> tail(tail_size);
  std::optional<std::uint64_t> end;
  if (tail_size >= 22 && a.read(a.size - tail_size, tail.data(), tail_size)) {
    for (std::size_t i = tail_size - 22 + 1; i-- > 0;) {
      if (get(&tail[i], 4) == 0x06054b50) {
        end = a.size - tail_size + i;
        break;
      }
    }
  }
  if (!end) return "Couldn't read pkzip signature.";
  const std::uint8_t* record = &tail[std::size_t(*end - (a.size - tail_size))];
  const std::uint32_t count = get(record + 10, 2);
  std::uint64_t at = get(record + 16, 4);
  std::vector<Member> members;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t h[46];
    if (!a.read(at, h, sizeof h)) return "Truncated archive.";
    if (get(h, 4) != 0x02014b50) return "Couldn't read the archive's directory.";
    Member m;
    const std::uint32_t flags = get(h + 8, 2);
    if (flags & 1) return "Encrypted archives are not supported.";
    m.method = std::uint16_t(get(h + 10, 2));
    m.crc = get(h + 16, 4);
    m.compressed = get(h + 20, 4);
    m.size = get(h + 24, 4);
    const std::uint32_t name_len = get(h + 28, 2), extra = get(h + 30, 2), comment = get(h + 32, 2);
    if ((get(h + 4, 2) >> 8) == 3) m.mode = get(h + 38, 4) >> 16;
    m.local = get(h + 42, 4);
    m.name.resize(name_len);
    if (!a.read(at + 46, m.name.data(), name_len)) return "Couldn't read the archive's directory.";
    if (!components(m.name)) return "Refusing unsafe member name: " + m.name;
    if (m.method != 0 && m.method != 8) return "Unsupported compression in " + m.name;
    members.push_back(std::move(m));
    at += 46 + name_len + extra + comment;
  }
  std::error_code ec;
  fs::create_directories(dest, ec);
  Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return dest.string() + ": " + std::strerror(errno);
  for (const Member& m : members) {
    if (auto e = extract_member(a, root.get(), dest, m); !e.empty()) return e;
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
