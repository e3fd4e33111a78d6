// The connect request and the tunnel settings of CVpnMain (see VpnMain.h).
#include "tunnel/VpnMain.h"

#include <cstdarg>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "kxLib/kxAddr.h"
#include "kxLib/kxJson.h"
#include "kxLib/kxLog.h"
#include "kxLib/kxText.h"
#include "tunnel/VpnRelayProto.h"

std::atomic<int32_t> g_nMaxBufIpPackCount{15};

namespace {

// Run stages of reading a connect request.
constexpr int32_t kStageConnectParse = 210;
constexpr int32_t kStageConnectNodes = 211;
constexpr int32_t kStageTransferNodes = 212;
constexpr int32_t kStageAllNodeIp = 213;
constexpr int32_t kStageChooseNode = 214;
constexpr int32_t kStageConnectDone = 215;

// Delay of a node whose "itemdelays" entry is not an object, and of one that
// reports a negative delay.
constexpr int32_t kDelayUnmeasuredMs = 100;
constexpr int32_t kDelayNegativeMs = 5000;

int32_t ClampToInt32(int64_t v) {
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

CKxStringA Narrow(const Json::Value& v) {
    return KxWideToUtf8(JsonValueToWString(v).c_str());
}

// A value taken as text, then as a decimal integer ("7", 7 and 7.0 alike).
int32_t TextToInt(const Json::Value& v) {
    return JsonValueToWString(v).ToInt();
}

int64_t TextToInt64(const Json::Value& v) {
    return JsonValueToWString(v).ToInt64();
}

bool IsScalar(const Json::Value& v) {
    return !v.isArray() && !v.isObject();
}

CKxStringA Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
CKxStringA Printf(const char* fmt, ...) {
    CKxStringA r;
    va_list ap;
    va_start(ap, fmt);
    r.FormatV(fmt, ap);
    va_end(ap);
    return r;
}

struct ParsedNode {
    CNodeRecord rec;
    uint32_t ip = 0;  // resolved "ip"; 0 when it does not resolve
};

// Everything the request holds, checked for shape before any of it is used,
// so that a refused request changes nothing.
struct ParsedRequest {
    CKxStringA texts[11];
    std::vector<ParsedNode> vtConnect;
    std::vector<ParsedNode> vtTransfer;
    std::vector<CKxStringA> vtAllNodeIp;
    CKxStringA strVpnConfig;
};

const char* const kRequestTextKeys[11] = {"type",    "connect_data", "user",       "pass",
                                          "ip",      "rang",         "profession", "node_id",
                                          "isSmart", "isNotUseTun",  "isWin10Dns"};
const char* const kNodeScalarKeys[] = {"id", "bandwidth", "status", "load_add", "network_num",
                                       "ip", "port",      "info",   "node_id",  "name"};

class CRequestParser {
public:
    CRequestParser(IVpnHost* pHost, CKxStringA* pWhere) : m_pHost(pHost), m_pWhere(pWhere) {}

    bool Parse(const Json::Value& root, ParsedRequest* out) {
        if (!root.isObject()) return Fail("the request is not an object");
        for (int i = 0; i < 11; ++i) {
            const Json::Value& v = JsonMember(root, kRequestTextKeys[i]);
            if (!IsScalar(v)) return Fail(Printf("\"%s\" is not a text or number", kRequestTextKeys[i]));
            out->texts[i] = Narrow(v);
        }
        m_pDelays = &JsonMember(root, "itemdelays");
        if (!m_pDelays->isNull() && !m_pDelays->isObject()) return Fail("\"itemdelays\" is not an object");
        if (!ParseNodes(JsonMember(root, "connectNode"), "connectNode", 0, &out->vtConnect)) return false;
        if (!ParseNodes(JsonMember(root, "transfer"), "transfer", 1, &out->vtTransfer)) return false;

        const Json::Value& all = JsonMember(root, "allNodeIp");
        if (all.isArray()) {
            for (Json::ArrayIndex i = 0; i < all.size(); ++i) {
                if (!IsScalar(all[i])) return Fail(Printf("\"allNodeIp\"[%u] is not a text", i));
                out->vtAllNodeIp.push_back(Narrow(all[i]));
            }
        } else if (all.isObject()) {
            return Fail("\"allNodeIp\" is not a text or an array");
        } else if (!all.isNull()) {
            out->vtAllNodeIp.push_back(Narrow(all));
        }

        const Json::Value& config = JsonMember(root, "vpn_config");
        if (!IsScalar(config)) return Fail("\"vpn_config\" is not a text");
        out->strVpnConfig = Narrow(config);
        return true;
    }

private:
    bool Fail(const CKxStringA& where) {
        *m_pWhere = where;
        return false;
    }

    bool ParseNodes(const Json::Value& list, const char* key, uint8_t bTransfer,
                    std::vector<ParsedNode>* out) {
        if (list.isNull()) return true;
        if (!list.isArray()) return Fail(Printf("\"%s\" is not an array", key));
        for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
            const Json::Value& node = list[i];
            if (!node.isObject()) return Fail(Printf("\"%s\"[%u] is not an object", key, i));
            for (const char* member : kNodeScalarKeys) {
                if (!IsScalar(JsonMember(node, member)))
                    return Fail(Printf("\"%s\"[%u].\"%s\" is not a text or number", key, i, member));
            }
            ParsedNode parsed;
            if (!ParseNode(node, key, i, bTransfer, &parsed)) return false;
            if (parsed.rec.nId > 0) out->push_back(parsed);
        }
        return true;
    }

    bool ParseNode(const Json::Value& node, const char* key, Json::ArrayIndex i, uint8_t bTransfer,
                   ParsedNode* out) {
        CNodeRecord& rec = out->rec;
        rec.nId = TextToInt(JsonMember(node, "id"));
        if (rec.nId <= 0) {
            KXLOG("is error id. %s", Json::StyledWriter().write(node).c_str());
            return true;
        }
        rec.llBandwidth = TextToInt64(JsonMember(node, "bandwidth"));
        if (!ReadDelay(rec.nId, &rec.nDelay))
            return Fail(Printf("\"itemdelays\".\"%d\".\"delay\" of \"%s\"[%u] is not a 32-bit number",
                               rec.nId, key, i));
        rec.nStatus = TextToInt(JsonMember(node, "status"));
        rec.nErrorCount = 0;
        rec.nLoad = static_cast<uint8_t>(TextToInt(JsonMember(node, "load_add")) & 0xFF);
        rec.nNetworkNum = TextToInt(JsonMember(node, "network_num"));
        rec.bTransfer = bTransfer;
        rec.bInUse = 0;

        CKxStringA host = Narrow(JsonMember(node, "ip"));
        out->ip = host.IsEmpty() ? 0 : m_pHost->ResolveHost(host.c_str());
        // An address that does not resolve stays empty: 0.0.0.0 would reach
        // this machine, so such a node is never connected.
        if (out->ip != 0) {
            rec.strIp = IpToString(out->ip).c_str();
        } else {
            KXLOG("node [%d] ip %s does not resolve", rec.nId, host.c_str());
        }
        rec.strPort = Narrow(JsonMember(node, "port"));
        rec.strName = Narrow(JsonMember(node, "name"));
        rec.strName += " [";
        rec.strName += CKxStringA::FromInt(rec.nId);
        rec.strName += "][";
        rec.strName += Narrow(JsonMember(node, "node_id"));
        rec.strName += "]";
        rec.strName += Narrow(JsonMember(node, "info"));
        return true;
    }

    // The node's delay from "itemdelays": an object entry (or none) gives its
    // "delay" (0 when absent), any other entry 100; negative delays read 5000.
    // False when "delay" is not a number within 32 bits.
    bool ReadDelay(int32_t nId, int32_t* pDelay) {
        const Json::Value& entry = JsonMember(*m_pDelays, CKxStringA::FromInt(nId).c_str());
        int32_t delay = kDelayUnmeasuredMs;
        if (entry.isObject() || entry.isNull()) {
            const Json::Value& d = JsonMember(entry, "delay");
            if (d.isNull()) {
                delay = 0;
            } else if (d.isInt()) {
                delay = d.asInt();
            } else if (d.isDouble() && d.asDouble() >= std::numeric_limits<int32_t>::min() &&
                       d.asDouble() <= std::numeric_limits<int32_t>::max()) {
                delay = static_cast<int32_t>(d.asDouble());
            } else {
                return false;
            }
        }
        *pDelay = delay < 0 ? kDelayNegativeMs : delay;
        return true;
    }

    IVpnHost* m_pHost;
    CKxStringA* m_pWhere;
    const Json::Value* m_pDelays = nullptr;
};

}  // namespace

