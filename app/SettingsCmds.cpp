// Handlers 115 and 118, and the sender of 115.
#include "app/SettingsCmds.h"

#include <utility>

#include "app/HideWnd.h"
#include "service/ClientInfo.h"
#include "service/ProcConfig.h"
#include "service/Settings.h"

namespace {

const void* Data(CKxMemBuffer* p) {
    return p ? p->GetCurPtr() : nullptr;
}

int Length(CKxMemBuffer* p) {
    return p ? p->GetRemaining() : 0;
}

}  // namespace

void InstallSettingsCommands(std::function<void()> reconnectDb) {
    HideWndSetCmd(kCmdSetUserId, [](int32_t, CKxMemBuffer* p) { SaveSettingU(Data(p), Length(p)); });
    HideWndSetCmd(kCmdSetDefaultLang, [reconnect = std::move(reconnectDb)](int32_t, CKxMemBuffer* p) {
        if (!p || p->GetRemaining() <= 0) return;  // 115 without a language
        SetClientLanguage(Data(p), Length(p));
        if (reconnect) reconnect();
    });
}

void ConnectProcConfigToMain() {
    CProcConfig::GetInstance()->SetSendToMain([](int nCmd, const void* pData, int nLen) {
        return CHideWnd::GetInstance()->SendToMain(nCmd, pData, nLen) == 1;
    });
}
