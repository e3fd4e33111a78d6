// Builder of the page's resource pack, the reader's inverse (the layout is in
// app/WkeResPack.h). It runs outside the program: the velmio-respack tool and
// the tests use it.
#pragma once

#include <string>
#include <utility>
#include <vector>

// (name, content) in index order.
using ResPackFiles = std::vector<std::pair<std::string, std::string>>;

// The unpacked pack of the files, their data laid out in index order.
std::string BuildResPackPlain(const ResPackFiles& files);

// The pack file of unpacked data: Compress without CRC, then TeaDecryptBuffer
// (8 rounds, the packed-file key) over all of it. Empty on failure.
std::string SealResPack(const std::string& plain);

// Every regular file under folder, named by its path below folder with "\"
// between levels, in name order. False when a folder or file cannot be read.
bool CollectResPackFolder(const std::string& folder, ResPackFiles* files);
