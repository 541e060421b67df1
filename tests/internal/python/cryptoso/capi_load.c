/* A host of libmorvel that loads it, makes no call and closes it. The
 * library stays loaded from its load on: what it makes then (the key of its
 * per-thread state, the row pool) is what the threads and forks of a host
 * rely on from then on, whatever the host closes. So the library must still
 * be there after dlclose, as dlopen with RTLD_NOLOAD finds it.
 *
 *   capi_load <path of libmorvel>
 */
#include "capi_common.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: capi_load <libmorvel>\n");
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "capi_load: %s\n", dlerror());
    return 2;
  }
  CHECK(dlclose(lib) == 0, "dlclose: %s", dlerror());
  void* again = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  CHECK(again != NULL, "the library was unloaded by dlclose before any call");
  if (again != NULL) dlclose(again);
  return failed_checks() == 0 ? 0 : 1;
}
