/*
 * Recognises, adds and removes an archive suffix at the end of a name. The tail is compared byte
 * by byte with only A to Z folded, so the result does not depend on the locale.
 */
#include "app/file_names.h"

const char* const archiveSuffix = ".vxp";

namespace {
char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
} // namespace

std::string PackedName(const std::string& name, const std::string& suffix)
{
    return name + suffix;
}

bool HasSuffix(const std::string& name, const std::string& suffix)
{
    // The length test keeps the subtraction below from wrapping; an empty suffix would otherwise
    // match every name.
    if (suffix.empty() || name.size() < suffix.size()) return false;
    const size_t start = name.size() - suffix.size();
    for (size_t i = 0; i < suffix.size(); ++i) {
        if (Lower(name[start + i]) != Lower(suffix[i])) return false;
    }
    return true;
}

bool IsOnlySuffix(const std::string& name, const std::string& suffix)
{
    if (!HasSuffix(name, suffix)) return false;
    const size_t start = name.size() - suffix.size();
    // "dir/.vxp" has start 4 and '/' at index 3, so nothing would remain as a file name.
    return start == 0 || name[start - 1] == '/';
}

bool RestoredName(const std::string& archiveName, const std::string& suffix, std::string* restored)
{
    if (!HasSuffix(archiveName, suffix) || IsOnlySuffix(archiveName, suffix)) return false;
    *restored = archiveName.substr(0, archiveName.size() - suffix.size());
    return true;
}
