// The node-list fetch: the client's description posted to the node-list
// service, the reply decoded into a JSON text, and that text handed to the
// page (command 134).
//
// Request: a form POST to the service URL (HTTPS, or plain HTTP for an
// "http://" URL) with the body
//   "version=1.0&trans_info=" + percent-encoded
//   ("0,6,0," channel ",23.07.27.51,00-0000-00," language) + "&context=test001".
// When that gives no bytes, the fallback program (curl) GETs the same URL,
// without the body, into "htpsn.hex" in the product folder, and that file is
// the reply (at most 100 MiB).
//
// Reply: Base64 text of bytes enciphered with the service protocol's stream
// cipher (the node-list key, the default block function). The deciphered
// bytes must be exactly one JSON value with only blanks after it (trailing
// NULs are cut); its "ret" read as text, then as a number, says success
// (0). On success the page gets those bytes unchanged plus one NUL; any
// other "ret" writes "thread_get_nodes, error:" + "msg" to log.txt. Nothing
// is kept: the page keeps its stored list when a fetch fails.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kxLib/kxMemBuffer.h"
#include "kxLib/kxString.h"

class CJsonDoc;
class CProcConfig;

// The command that carries the node list to the page.
inline constexpr int kCmdNodeListToPage = 134;
// Largest data of one command on the channel; a longer list is not sent.
inline constexpr int kNodeListMaxSendBytes = 16 << 20;
// Largest reply the fallback file may hold.
inline constexpr int64_t kNodeListMaxFileBytes = 104857600;
// The fallback file's name in the product folder.
inline constexpr const char16_t* kNodeListFallbackName = u"htpsn.hex";

// Sends a command with its data to the page; 1 when the web view took it.
using NodeListSendFn = std::function<int(int nCmd, const void* pData, int nLen)>;

struct NodeListConfig {
    CKxStringW strUrl;                        // the service URL
    CKxStringA strCaFile;                     // curl's CA file; empty: GetHttpsCaFile(),
                                              // the one HttpsPost trusts
    CKxStringW strFallbackProgram = u"curl";  // looked up in PATH without a "/"
    CKxStringW strProductDir;                 // holds "htpsn.hex"; ends in "/"
    CKxStringW strLogPlace;                   // where log.txt is; empty: beside the executable
    int nConnectMs = 10000;
    int nRecvMs = 30000;  // a silent server is given up after this
    int nSendMs = 30000;
    int nFallbackMaxMs = 60000;   // curl's own limit (--max-time)
    int nFallbackWaitMs = 70000;  // then the fallback is killed
    int nMaxSendBytes = kNodeListMaxSendBytes;
    CProcConfig* pConfig = nullptr;  // where "langs" is read; null: the process's
    NodeListSendFn fnSendToPage;     // none: nothing is sent
};

// What one fetch came to.
enum class NodeListResult {
    kSent,          // the list went to the page
    kNotDelivered,  // the list was good but the page did not take it (or no sender)
    kServiceError,  // "ret" not 0, logged
    kNoReply,       // neither the POST nor the fallback gave bytes
    kBadReply,      // not Base64, not one strict JSON value, or a NUL inside
    kTooLarge,      // over the command channel's limit, logged
};

// The request body for a channel and a language (UTF-8), byte for byte.
CKxStringA BuildNodeListBody(const CKxStringA& channel, const CKxStringA& langs);

// Decodes a reply in place: Base64 (the buffer is cut to the decoded
// length), then the stream cipher. True when the deciphered bytes, trailing
// NULs cut, are one strict JSON value; *pJson (when given) gets them and
// *pDoc (when given) holds the parsed value. False leaves *pJson as it was.
bool DecodeNodeListReply(CKxMemBuffer& reply, std::string* pJson, CJsonDoc* pDoc = nullptr);

// "ret" of a decoded reply read as text, then as a number: true when 0.
bool IsNodeListSuccess(const CJsonDoc& doc);

// One fetch with the given settings, on the calling thread.
NodeListResult FetchNodeList(const NodeListConfig& config);

// The process's settings: the URL from VELMIO_NODELIST_URL, else config.ini
// ("NODELIST"/"URL"), else kx::kNodeListUrl (read once); the product folder;
// the page sender set by SetNodeListPageSender.
NodeListConfig ProcessNodeListConfig();
// The page sender of the process's fetches (the main process: SendToWeb).
void SetNodeListPageSender(NodeListSendFn fn);
// Replaces the process's settings whole (tests); later fetches use them.
void SetProcessNodeListConfigForTest(const NodeListConfig& config);

// The fetch thread's body: one FetchNodeList with the process's settings.
// The argument is not used; the result is 0.
uint32_t thread_get_nodes(void* pParam);
