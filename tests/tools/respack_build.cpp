// Builder of the page's resource pack.
#include "tests/tools/respack_build.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "kxLib/kxConstants.h"
#include "kxLib/kxMemBuffer.h"
#include "kxLib/kxTea.h"

namespace {

void PutU32(std::string* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(char(v >> (8 * i)));
}

void PutName(std::string* out, const std::string& name) {
    if (name.size() < 0xFFFF) {
        out->push_back(char(name.size()));
        out->push_back(char(name.size() >> 8));
    } else {
        out->append("\xff\xff", 2);
        PutU32(out, uint32_t(name.size()));
    }
    out->append(name);
}

}  // namespace

std::string BuildResPackPlain(const ResPackFiles& files) {
    std::string index;
    std::string data;
    for (const auto& [name, content] : files) {
        PutName(&index, name);
        PutU32(&index, uint32_t(data.size()));
        PutU32(&index, uint32_t(content.size()));
        data += content;
    }
    std::string out;
    PutU32(&out, kx::kResPackSignature);
    PutU32(&out, uint32_t(4 + index.size()));
    PutU32(&out, 0);
    return out + index + data;
}

std::string SealResPack(const std::string& plain) {
    CKxMemBuffer buf;
    if (!plain.empty()) {
        if (!buf.Alloc(int(plain.size()))) return {};
        std::memcpy(buf.GetData(), plain.data(), plain.size());
    }
    if (!buf.Compress(0)) return {};
    TeaDecryptBuffer(buf.GetData(), buf.GetSize(), kx::kPackedFileKey, 1);
    return std::string(reinterpret_cast<const char*>(buf.GetData()), size_t(buf.GetSize()));
}

bool CollectResPackFolder(const std::string& folder, ResPackFiles* files) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path root(folder);
    std::vector<fs::path> paths;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) paths.push_back(it->path());
    if (ec) return false;
    ResPackFiles out;
    for (const fs::path& p : paths) {
        std::string name = p.lexically_relative(root).generic_string();
        std::replace(name.begin(), name.end(), '/', '\\');
        std::ifstream in(p, std::ios::binary);
        if (!in) return false;
        out.emplace_back(std::move(name), std::string(std::istreambuf_iterator<char>(in), {}));
        if (in.bad()) return false;
    }
    std::sort(out.begin(), out.end());
    *files = std::move(out);
    return true;
}
