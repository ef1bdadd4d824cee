#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "stick/iso/iso.h"
#include "util/context.h"
#include "util/error.h"

namespace vesk {

// SHA-256 (lowercase hex) of the bytes written for each image path.
using Sums = std::unordered_map<std::string, std::string>;

// Bytes done over the whole run, its total, and the image path at hand.
using CopyProgress = std::function<void(int64_t done, int64_t total, const std::string& path)>;

// Writes every file of the image under `target`, hashing each chunk as it
// is written: the image is read once.
Expected<Sums> CopyTo(const Context& ctx, const ISO& iso, const std::string& target, const CopyProgress& progress);

// Opens a copied file for reading it back past the system's cache.
using OpenUncached = std::function<Expected<std::unique_ptr<Reader>>(const std::string& path)>;

// Reads every copied file back through `open`, to its end, and compares it
// with the digest taken while copying. The first mismatch ends it.
Status VerifyCopy(const Context& ctx, const OpenUncached& open, const std::string& target,
                  const std::vector<ISOFile>& files, const Sums& sums, int64_t total, const CopyProgress& progress);

// Empties a directory except "System Volume Information" (any case), going
// on past failures and reporting all of them together.
Status ClearDir(const std::string& dir);

} // namespace vesk
