// The console: start-up as a black box (the built zem in a scratch
// directory, keys on standard input, its exact output, status and store);
// the key table, the line editor and the browser in process on a RAM copy
// of the pristine store, with keys read as from a pipe, since a run of the
// program adds nothing to them but its start-up.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "console.h"
#include "fresh_map.h"
#include "test_support.h"
#include "zem_debug.h"
#include "zem_keys.h"

using namespace zemtest;

namespace {

const std::string kBanner = "ZEM Console\n\r";

std::string Help() { return BannerAndHelp().substr(kBanner.size()); }

// The dump of sector n of the pristine volume, as the inspector prints it.
// The store is opened on a copy kept for these dumps alone, so that no
// session's volume is dumped by mistake.
std::string Dump(uint32_t n) {
  static Bytes image = PristineImage();
  bZEMSimOpenRam(&zemtest::stZEMTestStore, image.data(), static_cast<uint32_t>(image.size() / ZEM_SECTOR_SIZE));
  vZEMMountFS(&zemtest::stZEMTestVolume, &zemtest::stZEMTestStore);
  std::string s = CaptureStdout([&] { vZEMDebugSector(&zemtest::stZEMTestVolume, n); });
  vZEMSimCloseMemory(&zemtest::stZEMTestStore);
  return s;
}

std::string NotInStore(const std::string& number) {
  return "Sector Number : " + number + "\n\rnot in store\n\r";
}

// What j prints for a line typed with that echo, when it shows sector n.
std::string Jump(const std::string& echo, uint32_t n) { return "jump " + echo + "\n\r\n\r" + Dump(n); }

const std::string kGoto = "goto next sector\n\r";

struct Case {
  const char* what;
  std::string keys;
  std::string output;  // after the banner and help
};

// Run each case in process on a copy of the pristine store: exit status 0,
// exactly the expected output, and the store unchanged (none of these keys
// writes).
void ExpectSessions(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes memory = PristineImage();
    ConsoleRun r = RunConsoleInProcess(&memory, c.keys);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, BannerAndHelp() + c.output);
    EXPECT_TRUE(memory == PristineImage()) << "store changed";
  }
}

std::string Digits79() { return std::string(77, '0') + "18"; }

/*--------------------------------------------------------------------------
 * Start-up
 *------------------------------------------------------------------------*/

TEST(StartUp, FirstStartCreatesFormatsAndGreets) {
  TempDir dir;
  RunResult r = RunZem(dir.path, "\x1b");
  std::string expected = "Creating Memory Storage\n\r";
  for (int i = 0; i < 65536; ++i) expected += std::to_string(i / 2) + " kB          \r";
  expected += "ready.\n\r";
  expected += "Creating ZEM\n\r";
  expected += "ready.\n\r";
  expected += BannerAndHelp();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out == expected) << "output of " << r.out.size() << " bytes differs";
  EXPECT_EQ(r.out.substr(0, 64), expected.substr(0, 64));
  EXPECT_EQ(r.out.substr(r.out.size() > 600 ? r.out.size() - 600 : 0),
            expected.substr(expected.size() - 600));
  Bytes store = ReadFileBytes(dir.File("zem.dat"));
  EXPECT_EQ(FreshMapDifferences(store), "");

  // The next start finds the store: nothing created, nothing formatted.
  r = RunZem(dir.path, "\x1b");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, BannerAndHelp());
  EXPECT_TRUE(ReadFileBytes(dir.File("zem.dat")) == store);
}

// The built program, for what only it shows: keys on its standard input,
// nothing on standard error, and a store left as it was.
TEST(StartUp, EscFirstEndsAtOnce) {
  struct Run {
    const char* what;
    std::string keys;
    std::string output;  // after the banner and help
  };
  const Run runs[] = {
      {"Esc", "\x1b", ""},
      {"Esc, then keys never read", "\x1b j5\r", ""},
      {"end of input is Esc", "", ""},
      {"keys read from a pipe as in process", "j1\r \x1b", Jump("1", 1) + Dump(1)},
  };
  for (const Run& c : runs) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WritePristine(dir.path);
    RunResult r = RunZem(dir.path, c.keys);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, BannerAndHelp() + c.output);
    EXPECT_TRUE(ReadFileBytes(dir.File("zem.dat")) == PristineImage()) << "store changed";
  }
}

