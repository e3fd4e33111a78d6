// The page's JsCall names, its server requests and the page callbacks.
#include "app/ProcJs.h"

#include <fcntl.h>
#include <lz4.h>

#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "app/HideWnd.h"
#include "app/SysInfo.h"
#include "app/WkeWebView.h"
#include "kxLib/kxCodec.h"
#include "kxLib/kxConstants.h"
#include "kxLib/kxJson.h"
#include "kxLib/kxLog.h"
#include "kxLib/kxSystem.h"
#include "kxLib/kxText.h"
#include "plat/fd.h"
#include "plat/file.h"
#include "plat/paths.h"
#include "plat/platform.h"
#include "service/ClientConstants.h"
#include "service/ProcConfig.h"

namespace {

CProcJs::Env& TheEnv() {
    static CProcJs::Env env;
    return env;
}

std::map<std::string, std::string>& Table() {
    static std::map<std::string, std::string> table;
    return table;
}

int64_t Now() {
    const auto& env = TheEnv();
    return env.nowMs ? env.nowMs() : NowMs();
}

int Send(int32_t nCmd, const void* pData, int32_t nLength) {
    const auto& env = TheEnv();
    return env.sendToMain ? env.sendToMain(nCmd, pData, nLength) : 0;
}

void SendText(int32_t nCmd, const std::string& text) {
    Send(nCmd, text.c_str(), int32_t(text.size() + 1));
}

void RunJs(const std::string& script) {
    const auto& env = TheEnv();
    if (env.runJs) env.runJs(script);
}

plat::WebView* View() {
    CWkeWebView* p = TheEnv().pView;
    return p ? p->GetView() : nullptr;
}

plat::JsAnswer Str(std::string s) {
    plat::JsAnswer a;
    a.type = plat::jscall::kAnswerString;
    a.s = std::move(s);
    return a;
}

plat::JsAnswer Int(int32_t v) {
    plat::JsAnswer a;
    a.type = plat::jscall::kAnswerInteger;
    a.i = v;
    return a;
}

// ---- byte-buffer strings over a payload, checked

// Reads one string at *pPos; false (and *pPos kept) when it does not fit.
bool ReadStr(const uint8_t* p, size_t n, size_t* pPos, std::string* pOut) {
    size_t pos = *pPos;
    if (n - pos < 2) return false;
    size_t len = size_t(p[pos]) | size_t(p[pos + 1]) << 8;
    pos += 2;
    if (len == 0xFFFF) {
        if (n - pos < 4) return false;
        len = size_t(p[pos]) | size_t(p[pos + 1]) << 8 | size_t(p[pos + 2]) << 16 | size_t(p[pos + 3]) << 24;
        pos += 4;
    }
    if (n - pos < len) return false;
    pOut->assign(reinterpret_cast<const char*>(p + pos), len);
    *pPos = pos + len;
    return true;
}

bool ReadU32At(const uint8_t* p, size_t n, size_t* pPos, uint32_t* pOut) {
    if (n - *pPos < 4) return false;
    const uint8_t* q = p + *pPos;
    *pOut = uint32_t(q[0]) | uint32_t(q[1]) << 8 | uint32_t(q[2]) << 16 | uint32_t(q[3]) << 24;
    *pPos += 4;
    return true;
}

void PutStr(std::string* out, std::string_view s) {
    if (s.size() < 0xFFFF) {
        out->push_back(char(s.size() & 0xFF));
        out->push_back(char(s.size() >> 8));
    } else {
        out->append("\xff\xff", 2);
        const uint32_t n = uint32_t(s.size());
        for (int k = 0; k < 4; ++k) out->push_back(char((n >> (8 * k)) & 0xFF));
    }
    out->append(s);
}

size_t StrSize(std::string_view s) {
    return (s.size() < 0xFFFF ? 2 : 6) + s.size();
}

// The text of a payload up to its first NUL or its end.
std::string TextOf(const void* pData, int nLength) {
    if (!pData || nLength <= 0) return {};
    const char* s = static_cast<const char*>(pData);
    const void* nul = memchr(s, '\0', size_t(nLength));
    return std::string(s, nul ? size_t(static_cast<const char*>(nul) - s) : size_t(nLength));
}

// Runs "<callback>(<json>);" for an answer of apiName; dropped when it has
// no callback or the text is not one JSON value.
void RunCallback(const std::string& apiName, const std::string& json) {
    const auto it = Table().find(apiName);
    if (it == Table().end()) return;
    std::string value;
    if (!JsonToScript(json.data(), json.size(), &value)) {
        KXLOG("answer of %s dropped: %d bytes that are not one JSON value", apiName.c_str(),
              int(json.size()));
        return;
    }
    RunJs(it->second + "(" + value + ");");
}

// A number as "%lf" prints it, in any locale.
std::string FixedText(double d) {
    char buf[512];
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 6);
    return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string();
}

