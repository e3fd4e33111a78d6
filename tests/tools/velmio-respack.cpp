// velmio-respack <folder> <out>: packs every file under folder into the
// page's resource pack out.
#include <cstdio>
#include <fstream>

#include "tests/tools/respack_build.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: velmio-respack <folder> <out>\n");
        return 2;
    }
    ResPackFiles files;
    if (!CollectResPackFolder(argv[1], &files)) {
        std::fprintf(stderr, "velmio-respack: cannot read %s\n", argv[1]);
        return 1;
    }
    const std::string pack = SealResPack(BuildResPackPlain(files));
    const std::string tmp = std::string(argv[2]) + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(pack.data(), std::streamsize(pack.size()));
        if (pack.empty() || !out.flush()) {
            std::remove(tmp.c_str());
            std::fprintf(stderr, "velmio-respack: cannot write %s\n", argv[2]);
            return 1;
        }
    }
    if (std::rename(tmp.c_str(), argv[2]) != 0) {
        std::remove(tmp.c_str());
        std::fprintf(stderr, "velmio-respack: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
