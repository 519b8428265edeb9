/*
 * Turns the argument vector into a Settings value and runs the chosen operation on the FILEs,
 * ending with exit status 0 or 1. RunCommandLine prepares the streams, signals and console, then
 * calls ParseCommandLine, which first collects options and operands and only then checks whether
 * they fit together, so --salvage may stand before -d. Usage errors are reported where they are
 * found, and the caller just returns 1. The files then go one by one to RunOnFile with the same
 * settings and, for -l, a running ListTotals. A failed file does not end that loop, but RunStopped
 * does.
 */
#include "app/command_line.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "app/diagnostics.h"
#include "app/file_jobs.h"
#include "app/reasons.h"
#include "app/tree_walk.h"
#include "platform/console.h"
#include "platform/cpu.h"
#include "platform/file_tree.h"
#include "platform/options.h"
#include "platform/streams.h"

#ifndef VEXLAN_VERSION
// Must be a string literal: --version joins it to the text around it at compile time, so a build
// that sets it has to pass the quotes too.
#define VEXLAN_VERSION "unknown"
#endif

// The header's extern declaration gives this constant external linkage; a const at namespace scope
// would otherwise be private to this file.
const char* const helpText =
    "Usage: vexlan [OPTION]... [FILE]...\n"
    "Pack each FILE into FILE.vxp, or restore FILE.vxp into FILE (-d).\n"
    "With no FILE, or when FILE is -, read standard input and write standard output.\n"
    "Run without any argument, vexlan asks its questions in a dialogue instead.\n"
    "\n"
    "  -z, --compress      pack (the default)\n"
    "  -d, --decompress    restore; also -u, --uncompress\n"
    "  -c, --stdout        write to standard output (packing: one FILE only)\n"
    "  -o, --output=NAME   write to NAME (one FILE only; - is standard output)\n"
    "  -k, --keep          keep the input (the default)\n"
    "      --rm            remove the input once its output is complete\n"
    "  -f, --force         replace existing outputs without asking; read devices\n"
    "                      and FIFOs; read or write archives on a terminal; take\n"
    "                      symbolic links, inputs with other links (--rm) and\n"
    "                      files that already have the suffix\n"
    "  -t, --test          check archives, write nothing\n"
    "      --salvage       with -d, keep what a damaged archive restores\n"
    "  -l, --list          list method, sizes, ratio and name of archives\n"
    "  -r, --recursive     walk directories: every file in them, links not followed\n"
    "  -S, --suffix=SUF    use the suffix SUF instead of .vxp (in any letter case)\n"
    "  -T, --threads=N     use at most N threads; 0: as many as the process may use\n"
    "  -q, --quiet         no progress line\n"
    "  -v, --verbose       a line for every file, with its ratio\n"
    "  -h, --help          show this help and exit\n"
    "  -V, --version       show the version and exit\n"
    "\n"
    "Exit status: 0 when every FILE succeeded, 1 otherwise.\n";