std::string MemberText(const Json::Value& v) {
    switch (v.type()) {
        case Json::stringValue: {
            std::string s = v.asString();
            if (!s.empty() && !IsUtf8(s.data(), int(s.size()))) s = AnsiToUtf8(s.c_str()).c_str();
            return s;
        }
        case Json::intValue: {
            const Json::LargestInt i = v.asLargestInt();
            if (i >= INT32_MIN && i <= INT32_MAX) return std::to_string(int32_t(i));
            return FixedText(double(i));
        }
        case Json::uintValue: {
            const Json::LargestUInt u = v.asLargestUInt();
            if (u <= UINT32_MAX) return std::to_string(uint32_t(u));
            return FixedText(double(u));
        }
        case Json::realValue:
            return FixedText(v.asDouble());
        case Json::booleanValue:
            return v.asBool() ? "1" : "0";
        default:
            return {};
    }
}

std::string ArgText(const std::vector<plat::JsArg>& args, size_t k) {
    return k < args.size() && args[k].kind != plat::jscall::kArgMissing ? args[k].s : std::string();
}

int32_t ArgInt(const std::vector<plat::JsArg>& args, size_t k) {
    return k < args.size() && args[k].kind != plat::jscall::kArgMissing ? args[k].i : 0;
}

void SendTextIfAny(int32_t nCmd, const std::string& text) {
    if (!text.empty()) SendText(nCmd, text);
}

void MoveTo2(int x, int y, int w, int h) {
    KXLOG("moveTo %d, %d, %d, %d", x, y, w, h);
    plat::WebView* v = View();
    if (!v) return;
    const float z = float(v->GetZoom());
    w = int(float(w) * z);
    h = int(float(h) * z);
    if (z != 0.0f) {
        ++w;
        ++h;
    }
    v->Resize(w, h);
    v->Move(x, y);
}

void OpenTip(const std::string& s) {
    KXLOG("openTip %s", s.c_str());
    if (s.size() < 10) {
        if (plat::WebView* v = View()) v->ShowWarning("Error to openTip length error." + s, "ERROR");
        return;
    }
    const std::string b64 = Base64Encode(s.data(), s.size());
    const auto& env = TheEnv();
    if (env.startWebView)
        env.startWebView(CKxStringW(b64.c_str()));
    else
        StartWebViewProcess(CKxStringW(b64.c_str()));
}

std::string HostName() {
    std::string name;
    plat::HostName(&name);
    return name;
}

CProcConfig* Config() {
    CProcConfig* p = TheEnv().pConfig;
    return p ? p : CProcConfig::GetInstance();
}

CKxStringA ExeDirA() {
    const auto& env = TheEnv();
    return KxWideToUtf8((env.strExeDir.IsEmpty() ? GetExeDir() : env.strExeDir).c_str());
}

}  // namespace

// ---- the call table

void CProcJs::SetEnv(Env env) {
    TheEnv() = std::move(env);
}

const std::map<std::string, std::string>& CProcJs::Callbacks() {
    return Table();
}

void CProcJs::ClearCallbacks() {
    Table().clear();
}

