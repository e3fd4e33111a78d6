// The main process's tray icon (see TaskIcon.h).
#include "app/TaskIcon.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kxLib/kxLog.h"
#include "kxLib/kxText.h"

namespace {

constexpr uint32_t kAllMods = plat::kTrayModCtrl | plat::kTrayModAlt | plat::kTrayModShift;

std::string Utf8(const CKxStringW& w) {
    return KxWideToUtf8(w.c_str(), w.GetLength()).c_str();
}

}  // namespace

plat::TrayImage TrayResourceImage(int nResource) {
    if (nResource == 128) return {0x20A040, -1};
    if (nResource >= 201 && nResource < 201 + kTrayFrameCount) return {0xE0A000, nResource - 201};
    return {0x808080, -1};  // 209
}

CKxStringW TrayCutTip(const CKxStringW& tip) {
    if (tip.GetLength() <= kTrayMaxTip) return tip;
    int n = kTrayMaxTip;
    const char16_t last = tip[n - 1];
    if (last >= 0xD800 && last <= 0xDBFF) --n;  // a high surrogate whose pair would be cut off
    return tip.Left(n);
}

// ---- the general icon -------------------------------------------------------

CKxShell_NotifyIcon::~CKxShell_NotifyIcon() {
    CKxShell_NotifyIcon::DeleteIcon();
}

void CKxShell_NotifyIcon::DeleteIcon() {
    m_pOwner.reset();
}

bool CKxShell_NotifyIcon::AddIcon(uint32_t nCallbackMsg, const plat::TrayImage& icon, const CKxStringW& tip) {
    if (m_pOwner) return false;
    plat::TrayEvents ev;
    ev.onClick = [this](plat::TrayClick click, uint32_t nMods) {
        m_nClickMods = nMods;
        const uint32_t msg = click == plat::TrayClick::kLeftDown     ? kWmLButtonDown
                             : click == plat::TrayClick::kLeftDouble ? kWmLButtonDblClk
                                                                     : kWmRButtonDown;
        OnWndMsg(m_nCallbackMsg, 0, msg);
    };
    ev.onMenu = [this](int nId) {
        if (nId > 0) OnMenuCommand(nId);
    };
    ev.onPlaced = [](int x, int y, int w, int h) { KXLOG("tray icon at %d,%d %dx%d", x, y, w, h); };
    std::string why;
    m_pOwner = plat::TrayIcon::Create(icon, Utf8(TrayCutTip(tip)), std::move(ev), &why);
    if (!m_pOwner) {
        KXLOG("no tray icon: %s", why.c_str());
        return false;
    }
    m_nCallbackMsg = nCallbackMsg;
    return true;
}

void CKxShell_NotifyIcon::ModifyIcon(const plat::TrayImage& icon, const CKxStringW* pTip) {
    if (!m_pOwner) return;
    m_pOwner->SetImage(icon);
    if (pTip) m_pOwner->SetTip(Utf8(TrayCutTip(*pTip)));
}

int CKxShell_NotifyIcon::OnWndMsg(uint32_t nMsg, uintptr_t nWParam, uintptr_t nLParam) {
    if (m_nCallbackMsg != 0 && nMsg == m_nCallbackMsg) {
        switch (nLParam) {
            case kWmLButtonDown:
                OnLButtonDown();
                break;
            case kWmLButtonDblClk:
                OnLButtonDblClk();
                break;
            case kWmRButtonDown:
                ShowPopupMenu(m_nClickMods);
                break;
            default:
                break;
        }
        return 1;
    }
    if (nMsg == kWmDestroy) DeleteIcon();
    if (nMsg == kWmTimer) OnTimer(nWParam);
    return 0;
}

void CKxShell_NotifyIcon::ShowPopupMenu(uint32_t nMods) {
    if (!m_pOwner) return;
    std::vector<plat::TrayMenuItem> menu;
    FillMenu(menu, nMods);
    m_pOwner->PopupMenu(menu);
}

void CKxShell_NotifyIcon::FillMenu(std::vector<plat::TrayMenuItem>& menu, uint32_t) {
    menu.push_back({1, "退出(&Q)"});
}

void CKxShell_NotifyIcon::OnMenuCommand(int nId) {
    if (nId == 1) Exit();
}

void CKxShell_NotifyIcon::Exit() {
    DeleteIcon();
}

// ---- the client's icon ------------------------------------------------------

CTaskIcon* CTaskIcon::GetInstance() {
    static CTaskIcon s_icon;
    return &s_icon;
}

