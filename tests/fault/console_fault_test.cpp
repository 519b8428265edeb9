// Console output that cannot be written.
//
// The dialogue tests none of its own writes, and the packer none of its first
// three lines; every other write of an operation's report is tested and ends
// the run with code 101. On a character device every write is passed on at
// once, so each write can be failed in turn; output gathered for a file is
// written when the buffer fills and at the end, and those writes fail the
// run wherever they happen.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "fault_support.h"
#include "operation_setup.h"

namespace {

// Failed checks of the running test so far.
int FailuresSoFar()
{
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

struct ConsoleWrite {
    size_t offset; // where its bytes start in the whole output
    std::string bytes;
};

std::vector<ConsoleWrite> ConsoleWrites(const std::vector<Call>& calls)
{
    std::vector<ConsoleWrite> writes;
    size_t offset = 0;
    for (const Call& c : calls) {
        if (c.op != "write" || c.fd < 0 || c.fd > 2) continue;
        writes.push_back({offset, c.written});
        offset += c.written.size();
    }
    return writes;
}

// The tested part of the output: from the first tested line of the report
// to the start of the farewell.
void TestedPart(char operation, const std::string& output, size_t* from, size_t* end)
{
    *from = output.find(operation == 'z' ? "Trying normal method...\r\n" : "Unpacking...\r\n");
    *end = output.size() - std::strlen(farewell);
}

size_t LineOf(const std::string& output, size_t offset)
{
    size_t line = 0;
    for (size_t at = output.find("\r\n"); at != std::string::npos && at < offset;
         at = output.find("\r\n", at + 2)) {
        ++line;
    }
    return line;
}

struct ConsoleFault {
    int errnoValue;
    bool shortTransfer;
    const char* name;
};

const ConsoleFault consoleFaults[] = {{ENOSPC, false, "ENOSPC"}, {EIO, false, "EIO"}, {0, true, "short"}};

// Every console write of the operation fails in turn, on a character device.
void SweepConsole(char operation)
{
    const std::string name = operation == 'z' ? "pack" : "unpack";
    std::map<std::string, std::set<size_t>> linesOfLocation;
    int ran = 0;
    int passed = 0;
    for (const Scenario& scenario : scenarios) {
        Prepared p;
        if (!Prepare(operation, scenario, &p)) {
            RemoveTree(p.dir);
            continue;
        }
        const std::string& good = p.referenceOutput;
        ASSERT_TRUE(good.size() > std::strlen(farewell) &&
                    good.compare(good.size() - std::strlen(farewell), std::string::npos, farewell) == 0);
        size_t testedFrom = 0;
        size_t testedEnd = 0;
        TestedPart(operation, good, &testedFrom, &testedEnd);
        ASSERT_NE(testedFrom, std::string::npos) << p.label;
        const std::vector<ConsoleWrite> writes = ConsoleWrites(p.trace);
        const std::string log = p.dir + "/case.log";
        const std::string destination = p.dir + "/" + p.destinationName;

        for (size_t k = 0; k < writes.size(); ++k) {
            const ConsoleWrite& w = writes[k];
            const bool tested = w.offset >= testedFrom && w.offset < testedEnd;
            for (const ConsoleFault& fault : consoleFaults) {
                std::remove(log.c_str());
                std::remove(destination.c_str());
                ProgramRun run = FaultRun(p.input, "/dev/null",
                                          FaultEnv("write", static_cast<long>(k + 1), fault.errnoValue,
                                                   fault.shortTransfer, "console", log));
                ProgramResult result = RunVexlan(p.dir, run);
                const std::vector<Call> calls = ReadCallLog(log);
                const std::string output = ConsoleBytesBefore(calls, calls.size());
                ++ran;
                SCOPED_TRACE(p.label + ": console write #" + std::to_string(k + 1) + " (\"" +
                             w.bytes.substr(0, 30) + "\"), " + fault.name);
                const int failuresBefore = FailuresSoFar();
                EXPECT_FALSE(result.timedOut);
                EXPECT_TRUE(result.exited);
                EXPECT_TRUE(SameBytes(ReadAll(p.dir + "/" + p.sourceName), p.sourceBytes))
                    << "the source changed";
                if (fault.shortTransfer) {
                    // The rest of a short console write is written after it.
                    EXPECT_EQ(result.status, 0);
                    EXPECT_EQ(output, good);
                    EXPECT_TRUE(SameBytes(ReadAll(destination), p.referenceDestination));
                } else if (!tested) {
                    EXPECT_EQ(result.status, 0) << "an untested write ended the run";
                    EXPECT_EQ(output, good.substr(0, w.offset) + good.substr(w.offset + w.bytes.size()))
                        << "the output should lack exactly the failed write";
                    EXPECT_TRUE(SameBytes(ReadAll(destination), p.referenceDestination));
                } else {
                    int code = 0;
                    std::string location;
                    const bool prefix = output.compare(0, w.offset, good, 0, w.offset) == 0;
                    EXPECT_TRUE(prefix) << "the output before the failed write is not the good one";
                    const bool report = prefix && ParseFatalLine(output.substr(w.offset), &code, &location);
                    EXPECT_TRUE(report) << "no fatal report right after the output before the failed write: "
                                        << output.substr(w.offset);
                    if (report) {
                        EXPECT_EQ(code, 101);
                        linesOfLocation[location].insert(LineOf(good, w.offset));
                    }
                    EXPECT_EQ(result.status, 101);
                }
                if (FailuresSoFar() == failuresBefore) ++passed;
            }
        }
        RemoveTree(p.dir);
    }
    // A location names one tested write; writes on different lines of the
    // report are different tests.
    for (const auto& [location, lines] : linesOfLocation) {
        EXPECT_EQ(lines.size(), 1u) << name << ": location " << location << " is reported on " << lines.size()
                                    << " different lines of the report";
    }
    std::printf("[ faults   ] %s console writes: %d cases, %d passed, %zu distinct locations\n", name.c_str(),
                ran, passed, linesOfLocation.size());
}

TEST(ConsoleFaults, EveryConsoleWriteOfAPackRun)
{
    SweepConsole('z');
}

TEST(ConsoleFaults, EveryConsoleWriteOfAnUnpackRun)
{
    SweepConsole('u');
}

// Standard output on a full device: the first tested write fails, the run
// ends with 101 before any file is created.
TEST(ConsoleFaults, OutputToAFullDeviceEndsWith101)
{
    for (char operation : {'z', 'u'}) {
        Prepared p;
        if (!Prepare(operation, scenarios[0], &p)) {
            RemoveTree(p.dir);
            continue;
        }
        SCOPED_TRACE(p.label);
        ProgramResult result = RunVexlan(p.dir, PlainRun(p.input, "/dev/full"));
        EXPECT_FALSE(result.timedOut);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.status, 101);
        EXPECT_FALSE(Exists(p.dir + "/" + p.destinationName)) << "a destination was created";
        EXPECT_TRUE(SameBytes(ReadAll(p.dir + "/" + p.sourceName), p.sourceBytes));
        RemoveTree(p.dir);
    }
}

// Output gathered for a file that cannot take it (a full disk): a source of
// 200 blocks writes more than one buffer of gauge redraws, so the output goes
// out once in the middle of the run and once at the end.
std::string ManyBlocks()
{
    return NoiseBytes(2000000, 0x2468);
}

TEST(ConsoleFaults, GatheredOutputThatCannotBeWritten)
{
    const Scenario big = {"many blocks", ManyBlocks, "Using non-compression method..."};
    for (char operation : {'z', 'u'}) {
        Prepared p;
        if (!Prepare(operation, big, &p)) {
            RemoveTree(p.dir);
            continue;
        }
        const std::string log = p.dir + "/case.log";
        const std::string destination = p.dir + "/" + p.destinationName;
        std::remove(destination.c_str());
        ProgramRun traced = FaultRun(p.input, "", FaultEnv("", 0, 0, false, "console", log));
        ASSERT_EQ(RunVexlan(p.dir, traced).status, 0);
        const std::vector<ConsoleWrite> writes = ConsoleWrites(ReadCallLog(log));
        EXPECT_GE(writes.size(), 2u) << p.label << ": the output should fill the buffer at least once";

        for (size_t k = 0; k < writes.size(); ++k) {
            for (int errnoValue : {ENOSPC, EIO}) {
                SCOPED_TRACE(p.label + ": gathered write #" + std::to_string(k + 1) + " of " +
                             std::to_string(writes.size()) + ", errno " + std::to_string(errnoValue));
                std::remove(log.c_str());
                std::remove(destination.c_str());
                ProgramRun run =
                    FaultRun(p.input, "",
                             FaultEnv("write", static_cast<long>(k + 1), errnoValue, false, "console", log));
                ProgramResult result = RunVexlan(p.dir, run);
                EXPECT_FALSE(result.timedOut);
                EXPECT_EQ(result.status, 101);
                const size_t before = writes[k].offset;
                ASSERT_GE(result.output.size(), before);
                EXPECT_EQ(result.output.substr(0, before), p.referenceOutput.substr(0, before))
                    << "the output written before the failed write is not the good one";
                int code = 0;
                std::string location;
                EXPECT_TRUE(ParseFatalLine(result.output.substr(before), &code, &location))
                    << "expected the fatal report behind the output written before: "
                    << result.output.substr(before, 200);
                EXPECT_EQ(code, 101);
                EXPECT_EQ(result.output.find(farewell), std::string::npos);
                // The destination keeps what was written to it: a prefix of the good one.
                const std::string kept = ReadAll(destination);
                EXPECT_TRUE(SameBytes(kept, p.referenceDestination.substr(0, kept.size())));
                EXPECT_TRUE(SameBytes(ReadAll(p.dir + "/" + p.sourceName), p.sourceBytes));
            }
        }
        RemoveTree(p.dir);
    }
}

} // namespace
