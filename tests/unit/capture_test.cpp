// Output capture: the buffer's line-dropping rule, the reader's line
// assembly, and the reader over the real capture pipe (a FIFO on Linux).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/capture.h"
#include "state/run.h"

namespace kv {
namespace {

// Checks captured output at three levels: text appended straight to the buffer, bytes cut into
// pieces by a LineAssembler, and a background reader fed through a named pipe. The buffer and the
// pipe are process-wide state, so tests clear the one and finish the other to start from a known
// point. The assembly fixture replaces the assembler's sink with a recorder, which keeps most of
// its tests away from the buffer. Pipe tests depend on an order: open the pipe, connect a writer,
// start the reader, write, finish, and then look at the buffer.
std::string Captured() {
    std::string out(kCaptureCapacity, '\0');
    out.resize(ReadCapturedOutput(out.data(), out.size()));
    return out;
}

void Append(const std::string& text) { AppendCapturedOutput(text.data(), text.size()); }

// The cut can leave an unfinished last line: 8000 is 1142 whole lines (7994 bytes) plus "abcdef"
// without its newline, so text appended next continues that line.
std::string ShortLines(std::size_t total) {  // "abcdef\n" repeated: newlines at 6, 13, 20, ...
    std::string s;
    while (s.size() < total) s += "abcdef\n";
    s.resize(total);
    return s;
}

// Service mode is a global like the buffer, so TearDown switches it off whatever state the test
// left it in.
class CaptureBuffer : public ::testing::Test {
protected:
    void SetUp() override { ClearCapturedOutput(); }
    void TearDown() override {
        ClearCapturedOutput();
        g_serviceMode = false;
    }
};

TEST_F(CaptureBuffer, DropsWholeLinesFromTheFrontOnlyWhenNeeded) {
    struct Case {
        const char* name;
        std::string before;
        std::string added;
        std::string expected;
    };
    // 8000 + 500 bytes exceed the 8191 that fit by 309, yet the drop must free at least the 500
    // added bytes. Freeing just the excess would stop at the newline at 314 and keep more text,
    // which the first case would catch. The 191-byte case fits exactly and drops nothing.
    const std::string lines = ShortLines(8000);
    const std::string add500(500, 'n');
    std::string newlineAt499(8000, 'x');
    newlineAt499[499] = '\n';
    std::string newlineAt498(8000, 'x');
    newlineAt498[498] = '\n';
    const Case cases[] = {
        // The first newline at index >= 499 is at 503: 504 bytes go.
        {"short lines", lines, add500, lines.substr(504) + add500},
        {"exactly full", lines, std::string(191, 'f'), lines + std::string(191, 'f')},
        {"one long line", std::string(8000, 'L'), add500, add500},
        // A newline at n - 1 frees exactly n bytes; one before it is too early.
        {"newline at n-1", newlineAt499, add500, newlineAt499.substr(500) + add500},
        {"newline at n-2 only", newlineAt498, add500, add500},
        {"empty buffer, largest text", "", std::string(8191, 'z'), std::string(8191, 'z')},
        {"oversized text keeps its end", "", std::string(100, 'a') + std::string(8191, 'b'), std::string(8191, 'b')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole test, not once per case, so each case has to empty the
        // buffer itself.
        ClearCapturedOutput();
        if (!c.before.empty()) Append(c.before);
        ASSERT_EQ(Captured(), c.before);
        EXPECT_TRUE(AppendCapturedOutput(c.added.data(), c.added.size()));
        EXPECT_EQ(Captured(), c.expected);
    }
}

TEST_F(CaptureBuffer, ReadCutsToTheCallersBufferAndTakeEmpties) {
    Append("first line\nsecond\n");
    // Six bytes hold five characters and the terminating NUL. The plain read leaves the buffer as
    // it was, which is why the take below still returns all 18 bytes (11 + 7).
    char small[6];
    EXPECT_EQ(ReadCapturedOutput(small, sizeof small), 5u);
    EXPECT_STREQ(small, "first");
    EXPECT_FALSE(CapturedOutputEmpty());

    char all[64];
    EXPECT_EQ(TakeCapturedOutput(all, sizeof all), 18u);
    EXPECT_STREQ(all, "first line\nsecond\n");
    EXPECT_TRUE(CapturedOutputEmpty());
    EXPECT_EQ(Captured(), "");

    Append("x");
    ClearCapturedOutput();
    EXPECT_TRUE(CapturedOutputEmpty());
}

TEST_F(CaptureBuffer, ServiceModeEchoesEachPieceVerbatimToStderr) {
    g_serviceMode = true;
    ::testing::internal::CaptureStderr();
    Append("50% done %s\n");
    // The explicit length keeps the NUL inside the string. Together with the percent signs above,
    // it shows that the echo goes by length and does not treat the text as a format: 12 + 7 = 19
    // bytes.
    Append(std::string("bin\0ary", 7));
    std::string echoed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(echoed, std::string("50% done %s\nbin\0ary", 19));

    g_serviceMode = false;
    ::testing::internal::CaptureStderr();
    Append("quiet\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(CaptureBuffer, ConcurrentAppendsKeepLinesWhole) {
    // Two producers (the reader and the VM's hook) append at once: every
    // line in the buffer is one whole line of one of them.
    auto producer = [](char c) {
        // Each line is exactly 100 bytes, so 81 of them (8100) fit and the next one pushes out one
        // whole line, whose newline at index 99 frees just the 100 bytes needed. The buffer length
        // therefore stays a multiple of 100 unless two appends mix.
        std::string line(99, c);
        line += '\n';
        for (int i = 0; i < 2000; ++i) Append(line);
    };
    std::thread a(producer, 'a');
    std::thread b(producer, 'b');
    a.join();
    b.join();
    std::string text = Captured();
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.size() % 100, 0u);
    for (std::size_t i = 0; i < text.size(); i += 100) {
        std::string line = text.substr(i, 100);
        EXPECT_TRUE(line == std::string(99, 'a') + "\n" || line == std::string(99, 'b') + "\n") << line;
    }
}

// ---- Line assembly ----

std::vector<std::string>* g_pieces = nullptr;
// The sink receives no context argument, so it finds the current test's vector through the global.
// It copies the bytes because the assembler reuses its buffer for later reads.
bool RecordPiece(const char* text, std::size_t n) {
    g_pieces->emplace_back(text, n);
    return true;
}

class Assembly : public ::testing::Test {
protected:
    void SetUp() override {
        g_pieces = &pieces;
        assembler.sink = RecordPiece;
    }
    // The vector is a member of the fixture and dies with it, so the global must not keep pointing
    // there.
    void TearDown() override { g_pieces = nullptr; }
    // Delivers the text in reads of the given sizes (cycled), as a pipe would.
    void Deliver(const std::string& text, std::vector<std::size_t> reads) {
        std::size_t at = 0;
        for (std::size_t r = 0; at < text.size(); ++r) {
            // A read is cut to the free space and to the text that is left. With reads of 7, 300
            // and 1024, the third becomes 717 and fills the 1024-byte buffer exactly. The loop
            // advances only if Commit leaves free space again and no read size is zero.
            std::size_t want = reads[r % reads.size()];
            if (want > assembler.FreeCount()) want = assembler.FreeCount();
            if (want > text.size() - at) want = text.size() - at;
            std::memcpy(assembler.FreeSpace(), text.data() + at, want);
            assembler.Commit(want);
            at += want;
        }
    }
    std::vector<std::string> pieces;
    LineAssembler assembler;
};

TEST_F(Assembly, TwoLinesInOneReadAreTwoPiecesInOrder) {
    Deliver("first\nsecond\n", {1024});
    EXPECT_EQ(pieces, (std::vector<std::string>{"first\n", "second\n"}));
    EXPECT_EQ(assembler.count, 0u);
}

TEST_F(Assembly, AFullBufferWithoutNewlineGoesWhole) {
    Deliver(std::string(1024, 'q'), {1024});
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0], std::string(1024, 'q'));
    EXPECT_EQ(assembler.count, 0u);
}

TEST_F(Assembly, APartialLineStaysBehindUntilItsNewline) {
    Deliver("done\npart", {1024});
    EXPECT_EQ(pieces, (std::vector<std::string>{"done\n"}));
    // The four bytes of "part" wait in the assembler and are joined with "ial\n" from the next
    // delivery into a single piece.
    EXPECT_EQ(assembler.count, 4u);  // what the reader drops at its end
    Deliver("ial\n", {1024});
    EXPECT_EQ(pieces, (std::vector<std::string>{"done\n", "partial\n"}));
}

TEST_F(Assembly, ALongLineArrivesIn1024BytePiecesWhateverTheReadSizes) {
    const std::string line = std::string(2500, 'L') + "\n";
    // The patterns reach the buffer's end in different ways: in one read, byte by byte, by mixed
    // reads, and by 1000 followed by a read cut to 24. The pieces must be the same each time, as
    // 2500 is 1024 + 1024 + 452 and the newline joins the last part.
    const std::vector<std::vector<std::size_t>> readPatterns = {{1024}, {1}, {7, 300, 1024}, {1000}};
    for (const auto& reads : readPatterns) {
        SCOPED_TRACE(reads.front());
        pieces.clear();
        Deliver(line + "tail\n", reads);
        ASSERT_EQ(pieces.size(), 4u);
        EXPECT_EQ(pieces[0], std::string(1024, 'L'));
        EXPECT_EQ(pieces[1], std::string(1024, 'L'));
        EXPECT_EQ(pieces[2], std::string(452, 'L') + "\n");
        EXPECT_EQ(pieces[3], "tail\n");
    }
}

TEST_F(Assembly, FeedCopiesAnyLengthThroughTheBuffer) {
    // Both short lines end in a newline and leave the assembler empty, so the large text starts at
    // the front of the buffer and its first piece is a full 1024 bytes.
    assembler.Feed("a\nbb\n", 5);
    std::string big(3000, 'x');
    big[1500] = '\n';
    assembler.Feed(big.data(), big.size());
    // "a\n", "bb\n", then 1501 bytes to the newline in pieces of 1024 and 477,
    // then 1499 bytes: one full piece of 1024, 475 left over.
    ASSERT_EQ(pieces.size(), 5u);
    EXPECT_EQ(pieces[2].size(), 1024u);
    EXPECT_EQ(pieces[3], std::string(476, 'x') + "\n");
    EXPECT_EQ(pieces[4], std::string(1024, 'x'));
    EXPECT_EQ(assembler.count, 475u);
}

TEST_F(Assembly, TheDefaultSinkIsTheCaptureBuffer) {
    ClearCapturedOutput();
    // A separate assembler is needed because the fixture's own one has its sink replaced. "thr"
    // has no newline and stays inside it, so it does not reach the capture buffer.
    LineAssembler plain;
    plain.Feed("one\ntwo\nthr", 11);
    EXPECT_EQ(Captured(), "one\ntwo\n");
    ClearCapturedOutput();
}

// ---- The reader over the real pipe ----

// A Java-side writer: opens the pipe by name as a file and writes.
class PipeWriter {
public:
    // Opening a FIFO for writing blocks until some process has it open for reading. The pipe must
    // therefore be open before a writer is built, or the test hangs instead of failing.
    explicit PipeWriter(const char* name) : fd_(::open(name, O_WRONLY | O_CLOEXEC)) {}
    ~PipeWriter() { Close(); }
    bool ok() const { return fd_ >= 0; }
    void Write(const std::string& text) {
        std::size_t at = 0;
        while (at < text.size()) {
            ssize_t n = ::write(fd_, text.data() + at, text.size() - at);
            // Short writes are continued, but an error ends the call silently. Writers that are
            // still busy when the capture finishes rely on this, so returning from here does not
            // prove that the text was delivered.
            if (n <= 0) return;
            at += static_cast<std::size_t>(n);
        }
    }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        // Resetting the descriptor makes the destructor's Close do nothing after an explicit one.
        // Otherwise it could close a number that has since been given to another file.
        fd_ = -1;
    }

private:
    int fd_;
};

