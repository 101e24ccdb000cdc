// zemtool in scripts: the spellings of its global options, the help, and an
// image that is a window of a larger file (a whole flash dump).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "test_support.h"

using namespace zemtest;

namespace {

// Appends b and c to a copy of a, so the arguments stay untouched. An empty part adds nothing: the
// window test passes {} for c to get an image with no bytes behind it.
Bytes Concat(const Bytes& a, const Bytes& b, const Bytes& c) {
  Bytes r = a;
  r.insert(r.end(), b.begin(), b.end());
  r.insert(r.end(), c.begin(), c.end());
  return r;
}

// There is no bounds check: from + n must not exceed b.size(), or the iterators run past the end.
// The write test therefore asserts the size of the file before it cuts slices from it.
Bytes Slice(const Bytes& b, size_t from, size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

/*--------------------------------------------------------------------------
 * Options and help
 *------------------------------------------------------------------------*/

TEST(ZemtoolOptions, EverySpellingOfTheImageOptionNamesTheSameImage) {
  TempDir dir;
  WriteFileBytes(dir.File("other.img"), PristineImage());
  WriteFileText(dir.File("h"), "x");
  // Asserted, not expected, because each listing below needs this one-byte file in the image.
  ASSERT_EQ(RunZemtool(dir.path, {"-f", "other.img", "put", "h", "/h"}).status, 0);
  const std::vector<std::vector<std::string>> spellings = {
      {"-f", "other.img"}, {"-fother.img"}, {"--file", "other.img"}, {"--file=other.img"}};
  for (const auto& opts : spellings) {
    std::vector<std::string> args = opts;
    args.push_back("ls");
    RunResult r = RunZemtool(dir.path, args);
    EXPECT_EQ(r.status, 0) << opts[0] << r.err;
    // One byte long and at sector 19, the first free one of a pristine volume: sector 0 holds the
    // system info, 1 to 17 the FFN table, 18 the root directory.
    EXPECT_EQ(r.out, "file          1      19  h\n") << opts[0];
  }
  // No zem.dat was made or needed on the way.
  EXPECT_FALSE(FileExists(dir.File("zem.dat")));
  // Usage errors end with status 2, where a command that fails on its paths gives 1. In
  // {"--offset", "ls"} the option takes "ls" as its value, which is no number; "0x" has no digits
  // after its prefix; "--files" begins with "--file" but must not pass for it.
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"--file"}, {"--file="}, {"--offset", "ls"}, {"--offset=-1", "ls"}, {"--size=0", "ls"},
           {"--offset", "0x", "ls"}, {"--files", "x", "ls"}}) {
    RunResult r = RunZemtool(dir.path, bad);
    EXPECT_EQ(r.status, 2) << bad[0];
    EXPECT_NE(r.err, "") << bad[0];
  }
}

TEST(ZemtoolOptions, HelpListsEveryCommandWithItsLineAndEachCommandHasItsOwn) {
  TempDir dir;
  RunResult all = RunZemtool(dir.path, {"--help"});
  ASSERT_EQ(all.status, 0);
  // The commands are the rows of the help's list: "  NAME  summary".
  size_t at = all.out.find("\ncommands:\n");
  ASSERT_NE(at, std::string::npos) << all.out;
  std::vector<std::string> names;
  // The heading with its two newlines is 11 characters long, so at + 11 is the start of the first
  // row. The list ends at the first line that does not begin with two blanks, or at the end of the
  // output.
  for (size_t line = at + 11; line < all.out.size() && all.out.compare(line, 2, "  ") == 0;) {
    size_t end = all.out.find('\n', line);
    std::string row = all.out.substr(line + 2, end - line - 2);
    std::string name = row.substr(0, row.find(' '));
    // A summary follows, two blanks at least after the longest name.
    EXPECT_EQ(row.compare(name.size(), 2, "  "), 0) << row;
    EXPECT_NE(row.find_first_not_of(' ', name.size()), std::string::npos) << row;
    names.push_back(name);
    line = end + 1;
  }
  // A lower bound, so that a new command does not break the test. Without it, a list that parsed
  // to nothing would let the loop below pass without running a single command.
  EXPECT_GE(names.size(), 13u);
  for (const std::string& name : names) {
    RunResult r = RunZemtool(dir.path, {name, "--help"});
    EXPECT_EQ(r.status, 0) << name;
    // rfind with position 0 can match at the very start alone, so a result of 0 means "begins
    // with".
    EXPECT_EQ(r.out.rfind("usage: zemtool [-f IMAGE] " + name, 0), 0u) << r.out;
  }
}

