// Every file call of a pack run and of an unpack run, made to fail in turn,
// once with no destination file beforehand and once with an existing one.
//
// A run without faults, with the console written at once and every call
// logged, is the reference: the Nth call of a family in a faulted run is the
// same call as in the reference, and the reference tells what the console
// held at that moment. Faults: EIO, ENOSPC, EBADF, EACCES, and for reads and
// writes half the bytes asked. A faulted run then must end in one of three
// ways:
//   - the operation's own message, then the farewell: "can't open" for the
//     calls that open the source and check its kind, "can't create" for the
//     calls that open, check and empty the destination; after either there
//     is no destination: none exists when none did before, and an existing
//     one is byte for byte unchanged (only a failure after the emptying may
//     end in the fatal report instead, the file being empty);
//   - the fatal report with the code of the errno (101 for a short write),
//     right behind the console output written before the fault, the exit
//     status that code, no farewell, the destination holding exactly what was
//     written to it (the counting passes test nothing: their faults surface
//     at the next tested call, with their own code);
//   - a complete run with the good output, for a short read, which block
//     reads continue.
// In every case the source is unchanged and the run ends within seconds. The
// report's location must tell the tested calls apart: a call site always
// reports the same location, and two sites never share one.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "fault_support.h"
#include "operation_setup.h"

