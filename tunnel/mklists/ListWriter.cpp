// The list writers: names sorted into buckets, ranges cut into CIDR blocks.
#include "tunnel/mklists/ListWriter.h"

#include <algorithm>
#include <fstream>

namespace mklists {

namespace {

constexpr size_t kIndexSize = 36 * 3;
constexpr size_t kMaxBucket = 65535;
constexpr size_t kMaxList = size_t{1} << 24;

int BucketOf(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return 10 + (c - 'a');
    return -1;
}

void PutU16(std::vector<uint8_t>* out, size_t at, size_t v) {
    (*out)[at] = static_cast<uint8_t>(v);
    (*out)[at + 1] = static_cast<uint8_t>(v >> 8);
}

void PutU32(std::vector<uint8_t>* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutRecord(std::vector<uint8_t>* out, uint32_t addr, int length) {
    PutU32(out, addr);
    PutU32(out, length ? ~uint32_t{0} << (32 - length) : 0);
}

}  // namespace

bool BuildDomainList(std::vector<std::string> names, std::vector<uint8_t>* out, std::string* error) {
    for (const std::string& n : names) {
        if (n.empty()) {
            *error = "an empty name";
            return false;
        }
        if (BucketOf(n[0]) < 0) {
            *error = "\"" + n + "\": the first character is not 0-9 or a-z";
            return false;
        }
        for (char c : n) {
            if (c < '!' || c > '~' || (c >= 'A' && c <= 'Z')) {
                *error = "\"" + n + "\": a character outside ! to ~, or in upper case";
                return false;
            }
        }
    }
    // Byte order, a shorter name before a longer one it begins.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());

    out->assign(kIndexSize, 0);
    size_t i = 0;
    for (int bucket = 0; bucket < 36; ++bucket) {
        size_t first = i;
        while (i < names.size() && BucketOf(names[i][0]) == bucket) ++i;
        size_t count = i - first;
        if (!count) continue;
        size_t start = out->size();
        size_t bytes = 2 + 2 * count;
        for (size_t k = first; k < i; ++k) bytes += names[k].size() + 1;
        if (bytes > kMaxBucket) {
            *error = "bucket \"" + std::string(1, names[first][0]) + "\" would hold " +
                     std::to_string(bytes) + " bytes, over 65535";
            return false;
        }
        if (start + bytes > kMaxList) {
            *error = "the list would be over 16 MiB";
            return false;
        }
        (*out)[3 * bucket] = static_cast<uint8_t>(start);
        (*out)[3 * bucket + 1] = static_cast<uint8_t>(start >> 8);
        (*out)[3 * bucket + 2] = static_cast<uint8_t>(start >> 16);
        out->resize(start + 2 + 2 * count);
        PutU16(out, start, count);
        for (size_t k = first; k < i; ++k) {
            PutU16(out, start + 2 + 2 * (k - first), out->size() - start);
            out->insert(out->end(), names[k].begin(), names[k].end());
            out->push_back(0);
        }
    }
    return true;
}

void BuildRegionList(std::vector<std::pair<uint32_t, uint32_t>> ranges, std::vector<uint8_t>* out) {
    out->clear();
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<uint64_t, uint64_t>> merged;
    for (auto [lo, hi] : ranges) {
        if (lo > hi) continue;
        if (!merged.empty() && lo <= merged.back().second + 1)
            merged.back().second = std::max<uint64_t>(merged.back().second, hi);
        else
            merged.emplace_back(lo, hi);
    }
    for (auto [lo, hi] : merged) {
        // The largest aligned block that starts at lo and stays inside.
        while (lo <= hi) {
            int length = 32;
            while (length > 0) {
                uint64_t size = uint64_t{1} << (32 - (length - 1));
                if (lo % size != 0 || lo + size - 1 > hi) break;
                --length;
            }
            PutRecord(out, static_cast<uint32_t>(lo), length);
            lo += uint64_t{1} << (32 - length);
        }
    }
}

bool BuildRegionBlocks(std::vector<std::pair<uint32_t, int>> blocks, std::vector<uint8_t>* out,
                       std::string* error) {
    out->clear();
    for (auto [addr, length] : blocks) {
        if (length < 0 || length > 32) {
            *error = "a prefix length outside 0 to 32";
            return false;
        }
        uint32_t mask = length ? ~uint32_t{0} << (32 - length) : 0;
        if (addr & ~mask) {
            *error = "an address with bits outside its prefix";
            return false;
        }
    }
    std::sort(blocks.begin(), blocks.end());
    for (auto [addr, length] : blocks) PutRecord(out, addr, length);
    return true;
}

bool ReadListFile(const std::string& path, std::vector<std::string>* lines, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot open " + path;
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        size_t a = line.find_first_not_of(" \t\r");
        if (a == std::string::npos || line[a] == '#') continue;
        size_t b = line.find_last_not_of(" \t\r");
        lines->push_back(line.substr(a, b - a + 1));
    }
    return true;
}

}  // namespace mklists