namespace {
enum OptionCode {
    // Codes for long options without a letter start above any char value, so they cannot meet a
    // letter in the switch of ParseCommandLine.
    optionRemove = 256,
    optionSalvage,
};

// A long name with a letter twin yields that letter, so one case serves both spellings. The flag
// says whether a value is needed and must agree with the colons in shortOptions; the null name
// ends the table.
const LongOption longOptions[] = {
    {"compress", false, 'z'},    {"decompress", false, 'd'}, {"uncompress", false, 'u'},
    {"stdout", false, 'c'},      {"output", true, 'o'},      {"keep", false, 'k'},
    {"rm", false, optionRemove}, {"force", false, 'f'},      {"test", false, 't'},
    {"list", false, 'l'},        {"threads", true, 'T'},     {"quiet", false, 'q'},
    {"verbose", false, 'v'},     {"help", false, 'h'},       {"version", false, 'V'},
    {"recursive", false, 'r'},   {"suffix", true, 'S'},      {"salvage", false, optionSalvage},
    {nullptr, false, 0},
};
// A colon after a letter means that it takes a value: o, T and S.
const char* const shortOptions = "zduco:kftlT:qvhVrS:";

// A long option as the user wrote it, without a value.
std::string OptionName(const char* argument)
{
    // Cuts at the first '=': "--threads=x" gives "--threads", and an argument without one is taken
    // whole.
    return std::string(argument, std::strcspn(argument, "="));
}

void ReportProblem(const ParsedOption& parsed)
{
    const std::string shortName(1, parsed.shortName);
    switch (parsed.problem) {
    case OptionProblem::MissingValue:
        // A long option brings the argument it stood in; a short one has only its letter, since
        // several may share one argument, as in -dc.
        if (parsed.argument != nullptr) {
            ComplainUsage("option '" + OptionName(parsed.argument) + "' requires a value");
        } else {
            ComplainUsage("option requires a value -- '" + shortName + "'");
        }
        break;
    // This case and the next read argument without a null test, so they rely on NextOption setting
    // it for both.
    case OptionProblem::UnwantedValue:
        ComplainUsage("option '" + OptionName(parsed.argument) + "' takes no value");
        break;
    case OptionProblem::Ambiguous:
        ComplainUsage("option '" + OptionName(parsed.argument) + "' is ambiguous");
        break;
    default:
        if (parsed.argument != nullptr) {
            ComplainUsage("unrecognized option '" + OptionName(parsed.argument) + "'");
        } else {
            ComplainUsage("invalid option -- '" + shortName + "'");
        }
        break;
    }
}

bool ParseThreads(const char* text, int* threads)
{
    // strtol would take leading blanks and a sign; asking for a digit first refuses " 4", "+4",
    // "-1" and the empty text.
    if (text[0] < '0' || text[0] > '9') return false;
    char* end = nullptr;
    // strtol leaves errno alone on success, so an older error would be mistaken for its own.
    errno = 0;
    long value = std::strtol(text, &end, 10);
    // Refuses a number too large for long (errno), trailing text as in "4x" and, where long is
    // wider than int, a value the cast could not hold. *threads is written only on success.
    if (errno != 0 || *end != '\0' || value > INT_MAX) return false;
    *threads = static_cast<int>(value);
    return true;
}

// Writes the text to standard output; false (reported) when it cannot.
bool WriteOut(const char* text)
{
    if (int error = WriteStandardOutput(text, std::strlen(text)); error != 0) {
        Complain("stdout", SystemReason(error));
        return false;
    }
    return true;
}
} // namespace

ParseResult ParseCommandLine(int argc, char** argv, Settings* settings)
{
    *settings = Settings{};
    StartOptions();
    for (;;) {
        ParsedOption parsed = NextOption(argc, argv, shortOptions, longOptions);
        if (parsed.problem != OptionProblem::None) {
            ReportProblem(parsed);
            return ParseResult::UsageError;
        }
        // Code 0 marks the end of the options; the operands start at FirstOperand.
        if (parsed.code == 0) break;
        switch (parsed.code) {
        // The operation is a single field, so the last of these options wins: -d -t only tests.
        case 'z': settings->operation = Operation::Pack; break;
        case 'd':
        case 'u': settings->operation = Operation::Unpack; break;
        case 't': settings->operation = Operation::Test; break;
        case 'l': settings->operation = Operation::List; break;
        case 'c': settings->toStandardOutput = true; break;
        case 'o':
            settings->outputGiven = true;
            settings->outputName = parsed.value;
            break;
        case 'k': settings->removeInput = false; break;
        case optionRemove: settings->removeInput = true; break;
        case 'f': settings->force = true; break;
        case 'r': settings->recursive = true; break;
        case optionSalvage: settings->salvage = true; break;
        case 'S':
            settings->suffix = parsed.value;
            // The suffix is joined to file names and taken off them, so an empty one would mark
            // nothing and a slash would lead into another directory.
            if (settings->suffix.empty() || settings->suffix.find('/') != std::string::npos) {
                ComplainUsage("invalid suffix '" + settings->suffix + "'");
                return ParseResult::UsageError;
            }
            break;
        // -q and -v cancel each other; the later one holds.
        case 'q':
            settings->quiet = true;
            settings->verbose = false;
            break;
        case 'v':
            settings->verbose = true;
            settings->quiet = false;
            break;
        case 'T':
            if (!ParseThreads(parsed.value, &settings->threads)) {
                ComplainUsage(std::string("invalid number of threads '") + parsed.value + "'");
                return ParseResult::UsageError;
            }
            break;
        // As soon as they come, whatever follows.
        case 'h': return ParseResult::Help;
        case 'V': return ParseResult::Version;
        default: break;
        }
    }
    for (int i = FirstOperand(); i < argc; ++i) settings->files.emplace_back(argv[i]);

    const bool writes = settings->operation == Operation::Pack || settings->operation == Operation::Unpack;
    // "-" and /dev/stdout name standard output itself, never a file to
    // put in its place.
    if (settings->outputGiven && (settings->outputName == "-" || settings->outputName == "/dev/stdout")) {
        if (!writes) {
            ComplainUsage("-o names an output, but -t and -l write none");
            return ParseResult::UsageError;
        }
        // From here on it counts as -c, so the -o rules below no longer apply: -d -o - a b is
        // accepted just as -dc a b is.
        settings->outputGiven = false;
        settings->outputName.clear();
        settings->toStandardOutput = true;
    }
    if (settings->outputGiven) {
        if (!writes) {
            ComplainUsage("-o names an output, but -t and -l write none");
            return ParseResult::UsageError;
        }
        if (settings->toStandardOutput) {
            ComplainUsage("-o and -c name two outputs; give one");
            return ParseResult::UsageError;
        }
        // No FILE at all passes: RunCommandLine puts "-" in later.
        if (settings->files.size() > 1) {
            ComplainUsage("-o names one output, for one FILE");
            return ParseResult::UsageError;
        }
        // OpenOutput takes an empty name for standard output, so one must not get through.
        if (settings->outputName.empty()) {
            ComplainUsage("-o needs a name");
            return ParseResult::UsageError;
        }
        if (settings->recursive) {
            ComplainUsage("-o names one output, but -r may find many files");
            return ParseResult::UsageError;
        }
    }
    // One archive holds one file: several packed onto standard output could
    // not be restored.
    size_t toStandard = 0;
    // Without -c or -o, only the "-" operands are packed onto standard output: "a -" counts 1 and
    // passes, "- -" counts 2 and is refused.
    for (const std::string& file : settings->files) toStandard += file == "-" ? 1 : 0;
    if (settings->toStandardOutput) toStandard = settings->files.size();
    // With -r a single operand may be a whole directory, which the count cannot show.
    const bool walkToStandard = settings->toStandardOutput && settings->recursive;
    if (settings->operation == Operation::Pack && !settings->outputGiven &&
        (toStandard > 1 || walkToStandard)) {
        ComplainUsage(
            walkToStandard
                ? "-c packs one FILE into one archive, but -r may find many"
                : "one archive holds one file: pack one FILE onto standard output, or restore with -dc");
        return ParseResult::UsageError;
    }
    if (settings->salvage && settings->operation != Operation::Unpack) {
        ComplainUsage("--salvage keeps what a damaged archive restores: it goes with -d");
        return ParseResult::UsageError;
    }
    return ParseResult::Run;
}

