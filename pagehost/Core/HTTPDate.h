// The date text of the "Date" field: "Tue, 05 Mar 2024 14:07:09 GMT".
// English day and month names and GMT whatever the process's locale and
// time zone; the year is written with all its digits. Shared by every
// connection; safe to call from any thread.
#pragma once

#include <chrono>
#include <string>

// The text stays valid until the next call on the same thread.
const std::string& httpDateString(std::chrono::system_clock::time_point when);
