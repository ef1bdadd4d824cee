// The installer image reader against images made by xorriso and by hand.
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "stick/iso/iso.h"
#include "stick/iso/text.h"
#include "support/iso_builder.h"
#include "support/raw_iso.h"
#include "support/run.h"
#include "support/temp_dir.h"

using namespace vesk;
using namespace vesk::test;

namespace {

using Listing = std::vector<std::pair<std::string, int64_t>>;

// Sorts a copy, so listings can be compared whatever order they were produced in.
Listing sorted(Listing l) {
    std::sort(l.begin(), l.end());
    return l;
}

// Keeps the reader's walk order.
Listing listing(const ISO& iso) {
    Listing l;
    for (const auto& f : iso.Files)
        l.emplace_back(f.Path, f.Size);
    return l;
}

// Regular files as libarchive's reader sees them.
Listing bsdtarListing(const std::filesystem::path& image) {
    // `bsdtar -tv` prints ls-style lines. Lines starting with '-' are regular files; folders and
    // other entries are skipped.
    vesk::test::Run r = runCommand({"bsdtar", "-tvf", image.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    Listing l;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] != '-') continue;
        // mode links uid gid size month day time name
        size_t pos = 0;
        std::string size;
        // Skips eight fields, keeping field 4 as the size. find_first_not_of skips runs of padding
        // spaces, and `pos` ends on the single space before the name, so `substr(pos + 1)` keeps
        // names that contain spaces.
        for (int field = 0; field < 8; ++field) {
            pos = line.find_first_not_of(' ', pos);
            size_t end = line.find(' ', pos);
            if (field == 4) size = line.substr(pos, end - pos);
            pos = end;
        }
        l.emplace_back(line.substr(pos + 1), std::stoll(size));
    }
    return l;
}

// Regular files as xorriso reads its own image back (libarchive refuses moved folders).
Listing xorrisoListing(const std::filesystem::path& image) {
    // xorriso's `lsdl` prints one ls-style line per regular file, with the path quoted and
    // starting with '/'.
    vesk::test::Run r =
        runCommand({"xorriso", "-indev", image.string(), "-find", "/", "-type", "f", "-exec", "lsdl", "--"});
    EXPECT_EQ(r.status, 0) << r.err;
    Listing l;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        // The " '/" marks where the quoted path starts. For a line ending " '/zero'",
        // `substr(quote + 3, size - quote - 4)` drops the leading " '/" and the closing quote,
        // leaving "zero".
        auto quote = line.find(" '/");
        if (line.empty() || line[0] != '-' || quote == std::string::npos) continue;
        std::istringstream fields(line.substr(0, quote));
        std::string mode, links, uid, gid;
        int64_t size = 0;
        // Reads mode, links, uid and gid, then the size.
        fields >> mode >> links >> uid >> gid >> size;
        l.emplace_back(line.substr(quote + 3, line.size() - quote - 4), size);
    }
    return l;
}

std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Adds names that stress each naming: long names with spaces and non-ASCII letters, deep nesting,
// no extension, an empty file, an empty folder and a character outside the BMP.
IsoTree richTree() {
    IsoTree t = IsoTree::installer();
    t.file("vesk-version.txt", "v0.7\n")
        .file("boot/grub/vesk-bios.img", std::string(2048, 'b'))
        .dir("empty/inner")
        .file("zero", "")
        .file("Long folder name with spaces/ünïcode file name that is rather long, indeed.txt", "x")
        .file("a/b/c/d/e/f/g/h/i/j/k/deep.txt", "deep")
        .file("README", "no extension")
        .file("smile 🙂 ü.txt", "utf-16 pairs in Joliet");
    return t;
}

} // namespace

// Every naming the reader knows, checked against an independent reader.
TEST(ISOReader, ListingMatchesBsdtarForEveryNaming) {
    TempDir dir;
    // Each naming the builder offers. Deep folders moved aside are compared with xorriso's own
    // listing instead of bsdtar's.
    const std::pair<IsoNames, const char*> cases[] = {{IsoNames::rockRidgeJoliet, "rr+joliet"},
                                                      {IsoNames::rockRidge, "rr"},
                                                      {IsoNames::rockRidgeMoved, "rr, deep folders moved"},
                                                      {IsoNames::joliet, "joliet"},
                                                      {IsoNames::plain, "plain"}};
    for (auto [names, label] : cases) {
        SCOPED_TRACE(label);
        auto path = buildISO(richTree(), dir / (std::string(label) + ".iso"), names);
        auto iso = openImage(path.string());
        ASSERT_TRUE(iso) << iso.error().message();
        EXPECT_EQ(sorted(listing(*iso)),
                  sorted(names == IsoNames::rockRidgeMoved ? xorrisoListing(path) : bsdtarListing(path)));
        int64_t sum = 0;
        for (const auto& f : iso->Files)
            sum += f.Size;
        // Total is the plain sum of file sizes, with no rounding.
        EXPECT_EQ(iso->Total, sum);
        if (names == IsoNames::plain) {
            // Upper-case 8.3 identifiers, no ";1", no trailing "." on README.
            EXPECT_TRUE(std::count(iso->Files.begin(), iso->Files.end(), ISOFile{"README", 12}));
            // openImage lists any readable image, but OpenISO also requires the installer's files.
            // Plain identifiers are upper-case, so live/filesystem.squashfs is not found.
            auto opened = OpenISO(path.string());
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().message(),
                      "this ISO is not a Vesk Local installer (missing live/filesystem.squashfs)");
        } else {
            // 5000 is the squashfs size in the installer tree; 1, 4 and 0 are the lengths of the
            // contents richTree gave these files.
            Listing want = {{"live/filesystem.squashfs", 5000},
                            {"Long folder name with spaces/ünïcode file name that is rather long, indeed.txt", 1},
                            {"a/b/c/d/e/f/g/h/i/j/k/deep.txt", 4},
                            {"zero", 0}};
            Listing got = listing(*iso);
            for (const auto& w : want)
                EXPECT_TRUE(std::count(got.begin(), got.end(), w)) << w.first;
            auto opened = OpenISO(path.string());
            ASSERT_TRUE(opened) << opened.error().message();
            EXPECT_EQ(opened->Version(), "v0.7");
            EXPECT_TRUE(opened->HasBIOSBoot());
            EXPECT_EQ(text(*opened->ReadFile("boot/grub/grub.cfg")), "menuentry \"Vesk Local\" {}\n");
            EXPECT_TRUE(opened->ReadFile("zero")->empty());
            // Close succeeds once the image has been read.
            EXPECT_TRUE(opened->Close());
        }
    }
}