plat::JsAnswer CProcJs::OnJs(const std::vector<plat::JsArg>& args) {
    if (args.empty()) return {};
    const std::string& name = args[0].s;
    auto text = [&](size_t k) { return ArgText(args, k); };
    auto num = [&](size_t k) { return ArgInt(args, k); };
    CWkeWebView* pView = TheEnv().pView;
    plat::WebView* v = View();
    if (name == "GetHardDiskInfo") return Str(HostName());
    if (name == "isTestVersion") return Str("0");
    if (name == "getSystemInfo") return Str(KxWideToUtf8(GetSysInfo().GetInfos().c_str()).c_str());
    if (name == "getOperation") return Str(KxWideToUtf8(GetSysInfo().GetOperation().c_str()).c_str());
    if (name == "isSetupVersion") return Str("1");
    if (name == "isWin10") return Str("1");
    if (name == "GetExeVersion") return Str(kx::kClientVersion);
    if (name == "setWindowText") {
        if (v) v->SetTitle(plat::jscall::ValidUtf8(text(1)));
        return {};
    }
    if (name == "setTaskText") {
        SendText(117, text(1) + ":" + text(2));
        return {};
    }
    if (name == "messageBox") return Str(v && v->AskYesNo(plat::jscall::ValidUtf8(text(1))) ? "1" : "0");
    if (name == "openSystemUrl") {
        ShellOpen(CKxStringW(text(1).c_str()), CKxStringW(), CKxStringW(), true);
        return {};
    }
    if (name == "SaveUserConfig") {
        Config()->SaveUserConfig(text(1).c_str(), text(2).c_str());
        return {};
    }
    if (name == "ReadUserConfig")
        return Str(Config()->ReadUserConfig(text(1).c_str(), text(2).c_str()).c_str());
    if (name == "CloseWindow") {
        // The view reports 99 to the main process as its loop ends.
        if (pView) pView->CloseWindow();
        return {};
    }
    if (name == "StartVpn") {
        SendText(105, text(1));
        return {};
    }
    if (name == "downLoadNodeFromHttp") {
        Send(116, nullptr, 0);
        return {};
    }
    if (name == "DisConnectVpn") {
        Send(106, nullptr, 0);
        return {};
    }
    if (name == "QueryVpnStatu") {
        Send(104, nullptr, 0);
        return {};
    }
    if (name == "isReload") return Str(std::llabs(Now() - g_llStartTimeValue) > 5000 ? "1" : "0");
    if (name == "getScreenWidth" || name == "getScreenHeight") {
        int w = 0, h = 0;
        plat::GuiScreenSize(&w, &h);
        return Int(name == "getScreenWidth" ? w : h);
    }
    if (name == "getClientWidth") return Int(v ? v->GetRect().w : 0);
    if (name == "getClientHeight") return Int(v ? v->GetRect().h : 0);
    if (name == "moveTo") {
        if (v) v->Move(num(1), num(2));
        return {};
    }
    if (name == "moveTo2") {
        MoveTo2(num(1), num(2), num(3), num(4));
        return {};
    }
    if (name == "openTip") {
        OpenTip(text(1));
        return {};
    }
    if (name == "HideWindow") {
        if (pView) pView->HideWindow();
        return {};
    }
    if (name == "MiniSize") {
        if (pView) pView->MiniSize();
        return {};
    }
    if (name == "UseTunToSocks" || name == "LoginOut") return {};
    if (name == "SendDataToServer") return OnSendDataToServer(text(1));
    if (name == "CancelSendDataToServer") return OnCancelSendDataToServer(text(1));
    if (name == "WriteDebugInfo") return {};
    if (name == "SetAutoStart") {
        SetAutoStart(ExeDirA() + "velmio");
        return {};
    }
    if (name == "DelAutoStart") {
        DelAutoStart();
        return {};
    }
    if (name == "SetAppConfig") {
        SendTextIfAny(111, text(1));
        return {};
    }
    if (name == "downLoadShaFile") {
        SendTextIfAny(112, text(1));
        return {};
    }
    if (name == "UpdataShaFile") {
        SendTextIfAny(114, text(1));
        return {};
    }
    if (name == "setUserid") {
        const uint32_t u = uint32_t(num(1));
        const uint8_t b[4] = {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
        Send(118, b, 4);
        return {};
    }
    if (name == "checkNodeDelay") {
        SendTextIfAny(108, text(1));
        return {};
    }
    if (name == "setNodeDb") {
        SendTextIfAny(109, text(1));
        return {};
    }
    if (name == "finishNode") {
        SendTextIfAny(110, text(1));
        return {};
    }
    return {};
}

// ---- requests

bool BuildServerRequest(const std::string& request, std::string* pPayload, std::string* pApiName,
                        std::string* pCallback, std::string* pLogList) {
    CJsonDoc doc;
    if (!doc.Parse(request.c_str())) return false;
    const Json::Value& root = doc.GetRoot();
    if (!root.isObject() || root.empty()) return false;
    std::string api, cb, log;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& name : root.getMemberNames()) {  // byte order
        std::string text = MemberText(root[name]);
        log += name + "(" + std::to_string(text.size()) + ")\t";
        if (name == "apiName")
            api = std::move(text);
        else if (name == "callbackFn")
            cb = std::move(text);
        else
            pairs.emplace_back(name, std::move(text));
    }
    size_t size = 2 * StrSize(api);
    for (const auto& [k, val] : pairs) size += StrSize(k) + StrSize(val);
    std::string payload;
    payload.reserve(size);
    PutStr(&payload, api);
    PutStr(&payload, api);
    for (const auto& [k, val] : pairs) {
        PutStr(&payload, k);
        PutStr(&payload, val);
    }
    *pPayload = std::move(payload);
    *pApiName = std::move(api);
    *pCallback = std::move(cb);
    if (pLogList) *pLogList = std::move(log);
    return true;
}

