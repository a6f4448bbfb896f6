// Host-side tests whose library must initialise afresh (it reads its deployment on first use) run
// their body in a child process.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

namespace testhost {

// Runs `body` (returning an exit code) in a child process that loads the library afresh; returns
// its exit status, or -1 when it did not exit normally. An exception in `body` exits with 1.
template <class Body>
int inChild(Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    int code = 1;
    try {
      code = body();
    } catch (...) {
    }
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testhost
