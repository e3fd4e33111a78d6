// libFuzzer target for the pack replies of one download in a temporary
// folder: the input's first two bytes give the size (1..65536), the text up
// to the first newline (at most 64 bytes) is the stored progress, and the
// rest is replies of an 8-byte seek (little-endian, any value) and a 2-byte
// length each. Whatever comes, the ".part" file never grows past the size.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plat/file.h"
#include "service/DownShaFile.h"

namespace {

class AnyLink : public IDownLink {
public:
    int64_t Now() override { return 1000000; }
    bool SendDownRequest(const NodePairs&) override { return true; }
};

const std::string& Folder() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/fuzz_down_packs_XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        return std::string(tmpl) + "/";
    }();
    return dir;
}

void Put(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 16)) return 0;
    static const std::string hash(64, 'a');
    const int64_t fileSize = 1 + (data[0] | (data[1] << 8));
    size_t at = 2;
    std::string progress;
    while (at < size && data[at] != '\n' && progress.size() < 64) progress += static_cast<char>(data[at++]);
    if (at < size && data[at] == '\n') ++at;
    const std::string part = Folder() + hash + ".part";
    Put(part, std::string(static_cast<size_t>(fileSize), 'z'));
    Put(Folder() + hash + ".txt", progress);
    CDownShaFileS::SetPreallocate(false);
    AnyLink link;
    CDownShaFileS table(Folder(), &link, {});
    auto d = table.GetDownFile(hash, fileSize);
    if (!d) abort();
    d->CheckDownFile();
    static const std::string bytes(65536, 'p');
    while (size - at >= 10) {
        int64_t seek = 0;
        for (int i = 0; i < 8; ++i) seek |= static_cast<int64_t>(data[at + i]) << (8 * i);
        const int len = data[at + 8] | (data[at + 9] << 8);
        at += 10;
        table.OnPack(CKxStringA(hash.c_str()), seek, bytes.data(), len);
        d->CheckDownFile();
    }
    struct stat st {};
    if (lstat(part.c_str(), &st) == 0 && st.st_size > fileSize) abort();
    unlink(part.c_str());
    unlink((Folder() + hash + ".txt").c_str());
    unlink((Folder() + hash).c_str());
    return 0;
}
