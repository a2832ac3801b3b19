#pragma once
// The per-system set-up done at every start, before the command line is read.

namespace pylonex::operatingsystem {

// On Linux: registers the program to start when the user logs in to a desktop
// (autostartup::StartAppOnLogin). Failures are logged; never fails start-up.
void ConfigureOS();

}  // namespace pylonex::operatingsystem
