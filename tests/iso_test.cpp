// The installer image reader against images made by xorriso and by hand.
#include <algorithm>
#include <fcntl.h>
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

Listing sorted(Listing l) {
    std::sort(l.begin(), l.end());
    return l;
}

Listing listing(const ISO& iso) {
    Listing l;
    for (const auto& f : iso.Files)
        l.emplace_back(f.Path, f.Size);
    return l;
}

// Regular files as libarchive's reader sees them.
Listing bsdtarListing(const std::filesystem::path& image) {
    vesk::test::Run r = runCommand({"bsdtar", "-tvf", image.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    Listing l;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] != '-') continue;
        // mode links uid gid size month day time name
        size_t pos = 0;
        std::string size;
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
    vesk::test::Run r =
        runCommand({"xorriso", "-indev", image.string(), "-find", "/", "-type", "f", "-exec", "lsdl", "--"});
    EXPECT_EQ(r.status, 0) << r.err;
    Listing l;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        auto quote = line.find(" '/");
        if (line.empty() || line[0] != '-' || quote == std::string::npos) continue;
        std::istringstream fields(line.substr(0, quote));
        std::string mode, links, uid, gid;
        int64_t size = 0;
        fields >> mode >> links >> uid >> gid >> size;
        l.emplace_back(line.substr(quote + 3, line.size() - quote - 4), size);
    }
    return l;
}

std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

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
        EXPECT_EQ(iso->Total, sum);
        if (names == IsoNames::plain) {
            // Upper-case 8.3 identifiers, no ";1", no trailing "." on README.
            EXPECT_TRUE(std::count(iso->Files.begin(), iso->Files.end(), ISOFile{"README", 12}));
            auto opened = OpenISO(path.string());
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().message(),
                      "this ISO is not a Vesk Local installer (missing live/filesystem.squashfs)");
        } else {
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
        std::filesystem::remove(dir / "c.iso");
    }
}

