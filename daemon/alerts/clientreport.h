// The lines of a forwarded threat report: "KEY=value" lines that set the
// fields of one detection, and SEND lines that hand it on. Pure text
// handling, shared by the client-directory sweep and its fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Room of one report line with its terminator (1023 characters).
inline constexpr size_t kReportLineSize = 1024;

// The detection a report builds; it carries over from one SEND to the next.
struct ForwardedReport {
  std::string user;         // 47 characters, commas made blanks
  std::string computer;     // 47 characters, commas made blanks
  std::string virusName;    // 31 characters
  std::string description;  // 4095 characters
  uint32_t time = 0;        // seconds since 1970; 0: now
  uint32_t realAction = 0;
  uint32_t action = 0;
  uint32_t event = 5;
  uint32_t logger = 101;
};

// Trims blanks, tabs, carriage returns and line feeds at both ends; with
// `upper` upper-cases the rest (ASCII). Empty when nothing is left.
std::string TrimReportText(const std::string& text, bool upper);

// Applies one line to the report; true when the line is a SEND line (the
// report is then to be processed with the values set so far).
bool ApplyReportLine(const char* line, ForwardedReport* report);