int RunCommandLine(int argc, char** argv)
{
    // Done before any file is opened, since on POSIX a new file could take the number of a closed
    // standard stream and pass for it.
    NoteClosedStandardStreams();
    NotePipeSignal();
    ConsoleInit();
    // In place before the first temporary file exists, so that a break during a job can remove it.
    SetBreakHook(RemoveTempOnBreak);

    Settings settings;
    switch (ParseCommandLine(argc, argv, &settings)) {
    case ParseResult::UsageError: return 1;
    // Text that cannot be written makes even --help and --version end with 1.
    case ParseResult::Help: return WriteOut(helpText) ? 0 : 1;
    case ParseResult::Version: return WriteOut("vexlan " VEXLAN_VERSION "\n") ? 0 : 1;
    case ParseResult::Run: break;
    }
    // Without -T the value stays -1, which Context hands to the library as 0, the same as -T 0.
    // With 8 usable cores, -T 100000 becomes 8 and -T 4 stays 4.
    if (settings.threads >= 0) {
        // More threads than the process may run on gain nothing, and each
        // one costs a stack: -T 100000 would exhaust the process.
        const int cores = UsableCores();
        if (settings.threads > cores) settings.threads = cores;
    }
    EnableProgress(!settings.quiet && IsTerminal(standardError));
    // Only now, so that the checks in ParseCommandLine saw just the operands given.
    if (settings.files.empty()) settings.files.emplace_back("-");

    bool allDone = true;
    if (settings.operation == Operation::List && !WriteListHead()) return 1;
    ListTotals totals;
    for (const std::string& file : settings.files) {
        // RunOnFile stands on the left so that it runs even after a failure; the other way round,
        // && would skip the files after the first failed one.
        allDone = RunOnFile(settings, file, &totals) && allDone;
        // True once the reader of standard output is gone or a break came while an output was put
        // in place. The files left are skipped, and so are the list totals; the status is that of
        // the jobs done.
        if (RunStopped()) return allDone ? 0 : 1;
    }
    // ListFile counts an archive once its line is written, so a single listed archive gets no
    // totals line however many operands there were.
    if (settings.operation == Operation::List && totals.archives > 1 && !WriteListTotals(totals)) return 1;
    return allDone ? 0 : 1;
}