TEST(ISOReader, RefusesFilesThatAreNoImage) {
    TempDir dir;
    std::filesystem::create_directories(dir / "sub");
    writeFile(dir / "sub/notes.iso", std::string(100000, 'x'));
    writeFile(dir / "sub/empty.iso", "");
    ASSERT_EQ(::mkfifo((dir / "sub/pipe.iso").c_str(), 0600), 0);
    for (const char* name : {"notes.iso", "empty.iso", "pipe.iso"}) {
        auto iso = OpenISO((dir / "sub" / name).string());
        ASSERT_FALSE(iso);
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
        IsoTree t = IsoTree::installer().remove(".disk/info").file(".disk/info", c.info);
        if (c.versionFile) t.file("vesk-version.txt", *c.versionFile);
        auto path = dir / "v.iso";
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
    std::filesystem::resize_file(path, 0); // every read of file data now faults
    EXPECT_EQ(iso->Version(), "unknown");
    auto r = iso->ReadFile(".disk/info");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unexpected end of the image file");
}

TEST(ISOReader, BIOSBootOnlyAtItsExactPath) {
    TempDir dir;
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
    for (const char* p : {"nope", "boot/grub", "/boot/grub/grub.cfg", "boot/grub/GRUB.CFG"}) {
        auto r = iso->ReadFile(p);
        ASSERT_FALSE(r) << p;
        EXPECT_EQ(r.error().message(), std::string(p) + " is not a file in the ISO");
    }
    EXPECT_TRUE(iso->Close());
    EXPECT_FALSE(iso->OpenFile(".disk/info"));
    EXPECT_TRUE(iso->Close()) << "a second close is harmless";
}

// --- hand-built images -------------------------------------------------------

namespace {

// Blocks: 18 root, 19.. folders, 40.. file data.
struct Layout {
    RawISO raw;
    std::vector<RawISO::Rec> root;
    uint32_t next = 19;
    // The four required files as plain records, data at block 40.
    void installer() {
        raw.put(40 * 2048, std::string("data"));
        for (auto [folder, name] :
             {std::pair{"live", "filesystem.squashfs"}, {"EFI", ""}, {"boot", "grub"}, {".disk", "info"}}) {
            uint32_t lba = next++;
            if (std::string(folder) == "EFI") {
                uint32_t inner = next++;
                raw.directory(inner, lba, {RawISO::file("bootx64.efi", 40, 4)});
                raw.directory(lba, 18, {RawISO::dir("boot", inner)});
            } else if (std::string(folder) == "boot") {
                uint32_t inner = next++;
                raw.directory(inner, lba, {RawISO::file("grub.cfg", 40, 4)});
                raw.directory(lba, 18, {RawISO::dir("grub", inner)});
            } else {
                raw.directory(lba, 18, {RawISO::file(name, 40, 4)});
            }
            root.push_back(RawISO::dir(folder, lba));
        }
    }
    std::filesystem::path save(const std::filesystem::path& p, int64_t size = 0,
                               const std::vector<uint8_t>& rootSU = {}) {
        raw.primary(18, raw.directory(18, 18, root, rootSU));
        raw.save(p, size);
        return p;
    }
};

const std::vector<uint8_t> kRockRidge = susp::cat({susp::sp(), susp::px(040755), susp::er()});

} // namespace

TEST(ISOReader, FourGigabyteLimitIsExact) {
    TempDir dir;
    const int64_t dataAt = 64 * 2048;
    struct Case {
        std::vector<RawISO::Rec> recs;
        std::optional<std::string> error;
    };
    auto big = [](uint32_t size, uint8_t flags) {
        auto r = RawISO::file("big.bin", 64, size);
        r.flags = flags;
        return r;
    };
    Case cases[] = {
        {{big(0xFFFFFFFF, 0)}, std::nullopt},
        // 4294967296 bytes as two extents, as mastering tools store it.
        {{big(0xFFFFF800, 0x80), big(0x800, 0)}, "big.bin is larger than 4 GB and cannot be stored on FAT32"},
    };
    for (auto& c : cases) {
        Layout l;
        l.installer();
        l.root.insert(l.root.end(), c.recs.begin(), c.recs.end());
        auto path = l.save(dir / "big.iso", dataAt + (int64_t(1) << 32) + 2048);
        auto iso = OpenISO(path.string());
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
    l.raw.put(50 * 2048, std::string(2048, 'A'));
    l.raw.put(52 * 2048, std::string(4096, 'B'));
    l.raw.put(51 * 2048, std::string("tail"));
    RawISO::Rec parts[] = {RawISO::file("multi", 50, 2048), RawISO::file("multi", 52, 4096),
                           RawISO::file("multi", 51, 4)};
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
    l.raw.put(45 * 2048 + 100, susp::nm("-and-more.txt"));
    auto longName = RawISO::file("LONG.TXT;1", 40, 4,
                                 susp::cat({susp::px(0100644), susp::nm("a-long-name", 1),
                                            susp::ce(45, 100, uint32_t(susp::nm("-and-more.txt").size()))}));
    std::vector<RawISO::Rec> many;
    for (int i = 0; i < 60; ++i)
        many.push_back(RawISO::file("F" + std::to_string(i) + ".TXT;1", 40, 4,
                                    susp::cat({susp::px(0100644), susp::nm("file" + std::to_string(i))})));
    uint32_t manyLba = 30;
    uint32_t size = l.raw.directory(manyLba, 18, many, {}, /*tight=*/true);
    ASSERT_GT(size, 2048u) << "records must run across a block end";
    l.root.push_back(longName);
    l.root.push_back(RawISO::dir("MANY", manyLba, size, susp::cat({susp::px(040755), susp::nm("many")})));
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
    auto named = [](const std::string& id, const std::string& name, uint8_t flags = 0) {
        return RawISO::file(id, 40, 4, susp::cat({susp::px(0100644), susp::nm(name, flags)}));
    };
    std::string deep = "D";
    for (int i = 0; i < 64; ++i)
        deep += "/D";
    const Case cases[] = {
        {"parent name", [&](Layout& l) { l.root.push_back(named("A;1", "..")); }, "unsupported entry .. in the ISO"},
        {"parent flag", [&](Layout& l) { l.root.push_back(named("A;1", "", 4)); }, "unsupported entry .. in the ISO"},
        {"current flag", [&](Layout& l) { l.root.push_back(named("A;1", "", 2)); }, "unsupported entry . in the ISO"},
        {"empty name", [&](Layout& l) { l.root.push_back(named("A;1", "")); }, "unsupported entry  in the ISO"},
        {"slash", [&](Layout& l) { l.root.push_back(named("A;1", "../../etc/passwd")); },
         "unsupported entry ../../etc/passwd in the ISO"},
        {"nul", [&](Layout& l) { l.root.push_back(named("A;1", std::string("a\0b", 3))); },
         std::string("unsupported entry a") + '\0' + "b in the ISO"},
        {"plain dot-dot", [&](Layout& l) { l.root.push_back(RawISO::file("..;1", 40, 4)); },
         "unsupported entry . in the ISO", false},
        {"folder loops to the root",
         [&](Layout& l) {
             l.root.push_back(RawISO::dir("LOOP", 18, 2048, susp::cat({susp::px(040755), susp::nm("loop")})));
         },
         "the folders in the ISO loop back on themselves at loop"},
        {"absurd depth",
         [&](Layout& l) {
             for (uint32_t i = 0; i < 80; ++i)
                 l.raw.directory(100 + i, i ? 99 + i : 18, {RawISO::dir("D", 101 + i)});
             l.raw.directory(180, 179, {});
             l.root.push_back(RawISO::dir("D", 100));
         },
         "the folders in the ISO are nested too deeply at " + deep, false},
        {"file past the end", [&](Layout& l) { l.root.push_back(RawISO::file("CUT", 4000, 4096)); },
         "CUT lies beyond the end of the image, which may be truncated", false},
        {"folder past the end", [&](Layout& l) { l.root.push_back(RawISO::dir("GONE", 4000)); },
         "directory GONE lies outside the image", false},
        {"record longer than its folder",
         [&](Layout& l) {
             l.raw.directory(60, 18, {RawISO::file("X", 40, 4)});
             l.root.push_back(RawISO::dir("BAD", 60, 100));
         },
         "directory BAD holds a damaged record", false},
        {"continuation outside the image",
         [&](Layout& l) {
             l.root.push_back(RawISO::file("C;1", 40, 4, susp::cat({susp::nm("c", 1), susp::ce(999999, 0, 20)})));
         },
         "the root directory holds damaged Rock Ridge data"},
        {"multi-extent without its last part",
         [&](Layout& l) {
             auto r = RawISO::file("M", 40, 4);
             r.flags = 0x80;
             l.root.push_back(r);
         },
         "the root directory holds a broken multi-extent file", false},
        {"block device",
         [&](Layout& l) {
             l.root.push_back(RawISO::file("D;1", 40, 4, susp::cat({susp::px(060600), susp::nm("disk")})));
         },
         "unsupported entry disk in the ISO"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Layout l;
        l.installer();
        c.build(l);
        auto path = l.save(dir / "h.iso", 0, c.rockRidge ? kRockRidge : std::vector<uint8_t>{});
        auto iso = OpenISO(path.string());
        ASSERT_FALSE(iso);
        EXPECT_EQ(iso.error().message(), c.error);
        std::filesystem::remove(path);
    }
}

// A folder of more than a million records ends the open instead of exhausting memory.
TEST(ISOReader, RefusesAbsurdEntryCounts) {
    TempDir dir;
    Layout l;
    l.installer();
    auto rec = RawISO::record(RawISO::file("A", 40, 0));
    const size_t perBlock = 2048 / rec.size();
    const size_t blocks = (iso9660::kMaxEntries + 1 + perBlock - 1) / perBlock;
    std::vector<uint8_t> bytes(blocks * 2048, 0);
    for (size_t b = 0; b < blocks; ++b)
        for (size_t i = 0; i < perBlock; ++i)
            std::copy(rec.begin(), rec.end(), bytes.begin() + long(b * 2048 + i * rec.size()));
    l.raw.put(100 * 2048, bytes);
    l.root.push_back(RawISO::dir("MANY", 100, uint32_t(bytes.size())));
    auto iso = OpenISO(l.save(dir / "many.iso").string());
    ASSERT_FALSE(iso);
    EXPECT_EQ(iso.error().message(), "directory MANY holds more than 1048576 entries");
}

// Joliet and plain identifiers; xorriso writes no UTF-16 pairs, so they are checked here.
TEST(ISOText, Identifiers) {
    auto ucs = [](std::initializer_list<uint16_t> units) {
        std::vector<uint8_t> b;
        for (uint16_t u : units)
            b.insert(b.end(), {uint8_t(u >> 8), uint8_t(u)});
        return b;
    };
    const std::pair<std::vector<uint8_t>, std::string> joliet[] = {
        {ucs({'a', 0x00FC, 0x4E2D}), "a\u00fc\u4e2d"},
        {ucs({0xD83D, 0xDE42}), "\U0001F642"},
        {ucs({0xD83D, 'x'}), "\uFFFDx"}, // a high half without its low half
        {ucs({0xDE42}), "\uFFFD"},       // a lone low half
        {{0x00, 'a', 0x00}, "a"},        // an odd trailing byte is dropped
    };
    for (const auto& [in, want] : joliet)
        EXPECT_EQ(iso9660::jolietName(in), want);
    const std::pair<const char*, const char*> plain[] = {
        {"FILE.TXT;1", "FILE.TXT"}, {"README.;1", "README"}, {"README.", "README"}, {"A;B", "A;B"},
        {"NOVERS", "NOVERS"},       {"X.Y;12", "X.Y"},
    };
    for (auto [in, want] : plain)
        EXPECT_EQ(iso9660::plainName(in), want);
}

TEST(ISOText, TrimsUnicodeWhiteSpace) {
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

TEST(ISOListing, CommandLinePrintsTheImageAsReadAndChoosesIt) {
    TempDir dir;
    auto path = buildISO(IsoTree::installer().file("boot/grub/vesk-bios.img", "code"), dir / "l.iso");
    vesk::test::Run r = runCommand({VESK_USB_CLI_BIN, "--list-iso", path.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["version"], "build 20261005-09:29");
    EXPECT_EQ(j["bios"], true);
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

    vesk::test::Run bad = runCommand({VESK_USB_CLI_BIN, "--list-iso", (dir / "none.iso").string()});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("no such file or directory"), std::string::npos);

    vesk::test::Run chosen = runCommand({VESK_USB_CLI_BIN, "--iso", path.string(), "ChooseISO"});
    ASSERT_EQ(chosen.status, 0) << chosen.err;
    auto info = nlohmann::json::parse(chosen.out)["result"];
    EXPECT_EQ(info["path"], path.string());
    EXPECT_EQ(info["verified"], false);
    EXPECT_EQ(info["bios"], true);
}
