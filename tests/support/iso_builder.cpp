/*
 * Builds ISO images for tests from a list of entries. IsoTree's chaining methods add or drop nodes
 * in call order. buildISO lays those nodes out as real files, folders, links and pipes in a
 * staging folder, then runs xorriso over it. The naming mode chooses which name trees xorriso
 * writes, and runImageTool runs the tool again once if it is killed by a signal.
 */
#include "support/iso_builder.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/run.h"
#include "support/temp_dir.h"

namespace vesk::test {

namespace fs = std::filesystem;

IsoTree& IsoTree::file(const std::string& path, const std::string& content) {
    nodes_.push_back({path, Kind::file, content});
    return *this;
}

IsoTree& IsoTree::zeros(const std::string& path, int64_t size) {
    nodes_.push_back({path, Kind::zeros, "", size});
    return *this;
}

IsoTree& IsoTree::dir(const std::string& path) {
    nodes_.push_back({path, Kind::dir, ""});
    return *this;
}

IsoTree& IsoTree::symlink(const std::string& path, const std::string& target) {
    nodes_.push_back({path, Kind::symlink, target});
    return *this;
}

IsoTree& IsoTree::fifo(const std::string& path) {
    nodes_.push_back({path, Kind::fifo, ""});
    return *this;
}

IsoTree& IsoTree::remove(const std::string& path) {
    // Drops every node with exactly this path, duplicates included; a path that is not present
    // leaves the tree unchanged, and nodes added under a removed folder's path stay.
    std::erase_if(nodes_, [&](const Node& n) { return n.path == path; });
    return *this;
}

IsoTree IsoTree::installer() {
    IsoTree t;
    t.file("live/filesystem.squashfs", std::string(5000, 's'))
        .file("EFI/boot/bootx64.efi", "MZ efi loader")
        .file("boot/grub/grub.cfg", "menuentry \"Vesk Local\" {}\n")
        .file(".disk/info", "Vesk Local 0.7 \"Oven\" - amd64 20261005-09:29\n");
    return t;
}

Run runImageTool(const std::vector<std::string>& argv) {
    Run r = runCommand(argv);
    // Only a death by signal leads to the second run; a normal nonzero exit is returned at once.
    // The result's status comes from the second try, while out and err hold the text of both
    // tries.
    if (r.signal == 0) return r;
    Run again = runCommand(argv);
    again.out = r.out + again.out;
    again.err = fmt::format("{}(killed by signal {}; tried once more)\n{}", r.err, r.signal, again.err);
    if (again.signal) again.err += fmt::format("(killed by signal {})\n", again.signal);
    return again;
}

fs::path buildISO(const IsoTree& tree, const fs::path& out, IsoNames names, const std::vector<std::string>& extra) {
    TempDir stage;
    fs::path root = stage / "root";
    fs::create_directories(root);
    for (const auto& n : tree.nodes()) {
        fs::path p = root / n.path;
        // A folder node creates itself; every other kind only needs its parent, so entries can be
        // listed without adding their folders first.
        fs::create_directories(n.kind == IsoTree::Kind::dir ? p : p.parent_path());
        switch (n.kind) {
        case IsoTree::Kind::file:
            writeFile(p, n.content);
            break;
        case IsoTree::Kind::zeros: {
            // Creating an empty file and then growing it leaves a sparse hole, so a large size
            // costs no disk space while staging.
            std::ofstream(p, std::ios::binary | std::ios::trunc).close();
            fs::resize_file(p, static_cast<uintmax_t>(n.size));
            break;
        }
        case IsoTree::Kind::dir:
            break;
        case IsoTree::Kind::symlink:
            fs::create_symlink(n.content, p);
            break;
        case IsoTree::Kind::fifo:
            if (::mkfifo(p.c_str(), 0644) != 0) throw std::runtime_error("mkfifo " + p.string());
            break;
        }
    }
    std::vector<std::string> argv = {"xorriso"};
    // deep_paths_off is a native xorriso setting, so it goes before -as mkisofs; with it, deep
    // Rock Ridge folders are moved aside.
    if (names == IsoNames::rockRidgeMoved) argv.insert(argv.end(), {"-compliance", "deep_paths_off"});
    argv.insert(argv.end(), {"-as", "mkisofs", "-quiet", "-o", out.string()});
    switch (names) {
    case IsoNames::rockRidgeJoliet:
        argv.insert(argv.end(), {"-R", "-J", "-joliet-long"});
        break;
    case IsoNames::rockRidge:
    case IsoNames::rockRidgeMoved:
        argv.push_back("-R");
        break;
    case IsoNames::joliet:
        argv.insert(argv.end(), {"--norock", "-J", "-joliet-long"});
        break;
    case IsoNames::plain:
        argv.push_back("--norock");
        break;
    }
    // Extra options come after the naming options and before the source folder, which stays the
    // last argument.
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(root.string());
    Run r = runImageTool(argv);
    // A run that ended by a signal also has status -1, so it throws here too.
    if (r.status != 0) throw std::runtime_error("xorriso failed: " + r.out + r.err);
    // The staging folder is removed when stage goes out of scope; the image at out lies outside it
    // and survives.
    return out;
}

} // namespace vesk::test
