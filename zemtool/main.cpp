// zemtool entry point: options, help and dispatch.
//
//   zemtool [-f IMAGE] [--offset BYTES] [--size BYTES] COMMAND [ARGS]
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "zem.h"
#include "zem_debug.h"
#include "zem_guard.h"
#include "zem_sim.h"
#include "zemtool.h"

namespace zemtool {

namespace {

// One option a command accepts. The name is compared with the whole argument, dashes included, so
// short options cannot be bundled: "-or" matches neither -o nor -r and is refused as unknown, and
// so is "--sectors=5", since a value must be the next argument.
struct Option {
  const char* pcName;
  bool bValue;  // takes the next argument as its value
};

// One row per command: the only place that names a command and gives its
// one-line summary, usage and help. A new command is a new row here.
struct Command {
  // Find matches it exactly. PatternArgs and Main also compare command names as text ("rm", "get",
  // "mount"), so renaming one of those rows means changing the comparison too.
  const char* pcName;
  const char* pcSummary;  // its line in zemtool --help
  // Starts with the command's name and has no line end: PrintCommandHelp and UsageError put
  // "usage: zemtool [-f IMAGE] " before it and the line end after it.
  const char* pcUsage;
  // Printed as it stands with nothing after it, so the text must end with its own line end.
  const char* pcHelp;
  std::vector<Option> vecOptions;
  // Counts what is left once options and their values are taken out, with a pattern still counting
  // as one argument.
  size_t uMinArgs;
  // Checked by ParseCommandArgs and again by ExpandPathArgs, since patterns can raise the count.
  // SIZE_MAX stands for no limit.
  size_t uMaxArgs;
  // Called by Main once the arguments are parsed and expanded; what it returns goes through
  // FinishOutput to become the exit status.
  int (*pfRun)(const Args&);
};

// The table is built on the first call and lives until the process ends, so the pointers into it
// that Find and FindOption return stay valid. The order of the rows is the order zemtool --help
// lists them in.
const std::vector<Command>& Commands() {
  static const std::vector<Command> v = {
      {"format", "create an image and format it as the console's first start does",
       "format [--force] [--sectors N] [--files N]",
       "Create IMAGE with erased sectors and format it exactly as the console's first start does.\n"
       "  --force      overwrite an existing IMAGE\n"
       "  --sectors N  sectors of 512 bytes (default 65536, the most the free-sector search reaches;\n"
       "               at least the system sector, the FFN table and the root)\n"
       "  --files N    file numbers to lay out (default 65535): one FFN table sector per 3968\n",
       {{"--force", false}, {"--sectors", true}, {"--files", true}}, 0, 0, RunFormat},
      {"build", "create an image holding a host directory's whole tree",
       "build [--force] [--sectors N] [--files N] HOSTDIR",
       "Create IMAGE, formatted as format does, holding every file and directory below HOSTDIR\n"
       "(empty ones too), entered by name: the same tree gives the same image byte for byte. A tree\n"
       "that does not fit, or has names longer than 17 bytes, leaves no image.\n"
       "  --force, --sectors N, --files N  as for format\n",
       {{"--force", false}, {"--sectors", true}, {"--files", true}}, 1, 1, RunBuild},
      {"ls", "list a directory", "ls [-l] [--json] [DIR]",
       "List a directory (the root by default): kind, length, start sector and name of every entry.\n"
       "The last part of DIR may be a pattern (*, ?, [...]): then the entries that match are listed.\n"
       "  -l      the console's listing columns\n"
       "  --json  one JSON document instead of text\n",
       {{"-l", false}, {"--json", false}}, 0, 1, RunLs},
      {"tree", "show a directory and everything below it", "tree [--json] [DIR]",
       "Show a directory and everything below it, with lengths and start sectors.\n"
       "  --json  one JSON document instead of text\n",
       {{"--json", false}}, 0, 1, RunTree},
      {"put", "copy host files or trees into the volume", "put [-o] [-r] SOURCE... DEST",
       "Copy host files (- for standard input) into the volume. With one SOURCE, DEST names the new\n"
       "file, unless it is an existing directory or ends with /: then, as with several SOURCEs, each\n"
       "goes into that directory under its own name. A new file appears only once it is whole (its\n"
       "entry is written last); one that does not fit leaves nothing behind. A name that a directory\n"
       "holds is not taken by a file, nor a file's by a directory.\n"
       "  -o  replace an existing file: the new one is written beside it and takes its place in one\n"
       "      sector write, so that the old file stays whole when the new one does not fit (or the\n"
       "      power fails)\n"
       "  -r  copy host directories with everything below them\n",
       {{"-o", false}, {"-r", false}}, 2, SIZE_MAX, RunPut},
      {"get", "copy volume files or trees to the host", "get [-r] PATH... HOSTDEST",
       "Copy volume files to the host, exactly their bytes. With one PATH, HOSTDEST names the host\n"
       "file (- for standard output), unless it is an existing directory or ends with /: then, as\n"
       "with several PATHs, each goes into it under its own name. A PATH may be a pattern (*, ?, [...]).\n"
       "  -r  copy directories with everything below them (get -r / OUT extracts the volume); a\n"
       "      PATH such as d/e/.. copies the directory it names under its own name, as cp -r does.\n"
       "      An entry whose name no host file may take (empty, ., .., holding /) is skipped with\n"
       "      a line naming it: nothing is written outside HOSTDEST\n",
       {{"-r", false}}, 2, SIZE_MAX, RunGet},
      {"cp", "copy a file or a tree from one image to another", "cp [-r] IMAGE:/PATH IMAGE:/DEST",
       "Copy a volume file, or with -r a directory and everything below it, from one image to\n"
       "another (or within one). Each operand is an image file and a volume path: the image is\n"
       "everything before the first \":/\" (-f is not used). As cp(1) does, an existing directory\n"
       "DEST takes the copy under the source's name (the entries of a source / go straight into\n"
       "it); an existing file DEST is replaced whole, as put -o replaces it (the old file stays\n"
       "until the new one is complete); a file never takes a directory's place, nor a directory a\n"
       "file's. A source file that check flags is refused, naming the problem. The source image is\n"
       "locked shared (a writer on it makes cp fail), the destination exclusive; both operands on\n"
       "one image file open it once, exclusively, and a directory never goes into itself.\n"
       "  -r  copy directories with everything below them\n",
       {{"-r", false}}, 2, 2, RunCp},
      {"cat", "write a volume file to standard output", "cat PATH",
       "Write a volume file's bytes to standard output. A file that check flags is written as far\n"
       "as it can be read; the exit status is then 1, with a message naming the problem.\n",
       {}, 1, 1, RunCat},
      {"rm", "remove volume files", "rm [-r] PATH...",
       "Remove volume files and free their sectors. A PATH may be a pattern (*, ?, [...]). A PATH\n"
       "whose last part is . or .. is refused, as rm(1) does, and so is the root.\n"
       "  -r  remove directories with everything in them\n",
       {{"-r", false}}, 1, SIZE_MAX, RunRm},
      {"rmdir", "remove empty directories", "rmdir PATH...",
       "Remove empty directories (exit status 1 for one that is not empty). A PATH whose last part\n"
       "is . or .. is refused, as rm(1) does.\n",
       {}, 1, SIZE_MAX, RunRmdir},
      {"mv", "move or rename a file or directory", "mv SOURCE DEST",
       "Move or rename a volume file or directory. When DEST is an existing directory (or ends with\n"
       "/, . or ..), SOURCE goes into it under its own name; a file replaces a file named DEST. A\n"
       "directory never moves into itself or below itself, a file never onto a directory's name, nor\n"
       "a directory onto a file's. A SOURCE whose last part is . or .. is refused, as rm(1) does.\n",
       {}, 2, 2, RunMv},
      {"reclaim", "give back file numbers that no file uses", "reclaim",
       "Give back file numbers that the FFN table marks used but no file, directory or stray sector\n"
       "carries (no ZEM program gives a killed file's number back: a volume can run out of them).\n",
       {}, 0, 0, RunReclaim},
      {"mkdir", "make a directory", "mkdir [-p] PATH",
       "Make a directory; a file of that name is refused (File exists).\n"
       "  -p  make missing parent directories too, as the path goes (a/b/../c makes a/b); an\n"
       "      existing directory is no error\n",
       {{"-p", false}}, 1, 1, RunMkdir},
      {"info", "show the descriptor and how sectors and file numbers are used", "info [--json]",
       "Show the descriptor, the sectors by type, the file numbers used and free, and the largest\n"
       "file that fits now.\n"
       "  --json  one JSON document instead of text\n",
       {{"--json", false}}, 0, 0, RunInfo},
      {"check", "check the volume's integrity, and repair it", "check [--repair [--discard-orphans]] [--json]",
       "Check the image's integrity: one line per problem or warning, with its sector and path.\n"
       "Exit status 0: sound (warnings alone included); 1: problems; 2: not a ZEM image or unreadable.\n"
       "  --repair  mend what can be mended without guessing, report each change, and check again.\n"
       "            Cut chains are joined where the sectors' headers prove how they go on; what no\n"
       "            entry reaches is kept in /lost+found, named after its file number. Exit status,\n"
       "            as fsck(8) has it: 0 nothing was wrong; 1 problems were found and all mended;\n"
       "            4 problems remain; 2 not a ZEM image or unreadable\n"
       "  --discard-orphans  with --repair: free what no entry reaches instead of keeping it\n"
       "  --json    one JSON document instead of text: every finding and the verdict\n",
       {{"--repair", false}, {"--discard-orphans", false}, {"--json", false}}, 0, 0, RunCheck},
      {"map", "draw the volume's sectors by type", "map [--width N]",
       "Draw the whole volume, one cell per group of sectors, by type (in colour on a terminal).\n"
       "  --width N  cells per row (default 64)\n",
       {{"--width", true}}, 0, 0, RunMap},
      {"chain", "show the sectors of a file's or directory's chain", "chain [--json] PATH",
       "Show the sectors of a file's or directory's chain in order, with each header. A trailing\n"
       "separator (or /) names a directory.\n"
       "  --json  one JSON document instead of text\n",
       {{"--json", false}}, 1, 1, RunChain},
      {"dump", "show one sector as the console's dump does", "dump SECTOR",
       "Show one sector as the console's sector dump does. To a pipe, lines end with \\n alone and\n"
       "the text column shows the bytes 0x80..0xFF as '.'.\n",
       {}, 1, 1, RunDump},
      {"diff", "show what differs between two images", "diff [--json] [--offset-b BYTES] [--size-b BYTES] IMAGE_A IMAGE_B",
       "Compare two images (-f is not used), as diff(1) compares files: nothing is printed when they\n"
       "are the same. Else one line per file or directory added in IMAGE_B, removed from IMAGE_A or\n"
       "changed (by content: both lengths and the first byte offset that differs, counted from 0),\n"
       "its path last; then one line per group of sectors whose 512 bytes differ, by what owns them\n"
       "in each image (system info, FFN table, a directory, a file, free, unknown), as runs of\n"
       "sector numbers. A file whose chain holds less than its length compares as what its chain\n"
       "holds, and is said to be damaged. Both images are read under shared locks and never\n"
       "written. Exit status: 0 the same; 1 different; 2 trouble (an image missing, unreadable, in\n"
       "use by a writer or not a ZEM image, or the report not written whole).\n"
       "  --json            one JSON document instead of text\n"
       "  --offset-b BYTES  IMAGE_B starts this many bytes into its file; --offset and --size before\n"
       "  --size-b BYTES    the command set IMAGE_A's window, these IMAGE_B's, in the same way\n",
       {{"--json", false}, {"--offset-b", true}, {"--size-b", true}}, 2, 2, RunDiff},
      {"view", "write one HTML page that shows the volume: map, tree, chains, findings",
       "view [-o FILE] [--data] [--against OTHER [--offset-b BYTES] [--size-b BYTES]]",
       "Write one self-contained HTML page (it loads nothing) that draws every sector as a cell coloured\n"
       "by kind, with the tree (choosing a file or directory lights its chain in order and says where\n"
       "it breaks), each sector's header and bytes as the console's dump shows them, and check's\n"
       "findings (check runs read-only). The image is not written.\n"
       "  -o FILE    write the page to FILE instead of standard output (\"-\": standard output)\n"
       "  --data     hold every sector's bytes; by default the page holds them only when at most 4096\n"
       "             sectors are not erased, so that it stays under about 4 MiB\n"
       "  --against OTHER  mark the sectors that differ from image OTHER and the files added, removed\n"
       "             and changed, as diff finds them; --offset-b and --size-b give OTHER's window\n",
       {{"-o", true}, {"--data", false}, {"--against", true}, {"--offset-b", true}, {"--size-b", true}}, 0, 0, RunView},
      {"mount", "mount the volume on a host directory over FUSE",
       "mount [--read-only] [--foreground] [-o OPTIONS] MOUNTPOINT",
       "Mount the volume on MOUNTPOINT over FUSE, so that host tools work on it; every change is\n"
       "written to IMAGE at once. Returns once the mount is ready; fusermount3 -u MOUNTPOINT (or\n"
       "umount) ends it. A volume with problems is refused (zemtool check --repair mends it), and\n"
       "so is a MOUNTPOINT that holds files. A read of a file whose chain holds less than its\n"
       "length fails with EIO (Input/output error) where the bytes are missing.\n"
       "  --read-only   mount any ZEM volume, damaged or not, without changing a byte of it\n"
       "  --foreground  serve in this process until unmounted, SIGTERM or SIGINT\n"
       "  -o OPTIONS    comma-separated: uid=N, gid=N, umask=OOO (the owner and modes shown),\n"
       "                force (mount a volume with problems read-write), nonempty (mount on a\n"
       "                directory that holds files, hiding them), ro, and FUSE's own\n",
       {{"--read-only", false}, {"--foreground", false}, {"-o", true}}, 1, 1, RunMount},
  };
  return v;
}

// The match is exact and case-sensitive. Null means no such command, which Main turns into a usage
// error.
const Command* Find(const std::string& sName) {
  for (const Command& c : Commands())
    if (sName == c.pcName) return &c;
  return nullptr;
}

// The stream is a parameter because the same text is an answer on standard output for --help, but
// a complaint on standard error when no command is given.
void PrintUsage(FILE* f) {
  fprintf(f, "usage: zemtool [-f IMAGE] [--offset BYTES] [--size BYTES] [--no-index] COMMAND [ARGS]\n\n");
  fprintf(f, "Work with a ZEM image (IMAGE, zem.dat by default) from scripts. Volume paths separate\n");
  fprintf(f, "their parts with / or \\ and always start at the root; . and .. resolve as on the host\n");
  fprintf(f, "(a part before them must be a directory). For ls, get and rm they may hold patterns\n");
  fprintf(f, "(*, ?, [...]) in any part, matched against the directory entries.\n\n");
  fprintf(f, "options:\n");
  fprintf(f, "  -f IMAGE, -fIMAGE, --file IMAGE, --file=IMAGE  the image to work on\n");
  fprintf(f, "  --offset BYTES  the image starts this many bytes into the file (a flash dump, say)\n");
  fprintf(f, "  --size BYTES    the image is this many bytes long (default: the sectors that the volume's\n");
  fprintf(f, "                  descriptor at the offset records, when the file holds them, else to the\n");
  fprintf(f, "                  end of the file); nothing outside the window is read or written.\n");
  fprintf(f, "                  BYTES: decimal or 0x hex\n");
  fprintf(f, "  --no-index      walk each directory from its start for every name, instead of keeping\n");
  fprintf(f, "                  an index of its names and free slots in memory (slower on large\n");
  fprintf(f, "                  directories; the results and the image are the same)\n");
  fprintf(f, "\ncommands:\n");
  int iWidth = 0;
  // A first pass finds the longest name so that the second can line up the summaries. With
  // "reclaim" the longest at 7 characters, "ls" is padded with 5 spaces before the two that
  // separate the columns. The cast is needed because the * in %-*s takes an int.
  for (const Command& c : Commands()) iWidth = std::max(iWidth, static_cast<int>(strlen(c.pcName)));
  for (const Command& c : Commands()) fprintf(f, "  %-*s  %s\n", iWidth, c.pcName, c.pcSummary);
  fprintf(f, "\nzemtool COMMAND --help shows a command's usage and help. Exit status: 0 success,\n");
  fprintf(f, "1 an operation failed (standard output that cannot be written too; a closed pipe ends\n");
  fprintf(f, "the output quietly), 2 a usage error; check and diff have their own\n");
  fprintf(f, "(zemtool check --help, zemtool diff --help).\n");
}

// Both texts are passed as %s arguments, never as the format, so a percent sign in a help text
// prints as itself. Main calls FinishOutput afterwards to settle the exit status.
void PrintCommandHelp(const Command& c) {
  printf("usage: zemtool [-f IMAGE] %s\n\n%s", c.pcUsage, c.pcHelp);
}

// Reports and hands back EXIT_USAGE, so that a caller can refuse in a single return statement. pc
// is null while no command is known (a wrong option before the command, an unknown command); the
// usage line is then left out.
int UsageError(const Args& a, const Command* pc, const std::string& sText) {
  Error(a, sText);
  if (pc != nullptr) fprintf(stderr, "usage: zemtool [-f IMAGE] %s\n", pc->pcUsage);
  return EXIT_USAGE;
}

// Looks only at the options of this one command: -r is found for rm but is unknown for cat.
const Option* FindOption(const Command& c, const std::string& s) {
  for (const Option& o : c.vecOptions)
    if (s == o.pcName) return &o;
  return nullptr;
}

// The command's own arguments; *pbHelp when --help was among them.
int ParseCommandArgs(const Command& c, int iArgc, char** ppcArgv, int i, Args* pa, bool* pbHelp) {
  // Turns false at the first "--"; from there on everything is an argument, so "rm -- -x" names
  // the entry -x. A second "--" is then an ordinary argument as well.
  bool bOptions = true;
  for (; i < iArgc; ++i) {
    std::string s = ppcArgv[i];
    if (bOptions && s == "--") {
      bOptions = false;
    } else if (bOptions && (s == "--help" || s == "-h")) {
      *pbHelp = true;
    } else if (bOptions && s.size() > 1 && s[0] == '-') {
      const Option* po = FindOption(c, s);
      if (po == nullptr) return UsageError(*pa, &c, "unknown option '" + s + "'");
      if (!po->bValue) {
        pa->setFlags.insert(s);
        continue;
      }
      // Only the end of the command line counts as a missing value. The next argument is taken
      // whatever it looks like: in "--sectors --force" the text "--force" becomes the value of
      // --sectors.
      if (i + 1 >= iArgc) return UsageError(*pa, &c, "option '" + s + "' needs a value");
      // The key keeps its dashes, as RunMount's lookup of "-o" expects. An option given twice
      // keeps its last value. Advancing i here keeps the loop from reading the value again as an
      // argument.
      pa->mapValues[s] = ppcArgv[++i];
    } else {
      // Options and arguments may be mixed: "rm a -r b" sets -r and leaves a and b here in their
      // order. A lone "-" also arrives here, because the option branch wants more than one
      // character; put and get use it for standard input and output.
      pa->vecArgs.push_back(s);
    }
  }
  // Help goes before the argument counts, so "get --help" succeeds without any path. An unknown
  // option anywhere on the line still wins, since the loop returns at once when it meets one.
  if (*pbHelp) return EXIT_OK;
  if (pa->vecArgs.size() < c.uMinArgs) return UsageError(*pa, &c, "too few arguments");
  if (pa->vecArgs.size() > c.uMaxArgs) return UsageError(*pa, &c, "too many arguments");
  return EXIT_OK;
}

// Commands whose volume paths may be patterns, expanded before the command
// runs: every argument, or all but the last (the host destination). ls
// expands its own, as it lists the entries that match.
enum : uint8_t { PATTERNS_NONE, PATTERNS_ALL, PATTERNS_ALL_BUT_LAST };

// Goes by the command's name, so a new command that wants its patterns expanded needs a line here
// besides its row in Commands. Any other command gets its arguments as they were typed.
uint8_t PatternArgs(const std::string& sCommand) {
  if (sCommand == "rm") return PATTERNS_ALL;
  if (sCommand == "get") return PATTERNS_ALL_BUT_LAST;
  return PATTERNS_NONE;
}

// Replace each pattern among the command's volume paths by the paths that
// match it, in order. A pattern that matches nothing is an error.
int ExpandPathArgs(const Command& c, Args* pa) {
  uint8_t ucWhich = PatternArgs(c.pcName);
  // The number of leading arguments that are volume paths: "get a* b OUT" has 3 arguments and 2
  // paths. The subtraction cannot wrap below zero, because get needs at least 2 arguments and
  // ParseCommandArgs has checked that already.
  size_t uPaths = pa->vecArgs.size() - (ucWhich == PATTERNS_ALL_BUT_LAST ? 1 : 0);
  bool bAny = false;
  for (size_t i = 0; ucWhich != PATTERNS_NONE && i < uPaths; ++i) bAny = bAny || HasPattern(pa->vecArgs[i]);
  // Without a pattern the image is not opened here at all and the arguments stay as they are.
  if (!bAny) return EXIT_OK;
  // Opened without asking to write (the second argument, which OpenForMount sets for a read-write
  // mount) and only for the lookup. Every way out below closes it again, so it is not left open
  // when pfRun starts.
  if (!OpenImage(*pa, false, true)) return EXIT_FAILED;
  std::vector<std::string> vecArgs;
  for (size_t i = 0; i < pa->vecArgs.size(); ++i) {
    // Starts out as the argument itself. Plain paths and get's host destination never reach
    // ExpandPattern, because the && chain stops before it, and so they pass through unchanged even
    // when the destination holds a * of its own.
    std::vector<std::string> vecPaths{pa->vecArgs[i]};
    if (i < uPaths && HasPattern(pa->vecArgs[i]) && !ExpandPattern(*pa, pa->vecArgs[i], &vecPaths)) {
      vZEMSimCloseMemory(&stZEMToolStore);
      return EXIT_FAILED;
    }
    // Appending in turn keeps the order of the command line. Nothing is dropped as a duplicate: a
    // path that two patterns match stands in the list twice.
    vecArgs.insert(vecArgs.end(), vecPaths.begin(), vecPaths.end());
  }
  vZEMSimCloseMemory(&stZEMToolStore);
  // Counted again because ParseCommandArgs took each pattern for one argument. The number in the
  // message leaves the host destination out: with 2 paths and a destination that grow to 8
  // arguments, it is 2 + 8 - 3 = 7.
  if (vecArgs.size() > c.uMaxArgs)
    return UsageError(*pa, &c, "the patterns name " + std::to_string(uPaths + vecArgs.size() - pa->vecArgs.size()) +
                                   " paths, more than " + c.pcName + " takes");
  // The typed arguments are replaced only after every pattern has been expanded and the count has
  // passed, so a failure leaves *pa as it was.
  pa->vecArgs = vecArgs;
  return EXIT_OK;
}


// One option before the command at ppcArgv[*pi]; *pi ends on its last
// argument. Returns EXIT_OK, or the status of a usage error.
int ParseGlobalOption(int iArgc, char** ppcArgv, int* pi, Args* pa) {
  std::string s = ppcArgv[*pi];
  // sName is what gets compared and may be cut or renamed below; s keeps the argument as typed,
  // for the messages.
  std::string sName = s, sValue;
  bool bInline = false;
  // A bare -f is too short for this branch and takes the next argument instead. "-f-x" is kept out
  // as well, so it ends as an unknown option rather than as an image named "-x".
  if (s.rfind("-f", 0) == 0 && s.size() > 2 && s[2] != '-') {
    sName = "-f";  // -fIMAGE
    sValue = s.substr(2);
    bInline = true;
  } else if (s.rfind("--", 0) == 0 && s.find('=') != std::string::npos) {
    // Cut at the first =, so --file=a=b gives the image name "a=b". A value may be empty here; for
    // --offset and --size, ParseBytes then refuses it.
    sName = s.substr(0, s.find('='));  // --file=IMAGE
    sValue = s.substr(s.find('=') + 1);
    bInline = true;
  }
  // Compared with the whole argument, as this option takes no value: "--no-index=1" falls through
  // and is refused as unknown.
  if (s == "--no-index") {
    pa->bNoIndex = true;
    return EXIT_OK;
  }
  // From here on there is one spelling of the image option to test for.
  if (sName == "--file") sName = "-f";
  if (sName != "-f" && sName != "--offset" && sName != "--size")
    return UsageError(*pa, nullptr, "unknown option '" + s + "' (zemtool --help lists the options and commands)");
  if (!bInline) {
    if (*pi + 1 >= iArgc) return UsageError(*pa, nullptr, s + (sName == "-f" ? " needs an image path" : " needs a number of bytes"));
    // Moves Main's index onto the value; the ++i of Main's loop then steps past it. For "-f a.dat
    // ls", *pi goes from 1 to 2 here and the loop goes on at 3, the command.
    sValue = ppcArgv[++*pi];
  }
  if (sName == "-f") {
    pa->sImage = sValue;
    return EXIT_OK;
  }
  uint64_t ull = 0;
  if (!ParseBytes(sValue, &ull)) return UsageError(*pa, nullptr, sName + " takes a number of bytes, not '" + sValue + "'");
  // bOffset records that the option was given at all, as "--offset 0" cannot be told from the
  // default by its number, and Main chooses the kind of window by it. A size of 0 is refused
  // because Main reads ullSize 0 as "no --size given".
  if (sName == "--offset") pa->ullOffset = ull, pa->bOffset = true;
  else if (ull == 0) return UsageError(*pa, nullptr, "--size must be above 0");
  else pa->ullSize = ull;
  return EXIT_OK;
}

}  // namespace

// Reads a whole string of digits, or returns false and leaves *pull alone. The length limits rule
// out overflow: the largest number of 19 decimal digits is below 2^64 (about 1.8 * 10^19), and 16
// hex digits are exactly 64 bits. Leading zeros count as digits. A decimal number of 20 digits is
// refused even where it would fit; such a value can be given in hex. Checking each character also
// refuses the signs and leading spaces that strtoull would accept.
bool ParseBytes(const std::string& s, uint64_t* pull) {
  // A bare "0x" is not taken as hex and then fails as decimal because of its x. The base is passed
  // to strtoull outright, so "0x10" is 16 while "010" is 10, not octal.
  bool bHex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  std::string sDigits = bHex ? s.substr(2) : s;
  const char* pcDigits = bHex ? "0123456789abcdefABCDEF" : "0123456789";
  if (sDigits.empty() || sDigits.size() > (bHex ? 16u : 19u) || sDigits.find_first_not_of(pcDigits) != std::string::npos)
    return false;
  *pull = strtoull(sDigits.c_str(), nullptr, bHex ? 16 : 10);
  return true;
}

// The order of the steps matters: the options before the command settle the window and the index
// setting in the shared store and volume, and both must be in place before ExpandPathArgs or the
// command opens an image. Every early return lies before the guard begins, so vZEMGuardBegin is
// always paired with vZEMGuardEnd when the command returns.
int Main(int iArgc, char** ppcArgv) {
  Args a;
  int i = 1;
  // Ends at the first argument without a leading dash, which is the command; dashes after it
  // belong to ParseCommandArgs. An empty argument ends the loop too, as its first character is the
  // terminating zero, and is then refused as an unknown command.
  for (; i < iArgc && ppcArgv[i][0] == '-'; ++i) {
    std::string s = ppcArgv[i];
    // Answered where it is met: a wrong option before it is reported first, and what follows it is
    // never looked at.
    if (s == "--help" || s == "-h") {
      PrintUsage(stdout);
      return FinishOutput(a, EXIT_OK);
    }
    if (s == "--version") {
      printf("zemtool %s\n", ZEM_VERSION);
      return FinishOutput(a, EXIT_OK);
    }
    int iStatus = ParseGlobalOption(iArgc, ppcArgv, &i, &a);
    if (iStatus != EXIT_OK) return iStatus;
  }
  // Output for scripts: the listing and the dump that zemtool shares with
  // the console end their lines with \n alone, and the dump's text column
  // is plain ASCII, unless a person reads them on a terminal.
  if (!isatty(STDOUT_FILENO)) {
    stZEMToolVolume.pcZEMLineEnd = "\n";
    stZEMToolVolume.bZEMDebugHighAsDot = 1;
  }
  // Every image the command opens is this window of its file; without
  // --size it ends where the descriptor at the offset says (OpenStore).
  // Lookups and creates answer from the directory index unless told not to.
  stZEMToolVolume.bZEMDirIndex = a.bNoIndex ? 0 : 1;
  // "--offset 4096" alone takes the first branch, and so does "--offset 0". With --size, or with
  // neither option, the second branch passes both numbers on as they are, 0 and 0 when nothing was
  // given.
  if (a.bOffset && a.ullSize == 0) vZEMSimSetWindowToSettle(&stZEMToolStore, a.ullOffset);
  else vZEMSimSetWindow(&stZEMToolStore, a.ullOffset, a.ullSize);
  // Tested after the options, so "zemtool -f x.dat" with no command also ends here, with the usage
  // text on standard error and status 2.
  if (i >= iArgc) {
    PrintUsage(stderr);
    return EXIT_USAGE;
  }
  a.sCommand = ppcArgv[i];
  const Command* pc = Find(a.sCommand);
  if (pc == nullptr) {
    // Cleared so that Error is not handed the name of a command that does not exist; the message
    // takes the word from ppcArgv instead.
    a.sCommand.clear();
    return UsageError(a, nullptr, "unknown command '" + std::string(ppcArgv[i]) + "' (zemtool --help lists them)");
  }
  bool bHelp = false;
  int iStatus = ParseCommandArgs(*pc, iArgc, ppcArgv, i + 1, &a, &bHelp);
  if (iStatus != EXIT_OK) return iStatus;
  // Comes before ExpandPathArgs, so that asking for help never opens an image, even with patterns
  // on the line.
  if (bHelp) {
    PrintCommandHelp(*pc);
    return FinishOutput(a, EXIT_OK);
  }
  // Runs outside the guard below: it does not open the image for writing, and has closed it again
  // by the time it returns.
  iStatus = ExpandPathArgs(*pc, &a);
  if (iStatus != EXIT_OK) return iStatus;
  // A file grown past the size limit (ulimit -f) fails its write with
  // EFBIG, which the command reports and undoes, instead of ending zemtool
  // with its files half written.
  signal(SIGXFSZ, SIG_IGN);
  // One command is one operation: a signal ends zemtool only once the
  // command has finished or undone its work. A mount serves until it is
  // signalled: its signals are FUSE's, which takes only signals left at
  // their default.
  bool bGuarded = a.sCommand != "mount";
  if (bGuarded) {
    vZEMGuardStart();
    vZEMGuardBegin();
  }
  // The command runs first, as its status is the argument, and FinishOutput then decides the final
  // one: a command that succeeded still exits with 1 when its standard output could not be
  // written. Both happen before vZEMGuardEnd, so the output is finished inside the guarded stretch
  // too.
  iStatus = FinishOutput(a, pc->pfRun(a));
  if (bGuarded) vZEMGuardEnd();
  return iStatus;
}

}  // namespace zemtool

// The system gives a newly opened file the lowest free descriptor. Were descriptor 2 closed at the
// start, an image could be opened as 2, and every error message would be written into it. Asking
// for descriptor 0's flags changes nothing and fails with EBADF only when it is closed; the answer
// is taken before the next call deals with the standard descriptors, so that it tells how the
// process was started.
int main(int iArgc, char** ppcArgv) {
  // Before anything is opened: an image must never become standard error.
  zemtool::bZEMStdinClosed = fcntl(STDIN_FILENO, F_GETFD) < 0 && errno == EBADF;
  vZEMSimStandardDescriptors();
  return zemtool::Main(iArgc, ppcArgv);
}
