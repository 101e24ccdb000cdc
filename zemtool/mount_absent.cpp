// zemtool mount, in a build made without libfuse3: the command is there and
// says why it cannot mount.
#include "zemtool.h"

namespace zemtool {

int RunMount(const Args& a) {
  Error(a, "no FUSE: this zemtool was built without libfuse3 (install libfuse3-dev and build again)");
  return EXIT_FAILED;
}

}  // namespace zemtool
