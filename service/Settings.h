// Small settings: the keys of the two "config.ini" files, the process-wide
// user id and its change by the page.
//
// Product settings file: the product folder + "config.ini", shared by every
// role (keys "F"/"U", "F"/"RESURCE", "F"/"RESURCE_VERSION", "UPDATE"/"UPDATE").
// Debug settings file: the executable's folder + "config.ini" (key
// "DEBUG"/"FUNCTIONS"), set by hand. Both are read and written only through
// ReadIniString and WriteIniString, which lock and replace the file whole, so
// the three processes can share it. A key that cannot be read gives its
// default; nothing is reported.
#pragma once

#include <cstdint>

#include "kxLib/kxString.h"

// ---- files --------------------------------------------------------------------

// The product folder's "config.ini" (the folder is created when missing).
CKxStringW ProductSettingsFile();
// The executable folder's "config.ini"; the path is built once per process.
const CKxStringW& DebugSettingsFile();

// ---- typed keys -------------------------------------------------------------------

// "F"/"RESURCE": the page pack an update installed; default the executable's
// folder + "velmio.res".
CKxStringW ReadResourcePath();
// "F"/"RESURCE_VERSION": that pack's version text; default empty.
CKxStringW ReadResourceVersion();
// Writes both keys (the update step). False when the file cannot be written.
bool WriteResourceSettings(const CKxStringW& path, const CKxStringW& version);
// "UPDATE"/"UPDATE": comma-separated names of pending update files; default empty.
CKxStringW ReadPendingUpdates();
// Replaces the list; an empty list removes the key. False when not written.
bool WritePendingUpdates(const CKxStringW& list);
// "DEBUG"/"FUNCTIONS" of the debug file: ParseLeadingDigits of its value.
int ReadDebugFunctions();
// The number the leading decimal digits of text make; 0 when there are none
// or they exceed the i32 range.
int ParseLeadingDigits(const char16_t* text);

// Whether the web view takes the installed pack of version `version` over its
// own: the text is at least as long as `program` (the program's version) and
// compares greater than it, UTF-16 unit by unit.
bool IsPackVersionNewer(const CKxStringW& version, const CKxStringW& program);

// ---- user id ----------------------------------------------------------------------

// The C runtime's decimal reading of a user id text: leading white space, a
// sign, digits; anything else ends it. No digits, or a value outside the i32
// range, gives 0. Null gives 0.
int32_t ParseUserId(const char16_t* text);

// The process-wide user id. Its first call reads "F"/"U" of the product file
// (default "0"), so start-up calls it before anything else runs; later calls
// give the id, changed only by SaveSettingU. Safe from any thread.
int32_t GetProcessUserId();
// Reads "F"/"U" again (a root tunnel once it knows the user's product
// folder).
void ReloadProcessUserId();

// The main process's action on the page's new user id: data holds the id as
// a little-endian i32 (fewer than 4 bytes are ignored, more are not looked
// at). An id equal to the process's writes nothing; another one becomes the
// process's, is written to "F"/"U" as "%d" and is set for later hellos.
void SaveSettingU(const void* pData, int nLen);
