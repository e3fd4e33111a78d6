// Child processes whose output is captured: CPipePair, a pipe that closes
// its ends with it, and RunProcessCapture, which runs a tool with its
// standard output and standard error going into a pipe and gives back what
// it printed.
//
// A tool is started from a program and an argument list, never through a
// shell; its standard input is /dev/null, so a tool that reads input sees
// its end at once, and it leads a process group of its own, so a time-out
// ends it and whatever it started.
#pragma once

#include <cstdint>
#include <vector>

#include "kxLib/kxString.h"

// Limits of RunProcessCapture: how long a tool may run, how much of its
// output is kept, and the largest chunk handed on at once.
inline constexpr uint32_t KX_CAPTURE_TIMEOUT_MS = 30000;
inline constexpr int KX_CAPTURE_MAX_BYTES = 1 << 20;
inline constexpr int KX_CAPTURE_CHUNK = 255;

// One pipe; -1 for an end that is closed.
class CPipePair {
public:
    CPipePair() = default;
    ~CPipePair() { Close(); }
    CPipePair(const CPipePair&) = delete;
    CPipePair& operator=(const CPipePair&) = delete;

    // Closes both ends, then makes a new pipe (ends close-on-exec). 1, or 0
    // with both ends -1.
    int Create();
    // Close one end, the other, or both (each only when open).
    void CloseRead();
    void CloseWrite();
    void Close();
    // 0 when the read end is closed; else one read of up to n bytes: the
    // count read, 0 at the end of the input or when the read fails.
    int Read(void* buffer, int n);

    int GetRead() const { return m_hRead; }
    int GetWrite() const { return m_hWrite; }

private:
    int m_hRead = -1;
    int m_hWrite = -1;
};

// Gets each chunk of a tool's output as it is read: the tool's process id,
// the chunk (at most KX_CAPTURE_CHUNK bytes, NUL-terminated, and a byte 0
// inside it is part of it), its length, and the caller's context.
using KxCaptureCallback = void (*)(int pid, const char* chunk, int n, void* context);

// Runs exe with args (each one argument) and reads what it prints on
// standard output and standard error until both are closed. Each chunk goes
// to callback when one is given (the result is then empty), else is added to
// the result. Output past maxBytes is read and dropped (logged). After
// timeoutMs (KX_INFINITE: no limit) the tool's process group is killed and
// reaped, and the exit code is -1 (logged). Otherwise *pnExitCode (when
// given) gets the tool's exit code once it has ended: its status, or 128 +
// the signal that ended it. A tool that cannot be started gives an empty
// result and leaves *pnExitCode as it was. show is accepted for the callers'
// sake: a tool has no window to show.
CKxStringA RunProcessCapture(const CKxStringW& exe, const std::vector<CKxStringW>& args, bool show,
                             KxCaptureCallback callback, void* context, int* pnExitCode,
                             uint32_t timeoutMs = KX_CAPTURE_TIMEOUT_MS, int maxBytes = KX_CAPTURE_MAX_BYTES);
