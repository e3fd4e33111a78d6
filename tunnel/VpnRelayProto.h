// The relay protocol as the tunnel's relay connections speak it, and the
// decisions about failures that need no connection: error types and their
// weights, the delay verdict, the settings a relay may hand out.
//
// Commands (command frames; payload in the byte-buffer form: u8 values,
// strings as u16 little-endian length and bytes, or from 65535 bytes on
// u16 0xFFFF, u32 little-endian length and bytes):
//   client -> relay     10  login:   u8 1, user, pass, connect_data, rang,
//                                    profession, node_id
//   client -> relay     10  session: u8 2, session
//   client -> transfer  30  login:   u8 11, "a.b.c.d:port" of the login node,
//                                    then the six login strings
//   client -> transfer  30  session: u8 12, "a.b.c.d:port", session
//   relay -> client     10  u8 result (0 accepted); on the first accepted
//                           login also session, config (JSON text), then the
//                           tunnel address, DNS 1 and DNS 2 (4 bytes each,
//                           network order)
// After the answer the connection carries VPN frames: type 2 delay tests
// (five u32 little-endian: code, four values), type 6 tunnel data, type 5 with
// the six bytes "logout" ending the session.
//
// Delay test: the client sends 5 (stamp, 0, 0, 0); the relay answers 6 (a, b),
// the client 7 (a, b, time, 0); the relay ends with 8 (a, ...). The relay's
// own test is 2, answered with 3 (a, b, time, 0); the relay ends it with 4.
#pragma once

#include <cstdint>
#include <vector>

#include "kxLib/kxString.h"
#include "proto/proBuf.h"

// Commands and the first byte of each request.
inline constexpr uint8_t VPN_CMD_LOGIN = 10;
inline constexpr uint8_t VPN_CMD_TRANSFER = 30;
inline constexpr uint8_t VPN_LOGIN_DIRECT = 1;
inline constexpr uint8_t VPN_SESSION_DIRECT = 2;
inline constexpr uint8_t VPN_LOGIN_TRANSFER = 11;
inline constexpr uint8_t VPN_SESSION_TRANSFER = 12;
// The result byte read when the answer has none.
inline constexpr uint8_t VPN_RESULT_MISSING = 255;

// VPN frame types and delay-test codes.
inline constexpr uint8_t VPN_TYPE_CONTROL = 2;
inline constexpr uint8_t VPN_TYPE_LOGOUT = 5;
inline constexpr uint8_t VPN_TYPE_DATA = 6;
inline constexpr uint32_t VPN_CODE_RELAY_TEST = 2;
inline constexpr uint32_t VPN_CODE_RELAY_TEST_ANSWER = 3;
inline constexpr uint32_t VPN_CODE_RELAY_TEST_END = 4;
inline constexpr uint32_t VPN_CODE_OWN_TEST = 5;
inline constexpr uint32_t VPN_CODE_OWN_TEST_ECHO = 6;
inline constexpr uint32_t VPN_CODE_OWN_TEST_ANSWER = 7;
inline constexpr uint32_t VPN_CODE_OWN_TEST_END = 8;
inline constexpr char VPN_LOGOUT_TEXT[] = "logout";  // sent without its NUL

// Connection error types, as counted against relay nodes.
enum : uint32_t {
    CONNECT_ERROR_TYPE_CONNECT_FALSE = 0,  // the connect never completed
    CONNECT_ERROR_TYPE_DISCONNECT = 1,     // an established connection failed or was closed
    CONNECT_ERROR_TYPE_RESPOND_ERROR = 2,  // the login or session command was not answered
    CONNECT_ERROR_TYPE_PING_MINI = 3,      // both delays above time_out, the second at most twice it
    CONNECT_ERROR_TYPE_PING_MAX = 4,       // both delays above time_out, the second more than twice it
    CONNECT_ERROR_TYPE_PING_ERROR = 5,     // a delay test was not answered
};

// The type's name for log lines; "CONNECT_ERROR_TYPE_NO_FIND(7)" for 7.
CKxStringA VpnErrorTypeName(uint32_t nType);

// How much a failure of this type adds to its node's error count when the
// failing connection was nAgeSec seconds old: connect failures and
// disconnects 1 at any age; otherwise 4 (PING_ERROR), 3 (PING_MAX) or 2 (the
// rest) up to 180000 s, 1 up to 300000 s, 0 beyond.
int32_t VpnErrorWeight(uint32_t nType, int64_t nAgeSec);

// The verdict of a finished own delay test: -1 when the delays are fine,
// else CONNECT_ERROR_TYPE_PING_MAX or CONNECT_ERROR_TYPE_PING_MINI. Both
// delays must exceed nTimeOut; MAX when 2 x delay 2 exceeds 4 x nTimeOut.
int32_t VpnDelayVerdict(int64_t llDelay1, int64_t llDelay2, int32_t nTimeOut);

// The six login strings of the connect request.
struct VpnLoginFields {
    CKxStringA strUser;
    CKxStringA strPass;
    CKxStringA strConnectData;
    CKxStringA strRang;
    CKxStringA strProfession;
    CKxStringA strNodeId;
};

// The first command of a relay connection and its payload: a login while
// strSession is empty, else a session; through a transfer node (command 30,
// the login node's "a.b.c.d:port" in front) when bTransfer.
struct VpnFirstCommand {
    uint8_t nCmd = 0;
    std::vector<uint8_t> vtPayload;
};
VpnFirstCommand VpnBuildFirstCommand(bool bTransfer, const CKxStringA& strLoginNode,
                                     const CKxStringA& strSession, const VpnLoginFields& fields);

// The fields of an accepted first login's answer after its result byte:
// session, config JSON, then the tunnel address and the two DNS servers
// (network order).
struct VpnLoginAnswer {
    CKxStringA strSession;
    CKxStringA strConfig;
    uint32_t nIp = 0;
    uint32_t nDns1 = 0;
    uint32_t nDns2 = 0;
};
// Reads them at the payload's position. False, with *pAnswer empty, when a
// string field or an address cannot be read whole (a length running past the
// payload, a long form announcing fewer than 65535 bytes, a missing address):
// such an answer is a failed one.
bool VpnReadLoginAnswer(BUF* pPayload, VpnLoginAnswer* pAnswer);

// The tunnel settings string of a relay's login answer, each field brought
// into a range that keeps the tunnel working: connection counts 1 to
// kVpnRelayMaxConnections (the login node's share at most all of them),
// delay-test interval 1 to 3600 s, delay limit 100 to 60000 ms, reorder queue
// 1 to 1000 packets, disconnect time-out at most 86400 s (one that is not
// positive stays so, and the settings parser makes it 300000 ms). Fields past
// the eighth are dropped; the send mode and the buffer size pass as they are. An
// empty text, or one whose first field is not positive, stays as it is (the
// settings parser refuses it).
inline constexpr int32_t kVpnRelayMaxConnections = 16;
CKxStringA VpnClampRelaySettings(const char* pszText);

// A short tag for a secret text in a log line: its length and a 32-bit
// FNV-1a hash ("#1f2e3d4c/32"); the text itself is never logged.
CKxStringA VpnSecretTag(const CKxStringA& str);