TEST(ISOReader, RefusesWhatCannotGoOnTheStick) {
    TempDir dir;
    struct Case {
        const char* label;
        IsoTree tree;
        std::string error;
    };
    // An unsupported entry is refused even in a folder the installer does not need, and before a
    // missing file is reported. When two required files are missing, EFI/boot/bootx64.efi is named
    // rather than .disk/info. A name differing only in case does not count as the required file.
    Case cases[] = {
        {"link in an unneeded folder", IsoTree::installer().symlink("extras/docs/link", "../../zero"),
         "unsupported entry extras/docs/link in the ISO"},
        {"named pipe before a missing file", IsoTree::installer().remove(".disk/info").fifo("pipe"),
         "unsupported entry pipe in the ISO"},
        {"only folders", IsoTree().dir("live").dir("EFI/boot").dir("boot/grub").dir(".disk"),
         "this ISO is not a Vesk Local installer (missing live/filesystem.squashfs)"},
        {"missing boot menu", IsoTree::installer().remove("boot/grub/grub.cfg"),
         "this ISO is not a Vesk Local installer (missing boot/grub/grub.cfg)"},
        {"two missing, first named", IsoTree::installer().remove(".disk/info").remove("EFI/boot/bootx64.efi"),
         "this ISO is not a Vesk Local installer (missing EFI/boot/bootx64.efi)"},
        {"case differs", IsoTree::installer().remove("EFI/boot/bootx64.efi").file("EFI/BOOT/BOOTX64.EFI", "x"),
         "this ISO is not a Vesk Local installer (missing EFI/boot/bootx64.efi)"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto iso = OpenISO(buildISO(c.tree, dir / "c.iso").string());
        ASSERT_FALSE(iso);
        EXPECT_EQ(iso.error().message(), c.error);
        // Removed so the next case builds its image from scratch at the same path.
        std::filesystem::remove(dir / "c.iso");
    }
}

TEST(ISOReader, RefusesFilesThatAreNoImage) {
    TempDir dir;
    std::filesystem::create_directories(dir / "sub");
    // 100 000 bytes of text, an empty file and a named pipe. None is an image, and each must fail
    // with the readable-image prefix and an underlying cause attached.
    writeFile(dir / "sub/notes.iso", std::string(100000, 'x'));
    writeFile(dir / "sub/empty.iso", "");
    ASSERT_EQ(::mkfifo((dir / "sub/pipe.iso").c_str(), 0600), 0);
    for (const char* name : {"notes.iso", "empty.iso", "pipe.iso"}) {
        auto iso = OpenISO((dir / "sub" / name).string());
        ASSERT_FALSE(iso);
        // The message starts with the base name, not the full path.
        std::string prefix = std::string(name) + " is not a readable ISO image: ";
        EXPECT_EQ(iso.error().message().substr(0, prefix.size()), prefix) << iso.error().message();
        ASSERT_TRUE(iso.error().cause());
    }
    auto missing = OpenISO((dir / "nope.iso").string());
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("no such file or directory"), std::string::npos);
}