/*--------------------------------------------------------------------------
 * An image inside a larger file
 *------------------------------------------------------------------------*/

// A dump: 3 odd bytes of noise before the image (no sector or page lines
// up), the image, and noise after it.
struct Dump {
  TempDir dir;
  Bytes before = SeededBytes(4099, 1);
  Bytes after = SeededBytes(7000, 2);
  // The numbers repeat sizes set elsewhere: 4099 is before.size(), or 8 sectors of 512 bytes and 3
  // more, and 33554432 is PristineImage().size(), or 65536 * 512. Change them together, or the
  // window no longer covers the image.
  std::vector<std::string> window = {"-f", "dump.bin", "--offset", "4099", "--size", "33554432"};
  // The members get their initial values before this body runs, so the directory and both
  // stretches of noise are ready when the file is put together.
  Dump() { WriteFileBytes(dir.File("dump.bin"), Concat(before, PristineImage(), after)); }
  // Takes args by value because the window's options go in front of the command, where zemtool
  // expects its global options.
  RunResult Run(std::vector<std::string> args, const std::string& input = "") const {
    args.insert(args.begin(), window.begin(), window.end());
    return RunZemtool(dir.path, args, input);
  }
  Bytes File() const { return ReadFileBytes(dir.File("dump.bin")); }
};

