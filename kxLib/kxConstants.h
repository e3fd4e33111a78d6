// Values of the system's formats that are ours to choose, fixed here once.
//
// The client and the test peers both read them from this header, so a change
// here changes what is on the wire and in stored files: the golden vectors in
// the tests (made by the independent reference under tests/reference/) pin
// every value.
#pragma once

#include <cstdint>
#include <string>

#include "kxBuildSettings.h"  // made by CMake in the build folder

namespace kx {

// ---- stream cipher of the service protocol --------------------------------

// C, the 32-bit constant of both block functions of the stream cipher: each
// block function starts from s = C << 5.
inline constexpr uint32_t kProCipherConstant = 0x2F6B1D93u;

// The feedback register's starting value, the same after every key set-up:
// byte i (0..7) is (i * 0x3B + 0xA5) mod 256, that is
// A5 E0 1B 56 91 CC 07 42.
constexpr uint8_t ProCipherRegisterStart(int i) {
    return static_cast<uint8_t>(i * 0x3B + 0xA5);
}

// ---- TEA buffer ciphers of stored files ------------------------------------

// Additive constant of the 32-round block function (the golden ratio, 2^32 / phi).
inline constexpr std::uint32_t kTeaDelta32 = 0x9E3779B9;
// Additive constant of the 8-round block function: the low word of the 64-bit
// golden ratio 0x9E3779B97F4A7C15, so it differs from the 32-round one.
inline constexpr std::uint32_t kTeaDelta8 = 0x7F4A7C15;
// Tail constant: each of the last (length mod 8) bytes of a buffer is XORed
// with it and with the matching byte of the last whole block (or of the key).
inline constexpr std::uint8_t kTeaTail = 0xA5;

// ---- window log endpoint ------------------------------------------------------

// The log window listens on a local endpoint of this name in the runtime folder
// (SOCK_SEQPACKET); each message is u32 kWndLogCopyData, u32 the sender's
// process id, then the line in UTF-16LE without a NUL.
inline constexpr const char* kWndLogEndpointName = "log2345678987d65";
inline constexpr uint32_t kWndLogCopyData = 2440;
// How long a line waits for the window to make room before it is dropped.
inline constexpr int kWndLogSendMs = 1000;

}  // namespace kx

namespace kx {

// ---- system helpers --------------------------------------------------------

// Host whose plain HTTP address the main process opens in the browser at
// start (OpenHomePageThread); tests replace it with SetHomePageHost.
inline constexpr const char* kHomePageHost = "www.velmio.com";

// Switch of the web-view role on the command line.
inline constexpr const char16_t* kWebViewSwitch = u"/zoqpewnrtyvxmbcuagl5ua";

}  // namespace kx

