// The updater program: the entry linked into each updater build.
#include "updater/updater/entry.h"

int main() { return updater::Main(); }
