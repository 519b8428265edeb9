// The command line's own rules, in-process: options, names, reasons, the
// progress and list lines, and the checks of a coded archive.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/diagnostics.h"
#include "app/file_jobs.h"
#include "app/file_names.h"
#include "app/reasons.h"

namespace {

// Builds the argument vector a program's main receives: a program name first and a null pointer
// last, which argc leaves out. The pointers lead into this function's own copy of args, so they
// are valid only until it returns.
ParseResult Parse(std::vector<std::string> args, Settings* settings)
{
    args.insert(args.begin(), "vexlan");
    std::vector<char*> argv;
    // The pointers are taken after the insertion above, since inserting moves the strings and
    // would leave earlier pointers stale.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return ParseCommandLine(static_cast<int>(args.size()), argv.data(), settings);
}

// One command line and the settings it must produce. The fields after result are compared only
// when result is Run; in the other rows they just fill the initializer. A threads value of -1
// stands for no thread option, which keeps it apart from an explicit 0.
struct ParseCase {
    std::vector<std::string> args;
    ParseResult result;
    Operation operation;
    bool toStandardOutput;
    bool removeInput;
    bool force;
    bool quiet;
    bool verbose;
    int threads;
    const char* outputName; // nullptr: no -o
    std::vector<std::string> files;
};

TEST(CommandLine, OptionsAndOperands)
{
    using P = ParseResult;
    using O = Operation;
    // Among options that exclude each other the last one wins: -dz packs, -t -l lists, --rm -k
    // keeps the input and -qv ends up verbose. Help, version and a bad option take effect in the
    // order they appear, so -h -x is Help but -x -h is a usage error. Options may follow operands,
    // until -- turns the rest into file names. The shortened --out is accepted for --output, while
    // --ver is refused.
    const ParseCase cases[] = {
        {{"a"}, P::Run, O::Pack, false, false, false, false, false, -1, nullptr, {"a"}},
        {{"-d", "a.vxp", "b.vxp"},
         P::Run,
         O::Unpack,
         false,
         false,
         false,
         false,
         false,
         -1,
         nullptr,
         {"a.vxp", "b.vxp"}},
        {{"-u"}, P::Run, O::Unpack, false, false, false, false, false, -1, nullptr, {}},
        {{"--uncompress", "-"}, P::Run, O::Unpack, false, false, false, false, false, -1, nullptr, {"-"}},
        {{"-dz"}, P::Run, O::Pack, false, false, false, false, false, -1, nullptr, {}},
        {{"-t", "-l", "x"}, P::Run, O::List, false, false, false, false, false, -1, nullptr, {"x"}},
        {{"--test", "x"}, P::Run, O::Test, false, false, false, false, false, -1, nullptr, {"x"}},
        {{"-ckf", "x"}, P::Run, O::Pack, true, false, true, false, false, -1, nullptr, {"x"}},
        {{"--stdout", "--force", "x"}, P::Run, O::Pack, true, false, true, false, false, -1, nullptr, {"x"}},
        {{"--rm", "x"}, P::Run, O::Pack, false, true, false, false, false, -1, nullptr, {"x"}},
        {{"--rm", "-k", "x"}, P::Run, O::Pack, false, false, false, false, false, -1, nullptr, {"x"}},
        {{"x", "--keep", "--rm"}, P::Run, O::Pack, false, true, false, false, false, -1, nullptr, {"x"}},
        {{"-o", "out", "x"}, P::Run, O::Pack, false, false, false, false, false, -1, "out", {"x"}},
        {{"-oout", "x"}, P::Run, O::Pack, false, false, false, false, false, -1, "out", {"x"}},
        {{"--output=out", "x"}, P::Run, O::Pack, false, false, false, false, false, -1, "out", {"x"}},
        {{"--out", "out", "x"}, P::Run, O::Pack, false, false, false, false, false, -1, "out", {"x"}},
        {{"-T4", "x"}, P::Run, O::Pack, false, false, false, false, false, 4, nullptr, {"x"}},
        {{"-T", "0", "x"}, P::Run, O::Pack, false, false, false, false, false, 0, nullptr, {"x"}},
        {{"--threads=16"}, P::Run, O::Pack, false, false, false, false, false, 16, nullptr, {}},
        {{"-qv"}, P::Run, O::Pack, false, false, false, false, true, -1, nullptr, {}},
        {{"-vq"}, P::Run, O::Pack, false, false, false, true, false, -1, nullptr, {}},
        {{"--quiet", "--verbose", "--quiet"},
         P::Run,
         O::Pack,
         false,
         false,
         false,
         true,
         false,
         -1,
         nullptr,
         {}},
        {{"--", "-d", "--rm"},
         P::Run,
         O::Pack,
         false,
         false,
         false,
         false,
         false,
         -1,
         nullptr,
         {"-d", "--rm"}},
        {{"a", "-d", "b"}, P::Run, O::Unpack, false, false, false, false, false, -1, nullptr, {"a", "b"}},
        {{"-h", "-x"}, P::Help, O::Pack, false, false, false, false, false, -1, nullptr, {}},
        {{"x", "--help"}, P::Help, O::Pack, false, false, false, false, false, -1, nullptr, {}},
        {{"-V", "--what"}, P::Version, O::Pack, false, false, false, false, false, -1, nullptr, {}},
        {{"-x", "-h"}, P::UsageError, O::Pack, false, false, false, false, false, -1, nullptr, {}},
        {{"-x"}, P::UsageError, O::Pack, false, false, false, false, false, -1, nullptr, {}},
        {{"--what"}, P::UsageError, O::Pack, false, false, false, false, false, -1, nullptr, {}},
        {{"--ver"}, P::UsageError, O::Pack, false, false, false, false, false, -1, nullptr, {}},
        {{"-T"}, P::UsageError, O::Pack, false, false, false, false, false, -1, nullptr, {}},
        {{"-T", "-1"}, P::UsageError, O::Pack, false, false, false, false, false, -1, nullptr, {}},
        {{"-T", "99999999999"}, P::UsageError, O::Pack, false, false, false, false, false, -1, nullptr, {}},
        {{"-T", ""}, P::UsageError, O::Pack, false, false, false, false, false, -1, nullptr, {}},
        {{"--keep=1"}, P::UsageError, O::Pack, false, false, false, false, false, -1, nullptr, {}},
        {{"-o", "out", "a", "b"},
         P::UsageError,
         O::Pack,
         false,
         false,
         false,
         false,
         false,
         -1,
         "out",
         {"a", "b"}},
        {{"-c", "-o", "out", "a"},
         P::UsageError,
         O::Pack,
         true,
         false,
         false,
         false,
         false,
         -1,
         "out",
         {"a"}},
        {{"-l", "-o", "out", "a"},
         P::UsageError,
         O::List,
         false,
         false,
         false,
         false,
         false,
         -1,
         "out",
         {"a"}},
        {{"-o", "", "a"}, P::UsageError, O::Pack, false, false, false, false, false, -1, "", {"a"}},
        // "-" and /dev/stdout are standard output, not a file put in its place.
        {{"-o", "-", "a"}, P::Run, O::Pack, true, false, false, false, false, -1, nullptr, {"a"}},
        {{"-o/dev/stdout", "-d", "a.vxp"},
         P::Run,
         O::Unpack,
         true,
         false,
         false,
         false,
         false,
         -1,
         nullptr,
         {"a.vxp"}},
        {{"-c", "-o", "-", "a"}, P::Run, O::Pack, true, false, false, false, false, -1, nullptr, {"a"}},
        // One archive holds one file; restoring concatenates.
        {{"-c", "a", "b"}, P::UsageError, O::Pack, true, false, false, false, false, -1, nullptr, {"a", "b"}},
        {{"-o", "-", "a", "b"},
         P::UsageError,
         O::Pack,
         true,
         false,
         false,
         false,
         false,
         -1,
         nullptr,
         {"a", "b"}},
        {{"-dc", "a", "b"}, P::Run, O::Unpack, true, false, false, false, false, -1, nullptr, {"a", "b"}},
        {{"-d", "-o", "-", "a", "b"},
         P::Run,
         O::Unpack,
         true,
         false,
         false,
         false,
         false,
         -1,
         nullptr,
         {"a", "b"}},
    };
    for (const ParseCase& c : cases) {
        std::string shown;
        // The brackets keep empty arguments visible in a failure message: -T with an empty value
        // shows as [-T][].
        for (const std::string& arg : c.args) shown += "[" + arg + "]";
        SCOPED_TRACE(shown);
        Settings settings;
        // A wrong result ends the whole test here, so the rows after it are not tried; the EXPECT
        // checks below let the loop go on.
        ASSERT_EQ(Parse(c.args, &settings), c.result);
        // After help, version or a usage error the settings are not checked, so these cases
        // promise nothing about their contents.
        if (c.result != ParseResult::Run) continue;
        EXPECT_EQ(settings.operation, c.operation);
        EXPECT_EQ(settings.toStandardOutput, c.toStandardOutput);
        EXPECT_EQ(settings.removeInput, c.removeInput);
        EXPECT_EQ(settings.force, c.force);
        EXPECT_EQ(settings.quiet, c.quiet);
        EXPECT_EQ(settings.verbose, c.verbose);
        EXPECT_EQ(settings.threads, c.threads);
        // A null outputName also covers -o with - or /dev/stdout: those rows expect
        // toStandardOutput to be set and outputGiven to stay false.
        EXPECT_EQ(settings.outputGiven, c.outputName != nullptr);
        // Comparing a string with a null pointer is undefined, so the name is compared only when
        // the row has one.
        if (c.outputName != nullptr) {
            EXPECT_EQ(settings.outputName, c.outputName);
        }
        EXPECT_EQ(settings.files, c.files);
    }
}

// Both calls share one Settings object. The first leaves Unpack, three threads and the file a
// behind; the second names only b, so each value checked afterwards must have been reset by the
// parser itself, not by its caller.
TEST(CommandLine, ParsingTwiceStartsAfresh)
{
    Settings settings;
    ASSERT_EQ(Parse({"-d", "-T3", "a"}, &settings), ParseResult::Run);
    ASSERT_EQ(Parse({"b"}, &settings), ParseResult::Run);
    EXPECT_EQ(settings.operation, Operation::Pack);
    EXPECT_EQ(settings.threads, -1);
    EXPECT_EQ(settings.files, std::vector<std::string>{"b"});
}

// Packing appends the suffix as given, and restoring takes it off once. The suffix needs no dot,
// as _z shows, and it may be longer or shorter than the usual one.
TEST(FileNames, ArchiveNamesAndBack)
{
    EXPECT_EQ(PackedName("notes.txt", ".vxp"), "notes.txt.vxp");
    EXPECT_EQ(PackedName("dir/a", ".vxp"), "dir/a.vxp");
    EXPECT_EQ(PackedName("a", "_z"), "a_z");
    struct Case {
        const char* archive;
        const char* suffix;
        bool has;             // ends with the suffix, in any case
        bool only;            // its last part is the suffix alone
        const char* restored; // nullptr: not accepted
    };
    // Only one suffix comes off, so x.vxp.vxp restores to x.vxp. The match ignores case, but the
    // rest of the name keeps its own: REPORT.VXP gives REPORT. For dir/.vxp the suffix does match,
    // yet nothing would remain after the slash, so has and only are both true and the name is
    // refused. A trailing slash prevents the match. The last row checks that bytes outside ASCII
    // pass through unchanged.
    const Case cases[] = {
        {"notes.txt.vxp", ".vxp", true, false, "notes.txt"},
        {"a.vxp", ".vxp", true, false, "a"},
        {"dir/a.vxp", ".vxp", true, false, "dir/a"},
        {"x.vxp.vxp", ".vxp", true, false, "x.vxp"},
        {".a.vxp", ".vxp", true, false, ".a"},
        {"REPORT.VXP", ".vxp", true, false, "REPORT"},
        {"a.Vxp", ".vxp", true, false, "a"},
        {"a.vxp", ".VXP", true, false, "a"},
        {"a.vxp/", ".vxp", false, false, nullptr},
        {".vxp", ".vxp", true, true, nullptr},
        {".VXP", ".vxp", true, true, nullptr},
        {"dir/.vxp", ".vxp", true, true, nullptr},
        {"vxp", ".vxp", false, false, nullptr},
        {"a.vx", ".vxp", false, false, nullptr},
        {"", ".vxp", false, false, nullptr},
        {"a.old", ".old", true, false, "a"},
        {"a.vxp", ".old", false, false, nullptr},
        {"a_Z", "_z", true, false, "a"},
        {"\xc3\x89.vxp", ".vxp", true, false, "\xc3\x89"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.archive) + " with " + c.suffix);
        EXPECT_EQ(HasSuffix(c.archive, c.suffix), c.has);
        EXPECT_EQ(IsOnlySuffix(c.archive, c.suffix), c.only);
        // Declared inside the loop so that a name left over from the previous case cannot satisfy
        // this one.
        std::string restored;
        // The return value tells whether the name was accepted; the contents of restored after a
        // refusal are left unchecked.
        EXPECT_EQ(RestoredName(c.archive, c.suffix, &restored), c.restored != nullptr);
        if (c.restored != nullptr) {
            EXPECT_EQ(restored, c.restored);
        }
    }
}

