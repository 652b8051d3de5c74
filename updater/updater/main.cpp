// The updater program: the entry linked into each updater build.
#include "platform/console.h"
#include "platform/dll_search.h"
#include "updater/updater/entry.h"

int main() {
  if (const platform::Error err = platform::dll_search::KeepToSystemFolder()) {
    platform::console::WriteStderr(err.text()).Ignore();
    return 2;
  }
  return updater::Main();
}
