// CProcConfig: the stored user configuration, texts the page keeps by kind
// (node lists, the language, the service area), one enciphered file per kind.
//
// Folders: the product folder; its "config/" subfolder (created by the
// constructor), where saves go; the executable's "data/" folder with the
// installed defaults, only read.
//
// File name of a kind: the kind's bytes padded with ")" to a multiple of 8,
// run through TeaDecryptBuffer (32 rounds, first 16 bytes of the name key),
// written as upper-case hex: 16 digits for a kind of 1 to 8 bytes, 32 for 9
// to 16. An empty kind names no file.
//
// File content: "%04X%04X" of two rand() values, the value's bytes, "%04X%04X"
// of two more, all run through TeaEncryptBuffer (32 rounds, first 16 bytes of
// the stored-file key). A reader deciphers and takes the bytes from 8 to 8
// before the end; a file of 16 bytes or fewer holds the empty value. There is
// no checksum: a damaged file reads as whatever lies between.
//
// Kinds with their own rules (any other is read from config/, else data/,
// else the caller's default):
//   "all_nodes_base"  data/ only, under the file name of "all_nodes"
//   "all_nodes"       config/, else data/, else the caller's default
//   "langs"           config/ only, else GetDefaultLanguage()
//   "area"            config/, else data/, else GetDefaultArea(default)
// A read that found at least one byte, and every save, is cached for the life
// of the object; a default is not, so a file stored later is seen at once.
#pragma once

#include <netinet/in.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kxLib/kxString.h"
#include "kxLib/kxThread.h"

// Sends a command with its data to the main process; true when delivered.
using ProcConfigSendFn = std::function<bool(int nCmd, const void* pData, int nLen)>;

// Command that carries a saved language to the main process.
constexpr int PROC_CONFIG_CMD_LANG = 115;

class CProcConfig {
public:
    // The process's instance: made on first use (thread-safe), never freed.
    static CProcConfig* GetInstance();

    // Folders from the product folder and the executable's folder; makes
    // the configuration folder when missing.
    CProcConfig();
    // Given folders (each with a trailing "/"), for tests; makes configDir.
    CProcConfig(const CKxStringW& productDir, const CKxStringW& configDir, const CKxStringW& dataDir);
    CProcConfig(const CProcConfig&) = delete;
    CProcConfig& operator=(const CProcConfig&) = delete;

    // Where a saved "langs" is sent (command 115); none: not sent.
    void SetSendToMain(ProcConfigSendFn fn);

    // The value of a kind (rules above). Null texts count as empty.
    CKxStringA ReadUserConfig(const char* pszKind, const char* pszDefault);
    // Caches the value; for "langs" sends 115 with the language (the value,
    // or GetDefaultLanguage() when empty) and its NUL; an empty value then
    // removes the stored file, another one replaces it whole (a reader in
    // another process sees the old file or the new one, never a part). An
    // empty kind is only cached.
    void SaveUserConfig(const char* pszKind, const char* pszValue);
    // Sets the cached value of a kind without writing or sending anything:
    // the main process's cache follows a language the web view saved.
    void SetCachedUserConfig(const char* pszKind, const char* pszValue);

    // Removes the whole product folder, unless its path has 8 characters or
    // fewer, or it is "/", the home folder or one of its ancestors.
    void DeleteConfigs();

    const CKxStringW& ProductDir() const { return m_strProductDir; }
    const CKxStringW& ConfigDir() const { return m_strConfigDir; }
    const CKxStringW& DataDir() const { return m_strDataDir; }

    // The file name of a kind (see above); empty for an empty kind.
    static CKxStringA GetConfigFileName(const char* pszKind);
    // A stored file of value with the four filler numbers (each 0..32767).
    static std::string BuildStoredFile(const char* pszValue, const int fillers[4]);
    // The value a stored file's bytes hold.
    static CKxStringA ParseStoredFile(const void* pData, int nLen);

    // "cn" when the locale (the first non-empty of LC_ALL, LC_MESSAGES, LANG)
    // is Chinese of China or Taiwan, else "en".
    static CKxStringA GetDefaultLanguage();
    // The same decision for one locale text ("zh_CN.UTF-8", "zh_TW", ...).
    static CKxStringA DefaultLanguageForLocale(const char* pszLocale);
    // "un", "cn" or pszDefault: asks the area resolvers (see below) and
    // waits up to 500 ms for the first answer.
    static CKxStringA GetDefaultArea(const char* pszDefault);

private:
    // Reads the first existing file of the kind's folders into bytes;
    // false when none could be read.
    bool ReadStored(const CKxStringA& kind, std::string* bytes) const;
    bool WriteStored(const CKxStringA& name, const std::string& bytes) const;

    std::map<CKxStringA, CKxStringA> m_mapCache;
    CKxStringW m_strProductDir;
    CKxStringW m_strConfigDir;
    CKxStringW m_strDataDir;
    CKxSingleLock m_lock;      // the cache and the sender
    CKxSingleLock m_lockSave;  // one save at a time, so the file follows the cache
    ProcConfigSendFn m_fnSendToMain;
};

// ---- default-area probe -------------------------------------------------------

// The resolvers the area probe asks: the list given here when one was set
// (an empty list clears it), else VELMIO_AREA_RESOLVERS when set, else the
// built-in list. A variable that does not parse gives no resolver at all, so
// the probe returns the caller's default.
void SetAreaResolvers(const std::vector<sockaddr_in>& list);
void ClearAreaResolvers();
std::vector<sockaddr_in> GetAreaResolvers();
// One to four "a.b.c.d:port" items separated by commas (blanks allowed
// around them); false for anything else.
bool ParseAreaResolvers(const char* pszText, std::vector<sockaddr_in>* out);
// What a datagram from `from` says: 0 it is the first resolver ("un"), 1
// another resolver ("cn"), -1 no resolver (skipped).
int AreaFromSender(const std::vector<sockaddr_in>& resolvers, const sockaddr_in& from);
// The probe itself: one socket on any port sends the query to each resolver
// in order and waits up to nWaitMs (one deadline) for an answer from one of
// them; "un", "cn", or pszDefault.
CKxStringA ProbeArea(const std::vector<sockaddr_in>& resolvers, int nWaitMs, const char* pszDefault);

// ---- removal ------------------------------------------------------------------

// Whether DeleteConfigs may remove the product folder `product` (absolute,
// links resolved, no trailing "/") for the home folder `home` (the same
// form; empty when unknown): not "/", not home, not a folder that holds it.
bool CanDeleteProductDir(const std::string& product, const std::string& home);

// Removes a folder and everything in it without following links (a link is
// removed, its target never touched). 1 when the folder is gone or was never
// there; 0 when anything was left (the walk then ends; nothing is tried twice).
int DeleteFolderTree(const CKxStringW& path);
