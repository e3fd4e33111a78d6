// The downloads' side of the command channel in the main process: 112 and
// 113 (and 114's download half), each carrying "sha:" A ":" B.
#pragma once

#include <string>

#include "service/DownShaFile.h"

inline constexpr int kCmdDownShaFile = 112;
inline constexpr int kCmdDownShaState = 113;
inline constexpr int kCmdUpdataShaFile = 114;

// The text "sha:" A ":" B (a trailing NUL dropped): A and B; false when
// either separator is missing.
bool SplitShaCommand(const std::string& data, std::string* pA, std::string* pB);

// 112: A a SHA-256 text, B the size in decimal (1..2147483647; anything else
// is refused and logged). The download is made when absent; a complete one
// reports 129; then its missing packs are asked.
void OnCmdDownShaFile(CDownShaFileS* pTable, const std::string& data);
// 113: the same lookup; 129 only.
void OnCmdDownShaState(CDownShaFileS* pTable, const std::string& data);

// Makes the process's table (the product folder, the node manager, the page
// through CMainHideWnd::SendToWeb), hands it to the manager and fills 112
// and 113.
void InstallDownCommands();
