// The update pass.
#pragma once

namespace updater {

// One update pass; every failure raised in it is caught and logged.
void tryUpdate();

}  // namespace updater
