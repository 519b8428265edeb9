// Console lines of the packer's and unpacker's reports.
#pragma once

#include "platform/fatal.h"
#include <cstdint>

#include "platform/file_name.h"

// Writes before, the name's bytes, after and a line end; every write tested
// at site.
void ReportLine(const char* before, const FileName& name, const char* after, Site site);

// Writes text and a line end, tested at site.
void ReportText(const char* text, Site site);

// Writes before, the name's bytes and a line end, untested like the
// dialogue's own writes: the packer's first lines.
void PlainLine(const char* before, const FileName& name);

// The packer's line naming its method.
const char* MethodLine(uint16_t method);