namespace {

struct Fault {
    int errnoValue;
    bool shortTransfer;
    const char* name;
};

const Fault faults[] = {
    {EIO, false, "EIO"},       {ENOSPC, false, "ENOSPC"}, {EBADF, false, "EBADF"},
    {EACCES, false, "EACCES"}, {0, true, "short"},
};

struct Observation {
    SiteKey site;
    std::string family;
    std::string file; // the file the call was made on
    std::string location;
    std::string description;
};

// What stands at the destination's name before a run: nothing, or an older
// file that a refused creation must leave as it is.
struct Setting {
    const char* name;
    bool existing;
};

const Setting settings[] = {{"", false}, {" over an existing file", true}};

// Longer than every good destination, so that a cut or a partial write shows.
const std::string oldDestination = std::string(90000, 'X') + "old end";

struct Tally {
    int ran = 0;
    int passed = 0;
    int shown = 0; // failing cases written out in full
};

std::map<std::string, long> FamilyCounts(const std::vector<Call>& calls)
{
    std::map<std::string, long> counts;
    for (const Call& c : calls) {
        if (c.counted) counts[c.op] = std::max(counts[c.op], c.index);
    }
    return counts;
}

// The same call in two runs; an open is told by its name, the descriptor it
// returns being the fault's business.
bool SameCall(const Call& x, const Call& y)
{
    return x.op == y.op && (x.op == "open" || x.fd == y.fd) && x.a == y.a && x.b == y.b && x.path == y.path;
}

// The destination's length after the logged calls, as the file system keeps
// it, from initialLength before the run; opened tells whether the destination
// was opened (created) at all.
long long DestinationLength(const std::vector<Call>& calls, size_t through, const std::string& name,
                            long long initialLength, bool* opened)
{
    int fd = -1;
    long long position = 0;
    long long length = initialLength;
    *opened = false;
    for (size_t i = 0; i <= through && i < calls.size(); ++i) {
        const Call& c = calls[i];
        if (c.op == "open" && c.path == name && c.result >= 0) {
            fd = static_cast<int>(c.result);
            position = 0;
            if ((c.a & O_TRUNC) != 0) length = 0;
            *opened = true;
            continue;
        }
        if (fd < 0 || c.fd != fd) continue;
        if (c.op == "write" && c.result > 0) {
            position += c.result;
            length = std::max(length, position);
        } else if (c.op == "lseek" && c.result >= 0) {
            position = c.result;
        } else if (c.op == "ftruncate" && c.result == 0) {
            length = c.a;
        } else if (c.op == "close") {
            fd = -1;
        }
    }
    return length;
}

// Whether the destination was cut to length 0 before call number end: once
// emptied, an existing destination cannot be left unchanged any more.
bool DestinationEmptied(const std::vector<Call>& calls, size_t end, const std::string& name)
{
    int fd = -1;
    for (size_t i = 0; i < end && i < calls.size(); ++i) {
        const Call& c = calls[i];
        if (c.op == "open" && c.path == name && c.result >= 0) fd = static_cast<int>(c.result);
        if (c.op == "ftruncate" && c.fd == fd && fd >= 0 && c.result == 0 && c.a == 0) return true;
    }
    return false;
}

std::string Describe(const Prepared& p, const Call& c, const Fault& fault,
                     const std::map<int, std::string>& names)
{
    std::ostringstream text;
    text << p.label << ": " << c.op << " #" << c.index;
    if (c.op == "open") {
        text << " of " << c.path;
    } else {
        auto name = names.find(c.fd);
        text << " on fd " << c.fd << " (" << (name != names.end() ? name->second : "?") << ")";
    }
    if (c.op == "read" || c.op == "write") text << " of " << c.a << " bytes";
    text << ", " << fault.name;
    return text.str();
}

// Lays out the destination's name for a run of the given setting.
void SetDestination(const Prepared& p, const Setting& setting)
{
    const std::string destination = p.dir + "/" + p.destinationName;
    std::remove(destination.c_str());
    if (setting.existing) WriteAll(destination, oldDestination);
}

// The reference run's calls for a setting: the one Prepare logged when there
// is no destination beforehand, else a run without faults logged anew.
std::vector<Call> TraceOf(const Prepared& p, const Setting& setting)
{
    if (!setting.existing) return p.trace;
    const std::string log = p.dir + "/trace-existing.log";
    std::remove(log.c_str());
    SetDestination(p, setting);
    ProgramResult run =
        RunVexlan(p.dir, FaultRun(p.input, "/dev/null", FaultEnv("", 0, 0, false, "files", log)));
    EXPECT_TRUE(run.exited && run.status == 0) << p.label << setting.name << ": the traced run failed";
    EXPECT_TRUE(SameBytes(ReadAll(p.dir + "/" + p.destinationName), p.referenceDestination))
        << p.label << setting.name << ": the existing destination is not replaced by the good one";
    return ReadCallLog(log);
}

void RunCase(const Prepared& p, const Setting& setting, const std::vector<Call>& trace, const char* family,
             long nth, const Fault& fault, std::vector<Observation>* observations, Tally* tally)
{
    const std::string destination = p.dir + "/" + p.destinationName;
    const std::string source = p.dir + "/" + p.sourceName;
    const std::string log = p.dir + "/case.log";
    SetDestination(p, setting);
    std::remove(log.c_str());
    ProgramRun run =
        FaultRun(p.input, "", FaultEnv(family, nth, fault.errnoValue, fault.shortTransfer, "files", log));
    ProgramResult result = RunVexlan(p.dir, run);
    std::vector<Call> calls = ReadCallLog(log);
    ++tally->ran;

    std::vector<std::string> problems;
    std::string description =
        p.label + setting.name + ": " + family + " #" + std::to_string(nth) + ", " + fault.name;
    auto done = [&]() {
        if (problems.empty()) {
            ++tally->passed;
            return;
        }
        if (++tally->shown > 40) return;
        std::string all;
        for (const std::string& problem : problems) all += "\n  - " + problem;
        ADD_FAILURE() << description << all;
    };

    if (result.timedOut) problems.push_back("the program did not end within 10 s");
    if (!result.timedOut && !result.exited)
        problems.push_back("ended by signal " + std::to_string(result.status));
    if (ReadAll(source) != p.sourceBytes) {
        problems.push_back("the source file changed");
        WriteAll(source, p.sourceBytes);
    }

    size_t j = 0;
    while (j < calls.size() && calls[j].injected == 0) ++j;
    if (j == calls.size()) {
        problems.push_back("the fault was never injected");
        return done();
    }
    const Call& hit = calls[j];

    // Up to the fault the run is the reference run; find the same call there.
    size_t t = 0;
    for (size_t i = 0; i <= j; ++i) {
        if (!calls[i].counted) continue;
        while (t < trace.size() && !trace[t].counted) ++t;
        if (t == trace.size() || !SameCall(calls[i], trace[t])) {
            problems.push_back("the calls before the fault differ from the run without faults");
            return done();
        }
        if (i < j) ++t;
    }
    const std::string prefix = ConsoleBytesBefore(trace, t);

    std::map<int, std::string> names;
    for (size_t i = 0; i < j; ++i) {
        if (calls[i].op == "open" && calls[i].result >= 0)
            names[static_cast<int>(calls[i].result)] = calls[i].path;
    }
    description = Describe(p, hit, fault, names) + setting.name;

    // The procedures that open the source and create the destination tell
    // the calls whose failure the operation reports itself.
    const ProgramSymbols& symbols = LoadProgramSymbols();
    enum class Expect { Complete, CantOpen, CantCreate, Fatal } expect = Expect::Fatal;
    if (fault.shortTransfer && hit.op == "read") {
        expect = Expect::Complete;
    } else if (hit.op == "open") {
        expect = hit.path == p.sourceName ? Expect::CantOpen : Expect::CantCreate;
    } else if (CalledFrom(symbols, hit.frames, "10OpenSource")) {
        expect = Expect::CantOpen;
    } else if (CalledFrom(symbols, hit.frames, "17CreateDestination")) {
        expect = DestinationEmptied(calls, j, p.destinationName) ? Expect::Fatal : Expect::CantCreate;
    }
    const int code = fault.shortTransfer ? 101 : ExpectedCode(fault.errnoValue, hit.op);

    int reported = -1;
    std::string location;
    const bool outputHasPrefix = result.output.compare(0, prefix.size(), prefix) == 0;
    const std::string tail = outputHasPrefix ? result.output.substr(prefix.size()) : "";
    const bool fatalReport = outputHasPrefix && ParseFatalLine(tail, &reported, &location);
    bool opened = false;
    const long long initialLength = setting.existing ? static_cast<long long>(oldDestination.size()) : 0;
    const long long length = DestinationLength(calls, j, p.destinationName, initialLength, &opened);
    const bool destinationExists = Exists(destination);
    const std::string destinationBytes = ReadAll(destination);

    auto checkFatal = [&]() {
        if (!fatalReport) {
            problems.push_back(
                "expected the console output up to the fault and then the fatal report, got the "
                "output's last 120 bytes: " +
                result.output.substr(result.output.size() > 120 ? result.output.size() - 120 : 0));
            return;
        }
        if (reported != code) {
            problems.push_back("reported code " + std::to_string(reported) + ", expected " +
                               std::to_string(code));
        }
        if (result.status != code) {
            problems.push_back("exit status " + std::to_string(result.status) + ", expected " +
                               std::to_string(code));
        }
        auto file = names.find(hit.fd);
        observations->push_back({SiteOf(LoadProgramSymbols(), hit.frames), hit.op,
                                 hit.op == "open" ? hit.path : (file != names.end() ? file->second : "?"),
                                 location, description});
    };

    switch (expect) {
    case Expect::Complete:
        if (result.status != 0 || result.output != p.referenceOutput) {
            problems.push_back(
                "expected the complete run, got status " + std::to_string(result.status) +
                " and output ending: " +
                result.output.substr(result.output.size() > 80 ? result.output.size() - 80 : 0));
        }
        if (destinationBytes != p.referenceDestination)
            problems.push_back("the destination is not the good one");
        break;
    case Expect::CantOpen:
        if (result.status != 0 ||
            result.output != prefix + "Error : can't open " + p.sourceName + " !\r\n" + farewell) {
            problems.push_back("expected the can't-open message and the farewell");
        }
        if (setting.existing ? ReadAll(destination) != oldDestination : destinationExists)
            problems.push_back("the destination was created or changed");
        break;
    case Expect::CantCreate: {
        if (result.status != 0 ||
            result.output != prefix + "Error : can't create " + p.destinationName + " !\r\n" + farewell) {
            problems.push_back(
                "expected the can't-create message and the farewell; got status " +
                std::to_string(result.status) + " and output ending: " +
                result.output.substr(result.output.size() > 80 ? result.output.size() - 80 : 0));
        }
        if (setting.existing && destinationBytes != oldDestination) {
            problems.push_back("the existing destination changed (" +
                               std::to_string(destinationBytes.size()) +
                               " bytes) though it could not be created");
        } else if (!setting.existing && destinationExists) {
            problems.push_back("a destination of " + std::to_string(destinationBytes.size()) +
                               " bytes is left behind though it could not be created");
        }
        break;
    }
    case Expect::Fatal:
        checkFatal();
        if (result.output.find(farewell) != std::string::npos) problems.push_back("the farewell was written");
        if (!opened && (setting.existing ? destinationBytes != oldDestination : destinationExists))
            problems.push_back("a destination was created or changed");
        if (opened) {
            if (length > static_cast<long long>(p.referenceDestination.size()) ||
                destinationBytes != p.referenceDestination.substr(0, static_cast<size_t>(length))) {
                problems.push_back("the destination holds " + std::to_string(destinationBytes.size()) +
                                   " bytes, expected the first " + std::to_string(length) +
                                   " of the good output");
            }
        }
        break;
    }
    done();
}

// Locations against call sites. One call path always reports one location,
// and one location comes from one tested call. With line information a
// tested call is a source position (the copies of a call that the compiler
// inlined in several places share it). Without it, two faults are the same
// tested call when they return to the same address (one call of the file
// layer that makes two system calls) or come from the same function with the
// same kind of call on the same file (inlined copies); two tested calls alike
// in all three are then not told apart. Faults of the counting passes report
// at the tested call after the pass instead: one location for each pass.
void CheckLocations(const std::string& operation, const std::vector<Observation>& observations)
{
    ASSERT_TRUE(LoadProgramSymbols().loaded) << "nm could not read the program's symbols";
    ASSERT_FALSE(observations.empty());
    std::set<uint64_t> innermost;
    for (const Observation& o : observations) {
        if (!o.site.frames.empty()) innermost.insert(o.site.frames[0]);
    }
    const std::map<uint64_t, std::vector<std::string>> positions = SourcePositions(innermost);
    bool lineInfo = false;
    for (const auto& [address, at] : positions) lineInfo = lineInfo || !at.empty();
    auto sameCall = [&](const Observation& x, const Observation& y) {
        if (lineInfo) {
            auto px = positions.find(x.site.frames[0]);
            auto py = positions.find(y.site.frames[0]);
            return px != positions.end() && py != positions.end() && !px->second.empty() &&
                   !py->second.empty() && px->second[0] == py->second[0];
        }
        return x.site.frames[0] == y.site.frames[0] ||
               (x.site.function == y.site.function && x.family == y.family && x.file == y.file);
    };

    std::map<std::string, std::set<std::string>> locationsOfPath;
    std::map<std::string, std::vector<const Observation*>> byLocation;
    std::map<uint64_t, std::set<std::string>> locationsOfPass;
    for (const Observation& o : observations) {
        if (o.site.deferred) locationsOfPass[o.site.pass].insert(o.location);
        std::string path;
        for (uint64_t frame : o.site.frames) path += std::to_string(frame) + " ";
        locationsOfPath[path].insert(o.location);
        if (!o.site.deferred && !o.site.frames.empty()) byLocation[o.location].push_back(&o);
    }
    // A counting pass's faults surface at the one tested call after it.
    std::map<std::string, uint64_t> passOfLocation;
    for (const auto& [pass, locations] : locationsOfPass) {
        EXPECT_EQ(locations.size(), 1u)
            << operation << ": the faults of one counting pass report " << locations.size() << " locations";
        for (const std::string& l : locations) {
            auto [it, fresh] = passOfLocation.emplace(l, pass);
            EXPECT_TRUE(fresh) << operation << ": two counting passes report at the same location " << l;
        }
    }
    for (const auto& [path, locations] : locationsOfPath) {
        if (locations.size() == 1) continue;
        std::string all;
        for (const std::string& l : locations) all += " " + l;
        ADD_FAILURE() << operation << ": one call path reports several locations:" << all;
    }
    for (const auto& [location, faults] : byLocation) {
        // Groups of faults linked by sameCall; more than one group is more
        // than one tested call.
        std::vector<size_t> group(faults.size());
        for (size_t i = 0; i < faults.size(); ++i) group[i] = i;
        std::function<size_t(size_t)> find = [&](size_t i) {
            return group[i] == i ? i : group[i] = find(group[i]);
        };
        for (size_t i = 0; i < faults.size(); ++i) {
            for (size_t k = i + 1; k < faults.size(); ++k) {
                if (sameCall(*faults[i], *faults[k])) group[find(i)] = find(k);
            }
        }
        std::map<size_t, const Observation*> groups;
        for (size_t i = 0; i < faults.size(); ++i) groups.emplace(find(i), faults[i]);
        if (groups.size() == 1) continue;
        std::string all;
        for (const auto& [g, o] : groups) all += "\n  - " + o->description;
        ADD_FAILURE() << operation << ": location " << location
                      << " is reported by different tested calls:" << all;
    }
    std::printf(
        "[ faults   ] %s: %zu distinct locations, tested calls told apart by %s; %zu counting passes\n",
        operation.c_str(), byLocation.size(),
        lineInfo ? "source position" : "return address, function, call and file", locationsOfPass.size());
}

void Sweep(char operation)
{
    const std::string name = operation == 'z' ? "pack" : "unpack";
    std::vector<Observation> observations;
    Tally tally;
    for (const Scenario& scenario : scenarios) {
        Prepared p;
        if (!Prepare(operation, scenario, &p)) {
            ADD_FAILURE() << name << " " << scenario.name << ": could not prepare the sweep";
            RemoveTree(p.dir);
            continue;
        }
        for (const Setting& setting : settings) {
            const std::vector<Call> trace = TraceOf(p, setting);
            Tally before = tally;
            for (const auto& [family, count] : FamilyCounts(trace)) {
                for (long nth = 1; nth <= count; ++nth) {
                    for (const Fault& fault : faults) {
                        if (fault.shortTransfer && family != "read" && family != "write") continue;
                        RunCase(p, setting, trace, family.c_str(), nth, fault, &observations, &tally);
                    }
                }
            }
            std::printf("[ faults   ] %s%s: %d cases, %d passed\n", p.label.c_str(), setting.name,
                        tally.ran - before.ran, tally.passed - before.passed);
        }
        RemoveTree(p.dir);
    }
    if (tally.shown > 40) {
        ADD_FAILURE() << tally.shown - 40 << " more failing cases not shown";
    }
    std::printf("[ faults   ] %s: %d cases in all, %d passed\n", name.c_str(), tally.ran, tally.passed);
    CheckLocations(name, observations);
}

TEST(FileFaults, EveryCallOfAPackRun)
{
    Sweep('z');
}

TEST(FileFaults, EveryCallOfAnUnpackRun)
{
    Sweep('u');
}

} // namespace
