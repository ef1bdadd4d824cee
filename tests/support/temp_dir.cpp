/*
 * Helpers for tests that work on real files: a temporary folder owned by one TempDir object and
 * removed with it, whole-file write and read functions, and a repeatable byte generator. writeFile
 * throws when the bytes could not be written, while readFile and readText return whatever could be
 * read.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vesk::test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-test-XXXXXX").string();
    // mkdtemp creates the folder and replaces the Xs in place with a unique name, so the string
    // itself becomes the path.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a removal failure from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::filesystem::path& p, const std::vector<uint8_t>& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // A failed open also leaves the stream failed, so this one check covers both the open and the
    // write.
    if (!out) throw std::runtime_error("writing " + p.string());
}

void writeFile(const std::filesystem::path& p, const std::string& text) {
    writeFile(p, std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<uint8_t> readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A file that cannot be opened yields an empty vector rather than an error.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string readText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string pseudoRandom(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (auto& c : s) {
        // The multiply and add wrap in unsigned arithmetic, and each byte is taken from bit 16
        // upward, so the same n and seed always give the same bytes.
        seed = seed * 1103515245 + 12345;
        c = char(seed >> 16);
    }
    return s;
}

} // namespace vesk::test
