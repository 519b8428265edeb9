// Two threads, each with its own context, pack, check and restore different
// sources at the same time, in memory and over files, for several rounds;
// every result is held to the archive that one context made alone before.
// Each context runs two threads of its own, so the workers of both calls
// overlap too. Under ThreadSanitizer a race between the contexts shows here.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <latch>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "vexlan.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Both job threads count through Check, so the totals are atomic; main prints them after joining
// the threads, when they are final.
std::atomic<long> checksRun{0};
std::atomic<long> checksFailed{0};
// Taken only when a check fails; passing checks go through the atomic counter alone.
std::mutex reportMutex;

bool Check(bool ok, const std::string& what)
{
    ++checksRun;
    if (ok) return true;
    ++checksFailed;
    std::lock_guard<std::mutex> lock(reportMutex);
    std::fprintf(stderr, "two_contexts_test: failed: %s\n", what.c_str());
    return false;
}

bool CheckCode(vx_status status, int expected, const std::string& what)
{
    return Check(status.code == expected, what + ": code " + std::to_string(status.code) + " (" +
                                              vx_strerror(status) + "), expected " +
                                              std::to_string(expected));
}

// A linear congruential generator: the same sources on every machine.
struct Random {
    // Arithmetic on the state wraps modulo 2^32. Each source starts its own generator, so its
    // bytes depend only on its length and start value.
    uint32_t state;
    uint32_t Next()
    {
        state = state * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so only the upper 16 are
        // handed out, giving 0 to 65535.
        return state >> 16;
    }
};

// Text over a dozen letters with skewed frequencies: Normal codes it.
Bytes SkewedText(size_t n, uint32_t start)
{
    static const char letters[] = "eeeeeetttaaoinshr \n";
    Random random{start};
    Bytes b(n);
    // Subtracting 1 leaves out the terminating NUL, so 19 characters remain and 'e' fills 6 of
    // them. With start 11 the first state is 3548745448, Next gives 54149, and 54149 % 19 = 18
    // picks the newline.
    for (auto& c : b) c = static_cast<unsigned char>(letters[random.Next() % (sizeof letters - 1)]);
    return b;
}

// A slow walk of steps -1 to 1: Variation codes it.
Bytes Walk(size_t n, uint32_t start)
{
    Random random{start};
    Bytes b(n);
    unsigned char value = 100;
    for (auto& c : b) {
        // The cast to int comes before the subtraction, so a remainder of 0 gives a step of -1.
        // The sum is cut back to a byte: 0 steps down to 255, and 255 steps up to 0.
        value = static_cast<unsigned char>(value + static_cast<int>(random.Next() % 3) - 1);
        c = value;
    }
    return b;
}

// The buffer starts at the bound for the source's size and is cut to the bytes written. A failed
// pack returns an empty archive, and the caller must look at status to tell why.
Bytes Pack(vx_context* context, const Bytes& source, vx_status& status)
{
    Bytes archive(vx_pack_bound(source.size()));
    size_t written = 0;
    status =
        vx_pack(context, source.data(), source.size(), archive.data(), archive.size(), &written, nullptr);
    archive.resize(status.code == VX_OK ? written : 0);
    return archive;
}

bool WriteFile(const std::string& path, const Bytes& bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    size_t at = 0;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped. An error
    // or a zero count ends it early and leaves at short of the size.
    while (at < bytes.size()) {
        ssize_t w = write(fd, bytes.data() + at, bytes.size() - at);
        if (w <= 0) break;
        at += static_cast<size_t>(w);
    }
    // close stands first in the condition so that the descriptor is released even after a short
    // write.
    return close(fd) == 0 && at == bytes.size();
}

// A file that can't be opened reads as empty, and a read error ends the data like end of file;
// callers notice either by comparing the bytes.
Bytes ReadFile(const std::string& path)
{
    Bytes bytes;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return bytes;
    unsigned char block[65536];
    ssize_t r;
    while ((r = read(fd, block, sizeof block)) > 0) bytes.insert(bytes.end(), block, block + r);
    close(fd);
    return bytes;
}

// archives[i] belongs to sources[i]. main fills both before the threads start, and each thread
// then works on its own Job. Separate dirs are needed because both jobs use the same file names.
struct Job {
    std::string name;
    std::vector<Bytes> sources;  // packed in turn every round
    std::vector<Bytes> archives; // made beforehand by a context alone
    std::string dir;             // this job's scratch files
};

// user is the vector that RunJob registered with its context, so each job records its own calls.
int CountCalls(void* user, uint64_t done, uint64_t total)
{
    auto* calls = static_cast<std::vector<uint64_t>*>(user);
    calls->push_back(done);
    (void)total;
    return 0;
}

