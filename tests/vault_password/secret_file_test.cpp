/*
 * Checks how SecretFile reads, writes and removes the "vault_pw" member of a JSON file on disk.
 * Each test prepares the path under test directly, calls the class, and then compares the returned
 * value or message with what is on disk. Other members must survive both a write and a remove,
 * while content that isn't a JSON object must be refused and left untouched. Problems in reaching
 * the file are told apart from bad content by the start of the message.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "temp_folder.hpp"
#include "vault_password/secret_file.hpp"

namespace quill::vault_password {
namespace {

namespace fs = std::filesystem;

class SecretFileTest : public ::testing::Test {
protected:

    void put(std::string_view text) { std::ofstream(path_, std::ios::binary) << text; }
    std::string text() {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Lists names in the order the directory iterator gives them, which is unspecified, so it
    // suits comparisons with a single expected entry.
    std::vector<std::string> entries() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        return out;
    }

    quill::testing::TempFolder temp_{"secret-file"};
    const fs::path& dir_ = temp_.path();
    fs::path path_ = dir_ / "quillmark-secret.json";
};

TEST_F(SecretFileTest, ContentsAndWhatWriteAndRemoveLeave) {
    // Each row follows one file through read, write("pw") and remove. In "other members", reading
    // gives "old", writing replaces only that value and returns the members compact and sorted (a,
    // vault_pw, z), and removing leaves a and z. Where the password was the only member, removing
    // deletes the file instead of leaving {}.
    struct Case {
        std::string name;
        std::optional<std::string> before;  // none: no file
        std::optional<std::string> read;
        std::string after_write;
        std::optional<std::string> after_remove;  // none: the file is gone
    } cases[] = {
        {"no file", std::nullopt, std::nullopt, R"({"vault_pw":"pw"})", std::nullopt},
        {"blank", " \n\t ", std::nullopt, R"({"vault_pw":"pw"})", std::nullopt},
        {"empty object", "{}", std::nullopt, R"({"vault_pw":"pw"})", std::nullopt},
        {"only the password", R"({"vault_pw": "old"})", "old", R"({"vault_pw":"pw"})", std::nullopt},
        {"number", R"({"vault_pw": 42})", std::nullopt, R"({"vault_pw":"pw"})", std::nullopt},
        {"empty password", R"({"vault_pw": ""})", "", R"({"vault_pw":"pw"})", std::nullopt},
        {"other members", "{\n  \"z\": 1, \"a\": {\"b\": [2]}, \"vault_pw\": \"old\"\n}\n", "old",
         R"({"a":{"b":[2]},"vault_pw":"pw","z":1})", R"({"a":{"b":[2]},"z":1})"},
        {"other text", R"({"w":"caf\u00e9 ☕"})", std::nullopt, R"({"vault_pw":"pw","w":"café ☕"})", R"({"w":"café ☕"})"},
    };
    for (const auto& c : cases) {
        fs::remove(path_);
        if (c.before) put(*c.before);
        SecretFile file(path_);
        auto read = file.read();
        ASSERT_TRUE(read) << c.name << ": " << read.error();
        // An empty password is a value, "", whereas a number under the same key counts as no
        // password at all.
        EXPECT_EQ(*read, c.read) << c.name;
        ASSERT_TRUE(file.write("pw")) << c.name;
        EXPECT_EQ(text(), c.after_write) << c.name;
        struct stat st {};
        ASSERT_EQ(::stat(path_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
        // The secret file must be the only entry in the folder, so a write may not leave a
        // temporary file beside it.
        EXPECT_EQ(entries(), std::vector<std::string>{"quillmark-secret.json"}) << c.name;
        ASSERT_TRUE(file.remove()) << c.name;
        if (c.after_remove) EXPECT_EQ(text(), *c.after_remove) << c.name;
        else EXPECT_FALSE(fs::exists(path_)) << c.name;
        ASSERT_TRUE(file.remove()) << c.name;  // nothing left to remove
    }
}

TEST_F(SecretFileTest, FilesThatAreNotAnObjectAreRefusedAndKept) {
    // Besides other JSON types and broken text, this covers an object that names vault_pw twice,
    // where picking either value would be a guess.
    for (std::string bad : {"[1,2]", "\"vault_pw\"", "vault_pw=x", "{\"vault_pw\":\"a\"", "null",
                            R"({"vault_pw":"a","vault_pw":"b"})"}) {
        put(bad);
        SecretFile file(path_);
        const std::string refused = "quillmark-secret.json is not a JSON object";
        auto read = file.read();
        ASSERT_FALSE(read) << bad;
        EXPECT_EQ(read.error(), refused);
        auto written = file.write("pw");
        ASSERT_FALSE(written) << bad;
        EXPECT_EQ(written.error(), refused);
        auto removed = file.remove();
        ASSERT_FALSE(removed) << bad;
        EXPECT_EQ(removed.error(), refused);
        // After refused calls to read, write and remove, the bytes must be the same as those put
        // there.
        EXPECT_EQ(text(), bad);
    }
}

TEST_F(SecretFileTest, UnreadableFilesGiveTheReadMessage) {
    // The bytes 0xff and 0xfe never occur in UTF-8. This gives the read message rather than the
    // one for text that isn't an object.
    put("{\"vault_pw\":\"\xff\xfe\"}");
    auto not_utf8 = SecretFile(path_).read();
    ASSERT_FALSE(not_utf8);
    EXPECT_TRUE(not_utf8.error().starts_with("cannot read quillmark-secret.json: ")) << not_utf8.error();

    fs::remove(path_);
    // A folder at the path exists but can't be read as a file, so it's an error, where a missing
    // file would simply read as no password.
    fs::create_directory(path_);
    auto folder = SecretFile(path_).read();
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.error().starts_with("cannot read quillmark-secret.json: ")) << folder.error();
}

TEST_F(SecretFileTest, WriteIntoAMissingFolderGivesTheWriteMessage) {
    // The parent folder "gone" doesn't exist, and write reports that instead of creating it.
    SecretFile file(dir_ / "gone" / "quillmark-secret.json");
    auto r = file.write("pw");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("cannot write quillmark-secret.json: ")) << r.error();
}

}  // namespace
}  // namespace quill::vault_password
