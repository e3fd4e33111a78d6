// PRO_SESSION: one direction of a service-protocol connection, with its hello
// record, command frames and VPN frames.
//
// Each direction is one enciphered stream: a hello record under the default
// key, then command frames (command mode) or VPN frames (data mode) under the
// sender's session key. All integers are little-endian.
//
// Hello record (the whole record enciphered as one piece):
//   0   8   random bytes, each 1..175
//   8   2   total length of the record, checksum included (36..65535)
//   10  1   magic 0xEE
//   11  1   client type (only 1 is accepted from a peer)
//   12  2+k session key: u16 length k, k bytes
//   .   4   time, seconds since 1970 (low 32 bits)
//   .   4   user id
//   .   2   language: the two bytes of szLang as stored
//   .   2+n machine id, 2+n channel, 2+n version, 2+n local addresses
//           (each a u16 length and the bytes)
//   .   0..63 random padding, each byte 1..175
//   t-4 4   PRO_CheckSum of bytes 0 .. t-5, seed 0
// With every text empty a hello is 36 bytes plus padding; with a 16-byte key
// 52 plus padding.
//
// Command frame (enciphered as one piece):
//   0 1 command, 1 4 total = payload + 13 (i32), 5 4 PRO_CheckSum of the frame
//   with this field 0 (seed 0), 9 4 time, 13 payload.
// A receiver takes frames of total 14 (one payload byte) to PRO_CMD_MAX_LEN.
//
// VPN frame (enciphered as one piece): u32 length = payload + 5, u8 type,
// payload. A receiver takes lengths 5 to PRO_VPN_MAX_LEN and types up to
// PRO_VPN_MAX_TYPE.
//
// String field inside payloads: u16 length and the bytes when the length is
// below 65535, else u16 0xFFFF, u32 length and the bytes; no terminator.
//
// A session has no lock: it belongs to one connection and is used under that
// connection's lock.
#pragma once

#include <cstdint>

#include "kxLib/kxString.h"
#include "proto/proBuf.h"
#include "proto/proCipher.h"

struct PRO_SESSION {
    PRO_CIPHER cipher;     // this direction's stream cipher
    char szLang[3];        // language code of the sender
    uint32_t nClientType;  // 1: the stream switches to szKey after the hello
    uint32_t nTime;        // creation time, seconds since 1970
    uint32_t nUserId;
    char szKey[64];  // session key; an own session has 16 random bytes
    char szVersion[32];
    char szMid[64];
    char szChannel[32];
    char szIps[128];
    uint32_t nPackLen;  // payload length given to the last PRO_PackCmdBegin
    BUF* pBuf;          // frames being built (send) or unread bytes (receive)
};

// Size a stream buffer is created with.
#define PRO_STREAM_BUF_SIZE 1560
// Command frame header and the largest frame a receiver takes.
#define PRO_CMD_HEADER_LEN 13
#define PRO_CMD_MAX_LEN (1 << 20)
// VPN frame header and the receiver's limits.
#define PRO_VPN_HEADER_LEN 5
#define PRO_VPN_MAX_LEN 32768
#define PRO_VPN_MAX_TYPE 20
// Hello record limits.
#define PRO_HELLO_MAGIC 0xEE
#define PRO_HELLO_MIN_LEN 36

// Results of PRO_FromBuffer: PRO_HELLO_OK, PRO_HELLO_MORE (the record has not
// wholly arrived; the bytes are untouched, call again with more), or the
// number of the failed check.
#define PRO_HELLO_OK 0
#define PRO_HELLO_MORE 1
#define PRO_HELLO_ERR_ALLOC 728
#define PRO_HELLO_ERR_ARG 738  // a negative length, or null bytes
#define PRO_HELLO_ERR_MAGIC 746
#define PRO_HELLO_ERR_TOTAL 750  // total below PRO_HELLO_MIN_LEN
#define PRO_HELLO_ERR_KEY_LEN 760
#define PRO_HELLO_ERR_KEY 766  // past the record, or over 63 bytes
#define PRO_HELLO_ERR_TIME 775
#define PRO_HELLO_ERR_USER 783
#define PRO_HELLO_ERR_LANG 791
#define PRO_HELLO_ERR_MID_LEN 800
#define PRO_HELLO_ERR_MID 806  // past the record, or over 63 bytes
#define PRO_HELLO_ERR_CHANNEL_LEN 814
#define PRO_HELLO_ERR_CHANNEL 820  // past the record, or over 31 bytes
#define PRO_HELLO_ERR_VERSION_LEN 829
#define PRO_HELLO_ERR_VERSION 835  // past the record, or over 31 bytes
#define PRO_HELLO_ERR_IPS_LEN 845
#define PRO_HELLO_ERR_IPS 851  // past the record, or over 127 bytes
#define PRO_HELLO_ERR_CHECKSUM 861
#define PRO_HELLO_ERR_CLIENT_TYPE 894

