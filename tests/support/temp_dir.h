#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vesk::test {

// A fresh directory removed with everything in it when the test ends.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& p, const std::vector<uint8_t>& data);
void writeFile(const std::filesystem::path& p, const std::string& text);
std::vector<uint8_t> readFile(const std::filesystem::path& p);
// The whole file as a string; empty when it cannot be read.
std::string readText(const std::filesystem::path& p);
// Bytes that do not repeat within a chunk, the same for the same seed.
std::string pseudoRandom(size_t n, unsigned seed);

} // namespace vesk::test
