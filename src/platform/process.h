// Starting other programs: the one way the library starts any program (its own helpers, the
// service manager, the notifier, the URI launcher). A program gets an argument vector (never a
// shell), the standard three descriptors only, and a small environment; what it prints goes to
// the library's log, never to the game's own output.
//
// Thread rules: every call may come from any thread. The output of started programs is read by
// one thread of this module, started with the first program that has a log; stopProgramOutput()
// ends it. In a forked copy of a process where that thread runs, programs' output goes nowhere.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.h"

namespace platform {

struct ProgramStart {
  // argv[0] is the program: a path with a "/" in it, or a name looked up in PATH.
  std::vector<std::string> argv = {};
  // "NAME=value" entries the program needs beyond programEnvironment(); they replace an entry of
  // the same name.
  std::vector<std::string> environment = {};
  // A descriptor to become the program's standard output (the caller keeps and closes it); -1:
  // standard output goes where standard error goes.
  int standardOutput = -1;
  // Where the program's output goes, a line at a time, as "<program>: <line>"; null: nowhere.
  std::shared_ptr<Log> log = {};
};

// Starts `program` and returns its process id; the caller reaps it. Its standard input is
// /dev/null and no other descriptor of this process reaches it; its signal mask is empty and every
// signal has its default action. Raises Error(Failure) when it cannot be started.
pid_t startProgram(const ProgramStart& program);

// Whether the variable `name` reaches started programs: the display and session (DISPLAY,
// WAYLAND_DISPLAY, XAUTHORITY, DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR, XDG_SESSION_*,
// XDG_CURRENT_DESKTOP, DESKTOP_SESSION), the locale (LANG, LANGUAGE, LC_*), PATH, HOME, USER,
// LOGNAME and the XDG folders (XDG_*_HOME, XDG_*_DIRS). Nothing else: the rest of a game's
// environment may hold keys and secrets (the deployment's, for one).
bool isPassedToPrograms(std::string_view name);

// The entries of this process's environment that isPassedToPrograms allows.
std::vector<std::string> programEnvironment();

// Stops reading the output of started programs and closes what was read; programs still running
// then write into a closed pipe. Later programs' output goes nowhere. The library calls it as it
// leaves.
void stopProgramOutput();

}  // namespace platform
