// velmio-mklists: the build tool that makes the built-in lists.
//
//   velmio-mklists [--black FILE] [--white FILE]
//                  [--geoip GeoIP.dat --country CC | --region-cidr FILE]
//                  --out-dir DIR [--embed SOURCE.cpp]
//
// Writes DIR/104 (black list), DIR/105 (white list) and DIR/106 (home-region
// list) for the inputs given; the list files hold a domain or an "a.b.c.d/n"
// block a line. The home-region list can instead come from a country
// database: every range of country CC, cut into CIDR blocks. With --embed
// (all three inputs needed) it also writes a C++ source holding the three
// lists as byte arrays, the client's built-in lists. Any refusal of the
// format ends the tool with status 1 and names the entry.
#include <GeoIP.h>
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tunnel/mklists/ListWriter.h"

namespace {

int Fail(const std::string& why) {
    std::fprintf(stderr, "velmio-mklists: %s\n", why.c_str());
    return 1;
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

bool ReadGeoIp(const std::string& path, const std::string& country,
               std::vector<std::pair<uint32_t, uint32_t>>* ranges, std::string* error) {
    GeoIP* gi = GeoIP_open(path.c_str(), GEOIP_MEMORY_CACHE);
    if (!gi) {
        *error = "cannot open the country database " + path;
        return false;
    }
    uint64_t ip = 0;
    while (ip <= 0xFFFFFFFFu) {
        char text[INET_ADDRSTRLEN];
        in_addr a{htonl(static_cast<uint32_t>(ip))};
        inet_ntop(AF_INET, &a, text, sizeof text);
        char** range = GeoIP_range_by_ip(gi, text);
        in_addr lo{}, hi{};
        bool ok = range && range[0] && range[1] && inet_pton(AF_INET, range[0], &lo) == 1 &&
                  inet_pton(AF_INET, range[1], &hi) == 1 && ntohl(hi.s_addr) >= ip;
        if (!ok) {
            if (range) GeoIP_range_by_ip_delete(range);
            GeoIP_delete(gi);
            *error = "the country database gave no range at " + std::string(text);
            return false;
        }
        uint32_t first = ntohl(lo.s_addr), last = ntohl(hi.s_addr);
        const char* cc = GeoIP_country_code_by_ipnum(gi, first);
        if (cc && country == cc) ranges->emplace_back(first, last);
        GeoIP_range_by_ip_delete(range);
        ip = uint64_t{last} + 1;
    }
    GeoIP_delete(gi);
    return true;
}

bool ReadBlocks(const std::string& path, std::vector<std::pair<uint32_t, int>>* blocks, std::string* error) {
    std::vector<std::string> lines;
    if (!mklists::ReadListFile(path, &lines, error)) return false;
    for (const std::string& line : lines) {
        size_t slash = line.find('/');
        in_addr a{};
        char* end = nullptr;
        long length = slash == std::string::npos ? -1 : std::strtol(line.c_str() + slash + 1, &end, 10);
        if (slash == std::string::npos || inet_pton(AF_INET, line.substr(0, slash).c_str(), &a) != 1 ||
            !end || *end || length < 0 || length > 32) {
            *error = "\"" + line + "\" is not an a.b.c.d/n block";
            return false;
        }
        blocks->emplace_back(ntohl(a.s_addr), static_cast<int>(length));
    }
    return true;
}

bool WriteEmbed(const std::string& path, const std::map<int, std::vector<uint8_t>>& lists) {
    std::ofstream out(path, std::ios::trunc);
    out << "// Made by velmio-mklists at build time; not edited by hand.\n"
           "#include \"tunnel/DomainLists.h\"\n\nnamespace {\n";
    for (const auto& [id, bytes] : lists) {
        out << "alignas(4) const unsigned char kMem" << id << "[] = {";
        for (size_t i = 0; i < bytes.size(); ++i)
            out << (i ? "," : "") << (i % 20 ? "" : "\n") << static_cast<int>(bytes[i]);
        // A zero-length array is not C++; the size below says what counts.
        out << (bytes.empty() ? "0" : "") << "};\n";
    }
    out << "}  // namespace\n\nMemResourceBytes BuiltInMemResource(int nId) {\n    switch (nId) {\n";
    for (const auto& [id, bytes] : lists)
        out << "    case " << id << ": return {kMem" << id << ", " << bytes.size() << "};\n";
    out << "    default: return {nullptr, 0};\n    }\n}\n";
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> opt;
    for (int i = 1; i < argc; ++i) {
        std::string key = argv[i];
        if (key.rfind("--", 0) != 0 || i + 1 >= argc) return Fail("usage: see the head of mklists.cpp");
        opt[key.substr(2)] = argv[++i];
    }
    if (!opt.count("out-dir")) return Fail("--out-dir is needed");
    std::string dir = opt["out-dir"] + "/";
    std::map<int, std::vector<uint8_t>> lists;
    std::string error;

    for (auto [key, id] : {std::pair<const char*, int>{"black", 104}, {"white", 105}}) {
        if (!opt.count(key)) continue;
        std::vector<std::string> names;
        if (!mklists::ReadListFile(opt[key], &names, &error) ||
            !mklists::BuildDomainList(names, &lists[id], &error))
            return Fail(opt[key] + ": " + error);
    }
    if (opt.count("geoip")) {
        std::string country = opt.count("country") ? opt["country"] : "CN";
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
        if (!ReadGeoIp(opt["geoip"], country, &ranges, &error)) return Fail(error);
        if (ranges.empty()) return Fail("the country database has no range of " + country);
        mklists::BuildRegionList(ranges, &lists[106]);
    } else if (opt.count("region-cidr")) {
        std::vector<std::pair<uint32_t, int>> blocks;
        if (!ReadBlocks(opt["region-cidr"], &blocks, &error) ||
            !mklists::BuildRegionBlocks(blocks, &lists[106], &error))
            return Fail(opt["region-cidr"] + ": " + error);
    }

    for (const auto& [id, bytes] : lists)
        if (!WriteBytes(dir + std::to_string(id), bytes))
            return Fail("cannot write " + dir + std::to_string(id));
    if (opt.count("embed")) {
        if (lists.size() != 3) return Fail("--embed needs the black, white and home-region inputs");
        if (!WriteEmbed(opt["embed"], lists)) return Fail("cannot write " + opt["embed"]);
    }
    return 0;
}
