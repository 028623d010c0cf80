// What an image's training runs: the script a user writes, and the record
// an image keeps of it for its packages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "image/training.h"
#include "pack_test_support.h"

namespace kv::pack::test {
namespace {

using Runs = std::vector<std::vector<std::string>>;

TEST(TrainingScript, OneRunALineWithQuotedWords) {
    struct Case {
        const char* text;
        Runs runs;
    };
    const Case cases[] = {
        {"-e \"print(1)\"\n", {{"-e", "print(1)"}}},
        {"# comment\n\n  -f a.js\n-e \"say \\\"hi\\\" \\\\ there\"\n", {{"-f", "a.js"}, {"-e", "say \"hi\" \\ there"}}},
        {"a\tb  \"\"\r\n", {{"a", "b", ""}}},
        {"one\ntwo", {{"one"}, {"two"}}},
        {"back\\slash \"x\\y\"", {{"back\\slash", "x\\y"}}},
    };
    for (const Case& c : cases) {
        Runs runs;
        std::string error;
        ASSERT_TRUE(ParseTrainingScript(c.text, &runs, &error)) << c.text << ": " << error;
        EXPECT_EQ(runs, c.runs) << c.text;
    }
}

TEST(TrainingScript, BadLinesAreNamed) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"ok\n-e \"print(1)\n", "line 2: a quote is not closed"},
        {"-e \"a\"b\n", "line 1: a closing quote is followed by other text"},
        {"a\"b\"\n", "line 1: a quote stands inside a word"},
        {"# only a comment\n\n", "it names no run"},
        {"", "it names no run"},
    };
    for (const Case& c : cases) {
        Runs runs;
        std::string error;
        EXPECT_FALSE(ParseTrainingScript(c.text, &runs, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

TEST(TrainingRecord, KeepsEveryRunAsGivenAndRefusesWhatIsNoRecord) {
    ScratchDir dir;
    Training training;
    training.runs = {{}, {"-e", "print(\"a b\")"}, {"with\\back", "\"", "#not-a-comment"}};
    training.timeoutSeconds = 42;
    std::string error;
    ASSERT_TRUE(WriteTrainingRecord(dir.path().string(), training, &error)) << error;
    Training read;
    ASSERT_TRUE(ReadTrainingRecord(dir.path().string(), &read, &error)) << error;
    EXPECT_EQ(read.runs, training.runs);
    EXPECT_EQ(read.timeoutSeconds, 42);

    training.runs = {{"two\nlines"}};
    EXPECT_FALSE(WriteTrainingRecord(dir.path().string(), training, &error));

    const fs::path record = dir.path() / kTrainingRecordPath;
    for (const char* text : {"", "kelvora training 2\ntimeout 5\nrun\n", "kelvora training 1\ntimeout 0\nrun\n",
                             "kelvora training 1\ntimeout 5\n", "kelvora training 1\ntimeout 5\nwalk \"a\"\n",
                             "kelvora training 1\ntimeout 5\nrun \"open\n"}) {
        std::ofstream(record, std::ios::binary | std::ios::trunc) << text;
        EXPECT_FALSE(ReadTrainingRecord(dir.path().string(), &read, &error)) << text;
    }
    fs::remove(record);
    EXPECT_FALSE(ReadTrainingRecord(dir.path().string(), &read, &error));
}

}  // namespace
}  // namespace kv::pack::test
