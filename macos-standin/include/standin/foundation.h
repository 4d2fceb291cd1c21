#pragma once
// Foundation-like process information (the command line; activities that keep the system from throttling the
// process) and the file manager's calls on macOS paths, which reach the places the stand-in keeps them.
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace standin::foundation {

/// A begun activity; it lasts until ended or until the process exits.
struct Activity {
  std::uint64_t id = 0;
};

class ProcessInfo {
 public:
  static ProcessInfo& shared();
  Activity begin_activity(std::uint64_t options, const std::string& reason);
  void end_activity(Activity activity);
  /// NSProcessInfo's `arguments`: the program's command line as it was started, its name first (empty when the
  /// system cannot say). Thread-safe.
  std::vector<std::string> arguments() const;
};

/// The standard folders the file manager knows (NSSearchPathDirectory), in the local domain.
enum class Directory { applications };

/// How a folder relates to an item (NSURLRelationship): the folder holds it at any depth, is it, or neither.
enum class Relationship { contains, same, other };

/// NSFileManager's calls on paths. Every path is a macOS path, mapped inside (paths::host); thread-safe.
class FileManager {
 public:
  static FileManager& default_manager();
  /// createDirectoryAtPath:withIntermediateDirectories: (permission bits 0777 before the umask); an existing
  /// folder is no error.
  std::error_code create_directory(const std::filesystem::path& path, bool with_intermediates);
  /// removeItemAtPath: the item with everything inside; links are removed, not followed. A missing item is no
  /// error here (callers on macOS ignore it).
  std::error_code remove_item(const std::filesystem::path& path);
  /// getRelationship:ofDirectory:inDomain:NSLocalDomainMask toItemAtURL:, compared component by component.
  Relationship get_relationship(Directory directory, const std::filesystem::path& item);
};

}  // namespace standin::foundation