namespace kx {

// ---- packed files and the page's resource pack ------------------------------

#ifndef VELMIO_PACKED_FILE_KEY
#define VELMIO_PACKED_FILE_KEY "qv@8570nmzwtf{}z,,"
#endif
// Key text of the packed files and of the page's resource pack; the first 16
// bytes are the TEA key. A build setting (VELMIO_PACKED_FILE_KEY) with this
// default; the build refuses a key text under 16 bytes.
inline constexpr const char* kPackedFileKey = VELMIO_PACKED_FILE_KEY;
static_assert(std::char_traits<char>::length(VELMIO_PACKED_FILE_KEY) >= 16,
              "the packed-file key needs 16 bytes");

// Tag word of a packed file's plain record (after its random word).
inline constexpr uint32_t kPackedFileTag = 0x54519617u;
// Bytes at the start of a packed file that are enciphered.
inline constexpr int kPackedFileHeadBytes = 16384;

// First word of an unpacked resource pack ("VRP1" read little-endian).
inline constexpr uint32_t kResPackSignature = 0x31505256u;

// ---- the page ---------------------------------------------------------------

#ifndef VELMIO_PAGE_HOST
#define VELMIO_PAGE_HOST "ui.velmio.invalid"
#endif
// Host of the page's own site, https://<host>. The default is a reserved name
// that no one else can own; the environment value VELMIO_PAGE_HOST replaces it.
inline constexpr const char* kPageHost = VELMIO_PAGE_HOST;

// ---- HTTP and HTTPS client -------------------------------------------------

// The PEM bundle of CA certificates the HTTPS client trusts unless the process
// names another (SetHttpsCaFile): the system's, from the ca-certificates
// package.
inline constexpr const char* kHttpsCaFileDefault = "/etc/ssl/certs/ca-certificates.crt";

// Personalisation text of the HTTPS client's random generator.
inline constexpr const char* kHttpsDrbgPersonalisation = "ssl_my_client";

// How long the HTTPS client waits for the server's address before connecting.
inline constexpr int kHttpsLookupMs = 5000;

// ---- the node-list service ------------------------------------------------------

// Where the node list is fetched unless config.ini ("NODELIST"/"URL") or the
// environment value VELMIO_NODELIST_URL names another. The default is a
// reserved name that never resolves, so no one else's host is ever asked.
inline constexpr const char* kNodeListUrl = "https://nodes.velmio.invalid/index.php/get_nodes";

// Key text of the node-list replies' stream cipher (its first 32 bytes,
// zero-padded). The service enciphers under it, so it is a build setting
// (VELMIO_NODE_LIST_KEY) with this default.
inline constexpr const char* kNodeListKey = VELMIO_NODE_LIST_KEY;

// ---- update items -----------------------------------------------------------------

// The four passes of an update item use the first 16 bytes of these texts
// (A with 8 rounds, B with 32); the service's items are enciphered under
// them, so they are build settings (VELMIO_UPDATE_KEY_A/B) with these
// defaults, as is the marker every item carries.
inline constexpr const char* kUpdateKeyA = VELMIO_UPDATE_KEY_A;
inline constexpr const char* kUpdateKeyB = VELMIO_UPDATE_KEY_B;
inline constexpr const char* kUpdateMarker = VELMIO_UPDATE_MARKER;
// The public key (PEM) that signs executable items, from the build setting
// VELMIO_UPDATE_PUBKEY; empty: no such item is taken.
inline constexpr const char* kUpdatePublicKeyPem = VELMIO_UPDATE_PUBKEY_PEM;
// An item larger than this is not read.
inline constexpr int64_t kUpdateMaxBytes = 31457280;
// The signature trailer of an executable item: 1..1024 bytes, then their
// count as u16 little-endian.
inline constexpr int kUpdateSignatureMax = 1024;

}  // namespace kx

namespace kx {

// ---- the tunnel's saved IPv6 setting ----------------------------------------

// "ipv6_config.config" is a byte buffer of wide strings (this marker, the
// interface, its saved "addr/prefix" addresses) run through TeaDecryptBuffer
// with 32-round blocks, keyed by the first 16 bytes of this key text.
inline constexpr const char* kIpv6StoreKey = "580580580580580580580";
// Six UTF-16 characters that open every such buffer.
inline constexpr const char16_t* kIpv6StoreMarker = u"vlmip6";

}  // namespace kx

namespace kx {

// ---- crash reports -------------------------------------------------------------

// The reporter: the executable itself started with this switch.
inline constexpr const char* kCrashReporterExe = "/proc/self/exe";
inline constexpr const char* kCrashReporterSwitch = "/crashreport7vq2mxd";
// How long the crashing process waits for its reporter before it kills it.
inline constexpr int kCrashReporterWaitMs = 20000;
// The version and build texts of every report.
inline constexpr const char* kCrashVersionText = "23.07.27.51";
inline constexpr const char* kCrashBuildDateText = "Jul 27 2023 ";
// The name of the crash log in the product folder.
inline constexpr const char16_t* kCrashLogName = u"crash.log";
// Frames a report's call stack shows at most.
inline constexpr int kCrashMaxFrames = 256;
// The pack of the executable's debug file: its path (".exe" cut) + this.
inline constexpr const char16_t* kCrashSymbolPackSuffix = u"2.res";

}  // namespace kx
