// tessera-toast: the library's own toast helper, for machines where no user service manager takes
// a timer. Run as
//   tessera-toast --id=<key> --at=<milliseconds since 1970> -- <notifier> [arguments...]
// it leaves at once (exit 0) and a detached copy of it, in a session of its own, sleeps until the
// time and then becomes the notifier, with the descriptors 0 to 2 only and the environment it was
// given. The game may quit meanwhile. The library finds a helper by
// the "--id=" argument in its command line to end it when the toast is removed.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 5 || std::strncmp(argv[1], "--id=", 5) != 0 || std::strncmp(argv[2], "--at=", 5) != 0 ||
      std::strcmp(argv[3], "--") != 0)
    return 2;
  char* end = nullptr;
  errno = 0;
  const long long at = std::strtoll(argv[2] + 5, &end, 10);
  if (errno != 0 || *end != '\0' || at < 0) return 2;

  const pid_t child = fork();
  if (child < 0) return 1;
  if (child > 0) return 0;  // the caller goes on; init reaps the copy that waits

  setsid();
  signal(SIGHUP, SIG_IGN);
  // Standard output and error stay where the caller put them (the library's log while the game
  // runs). Once the game has quit, a write there fails instead of ending the toast; the notifier
  // inherits that.
  signal(SIGPIPE, SIG_IGN);
  const int null = open("/dev/null", O_RDONLY);
  if (null >= 0 && null != STDIN_FILENO) {
    dup2(null, STDIN_FILENO);
    close(null);
  }
  close_range(STDERR_FILENO + 1, ~0U, 0);  // nothing else reaches the notifier
  const timespec due{static_cast<time_t>(at / 1000), static_cast<long>(at % 1000) * 1000000L};
  while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &due, nullptr) == EINTR) {
  }
  execvp(argv[4], argv + 4);
  _exit(127);
}