/*--------------------------------------------------------------------------
 * Key table
 *------------------------------------------------------------------------*/

TEST(Keys, KeysWithoutACommandDoNothing) {
  ExpectSessions({
      {"upper case", "IEKLCMRDGJH\x1b", ""},
      {"digits", "0123456789\x1b", ""},
      {"Enter, Backspace, Tab, other symbols", "\r\n\b\t*/.,?\x7f\x1b", ""},
      {"0 then 107 is no k", std::string("\0k", 2) + "\x1b", ""},
      {"extended keys with command letters", std::string("\0j\0g\0 \0+\0h\0H\0P", 14) + "\x1b", ""},
      {"0 then 27 is no Esc", std::string("\0\x1b", 2) + " \x1b", Dump(18)},
  });
}

TEST(Keys, HelpAgain) {
  ExpectSessions({
      {"h", "h\x1b", Help()},
      {"h twice", "hh\x1b", Help() + Help()},
  });
}

/*--------------------------------------------------------------------------
 * Line editor, seen through j (the line's decimal value picks the sector)
 *------------------------------------------------------------------------*/

TEST(LineEditor, EditingKeys) {
  ExpectSessions({
      {"1 2 3 Backspace Enter is 12", "j123\b\r\x1b", Jump("123\b \b", 12)},
      {"1 2 3 Backspace 4 is 124", "j123\b4\r\x1b", Jump("123\b \b4", 124)},
      {"Backspace on an empty line", "j\b\b5\r\x1b", Jump("5", 5)},
      {"Enter on an empty line", "j\r\x1b", Jump("", 0)},
      {"Esc abandons, the next line starts empty", "j12\x1bj3\r\x1b", "jump 12jump 3\n\r\n\r" + Dump(3)},
      {"Esc abandons at once", "j\x1b \x1b", "jump " + Dump(18)},
      {"extended keys inside a line", std::string("j1\0H\0\r\0K2\r\x1b", 11), Jump("12", 12)},
      {"Tab is echoed and stored", "j1\t2\r\x1b", Jump("1\t2", 1)},
  });
}

TEST(LineEditor, LineLimitIs79Characters) {
  ExpectSessions({
      {"79 characters accepted whole", "j" + Digits79() + "\r\x1b", Jump(Digits79(), 18)},
      {"the 80th is ignored unseen", "j" + Digits79() + "7\r\x1b", Jump(Digits79(), 18)},
      {"Backspace works on a full line", "j" + Digits79() + "79\b5\r\x1b",
       Jump(Digits79() + "\b \b5", 15)},
      {"Esc works on a full line", "j" + Digits79() + "9\x1b \x1b", "jump " + Digits79() + Dump(18)},
  });
}

// The buffer itself: what a line leaves in all 80 bytes of aucInput.
TEST(LineEditor, BufferHoldsExactlyTheLine) {
  struct Line {
    const char* what;
    std::string keys;
    uint16_t result;
    std::string line;
  };
  const Line lines[] = {
      {"a b c Backspace Enter", "abc\b\r", 1, "ab"},
      {"a b c Backspace d Enter", "abc\bd\r", 1, "abd"},
      {"Enter alone", "\r", 1, ""},
      {"Backspace alone", "\b\b\r", 1, ""},
      {"Esc", "xyz\x1b", 0, "xyz"},
      {"Tab and control codes", "\t\x01z\r", 1, "\t\x01z"},
      {"extended keys", std::string("a\0Hb\0\x1b\r", 7), 1, "ab"},
      {"85 keys", std::string(85, 'q') + "\r", 1, std::string(79, 'q')},
  };
  for (const Line& l : lines) {
    SCOPED_TRACE(l.what);
    memset(stZEMConsole.aucInput, 0xAA, sizeof stZEMConsole.aucInput);
    vZEMKeysScript(reinterpret_cast<const uint8_t*>(l.keys.data()), l.keys.size());
    uint16_t result = 2;
    CaptureStdout([&] { result = vInputLine(); });
    EXPECT_EQ(result, l.result);
    uint8_t expected[80] = {};
    memcpy(expected, l.line.data(), l.line.size());
    EXPECT_EQ(0, memcmp(stZEMConsole.aucInput, expected, 80));
  }
  // After an abandoned line the next one starts at the first byte.
  const std::string keys = "abc\x1bz\r";
  vZEMKeysScript(reinterpret_cast<const uint8_t*>(keys.data()), keys.size());
  CaptureStdout([] {
    EXPECT_EQ(vInputLine(), 0);
    EXPECT_EQ(vInputLine(), 1);
  });
  EXPECT_STREQ(reinterpret_cast<const char*>(stZEMConsole.aucInput), "z");
}

