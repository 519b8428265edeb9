// A FIFO named with -f on the command line: it is opened without waiting
// for a writer, looked at, then read as a stream on the same descriptor.
// Bytes that a writer wrote and closed in between are still read, and a
// reading that starts before any writer waits for one instead of seeing an
// empty input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/file_tree.h"
#include "test_files.h"

namespace {

const std::string text = "what a writer left in the FIFO\n";

std::string ReadToEnd(int fd)
{
    std::string got;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<size_t>(n));
    return got;
}

void WriteAndClose(const std::string& path, int flags)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | flags);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
}

// A new FIFO at path, opened as the command line opens a FILE.
void OpenNewFifo(const std::string& path, FileHandle* fifo)
{
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    ASSERT_EQ(OpenForReading(hereDirectory, path.c_str(), false, fifo), 0);
}

TEST(FifoAsStream, BytesAWriterLeftWhileItWasLookedAtAreRead)
{
    const std::string dir = FreshWorkDir("fifo-stream");
    const std::string path = dir + "/fifo";
    FileHandle fifo;
    ASSERT_NO_FATAL_FAILURE(OpenNewFifo(path, &fifo));
    // The writer comes and goes before the reading starts: only the reader's
    // descriptor keeps its bytes.
    WriteAndClose(path, O_NONBLOCK);
    ASSERT_EQ(ReadFifoAsStream(fifo), 0);
    EXPECT_EQ(ReadToEnd(fifo.fd), text);
    close(fifo.fd);
    RemoveTree(dir);
}

TEST(FifoAsStream, AReadingStartedBeforeAnyWriterWaitsForOne)
{
    const std::string dir = FreshWorkDir("fifo-stream");
    const std::string path = dir + "/fifo";
    FileHandle fifo;
    ASSERT_NO_FATAL_FAILURE(OpenNewFifo(path, &fifo));
    std::thread writer([&path] {
        usleep(100 * 1000); // comes late, mostly; sooner is as good
        WriteAndClose(path, 0);
    });
    ASSERT_EQ(ReadFifoAsStream(fifo), 0);
    EXPECT_EQ(ReadToEnd(fifo.fd), text);
    writer.join();
    close(fifo.fd);
    RemoveTree(dir);
}

} // namespace
