// The node agent's entry.

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>

#include "startup/startup.h"
#include "utils/utils.h"

int main(int argc, char** argv) {
  // Before any thread exists: every later thread gets this stack size, and
  // libcurl's global state is set up once.
  pylonex::utils::SetDefaultThreadStack(256 * 1024);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  int status = pylonex::startup::Run(argc, argv);
  // Background tasks may still run (the instance sweep); end without joining.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