TEST(LineEditor, ReadkeyCodes) {
  struct Key {
    std::string bytes;
    uint16_t code;
  };
  const Key keys[] = {
      {"k", 107}, {std::string("\0k", 2), 363}, {std::string("\0H", 2), 328},
      {"\x1b", 27}, {"\n", 13}, {"\xff", 255}, {std::string("\0\0", 2), 256},
  };
  for (const Key& k : keys) {
    vZEMKeysScript(reinterpret_cast<const uint8_t*>(k.bytes.data()), k.bytes.size());
    EXPECT_EQ(readkey(), k.code) << k.code;
    EXPECT_EQ(readkey(), 27) << "after the end of the keys";
  }
}

/*--------------------------------------------------------------------------
 * Sector browser
 *------------------------------------------------------------------------*/

TEST(Browser, ShowNextPrevious) {
  ExpectSessions({
      {"space shows the root after start-up", " \x1b", Dump(18)},
      {"+ then +", "++\x1b", Dump(19) + Dump(20)},
      {"- steps down", "--\x1b", Dump(17) + Dump(16)},
      {"- at 0 shows 0 again", "j0\r--\x1b", Jump("0", 0) + Dump(0) + Dump(0)},
      {"+ past the store's end", "j65535\r++-\x1b",
       Jump("65535", 65535) + NotInStore("65536") + NotInStore("65537") + NotInStore("65536")},
      {"+ on 0xFFFFFFFF gives 0", "j-1\r+\x1b", "jump -1\n\r\n\r" + NotInStore("   -1") + Dump(0)},
  });
}

TEST(Browser, JumpReadsTheLineAsAtoi) {
  ExpectSessions({
      {"letters", "jabc\r\x1b", Jump("abc", 0)},
      {"leading blanks", "j  42\r\x1b", Jump("  42", 42)},
      {"plus sign", "j+7\r\x1b", Jump("+7", 7)},
      {"digits then letters", "j12ab\r\x1b", Jump("12ab", 12)},
      {"65536 is not in store", "j65536\r\x1b", "jump 65536\n\r\n\r" + NotInStore("65536")},
      {"abandoned", "j9\x1b \x1b", "jump 9" + Dump(18)},
  });
}

TEST(Browser, GotoFollowsChains) {
  std::string walk = Jump("1", 1);
  for (uint32_t s = 2; s <= 17; ++s) walk += kGoto + Dump(s);
  walk += kGoto + "last sector\n\r" + Dump(17);
  ExpectSessions({
      {"g from 1 walks the FFN table", "j1\r" + std::string(17, 'g') + " \x1b", walk},
      {"g on the root is the last sector", "g \x1b", kGoto + "last sector\n\r" + Dump(18)},
      {"g on a free sector", "+g\x1b", Dump(19) + kGoto + "last sector\n\r"},
      {"g on a refused sector stays there", "j65536\rg \x1b",
       "jump 65536\n\r\n\r" + NotInStore("65536") + kGoto + "not in store\n\r" + NotInStore("65536")},
  });
}

/*--------------------------------------------------------------------------
 * Unusable stores
 *------------------------------------------------------------------------*/