std::string ConnectRequestForLog(const Json::Value& root) {
    Json::Value copy = root;
    if (copy.isObject()) {
        copy.removeMember("pass");
        // The account's texts appear as a length and a short hash only.
        for (const char* key : {"user", "connect_data"}) {
            if (copy.isMember(key) && IsScalar(copy[key]))
                copy[key] = VpnSecretTag(Narrow(copy[key])).c_str();
        }
    }
    std::string s = Json::FastWriter().write(copy);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

CVpnMain::CVpnMain(IVpnHost* pHost) : m_pHost(pHost) {
    std::mt19937 gen{std::random_device{}()};
    m_fnRandom = [gen]() mutable { return static_cast<uint32_t>(gen()); };
    SetVpnConfig(kVpnConfigDefault);
    m_bDisabelWin10Dns = 0;
    m_bDrivertMode = 1;
    m_bSmart = 0;
}

void CVpnMain::SetRandomSource(std::function<uint32_t()> fnRandom) {
    CAutoLock lock(this);
    m_fnRandom = std::move(fnRandom);
}

void CVpnMain::BeginConnect(const char* text, int32_t length) {
    m_bBegun = true;
    m_pHost->SetRunStage(kStageConnectParse);

    // The command's data should end with its NUL; never read past its length.
    CKxStringA request;
    if (text) request = CKxStringA(text, length > 0 ? static_cast<int>(strnlen(text, length)) : -1);

    CJsonDoc doc;
    ParsedRequest parsed;
    CKxStringA where;
    bool ok = false;
    if (!text) {
        where = "NULL";
    } else if (!doc.Parse(request.c_str())) {
        where = Printf("%d bytes, not JSON at byte %d", request.GetLength(), doc.GetErrorOffset());
    } else {
        CKxStringA shape;
        ok = CRequestParser(m_pHost, &shape).Parse(doc.GetRoot(), &parsed);
        if (!ok) where = Printf("%d bytes, ", request.GetLength()) + shape;
    }
    if (!ok) {
        // The request carries the password: the line names only its length and
        // the place that failed.
        CKxStringW line(u"Connect Error: ");
        line += KxUtf8ToWide(where.c_str());
        m_pHost->WriteErrorLog(line);
        m_pHost->QuitLoop();
        return;
    }
    KXLOG("json:%s.", ConnectRequestForLog(doc.GetRoot()).c_str());

    CKxStringA* const texts[11] = {&m_strType,    &m_strConnectData, &m_strUser,       &m_strPass,
                                   &m_strIp,      &m_strRang,        &m_strProfession, &m_strNodeId,
                                   &m_strIsSmart, &m_strIsNotUseTun, &m_strIsWin10Dns};
    for (int i = 0; i < 11; ++i) *texts[i] = parsed.texts[i];
    m_bSmart = m_strIsSmart.ToInt() == 1 ? 1 : 0;
    m_bDrivertMode = m_strIsNotUseTun.ToInt() == 1 ? 1 : 0;
    m_bDisabelWin10Dns = m_strIsWin10Dns.ToInt() == 1 ? 1 : 0;

    m_pTun = m_pHost->TakeDevice(m_bDrivertMode != 0);
    if (m_bSmart) m_pHost->LoadDomainLists();
    KXLOG(
        "\r\n\r\n\r\nbegin *********** m_bSmart:%d m_bDrivertMode:%d m_bDisabelWin10Dns:%d   "
        "m_strIsNotUseTun:%d ****\r\n\r\n",
        m_bSmart, m_bDrivertMode, m_bDisabelWin10Dns, m_strIsNotUseTun.ToInt());

    m_pHost->SetRunStage(kStageConnectNodes);
    for (const ParsedNode& node : parsed.vtConnect) {
        m_vtNodesConnect.push_back(node.rec);
        [[maybe_unused]] const CNodeRecord& rec = node.rec;
        KXLOG("=====Add Connect Node==>: %s network:%d delay:%d load:%d status:%d ip:%s:%s",
              rec.strName.c_str(), rec.nNetworkNum, rec.nDelay, static_cast<int>(rec.nLoad), rec.nStatus,
              rec.strIp.c_str(), rec.strPort.c_str());
        if (m_bDrivertMode && node.ip != 0) m_pHost->PinDirect(node.ip);
    }

    m_pHost->SetRunStage(kStageTransferNodes);
    for (const ParsedNode& node : parsed.vtTransfer) {
        m_mapNodesTransfer[node.rec.nNetworkNum].push_back(node.rec);
        [[maybe_unused]] const CNodeRecord& rec = node.rec;
        KXLOG("***======Add Trans Node---->: %s network:%d delay:%d load:%d status:%d ip:%s:%s",
              rec.strName.c_str(), rec.nNetworkNum, rec.nDelay, static_cast<int>(rec.nLoad), rec.nStatus,
              rec.strIp.c_str(), rec.strPort.c_str());
        if (m_bDrivertMode && node.ip != 0) m_pHost->PinDirect(node.ip);
    }

    KXLOG("\r\n");
    m_pHost->SetRunStage(kStageAllNodeIp);
    if (m_bDrivertMode) {
        for (const CKxStringA& host : parsed.vtAllNodeIp) {
            KXLOG("---Add All node ip one:%s", host.c_str());
            uint32_t ip = host.IsEmpty() ? 0 : m_pHost->ResolveHost(host.c_str());
            if (ip != 0) m_pHost->PinDirect(ip);
        }
    }

    if (!parsed.strVpnConfig.IsEmpty()) SetVpnConfig(parsed.strVpnConfig.c_str());

    m_pHost->SetRunStage(kStageChooseNode);
    GetConnectNode();
    m_pHost->SetRunStage(kStageConnectDone);
}

void CVpnMain::SetVpnConfig(const char* text) {
    // Fields past the end of the text read as empty, i.e. 0.
    int64_t f[8] = {};
    CStrTokenizerA fields(text, ",");
    for (int64_t& v : f) v = fields.Next().ToInt64();
    for (int64_t& v : f) v = ClampToInt32(v);
    if (f[0] <= 0) {
        KXLOG(
            "********************************ERROR***********************\r\n \t\t\t Read the vpn "
            "config:%s\r\n******************************",
            text ? text : "");
        return;
    }
    MaxConnection = static_cast<int32_t>(f[0]);
    DirectionConnection = static_cast<int32_t>(f[1]);
    nSendBufSize = static_cast<int32_t>(f[2]);
    // Seconds to milliseconds in 64 bits, so that a large field cannot wrap.
    IntervalCheckDelayMs = ClampToInt32(f[3] * 1000);
    time_out = static_cast<int32_t>(f[4]);
    maxBufIpPackCount = static_cast<int32_t>(f[5]);
    type = static_cast<int32_t>(f[6]);
    int64_t disconnectMs = f[7] * 1000;
    m_nTimeoutMsDisconect = disconnectMs > 0 ? ClampToInt32(disconnectMs) : kVpnTimeoutDisconnectFallbackMs;
    g_nMaxBufIpPackCount.store(maxBufIpPackCount);
    KXLOG(
        "MaxConnection:%d, DirectionConnection;%d, nSendBufSize:%d, IntervalCheckDelayMs:%d time_out:%d, "
        "maxBufIpPackCount;%d type:%d",
        MaxConnection, DirectionConnection, nSendBufSize, IntervalCheckDelayMs, time_out, maxBufIpPackCount,
        type);
}
