// Starting another program: the exec that finds it, the environment it is handed, and what a forked child asks of
// the system before its exec. Each system implements them in exec_<system>.cc (Linux: glibc's PATH-searching exec
// and the parent-death signal; macOS would search PATH itself or use execvP, and has no parent-death signal).
// Every call here is async-signal-safe: they run between fork and exec in the child of a multithreaded process.
#pragma once

namespace os {

/// Replaces this process's image with `file` (searched in PATH when it has no "/"), `argv` and `envp`. Returns
/// only on failure, with errno.
int exec_searching_path(const char* file, char* const argv[], char* const envp[]);

/// This process's environment, as exec takes it.
char** environment();

/// In a forked child: SIGKILL to it when the thread that forked it ends, where the system offers that (a test that
/// dies leaves no child behind); elsewhere nothing.
void die_with_parent();

}  // namespace os