// A small formatted store with one descriptor field changed: refusals do not
// depend on the store's size, and the sound store is accepted (see below).
constexpr uint32_t kSmallStore = 256;
Bytes SmallWith(uint32_t offset, uint32_t value) {
  Bytes image = FormattedImage(kSmallStore);
  PutLE32(&image[offset], value);
  return image;
}

TEST(StartUp, UnusableStoreIsRefusedAndLeftAlone) {
  struct Store {
    const char* what;
    Bytes content;
  };
  Bytes typeOne = FormattedImage(kSmallStore);
  typeOne[0] = 1;
  Bytes oneByteMore = FormattedImage(kSmallStore);
  oneByteMore.push_back(0xFF);
  const Store stores[] = {
      {"size not a multiple of 512", Bytes(1000, 0x00)},
      {"a store with one byte more", oneByteMore},
      {"0 sectors", {}},
      {"never formatted", Bytes(64 * 512, 0xFF)},
      {"all zero", Bytes(64 * 512, 0x00)},
      {"sector 0 of type 1", typeOne},
      {"FFN table at 65536", SmallWith(16 + 4, 65536)},
      {"root at 70000", SmallWith(16 + 8, 70000)},
      {"root beyond a 10-sector store", Bytes(PristineImage().begin(), PristineImage().begin() + 10 * 512)},
  };
  for (const Store& s : stores) {
    SCOPED_TRACE(s.what);
    TempDir dir;
    WriteFileBytes(dir.File("zem.dat"), s.content);
    RunResult r = RunZem(dir.path, " \x1b");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("zem: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("zem.dat"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_TRUE(ReadFileBytes(dir.File("zem.dat")) == s.content) << "store changed";
  }
  // The small store itself is sound: only the change refuses it.
  TempDir dir;
  WriteFileBytes(dir.File("zem.dat"), FormattedImage(kSmallStore));
  EXPECT_EQ(RunZem(dir.path, "\x1b").status, 0);
}

TEST(StartUp, StoreThatCannotBeOpenedOrCreated) {
  struct Place {
    const char* what;
    std::string command;  // run in a scratch directory
    const char* left;     // what the directory holds afterwards
  };
  const std::string zem = std::string("'") + ZEM_BIN + "'";
  const Place places[] = {
      // root opens any file; a directory it cannot open for writing.
      {"zem.dat is a directory", "mkdir zem.dat && " + zem, "zem.dat/"},
      // and no file can be made in a directory that was removed.
      {"working directory removed", "mkdir gone && cd gone && rmdir ../gone && " + zem, ""},
  };
  for (const Place& p : places) {
    SCOPED_TRACE(p.what);
    TempDir dir;
    RunResult r = RunCommand(dir.path, p.command, " \x1b");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("zem: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    std::string left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path)) {
      left += e.path().filename().string() + (e.is_directory() ? "/" : "");
      if (e.is_directory()) {
        EXPECT_TRUE(std::filesystem::is_empty(e.path()));
      }
    }
    EXPECT_EQ(left, p.left);
  }
}

TEST(StartUp, CreationThatFailsHalfWayLeavesNoStore) {
  // A file size limit of a few MiB stops the 32 MiB store part of the way
  // (the output file stays below it); the shell ignores SIGXFSZ, so the
  // write fails with EFBIG instead. Progress stops where the writing did.
  TempDir dir;
  RunResult r = RunCommand(dir.path, "trap '' XFSZ; ulimit -f 8192; '" + std::string(ZEM_BIN) + "'", "\x1b");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("Creating Memory Storage\n\r", 0), 0u);
  EXPECT_EQ(r.out.find("ready."), std::string::npos) << "a failed creation is not ready";
  EXPECT_EQ(r.out.find("32767 kB"), std::string::npos);
  EXPECT_EQ(r.out.find(kBanner), std::string::npos);
  EXPECT_EQ(r.err.rfind("zem: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  EXPECT_FALSE(FileExists(dir.File("zem.dat")));
}

}  // namespace
