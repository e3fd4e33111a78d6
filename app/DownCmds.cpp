// Commands 112 and 113: downloads by SHA-256 for the page.
#include "app/DownCmds.h"

#include "app/HideWnd.h"
#include "kxLib/kxLog.h"
#include "kxLib/kxText.h"
#include "plat/paths.h"
#include "service/NodeConnectionS.h"

namespace {

std::string Text(CKxMemBuffer* p) {
    if (!p || p->GetRemaining() <= 0) return {};
    return std::string(reinterpret_cast<const char*>(p->GetCurPtr()), static_cast<size_t>(p->GetRemaining()));
}

// The download A names with the size B; null (logged) for a bad text.
CDownShaFileS::Holder Lookup(CDownShaFileS* pTable, const std::string& data) {
    std::string a, b;
    if (!pTable || !SplitShaCommand(data, &a, &b)) return {};
    if (!IsShaHashText(a)) {
        KXLOG("down sha file: %zu bytes are not a SHA-256 text; refused", a.size());
        return {};
    }
    const int64_t llSize = ParseDownSize(b);
    if (llSize < 0) {
        KXLOG("down sha file %s: size \"%s\" refused", a.c_str(), b.substr(0, 32).c_str());
        return {};
    }
    return pTable->GetDownFile(a, llSize);
}

}  // namespace

bool SplitShaCommand(const std::string& data, std::string* pA, std::string* pB) {
    std::string s = data;
    if (!s.empty() && s.back() == '\0') s.pop_back();
    const size_t at = s.find("sha:");
    if (at == std::string::npos) return false;
    const std::string rest = s.substr(at + 4);
    const size_t colon = rest.find(':');
    if (colon == std::string::npos) return false;
    *pA = rest.substr(0, colon);
    *pB = rest.substr(colon + 1);
    return true;
}

void OnCmdDownShaFile(CDownShaFileS* pTable, const std::string& data) {
    CDownShaFileS::Holder d = Lookup(pTable, data);
    if (!d) return;
    if (d->CheckFinish() == 1) d->SendDownState();
    d->CheckDownFile();
}

void OnCmdDownShaState(CDownShaFileS* pTable, const std::string& data) {
    CDownShaFileS::Holder d = Lookup(pTable, data);
    if (d) d->SendDownState();
}

void InstallDownCommands() {
    // Only named here: the folder is made with the first download.
    const std::string folder = plat::ProductDir();
    if (folder.empty()) {
        KXLOG("down sha file: no product folder; downloads are off");
        return;
    }
    // Never freed: the manager's workers may still deliver packs at the end.
    auto* pTable = new CDownShaFileS(folder, ManagerDownLink(), [](int nCmd, const void* pData, int nLen) {
        CMainHideWnd::GetInstance()->SendToWeb(nCmd, pData, nLen);
    });
    CDownShaFileS::SetInstance(pTable);
    CNodeConnectionS::GetInstance()->SetDownloads(pTable);
    HideWndSetCmd(kCmdDownShaFile, [pTable](int32_t, CKxMemBuffer* p) { OnCmdDownShaFile(pTable, Text(p)); });
    HideWndSetCmd(kCmdDownShaState,
                  [pTable](int32_t, CKxMemBuffer* p) { OnCmdDownShaState(pTable, Text(p)); });
}
