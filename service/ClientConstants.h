// Fixed values of the client identity, the stored user configuration and the
// default-area probe.
//
// The key texts are build settings (service/CMakeLists.txt) with the values
// below as defaults: stored files and the installer's channel.data are
// enciphered under them. The golden vectors of service/tests (printed by
// tests/reference/tea_crc.py) pin every value here.
#pragma once

#include <cstdint>

namespace kx {

// ---- client identity --------------------------------------------------------

// Version text of the program: every hello carries it, and the web view
// prefers an installed page pack only when its version is newer.
inline constexpr const char* kClientVersion = "23.07.27.51";
inline constexpr const char16_t* kClientVersionW = u"23.07.27.51";

// Client type of every hello this program sends.
inline constexpr uint32_t kClientType = 1;

// channel.data beside the executable: three byte-buffer strings (marker,
// "channel", the channel), the whole deciphered twice with kChannelKey
// (32 rounds). A file larger than kChannelFileMax is not read.
inline constexpr const char16_t* kChannelFileName = u"channel.data";
inline constexpr int kChannelFileMax = 64 * 1024;
inline constexpr const char* kChannelMarker = "velmio.chan";  // 11 characters
inline constexpr const char* kChannelName = "channel";
inline constexpr const char* kChannelDefault = "default";
// The key is the UTF-16LE form of this text: its first 8 characters.
inline constexpr const char16_t* kChannelKey = u"" VELMIO_CHANNEL_KEY;

// ---- stored user configuration ---------------------------------------------

// The content of a stored file is enciphered under the first 16 bytes of
// kStoredFileKey, its name is made with those of kStoredNameKey.
inline constexpr const char* kStoredFileKey = VELMIO_STORED_FILE_KEY;
inline constexpr const char* kStoredNameKey = VELMIO_STORED_NAME_KEY;
// A stored file longer than this is not read.
inline constexpr int64_t kStoredFileMax = 104857600;
// Kinds are padded with this character to a multiple of 8 bytes.
inline constexpr char kStoredNamePad = ')';

// ---- default-area probe -----------------------------------------------------

// The probe's query: ID 0x11BF, flags 0x0100 (recursion desired), one
// question for the A record (class IN) of "example.com".
inline constexpr const char* kAreaQueryHex = "11BF01000001000000000000076578616D706C6503636F6D0000010001";
// The resolvers asked, in this order; a first answer from the first gives
// "un", from any other "cn". VELMIO_AREA_RESOLVERS replaces the list with one
// to four "a.b.c.d:port" items separated by commas.
inline constexpr const char* kAreaResolvers = "8.8.8.8:53,114.114.114.114:53,223.5.5.5:53,119.29.29.29:53";
inline constexpr const char* kAreaResolversEnv = "VELMIO_AREA_RESOLVERS";
inline constexpr int kAreaResolversMax = 4;
// How long the probe waits for an answer from the first send on.
inline constexpr int kAreaWaitMs = 500;
inline constexpr int kAreaRecvSize = 4096;

}  // namespace kx
