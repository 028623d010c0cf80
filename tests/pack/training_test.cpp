// What an image's training runs: the script a user writes, and the record
// an image keeps of it for its packages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "image/class_list.h"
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
    // An empty run, with no arguments, must survive, though a blank script line gives no run. The
    // last run holds a backslash, a lone quote and a leading #, all of which mean something in a
    // script and must come back as plain text.
    training.runs = {{}, {"-e", "print(\"a b\")"}, {"with\\back", "\"", "#not-a-comment"}};
    training.timeoutSeconds = 42;
    std::string error;
    ASSERT_TRUE(WriteTrainingRecord(dir.path().string(), training, &error)) << error;
    Training read;
    ASSERT_TRUE(ReadTrainingRecord(dir.path().string(), &read, &error)) << error;
    EXPECT_EQ(read.runs, training.runs);
    EXPECT_EQ(read.timeoutSeconds, 42);

    // The record keeps a run on one line, so an argument with a newline is refused at writing.
    training.runs = {{"two\nlines"}};
    EXPECT_FALSE(WriteTrainingRecord(dir.path().string(), training, &error));

    const fs::path record = dir.path() / kTrainingRecordPath;
    // Every text has a different fault: no content, another number in the header, a timeout of
    // zero, no run line, an unknown word where run belongs, and an open quote.
    for (const char* text : {"", "kelvora training 2\ntimeout 5\nrun\n", "kelvora training 1\ntimeout 0\nrun\n",
                             "kelvora training 1\ntimeout 5\n", "kelvora training 1\ntimeout 5\nwalk \"a\"\n",
                             "kelvora training 1\ntimeout 5\nrun \"open\n"}) {
        // The stream is a temporary, closed at the end of this statement, so the text is on disk
        // before the read below.
        std::ofstream(record, std::ios::binary | std::ios::trunc) << text;
        EXPECT_FALSE(ReadTrainingRecord(dir.path().string(), &read, &error)) << text;
    }
    // A missing record is a failure too, not a record without runs.
    fs::remove(record);
    EXPECT_FALSE(ReadTrainingRecord(dir.path().string(), &read, &error));
}


// Two runs' class lists joined for one dump. Java 17 names classes only;
// later runtimes number every class, and a class of an unregistered loader
// names its super class and interfaces by those numbers, which differ from
// run to run.
TEST(ClassLists, JoinedInTheOrderTheRunsLoadedThem) {
    struct Case {
        const char* name;
        std::vector<std::string> lists;
        std::string joined;  // after the header line
    };
    // In the numbered case the joined list gives its own numbers from 0 in order of first
    // appearance, so gen/A goes from 7 to 3. In the second list a/Base is 3 and b/Other is 1,
    // which become 1 and 4, so gen/B's "super: 3 interfaces: 2 1" turns into "super: 1 interfaces:
    // 2 4". A gen/A from the same source is a repeat, one from another jar is a class of its own.
    // The numbers in @cp lines are copied unchanged. In the last case the classes left out use up
    // no number.
    const Case cases[] = {
        {"names only (Java 17)",
         {"# NOTE: Do not modify this file.\njava/lang/Object\njava/lang/String\na/Main\n"
          "@lambda-proxy a/Main run ()La/R; ()V REF_invokeStatic a/Main lambda$0 ()V ()V\n",
          "java/lang/Object\r\njava/lang/String\nb/Xml\n\n"
          "@lambda-proxy a/Main run ()La/R; ()V REF_invokeStatic a/Main lambda$0 ()V ()V\n"
          "@lambda-form-invoker [LF_RESOLVE] java.lang.invoke.Invokers$Holder invokeExact_MT LL_L\na/Main\n"},
         "java/lang/Object\njava/lang/String\na/Main\n"
         "@lambda-proxy a/Main run ()La/R; ()V REF_invokeStatic a/Main lambda$0 ()V ()V\nb/Xml\n"
         "@lambda-form-invoker [LF_RESOLVE] java.lang.invoke.Invokers$Holder invokeExact_MT LL_L\n"},
        {"numbered, with an unregistered loader's classes",
         {"java/lang/Object id: 0\na/Base id: 1\na/Face id: 2\n"
          "gen/A id: 7 super: 1 interfaces: 2 source: /opt/app dir/a.jar\n@cp a/Base 1 2 7\n",
          "java/lang/Object id: 0\nb/Other id: 1\na/Face id: 2\na/Base id: 3\n"
          "gen/B id: 4 super: 3 interfaces: 2 1 source: /opt/app dir/a.jar\n"
          "gen/A id: 5 super: 3 interfaces: 2 source: /opt/app dir/a.jar\n"
          "gen/A id: 6 super: 3 interfaces: 2 source: /opt/other.jar\n@cp a/Base 1 2 7\n@cp a/Base 9\n"},
         "java/lang/Object id: 0\na/Base id: 1\na/Face id: 2\n"
         "gen/A id: 3 super: 1 interfaces: 2 source: /opt/app dir/a.jar\n@cp a/Base 1 2 7\n"
         "b/Other id: 4\ngen/B id: 5 super: 1 interfaces: 2 4 source: /opt/app dir/a.jar\n"
         "gen/A id: 6 super: 1 interfaces: 2 source: /opt/other.jar\n@cp a/Base 9\n"},
        {"a class whose super class its list never named is left out, and those built on it",
         {"java/lang/Object id: 0\n",
          "java/lang/Object id: 3\ngen/C id: 4 super: 9 source: x.jar\ngen/D id: 5 super: 4 source: x.jar\n"
          "gen/E id: 6 super: 3 source: x.jar\n"},
         "java/lang/Object id: 0\ngen/E id: 1 super: 0 source: x.jar\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string joined, error;
        ASSERT_TRUE(JoinClassLists(c.lists, &joined, &error)) << error;
        // The header's wording is not compared, only that it starts with #; the expected text
        // begins after its newline.
        const std::size_t header = joined.find('\n');
        ASSERT_EQ(joined[0], '#') << joined;
        EXPECT_EQ(joined.substr(header + 1), c.joined);
    }
    std::string joined, error;
    // An id that is not a number fails the whole join, and the message counts both lines and lists
    // from 1.
    EXPECT_FALSE(JoinClassLists({"a/A id: x\n"}, &joined, &error));
    EXPECT_NE(error.find("line 1 of class list 1"), std::string::npos) << error;
    // The first list is sound here, so the message must point to the second, whose super has no
    // number.
    EXPECT_FALSE(JoinClassLists({"a/A\n", "a/B super:\n"}, &joined, &error));
    EXPECT_NE(error.find("class list 2"), std::string::npos) << error;
}

}  // namespace
}  // namespace kv::pack::test