// Process-wide defaults of new sessions, set at start-up and on a change of
// language or user; safe to set while other threads make sessions.
// Each text setter copies at most its limit (ips, channel, version 31; mid 63;
// language 2); null sets the empty text.
void PRO_SetDefaultClientType(uint32_t nClientType);
void PRO_SetDefaultUserId(uint32_t nUserId);
void PRO_SetDefaultChannel(const char* psz);
void PRO_SetDefaultIps(const char* psz);
void PRO_SetDefaultVersion(const char* psz);
void PRO_SetDefaultMid(const char* psz);
void PRO_SetDefaultLang(const char* psz);

// A new own session: the given fields (a null text: the default; each cut to
// its field), time now, a session key of 16 random bytes each 1..200, no
// stream buffer, the cipher set to pszKey (null: the default key) with
// PRO_BlockDefault. Null when allocation or the random source fails.
PRO_SESSION* PRO_New(const char* pszKey, uint32_t nClientType, uint32_t nUserId, const char* pszIps,
                     const char* pszMid, const char* pszChannel, const char* pszLang, const char* pszVersion);
// PRO_New with the default client type, user id and texts.
PRO_SESSION* PRO_NewDefault(const char* pszKey);
// Frees the stream buffer and the record; null is ignored.
void PRO_Free(PRO_SESSION* pSession);

// Writes the session's hello into its stream buffer (made when missing, reset
// always, so the buffer holds the hello alone), enciphers it, and for client
// type 1 switches the cipher to szKey with PRO_BlockSession. 0 or 1.
int PRO_ToBuffer(PRO_SESSION* pSession);

// Starts a command frame of an n-byte payload at the stream buffer's position
// (the buffer is made when missing): reserves its room and writes the header
// (checksum 0, time now). 0 or 1.
int PRO_PackCmdBegin(PRO_SESSION* pSession, uint8_t nCmd, int n);
// Appends payload bytes within the room reserved; 1 when they do not fit.
int PRO_PackData(PRO_SESSION* pSession, const void* p, int n);
// Appends a string field within the room reserved; 1 (nothing written) when
// it does not fit.
int PRO_PackString(PRO_SESSION* pSession, const char* psz);
// Finishes the frame started last: checksum, then enciphers it in place.
// 1 when no such frame is in the buffer.
int PRO_PackCmdEnd(PRO_SESSION* pSession);
// Begin, data and end in one.
int PRO_PackCmd(PRO_SESSION* pSession, uint8_t nCmd, const void* p, int n);
// Appends an enciphered VPN frame at the stream buffer's position; the buffer
// must exist (it does once the hello is written), else 1.
int PRO_PackVpn(PRO_SESSION* pSession, uint8_t nType, const void* p, int n);

// Reads a peer's hello from the front of nLen received bytes (pData is not
// changed). On success the new receive session, its cipher switched to the
// peer's session key, with the deciphered bytes after the record in its
// stream buffer. Otherwise null with *pnResult (when given) PRO_HELLO_MORE or
// the failed check's number, which is also written to standard output (all but
// PRO_HELLO_ERR_CHANNEL_LEN).
PRO_SESSION* PRO_FromBuffer(const char* pszKey, const void* pData, int nLen, int* pnResult);

// Appends n received bytes to the stream buffer (made when missing) and
// deciphers them in place; n <= 0 does nothing. 0 or 1.
int PRO_RecvData(PRO_SESSION* pSession, const void* p, int n);

// Takes one command frame from the front of the receive stream into
// pPayload (position 0, size the payload length). 0 a frame taken, 1 more
// bytes needed, -1 a bad frame (total below 14 or above PRO_CMD_MAX_LEN, or a
// checksum mismatch): the stream buffer is then freed and detached.
int PRO_UnPackCmd(PRO_SESSION* pSession, uint8_t* pnCmd, BUF* pPayload);

// Reads one string field at the payload's position. Empty, with the position
// just after the length prefix, when fewer bytes remain than the length says
// or when the long form announces a length below 65535; empty and nothing
// read when fewer than 2 bytes (or, after 0xFFFF, 4) remain.
CKxStringA PRO_UnPackString(BUF* pPayload);

// Looks at the front of a deciphered data-mode stream: p holds the first
// min(nAvail, 5) of nAvail queued bytes. 0 when a whole frame is queued,
// 1 when more bytes are needed, -1 for a length outside 5..PRO_VPN_MAX_LEN
// or a type above PRO_VPN_MAX_TYPE. *pnLen and *pnType get what was read.
int PRO_PeekVpn(const void* p, int nAvail, int* pnLen, int* pnType);

// u32 checksum: s = seed; s ^= 2 * w for each whole little-endian word w,
// then s += b for each remaining byte. A length <= 0 gives the seed.
uint32_t PRO_CheckSum(const void* p, int nLen, uint32_t nSeed);
