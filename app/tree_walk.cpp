/*
 * Runs the chosen operation on one named file or, with recursion on, on the wanted files beneath a
 * named directory. RunOnFile sorts out what the name is and gives a directory to Walk, which lists
 * it, calls itself for subdirectories and passes files to RunJob. Directories are opened relative
 * to their parent's descriptor, while the path text grows alongside. Results combine upward, so
 * one failure makes the final result false.
 */
#include "app/tree_walk.h"

#include <cerrno>
#include <vector>

#include "app/diagnostics.h"
#include "app/file_names.h"
#include "app/reasons.h"
#include "platform/dir_walk.h"

namespace {

bool RunJob(const Settings& settings, const Place& place, ListTotals* totals)
{
    switch (settings.operation) {
    case Operation::Pack: return PackFile(settings, place);
    case Operation::Unpack: return UnpackFile(settings, place);
    case Operation::Test: return TestFile(settings, place);
    case Operation::List: return ListFile(settings, place, totals);
    }
    return false;
}

// Whether a file met in the walk is one to work on: packing takes what
// lacks the suffix, the others what has it.
bool Wanted(const Settings& settings, const std::string& name)
{
    if (settings.operation == Operation::Pack) return !HasSuffix(name, settings.suffix);
    return HasSuffix(name, settings.suffix) && !IsOnlySuffix(name, settings.suffix);
}

// folder ends in a slash, since both callers append one, so entry names join directly. The caller
// owns directory and closes it after the return.
bool Walk(const Settings& settings, int directory, const std::string& folder, ListTotals* totals)
{
    std::vector<DirectoryEntry> entries;
    if (int error = ListDirectory(directory, &entries); error != 0) {
        Complain(folder.size() > 1 ? folder.substr(0, folder.size() - 1) : folder, SystemReason(error));
        return false;
    }
    bool allDone = true;
    // The listing is complete before the first job, so files that jobs add to this directory are
    // not visited.
    for (const DirectoryEntry& entry : entries) {
        if (RunStopped()) break;
        const std::string shown = folder + entry.name;
        if (entry.kind == FileKind::Directory) {
            int inner = -1;
            if (int error = OpenDirectory(directory, entry.name.c_str(), false, &inner); error != 0) {
                // Replaced by a link since it was listed: not followed either.
                Complain(shown, error == ELOOP ? "is a symbolic link -- ignored" : SystemReason(error));
                allDone = false;
                continue;
            }
            // The call stands left of && so that an earlier failure cannot skip this subtree.
            allDone = Walk(settings, inner, shown + "/", totals) && allDone;
            CloseDirectory(inner);
            continue;
        }
        // Tested before the link check, so a link with an unwanted name is passed over without a
        // complaint or a failed result.
        if (!Wanted(settings, entry.name)) continue;
        if (entry.kind == FileKind::Link) {
            Complain(shown, "is a symbolic link -- ignored");
            allDone = false;
            continue;
        }
        allDone = RunJob(settings, Place{directory, entry.name, folder, true}, totals) && allDone;
    }
    return allDone;
}

} // namespace

bool RunOnFile(const Settings& settings, const std::string& file, ListTotals* totals)
{
    const Place named{hereDirectory, file, "", false};
    if (!settings.recursive || file == "-") return RunJob(settings, named, totals);
    FileFacts facts;
    if (LinkFactsOfName(hereDirectory, file.c_str(), &facts) != 0) return RunJob(settings, named, totals);
    // A link named on the command line is followed as for a file.
    const bool followLink = facts.kind == FileKind::Link && FollowsNamedLink(settings);
    // facts now describes the link's target, so a link to a directory gets walked.
    if (followLink && FactsOfName(hereDirectory, file.c_str(), &facts) != 0)
        return RunJob(settings, named, totals);
    if (facts.kind != FileKind::Directory) return RunJob(settings, named, totals);
    int directory = -1;
    if (int error = OpenDirectory(hereDirectory, file.c_str(), followLink, &directory); error != 0) {
        Complain(file, error == ELOOP ? "is a symbolic link -- ignored" : SystemReason(error));
        return false;
    }
    // Both "src" and "src/" start the walk as "src/".
    const bool done = Walk(settings, directory, file.back() == '/' ? file : file + "/", totals);
    CloseDirectory(directory);
    return done;
}
