// The built-in lists of the tunnel process and the verdict on a host name.
//
// Three lists are built in: 104, the black list (names resolved through the
// relay); 105, the white list (names resolved by the machine's resolver);
// 106, the home-region address blocks (read by the address table). Their
// bytes are made at build time (tunnel/mklists/ListWriter.h gives the
// format). When $VELMIO_MEM_DIR/104 (105, 106) exists, its bytes replace
// the built-in ones; such a domain list is checked once as it is loaded and
// left empty when its offsets, names or order are unsound.
//
// The lookups work in place on a list's bytes: no allocation and no copy of
// the name. Names are compared without regard to ASCII case; stored names
// are lower case.
#pragma once

#include <cstddef>

#include "kxLib/kxMemBuffer.h"

// Selectors of LoadMemResource.
inline constexpr int MEM_BLACK_LIST = 1;   // list 104
inline constexpr int MEM_WHITE_LIST = 2;   // list 105
inline constexpr int MEM_REGION_LIST = 3;  // list 106

struct MemResourceBytes {
    const unsigned char* pData;
    size_t nSize;
};

// The bytes built into the executable for list nId (104, 105, 106); null
// and 0 for any other. Made by velmio-mklists.
MemResourceBytes BuiltInMemResource(int nId);

// Fills buffer with one list: selector 1 gives 104, 2 gives 105, 3 gives
// 106; any other leaves it empty. Size and position 0 first; position 0
// after.
void LoadMemResource(CKxMemBuffer& buffer, int nSelector);

// The verdict on a NUL-terminated host name: 1 on the white list, -1 on the
// black list, 0 on neither (and for a null name). Up to three suffixes are
// tried, shorter ones first: the last two, three and four labels, the whole
// name when it has fewer than five; the white list is searched first.
// Either list may be null (an empty list).
int CheckDomainLists(const unsigned char* pBlackList, const unsigned char* pWhiteList, const char* pszName);

// 0 when the name is in the list, nonzero otherwise (also for a null list
// or name).
int DomainBucketFind(const unsigned char* pList, const char* pszName);

// Whether n bytes form a domain list the lookups can walk: the index and
// every bucket, name offset and name inside the bytes, every name starting
// with its bucket's character, in lower case, the names of a bucket strictly
// ascending.
bool IsDomainListSound(const unsigned char* p, size_t n);
