// Child processes with captured output.
#include "kxLib/kxChildProcess.h"

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "kxLib/kxLog.h"
#include "kxLib/kxThread.h"
#include "plat/clock.h"
#include "plat/fd.h"
#include "plat/file.h"
#include "plat/process.h"

// ---- CPipePair ------------------------------------------------------------

int CPipePair::Create() {
    Close();
    int fds[2];
    // Both ends were closed and set to -1 above, so after a failure the object is empty and can be
    // used again.
    if (plat::MakePipe(fds) != 0) return 0;
    m_hRead = fds[0];
    m_hWrite = fds[1];
    return 1;
}

void CPipePair::CloseRead() {
    if (m_hRead < 0) return;
    plat::CloseFd(m_hRead);
    // Marks the end as closed, so a second call does nothing. Closing the old number again could
    // hit a descriptor opened since.
    m_hRead = -1;
}

void CPipePair::CloseWrite() {
    if (m_hWrite < 0) return;
    plat::CloseFd(m_hWrite);
    m_hWrite = -1;
}

void CPipePair::Close() {
    CloseRead();
    CloseWrite();
}

int CPipePair::Read(void* buffer, int n) {
    // A closed pipe, a size of zero or less, the end of the data and a read error all give 0, so
    // callers cannot tell them apart.
    if (m_hRead < 0 || n <= 0) return 0;
    size_t done = 0;
    if (plat::ReadFd(m_hRead, buffer, static_cast<size_t>(n), &done) != 0) return 0;
    return static_cast<int>(done);
}

// ---- RunProcessCapture ----------------------------------------------------

namespace {

std::string Utf8(const CKxStringW& s) {
    CKxStringA a = KxWideToUtf8(s.c_str(), s.GetLength());
    return std::string(a.c_str(), static_cast<size_t>(a.GetLength()));
}

// Milliseconds left until end (never negative); -1 without a limit.
int64_t Left(int64_t end) {
    // A negative end stands for no limit and is passed on as -1. With end at 5000 and the clock at
    // 5200 the result is 0, not -200, which would read as no limit.
    if (end < 0) return -1;
    const int64_t left = end - plat::MonotonicMs();
    return left > 0 ? left : 0;
}

}  // namespace

CKxStringA RunProcessCapture(const CKxStringW& exe, const std::vector<CKxStringW>& args, bool /*show*/,
                             KxCaptureCallback callback, void* context, int* pnExitCode, uint32_t timeoutMs,
                             int maxBytes) {
    CKxStringA text;
    const std::string program = Utf8(exe);
    // By convention the first argument is the program itself; the caller's arguments follow it.
    std::vector<std::string> argv{program};
    for (const CKxStringW& a : args) argv.push_back(Utf8(a));

    CPipePair output;
    if (!output.Create()) {
        KXLOG("pipe for %s failed: %s", program.c_str(), strerror(errno));
        return text;
    }
    int devNull = -1;
    // A child that reads its input gets an immediate end of file instead of waiting on ours.
    int rc = plat::OpenFile("/dev/null", O_RDONLY, 0, &devNull);
    if (rc != 0) {
        KXLOG("open of /dev/null for %s failed: %s", program.c_str(), strerror(-rc));
        return text;
    }
    plat::SpawnOptions options;
    options.stdinFd = devNull;
    // Output and errors share one pipe, so they arrive mixed in the order they were written.
    options.stdoutFd = output.GetWrite();
    options.stderrFd = output.GetWrite();
    // Lets the kill on timeout reach the processes the child has started as well.
    options.newProcessGroup = true;
    plat::Process child;
    rc = plat::SpawnProcess(program, argv, options, &child);
    plat::CloseFd(devNull);
    // Only the child holds the write end now, so the reads end when it
    // (and whatever it started) closes its output.
    output.CloseWrite();
    if (rc != 0) {
        KXLOG("start of %s failed: %s", program.c_str(), strerror(-rc));
        return text;
    }

    // A fixed point in time, so the reads and the final wait share one budget: of 3000 ms, 2500
    // spent reading leave 500 for the exit.
    const int64_t end = timeoutMs == KX_INFINITE ? -1 : plat::MonotonicMs() + timeoutMs;
    // A limit of zero or less keeps nothing, but the output is still read to its end.
    const int64_t keep = maxBytes > 0 ? maxBytes : 0;
    int64_t kept = 0;
    int64_t dropped = 0;
    bool timedOut = false;
    // The extra byte is for the terminator written after a full chunk.
    char chunk[KX_CAPTURE_CHUNK + 1];
    for (;;) {
        const int ready = plat::WaitReadable(output.GetRead(), Left(end));
        if (ready == 0) {
            timedOut = true;
            break;
        }
        if (ready < 0) break;
        const int n = output.Read(chunk, KX_CAPTURE_CHUNK);
        if (n <= 0) break;
        // With a limit of 100 and 90 bytes kept, a read of 50 uses 10 and counts 40 as dropped.
        const int use = static_cast<int>(std::min<int64_t>(n, keep - kept));
        dropped += n - use;
        // Reading goes on past the limit, because a child facing a full pipe would block and not
        // finish.
        if (use <= 0) continue;
        kept += use;
        chunk[use] = '\0';
        // With a callback the returned text stays empty. The chunk is overwritten by the next
        // read, so the callback must copy what it wants to keep.
        if (callback)
            callback(child.pid, chunk, use, context);
        else
            text.Append(chunk, use);
    }
    output.CloseRead();

    int code = -1;
    // The child may close its output and run on, so the wait for its exit can time out too.
    if (!timedOut && plat::WaitProcess(&child, Left(end), &code) == -ETIMEDOUT) timedOut = true;
    if (timedOut) {
        plat::SignalProcessGroup(child, SIGKILL);
        // Waits without a limit to collect the killed child, which would otherwise stay behind as
        // a zombie.
        plat::WaitProcess(&child, -1, nullptr);
        code = -1;
        KXLOG("%s still ran after %u ms: killed with its process group", program.c_str(), timeoutMs);
    }
    if (dropped > 0)
        KXLOG("%s printed %lld bytes past the %d kept: dropped", program.c_str(),
              static_cast<long long>(dropped), maxBytes);
    plat::ReleaseProcess(&child);
    // Reached only once the child was started; the early returns above leave the caller's variable
    // unchanged. After a timeout the code is -1.
    if (pnExitCode) *pnExitCode = code;
    return text;
}
