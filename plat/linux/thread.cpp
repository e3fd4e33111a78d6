// Linux threads: pthreads created detached, ended-flag and id in a shared block.
#include "plat/thread.h"

#include "plat/crash.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace plat {

class ThreadState {
public:
    std::mutex mutex;
    std::condition_variable changed;
    uint32_t tid = 0;
    bool started = false;
    bool ended = false;
};

namespace {

struct StartBlock {
    void (*fn)(void*);
    void* arg;
    ThreadRef state;
};

void* Trampoline(void* p) {
    StartBlock* block = static_cast<StartBlock*>(p);
    ThreadRef state = std::move(block->state);
    void (*fn)(void*) = block->fn;
    void* arg = block->arg;
    delete block;
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        state->tid = CurrentThreadId();
        state->started = true;
    }
    state->changed.notify_all();
    void* altStack = CrashThreadBegin();  // so a stack overflow here is reported
    fn(arg);
    CrashThreadEnd(altStack);
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        state->ended = true;
    }
    state->changed.notify_all();
    return nullptr;
}

}  // namespace

int StartThread(void (*fn)(void*), void* arg, ThreadRef* out, uint32_t* tid) {
    ThreadRef state = std::make_shared<ThreadState>();
    StartBlock* block = new StartBlock{fn, arg, state};
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) {
        delete block;
        return -rc;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    rc = pthread_create(&thread, &attr, Trampoline, block);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete block;
        return -rc;
    }
    std::unique_lock<std::mutex> lock(state->mutex);
    state->changed.wait(lock, [&] { return state->started; });
    if (tid) *tid = state->tid;
    lock.unlock();
    *out = std::move(state);
    return 0;
}

int WaitThread(const ThreadRef& thread, int64_t ms) {
    if (!thread) return 0;
    std::unique_lock<std::mutex> lock(thread->mutex);
    if (ms < 0) {
        thread->changed.wait(lock, [&] { return thread->ended; });
        return 0;
    }
    bool ended = thread->changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return thread->ended; });
    return ended ? 0 : -ETIMEDOUT;
}

bool ThreadEnded(const ThreadRef& thread) {
    if (!thread) return true;
    std::lock_guard<std::mutex> guard(thread->mutex);
    return thread->ended;
}

uint32_t CurrentThreadId() {
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

void SleepMs(uint32_t ms) {
    struct timespec left;
    left.tv_sec = ms / 1000;
    left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace plat
