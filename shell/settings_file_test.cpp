#include "shell/settings_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "package/ispstd.h"
#include "shell/service_mode.h"

namespace isp {
namespace {

namespace fs = std::filesystem;

class SettingsFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("isp-settings-" +
           std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir);
    fs::create_directories(dir / "exe");
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path write(const std::string& content, const std::string& name = "exe/isp.ini") {
    const fs::path file = (dir / name).make_preferred();
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }
  SettingsLoad load(std::map<std::string, std::string> envVars = {}) {
    env = std::move(envVars);
    return loadSettings(dir / "exe", [this](const char* n) -> const char* {
      auto it = env.find(n);
      return it == env.end() ? nullptr : it->second.c_str();
    });
  }

  fs::path dir;
  std::map<std::string, std::string> env;
};

TEST_F(SettingsFileTest, MissingFileGivesDefaults) {
  const SettingsLoad r = load();
  EXPECT_FALSE(r.found);
  EXPECT_TRUE(r.errors.empty());
  const Settings def;
  EXPECT_EQ(r.settings.serverHost, "localhost");
  EXPECT_EQ(r.settings.serverPort, 60789);
  EXPECT_EQ(r.settings.grantText, "ISP-GRANTED!");
  EXPECT_EQ(r.settings.messageKey, def.messageKey);
  EXPECT_EQ(r.settings.messageKey[0], 'I');
  EXPECT_FALSE(r.settings.serviceCodeDigest); // no service mode without a code
  // The default marker name is relative and comes back joined to the exe folder, while the default
  // alias folder comes back unchanged.
  EXPECT_EQ(r.settings.serviceMarkerPath, (dir / "exe" / kDefaultServiceMarker).string());
  EXPECT_EQ(r.settings.portAliasDir, kDefaultPortAliasDir);
}

TEST_F(SettingsFileTest, EveryKeyIsRead) {
  const std::string digest(64, 'a');
  write("; site settings\n"
        "[service]\n"
        "marker = marks/service.txt\n"
        "code_sha256 = " +
        digest +
        "\n"
        "[server]\n"
        "host = 10.0.0.7\n"
        "port = 4000\n"
        "key_table = 01 02 03 04 05 06 FF\n"
        "check_start = 0xDEADBEEF\n"
        "grant_text = \"OK ;GRANTED \" ; quoted: the ';' is the value's\n"
        "[link]\n"
        "message_key = 000102030405060708090a0b0c0d0e0f\n"
        "port_aliases = " +
        (dir / "ports").string() + "\n");
  const SettingsLoad r = load();
  ASSERT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_TRUE(r.used);
  const Settings& s = r.settings;
  EXPECT_EQ(s.serviceMarkerPath, (dir / "exe/marks/service.txt").make_preferred().string());
  ASSERT_TRUE(s.serviceCodeDigest);
  EXPECT_EQ((*s.serviceCodeDigest)[31], 0xAA);
  EXPECT_EQ(s.serverHost, "10.0.0.7");
  EXPECT_EQ(s.serverPort, 4000);
  EXPECT_EQ(s.serverKeyTable, (ServerKeyTable{1, 2, 3, 4, 5, 6, 0xFF}));
  EXPECT_EQ(s.serverCheckStart, 0xDEADBEEFu);
  EXPECT_EQ(s.grantText, "OK ;GRANTED ");
  EXPECT_EQ(s.messageKey[15], 0x0F);
  EXPECT_EQ(s.portAliasDir, (dir / "ports").string());
}

TEST_F(SettingsFileTest, ErrorsNameFileAndLineAndKeepEveryDefault) {
  struct Case {
    std::string content;
    int line;
    std::string message;
  };
  const Case cases[] = {
      {"[server]\nhost = h\nthis is not a setting\n", 3, "malformed line"},
      {"[server\nport = 1\n", 1, "malformed line"},
      {"[link]\nmessage_key = 0011\n", 2, "expected 32 hex digits (16 bytes), got 4"},
      {"[link]\nmessage_key = 000102030405060708090a0b0c0d0eZZ\n", 2, "not a hex digit"},
      {"[server]\nkey_table = 0102030405060708\n", 2, "expected 14 hex digits"},
      {"[server]\nport = 0\n", 2, "port number 1 to 65535"},
      {"[server]\nport = 65536\n", 2, "port number"},
      {"[server]\nport = 12x\n", 2, "port number"},
      {"[server]\nhost = a b\n", 2, "host"},
      {"[server]\ngrant_text = SHORT\n", 2, "expected 12 characters, got 5"},
      {"[service]\ncode_sha256 = abcd\n", 2, "expected 64 hex digits"},
      {"\n\n[link]\nport_aliases = " + std::string(1100, 'p') + "\n", 4, "line longer than"},
      {"= value\n", 1, "malformed line"},
      {"[service]\nmarker = caf\xE9.txt\n", 2, "the path is no UTF-8 text"},
  };
  for (const auto& c : cases) {
    const fs::path f = write("[server]\nhost = elsewhere\n" + c.content, "exe/isp.ini");
    const SettingsLoad r = load();
    ASSERT_FALSE(r.errors.empty()) << c.content;
    const std::string expect = f.string() + ":" + std::to_string(c.line + 2) + ": ";
    EXPECT_EQ(r.errors.front().rfind(expect, 0), 0u) << r.errors.front() << " / " << expect;
    EXPECT_NE(r.errors.front().find(c.message), std::string::npos) << r.errors.front();
    EXPECT_FALSE(r.used);
    EXPECT_EQ(r.settings.serverHost, "localhost") << c.content; // the good line is not applied
  }
}

TEST_F(SettingsFileTest, UnknownNamesWarnButTheFileIsUsed) {
  write("[server]\nport = 5000\ncolour = blue\n[misc]\nx = 1\n");
  const SettingsLoad r = load();
  EXPECT_TRUE(r.errors.empty());
  EXPECT_TRUE(r.used);
  EXPECT_EQ(r.settings.serverPort, 5000);
  ASSERT_EQ(r.warnings.size(), 2u);
  EXPECT_NE(r.warnings[0].find("isp.ini:3: unknown setting server.colour"), std::string::npos);
}

TEST_F(SettingsFileTest, EnvironmentNamesTheFileAndThePortFolder) {
  write("[server]\nport = 7000\n[link]\nport_aliases = aliases\n", "elsewhere.ini");
  write("[server]\nport = 8000\n"); // next to the executable, not used
  SettingsLoad r = load({{kSettingsEnv, (dir / "elsewhere.ini").string()}});
  EXPECT_EQ(r.settings.serverPort, 7000);
  EXPECT_EQ(r.settings.portAliasDir, (dir / "aliases").string()); // from the file's folder
  r = load({{kSettingsEnv, (dir / "elsewhere.ini").string()}, {kPortsDirEnv, "/run/ports"}});
  EXPECT_EQ(r.settings.portAliasDir, "/run/ports");
  // A file that is named but missing is a warning, not an error. The port is then the default
  // 60789 and not 8000, so there is no falling back to the isp.ini beside the executable.
  r = load({{kSettingsEnv, (dir / "missing.ini").string()}});
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.settings.serverPort, 60789);
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_NE(r.warnings[0].find("not found"), std::string::npos);
}

