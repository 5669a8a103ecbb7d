/*
 * Prepares the console before RunMain, whose result is the exit status.
 */
#include "main/app.h"
#include "platform/console.h"

int main(int argc, char** argv) {
  torvane::platform::PrepareConsole();
  return torvane::RunMain(argc, argv);
}