class CaptureReader : public ::testing::Test {
protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);  // writes after the finish fail as on Windows
        ClearCapturedOutput();
        ASSERT_TRUE(OpenCapturePipe());
        ASSERT_TRUE(CapturePipeOpen());
    }
    void TearDown() override {
        // Tests that have already finished the capture come through here a second time, so this
        // relies on a repeated finish being harmless.
        FinishOutputCapture();
        ClearCapturedOutput();
    }
};

TEST_F(CaptureReader, WholeLinesArriveAndAPartialLineIsDroppedWhenTheWriterCloses) {
    PipeWriter writer(CapturePipeNameText());
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(StartCaptureReader());
    // The second line is split across two writes and must still arrive as one. The text after the
    // last newline is lost when the pipe ends.
    writer.Write("first line\nsecond ");
    writer.Write("line\nand a partial");
    writer.Close();
    EXPECT_TRUE(FinishOutputCapture());
    EXPECT_FALSE(CapturePipeOpen());
    EXPECT_EQ(Captured(), "first line\nsecond line\n");
}

TEST_F(CaptureReader, FinishWhileTheReaderIsBlockedEndsItAndReportsNothingCaptured) {
    // While this writer stays open the reader gets no end of file, so the finish itself has to
    // wake it.
    PipeWriter writer(CapturePipeNameText());  // connected, writes nothing
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(StartCaptureReader());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it block in its read
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(FinishOutputCapture());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Internal error RC0000050"), std::string::npos) << err;
    EXPECT_EQ(Captured(), "");
}

