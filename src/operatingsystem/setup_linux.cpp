/*
 * Linux start-up set-up, which only registers desktop login autostart.
 */
#include "operatingsystem/setup.h"

#include "autostartup/autostartup.h"

namespace pylonex::operatingsystem {

void ConfigureOS() { autostartup::StartAppOnLogin(); }

}  // namespace pylonex::operatingsystem
