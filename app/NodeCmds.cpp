// Handlers of the node commands and the manager's seams in the main process.
#include "app/NodeCmds.h"

#include <cstring>
#include <string>

#include "app/HideWnd.h"
#include "app/SysInfo.h"
#include "kxLib/kxLog.h"
#include "service/NodeConnectionS.h"
#include "tunnel/QelRoute.h"

namespace {

// Host routes through the system's routes; without the right to add them
// the add fails and is logged, and the connect goes on.
class CSystemHostRoutes : public INodeHostRoutes {
public:
    bool AddHostRoute(uint32_t nIp) override { return CqelRoute::GetInstance()->AddHostRoute(nIp); }
};

const void* Data(CKxMemBuffer* p) {
    return p ? p->GetCurPtr() : nullptr;
}

int Length(CKxMemBuffer* p) {
    return p ? p->GetRemaining() : 0;
}

// The command's text up to its NUL or its end.
std::string Text(CKxMemBuffer* p) {
    const char* s = static_cast<const char*>(Data(p));
    const int n = Length(p);
    if (!s || n <= 0) return {};
    const void* nul = memchr(s, '\0', static_cast<size_t>(n));
    return std::string(s, nul ? static_cast<const char*>(nul) - s : n);
}

}  // namespace

void InstallNodeCommands() {
    static CSystemHostRoutes routes;
    CNodeConnectionS* m = CNodeConnectionS::GetInstance();
    m->SetPageSender([](int nCmd, const void* pData, int nLen) {
        CMainHideWnd::GetInstance()->SendToWeb(nCmd, pData, nLen);
    });
    m->SetHostRoutes(&routes);
    m->SetSysInfoTexts([] { return KxWideToUtf8(GetSysInfo().GetOperation().c_str()); },
                       [] { return KxWideToUtf8(GetSysInfo().GetInfos().c_str()); });
    HideWndSetCmd(kCmdSendToNode, [m](int32_t, CKxMemBuffer* p) { m->SendToNode(Data(p), Length(p)); });
    HideWndSetCmd(kCmdCancelSendToNode,
                  [m](int32_t, CKxMemBuffer* p) { m->CancelSendToNode(Data(p), Length(p)); });
    HideWndSetCmd(kCmdStartNode, [m](int32_t, CKxMemBuffer* p) { m->StartNode(Text(p).c_str()); });
    HideWndSetCmd(kCmdSetDbNode, [m](int32_t, CKxMemBuffer* p) { m->SetDbNode(Text(p).c_str()); });
    HideWndSetCmd(kCmdFinishNode, [m](int32_t, CKxMemBuffer* p) { m->FinishNode(Text(p).c_str()); });
    HideWndSetCmd(kCmdResolveHost, [m](int32_t, CKxMemBuffer* p) { m->ResolveHost(Text(p).c_str()); });
    HideWndSetCmd(kCmdCrashReport, [m](int32_t, CKxMemBuffer* p) { m->OnCrashReport(Data(p), Length(p)); });
}

void ReconnectDbNode() {
    CNodeConnectionS::GetInstance()->ReconnectDb();
}
