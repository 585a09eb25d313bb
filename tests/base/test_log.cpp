// Console lines: whole, in the order given across both streams and threads,
// none lost when the gathering ends, written at once outside it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"

namespace {

// Standard output and standard error both go to one file while it lives, so
// that the order of lines across the two streams can be read back.
class SharedConsoleFile {
public:
    SharedConsoleFile() {
        std::cout.flush();
        std::cerr.flush();
        savedOut_ = ::dup(STDOUT_FILENO);
        savedErr_ = ::dup(STDERR_FILENO);
        char name[] = "/tmp/quellmere-console-XXXXXX";
        const int fd = ::mkstemp(name);
        path_ = name;
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~SharedConsoleFile() {
        restore();
        ::unlink(path_.c_str());
    }
    void restore() {
        if (savedOut_ < 0) return;
        std::cout.flush();
        std::cerr.flush();
        ::dup2(savedOut_, STDOUT_FILENO);
        ::dup2(savedErr_, STDERR_FILENO);
        ::close(savedOut_);
        ::close(savedErr_);
        savedOut_ = savedErr_ = -1;
    }
    std::vector<std::string> lines() const {
        std::ifstream in(path_);
        std::vector<std::string> result;
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }

private:
    int savedOut_ = -1;
    int savedErr_ = -1;
    std::string path_;
};

TEST(ConsoleOutput, GatheredLinesAreWholeOrderedAndAllWritten) {
    constexpr int kPerThread = 3000;
    SharedConsoleFile file;
    {
        const ConsoleGathering gathering;
        const auto produce = [](const std::string& name, int every) {
            for (int i = 0; i < kPerThread; ++i) {
                // Lines long enough that the early flush and the bound are reached.
                const std::string line = name + " " + std::to_string(i) + " " + std::string(200, 'x');
                writeConsoleLine(i % every == 0 ? ConsoleStream::Err : ConsoleStream::Out, line);
            }
        };
        std::thread a(produce, "a", 2);
        std::thread b(produce, "b", 7);
        produce("m", 3);
        a.join();
        b.join();
        // Given right before the gathering ends: written by its end.
        writeConsoleLine(ConsoleStream::Err, "last");
    }
    writeConsoleLine(ConsoleStream::Out, "after");
    const std::vector<std::string> right_after = file.lines();
    file.restore();

    ASSERT_EQ(right_after.size(), 3U * kPerThread + 2);
    EXPECT_EQ(right_after[right_after.size() - 2], "last");
    EXPECT_EQ(right_after.back(), "after");
    std::map<std::string, int> next;  // each producer's lines in its own order
    for (std::size_t i = 0; i + 2 < right_after.size(); ++i) {
        std::istringstream in(right_after[i]);
        std::string name;
        int n = -1;
        std::string rest;
        in >> name >> n >> rest;
        ASSERT_EQ(rest, std::string(200, 'x')) << "line " << i << " is not whole: " << right_after[i];
        ASSERT_EQ(n, next[name]++) << "line " << i;
    }
    EXPECT_EQ(next["a"], kPerThread);
    EXPECT_EQ(next["b"], kPerThread);
    EXPECT_EQ(next["m"], kPerThread);
}

TEST(ConsoleOutput, OneThreadsLinesKeepTheirOrderAcrossStreams) {
    SharedConsoleFile file;
    std::vector<std::string> expected;
    {
        const ConsoleGathering gathering;
        for (int i = 0; i < 500; ++i) {
            const std::string line = std::to_string(i);
            writeConsoleLine(i % 3 == 0 ? ConsoleStream::Err : ConsoleStream::Out, line);
            expected.push_back(line);
        }
    }
    EXPECT_EQ(file.lines(), expected);
}

}  // namespace
