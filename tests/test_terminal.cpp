// The console in a real terminal: tmux runs it in a pane, send-keys types and
// capture-pane reads the screen. Every wait polls the screen or a file with a
// generous bound; nothing here measures time.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "test_support.h"
#include "volume_check.h"
#include "volume_tree.h"

using namespace zemtest;

namespace {

constexpr auto kPatience = std::chrono::seconds(60);

std::string Output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The words of `stty -a`, split at blanks and semicolons.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::string w;
  for (char c : text + " ") {
    if (c == ' ' || c == '\n' || c == ';') {
      if (!w.empty()) words.push_back(w);
      w.clear();
    } else {
      w += c;
    }
  }
  return words;
}

bool Has(const std::vector<std::string>& words, const std::string& w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// One tmux server of our own, on a socket of its own, with one pane.
struct Pane {
  std::string tmux = "env -u TMUX tmux -f /dev/null -L zemtest" + std::to_string(getpid());

  std::string Run(const std::string& args) { return Output(tmux + " " + args + " 2>&1"); }
  void Keys(const std::string& keys) { Run("send-keys -t zem " + keys); }
  std::string Screen() { return Run("capture-pane -p -J -S - -t zem"); }

  // Poll until ready() holds; false when the bound passes first.
  bool WaitFor(const std::function<bool()>& ready) {
    auto end = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < end) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ready();
  }
  bool WaitScreen(const std::string& text, size_t times = 1) {
    return WaitFor([&] { return Count(Screen(), text) >= times; });
  }

  ~Pane() {
    // Whatever still runs in the pane is ours: end it by its process id.
    std::string pid = Run("display-message -p -t zem '#{pane_pid}'");
    std::string children = ReadFileText("/proc/" + std::to_string(atoi(pid.c_str())) + "/task/" +
                                 std::to_string(atoi(pid.c_str())) + "/children");
    std::istringstream ids(children);
    for (int id; ids >> id;) kill(id, SIGKILL);
    Run("kill-server");
  }
};