void RunJob(Job& job, int rounds, std::latch& start)
{
    vx_context* context = vx_create();
    if (!Check(context != nullptr, job.name + ": vx_create")) {
        // Counting down without waiting still lets the latch reach zero; otherwise main and the
        // other job would wait forever.
        start.count_down();
        return;
    }
    // The expected archives were made with one thread, so the comparisons also require that the
    // thread count doesn't change the output.
    vx_set_threads(context, 2);
    std::vector<uint64_t> calls;
    vx_set_progress(context, CountCalls, &calls);
    start.arrive_and_wait();
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < job.sources.size(); ++i) {
            const Bytes& source = job.sources[i];
            const Bytes& expected = job.archives[i];
            const std::string what =
                job.name + ", round " + std::to_string(round) + ", source " + std::to_string(i);
            vx_status status;

            // Drops what earlier calls on this context recorded, so that back() below can only
            // come from this pack.
            calls.clear();
            Bytes archive = Pack(context, source, status);
            CheckCode(status, VX_OK, what + ": vx_pack");
            Check(archive == expected, what + ": the archive differs from the one made alone");
            if (source.size() >= (1u << 20))
                Check(!calls.empty() && calls.back() == source.size(),
                      what + ": the progress of this context's own call ends at its source's size");

            vx_info info;
            CheckCode(vx_read_info(archive.data(), archive.size(), &info), VX_OK, what + ": vx_read_info");
            CheckCode(vx_check(context, archive.data(), archive.size()), VX_OK, what + ": vx_check");

            Bytes restored(source.size());
            size_t written = 0;
            status = vx_unpack(context, archive.data(), archive.size(), restored.data(), restored.size(),
                               &written);
            CheckCode(status, VX_OK, what + ": vx_unpack");
            restored.resize(written);
            Check(restored == source, what + ": vx_unpack restored other bytes");

            // The paths are the same for every source and round. Each file is opened for writing
            // with O_TRUNC, so a 5000-byte source leaves no tail of the larger one before it.
            const std::string sourcePath = job.dir + "/source";
            const std::string archivePath = job.dir + "/source.vxp";
            const std::string restoredPath = job.dir + "/restored";
            Check(WriteFile(sourcePath, source), what + ": writing the source file");
            int in = open(sourcePath.c_str(), O_RDONLY);
            int out = open(archivePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            CheckCode(vx_pack_fd(context, in, out, nullptr), VX_OK, what + ": vx_pack_fd");
            close(in);
            close(out);
            Check(ReadFile(archivePath) == expected, what + ": vx_pack_fd wrote another archive");

            in = open(archivePath.c_str(), O_RDONLY);
            out = open(restoredPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            uint64_t count = 0;
            CheckCode(vx_unpack_fd(context, in, out, nullptr, &count), VX_OK, what + ": vx_unpack_fd");
            close(in);
            close(out);
            Check(count == source.size() && ReadFile(restoredPath) == source,
                  what + ": vx_unpack_fd restored other bytes");
        }
    }
    vx_free(context);
}

} // namespace

int main()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/vexlan-two-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated buffer.
    std::vector<char> dir(pattern.begin(), pattern.end());
    dir.push_back('\0');
    if (mkdtemp(dir.data()) == nullptr) {
        std::perror("two_contexts_test: mkdtemp");
        // 2 marks a missing scratch directory; failed checks return 1.
        return 2;
    }
    const std::string scratch = dir.data();

    // Sources of more than one large block, so that each context's workers run.
    Job text{"text job", {SkewedText(3u << 20, 11), SkewedText(5000, 12)}, {}, scratch + "/text"};
    // 5u << 19 is 2621440 bytes, two and a half times 1u << 20.
    Job walk{"walk job", {Walk(5u << 19, 21), Walk(1u << 20, 22)}, {}, scratch + "/walk"};
    Job* jobs[] = {&text, &walk};

    vx_context* alone = vx_create();
    if (!Check(alone != nullptr, "vx_create")) return 1;
    vx_set_threads(alone, 1);
    for (Job* job : jobs) {
        std::filesystem::create_directory(job->dir);
        for (const Bytes& source : job->sources) {
            vx_status status;
            job->archives.push_back(Pack(alone, source, status));
            CheckCode(status, VX_OK, job->name + ": the archive made alone");
        }
    }
    vx_free(alone);
    // Were the archives equal, data mixed up between the contexts could go unnoticed.
    Check(text.archives[0] != walk.archives[0], "the two jobs pack different sources");

    const int rounds = 8;
    // Three arrivals: the two jobs and main.
    std::latch start(3);
    // std::thread copies its arguments, and a latch can't be copied, hence std::ref. The jobs and
    // the latch live in main until both joins are done.
    std::thread first(RunJob, std::ref(text), rounds, std::ref(start));
    std::thread second(RunJob, std::ref(walk), rounds, std::ref(start));
    start.arrive_and_wait();
    first.join();
    second.join();

    std::error_code ignored;
    // The error_code overload reports failure without throwing, so a failed cleanup doesn't change
    // the test's result.
    std::filesystem::remove_all(scratch, ignored);
    std::printf("two_contexts_test: %ld checks, %ld failed\n", checksRun.load(), checksFailed.load());
    return checksFailed == 0 ? 0 : 1;
}
