// The per-user download cache: one folder per release version.
#include <cerrno>
#include <dirent.h>
#include <pwd.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "stick/release/release.h"
#include "util/file_lock.h"

namespace vesk {

std::string safeVersion(const std::string& version) {
    std::string s = version;
    // A NUL would cut the name short at the system call.
    for (char& c : s)
        if (c == '/' || c == '\\' || c == ':' || c == '\0') c = '_';
    if (s.empty() || s == "." || s == "..") s = "_";
    return s;
}

namespace {

Expected<std::string> homeDir() {
    std::string home = envSetting("HOME");
    if (!home.empty()) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
    return failf("no home directory is known");
}

} // namespace

Expected<std::string> cacheDir() {
    std::string set = envSetting("VESK_USB_CACHE");
    if (!set.empty()) return set;
#if defined(__APPLE__)
    auto home = homeDir();
    if (!home) return home;
    return *home + "/Library/Caches/Vesk USB";
#else
    // A relative XDG_CACHE_HOME is ignored, as the base directory rules ask.
    std::string xdg = envSetting("XDG_CACHE_HOME");
    if (!xdg.empty() && xdg.front() == '/') return xdg + "/vesk-usb";
    auto home = homeDir();
    if (!home) return home;
    return *home + "/.cache/vesk-usb";
#endif
}

Expected<std::string> CachePath(const Release& r) {
    auto dir = cacheDir();
    if (!dir) return dir;
    return *dir + "/" + safeVersion(r.Version) + "/" + kImageName;
}

Status PruneCache(const std::vector<Release>& keep) {
    auto dir = cacheDir();
    if (!dir) return fail(dir.error());
    DIR* d = ::opendir(dir->c_str());
    if (!d) {
        if (errno == ENOENT) return {};
        return fail(systemError(fmt::format("listing {}", *dir), errno));
    }
    std::set<std::string> kept;
    for (const auto& r : keep)
        kept.insert(safeVersion(r.Version));
    std::vector<std::string> gone;
    while (const dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || kept.contains(name)) continue;
        struct stat st {};
        // Only real folders: a link to a folder elsewhere is not ours to empty.
        if (::lstat((*dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) gone.push_back(name);
    }
    ::closedir(d);
    for (const auto& name : gone) {
        std::string folder = *dir + "/" + name;
        // A release another process is downloading right now stays.
        auto lock = FileLock::tryTake(folder + "/" + kImageName + ".lock");
        if (!lock || !*lock) continue;
        ::unlink((folder + "/" + kImageName).c_str());
        ::unlink((folder + "/" + kImageName + ".part").c_str());
        (*lock)->release();
        ::rmdir(folder.c_str()); // stays when it holds anything else
    }
    return {};
}

} // namespace vesk
