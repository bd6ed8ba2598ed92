#pragma once
// `--json` with --list, --ports and --version: one object a line on out, each with "event" and
// "port" like the run's objects. Field names are kept stable (the README lists them):
//   version  "program", "version"
//   program  "number" (the package number), "text" (empty when the image names no device)
//   package  "text": one entry of the package list
//   port     "port" (its name), "device", "opens" (true or false), "reason" (null when it opens)
// Problems come as the run's "error" objects, written by the caller.
#include <ostream>
#include <string>
#include <vector>

#include "cli/port_listing.h"
#include "package/listing.h"

namespace isp::cli {

void WriteVersionJson(const std::string& program, const std::string& version, std::ostream& out);
void WriteProgramsJson(const ProgramListing& listing, std::ostream& out);
void WritePortsJson(const std::vector<PortReport>& ports, std::ostream& out);

} // namespace isp::cli