TEST(Reasons, TheSystemsWordsForTheFailingThreadsErrnoElseTheStatussOwn)
{
    struct Case {
        vx_status status;
        std::string reason;
    };
    // Each status pairs a code with an errno value. A nonzero errno decides the text, whatever the
    // code; with 0 the code has its own words, except that a memory failure borrows the system's
    // text for ENOMEM. The system texts are fetched through SystemReason because their wording
    // differs between platforms.
    const Case cases[] = {
        {{VX_ERROR_OUTPUT, EFBIG}, SystemReason(EFBIG)},
        {{VX_ERROR_OUTPUT, ENOSPC}, SystemReason(ENOSPC)},
        {{VX_ERROR_OUTPUT, EPIPE}, SystemReason(EPIPE)},
        {{VX_ERROR_INPUT, EIO}, SystemReason(EIO)},
        {{VX_ERROR_INPUT, EOVERFLOW}, SystemReason(EOVERFLOW)},
        {{VX_ERROR_TRUNCATED, 0}, "archive is cut short"},
        {{VX_ERROR_FORMAT, 0}, "not in vexlan format"},
        {{VX_ERROR_CHANGED, 0}, "file changed while it was being packed"},
        {{VX_ERROR_MEMORY, 0}, SystemReason(ENOMEM)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status.code) + " errno " + std::to_string(c.status.sys_errno));
        EXPECT_EQ(ReasonOf(c.status), c.reason);
    }
}

