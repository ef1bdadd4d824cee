#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/run.h"

namespace vesk::test {

// A tree of files, folders, links and pipes to be made into an ISO image.
// Paths are relative, "/"-separated; parent folders are created as needed.
class IsoTree {
public:
    IsoTree& file(const std::string& path, const std::string& content);
    // A file of `size` zero bytes, stored sparsely while the image is built.
    IsoTree& zeros(const std::string& path, int64_t size);
    IsoTree& dir(const std::string& path);
    IsoTree& symlink(const std::string& path, const std::string& target);
    IsoTree& fifo(const std::string& path);
    // Removes an entry added before (e.g. one of installer()'s files).
    IsoTree& remove(const std::string& path);

    // The four files every installer image must hold, with small contents,
    // and ".disk/info" ending in "20261005-09:29".
    static IsoTree installer();

    enum class Kind { file, zeros, dir, symlink, fifo };
    struct Node {
        std::string path;
        Kind kind;
        std::string content; // file content or link target
        int64_t size = 0;
    };
    const std::vector<Node>& nodes() const { return nodes_; }

private:
    std::vector<Node> nodes_;
};

enum class IsoNames {
    rockRidgeJoliet, // the usual: Rock Ridge names and types, plus a Joliet tree
    rockRidge,       // Rock Ridge only
    rockRidgeMoved,  // Rock Ridge only, folders deeper than 8 levels moved aside as older tools do
    joliet,          // Joliet names only, no Rock Ridge
    plain,           // ISO 9660 identifiers only (upper case, 8.3)
};

// Runs the image tool; when it dies of a signal (xorriso has crashed on a
// fresh machine), runs it once more. The result holds the output of every try.
Run runImageTool(const std::vector<std::string>& argv);

// Builds an image of the tree at `out` with xorriso; throws with xorriso's
// output when it fails. Extra mkisofs-style options go to xorriso as given.
std::filesystem::path buildISO(const IsoTree& tree, const std::filesystem::path& out,
                               IsoNames names = IsoNames::rockRidgeJoliet, const std::vector<std::string>& extra = {});

} // namespace vesk::test
