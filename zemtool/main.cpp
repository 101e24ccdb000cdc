// zemtool entry point: options, help and dispatch.
//
//   zemtool [-f IMAGE] COMMAND [ARGS]
#include <cstdio>
#include <cstring>

#include "zemtool.h"

namespace zemtool {

namespace {

struct Option {
  const char* pcName;
  bool bValue;  // takes the next argument as its value
};

struct Command {
  const char* pcName;
  const char* pcUsage;
  const char* pcHelp;
  std::vector<Option> vOptions;
  size_t uMinArgs;
  size_t uMaxArgs;
  int (*pfRun)(const Args&);
};

const std::vector<Command>& Commands() {
  static const std::vector<Command> v = {
      {"format", "format [--force]",
       "Create IMAGE with 65536 erased sectors and format it exactly as the console's first start does.\n"
       "  --force  overwrite an existing IMAGE\n",
       {{"--force", false}}, 0, 0, RunFormat},
      {"ls", "ls [-l] [DIR]",
       "List a directory (the root by default): kind, length, start sector and name of every entry.\n"
       "  -l  the console's listing columns\n",
       {{"-l", false}}, 0, 1, RunLs},
      {"tree", "tree [DIR]",
       "Show a directory and everything below it, with lengths and start sectors.\n", {}, 0, 1, RunTree},
      {"put", "put [-o] HOSTFILE PATH",
       "Copy a host file (- for standard input) into a new volume file. A file that does not fit\n"
       "leaves nothing behind.\n"
       "  -o  replace an existing file (only when the new one fits in its place)\n",
       {{"-o", false}}, 2, 2, RunPut},
      {"get", "get PATH HOSTFILE",
       "Copy a volume file to a host file (- for standard output), exactly its bytes.\n", {}, 2, 2, RunGet},
      {"cat", "cat PATH", "Write a volume file's bytes to standard output.\n", {}, 1, 1, RunCat},
      {"rm", "rm PATH", "Remove a volume file and free its sectors.\n", {}, 1, 1, RunRm},
      {"mkdir", "mkdir [-p] PATH",
       "Make a directory.\n"
       "  -p  make missing parent directories too; an existing directory is no error\n",
       {{"-p", false}}, 1, 1, RunMkdir},
      {"info", "info",
       "Show the descriptor, the sectors by type, the file numbers used and free, and the largest\n"
       "file that fits now.\n",
       {}, 0, 0, RunInfo},
      {"check", "check [--repair]",
       "Check the image's integrity: one line per problem or warning, with its sector and path.\n"
       "Exit status 0: sound (warnings alone included); 1: problems; 2: not a ZEM image or unreadable.\n"
       "  --repair  mend what can be mended without guessing, report each change, and check again:\n"
       "            the exit status is that of the image after repair\n",
       {{"--repair", false}}, 0, 0, RunCheck},
      {"map", "map [--width N]",
       "Draw the whole volume, one cell per group of sectors, by type (in colour on a terminal).\n"
       "  --width N  cells per row (default 64)\n",
       {{"--width", true}}, 0, 0, RunMap},
      {"chain", "chain PATH",
       "Show the sectors of a file's or directory's chain in order, with each header. A trailing\n"
       "separator (or /) names a directory.\n",
       {}, 1, 1, RunChain},
      {"dump", "dump SECTOR", "Show one sector as the console's sector dump does.\n", {}, 1, 1, RunDump},
  };
  return v;
}

const Command* Find(const std::string& sName) {
  for (const Command& c : Commands())
    if (sName == c.pcName) return &c;
  return nullptr;
}

void PrintUsage(FILE* f) {
  fprintf(f, "usage: zemtool [-f IMAGE] COMMAND [ARGS]\n\n");
  fprintf(f, "Work with a ZEM image (IMAGE, zem.dat by default) from scripts. Volume paths separate\n");
  fprintf(f, "their parts with / or \\ and always start at the root.\n\ncommands:\n");
  for (const Command& c : Commands()) fprintf(f, "  %s\n", c.pcUsage);
  fprintf(f, "\nzemtool COMMAND --help shows a command's help. Exit status: 0 success, 1 an operation\n");
  fprintf(f, "failed, 2 a usage error.\n");
}

void PrintCommandHelp(const Command& c) {
  printf("usage: zemtool [-f IMAGE] %s\n\n%s", c.pcUsage, c.pcHelp);
}

int UsageError(const Args& a, const Command* pc, const std::string& sText) {
  Error(a, sText);
  if (pc != nullptr) fprintf(stderr, "usage: zemtool [-f IMAGE] %s\n", pc->pcUsage);
  return EXIT_USAGE;
}

const Option* FindOption(const Command& c, const std::string& s) {
  for (const Option& o : c.vOptions)
    if (s == o.pcName) return &o;
  return nullptr;
}

// The command's own arguments; *pbHelp when --help was among them.
int ParseCommandArgs(const Command& c, int iArgc, char** ppcArgv, int i, Args* pa, bool* pbHelp) {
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
      if (i + 1 >= iArgc) return UsageError(*pa, &c, "option '" + s + "' needs a value");
      pa->mapValues[s] = ppcArgv[++i];
    } else {
      pa->vArgs.push_back(s);
    }
  }
  if (*pbHelp) return EXIT_OK;
  if (pa->vArgs.size() < c.uMinArgs) return UsageError(*pa, &c, "too few arguments");
  if (pa->vArgs.size() > c.uMaxArgs) return UsageError(*pa, &c, "too many arguments");
  return EXIT_OK;
}

}  // namespace

int Main(int iArgc, char** ppcArgv) {
  Args a;
  int i = 1;
  for (; i < iArgc && ppcArgv[i][0] == '-'; ++i) {
    std::string s = ppcArgv[i];
    if (s == "--help" || s == "-h") {
      PrintUsage(stdout);
      return EXIT_OK;
    }
    if (s == "--version") {
      printf("zemtool %s\n", ZEM_VERSION);
      return EXIT_OK;
    }
    if (s != "-f") return UsageError(a, nullptr, "unknown option '" + s + "' (zemtool --help lists the commands)");
    if (i + 1 >= iArgc) return UsageError(a, nullptr, "-f needs an image path");
    a.sImage = ppcArgv[++i];
  }
  if (i >= iArgc) {
    PrintUsage(stderr);
    return EXIT_USAGE;
  }
  a.sCommand = ppcArgv[i];
  const Command* pc = Find(a.sCommand);
  if (pc == nullptr) {
    a.sCommand.clear();
    return UsageError(a, nullptr, "unknown command '" + std::string(ppcArgv[i]) + "' (zemtool --help lists them)");
  }
  bool bHelp = false;
  int iStatus = ParseCommandArgs(*pc, iArgc, ppcArgv, i + 1, &a, &bHelp);
  if (iStatus != EXIT_OK) return iStatus;
  if (bHelp) {
    PrintCommandHelp(*pc);
    return EXIT_OK;
  }
  iStatus = pc->pfRun(a);
  fflush(stdout);
  return iStatus;
}

}  // namespace zemtool

int main(int iArgc, char** ppcArgv) { return zemtool::Main(iArgc, ppcArgv); }