// Elapsed time is in microseconds and a megabyte is 1,000,000 bytes, so 12,300,000 bytes in
// 1,000,000 microseconds read 12.3 MB/s. At 99,999 microseconds no rate is shown yet; at 100,000
// it is. A size of 0 drops the percentage, and a position beyond the size stays at 100%.
TEST(ProgressLine, Text)
{
    struct Case {
        const char* name;
        int64_t position;
        int64_t size;
        int64_t elapsed;
        int columns;
        const char* text;
    };
    // A width of 0 sets no limit; otherwise the text takes at most columns - 1 characters. The
    // figures with their colon take 23 in the long-name rows, so 41 columns leave 40 - 23 = 17 for
    // the name: three dots and its last 14 characters. At 27 columns only 3 remain, too few for
    // dots and a letter, so the bare ending def is shown. At 24 nothing remains and the name goes,
    // colon included.
    const Case cases[] = {
        {"notes", 0, 1000, 0, 80, "notes:   0% 0.0 MB"},
        {"notes", 500, 1000, 99999, 80, "notes:  50% 0.0 MB"},
        {"notes", 12'300'000, 24'600'000, 1'000'000, 80, "notes:  50% 12.3 MB 12.3 MB/s"},
        {"notes", 24'600'000, 24'600'000, 2'000'000, 80, "notes: 100% 24.6 MB 12.3 MB/s"},
        {"notes", 30'000'000, 24'600'000, 2'000'000, 80, "notes: 100% 30.0 MB 15.0 MB/s"},
        {"stdin", 5'000'000, 0, 500'000, 80, "stdin: 5.0 MB 10.0 MB/s"},
        {"notes", 5'000'000, 0, 500'000, 0, "notes: 5.0 MB 10.0 MB/s"},
        // Shortened from the left, then only the figures, then the figures cut.
        {"a-rather-long-name", 1'000'000, 2'000'000, 100'000, 30, "...ame:  50% 1.0 MB 10.0 MB/s"},
        {"a-rather-long-name", 1'000'000, 2'000'000, 100'000, 42,
         "a-rather-long-name:  50% 1.0 MB 10.0 MB/s"},
        {"a-rather-long-name", 1'000'000, 2'000'000, 100'000, 41, "...ther-long-name:  50% 1.0 MB 10.0 MB/s"},
        {"abcdef", 1'000'000, 2'000'000, 100'000, 27, "def:  50% 1.0 MB 10.0 MB/s"},
        {"abcdef", 1'000'000, 2'000'000, 100'000, 24, " 50% 1.0 MB 10.0 MB/s"},
        {"abcdef", 1'000'000, 2'000'000, 100'000, 10, " 50% 1.0 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = ProgressText(c.name, c.position, c.size, c.elapsed, c.columns);
        EXPECT_EQ(text, c.text);
        // With 0 columns there is no bound to check. The comparison is strict because the line
        // must leave the last column free.
        if (c.columns > 0) {
            EXPECT_LT(text.size(), static_cast<size_t>(c.columns));
        }
    }
}

// The ratio is the share saved: 1 - 23310 / 45000 = 0.482, printed as 48.20%. An original size of
// 0 or below has no meaningful ratio and gets a dash, though the size itself is still printed,
// even -5. The method is padded on the right and the sizes on the left, so the columns line up for
// short and long method names alike.
TEST(ListLine, FiguresAndRatio)
{
    EXPECT_EQ(ListLine("normal", 23310, 45000, "notes"),
              "normal           23310         45000   48.20%  notes\n");
    EXPECT_EQ(ListLine("stored", 6, 0, "empty"), "stored               6             0        -  empty\n");
    EXPECT_EQ(ListLine("variation", 1035, 2000, "x"), "variation         1035          2000   48.25%  x\n");
    EXPECT_EQ(ListLine("normal", 1035, -5, "damaged"),
              "normal            1035            -5        -  damaged\n");
    // RateText adds the percent sign and handles the size of 0. A tiny loss keeps its minus sign
    // after rounding: 200006 of 200000 is -0.003, shown as -0.00%.
    EXPECT_EQ(RateText(1290, 1284), "-0.47%");
    EXPECT_EQ(RateText(200006, 200000), "-0.00%");
    EXPECT_EQ(RateText(6, 0), "-");
}

// The words for each damage the library reports.
TEST(DamageText, EachDamageInWords)
{
    struct Case {
        int damage;
        const char* text;
    };
    // The figures in the texts come from the facts filled in below: 5 is counts_sum, 4 is
    // original_size, 2 is data_bytes, and 1 equals archive_size - head_size, 1035 - 1034. All four
    // differ, so a text that mixes two of them up fails.
    const Case cases[] = {
        {VX_DAMAGE_COUNTS_SUM, "its counts add up to 5, not to its size 4"},
        {VX_DAMAGE_STREAM_SHORT, "its stream ends before its size is restored"},
        {VX_DAMAGE_COUNTS, "its stream does not decode to its counts"},
        {VX_DAMAGE_LENGTH, "its stream is 2 bytes long, its codes make 1"},
        {VX_DAMAGE_PADDING, "its last byte's padding bits are not zero"},
    };
    for (const Case& c : cases) {
        // The braces zero the fields not set here. The same figures serve every case and only
        // damage varies, so the choice of words depends on that field alone.
        vx_info facts{};
        facts.method = VX_METHOD_NORMAL;
        facts.head_size = 1034;
        facts.original_size = 4;
        facts.archive_size = 1035;
        facts.data_bytes = 2;
        facts.counts_sum = 5;
        facts.damage = c.damage;
        EXPECT_EQ(DamageText(facts), c.text);
    }
}

} // namespace
