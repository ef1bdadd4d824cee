#pragma once

#include <string>
#include <vector>

#include "stick/platform/platform.h"
#include "stick/records.h"
#include "util/error.h"

namespace vesk {

// The drives the page is offered, judged and sorted by identifier. Drives on
// an internal bus never; without showAll only USB drives up to 300 GB.
Expected<std::vector<Drive>> ListDrives(DriveLister& lister, bool showAll);

// Sets VeskStick, and Eligible or Reason, on a fresh record.
void judge(Drive& drive);

// The drive with this identifier as it is attached now.
Expected<Drive> lookupDrive(DriveLister& lister, const std::string& id);

// "ID|Serial|Name|Size": a consent to erase holds for exactly this drive.
std::string consentToken(const Drive& d);

// Fails unless `current` is still the drive the user chose as `requested`.
Status sameDrive(const Drive& requested, const Drive& current);

} // namespace vesk
