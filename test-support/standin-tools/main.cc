// Stand-ins for the macOS tools open, pbcopy, ditto, codesign, xattr and plutil, in one program chosen by the
// name it is run under. Every run appends one JSON line (tool, argv, stdin for pbcopy, cwd) to ROOT/tools.log
// (or $CINDRAL_STANDIN_TOOLS_LOG). A file ROOT/tools-script/<tool> scripts the outcome instead: its first
// line is the exit status, the rest goes to standard error. As strict as the system's where the update step relies
// on them: ditto unpacks nothing outside its destination (zip.h), codesign --strict refuses a bundle with a link
// leading out of it, and open refuses a bundle without its executable.
//   standin-tools install ROOT [FFMPEG]   links the tools into ROOT/usr/bin (and FFMPEG as
//                                         ROOT/opt/homebrew/bin/ffmpeg) and creates ROOT/Applications.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "standin/paths.h"
#include "zip.h"

namespace fs = std::filesystem;
namespace {

constexpr const char* kTools[] = {"open", "pbcopy", "ditto", "codesign", "xattr", "plutil"};

int fail(const std::string& text, int status = 1) {
  std::cerr << text << "\n";
  return status;
}

// The root the tool was installed under: ROOT/usr/bin/<tool> was the path executed.
fs::path find_root() {
  if (const char* r = std::getenv(standin::paths::kRootVariable); r && *r) return r;
  const char* executed = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  const fs::path p = fs::absolute(executed ? executed : "");
  return p.parent_path().parent_path().parent_path();
}

void record(const fs::path& root, const std::string& tool, int argc, char** argv, const std::optional<std::string>& in) {
  nlohmann::json line{{"tool", tool}, {"argv", std::vector<std::string>(argv, argv + argc)}, {"cwd", fs::current_path().string()}};
  line["stdin"] = in ? nlohmann::json(*in) : nlohmann::json(nullptr);
  const char* log = std::getenv("CINDRAL_STANDIN_TOOLS_LOG");
  const fs::path path = log && *log ? fs::path(log) : root / "tools.log";
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per line, so concurrent runs do not interleave.
  [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

std::optional<int> scripted(const fs::path& root, const std::string& tool) {
  std::ifstream in(root / "tools-script" / tool);
  if (!in) return std::nullopt;
  int status = 0;
  in >> status;
  in.ignore(1);
  std::cerr << std::string(std::istreambuf_iterator<char>(in), {});
  return status;
}

fs::path host(const std::string& p) { return standin::paths::host(p); }

int install(const fs::path& root, const char* ffmpeg) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("standin-tools: cannot find itself: " + ec.message());
  fs::create_directories(root / "usr/bin", ec);
  fs::create_directories(root / "Applications", ec);
  for (const char* t : kTools) {
    fs::remove(root / "usr/bin" / t, ec);
    fs::create_symlink(self, root / "usr/bin" / t, ec);
    if (ec) return fail("standin-tools: " + ec.message());
  }
  if (ffmpeg) {
    fs::create_directories(root / "opt/homebrew/bin", ec);
    fs::remove(root / "opt/homebrew/bin/ffmpeg", ec);
    fs::create_symlink(fs::absolute(ffmpeg), root / "opt/homebrew/bin/ffmpeg", ec);
    if (ec) return fail("standin-tools: " + ec.message());
  }
  return 0;
}

std::string unescape(std::string s) {
  const std::pair<const char*, const char*> entities[] = {{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (auto [from, to] : entities)
    for (std::size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, std::strlen(from), to);
  return s;
}

// The <string> value under `key` in a property list's text, its entities decoded: none when the key has no string
// value; `unterminated` when the text ends inside the value.
struct PlistString {
  std::optional<std::string> value;
  bool unterminated = false;
};

PlistString plist_string(const std::string& text, const std::string& key) {
  const std::string tag = "<key>" + key + "</key>";
  const std::size_t at = text.find(tag);
  const std::size_t open = at == std::string::npos ? at : text.find_first_not_of(" \t\r\n", at + tag.size());
  if (open == std::string::npos || text.compare(open, 8, "<string>") != 0) return {};
  const std::size_t close = text.find("</string>", open);
  if (close == std::string::npos) return {.value = std::nullopt, .unterminated = true};
  return {.value = unescape(text.substr(open + 8, close - open - 8))};
}

bool same_ignoring_case(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Whether the bundle holds its program as macOS looks for it: in Contents/MacOS under the name Info.plist gives as
// CFBundleExecutable, else the bundle's own name without ".app", compared as macOS's usual volumes compare names
// (ignoring case); a regular file once links are followed.
bool holds_executable(const fs::path& bundle) {
  const fs::path plist = bundle / "Contents/Info.plist";
  std::string text;
  if (struct stat st; ::stat(plist.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    std::ifstream in(plist);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string name = plist_string(text, "CFBundleExecutable").value.value_or(bundle.stem().string());
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(bundle / "Contents/MacOS", ec)) {
    if (!same_ignoring_case(entry.path().filename().string(), name)) continue;
    struct stat st;
    return ::stat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  return false;
}

int open_tool(const std::vector<std::string>& args) {
  // open [-n] [--env NAME=VALUE]... TARGET...
  std::vector<std::string> targets;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--env" || args[i] == "-a" || args[i] == "-b") {
      ++i;
    } else if (args[i].empty() || args[i][0] != '-') {
      targets.push_back(args[i]);
    }
  }
  if (targets.empty()) return fail("Usage: open [-n] [--env VAR] file ...");
  for (const auto& t : targets) {
    if (t.find("://") != std::string::npos) continue;
    if (!fs::exists(host(t))) return fail("The file " + t + " does not exist.");
    if (fs::path(t).extension() == ".app" && !holds_executable(host(t)))
      return fail("The application " + t + " cannot be opened because its executable is missing.");
  }
  return 0;
}

int ditto_tool(const std::vector<std::string>& args) {
  bool extract = false, create = false, keep_parent = false;
  std::vector<std::string> paths;
  for (const auto& a : args) {
    if (a == "-x") extract = true;
    else if (a == "-c") create = true;
    else if (a == "--keepParent") keep_parent = true;
    else if (!a.empty() && a[0] == '-') continue;
    else paths.push_back(a);
  }
  if (paths.size() != 2) return fail("Usage: ditto [ <options> ] src [ ... src ] dst");
  const fs::path src = host(paths[0]), dst = host(paths[1]);
  std::string error;
  if (extract) {
    error = zip::extract(src, dst);
  } else if (create) {
    error = zip::create(src, dst, keep_parent);
  } else {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(src, ec))) return fail("ditto: " + paths[0] + ": No such file or directory");
    const bool dir = fs::is_directory(src);
    if (dir) fs::create_directories(dst, ec);
    if (!ec) fs::copy(src, dir || !fs::is_directory(dst) ? dst : dst / src.filename(),
                      fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing, ec);
    if (ec) error = paths[1] + ": " + ec.message();
  }
  return error.empty() ? 0 : fail("ditto: " + error);
}

// The first symbolic link inside `bundle` whose target leads out of it (an absolute one always does), resolved as
// the system resolves it, through the links it meets; none when every link stays inside.
std::optional<fs::path> link_leading_out(const fs::path& bundle) {
  const int root = ::open(bundle.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) throw fs::filesystem_error("cannot open", bundle, std::error_code(errno, std::system_category()));
  std::optional<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
    if (!entry.is_symlink()) continue;
    const fs::path inside = entry.path().lexically_relative(bundle);
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH;
    const long fd = ::syscall(SYS_openat2, root, inside.c_str(), &how, sizeof how);
    if (fd >= 0) {
      ::close(int(fd));
    } else if (errno == EXDEV) {
      out = inside;
      break;
    }
  }
  ::close(root);
  return out;
}

int codesign_tool(const std::vector<std::string>& args) {
  bool verify = false, sign = false, strict = false;
  std::string target;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--verify" || args[i] == "-v") verify = true;
    else if (args[i] == "--strict") strict = true;
    else if (args[i] == "-s" || args[i] == "--sign") sign = true, ++i;
    else if (!args[i].empty() && args[i][0] != '-') target = args[i];
  }
  if (target.empty() || verify == sign) return fail("Usage: codesign --verify [--strict] path | -s identity path");
  const fs::path p = host(target);
  if (!fs::exists(p)) return fail(target + ": No such file or directory");
  const fs::path seal = p / "Contents/_CodeSignature/CodeResources";
  if (sign) {
    fs::create_directories(seal.parent_path());
    std::ofstream(seal) << "sealed\n";
    return 0;
  }
  if (!fs::exists(seal)) return fail(target + ": code object is not signed at all");
  // The strict check refuses what a bundle would reach outside itself through a link.
  if (strict) {
    if (auto link = link_leading_out(p)) {
      return fail(target + ": invalid destination for symbolic link in bundle\nIn subcomponent: " +
                  (fs::path(target) / *link).string());
    }
  }
  return 0;
}

int xattr_tool(const std::vector<std::string>& args) {
  if (args.empty()) return fail("usage: xattr [-r] -d attr_name file ...");
  const std::string& target = args.back();
  return fs::exists(fs::symlink_status(host(target))) ? 0 : fail("xattr: No such file: " + target);
}

int plutil_tool(const std::vector<std::string>& args) {
  // plutil -extract KEY raw -o - FILE
  if (args.size() != 6 || args[0] != "-extract" || args[2] != "raw" || args[3] != "-o" || args[4] != "-")
    return fail("usage: plutil -extract keypath raw -o - file");
  std::ifstream in(host(args[5]));
  if (!in) return fail(args[5] + ": file does not exist or is not readable or is not a regular file");
  const std::string text(std::istreambuf_iterator<char>(in), {});
  const PlistString found = plist_string(text, args[1]);
  if (found.unterminated) return fail(args[5] + ": Property List error: unexpected end");
  if (!found.value)
    return fail("Could not extract value, error: No value at that key path or invalid key path: " + args[1]);
  std::cout << *found.value << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string tool = fs::path(argv[0]).filename().string();
  if (tool == "standin-tools") {
    if (argc >= 3 && std::string(argv[1]) == "install") return install(argv[2], argc > 3 ? argv[3] : nullptr);
    return fail("usage: standin-tools install ROOT [FFMPEG]", 2);
  }
  const fs::path root = find_root();
  standin::paths::set_root(root);
  std::optional<std::string> in;
  if (tool == "pbcopy") in = std::string(std::istreambuf_iterator<char>(std::cin), {});
  record(root, tool, argc, argv, in);
  if (auto status = scripted(root, tool)) return *status;

  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (tool == "open") return open_tool(args);
    if (tool == "pbcopy") {
      std::ofstream(root / "pasteboard", std::ios::binary) << *in;
      return 0;
    }
    if (tool == "ditto") return ditto_tool(args);
    if (tool == "codesign") return codesign_tool(args);
    if (tool == "xattr") return xattr_tool(args);
    if (tool == "plutil") return plutil_tool(args);
  } catch (const std::exception& e) {
    return fail(tool + ": " + e.what());
  }
  return fail("standin-tools: unknown tool " + tool, 2);
}
