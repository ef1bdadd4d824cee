#pragma once

#include <chrono>
#include <string>

#include "stick/drives.h"
#include "stick/records.h"

namespace vesk {

// The stick's labels in curly quotes joined by " and ", or its name.
std::string stickName(const Drive& d);
// The text of the erase dialog.
std::string eraseQuestion(const Drive& d);
// Whole seconds, halves away from zero, as 45s, 3m7s or 1h0m5s.
std::string elapsedText(std::chrono::duration<double> elapsed);

} // namespace vesk