TEST_F(CaptureReader, FinishDeliversEverythingWrittenBeforeIt) {
    PipeWriter writer(CapturePipeNameText());
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(StartCaptureReader());
    std::string expected;
    // The 40 lines add up to 5810 bytes, below the 8191 the buffer holds, so no line is dropped
    // from the front and the whole text can be compared.
    for (int i = 0; i < 40; ++i) {
        std::string line = "line " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i * 7), '.') + "\n";
        writer.Write(line);
        expected += line;
    }
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(FinishOutputCapture());  // the writer is still open
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // text was captured: no report
    EXPECT_EQ(Captured(), expected);
}

TEST_F(CaptureReader, ASecondFinishAndAFinishWithoutPipeDoNothing) {
    PipeWriter writer(CapturePipeNameText());
    ASSERT_TRUE(StartCaptureReader());
    writer.Write("x\n");
    writer.Close();
    EXPECT_TRUE(FinishOutputCapture());
    EXPECT_TRUE(FinishOutputCapture());
    EXPECT_FALSE(StartCaptureReader());  // no pipe any more
    EXPECT_EQ(Captured(), "x\n");
}

// Finishing at random moments, blocked or mid-stream, many times: the reader
// always ends, and what it delivered is whole lines, in order, including
// everything written before the finish began.
TEST(CaptureReaderStress, RandomFinishTimingNeverHangsOrLosesWrittenLines) {
    ::signal(SIGPIPE, SIG_IGN);
    // A fixed seed repeats the same line counts and pauses in each run, though the thread timing
    // still varies.
    std::mt19937 random(12345);
    for (int round = 0; round < 500; ++round) {
        SCOPED_TRACE(round);
        ClearCapturedOutput();
        ASSERT_TRUE(OpenCapturePipe());
        PipeWriter writer(CapturePipeNameText());
        ASSERT_TRUE(writer.ok());
        ASSERT_TRUE(StartCaptureReader());

        const int before = static_cast<int>(random() % 5);  // lines surely written before the finish
        const int during = static_cast<int>(random() % 30);  // lines racing with it
        const int pauseUs = static_cast<int>(random() % 2000);
        std::string written;
        for (int i = 0; i < before; ++i) {
            std::string line = "b" + std::to_string(round) + "-" + std::to_string(i) + "\n";
            writer.Write(line);
            written += line;
        }
        std::atomic<bool> stop{false};
        std::string raced;
        std::thread racer([&] {
            for (int i = 0; i < during && !stop; ++i) {
                std::string line = "r" + std::to_string(i) + "\n";
                writer.Write(line);
                // The line is added even if its write failed after the finish, so this string may
                // hold more than the reader could deliver. The main thread reads it after the join
                // and needs no lock.
                raced += line;
            }
        });
        std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
        ::testing::internal::CaptureStderr();  // an empty round reports RC0000050
        bool ended = FinishOutputCapture();
        ::testing::internal::GetCapturedStderr();
        stop = true;
        // The racer uses the writer's descriptor, so it must end before the Close. The result of
        // the finish is also checked only after the join, because a failed ASSERT returns at once
        // and destroying an unjoined thread terminates the process.
        racer.join();
        writer.Close();
        ASSERT_TRUE(ended);

        std::string got = Captured();
        const std::string all = written + raced;
        // A round writes at most 134 bytes, so the buffer drops nothing and the captured text must
        // be a prefix of all lines. Being at least as long as the first batch then proves that
        // this batch arrived complete.
        ASSERT_EQ(all.compare(0, got.size(), got), 0) << "not a prefix: " << got;
        ASSERT_GE(got.size(), written.size());
        ASSERT_TRUE(got.empty() || got.back() == '\n');
    }
    ClearCapturedOutput();
}

}  // namespace
}  // namespace kv
