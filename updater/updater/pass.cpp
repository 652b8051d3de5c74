#include "updater/updater/pass.h"

namespace updater {

void tryUpdate() {}

}  // namespace updater
