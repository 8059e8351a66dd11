// kfmu: the dump tool's standalone shape.  Exit 0 done, 2 done with counted errors, 1 nothing
// done or ended by an error; the messages are on standard error.
#include "dumptool/kfmu.h"

int main(int argc, char **argv) {
  lpmctx *process = lpmprinit();
  if (process == nullptr) return 1;
  int result = kfmu_main(process, nullptr, 0, argc, argv);
  lpmprterm(process);
  return result == KFMU_OK ? 0 : result == KFMU_COUNTED ? 2 : 1;
}
