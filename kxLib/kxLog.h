// Log entry points used across the system.
//
// KXLOG(format, ...) builds one UDP-log line (narrow printf-style format with
// the system's %I64d and %s meanings) only while a log viewer answers, and
// sends it with the function's name, the line number and the process tag.
// KXWNDLOG(wide format, ...) does the same for the window log.
//
// Until the loggers exist these expand to nothing; call sites stay the same.
#pragma once

#define KXLOG(...) ((void)0)
#define KXWNDLOG(...) ((void)0)
