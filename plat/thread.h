// Threads of the platform layer: detached threads with a shared state block,
// so a holder can ask whether a thread still runs and wait for it with a
// time-out while nobody joins it; the calling thread's id; sleeping.
//
// A thread is never killed: an owner that must stop one wakes it (a flag, an
// event, closing its socket) and waits for it.
#pragma once

#include <cstdint>
#include <memory>

namespace plat {

// State shared by a started thread and every holder of it; it outlives both.
class ThreadState;
using ThreadRef = std::shared_ptr<ThreadState>;

// Starts fn(arg) on a new detached thread. On success *out holds the thread
// and *tid its kernel thread id (known before this returns). 0 or -errno.
int StartThread(void (*fn)(void*), void* arg, ThreadRef* out, uint32_t* tid);

// Waits up to ms milliseconds (a negative ms waits without limit) for the
// thread's function to return: 0 when it has, -ETIMEDOUT when it still runs.
int WaitThread(const ThreadRef& thread, int64_t ms);

// True when the thread's function has returned.
bool ThreadEnded(const ThreadRef& thread);

// Kernel id of the calling thread.
uint32_t CurrentThreadId();

// Sleeps ms milliseconds (resumed after signals).
void SleepMs(uint32_t ms);

}  // namespace plat