TEST(ZemtoolWindow, WritesWorkInsideTheWindowAndLeaveTheRestOfTheFileAlone) {
  Dump d;
  EXPECT_EQ(d.Run({"mkdir", "-p", "logs/old"}).status, 0);
  EXPECT_EQ(d.Run({"put", "-", "logs/a.txt"}, "alpha").status, 0);
  // 3000 bytes need 7 sectors at 496 bytes of payload each (6 * 496 = 2976). The three bytes of
  // "bee" that replace them need one, so the chain must shrink inside the window.
  EXPECT_EQ(d.Run({"put", "-", "b"}, std::string(3000, 'b')).status, 0);
  EXPECT_EQ(d.Run({"put", "-o", "-", "b"}, "bee").status, 0);  // replacing goes through a copy of the window
  EXPECT_EQ(d.Run({"rm", "logs/a.txt"}).status, 0);
  EXPECT_EQ(d.Run({"put", "-", "logs/c"}, "gamma").status, 0);
  RunResult r = d.Run({"check"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(d.Run({"cat", "logs/c"}).out, "gamma");
  EXPECT_EQ(d.Run({"cat", "b"}).out, "bee");
  r = d.Run({"info"});
  EXPECT_EQ(r.out.rfind("image: dump.bin, 33554432 bytes from offset 4099, 65536 sectors of 512 bytes\n", 0), 0u)
      << r.out;

  Bytes file = d.File();
  // An assertion, since the slices below compute their positions from this size. It also shows
  // that no write made the file longer or shorter.
  ASSERT_EQ(file.size(), d.before.size() + PristineImage().size() + d.after.size());
  EXPECT_EQ(Slice(file, 0, d.before.size()), d.before);
  EXPECT_EQ(Slice(file, file.size() - d.after.size(), d.after.size()), d.after);
  // The window alone is an image that zemtool reads as its own.
  TempDir plain;
  // Stored as zem.dat, the name zemtool uses when no -f is given, so this run needs no options at
  // all.
  WriteFileBytes(plain.File("zem.dat"), Slice(file, d.before.size(), PristineImage().size()));
  EXPECT_EQ(RunZemtool(plain.path, {"cat", "logs/c"}).out, "gamma");
}

TEST(ZemtoolWindow, WithoutSizeTheWindowRunsToTheEndAndAWindowThatDoesNotFitIsRefused) {
  TempDir dir;
  Bytes before = SeededBytes(1024, 3);
  WriteFileBytes(dir.File("dump.bin"), Concat(before, PristineImage(), {}));
  // 0x400 is 1024, the length of the noise in front, so this also covers hexadecimal values. From
  // there to the end of the file is exactly one image, as nothing follows it here.
  RunResult r = RunZemtool(dir.path, {"-f", "dump.bin", "--offset", "0x400", "ls"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The file has 1024 + 33554432 = 33555456 bytes. Offset 1000 leaves 33554456, 24 more than whole
  // sectors. 1024 + 33554433 ends one byte past the file, and that is reported although the size
  // is no multiple of 512 either. 9216 / 512 = 18 sectors hold the system info and the 17 of the
  // FFN table, but no root. An empty err means that any message will do.
  const std::vector<Case> cases = {
      {{"--offset", "1000", "ls"},
       "zemtool: ls: the window of image 'dump.bin' is 33554456 bytes, not a whole number of 512-byte sectors\n"},
      {{"--offset", "1024", "--size", "33554433", "ls"},
       "zemtool: ls: image 'dump.bin' is 33555456 bytes: the window of --offset 1024 --size 33554433 reaches "
       "beyond its end\n"},
      {{"--offset", "40000000", "check"}, ""},
      {{"--offset", "1024", "format"}, "zemtool: format: image 'dump.bin' exists (--force overwrites it)\n"},
      {{"--offset", "1024", "--size", "9216", "format", "--force"},
       "zemtool: format: the window holds 18 sectors; a volume takes 19 to 65536\n"},
  };
  // Compared after the loop: a refused command, format --force among them, must not have changed a
  // byte.
  Bytes file = ReadFileBytes(dir.File("dump.bin"));
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-f", "dump.bin"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = RunZemtool(dir.path, args);
    EXPECT_NE(r.status, 0) << c.args[1];
    if (!c.err.empty()) EXPECT_EQ(r.err, c.err);
    else EXPECT_NE(r.err, "") << c.args[1];
  }
  EXPECT_EQ(ReadFileBytes(dir.File("dump.bin")), file);
  // A window needs a file that is already there. Format must refuse and must not leave a new file
  // behind.
  EXPECT_NE(RunZemtool(dir.path, {"-f", "missing.bin", "--offset", "512", "format"}).status, 0);
  EXPECT_FALSE(FileExists(dir.File("missing.bin")));
}

TEST(ZemtoolWindow, FormatInAWindowMakesTheConsolesVolumeThereAndTouchesNothingElse) {
  Dump d;
  // Overwrites the pristine image that the constructor put there. With 0x5A in each byte of the
  // window, the comparison with PristineImage() holds only if format wrote the whole volume.
  WriteFileBytes(d.dir.File("dump.bin"), Concat(d.before, Bytes(PristineImage().size(), 0x5A), d.after));
  RunResult r = d.Run({"format", "--force"});
  EXPECT_EQ(r.status, 0) << r.err;
  Bytes file = d.File();
  EXPECT_EQ(Slice(file, 0, d.before.size()), d.before);
  EXPECT_EQ(Slice(file, d.before.size(), PristineImage().size()), PristineImage());
  EXPECT_EQ(Slice(file, file.size() - d.after.size(), d.after.size()), d.after);
}

/*--------------------------------------------------------------------------
 * Lines for scripts, lines for people
 *------------------------------------------------------------------------*/

TEST(ZemtoolLineEnds, APipeGetsPlainLinesATerminalTheConsolesLines) {
  TempDir dir;
  WritePristine(dir.path);
  // The blank ends the escape \xe9, so the string is 3 + 5 = 8 bytes, the length that ls shows
  // below.
  ASSERT_EQ(RunZemtool(dir.path, {"put", "-", "name"}, std::string("\x80\xff\xe9 text")).status, 0);
  RunResult pipe = RunZemtool(dir.path, {"ls", "-l"});
  EXPECT_EQ(pipe.out, " File Name         Leng   Start \n--------------------------------\n name                  8     19 \n");
  RunResult dump = RunZemtool(dir.path, {"dump", "19"});
  // The row shows 16 bytes: the 8 of the file, then the FF that fills the unused payload. Bytes
  // that are not printable ASCII appear as dots in the text column.
  EXPECT_NE(dump.out.find("\n0000  80 FF E9 20 74 65 78 74 FF FF FF FF FF FF FF FF ... text........\n"),
            std::string::npos) << dump.out;
  EXPECT_EQ(dump.out.find('\r'), std::string::npos);
  // GTEST_SKIP returns from the test, so it stands after the checks on a pipe, which need no
  // terminal.
  if (RunCommand(dir.path, "command -v script").status != 0) GTEST_SKIP() << "no script(1) for a terminal";
  // On a terminal the console's own line ends; the terminal shows \n as \r\n.
  RunResult tty = RunCommand(dir.path, "script -qc '" ZEMTOOL_BIN " ls -l' /dev/null");
  // The console ends a line with \n\r. The terminal turns the \n into \r\n, which gives \r\n\r
  // here.
  EXPECT_NE(tty.out.find(" name                  8     19 \r\n\r"), std::string::npos) << tty.out;
}

/*--------------------------------------------------------------------------
 * --json
 *------------------------------------------------------------------------*/

// A volume with nested directories, a 1000-byte file, and names that are no
// plain text: a control byte, a byte that is no UTF-8, a quote.
struct Volume {
  TempDir dir;
  // The order of these commands fixes the sector numbers that the tests expect: docs 19, docs/sub
  // 20, a.txt 21 to 23, docs/sub/c 24, and one sector each for the last two files, 25 and 26, even
  // for the empty one. What a test adds starts at 27. Moving or inserting a line here shifts those
  // numbers.
  Volume() {
    WritePristine(dir.path);
    Run({"mkdir", "-p", "docs/sub"});
    Run({"put", "-", "a.txt"}, std::string(1000, 'a'));
    Run({"put", "-", "docs/sub/c"}, "c");
    Run({"put", "-", "docs/\x01\xff\xc3\xa9"}, "odd");
    Run({"put", "-", "docs/q\""}, "");
  }
  // Expects success, so a test of a failing command calls RunZemtool itself.
  RunResult Run(const std::vector<std::string>& args, const std::string& input = "") const {
    RunResult r = RunZemtool(dir.path, args, input);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    return r;
  }
  // zemtool's JSON document read by Python's json module (strict: no
  // trailing garbage, no bad escape), then the value of a Python
  // expression over it (d) as canonical JSON.
  RunResult Json(const std::vector<std::string>& args, const std::string& expr) const {
    // The status returned is that of python3, the last command of the pipe, so 0 means that the
    // document parsed and expr worked. The exit status of zemtool is lost and needs a run of its
    // own. The arguments and expr stand in single quotes: patterns reach zemtool unexpanded, but
    // neither may contain a single quote.
    std::string cmd = "(" + kZemtoolCommand;
    for (const std::string& a : args) cmd += " '" + a + "'";
    cmd += " | python3 -c 'import json,sys\n"
           "d = json.load(sys.stdin)\n"
           "def raw(o, k): return bytes.fromhex(o[k + \"_hex\"]).hex() if k + \"_hex\" in o else o[k]\n"
           "print(json.dumps(" + expr + ", sort_keys=True))')";
    return RunCommand(dir.path, cmd);
  }
};

TEST(ZemtoolJson, LsAndTreeCarryEveryColumnAndNamesLosslessly) {
  Volume v;
  RunResult r = v.Json({"ls", "--json"}, "[d[\"directory\"], [[e[\"kind\"], e[\"length\"], e[\"start_sector\"], "
                                         "e[\"name\"]] for e in d[\"entries\"]]]");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[\"/\", [[\"dir\", 0, 19, \"docs\"], [\"file\", 1000, 21, \"a.txt\"]]]\n");
  // The text's columns, row for row.
  EXPECT_EQ(v.Run({"ls"}).out, "dir           0      19  docs\nfile       1000      21  a.txt\n");

  // raw() gives the bytes of name_hex as hex digits if that key is present, and the plain name if
  // not.
  r = v.Json({"ls", "--json", "docs"}, "[[raw(e, \"name\"), \"name_hex\" in e] for e in d[\"entries\"]]");
  EXPECT_EQ(r.status, 0) << r.err;
  // The name of a control byte, 0xFF and an e acute comes back byte for byte
  // from its hex; UTF-8 names need none.
  EXPECT_EQ(r.out, "[[\"..\", false], [\"sub\", false], [\"01ffc3a9\", true], [\"q\\\"\", false]]\n");
  // Entry 2 comes after ".." and "sub". Its plain name is the lossy form: the 0xFF has become
  // U+FFFD, which is why name_hex exists.
  r = v.Json({"ls", "--json", "docs"}, "d[\"entries\"][2][\"name\"]");
  EXPECT_EQ(r.out, "\"\\u0001\\ufffd\\u00e9\"\n");

  // get() is needed because a directory here has no length and a file no entries; they come out as
  // null and [].
  r = v.Json({"tree", "--json"}, "[d[\"path\"], d[\"start_sector\"], [[e[\"path\"], e[\"kind\"], e.get(\"length\"), "
                                 "[x[\"path\"] for x in e.get(\"entries\", [])]] for e in d[\"entries\"]]]");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "[\"/\", 18, [[\"/docs\", \"dir\", null, [\"/docs/sub\", \"/docs/\\u0001\\ufffd\\u00e9\", "
            "\"/docs/q\\\"\"]], [\"/a.txt\", \"file\", 1000, []]]]\n");
}

TEST(ZemtoolJson, InfoAndChainCarryWhatTheTextShows) {
  Volume v;
  RunResult r = v.Json({"info", "--json"}, "[d[\"sectors\"], d[\"descriptor\"][\"root_directory_sector\"], "
                                           "d[\"sectors_by_type\"], d[\"files\"], d[\"directories\"], "
                                           "d[\"file_numbers\"], d[\"check\"], d[\"largest_file\"] > 0]");
  EXPECT_EQ(r.status, 0) << r.err;
  // The sectors add up: 1 + 17 + 3 + 6 + 65509 = 65536. One FFN sector holds 496 * 8 = 3968 file
  // numbers, so 17 hold 67456; 4 files and 3 directories, the root included, use 7 of them.
  EXPECT_EQ(r.out,
            "[65536, 18, {\"damaged\": 0, \"directory\": 3, \"ffn_table\": 17, \"file\": 6, \"free\": 65509, "
            "\"system_info\": 1}, 4, 3, {\"free\": 67449, \"total\": 67456, \"used\": 7, \"used_by_nothing\": 0}, "
            "{\"problems\": 0, \"verdict\": \"sound\"}, true]\n");
  std::string text = v.Run({"info"}).out;
  EXPECT_NE(text.find("sectors: 1 system info, 17 FFN table, 3 directory, 6 file, 65509 free, 0 damaged\n"),
            std::string::npos) << text;

  r = v.Json({"chain", "--json", "a.txt"}, "[d[\"kind\"], d[\"length\"], d[\"file_number\"], "
                                           "[[s[\"sector\"], s[\"type\"], s[\"index\"], s[\"next\"]] for s in "
                                           "d[\"sectors\"]], d[\"end\"]]");
  EXPECT_EQ(r.status, 0) << r.err;
  // 1000 bytes are 496 + 496 + 8, hence three sectors. File number 3 follows the root's 0, docs' 1
  // and sub's 2.
  EXPECT_EQ(r.out, "[\"file\", 1000, 3, [[21, 3, 0, 22], [22, 3, 1, 23], [23, 3, 2, -1]], {\"reason\": \"last\"}]\n");
}

TEST(ZemtoolJson, CheckGivesEachFindingAndTheVerdictWithTheExitStatusOfTheText) {
  Volume v;
  RunResult r = v.Json({"check", "--json"}, "[d[\"findings\"], d[\"verdict\"], d[\"files\"]]");
  EXPECT_EQ(r.out, "[[], \"sound\", 4]\n");
  // a.txt's first sector links to a free sector instead of its second.
  Bytes image = ReadFileBytes(v.dir.File("zem.dat"));
  // st is a copy. The damage reaches the volume only after PutSector has stored it in image and
  // the file is written again. Sector 100 is free because the volume uses none beyond 26.
  ZEMSector st = SectorOf(image, 21);
  st.stHeader.ulNextSector = 100;
  PutSector(image, 21, st);
  WriteFileBytes(v.dir.File("zem.dat"), image);
  RunResult text = RunZemtool(v.dir.path, {"check"});
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.out.substr(0, text.out.find('\n') + 1), "problem: sector 21: /a.txt: link to free sector 100\n");
  // Run directly for its exit status, which Json() cannot give.
  RunResult json = RunZemtool(v.dir.path, {"check", "--json"});
  EXPECT_EQ(json.status, 1);
  // Each finding, written back in the text's form, is the text's line.
  r = v.Json({"check", "--json"},
             "\"\".join(f[\"kind\"] + \": \" + (\"sector %d: \" % f[\"sector\"] if f[\"sector\"] == f[\"last_sector\"] "
             "else \"sectors %d..%d: \" % (f[\"sector\"], f[\"last_sector\"])) + (f[\"path\"] + \": \" if f[\"path\"] "
             "else \"\") + f[\"text\"] + \"\\n\" for f in d[\"findings\"]) + d[\"verdict\"] + \" %d\" % d[\"problems\"]");
  std::string lines = text.out.substr(0, text.out.rfind("zem.dat: "));
  std::string expected = "\"";
  // Builds the JSON form of the text by hand and escapes newlines alone, which is enough as long
  // as the findings contain no quote, backslash or non-ASCII byte.
  for (char c : lines) expected += c == '\n' ? std::string("\\n") : std::string(1, c);
  // The second sector, named by no link now, continues the chain: one
  // problem, and repair joins them.
  EXPECT_EQ(r.out, expected + "problems 1\"\n");
  EXPECT_EQ(lines, "problem: sector 21: /a.txt: link to free sector 100\n");
  // The checks before this one changed nothing, so the damage is still there to repair. This run
  // does write to the image, and a second one would find nothing to join.
  r = v.Json({"check", "--repair", "--json"}, "[[f[\"kind\"] for f in d[\"findings\"]], d[\"repairs\"], "
                                              "d[\"after_repair\"][\"verdict\"], d[\"joined\"], d[\"restored\"], "
                                              "d[\"moved_to_lost_found\"], d[\"cut\"]]");
  EXPECT_EQ(r.out, "[[\"problem\", \"repaired\"], 1, \"sound\", 1, 0, 0, 0]\n");

  // No ZEM volume: still one document, and the status of the text.
  WriteFileBytes(v.dir.File("zem.dat"), Bytes(4096, 0xFF));
  json = RunZemtool(v.dir.path, {"check", "--json"});
  EXPECT_EQ(json.status, 2);
  r = v.Json({"check", "--json"}, "[d[\"verdict\"], d[\"notes\"]]");
  EXPECT_EQ(r.out, "[\"not a ZEM image\", [\"not a ZEM image: sector 0 is no system info sector\"]]\n");
}

/*--------------------------------------------------------------------------
 * Patterns in volume paths
 *------------------------------------------------------------------------*/

TEST(ZemtoolPatterns, LsListsTheEntriesThatMatchInNameOrder) {
  Volume v;
  v.Run({"mkdir", "-p", "logs/old"});
  // b.txt goes in before a.txt, so the order of creation differs from the order of names that ls
  // must give.
  for (const char* name : {"logs/b.txt", "logs/a.txt", "logs/c.log", "logs/a[1]", "logs/old/a.txt"})
    v.Run({"put", "-", name}, "x");
  struct Case {
    const char* pattern;
    const char* names;  // the paths ls shows, one per line
  };
  // Names sort by byte value: "a.txt" comes before "a[1]" because '.' is less than '['. The last
  // pattern shows that a backslash separates parts of a path and does not escape.
  const Case cases[] = {
      {"logs/*.txt", "/logs/a.txt /logs/b.txt"},
      {"/logs/?.log", "/logs/c.log"},
      {"logs/[ab].*", "/logs/a.txt /logs/b.txt"},
      {"logs/[!ab]*", "/logs/c.log /logs/old"},
      {"logs/a[1]", "/logs/a[1]"},  // a name that reads as a pattern names itself too
      {"logs/*", "/logs/a.txt /logs/a[1] /logs/b.txt /logs/c.log /logs/old"},  // never ".."
      {"l*/*/a.*", "/logs/old/a.txt"},  // patterns in every part
      {"*/", "/docs /logs"},             // a trailing separator: directories only
      {"\\logs\\c*", "/logs/c.log"},
  };
  for (const Case& c : cases) {
    RunResult r = v.Run({"ls", c.pattern});
    std::string names;
    for (size_t at = 0; at < r.out.size();) {
      size_t end = r.out.find('\n', at);
      std::string line = r.out.substr(at, end - at);
      // Keeps the path from its slash on and drops the kind, length and sector. The paths are
      // joined with single blanks, so none of them may contain one.
      names += (names.empty() ? "" : " ") + line.substr(line.find("  /") + 2);
      at = end + 1;
    }
    EXPECT_EQ(names, c.names) << c.pattern << "\n" << r.out;
  }
  // Sector 31: logs took 27, logs/old 28, b.txt 29 and a.txt 30.
  EXPECT_EQ(v.Run({"ls", "logs/*.log"}).out, "file          1      31  /logs/c.log\n");
  std::string heading = " File Name         Leng   Start \n--------------------------------\n";
  EXPECT_EQ(v.Run({"ls", "-l", "logs/c*"}).out, heading + " c.log                 1     31 \n");
  RunResult r = v.Json({"ls", "--json", "logs/*.txt"}, "[d[\"pattern\"], [e[\"path\"] for e in d[\"entries\"]]]");
  EXPECT_EQ(r.out, "[\"logs/*.txt\", [\"/logs/a.txt\", \"/logs/b.txt\"]]\n");
}

TEST(ZemtoolPatterns, GetAndRmTakeThePathsAPatternNames) {
  Volume v;
  v.Run({"put", "-", "docs/sub/d.log"}, "log");
  EXPECT_EQ(v.Run({"get", "d*/s?b/*.log", "-"}).out, "log");
  EXPECT_EQ(v.Run({"get", "[a]*", "out"}).status, 0);
  EXPECT_EQ(ReadFileBytes(v.dir.File("out")), Bytes(1000, 'a'));
  v.Run({"rm", "docs/sub/*.log"});
  EXPECT_EQ(v.Run({"ls", "docs/sub"}).out, "dir           0      19  ..\nfile          1      24  c\n");

  // Several matches: each goes into the host directory under its own name,
  // as several paths do; rm removes them all.
  v.Run({"mkdir", "logs"});
  // Each file contains its own volume path, so a copy on the host tells which file it came from.
  for (const char* name : {"logs/a.txt", "logs/b.txt", "logs/c.log"}) v.Run({"put", "-", name}, name);
  ASSERT_EQ(mkdir(v.dir.File("outdir").c_str(), 0755), 0);
  v.Run({"get", "logs/*.txt", "[a]*", "outdir/"});
  EXPECT_EQ(ReadFileBytes(v.dir.File("outdir/a.txt")), Bytes(1000, 'a'));  // /a.txt, after /logs/a.txt
  EXPECT_EQ(ReadFileBytes(v.dir.File("outdir/b.txt")), Bytes({'l', 'o', 'g', 's', '/', 'b', '.', 't', 'x', 't'}));
  EXPECT_FALSE(FileExists(v.dir.File("outdir/c.log")));
  // "do*" matches the directory docs, which is why -r is given. Patterns and whole trees can go in
  // one command.
  v.Run({"rm", "-r", "logs/*.txt", "do*"});
  EXPECT_EQ(v.Run({"ls", "logs"}).out, "dir           0      18  ..\nfile         10      30  c.log\n");
  // logs is at sector 27, which d.log held until it was removed above.
  EXPECT_EQ(v.Run({"ls"}).out, "file       1000      21  a.txt\ndir           0      27  logs\n");
}

TEST(ZemtoolPatterns, APatternThatMatchesNothingIsAnErrorNamingIt) {
  Volume v;
  Bytes before = ReadFileBytes(v.dir.File("zem.dat"));
  for (const char* command : {"ls", "get", "rm"}) {
    // Four ways to match nothing: no such name, a directory without such an entry, a file where a
    // directory is needed, and a missing directory.
    for (const char* pattern : {"*.bin", "docs/*/x*", "a.txt/*", "nodir/*"}) {
      std::vector<std::string> args = {command, pattern};
      if (std::string(command) == "get") args.push_back("out");
      RunResult r = RunZemtool(v.dir.path, args);
      EXPECT_EQ(r.status, 1) << command << " " << pattern;
      EXPECT_EQ(r.out, "") << pattern;
      EXPECT_EQ(r.err, std::string("zemtool: ") + command + ": no match for '" + pattern + "'\n");
    }
  }
  // A failed rm must leave the image as it was, byte for byte, and a failed get must not create
  // its target.
  EXPECT_EQ(ReadFileBytes(v.dir.File("zem.dat")), before);
  EXPECT_FALSE(FileExists(v.dir.File("out")));
}

}  // namespace
