/*
 * Builds the fault-free baseline that other runs are compared with. Prepare makes a scenario's
 * source, packs it first if the operation is an unpack, runs the operation once for reference and
 * once traced, and fills Prepared with the results. The names must be set before the answers are
 * built from them, and the reference file must be read before it is removed for the traced run.
 */
#include "operation_setup.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {
// 80000 is a whole number of blocks, so the last read delivers 0 bytes.
std::string NormalSource()
{
    return TextBytes(60000, 0x1234);
}
std::string VariationSource()
{
    return WalkBytes(80000, 0x5678);
}
std::string StoredSource()
{
    return NoiseBytes(25001, 0x9abc);
}
} // namespace

// The header's extern declaration gives this const array external linkage. The sources are held as
// functions, so their bytes are made only when Prepare calls them.
const Scenario scenarios[3] = {
    {"normal", NormalSource, "Using normal method..."},
    {"variation", VariationSource, "Using variation method..."},
    {"stored", StoredSource, "Using non-compression method..."},
};

bool Prepare(char operation, const Scenario& scenario, Prepared* p)
{
    p->label = std::string(operation == 'z' ? "pack " : "unpack ") + scenario.name;
    p->dir = FreshWorkDir(std::string(operation == 'z' ? "pack-" : "unpack-") + scenario.name);
    const std::string data = scenario.make();
    if (operation == 'z') {
        p->sourceName = "source.bin";
        p->destinationName = "archive.vx";
        p->sourceBytes = data;
        WriteAll(p->dir + "/" + p->sourceName, data);
    } else {
        WriteAll(p->dir + "/original.bin", data);
        ProgramResult packed = RunVexlan(p->dir, PlainRun(Answers('z', "original.bin", "source.vx")));
        // EXPECT and an explicit return are used because ASSERT needs a function that returns
        // void.
        EXPECT_EQ(packed.status, 0) << p->label << ": packing the archive failed";
        if (packed.status != 0) return false;
        p->sourceName = "source.vx";
        p->destinationName = "restored.bin";
        p->sourceBytes = ReadAll(p->dir + "/source.vx");
    }
    p->input = Answers(operation, p->sourceName, p->destinationName);
    const std::string destination = p->dir + "/" + p->destinationName;

    ProgramResult reference = RunVexlan(p->dir, PlainRun(p->input));
    EXPECT_TRUE(reference.exited && reference.status == 0) << p->label << ": the run without faults failed";
    p->referenceOutput = reference.output;
    p->referenceDestination = ReadAll(destination);
    if (operation == 'z') {
        EXPECT_NE(reference.output.find(std::string(scenario.methodLine) + "\r\n"), std::string::npos)
            << p->label << ": the source does not get the method it was made for";
    } else {
        EXPECT_TRUE(SameBytes(p->referenceDestination, data)) << p->label << ": the round trip is not exact";
    }
    // More than 20000 bytes means at least three blocks of 10000; the stored source, at 25001,
    // gives two full ones and a part. For an unpack this measures the archive.
    EXPECT_GT(p->sourceBytes.size(), 20000u) << p->label << ": the file read should span several blocks";

    // The same run with the console written at once and every call logged.
    std::remove(destination.c_str());
    const std::string log = p->dir + "/trace.log";
    ProgramResult run =
        RunVexlan(p->dir, FaultRun(p->input, "/dev/null", FaultEnv("", 0, 0, false, "files", log)));
    EXPECT_TRUE(run.exited && run.status == 0) << p->label << ": the traced run failed";
    p->trace = ReadCallLog(log);
    EXPECT_EQ(ConsoleBytesBefore(p->trace, p->trace.size()), p->referenceOutput)
        << p->label << ": the console written at once differs from the gathered one";
    EXPECT_TRUE(SameBytes(ReadAll(destination), p->referenceDestination))
        << p->label << ": the traced run wrote another file";
    std::remove(destination.c_str());
    // Only the two exits and the console text decide the result; the other checks record a test
    // failure but still let the caller go on.
    return reference.exited && reference.status == 0 && run.exited && run.status == 0 &&
           ConsoleBytesBefore(p->trace, p->trace.size()) == p->referenceOutput;
}
