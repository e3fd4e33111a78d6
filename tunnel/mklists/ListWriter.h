// Writers of the built-in lists' bytes, shared by the velmio-mklists build
// tool, the tests and the benchmarks.
//
// Domain list (black list 104, white list 105), integers little-endian:
//   index     36 x u24: offset from the list's start of the bucket of first
//             character k ("0"-"9" then "a"-"z"); 0 for an empty bucket
//   buckets   in index order from offset 108: u16 N (>= 1), N x u16 offset of
//             each name from the bucket's start, then the N names, ascending
//             by their bytes, each ended by one NUL
// Home-region list (106): 8-byte records ascending by address, each u32
// network address and u32 mask, both little-endian in host order (first
// octet in the most significant byte).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace mklists {

// The bytes of a domain list holding names (any order; duplicates count
// once). Refused, with the reason in *error: an empty name, a first
// character outside 0-9a-z, a character outside "!" to "~" or in upper case,
// a bucket over 65,535 bytes, a list over 16 MiB.
bool BuildDomainList(std::vector<std::string> names, std::vector<uint8_t>* out, std::string* error);

// Splits inclusive address ranges (host order, any order, may touch or
// overlap) into the fewest CIDR blocks and writes them as home-region
// records, ascending.
void BuildRegionList(std::vector<std::pair<uint32_t, uint32_t>> ranges, std::vector<uint8_t>* out);

// Home-region records of CIDR blocks given as (address, prefix length) in
// host order, written as given after sorting. Refused: a length over 32, an
// address with bits outside its prefix.
bool BuildRegionBlocks(std::vector<std::pair<uint32_t, int>> blocks, std::vector<uint8_t>* out,
                       std::string* error);

// Reads a list text: one entry a line; blanks around it, empty lines and
// lines starting with "#" are skipped.
bool ReadListFile(const std::string& path, std::vector<std::string>* lines, std::string* error);

}  // namespace mklists
