// Windowed mode's log file and its activity hold: the process's own side of the windowed host.
#pragma once

#include <filesystem>

namespace window {

/// "cindral.log" in the support folder.
std::filesystem::path log_path();

/// Creates the support folder (util::make_folders; errors ignored), opens the log file truncated (created 0644
/// before the umask), gives the writers of standard output and error up to a second to pass on what they hold,
/// and duplicates the file onto descriptors 1 and 2, where the writers write from then on (a failure of the old
/// destination forgotten); a file that opened onto 1 or 2 itself stays open there. When the file cannot be opened,
/// another user could have written it or its folders (util::trust_problem), or what lies at its path is not a
/// regular file (a symbolic link is not followed) or has another name too (a hard link), both streams stay where
/// they were and nothing there changes. Call on the main thread before other threads write.
void log_to_file();

/// Begins the activity that keeps the system from throttling timers and capture in the background
/// (user-initiated allowing idle system sleep, latency critical; reason "Cindral streams"). It is never ended.
void hold_activity();

}  // namespace window
