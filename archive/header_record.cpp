// The dialogue's archive header record: the header of the archive being
// written or read.
#include "archive/archive_header.h"

ArchiveHeader header = {};
