// Command 116 and the process's one fetch thread.
#include "app/NodeListCmds.h"

#include <mutex>

#include "app/HideWnd.h"
#include "kxLib/kxThread.h"

static_assert(kNodeListMaxSendBytes == static_cast<int>(kHideWndMaxData),
              "a node list the fetch sends must fit one command");
static_assert(kCmdNodeListToPage >= kCmdFirst && kCmdNodeListToPage <= kCmdLast);

namespace {

std::mutex g_threadLock;

CKxThread& FetchThread() {
    static CKxThread* s_pThread = new CKxThread();  // never freed: the thread may outlive main
    return *s_pThread;
}

}  // namespace

bool StartNodeListFetch() {
    std::lock_guard<std::mutex> lock(g_threadLock);
    CKxThread& t = FetchThread();
    if (t.IsRunning()) return false;
    t.WaitOrTerminate(KX_INFINITE);  // it has ended: returns at once
    return t.Create(&thread_get_nodes, nullptr);
}

bool WaitNodeListFetch(uint32_t ms) {
    // Under the lock: a 116 meanwhile waits rather than replace the thread
    // being waited for.
    std::lock_guard<std::mutex> lock(g_threadLock);
    return FetchThread().WaitOrTerminate(ms);
}

void InstallNodeListCommands() {
    SetNodeListPageSender([](int nCmd, const void* pData, int nLen) {
        return CMainHideWnd::GetInstance()->SendToWeb(nCmd, pData, nLen);
    });
    HideWndSetCmd(kCmdStartNodeListFetch, [](int32_t, CKxMemBuffer*) { StartNodeListFetch(); });
}