TEST_F(SettingsFileTest, ServiceCodeDigestFromFileSwitchesServiceModeOn) {
  const Sha256Digest d = sha256("7654321");
  std::string hex;
  for (auto b : d)
    hex += HexText(b, 2).str();
  write("[service]\nmarker = svc\ncode_sha256 = " + hex + "\n");
  // The marker ends in CR LF while the digest covers the seven digits alone, so service mode comes
  // on only if the line end is left out of the comparison.
  std::ofstream(dir / "exe/svc", std::ios::binary) << "7654321\r\n";
  const SettingsLoad r = load();
  ASSERT_TRUE(r.used);
  EXPECT_TRUE(serviceModeOn(r.settings));
}

TEST_F(SettingsFileTest, OddFilesAreHandled) {
  write(""); // empty: every default
  SettingsLoad r = load();
  EXPECT_TRUE(r.used);
  EXPECT_TRUE(r.errors.empty());
  write("\xEF\xBB\xBF[server]\r\nport = 123\r\n"); // BOM and CR LF
  r = load();
  EXPECT_EQ(r.settings.serverPort, 123);
  // The NUL is appended as a character, since a string literal would be cut off there.
  write(std::string("[server]\nport = 1") + '\0' + "2\n");
  EXPECT_NE(load().errors.at(0).find(":2: NUL byte"), std::string::npos);
  // The file has to go before a folder can take its name. A folder called isp.ini must be
  // reported, not treated as a missing file.
  fs::remove(dir / "exe/isp.ini");
  fs::create_directory(dir / "exe/isp.ini");
  r = load();
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_NE(r.errors[0].find("not a regular file"), std::string::npos);
}

TEST_F(SettingsFileTest, ErrorsNeverEchoAKey) {
  // The value has the full 32 characters and just the last two are not hex digits, so the length
  // check passes and the digit check reports it. The message must not contain the middle of the
  // key.
  write("[link]\nmessage_key = 00112233445566778899aabbccddeeXY\n");
  const SettingsLoad r = load();
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].find("8899"), std::string::npos) << r.errors[0];
}

} // namespace
} // namespace isp
