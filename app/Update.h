// Updates from items the page downloaded into the product folder, each named
// by the SHA-256 of its bytes.
//
// An item is read (O_NOFOLLOW, at most 31457280 bytes), deleted with its
// ".txt" side file, checked against its name, and deciphered in place by
// four TEA passes: key A with 8 rounds, key B with 32, A with 8, B with 32.
// The content is a run of byte-buffer strings (u16 length, or 0xFFFF and a
// u32 length, then the bytes):
//   text (ignored) | marker | kind | version | size (decimal) | payload...
// Kind "html" is a page resource pack, installed as "velmio<version>.res" in
// the product folder and named in config.ini [F] RESURCE / RESURCE_VERSION.
// Kind "setup" is a new velmio executable for this machine. Its content
// ends with a trailer that the fields never reach:
//   DER signature (1..1024 bytes) | its length, u16 little-endian
// The signature is over the SHA-256 of every byte before the trailer, made
// with the update key (ECDSA P-256/P-384 or RSA of 2048 bits or more); an
// item without a good one installs nothing. Only a version newer than the
// running one (compared byte by byte) replaces the executable; the process
// then starts the new image (RequestUpdateRestart).
//
// Command 114 ("sha:" A ":" B) applies A at once when B is "now", else adds
// A to config.ini [UPDATE] UPDATE, which the main process applies at its
// next start, last item first.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kxLib/kxString.h"

// The product folder + name, and the same + ".txt".
CKxStringW GetProductFilePath(const CKxStringW& name);
CKxStringW GetProductFileTxtPath(const CKxStringW& name);

// Applies the item name (64 hex characters; anything else is refused): 1
// when it was read and its marker was right, whether or not anything was
// installed; 0 when it was missing, empty, too large, not what its name says
// or its marker was wrong, and for an executable item without a good
// signature.
int ApplyUpdateFile(const CKxStringW& name);

// The fields of a deciphered content.
struct UpdateItem {
    std::string text, marker, kind, version, size;
    size_t nPayloadAt = 0;  // where the payload starts in the content
};
// Reads the five strings from n bytes; false when one is cut short.
bool ParseUpdateItem(const unsigned char* p, size_t n, UpdateItem* pOut);
// The four passes, in place.
void DecipherUpdateItem(unsigned char* p, size_t n);
// True when content (n bytes) ends with a trailer whose signature verifies
// over the bytes before it under the update key; *pSigned gets their count.
bool CheckUpdateSignature(const unsigned char* p, size_t n, size_t* pSigned);
// A version that may become part of a file name: 1..31 of [0-9A-Za-z._-],
// not starting with ".".
bool IsUpdateVersionText(const std::string& s);
// The size field: digits only, at most the bytes left; -1 otherwise.
int64_t ParseUpdateSize(const std::string& s, size_t nLeft);

// The key executable items must be signed with (PEM); tests set their own.
void SetUpdatePublicKeyForTest(const std::string& pem);

// ---- replacing the executable

// Why a replacement did not happen (0: it did).
enum UpdateReplaceError {
    kReplaceOk = 0,
    kReplaceNotElf,       // not a 64-bit ELF of this machine
    kReplaceNotOurs,      // the executable is not ours to replace
    kReplaceWriteFailed,  // "<exe>.new" could not be written whole
    kReplaceProbeFailed,  // the new image did not start and end cleanly
    kReplaceSwapFailed,   // the names could not be swapped
};
// Replaces exe with the payload: "<exe>.new" written (O_EXCL, exe's mode,
// fsync), run once as "<exe>.new /crash <missing file>" (exit 0 within 10 s),
// then exe linked as "<exe>.old", ".new" renamed over exe and the folder
// synced. Any failure removes ".new" and leaves exe as it was.
UpdateReplaceError ReplaceExecutable(const std::string& exe, const unsigned char* pPayload, size_t n);
// The executable that setup items replace (default: this process's own).
void SetUpdateExePathForTest(const std::string& exe);
std::string UpdateExePath();

// A replacement happened: the process should start the new image.
void RequestUpdateRestart();
bool UpdateRestartRequested();
// Starts the replaced executable in this process (same pid and arguments).
// When that fails, "<exe>.old" is put back and started instead. Returns only
// when neither could be started.
void ExecUpdatedSelf();

// ---- the pending list and command 114

// Start-up: under an flock of "<product>/update.lock", takes the items of
// [UPDATE] UPDATE off from the last to the first, writing the rest back
// before each is applied.
void ApplyPendingUpdates();

// 114: "sha:" A ":" B. After an item applied at once has replaced the
// executable, fnQuit is called (the main process then quits in order and
// starts the new image at its very end).
void OnCmdUpdataShaFile(const std::string& data, const std::function<void()>& fnQuit);
