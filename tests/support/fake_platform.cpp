/*
 * FakePlatform stands in for the disk layer. The listing answers from the public drives vector.
 * partition and locate report the two folders given at construction as the boot and data mounts.
 * Each writing step appends a line to a mutex-guarded log that tests read through calls(), then
 * fails if its optional error is set. writeBootCode keeps the bytes it was given for bootCode(),
 * and stickDrive builds a drive record for tests.
 */
#include "support/fake_platform.h"

namespace vesk::test {

FakePlatform::FakePlatform(std::filesystem::path boot, std::filesystem::path data)
    : boot_(std::move(boot)), data_(std::move(data)) {}

Expected<std::vector<Drive>> FakePlatform::listDrives() {
    if (listError) return fail(*listError);
    return drives;
}

// Beside the two folders, one per drive.
Expected<std::string> FakePlatform::diskLockPath(const Drive& drive) {
    // The lock file sits in the parent of the boot folder, so a boot folder /tmp/x/boot and drive
    // disk4 give /tmp/x/disk-disk4.lock.
    return (boot_.parent_path() / ("disk-" + drive.ID + ".lock")).string();
}

Expected<Located> FakePlatform::partition(const Context&, const LogFunc& log, const Drive& drive) {
    // The call is recorded before the error check, so a failing partition still shows in calls().
    record("partition " + drive.ID);
    if (partitionError) return fail(*partitionError);
    // A null log is skipped.
    if (log) log("diskutil: Finished partitioning on " + drive.ID);
    return Located{drive, Mounts{boot_.string(), data_.string()}, {}};
}

Expected<Located> FakePlatform::locate(const Context&, const LogFunc&, const Drive& drive) {
    record("locate " + drive.ID);
    if (locateError) return fail(*locateError);
    return Located{drive, Mounts{boot_.string(), data_.string()}, {}};
}

Expected<std::unique_ptr<Reader>> FakePlatform::openUncached(const std::string& path) { return openUncachedFile(path); }

void FakePlatform::syncAll(const Located&) {
    // record releases the mutex before the hook runs, so the hook may itself call calls() or
    // bootCode() without deadlocking.
    record("sync");
    if (onSync) onSync();
}

Status FakePlatform::finish(const Context&, const Located& stick) {
    // Unlike the other steps, this records the Device path rather than the ID.
    record("finish " + stick.drive.Device);
    if (finishError) return fail(*finishError);
    return {};
}

Status FakePlatform::writeBootCode(const Context&, std::span<const uint8_t> code, const LogFunc&,
                                   const Located& stick) {
    record("bootcode " + stick.drive.ID);
    {
        std::lock_guard lock(mu_);
        // The bytes are stored before the error check, so bootCode() shows them even when
        // bootCodeError is set.
        code_.assign(code.begin(), code.end());
    }
    if (bootCodeError) return fail(*bootCodeError);
    return {};
}

std::vector<std::string> FakePlatform::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

std::vector<uint8_t> FakePlatform::bootCode() const {
    std::lock_guard lock(mu_);
    return code_;
}

void FakePlatform::record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
}

Drive stickDrive(const std::string& id, bool vesk) {
    Drive d;
    d.ID = id;
    d.Device = "/dev/" + id;
    d.Name = "SanDisk Ultra";
    d.Size = 15502147584;
    d.Bus = "USB";
    d.Removable = true;
    d.SectorSize = 512;
    // With vesk set, the record also carries the two volumes labelled VESKBOOT and VESK.
    if (vesk) d.Volumes = {{"VESKBOOT", "vfat", "", 4294967296}, {"VESK", "exfat", "", 11207180288}};
    return d;
}

} // namespace vesk::test