int CTaskIcon::CreateTrayWindow(const CKxStringW& tip) {
    m_notConnected = TrayResourceImage(209);
    m_connected = TrayResourceImage(128);
    m_vtFrames.clear();
    for (int k = 0; k < kTrayFrameCount; ++k) m_vtFrames.push_back(TrayResourceImage(201 + k));
    m_mapTexts[kTrayItemConnect] = u"连接/断开(&C)";
    m_mapTexts[kTrayItemShowHide] = u"隐藏/显示(&S)";
    m_mapTexts[kTrayItemQuit] = u"退出(&Q)";
    m_mapTexts[kTrayTipConnected] = u"Velmio加速器 - 已经连接";
    m_mapTexts[kTrayTipConnecting] = u"Velmio加速器 - 连接中";
    m_mapTexts[kTrayTipDisconnected] = u"Velmio加速器 - 未连接";
    if (AddIcon(kTrayCallbackMsg, m_notConnected, tip))
        KXLOG("tray icon added; it shows once a tray takes it");
    return 1;
}

CKxStringW CTaskIcon::GetText(int nId) const {
    auto it = m_mapTexts.find(nId);
    return it == m_mapTexts.end() ? CKxStringW() : it->second;
}

void CTaskIcon::TraySetConnecting() {
    m_nFrameIndex = 0;
    if (m_env.setTimer) m_env.setTimer(kTrayAnimTimer, kTrayAnimMs);
    m_strCurTip = GetText(kTrayTipConnecting);
}

void CTaskIcon::TraySetConnected() {
    if (m_env.killTimer) m_env.killTimer(kTrayAnimTimer);
    const CKxStringW tip = GetText(kTrayTipConnected);
    ModifyIcon(m_connected, &tip);
}

void CTaskIcon::TraySetDisconnected() {
    if (m_env.killTimer) m_env.killTimer(kTrayAnimTimer);
    const CKxStringW tip = GetText(kTrayTipDisconnected);
    ModifyIcon(m_notConnected, &tip);
}

void CTaskIcon::OnTimer(uintptr_t nId) {
    if (nId != kTrayAnimTimer || m_vtFrames.empty()) return;
    if (m_nFrameIndex >= static_cast<int>(m_vtFrames.size())) m_nFrameIndex = 0;
    ModifyIcon(m_vtFrames[m_nFrameIndex], &m_strCurTip);
    ++m_nFrameIndex;
}

void CTaskIcon::SetTaskText(const char* pszText) {
    if (!pszText) return;
    const char* colon = strchr(pszText, ':');
    const std::string idPart = colon ? std::string(pszText, colon - pszText) : std::string(pszText);
    // strtoll saturates; the id is then held to 32 bits (atoi would be
    // undefined on such a text).
    long long v = strtoll(idPart.c_str(), nullptr, 10);
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    m_mapTexts[static_cast<int32_t>(v)] = colon ? KxUtf8ToWide(colon + 1) : CKxStringW();
}

void CTaskIcon::OnLButtonDown() {
    if (m_env.sendToWeb) m_env.sendToWeb(kCmdTrayWebShow);
}

void CTaskIcon::OnLButtonDblClk() {
    if (m_env.sendToWeb) m_env.sendToWeb(kCmdTrayWebToggle);
}

void CTaskIcon::FillMenu(std::vector<plat::TrayMenuItem>& menu, uint32_t nMods) {
    menu.push_back({kTrayItemConnect, Utf8(GetText(kTrayItemConnect))});
    menu.push_back({0, {}});
    menu.push_back({kTrayItemShowHide, Utf8(GetText(kTrayItemShowHide))});
    menu.push_back({kTrayItemQuit, Utf8(GetText(kTrayItemQuit))});
    if ((nMods & kAllMods) == kAllMods) {
        const CKxStringA channel = m_env.getChannel ? m_env.getChannel() : CKxStringA();
        menu.push_back({0, {}});
        menu.push_back({kTrayItemChannel, AnsiToUtf8(channel.c_str()).c_str()});
    }
    std::string line = "tray menu:";
    for (const plat::TrayMenuItem& it : menu)
        line += it.nId == 0 ? std::string(" -") : " " + std::to_string(it.nId);
    KXLOG("%s", line.c_str());
}

void CTaskIcon::SendToWebOrStart(int32_t nCmd) {
    const bool bTaken = m_env.sendToWeb && m_env.sendToWeb(nCmd);
    if (!bTaken && m_env.startWebView) m_env.startWebView();
}

void CTaskIcon::OnMenuCommand(int nId) {
    switch (nId) {
        case kTrayItemConnect:
            SendToWebOrStart(kCmdTrayWebConnect);
            break;
        case kTrayItemShowHide:
            SendToWebOrStart(kCmdTrayWebToggle);
            break;
        case kTrayItemQuit:
            Exit();
            break;
        case kTrayItemReload:
            if (m_env.sendToWeb) m_env.sendToWeb(kCmdTrayWebReload);
            break;
        default:
            break;
    }
}

void CTaskIcon::Exit() {
    DeleteIcon();
    // Failures are of no matter here: the loop ends all the same.
    if (m_env.sendToWeb) m_env.sendToWeb(kCmdTrayWebQuit);
    if (m_env.sendToTunnel) m_env.sendToTunnel(kCmdTrayTunnelQuit);
    if (m_env.postQuit) m_env.postQuit();
}
