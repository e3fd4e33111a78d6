// The node-list fetch: request, fallback, decoding and the hand-over to the
// page. See NodeListFetch.h for the formats.
#include "service/NodeListFetch.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "kxLib/kxCodec.h"
#include "kxLib/kxConstants.h"
#include "kxLib/kxFile.h"
#include "kxLib/kxHttp.h"
#include "kxLib/kxIni.h"
#include "kxLib/kxJson.h"
#include "kxLib/kxLog.h"
#include "kxLib/kxSystem.h"
#include "kxLib/kxThread.h"
#include "plat/paths.h"
#include "proto/proCipher.h"
#include "service/ClientConstants.h"
#include "service/ClientInfo.h"
#include "service/ProcConfig.h"
#include "service/Settings.h"

namespace {

// Grow step that keeps a buffer's block when it is cut shorter.
constexpr int kKeepBlockStep = 1 << 28;

std::mutex g_configLock;
NodeListSendFn g_fnPageSender;               // under g_configLock
std::optional<NodeListConfig> g_testConfig;  // under g_configLock

const CKxStringW& ServiceUrl() {
    static const CKxStringW s_url = [] {
        const std::string env = plat::GetEnv("VELMIO_NODELIST_URL");
        if (!env.empty()) return KxUtf8ToWide(env.c_str());
        const CKxStringW file = ProductSettingsFile();
        CKxStringW fromIni = file.IsEmpty() ? CKxStringW() : ReadIniString(u"NODELIST", u"URL", u"", file);
        if (!fromIni.IsEmpty()) return fromIni;
        return KxUtf8ToWide(kx::kNodeListUrl);
    }();
    return s_url;
}

bool StartsWithNoCase(const CKxStringW& s, const char* prefix) {
    const size_t n = strlen(prefix);
    if (static_cast<size_t>(s.GetLength()) < n) return false;
    for (size_t i = 0; i < n; ++i) {
        char16_t c = s.c_str()[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != static_cast<char16_t>(prefix[i])) return false;
    }
    return true;
}

// curl's --max-time: whole seconds when the limit is, else three decimals.
CKxStringW SecondsText(int ms) {
    char buf[32];
    if (ms % 1000 == 0)
        snprintf(buf, sizeof buf, "%d", ms / 1000);
    else
        snprintf(buf, sizeof buf, "%d.%03d", ms / 1000, ms % 1000);
    return KxUtf8ToWide(buf);
}

void LogLine(const NodeListConfig& c, const CKxStringW& text) {
    WriteLogFileW(text.c_str(), c.strLogPlace.IsEmpty() ? nullptr : c.strLogPlace.c_str());
}

// The fallback: a GET of the URL by the fallback program into the product
// folder's "htpsn.hex", then that file. False when the program is missing,
// fails or runs out of time, or the file is missing or too large.
bool FetchWithFallback(const NodeListConfig& c, CKxMemBuffer& reply) {
    if (c.strProductDir.IsEmpty()) return false;
    const CKxStringW path = c.strProductDir + kNodeListFallbackName;
    DeleteFileRobust(path);
    const CKxStringA ca = c.strCaFile.IsEmpty() ? CKxStringA(GetHttpsCaFile().c_str()) : c.strCaFile;
    const std::vector<CKxStringW> args{u"--silent",
                                       u"--max-time",
                                       SecondsText(c.nFallbackMaxMs),
                                       u"--max-filesize",
                                       CKxStringW::FromInt(static_cast<int>(kNodeListMaxFileBytes)),
                                       u"--cacert",
                                       KxUtf8ToWide(ca.c_str()),
                                       u"-o",
                                       path,
                                       c.strUrl};
    CProcessHandle process;
    if (!process.Start(c.strFallbackProgram, args, CKxStringW(), false)) return false;
    if (process.Wait(static_cast<uint32_t>(c.nFallbackWaitMs)) != KX_WAIT_OBJECT_0) {
        KXLOG("node list: the fallback still runs after %d ms; killed", c.nFallbackWaitMs);
        process.Terminate(0);
        return false;
    }
    const int code = process.GetExitCode();
    if (code != 0) {
        KXLOG("node list: the fallback ended with %d", code);
        return false;
    }
    if (ReadFileToBuffer(path, reply, kNodeListMaxFileBytes) != 1) {
        KXLOG("node list: the fallback file is missing or over %lld bytes",
              static_cast<long long>(kNodeListMaxFileBytes));
        return false;
    }
    return true;
}

}  // namespace

CKxStringA BuildNodeListBody(const CKxStringA& channel, const CKxStringA& langs) {
    // The fixed 0, 6 and "0" and "00-0000-00" mean something to the service
    // only; they go unchanged.
    const std::string info =
        std::string("0,6,0,") + channel.c_str() + "," + kx::kClientVersion + ",00-0000-00," + langs.c_str();
    CURLEncode encoder;
    return CKxStringA(("version=1.0&trans_info=" + encoder.Encode(info) + "&context=test001").c_str());
}

