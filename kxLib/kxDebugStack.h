// The function-trace stack: a switchable record of where each thread is.
// Code that wants to be seen in a hang puts a CKxDebugStackScope with a text
// and a number on its stack; while tracing is on, the entry stays on the
// thread's list for the scope's lifetime, and a dump thread rewrites the
// dump file with every thread's list once a period. Tracing is on only when
// the switch file says DEBUG/FUNCTIONS = 3; while it is off a scope costs one
// flag test and no dump thread runs.
//
// An entry is "%s -%d %d": the text, the number and the tick count at push.
// The dump file (narrow text, rewritten whole):
//   the tick count at the dump as "%d" (signed 32-bit), no line end; then for
//   each thread, in ascending thread id:
//     "\r\n\r\nThread: %d\r\n", one "\t%s\r\n" per entry (oldest first), "\r\n"
// A thread's block stays, empty, once all its scopes have ended.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>

#include "kxLib/kxString.h"
#include "kxLib/kxThread.h"

// FUNCTIONS value that turns tracing on.
inline constexpr int KX_DEBUG_STACK_ON = 3;
// How often the process's instance rewrites its dump.
inline constexpr uint32_t KX_DEBUG_STACK_PERIOD_MS = 5000;
// How long destruction waits for the dump thread.
inline constexpr uint32_t KX_DEBUG_STACK_JOIN_MS = 2000;

class CKxDebugStack : public CKxSingleLock, public CKxThreadEx {
public:
    using TickSource = std::function<uint32_t()>;
    // Thread id -> its entries, oldest first.
    using ThreadLists = std::map<uint32_t, std::list<CKxStringA>>;

    // The process's instance, created at first use and destroyed at exit:
    // the switch from GetExeIniPath(), the dump "debug_function.txt" beside
    // the executable, every 5000 ms.
    static CKxDebugStack* GetInstance();

    // Reads DEBUG/FUNCTIONS of iniPath; when it is 3, tracing is on and the
    // dump thread starts, writing dumpPath every periodMs. tick gives the
    // tick count of entries and dumps (GetTickCount unless given).
    CKxDebugStack(const CKxStringW& iniPath, const CKxStringW& dumpPath,
                  uint32_t periodMs = KX_DEBUG_STACK_PERIOD_MS, TickSource tick = nullptr);
    // Stops the dump thread: wakes it and waits up to 2 s (a thread that does
    // not end by then is logged and left).
    ~CKxDebugStack() override;
    CKxDebugStack(const CKxDebugStack&) = delete;
    CKxDebugStack& operator=(const CKxDebugStack&) = delete;

    bool IsEnabled() const { return m_bEnabled; }

    // Adds an entry for text (null: "") and number to the calling thread's
    // list, and removes its newest one (when it has one). Both do nothing
    // while tracing is off.
    void Push(const char* text, int number) {
        if (m_bEnabled) PushEntry(text, number);
    }
    void Pop() {
        if (m_bEnabled) PopEntry();
    }

    // The dump text of lists at tick.
    static CKxStringA FormatDump(uint32_t tick, const ThreadLists& lists);
    // The dump text of the lists as they stand (taken under the lock).
    CKxStringA BuildDump();
    // Builds a dump and writes it to the dump file; failures are ignored.
    void WriteDump();

protected:
    void OnThread() override;

private:
    void PushEntry(const char* text, int number);
    void PopEntry();

    bool m_bEnabled = false;
    ThreadLists m_mapThreadLists;
    CKxStringW m_strDumpPath;
    uint32_t m_nPeriodMs;
    TickSource m_tick;
    CKxThreadQuit m_quit;
    CKxEvent m_evWake{true, false};
};

// Puts an entry on the calling thread's list for its lifetime: on the
// process's instance, or on the one given.
class CKxDebugStackScope {
public:
    CKxDebugStackScope(const char* text, int number)
        : CKxDebugStackScope(CKxDebugStack::GetInstance(), text, number) {}
    CKxDebugStackScope(CKxDebugStack* stack, const char* text, int number) : m_pStack(stack) {
        m_pStack->Push(text, number);
    }
    ~CKxDebugStackScope() { m_pStack->Pop(); }
    CKxDebugStackScope(const CKxDebugStackScope&) = delete;
    CKxDebugStackScope& operator=(const CKxDebugStackScope&) = delete;

private:
    CKxDebugStack* m_pStack;
};
