// The function-trace stack.
#include "kxLib/kxDebugStack.h"

#include <charconv>
#include <utility>

#include "kxLib/kxFile.h"
#include "kxLib/kxIni.h"
#include "kxLib/kxLog.h"
#include "kxLib/kxSystem.h"
#include "kxLib/kxText.h"
#include "plat/thread.h"

CKxDebugStack* CKxDebugStack::GetInstance() {
    static CKxDebugStack s_instance(GetExeIniPath(), GetExeDirPath(u"debug_function.txt"));
    return &s_instance;
}

CKxDebugStack::CKxDebugStack(const CKxStringW& iniPath, const CKxStringW& dumpPath, uint32_t periodMs,
                             TickSource tick)
    : m_strDumpPath(dumpPath),
      m_nPeriodMs(periodMs),
      m_tick(tick ? std::move(tick) : TickSource(&GetTickCount)) {
    if (ReadIniInt(u"DEBUG", u"FUNCTIONS", 0, iniPath) != KX_DEBUG_STACK_ON) return;
    m_bEnabled = true;
    if (!Start()) KXLOG("the trace dump thread did not start");
}

CKxDebugStack::~CKxDebugStack() {
    if (!m_hThread) return;
    // The dump thread uses this object's lock, lists and path: it must be
    // gone before they are.
    m_quit.SetQuit();
    m_evWake.Set();
    if (!WaitOrTerminate(KX_DEBUG_STACK_JOIN_MS)) KXLOG("the trace dump thread did not end; left running");
}

void CKxDebugStack::PushEntry(const char* text, int number) {
    // "%s -%d %d" of the text, the number and the tick, without the general
    // formatter: this runs on every traced scope.
    char tail[32] = " -";
    char* const end = tail + sizeof tail;
    std::to_chars_result r = std::to_chars(tail + 2, end - 12, number);
    *r.ptr = ' ';
    r = std::to_chars(r.ptr + 1, end, static_cast<int32_t>(m_tick()));
    CKxStringA entry(text ? text : "");
    entry.Append(tail, static_cast<int>(r.ptr - tail));
    const uint32_t tid = plat::CurrentThreadId();
    CAutoLock lock(this);
    m_mapThreadLists[tid].push_back(std::move(entry));
}

void CKxDebugStack::PopEntry() {
    const uint32_t tid = plat::CurrentThreadId();
    CAutoLock lock(this);
    auto it = m_mapThreadLists.find(tid);
    if (it != m_mapThreadLists.end() && !it->second.empty()) it->second.pop_back();
}

CKxStringA CKxDebugStack::FormatDump(uint32_t tick, const ThreadLists& lists) {
    CKxStringA text;
    text.Format("%d", static_cast<int32_t>(tick));
    for (const auto& [tid, entries] : lists) {
        text.AppendFormat("\r\n\r\nThread: %d\r\n", static_cast<int32_t>(tid));
        for (const CKxStringA& entry : entries) {
            text += "\t";
            text += entry;
            text += "\r\n";
        }
        text += "\r\n";
    }
    return text;
}

CKxStringA CKxDebugStack::BuildDump() {
    const uint32_t tick = m_tick();
    CAutoLock lock(this);
    return FormatDump(tick, m_mapThreadLists);
}

void CKxDebugStack::WriteDump() {
    const CKxStringA text = BuildDump();
    WriteDataToFile(m_strDumpPath, text.c_str(), text.GetLength());
}

void CKxDebugStack::OnThread() {
    while (m_evWake.Wait(m_nPeriodMs) == KX_WAIT_TIMEOUT && !m_quit.IsQuit()) WriteDump();
}
