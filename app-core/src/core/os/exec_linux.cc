// Linux: glibc's execvpe searches PATH; the parent-death signal is a prctl.
#include "core/os/exec.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

extern char** environ;

namespace os {

int exec_searching_path(const char* file, char* const argv[], char* const envp[]) {
  return ::execvpe(file, argv, envp);
}

char** environment() { return environ; }

void die_with_parent() { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }

}  // namespace os