TEST(ISOReader, VersionText) {
    TempDir dir;
    struct Case {
        const char* label;
        std::optional<std::string> versionFile;
        std::string info;
        std::string want;
    };
    // A version file is trimmed at both ends but keeps its inner lines. Otherwise the
    // description's last word, split on U+0020 only, is shown after "build ". Text with no such
    // space is shown whole, and text that is all white space gives "".
    const Case cases[] = {
        {"version file", "v0.7\n", "Vesk 1 x", "v0.7"},
        {"version file keeps inner lines", "\t v0.7\nrc 2 \n\n", "Vesk 1 x", "v0.7\nrc 2"},
        {"blank version file falls back", " \n\t", "Vesk Local 0.7 - amd64 20261005-09:29\n", "build 20261005-09:29"},
        {"no version file", std::nullopt, "Vesk Local 0.7 - amd64 20261005-09:29", "build 20261005-09:29"},
        {"info without space", std::nullopt, "\n  snapshot-42\t\n", "snapshot-42"},
        {"info only white space", std::nullopt, " \n\u00a0\u3000", ""},
        {"only U+0020 splits words", std::nullopt, "Vesk\tLocal\u00a0x", "Vesk\tLocal\u00a0x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Replaces the installer's description with the case's text.
        IsoTree t = IsoTree::installer().remove(".disk/info").file(".disk/info", c.info);
        if (c.versionFile) t.file("vesk-version.txt", *c.versionFile);
        auto path = dir / "v.iso";
        // Removed first so buildISO writes this case's image, not the previous one's.
        std::filesystem::remove(path);
        auto iso = OpenISO(buildISO(t, path).string());
        ASSERT_TRUE(iso) << iso.error().message();
        EXPECT_EQ(iso->Version(), c.want);
    }
}

TEST(ISOReader, VersionIsUnknownWhenTheDescriptionCannotBeRead) {
    TempDir dir;
    auto path = buildISO(IsoTree::installer(), dir / "v.iso");
    auto iso = OpenISO(path.string());
    ASSERT_TRUE(iso);
    // Only the file data is gone; the directory was read at open. Version() falls back to
    // "unknown" rather than failing, while ReadFile reports the short image.
    std::filesystem::resize_file(path, 0); // every read of file data now faults
    EXPECT_EQ(iso->Version(), "unknown");
    auto r = iso->ReadFile(".disk/info");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unexpected end of the image file");
}

TEST(ISOReader, BIOSBootOnlyAtItsExactPath) {
    TempDir dir;
    // BIOS boot is seen only at one path, matched with case: a different folder, a different case
    // or a deeper copy does not count.
    const std::pair<const char*, bool> cases[] = {
        {"boot/grub/vesk-bios.img", true},
        {"boot/vesk-bios.img", false},
        {"boot/grub/VESK-BIOS.img", false},
        {"extras/boot/grub/vesk-bios.img", false},
    };
    for (auto [where, want] : cases) {
        SCOPED_TRACE(where);
        auto path = dir / "b.iso";
        std::filesystem::remove(path);
        auto iso = OpenISO(buildISO(IsoTree::installer().file(where, "code"), path).string());
        ASSERT_TRUE(iso);
        EXPECT_EQ(iso->HasBIOSBoot(), want);
    }
}

TEST(ISOReader, ReadFileAndStreamsRefuseUnknownPathsAndClosedImages) {
    TempDir dir;
    auto iso = OpenISO(buildISO(IsoTree::installer(), dir / "a.iso").string());
    ASSERT_TRUE(iso);
    // An unknown name, a folder, a leading slash and a different case all get the same refusal.
    for (const char* p : {"nope", "boot/grub", "/boot/grub/grub.cfg", "boot/grub/GRUB.CFG"}) {
        auto r = iso->ReadFile(p);
        ASSERT_FALSE(r) << p;
        EXPECT_EQ(r.error().message(), std::string(p) + " is not a file in the ISO");
    }
    EXPECT_TRUE(iso->Close());
    // After Close, opening a stream fails, and a second Close still reports success.
    EXPECT_FALSE(iso->OpenFile(".disk/info"));
    EXPECT_TRUE(iso->Close()) << "a second close is harmless";
}

// --- hand-built images -------------------------------------------------------

namespace {

using Layout = RawInstaller;

// Passed to `save` in the cases built with Rock Ridge data in the root.
const std::vector<uint8_t>& kRockRidge = kRockRidgeRoot;

} // namespace

TEST(ISOReader, FourGigabyteLimitIsExact) {
    TempDir dir;
    // File data starts at block 64, 2048 bytes per block.
    const int64_t dataAt = 64 * 2048;
    struct Case {
        std::vector<RawISO::Rec> recs;
        std::optional<std::string> error;
    };
    // A file record whose data starts at block 64. Flag 0x80 is the ISO 9660 bit meaning "more
    // extents of this file follow".
    auto big = [](uint32_t size, uint8_t flags) {
        auto r = RawISO::file("big.bin", 64, size);
        r.flags = flags;
        return r;
    };
    // 0xFFFFFFFF bytes (4294967295), the largest file FAT32 can hold, is listed. 0xFFFFF800 +
    // 0x800 = 4294967296 is one byte more and is refused.
    Case cases[] = {
        {{big(0xFFFFFFFF, 0)}, std::nullopt},
        // 4294967296 bytes as two extents, as mastering tools store it.
        {{big(0xFFFFF800, 0x80), big(0x800, 0)}, "big.bin is larger than 4 GB and cannot be stored on FAT32"},
    };
    for (auto& c : cases) {
        Layout l;
        l.installer();
        l.root.insert(l.root.end(), c.recs.begin(), c.recs.end());
        // The image is made long enough (data start + 2^32 + 2048) that even the largest extent
        // lies inside it.
        auto path = l.save(dir / "big.iso", dataAt + (int64_t(1) << 32) + 2048);
        // Listed only: no file this large leaves room for the rest on the boot partition.
        auto iso = openImage(path.string());
        if (c.error) {
            ASSERT_FALSE(iso);
            EXPECT_EQ(iso.error().message(), *c.error);
        } else {
            ASSERT_TRUE(iso) << iso.error().message();
            EXPECT_TRUE(std::count(iso->Files.begin(), iso->Files.end(), ISOFile{"big.bin", 4294967295}));
            EXPECT_EQ(iso->Total, 4294967295 + 16);
        }
        std::filesystem::remove(path);
    }
}

// Walk order: a folder's records as they stand (no sorting), a subfolder's contents right where it is met.
TEST(ISOReader, WalksDepthFirstInRecordOrder) {
    TempDir dir;
    Layout l;
    // "top" is recorded before the installer's entries and "end" after them, so the expected order
    // shows that the walk keeps record order and lists each folder where its record stands.
    l.root.push_back(RawISO::file("top", 40, 4));
    l.installer();
    l.root.push_back(RawISO::file("end", 40, 4));
    auto iso = OpenISO(l.save(dir / "o.iso").string());
    ASSERT_TRUE(iso) << iso.error().message();
    std::vector<std::string> paths;
    for (const auto& f : iso->Files)
        paths.push_back(f.Path);
    EXPECT_EQ(paths, (std::vector<std::string>{"top", "live/filesystem.squashfs", "EFI/boot/bootx64.efi",
                                               "boot/grub/grub.cfg", ".disk/info", "end"}));
}

// A file in three scattered extents streams as one, in record order.
TEST(ISOReader, MultiExtentFileStreamsAcrossItsExtents) {
    TempDir dir;
    Layout l;
    l.installer();
    // The three extents sit at blocks 50, 52 and 51, not in block order. The records list them as
    // 50, 52, 51, so the stream must follow the records.
    l.raw.put(50 * 2048, std::string(2048, 'A'));
    l.raw.put(52 * 2048, std::string(4096, 'B'));
    l.raw.put(51 * 2048, std::string("tail"));
    RawISO::Rec parts[] = {RawISO::file("multi", 50, 2048), RawISO::file("multi", 52, 4096),
                           RawISO::file("multi", 51, 4)};
    // The first two records carry the "more follows" flag, and the third ends the file.
    parts[0].flags = parts[1].flags = 0x80;
    l.root.insert(l.root.end(), std::begin(parts), std::end(parts));
    auto iso = OpenISO(l.save(dir / "m.iso").string());
    ASSERT_TRUE(iso) << iso.error().message();
    auto data = iso->ReadFile("multi");
    ASSERT_TRUE(data);
    EXPECT_EQ(text(*data), std::string(2048, 'A') + std::string(4096, 'B') + "tail");

    // Streaming in odd-sized reads gives the same bytes.
    auto stream = iso->OpenFile("multi");
    ASSERT_TRUE(stream);
    std::string got;
    // 1000 does not divide 2048, so reads cross extent boundaries partway through a buffer.
    std::vector<uint8_t> buf(1000);
    for (;;) {
        auto n = (*stream)->read(buf);
        ASSERT_TRUE(n);
        if (*n == 0) break;
        got.append(buf.begin(), buf.begin() + long(*n));
    }
    EXPECT_EQ(got, text(*data));
}

// Rock Ridge names continued in a CE area, records running across block ends.
TEST(ISOReader, RockRidgeContinuationsAndTightRecords) {
    TempDir dir;
    Layout l;
    l.installer();
    // The continuation area: the rest of the long name, placed at block 45, offset 100.
    l.raw.put(45 * 2048 + 100, susp::nm("-and-more.txt"));
    // The NM entry carries flag 1 (continued), and CE points at block 45, offset 100. The reader
    // must join the parts into "a-long-name-and-more.txt".
    auto longName = RawISO::file("LONG.TXT;1", 40, 4,
                                 susp::cat({susp::px(0100644), susp::nm("a-long-name", 1),
                                            susp::ce(45, 100, uint32_t(susp::nm("-and-more.txt").size()))}));
    std::vector<RawISO::Rec> many;
    for (int i = 0; i < 60; ++i)
        many.push_back(RawISO::file("F" + std::to_string(i) + ".TXT;1", 40, 4,
                                    susp::cat({susp::px(0100644), susp::nm("file" + std::to_string(i))})));
    // Sixty records with Rock Ridge names in a folder at block 30, whose parent is the root at
    // block 18.
    uint32_t manyLba = 30;
    uint32_t size = l.raw.directory(manyLba, 18, many, {}, /*tight=*/true);
    ASSERT_GT(size, 2048u) << "records must run across a block end";
    l.root.push_back(longName);
    l.root.push_back(RawISO::dir("MANY", manyLba, size, susp::cat({susp::px(040755), susp::nm("many")})));
    // Saved with Rock Ridge data in the root, so the NM names are used instead of the ISO
    // identifiers.
    auto iso = OpenISO(l.save(dir / "rr.iso", 0, kRockRidge).string());
    ASSERT_TRUE(iso) << iso.error().message();
    auto has = [&](const std::string& p) {
        return std::any_of(iso->Files.begin(), iso->Files.end(), [&](const ISOFile& f) { return f.Path == p; });
    };
    EXPECT_TRUE(has("a-long-name-and-more.txt"));
    for (int i = 0; i < 60; ++i)
        EXPECT_TRUE(has("many/file" + std::to_string(i))) << i;
}

TEST(ISOReader, HostileImagesFailCleanly) {
    TempDir dir;
    struct Case {
        const char* label;
        std::function<void(Layout&)> build;
        std::string error;
        bool rockRidge = true;
    };
    // A regular file (mode 0100644) with a Rock Ridge name and NM flags. Flags 2 and 4 are the
    // "current" and "parent" flags of that standard.
    auto named = [](const std::string& id, const std::string& name, uint8_t flags = 0) {
        return RawISO::file(id, 40, 4, susp::cat({susp::px(0100644), susp::nm(name, flags)}));
    };
    // "D" plus 128 copies of "/D" is 1 + 256 = 257 characters, the first depth whose path exceeds
    // 255.
    std::string deep = "D";
    for (int i = 0; i < 128; ++i)
        deep += "/D";
    // Each case adds one damaged or hostile entry to an otherwise valid installer. Cases with
    // `rockRidge` false are saved without Rock Ridge data in the root.
    const Case cases[] = {
        {"parent name", [&](Layout& l) { l.root.push_back(named("A;1", "..")); }, "unsupported entry .. in the ISO"},
        {"parent flag", [&](Layout& l) { l.root.push_back(named("A;1", "", 4)); }, "unsupported entry .. in the ISO"},
        {"current flag", [&](Layout& l) { l.root.push_back(named("A;1", "", 2)); }, "unsupported entry . in the ISO"},
        {"empty name", [&](Layout& l) { l.root.push_back(named("A;1", "")); }, "unsupported entry  in the ISO"},
        {"slash", [&](Layout& l) { l.root.push_back(named("A;1", "../../etc/passwd")); },
         "unsupported entry ../../etc/passwd in the ISO"},
        // Names are shown as they are, with what cannot be printed escaped.
        {"nul", [&](Layout& l) { l.root.push_back(named("A;1", std::string("a\0b", 3))); },
         "unsupported entry a\\x00b in the ISO"},
        {"terminal escape and a byte that is not UTF-8",
         [&](Layout& l) {
             // A symlink (mode 0120777) whose name holds an escape sequence and a lone 0xE9 byte.
             // Both are shown as \x escapes, while the valid é stays as it is.
             l.root.push_back(
                 RawISO::file("L;1", 40, 4, susp::cat({susp::px(0120777), susp::nm("x\x1b[2J\xe9\u00e9")})));
         },
         "unsupported entry x\\x1b[2J\\xe9\u00e9 in the ISO"},
        {"plain dot-dot", [&](Layout& l) { l.root.push_back(RawISO::file("..;1", 40, 4)); },
         "unsupported entry .. in the ISO", false},
        {"folder loops to the root",
         [&](Layout& l) {
             // The folder's extent is block 18, the root itself, so the walk would enter the root
             // again.
             l.root.push_back(RawISO::dir("LOOP", 18, 2048, susp::cat({susp::px(040755), susp::nm("loop")})));
         },
         "the folders in the ISO loop back on themselves at loop"},
        {"path longer than FAT32 holds",
         [&](Layout& l) {
             // A chain of 200 folders named D, at blocks 100 to 299, with the first one's parent
             // being the root. At 128 levels the path is 1 + 127*2 = 255 characters and fits; the
             // 129th level makes 257 and is the one reported.
             for (uint32_t i = 0; i < 200; ++i)
                 l.raw.directory(100 + i, i ? 99 + i : 18, {RawISO::dir("D", 101 + i)});
             l.raw.directory(300, 299, {});
             l.root.push_back(RawISO::dir("D", 100));
         },
         "the path " + deep + " in the ISO is 257 characters long, longer than the 255 that FAT32 can store", false},
        {"file past the end", [&](Layout& l) { l.root.push_back(RawISO::file("CUT", 4000, 4096)); },
         "CUT lies beyond the end of the image, which may be truncated", false},
        {"folder past the end", [&](Layout& l) { l.root.push_back(RawISO::dir("GONE", 4000)); },
         "directory GONE lies outside the image", false},
        {"record longer than its folder",
         [&](Layout& l) {
             // The folder's block holds a full record, but its entry claims only 100 bytes, so
             // that record runs past the folder's end.
             l.raw.directory(60, 18, {RawISO::file("X", 40, 4)});
             l.root.push_back(RawISO::dir("BAD", 60, 100));
         },
         "directory BAD holds a damaged record", false},
        {"continuation outside the image",
         [&](Layout& l) {
             // The continuation points at block 999999, far outside the image.
             l.root.push_back(RawISO::file("C;1", 40, 4, susp::cat({susp::nm("c", 1), susp::ce(999999, 0, 20)})));
         },
         "the root directory holds damaged Rock Ridge data"},
        {"multi-extent without its last part",
         [&](Layout& l) {
             // Flagged "more follows", but no further part comes.
             auto r = RawISO::file("M", 40, 4);
             r.flags = 0x80;
             l.root.push_back(r);
         },
         "the root directory holds a broken multi-extent file", false},
        {"block device",
         [&](Layout& l) {
             // Mode 060600 is a block device, an entry FAT32 cannot hold.
             l.root.push_back(RawISO::file("D;1", 40, 4, susp::cat({susp::px(060600), susp::nm("disk")})));
         },
         "unsupported entry disk in the ISO"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Layout l;
        l.installer();
        c.build(l);
        // Cases without Rock Ridge pass no root Rock Ridge data, so plain identifiers are used.
        auto path = l.save(dir / "h.iso", 0, c.rockRidge ? kRockRidge : std::vector<uint8_t>{});
        auto iso = OpenISO(path.string());
        ASSERT_FALSE(iso);
        EXPECT_EQ(iso.error().message(), c.error);
        std::filesystem::remove(path);
    }
}

// Nested folders whose listings overlap, each over half a million entries:
// one limit covers the whole walk, so the open ends before memory runs out.
TEST(ISOReader, OneEntryLimitCoversTheWholeWalk) {
    TempDir dir;
    Layout l;
    l.installer();
    // Folder k starts at block `first + k` and claims `span` blocks. Its listing therefore
    // overlaps its child's, and the same blocks are read again at every level.
    const uint32_t first = 100, span = 12000; // each folder: `span` blocks from `first` + its depth
    // `span + 2` blocks are written, enough to cover the listing of the deepest folder that gets
    // read.
    std::vector<uint8_t> bytes((span + 2) * 2048, 0);
    for (uint32_t b = 0; b < span + 2; ++b) {
        // A block: a folder record leading one level down, then files; names unique within any run of blocks.
        std::vector<uint8_t> block = RawISO::record(RawISO::dir("S" + std::to_string(b), first + b + 1, span * 2048));
        // Adds zero-size file records until the next one would not fit, so no record crosses a
        // block end.
        for (int k = 0;; ++k) {
            auto rec = RawISO::record(RawISO::file("F" + std::to_string(b) + "_" + std::to_string(k), 40, 0));
            if (block.size() + rec.size() > 2048) break;
            block.insert(block.end(), rec.begin(), rec.end());
        }
        std::copy(block.begin(), block.end(), bytes.begin() + long(b) * 2048);
    }
    l.raw.put(int64_t(first) * 2048, bytes);
    // The root's only extra entry leads into the first folder of the chain.
    l.root.push_back(RawISO::dir("S", first, span * 2048));
    auto iso = OpenISO(l.save(dir / "nested.iso").string());
    ASSERT_FALSE(iso);
    EXPECT_EQ(iso.error().message(), "the ISO holds more than 1048576 entries");
}

// Any depth whose paths FAT32 can store, whether xorriso keeps deep folders
// in place or moves them aside.
TEST(ISOReader, DeepFoldersAreReadWhilePathsFitFAT32) {
    TempDir dir;
    std::string deep = "d";
    for (int i = 0; i < 99; ++i)
        deep += "/d";
    // 100 "d"s and 99 slashes make 199 characters. The slash and 55 "f"s bring the total to 255,
    // the most FAT32 allows.
    const std::string file = deep + "/" + std::string(55, 'f'); // 255 UTF-16 units in all
    // Both layouts must read the file, whether deep folders stay in place or are moved aside.
    for (IsoNames names : {IsoNames::rockRidge, IsoNames::rockRidgeMoved}) {
        auto path = dir / "deep.iso";
        std::filesystem::remove(path);
        auto iso = OpenISO(buildISO(IsoTree::installer().file(file, "bottom"), path, names).string());
        ASSERT_TRUE(iso) << iso.error().message();
        EXPECT_EQ(text(*iso->ReadFile(file)), "bottom");
    }
    // One unit more is refused by its path, counted in UTF-16: the last character takes two.
    auto iso = OpenISO(buildISO(IsoTree::installer().file(deep + "/" + std::string(54, 'f') + "\U0001F642", "x"),
                                dir / "long.iso", IsoNames::rockRidge)
                           .string());
    ASSERT_FALSE(iso);
    EXPECT_EQ(iso.error().message(), "the path " + deep + "/" + std::string(54, 'f') +
                                         "\U0001F642 in the ISO is 256 characters long, longer than the 255 that "
                                         "FAT32 can store");
}

// FAT32 cannot hold two entries of one folder whose names match, letter case
// aside: both are named when the image is opened.
TEST(ISOReader, NamesFAT32WouldTakeForOneAreRefused) {
    TempDir dir;
    struct Case {
        const char* label;
        IsoTree tree;
        std::string a, b; // the two entries, in either order
    };
    // Names equal after case folding: two files, a file against the installer's EFI/boot folder,
    // and Ä against ä beyond ASCII.
    Case cases[] = {
        {"files", IsoTree::installer().file("docs/A.txt", "1").file("docs/a.txt", "2"), "docs/A.txt", "docs/a.txt"},
        {"a folder and a file", IsoTree::installer().file("EFI/BOOT", "x"), "EFI/boot", "EFI/BOOT"},
        {"letters beyond ASCII", IsoTree::installer().file("\u00c4rger", "1").file("\u00e4rger", "2"), "\u00c4rger",
         "\u00e4rger"},
    };
    auto clash = [](const std::string& a, const std::string& b) {
        return a + " and " + b + " in the ISO differ only in letter case, and FAT32 cannot store both";
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto path = dir / "c.iso";
        std::filesystem::remove(path);
        auto iso = OpenISO(buildISO(c.tree, path, IsoNames::rockRidge).string());
        ASSERT_FALSE(iso);
        // The two stand in the order xorriso wrote them.
        const auto& m = iso.error().message();
        EXPECT_TRUE(m == clash(c.a, c.b) || m == clash(c.b, c.a)) << m;
    }
    // Names that only look alike stay apart.
    auto fine = OpenISO(buildISO(IsoTree::installer().file("stra\u00dfe", "1").file("STRASSE", "2").file("i", "3"),
                                 dir / "fine.iso", IsoNames::rockRidge)
                            .string());
    EXPECT_TRUE(fine) << fine.error().message();

    // The same name twice, which no mastering tool writes: the second would never be read.
    Layout l;
    l.installer();
    // The same identifier appears twice with different sizes. The message names it without ";1".
    l.root.push_back(RawISO::file("TWICE.TXT;1", 40, 4));
    l.root.push_back(RawISO::file("ONCE.TXT;1", 40, 4));
    l.root.push_back(RawISO::file("TWICE.TXT;1", 40, 2));
    auto twice = OpenISO(l.save(dir / "twice.iso").string());
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(), "the ISO holds two entries named TWICE.TXT");
}

// What the image takes on the boot partition: each file in whole clusters,
// the folders and the marker file, against what mkfs.vfat leaves free.
TEST(ISOReader, RefusedWhenTheFilesOverfillTheBootPartition) {
    TempDir dir;
    // Cluster size times cluster count, the constants checked against mkfs.vfat below.
    const int64_t room = kBootCluster * kBootClusters;
    // The installer's four files and seven folders (root included), and the marker file: 12 clusters.
    const int64_t fixed = 12 * kBootCluster;
    // room and fixed are whole clusters, so a file one byte over (room - fixed - one cluster)
    // rounds up to exactly the clusters left.
    const int64_t big = room - fixed - kBootCluster + 1; // rounds up to fill the rest exactly
    struct Case {
        const char* label;
        int64_t extra; // a second file of this size, or none
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"fills it to the last cluster", 0, std::nullopt},
        {"one byte in one more cluster", 1,
         fmt::format("this ISO needs 4.3 GB ({} bytes) on the stick's boot partition, which holds 4.3 GB ({} bytes)",
                     room + kBootCluster, room)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Layout l;
        l.installer();
        l.root.push_back(RawISO::file("BIG", 64, uint32_t(big)));
        if (c.extra) l.root.push_back(RawISO::file("EXTRA", 64, uint32_t(c.extra)));
        // The image is long enough to hold BIG's data, which starts at block 64.
        auto path = l.save(dir / "full.iso", 64 * 2048 + big);
        auto iso = OpenISO(path.string());
        if (c.error) {
            ASSERT_FALSE(iso);
            EXPECT_EQ(iso.error().message(), *c.error);
        } else {
            ASSERT_TRUE(iso) << iso.error().message();
            EXPECT_EQ(iso->BootSpace, room);
            // The byte total stays below room - fixed. Only the rounding of each file up to whole
            // clusters fills the partition.
            EXPECT_LT(iso->Total, room - fixed);
        }
        std::filesystem::remove(path);
    }
}

// The cluster figures are those of the file system the writer makes.
TEST(ISOReader, BootPartitionFiguresMatchMkfsVfat) {
    TempDir dir;
    auto fat = dir / "boot.img";
    { std::ofstream(fat.string()).close(); }
    // 8388608 sectors of 512 bytes is 4294967296 bytes. mkfs.vfat chooses its own cluster size for
    // that, and `fsck.fat -v` prints the resulting figures.
    std::filesystem::resize_file(fat, uintmax_t(8388608) * 512);
    vesk::test::Run mk = runCommand({"mkfs.vfat", "-F", "32", "-n", "VESKBOOT", fat.string()});
    ASSERT_EQ(mk.status, 0) << mk.out << mk.err;
    vesk::test::Run ck = runCommand({"fsck.fat", "-n", "-v", fat.string()});
    ASSERT_EQ(ck.status, 0) << ck.out << ck.err;
    EXPECT_NE(ck.out.find(fmt::format("{} bytes per cluster", kBootCluster)), std::string::npos) << ck.out;
    EXPECT_NE(ck.out.find(fmt::format("{} data clusters", kBootClusters)), std::string::npos) << ck.out;
}

// Joliet and plain identifiers; xorriso writes no UTF-16 pairs, so they are checked here.
TEST(ISOText, Identifiers) {
    // Builds big-endian UTF-16, the byte order Joliet names use.
    auto ucs = [](std::initializer_list<uint16_t> units) {
        std::vector<uint8_t> b;
        for (uint16_t u : units)
            b.insert(b.end(), {uint8_t(u >> 8), uint8_t(u)});
        return b;
    };
    // A valid surrogate pair gives one character, each unpaired half becomes U+FFFD, and an odd
    // trailing byte is dropped.
    const std::pair<std::vector<uint8_t>, std::string> joliet[] = {
        {ucs({'a', 0x00FC, 0x4E2D}), "a\u00fc\u4e2d"},
        {ucs({0xD83D, 0xDE42}), "\U0001F642"},
        {ucs({0xD83D, 'x'}), "\uFFFDx"}, // a high half without its low half
        {ucs({0xDE42}), "\uFFFD"},       // a lone low half
        {{0x00, 'a', 0x00}, "a"},        // an odd trailing byte is dropped
    };
    for (const auto& [in, want] : joliet)
        EXPECT_EQ(iso9660::jolietName(in), want);
    // The ";version" is dropped when digits follow the semicolon, and a "." left before it goes
    // too. "A;B" keeps its semicolon, and "." and ".." stay as they are.
    const std::pair<const char*, const char*> plain[] = {
        {"FILE.TXT;1", "FILE.TXT"},
        {"README.;1", "README"},
        {"README.", "README"},
        {"A;B", "A;B"},
        {"NOVERS", "NOVERS"},
        {"X.Y;12", "X.Y"},
        {"..", ".."},
        {"..;1", ".."},
        {".", "."},
    };
    for (auto [in, want] : plain)
        EXPECT_EQ(iso9660::plainName(in), want);
    // A Joliet ".." also comes out as "..", so a parent name is caught under either naming.
    EXPECT_EQ(iso9660::plainName(iso9660::jolietName(ucs({'.', '.'}))), "..");
}

TEST(ISOText, NamesShownMeasuredAndFolded) {
    struct Case {
        std::string in, shown;
        size_t units;
        std::string folded;
    };
    // shownName escapes control bytes, C1 controls and every byte of invalid UTF-8 as \xNN.
    // utf16Length counts each invalid byte as one unit and an astral character as two. fatFold
    // upper-cases letter by letter (ÿ becomes Ÿ) and leaves ß, the emoji and invalid bytes alone.
    const Case cases[] = {
        {"grub.cfg", "grub.cfg", 8, "GRUB.CFG"},
        {std::string("a\0b\n\x7f", 5), "a\\x00b\\x0a\\x7f", 5, std::string("A\0B\n\x7f", 5)},
        {"\u00e4\u0101\u013e\u00ff\u03c9\u0436\u0451", "\u00e4\u0101\u013e\u00ff\u03c9\u0436\u0451", 7,
         "\u00c4\u0100\u013d\u0178\u03a9\u0416\u0401"},
        {"\U0001F642\u00df", "\U0001F642\u00df", 3, "\U0001F642\u00df"},
        {"\u0085\uFFFD", "\\xc2\\x85\uFFFD", 2, "\u0085\uFFFD"},
        {"\xff\xc0\xaf\xed\xa0\x80", "\\xff\\xc0\\xaf\\xed\\xa0\\x80", 6, "\xff\xc0\xaf\xed\xa0\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shownName(c.in), c.shown);
        EXPECT_EQ(utf16Length(c.in), c.units) << c.shown;
        EXPECT_EQ(fatFold(c.in), c.folded) << c.shown;
    }
}

TEST(ISOText, TrimsUnicodeWhiteSpace) {
    // Trims ASCII white space and Unicode spaces such as NBSP, em space, paragraph separator,
    // ideographic space and NEL. A cut or invalid sequence at an end is kept.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"\u00a0\u2003x y\u2029\u3000", "x y"},
        {"\xe2\x80", "\xe2\x80"}, // a cut sequence is not white space
        {"\xff x \xff", "\xff x \xff"},
        {"\u0085v1\u0085", "v1"},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(trimUnicodeSpace(in), want);
}

// xorriso has died of a signal on a fresh machine: the builder tries once
// more, and keeps what both tries printed when the second fails too.
TEST(ImageBuilder, AToolKilledByASignalRunsOnceMore) {
    TempDir dir;
    const std::string mark = (dir / "tried").string(), count = (dir / "count").string();
    // The first run creates the mark and kills itself with SIGSEGV. The retry finds the mark and
    // prints "made", so the call succeeds while its stderr still holds the first try's "crashed".
    vesk::test::Run once = runImageTool(
        {"sh", "-c",
         "if [ -e " + mark + " ]; then echo made; else : >" + mark + "; echo crashed >&2; kill -SEGV $$; fi"});
    EXPECT_EQ(once.status, 0);
    EXPECT_EQ(once.out, "made\n");
    EXPECT_NE(once.err.find("crashed"), std::string::npos) << once.err;

    // Crashes on every run: `count` gets two lines, and stderr holds both tries, each followed by
    // its own note.
    vesk::test::Run always = runImageTool({"sh", "-c", "echo try >>" + count + "; echo dying >&2; kill -SEGV $$"});
    EXPECT_EQ(always.signal, SIGSEGV);
    EXPECT_EQ(readText(count), "try\ntry\n");
    EXPECT_EQ(always.err, "dying\n(killed by signal 11; tried once more)\ndying\n(killed by signal 11)\n");

    std::filesystem::remove(count);
    // An exit with status 3 is not a signal, so the tool runs once.
    vesk::test::Run plain = runImageTool({"sh", "-c", "echo try >>" + count + "; exit 3"});
    EXPECT_EQ(plain.status, 3);
    EXPECT_EQ(readText(count), "try\n") << "an ordinary failure is not run again";
}

TEST(ISOListing, CommandLinePrintsTheImageAsReadAndChoosesIt) {
    TempDir dir;
    auto path = buildISO(IsoTree::installer().file("boot/grub/vesk-bios.img", "code"), dir / "l.iso");
    // Runs the command-line program named by VESK_USB_CLI_BIN on an installer that also holds the
    // BIOS boot image.
    vesk::test::Run r = runCommand({VESK_USB_CLI_BIN, "--list-iso", path.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["version"], "build 20261005-09:29");
    EXPECT_EQ(j["bios"], true);
    // A null `check` means the image passed the installer check.
    EXPECT_TRUE(j["check"].is_null());
    Listing got;
    int64_t sum = 0;
    for (const auto& f : j["files"]) {
        got.emplace_back(f["path"], f["size"]);
        sum += got.back().second;
    }
    EXPECT_EQ(j["total"], sum);
    EXPECT_EQ(sorted(got), sorted(bsdtarListing(path)));

    // An image that is no installer is still listed, with the reason.
    auto plain = buildISO(IsoTree().file("x", "1"), dir / "p.iso");
    vesk::test::Run p = runCommand({VESK_USB_CLI_BIN, "--list-iso", plain.string()});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(nlohmann::json::parse(p.out)["check"],
              "this ISO is not a Vesk Local installer (missing live/filesystem.squashfs)");

    // An unreadable path exits with status 1, and the errno text goes to stderr.
    vesk::test::Run bad = runCommand({VESK_USB_CLI_BIN, "--list-iso", (dir / "none.iso").string()});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("no such file or directory"), std::string::npos);

    // Choosing the image returns its path, whether BIOS boot is present, and `verified` false.
    vesk::test::Run chosen = runCommand({VESK_USB_CLI_BIN, "--iso", path.string(), "ChooseISO"});
    ASSERT_EQ(chosen.status, 0) << chosen.err;
    auto info = nlohmann::json::parse(chosen.out)["result"];
    EXPECT_EQ(info["path"], path.string());
    EXPECT_EQ(info["verified"], false);
    EXPECT_EQ(info["bios"], true);
}