plat::JsAnswer CProcJs::OnSendDataToServer(const std::string& request) {
    std::string payload, api, cb, log;
    if (!BuildServerRequest(request, &payload, &api, &cb, &log)) return Str("Json Err");
    // Requests carry the login: the log names members and their lengths only.
    KXLOG("====send cmd(%s)==== %s", api.c_str(), log.c_str());
    Send(100, payload.data(), int32_t(payload.size()));
    Table()[api] = cb;
    return Int(0);
}

plat::JsAnswer CProcJs::OnCancelSendDataToServer(const std::string& apiName) {
    std::string payload;
    PutStr(&payload, apiName);
    Table().erase(apiName);
    Send(101, payload.data(), int32_t(payload.size()));
    KXLOG("==============cancel cmd(%s)++++++++++++++++++++++++++++", apiName.c_str());
    return Int(0);
}

// ---- answers and callbacks

void CProcJs::OnDbAnswer(const void* pData, int nLength) {
    if (!pData || nLength <= 0) return;
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    const size_t n = size_t(nLength);
    size_t pos = 0;
    std::string api;
    if (!ReadStr(p, n, &pos, &api)) return;
    std::map<std::string, std::string> pairs;
    std::string k, val;
    while (pos < n) {
        if (!ReadStr(p, n, &pos, &k) || !ReadStr(p, n, &pos, &val)) break;  // a cut pair ends the answer
        pairs[k] = val;
    }
    const auto json = pairs.find("json");
    if (json == pairs.end()) return;
    RunCallback(api, json->second);
}