TEST(Terminal, KeysAndTheTerminalRestoredAfterExit) {
  if (Output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  WritePristine(dir.path);
  const std::string zem = std::string("'") + ZEM_BIN + "'";
  WriteFileText(dir.File("run.sh"),
                "stty -g > before.txt\n"
                "LC_ALL=C.UTF-8 " + zem +
                    "\n"
                    "echo $? > status1.txt\n"
                    "stty -g > after1.txt\n"
                    "stty -a > after1-a.txt\n"
                    "echo ZEM-ENDED-1\n"
                    "trap : INT\n" +
                    zem +
                    "\n"
                    "echo $? > status2.txt\n"
                    "stty -g > after2.txt\n"
                    "echo ZEM-ENDED-2\n"
                    "exec sleep 600\n");
  Pane pane;
  pane.Run("new-session -d -s zem -x 100 -y 50 -c '" + dir.path + "' 'sh run.sh'");
  ASSERT_TRUE(pane.WaitScreen("esc - quits console")) << pane.Screen();

  // Cursor and function keys at the prompt do nothing (an Esc among them
  // would end the program); then in a line they are neither echoed nor
  // stored, and Backspace erases: the line is 19. Ctrl-@ (a NUL from the
  // terminal) is a key of its own and swallows none after it.
  pane.Keys("Up Down Left Right Home End PageUp PageDown IC DC F1 F5 F12 M-k C-@");
  pane.Keys("j");
  ASSERT_TRUE(pane.WaitScreen("jump ")) << pane.Screen();
  pane.Keys("1 C-@ 2 Left Up F2 M-1 BSpace 9 Down Enter");
  ASSERT_TRUE(pane.WaitScreen("Sector Number :    19")) << pane.Screen();
  EXPECT_NE(pane.Screen().find("\njump 19\n"), std::string::npos) << pane.Screen();
  EXPECT_EQ(Count(pane.Screen(), "ZEM-ENDED"), 0u);

  // A lone Esc abandons the line: the space that follows (once the Esc has
  // stood alone for a while) shows sector 19 again.
  pane.Keys("j 5");
  ASSERT_TRUE(pane.WaitScreen("jump 5")) << pane.Screen();
  pane.Keys("Escape");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  pane.Keys("Space");
  ASSERT_TRUE(pane.WaitScreen("Sector Number :    19", 2)) << pane.Screen();

  // On a UTF-8 terminal the text column shows code page 437 glyphs: sector
  // 1 begins with 0xFE (a black square) and 0xFF (a no-break space).
  pane.Keys("j 1 Enter");
  ASSERT_TRUE(pane.WaitScreen("Sector Number :     1")) << pane.Screen();
  if (Output("locale -a").find("C.utf8") != std::string::npos) {
    EXPECT_NE(pane.Screen().find("FF FF \xE2\x96\xA0\xC2\xA0\xC2\xA0"), std::string::npos)
        << pane.Screen();
  }

  // A lone Esc at the prompt ends the program, and the terminal is as before.
  pane.Keys("Escape");
  ASSERT_TRUE(pane.WaitScreen("ZEM-ENDED-1")) << pane.Screen();
  const std::string before = ReadFileText(dir.File("before.txt"));
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(ReadFileText(dir.File("status1.txt")), "0\n");
  EXPECT_EQ(ReadFileText(dir.File("after1.txt")), before);
  std::vector<std::string> modes = Words(ReadFileText(dir.File("after1-a.txt")));
  for (const char* mode : {"icanon", "echo", "icrnl"}) EXPECT_TRUE(Has(modes, mode)) << mode;

  // Ctrl-C keeps its meaning: the program ends by the signal, and the
  // terminal is restored on that way out too.
  ASSERT_TRUE(pane.WaitScreen("esc - quits console", 2)) << pane.Screen();
  pane.Keys("C-c");
  ASSERT_TRUE(pane.WaitScreen("ZEM-ENDED-2")) << "zem did not end on Ctrl-C";
  EXPECT_EQ(ReadFileText(dir.File("status2.txt")), "130\n");
  EXPECT_EQ(ReadFileText(dir.File("after2.txt")), before);
}

// Ctrl-C in raw mode during an import: the import is finished or undone
// first, then the console ends by the signal with the terminal restored,
// and the volume is sound with the file whole or absent.
TEST(Terminal, CtrlCDuringAnImportEndsTheConsoleOnlyAfterIt) {
  if (Output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  WritePristine(dir.path);
  Bytes big = SeededBytes(3 << 20);
  WriteFileBytes(dir.File("src"), big);
  WriteFileText(dir.File("run.sh"), "trap : INT\nstty -g > before.txt\n" + kZemCommand +
                                        "\necho $? > status.txt\nstty -g > after.txt\necho ZEM-ENDED\n"
                                        "exec sleep 600\n");
  Pane pane;
  pane.Run("new-session -d -s zem -x 100 -y 50 -c '" + dir.path + "' 'sh run.sh'");
  ASSERT_TRUE(pane.WaitScreen("esc - quits console")) << pane.Screen();
  pane.Keys("i s r c Enter b i g Enter C-c");
  ASSERT_TRUE(pane.WaitScreen("ZEM-ENDED")) << pane.Screen();
  EXPECT_EQ(ReadFileText(dir.File("status.txt")), "130\n");
  EXPECT_EQ(ReadFileText(dir.File("after.txt")), ReadFileText(dir.File("before.txt")));
  RamVolume v(ReadFileBytes(dir.File("zem.dat")));
  CheckRun c = RunCheck(false);
  EXPECT_EQ(c.r.ucVerdict, ZEM_CHECK_SOUND) << c.text;
  if (stZEMFindFile(&zemtest::stZEMTestVolume, zemtest::stZEMTestVolume.stZEMInfo.ulRootDirSector, "big", 0).ulStartSector != ZEM_NONE) {
    Bytes got;
    EXPECT_TRUE(ReadThroughFs(zemtest::stZEMTestVolume.stZEMInfo.ulRootDirSector, "big", &got) && got == big)
        << "the file is cut short";
  }
}

}  // namespace
