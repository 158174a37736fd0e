// Entry point: logging, then the application.
#include "app/config.h"
#include "app/logging.h"

int main() {
  logging::init();
  logging::get("vireolan_lib")->info("{} {} starting", config::kProductName, config::version());
  return 0;
}