void CProcJs::OnRecvFromServerBuf(const void* pData, int nLength) {
    if (!pData || nLength <= 0) return;
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    const size_t n = size_t(nLength);
    size_t pos = 0;
    std::string api;
    uint32_t count = 0;
    if (!ReadStr(p, n, &pos, &api) || !ReadU32At(p, n, &pos, &count)) return;
    if (count > (n - pos) / 4) return;  // every pair takes at least 4 bytes
    std::map<std::string, std::string> pairs;
    for (uint32_t k = 0; k < count; ++k) {
        std::string key, val;
        if (!ReadStr(p, n, &pos, &key) || !ReadStr(p, n, &pos, &val)) return;
        pairs[key] = val;
    }
    uint32_t c = 0;
    if (!ReadU32At(p, n, &pos, &c) || c > n - pos) return;
    const auto lz4 = pairs.find("lz4");
    if (lz4 != pairs.end()) {
        errno = 0;
        char* end = nullptr;
        const long long big = std::strtoll(lz4->second.c_str(), &end, 10);
        if (end == lz4->second.c_str() || errno == ERANGE || big < 0 || big > 255LL * c ||
            big > CKxMemBuffer::MAX_UNPACKED_SIZE)
            return;
        const int nUnpacked = int(big);
        std::string text(size_t(nUnpacked), '\0');
        const int got =
            LZ4_decompress_safe(reinterpret_cast<const char*>(p + pos), text.data(), int(c), nUnpacked);
        if (got != nUnpacked) return;
        RunCallback(api, text);
        KXLOG("lz4 data(%d/%d)", int(c), nUnpacked);
        return;
    }
    const auto json = pairs.find("json");
    if (json == pairs.end()) return;
    RunCallback(api, json->second);
}

void CProcJs::OnLinkStatus(const void* pData, int nLength) {
    if (!pData || nLength < 8) return;
    const std::string s = TextOf(pData, nLength);
    if (s == "connect:")
        RunJs("window.linkSuccess();");
    else if (s == "disconnect:")
        RunJs("window.linkFailure();");
}

namespace {

// A 16-byte node record with its tag: the words at 4 and 8.
bool ReadNodeRecord(const void* pData, int nLength, int32_t* pId, int32_t* pValue) {
    if (!pData || nLength < 16) return false;
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    size_t pos = 0;
    uint32_t tag, id, value;
    ReadU32At(p, 16, &pos, &tag);
    ReadU32At(p, 16, &pos, &id);
    ReadU32At(p, 16, &pos, &value);
    if (tag != kPageNodeRecordTag) return false;
    *pId = int32_t(id);
    *pValue = int32_t(value);
    return true;
}

}  // namespace

void CProcJs::OnNodeDelay(const void* pData, int nLength) {
    int32_t id, delay;
    if (!ReadNodeRecord(pData, nLength, &id, &delay)) return;
    char script[128];
    std::snprintf(script, sizeof script, " if (window.node_delay) { window.node_delay(\"%d,%d\") }", id,
                  delay);
    KXLOG(" run js:== %s ==", script);
    RunJs(script);
}

void CProcJs::OnNodeBbStatu(const void* pData, int nLength) {
    int32_t id, state;
    if (!ReadNodeRecord(pData, nLength, &id, &state)) return;
    char script[128];
    std::snprintf(script, sizeof script, "if(window.node_db_status){ window.node_db_status(%d) }", state);
    KXLOG(" run js:== %s ==", script);
    RunJs(script);
}

void CProcJs::OnPageCommand(int nCmd, const void* pData, int nLength) {
    const char* before = nullptr;
    const char* after = ")";
    switch (nCmd) {
        case kCmdPageConnectDisconnect:
            RunJs("window.OnConnectDisconnect()");
            return;
        case kCmdPageTunOpenError:
            RunJs("window.OnTunOpenError()");
            return;
        case kCmdPageNetworkChange:
            RunJs("window.OnNetworkChang()");
            return;
        case kCmdPageShaFileStatus:
            before = "window.ShaFileStatus(";
            break;
        case kCmdPageDownUp:
            before = "if(window.showDownUp){ window.showDownUp(";
            after = ") }";
            break;
        case kCmdPageHttpDown:
            before = "window.OnHttpDown(";
            break;
        case kCmdPageCurrentNode:
            before = "window.OnCurrentConnectNode(";
            break;
        default:
            return;
    }
    const std::string text = TextOf(pData, nLength);
    std::string value;
    if (!JsonToScript(text.data(), text.size(), &value)) {
        KXLOG("command %d dropped: %d bytes that are not one JSON value", nCmd, int(text.size()));
        return;
    }
    RunJs(before + value + after);
}