bool DecodeNodeListReply(CKxMemBuffer& reply, std::string* pJson, CJsonDoc* pDoc) {
    const int n = reply.GetSize();
    unsigned char* p = reply.GetData();
    if (n <= 0 || !p) return false;
    const int decoded = Base64Decode(reinterpret_cast<const char*>(p), n, p, n);
    const int step = reply.GetGrowStep();
    reply.SetGrowStep(kKeepBlockStep);
    reply.SetSize(decoded);
    reply.SetGrowStep(step);
    if (decoded <= 0) return false;
    p = reply.GetData();
    PRO_CIPHER cipher;
    PRO_CipherInit(&cipher, kx::kNodeListKey, PRO_BlockDefault);
    PRO_Decrypt(&cipher, p, decoded);

    // A text padded with NULs ends at the first; a NUL before other bytes
    // would cut the text for one reader and not for another.
    size_t len = static_cast<size_t>(decoded);
    while (len > 0 && p[len - 1] == 0) --len;
    const char* text = reinterpret_cast<const char*>(p);
    CJsonDoc own;
    CJsonDoc& doc = pDoc ? *pDoc : own;
    if (!doc.ParseStrict(text, len)) return false;
    if (pJson) pJson->assign(text, len);
    return true;
}

bool IsNodeListSuccess(const CJsonDoc& doc) {
    return doc.GetString("ret").ToInt64() == 0;
}

NodeListResult FetchNodeList(const NodeListConfig& c) {
    CProcConfig* pConfig = c.pConfig ? c.pConfig : CProcConfig::GetInstance();
    const CKxStringW body =
        KxUtf8ToWide(BuildNodeListBody(GetChannel(), pConfig->ReadUserConfig("langs", "")).c_str());

    CKxMemBuffer reply;
    CKxStringW error;
    bool ok;
    if (StartsWithNoCase(c.strUrl, "http://"))
        ok = HttpPost(c.strUrl, body, reply, error, c.nConnectMs, c.nRecvMs, c.nSendMs);
    else
        ok = HttpsPost(c.strUrl, body, reply, error, CKxStringA(), c.nConnectMs, c.nRecvMs, c.nSendMs);
    if (!ok) KXLOG("node list: the request failed: %s", KxWideToUtf8(error.c_str()).c_str());
    if (!ok || reply.GetSize() <= 0) {
        reply.Free();
        if (!FetchWithFallback(c, reply) || reply.GetSize() <= 0) return NodeListResult::kNoReply;
    }

    std::string json;
    CJsonDoc doc;
    if (!DecodeNodeListReply(reply, &json, &doc)) {
        KXLOG("node list: the reply of %d bytes is not a node list", reply.GetSize());
        return NodeListResult::kBadReply;
    }
    if (!IsNodeListSuccess(doc)) {
        LogLine(c, CKxStringW(u"thread_get_nodes, error:") + doc.GetString("msg"));
        return NodeListResult::kServiceError;
    }
    // The web view would drop a longer command and close the channel.
    if (json.size() + 1 > static_cast<size_t>(c.nMaxSendBytes)) {
        CKxStringW line;
        line.Format(
            u"thread_get_nodes: a node list of %d bytes is over the command limit of %d bytes; not sent",
            static_cast<int>(json.size()), c.nMaxSendBytes);
        LogLine(c, line);
        return NodeListResult::kTooLarge;
    }
    if (!c.fnSendToPage) return NodeListResult::kNotDelivered;
    const int sent = c.fnSendToPage(kCmdNodeListToPage, json.c_str(), static_cast<int>(json.size() + 1));
    return sent == 1 ? NodeListResult::kSent : NodeListResult::kNotDelivered;
}

NodeListConfig ProcessNodeListConfig() {
    std::lock_guard<std::mutex> lock(g_configLock);
    NodeListConfig c;
    if (g_testConfig) {
        c = *g_testConfig;
    } else {
        c.strUrl = ServiceUrl();
        c.strProductDir = GetProgramDataDir(u"velmio");
    }
    if (!c.fnSendToPage) c.fnSendToPage = g_fnPageSender;
    return c;
}

void SetNodeListPageSender(NodeListSendFn fn) {
    std::lock_guard<std::mutex> lock(g_configLock);
    g_fnPageSender = std::move(fn);
}

void SetProcessNodeListConfigForTest(const NodeListConfig& config) {
    std::lock_guard<std::mutex> lock(g_configLock);
    g_testConfig = config;
}

uint32_t thread_get_nodes(void* /*pParam*/) {
    FetchNodeList(ProcessNodeListConfig());
    return 0;
}
