#include "startup/banner.h"

namespace pylonex::startup {

// 856 characters; the line break after it is printed separately.
const std::string_view kBanner =
    "\t==================================================================================\n"
    "\t########    ##      ##  ##            ######    ##      ##  ##########  ##      ##\n"
    "\t##      ##  ##      ##  ##          ##      ##  ####    ##  ##          ##      ##\n"
    "\t##      ##    ##  ##    ##          ##      ##  ##  ##  ##  ##            ##  ##\n"
    "\t########        ##      ##          ##      ##  ##    ####  ########        ##\n"
    "\t##              ##      ##          ##      ##  ##      ##  ##            ##  ##\n"
    "\t##              ##      ##          ##      ##  ##      ##  ##          ##      ##\n"
    "\t##              ##      ##########    ######    ##      ##  ##########  ##      ##\n"
    "\t==================================================================================\n"
    "\t                        crowd-sourced network measurement\n"
    "\t                                  ~ node agent ~";

}  // namespace pylonex::startup