void InstallPageCommands() {
    auto data = [](CKxMemBuffer* p) -> const void* { return p ? p->GetCurPtr() : nullptr; };
    auto len = [](CKxMemBuffer* p) { return p ? p->GetRemaining() : 0; };
    HideWndSetCmd(kCmdPageDbAnswer, [=](int32_t, CKxMemBuffer* p) { CProcJs::OnDbAnswer(data(p), len(p)); });
    HideWndSetCmd(kCmdPageStreamAnswer,
                  [=](int32_t, CKxMemBuffer* p) { CProcJs::OnRecvFromServerBuf(data(p), len(p)); });
    HideWndSetCmd(kCmdPageLinkStatus,
                  [=](int32_t, CKxMemBuffer* p) { CProcJs::OnLinkStatus(data(p), len(p)); });
    HideWndSetCmd(kCmdPageNodeDelay,
                  [=](int32_t, CKxMemBuffer* p) { CProcJs::OnNodeDelay(data(p), len(p)); });
    HideWndSetCmd(kCmdPageDbStatus,
                  [=](int32_t, CKxMemBuffer* p) { CProcJs::OnNodeBbStatu(data(p), len(p)); });
    for (int nCmd : {kCmdPageConnectDisconnect, kCmdPageShaFileStatus, kCmdPageDownUp, kCmdPageHttpDown,
                     kCmdPageTunOpenError, kCmdPageCurrentNode, kCmdPageNetworkChange})
        HideWndSetCmd(nCmd, [=](int32_t n, CKxMemBuffer* p) { CProcJs::OnPageCommand(n, data(p), len(p)); });
}

// ---- autostart

CKxStringA AutostartFilePath() {
    std::string dir = plat::GetEnv("XDG_CONFIG_HOME");
    if (dir.empty() || dir[0] != '/') {
        if (plat::HomeDir(&dir) != 0 || dir.empty()) return CKxStringA();
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        dir += "/.config";
    }
    if (dir.back() != '/') dir += '/';
    return CKxStringA((dir + "autostart/velmio.desktop").c_str());
}

std::string DesktopExecQuote(const std::string& exePath) {
    // Quoting of the Exec line: inside double quotes '"', '`', '$' and '\'
    // take a backslash; then the value's own escapes make each backslash
    // two. '%' starts a field code and is doubled; a line break would end the
    // value and becomes "\n".
    std::string quoted = "\"";
    for (char c : exePath) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
        if (c == '\\')
            quoted += "\\\\";
        else if (c == '%')
            quoted += "%%";
        else if (c == '\n')
            quoted += "\\n";
        else if (c == '\r')
            quoted += "\\r";
        else
            quoted += c;
    }
    quoted += '"';
    return quoted;
}

int SetAutoStart(const CKxStringA& exePath) {
    const CKxStringA path = AutostartFilePath();
    if (path.IsEmpty()) return 0;
    const std::string file = path.c_str();
    const std::string dir = file.substr(0, file.rfind('/') + 1);
    if (CreateDirectoryTree(CKxStringW(dir.c_str())) != 1) return 0;
    const std::string body =
        "[Desktop Entry]\nType=Application\nName=velmio\nExec=" + DesktopExecQuote(exePath.c_str()) +
        "\nX-GNOME-Autostart-enabled=true\n";
    // Written beside it and renamed over it: a reader sees the old entry or
    // the new one.
    const std::string tmp = file + ".tmp";
    int fd = -1;
    if (plat::OpenFile(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644, &fd) != 0) return 0;
    size_t put = 0;
    int rc = plat::WriteAt(fd, body.data(), body.size(), 0, &put);
    if (rc == 0 && put != body.size()) rc = -EIO;
    if (plat::CloseFd(fd) != 0 && rc == 0) rc = -EIO;
    if (rc == 0) rc = plat::RenamePath(tmp.c_str(), file.c_str());
    if (rc != 0) {
        plat::RemoveFile(tmp.c_str());
        return 0;
    }
    return 1;
}

int DelAutoStart() {
    const CKxStringA path = AutostartFilePath();
    return !path.IsEmpty() && plat::RemoveFile(path.c_str()) == 0 ? 1 : 0;
}
