// libFuzzer target for the readers of stored user configuration files and of
// channel.data.
//
// The input is taken as both file kinds. Checked on every input: a stored
// file gives exactly its size less 16 bytes (none for 16 or fewer), and
// writing that value again (up to its first NUL) reads back unchanged; a
// channel file never gives more bytes than it has.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "service/ClientInfo.h"
#include "service/ProcConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    const int n = static_cast<int>(size);
    // An exact-size heap copy, so that a read past the end is caught.
    char* copy = static_cast<char*>(malloc(size ? size : 1));
    if (size) memcpy(copy, data, size);

    const CKxStringA value = CProcConfig::ParseStoredFile(copy, n);
    if (value.GetLength() != (n > 16 ? n - 16 : 0)) abort();
    const std::string text(value.c_str());  // the writer takes a C string
    const int fillers[4] = {n & 0x7FFF, data && size ? data[0] : 0, 0x7FFF, 0};
    const std::string stored = CProcConfig::BuildStoredFile(text.c_str(), fillers);
    const CKxStringA back = CProcConfig::ParseStoredFile(stored.data(), static_cast<int>(stored.size()));
    if (text != back.c_str() || back.GetLength() != static_cast<int>(text.size())) abort();

    const CKxStringA channel = ParseChannelData(copy, n);
    if (channel.GetLength() > n) abort();
    free(copy);
    return 0;
}
